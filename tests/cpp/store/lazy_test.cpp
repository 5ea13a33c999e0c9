/*
 * Runs LazyGraphStore against real database files, each in a temporary directory made for the
 * test. The StoreTest cases share one small graph, saved and opened anew before each test, and
 * check first what the file holds and then how pending inserts, deletes, label changes and
 * property changes in the overlay alter the answers. Rollbacks and savepoints are checked by
 * comparing state and the next ids handed out. The remaining tests build their own files: they
 * cover opening, creating and upgrading a database, and then hand-written records with repeated
 * keys or string ids beyond the table. Expected ids follow document order, so e5 is edge 5.
 */
#include "store/lazy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "model/value_print.h"
#include "store/lazy_fixture.h"

namespace torvel::store {
namespace {

using testing::RawFile;
using testing::RawRecord;
using testing::TempDir;
using util::IoErrorKind;
using Ids = std::vector<std::uint32_t>;

LabelSet L(std::string name) { return LabelSet{name}; }
// The names of a, then those of b.
LabelSet And(const LabelSet& a, const LabelSet& b) {
  // The set is iterated as string views, so each name of b is built into an owned string before
  // LabelSet::of gets the joined list. No caller here passes two sets that share a name.
  std::vector<std::string> names = a.names();
  for (std::string_view n : b) names.emplace_back(n);
  return LabelSet::of(names);
}

// Stored adjacency of this graph:
//   out: n0 [e0], n1 [e5], n3 [e2]      in: n0 [e5], n1 [e0], n3 [e2]
//   undirected: n0 [e4], n1 [e1, e4], n2 [e1, e3, e3]
constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "n0", "labels": ["A", "B"], "props": {"x": 1, "s": "str"}},
  {"id": "n1", "labels": ["A"], "props": {"x": 2}},
  {"id": "n2", "labels": []},
  {"id": "n3", "labels": ["C"]}],
 "edges": [
  {"id": "e0", "labels": ["E"], "endpoints": ["n0", "n1"], "directionality": "->", "props": {"w": 1}},
  {"id": "e1", "labels": ["U"], "endpoints": ["n1", "n2"], "directionality": "~~"},
  {"id": "e2", "labels": ["E"], "endpoints": ["n3", "n3"], "directionality": "->"},
  {"id": "e3", "labels": ["U"], "endpoints": ["n2", "n2"], "directionality": "~~"},
  {"id": "e4", "labels": ["E"], "endpoints": ["n0", "n1"], "directionality": "~~"},
  {"id": "e5", "labels": ["F"], "endpoints": ["n1", "n0"], "directionality": "->"}]})";

// Saves kGraph to a file of its own for each test and opens it, so changes made in one test cannot
// reach another. Stored nodes take ids 0 to 3 and stored edges 0 to 5, which is why the first
// added node is 4 and the first added edge is 6 throughout.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("g.gdb");
    testing::save_json_graph(kGraph, path_);
    store_.emplace(testing::open_store(path_));
  }
  LazyGraphStore& s() { return *store_; }

  // Declared before the store on purpose: members are destroyed in reverse order, so the store
  // goes first and the directory holding its file goes last.
  TempDir dir_;
  std::string path_;
  // Optional because the store can be built only after SetUp has written the file.
  std::optional<LazyGraphStore> store_;
};

PropertyMap props(std::initializer_list<std::pair<const char*, Value>> kv) {
  PropertyMap m;
  // A key given twice keeps its last value, the same rule the store follows for repeated stored
  // keys.
  for (auto& [k, v] : kv) m.insert_or_assign(k, v);
  return m;
}

