/*
 * Applies inserts, deletes, property changes and label changes to MutationOverlay objects that
 * know only how many nodes and edges the base has, then checks what the accessors report. Small
 * tests pin single rules about ids, adjacency, labels and properties. The savepoint tests instead
 * flatten the whole overlay into text with dump, so that two states can be compared as strings,
 * and feed it with random_change from a seeded generator. A savepoint must be ended once, by
 * release or rollback_to, and an inner one ends before the outer one around it.
 */
#include "store/overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace torvel::store {
namespace {

LabelSet L(std::string_view name) { return LabelSet{name}; }

// An element's labels as text: the names in order, each followed by a comma.
std::string label_text(const LabelSet& labels) {
  std::string out;
  for (std::string_view name : labels) (out += name) += ',';
  return out;
}

// A key given twice keeps its last value, because insert_or_assign overwrites.
PropertyMap props(std::initializer_list<std::pair<const char*, Value>> kv) {
  PropertyMap m;
  for (auto& [k, v] : kv) m.insert_or_assign(k, v);
  return m;
}

// A canonical text of everything the overlay holds, for comparing two states.
std::string dump_props(const PropertyMap& m) {
  // Going through an ordered map makes the text depend on the contents alone, not on the iteration
  // order of the property map.
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : m) sorted[k] = model::to_string(v);
  std::string out = "{";
  for (const auto& [k, v] : sorted) out += k + ":" + v + ",";
  return out + "}";
}

// Added nodes, added edges, touched nodes and the edge lists are printed in the order the overlay
// holds them, so a change of order counts as a difference. Id sets and maps keyed by id are sorted
// first, since their iteration order carries no meaning. The discards counter is left out, so a
// rolled-back overlay can equal its earlier self although the counter moved.
std::string dump(const MutationOverlay& o) {
  std::string out = "base " + std::to_string(o.base_node_count()) + "/" + std::to_string(o.base_edge_count());
  out += "\nnodes";
  for (const auto& n : o.added_nodes()) out += " [" + label_text(n.labels) + " " + dump_props(n.props) + "]";
  out += "\nedges";
  for (const auto& e : o.added_edges()) {
    out += " [" + label_text(e.labels) + " " + dump_props(e.props) + " " + std::to_string(e.src) + (e.directed ? "->" : "~") +
           std::to_string(e.tgt) + "]";
  }
  out += "\ntouched";
  for (auto t : o.touched_nodes()) out += " " + std::to_string(t);
  auto ids = [](const IdSet& s) {
    std::vector<std::uint32_t> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    std::string r;
    for (auto x : v) r += " " + std::to_string(x);
    return r;
  };
  out += "\ndeleted nodes" + ids(o.deleted_nodes()) + "\ndeleted edges" + ids(o.deleted_edges());
  auto pmods = [](const auto& m) {
    std::map<std::uint32_t, std::string> sorted;
    for (const auto& [id, pm] : m) {
      std::map<std::string, std::string> ch;
      // A change without a value is a recorded removal and prints as "-". Removing a name and
      // never touching it therefore give different texts.
      for (const auto& [k, v] : pm.changes) ch[k] = v ? model::to_string(*v) : "-";
      std::string s = pm.cleared ? "cleared" : "";
      for (const auto& [k, v] : ch) s += " " + k + "=" + v;
      sorted[id] = s;
    }
    std::string r;
    for (const auto& [id, s] : sorted) r += " " + std::to_string(id) + "(" + s + ")";
    return r;
  };
  out += "\nnode props" + pmods(o.node_prop_mods()) + "\nedge props" + pmods(o.edge_prop_mods());
  // The added and removed names keep their stored order here, so adding A then C does not compare
  // equal to adding C then A.
  auto lmods = [](const auto& m) {
    std::map<std::uint32_t, std::string> sorted;
    for (const auto& [id, lm] : m) {
      std::string s = "+";
      for (const auto& a : lm.added) s += a + ",";
      s += " -";
      for (const auto& r : lm.removed) s += r + ",";
      sorted[id] = s;
    }
    std::string r;
    for (const auto& [id, s] : sorted) r += " " + std::to_string(id) + "(" + s + ")";
    return r;
  };
  out += "\nnode labels" + lmods(o.node_label_mods()) + "\nedge labels" + lmods(o.edge_label_mods());
  auto adj = [](const AdjacencyMap& m) {
    // Only the nodes are sorted; the edges of a node stay in list order. A node whose list has
    // become empty still prints its number and a colon, so an entry left behind by a rollback
    // shows up as a difference.
    std::map<std::uint32_t, std::vector<EdgeId>> sorted(m.begin(), m.end());
    std::string r;
    for (const auto& [n, es] : sorted) {
      r += " " + std::to_string(n) + ":";
      for (auto e : es) r += std::to_string(e) + ",";
    }
    return r;
  };
  out += "\nout" + adj(o.out_adjacency()) + "\nin" + adj(o.in_adjacency()) + "\nund" + adj(o.undirected_adjacency());
  return out;
}

