// The text formats of the vimo tool.
#include "formats.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace vimo_tool {
namespace {

// Upper case matters: hexValue accepts no lower-case digit, so an export written with other digits
// would not read back.
constexpr const char* hexDigits = "0123456789ABCDEF";

void appendHex(std::string& text, unsigned char byte) {
  text += hexDigits[byte >> 4U];
  text += hexDigits[byte & 0xFU];
}

// A byte that an export field holds as it is.
bool plainInExport(unsigned char byte) {
  // The quote would end a field early and % would start an escape, so both are escaped themselves.
  // A newline lies below 0x20, so a written record never spans two lines, which lets readExport
  // cut the input at '\n' without looking at quotes.
  return byte >= 0x20 && byte <= 0x7E && byte != '"' && byte != '%';
}

// An empty string still gives its two quotes, so a record has both fields whatever they hold. The
// three bytes a%b become "a%25b".
void appendField(std::string& line, const std::string& bytes) {
  line += '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (plainInExport(byte)) {
      line += c;
    } else {
      line += '%';
      appendHex(line, byte);
    }
  }
  line += '"';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;  // lower case is not written, so it is not read either: one spelling per byte
}

// Reads one quoted field of `line` from `at`, which it moves past the closing quote; a field of
// more than `longest` bytes is refused, its `name` in the message.
std::string readField(std::string_view line, std::size_t& at, const std::string& where,
                      const char* name, std::size_t longest) {
  if (at >= line.size() || line[at] != '"') {
    throw BadExport(where + ": a field must start with \"");
  }
  std::string bytes;
  for (++at; at < line.size() && line[at] != '"';) {
    // A run of bytes that stand for themselves is taken whole.
    std::size_t end = at;
    while (end < line.size() && plainInExport(static_cast<unsigned char>(line[end]))) {
      ++end;
    }
    // bytes.size() never passes `longest`, so the subtraction cannot wrap. With `longest` 3, the
    // run abcd yields abc and leaves `at` on d, which the size check below refuses; abc alone
    // leaves `at` on the closing quote and is accepted.
    const std::size_t taken = std::min(end - at, longest - bytes.size());
    bytes.append(line.substr(at, taken));
    at += taken;
    if (at == line.size() || line[at] == '"') {
      break;
    }
    // This comes before the escape is decoded, since an escape too would add a byte to a field
    // that is already full.
    if (bytes.size() == longest) {
      throw BadExport(where + ": a " + name + " longer than the " + std::to_string(longest) +
                      " bytes that the store takes");
    }
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte != '%') {
      throw BadExport(where + ": the byte 0x" + std::string{hexDigits[byte >> 4U]} +
                      hexDigits[byte & 0xFU] + " must be written as %XX");
    }
    // Both digits must lie inside the line before either is read, and a bad first digit leaves -1
    // in `low` as well, so one test covers every case. For %0A, high is 0 and low is 10, which
    // gives byte 10.
    const int high = at + 2 < line.size() ? hexValue(line[at + 1]) : -1;
    const int low = high >= 0 ? hexValue(line[at + 2]) : -1;
    if (low < 0) {
      throw BadExport(where + ": % must be followed by two upper-case hexadecimal digits");
    }
    bytes += static_cast<char>(high * 16 + low);
    at += 3;
  }
  // The loop ends either on the closing quote or at the end of the line; only the first is a whole
  // field.
  if (at == line.size()) {
    throw BadExport(where + ": a field lacks its closing \"");
  }
  ++at;
  return bytes;
}

// Reads the record on `line`, whose line number `where` names, into `records`.
void readRecord(std::string_view line, const std::string& where, const ExportLimits& limits,
                std::vector<std::pair<std::string, std::string>>& records) {
  // The space belongs to the tag, so the first field starts right after it. A line shorter than
  // the tag yields a shorter substr, which differs from it and is refused.
  constexpr std::string_view tag = "plain ";
  if (line.substr(0, tag.size()) != tag) {
    throw BadExport(where + ": a record must start with \"plain \"");
  }
  std::size_t at = tag.size();
  std::string path = readField(line, at, where, "path", limits.path);
  if (at >= line.size() || line[at] != ' ') {
    throw BadExport(where + ": the path must be followed by a space and the value");
  }
  ++at;
  std::string value = readField(line, at, where, "value", limits.value);
  // Nothing may follow the closing quote, not even a carriage return, so a record saved with CRLF
  // line ends is refused.
  if (at != line.size()) {
    throw BadExport(where + ": bytes after the value");
  }
  records.emplace_back(std::move(path), std::move(value));
}