TEST_F(StoreTest, ReadsTheStoredGraph) {
  EXPECT_EQ(s().node_count(), 4u);
  EXPECT_EQ(s().edge_count(), 6u);
  EXPECT_EQ(s().nodes(), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(s().edges_directed(), (Ids{0, 2, 5}));
  EXPECT_EQ(s().edges_undirected(), (Ids{1, 3, 4}));
  EXPECT_EQ(s().outgoing_edges(1), (Ids{5}));
  EXPECT_EQ(s().incoming_edges(1), (Ids{0}));
  // An undirected edge is listed at both of its ends: e4 joins n0 and n1 and so shows up here and
  // in the run of n0, whereas a directed edge is split between the outgoing and the incoming list.
  EXPECT_EQ(s().undirected_edges_of(1), (Ids{1, 4}));
  // Self-loops: directed once each way, stored undirected twice side by side.
  EXPECT_EQ(s().outgoing_edges(3), (Ids{2}));
  EXPECT_EQ(s().incoming_edges(3), (Ids{2}));
  EXPECT_EQ(s().undirected_edges_of(2), (Ids{1, 3, 3}));
  EXPECT_EQ(s().src(5), 1u);
  EXPECT_EQ(s().tgt(5), 0u);
  EXPECT_FALSE(s().is_directed(4));
  EXPECT_EQ(s().edge_path_value(4), PathValue::undirected_edge(4));
  EXPECT_EQ(s().edge_path_value(0), PathValue::directed_edge(0));
  EXPECT_EQ(s().node_labels(0), And(L("A"), L("B")));
  EXPECT_EQ(s().node_labels(2), LabelSet());
  EXPECT_EQ(s().edge_labels(5), L("F"));
  EXPECT_EQ(s().node_props(0), props({{"x", Value(1)}, {"s", Value("str")}}));
  EXPECT_EQ(s().edge_props(0), props({{"w", Value(1)}}));
  EXPECT_TRUE(s().node_props(3).empty());
  EXPECT_EQ(s().node_prop(0, "s"), Value("str"));
  EXPECT_EQ(s().node_prop(0, "nope"), std::nullopt);
  EXPECT_EQ(s().edge_prop(0, "w"), Value(1));
  EXPECT_EQ(s().node_name(3), "n3");
  EXPECT_EQ(s().edge_name(5), "e5");
  EXPECT_EQ(s().nodes_with_label("A"), (Ids{0, 1}));
  // Three edges carry E: e0 and e2 are directed, e4 is not. The two lookups divide them between
  // themselves with no overlap.
  EXPECT_EQ(s().directed_edges_with_label("E"), (Ids{0, 2}));
  EXPECT_EQ(s().undirected_edges_with_label("E"), (Ids{4}));
}

// Checks that the two arrays of a run match position by position. For n1 undirected, e1 leads to
// n2 and e4 to n0, giving edges {1, 4} and far {2, 0}: the order is that of the edges, not of the
// far ends. Node 1000 is not stored, yet it answers with an empty run, because a missing value is
// kept for the case of pending changes.
TEST_F(StoreTest, AdjacencyRunsPairEachEdgeWithItsFarEnd) {
  using D = LazyGraphStore::Direction;
  struct Case {
    NodeId n;
    D d;
    Ids edges, far;
  };
  for (const Case& c : std::vector<Case>{
           {1, D::Out, {5}, {0}},
           {1, D::In, {0}, {0}},
           {3, D::Out, {2}, {3}},
           {3, D::In, {2}, {3}},
           {1, D::Undirected, {1, 4}, {2, 0}},
           {2, D::Undirected, {1, 3, 3}, {1, 2, 2}},
           {2, D::Out, {}, {}},
           {1000, D::In, {}, {}},
       }) {
    auto run = s().adjacency_run(c.n, c.d);
    ASSERT_TRUE(run.has_value()) << c.n;
    EXPECT_EQ(Ids(run->edges.begin(), run->edges.end()), c.edges) << c.n;
    EXPECT_EQ(Ids(run->far.begin(), run->far.end()), c.far) << c.n;
  }
  // A pending change at the node: no view, the merged lists answer instead.
  s().insert_edge(1, 3, true, L("E"), {});
  EXPECT_FALSE(s().adjacency_run(1, D::Out).has_value());
  // The new edge runs from 1 to 3, so the outgoing run of node 0 is unaffected and its view stays
  // available.
  EXPECT_TRUE(s().adjacency_run(0, D::Out).has_value());
}

TEST_F(StoreTest, AdjacencyTableHoldsEveryNodesRun) {
  using D = LazyGraphStore::Direction;
  for (D d : {D::Out, D::In, D::Undirected}) {
    auto table = s().adjacency_table(d);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->edges.size(), table->far.size());
    // Its bound lies one past the greatest far end, which readers of the table use to skip
    // the test of each end against a column of the stored nodes.
    std::uint64_t bound = 0;
    // Widening to 64 bits before adding keeps the sum from wrapping at the greatest 32-bit id, and
    // a table without edges gives 0. In this graph the outgoing far ends are 1, 0 and 3, so the
    // bound is 4; the undirected ones reach 2, so it is 3.
    for (const NodeId w : table->far) bound = std::max(bound, std::uint64_t{w} + 1);
    EXPECT_EQ(table->far_bound, bound);
    // Goes far past the four stored nodes so that ids outside the table are compared as well; both
    // the run and the table must then come out empty.
    for (NodeId n = 0; n < 1001; ++n) {
      auto run = s().adjacency_run(n, d);
      ASSERT_TRUE(run.has_value()) << n;
      Ids edges, far;
      // The run of n lies between offsets n and n + 1, so both must exist before either is read.
      // An id whose second offset is missing counts as having no edges.
      if (std::size_t{n} + 1 < table->offsets.size()) {
        for (std::uint32_t i = table->offsets[n]; i < table->offsets[n + 1]; ++i) {
          edges.push_back(table->edges[i]);
          far.push_back(table->far[i]);
        }
      }
      EXPECT_EQ(Ids(run->edges.begin(), run->edges.end()), edges) << n;
      EXPECT_EQ(Ids(run->far.begin(), run->far.end()), far) << n;
    }
  }
  // A pending edge in one direction takes the table of that direction (and its reverse) away;
  // a deleted edge takes all of them.
  s().insert_edge(1, 3, true, L("E"), {});
  EXPECT_FALSE(s().adjacency_table(D::Out).has_value());
  EXPECT_FALSE(s().adjacency_table(D::In).has_value());
  EXPECT_TRUE(s().adjacency_table(D::Undirected).has_value());
  s().delete_edge(4);
  EXPECT_FALSE(s().adjacency_table(D::Undirected).has_value());
}

// Checks the variant in which every run is sorted by far end. In the case of n1, sorting the far
// ends {2, 0} to {0, 2} must turn the edges {1, 4} into {4, 1}; sorting one array alone would pair
// e1 with n0. The two entries of the self-loop e3 both remain in the run of n2.
TEST_F(StoreTest, AscendingTableOrdersEachRunByItsFarEnds) {
  using D = LazyGraphStore::Direction;
  struct Case {
    NodeId n;
    D d;
    Ids edges, far;
  };
  // n1's undirected run is stored [e1 -> n2, e4 -> n0]; each edge must move with its far end.
  for (const Case& c : std::vector<Case>{
           {1, D::Undirected, {4, 1}, {0, 2}},
           {2, D::Undirected, {1, 3, 3}, {1, 2, 2}},
           {0, D::Undirected, {4}, {1}},
           {1, D::Out, {5}, {0}},
           {3, D::In, {2}, {3}},
           {2, D::Out, {}, {}},
       }) {
    auto table = s().ascending_adjacency_table(c.d);
    ASSERT_TRUE(table.has_value());
    auto plain = s().adjacency_table(c.d);
    ASSERT_TRUE(plain.has_value());
    // Sorting happens within a run, so run boundaries and the greatest far end must equal those of
    // the plain table.
    EXPECT_EQ(Ids(table->offsets.begin(), table->offsets.end()), Ids(plain->offsets.begin(), plain->offsets.end()));
    EXPECT_EQ(table->far_bound, plain->far_bound);
    Ids edges, far;
    if (std::size_t{c.n} + 1 < table->offsets.size()) {
      for (std::uint32_t i = table->offsets[c.n]; i < table->offsets[c.n + 1]; ++i) {
        edges.push_back(table->edges[i]);
        far.push_back(table->far[i]);
      }
    }
    EXPECT_EQ(edges, c.edges) << c.n;
    EXPECT_EQ(far, c.far) << c.n;
  }
  // Absent exactly when the stored table is: a pending edge of the direction, a deleted edge.
  s().insert_edge(1, 3, true, L("E"), {});
  EXPECT_FALSE(s().ascending_adjacency_table(D::Out).has_value());
  EXPECT_FALSE(s().ascending_adjacency_table(D::In).has_value());
  EXPECT_TRUE(s().ascending_adjacency_table(D::Undirected).has_value());
  s().delete_edge(4);
  EXPECT_FALSE(s().ascending_adjacency_table(D::Undirected).has_value());
}

