/*
 * Checks that a triple index refreshed with a delta answers as one built from the changed graph.
 * The tests share one path: build a base index from a small graph, change the graph through its
 * edit calls, then call refresh with the base and the changed graph. The base must be built before
 * the changes, since the delta is the difference between the two. Results are read back as whole
 * tuples, through the delta's inserted and deleted sets, or through an iterator that sees both
 * sides. The last tests cover the cases where refresh returns nothing.
 */
#include "runtime/ltj/delta.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/ltj/iterator.h"
#include "runtime/ltj/ltj_test_util.h"
#include "support/scoped_env.h"
#include "support/test_graph.h"

namespace torvel::testing {
namespace {

namespace delta = runtime::ltj::delta;

// Nodes a b c d; stored edges ab (R), bc (R), cd (S).
constexpr const char* kGraph = R"({"nodes":[{"id":"a","labels":[]},{"id":"b","labels":[]},
  {"id":"c","labels":[]},{"id":"d","labels":[]}],
  "edges":[{"id":"ab","labels":["R"],"endpoints":["a","b"],"directionality":"->"},
           {"id":"bc","labels":["R"],"endpoints":["b","c"],"directionality":"->"},
           {"id":"cd","labels":["S"],"endpoints":["c","d"],"directionality":"->"}]})";

LabelSet label(const char* l) { return LabelSet{l}; }

TripleIndex built(const TestGraph& g, bool compact, bool any_direction = false) {
  return TripleIndex::from_graph_with(g, any_direction, BuildOptions{compact});
}

TEST(Delta, IndexAfterChangesEqualsAFreshBuild) {
  // Every change below, refreshed over an index built before it, reads back as the index a
  // fresh build of the changed graph holds.
  struct Step {
    const char* what;
    void (*apply)(TestGraph&);
  };
  // The steps add up on one graph, so their order matters. By the time node 2 is detached, stored
  // edge 1 is already deleted; the detach then removes stored edge 2 and also the pending edge
  // 0->2 from the first step.
  const Step steps[] = {
      {"directed edge with two labels",
       [](TestGraph& g) { g.insert_edge(0, 2, true, LabelSet{"A", "B"}, {}); }},
      {"undirected edge and self-loop",
       [](TestGraph& g) {
         g.insert_edge(3, 0, false, label("U"), {});
         g.insert_edge(1, 1, false, label("U"), {});
       }},
      {"unlabelled edge below every key", [](TestGraph& g) { g.insert_edge(0, 0, true, LabelSet(), {}); }},
      {"stored edge deleted", [](TestGraph& g) { g.delete_edge(1); }},
      {"created then deleted", [](TestGraph& g) { g.delete_edge(g.insert_edge(0, 3, true, label("R"), {})); }},
      {"node detached", [](TestGraph& g) { g.detach_delete_node(2); }},
  };
  for (bool compact : {true, false}) {
    for (bool any : {false, true}) {
      TestGraph g = TestGraph::from_json(kGraph);
      const TripleIndex base = built(g, compact, any);
      for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << s.what << " compact=" << compact << " any=" << any);
        s.apply(g);
        // Each refresh starts from the original base, not from the previous result, so its delta
        // has to cover all the steps applied so far.
        std::optional<TripleIndex> r = delta::refresh(base, g, util::Switches::from_env());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->repr(), base.repr());  // shared, not copied
        const TripleIndex fresh = built(g, compact, any);
        // Label ids differ between the two; compare by name.
        auto named = [](const TripleIndex& ix) {
          std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t, std::uint32_t>> out;
          for (const Tuple& t : tuples_of(ix)) out.emplace_back(t.c[0], ix.labels()[t.c[1]], t.c[2], t.c[3]);
          // Sorting after the ids are replaced by names makes the order independent of how each
          // index numbered its labels.
          std::sort(out.begin(), out.end());
          return out;
        };
        EXPECT_EQ(named(*r), named(fresh));
      }
    }
  }
}

