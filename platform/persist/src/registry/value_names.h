// The registry store's value names. Registry value names ignore case and have at most 16383
// characters, and attribute paths are case-sensitive byte strings, so a path becomes its readable
// name: itself, with every byte that could collide under the registry's case folding, or that is
// not printable ASCII, written as an escape. A path whose readable name would be too long keeps
// the hexadecimal name of the previous release, which every path had there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace persist {

/// The most characters a registry value name may have.
inline constexpr std::size_t longestValueName = 16383;

/// The character that starts an escape: it is followed by the byte as two lowercase hexadecimal
/// digits.
inline constexpr char nameEscape = '%';

/// Appends the escape of `byte` to `name`: the escape character and two lowercase hexadecimal
/// digits.
void appendNameEscape(std::wstring& name, unsigned char byte);

/// The value name of `path`: its readable name if that has at most longestValueName characters,
/// else its hexadecimal name. The readable name keeps the bytes 0x20 to 0x7e as they are, except
/// the uppercase letters and the escape character, and escapes every other byte; a readable name
/// that would be made of hexadecimal digits alone, an even number of them, has its first byte
/// escaped too, so that it is never taken for a hexadecimal name.
std::wstring valueName(const std::string& path);

/// The hexadecimal name of `path`: two lowercase hexadecimal digits a byte, as the previous release
/// named every path.
std::wstring hexValueName(const std::string& path);

/// What a value name stands for.
struct NamedPath {
  std::string path;
  bool old = false;  ///< the name is the hexadecimal name of a path that now has a readable one
};

/// The path that `name` stands for, or nothing if this store makes no such name: a name of an
/// even number of characters 0-9 and a-f is a hexadecimal name; any other must be the readable
/// name of its path exactly (escapes in lowercase, and only where they are needed).
std::optional<NamedPath> pathOfValueName(const wchar_t* name, std::size_t length);

}  // namespace persist
