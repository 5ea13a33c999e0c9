// KeyQueue: split or plain, it pops exactly what a binary min-heap of the same keys pops,
// through spills, refills of small and large piles, and pushes below the bound after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "vector/key_queue.h"

using torvel::vector::KeyQueue;

namespace {

struct Pattern {
  const char* name;
  int rounds;         // rounds of (pushes, pops)
  int pushes;         // keys pushed per round
  int pops;           // pops per round (as many as there are keys)
  bool rising;        // keys drift upwards, as distances of a walk moving away do
};

// The keys the queue pops, and those a std::priority_queue pops, for one pattern.
void run(const Pattern& p, bool split, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> any(0, std::uint64_t{1} << 40);
  std::vector<std::uint64_t> used;
  KeyQueue q;
  q.reset(split);
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> want;
  std::uint64_t base = 0, next_tie = 0;
  for (int round = 0; round < p.rounds; ++round) {
    for (int i = 0; i < p.pushes; ++i) {
      // Distinct keys: the tie part counts up, as a row enters a queue once.
      const std::uint64_t key = ((p.rising ? base + any(rng) % 4096 : any(rng)) << 20) | next_tie++;
      q.push(key);
      want.push(key);
    }
    base += 512;
    for (int i = 0; i < p.pops && !want.empty(); ++i) {
      ASSERT_FALSE(q.empty());
      ASSERT_EQ(q.size(), want.size());
      if (auto top = q.peek_heap()) {
        EXPECT_EQ(*top, want.top());
      }
      ASSERT_EQ(q.pop(), want.top()) << p.name << " round " << round << " pop " << i << " split " << split;
      want.pop();
    }
  }
  while (!want.empty()) {
    ASSERT_EQ(q.pop(), want.top()) << p.name << " draining, split " << split;
    want.pop();
  }
  EXPECT_TRUE(q.empty());
}

}  // namespace

TEST(VectorKeyQueue, PopsWhatAHeapPops) {
  const Pattern patterns[] = {
      {"few keys", 3, 5, 2, false},
      {"a walk: many pushes, one pop each", 200, 16, 1, false},
      {"a walk moving away", 200, 16, 1, true},
      {"past the heap limit at once", 1, 1000, 10, false},
      {"long stream of pops", 40, 300, 250, false},
      {"drained each round", 30, 70, 70, true},
      {"more pops than pushes", 50, 10, 30, false},
  };
  for (const Pattern& p : patterns) {
    for (bool split : {true, false}) {
      for (std::uint32_t seed : {1u, 2u, 3u}) run(p, split, seed);
    }
  }
}

// After a refill leaves keys in the pile, a key below the new bound goes to the heap and is
// popped before every key of the pile.
TEST(VectorKeyQueue, KeyBelowTheBoundAfterARefill) {
  KeyQueue q;
  q.reset(true);
  for (std::uint64_t k = 1000; k < 2000; ++k) q.push(k);  // spills: the pile holds the far keys
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 300; ++i) got.push_back(q.pop());  // refills from the pile
  q.push(5);
  q.push(1999 + 1);
  got.push_back(q.pop());
  EXPECT_EQ(got.back(), 5u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], 1000u + i);
  std::uint64_t last = 0;
  while (!q.empty()) {
    const std::uint64_t k = q.pop();
    EXPECT_GT(k, last);
    last = k;
  }
  EXPECT_EQ(last, 2000u);
}
