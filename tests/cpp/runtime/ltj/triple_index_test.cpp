/*
 * Builds triple indexes from small JSON graphs, a saved store and raw tuple lists, and compares
 * what they hold with expectations worked out by hand or computed a second way. A tuple is source,
 * label id, target and edge id; the index keeps it in six column orders, either as sorted arrays
 * or as compact tries, and most checks run over both forms. Later tests merge the any-direction
 * variant out of a main index and read edge ids back through the target-first trie. The graph
 * constant, the label ids and the expected tuples describe the same graph, so a change to one
 * needs the others changed too.
 */
#include "runtime/ltj/triple_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/graph.h"
#include "runtime/ltj/iterator.h"
#include "runtime/ltj/ltj_test_util.h"
#include "store/io.h"
#include "store/lazy.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_graph.h"
#include "util/error.h"

namespace torvel::testing {
namespace {

using runtime::ltj::all_values;
using runtime::ltj::choose_order;
using runtime::ltj::kOrders;
using runtime::ltj::permute;
using runtime::ltj::range_for_key;
using runtime::ltj::TupleArrays;
using model::LabelSet;

// n0..n3. Directed: e0, e1 parallel R from n0 to n1; e2 n1->n2 labelled A and B; e3 an
// unlabelled directed loop at n2; e6 n2->n0 B. Undirected: e4 n0~n3 U, e5 a loop at n3 U.
constexpr const char* kGraph = R"({"nodes":[
    {"id":"n0","labels":[]},{"id":"n1","labels":[]},{"id":"n2","labels":[]},{"id":"n3","labels":[]}],
  "edges":[
    {"id":"e0","labels":["R"],"endpoints":["n0","n1"],"directionality":"->"},
    {"id":"e1","labels":["R"],"endpoints":["n0","n1"],"directionality":"->"},
    {"id":"e2","labels":["A","B"],"endpoints":["n1","n2"],"directionality":"->"},
    {"id":"e3","labels":[],"endpoints":["n2","n2"],"directionality":"->"},
    {"id":"e4","labels":["U"],"endpoints":["n0","n3"],"directionality":"~~"},
    {"id":"e5","labels":["U"],"endpoints":["n3","n3"],"directionality":"~~"},
    {"id":"e6","labels":["B"],"endpoints":["n2","n0"],"directionality":"->"}]})";

// Label ids by first appearance over directed edges, then undirected: R A B "" U.
constexpr std::uint32_t R = 0, A = 1, B = 2, NONE = 3, U = 4;

// Seven edges give nine tuples. e2 has two labels and is entered once under each with the same
// edge id, the unlabelled e3 goes under the empty label, the undirected e4 is entered from both
// ends, and the undirected loop e5 only once. The list is not in sorted order, so comparisons sort
// it first.
const std::vector<Tuple> kMainTuples = {
    {{0, R, 1, 0}}, {{0, R, 1, 1}}, {{1, A, 2, 2}}, {{1, B, 2, 2}}, {{2, NONE, 2, 3}},
    {{0, U, 3, 4}}, {{3, U, 0, 4}}, {{3, U, 3, 5}}, {{2, B, 0, 6}},
};
// The any-direction variant adds every directed non-loop edge reversed; the loop e3 stays one.
const std::vector<Tuple> kReversed = {
    {{1, R, 0, 0}}, {{1, R, 0, 1}}, {{2, A, 1, 2}}, {{2, B, 1, 2}}, {{0, B, 2, 6}},
};

// Gives 9 + 5 = 14 tuples. The undirected e4 adds nothing here, because the main list already
// holds it from both ends.
std::vector<Tuple> with_reversed() {
  std::vector<Tuple> v = kMainTuples;
  v.insert(v.end(), kReversed.begin(), kReversed.end());
  return v;
}

TEST(TripleIndexBuild, TuplesOfEveryEdgeKindInBothVariantsAndRepresentations) {
  const TestGraph g = TestGraph::from_json(kGraph);
  const std::vector<std::string> labels = {"R", "A", "B", "", "U"};
  for (bool compact : {false, true}) {
    for (bool anydir : {false, true}) {
      SCOPED_TRACE(std::string(compact ? "compact" : "array") + (anydir ? " any-direction" : ""));
      const TripleIndex index = TripleIndex::from_graph_with(g, anydir, BuildOptions{compact});
      EXPECT_EQ(index.is_compact(), compact);
      EXPECT_EQ(index.any_direction(), anydir);
      EXPECT_EQ(index.labels(), labels);
      const std::vector<Tuple> want = anydir ? with_reversed() : kMainTuples;
      EXPECT_EQ(tuples_of(index), sorted(want));
      // The count is of tuples, not of edges: 9 or 14 for the seven edges of the graph.
      EXPECT_EQ(index.tuple_count(), want.size());
    }
  }
}