TEST(MutationOverlay, IdsFollowTheBaseCounts) {
  MutationOverlay o(5, 0);
  // With five base nodes, ids 0 to 4 are taken and the first added node gets 5. Edges count
  // separately, so the first added edge gets 0.
  EXPECT_EQ(o.insert_node(LabelSet(), {}), 5u);
  EXPECT_EQ(o.insert_edge(5, 5, true, L("E"), {}), 0u);
  o.delete_edge(0);
  // Deleting edge 0 does not free its id: the next edge gets 1.
  EXPECT_EQ(o.insert_edge(0, 5, true, L("E"), {}), 1u);
  EXPECT_EQ(o.insert_node(LabelSet(), {}), 6u);
  // Inserting edges does not touch their endpoints. Node 0 is the source of the second edge and is
  // still absent; only the two inserted nodes are listed.
  EXPECT_EQ(o.touched_nodes(), (std::vector<NodeId>{5, 6}));
}

TEST(MutationOverlay, SelfLoopsInTheAdjacencyMaps) {
  MutationOverlay o(3, 10);
  // The base has ten edges, so the three ids are 10, 11 and 12.
  EdgeId u = o.insert_edge(1, 1, false, L("U"), {});
  EdgeId d = o.insert_edge(2, 2, true, L("D"), {});
  EdgeId x = o.insert_edge(0, 1, false, L("U"), {});
  // An undirected self-loop enters the list of its node once, which gives {10, 12} for node 1. The
  // saved adjacency differs: there such a loop appears twice at its node.
  EXPECT_EQ(o.undirected_adjacency().at(1), (std::vector<EdgeId>{u, x}));
  EXPECT_EQ(o.undirected_adjacency().at(0), (std::vector<EdgeId>{x}));
  // A directed self-loop has two roles at one node, so it stands once in the outgoing and once in
  // the incoming map.
  EXPECT_EQ(o.out_adjacency().at(2), (std::vector<EdgeId>{d}));
  EXPECT_EQ(o.in_adjacency().at(2), (std::vector<EdgeId>{d}));
}

TEST(MutationOverlay, ClearKeepsTheBaseCounts) {
  MutationOverlay o(3, 4);
  o.insert_node(L("A"), {});
  o.insert_edge(0, 1, true, L("E"), {});
  o.delete_node(1);
  o.set_prop(ElementKind::Node, 0, "x", Value(1));
  o.add_label(ElementKind::Edge, 2, "B");
  // Read after the five changes and just before the clear, so the later comparison measures the
  // clear alone.
  auto before = o.discards();
  o.clear(3, 4);
  EXPECT_TRUE(o.empty());
  // Equality with a freshly built overlay covers each list that dump prints, including maps that
  // might keep empty entries. The counter needs its own check below because dump does not show it.
  EXPECT_EQ(dump(o), dump(MutationOverlay(3, 4)));
  EXPECT_EQ(o.discards(), before + 1);
  // Node id 3 was given out before the clear and is given out again, as numbering restarts at the
  // base count.
  EXPECT_EQ(o.insert_node(LabelSet(), {}), 3u);
}

