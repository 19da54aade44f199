// Calls of the etcd store under steady load across the expiry of the leases that carry the records
// of its writes: four writers on a cluster that the program starts, for SECONDS, with records
// that live RECORD_LIFE seconds (their leases twice that). Prints, for each second, the calls
// made and the longest, beside the median longest of the ten seconds around it: a stall when a
// lease expires shows as a second far above its neighbours.
//
//   etcd_lease_expiry [SECONDS [RECORD_LIFE]]     (defaults: 70 and 20)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "persist/etcd_store.h"
#include "support/etcd_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int writers = 4;
constexpr int neighbours = 5;  // seconds on each side of one

struct Call {
  Clock::duration end;  // since the start of the run
  Clock::duration took;
};

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 70;
  const int recordLife = argc > 2 ? std::atoi(argv[2]) : 20;
  if (seconds < 1 || recordLife < 1) {
    std::fprintf(stderr, "usage: %s [SECONDS [RECORD_LIFE]]\n", argv[0]);
    return 2;
  }
  vimo_test::EtcdCluster cluster({"--auth-token-ttl=300"});
  cluster.useEnvironment(cluster.folder() + "/secret.key");
  persist::EtcdSettings settings =
      persist::EtcdSettings::fromSetting(cluster.setting("expiry", {0, 1, 2}));
  settings.recordLife = std::chrono::seconds(recordLife);
  persist::EtcdStore store(settings);

  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::seconds(seconds);
  std::vector<std::vector<Call>> calls(writers);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < writers; ++writer) {
    threads.emplace_back([&, writer] {
      for (long round = 0; Clock::now() < stop; ++round) {
        const Clock::time_point began = Clock::now();
        try {
          store.set(persist::Kind::plain,
                    "w" + std::to_string(writer) + "/" + std::to_string(round % 100),
                    std::to_string(round));
        } catch (const persist::StoreError& error) {
          std::fprintf(stderr, "%s\n", error.what());
          ++failures;
        }
        const Clock::time_point ended = Clock::now();
        calls[static_cast<std::size_t>(writer)].push_back({ended - start, ended - began});
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  std::vector<long> count(static_cast<std::size_t>(seconds) + 1);
  std::vector<double> longest(count.size());
  for (const std::vector<Call>& own : calls) {
    for (const Call& call : own) {
      const auto second = static_cast<std::size_t>(
          std::chrono::duration_cast<std::chrono::seconds>(call.end).count());
      ++count[second];
      longest[second] = std::max(longest[second], milliseconds(call.took));
    }
  }
  std::printf("record life %d s, leases of %d s, %d writers, %d failed calls\n", recordLife,
              2 * recordLife, writers, failures.load());
  std::printf("second  calls  longest ms  neighbours' median longest ms  ratio\n");
  double worst = 0;
  for (std::size_t second = 0; second < static_cast<std::size_t>(seconds); ++second) {
    std::vector<double> around;
    for (int step = 1; step <= neighbours; ++step) {
      if (second >= static_cast<std::size_t>(step)) {
        around.push_back(longest[second - static_cast<std::size_t>(step)]);
      }
      if (second + static_cast<std::size_t>(step) < static_cast<std::size_t>(seconds)) {
        around.push_back(longest[second + static_cast<std::size_t>(step)]);
      }
    }
    const double ratio = longest[second] / median(around);
    // The first seconds hold the login and the cluster's warming up; a second whose neighbours
    // made no call has nothing to be judged against.
    if (second >= 3 && median(around) > 0) {
      worst = std::max(worst, ratio);
    }
    std::printf("%6zu  %5ld  %10.1f  %29.1f  %5.2f\n", second, count[second], longest[second],
                median(around), ratio);
  }
  std::printf("worst ratio from second 3 on: %.2f\n", worst);
  return failures == 0 ? 0 : 1;
}
