// vimo: reads, writes, lists, watches, exports and imports attributes of the store from the
// command line.
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "assertion/assertion_mode.h"
#include "commands.h"
#include "formats.h"
#include "persist/schema.h"
#include "persist/stack_store.h"
#include "persist/store.h"
#include "schema_text.h"
#include "terminal.h"
#include "trace/trace_sink.h"
#include "vimo/vimo.h"

#if defined(VIMO_TOOL_DURABLE_STORE)
#include "persist/sqlite_store.h"
#endif

namespace {

using persist::Kind;
using vimo_tool::Option;

// Exit codes, as the command table documents them.
constexpr int exitOk = 0;
constexpr int exitMissing = 1;       // get found no attribute
constexpr int exitUsage = 2;         // the command line is wrong
constexpr int exitBadKey = 3;        // key-type was given a broken key
constexpr int exitStoreFailure = 4;  // the store could not be read, written or reached
constexpr int exitNothing = 5;       // unset found nothing to remove
constexpr int exitUnknown = 6;       // a write may or may not have been stored
constexpr int exitNotHeld = 7;       // the condition of a set did not hold
constexpr int exitFailure = 8;       // the command failed otherwise: its input or output
constexpr int exitLocked = 10;       // a layer locks the path: nothing was written
constexpr int exitInvalid = 11;      // a schema or --type refuses the value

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

std::string errorText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Standard output, every write checked: a full disk or a closed pipe is a failure, never a
// silent loss.
void put(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    throw Failure(errorText("cannot write standard output", errno));
  }
}

void flushOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    throw Failure(errorText("cannot write standard output", errno));
  }
}

// Flushes and closes standard output, where a file system may report a failed write last.
void closeOutput() {
  flushOutput();
  if (std::fclose(stdout) != 0) {
    throw Failure(errorText("cannot write standard output", errno));
  }
}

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

std::string dashed(Option option) { return std::string("--") + vimo_tool::info(option).name; }