TEST(MutationOverlay, PropertyChangesByRange) {
  MutationOverlay o(2, 0);
  // Nodes 0 and 1 are stored, this one gets id 2, and 99 further down lies beyond both ranges. The
  // three ranges follow different rules.
  NodeId added = o.insert_node(L("A"), props({{"k", Value(1)}}));
  // Stored: a replacement clears, and a later set keeps it cleared.
  o.replace_props(ElementKind::Node, 0, props({{"a", Value(1)}}));
  o.set_prop(ElementKind::Node, 0, "b", Value(2));
  const PropMods& pm = o.node_prop_mods().at(0);
  EXPECT_TRUE(pm.cleared);
  // The two entries are "a" from the replacement and "b" from the later set. The cleared flag
  // tells a reader to ignore the base properties, so both parts are needed to work out the result.
  EXPECT_EQ(pm.changes.size(), 2u);
  // A removal of an absent name is recorded.
  o.remove_prop(ElementKind::Node, 1, "nope");
  ASSERT_TRUE(o.node_prop_mods().at(1).changes.contains("nope"));
  // The entry exists but holds no value. Code that reads the changes has to tell this removal from
  // a name with no entry, which means unchanged.
  EXPECT_FALSE(o.node_prop_mods().at(1).changes.at("nope").has_value());
  // Added: changed in place.
  o.set_prop(ElementKind::Node, added, "k", Value(2));
  o.remove_prop(ElementKind::Node, added, "missing");
  // The value is read from the node's own map at index 0, which is the id 2 less the two base
  // nodes.
  EXPECT_EQ(o.added_nodes()[0].props.at("k"), Value(2));
  // Beyond: ignored, but node changes still touch.
  o.set_prop(ElementKind::Node, 99, "x", Value(1));
  o.set_prop(ElementKind::Edge, 99, "x", Value(1));
  EXPECT_FALSE(o.node_prop_mods().contains(99));
  EXPECT_TRUE(o.edge_prop_mods().empty());
  // Node 99 is listed as touched although no property change was kept for it, so a touched id need
  // not belong to an existing node.
  EXPECT_EQ(o.touched_nodes().back(), 99u);
}