TEST(TripleIndexBuild, ArraysHoldTheSixOrderingsPermutedAndSorted) {
  const TripleIndex index = TripleIndex::from_graph_with(TestGraph::from_json(kGraph), false, BuildOptions{false});
  const TupleArrays& arrays = index.arrays();
  // Each array stores its tuples with the columns already permuted, so the expectation permutes
  // first and sorts afterwards. Sorting before permuting would give the order of another ordering.
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(kOrders[static_cast<std::size_t>(k)].name);
    std::vector<Tuple> want;
    for (const Tuple& t : kMainTuples) want.push_back(permute(t, k));
    EXPECT_EQ(arrays[static_cast<std::size_t>(k)], sorted(want));
  }
  // POS stores (label, target, source, edge).
  EXPECT_EQ(arrays[2][0], (Tuple{{R, 1, 0, 0}}));
}

// The ids number the label names in the order a walk over the edges first meets them, directed
// edges before undirected ones. In the second case edge b gives Y and X in the order its list has
// them, c gives the empty label, and only then does the undirected a add Und, although its id is
// the smallest.
TEST(TripleIndexBuild, LabelIdsFollowFirstAppearanceDirectedEdgesFirst) {
  struct Case {
    const char* name;
    const char* edges;  // the "edges" member of the document
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"unlabelled edge first",
       R"([{"id":"a","labels":[],"endpoints":["n0","n1"],"directionality":"->"},
           {"id":"b","labels":["X"],"endpoints":["n0","n1"],"directionality":"->"}])",
       {"", "X"}},
      {"undirected edge with a smaller id comes after every directed edge",
       R"([{"id":"a","labels":["Und"],"endpoints":["n0","n1"],"directionality":"~~"},
           {"id":"b","labels":["Y","X"],"endpoints":["n0","n1"],"directionality":"->"},
           {"id":"c","labels":[],"endpoints":["n1","n0"],"directionality":"->"}])",
       {"Y", "X", "", "Und"}},
      {"no unlabelled edge, no empty label", R"([{"id":"a","labels":["X"],"endpoints":["n0","n1"],"directionality":"->"}])",
       {"X"}},
      {"no edge", "[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc =
        std::string(R"({"nodes":[{"id":"n0","labels":[]},{"id":"n1","labels":[]}],"edges":)") + c.edges + "}";
    const TripleIndex index = TripleIndex::from_graph_with(TestGraph::from_json(doc), false, BuildOptions{true});
    EXPECT_EQ(index.labels(), c.labels);
    // label_id must be the inverse of labels(): the name at position i has id i. The empty name is
    // looked up like the others, and an unknown name gives no value instead of a default id.
    for (std::size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(index.label_id(c.labels[i]), i);
    EXPECT_EQ(index.label_id("absent"), std::nullopt);
  }
}

// The index is built after the edits and must record which state it was built from: the set of
// deleted edge ids and the bound of the edge ids it has seen.
TEST(TripleIndexBuild, PendingChangesAreTakenAndRecorded) {
  TestGraph g = TestGraph::from_json(kGraph);
  g.delete_edge(1);
  // A created edge whose label list repeats a name is entered once under it.
  const EdgeId added = g.insert_edge(3, 1, true, LabelSet{"R", "R"}, {});
  const TripleIndex index = TripleIndex::from_graph_with(g, false, BuildOptions{true});
  std::vector<Tuple> want = kMainTuples;
  // Only e1's tuple goes. Its parallel edge e0 has the same source, label and target and differs
  // in the edge id alone, so it has to stay.
  std::erase(want, Tuple{{0, R, 1, 1}});
  want.push_back(Tuple{{3, R, 1, added}});
  EXPECT_EQ(tuples_of(index), sorted(want));
  EXPECT_EQ(index.built_deleted(), (runtime::ltj::EdgeIdSet{1}));
  // This is an id bound, one past the newest edge, and not the number of live edges: the deleted
  // edge 1 does not lower it.
  EXPECT_EQ(index.built_edge_count(), added + 1);
}

