// The profile: the layers of the stack, one "NAME SETTING [locked]" a line, top down.
#include <cctype>
#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "persist/stack_store.h"
#include "printable.h"
#include "small_file.h"

namespace persist {
namespace {

// A profile lists a few layers; one far larger is not a profile.
constexpr std::size_t largestProfile = std::size_t{64} << 10U;

// The cast keeps a byte above 127 from reaching isalnum as a negative int, for which its behaviour
// is undefined.
bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// Neither ',' nor '=' can pass, and StackStore::positionText relies on both to join its
// "name=number" parts.
bool isName(const std::string& word) {
  constexpr std::size_t longestName = 64;
  if (word.empty() || word.size() > longestName) {
    return false;
  }
  for (const char c : word) {
    if (!isNameCharacter(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the layers in the order of their lines, and throws StoreError at the first line it
// refuses, so no partial list gets out.
std::vector<LayerSetting> readProfile(const std::string& file) {
  const std::string bytes =
      smallFileBytes(file, "the profile", profileVariable, largestProfile, "64 KiB");
  std::vector<LayerSetting> layers;
  std::set<std::string> names;
  std::size_t users = 0;
  std::istringstream lines(bytes);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank and comment lines count too, so the number in a message is the line's place in the
    // file.
    ++number;
    const auto refuse = [&](const std::string& why) {
      throw StoreError("persist: the profile " + printable(file) + ", line " +
                       std::to_string(number) + ": " + why);
    };
    // Checked before the comment is cut off, so a zero byte inside a comment is refused too.
    if (line.find('\0') != std::string::npos) {
      refuse("holds a zero byte");
    }
    // Without a '#', find gives npos and substr keeps the whole line. A '#' inside a word cuts it
    // as well: "base a#b locked" leaves "base" and "a".
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) {
      parts.push_back(word);
    }
    if (parts.empty()) {
      continue;
    }
    if (parts.size() < 2 || parts.size() > 3 || (parts.size() == 3 && parts[2] != "locked")) {
      refuse("a layer is NAME SETTING, or NAME SETTING locked");
    }
    if (!isName(parts[0])) {
      refuse("the name '" + printable(parts[0]) + "' is not 1 to 64 letters, digits, '-' or '_'");
    }
    // The name goes into the message as it is, since isName has already limited its characters.
    if (!names.insert(parts[0]).second) {
      refuse("the name '" + parts[0] + "' is given twice");
    }
    if (parts[1] == userLayerSetting) {
      ++users;
      if (parts.size() == 3) {
        refuse("the user's own layer cannot be locked");
      }
    }
    layers.push_back({parts[0], parts[1], parts.size() == 3});
  }
  // Checked after the last line, so an empty profile, with 0 user layers, is refused here.
  if (users != 1) {
    throw StoreError("persist: the profile " + printable(file) + " names " + std::to_string(users) +
                     " user layers (a layer whose setting is " + userLayerSetting +
                     "); it must name exactly one");
  }
  return layers;
}

}  // namespace persist
