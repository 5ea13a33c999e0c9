// The placement of a ranked variable in the join order, and the distance cut and retargeting
// of the ranked search's vector context.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/ltj/ranked.h"
#include "runtime/ltj/veo.h"
#include "vector/store.h"

namespace torvel::runtime::ltj {
namespace {

std::vector<int> levels(const Veo& v) {
  std::vector<int> out;
  for (std::size_t i = 0; i < v.size(); ++i) out.push_back(v.var_at(i));
  return out;
}

// Entries all of weight 5 and not lonely: the static order is the id order.
Veo base_order(std::size_t n) {
  std::vector<VeoEntry> entries;
  for (std::size_t i = 0; i < n; ++i) entries.push_back({static_cast<VarId>(i), 5, false});
  return Veo::simple(entries);
}

TEST(RankedPlacement, PinAt) {
  struct Case {
    std::size_t vars;
    VarId var;
    std::size_t level;
    std::optional<std::vector<int>> order;
  };
  const Case cases[] = {
      {4, 3, 0, std::vector<int>{3, 0, 1, 2}},
      {4, 0, 2, std::vector<int>{1, 2, 0, 3}},
      {4, 1, 99, std::vector<int>{0, 2, 3, 1}},  // beyond the end: last
      {4, 7, 0, std::nullopt},                   // not in the order
      {0, 0, 0, std::nullopt},                   // empty order
  };
  for (const Case& c : cases) {
    const std::optional<Veo> v = Veo::pin_at(base_order(c.vars), c.var, c.level);
    ASSERT_EQ(v.has_value(), c.order.has_value()) << c.var << "@" << c.level;
    if (v) {
      EXPECT_EQ(levels(*v), *c.order) << c.var << "@" << c.level;
      EXPECT_EQ(v->level_of(c.var), std::find(c.order->begin(), c.order->end(), c.var) - c.order->begin());
    }
  }
}

TEST(RankedPlacement, PinAtAfterKeepsTheAnchorFirst) {
  struct Case {
    VarId var, anchor;
    std::size_t level;
    std::optional<std::vector<int>> order;
  };
  const Case cases[] = {
      {4, 3, 1, std::vector<int>{0, 3, 4, 1, 2}},  // anchor at 3, level 1: anchor to 1, var after it
      {4, 0, 2, std::vector<int>{0, 1, 4, 2, 3}},  // anchor already above level 2
      {0, 4, 0, std::vector<int>{4, 0, 1, 2, 3}},  // anchor below var: moved up
      {2, 1, 9, std::vector<int>{0, 1, 3, 4, 2}},  // far level: last
      {2, 8, 1, std::nullopt},                     // no such anchor
      {8, 1, 1, std::nullopt},                     // no such variable
  };
  for (const Case& c : cases) {
    const std::optional<Veo> v = Veo::pin_at_after(base_order(5), c.var, c.level, c.anchor);
    ASSERT_EQ(v.has_value(), c.order.has_value()) << c.var << " after " << c.anchor;
    if (v) {
      EXPECT_EQ(levels(*v), *c.order) << c.var << " after " << c.anchor;
    }
  }
}

TEST(RankedPlacement, MaxLevelCountsJoinedEntries) {
  const std::vector<VeoEntry> entries = {{0, 5, false}, {1, 5, true}, {2, 1, false}, {3, 9, true}};
  EXPECT_EQ(Veo::max_level(entries), 2u);
  EXPECT_EQ(Veo::max_level({}), 0u);
}

struct FixedSizes final : SizeSource {
  std::vector<std::uint64_t> sizes;
  std::uint64_t min_size(VarId v) const override { return sizes[v]; }
};

TEST(RankedPlacement, AdaptiveRankedWaitsForItsAnchor) {
  // var 0 is the ranked one and the smallest; its anchor 2 is the largest.
  const std::vector<VeoEntry> entries = {{0, 9, false}, {1, 9, false}, {2, 9, false}};
  const std::vector<std::vector<VarId>> neighbours = {{1, 2}, {0}, {0}};
  FixedSizes sizes;
  sizes.sizes = {1, 4, 8};
  Veo free_order = Veo::adaptive(entries, neighbours, sizes);
  EXPECT_EQ(free_order.next(0), 0);
  Veo v = Veo::adaptive(entries, neighbours, sizes, std::pair<VarId, VarId>{0, 2});
  EXPECT_EQ(v.next(0), 1);
  v.down(sizes);
  EXPECT_EQ(v.next(1), 2);
  v.down(sizes);
  EXPECT_EQ(v.next(2), 0);
  // Undone level by level, the order offers the same choice again.
  v.done();
  v.up();
  v.done();
  v.up();
  v.done();
  EXPECT_EQ(v.next(0), 1);
  v.done();
  // A forced (replayed) variable is taken out of the choice.
  v.force(2);
  v.force(0);
  EXPECT_EQ(v.next(2), 1);
  v.done();
  v.done();
  v.done();
  EXPECT_EQ(v.next(0), 1);
}

vector::VectorSet two_d_set() {
  vector::Sidecar s;
  s.attr = "emb";
  s.dim = 2;
  s.ids = {1, 4, 6};
  s.vectors = {1.0f, 0.0f, 0.0f, 1.0f, 2.0f, 2.0f};
  return vector::VectorSet::from_sidecar(std::move(s));
}

TEST(RankedContext, DistanceCutWithSlack) {
  const vector::VectorSet set = two_d_set();
  struct Case {
    std::vector<float> kept;  // distances the threshold accepted (k = 2)
    float tau;
    float dist;
    bool beyond;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {{0.1f, 0.2f}, 0.0f, 0.5f, true},
      {{0.1f, 0.2f}, 0.0f, 0.2f, false},   // equal to the k-th best: still expanded
      {{0.1f}, 0.0f, 0.5f, false},         // fewer than k: no cut
      {{0.1f, 0.2f}, 1.0f, 0.3f, false},   // 0.3 <= 0.4
      {{0.1f, 0.2f}, 1.0f, 0.5f, true},    // 0.5 > 0.4
      {{-2.0f, -1.0f}, 0.5f, -0.6f, false},  // negative threshold: -1 + 0.5 = -0.5
      {{-2.0f, -1.0f}, 0.5f, -0.4f, true},
      {{0.1f, 0.2f}, 0.0f, std::nanf(""), false},
      {{0.1f, inf}, 0.0f, 5.0f, false},    // an infinite k-th best never cuts
  };
  for (const Case& c : cases) {
    VecCtx ctx(std::make_unique<vector::EmptyCursor>(), vsearch::DistThreshold(2, syntax::KMode::Rows), false, set,
               {1.0f, 0.0f}, c.tau, false);
    for (std::size_t i = 0; i < c.kept.size(); ++i) ctx.threshold.accept(static_cast<NodeId>(i), c.kept[i]);
    EXPECT_EQ(ctx.beyond(c.dist), c.beyond) << c.dist << " tau " << c.tau;
  }
}

TEST(RankedContext, RetargetFollowsTheAnchorsVector) {
  const vector::VectorSet set = two_d_set();
  VecCtx ctx(std::make_unique<vector::EmptyCursor>(), vsearch::DistThreshold(1, syntax::KMode::DistinctVar), false,
             set, {}, 0.0f, false);
  ctx.want_hnsw = false;
  ASSERT_TRUE(ctx.retarget(4));
  ASSERT_EQ(ctx.stream.at(0), (vector::NnItem{4, 0.0f}));
  ctx.threshold.accept(4, 0.0f);
  // The same anchor keeps its stream and threshold.
  EXPECT_TRUE(ctx.retarget(4));
  EXPECT_EQ(ctx.threshold.value(), 0.0f);
  // An anchor without vector has no ranking, on every visit, not the previous anchor's.
  EXPECT_FALSE(ctx.retarget(5));
  EXPECT_FALSE(ctx.retarget(5));
  EXPECT_TRUE(ctx.anchor_vec.empty());
  // A new anchor starts a new ranking and an empty threshold; the old cursor's work is kept.
  ASSERT_TRUE(ctx.retarget(6));
  EXPECT_EQ(ctx.threshold.value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(ctx.stream.at(0), (vector::NnItem{6, 0.0f}));
  EXPECT_EQ(ctx.total_expanded(), 6u);
  EXPECT_EQ(ctx.anchor_slot(6), 0u);
  EXPECT_EQ(ctx.anchor_slot(1), 1u);
  EXPECT_EQ(ctx.anchor_slot(6), 0u);
}

}  // namespace
}  // namespace torvel::runtime::ltj
