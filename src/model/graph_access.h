// The two interfaces through which every component reads and changes a graph.
//
// GraphAccess is the read side, GraphAccessMut the mutation side. Both are concepts: callers
// are templates over the store type and bind to it at compile time, so a hot loop over
// `src`/`tgt` costs a plain array read and never an indirect call. The storage engine's
// LazyGraphStore is the production implementation; tests use a small in-memory one.
//
// Contract every implementation keeps:
// - Node and edge ids are unsigned 32-bit, numbered separately from 0. Stored elements are dense
//   (0 .. base count - 1); the k-th element created since the store was opened gets base count + k.
//   Ids of deleted elements are never issued again; rollback_session forgets every created
//   element, so creation restarts at the base count.
// - Live = exists and not deleted. Enumerations, adjacency, label and index lookups give live
//   elements only; content and topology operations answer for every issued id, live or not.
// - Label lookups answer absent ("this index cannot say", fall back to a scan), present-empty
//   ("no element carries it") or the list.
// - Ids that were never issued: reads are a caller error; mutations ignore them (an
//   implementation never reads or writes out of bounds for them).
// - Every result is an owned copy, except vectors, the sidecar key's path and the sidecar bytes,
//   which stay valid while the store is open and unchanged.
// - Names (labels, properties, attributes) are passed as std::string_view.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/hash_table.h"
#include "absl/hash/hash.h"
#include "model/label_set.h"
#include "model/value.h"

namespace torvel::vector {
// One vector attribute of the open database; defined by vector search.
class VectorSet;
}  // namespace torvel::vector

namespace torvel::model {

// Hashing and equality for maps keyed by std::string that are searched with std::string_view
// (this abseil build has its own string_view type, so its default lookup does not take ours).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <class V>
using TextMap = util::FlatHashMap<std::string, V, TextHash, TextEq>;

// The properties of one element. Iteration order is not defined.
using PropertyMap = TextMap<Value>;

// One end of a range lookup.
struct RangeBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  Value value;  // meaningless when Unbounded

  static RangeBound included(Value v) { return {Kind::Included, std::move(v)}; }
  static RangeBound excluded(Value v) { return {Kind::Excluded, std::move(v)}; }
  static RangeBound unbounded() { return {}; }
};

// A created edge that is still live, as the triple-index delta needs it.
struct InsertedEdge {
  EdgeId id;
  bool directed;
  bool operator==(const InsertedEdge&) const = default;
};

// The pending edge changes of a store, handed to the triple-index delta.
struct EdgeMutations {
  std::vector<InsertedEdge> inserted;   // live created edges, in creation order
  util::FlatHashSet<EdgeId> deleted;  // deleted ids, stored and created alike
  std::uint32_t edge_count = 0;         // base edges + every created edge: the next edge id
};

// Identity of the stored graph, under which the triple-index sidecar is valid.
struct SidecarKey {
  std::string_view path;  // the database file; borrowed from the store
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t graph_id = 0;
};

// Why delete_node_no_detach left a node alone: its live incident edges (outgoing, then
// incoming, then undirected, each in adjacency order) and the node itself.
struct NodeDeleteRefusal {
  std::vector<EdgeId> edges;
  NodeId node;
  bool operator==(const NodeDeleteRefusal&) const = default;
};