TEST(Delta, NewLabelsGetTheNextIdsAndKeepThem) {
  TestGraph g = TestGraph::from_json(kGraph);
  const TripleIndex base = built(g, true);
  ASSERT_EQ(base.labels(), (std::vector<std::string>{"R", "S"}));
  g.insert_edge(0, 1, true, LabelSet{"A", "B"}, {});
  std::optional<TripleIndex> first = delta::refresh(base, g, util::Switches::from_env());
  ASSERT_TRUE(first.has_value());
  // A and B sort before R, yet they are appended: the stored tuples refer to labels by id, so R
  // and S must stay 0 and 1.
  EXPECT_EQ(first->labels(), (std::vector<std::string>{"R", "S", "A", "B"}));
  // Two labels: two tuples in every ordering.
  for (const auto& v : first->delta().inserted) EXPECT_EQ(v.size(), 2u);
  g.insert_edge(1, 2, true, label("C"), {});
  // This refresh starts from an index that already has a delta. C becomes id 4 after A and B, and
  // the three tuples expected below are two for the A/B edge plus one for the C edge.
  std::optional<TripleIndex> second = delta::refresh(*first, g, util::Switches::from_env());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->labels(), (std::vector<std::string>{"R", "S", "A", "B", "C"}));
  EXPECT_EQ(second->label_id("A"), 2u);
  // The delta is replaced, holding every pending change since the build.
  EXPECT_EQ(second->delta().inserted[0].size(), 3u);
}

TEST(Delta, DeletedIdsLeaveOutWhatTheBuildAlreadyLeftOut) {
  TestGraph g = TestGraph::from_json(kGraph);
  g.delete_edge(0);
  const EdgeId early = g.insert_edge(2, 0, true, label("R"), {});
  const TripleIndex base = built(g, true);
  // Edge ids 0 to 3 had been handed out by the time of the build, so the count is 4 although edge
  // 0 was already deleted and only three edges remain.
  EXPECT_EQ(base.built_edge_count(), 4u);
  g.delete_edge(1);
  std::optional<TripleIndex> r = delta::refresh(base, g, util::Switches::from_env());
  ASSERT_TRUE(r.has_value());
  // Edge 0 is also missing from the graph, but the build never held it, so only edge 1 needs
  // hiding.
  EXPECT_EQ(r->delta().deleted.size(), 1u);
  EXPECT_TRUE(r->delta().deleted.contains(1));
  // The edge created before the build is in the representation, not added again.
  EXPECT_TRUE(r->delta().inserted[0].empty());
  EXPECT_EQ(tuples_of(*r), (std::vector<Tuple>{Tuple{{2, 0, 0, early}}, Tuple{{2, 1, 3, 2}}}));
}

TEST(Delta, DeletionHidesEdgeIdsNotKeys) {
  for (bool compact : {true, false}) {
    TestGraph g = TestGraph::from_json(kGraph);
    const TripleIndex base = built(g, compact);
    g.delete_edge(0);  // a -R-> b, the only edge out of a
    std::optional<TripleIndex> r = delta::refresh(base, g, util::Switches::from_env());
    ASSERT_TRUE(r.has_value());
    LtjIterator it = LtjIterator::make(TriplePattern(Term::constant(0), Term::var(0), Term::var(1)), *r);
    // Label 0 is still offered, and so is target 1 below it, although their only edge is gone. A
    // key found by leap or seek_all therefore doesn't prove that an edge exists; only the edge ids
    // at the end do.
    EXPECT_EQ(it.leap(SpoPos::P, 0), 0u);
    it.down(SpoPos::P, 0);
    EXPECT_EQ(it.seek_all(SpoPos::O), std::vector<std::uint32_t>{1});
    it.down(SpoPos::O, 1);
    EXPECT_TRUE(it.current_eids_all().empty());
  }
}