TEST(TripleIndexBuild, FromTheStoreOfAnOpenDatabase) {
  // Declared before the store, so the directory object is destroyed after it.
  TempDir dir;
  const std::string path = dir.file("g.gdb");
  auto mem = model::MemoryGraphStore::from_json_str(kGraph);
  ASSERT_TRUE(mem.has_value());
  ASSERT_TRUE(store::save_graph(*mem, path).has_value());
  auto store = store::LazyGraphStore::open(path);
  ASSERT_TRUE(store.has_value());
  for (bool compact : {false, true}) {
    const TripleIndex index = TripleIndex::from_graph_with(*store, true, BuildOptions{compact});
    EXPECT_EQ(tuples_of(index), sorted(with_reversed()));
    EXPECT_TRUE(index.built_deleted().empty());
    EXPECT_EQ(index.built_edge_count(), 7u);
  }
}

// The store lists label names itself; a generic graph goes through label expressions. Both
// roads must read the same names after pending label changes, removals and created edges.
TEST(TripleIndexBuild, StoreLabelNamesAgreeWithLabelExpressions) {
  // Runs the same edits on a store opened from disk and on an in-memory graph, then builds an
  // index from each. Neither side has a hand-written expectation; the two results check each
  // other.
  TempDir dir;
  const std::string path = dir.file("g.gdb");
  auto mem = model::MemoryGraphStore::from_json_str(kGraph);
  ASSERT_TRUE(mem.has_value());
  ASSERT_TRUE(store::save_graph(*mem, path).has_value());
  auto store = store::LazyGraphStore::open(path);
  ASSERT_TRUE(store.has_value());
  TestGraph g = TestGraph::from_json(kGraph);
  // Applies one edit to both graphs. The parameter is generic because their types differ. Both
  // must get the same edits in the same order, since inserted edges take their ids from it and the
  // tuples compared below contain edge ids.
  auto change = [&](auto&& edit) {
    edit(*store);
    edit(g);
  };
  change([](auto& x) { x.add_edge_label(0, "Z"); });
  // e2 keeps its other label B, so it must stay under B and not move to the empty label.
  change([](auto& x) { x.remove_edge_label(2, "A"); });
  change([](auto& x) { x.remove_edge_label(6, "B"); });  // now unlabelled
  change([](auto& x) { x.add_edge_label(3, "L"); });     // the loop gains one
  change([](auto& x) { x.delete_edge(1); });
  change([](auto& x) {
    x.insert_edge(3, 1, true, LabelSet{"Q", "R"}, {});
  });
  // An undirected edge without labels: it has to appear from both ends under the empty label,
  // which e6 also uses by now.
  change([](auto& x) { x.insert_edge(2, 3, false, LabelSet(), {}); });
  for (bool anydir : {false, true}) {
    SCOPED_TRACE(anydir);
    const TripleIndex from_store = TripleIndex::from_graph_with(*store, anydir, BuildOptions{true});
    const TripleIndex generic = TripleIndex::from_graph_with(g, anydir, BuildOptions{true});
    // The label lists are compared as well as the tuples, because a tuple holds only the label's
    // number. Equal tuples would mean little if the two lists numbered their names differently.
    EXPECT_EQ(from_store.labels(), generic.labels());
    EXPECT_EQ(tuples_of(from_store), tuples_of(generic));
    EXPECT_EQ(from_store.tuple_count(), generic.tuple_count());
  }
}