TEST(MutationOverlay, LabelChangesNeverHoldANameTwice) {
  MutationOverlay o(2, 2);
  o.add_label(ElementKind::Node, 0, "A");
  o.remove_label(ElementKind::Node, 0, "A");
  // The overlay knows the base only by its counts and cannot tell whether stored node 0 already
  // has "A". Removing the name just added therefore takes it out of the added list and also
  // records a removal.
  EXPECT_TRUE(o.node_label_mods().at(0).added.empty());
  EXPECT_EQ(o.node_label_mods().at(0).removed, (std::vector<std::string>{"A"}));
  o.add_label(ElementKind::Node, 0, "A");
  o.add_label(ElementKind::Node, 0, "A");
  // Adding moves the name back from the removed list, and the second add finds it there and leaves
  // a single entry.
  EXPECT_EQ(o.node_label_mods().at(0).added, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(o.node_label_mods().at(0).removed.empty());
  // The last label of an added edge removed: no labels.
  EdgeId e = o.insert_edge(0, 1, true, L("E"), {});
  o.remove_label(ElementKind::Edge, e, "E");
  // The two base edges make the new edge id 2, while its place among the added edges is 0.
  EXPECT_EQ(o.added_edges()[0].labels, LabelSet());
}

TEST(ApplyLabelMods, Table) {
  struct Case {
    std::vector<std::string_view> stored;
    std::vector<std::string> added, removed;
    std::vector<std::string_view> want;
  };
  // In the first row A is taken out of {A, B}, then B is skipped because it is still present and C
  // goes to the end, giving {B, C}. The other rows cover removing an absent name, adding a present
  // one, keeping the order of additions, and ending with no labels.
  const Case cases[] = {
      {{"A", "B"}, {"B", "C"}, {"A"}, {"B", "C"}},
      {{"A", "B"}, {}, {"Z"}, {"A", "B"}},
      {{"A"}, {"A"}, {}, {"A"}},
      {{}, {"C", "B"}, {}, {"C", "B"}},
      {{"A"}, {}, {"A"}, {}},
  };
  for (const auto& c : cases) {
    LabelMods mods{c.added, c.removed};
    std::vector<std::string_view> names = c.stored;
    apply_label_mods(names, &mods);
    EXPECT_EQ(names, c.want);
    // The call edits the list in place, so the stored names are copied again before the next call.
    // A null pointer stands for an element without label changes and must leave the list as it
    // was.
    names = c.stored;
    apply_label_mods(names, nullptr);
    EXPECT_EQ(names, c.stored);
  }
}

// Label changes on an added element edit its own label set: an added name goes to the end
// unless the element has it already, a removed one leaves the others in their order.
TEST(MutationOverlay, LabelEditsOfAddedElements) {
  struct Case {
    LabelSet before;
    bool add;  // else remove
    const char* name;
    LabelSet after;
  };
  const Case cases[] = {
      {LabelSet(), true, "A", LabelSet{"A"}},
      {LabelSet{"A", "B"}, true, "A", LabelSet{"A", "B"}},
      {LabelSet{"A"}, true, "B", LabelSet{"A", "B"}},
      {LabelSet{"B"}, true, "A", LabelSet{"B", "A"}},
      {LabelSet{"A"}, false, "A", LabelSet()},
      {LabelSet{"A", "B"}, false, "A", LabelSet{"B"}},
      {LabelSet{"A", "B", "C"}, false, "B", LabelSet{"A", "C"}},
      {LabelSet(), false, "A", LabelSet()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.add ? "add " : "remove ") + c.name + " to " + label_text(c.before));
    MutationOverlay o(1, 0);
    // One base node and no base edges make this node id 1 and the edge id 0. Both get the same
    // starting labels, so one table serves both kinds.
    const NodeId n = o.insert_node(c.before, {});
    const EdgeId e = o.insert_edge(0, n, true, c.before, {});
    for (const ElementKind kind : {ElementKind::Node, ElementKind::Edge}) {
      const std::uint32_t id = kind == ElementKind::Node ? n : e;
      if (c.add) {
        o.add_label(kind, id, c.name);
      } else {
        o.remove_label(kind, id, c.name);
      }
    }
    EXPECT_EQ(o.added_nodes()[0].labels, c.after);
    EXPECT_EQ(o.added_edges()[0].labels, c.after);
    // An added element carries its final labels itself. An entry in the change maps as well would
    // describe the same edit twice.
    EXPECT_TRUE(o.node_label_mods().empty());
    EXPECT_TRUE(o.edge_label_mods().empty());
  }
}

// One step of a random statement: every kind of change, on stored, added and unknown ids.
void random_change(MutationOverlay& o, std::mt19937& rng) {
  // Picks from 0 to end + 1, so two ids past the last one can come up. With four nodes the picks
  // run from 0 to 5, and 4 and 5 are unknown until nodes are inserted.
  auto pick = [&](std::uint64_t end) { return static_cast<std::uint32_t>(rng() % (end + 2)); };
  const char* names[] = {"a", "b", "c"};
  std::string name = names[rng() % 3];
  ElementKind kind = rng() % 2 ? ElementKind::Node : ElementKind::Edge;
  std::uint32_t id = pick(kind == ElementKind::Node ? o.node_id_end() : o.edge_id_end());
  // Setting a property and adding a label own two of the ten numbers each, and the other
  // operations one each.
  switch (rng() % 10) {
    case 0:
      o.insert_node(rng() % 2 ? L(name) : LabelSet(), props({{"p", Value(int(rng() % 5))}}));
      break;
    case 1:
      // Both endpoints are drawn with the same overshoot, so an edge may name nodes that do not
      // exist.
      o.insert_edge(pick(o.node_id_end()), pick(o.node_id_end()), rng() % 2, L(name), {});
      break;
    case 2:
      if (kind == ElementKind::Node) {
        o.delete_node(id);
      } else {
        o.delete_edge(id);
      }
      break;
    case 3:
    case 4:
      o.set_prop(kind, id, name, Value(int(rng() % 100)));
      break;
    case 5:
      o.remove_prop(kind, id, name);
      break;
    case 6:
      o.replace_props(kind, id, props({{"r", Value(int(rng() % 100))}}));
      break;
    case 7:
    case 8:
      o.add_label(kind, id, name);
      break;
    default:
      o.remove_label(kind, id, name);
      break;
  }
}