// Reads the options with getopt_long, in order, so that options may stand anywhere: before the
// command, between its operands or after them; "--" ends them.
CommandLine parseOptions(int argc, char** argv, std::vector<std::string>& words) {
  std::vector<option> longOptions;
  std::string shortOptions = "-:";  // operands in order, as code 1; ':' for a missing value
  constexpr int longCode = 256;
  for (const vimo_tool::OptionInfo& entry : vimo_tool::allOptions()) {
    const int takes = entry.argument != nullptr ? required_argument : no_argument;
    longOptions.push_back({entry.name, takes, nullptr, longCode + static_cast<int>(entry.option)});
    if (entry.letter != 0) {
      shortOptions += entry.letter;
      shortOptions += entry.argument != nullptr ? ":" : "";
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  const auto optionOf = [&](int code) {
    if (code >= longCode) {
      return static_cast<Option>(code - longCode);
    }
    for (const vimo_tool::OptionInfo& entry : vimo_tool::allOptions()) {
      if (entry.letter == code) {
        return entry.option;
      }
    }
    throw std::logic_error("getopt_long gave an option that the table lacks");
  };
  CommandLine line;
  ::opterr = 0;
  for (int code = 0; (code = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(),
                                           nullptr)) != -1;) {
    if (code == 1) {
      words.emplace_back(::optarg);
    } else if (code == ':') {
      const Option option = optionOf(::optopt);
      throw UsageError{dashed(option) + " needs a " + vimo_tool::info(option).argument};
    } else if (code == '?') {
      if (::optopt >= longCode) {
        throw UsageError{dashed(optionOf(::optopt)) + " takes no value"};
      }
      if (::optopt != 0) {  // a short one, which may well be meant as a value such as -5
        throw UsageError{std::string("unknown option '-") + static_cast<char>(::optopt) +
                         "' (to pass an argument that starts with -, put -- before it)"};
      }
      const std::string given = argv[::optind - 1];
      throw UsageError{"unknown option '" + vimo_tool::printable(given.substr(0, given.find('='))) +
                       "'"};
    } else {
      const Option option = optionOf(code);
      line.options[option] = ::optarg != nullptr ? ::optarg : "";
    }
  }
  words.insert(words.end(), argv + ::optind, argv + argc);
  return line;
}

// Checks the command and its operands and options against the command table.
void checkCommand(CommandLine& line, const std::vector<std::string>& words) {
  if (words.empty()) {
    throw UsageError{"no command given"};
  }
  line.verb = vimo_tool::findVerb(words[0]);
  if (line.verb == nullptr) {
    throw UsageError{"unknown command '" + vimo_tool::printable(words[0]) + "'"};
  }
  const vimo_tool::VerbInfo& verb = *line.verb;
  line.operands.assign(words.begin() + 1, words.end());
  if (line.operands.size() < verb.minOperands || line.operands.size() > verb.maxOperands) {
    throw UsageError{std::string("wrong number of arguments: vimo ") + verb.name +
                     (*verb.operands != '\0' ? " " : "") + verb.operands};
  }
  for (const auto& given : line.options) {
    const Option option = given.first;
    bool fits = vimo_tool::isGlobal(option);
    for (const Option own : verb.options) {
      fits = fits || own == option;
    }
    if (!fits) {
      throw UsageError{dashed(option) + " does not go with " + verb.name};
    }
  }
  if (line.has(Option::null) && line.has(Option::json)) {
    throw UsageError{"--null and --json do not go together"};
  }
  if (verb.name == std::string("set")) {
    if (line.operands.size() % 2 != 0) {
      throw UsageError{"set takes a VALUE for every PATH"};
    }
    if (std::count(line.operands.begin(), line.operands.end(), "-") > 1) {
      throw UsageError{"set reads standard input for one VALUE at most"};
    }
    if (line.has(Option::ifValue) && line.has(Option::ifMissing)) {
      throw UsageError{"--if-value and --if-missing do not go together"};
    }
    if ((line.has(Option::ifValue) || line.has(Option::ifMissing)) && line.operands.size() > 2) {
      throw UsageError{"a set with a condition takes one PATH VALUE"};
    }
  }
  const std::string name = verb.name;
  if (name == "unset" || name == "lock" || name == "unlock") {
    if (line.has(Option::prefix) == (line.operands.size() == 1)) {
      throw UsageError{name + " takes a PATH or --prefix PREFIX"};
    }
  }
  if (name == "unset" && line.has(Option::prefix) && line.value(Option::prefix).empty()) {
    throw UsageError{"--prefix was given an empty PREFIX, which would remove every attribute"};
  }
  if ((name == "lock" || name == "unlock") && !line.has(Option::layer)) {
    throw UsageError{name + " needs --layer NAME: a lock lives in the layer that sets it"};
  }
  if (line.has(Option::showOrigin)) {
    for (const Option other : {Option::layer, Option::fallback, Option::secrets}) {
      if (line.has(other)) {
        throw UsageError{"--show-origin does not go with " + dashed(other)};
      }
    }
  }
  if (line.has(Option::layer) && line.value(Option::layer).empty()) {
    throw UsageError{"--layer was given an empty NAME"};
  }
}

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

Stores chooseStores(const CommandLine& line) {
  std::vector<std::string> variables{persist::storeVariable};
#if defined(VIMO_TOOL_DURABLE_STORE)
  variables.emplace_back(persist::keyFileVariable);
#endif
  for (const std::string& variable : variables) {
    const char* value = std::getenv(variable.c_str());
    if (value != nullptr && *value == '\0' &&
        !(variable == persist::storeVariable && line.has(Option::store))) {
      throw UsageError{variable + " is set but empty"};
    }
  }
  if (line.has(Option::store) && line.value(Option::store).empty()) {
    throw UsageError{"--store was given an empty SETTING"};
  }
  const std::shared_ptr<persist::Store> user =
      line.has(Option::store) ? persist::storeFromSetting(line.value(Option::store))
                              : persist::userStoreFromEnvironment();
  Stores stores;
  stores.stack = persist::stackOver(user);
  if (line.has(Option::layer)) {
    stores.layer = stores.stack->layer(line.value(Option::layer));
    if (stores.layer == nullptr) {
      std::string names;
      for (const persist::Layer& each : stores.stack->layers()) {
        names += (names.empty() ? "" : ", ") + each.name;
      }
      throw UsageError{"--layer: the profile has no layer '" +
                       vimo_tool::printable(line.value(Option::layer)) + "' (its layers: " + names +
                       ")"};
    }
    stores.chosen = stores.layer->store;
  } else {
    stores.chosen = stores.stack->addsNothing() ? user : stores.stack;
  }
  persist::useStore(stores.chosen);
  return stores;
}

// Reads never create a store: the durable store makes its file on first use, so a command that
// only reads first checks that the file is there. Nothing else is checked here; the store itself
// judges the file.
void requireStore(persist::Store& store) {
  if (store.describe().exists) {
    return;
  }
  const auto places = store.places();
  const std::string own = ": store";  // a layer's, in a stack
  for (const auto& [name, place] : places) {
    if (name == "store" || (name.size() > own.size() &&
                            name.compare(name.size() - own.size(), own.size(), own) == 0)) {
      throw NoStore(place);
    }
  }
  throw NoStore(places.empty() ? std::string("its place") : places.front().second);
}

// One attribute as a JSON object, as get and export --json print it.
std::string attributeJson(const std::string& path, const std::string& value) {
  return "{\"path\":" + vimo_tool::jsonBytes(path) + ",\"value\":" + vimo_tool::jsonBytes(value) +
         "}";
}

// The type that --type names, if given: a type that a value can be read as alone (an enum needs
// its schema's values).
std::optional<persist::ValueType> chosenType(const CommandLine& line) {
  if (!line.has(Option::type)) {
    return std::nullopt;
  }
  const std::optional<persist::ValueType> type = persist::typeNamed(line.value(Option::type));
  if (!type || *type == persist::ValueType::choice) {
    throw UsageError{"--type takes bool, int, double or string, not '" +
                     vimo_tool::printable(line.value(Option::type)) + "'"};
  }
  return type;
}

// `value` through --type, if given: its canonical form. A value that is none of the type is
// refused, as a schema refuses one.
std::string typed(const CommandLine& line, const std::string& path, const std::string& value) {
  const std::optional<persist::ValueType> type = chosenType(line);
  if (!type) {
    return value;
  }
  std::optional<std::string> form = persist::canonicalForm(*type, value);
  if (!form) {
    throw persist::InvalidValue("the value at '" + vimo_tool::printable(path) + "' is not " +
                                (*type == persist::ValueType::integer ? "an " : "a ") +
                                persist::nameOf(*type));
  }
  return std::move(*form);
}

// get and get-secret: the library reads the value; only an empty one needs the store's word on
// whether there is an attribute at all, since the library answers a missing one with "" too.
// get --show-origin: the layer that gives the value (or locks the path), a tab, the value.
int getWithOrigin(persist::StackStore& stack, const CommandLine& line) {
  requireStore(stack);
  const std::string& path = line.operands[0];
  const persist::Origin origin = stack.origin(path);
  if (!origin.value) {
    return exitMissing;
  }
  const std::string value = typed(line, path, *origin.value);
  if (line.has(Option::json)) {
    put("{\"path\":" + vimo_tool::jsonBytes(path) + ",\"value\":" + vimo_tool::jsonBytes(value) +
        ",\"layer\":" + vimo_tool::jsonBytes(origin.layer) +
        ",\"locked\":" + (origin.locked ? "true" : "false") + "}\n");
  } else {
    put(origin.layer + "\t" + value + "\n");
  }
  return exitOk;
}

int getAttribute(persist::Store& store, const CommandLine& line, Kind kind) {
  try {
    requireStore(store);
  } catch (const NoStore& error) {
    // Nothing is stored yet: the attribute is missing, and a default answers for it.
    if (line.has(Option::fallback)) {
      const std::string fallback = typed(line, line.operands[0], line.value(Option::fallback));
      put(line.has(Option::json) ? attributeJson(line.operands[0], fallback) + "\n"
                                 : fallback + "\n");
      return exitOk;
    }
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitMissing;
  }
  if (kind == Kind::secret) {
    vimo_tool::keepSecretsOutOfDumps();
  }
  const std::string& path = line.operands[0];
  std::string value = kind == Kind::plain ? vimo::read(path) : vimo::readSecret(path);
  const vimo_tool::Wiping wiping(value);  // a secret's, on every way out
  if (value.empty()) {
    bool found = false;
    value = store.get(kind, path, found);
    if (!found) {
      if (!line.has(Option::fallback)) {
        return exitMissing;
      }
      value = line.value(Option::fallback);
    }
  }
  if (kind == Kind::plain) {
    value = typed(line, path, value);
  }
  put(line.has(Option::json) ? attributeJson(path, value) + "\n" : value + "\n");
  return exitOk;
}

// A secret from standard input: typed twice at a terminal, with echo off, or read whole from
// elsewhere, one trailing newline dropped. Never from the command line, where other users could
// see it. An empty secret, and an input that ends before any byte, are refused unless
// `allowEmpty`. Every copy the tool makes lies in memory that is wiped and left out of dumps;
// standard input is unbuffered, so that its buffer holds none.
vimo_tool::SecretString readSecretEntry(const std::string& path, bool allowEmpty) {
  vimo_tool::keepSecretsOutOfDumps();
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  vimo_tool::SecretString secret = vimo_tool::newSecret();
  if (vimo_tool::inputIsTerminal()) {
    vimo_tool::SecretString again = vimo_tool::newSecret();
    {
      vimo_tool::EchoOff quiet;
      quiet.prompt("secret for " + vimo_tool::printable(path) + ": ");
      vimo_tool::readTypedLine(secret);
      std::fputc('\n', stderr);
      quiet.prompt("again: ");
      vimo_tool::readTypedLine(again);
      std::fputc('\n', stderr);
    }
    if (secret != again) {
      throw Failure("the two entries differ; the secret at " + vimo_tool::printable(path) +
                    " is unchanged");
    }
  } else {
    secret = withoutLastNewline(readAll<vimo_tool::SecretString>(stdin, "standard input"));
  }
  if (secret.empty() && !allowEmpty) {
    throw Failure("no secret given (an empty input or line); the secret at " +
                  vimo_tool::printable(path) + " is unchanged (--allow-empty stores an empty one)");
  }
  return secret;
}

// One field of a list for the chosen output: a line, a zero-ended field or a JSON value.
std::string field(const CommandLine& line, const std::string& bytes) {
  if (line.has(Option::json)) {
    return vimo_tool::jsonBytes(bytes);
  }
  return bytes + (line.has(Option::null) ? '\0' : '\n');
}

int listPaths(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  requireStore(store);
  const bool json = line.has(Option::json);
  std::string text = json ? "[" : "";
  if (line.has(Option::showOrigin)) {
    // The layer, then the path: "LAYER\tPATH", -z two fields, JSON {"path":..,"layer":..}.
    const auto shown = stores.stack->listWithOrigin(line.operand(0));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto& [path, layer] = shown[i];
      if (json) {
        text += std::string(i > 0 ? "," : "") + "{\"path\":" + vimo_tool::jsonBytes(path) +
                ",\"layer\":" + vimo_tool::jsonString(layer) + "}";
      } else {
        text += line.has(Option::null) ? layer + '\0' + field(line, path)
                                       : layer + "\t" + field(line, path);
      }
    }
  } else {
    const auto paths =
        store.list(line.has(Option::secrets) ? Kind::secret : Kind::plain, line.operand(0));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      text += (json && i > 0 ? "," : "") + field(line, paths[i]);
    }
  }
  put(json ? text + "]\n" : text);
  return exitOk;
}

