// The calls of one client in a history of the etcd store: sets of values no one else writes,
// reads, removals and compare-and-sets on a few paths, each recorded with its times and outcome.
#pragma once

#include <random>

#include "persist/store.h"
#include "support/linearizability.h"

namespace vimo_test {

/// The paths that the clients share.
inline constexpr int registerPaths = 3;

/// A client makes this many calls through one store, then takes a new one, which starts with
/// the first member of its setting again: a member that failed gets requests again.
inline constexpr int callsPerStore = 10;

/// Makes one call of client `client` (its `round`th) through `store` and returns it; false in
/// `recorded` for a write that failed and so took no effect, which a history leaves out.
Operation performCall(persist::Store& store, int client, int round, std::mt19937& random,
                      bool& recorded);

}  // namespace vimo_test