// The longest line of a record within `limits`: "plain ", a space and two quoted fields, each
// byte of them written in up to three (%XX).
std::size_t longestRecord(const ExportLimits& limits) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  std::size_t longest = std::string_view("plain \"\" \"\"").size();
  for (const std::size_t bytes : {limits.path, limits.value}) {
    // The sum stops at the largest size_t instead of wrapping, which parseExport relies on when it
    // passes that value as every limit. With a path limit of 10 and a value limit of 20 the result
    // is 11 + 30 + 60 = 101.
    longest = bytes > (most - longest) / 3 ? most : longest + 3 * bytes;
  }
  return longest;
}

// The length of the valid UTF-8 sequence at `text[at]`, or 0 if none starts there.
std::size_t utf8Length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    // Past the end of the text this gives 0, which is no continuation byte, so a sequence cut off
    // by the end fails the same tests as a malformed one.
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U;
  };
  const unsigned first = byte(0);
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0U) == 0x80U; };
  if (first < 0x80U) {
    return 1;
  }
  // The range the second byte must lie in excludes overlong forms, surrogates and values past
  // U+10FFFF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  std::size_t length = 0;
  // C0 and C1 could only start overlong forms, so they fall through to 0. The narrowed ranges
  // refuse E0 80 80 (overlong), ED A0 80 (the surrogate U+D800) and F4 90 80 80 (U+110000).
  if (first >= 0xC2U && first <= 0xDFU) {
    length = 2;
  } else if (first >= 0xE0U && first <= 0xEFU) {
    length = 3;
    low = first == 0xE0U ? 0xA0U : low;
    high = first == 0xEDU ? 0x9FU : high;
  } else if (first >= 0xF0U && first <= 0xF4U) {
    length = 4;
    low = first == 0xF0U ? 0x90U : low;
    high = first == 0xF4U ? 0x8FU : high;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(i)) {
      return 0;
    }
  }
  return length;
}

}  // namespace

// The result ends in a newline because readExport takes a record only once its newline has come;
// records can thus be joined as they are after the header line.
std::string exportRecord(const std::string& path, const std::string& value) {
  std::string line = "plain ";
  appendField(line, path);
  line += ' ';
  appendField(line, value);
  line += '\n';
  return line;
}

std::vector<std::pair<std::string, std::string>> readExport(const ExportSource& source,
                                                            const ExportLimits& limits) {
  constexpr std::size_t chunk = 65536;
  const std::string notAnExport = std::string(": not a vimo export, or one of a newer version: ") +
                                  "the first line must be \"" + exportHeader + "\"";
  std::vector<std::pair<std::string, std::string>> records;
  std::string pending;      // the input from the start of the line being read on
  std::size_t scanned = 0;  // the bytes of `pending` known to hold no newline
  std::size_t total = 0;
  std::size_t number = 1;
  for (bool ended = false; !ended;) {
    // Never more than one byte past the limit, so that passing it is noticed at once.
    const std::size_t room = limits.input - total;
    const std::size_t wanted = room < chunk ? room + 1 : chunk;
    const std::size_t kept = pending.size();
    pending.resize(kept + wanted);
    const std::size_t got = source(&pending[kept], wanted);
    // The source may give fewer bytes than asked for; the unfilled tail is cut off so that its
    // zero bytes are not read as input. Only a count of 0 ends the loop.
    pending.resize(kept + got);
    ended = got == 0;
    total += got;
    if (total > limits.input) {
      throw BadExport("larger than the " + std::to_string(limits.input) +
                      " bytes that an import takes");
    }
    std::size_t start = 0;
    // The first search skips the bytes kept from earlier rounds, which hold no newline, so a line
    // that arrives in many small pieces is not searched again from its start each time.
    for (std::size_t end = pending.find('\n', scanned); end != std::string::npos;
         end = pending.find('\n', start)) {
      const std::string_view line = std::string_view(pending).substr(start, end - start);
      const std::string where = "line " + std::to_string(number);
      if (number == 1 && line != exportHeader) {
        throw BadExport(where + notAnExport);
      }
      if (number > 1) {
        readRecord(line, where, limits, records);
      }
      ++number;
      start = end + 1;
    }
    // Finished lines are dropped together after the loop, since `line` is a view into `pending`
    // and erasing inside the loop would move the bytes under it. What stays is the start of an
    // unfinished line.
    pending.erase(0, start);
    scanned = pending.size();
    const std::string where = "line " + std::to_string(number);
    // An unfinished first line already longer than the header can no longer equal it, so input of
    // another kind is refused without waiting for a newline.
    if (number == 1 && pending.size() > std::string_view(exportHeader).size()) {
      throw BadExport(where + notAnExport);
    }
    // This bounds the memory held: `pending` enters a round no longer than one record can be and
    // grows by at most one chunk.
    if (number > 1 && pending.size() > longestRecord(limits)) {
      throw BadExport(where + ": longer than any record that the store takes (a path of up to " +
                      std::to_string(limits.path) + " bytes, a value of up to " +
                      std::to_string(limits.value) + ")");
    }
  }
  // Even a record that looks complete is refused without its newline, as nothing else shows that
  // the input was not cut there.
  if (!pending.empty()) {
    throw BadExport("line " + std::to_string(number) +
                    ": the last line lacks its newline (a cut file?)");
  }
  // The number is still 1 and nothing is pending, so no byte came at all. A header line alone
  // passes and gives no records.
  if (number == 1) {
    throw BadExport("the input is empty: not a vimo export");
  }
  return records;
}

