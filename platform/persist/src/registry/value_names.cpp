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

}  // namespace

std::wstring valueName(const std::string& path) {
  std::wstring name(2 * path.size(), L'0');
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    name[2 * i] = digits[byte >> 4];
    name[2 * i + 1] = digits[byte & 0x0f];
  }
  return name;
}

std::optional<std::string> pathOfValueName(const wchar_t* name, std::size_t length) {
  if (length % 2 != 0) {
    return std::nullopt;
  }
  std::string path(length / 2, '\0');
  for (std::size_t i = 0; i < path.size(); ++i) {
    const int high = digitValue(name[2 * i]);
    const int low = digitValue(name[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    path[i] = static_cast<char>(high * 16 + low);
  }
  return path;
}

}  // namespace persist