// The places as one JSON object: a name that names several places, such as the members of a
// cluster, holds the array of them, in order.
std::string placesJson(const std::vector<std::pair<std::string, std::string>>& places) {
  std::vector<std::pair<std::string, std::vector<std::string>>> named;
  for (const auto& [name, place] : places) {
    const auto it = std::find_if(named.begin(), named.end(),
                                 [&name = name](const auto& entry) { return entry.first == name; });
    (it != named.end() ? it->second : named.emplace_back(name, std::vector<std::string>()).second)
        .push_back(place);
  }
  std::string text = "{";
  for (const auto& [name, all] : named) {
    text += (text.size() > 1 ? "," : "") + vimo_tool::jsonString(name) + ":";
    if (all.size() == 1) {
      text += vimo_tool::jsonBytes(all[0]);
      continue;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      text += (i == 0 ? "[" : ",") + vimo_tool::jsonBytes(all[i]);
    }
    text += "]";
  }
  return text + "}\n";
}

// The places the store uses, or would use once it is made: nothing is opened.
int showPlaces(persist::Store& store, const CommandLine& line) {
  const auto places = store.places();
  if (line.has(Option::json)) {
    put(placesJson(places));
    return exitOk;
  }
  std::string text;
  for (const auto& [name, place] : places) {
    if (line.has(Option::null)) {
      text.append(name).append(1, '\0').append(place).append(1, '\0');
    } else {
      text.append(name).append(": ").append(place).append("\n");
    }
  }
  put(text);
  return exitOk;
}