std::vector<std::pair<std::string, std::string>> parseExport(const std::string& text) {
  std::size_t at = 0;
  const ExportSource source = [&](char* into, std::size_t size) {
    // `copy` throws if `at` is past the end of the text, but `at` grows only by what was copied,
    // so it stops at the size, where `copy` gives 0 and signals the end.
    const std::size_t got = text.copy(into, size, at);
    at += got;
    return got;
  };
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  return readExport(source, {most, most, most});
}

namespace {

bool isUtf8(const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8Length(bytes, at);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

// RFC 4648 base64 with padding. Written here: the Windows tool links no library that has it (the
// etcd client's is in the store library).
constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& bytes) {
  const char* const digits = base64Digits;
  std::string text;
  // Three bytes make four digits, and a missing byte leaves zero bits in the group. The single
  // byte 0x41 makes the group 0x410000, whose first two digits are both 16, hence "QQ==".
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16U;
    if (left > 1) {
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8U;
    }
    if (left > 2) {
      group |= static_cast<unsigned char>(bytes[at + 2]);
    }
    text += digits[(group >> 18U) & 0x3FU];
    text += digits[(group >> 12U) & 0x3FU];
    text += left > 1 ? digits[(group >> 6U) & 0x3FU] : '=';
    text += left > 2 ? digits[group & 0x3FU] : '=';
  }
  return text;
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += c;
    } else if (byte == '\n') {
      json += "\\n";
    } else if (byte == '\t') {
      json += "\\t";
    } else if (byte < 0x20U) {
      json += "\\u00";
      appendHex(json, byte);
    } else {
      json += c;
    }
  }
  json += '"';
  return json;
}

std::string jsonBytes(const std::string& bytes) {
  return isUtf8(bytes) ? jsonString(bytes) : "{\"base64\":\"" + base64(bytes) + "\"}";
}

std::optional<std::string> bytesOfBase64(const std::string& text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      const bool last = at + 4 == text.size();
      // Padding is accepted only as the last one or two characters of the whole text: a = in third
      // place needs another after it. The shift still happens, so the bytes sit where a full group
      // has them.
      if (c == '=' && last && i >= 2 && (i == 3 || text[at + 3] == '=')) {
        ++padding;
        group <<= 6U;
        continue;
      }
      // strchr also finds the terminating zero of the digits, so a zero byte in the text would
      // otherwise count as digit 64.
      const char* digit = c == '\0' ? nullptr : std::strchr(base64Digits, c);
      if (digit == nullptr || padding > 0) {
        return std::nullopt;
      }
      group = (group << 6U) | static_cast<std::uint32_t>(digit - base64Digits);
    }
    bytes += static_cast<char>((group >> 16U) & 0xFFU);
    // One = drops the last byte of the group and two drop the last two: "QQ==" gives the group
    // 0x410000 and just the byte 0x41.
    if (padding < 2) {
      bytes += static_cast<char>((group >> 8U) & 0xFFU);
    }
    if (padding < 1) {
      bytes += static_cast<char>(group & 0xFFU);
    }
  }
  return bytes;
}

std::string printable(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20U || byte == 0x7FU) {
      text += "\\x";
      appendHex(text, byte);
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace vimo_tool
