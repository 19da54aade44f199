// What every command of the vimo tool shares: its exit codes, its errors, its checked output,
// the command line as read, and the stores it works on.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "formats.h"
#include "persist/schema.h"
#include "persist/stack_store.h"
#include "persist/store.h"

namespace vimo_tool {

// Exit codes, as the command table documents them.
inline constexpr int exitOk = 0;
inline constexpr int exitMissing = 1;       // get found no attribute
inline constexpr int exitUsage = 2;         // the command line is wrong
inline constexpr int exitBadKey = 3;        // key-type was given a broken key
inline constexpr int exitStoreFailure = 4;  // the store could not be read, written or reached
inline constexpr int exitNothing = 5;       // unset found nothing to remove
inline constexpr int exitUnknown = 6;       // a write may or may not have been stored
inline constexpr int exitNotHeld = 7;       // the condition of a set did not hold
inline constexpr int exitFailure = 8;       // the command failed otherwise: its input or output
inline constexpr int exitGap = 9;           // the feed no longer keeps every change asked for
inline constexpr int exitLocked = 10;       // a layer locks the path: nothing was written
inline constexpr int exitInvalid = 11;      // a schema or --type refuses the value

struct UsageError {
  std::string message;
};

// A failure of the command itself, which its message explains.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read of a store that does not exist: a failure of the store, as far as a script can tell.
class NoStore : public std::runtime_error {
 public:
  explicit NoStore(const std::string& place)
      : std::runtime_error("no store at " + vimo_tool::printable(place)) {}
};

/// `what`, a colon and the text of the system error `error`.
std::string errorText(const std::string& what, int error);

/// Standard output, every write checked: a full disk or a closed pipe is a failure, never a
/// silent loss.
void put(const std::string& bytes);
void flushOutput();
/// Flushes and closes standard output, where a file system may report a failed write last.
void closeOutput();

// Reads all of `file`, straight into the memory of the Bytes it gives; `name` is what a failure
// calls it.
template <class Bytes = std::string>
Bytes readAll(std::FILE* file, const std::string& name) {
  constexpr std::size_t chunk = 65536;
  Bytes bytes;
  for (std::size_t got = chunk; got == chunk;) {
    const std::size_t kept = bytes.size();
    bytes.resize(kept + chunk);
    got = std::fread(&bytes[kept], 1, chunk, file);
    bytes.resize(kept + got);
  }
  if (std::ferror(file) != 0) {
    throw Failure(errorText("cannot read " + name, errno));
  }
  return bytes;
}

// Drops one trailing newline, the one that ends the last line; a carriage return stays.
template <class Bytes>
Bytes withoutLastNewline(Bytes text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// The command line: the command, its operands and the options given with their values.
struct CommandLine {
  const vimo_tool::VerbInfo* verb = nullptr;
  std::vector<std::string> operands;
  std::map<Option, std::string> options;

  bool has(Option option) const { return options.count(option) != 0; }
  const std::string& value(Option option) const { return options.at(option); }
  // The operand at `index`, else the empty string (an optional PREFIX).
  std::string operand(std::size_t index) const {
    return index < operands.size() ? operands[index] : std::string();
  }
};

/// "--name" of an option.
std::string dashed(Option option);

// The stores a command works on: the stack of the profile over the user's store (--store, else
// the environment's), and the store it reads and writes: the layer --layer names, else the stack.
// The library's calls go to that store too.
struct Stores {
  std::shared_ptr<persist::StackStore> stack;
  std::shared_ptr<persist::Store> chosen;
  const persist::Layer* layer = nullptr;  // the one --layer names

  // The user's own store, or the layer's: the attributes a removal can find.
  persist::Store& own() const { return layer != nullptr ? *chosen : *userLayer().store; }

  const persist::Layer& userLayer() const {
    for (const persist::Layer& each : stack->layers()) {
      if (each.user) {
        return each;
      }
    }
    throw std::logic_error("a stack without a user layer");
  }
};

/// The stores of the command line: the stack over the user's store, and the layer --layer names.
Stores chooseStores(const CommandLine& line);

/// Raises NoStore unless the store's data exists: a command that only reads makes no store.
void requireStore(persist::Store& store);

/// One attribute as a JSON object, as get and export --json print it.
std::string attributeJson(const std::string& path, const std::string& value);

/// `value` through --type, if given: its canonical form; raises InvalidValue for a value that is
/// none of the type.
std::string typed(const CommandLine& line, const std::string& path, const std::string& value);

/// A value as a write through --layer stores it, checked by the schemas.
std::string layerChecked(const Stores& stores, const std::string& path, const std::string& value);

/// Applies `writes` one at a time, for a store that changes no two attributes together; a failure
/// passes through after saying on stderr how many of them (`what`) were applied before it.
void applyOneByOne(persist::Store& store, const std::vector<persist::Write>& writes,
                   const char* what);

/// One field of a list for the chosen output: a line, a zero-ended field or a JSON value.
std::string field(const CommandLine& line, const std::string& bytes);

}  // namespace vimo_tool