TEST_F(StoreTest, EnumerationOrdersAfterDeletes) {
  EXPECT_EQ(s().insert_node(L("N"), {}), 4u);
  EXPECT_EQ(s().insert_node(L("N"), {}), 5u);
  s().detach_delete_node(1);  // e0, e5 (directed) and e1, e4 (undirected)
  s().detach_delete_node(4);
  EXPECT_EQ(s().nodes(), (Ids{0, 2, 3, 5}));
  // Edges 0, 1, 4 and 5 are deleted by now, but numbering goes on from the six stored edges: the
  // new ones become 6, 7 and 8, and no deleted id is handed out again.
  EdgeId d = s().insert_edge(0, 3, true, L("E"), {});
  EdgeId u = s().insert_edge(3, 3, false, L("U"), {});
  EdgeId d2 = s().insert_edge(5, 0, true, L("E"), {});
  EXPECT_EQ((Ids{d, u, d2}), (Ids{6, 7, 8}));
  s().delete_edge(d);
  // Of the stored directed edges 0, 2 and 5, the first and last fell with node 1; of the added
  // ones, 6 was just deleted. That leaves 2 and 8, stored ids before added ids.
  EXPECT_EQ(s().edges_directed(), (Ids{2, 8}));
  EXPECT_EQ(s().edges_undirected(), (Ids{3, 7}));
  EXPECT_EQ(s().outgoing_edges(0), Ids{});
  EXPECT_EQ(s().incoming_edges(0), (Ids{8}));
  EXPECT_EQ(s().outgoing_edges(5), (Ids{8}));
  // The stored self-loop e3 keeps its two entries, while e1 has left the list because its other
  // end, node 1, was deleted.
  EXPECT_EQ(s().undirected_edges_of(2), (Ids{3, 3}));
  EXPECT_EQ(s().undirected_edges_of(3), (Ids{7}));  // an added self-loop once
  EXPECT_EQ(s().undirected_edges_of(1000), Ids{});
  // Deleted edges still answer their topology.
  EXPECT_EQ(s().src(d), 0u);
  EXPECT_EQ(s().tgt(d), 3u);
  EXPECT_TRUE(s().is_directed(d));
  EXPECT_EQ(s().edge_path_value(u), PathValue::undirected_edge(7));
  EXPECT_EQ(s().src(0), 0u);
  EXPECT_EQ(s().tgt(0), 1u);
  // ... and their content.
  EXPECT_EQ(s().node_labels(1), L("A"));
  EXPECT_EQ(s().node_prop(1, "x"), Value(2));
  // Edge ids 0 to 8 have been issued, so 9 is unknown. Asking for its source throws, unlike a
  // deleted edge, which still answers, and unlike an adjacency list of an unknown node, which is
  // empty.
  EXPECT_THROW(s().src(9), util::FatalError);
}

