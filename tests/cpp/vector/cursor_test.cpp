// Cursors and streams of a vector set: the brute-force order with its ties, candidate
// ranking, the cursor a query of the wrong length gets, and NnStream's random access.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "vector/cursor.h"
#include "vector/metric.h"
#include "vector/store.h"
#include "vector/vector_fixture.h"

using torvel::testing::bits;
using torvel::testing::drain;
using torvel::testing::make_set;
using torvel::vector::BruteForceCursor;
using torvel::vector::Metric;
using torvel::vector::NnCursor;
using torvel::vector::NnItem;
using torvel::vector::NnStream;

namespace {

std::vector<std::uint32_t> nodes(const std::vector<NnItem>& items) {
  std::vector<std::uint32_t> out;
  for (const auto& i : items) out.push_back(i.node);
  return out;
}

// Yields the given distances for nodes 0, 1, 2, ...
class ListCursor final : public NnCursor {
 public:
  explicit ListCursor(std::vector<float> dists) : dists_(std::move(dists)) {}
  std::optional<NnItem> next() override {
    if (pos_ == dists_.size()) return std::nullopt;
    const auto node = static_cast<std::uint32_t>(pos_);
    return NnItem{node, dists_[pos_++]};
  }
  std::uint64_t expanded() const override { return pos_; }

 private:
  std::vector<float> dists_;
  std::size_t pos_ = 0;
};

}  // namespace

TEST(VectorCursor, BruteForceOrdersTiesByNodeId) {
  // Nodes 9, 3 and 7 share a vector; 5 is nearer, 11 farther; 13 has a NaN (after everything).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto set = make_set(Metric::L2Squared, 2, {3, 5, 7, 9, 11, 13},
                            {1, 1, /*5*/ 0, 0, /*7*/ 1, 1, /*9*/ 1, 1, /*11*/ 4, 4, /*13*/ nan, 0});
  const std::vector<float> q = {0, 0};
  auto c = set.brute_force_cursor(q);
  const auto items = drain(*c);
  EXPECT_EQ(nodes(items), (std::vector<std::uint32_t>{5, 3, 7, 9, 11, 13}));
  EXPECT_EQ(items[1].dist, 2.0f);
  EXPECT_EQ(c->expanded(), 6u);
  EXPECT_FALSE(c->next().has_value());
}

// The cursor sorts in growing batches as it is read; whatever the batch boundaries, it must
// give the one full order, and stopping early must not change the prefix.
TEST(VectorCursor, BruteForceBatchesGiveTheFullOrder) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> small(0, 20);  // many ties
  std::vector<std::uint64_t> keys;
  for (std::uint32_t node = 0; node < 1000; ++node) {
    keys.push_back(torvel::vector::rank_key(static_cast<float>(small(rng)) - 10.0f, node));
  }
  std::vector<std::uint64_t> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  BruteForceCursor all(keys, 1000);
  const auto items = drain(all);
  ASSERT_EQ(items.size(), 1000u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(torvel::vector::rank_key(items[i].dist, items[i].node), sorted[i]) << i;
  }
  BruteForceCursor empty({}, 0);
  EXPECT_FALSE(empty.next().has_value());
}

TEST(VectorCursor, CandidateRanking) {
  const auto set = make_set(Metric::NegativeDot, 1, {2, 4, 6, 8}, {1, 3, -2, 3});
  const std::vector<float> q = {1};
  // Candidates without a vector (5, 100) are left out; a repeated candidate is ranked twice.
  const std::vector<std::uint32_t> cands = {100, 6, 8, 5, 4, 8};
  const auto ranked = set.rank_candidates(q, cands);
  EXPECT_EQ(nodes(ranked), (std::vector<std::uint32_t>{4, 8, 8, 6}));
  EXPECT_EQ(ranked[0].dist, -3.0f);  // the largest dot product comes first, negative
  EXPECT_EQ(ranked[3].dist, 2.0f);
  auto over = set.cursor_over(q, cands);
  EXPECT_EQ(over->expanded(), 4u);
  EXPECT_EQ(nodes(drain(*over)), (std::vector<std::uint32_t>{4, 8, 8, 6}));

  // A query of the wrong length: no ranking, an empty cursor, and the dimension message.
  const std::vector<float> wrong = {1, 2};
  EXPECT_TRUE(set.rank_candidates(wrong, cands).empty());
  std::vector<std::unique_ptr<NnCursor>> cursors;
  cursors.push_back(set.cursor_over(wrong, cands));
  cursors.push_back(set.cursor(wrong, true));
  cursors.push_back(set.cursor(wrong, false));
  cursors.push_back(set.cursor_owned(wrong, false));
  for (auto& c : cursors) {
    EXPECT_FALSE(c->next().has_value());
    EXPECT_EQ(c->expanded(), 0u);
  }
  EXPECT_EQ(set.validate_query(wrong).error(), "vector attribute `emb` has dimension 1, query vector has 2");
  EXPECT_EQ(set.validate_query({}).error(), "vector attribute `emb` has dimension 1, query vector has 0");
  EXPECT_TRUE(set.validate_query(q).has_value());
}

TEST(VectorCursor, RowLookup) {
  const auto set = make_set(Metric::L2Squared, 2, {2, 4, 6}, {1, 2, 3, 4, 5, 6});
  struct Case {
    std::uint32_t node;
    std::optional<std::vector<float>> want;
  };
  const Case cases[] = {{2, {{1, 2}}}, {4, {{3, 4}}}, {6, {{5, 6}}}, {0, {}}, {3, {}}, {7, {}}, {0xFFFFFFFF, {}}};
  for (const Case& c : cases) {
    auto row = set.row(c.node);
    ASSERT_EQ(row.has_value(), c.want.has_value()) << c.node;
    if (row) {
      EXPECT_EQ(std::vector<float>(row->begin(), row->end()), *c.want) << c.node;
    }
  }
}

TEST(VectorCursor, StreamRandomAccess) {
  NnStream s(std::make_unique<ListCursor>(std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_FALSE(s.at(5).has_value());
  EXPECT_TRUE(s.exhausted());
  EXPECT_EQ(s.pulls(), 3u);
  EXPECT_EQ(s.reads(), 0u);
  auto third = s.at(2);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->node, 2u);
  EXPECT_EQ(s.at(0)->dist, 1.0f);
  EXPECT_EQ(s.reads(), 2u);
  EXPECT_EQ(s.pulls(), 3u);  // nothing pulled twice

  // Items pulled only as far as needed; an item nearer than the one before is an inversion.
  NnStream t(std::make_unique<ListCursor>(std::vector<float>{1.0f, 2.0f, 3.0f, 2.5f, 2.5f, 4.0f}));
  EXPECT_EQ(t.at(1)->node, 1u);
  EXPECT_EQ(t.pulls(), 2u);
  EXPECT_FALSE(t.exhausted());
  EXPECT_EQ(t.at(5)->node, 5u);
  EXPECT_EQ(t.inversions(), 1u);
  EXPECT_EQ(t.cursor().expanded(), 6u);
}
