// Forced allocation failure for the fuzz targets: the binaries that link alloc_fault.cpp
// replace the global operator new, count every allocation while armed, and make the chosen one
// throw std::bad_alloc, as running out of memory at that point would.
//
// Not thread-safe; the engine starts no threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvel::fuzz {

// Counts allocations from now on and fails the one numbered `index` (0 = the next).
void fail_allocation(std::uint64_t index);
// Counts allocations from now on; none fails.
void count_allocations();
// Stops counting and failing.
void stop_allocation_faults();
// Allocations counted since the last arming.
std::uint64_t allocations_seen();
// Whether allocations are being counted (and one may fail).
bool allocation_faults_armed();
// Whether the chosen allocation has failed since the last arming.
bool allocation_failed();

// Suspends counting and failing while it lives (checks of a result run with all memory).
class NoAllocationFaults {
 public:
  NoAllocationFaults();
  ~NoAllocationFaults();
  NoAllocationFaults(const NoAllocationFaults&) = delete;
  NoAllocationFaults& operator=(const NoAllocationFaults&) = delete;

 private:
  bool was_armed_;
};

}  // namespace torvel::fuzz
