// The text formats of the vimo tool: the export format reads back every byte string it writes and
// refuses every other text; JSON strings are valid for any bytes and tell invalid UTF-8 apart.
#include "formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace {

using vimo_tool::BadExport;
using vimo_tool::exportRecord;
using vimo_tool::jsonBytes;
using vimo_tool::parseExport;
using Records = std::vector<std::pair<std::string, std::string>>;

// Pins down the text that the vimo tool writes and reads. The export tests build text with
// exportOf() and expect parseExport() to return the same records, or BadExport with a message that
// names the fault. The limit tests read through readExport() instead, from an Input that can go on
// without end and counts what it gave, so they can also check how soon the reader stops. The JSON
// and printable tests compare literal output, with explicit lengths where a string holds a zero
// byte.
std::string exportOf(const Records& records) {
  std::string text = std::string(vimo_tool::exportHeader) + "\n";
  for (const auto& [path, value] : records) {
    text += exportRecord(path, value);
  }
  return text;
}

TEST(ExportFormat, EveryByteReadsBackAsWritten) {
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int byte = 0; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  // The third record imitates the format's own syntax: its "%41" must come back as those three
  // characters, not as "A", which holds only if the writer escapes the percent sign itself.
  const Records records{{everyByte, everyByte}, {"", ""}, {"a:/\"quoted\" %41", " \r\n"}};
  const std::string text = exportOf(records);
  EXPECT_EQ(parseExport(text), records);
  for (const char c : text) {
    // The cast keeps the range check and the printed number the same whether or not char is
    // signed.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte <= 0x7E)) << "raw byte " << int{byte};
  }
}

TEST(ExportFormat, WritesOneSpellingPerByte) {
  // The length 4 keeps the zero byte, at which a plain literal would end. Of the bytes here, the
  // colon, slash and space stay as they are, while the percent sign, the quote, 0x00 and 0xFF
  // become % and two upper-case hex digits.
  EXPECT_EQ(exportRecord("a:/x y", std::string("%\"\0\xff", 4)),
            "plain \"a:/x y\" \"%25%22%00%FF\"\n");
}

TEST(ExportFormat, AHeaderAloneIsAnEmptyExport) {
  // No records is a valid export, whereas a text without even the header is refused, as the first
  // case below shows.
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
  // ADD_FAILURE() does not leave the loop, so one text wrongly accepted does not hide the cases
  // after it. Messages are matched as substrings, which lets a case give only the start of a long
  // one.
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

// An input of `text`, then of `tail` over and over without end unless it is empty, at most `step`
// bytes a read; counts the bytes it gave.
class Input {
 public:
  Input(std::string text, std::string tail, std::size_t step = 65536)
      : text_(std::move(text)), tail_(std::move(tail)), step_(step) {}

  // The position `given_` carries on across calls, so a read may end anywhere in `text_` or
  // `tail_`. With 3 bytes of text and a tail of 2, byte 6 is tail byte (6 - 3) % 2 = 1. Once the
  // text is used up and there is no tail it returns 0, the end of the input.
  std::size_t operator()(char* into, std::size_t size) {
    std::size_t got = 0;
    for (; got < size && got < step_; ++got, ++given_) {
      if (given_ < text_.size()) {
        into[got] = text_[given_];
      } else if (!tail_.empty()) {
        into[got] = tail_[(given_ - text_.size()) % tail_.size()];
      } else {
        break;
      }
    }
    return got;
  }
  std::size_t given() const { return given_; }

 private:
  std::string text_;
  std::string tail_;
  std::size_t step_;
  std::size_t given_ = 0;
};

// The lambda holds `input` by reference, so the caller can ask given() afterwards, even when
// readExport() has thrown.
Records readAll(Input& input, const vimo_tool::ExportLimits& limits) {
  return vimo_tool::readExport([&](char* into, std::size_t size) { return input(into, size); },
                               limits);
}

// A path of 4 bytes, a value of 8, and their longest record: 11 + 3 * (4 + 8) bytes.
constexpr vimo_tool::ExportLimits small{1U << 20U, 4, 8};
const std::string header = std::string(vimo_tool::exportHeader) + "\n";

TEST(ExportLimits, TakesAPathAValueAndAnInputAtTheirLimits) {
  // The first record is as long as one can be, each byte written as %XX; read a byte at a time,
  // its line is checked at every length it has while it is being read.
  const Records records{{"\x01\x02\x03\x04", std::string("\0\x01\x02\x03\x04\x05\x06\x07", 8)},
                        {"", ""}};
  const std::string text = exportOf(records);
  Input input(text, "", 1);
  // The input limit is the exact size of the text, so all three limits are inclusive.
  EXPECT_EQ(readAll(input, {text.size(), 4, 8}), records);
}

TEST(ExportLimits, RefusesWhatPassesALimitWithoutReadingFurther) {
  const std::string record = "plain \"a\" \"b\"\n";
  const struct {
    const char* name;
    std::string text;
    std::string tail;  // repeated without end
    vimo_tool::ExportLimits limits;
    const char* message;
    // Where the input is endless, this bound shows that reading stopped in time. For the input one
    // byte too long, the header and two records of 14 bytes each make 42 against a limit of 41,
    // and the one byte past the limit is enough to refuse it. The endless field may cost its
    // longest record, 47 bytes, plus one read of 65536.
    std::size_t mostRead;
  } cases[] = {
      {"a path too long", header + "plain \"abcde\" \"\"\n", "", small,
       "line 2: a path longer than the 4 bytes that the store takes", 100},
      {"a value too long", header + record + "plain \"\" \"%00bcdefghi\"\n", "", small,
       "line 3: a value longer than the 8 bytes that the store takes", 100},
      {"an input one byte too long",
       header + record + record,
       "",
       {header.size() + 2 * record.size() - 1, 4, 8},
       "larger than the 41 bytes",
       42},
      {"records without end", header, record, small, "larger than the 1048576 bytes",
       small.input + 1},
      {"a field without end", header + "plain \"a\" \"", "x", small,
       "line 2: longer than any record that the store takes (a path of up to 4 bytes, a value "
       "of up to 8)",
       header.size() + 47 + 65536},
      {"zero bytes without end", "", std::string(1, '\0'), small, "line 1: not a vimo export",
       65536},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Input input(test.text, test.tail);
    try {
      readAll(input, test.limits);
      ADD_FAILURE() << "accepted";
    } catch (const BadExport& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(test.message));
    }
    // Checked after the catch, since the count matters most when the input was refused.
    EXPECT_LE(input.given(), test.mostRead);
  }
}

