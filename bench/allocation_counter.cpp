// The replaced global operator new that counts allocations.
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace vimo_bench {
namespace {
thread_local long count = 0;
}  // namespace

long allocations() { return count; }

}  // namespace vimo_bench

void* operator new(std::size_t size) {
  ++vimo_bench::count;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