// The name a change has in watch's output: the command that makes it.
std::string changeName(const persist::Change& change) {
  return std::string(change.removed ? "unset" : "set") +
         (change.kind == Kind::secret ? "-secret" : "");
}

std::string changeText(const CommandLine& line, const persist::Change& change,
                       const std::string& position) {
  const bool valued = change.kind == Kind::plain && !change.removed;
  if (line.has(Option::json)) {
    const bool number = position.find_first_not_of("0123456789") == std::string::npos;
    return "{\"position\":" + (number ? position : vimo_tool::jsonString(position)) +
           ",\"change\":\"" + changeName(change) +
           "\",\"path\":" + vimo_tool::jsonBytes(change.path) +
           (valued ? ",\"value\":" + vimo_tool::jsonBytes(change.value) : "") + "}\n";
  }
  if (line.has(Option::null)) {
    return position + '\0' + changeName(change) + '\0' + change.path + '\0' + change.value + '\0';
  }
  return position + " " + changeName(change) + " " + change.path +
         (valued ? " " + change.value : "") + "\n";
}

// Prints each change under the prefix as it is committed, until a stop is requested. Every
// change is printed with its position, so that a later watch resumes after the last one seen;
// in a stack, the changes that show, each with the position of every layer's feed.
int watchChanges(const Stores& stores, const CommandLine& line) {
  requireStore(*stores.chosen);
  std::shared_ptr<persist::StackStore> stack = stores.stack;
  if (stores.layer != nullptr) {  // the layer's own feed, as a stack of that layer alone
    stack = std::make_shared<persist::StackStore>(
        std::vector<persist::Layer>{{stores.layer->name, stores.layer->store, true, false}});
  }
  constexpr std::size_t batch = 1000;
  constexpr std::chrono::milliseconds wait{100};  // how long a stop request may wait
  const std::string prefix = line.operand(0);
  persist::StackPosition position;
  if (line.has(Option::from)) {
    try {
      position = stack->positionOf(line.value(Option::from));
    } catch (const std::invalid_argument& error) {
      throw UsageError{stack->layers().size() == 1
                           ? std::string("--from needs a POSITION, a whole number as watch "
                                         "prints it")
                           : std::string("--from needs a POSITION as watch prints it: ") +
                                 error.what()};
    }
  }
  requireStore(*stores.chosen);
  if (!line.has(Option::from)) {
    position = stack->stackFeedEnd();
  }
  vimo_tool::catchStopRequests();
  std::fprintf(stderr, "vimo: watching the changes after position %s\n",
               stack->positionText(position).c_str());
  while (!vimo_tool::stopRequested()) {
    const persist::StackFeed feed = stack->stackChangesAfter(position, batch, wait);
    for (const persist::StackChange& change : feed.changes) {
      if (change.change.path.compare(0, prefix.size(), prefix) == 0) {
        put(changeText(line, change.change, stack->positionText(change.after)));
      }
    }
    position = feed.end;
    flushOutput();
  }
  return exitOk;
}

