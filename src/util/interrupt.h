// The process's interrupt check: how a pending Ctrl-C reaches long work (a statement, an
// import, a save, an index build) without any layer knowing the interpreter.
//
// The embedding program installs a hook that answers whether the running work must stop
// (the module's runs the interpreter's signal handlers, whose KeyboardInterrupt it keeps). Work
// that polls asks the hook now and then and unwinds with Interrupted when it says stop; what
// the work created is dropped on the way out by the owners that created it. The hook is asked
// only on the thread that started the work. Without a hook nothing is ever asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace torvel::util {

// Thrown when the interrupt hook asked to stop. The embedding program knows why (its hook
// recorded it); the engine only unwinds.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Answers whether the running work must stop now.
using InterruptHook = bool (*)();

namespace detail {
inline std::atomic<InterruptHook> interrupt_hook{nullptr};
}

// Installs (or, with null, removes) the process-wide hook.
inline void set_interrupt_hook(InterruptHook hook) { detail::interrupt_hook.store(hook, std::memory_order_relaxed); }
inline InterruptHook interrupt_hook() { return detail::interrupt_hook.load(std::memory_order_relaxed); }

// Asks the hook now; throws Interrupted when it says stop.
inline void interrupt_check() {
  const InterruptHook hook = interrupt_hook();
  if (hook != nullptr && hook()) throw Interrupted();
}

// The polls of one loop whose steps are too short to ask the hook at each: the hook is asked
// once per `every` polls. A loop of long steps calls interrupt_check() at each instead.
class InterruptPoll {
 public:
  static constexpr std::uint32_t kDefaultEvery = 4096;
  explicit InterruptPoll(std::uint32_t every = kDefaultEvery) : every_(every), countdown_(every) {}

  void operator()() {
    if (--countdown_ != 0) return;
    countdown_ = every_;
    interrupt_check();
  }

 private:
  std::uint32_t every_;      // polls between two questions to the hook
  std::uint32_t countdown_;  // polls left before the next question
};

}  // namespace torvel::util