TEST(TripleIndexBuild, RepresentationSwitches) {
  struct Case {
    const char* repr;     // TORVEL_LTJ_REPR, nullptr: unset
    const char* compact;  // TORVEL_LTJ_COMPACT
    bool want_compact;
  };
  // The first variable decides only when it is exactly "compact" or "array". Another case, a
  // trailing space, an empty string or a stray byte counts as unset, and then the second variable
  // is read, where only exactly "0" selects arrays. So "Array" with "0" gives arrays because of
  // the "0", while "Array" alone gives the compact default.
  const Case cases[] = {
      {nullptr, nullptr, true},    {"compact", "0", true},     {"array", nullptr, false},
      {"Array", nullptr, true},    {"Array", "0", false},      {"array ", nullptr, true},
      {nullptr, "0", false},       {nullptr, "false", true},   {nullptr, "00", true},
      {"", "", true},              {"\xff", "0", false},       {"array", "\xff", false},
  };
  const TestGraph g = TestGraph::from_json(kGraph);
  for (const Case& c : cases) {
    // The null checks come first because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.repr ? c.repr : "(unset)") + " / " + (c.compact ? c.compact : "(unset)"));
    // Both guards are named objects so that they last to the end of the iteration; the two checks
    // below each read the environment anew.
    ScopedEnv repr("TORVEL_LTJ_REPR", c.repr);
    ScopedEnv compact("TORVEL_LTJ_COMPACT", c.compact);
    EXPECT_EQ(TripleIndex::compact_selected(util::Switches::from_env()), c.want_compact);
    EXPECT_EQ(TripleIndex::from_graph_impl(g, false, util::Switches::from_env()).is_compact(), c.want_compact);
  }
}

TEST(TripleIndexBuild, OversizeTrieFallsBackToArrays) {
  // Seven tuples on distinct nodes: each trie holds 21 values, so its bit vector has 22 bits.
  std::vector<Tuple> tuples;
  // Sources rise with i, so the list is already in sorted order and can be compared with the
  // index's tuples directly.
  for (std::uint32_t i = 0; i < 7; ++i) tuples.push_back(Tuple{{i, 0, 100 + i, i}});
  // The limit is inclusive: 22 bits fit a limit of 22 and the index stays compact, while 21 is one
  // too few and gives arrays although compact was asked for. The contents must be the same either
  // way.
  for (std::uint64_t limit : {21, 22}) {
    SCOPED_TRACE(limit);
    const TripleIndex index = TripleIndex::from_tuples(tuples, {"L"}, BuildOptions{true, limit});
    EXPECT_EQ(index.is_compact(), limit == 22);
    EXPECT_EQ(tuples_of(index), tuples);
  }
}

TEST(TripleIndexBuild, LargeInputsInAnyOrderSortExactly) {
  struct Case {
    const char* name;
    std::uint32_t node_range;  // 0: the full 32 bits
    std::uint32_t labels;
    bool by_edge;  // tuples handed over in edge-id order
  };
  // The value widths set the cases apart. Node ids below 500 need 9 bits, three labels 2 and edge
  // ids below 3000 need 12, so a whole tuple takes 9 + 2 + 9 + 12 = 32 bits. With full 32-bit node
  // ids and 1000 labels, source, label and target alone take 32 + 10 + 32 = 74.
  const Case cases[] = {
      {"narrow ids in edge order", 500, 3, true},
      {"narrow ids shuffled", 500, 3, false},
      {"ids too wide to pack into 64 bits", 0, 1000, false},
      {"one label, many digits per node id", 1u << 22, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::vector<Tuple> tuples;
    for (std::uint32_t e = 0; e < 3000; ++e) {
      // A range of 0 stands for all 32 bits and must not reach the modulus, which would divide by
      // zero.
      const auto node = [&]() -> std::uint32_t { return c.node_range == 0 ? rng() : rng() % c.node_range; };
      Tuple t{{node(), static_cast<std::uint32_t>(rng() % c.labels), node(), e}};
      // Every seventh tuple after the first copies source, label and target from the one before it
      // but keeps its own edge id. Such parallel edges are ordered by the last column alone, so a
      // sort that stops at the third column fails here once the input is shuffled.
      if (e % 7 == 0 && !tuples.empty()) t = Tuple{{tuples.back().c[0], tuples.back().c[1], tuples.back().c[2], e}};
      tuples.push_back(t);
    }
    if (!c.by_edge) std::shuffle(tuples.begin(), tuples.end(), rng);
    const TripleIndex array = build(tuples, false);
    for (int k = 0; k < 6; ++k) {
      std::vector<Tuple> want;
      for (const Tuple& t : tuples) want.push_back(permute(t, k));
      EXPECT_EQ(array.arrays()[static_cast<std::size_t>(k)], sorted(want)) << kOrders[static_cast<std::size_t>(k)].name;
    }
    const TripleIndex compact = build(tuples, true);
    EXPECT_EQ(tuples_of(compact), sorted(tuples));
    // There is one stored edge id per tuple, so parallel edges that share a source, label and
    // target must not be collapsed into one id.
    EXPECT_EQ(compact.compact().leaf_eids().size(), tuples.size());
  }
}

// An empty index must still accept an iterator. A leap then finds no value, and the size estimate
// is the "no estimate" constant, not zero.
TEST(TripleIndexBuild, EmptyAndSingleTupleIndexes) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    const TripleIndex empty = build({}, compact);
    EXPECT_EQ(empty.tuple_count(), 0u);
    EXPECT_TRUE(tuples_of(empty).empty());
    LtjIterator it = LtjIterator::make(all_vars(), empty);
    EXPECT_EQ(it.leap(SpoPos::S, 0), std::nullopt);
    EXPECT_EQ(it.subtree_size(SpoPos::S), runtime::ltj::kNoEstimate);

    // The only tuple has node ids 7 and 9 and edge id 3, so ids need be neither dense nor start at
    // zero.
    const TripleIndex one = build({Tuple{{7, 0, 9, 3}}}, compact);
    EXPECT_EQ(tuples_of(one), (std::vector<Tuple>{Tuple{{7, 0, 9, 3}}}));
  }
}