int exportAttributes(persist::Store& store, const CommandLine& line) {
  requireStore(store);
  const bool json = line.has(Option::json);
  put(json ? "[" : std::string(vimo_tool::exportHeader) + "\n");
  bool first = true;
  for (const std::string& path : store.list(Kind::plain, line.operand(0))) {
    bool found = false;
    const std::string value = store.get(Kind::plain, path, found);
    if (found) {  // else removed since the listing
      put(json ? (first ? "" : ",") + attributeJson(path, value)
               : vimo_tool::exportRecord(path, value));
      first = false;
    }
  }
  if (json) {
    put("]\n");
  }
  const std::size_t secrets = store.list(Kind::secret, line.operand(0)).size();
  if (secrets > 0) {
    std::fprintf(stderr,
                 "vimo: %zu secret%s left out of the export; to back up secrets, copy the store "
                 "together with its key file (see vimo where)\n",
                 secrets, secrets == 1 ? " was" : "s were");
  }
  return exitOk;
}

// The most that import takes: it holds every record until the whole input has been checked, so
// that a bad file imports nothing.
constexpr std::size_t largestImport = std::size_t{64} << 20U;

// The limits of an import into `store`: the store's own on a path and a value where it has them,
// else only the bound of the whole input.
vimo_tool::ExportLimits importLimits(persist::Store& store) {
  const persist::Description described = store.describe();
  return {largestImport, std::min(largestImport, described.longestPath),
          std::min(largestImport, described.longestValue)};
}

