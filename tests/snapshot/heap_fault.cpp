#include "heap_fault.h"

#include <cstdlib>
#include <new>

// Every ordinary form is replaced together with its delete, all on malloc and
// free, so that allocation and release always pair up (the sanitizers check
// that). The aligned forms are left to the runtime; nothing here uses them.

namespace {
thread_local bool t_bFailNext = false;
thread_local size_t t_iNothrowCount = 0;

void *Allocate(std::size_t size) {
  void *p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void *AllocateNothrow(std::size_t size) noexcept {
  ++t_iNothrowCount;
  if (t_bFailNext) {
    t_bFailNext = false;
    return nullptr;
  }
  return std::malloc(size != 0 ? size : 1);
}
}  // namespace

namespace heap_fault {
void FailNextNothrowAllocation() { t_bFailNext = true; }
bool Armed() { return t_bFailNext; }
size_t NothrowAllocations() { return t_iNothrowCount; }
}  // namespace heap_fault

// The deletes stay out of line: inlined into a delete expression, their
// free() would look to the compiler like a mismatched release.
void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return AllocateNothrow(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return AllocateNothrow(size);
}
__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
