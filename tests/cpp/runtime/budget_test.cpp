#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/budget.h"

namespace torvel::runtime {
namespace {

// The polls that answer without a check.
constexpr int kQuiet = static_cast<int>(Budget::kPollsBetweenChecks);

TEST(Budget, WithoutDeadlineOrFlagNeverCounts) {
  Budget b;
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(b.expired());
  EXPECT_EQ(b.countdown(), Budget::kPollsBetweenChecks);
}

TEST(Budget, FlagIsSeenOnThePollAfterTheCountdownAndSticks) {
  Budget b;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  b.set_cancel_flag(flag);
  for (int i = 0; i < kQuiet; ++i) ASSERT_FALSE(b.expired()) << i;
  EXPECT_TRUE(b.expired());
  flag->store(false);
  EXPECT_TRUE(b.expired());  // sticky until restart
  b.restart(std::nullopt);
  EXPECT_EQ(b.countdown(), Budget::kPollsBetweenChecks);
  for (int i = 0; i < kQuiet + 1; ++i) ASSERT_FALSE(b.expired());
  flag->store(true);
  for (int i = 0; i < kQuiet; ++i) ASSERT_FALSE(b.expired());
  EXPECT_TRUE(b.expired());  // the flag stays installed across restarts
}

// A poll of weight w counts as w polls.
TEST(Budget, AWeightedPollCountsAsThatManyPolls) {
  Budget b;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  b.set_cancel_flag(flag);
  ASSERT_FALSE(b.expired(kQuiet - 1));
  ASSERT_FALSE(b.expired());
  EXPECT_TRUE(b.expired(2));
  b.restart(std::nullopt);
  EXPECT_TRUE(b.expired(kQuiet + 1));  // more than the countdown: checked at once
}

TEST(Budget, PastDeadline) {
  Budget b;
  b.restart(std::chrono::nanoseconds(-1));
  for (int i = 0; i < kQuiet; ++i) ASSERT_FALSE(b.expired());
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
  for (int i = 0; i < kQuiet; ++i) ASSERT_FALSE(b.expired()) << i;
  EXPECT_THROW(b.expired(), Interrupted);
  b.restart(std::nullopt);
  for (int i = 0; i < kQuiet; ++i) b.poll();
  EXPECT_THROW(b.poll(), Interrupted);
  b.restart(std::nullopt);
  b.poll(kQuiet);
  EXPECT_THROW(b.poll(1), Interrupted);
  b.restart(std::nullopt);
  for (std::uint64_t i = 0; i < std::uint64_t{kQuiet} * Budget::kStepsPerPoll; ++i) b.poll_step(i);
  EXPECT_THROW(b.poll_step(std::uint64_t{kQuiet} * Budget::kStepsPerPoll), Interrupted);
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