// A value as a write through --layer stores it: the stack checks the writes to the user's store,
// and the schemas check those to a layer alike.
std::string layerChecked(const Stores& stores, const std::string& path, const std::string& value) {
  const persist::Schemas* schemas = stores.stack->schemas();
  return stores.layer != nullptr && schemas != nullptr ? schemas->checked(Kind::plain, path, value)
                                                       : value;
}

int importAttributes(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  const std::string& name = line.operands[0];
  const std::string shown =
      name == "-" ? std::string("standard input") : vimo_tool::printable(name);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  if (name != "-") {
    file.reset(std::fopen(name.c_str(), "rb"));
    if (file == nullptr) {
      throw Failure(errorText("cannot open " + shown, errno));
    }
  }
  std::FILE* const input = name == "-" ? stdin : file.get();
  const vimo_tool::ExportSource source = [&](char* into, std::size_t size) {
    const std::size_t got = std::fread(into, 1, size, input);
    if (got < size && std::ferror(input) != 0) {
      throw Failure(errorText("cannot read " + shown, errno));
    }
    return got;
  };
  std::vector<std::pair<std::string, std::string>> records;
  try {
    records = vimo_tool::readExport(source, importLimits(store));
  } catch (const vimo_tool::BadExport& error) {
    throw Failure(shown + ", " + error.what() + "; nothing was imported");
  }
  std::vector<persist::Write> writes;
  writes.reserve(records.size());
  for (auto& [path, value] : records) {
    std::string stored = layerChecked(stores, path, value);
    writes.push_back(persist::Write::set(Kind::plain, std::move(path), std::move(stored)));
  }
  try {
    store.apply(writes);
  } catch (const persist::NotSupported&) {
    // A store that cannot change several attributes together takes them one by one, and a
    // failure says how far it came.
    for (std::size_t stored = 0; stored < writes.size(); ++stored) {
      try {
        store.set(Kind::plain, writes[stored].path, *writes[stored].value);
      } catch (const std::exception&) {
        std::fprintf(stderr, "vimo: %zu of the %zu attributes were imported before this failure\n",
                     stored, writes.size());
        throw;
      }
    }
  }
  return exitOk;
}

// unset: removes from the user's store (or the layer's) what it holds itself; a value of a lower
// layer stays, and shows once the user's is gone.
int unsetAttributes(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  requireStore(store);
  const Kind kind = line.has(Option::secret) ? Kind::secret : Kind::plain;
  if (!line.has(Option::prefix)) {
    return store.remove(kind, line.operands[0]) ? exitOk : exitNothing;
  }
  std::vector<persist::Write> removals;
  for (std::string& path : stores.own().list(kind, line.value(Option::prefix))) {
    removals.push_back(persist::Write::removal(kind, std::move(path)));
  }
  return store.apply(removals) > 0 ? exitOk : exitNothing;
}

