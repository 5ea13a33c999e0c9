// TestGraph: a small in-memory implementation of GraphAccess and GraphAccessMut for unit tests.
//
// It keeps the contract of the production store with plain scans: a stored base (a
// MemoryGraphStore, as an imported file would hold) plus pending changes, the three answers of
// label lookups, adjacency with stored edges first, "auto-n-{}" / "auto-e-{}" names, and
// rollback_session back to the base. It has no secondary indexes (index lookups answer absent),
// no vector sets and no sidecar bytes. Labels are kept as name lists.
// Not for large graphs: every lookup is linear.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/graph.h"
#include "model/graph_access.h"
#include "util/error.h"

namespace torvel::testing {

using model::EdgeId;
using model::LabelSet;
using model::NodeId;
using model::PropertyMap;
using model::Value;

// An id is a position in nodes_ or edges_: positions below the base counts mirror base_, and
// higher ones were created since the last reset. Deletion only sets a mark and slots are not
// reused, so an id keeps its meaning until rollback. Writes go to these working copies and to the
// flags, and base_ itself is left unchanged, which is what makes rollback a plain rebuild.
class TestGraph {
 public:
  // Members are initialised before the body runs, so base_ is already in place when reset_to_base
  // copies it into the working lists.
  explicit TestGraph(model::MemoryGraphStore base = {}, std::string path = "test.gdb")
      : base_(std::move(base)), path_(std::move(path)) {
    reset_to_base();
  }

  // The graph of a JSON graph document; throws FatalError when the document is refused.
  static TestGraph from_json(std::string_view doc) {
    // A refused document is turned into an exception here, so a test needs no check of its own
    // before using the graph.
    auto g = model::MemoryGraphStore::from_json_str(doc);
    if (!g) throw util::FatalError("test graph: " + g.error().text());
    return TestGraph(std::move(*g));
  }

  // Pending changes do not move these counts: a base of 3 nodes with 2 created ones still answers
  // 3.
  std::size_t base_node_count() const { return base_.node_count(); }
  std::size_t base_edge_count() const { return base_.edge_count(); }

  // ---- GraphAccess ----

  std::vector<NodeId> nodes() const {
    std::vector<NodeId> out;
    // Walking positions upward gives ids in ascending order, with gaps where nodes were deleted.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].deleted) out.push_back(static_cast<NodeId>(i));
    }
    return out;
  }
  std::vector<EdgeId> edges_directed() const { return live_edges(true); }
  std::vector<EdgeId> edges_undirected() const { return live_edges(false); }

  std::optional<std::vector<NodeId>> nodes_with_label(std::string_view label) const {
    // The trailing nullopt means that no edge kind has to match, as nodes have none.
    return with_label(label, nodes_, base_.node_label_index(), nodes_dirty_, std::nullopt);
  }
  std::optional<std::vector<EdgeId>> directed_edges_with_label(std::string_view label) const {
    return with_label(label, edges_, base_.directed_edge_label_index(), edges_dirty_, true);
  }
  std::optional<std::vector<EdgeId>> undirected_edges_with_label(std::string_view label) const {
    return with_label(label, edges_, base_.undirected_edge_label_index(), edges_dirty_, false);
  }

  std::vector<EdgeId> outgoing_edges(NodeId n) const {
    // The predicate is applied to created edges only; stored edges come from the base's own list
    // for n. A directed self-loop is therefore in both the outgoing and the incoming list of its
    // node.
    return adjacent(n, base_.out_edges(), [n](const EdgeState& e) { return e.directed && e.src == n; });
  }
  std::vector<EdgeId> incoming_edges(NodeId n) const {
    return adjacent(n, base_.in_edges(), [n](const EdgeState& e) { return e.directed && e.tgt == n; });
  }
  std::vector<EdgeId> undirected_edges_of(NodeId n) const {
    // The predicate refuses every created edge, so this call yields just the stored ones. A
    // predicate can admit an edge once at most, while an undirected self-loop has to be listed
    // twice; the loop below does that.
    std::vector<EdgeId> out = adjacent(n, base_.undirected_edges(), [](const EdgeState&) { return false; });
    // Created undirected edges: once per end at the node, like the stored lists.
    for (std::size_t k = base_.edge_count(); k < edges_.size(); ++k) {
      const EdgeState& e = edges_[k];
      if (e.deleted || e.directed) continue;
      if (e.src == n) out.push_back(static_cast<EdgeId>(k));
      if (e.tgt == n) out.push_back(static_cast<EdgeId>(k));
    }
    return out;
  }

  // The readers go through edge() or node(), which throw for an id out of range but still answer
  // for a deleted element.
  NodeId src(EdgeId e) const { return edge(e).src; }
  NodeId tgt(EdgeId e) const { return edge(e).tgt; }
  bool is_directed(EdgeId e) const { return edge(e).directed; }
  model::PathValue edge_path_value(EdgeId e) const {
    return edge(e).directed ? model::PathValue::directed_edge(e) : model::PathValue::undirected_edge(e);
  }

  LabelSet node_labels(NodeId n) const { return model::LabelSet::of(node(n).labels); }
  LabelSet edge_labels(EdgeId e) const { return model::LabelSet::of(edge(e).labels); }
  PropertyMap node_props(NodeId n) const { return node(n).props; }
  PropertyMap edge_props(EdgeId e) const { return edge(e).props; }

  std::string node_name(NodeId n) const {
    if (n < base_.node_count()) return base_.node_names()[n];
    // Called only for its range check: without it, an id that was never issued would get a
    // plausible name instead of an exception. The number in the name is the id itself, so the
    // first node created over a base of 3 is "auto-n-3".
    node(n);
    return "auto-n-" + std::to_string(n);
  }
  std::string edge_name(EdgeId e) const {
    if (e < base_.edge_count()) return base_.edge_names()[e];
    edge(e);
    return "auto-e-" + std::to_string(e);
  }

  std::optional<std::vector<NodeId>> lookup_node_eq(std::string_view, std::string_view,
                                                    const Value&) const {
    return std::nullopt;
  }
  std::optional<std::vector<NodeId>> lookup_node_range(std::string_view, std::string_view,
                                                       model::RangeBound, model::RangeBound) const {
    return std::nullopt;
  }
  std::optional<std::vector<NodeId>> lookup_node_ordered(std::string_view, std::string_view,
                                                         bool) const {
    return std::nullopt;
  }

  std::optional<model::EdgeMutations> edge_mutations() const {
    // The lists filled below tell of edges created and deleted, not of labels changed on stored
    // edges. Once such a label has changed they would be an incomplete account, so the answer is
    // absent.
    if (stored_edge_labels_changed_) return std::nullopt;
    model::EdgeMutations m;
    // An edge created and then deleted is left out of the inserted list but is still in the
    // deleted one. With 2 stored edges, creating 2 and 3 and deleting 0 and 3 gives inserted {2},
    // deleted {0, 3} and an edge_count of 4.
    for (std::size_t k = base_.edge_count(); k < edges_.size(); ++k) {
      if (!edges_[k].deleted) m.inserted.push_back({static_cast<EdgeId>(k), edges_[k].directed});
    }
    for (std::size_t k = 0; k < edges_.size(); ++k) {
      if (edges_[k].deleted) m.deleted.insert(static_cast<EdgeId>(k));
    }
    // Counts every id issued, deleted edges included, so all ids in both lists lie below it.
    m.edge_count = static_cast<std::uint32_t>(edges_.size());
    return m;
  }
  std::optional<model::SidecarKey> index_sidecar_key() const {
    // The key names the stored graph by path and base counts, so it is withheld once nodes or
    // edges were created or deleted or a stored edge was relabelled. Changes to properties or node
    // labels do not withhold it.
    if (topology_changed() || stored_edge_labels_changed_) return std::nullopt;
    return model::SidecarKey{path_, base_.node_count(), base_.edge_count(), 0};
  }
  std::optional<std::span<const std::uint8_t>> index_sidecar_bytes() const { return std::nullopt; }
  const vector::VectorSet* vectors(std::string_view) const { return nullptr; }

  // ---- GraphAccessMut ----

  NodeId insert_node(LabelSet labels, PropertyMap props) {
    // Appending keeps all earlier ids valid; the new id is the last position, even if lower slots
    // are marked deleted.
    nodes_.push_back(NodeState{labels.names(), std::move(props), false});
    nodes_dirty_ = true;
    nodes_created_or_deleted_ = true;
    return static_cast<NodeId>(nodes_.size() - 1);
  }
  EdgeId insert_edge(NodeId s, NodeId t, bool directed, LabelSet labels, PropertyMap props) {
    edges_.push_back(EdgeState{labels.names(), std::move(props), false, s, t, directed});
    edges_dirty_ = true;
    edges_created_or_deleted_ = true;
    return static_cast<EdgeId>(edges_.size() - 1);
  }
  void delete_edge(EdgeId e) {
    // An unknown or already deleted id is ignored, so repeated deletion is harmless and sets no
    // flag.
    if (e >= edges_.size() || edges_[e].deleted) return;
    edges_[e].deleted = true;
    edges_dirty_ = true;
    edges_created_or_deleted_ = true;
  }
  void detach_delete_node(NodeId n) {
    if (n >= nodes_.size() || nodes_[n].deleted) return;
    // incident() returns its own list, so marking edges during the loop does not disturb it. A
    // self-loop occurs in that list twice, and the second delete_edge does nothing.
    for (EdgeId e : incident(n)) delete_edge(e);
    nodes_[n].deleted = true;
    nodes_dirty_ = true;
    nodes_created_or_deleted_ = true;
  }
  std::expected<void, model::NodeDeleteRefusal> delete_node_no_detach(NodeId n) {
    // Deleting a node that is unknown or already gone counts as success, not as a refusal.
    if (n >= nodes_.size() || nodes_[n].deleted) return {};
    std::vector<EdgeId> edges = incident(n);
    // A refusal leaves the node and its edges untouched and hands over the live edges in the way.
    // A self-loop is enough to refuse, and it is listed twice.
    if (!edges.empty()) return std::unexpected(model::NodeDeleteRefusal{std::move(edges), n});
    nodes_[n].deleted = true;
    nodes_dirty_ = true;
    nodes_created_or_deleted_ = true;
    return {};
  }
  bool is_node_alive(NodeId n) const { return n < nodes_.size() && !nodes_[n].deleted; }

  void set_node_prop(NodeId n, std::string_view k, Value v) {
    // Setters silently ignore an id out of range, unlike the readers, which throw. Property writes
    // set no flag, since neither label lookups nor edge_mutations depend on properties.
    if (n < nodes_.size()) nodes_[n].props.insert_or_assign(std::string(k), std::move(v));
  }
  void set_edge_prop(EdgeId e, std::string_view k, Value v) {
    if (e < edges_.size()) edges_[e].props.insert_or_assign(std::string(k), std::move(v));
  }
  void remove_node_prop(NodeId n, std::string_view k) {
    if (n < nodes_.size()) nodes_[n].props.erase(k);
  }
  void remove_edge_prop(EdgeId e, std::string_view k) {
    if (e < edges_.size()) edges_[e].props.erase(k);
  }
  void replace_node_props(NodeId n, PropertyMap p) {
    if (n < nodes_.size()) nodes_[n].props = std::move(p);
  }
  void replace_edge_props(EdgeId e, PropertyMap p) {
    if (e < edges_.size()) edges_[e].props = std::move(p);
  }
  void add_node_label(NodeId n, std::string_view l) {
    // The dirty flag is raised only if the list really changed. Adding a label that is already
    // present leaves lookups answering straight from the stored index.
    if (n < nodes_.size() && add_label(nodes_[n].labels, l)) nodes_dirty_ = true;
  }
  void add_edge_label(EdgeId e, std::string_view l) {
    if (e < edges_.size() && add_label(edges_[e].labels, l)) edge_label_changed(e);
  }
  void remove_node_label(NodeId n, std::string_view l) {
    if (n < nodes_.size() && remove_label(nodes_[n].labels, l)) nodes_dirty_ = true;
  }
  void remove_edge_label(EdgeId e, std::string_view l) {
    if (e < edges_.size() && remove_label(edges_[e].labels, l)) edge_label_changed(e);
  }

