// SPDX-License-Identifier: MIT
#include "support/raising_store.h"

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "assertion/assertion_mode.h"
#include "persist/store.h"

namespace {

// Replaces the process-wide store with one that fails on demand. The entry point turns an error's
// name into a closure that throws it and hands that closure to a new store, whose reads, writes,
// listings and feed calls run it through one shared helper. Registering a client and ending that
// do nothing, so an error first shows at a later call.
class RaisingStore final : public persist::Store {
 public:
  RaisingStore(std::function<void()> raise, bool setAnswers)
      : raise_(std::move(raise)), setAnswers_(setAnswers) {}

  void registerClient(const std::string&) override {}
  void unregisterClient() override {}
  std::string get(persist::Kind, const std::string&, bool&) override { return fail<std::string>(); }
  bool set(persist::Kind, const std::string&, const std::string&) override {
    // With "refused", a set returns false before the closure is reached, while a get on the same
    // store still throws StoreError.
    if (setAnswers_) {
      return false;
    }
    return fail<bool>();
  }
  std::vector<std::string> list(persist::Kind, const std::string&) override {
    return fail<std::vector<std::string>>();
  }
  bool remove(persist::Kind, const std::string&) override { return fail<bool>(); }
  bool compareAndSet(persist::Kind, const std::string&, const std::optional<std::string>&,
                     const std::string&) override {
    return fail<bool>();
  }
  std::uint64_t feedEnd() override { return fail<std::uint64_t>(); }
  std::vector<persist::Change> changesAfter(std::uint64_t, std::size_t,
                                            std::chrono::milliseconds) override {
    return fail<std::vector<persist::Change>>();
  }

 private:
  // T only fits the caller's return type and must be default-constructible; the return after the
  // throw satisfies the compiler, as every closure made below throws.
  template <typename T>
  T fail() {
    raise_();
    return T();
  }

  std::function<void()> raise_;
  bool setAnswers_;
};

template <typename Error>
std::function<void()> raising(const char* message) {
  // Captures the pointer, not the text, so `message` must outlive the store; the string literals
  // passed below do.
  return [message] { throw Error(message); };
}

}  // namespace

int VIMO_CALL raising_store_use(const char* error) {
  const std::string name(error);
  std::function<void()> raise;
  if (name == "outcome-unknown") {
    raise = raising<persist::OutcomeUnknown>("test: the sync failed after the log was written");
  } else if (name == "locked") {
    raise = raising<persist::Locked>("test: the layer 'fleet' locks the path");
  } else if (name == "invalid-value") {
    raise = raising<persist::InvalidValue>("test: the schema wants an integer");
  } else if (name == "feed-gap") {
    raise = raising<persist::FeedGap>("test: the changes after the position are not kept");
  } else if (name == "store-error" || name == "refused") {
    raise = raising<persist::StoreError>("test: the store's file is unreadable");
  } else if (name == "invalid-argument") {
    raise = raising<std::invalid_argument>("test: no position of this store");
  } else if (name == "out-of-memory") {
    raise = [] { throw std::bad_alloc(); };
  } else if (name == "fatal") {
    raise = [] { throw assertion::FatalError("TEST", "file.cpp", "function", 7, "broken"); };
  } else if (name == "unknown") {
    // An int passes by handlers for std::exception; catch (...) still takes it.
    raise = [] { throw 7; };
  } else {
    // Leaves before useStore, so an unknown name keeps the current store in place.
    return -1;
  }
  persist::useStore(std::make_shared<RaisingStore>(std::move(raise), name == "refused"));
  return 0;
}
