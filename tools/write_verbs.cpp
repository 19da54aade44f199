// The commands that write: set, set-secret, unset, reset, lock and unlock.
#include "verbs.h"

#include <optional>

#include "terminal.h"
#include "vimo/vimo.h"

namespace vimo_tool {

using persist::Kind;

namespace {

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

}  // namespace

// unset: removes from the user's store (or the layer's) what it holds itself; a value of a lower
// layer stays, and shows once the user's is gone.
int unsetAttributes(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  requireStore(store);
  const Kind kind = line.has(Option::secret) ? Kind::secret : Kind::plain;
  if (!line.has(Option::prefix)) {
    return store.remove(kind, line.operands[0]) ? exitOk : exitNothing;
  }
  const std::string& prefix = line.value(Option::prefix);
  try {
    return store.removePrefix(kind, prefix) > 0 ? exitOk : exitNothing;
  } catch (const persist::NotSupported&) {
    // A store without batches removes what the user's store (or the layer) holds one by one.
    std::vector<persist::Write> removals;
    for (std::string& path : stores.own().list(kind, prefix)) {
      removals.push_back(persist::Write::removal(kind, std::move(path)));
    }
    applyOneByOne(store, removals, "removals");
    return removals.empty() ? exitNothing : exitOk;
  }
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

// reset: the user's own value (or the layer's) goes, so that what lies below shows; nothing to
// remove is no failure, and a store that is not there is left unmade.
int resetPath(const Stores& stores, const CommandLine& line) {
  if (stores.own().describe().exists) {
    stores.chosen->remove(Kind::plain, line.operands[0]);
  }
  return exitOk;
}

int compactStore(const Stores& stores) {
  persist::Store& store = *stores.chosen;
  requireStore(store);
  put(std::to_string(store.compact()) + " bytes given back\n");
  return exitOk;
}

int setSecret(const CommandLine& line) {
  const std::string& path = line.operands[0];
  const SecretString secret = readSecretEntry(path, line.has(Option::allowEmpty));
  // The library takes an ordinary string; this copy is the tool's, so it is wiped after use.
  std::string copy(secret.data(), secret.size());
  const Wiping wiping(copy);
  vimo::writeSecret(path, copy);
  vimo::disconnect();
  return exitOk;
}

}  // namespace vimo_tool
