// The C allocator's thresholds for the scratch memory of queries.
//
// A query's tables of groups, columns and rows run to a few megabytes, freed when it ends. With
// the C library's starting thresholds, freed memory at the top of the heap (and every block
// above 128 KiB, which it maps on its own) goes back to the kernel, and the next query faults
// it in again page by page: on a virtual machine about 10 us a page, several times the query's
// own work (a grouped VALUE over 100k nodes: 110 ms, 14 of them work). The library raises its
// thresholds by itself once a large block has been freed, to at most 32 MiB for a block mapped
// on its own and twice that for the top kept: these start there instead.
#pragma once

#include <cstddef>

#include "util/switches.h"

namespace torvel::util {

// The size from which the allocator maps a block on its own once the thresholds are set: such a
// block is fresh memory each time, faulted in page by page, where a smaller one is reused from
// the heap.
inline constexpr std::size_t kMappedAloneBytes = std::size_t{32} << 20;

// Sets the thresholds once per process, unless `switches` has
// TORVEL_DISABLE_ALLOCATOR_THRESHOLDS or the environment tunes the allocator itself
// (GLIBC_TUNABLES with a glibc.malloc setting, or a MALLOC_*_ variable of those thresholds).
// Nothing where the C library is not glibc.
void set_allocator_thresholds(const Switches& switches);

}  // namespace torvel::util
