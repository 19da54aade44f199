// The registry store's value names.
#include "value_names.h"

namespace persist {
namespace {

constexpr wchar_t digits[] = L"0123456789abcdef";

int digitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'a' && c <= L'f') {
    return c - L'a' + 10;
  }
  return -1;
}

// True for a byte that a readable name keeps as it is.
bool keptAsItIs(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x7e && !(byte >= 'A' && byte <= 'Z') && byte != nameEscape;
}

// True for a name that reads as hexadecimal text: an even number of the digits 0-9 and a-f.
bool looksHexadecimal(const wchar_t* name, std::size_t length) {
  if (length % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (digitValue(name[i]) < 0) {
      return false;
    }
  }
  return true;
}

std::wstring readableName(const std::string& path) {
  std::wstring name;
  name.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (keptAsItIs(byte)) {
      name += static_cast<wchar_t>(byte);
    } else {
      appendNameEscape(name, byte);
    }
    if (name.size() > longestValueName) {
      break;  // too long already: the caller takes the hexadecimal name
    }
  }
  if (!name.empty() && looksHexadecimal(name.data(), name.size())) {
    std::wstring marked;
    appendNameEscape(marked, static_cast<unsigned char>(path[0]));
    name = marked + name.substr(1);
  }
  return name;
}

std::string pathOfHexName(const wchar_t* name, std::size_t length) {
  std::string path(length / 2, '\0');
  for (std::size_t i = 0; i < path.size(); ++i) {
    path[i] = static_cast<char>(digitValue(name[2 * i]) * 16 + digitValue(name[2 * i + 1]));
  }
  return path;
}

std::optional<std::string> pathOfReadableName(const wchar_t* name, std::size_t length) {
  std::string path;
  path.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] == static_cast<wchar_t>(nameEscape)) {
      if (i + 2 >= length) {
        return std::nullopt;
      }
      const int high = digitValue(name[i + 1]);
      const int low = digitValue(name[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      path += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (name[i] > 0x7e || !keptAsItIs(static_cast<unsigned char>(name[i]))) {
      return std::nullopt;
    } else {
      path += static_cast<char>(name[i]);
    }
  }
  return path;
}

}  // namespace

void appendNameEscape(std::wstring& name, unsigned char byte) {
  name += static_cast<wchar_t>(nameEscape);
  name += digits[byte >> 4];
  name += digits[byte & 0x0f];
}

std::wstring hexValueName(const std::string& path) {
  std::wstring name(2 * path.size(), L'0');
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    name[2 * i] = digits[byte >> 4];
    name[2 * i + 1] = digits[byte & 0x0f];
  }
  return name;
}

std::wstring valueName(const std::string& path) {
  std::wstring name = readableName(path);
  return name.size() <= longestValueName ? name : hexValueName(path);
}

std::optional<NamedPath> pathOfValueName(const wchar_t* name, std::size_t length) {
  if (looksHexadecimal(name, length)) {
    std::string path = pathOfHexName(name, length);
    const bool old = valueName(path) != std::wstring(name, length);
    return NamedPath{std::move(path), old};
  }
  std::optional<std::string> path = pathOfReadableName(name, length);
  // Only the one name that the store makes for the path stands for it: no uppercase escape
  // digits, no escape where none is needed.
  if (!path || valueName(*path) != std::wstring(name, length)) {
    return std::nullopt;
  }
  return NamedPath{std::move(*path), false};
}

}  // namespace persist