TEST(TripleIndexRanges, RangeForKeyAndAllValues) {
  // Column 1 holds 3 3 5 5 5 9.
  std::vector<Tuple> v;
  // The column has to be in ascending order, which both helpers are tested on here.
  for (std::uint32_t x : {3, 3, 5, 5, 5, 9}) v.push_back(Tuple{{0, x, 0, 0}});
  struct Case {
    std::size_t lo, hi;
    std::uint32_t key;
    std::pair<std::size_t, std::size_t> want;
  };
  // Ranges are half-open, and an absent key gives an empty range at the place where it would be
  // inserted: 4 falls between the 3s and the 5s, hence {2, 2}, and 10 lies past the end, hence {6,
  // 6}. The result stays inside lo and hi, so searching for 5 from position 3 gives {3, 5} and not
  // {2, 5}.
  const Case cases[] = {
      {0, 6, 5, {2, 5}}, {0, 6, 3, {0, 2}}, {0, 6, 9, {5, 6}}, {0, 6, 4, {2, 2}},
      {0, 6, 10, {6, 6}}, {0, 6, 0, {0, 0}}, {3, 6, 5, {3, 5}}, {4, 4, 5, {4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(range_for_key(v, c.lo, c.hi, 1, c.key), c.want);
  }
  EXPECT_EQ(all_values(v, 0, 6, 1), (std::vector<std::uint32_t>{3, 5, 9}));
  // Positions 1 to 3 hold 3 5 5, so each value is listed once. In the next check the start lies
  // past the end, which gives an empty list and no error.
  EXPECT_EQ(all_values(v, 1, 4, 1), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_TRUE(all_values(v, 4, 2, 1).empty());
}

// The result is an index into the six orderings, chosen so that the fixed columns come first and
// the queried one next. With P fixed and O queried that is 2, the order label, target, source;
// with P fixed and S queried it is 3, label, source, target.
TEST(TripleIndexOrders, ChooseOrder) {
  using enum SpoPos;
  struct Case {
    std::vector<SpoPos> fixed;
    SpoPos querying;
    int want;
  };
  const std::vector<Case> cases = {
      {{}, S, 0},     {{}, P, 2},     {{}, O, 4},
      {{S}, P, 0},    {{S}, O, 1},    {{P}, O, 2},    {{P}, S, 3},    {{O}, S, 4},    {{O}, P, 5},
      {{S, P}, O, 0}, {{S, O}, P, 1}, {{P, O}, S, 2}, {{P, S}, O, 3}, {{O, S}, P, 4}, {{O, P}, S, 5},
      // Two fixed decide alone; a third is ignored.
      {{P, S}, P, 3}, {{O, P}, O, 5}, {{S, O, P}, S, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_order(c.fixed, c.querying), c.want);

  struct Bad {
    std::vector<SpoPos> fixed;
    SpoPos querying;
    const char* message;
  };
  // A column cannot be both fixed and queried when it is the only fixed one, nor can the first two
  // fixed columns be the same. The texts are compared in full, so rewording a message in the
  // function breaks this test.
  const std::vector<Bad> bad = {
      {{S}, S, "internal error: entered unreachable code: fixed=S querying=S"},
      {{O}, O, "internal error: entered unreachable code: fixed=O querying=O"},
      {{P, P}, S, "internal error: entered unreachable code: f0=P f1=P"},
  };
  for (const Bad& b : bad) {
    try {
      choose_order(b.fixed, b.querying);
      // Reached only when nothing was thrown. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << b.message;
    } catch (const util::FatalError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

// ---- The any-direction variant merged from the main index ----

// A graph of `nodes` nodes and `edges` random edges: loops, parallel edges, both directions
// between a pair, undirected edges, and zero to three of the labels A, B, C each.
std::string random_graph(std::uint32_t seed, int nodes, int edges) {
  // The generator is seeded by the argument, so a seed names the same graph on each run. The
  // number of nodes must not be zero when edges are asked for, as it is used as a modulus.
  std::mt19937 rng(seed);
  std::string doc = R"({"nodes":[)";
  for (int i = 0; i < nodes; ++i) {
    doc += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","labels":[]})";
  }
  doc += R"(],"edges":[)";
  for (int i = 0; i < edges; ++i) {
    const int s = static_cast<int>(rng() % static_cast<unsigned>(nodes));
    // One edge in eight is a loop.
    const int t = rng() % 8 == 0 ? s : static_cast<int>(rng() % static_cast<unsigned>(nodes));
    std::string labels;
    for (const char* l : {"A", "B", "C"}) {
      // Each label is taken with a chance of one in three, so about 8 of 27 edges end up with none
      // and exercise the empty label.
      if (rng() % 3 == 0) labels += std::string(labels.empty() ? "" : ",") + "\"" + l + "\"";
    }
    doc += std::string(i ? "," : "") + R"({"id":"e)" + std::to_string(i) + R"(","labels":[)" + labels +
           R"(],"endpoints":["n)" + std::to_string(s) + R"(","n)" + std::to_string(t) +
           R"("],"directionality":")" + (rng() % 5 == 0 ? "~~" : "->") + "\"}";
  }
  return doc + "]}";
}

void expect_same_index(const TripleIndex& merged, const TripleIndex& built) {
  EXPECT_TRUE(merged.any_direction());
  // A mismatch here returns from this helper only, not from the calling test. It has to come
  // first, because the branch below reads both indexes through the accessor of one representation.
  ASSERT_EQ(merged.is_compact(), built.is_compact());
  if (built.is_compact()) {
    EXPECT_TRUE(merged.compact() == built.compact());
  } else {
    EXPECT_EQ(merged.arrays(), built.arrays());
  }
  EXPECT_EQ(merged.labels(), built.labels());
  EXPECT_EQ(merged.tuple_count(), built.tuple_count());
  EXPECT_EQ(tuples_of(merged), tuples_of(built));
  EXPECT_EQ(merged.built_deleted(), built.built_deleted());
  EXPECT_EQ(merged.built_edge_count(), built.built_edge_count());
}

// The merge sees only the main index, while the reference build goes over the graph's edges again
// with the reversals included. The two must agree in their stored form and not just in the tuples
// they yield.
TEST(AnyDirectionMerge, EqualsTheBuildOverTheEdgesFieldForField) {
  struct Case {
    std::string name;
    std::string doc;
  };
  const std::string two =
      R"({"nodes":[{"id":"n0","labels":[]},{"id":"n1","labels":[]},{"id":"n2","labels":[]}],"edges":)";
  std::vector<Case> cases = {
      {"every edge kind", kGraph},
      {"no edge", two + "[]}"},
      {"both directions between a pair, parallel both ways",
       two + R"([{"id":"a","labels":["R"],"endpoints":["n0","n1"],"directionality":"->"},
                 {"id":"b","labels":["R"],"endpoints":["n1","n0"],"directionality":"->"},
                 {"id":"c","labels":["R"],"endpoints":["n1","n0"],"directionality":"->"},
                 {"id":"d","labels":["R"],"endpoints":["n0","n1"],"directionality":"~~"}]})"},
      {"only undirected edges and loops",
       two + R"([{"id":"a","labels":["U"],"endpoints":["n0","n2"],"directionality":"~~"},
                 {"id":"b","labels":[],"endpoints":["n1","n1"],"directionality":"~~"},
                 {"id":"c","labels":["U"],"endpoints":["n2","n2"],"directionality":"->"}]})"},
      {"one directed edge", two + R"([{"id":"a","labels":["R"],"endpoints":["n2","n0"],"directionality":"->"}])" + "}"},
  };
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const int n = static_cast<int>(seed);
    // Seed 1 gives 10 nodes and 40 edges, seed 6 gives 45 nodes and 240 edges.
    cases.push_back({"random " + std::to_string(seed), random_graph(seed, 3 + 7 * n, 40 * n)});
  }
  for (const Case& c : cases) {
    for (bool compact : {true, false}) {
      for (bool pending : {false, true}) {
        SCOPED_TRACE(c.name + (compact ? " compact" : " array") + (pending ? " with pending changes" : ""));
        TestGraph g = TestGraph::from_json(c.doc);
        // The edits need a graph with at least two edges, so the cases with none or one run
        // unchanged in this round too. The inserted edges are a directed one, which gains a
        // reversal, and an undirected loop under a label the graph did not have, which gains none.
        if (pending && g.edges_directed().size() + g.edges_undirected().size() > 1) {
          g.delete_edge(0);
          g.insert_edge(1, 0, true, LabelSet{"R"}, {});
          g.insert_edge(0, 0, false, LabelSet{"New"}, {});
        }
        const TripleIndex main = TripleIndex::from_graph_with(g, false, BuildOptions{compact});
        const std::optional<TripleIndex> merged = TripleIndex::with_reversals(main);
        ASSERT_TRUE(merged.has_value());
        // The reference build is handed the main index's label list so that both sides use the
        // same label ids.
        const TripleIndex built = TripleIndex::from_graph_with_labels(g, true, main.labels(), BuildOptions{compact});
        if (compact != built.is_compact()) continue;  // the build follows the session's choice
        expect_same_index(*merged, built);
        // An any-direction index is not merged again.
        EXPECT_FALSE(TripleIndex::with_reversals(*merged).has_value());
      }
    }
  }
}

