// Counts the allocations of the calling thread, for the figures reported beside the times.
#pragma once

#include <benchmark/benchmark.h>

namespace vimo_bench {

/// The number of allocations made by this thread so far.
long allocations();

/// Reports allocations per iteration of the benchmark since `before`.
inline void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}

}  // namespace vimo_bench
