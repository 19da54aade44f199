// The text formats of the vimo tool: the export format, JSON strings and printable names. Each
// takes and gives byte strings: paths and values may hold any byte.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vimo_tool {

/// The first line of an export, which names its format and version.
inline constexpr const char* exportHeader = "vimo-export 1";

/// One plain attribute as a line of an export, its newline included.
std::string exportRecord(const std::string& path, const std::string& value);

/// Raised for an export that does not read; the message names the line and what is wrong.
class BadExport : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The most that reading an export takes: bytes of the whole input, and of one path and one
/// value as they are stored (decoded).
struct ExportLimits {
  std::size_t input;
  std::size_t path;
  std::size_t value;
};

/// Puts up to `size` bytes of the input at `into` and returns how many; 0 at its end.
using ExportSource = std::function<std::size_t(char* into, std::size_t size)>;

/// The attributes of a whole export that `source` gives, in its order. Raises BadExport unless
/// every line reads and is within `limits`, and stops reading at the first fault: a line is
/// checked as soon as its newline is read, and the input is refused as soon as it is longer than
/// limits.input or a line is longer than any record within the limits can be.
std::vector<std::pair<std::string, std::string>> readExport(const ExportSource& source,
                                                            const ExportLimits& limits);

/// The attributes of a whole export held in `text`, without limits, as readExport reads them.
std::vector<std::pair<std::string, std::string>> parseExport(const std::string& text);

/// `text`, valid UTF-8, as a JSON string, quotes included: control characters, quote and
/// backslash escaped, the rest as it is.
std::string jsonString(const std::string& text);

/// `bytes` as a JSON value that every parser reads and that gives the bytes back: a string, as
/// jsonString writes it, when they are valid UTF-8; else the object {"base64":"..."} holding them
/// in base64 (RFC 4648, padded).
std::string jsonBytes(const std::string& bytes);

/// The bytes that `text`, RFC 4648 base64 with padding, holds; none for any other text.
std::optional<std::string> bytesOfBase64(const std::string& text);

/// `bytes` for a one-line message: control bytes and DEL as \xNN.
std::string printable(const std::string& bytes);

}  // namespace vimo_tool