TEST(JsonBytes, EscapesWhatJsonRequiresAndKeepsValidUtf8AsAString) {
  EXPECT_EQ(jsonBytes(""), "\"\"");
  EXPECT_EQ(jsonBytes(std::string("\"\\\n\t\x01\x1f\x7f/", 8)),
            "\"\\\"\\\\\\n\\t\\u0001\\u001F\x7f/\"");
  EXPECT_EQ(jsonBytes(std::string("\0", 1)), "\"\\u0000\"");
  // Two, three and four bytes, each at the ends of its range.
  const std::string valid =
      "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80"
      "\xf4\x8f\xbf\xbf";
  EXPECT_EQ(jsonBytes(valid), "\"" + valid + "\"");
}

// One bad byte moves the whole string to base64, including the valid bytes around it, so the quote
// and the zero byte in the last case are encoded rather than escaped. The object form keeps such a
// value distinct from a string that merely looks like base64.
TEST(JsonBytes, CarriesBytesThatAreNotUtf8AsBase64) {
  const struct {
    const char* name;
    std::string bytes;
    const char* json;
  } cases[] = {
      {"lone continuation", "\x80", "{\"base64\":\"gA==\"}"},
      {"overlong two bytes", "\xc0\xaf", "{\"base64\":\"wK8=\"}"},
      {"overlong three bytes", "\xe0\x9f\xbf", "{\"base64\":\"4J+/\"}"},
      {"surrogate", "\xed\xa0\x80", "{\"base64\":\"7aCA\"}"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "{\"base64\":\"9JCAgA==\"}"},
      {"never in UTF-8", "\xf5\xff", "{\"base64\":\"9f8=\"}"},
      {"cut sequence, then ASCII", "\xe2\x82x", "{\"base64\":\"4oJ4\"}"},
      {"cut at the end", "a\xf0\x9f\x98", "{\"base64\":\"YfCfmA==\"}"},
      {"a quote and a zero byte beside a bad byte", std::string("\"\0\xff", 3),
       "{\"base64\":\"IgD/\"}"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(jsonBytes(test.bytes), test.json);
  }
}

TEST(Printable, EscapesControlBytesSoAMessageStaysOneLine) {
  // Unlike jsonBytes(), this escapes 0x7F too, while the two-byte UTF-8 character at the end stays
  // readable.
  EXPECT_EQ(vimo_tool::printable(std::string("a\nb\x7f\0c\xc3\xa9", 8)),
            "a\\x0Ab\\x7F\\x00c\xc3\xa9");
}

}  // namespace