// Pins down the difference between no value and an empty list. No value means that the file does
// not know the label and no living node has gained it. An empty list means that the file knows the
// label but its carriers are gone. So "A" gives an empty list once nodes 0 and 1 are deleted,
// while "Z", gained by node 2 and lost with it, gives no value.
TEST_F(StoreTest, LabelLookupsAnswerAbsentOrEmpty) {
  struct Case {
    const char* what;
    std::function<void(LazyGraphStore&)> change;
    const char* label;
    std::optional<Ids> nodes;
  };
  const Case cases[] = {
      {"unknown label", [](LazyGraphStore&) {}, "Z", std::nullopt},
      {"unknown label, other nodes added", [](LazyGraphStore& g) { g.insert_node(L("Y"), {}); }, "Z", std::nullopt},
      {"added with the label", [](LazyGraphStore& g) { g.insert_node(L("Z"), {}); }, "Z", Ids{4}},
      {"added with a conjunction", [](LazyGraphStore& g) { g.insert_node(And(L("Y"), L("Z")), {}); }, "Z", Ids{4}},
      {"added without labels", [](LazyGraphStore& g) { g.insert_node(LabelSet(), {}); }, "Z", std::nullopt},
      {"every carrier deleted",
       [](LazyGraphStore& g) {
         g.detach_delete_node(0);
         g.detach_delete_node(1);
       },
       "A", Ids{}},
      {"only carrier lost it", [](LazyGraphStore& g) { g.remove_node_label(3, "C"); }, "C", Ids{}},
      {"stored node gained it", [](LazyGraphStore& g) { g.add_node_label(2, "Z"); }, "Z", Ids{2}},
      {"deleted node gained it",
       [](LazyGraphStore& g) {
         g.add_node_label(2, "Z");
         g.detach_delete_node(2);
       },
       "Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the stored graph again. The rollback also resets the id counter, which
    // is why every case that inserts a node can expect id 4.
    s().rollback_session();
    c.change(s());
    EXPECT_EQ(s().nodes_with_label(c.label), c.nodes);
  }
}

TEST_F(StoreTest, EdgeLabelLookupsSplitByDirection) {
  // Clean overlay: a label carried only by undirected edges is an empty directed answer.
  EXPECT_EQ(s().directed_edges_with_label("U"), Ids{});
  EXPECT_EQ(s().undirected_edges_with_label("U"), (Ids{1, 3}));
  EXPECT_EQ(s().directed_edges_with_label("Q"), std::nullopt);
  EXPECT_EQ(s().undirected_edges_with_label("Q"), std::nullopt);
  s().add_edge_label(0, "U");
  s().add_edge_label(4, "Q");
  s().remove_edge_label(3, "U");
  EdgeId added = s().insert_edge(2, 3, false, L("U"), {});
  // U was stored on e1 and e3, both undirected. Edge 0 gained it, edge 3 lost it and a new
  // undirected edge carries it, so the directed answer is {0} and the undirected one is edge 1
  // followed by the new edge.
  EXPECT_EQ(s().directed_edges_with_label("U"), (Ids{0}));
  EXPECT_EQ(s().undirected_edges_with_label("U"), (Ids{1, added}));
  EXPECT_EQ(s().undirected_edges_with_label("Q"), (Ids{4}));
  // Q exists just as a pending label on an undirected edge, so the directed side has no value at
  // all. Compare U above, which is known to the file and therefore gave an empty directed list.
  EXPECT_EQ(s().directed_edges_with_label("Q"), std::nullopt);
}

TEST_F(StoreTest, RelabelledStoredNodeAppearsOnce) {
  s().remove_node_label(0, "A");
  s().add_node_label(0, "A");
  s().add_node_label(3, "A");
  s().add_node_label(2, "A");
  // Node 0 is a stored carrier that lost and regained the label, so it must not be listed both as
  // stored and as gained. Nodes 3 and 2 gained it in that order, yet the answer ascends by id.
  EXPECT_EQ(s().nodes_with_label("A"), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(s().node_labels(0), And(L("A"), L("B")));
  s().remove_node_label(1, "A");
  EXPECT_EQ(s().nodes_with_label("A"), (Ids{0, 2, 3}));
}

TEST_F(StoreTest, LabelChangesOfStoredElements) {
  s().remove_node_label(0, "A");
  s().add_node_label(0, "C");
  EXPECT_EQ(s().node_labels(0), And(L("B"), L("C")));
  s().remove_node_label(1, "A");
  EXPECT_EQ(s().node_labels(1), LabelSet());
  // Node 3 already carries C, so adding it again must leave the set as it was.
  s().add_node_label(3, "C");
  EXPECT_EQ(s().node_labels(3), L("C"));
  s().add_edge_label(5, "G");
  EXPECT_EQ(s().edge_labels(5), And(L("F"), L("G")));
  // Added elements carry their own label set.
  NodeId n = s().insert_node(L("X"), {});
  s().add_node_label(n, "Y");
  s().remove_node_label(n, "X");
  EXPECT_EQ(s().node_labels(n), L("Y"));
}

TEST_F(StoreTest, PropertyChangesMerge) {
  // A replacement hides all stored properties, and later single changes apply on top of it. Node 0
  // is stored with x = 1 and s = "str"; after the replacement by y = 5 and the setting of x = 9 it
  // holds y and x, and s is gone.
  s().replace_node_props(0, props({{"y", Value(5)}}));
  s().set_node_prop(0, "x", Value(9));
  EXPECT_EQ(s().node_props(0), props({{"y", Value(5)}, {"x", Value(9)}}));
  EXPECT_EQ(s().node_prop(0, "s"), std::nullopt);  // hidden by the replacement
  s().remove_node_prop(0, "y");
  EXPECT_EQ(s().node_props(0), props({{"x", Value(9)}}));
  // Removing a stored property must hide the file's value without blocking a later set of the same
  // key, which brings it back with the new value.
  s().remove_node_prop(1, "x");
  EXPECT_EQ(s().node_prop(1, "x"), std::nullopt);
  EXPECT_TRUE(s().node_props(1).empty());
  s().set_node_prop(1, "x", Value("back"));
  EXPECT_EQ(s().node_prop(1, "x"), Value("back"));
  s().replace_node_props(2, {});
  s().set_node_prop(2, "only", Value(true));
  EXPECT_EQ(s().node_props(2), props({{"only", Value(true)}}));
  s().set_edge_prop(0, "w", Value(2.5));
  EXPECT_EQ(s().edge_prop(0, "w"), Value(2.5));
  // Changes to ids never issued are ignored.
  s().set_edge_prop(99, "w", Value(1));
  s().replace_node_props(99, props({{"a", Value(1)}}));
  NodeId n = s().insert_node(L("N"), props({{"k", Value(1)}}));
  s().set_node_prop(n, "k", Value(2));
  EXPECT_EQ(s().node_props(n), props({{"k", Value(2)}}));
  EXPECT_EQ(s().node_prop(n, "k"), Value(2));
}

TEST_F(StoreTest, NamesOfAddedElements) {
  // Nine inserts take ids 4 to 12, so 12 is the last added node. Names of added elements are
  // derived from the id; stored ones keep the name in the file.
  for (int i = 0; i < 9; ++i) s().insert_node(LabelSet(), {});
  EXPECT_EQ(s().node_name(12), "auto-n-12");
  EXPECT_EQ(s().edge_name(40), "auto-e-40");  // not tested for existence
  EXPECT_EQ(s().node_name(0), "n0");
  EXPECT_EQ(s().edge_name(0), "e0");
}

TEST_F(StoreTest, DeletingANodeWithASelfLoop) {
  auto refusal = s().delete_node_no_detach(3);
  ASSERT_FALSE(refusal.has_value());
  // The loop e2 is the only edge at node 3 but stands in both directed lists, so the refusal names
  // it twice. Node 2 below likewise reports e3 twice, from its undirected list.
  EXPECT_EQ(refusal.error(), (model::NodeDeleteRefusal{{2, 2}, 3}));  // outgoing, then incoming
  EXPECT_TRUE(s().is_node_alive(3));
  refusal = s().delete_node_no_detach(2);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().edges, (Ids{1, 3, 3}));
  s().detach_delete_node(3);
  EXPECT_FALSE(s().is_node_alive(3));
  {
    // The braces end this borrow before the deletions below write to the overlay. Edge 2 was met
    // twice while detaching but must be recorded as deleted once.
    auto o = s().overlay().borrow();
    EXPECT_EQ(o->deleted_edges().size(), 1u);
    EXPECT_TRUE(o->deleted_edges().contains(2));
  }
  // Once its edges are gone a node deletes without detaching.
  s().delete_edge(1);
  s().delete_edge(3);
  EXPECT_TRUE(s().delete_node_no_detach(2).has_value());
  EXPECT_FALSE(s().is_node_alive(2));
}

TEST_F(StoreTest, Liveness) {
  NodeId n = s().insert_node(LabelSet(), {});
  EXPECT_TRUE(s().is_node_alive(n));
  EXPECT_TRUE(s().is_node_alive(0));
  EXPECT_FALSE(s().is_node_alive(n + 1));
  s().detach_delete_node(n);
  EXPECT_FALSE(s().is_node_alive(n));
  s().set_node_prop(0, "x", Value(1));
  s().detach_delete_node(0);
  s().set_node_prop(0, "x", Value(2));  // recorded; the node stays deleted
  EXPECT_FALSE(s().is_node_alive(0));
  EXPECT_EQ(s().node_prop(0, "x"), Value(2));
  s().rollback_session();
  // The id of the node inserted at the start is given out again: a rollback discards the counter's
  // progress together with the changes, while a deletion does not.
  EXPECT_EQ(s().insert_node(LabelSet(), {}), 4u);
}

// Each case: the stored nodes' values of "k" (JSON, "-" for none) and whether the store finds
// them all integers, no two the same.
struct DistinctCase {
  std::vector<std::string> values;
  bool distinct;
};

// The answer is true when every stored node has the key, every value is an integer and no two are
// equal. One node without the key, or one float, string, boolean, list or null, makes it false.
// With no nodes at all nothing breaks the rule, so the empty case is true.
TEST(StoredIntsDistinct, IntegersOfTheirOwnAcrossEveryStoredNode) {
  const std::vector<DistinctCase> cases = {
      {{"0", "1", "2", "3"}, true},
      {{"3", "1", "2", "1"}, false},
      {{"5", "5"}, false},
      {{"0", "300", "299"}, true},
      {{"0", "300", "300"}, false},
      {{"-5", "5", "0"}, true},
      {{"-5", "5", "-5"}, false},
      {{"0", "1099511627776", "7"}, true},      // 2^40: too sparse for a bit per value
      {{"1099511627776", "7", "1099511627776"}, false},
      {{"0", "1", "-"}, false},
      {{"0", "1.5"}, false},
      {{"\"a\"", "\"b\""}, false},
      {{"0", "true"}, false},
      {{"0", "[1]"}, false},
      {{"0", "null"}, false},
      {{}, true},
  };
  for (const DistinctCase& c : cases) {
    std::string doc = R"({"nodes": [)";
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      if (i != 0) doc += ",";
      doc += R"({"id": "n)" + std::to_string(i) + R"(", "labels": ["P"], "props": {)";
      // A "-" leaves the property object empty, so the node exists but lacks the key.
      if (c.values[i] != "-") doc += R"("k": )" + c.values[i];
      doc += "}}";
    }
    doc += R"(], "edges": []})";
    TempDir dir;
    const std::string path = dir.file("g.gdb");
    testing::save_json_graph(doc, path);
    LazyGraphStore s = testing::open_store(path);
    std::string label;
    for (const std::string& v : c.values) label += v + " ";
    EXPECT_EQ(s.stored_node_ints_distinct("k"), c.distinct) << label;
    // Kept: asked again, the same.
    EXPECT_EQ(s.stored_node_ints_distinct("k"), c.distinct) << label;
    // A key no node holds.
    EXPECT_EQ(s.stored_node_ints_distinct("none"), c.values.empty()) << label;
    // Pending property changes decide some values: not known, whatever they set.
    if (!c.values.empty()) {
      // 2^50 equals no value in the table, so even a column that would stay distinct must answer
      // false: the pending change itself decides, not the value it sets.
      s.set_node_prop(0, "k", Value(std::int64_t{1} << 50));
      EXPECT_FALSE(s.stored_node_ints_distinct("k")) << label;
      s.rollback_session();
      EXPECT_EQ(s.stored_node_ints_distinct("k"), c.distinct) << label;
    }
  }
}

