// The graph access contract, checked on the in-memory TestGraph that later components' tests
// stand on.
#include "model/graph_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "model/value_print.h"
#include "support/test_graph.h"

namespace torvel::model {
namespace {

using testing::TestGraph;
using model::LabelSet;
using Ids = std::vector<std::uint32_t>;

// Nodes 0 (A), 1 (A, B), 2 (none); edges 0: 0->1 R, 1: 1->2 R, 2: 2~~2 U, 3: 0~~2 (no label).
TestGraph small_graph() {
  return TestGraph::from_json(R"({"nodes":[
      {"id":"n0","labels":["A"],"props":{"x":1}},
      {"id":"n1","labels":["A","B"]},
      {"id":"n2","labels":[]}],
    "edges":[
      {"id":"e0","labels":["R"],"endpoints":["n0","n1"],"directionality":"->","props":{"w":2}},
      {"id":"e1","labels":["R"],"endpoints":["n1","n2"],"directionality":"->"},
      {"id":"e2","labels":["U"],"endpoints":["n2","n2"],"directionality":"~~"},
      {"id":"e3","labels":[],"endpoints":["n0","n2"],"directionality":"~~"}]})");
}

// A label lookup is absent, not empty, when the index for that kind of element lacks the name: U
// stands on an undirected edge, so the directed lookup for it gives nullopt. The edge mutations
// and the sidecar key both have a value while nothing is pending.
TEST(GraphAccessContract, NoPendingChangesAnswersFromTheStoredGraph) {
  TestGraph g = small_graph();
  EXPECT_EQ(g.nodes(), (Ids{0, 1, 2}));
  EXPECT_EQ(g.edges_directed(), (Ids{0, 1}));
  EXPECT_EQ(g.edges_undirected(), (Ids{2, 3}));
  EXPECT_EQ(g.nodes_with_label("A"), (Ids{0, 1}));
  EXPECT_EQ(g.nodes_with_label("Z"), std::nullopt);
  EXPECT_EQ(g.directed_edges_with_label("R"), (Ids{0, 1}));
  EXPECT_EQ(g.directed_edges_with_label("U"), std::nullopt);
  EXPECT_EQ(g.undirected_edges_with_label("U"), (Ids{2}));
  // The self-loop e2 is listed twice at its node, once for each end, and e3 follows.
  EXPECT_EQ(g.undirected_edges_of(2), (Ids{2, 2, 3}));
  EXPECT_EQ(g.outgoing_edges(0), (Ids{0}));
  EXPECT_EQ(g.incoming_edges(2), (Ids{1}));
  EXPECT_EQ(g.edge_path_value(0), PathValue::directed_edge(0));
  EXPECT_EQ(g.edge_path_value(2), PathValue::undirected_edge(2));
  EXPECT_EQ(g.node_labels(1), (LabelSet{"A", "B"}));
  EXPECT_EQ(g.node_labels(2), LabelSet());
  EXPECT_EQ(g.node_name(1), "n1");
  EXPECT_EQ(g.edge_name(3), "e3");
  EXPECT_TRUE(g.edge_mutations().has_value());
  ASSERT_TRUE(g.index_sidecar_key().has_value());
  EXPECT_EQ(g.index_sidecar_key()->edge_count, 4u);
}

TEST(GraphAccessContract, DetachDeleteKeepsContentReadable) {
  TestGraph g = small_graph();
  g.detach_delete_node(0);
  EXPECT_EQ(g.nodes(), (Ids{1, 2}));
  EXPECT_EQ(g.nodes_with_label("A"), (Ids{1}));
  // Edges 0 and 3 touch node 0 and go with it, which leaves edge 1 as the one directed edge.
  EXPECT_EQ(g.edges_directed(), (Ids{1}));
  EXPECT_EQ(g.incoming_edges(1), Ids{});
  EXPECT_EQ(g.undirected_edges_of(2), (Ids{2, 2}));
  EXPECT_FALSE(g.is_node_alive(0));
  EXPECT_EQ(g.node_labels(0), LabelSet{"A"});
  EXPECT_EQ(g.node_props(0).at("x"), Value(1));
  EXPECT_EQ(g.src(0), 0u);
  EXPECT_EQ(g.edge_props(0).at("w"), Value(2));
  auto m = g.edge_mutations();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->deleted.contains(0));
  EXPECT_TRUE(m->deleted.contains(3));
  // The count includes deleted edges, so it stays at 4 although two are gone. It bounds the edge
  // numbers and does not tell how many edges are alive.
  EXPECT_EQ(m->edge_count, 4u);
  EXPECT_FALSE(g.index_sidecar_key());
}