// Two statements succeed, a third fails and rolls back to its savepoint: exactly the state
// after the second remains, and the next ids follow it.
TEST(Savepoint, RollbackRestoresTheStateOfItsStatement) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    MutationOverlay o(4, 3);
    for (int stmt = 0; stmt < 2; ++stmt) {
      Savepoint sp = o.savepoint();
      for (int i = 0; i < 20; ++i) random_change(o, rng);
      // Releasing keeps the changes of the statement and ends its savepoint. The later rollback
      // must not reach back past this point.
      o.release(sp);
    }
    EXPECT_EQ(o.open_savepoints(), 0u);
    const std::string before = dump(o);
    // The next ids are noted separately, because inserting after the rollback has to continue from
    // exactly these.
    const auto next_node = o.node_id_end();
    const auto next_edge = o.edge_id_end();
    Savepoint sp = o.savepoint();
    for (int i = 0; i < 30; ++i) random_change(o, rng);
    // Guards the test itself: if the thirty changes had left the state as it was, the comparison
    // after the rollback would prove nothing.
    ASSERT_NE(dump(o), before) << "seed " << seed;
    o.rollback_to(sp);
    ASSERT_EQ(dump(o), before) << "seed " << seed;
    EXPECT_EQ(o.insert_node(LabelSet(), {}), next_node);
    EXPECT_EQ(o.insert_edge(0, 0, true, LabelSet(), {}), next_edge);
  }
}

TEST(Savepoint, NestedSavepoints) {
  for (unsigned seed = 1; seed <= 100; ++seed) {
    std::mt19937 rng(seed);
    MutationOverlay o(3, 3);
    for (int i = 0; i < 10; ++i) random_change(o, rng);
    const std::string s0 = dump(o);
    Savepoint outer = o.savepoint();
    for (int i = 0; i < 10; ++i) random_change(o, rng);
    const std::string s1 = dump(o);
    Savepoint inner = o.savepoint();
    for (int i = 0; i < 10; ++i) random_change(o, rng);
    // Ends the inner savepoint and leaves the outer one open, so a second inner one can be taken
    // from the restored state.
    o.rollback_to(inner);
    ASSERT_EQ(dump(o), s1) << "seed " << seed;
    Savepoint inner2 = o.savepoint();
    for (int i = 0; i < 10; ++i) random_change(o, rng);
    // Releasing an inner savepoint does not make its changes final. The outer one must still be
    // able to undo them, or the state would not get back to s0.
    o.release(inner2);
    o.rollback_to(outer);
    ASSERT_EQ(dump(o), s0) << "seed " << seed;
    EXPECT_EQ(o.open_savepoints(), 0u);
  }
}

TEST(Savepoint, DiscardsAndMisuse) {
  MutationOverlay o(1, 1);
  Savepoint sp = o.savepoint();
  o.insert_node(LabelSet(), {});
  auto d = o.discards();
  o.rollback_to(sp);
  // A rollback counts as one discard, just as a clear does.
  EXPECT_EQ(o.discards(), d + 1);
  EXPECT_TRUE(o.empty());
  // Ended already.
  EXPECT_THROW(o.rollback_to(sp), util::FatalError);
  // Rolling back has already ended the savepoint, so releasing it is refused with an exception,
  // not ignored.
  EXPECT_THROW(o.release(sp), util::FatalError);
  // A full discard voids every open savepoint: rolling back to one afterwards changes nothing.
  Savepoint sp2 = o.savepoint();
  o.insert_node(LabelSet(), {});
  o.clear(1, 1);
  o.insert_node(LabelSet(), {});
  o.rollback_to(sp2);
  // The node inserted after the clear survives. Undoing by the old savepoint's position would have
  // removed it, although it belongs to the state that followed the clear.
  EXPECT_EQ(o.added_nodes().size(), 1u);
  EXPECT_EQ(o.open_savepoints(), 0u);
}

}  // namespace
}  // namespace torvel::store
