// Counts the allocations and releases of the calling thread and fails an allocation on request,
// through the replaced global operator new of the test program. Only where the library's
// allocations go through that operator (ELF platforms); allocationHookActive() tells.
#pragma once

#include <gtest/gtest.h>

namespace vimo_test {

/// True when the library's own allocations are counted too.
bool allocationHookActive();

/// The number of allocations made by this thread so far.
long allocations();

/// The number of blocks this thread has released so far.
long releases();

/// Makes the `n`-th allocation of this thread from now on (1 is the next) raise std::bad_alloc;
/// 0 fails none.
void failAllocation(long n);

/// A fixture on top of `Base` for tests that count or fail allocations: skipped where the hook
/// does not see the library's allocations, and failing none after the test.
template <typename Base = ::testing::Test>
class AllocationCounted : public Base {
 protected:
  void SetUp() override {
    if (!allocationHookActive()) {
      GTEST_SKIP() << "allocations inside the library are not counted on this platform";
    }
    Base::SetUp();
  }
  void TearDown() override {
    failAllocation(0);
    Base::TearDown();
  }
};

}  // namespace vimo_test