TEST(Delta, IteratorMergesBothSides) {
  for (bool compact : {true, false}) {
    SCOPED_TRACE(compact);
    TestGraph g = TestGraph::from_json(kGraph);
    const TripleIndex base = built(g, compact);
    const EdgeId ab2 = g.insert_edge(0, 1, true, label("R"), {});  // parallel to ab
    const EdgeId da = g.insert_edge(3, 0, true, label("R"), {});
    std::optional<TripleIndex> r = delta::refresh(base, g, util::Switches::from_env());
    ASSERT_TRUE(r.has_value());
    LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::constant(0), Term::var(1)), *r);
    // Sources 0 and 1 come from the stored edges ab and bc, and 3 from the inserted edge da.
    // Source 0 is also on the inserted side through ab2, but is listed once.
    EXPECT_EQ(it.seek_all(SpoPos::S), (std::vector<std::uint32_t>{0, 1, 3}));
    EXPECT_EQ(it.leap(SpoPos::S, 2), 3u);  // only the inserted side has it
    EXPECT_EQ(it.leap(SpoPos::S, 4), std::nullopt);
    it.down(SpoPos::S, 0);
    EXPECT_EQ(it.seek_all(SpoPos::O), std::vector<std::uint32_t>{1});
    it.down(SpoPos::O, 1);
    // The same triple has stored edge 0 and inserted edge ab2, and the ids of both sides come back
    // in one ascending list.
    EXPECT_EQ(it.current_eids_all(), (std::vector<std::uint32_t>{0, ab2}));
    // Two calls undo the bindings of O and S, so that S can be bound to 3, a source found only on
    // the inserted side.
    it.up();
    it.up();
    it.down(SpoPos::S, 3);
    it.down(SpoPos::O, 0);
    EXPECT_EQ(it.current_eids_all(), std::vector<std::uint32_t>{da});
  }
}

TEST(Delta, NoDeltaWhenItCannotBeMade) {
  struct Case {
    const char* env;  // TORVEL_DISABLE_LTJ_DELTA
    bool relabel;     // a stored edge's labels changed
    bool made;
  };
  // Only the value "1" turns the delta off; "true" and the empty string leave it on. In the last
  // case the switch is unset, and the changed label of stored edge 0 alone prevents a delta.
  const Case cases[] = {
      {nullptr, false, true}, {"1", false, false}, {"true", false, true}, {"", false, true}, {nullptr, true, false},
  };
  for (const Case& c : cases) {
    // Must be set before the refresh below, which reads the switches from the environment at that
    // point.
    ScopedEnv env("TORVEL_DISABLE_LTJ_DELTA", c.env);
    TestGraph g = TestGraph::from_json(kGraph);
    const TripleIndex base = built(g, true);
    g.insert_edge(0, 3, true, label("R"), {});
    if (c.relabel) g.add_edge_label(0, "X");
    EXPECT_EQ(delta::refresh(base, g, util::Switches::from_env()).has_value(), c.made) << (c.env ? c.env : "(unset)") << c.relabel;
  }
}

TEST(Delta, TupleLimitIsInclusive) {
  TestGraph g = TestGraph::from_json(kGraph);
  const TripleIndex base = built(g, true);
  // An undirected edge between two nodes gives two tuples.
  for (std::size_t i = 0; i < delta::kMaxTuples / 2; ++i) g.insert_edge(0, 1, false, label("U"), {});
  std::optional<TripleIndex> at_limit = delta::refresh(base, g, util::Switches::from_env());
  ASSERT_TRUE(at_limit.has_value());
  // The edges are all parallel, yet each keeps its own tuples because the edge id is part of a
  // tuple.
  EXPECT_EQ(at_limit->delta().inserted[0].size(), delta::kMaxTuples);
  // One directed edge with one label adds a single tuple, which takes the total to kMaxTuples + 1,
  // the smallest excess.
  g.insert_edge(2, 3, true, label("U"), {});
  EXPECT_FALSE(delta::refresh(base, g, util::Switches::from_env()).has_value());
}

}  // namespace
}  // namespace torvel::testing
