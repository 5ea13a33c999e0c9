// The HNSW cursor: agreement with brute force where the graph reaches everything, the
// expansion lead, the greedy descent, ties, and what the walk cannot reach.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vector/hnsw.h"
#include "vector/store.h"
#include "vector/vector_fixture.h"

using torvel::testing::complete_hnsw;
using torvel::testing::drain;
using torvel::testing::HnswSpec;
using torvel::testing::item_bits;
using torvel::testing::make_set;
using torvel::vector::HnswCursor;
using torvel::vector::Metric;
using torvel::vector::NnItem;
using torvel::vector::VectorSet;

namespace {

HnswCursor cursor(const VectorSet& set, std::vector<float> q, std::uint64_t ef) {
  return HnswCursor::with_ef(set, *set.hnsw(), std::move(q), ef);
}

std::vector<std::uint32_t> nodes(const std::vector<NnItem>& items) {
  std::vector<std::uint32_t> out;
  for (const auto& i : items) out.push_back(i.node);
  return out;
}

// Rows 0..n-1 at 1-d positions `pos`, node id = 10 + row, on a layer-0 graph given per row.
VectorSet line_set(std::vector<float> pos, std::vector<std::vector<std::vector<std::uint32_t>>> rows,
                   std::uint32_t entry = 0) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t r = 0; r < pos.size(); ++r) ids.push_back(10 + r);
  return make_set(Metric::L2Squared, 1, ids, std::move(pos), HnswSpec{{}, entry, std::move(rows), std::nullopt});
}

}  // namespace

// On a complete graph the first expansion discovers every row, so the stream is exact: it
// must equal brute force item for item, under every metric, whatever ef and the entry point.
TEST(VectorHnsw, CompleteGraphAgreesWithBruteForce) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  const std::uint32_t n = 12, dim = 5;
  std::vector<std::uint32_t> ids;
  std::vector<float> values;
  for (std::uint32_t r = 0; r < n; ++r) {
    ids.push_back(4 * r + 1);
    for (std::uint32_t k = 0; k < dim; ++k) values.push_back(r == 3 ? values[k] : uni(rng));  // row 3 ties row 0
  }
  for (Metric metric : {Metric::L2Squared, Metric::Cosine, Metric::NegativeDot}) {
    const auto set = make_set(metric, dim, ids, values, complete_hnsw(n, 5));
    for (int t = 0; t < 4; ++t) {
      std::vector<float> q(dim);
      for (float& v : q) v = uni(rng);
      auto brute = set.brute_force_cursor(q);
      const auto want = item_bits(drain(*brute));
      for (std::uint64_t ef : {1u, 3u, 64u}) {
        auto h = cursor(set, q, ef);
        EXPECT_EQ(item_bits(drain(h)), want) << static_cast<int>(metric) << " ef " << ef;
      }
      // The set's own cursor takes the graph when HNSW is wanted.
      auto via_set = set.cursor(q, true);
      EXPECT_EQ(item_bits(drain(*via_set)), want);
    }
  }
}

// Before returning its i-th result the cursor has expanded ef + i rows (or all it can reach).
TEST(VectorHnsw, ExpansionLead) {
  // A path 0 - 1 - 2 - ... - 7 at positions 0..7; the query sits at 0.
  std::vector<std::vector<std::vector<std::uint32_t>>> rows;
  for (std::uint32_t r = 0; r < 8; ++r) {
    std::vector<std::uint32_t> nb;
    if (r > 0) nb.push_back(r - 1);
    if (r < 7) nb.push_back(r + 1);
    rows.push_back({nb});
  }
  const auto set = line_set({0, 1, 2, 3, 4, 5, 6, 7}, rows);
  struct Case {
    std::uint64_t ef;
    std::vector<std::uint64_t> expanded_after;  // after each result
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5, 6, 7, 8}},  // ef 0 behaves as ef 1
      {1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {3, {3, 4, 5, 6, 7, 8, 8, 8}},
      {20, {8, 8, 8, 8, 8, 8, 8, 8}},
  };
  for (const Case& c : cases) {
    auto h = cursor(set, {0}, c.ef);
    std::vector<std::uint64_t> got;
    std::vector<std::uint32_t> order;
    while (auto item = h.next()) {
      got.push_back(h.expanded());
      order.push_back(item->node);
    }
    EXPECT_EQ(got, c.expanded_after) << "ef " << c.ef;
    EXPECT_EQ(order, (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16, 17})) << "ef " << c.ef;
  }
}

