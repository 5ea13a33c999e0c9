// MemoryGraphStore: a whole graph in memory, in the shape in which the storage engine writes a
// complete database file, and the JSON graph document importer that builds one.
//
// Node i and edge k are the i-th and k-th entries of every per-node and per-edge list; these
// numbers become the element ids of the written file. The store is built once (from_raw or the
// JSON import), read by the file writer, and dropped. It is never queried and implements
// neither GraphAccess nor GraphAccessMut.
//
// Invariants every constructor establishes: each per-node list has node_count() entries, each
// per-edge list edge_count() entries, every src/tgt entry is below node_count(), both counts fit
// in 32 bits, every label index list is ascending with each element at most once, and every
// adjacency list is ascending (an undirected self-loop appears twice in its node's list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash_table.h"
#include "model/graph_access.h"
#include "model/label_set.h"
#include "model/value.h"

namespace torvel::model {

struct SourceReport;

// The error of this module. Text forms: "I/O error: {}" and "parse error: {}".
struct GraphError {
  enum class Kind : std::uint8_t { Io, Parse };
  Kind kind = Kind::Parse;
  std::string message;

  static GraphError io(std::string msg) { return {Kind::Io, std::move(msg)}; }
  static GraphError parse(std::string msg) { return {Kind::Parse, std::move(msg)}; }
  std::string text() const;
  bool operator==(const GraphError&) const = default;
};

// One list of edge numbers per node, held flat: node n's list is
// items()[offsets()[n] .. offsets()[n + 1]). Lists are ascending.
class EdgeLists {
 public:
  EdgeLists() : offsets_{0} {}
  // REQUIRES: offsets non-empty, starts at 0, non-decreasing, ends at items.size().
  EdgeLists(std::vector<std::uint64_t> offsets, std::vector<EdgeId> items)
      : offsets_(std::move(offsets)), items_(std::move(items)) {}

  // Number of nodes.
  std::size_t size() const { return offsets_.size() - 1; }
  // REQUIRES: n < size().
  std::span<const EdgeId> operator[](std::size_t n) const {
    return {items_.data() + offsets_[n], items_.data() + offsets_[n + 1]};
  }
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }
  const std::vector<EdgeId>& items() const { return items_; }
  bool operator==(const EdgeLists&) const = default;

 private:
  std::vector<std::uint64_t> offsets_;  // size() + 1 entries
  std::vector<EdgeId> items_;           // every list, node after node
};

using LabelIndex = TextMap<std::vector<std::uint32_t>>;

class MemoryGraphStore {
 public:
  // The empty graph.
  MemoryGraphStore() = default;

  // Takes over the nine lists and derives the indexes. A label occurring twice in one element's
  // label set lists the element once. Refuses (GraphError::Parse) lists of unequal length, an
  // endpoint that is not a node number, and counts beyond 32 bits.
  static std::expected<MemoryGraphStore, GraphError> from_raw(
      std::vector<std::string> node_names, std::vector<LabelSet> node_labels,
      std::vector<PropertyMap> node_props, std::vector<std::string> edge_names,
      std::vector<LabelSet> edge_labels, std::vector<PropertyMap> edge_props,
      std::vector<NodeId> src, std::vector<NodeId> tgt, std::vector<bool> directed);

  // Reads one JSON graph document ({"nodes": [...], "edges": [...]}) in a single streaming
  // pass, after a byte-order mark if there is one. With `report`, the nodes that repeat an
  // earlier node's id (by position in "nodes") and the document's label and property names are
  // noted there.
  static std::expected<MemoryGraphStore, GraphError> from_json_str(std::string_view text,
                                                                   SourceReport* report = nullptr);
  // Reads a whole file as UTF-8 and imports it; an unreadable or non-UTF-8 file is
  // GraphError::Io with the system's message. The report, if any, names the file.
  static std::expected<MemoryGraphStore, GraphError> from_file(const std::string& path,
                                                               SourceReport* report = nullptr);

  // Writes the graph as a new database file at `path`, which must not exist. A storage
  // failure is GraphError::Io carrying the storage error's text. Defined by the storage engine
  // (src/store/io.cpp), which owns the file format.
  std::expected<void, GraphError> save(const std::string& path) const;

  std::size_t node_count() const { return node_names_.size(); }
  std::size_t edge_count() const { return edge_names_.size(); }

  const std::vector<std::string>& node_names() const { return node_names_; }
  const std::vector<std::string>& edge_names() const { return edge_names_; }
  const std::vector<NodeId>& src() const { return src_; }
  const std::vector<NodeId>& tgt() const { return tgt_; }
  const std::vector<bool>& directed() const { return directed_; }
  const std::vector<LabelSet>& node_labels() const { return node_labels_; }
  const std::vector<LabelSet>& edge_labels() const { return edge_labels_; }
  const std::vector<PropertyMap>& node_props() const { return node_props_; }
  const std::vector<PropertyMap>& edge_props() const { return edge_props_; }
  const LabelIndex& node_label_index() const { return node_label_index_; }
  const LabelIndex& directed_edge_label_index() const { return directed_edge_label_index_; }
  const LabelIndex& undirected_edge_label_index() const { return undirected_edge_label_index_; }
  // Directed edges whose source / target is the node; an undirected edge at both endpoints
  // (a self-loop twice).
  const EdgeLists& out_edges() const { return out_edges_; }
  const EdgeLists& in_edges() const { return in_edges_; }
  const EdgeLists& undirected_edges() const { return undirected_edges_; }
  // External name to node number; of several nodes with one name the last wins.
  const TextMap<NodeId>& node_ids() const { return node_ids_; }

 private:
  friend class GraphBuilder;

  std::vector<std::string> node_names_;
  std::vector<std::string> edge_names_;
  std::vector<NodeId> src_;
  std::vector<NodeId> tgt_;
  std::vector<bool> directed_;
  std::vector<LabelSet> node_labels_;
  std::vector<LabelSet> edge_labels_;
  std::vector<PropertyMap> node_props_;
  std::vector<PropertyMap> edge_props_;
  LabelIndex node_label_index_;
  LabelIndex directed_edge_label_index_;
  LabelIndex undirected_edge_label_index_;
  EdgeLists out_edges_;
  EdgeLists in_edges_;
  EdgeLists undirected_edges_;
  TextMap<NodeId> node_ids_;
};

}  // namespace torvel::model
