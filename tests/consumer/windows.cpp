// Uses the installed DLLs from a Windows program: the flat functions, and one exception of each
// kind crossing the DLL boundary.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "assertion/assertion_mode.h"
#include "persist/store.h"
#include "vimo/vimo.h"

namespace {

// Set by any failed check and never reset; it decides the exit code, so the checks after a failure
// still run and print.
bool failed = false;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    failed = true;
  }
}

// A store of the caller's own that refuses every write with an error of its own type.
class RefusingStore final : public persist::Store {
 public:
  // A type that only this program defines: catching it by name below shows that the error came
  // through the DLL with its type intact.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Registration succeeds without doing anything, so that a write gets as far as set, which
  // throws.
  void registerClient(const std::string&) override {}
  void unregisterClient() override {}
  std::string get(persist::Kind, const std::string&, bool&) override { return {}; }
  bool set(persist::Kind, const std::string&, const std::string&) override {
    throw Refused("refused by the store");
  }
};

void flatFunctions() {
  write("consumer:/flat", "a longer value");
  char buffer[8];
  read("consumer:/flat", buffer, sizeof buffer);
  // Eight bytes hold seven characters and the terminator, so "a longer value" comes back as "a
  // longe".
  check(std::strcmp(buffer, "a longe") == 0, "flat read cuts to the buffer");
  keyType("consumer:/flat", buffer, sizeof buffer);
  // "consumer" has eight characters and would need nine bytes, so the last one is cut and
  // "consume" remains.
  check(std::strcmp(buffer, "consumer") != 0 && std::strcmp(buffer, "consume") == 0,
        "flat keyType cuts to the buffer");
}

void exceptionsCrossTheBoundary() {
  // Must come before the broken key: in abort mode the assertion would end the program instead of
  // throwing.
  assertion::setMode(assertion::Mode::raise);
  try {
    vimo::keyType("no separator");
    check(false, "a broken key raises");
  } catch (const assertion::FatalError& error) {
    check(error.function() == "vimo::keyType", "the assertion names vimo::keyType");
  }
  vimo::Notifications changes;
  // An empty callback is accepted here and raises only when a notification is sent and it is
  // called.
  changes.addNotification(vimo::NotificationCallback());
  try {
    changes.sendNotifications("consumer:/key", "1");
    check(false, "an empty callback raises");
  } catch (const std::bad_function_call&) {
  }
  // The replaced store is kept so that it can be put back after the refused write. Only Refused is
  // caught below; an error of another type would leave this function before the store is restored.
  const auto former = persist::useStore(std::make_shared<RefusingStore>());
  try {
    vimo::write("consumer:/refused", "1");
    check(false, "the store's error passes through");
  } catch (const RefusingStore::Refused& error) {
    check(std::strcmp(error.what(), "refused by the store") == 0, "the store's own error");
  }
  persist::useStore(former);
}

}  // namespace

int main() {
  flatFunctions();
  exceptionsCrossTheBoundary();
  // Runs after the former store is back in place, so the session is not closed against the
  // refusing one.
  vimo::disconnect();
  std::puts(failed ? "windows consumer FAILED" : "windows consumer ok");
  return failed ? 1 : 0;
}