// The stream is only nearly sorted: with a small lead, a row found late can be nearer than
// one already returned.
TEST(VectorHnsw, LateDiscoveryCanBeNearer) {
  // 0 (pos 5) links to 1 (pos 4) and 2 (pos 9); 2 links to 3 (pos 0.5). Query at 0.
  const auto set = line_set({5, 4, 9, 0.5f}, {{{1, 2}}, {{0}}, {{0, 3}}, {{2}}});
  auto h = cursor(set, {0}, 1);
  EXPECT_EQ(nodes(drain(h)), (std::vector<std::uint32_t>{11, 10, 13, 12}));
}

TEST(VectorHnsw, GreedyDescent) {
  // Layer 1 links 0 - 2; layer 0 links 0 - 1 and 2 - 3 only. The query is near 3: the descent
  // moves from the entry 0 to 2, so the walk starts in {2, 3} and never sees 0 or 1.
  const std::vector<std::vector<std::vector<std::uint32_t>>> rows = {
      {{1}, {2}}, {{0}}, {{3}, {0}}, {{2}}};
  const auto set = line_set({0, 1, 8, 9}, rows);
  auto h = cursor(set, {10}, 1);
  EXPECT_EQ(nodes(drain(h)), (std::vector<std::uint32_t>{13, 12}));
  EXPECT_EQ(h.expanded(), 2u);

  // The descent keeps scanning the same list after a move and keeps the strictly nearest:
  // from 0, layer 1 lists 1 (pos 5), 2 (pos 7), 3 (pos 6); the query at 8 ends at 2.
  const auto scan = line_set({0, 5, 7, 6}, {{{}, {1, 2, 3}}, {{}}, {{}}, {{}}});
  auto s = cursor(scan, {8}, 1);
  EXPECT_EQ(nodes(drain(s)), (std::vector<std::uint32_t>{12}));

  // An entry point below the top layer: no descent until a level it has. Row 1 has three
  // layers, the entry (row 0) one; the walk starts at 0.
  const auto low = line_set({0, 9}, {{{}}, {{}, {0}, {0}}});
  auto l = cursor(low, {9}, 1);
  EXPECT_EQ(nodes(drain(l)), (std::vector<std::uint32_t>{10}));
}

TEST(VectorHnsw, WhatTheWalkReaches) {
  // Two components, {0, 1} and {2, 3}: from the entry 0 the rows 2 and 3 never appear, even
  // though 3 is the nearest.
  const auto split = line_set({0, 1, 5, 6}, {{{1}}, {{0}}, {{3}}, {{2}}});
  auto h = cursor(split, {6}, 64);
  EXPECT_EQ(nodes(drain(h)), (std::vector<std::uint32_t>{11, 10}));

  // A row without layers is expanded and discovers nothing.
  const auto bare = line_set({0, 1}, {{}, {{0}}});
  auto b = cursor(bare, {1}, 4);
  EXPECT_EQ(nodes(drain(b)), (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(b.expanded(), 1u);

  // Two neighbours at the same distance: the smaller row (smaller node id) first.
  const auto tie = line_set({0, 3, -3, 3}, {{{3, 2, 1}}, {{0}}, {{0}}, {{0}}});
  auto t = cursor(tie, {0}, 64);
  EXPECT_EQ(nodes(drain(t)), (std::vector<std::uint32_t>{10, 11, 12, 13}));

  // No rows: nothing, at once.
  const auto empty = make_set(Metric::L2Squared, 1, {}, {}, HnswSpec{{}, 9, {}, std::nullopt});
  auto e = cursor(empty, {1}, 64);
  EXPECT_FALSE(e.next().has_value());
  EXPECT_EQ(e.expanded(), 0u);
}