TEST_F(StoreTest, TripleIndexAndVectorHooks) {
  // The expected state when nothing is pending, checked at the start and again after the rollback.
  // A failing ASSERT in here leaves just the lambda, and the test continues after the call.
  auto fresh = [&] {
    auto m = s().edge_mutations();
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->inserted.empty());
    EXPECT_TRUE(m->deleted.empty());
    EXPECT_EQ(m->edge_count, 6u);
    auto key = s().index_sidecar_key();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->path, path_);
    EXPECT_EQ(key->node_count, 4u);
    EXPECT_EQ(key->edge_count, 6u);
    EXPECT_EQ(key->graph_id, s().graph_id());
    EXPECT_NE(s().graph_id(), 0u);
    EXPECT_FALSE(s().index_sidecar_bytes().has_value());
  };
  fresh();
  EXPECT_EQ(s().vectors("embedding"), nullptr);

  // Property and node label changes touch neither the node and edge counts nor any edge, so both
  // hooks keep answering.
  s().set_node_prop(0, "x", Value(5));
  s().add_node_label(0, "Z");
  EXPECT_TRUE(s().index_sidecar_key().has_value());
  EXPECT_TRUE(s().edge_mutations().has_value());

  // An added node takes away the sidecar key, but the edges are unchanged, so the edge mutations
  // remain available and empty.
  s().insert_node(LabelSet(), {});
  EXPECT_FALSE(s().index_sidecar_key().has_value());
  EXPECT_FALSE(s().index_sidecar_bytes().has_value());
  EXPECT_EQ(s().vectors("embedding"), nullptr);
  ASSERT_TRUE(s().edge_mutations().has_value());
  EXPECT_TRUE(s().edge_mutations()->inserted.empty());

  EdgeId kept = s().insert_edge(0, 1, false, L("E"), {});
  EdgeId gone = s().insert_edge(0, 1, true, L("E"), {});
  s().delete_edge(gone);
  s().delete_edge(2);
  auto m = s().edge_mutations();
  ASSERT_TRUE(m.has_value());
  // The second edge was inserted and deleted in the same session: it is listed as deleted and left
  // out of the inserted ones. The count of 8 is the six stored edges plus two added, with
  // deletions not subtracted, so it bounds the ids issued.
  EXPECT_EQ(m->inserted, (std::vector<model::InsertedEdge>{{kept, false}}));
  EXPECT_EQ(m->deleted, (util::FlatHashSet<EdgeId>{gone, 2}));
  EXPECT_EQ(m->edge_count, 8u);

  // A label change on a stored edge cannot be expressed as inserted or deleted edges, so no
  // mutation list is offered until the rollback.
  s().add_edge_label(1, "L");
  EXPECT_FALSE(s().edge_mutations().has_value());
  EXPECT_FALSE(s().index_sidecar_key().has_value());

  s().rollback_session();
  fresh();
}

