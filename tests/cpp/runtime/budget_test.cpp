#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/budget.h"

namespace torvel::runtime {
namespace {

TEST(Budget, WithoutDeadlineOrFlagNeverCounts) {
  Budget b;
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(b.expired());
  EXPECT_EQ(b.countdown(), Budget::kPollsBetweenChecks);
}

TEST(Budget, FlagIsSeenOnThe4097thPollAndSticks) {
  Budget b;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  b.set_cancel_flag(flag);
  for (int i = 0; i < 4096; ++i) ASSERT_FALSE(b.expired()) << i;
  EXPECT_TRUE(b.expired());
  flag->store(false);
  EXPECT_TRUE(b.expired());  // sticky until restart
  b.restart(std::nullopt);
  EXPECT_EQ(b.countdown(), Budget::kPollsBetweenChecks);
  for (int i = 0; i < 4097; ++i) ASSERT_FALSE(b.expired());
  flag->store(true);
  for (int i = 0; i < 4096; ++i) ASSERT_FALSE(b.expired());
  EXPECT_TRUE(b.expired());  // the flag stays installed across restarts
}

TEST(Budget, PastDeadline) {
  Budget b;
  b.restart(std::chrono::nanoseconds(-1));
  for (int i = 0; i < 4096; ++i) ASSERT_FALSE(b.expired());
  EXPECT_TRUE(b.expired());
}

bool g_stop = false;
bool stop_requested() { return g_stop; }

// The hook is asked at the checks of expired() and poll() alike, and a stop unwinds.
TEST(Budget, InterruptHookIsAskedAtChecksAndThrows) {
  Budget::set_interrupt_hook(&stop_requested);
  Budget b;
  b.restart(std::nullopt);
  g_stop = false;
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(b.expired());
  for (int i = 0; i < 10000; ++i) b.poll();
  g_stop = true;
  b.restart(std::nullopt);
  for (int i = 0; i < 4096; ++i) ASSERT_FALSE(b.expired()) << i;
  EXPECT_THROW(b.expired(), Interrupted);
  b.restart(std::nullopt);
  for (int i = 0; i < 4096; ++i) b.poll();
  EXPECT_THROW(b.poll(), Interrupted);
  EXPECT_THROW(Budget::interrupt_check(), Interrupted);
  // Without the hook, taken up at the next restart, nothing counts again.
  Budget::set_interrupt_hook(nullptr);
  b.restart(std::nullopt);
  for (int i = 0; i < 10000; ++i) b.poll();
  EXPECT_FALSE(b.expired());
  EXPECT_EQ(b.countdown(), Budget::kPollsBetweenChecks);
  Budget::interrupt_check();
  g_stop = false;
}

}  // namespace
}  // namespace torvel::runtime