TEST(GraphAccessContract, CreatedElementsAndLabelLookupAnswers) {
  TestGraph g = small_graph();
  const NodeId n = g.insert_node(LabelSet{"Z"}, {});
  // New numbers continue after the stored ones. The stored nodes are 0 to 2, so the first created
  // node is 3, and its generated name carries that number.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(g.node_name(n), "auto-n-3");
  // Missing from the stored index, but a pending change contributes a node.
  EXPECT_EQ(g.nodes_with_label("Z"), (Ids{3}));
  // Known to the stored index, nothing left: present and empty.
  g.remove_node_label(0, "A");
  g.remove_node_label(1, "A");
  EXPECT_EQ(g.nodes_with_label("A"), Ids{});
  // Unknown everywhere with pending changes: still absent.
  EXPECT_EQ(g.nodes_with_label("Q"), std::nullopt);
  // A stored node gaining a label comes after the stored list, before created nodes.
  g.add_node_label(2, "B");
  g.add_node_label(3, "B");
  EXPECT_EQ(g.nodes_with_label("B"), (Ids{1, 2, 3}));

  const EdgeId e = g.insert_edge(3, 0, true, LabelSet{"R"}, {});
  EXPECT_EQ(e, 4u);
  EXPECT_EQ(g.edge_name(e), "auto-e-4");
  EXPECT_EQ(g.outgoing_edges(3), (Ids{4}));
  EXPECT_EQ(g.directed_edges_with_label("R"), (Ids{0, 1, 4}));
  // The two edge lookups stay apart with pending changes too: R is on three directed edges and
  // still absent among the undirected ones.
  EXPECT_EQ(g.undirected_edges_with_label("R"), std::nullopt);
  auto m = g.edge_mutations();
  ASSERT_TRUE(m);
  // Each entry pairs the edge number with the directed flag that was passed to insert_edge.
  EXPECT_EQ(m->inserted, (std::vector<InsertedEdge>{{4, true}}));
  EXPECT_EQ(m->edge_count, 5u);
  EXPECT_EQ(g.vectors("emb"), nullptr);
}

TEST(GraphAccessContract, StoredEdgeLabelChangeHidesTripleIndexState) {
  TestGraph g = small_graph();
  g.add_edge_label(0, "A");
  // Inserted and deleted edges leave this answer available, but a label change on a stored edge
  // withdraws it. A caller must not take the missing value for "no changes". The label lookup
  // below still answers and sees the new label.
  EXPECT_FALSE(g.edge_mutations());
  EXPECT_FALSE(g.index_sidecar_key());
  EXPECT_FALSE(g.index_sidecar_bytes());
  EXPECT_EQ(g.directed_edges_with_label("A"), (Ids{0}));
}

TEST(GraphAccessContract, DeleteNodeNoDetachRefusesWithIncidentEdges) {
  TestGraph g = small_graph();
  auto r = g.delete_node_no_detach(1);
  ASSERT_FALSE(r);
  // The outgoing edge 1 comes before the incoming edge 0, so the list is not sorted by number.
  EXPECT_EQ(r.error(), (NodeDeleteRefusal{{1, 0}, 1}));
  EXPECT_TRUE(g.is_node_alive(1));
  // Outgoing, then incoming, then undirected, each as listed there.
  auto loop = g.delete_node_no_detach(2);
  ASSERT_FALSE(loop);
  // Node 2 has no outgoing edge, so the list starts with the incoming edge 1, then has the
  // self-loop twice and edge 3.
  EXPECT_EQ(loop.error().edges, (Ids{1, 2, 2, 3}));
  // Edges 0 and 1 are all that touches node 1. Once both are deleted, the call refused above
  // succeeds.
  g.delete_edge(0);
  g.delete_edge(1);
  EXPECT_TRUE(g.delete_node_no_detach(1));
  EXPECT_FALSE(g.is_node_alive(1));
}

TEST(GraphAccessContract, RollbackRestartsCreationAtBaseCount) {
  TestGraph g = small_graph();
  g.insert_node(LabelSet(), {});
  g.insert_node(LabelSet(), {});
  g.set_node_prop(0, "x", Value(9));
  g.delete_edge(0);
  g.rollback_session();
  EXPECT_EQ(g.nodes(), (Ids{0, 1, 2}));
  EXPECT_EQ(g.node_props(0).at("x"), Value(1));
  EXPECT_EQ(g.edges_directed(), (Ids{0, 1}));
  // The two created nodes had taken 3 and 4, and after the rollback 3 is handed out again. A
  // number kept from before a rollback can therefore come to mean another element.
  EXPECT_EQ(g.insert_node(LabelSet(), {}), 3u);
}

TEST(GraphAccessContract, PropertyMutationsAndUnissuedIds) {
  TestGraph g = small_graph();
  g.set_edge_prop(1, "w", Value("x"));
  g.remove_node_prop(0, "x");
  PropertyMap repl;
  repl.emplace("only", Value(true));
  g.replace_node_props(1, repl);
  EXPECT_EQ(g.edge_props(1).at("w"), Value("x"));
  EXPECT_TRUE(g.node_props(0).empty());
  EXPECT_EQ(g.node_props(1), repl);
  // Ids never issued: mutations are ignored, the liveness test says no.
  g.set_node_prop(99, "x", Value(1));
  g.add_edge_label(99, "A");
  g.delete_edge(99);
  g.detach_delete_node(99);
  // Success means that no incident edge stood in the way, not that a node was removed.
  EXPECT_TRUE(g.delete_node_no_detach(99));
  EXPECT_FALSE(g.is_node_alive(99));
  EXPECT_EQ(g.nodes(), (Ids{0, 1, 2}));
}

}  // namespace
}  // namespace torvel::model
