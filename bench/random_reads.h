// Random reads for the benchmarks: each thread its own order over the same paths.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Reads by `read(path, found)` of random paths of `paths`; each thread its own order. A read that
// finds nothing ends the program.
template <typename Read>
void readRandomly(benchmark::State& state, const std::vector<std::string>& paths, Read read) {
  std::uint32_t random = 2463534242U + static_cast<std::uint32_t>(state.thread_index());
  bool allFound = true;
  for (auto _ : state) {
    random ^= random << 13;  // xorshift32
    random ^= random >> 17;
    random ^= random << 5;
    bool found = false;
    const std::string value = read(paths[random % paths.size()], found);
    allFound = allFound && found;
    benchmark::DoNotOptimize(value.data());
  }
  if (!allFound) {
    std::fprintf(stderr, "a read did not find its attribute\n");
    std::abort();
  }
  state.SetItemsProcessed(state.iterations());  // summed over threads: the aggregate throughput
}

}  // namespace bench
