// The replaced global operator new and delete behind the allocation hook.
#include "allocation.h"

#include <cstdlib>
#include <new>

namespace vimo_test {
namespace {
thread_local long allocationCount = 0;
thread_local long failingAllocation = 0;
thread_local long releaseCount = 0;
}  // namespace

bool allocationHookActive() {
#if defined(_WIN32)
  return false;  // each DLL allocates through the runtime DLL's own operator new
#else
  return true;
#endif
}

long allocations() { return allocationCount; }

long releases() { return releaseCount; }

void failAllocation(long n) { failingAllocation = n == 0 ? 0 : allocationCount + n; }

}  // namespace vimo_test

void* operator new(std::size_t size) {
  using namespace vimo_test;
  if (++allocationCount == failingAllocation) {
    failingAllocation = 0;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  vimo_test::releaseCount += memory != nullptr ? 1 : 0;
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }
