// MutationOverlay: every change made to an open database since it was opened (or since the
// changes were last discarded), kept in memory beside the stored base, which data
// modification never writes.
//
// Stored elements have ids below the base count of their kind; added elements are numbered
// from the base count in order of creation and stay in their list when deleted (deletion only
// marks the id), so positions and ids never move. Property and label changes of stored
// elements are kept as PropMods / LabelMods; an added element is changed in place.
//
// Savepoints give statement-level atomicity: while one is open every change records how to
// undo itself, and rolling back to it discards exactly the changes made since, giving the ids
// of elements created since then out again. Without an open savepoint nothing is recorded.
//
// The overlay validates nothing (endpoints, liveness, names): its caller does. It is owned by
// one LazyGraphStore, inside a Cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/hash_table.h"
#include "model/graph_access.h"
#include "model/label_set.h"
#include "model/value.h"

namespace torvel::store {

using model::EdgeId;
using model::LabelSet;
using model::NodeId;
using model::PropertyMap;
using model::Value;

struct OverlayNode {
  LabelSet labels;
  PropertyMap props;
};

struct OverlayEdge {
  LabelSet labels;
  PropertyMap props;
  NodeId src = 0;
  NodeId tgt = 0;
  bool directed = true;
};

// Property changes of one stored element: `cleared` drops the stored properties first, then
// each entry of `changes` sets (a value) or removes (none) its name.
struct PropMods {
  model::TextMap<std::optional<Value>> changes;
  bool cleared = false;
};

// Label changes of one stored element. A name is never in both lists. An element carries few
// labels, so the sets are small vectors kept in insertion order: reads that append `added`
// give the same order in every process.
struct LabelMods {
  std::vector<std::string> added;
  std::vector<std::string> removed;

  bool adds(std::string_view name) const;
  bool removes(std::string_view name) const;
};

using IdSet = util::FlatHashSet<std::uint32_t>;
using AdjacencyMap = util::FlatHashMap<std::uint32_t, std::vector<EdgeId>>;

enum class ElementKind : std::uint8_t { Node, Edge };

// A position in the overlay's history, from MutationOverlay::savepoint.
struct Savepoint {
  std::size_t depth = 0;        // open savepoints below this one
  std::size_t added_nodes = 0;
  std::size_t added_edges = 0;
  std::size_t touched = 0;
  std::size_t undo = 0;          // length of the undo log when taken
  std::uint64_t epoch = 0;       // clear() count when taken; a later clear() voids the savepoint
};

class MutationOverlay {
 public:
  // The empty overlay with both base counts 0.
  MutationOverlay() = default;
  MutationOverlay(std::uint32_t base_node_count, std::uint32_t base_edge_count)
      : base_node_count_(base_node_count), base_edge_count_(base_edge_count) {}

  // ---- Reading ----
  std::uint32_t base_node_count() const { return base_node_count_; }
  std::uint32_t base_edge_count() const { return base_edge_count_; }
  const std::vector<OverlayNode>& added_nodes() const { return added_nodes_; }
  const std::vector<OverlayEdge>& added_edges() const { return added_edges_; }
  // Node ids named by node-level changes, in order, repeats kept.
  const std::vector<NodeId>& touched_nodes() const { return touched_nodes_; }
  const IdSet& deleted_nodes() const { return deleted_nodes_; }
  const IdSet& deleted_edges() const { return deleted_edges_; }
  const util::FlatHashMap<NodeId, PropMods>& node_prop_mods() const { return node_prop_mods_; }
  const util::FlatHashMap<EdgeId, PropMods>& edge_prop_mods() const { return edge_prop_mods_; }
  const util::FlatHashMap<NodeId, LabelMods>& node_label_mods() const { return node_label_mods_; }
  const util::FlatHashMap<EdgeId, LabelMods>& edge_label_mods() const { return edge_label_mods_; }
  // Added edges at a node, in order of creation; an undirected self-loop is listed once.
  const AdjacencyMap& out_adjacency() const { return out_adjacency_; }
  const AdjacencyMap& in_adjacency() const { return in_adjacency_; }
  const AdjacencyMap& undirected_adjacency() const { return undirected_adjacency_; }

  // The added element with this id, or null for a stored id or one beyond the added range.
  const OverlayNode* added_node(NodeId id) const;
  const OverlayEdge* added_edge(EdgeId id) const;
  // One past the largest id in use: base count plus every element added, deleted ones too.
  std::uint64_t node_id_end() const { return std::uint64_t{base_node_count_} + added_nodes_.size(); }
  std::uint64_t edge_id_end() const { return std::uint64_t{base_edge_count_} + added_edges_.size(); }
  bool is_node_alive(NodeId id) const;
  // True when nothing at all is pending.
  bool empty() const;
  // Grows by one whenever changes are discarded (clear or a savepoint rollback), so that a
  // reader of touched_nodes can tell a list cut back and refilled from one never cut.
  std::uint64_t discards() const { return discards_; }

  // ---- Changing ----
  // Appends the node; its id is base_node_count + position. Touches the node.
  // Throws FatalError when the 32-bit id space is exhausted.
  NodeId insert_node(LabelSet labels, PropertyMap props);
  // Appends the edge and lists it in the adjacency maps. Endpoints are not checked.
  EdgeId insert_edge(NodeId src, NodeId tgt, bool directed, LabelSet labels, PropertyMap props);
  // Marks the id deleted, whatever its range.
  void delete_edge(EdgeId id);
  // Marks the id deleted and touches it.
  void delete_node(NodeId id);

