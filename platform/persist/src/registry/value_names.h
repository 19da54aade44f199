// The registry store's value names: registry value names are case-insensitive and at most 16383
// characters, and attribute paths are case-sensitive byte strings, so each path becomes the
// lowercase hexadecimal text of its bytes. The order of the names is the byte order of the paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace persist {

/// The most characters a registry value name may have.
inline constexpr std::size_t longestValueName = 16383;

/// The value name of `path`: two lowercase hexadecimal digits a byte.
std::wstring valueName(const std::string& path);

/// The path that `name` stands for, or nothing if it is no name of this store (an odd length, or
/// a character other than 0-9 and a-f).
std::optional<std::string> pathOfValueName(const wchar_t* name, std::size_t length);

}  // namespace persist
