#include "runtime/budget.h"

namespace torvel::runtime {

void Budget::restart(std::optional<Clock::duration> timeout) {
  deadline_.reset();
  if (timeout) deadline_ = Clock::now() + *timeout;
  countdown_ = kPollsBetweenChecks;
  expired_ = false;
}

bool Budget::check() {
  countdown_ = kPollsBetweenChecks;
  if (deadline_ && Clock::now() >= *deadline_) {
    expired_ = true;
    return true;
  }
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
    expired_ = true;
    return true;
  }
  return false;
}

}  // namespace torvel::runtime
