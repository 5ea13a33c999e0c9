#include "runtime/vsearch/topk.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace torvel::runtime::vsearch {
namespace {

using syntax::KMode;

// A row that carries its tag as the id of its only node binding, so drained rows name
// themselves.
ResultRow tagged(std::uint32_t tag) {
  ResultRow r;
  r.assignment().set(0, Binding::node(tag));
  return r;
}

std::uint32_t tag_of(const ResultRow& r) { return r.assignment().binding(0).id; }

struct Offer {
  std::uint32_t tag;  // the row's tag (Rows) or the node (DistinctVar)
  float dist;
  int rows = 1;       // DistinctVar: rows offered with the node, tagged tag*10+i
};

struct TopKCase {
  const char* name;
  KMode mode;
  std::uint64_t k;
  std::vector<Offer> offers;
  std::vector<std::uint32_t> want_tags;  // drained, in order
  std::uint64_t want_evicted;
  std::uint64_t want_buffered;
};

TEST(TopK, KeepsTheBestKInTotalOrderWithOfferOrderTies) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TopKCase cases[] = {
      // The second 3 is not better than the threshold 3; 2 evicts the first 3.
      {"rows_reject_equal_then_evict", KMode::Rows, 2, {{1, 3}, {2, 1}, {3, 3}, {4, 2}}, {2, 4}, 1, 0},
      {"rows_first_of_equals_stays", KMode::Rows, 1, {{1, 5}, {2, 5}, {3, 5}}, {1}, 0, 0},
      {"rows_equal_distances_drain_in_offer_order", KMode::Rows, 5, {{3, 1}, {1, 1}, {2, 1}}, {3, 1, 2}, 0, 0},
      {"rows_negative_zero_before_positive_zero", KMode::Rows, 1, {{1, 0.0f}, {2, -0.0f}}, {2}, 1, 0},
      {"rows_nan_last_and_dropped_when_full", KMode::Rows, 2, {{1, nan}, {2, inf}, {3, -inf}}, {3, 2}, 1, 0},
      {"rows_k_zero_keeps_nothing", KMode::Rows, 0, {{1, 1}, {2, 0}}, {}, 0, 0},
      // Node 7 offered again while held keeps its first distance and rows.
      {"var_first_offer_wins", KMode::DistinctVar, 2, {{7, 5, 1}, {7, 1, 2}, {8, 6, 1}}, {70, 80}, 0, 2},
      // Node 1 is evicted by 3, offered again at 0 and competes anew.
      {"var_evicted_node_is_new_again", KMode::DistinctVar, 2, {{1, 4, 1}, {2, 2, 1}, {3, 1, 1}, {1, 0, 2}},
       {10, 11, 30}, 2, 5},
      // All rows of a node come out together, in offer order, at the node's place.
      {"var_rows_stay_together", KMode::DistinctVar, 3, {{5, 2, 3}, {6, 1, 1}}, {60, 50, 51, 52}, 0, 4},
      {"var_empty_rows_are_no_offer", KMode::DistinctVar, 1, {{5, 1, 0}, {6, 2, 1}}, {60}, 0, 1},
  };
  for (const TopKCase& c : cases) {
    SCOPED_TRACE(c.name);
    TopK topk(c.k, c.mode);
    for (const Offer& o : c.offers) {
      if (c.mode == KMode::Rows) {
        topk.offer_row(tagged(o.tag), o.dist);
      } else {
        std::vector<ResultRow> rows;
        for (int i = 0; i < o.rows; ++i) rows.push_back(tagged(o.tag * 10 + i));
        topk.offer_var(o.tag, std::move(rows), o.dist);
      }
    }
    EXPECT_EQ(topk.evicted(), c.want_evicted);
    EXPECT_EQ(topk.buffered(), c.want_buffered);
    std::vector<std::uint32_t> got;
    for (const auto& [d, row] : topk.drain_sorted()) got.push_back(tag_of(row));
    EXPECT_EQ(got, c.want_tags);
  }
}

TEST(TopK, DrainCarriesEachEntrysDistance) {
  TopK topk(3, KMode::DistinctVar);
  std::vector<ResultRow> two;
  two.push_back(tagged(1));
  two.push_back(tagged(2));
  topk.offer_var(9, std::move(two), -0.0f);
  topk.offer_var(4, {tagged(3)}, -2.5f);
  const auto drained = topk.drain_sorted();
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[0].first, -2.5f);
  EXPECT_TRUE(std::signbit(drained[1].first));
  EXPECT_TRUE(std::signbit(drained[2].first));
}

TEST(TopK, FullnessAndThreshold) {
  TopK rows(2, KMode::Rows);
  EXPECT_FALSE(rows.full());
  EXPECT_EQ(rows.threshold(), std::numeric_limits<float>::infinity());
  rows.offer_row(tagged(1), 4);
  rows.offer_row(tagged(2), 3);
  EXPECT_TRUE(rows.full());
  EXPECT_EQ(rows.threshold(), 4.0f);
  TopK none(0, KMode::DistinctVar);
  EXPECT_TRUE(none.full());
  EXPECT_EQ(none.threshold(), -std::numeric_limits<float>::infinity());
}

TEST(DistThreshold, TracksTheKthBestAndCountsEachNodeOnce) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Step {
    std::uint32_t node;
    float dist;
    float want;  // value() after the step
  };
  struct Case {
    const char* name;
    KMode mode;
    std::uint64_t k;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"rows", KMode::Rows, 2, {{1, 5, inf}, {1, 3, 5}, {2, 4, 4}, {3, 4, 4}, {4, 1, 3}}},
      // Node 1 again, even at a better distance, does not count a second time.
      {"distinct", KMode::DistinctVar, 2, {{1, 5, inf}, {1, 1, inf}, {2, 6, 6}, {3, 2, 5}, {3, 0, 5}}},
      // A node that left the heap stays seen.
      {"distinct_seen_forever", KMode::DistinctVar, 1, {{1, 5, 5}, {2, 2, 2}, {1, 0, 2}}},
      {"k_zero", KMode::Rows, 0, {{1, 1, -inf}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistThreshold t(c.k, c.mode);
    for (const Step& s : c.steps) {
      t.accept(s.node, s.dist);
      EXPECT_EQ(t.value(), s.want) << "after node " << s.node << " at " << s.dist;
    }
    t.reset();
    if (c.k > 0) {
      EXPECT_EQ(t.value(), inf);
    }
  }
}

}  // namespace
}  // namespace torvel::runtime::vsearch
