// vimo: reads, writes, lists, watches, exports and imports attributes of the store from the
// command line. This file runs the command that the command line names; the commands live in
// read_verbs.cpp, write_verbs.cpp, data_verbs.cpp and schema_verbs.cpp.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "assertion/assertion_mode.h"
#include "commands.h"
#include "persist/store.h"
#include "terminal.h"
#include "trace/trace_sink.h"
#include "verbs.h"
#include "vimo/vimo.h"

namespace {

using persist::Kind;
using namespace vimo_tool;  // NOLINT(google-build-using-namespace): the commands and their context

// Runs the command; returns its exit code.
int runCommand(const CommandLine& line) {
  // The command is used without a null test, so run() calls checkCommand before this.
  const std::string verb = line.verb->name;
  // help and key-type are answered before chooseStores, so an empty or wrong store setting does
  // not keep them from working.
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
  // This also points the library at the chosen store, so it must come before the commands that go
  // through vimo:: calls. `stores` owns what `store` refers to and has to outlive it.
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
  // Asks the whole stack, even with --layer. A get without this option matches no branch and
  // reaches the end of the function.
  if (verb == "get" && line.has(Option::showOrigin)) {
    return getWithOrigin(*stores.stack, line);
  }
  if (verb == "export") {
    return exportAttributes(stores, line);
  }
  if (verb == "import") {
    return importAttributes(stores, line);
  }
  if (verb == "compact") {
    return compactStore(stores);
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
  if (verb == "set-secret") {
    // Takes no stores, since it writes through the library, which chooseStores has already set to
    // the chosen one.
    return setSecret(line);
  }
  // get and get-secret go through the library, as a program using it would.
  const int code = getAttribute(store, line, verb == "get" ? Kind::plain : Kind::secret);
  vimo::disconnect();
  return code;
}

int run(int argc, char** argv) {
  std::vector<std::string> words;
  CommandLine line = parseOptions(argc, argv, words);
  // Help and version come before checkCommand, so they work with no command or with wrong
  // operands. An unknown command word gives the general help here, whereas the help command
  // refuses it.
  if (line.has(Option::help)) {
    const vimo_tool::VerbInfo* verb = words.empty() ? nullptr : vimo_tool::findVerb(words[0]);
    put(verb != nullptr && verb->name != std::string("help") ? vimo_tool::verbHelpText(*verb)
                                                             : vimo_tool::helpText());
  } else if (line.has(Option::version)) {
    put(std::string("vimo ") + VIMO_VERSION + "\n");
  } else {
    checkCommand(line, words);
    // Set before runCommand, so that choosing the stores is traced too.
    if (line.has(Option::trace)) {
      trace::setLevel(1);
    }
    const int code = runCommand(line);
    // Closed before the code is returned: if the last bytes cannot be written, this throws and
    // main reports exitFailure, even after a command that returned exitOk.
    closeOutput();
    return code;
  }
  closeOutput();
  return exitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to precede run(), so that a failed assertion arrives as the FatalError caught below and
  // becomes an exit code.
  assertion::setMode(assertion::Mode::raise);
  vimo_tool::useBinaryStandardStreams();
#if defined(SIGXFSZ)
  // Past a file-size limit, a write then fails and the store reports it, as for a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  try {
    // The first handler that matches wins, so std::exception stands last. UsageError does not
    // derive from it and would end the program uncaught without its own handler.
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
  } catch (const persist::FeedGap& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitGap;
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
    // NoStore is a plain runtime_error: without this handler it would fall to the last one and
    // exit with 8 instead of 4.
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitStoreFailure;
  } catch (const std::exception& error) {
    // Failure ends here, as do the standard library's own exceptions.
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitFailure;
  }
}