// set: one pair through the library, as a program using it would; several pairs as one batch;
// a condition as one compare-and-set.
int setAttributes(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  std::vector<persist::Write> writes;
  for (std::size_t i = 0; i < line.operands.size(); i += 2) {
    const std::string& path = line.operands[i];
    const std::string& given = line.operands[i + 1];
    const std::string value = typed(
        line, path, given == "-" ? withoutLastNewline(readAll(stdin, "standard input")) : given);
    writes.push_back(persist::Write::set(Kind::plain, path, layerChecked(stores, path, value)));
  }
  const std::string& path = writes[0].path;
  const std::string& value = *writes[0].value;
  if (line.has(Option::ifValue) || line.has(Option::ifMissing)) {
    const std::optional<std::string> expected =
        line.has(Option::ifValue) ? std::optional<std::string>(line.value(Option::ifValue))
                                  : std::nullopt;
    return store.compareAndSet(Kind::plain, path, expected, value) ? exitOk : exitNotHeld;
  }
  if (writes.size() > 1) {
    store.apply(writes);
    return exitOk;
  }
  vimo::write(path, value);
  vimo::disconnect();
  return exitOk;
}

// lock and unlock: a lock of a path, or of every path under a prefix, in the layer --layer names.
int changeLock(const Stores& stores, const CommandLine& line, bool lock) {
  if (stores.layer->user) {
    throw UsageError{
        "the user's own layer takes no locks; name the layer of the profile that "
        "should hold the lock"};
  }
  persist::Store& store = *stores.chosen;
  const bool prefix = line.has(Option::prefix);
  const std::string& path = prefix ? line.value(Option::prefix) : line.operands[0];
  if (lock) {
    store.set(Kind::lock, path, prefix ? persist::lockOfPrefix : persist::lockOfPath);
    return exitOk;
  }
  requireStore(store);
  return store.remove(Kind::lock, path) ? exitOk : exitNothing;
}

// describe: what the schema says of the path, and what a read of it gives. A secret's value is
// never read: only whether one is stored.
int describePath(const Stores& stores, const CommandLine& line) {
  vimo_tool::Described described;
  described.path = line.operands[0];
  const persist::Schemas* schemas = stores.stack->schemas();
  described.schema = schemas != nullptr ? schemas->of(described.path) : nullptr;
  if (described.schema != nullptr && described.schema->secret) {
    persist::Store& own = stores.own();
    if (own.describe().exists) {
      const auto secrets = own.list(Kind::secret, described.path);
      described.secretHeld =
          std::find(secrets.begin(), secrets.end(), described.path) != secrets.end();
    }
  } else {
    described.origin = stores.stack->origin(described.path);
  }
  put(line.has(Option::json) ? vimo_tool::describeJson(described)
                             : vimo_tool::describeText(described));
  return exitOk;
}

// reset: the user's own value (or the layer's) goes, so that what lies below shows; nothing to
// remove is no failure, and a store that is not there is left unmade.
int resetPath(const Stores& stores, const CommandLine& line) {
  if (stores.own().describe().exists) {
    stores.chosen->remove(Kind::plain, line.operands[0]);
  }
  return exitOk;
}

int listSchemas(const Stores& stores, const CommandLine& line) {
  const persist::Schemas empty;
  const persist::Schemas& schemas =
      stores.stack->schemas() != nullptr ? *stores.stack->schemas() : empty;
  put(line.has(Option::json) ? vimo_tool::schemasJson(schemas) : vimo_tool::schemasText(schemas));
  return exitOk;
}

// check: every stored plain value under the prefix, in each layer (or the one --layer names),
// that its schema refuses. The files left out are named on stderr, since their rules were not
// checked.
int checkValues(const Stores& stores, const CommandLine& line) {
  const persist::Schemas* schemas = stores.stack->schemas();
  if (schemas == nullptr) {
    return exitOk;
  }
  for (const persist::RefusedSchema& refused : schemas->refused()) {
    std::fprintf(stderr, "vimo: left out: %s\n", vimo_tool::refusalText(refused).c_str());
  }
  std::string found;
  for (const persist::Layer& layer : stores.stack->layers()) {
    if ((stores.layer != nullptr && &layer != stores.layer) || !layer.store->describe().exists) {
      continue;
    }
    for (const std::string& path : layer.store->list(Kind::plain, line.operand(0))) {
      bool held = false;
      const std::string value = layer.store->get(Kind::plain, path, held);
      const std::optional<std::string> refusal =
          held ? schemas->refusal(Kind::plain, path, value) : std::nullopt;
      if (refusal) {
        found += layer.name + ": " + *refusal + "\n";
      }
    }
  }
  put(found);
  return found.empty() ? exitOk : exitInvalid;
}