// Two statements succeed, the third fails and goes back to its savepoint: the first two
// remain, and ids continue after them.
TEST_F(StoreTest, FailedStatementDiscardsOnlyItsOwnChanges) {
  // Wraps a body the way a statement runs: take a savepoint, make the changes, then either go back
  // to it or release it and keep them.
  auto statement = [&](const std::function<void()>& body, bool fails) {
    Savepoint sp = s().savepoint();
    body();
    if (fails) {
      s().rollback_to_savepoint(sp);
    } else {
      s().release_savepoint(sp);
    }
  };
  statement([&] {
    EXPECT_EQ(s().insert_node(L("A"), props({{"x", Value(10)}})), 4u);
    s().set_node_prop(0, "x", Value(100));
  }, false);
  statement([&] {
    EXPECT_EQ(s().insert_edge(4, 0, true, L("E"), {}), 6u);
    s().detach_delete_node(3);
    s().add_node_label(1, "B");
  }, false);
  const Ids nodes = s().nodes();
  const Ids directed = s().edges_directed();
  // Undoes work of both earlier statements as well as adding its own, such as deleting edge 6 and
  // overwriting x on node 0. Going back must restore those to the values the earlier statements
  // left, not to the ones in the file.
  statement([&] {
    s().insert_node(L("Z"), {});
    s().insert_node(L("Z"), {});
    s().insert_edge(5, 4, false, L("U"), {});
    s().set_node_prop(0, "x", Value(-1));
    s().replace_node_props(4, {});
    s().remove_node_label(1, "B");
    s().add_node_label(1, "Q");
    s().detach_delete_node(0);
    s().delete_edge(6);
  }, true);
  EXPECT_EQ(s().nodes(), nodes);
  EXPECT_EQ(s().nodes(), (Ids{0, 1, 2, 4}));
  EXPECT_EQ(s().edges_directed(), directed);
  EXPECT_EQ(s().node_prop(0, "x"), Value(100));
  EXPECT_EQ(s().node_prop(4, "x"), Value(10));
  EXPECT_EQ(s().node_labels(1), And(L("A"), L("B")));
  EXPECT_EQ(s().nodes_with_label("Z"), std::nullopt);
  EXPECT_EQ(s().outgoing_edges(4), (Ids{6}));
  EXPECT_EQ(s().undirected_edges_of(4), Ids{});
  // The failed statement had used node ids 5 and 6 and edge id 7. They are free again, so the next
  // node is 5 and the next edge 7.
  EXPECT_EQ(s().insert_node(LabelSet(), {}), 5u);
  EXPECT_EQ(s().insert_edge(5, 5, true, LabelSet(), {}), 7u);
}

TEST_F(StoreTest, ReadDuringAWriteBorrowIsAUsageError) {
  // While this guard lives, every read that must look at the overlay conflicts with it. The reads
  // throw, even for stored ids whose data the overlay does not change.
  auto guard = s().overlay().borrow_mut();
  EXPECT_THROW(s().nodes(), util::FatalError);
  EXPECT_THROW(s().src(0), util::FatalError);
  EXPECT_THROW(s().node_name(0), util::FatalError);
}

// ---- Opening ----

