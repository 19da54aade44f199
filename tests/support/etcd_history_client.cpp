// A client of the store that VIMO_STORE names, in a process of its own: makes calls for the
// milliseconds given and prints each as a line of the history (support/linearizability.h).
// Usage: etcd_history_client CLIENT MILLISECONDS SEED
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "support/register_workload.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: etcd_history_client CLIENT MILLISECONDS SEED\n");
    return 2;
  }
  const int client = std::atoi(argv[1]);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[2]));
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  std::shared_ptr<persist::Store> store;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    if (round % vimo_test::callsPerStore == 0) {
      store = persist::storeFromEnvironment();
    }
    bool recorded = false;
    const vimo_test::Operation operation =
        vimo_test::performCall(*store, client, round, random, recorded);
    if (recorded) {
      std::printf("%s\n", vimo_test::toLine(operation).c_str());
    }
  }
  return 0;
}
