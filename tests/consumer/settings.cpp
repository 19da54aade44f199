// Uses the installed library with the settings of the platform libraries: its own store, a trace
// level, and the raising mode of the assertion library for a broken key.
#include <cstdio>
#include <memory>
#include <string>

#include "assertion/assertion_mode.h"
#include "persist/store.h"
#include "trace/trace_sink.h"
#include "vimo/vimo.h"

int main() {
  const auto store = std::make_shared<persist::MemoryStore>();
  persist::useStore(store);
  trace::setLevel(0);
  assertion::setMode(assertion::Mode::raise);
  vimo::write("consumer:/value", "42");
  bool found = false;
  bool ok = store->get(persist::Kind::plain, "consumer:/value", found) == "42" && found;
  try {
    vimo::keyType("no separator");
    ok = false;
  } catch (const assertion::FatalError& error) {
    ok = ok && error.function() == "vimo::keyType";
  }
  vimo::disconnect();
  std::puts(ok ? "settings consumer ok" : "settings consumer FAILED");
  return ok ? 0 : 1;
}
