// The text formats of the vimo tool: the export format reads back every byte string it writes and
// refuses every other text; JSON strings are valid for any bytes and tell invalid UTF-8 apart.
#include "formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vimo_tool::BadExport;
using vimo_tool::exportRecord;
using vimo_tool::jsonString;
using vimo_tool::parseExport;
using Records = std::vector<std::pair<std::string, std::string>>;

std::string exportOf(const Records& records) {
  std::string text = std::string(vimo_tool::exportHeader) + "\n";
  for (const auto& [path, value] : records) {
    text += exportRecord(path, value);
  }
  return text;
}

TEST(ExportFormat, EveryByteReadsBackAsWritten) {
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  const Records records{{everyByte, everyByte}, {"", ""}, {"a:/\"quoted\" %41", " \r\n"}};
  const std::string text = exportOf(records);
  EXPECT_EQ(parseExport(text), records);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte <= 0x7E)) << "raw byte " << int{byte};
  }
}

TEST(ExportFormat, WritesOneSpellingPerByte) {
  EXPECT_EQ(exportRecord("a:/x y", std::string("%\"\0\xff", 4)),
            "plain \"a:/x y\" \"%25%22%00%FF\"\n");
}

TEST(ExportFormat, AHeaderAloneIsAnEmptyExport) {
  EXPECT_THAT(parseExport("vimo-export 1\n"), ::testing::IsEmpty());
}

TEST(ExportFormat, RefusesEveryMalformedTextNamingTheLine) {
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"empty", "", "the input is empty"},
      {"another format", "vimo-export 2\n", "line 1: not a vimo export"},
      {"header without newline", "vimo-export 1", "line 1: the last line lacks its newline"},
      {"cut record", "vimo-export 1\nplain \"a\" \"b\"\nplain \"c\" \"d", "line 3: the last line"},
      {"cut field", "vimo-export 1\nplain \"a\" \"b\n", "line 2: a field lacks its closing"},
      {"unknown kind", "vimo-export 1\nsecret \"a\" \"b\"\n", "line 2: a record must start"},
      {"lower-case hex", "vimo-export 1\nplain \"%ff\" \"b\"\n", "line 2: % must be followed"},
      {"short escape", "vimo-export 1\nplain \"a\" \"%4\"\n", "line 2: % must be followed"},
      {"raw tab", "vimo-export 1\nplain \"a\" \"\t\"\n", "line 2: the byte 0x09 must be"},
      {"raw high byte", "vimo-export 1\nplain \"\xc3\xa9\" \"b\"\n", "line 2: the byte 0xC3"},
      {"one field", "vimo-export 1\nplain \"a\"\n", "line 2: the path must be followed"},
      {"two spaces", "vimo-export 1\nplain \"a\"  \"b\"\n", "line 2: a field must start"},
      {"unquoted", "vimo-export 1\nplain a \"b\"\n", "line 2: a field must start"},
      {"trailing bytes", "vimo-export 1\nplain \"a\" \"b\" \n", "line 2: bytes after the value"},
      {"carriage return", "vimo-export 1\r\nplain \"a\" \"b\"\r\n", "line 1: not a vimo export"},
      {"blank line", "vimo-export 1\n\n", "line 2: a record must start"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      parseExport(test.text);
      ADD_FAILURE() << "accepted";
    } catch (const BadExport& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(test.message));
    }
  }
}

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsValidUtf8) {
  EXPECT_EQ(jsonString(""), "\"\"");
  EXPECT_EQ(jsonString(std::string("\"\\\n\t\x01\x1f\x7f/", 8)),
            "\"\\\"\\\\\\n\\t\\u0001\\u001F\x7f/\"");
  EXPECT_EQ(jsonString(std::string("\0", 1)), "\"\\u0000\"");
  // Two, three and four bytes, each at the ends of its range.
  const std::string valid =
      "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80"
      "\xf4\x8f\xbf\xbf";
  EXPECT_EQ(jsonString(valid), "\"" + valid + "\"");
}

TEST(JsonString, WritesEachByteOfInvalidUtf8AsALoneLowSurrogate) {
  const struct {
    const char* name;
    std::string bytes;
    const char* json;
  } cases[] = {
      {"lone continuation", "\x80", "\"\\udc80\""},
      {"overlong two bytes", "\xc0\xaf", "\"\\udcC0\\udcAF\""},
      {"overlong three bytes", "\xe0\x9f\xbf", "\"\\udcE0\\udc9F\\udcBF\""},
      {"surrogate", "\xed\xa0\x80", "\"\\udcED\\udcA0\\udc80\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcF4\\udc90\\udc80\\udc80\""},
      {"never in UTF-8", "\xf5\xff", "\"\\udcF5\\udcFF\""},
      {"cut sequence, then ASCII", "\xe2\x82x", "\"\\udcE2\\udc82x\""},
      {"cut at the end", "a\xf0\x9f\x98", "\"a\\udcF0\\udc9F\\udc98\""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(jsonString(test.bytes), test.json);
  }
}

TEST(Printable, EscapesControlBytesSoAMessageStaysOneLine) {
  EXPECT_EQ(vimo_tool::printable(std::string("a\nb\x7f\0c\xc3\xa9", 8)),
            "a\\x0Ab\\x7F\\x00c\xc3\xa9");
}

}  // namespace
