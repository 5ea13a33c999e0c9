// Budget: the time allowance of one query, an optional deadline and an optional cancel flag,
// and the process's interrupt check.
//
// The engine's long loops poll expired() and stop, keeping what they produced, once it answers
// true; expiry is not an error. Loops that cannot stop early with a partial answer (sorting,
// grouping, applying changes) call poll(), which only serves the interrupt check. Reading the
// clock on every poll would cost more than the work it guards, so a budget with a deadline, a
// flag or an interrupt hook looks at them once per 1025 polls (1024 polls answer false without
// a check); a budget with none of them never counts at all. Once expired it stays expired
// until the next restart.
//
// A poll should stand for a few microseconds of work at most, so that the checks come a few
// milliseconds apart and Ctrl-C stops a statement well within half a second. A step that costs
// as much as many (a path copied whole, a node whose every neighbour is read) polls with its
// weight; a tight loop whose steps cost nanoseconds polls once per block of them.
//
// An interrupt is an error: when the process's interrupt hook (util/interrupt.h) answers true at
// a check, expired() and poll() throw Interrupted, which unwinds the whole statement (a
// data-modifying one rolls back to its savepoint).
//
// Nothing in the system sets a deadline or installs a flag yet: a Runtime restarts its budget
// without either at every statement, so in practice expired() answers false unless the hook
// stops the statement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "util/interrupt.h"

namespace torvel::runtime {

// Thrown by a budget whose interrupt hook asked to stop.
using Interrupted = util::Interrupted;

class Budget {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers whether the running statement must stop now. Called on the statement's thread,
  // never more often than once per kPollsBetweenChecks polls.
  using InterruptHook = util::InterruptHook;
  static constexpr std::uint32_t kPollsBetweenChecks = 1024;

  Budget() = default;

  // Installs (or, with null, removes) the process-wide interrupt hook; budgets take it up at
  // their next restart.
  static void set_interrupt_hook(InterruptHook hook) { util::set_interrupt_hook(hook); }

  // Deadline = now + timeout when one is given (the clock is read only then), else none;
  // the countdown starts again and the expired mark is cleared. An installed flag stays.
  void restart(std::optional<Clock::duration> timeout);
  // One poll, or `weight` polls at once. True once the deadline has passed or the flag is
  // set, as seen at a check. Throws Interrupted when the interrupt hook asks to stop at a
  // check.
  bool expired(std::uint64_t weight = 1) {
    if (expired_) return true;
    if (!counting()) return false;
    if (countdown_ >= weight) {
      countdown_ -= static_cast<std::uint32_t>(weight);
      return false;
    }
    return check();
  }
  // One poll (or `weight` polls) of a loop that cannot stop early: throws Interrupted when the
  // hook asks to stop at a check, and otherwise changes nothing a caller sees but the
  // countdown.
  void poll(std::uint64_t weight = 1) {
    if (interrupt_ == nullptr) return;
    if (countdown_ >= weight) {
      countdown_ -= static_cast<std::uint32_t>(weight);
      return;
    }
    check();
  }

  // The poll of step `i` of a tight loop whose steps cost a few nanoseconds: one poll at the
  // start of every block of kStepsPerPoll steps, so that the loop pays a test of its counter.
  static constexpr std::uint32_t kStepsPerPoll = 64;
  void poll_step(std::uint64_t i) {
    if ((i & (kStepsPerPoll - 1)) == 0) poll();
  }

  // The interrupt check for code that holds no budget (a sort's comparisons): asks the
  // installed hook now, throwing Interrupted when it says stop. Callers count their own polls.
  static void interrupt_check() { util::interrupt_check(); }

  // Installs (or, with null, removes) the cancel flag, read with a relaxed load at a check.
  void set_cancel_flag(std::shared_ptr<std::atomic<bool>> flag) { cancel_ = std::move(flag); }
  std::uint32_t countdown() const { return countdown_; }

 private:
  bool counting() const { return deadline_ || cancel_ || interrupt_ != nullptr; }
  bool check();

  std::optional<Clock::time_point> deadline_;     // none: no time limit
  std::shared_ptr<std::atomic<bool>> cancel_;     // none: no cancel flag
  InterruptHook interrupt_ = nullptr;             // the hook as of the last restart
  std::uint32_t countdown_ = kPollsBetweenChecks;  // polls left before the next check
  bool expired_ = false;                          // sticky until restart
};

}  // namespace torvel::runtime