// Runs the command; returns its exit code.
int runCommand(const CommandLine& line) {
  const std::string verb = line.verb->name;
  if (verb == "help") {
    if (line.operands.empty()) {
      put(vimo_tool::helpText());
      return exitOk;
    }
    const vimo_tool::VerbInfo* described = vimo_tool::findVerb(line.operands[0]);
    if (described == nullptr) {
      throw UsageError{"help: unknown command '" + vimo_tool::printable(line.operands[0]) + "'"};
    }
    put(vimo_tool::verbHelpText(*described));
    return exitOk;
  }
  if (verb == "key-type") {
    put(vimo::keyType(line.operands[0]) + "\n");
    return exitOk;
  }
  const Stores stores = chooseStores(line);
  persist::Store& store = *stores.chosen;
  if (verb == "list") {
    return listPaths(stores, line);
  }
  if (verb == "watch") {
    return watchChanges(stores, line);
  }
  if (verb == "lock" || verb == "unlock") {
    return changeLock(stores, line, verb == "lock");
  }
  if (verb == "get" && line.has(Option::showOrigin)) {
    return getWithOrigin(*stores.stack, line);
  }
  if (verb == "export") {
    return exportAttributes(store, line);
  }
  if (verb == "import") {
    return importAttributes(stores, line);
  }
  if (verb == "describe") {
    return describePath(stores, line);
  }
  if (verb == "reset") {
    return resetPath(stores, line);
  }
  if (verb == "schemas") {
    return listSchemas(stores, line);
  }
  if (verb == "check") {
    return checkValues(stores, line);
  }
  if (verb == "where") {
    return showPlaces(store, line);
  }
  if (verb == "unset") {
    return unsetAttributes(stores, line);
  }
  if (verb == "set") {
    return setAttributes(stores, line);
  }
  // The rest go through the library, as a program using it would.
  int code = exitOk;
  const std::string& path = line.operands[0];
  if (verb == "get" || verb == "get-secret") {
    code = getAttribute(store, line, verb == "get" ? Kind::plain : Kind::secret);
  } else {
    const vimo_tool::SecretString secret = readSecretEntry(path, line.has(Option::allowEmpty));
    // The library takes an ordinary string; this copy is the tool's, so it is wiped after use.
    std::string copy(secret.data(), secret.size());
    const vimo_tool::Wiping wiping(copy);
    vimo::writeSecret(path, copy);
  }
  vimo::disconnect();
  return code;
}

int run(int argc, char** argv) {
  std::vector<std::string> words;
  CommandLine line = parseOptions(argc, argv, words);
  if (line.has(Option::help)) {
    const vimo_tool::VerbInfo* verb = words.empty() ? nullptr : vimo_tool::findVerb(words[0]);
    put(verb != nullptr && verb->name != std::string("help") ? vimo_tool::verbHelpText(*verb)
                                                             : vimo_tool::helpText());
  } else if (line.has(Option::version)) {
    put(std::string("vimo ") + VIMO_VERSION + "\n");
  } else {
    checkCommand(line, words);
    if (line.has(Option::trace)) {
      trace::setLevel(1);
    }
    const int code = runCommand(line);
    closeOutput();
    return code;
  }
  closeOutput();
  return exitOk;
}

}  // namespace

int main(int argc, char** argv) {
  assertion::setMode(assertion::Mode::raise);
  vimo_tool::useBinaryStandardStreams();
#if defined(SIGXFSZ)
  // Past a file-size limit, a write then fails and the store reports it, as for a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "vimo: %s\nsee vimo --help\n", error.message.c_str());
    return exitUsage;
  } catch (const assertion::FatalError& error) {
    std::fprintf(stderr, "vimo: %s\n", error.message().c_str());
    return exitBadKey;
  } catch (const persist::Locked& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitLocked;
  } catch (const persist::InvalidValue& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitInvalid;
  } catch (const persist::OutcomeUnknown& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitUnknown;
  } catch (const persist::StoreError& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitStoreFailure;
  } catch (const NoStore& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitStoreFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitFailure;
  }
}