  // Property and label changes, by the element's range: a stored element gets PropMods /
  // LabelMods, an added element is changed in place, an id beyond is ignored. Node changes
  // touch the id in every case.
  void set_prop(ElementKind kind, std::uint32_t id, std::string_view name, Value value);
  void remove_prop(ElementKind kind, std::uint32_t id, std::string_view name);
  void replace_props(ElementKind kind, std::uint32_t id, PropertyMap props);
  void add_label(ElementKind kind, std::uint32_t id, std::string_view name);
  void remove_label(ElementKind kind, std::uint32_t id, std::string_view name);

  // Discards every change and open savepoint; the base counts become the arguments.
  void clear(std::uint32_t base_node_count, std::uint32_t base_edge_count);

  // ---- Savepoints ----
  // Opens a savepoint at the current state. Savepoints nest; each is ended by exactly one of
  // rollback_to or release, innermost first.
  Savepoint savepoint();
  // Undoes every change made since `sp` and ends it (and any savepoint opened after it).
  // Elements created since are forgotten, so their ids are given out again. A savepoint
  // voided by clear() is a no-op. Throws FatalError for a savepoint that is not open.
  void rollback_to(const Savepoint& sp);
  // Ends `sp` (and any opened after it), keeping the changes. The undo log is dropped when no
  // savepoint remains open.
  void release(const Savepoint& sp);
  std::size_t open_savepoints() const { return open_.size(); }

 private:
  // What one change needs to be undone. Only recorded while a savepoint is open.
  struct UndoDelete {
    ElementKind kind;
    std::uint32_t id;
  };
  struct UndoPropMods {  // the element's whole PropMods entry, absent when it had none
    ElementKind kind;
    std::uint32_t id;
    std::optional<PropMods> prev;
  };
  struct UndoPropChange {  // one entry of an existing PropMods' changes, absent when it had none
    ElementKind kind;
    std::uint32_t id;
    std::string name;
    std::optional<std::optional<Value>> prev;
  };
  struct UndoLabelMods {
    ElementKind kind;
    std::uint32_t id;
    std::optional<LabelMods> prev;
  };
  struct UndoAddedProp {  // one property of an added element, absent when it had none
    ElementKind kind;
    std::size_t index;
    std::string name;
    std::optional<Value> prev;
  };
  struct UndoAddedProps {
    ElementKind kind;
    std::size_t index;
    PropertyMap prev;
  };
  struct UndoAddedLabels {
    ElementKind kind;
    std::size_t index;
    LabelSet prev;
  };
  using Undo = std::variant<UndoDelete, UndoPropMods, UndoPropChange, UndoLabelMods, UndoAddedProp,
                            UndoAddedProps, UndoAddedLabels>;

  // Where an id falls for its kind.
  enum class Range : std::uint8_t { Stored, Added, Beyond };
  Range range_of(ElementKind kind, std::uint32_t id) const;
  // True when a change to the added element at `index` must be recorded: a savepoint is open
  // and the element existed when the innermost one was taken.
  bool logs_added(ElementKind kind, std::size_t index) const;
  bool logging() const { return !open_.empty(); }
  void undo(Undo& u);
  void truncate_added_edges(std::size_t keep);
  PropertyMap& added_props(ElementKind kind, std::size_t index);
  LabelSet& added_labels(ElementKind kind, std::size_t index);
  util::FlatHashMap<std::uint32_t, PropMods>& prop_mods(ElementKind kind);
  util::FlatHashMap<std::uint32_t, LabelMods>& label_mods(ElementKind kind);
  void touch(ElementKind kind, std::uint32_t id);

  std::vector<OverlayNode> added_nodes_;
  std::vector<OverlayEdge> added_edges_;
  std::vector<NodeId> touched_nodes_;
  IdSet deleted_nodes_;
  IdSet deleted_edges_;
  util::FlatHashMap<NodeId, PropMods> node_prop_mods_;
  util::FlatHashMap<EdgeId, PropMods> edge_prop_mods_;
  util::FlatHashMap<NodeId, LabelMods> node_label_mods_;
  util::FlatHashMap<EdgeId, LabelMods> edge_label_mods_;
  AdjacencyMap out_adjacency_;
  AdjacencyMap in_adjacency_;
  AdjacencyMap undirected_adjacency_;
  std::uint32_t base_node_count_ = 0;  // id of the first added node
  std::uint32_t base_edge_count_ = 0;  // id of the first added edge

  std::vector<Undo> undo_;         // changes since the outermost open savepoint, oldest first
  std::vector<Savepoint> open_;    // open savepoints, outermost first
  std::uint64_t epoch_ = 0;        // clear() count
  std::uint64_t discards_ = 0;     // clear() and rollback_to() count
};

// The stored label names of an element after its label changes: names in `removed` dropped
// (order kept), then each name of `added` appended unless already present.
// The views must outlive the use of `names`; those appended point into `mods`.
void apply_label_mods(std::vector<std::string_view>& names, const LabelMods* mods);

}  // namespace torvel::store