// Node ids too sparse for a table and a target whose edges carry more labels than a short scan
// covers take the searching roads.
TEST(AnyDirectionMerge, SparseNodeIdsAndManyLabels) {
  std::mt19937 rng(7);
  std::vector<Tuple> tuples;
  std::uint32_t e = 0;
  for (int i = 0; i < 400; ++i) {
    // Sources are multiples of 1000 up to 49000, and about a third of them are moved up by 900000,
    // so at most a hundred different sources are spread over a range of nearly a million.
    const std::uint32_t s = 1000 * (rng() % 50) + (rng() % 3 == 0 ? 900000 : 0);
    const std::uint32_t t = i % 10 == 0 ? s : 1000 * (rng() % 50);
    tuples.push_back(Tuple{{s, static_cast<std::uint32_t>(rng() % 40), t, e++}});
  }
  // Forty labels into one target.
  for (std::uint32_t l = 0; l < 40; ++l) tuples.push_back(Tuple{{7000, l, 3000, e++}});
  // Builds the expected any-direction tuples by hand: the original ones plus each non-loop with
  // source and target exchanged, under the same label and edge id. A reversed loop would equal
  // itself and be entered twice, so loops are left out.
  std::vector<Tuple> both = tuples;
  for (const Tuple& t : tuples) {
    if (t.c[0] != t.c[2]) both.push_back(Tuple{{t.c[2], t.c[1], t.c[0], t.c[3]}});
  }
  for (bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compact" : "array");
    const TripleIndex main = build(tuples, compact);
    const std::optional<TripleIndex> merged = TripleIndex::with_reversals(main);
    ASSERT_TRUE(merged.has_value());
    expect_same_index(*merged, build(both, compact));
  }
}

