// Counts the allocations of the calling thread and fails one on request, through the replaced
// global operator new of the test program. Only where the library's allocations go through that
// operator (ELF platforms); allocationHookActive() tells.
#pragma once

namespace vimo_test {

/// True when the library's own allocations are counted too.
bool allocationHookActive();

/// The number of allocations made by this thread so far.
long allocations();

/// Makes the `n`-th allocation of this thread from now on (1 is the next) raise std::bad_alloc;
/// 0 fails none.
void failAllocation(long n);

}  // namespace vimo_test
