// Heap exhaustion on demand. The test binaries that link heap_fault.cpp get
// replacement global operator new/delete; the core asks the heap for its
// snapshot blocks through the nothrow operator new, and that form can be told
// to fail.
//
// Threads: the arming is per thread, so a failure meant for the copy on one
// thread never hits another.
#ifndef ORB_TESTS_SNAPSHOT_HEAP_FAULT_H_
#define ORB_TESTS_SNAPSHOT_HEAP_FAULT_H_

#include <cstddef>

namespace heap_fault {

// The next nothrow allocation on this thread returns null.
void FailNextNothrowAllocation();
// Whether that failure is still pending on this thread.
bool Armed();
// Nothrow allocations made on this thread so far.
size_t NothrowAllocations();

}  // namespace heap_fault

#endif  // ORB_TESTS_SNAPSHOT_HEAP_FAULT_H_