  // Created ids stop being valid here, and the next insert issues the same numbers again.
  void rollback_session() { reset_to_base(); }

 private:
  // Built by position in insert_node and reset_to_base, so the order of the members matters.
  // with_label also relies on both state types having labels and deleted.
  struct NodeState {
    std::vector<std::string> labels;  // current names, in label order
    PropertyMap props;
    bool deleted = false;
  };
  struct EdgeState {
    std::vector<std::string> labels;
    PropertyMap props;
    bool deleted = false;
    NodeId src = 0, tgt = 0;
    bool directed = true;
  };

  // Elements are copied in base order, which is what makes position and stored id agree. The flags
  // are cleared last, so lookups return to the unmodified stored index.
  void reset_to_base() {
    nodes_.clear();
    edges_.clear();
    for (std::size_t i = 0; i < base_.node_count(); ++i) {
      nodes_.push_back(NodeState{base_.node_labels()[i].names(), base_.node_props()[i], false});
    }
    for (std::size_t k = 0; k < base_.edge_count(); ++k) {
      edges_.push_back(EdgeState{base_.edge_labels()[k].names(), base_.edge_props()[k],
                                 false, base_.src()[k], base_.tgt()[k], base_.directed()[k]});
    }
    nodes_dirty_ = edges_dirty_ = false;
    nodes_created_or_deleted_ = edges_created_or_deleted_ = stored_edge_labels_changed_ = false;
  }

  const NodeState& node(NodeId n) const {
    if (n >= nodes_.size()) throw util::FatalError("test graph: node id never issued");
    return nodes_[n];
  }
  const EdgeState& edge(EdgeId e) const {
    if (e >= edges_.size()) throw util::FatalError("test graph: edge id never issued");
    return edges_[e];
  }

  bool topology_changed() const { return nodes_created_or_deleted_ || edges_created_or_deleted_; }

  // Only ids below the base count touch stored labels. With 5 stored edges, relabelling edge 5
  // sets just the dirty flag, as that edge is already reported as created.
  void edge_label_changed(EdgeId e) {
    edges_dirty_ = true;
    if (e < base_.edge_count()) stored_edge_labels_changed_ = true;
  }

  static bool has_label(const std::vector<std::string>& ls, std::string_view l) {
    return std::find(ls.begin(), ls.end(), l) != ls.end();
  }
  static bool add_label(std::vector<std::string>& ls, std::string_view l) {
    if (has_label(ls, l)) return false;
    ls.emplace_back(l);
    return true;
  }
  static bool remove_label(std::vector<std::string>& ls, std::string_view l) {
    // std::remove returns the end iterator when nothing matched, which tells "not present" apart
    // from "removed". The remaining names keep their order.
    auto it = std::remove(ls.begin(), ls.end(), l);
    if (it == ls.end()) return false;
    ls.erase(it, ls.end());
    return true;
  }

  std::vector<EdgeId> live_edges(bool directed) const {
    std::vector<EdgeId> out;
    for (std::size_t k = 0; k < edges_.size(); ++k) {
      if (!edges_[k].deleted && edges_[k].directed == directed) out.push_back(static_cast<EdgeId>(k));
    }
    return out;
  }

