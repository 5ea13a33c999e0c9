/*
 * Starts a statement's allowance and makes the costly checks that expired() and poll() reach only
 * when their countdown runs out.
 */
#include "runtime/budget.h"

namespace torvel::runtime {

void Budget::restart(std::optional<Clock::duration> timeout) {
  deadline_.reset();
  if (timeout) deadline_ = Clock::now() + *timeout;
  interrupt_ = util::interrupt_hook();
  countdown_ = kPollsBetweenChecks;
  expired_ = false;
}

bool Budget::check() {
  countdown_ = kPollsBetweenChecks;
  // Asked even after expiry, because poll() keeps counting then.
  if (interrupt_ != nullptr && interrupt_()) throw Interrupted();
  if (expired_) return true;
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