// Tries that do not describe one set of tuples (a damaged but well-formed file could hold
// them) are refused or merged into whatever they hold, never read out of bounds.
TEST(AnyDirectionMerge, TriesOfDifferentGraphsAreReadWithinBounds) {
  const TripleIndex a =
      TripleIndex::from_graph_with(TestGraph::from_json(random_graph(3, 20, 120)), false, BuildOptions{true});
  const TripleIndex b =
      TripleIndex::from_graph_with(TestGraph::from_json(random_graph(4, 60, 30)), false, BuildOptions{true});
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(kOrders[static_cast<std::size_t>(k)].name);
    // A fresh copy in each round, so that exactly one of the six tries comes from the other graph.
    // The graphs differ in both node and edge counts, 20 and 120 against 60 and 30, so positions
    // valid in one need not exist in the other. The results are dropped because any outcome that
    // returns is accepted.
    std::array<runtime::ltj::CompactTrie, 6> tries = a.compact().tries();
    tries[static_cast<std::size_t>(k)] = b.compact().trie(k);
    const runtime::ltj::CompactTripleIndex mixed = runtime::ltj::CompactTripleIndex::from_parts(
        tries, a.compact().leaf_offsets(), a.compact().leaf_eids(), a.compact().raw_len());
    (void)runtime::ltj::CompactTripleIndex::with_reversals(mixed);
  }
  // The edge ids of another graph: more leaves than ids.
  const runtime::ltj::CompactTripleIndex fewer = runtime::ltj::CompactTripleIndex::from_parts(
      a.compact().tries(), b.compact().leaf_offsets(), b.compact().leaf_eids(), b.compact().raw_len());
  (void)runtime::ltj::CompactTripleIndex::with_reversals(fewer);
  (void)fewer.reversed_eids();
  // Here only the target-first trie is foreign, the one whose leaves the reversed map is built
  // for.
  std::array<runtime::ltj::CompactTrie, 6> swapped = a.compact().tries();
  swapped[5] = b.compact().trie(5);
  (void)runtime::ltj::CompactTripleIndex::from_parts(swapped, a.compact().leaf_offsets(), a.compact().leaf_eids(),
                                                     a.compact().raw_len())
      .reversed_eids();
}

