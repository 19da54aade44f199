// What every store promises a caller, one table of cases that every store runs: a test program
// instantiates StoreContract with the stores it can make, each with what it offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persist/store.h"

namespace vimo_test {

/// A store under test.
struct ContractStore {
  const char* name;
  /// Makes an empty store of its own.
  std::function<std::shared_ptr<persist::Store>()> make;
  /// Given the store, one that reads the same attributes afresh: a new store of the same place,
  /// or the store itself where there is no other (the in-memory store).
  std::function<std::shared_ptr<persist::Store>(std::shared_ptr<persist::Store>)> reopen;
  /// Given the store, which holds a secret, returns one of the same attributes whose key is
  /// lost, so that it refuses to seal secrets; empty for a store that cannot refuse.
  std::function<std::shared_ptr<persist::Store>(std::shared_ptr<persist::Store>)> withoutKey;
  /// Whether it offers batches and compare-and-set; a store that does not raises NotSupported.
  bool batches = true;
  bool compareAndSet = true;
  /// Whether it keeps a change feed; a store that does not raises NotSupported.
  bool feed = true;
  /// Whether its feed gives only the newest change of each path; otherwise every change.
  bool coalesces = true;
  /// Whether its feed numbers its changes one after another, each change the next position;
  /// otherwise positions only grow (a write that changes nothing may take one).
  bool positionsFollowOn = true;
  /// Whether it refuses to give the changes after a position past its newest; otherwise such a
  /// reader waits for them (positions that are revisions of a cluster).
  bool refusesPositionsPastItsEnd = true;
  /// The most attributes that one batch may change.
  std::size_t longestBatch = SIZE_MAX;
};

/// What a test expects of a change, in the order of Change's fields after the position.
struct Expected {
  persist::Kind kind;
  std::string path;
  bool removed;
  std::string value;
};

inline std::vector<Expected> contents(const std::vector<persist::Change>& changes) {
  std::vector<Expected> all;
  for (const persist::Change& change : changes) {
    all.push_back({change.kind, change.path, change.removed, change.value});
  }
  return all;
}

inline bool operator==(const Expected& a, const Expected& b) {
  return a.kind == b.kind && a.path == b.path && a.removed == b.removed && a.value == b.value;
}

inline void PrintTo(const Expected& change, std::ostream* out) {
  *out << (change.kind == persist::Kind::secret ? "secret "
           : change.kind == persist::Kind::lock ? "lock "
                                                : "plain ")
       << ::testing::PrintToString(change.path)
       << (change.removed ? " removed" : " = " + ::testing::PrintToString(change.value));
}

inline void PrintTo(const ContractStore& store, std::ostream* out) { *out << store.name; }

inline std::string contractName(const ::testing::TestParamInfo<ContractStore>& store) {
  return store.param.name;
}

class StoreContract : public ::testing::TestWithParam<ContractStore> {
 protected:
  void SetUp() override { store = GetParam().make(); }

  /// Reads the store's attributes afresh, through a new store where the store has another.
  void reopen() { store = GetParam().reopen(store); }

  std::shared_ptr<persist::Store> store;
};

}  // namespace vimo_test
