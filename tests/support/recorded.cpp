// The recording scope.
#include "recorded.h"

#include "assertion/assertion_mode.h"
#include "vimo/vimo.h"

namespace vimo_test {

// `previous_` is declared after `store`, so the recording store already exists when it is
// installed here.
Recorded::Recorded() : previous_(persist::useStore(store)) {
  assertion::setMode(assertion::Mode::raise);
  trace::setSink(trace);
  trace::setLevel(1);
  vimo::disconnect();
  // Comes last, to drop whatever the steps above recorded.
  journal->clear();
}

Recorded::~Recorded() {
  // The hooks go first, so that the disconnect below no longer calls into the test.
  store->beforeCall = nullptr;
  trace->beforeCall = nullptr;
  trace::setLevel(0);
  vimo::disconnect();
  trace::setSink(nullptr);
  persist::useStore(previous_);
}

}  // namespace vimo_test
