#!/bin/sh
# Many power losses, beyond the few rounds the test suite makes: each round kills a writer, of
# single writes and then of batches, under the power-loss shim at a random point and checks the
# image its syncs left, on a new store, on a new store in folders that exist, and on an existing
# one. ctest does not run it.
#   tests/power_loss_rounds.sh [ROUNDS [BUILD_FOLDER]]
# ROUNDS (default 200) is per kind of store; BUILD_FOLDER (default build/dev) holds the built
# tests. POWER_LOSS_SEED, when set, makes the kill points those of an earlier run's seed.
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-200}
build=${2:-build/dev}
tests="$build/bin/shim_tests"
if [ ! -x "$tests" ]; then
  echo "no $tests: build the tests first (cmake --build $build)" >&2
  exit 2
fi
start=$(date +%s)
status=0
POWER_LOSS_ROUNDS=$rounds "$tests" --gtest_filter='Stores/PowerLossTest.EveryAcknowledgedWriteAndBatchSurvivesAPowerLossWhole/*' || status=$?
echo "== $rounds power losses on each kind of store: $(($(date +%s) - start)) s"
exit $status
