/*
 * Routes the global operator new forms through one function that can count allocations and make a
 * chosen one fail, and the delete forms to free. One global state links the two sides: a caller
 * arms it, runs the code under test, then stops it and reads the count and the failed flag. A
 * scoped guard switches the counting off for a while without losing the position.
 */
#include "support/alloc_fault.h"

#include <cstdlib>
#include <new>

namespace torvel::fuzz {
namespace {

// While armed, seen is the zero-based number of the next allocation, and the one whose number
// equals target fails.
struct State {
  bool armed = false;
  bool failed = false;
  std::uint64_t seen = 0;
  std::uint64_t target = UINT64_MAX;
};

// Initialised from constants, so allocations made by other static constructors already find it
// disarmed.
State g_state;

void* allocate(std::size_t n, std::size_t align, bool nothrow) {
  if (g_state.armed) {
    // Compares before incrementing: with target 2, allocations 0 and 1 succeed, the third fails
    // and seen becomes 3. Later ones succeed again, so one arming fails at most one allocation.
    if (g_state.seen++ == g_state.target) {
      g_state.failed = true;
      // The nothrow operators are noexcept, so an exception leaving them would end the process.
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
  }
  // malloc(0) may return null, which would look like exhaustion, while operator new must return a
  // non-null pointer.
  if (n == 0) n = 1;
  // The plain operators pass align 0 and so take the malloc branch. For larger alignments the size
  // is rounded up to a multiple: 40 bytes at alignment 32 become 64.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

// Replaces the whole state, so the count and the failed flag restart with each arming.
void fail_allocation(std::uint64_t index) { g_state = State{true, false, 0, index}; }
void count_allocations() { g_state = State{true, false, 0, UINT64_MAX}; }
// Leaves seen and failed alone, so both can still be read afterwards.
void stop_allocation_faults() { g_state.armed = false; }
std::uint64_t allocations_seen() { return g_state.seen; }
bool allocation_failed() { return g_state.failed; }
bool allocation_faults_armed() { return g_state.armed; }

// Saves the flag instead of assuming it was set, so guards can nest: an inner one restores false
// and the outer one re-arms.
NoAllocationFaults::NoAllocationFaults() : was_armed_(g_state.armed) { g_state.armed = false; }
NoAllocationFaults::~NoAllocationFaults() { g_state.armed = was_armed_; }

}  // namespace torvel::fuzz

using torvel::fuzz::allocate;

void* operator new(std::size_t n) { return allocate(n, 0, false); }
void* operator new[](std::size_t n) { return allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
// Memory from malloc and aligned_alloc is both released by free, so every delete form can ignore
// size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
