#include "util/allocator.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace torvel::util {

namespace {

// Whether the process was started with its own tuning of the allocator's thresholds: it is
// left as given.
bool tuned_by_environment() {
  // Not switches of ours: the C library's own variables, read here only to stay out of its way.
  const char* tunables = std::getenv("GLIBC_TUNABLES");  // NOLINT(concurrency-mt-unsafe): read once at import
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return true;
  for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"}) {
    if (std::getenv(name) != nullptr) return true;  // NOLINT(concurrency-mt-unsafe)
  }
  return false;
}

}  // namespace

void set_allocator_thresholds(const Switches& switches) {
#if defined(__GLIBC__)
  static bool done = false;
  if (done) return;
  done = true;
  if (switches.on(Switch::DisableAllocatorThresholds) || tuned_by_environment()) return;
  // The library's own greatest dynamic threshold, and the top it then keeps.
  constexpr int kMapped = static_cast<int>(kMappedAloneBytes);
  mallopt(M_MMAP_THRESHOLD, kMapped);
  mallopt(M_TRIM_THRESHOLD, 2 * kMapped);
#else
  (void)switches;
#endif
}

}  // namespace torvel::util