template <class G>
concept GraphAccess = requires(const G& g, NodeId n, EdgeId e, std::string_view name,
                               const Value& value, RangeBound bound, bool flag) {
  // Every live element, ascending.
  { g.nodes() } -> std::same_as<std::vector<NodeId>>;
  { g.edges_directed() } -> std::same_as<std::vector<EdgeId>>;
  { g.edges_undirected() } -> std::same_as<std::vector<EdgeId>>;

  // Live elements carrying the label; absent when the index cannot answer.
  { g.nodes_with_label(name) } -> std::same_as<std::optional<std::vector<NodeId>>>;
  { g.directed_edges_with_label(name) } -> std::same_as<std::optional<std::vector<EdgeId>>>;
  { g.undirected_edges_with_label(name) } -> std::same_as<std::optional<std::vector<EdgeId>>>;

  // Live incident edges: stored ones in stored order, then created ones in creation order.
  { g.outgoing_edges(n) } -> std::same_as<std::vector<EdgeId>>;
  { g.incoming_edges(n) } -> std::same_as<std::vector<EdgeId>>;
  { g.undirected_edges_of(n) } -> std::same_as<std::vector<EdgeId>>;

  // Topology: constant time. An undirected edge's src is the first endpoint it was made with.
  { g.src(e) } -> std::same_as<NodeId>;
  { g.tgt(e) } -> std::same_as<NodeId>;
  { g.is_directed(e) } -> std::same_as<bool>;
  { g.edge_path_value(e) } -> std::same_as<PathValue>;

  // Content after every pending change; an element without labels has an empty set.
  { g.node_labels(n) } -> std::same_as<LabelSet>;
  { g.edge_labels(e) } -> std::same_as<LabelSet>;
  { g.node_props(n) } -> std::same_as<PropertyMap>;
  { g.edge_props(e) } -> std::same_as<PropertyMap>;

  // External names; created elements are "auto-n-{id}" / "auto-e-{id}".
  { g.node_name(n) } -> std::same_as<std::string>;
  { g.edge_name(e) } -> std::same_as<std::string>;

  // Secondary-index lookups (label, property, ...); absent when no usable index covers them.
  { g.lookup_node_eq(name, name, value) } -> std::same_as<std::optional<std::vector<NodeId>>>;
  { g.lookup_node_range(name, name, bound, bound) }
      -> std::same_as<std::optional<std::vector<NodeId>>>;
  { g.lookup_node_ordered(name, name, flag) } -> std::same_as<std::optional<std::vector<NodeId>>>;

  // Absent whenever pending changes make the stored structures unusable.
  { g.edge_mutations() } -> std::same_as<std::optional<EdgeMutations>>;
  { g.index_sidecar_key() } -> std::same_as<std::optional<SidecarKey>>;
  { g.index_sidecar_bytes() } -> std::same_as<std::optional<std::span<const std::uint8_t>>>;
  // nullptr when absent.
  { g.vectors(name) } -> std::same_as<const vector::VectorSet*>;
};

template <class G>
concept GraphAccessMut = GraphAccess<G> && requires(G& g, NodeId n, EdgeId e,
                                                    std::string_view name, Value value,
                                                    LabelSet labels, PropertyMap props,
                                                    bool flag) {
  // Next id of its kind; endpoints of an edge are not verified.
  { g.insert_node(std::move(labels), std::move(props)) } -> std::same_as<NodeId>;
  { g.insert_edge(n, n, flag, std::move(labels), std::move(props)) } -> std::same_as<EdgeId>;

  { g.delete_edge(e) } -> std::same_as<void>;
  // Incident live edges first, then the node.
  { g.detach_delete_node(n) } -> std::same_as<void>;
  // Deletes only a node without live incident edges; otherwise changes nothing and refuses.
  { g.delete_node_no_detach(n) } -> std::same_as<std::expected<void, NodeDeleteRefusal>>;
  // False for ids never issued.
  { g.is_node_alive(n) } -> std::same_as<bool>;

  { g.set_node_prop(n, name, std::move(value)) } -> std::same_as<void>;
  { g.set_edge_prop(e, name, std::move(value)) } -> std::same_as<void>;
  { g.remove_node_prop(n, name) } -> std::same_as<void>;
  { g.remove_edge_prop(e, name) } -> std::same_as<void>;
  { g.replace_node_props(n, std::move(props)) } -> std::same_as<void>;
  { g.replace_edge_props(e, std::move(props)) } -> std::same_as<void>;
  { g.add_node_label(n, name) } -> std::same_as<void>;
  { g.add_edge_label(e, name) } -> std::same_as<void>;
  { g.remove_node_label(n, name) } -> std::same_as<void>;
  { g.remove_edge_label(e, name) } -> std::same_as<void>;

  // Drops every pending change; the stored base is untouched.
  { g.rollback_session() } -> std::same_as<void>;
};

}  // namespace torvel::model