TEST(StoreOpen, OpenOrCreateWritesAnEmptyDatabase) {
  TempDir dir;
  const std::string path = dir.file("new.gdb");
  auto s = LazyGraphStore::open_or_create(path);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->node_count(), 0u);
  EXPECT_EQ(s->edge_count(), 0u);
  EXPECT_TRUE(s->nodes().empty());
  // Adjacency offsets number one more than the nodes, so an empty graph has the single offset 0.
  EXPECT_EQ(s->out_csr().offsets, Ids{0});
  EXPECT_EQ(s->undirected_csr().offsets, Ids{0});
  EXPECT_TRUE(s->node_label_index().empty());
  EXPECT_EQ(s->nodes_with_label("A"), std::nullopt);
  EXPECT_EQ(s->insert_node(L("A"), {}), 0u);
  EXPECT_EQ(s->node_name(0), "auto-n-0");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A second call opens what is there.
  EXPECT_TRUE(LazyGraphStore::open_or_create(path).has_value());
}

// The store is opened under the file's resolved name, which saves are given: absolute, with
// every symbolic link resolved.
TEST(StoreOpen, OpenOrCreateResolvesThePath) {
  TempDir dir;
  // The temporary directory may itself lie below a symbolic link, so the expected names are built
  // from its resolved path.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("db.gdb", dir.file("link.gdb").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.file("sublink").c_str()), 0);
  struct Case {
    std::string given;
    std::string opened;
  };
  // The order counts: the first case creates db.gdb, and the next two must reach that same file
  // through the link and through "..".
  const Case cases[] = {
      {dir.file("db.gdb"), real + "/db.gdb"},  // created here
      {dir.file("link.gdb"), real + "/db.gdb"},
      {dir.file("sub/../db.gdb"), real + "/db.gdb"},
      {dir.file("sublink/new.gdb"), real + "/sub/new.gdb"},  // created through a linked directory
  };
  for (const Case& c : cases) {
    auto s = LazyGraphStore::open_or_create(c.given);
    ASSERT_TRUE(s.has_value()) << c.given << ": " << s.error().message;
    EXPECT_EQ(s->path(), c.opened) << c.given;
  }
  // A link that leads nowhere is not followed into creating a file.
  ASSERT_EQ(::symlink("nowhere.gdb", dir.file("dangling.gdb").c_str()), 0);
  auto r = LazyGraphStore::open_or_create(dir.file("dangling.gdb"));
  ASSERT_FALSE(r.has_value());
  // Error 17 is EEXIST, which POSIX also prescribes for an exclusive create on a symbolic link
  // whose target is missing.
  EXPECT_EQ(r.error().message, "File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere.gdb")));
}

TEST(StoreOpen, OpenOrCreateLeavesNonDatabasesAlone) {
  TempDir dir;
  const std::string empty = dir.file("empty.gdb");
  testing::write_file(empty, {});
  auto r = LazyGraphStore::open_or_create(empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::filesystem::canonical(empty).string() + " is not a torvel database (an empty file)");
  // A refused file must keep its contents: the empty one is not turned into a database.
  EXPECT_TRUE(testing::read_file(empty).empty());
  const std::string sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  EXPECT_FALSE(LazyGraphStore::open_or_create(sub).has_value());
  EXPECT_FALSE(LazyGraphStore::open(dir.file("missing.gdb")).has_value());
}

