// An interrupt hook (util/interrupt.h) that asks to stop at its n-th question, for the life of
// a scope: a test walks Ctrl-C through every point where an operation looks for it by raising n
// until the operation completes.
#pragma once

#include <cstddef>

#include "util/interrupt.h"

namespace torvel::testing {

class StopAt {
 public:
  // Stops at question `n` (1 = the first); 0 never stops and only counts.
  explicit StopAt(std::size_t n) {
    at_ = n;
    asked_ = 0;
    util::set_interrupt_hook(&hook);
  }
  ~StopAt() { util::set_interrupt_hook(nullptr); }
  StopAt(const StopAt&) = delete;
  StopAt& operator=(const StopAt&) = delete;

  // Questions asked so far.
  static std::size_t asked() { return asked_; }

 private:
  static bool hook() { return ++asked_ == at_; }

  static inline std::size_t at_ = 0;
  static inline std::size_t asked_ = 0;
};

}  // namespace torvel::testing
