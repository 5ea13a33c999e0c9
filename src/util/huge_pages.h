// Huge-page hints for large arrays that are filled once and then read at random.
//
// Touching fresh memory costs a page fault per 4 KiB page, and random reads over hundreds of
// megabytes miss the TLB on nearly every access; on virtual machines both are several times
// dearer than on bare metal. Backing such an array with 2 MiB pages cuts both. The hint never
// changes what the memory holds and is ignored where the kernel does not support it.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "util/allocator.h"

namespace torvel::util {

// Asks for huge pages over the whole pages inside [data, data + bytes). Does nothing for
// ranges below a few megabytes, where the saving is nil.
void advise_huge_pages(const void* data, std::size_t bytes);

// v.reserve(n), then the hint over the reserved storage. Callers presize from estimates: a
// reservation that does not fit in memory is skipped (v is left as it was and grows as it is
// filled), so that an estimate never fails an operation the real contents would not.
template <class T, class A>
void reserve_huge(std::vector<T, A>& v, std::size_t n) {
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::length_error&) {
    return;
  }
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// v.reserve(n): reserve_huge where the reservation is a block mapped on its own, whose pages
// the hint lets fault in 2 MiB at a time; a plain reserve below, whose memory the heap reuses.
template <class T, class A>
void reserve_fresh(std::vector<T, A>& v, std::size_t n) {
  if (n >= kMappedAloneBytes / sizeof(T)) {
    reserve_huge(v, n);
  } else {
    v.reserve(n);
  }
}

}  // namespace torvel::util
