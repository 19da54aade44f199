// The promises of batches and compare-and-set, one table of cases that every store offering them
// runs: a test binary instantiates StoreSemantics with the stores it can make.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "persist/store.h"

namespace vimo_test {

/// A store under test.
struct SemanticsStore {
  const char* name;
  /// Makes an empty store of its own.
  std::function<std::shared_ptr<persist::Store>()> make;
  /// Given the store, which holds a secret, returns one of the same attributes whose key is
  /// lost, so that it refuses to seal secrets; empty for a store that cannot refuse.
  std::function<std::shared_ptr<persist::Store>(std::shared_ptr<persist::Store>)> withoutKey;
  /// False for a store that takes no batch (apply raises NotSupported): the batch cases are
  /// skipped, the compare-and-set cases run.
  bool batches = true;
};

inline void PrintTo(const SemanticsStore& store, std::ostream* out) { *out << store.name; }

inline std::string semanticsName(const ::testing::TestParamInfo<SemanticsStore>& store) {
  return store.param.name;
}

class StoreSemantics : public ::testing::TestWithParam<SemanticsStore> {
 protected:
  void SetUp() override { store = GetParam().make(); }

  std::shared_ptr<persist::Store> store;
};

}  // namespace vimo_test
