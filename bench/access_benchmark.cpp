// Attribute access, the flat read and the key type, each against its hand-written equivalent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "allocation_counter.h"
#include "persist/Resource.h"
#include "persist/store.h"
#include "vimo/vimo.h"

namespace {

const std::string path = "display:/brightness";  // short enough for no allocation

// Puts an in-memory store holding `path` in place, as the process-wide store, and opens the
// session. Benchmarks of other stores may run in between, so every benchmark calls it.
void useMemoryStore() {
  // The static pointer keeps one store alive for the whole run, so the value written below is
  // still there when a later call puts the store back.
  static const auto store = std::make_shared<persist::MemoryStore>();
  // Pointers are compared, so a repeated call neither replaces the store nor writes again.
  if (persist::currentStore() != store) {
    persist::useStore(store);
    vimo::write(path, "70");
  }
}

// The mutex is local to the call, so no other thread contends for it and the figure is the bare
// cost of one lock and unlock.
void BM_RecursiveMutexLockUnlock(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecursiveMutexLockUnlock);

void BM_StoreGetDirect(benchmark::State& state) {
  useMemoryStore();
  // Taken after the setup, so its allocations stay out of the figure. The counter is per thread,
  // so the report must come from this same thread.
  const long before = vimo_bench::allocations();
  for (auto _ : state) {
    bool found = false;
    benchmark::DoNotOptimize(Resource::getStringAttributeByPathUnconverted(path, found));
  }
  vimo_bench::reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGetDirect);
// Runs with 1, 2, 4 and 8 threads, rated by wall-clock time so that the throughput of the thread
// counts can be compared.
BENCHMARK(BM_StoreGetDirect)->Name("BM_StoreGetDirectThreads")->ThreadRange(1, 8)->UseRealTime();

void BM_VimoRead(benchmark::State& state) {
  useMemoryStore();
  const long before = vimo_bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vimo::read(path));
  }
  vimo_bench::reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());  // summed over threads: the aggregate throughput
}
BENCHMARK(BM_VimoRead);
BENCHMARK(BM_VimoRead)->Name("BM_VimoReadThreads")->ThreadRange(1, 8)->UseRealTime();

void BM_FlatReadByHand(benchmark::State& state) {
  useMemoryStore();
  char buffer[64];
  const char* flatPath = path.c_str();
  for (auto _ : state) {
    // The string is built from the C pointer in every iteration, because a caller of the flat read
    // has only a pointer to give.
    const std::string value = vimo::read(std::string(flatPath));
    // The count includes the terminator but never exceeds the buffer: "70" copies 3 bytes, a value
    // of 100 characters copies 64.
    const std::size_t count = std::min(value.size() + 1, sizeof buffer);
    std::memcpy(buffer, value.c_str(), count);
    // Needed for values of 64 characters or more, whose copy fills the buffer without reaching
    // their terminator.
    buffer[sizeof buffer - 1] = '\0';
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_FlatReadByHand);

void BM_FlatRead(benchmark::State& state) {
  useMemoryStore();
  char buffer[64];
  const char* flatPath = path.c_str();
  for (auto _ : state) {
    read(flatPath, buffer, static_cast<int>(sizeof buffer));
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_FlatRead);

const std::string keys[] = {"display:/brightness", "a:/b", "network:/interfaces/eth0/address",
                            ":/root", "sensor.temperature:/zone/3"};

void BM_KeyTypeByHand(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& key : keys) {
      const std::string::size_type index = key.find(":/");
      // The second search starts just past the first colon, so a key such as "a:/b:c" would count
      // as broken.
      if (index == std::string::npos || key.find(':', index + 1) != std::string::npos) {
        state.SkipWithError("broken key");
      }
      // The type is what precedes the separator: "a:/b" gives "a", and ":/root" gives an empty
      // string.
      benchmark::DoNotOptimize(key.substr(0, index));
    }
  }
}
BENCHMARK(BM_KeyTypeByHand);

// One iteration covers all five keys, as in the baseline, so the time is that of five calls.
void BM_KeyType(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& key : keys) {
      benchmark::DoNotOptimize(vimo::keyType(key));
    }
  }
}
BENCHMARK(BM_KeyType);

}  // namespace
