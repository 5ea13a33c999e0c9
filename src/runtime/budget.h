// Budget: the time allowance of one query, an optional deadline and an optional cancel flag.
//
// The engine's long loops poll expired() and stop, keeping what they produced, once it answers
// true; expiry is not an error. Reading the clock on every poll would cost more than the work
// it guards, so a budget with a deadline or a flag looks at them once per 4097 polls (4096
// polls answer false without a check); a budget with neither never counts at all. Once
// expired it stays expired until the next restart.
//
// Nothing in the system sets a deadline or installs a flag yet: a Runtime restarts its budget
// without either at every statement, so in practice expired() answers false.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace torvel::runtime {

class Budget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kPollsBetweenChecks = 4096;

  Budget() = default;

  // Deadline = now + timeout when one is given (the clock is read only then), else none;
  // the countdown starts again and the expired mark is cleared. An installed flag stays.
  void restart(std::optional<Clock::duration> timeout);
  // One poll. True once the deadline has passed or the flag is set, as seen at a check.
  bool expired() {
    if (expired_) return true;
    if (!deadline_ && !cancel_) return false;
    if (countdown_ != 0) {
      --countdown_;
      return false;
    }
    return check();
  }

  // Installs (or, with null, removes) the cancel flag, read with a relaxed load at a check.
  void set_cancel_flag(std::shared_ptr<std::atomic<bool>> flag) { cancel_ = std::move(flag); }
  std::uint32_t countdown() const { return countdown_; }

 private:
  bool check();

  std::optional<Clock::time_point> deadline_;     // none: no time limit
  std::shared_ptr<std::atomic<bool>> cancel_;     // none: no cancel flag
  std::uint32_t countdown_ = kPollsBetweenChecks;  // polls left before the next check
  bool expired_ = false;                          // sticky until restart
};

}  // namespace torvel::runtime