  // The three answers of a label lookup. `directed` selects the edge kind (nullopt for nodes).
  template <class State>
  std::optional<std::vector<std::uint32_t>> with_label(std::string_view label,
                                                       const std::vector<State>& elems,
                                                       const model::LabelIndex& stored, bool dirty,
                                                       std::optional<bool> directed) const {
    auto it = stored.find(label);
    // With no pending change the index is the whole answer: an unknown label is absent, a known
    // one gives its stored list.
    if (!dirty) {
      if (it == stored.end()) return std::nullopt;
      return it->second;
    }
    const std::size_t base_count = directed ? base_.edge_count() : base_.node_count();
    std::vector<std::uint32_t> out;
    // Marks the base elements already judged through the index, so that the next loop does not
    // list them a second time.
    std::vector<bool> in_stored(base_count, false);
    if (it != stored.end()) {
      for (std::uint32_t id : it->second) {
        in_stored[id] = true;
        if (!elems[id].deleted && has_label(elems[id].labels, label)) out.push_back(id);
      }
    }
    // Finds base elements that gained the label after loading. The result is ordered as stored
    // bearers, then gained ones, then created ones: with a base of 3 and stored list [0, 2],
    // taking the label from 0, giving it to 1 and creating 3 with it yields [2, 1, 3].
    for (std::size_t id = 0; id < base_count; ++id) {
      if (in_stored[id] || elems[id].deleted || !has_label(elems[id].labels, label)) continue;
      // NodeState has no directed member, so this test is compiled for edges only. Ids from the
      // stored index skip it, because the callers pass the index of the one kind asked for.
      if constexpr (requires { elems[id].directed; }) {
        if (directed && elems[id].directed != *directed) continue;
      }
      out.push_back(static_cast<std::uint32_t>(id));
    }
    for (std::size_t id = base_count; id < elems.size(); ++id) {
      if (elems[id].deleted || !has_label(elems[id].labels, label)) continue;
      if constexpr (requires { elems[id].directed; }) {
        if (directed && elems[id].directed != *directed) continue;
      }
      out.push_back(static_cast<std::uint32_t>(id));
    }
    // A label the index knows but no live element carries gives an empty list; a label known
    // neither to the index nor to a live element is absent.
    if (it == stored.end() && out.empty()) return std::nullopt;
    return out;
  }

  template <class Pred>
  std::vector<EdgeId> adjacent(NodeId n, const model::EdgeLists& stored, Pred created) const {
    std::vector<EdgeId> out;
    // A created node lies beyond the stored lists and so has no stored edges.
    if (n < stored.size()) {
      for (EdgeId e : stored[n]) {
        if (!edges_[e].deleted) out.push_back(e);
      }
    }
    for (std::size_t k = base_.edge_count(); k < edges_.size(); ++k) {
      if (!edges_[k].deleted && created(edges_[k])) out.push_back(static_cast<EdgeId>(k));
    }
    return out;
  }

  // Live incident edges: outgoing, then incoming, then undirected, each as listed there.
  std::vector<EdgeId> incident(NodeId n) const {
    // Undirected and directed self-loops each appear twice here; callers must accept duplicates.
    std::vector<EdgeId> out = outgoing_edges(n);
    for (EdgeId e : incoming_edges(n)) out.push_back(e);
    for (EdgeId e : undirected_edges_of(n)) out.push_back(e);
    return out;
  }

  model::MemoryGraphStore base_;
  std::string path_;
  std::vector<NodeState> nodes_;  // base nodes first, then created ones
  std::vector<EdgeState> edges_;
  bool nodes_dirty_ = false;      // a node created, deleted or relabelled
  bool edges_dirty_ = false;      // an edge created, deleted or relabelled
  // Unlike the dirty flag, this one ignores relabelling; index_sidecar_key needs the difference.
  bool nodes_created_or_deleted_ = false;
  bool edges_created_or_deleted_ = false;
  bool stored_edge_labels_changed_ = false;
};

// Checked at compile time, so a method that drifts from the interface fails here and not deep
// inside a template that uses the graph.
static_assert(model::GraphAccessMut<TestGraph>);

}  // namespace torvel::testing