TEST(StoreOpen, TraceLines) {
  TempDir dir;
  const std::string path = dir.file("t.gdb");
  testing::save_json_graph(kGraph, path);
  ::setenv("TORVEL_TRACE_OPEN", "", 1);
  ::testing::internal::CaptureStderr();
  auto s = LazyGraphStore::open(path);
  // The index lines come when the registry is first needed.
  if (s) s->secondary_indexes();
  // The captured output is taken back and the variable unset before the first assertion that can
  // end the test, so a failure does not leave either in force for later tests.
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TORVEL_TRACE_OPEN");
  ASSERT_TRUE(s.has_value());
  const std::regex want(
      "  pager open:           [0-9]+\\.[0-9]{3}s\n"
      "  string table load:    [0-9]+\\.[0-9]{3}s\n"
      "  topology \\+ indexes:   [0-9]+\\.[0-9]{3}s  \\(4 nodes, 6 edges\\)\n"
      "  catalog load:         [0-9]+\\.[0-9]{3}s\n"
      "  secondary index auto-build: [0-9]+\\.[0-9]{3}s  \\([0-9]+ indexes\\)\n"
      "  secondary index DDL replay:  [0-9]+\\.[0-9]{3}s  \\([0-9]+ indexes total\\)\n");
  // The whole output must match, so a missing, extra or reordered line fails. Times and index
  // counts may vary; the node and edge counts may not.
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(LazyGraphStore::open(path).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A header that lost one of the three roots of the current layout is of the older layout: the
// records are scanned and the lists written again (upgrade_test.cpp covers the upgrade).
TEST(StoreOpen, OlderLayoutIsScannedAndUpgraded) {
  TempDir dir;
  const std::string path = dir.file("old.gdb");
  testing::save_json_graph(kGraph, path);
  {
    // The inner scope closes this pager before the store opens the changed file.
    auto p = pager::Pager::open_with_cache(path, 10).value();
    p.header().edge_topo_root = 0;
    p.write_header().value();
  }
  auto r = LazyGraphStore::open(path);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->node_count(), 4u);
  EXPECT_EQ(r->edge_count(), 6u);
  // Read through a fresh pager, so this shows that the rebuilt root reached the file and not just
  // the open store's memory.
  EXPECT_NE(pager::Pager::open_with_cache(path, 10).value().header().edge_topo_root, 0u);
}

// ---- Files the save never writes ----

// Strings: 0 A, 1 k, 2 r, 3 f, 4 the-name, 5 text
RawFile duplicate_keys_file() {
  RawFile f;
  f.strings = {"A", "k", "r", "f", "the-name", "text"};
  f.name_table = false;
  RawRecord n0;
  n0.name_id = 4;
  n0.labels = {0};
  // Key 1 appears twice with the values 1 and 2, and the nested record repeats key 3 with an
  // integer and then string 5. Reading must yield k = 2 and f = "text".
  n0.props = {{1, PropValue::integer(1)},
              {2, PropValue::record({{3, PropValue::integer(1)}, {3, PropValue::string(5)}})},
              {1, PropValue::integer(2)}};
  RawRecord n1;
  n1.name_id = 99;
  double nan;
  // A NaN with a marked payload, copied in by its bits, so that the reader can tell whether the
  // exact pattern survived.
  const std::uint64_t bits = 0x7ff8000000000123ull;
  std::memcpy(&nan, &bits, sizeof nan);
  n1.props = {{3, PropValue::floating(nan)}, {1, PropValue::floating(-0.0)}};
  f.nodes = {n0, n1};
  return f;
}

TEST(RawFiles, LastDuplicateKeyWinsAndNamesComeFromStrings) {
  TempDir dir;
  const std::string path = dir.file("dup.gdb");
  testing::write_raw_file(duplicate_keys_file(), path);
  LazyGraphStore s = testing::open_store(path);
  EXPECT_EQ(s.node_prop(0, "k"), Value(2));
  model::ValueRecord rec;
  rec.emplace("f", Value("text"));
  EXPECT_EQ(s.node_props(0), props({{"k", Value(2)}, {"r", Value(rec)}}));
  EXPECT_EQ(s.node_prop(0, "r"), Value(rec));
  EXPECT_EQ(s.node_name(0), "the-name");
  EXPECT_EQ(s.node_name(1), "");  // beyond the string table
  double f = s.node_prop(1, "f")->as_float();
  std::uint64_t bits;
  // A NaN compares unequal even to itself, so the bits are compared. Likewise -0.0 equals 0.0, so
  // the line below tests the sign bit.
  std::memcpy(&bits, &f, sizeof bits);
  EXPECT_EQ(bits, 0x7ff8000000000123ull);
  EXPECT_TRUE(std::signbit(s.node_props(1).at("k").as_float()));
}

// Opens a file in which three of four nodes refer to string 42 while the table has three strings.
// Opening succeeds and the intact node reads normally; each error appears when the broken part is
// needed. The try_ forms return it, and the plain forms throw ReadError.
TEST(RawFiles, DamagedRecordIsAnErrorOfTheReadThatNeedsIt) {
  RawFile f;
  f.strings = {"A", "k", "v"};
  f.names = {"good", "bad"};
  RawRecord good;
  good.labels = {0};
  good.props = {{1, PropValue::string(2)}};
  RawRecord bad_label;
  bad_label.name_id = 1;
  bad_label.labels = {0, 42};
  RawRecord bad_key;
  bad_key.props = {{1, PropValue::integer(1)}, {42, PropValue::integer(2)}};
  RawRecord bad_value;
  bad_value.props = {{1, PropValue::list({PropValue::string(42)})}};
  f.nodes = {good, bad_label, bad_key, bad_value};
  TempDir dir;
  const std::string path = dir.file("bad.gdb");
  testing::write_raw_file(f, path);
  LazyGraphStore s = testing::open_store(path);
  EXPECT_EQ(s.node_labels(0), L("A"));
  EXPECT_EQ(s.node_prop(0, "k"), Value("v"));
  auto labels = s.try_node_labels(1);
  ASSERT_FALSE(labels.has_value());
  EXPECT_EQ(labels.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(labels.error().message, "reading node 1: string id 42 is not in the string table (3 strings)");
  EXPECT_THROW(s.node_labels(1), ReadError);
  EXPECT_EQ(s.node_name(1), "bad");
  EXPECT_FALSE(s.try_node_props(2).has_value());
  // The value of "k" is intact here, but key 42 in the same record fails the read. In node 3 both
  // key and record resolve and the bad id sits inside a value, so it fails just when that value is
  // converted.
  EXPECT_FALSE(s.try_node_prop(2, "k").has_value());  // the whole record is checked
  EXPECT_THROW(s.node_props(3), ReadError);
  EXPECT_FALSE(s.try_node_prop(3, "k").has_value());
  EXPECT_TRUE(s.try_node_prop(3, "zz").has_value());  // not asked for: not converted
  // A replacement hides the damaged properties: the record is not read.
  s.replace_node_props(2, props({{"k", Value(1)}}));
  EXPECT_EQ(s.node_props(2), props({{"k", Value(1)}}));
}

TEST(RawFiles, UnloadableNameTableIsAnError) {
  RawFile f;
  f.strings = {"A"};
  f.names = {"n0"};
  f.nodes = {RawRecord{}};
  TempDir dir;
  const std::string path = dir.file("names.gdb");
  testing::write_raw_file(f, path);
  {
    // Point the name table at the node record page.
    auto p = pager::Pager::open_with_cache(path, 10).value();
    const std::uint32_t record_page = 3;  // after the string and name table pages
    // Confirms from the page's type byte that page 3 really holds node records before the name
    // table root is pointed at it; a change in page order would stop the test here.
    ASSERT_EQ(p.read_page(record_page).value()[0], static_cast<std::uint8_t>(pager::PageType::NodeData));
    p.header().name_table_root = write_u32_list(p, Ids{record_page}).value();
    p.write_header().value();
  }
  LazyGraphStore s = testing::open_store(path);
  auto name = s.try_node_name(0);
  ASSERT_FALSE(name.has_value());
  EXPECT_NE(name.error().message.find("loading the name table"), std::string::npos) << name.error().message;
  EXPECT_THROW(s.node_name(0), ReadError);  // tried again, failing again
  // The file stores one node, so id 5 gets a derived name and the broken table is not needed.
  EXPECT_EQ(s.node_name(5), "auto-n-5");
}

}  // namespace
}  // namespace torvel::store
