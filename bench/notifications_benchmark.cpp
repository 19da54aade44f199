// The fan-out send and the typed listeners, each against its hand-written equivalent.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "listeners.h"
#include "vimo/vimo.h"

namespace {

// This is the middle one of the 1000 listeners used below, so each send meets one match and 999
// misses.
const std::string matchingKey = vimo_bench::listenerKey(500);
const std::string value = "42";

void BM_SendHandLoop(benchmark::State& state) {
  // Declared before the list because the callbacks hold a reference to it.
  int sink = 0;
  const vimo::Notifications list = vimo_bench::listeners(1000, sink);
  for (auto _ : state) {
    vimo_bench::sendByHand(list, matchingKey, value);
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_SendHandLoop);

void BM_SendNotifications(benchmark::State& state) {
  int sink = 0;
  const vimo::Notifications list = vimo_bench::listeners(1000, sink);
  // Read once the list is built, so the allocations for its 1000 listeners are not counted.
  const long before = vimo_bench::allocations();
  for (auto _ : state) {
    list.sendNotifications(matchingKey, value);
  }
  vimo_bench::reportAllocations(state, before);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_SendNotifications);

// A send against the number of listeners.
void BM_SendByListeners(benchmark::State& state) {
  int sink = 0;
  const auto count = static_cast<int>(state.range(0));
  const vimo::Notifications list = vimo_bench::listeners(count, sink);
  // The middle listener is the match at every size: a count of 10 gives "display:/k000005". All
  // keys have equal length, so a miss can't be told by length alone.
  const std::string key = vimo_bench::listenerKey(count / 2);
  for (auto _ : state) {
    list.sendNotifications(key, value);
  }
  benchmark::DoNotOptimize(sink);
}
// Runs with 10, 100, 1000, 10000 and 100000 listeners.
BENCHMARK(BM_SendByListeners)->RangeMultiplier(10)->Range(10, 100000);

const std::string listenedKey = "display:/brightness";
const std::string otherKey = "display:/saturation";  // the same length, other bytes

void BM_NonMatchingByHand(benchmark::State& state) {
  int sink = 0;
  const std::string key = listenedKey;
  for (auto _ : state) {
    const std::string* given = &otherKey;
    benchmark::DoNotOptimize(given);  // both strings are read afresh in every iteration
    benchmark::DoNotOptimize(key);
    // The sizes are compared first so that memcmp stays within both strings. Here both are 19
    // bytes and the first difference is at offset 9, so memcmp does run and the branch is not
    // taken.
    if (given->size() == key.size() && std::memcmp(given->data(), key.data(), key.size()) == 0) {
      sink += std::atoi(value.c_str());
    }
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_NonMatchingByHand);

void BM_NonMatchingListener(benchmark::State& state) {
  int sink = 0;
  const vimo::Notification<int> listener(listenedKey, [&sink](int v) { sink += v; });
  const long before = vimo_bench::allocations();
  for (auto _ : state) {
    const std::string* given = &otherKey;
    benchmark::DoNotOptimize(given);
    // Makes the compiler assume the listener may be looked at here, so it can't drop the object or
    // its key as unused.
    benchmark::DoNotOptimize(listener);
    listener(*given, value);
  }
  vimo_bench::reportAllocations(state, before);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_NonMatchingListener);

const std::string texts[] = {"42", "  -7", "12abc", "2147483648", "abc"};

void BM_StrtolClamped(benchmark::State& state) {
  // Wider than int because a single pass over the texts already adds 2147483694.
  long long sink = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const long number = std::strtol(text.c_str(), nullptr, 10);
      // The texts give 42, -7, 12, 2147483647 and 0: parsing stops at the first character that is
      // no digit, and text without digits counts as 0. Where long has 32 bits, strtol itself
      // already stops at the limit.
      sink += number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : number;
    }
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_StrtolClamped);

void BM_MatchingIntListener(benchmark::State& state) {
  long long sink = 0;
  const vimo::Notification<int> listener(listenedKey, [&sink](int v) { sink += v; });
  for (auto _ : state) {
    for (const std::string& text : texts) {
      // The key matches each time, so this measures the comparison, the conversion of the text and
      // the callback together, while the baseline has the conversion alone.
      listener(listenedKey, text);
    }
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_MatchingIntListener);

}  // namespace