// The edge ids read at the OPS trie's leaves through the map are those kept at the SPO leaf of
// the same combination: one id, several (parallel edges) or a self-loop's.
TEST(ReversedEids, EachLeafOfTheTargetOrderingHoldsTheIdsOfItsCombination) {
  // Among the 3000 rounds, every 50th makes a loop and every 7th enters its combination twice
  // under two edge ids, which gives 3429 tuples. Random repeats may add further parallel edges.
  std::mt19937 rng(11);
  std::vector<Tuple> tuples;
  std::uint32_t e = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t s = rng() % 200, p = rng() % 3;
    const std::uint32_t o = i % 50 == 0 ? s : rng() % 200;
    tuples.push_back(Tuple{{s, p, o, e++}});
    if (i % 7 == 0) tuples.push_back(Tuple{{s, p, o, e++}});
  }
  const TripleIndex index = build(tuples, true);
  const runtime::ltj::CompactTripleIndex& c = index.compact();
  const std::optional<runtime::ltj::ReversedEids> map = c.reversed_eids();
  ASSERT_TRUE(map.has_value());
  const runtime::ltj::CompactTrie& ops = c.trie(5);
  std::uint64_t leaves = 0;
  // Walks the trie level by level: target, then label, then source. child_start gives the position
  // where a value's children begin, and block_end the end of the sibling block beginning there.
  // Positions index one shared value sequence, so z is both where the source is read and the leaf
  // position handed to the map.
  for (std::uint64_t x = 0; x < ops.block_end(0); ++x) {
    const std::uint32_t o = ops.values().get(x);
    for (std::uint64_t y = ops.child_start(x); y < ops.block_end(ops.child_start(x)); ++y) {
      const std::uint32_t p = ops.values().get(y);
      for (std::uint64_t z = ops.child_start(y); z < ops.block_end(ops.child_start(y)); ++z) {
        const std::uint32_t s = ops.values().get(z);
        const std::span<const std::uint32_t> got = c.eids_at_reversed(*map, z);
        const std::span<const std::uint32_t> want = c.eids_for(s, p, o);
        // Without this check two empty spans would compare as equal, and a lookup that found
        // nothing on either side would pass.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(std::ranges::equal(got, want)) << s << " " << p << " " << o;
        ++leaves;
      }
    }
  }
  // The offsets hold one entry more than there are leaves, as each leaf's ids run from its own
  // offset to the next. The equality also shows that the walk reached every combination, since
  // both orderings have one leaf per distinct source, label and target.
  EXPECT_EQ(leaves + 1, c.leaf_offsets().size());
  // A position outside the leaves holds nothing.
  EXPECT_TRUE(c.eids_at_reversed(*map, 0).empty());
  // Position 0 belongs to the first level, above the leaves, and the size is one past the last
  // leaf, so the two checks cover both sides of the valid range.
  EXPECT_TRUE(c.eids_at_reversed(*map, ops.values().size()).empty());
}

}  // namespace
}  // namespace torvel::testing
