// A graph read by an importer, held compactly until it is written: names in one text arena,
// label sets shared through a small table, properties as flat cells, and edges of one file
// in runs that share their label (and, when the file has no id column, their generated names
// "e0", "e1", ...). A 1M-node, 5M-edge import holds a few hundred bytes per node and a few
// bytes per edge instead of a string, a label set and an empty property map per element.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/graph.h"
#include "model/value.h"

namespace torvel::model {

// The end offsets of per-element slices of one flat list, left empty while every slice is.
class Slices {
 public:
  // Closes the slice of element `index` (every element before it has one) at `total`.
  void close(std::size_t index, std::uint64_t total) {
    if (ends_.empty()) {
      if (total == 0) return;
      ends_.assign(index, 0);  // nothing was taken before this element
    }
    ends_.push_back(total);
  }
  // [begin, end) of element `i`'s slice.
  std::pair<std::uint64_t, std::uint64_t> of(std::size_t i) const {
    if (i >= ends_.size()) return {total(), total()};
    return {i == 0 ? 0 : ends_[i - 1], ends_[i]};
  }
  std::uint64_t total() const { return ends_.empty() ? 0 : ends_.back(); }
  void reserve(std::size_t n) { if (!ends_.empty()) ends_.reserve(n); }

 private:
  std::vector<std::uint64_t> ends_;
};

struct ImportGraph {
  // One property of an element: its key (an index into `keys`) and its value.
  struct Cell {
    std::uint32_t key;
    Value value;
  };
  // Edges [first, next run's first) share a label set; `generated` edges are named "e{id}".
  struct EdgeRun {
    std::size_t first = 0;
    std::uint32_t label_set = 0;
    bool generated = false;
  };

  std::vector<LabelSet> label_sets;   // distinct label sets of elements
  std::vector<std::string> keys;      // property keys; an element's cells are in ascending key order

  std::string node_text;  // node names, one after the other; no two nodes share a name
  Slices node_names;
  std::vector<std::uint32_t> node_labels;  // index into label_sets, per node
  std::vector<Cell> node_cells;
  Slices node_props;

  std::string edge_text;  // the names of the edges of runs that are not generated
  Slices edge_names;
  std::vector<EdgeRun> edge_runs;
  std::vector<Cell> edge_cells;
  Slices edge_props;
  std::vector<NodeId> src, tgt;  // every edge is directed

  std::size_t node_count() const { return node_labels.size(); }
  std::size_t edge_count() const { return src.size(); }
  std::string_view node_name(std::size_t i) const { return text_of(node_text, node_names, i); }
  // The run of edge `e`, searched from `hint` (a run index) onwards, as the edges are read in order.
  std::size_t run_of(std::size_t e, std::size_t hint = 0) const {
    if (hint >= edge_runs.size() || edge_runs[hint].first > e) hint = 0;
    while (hint + 1 < edge_runs.size() && edge_runs[hint + 1].first <= e) ++hint;
    return hint;
  }
  // Edge `e`'s name into `scratch` when it is generated.
  std::string_view edge_name(std::size_t e, const EdgeRun& run, std::string& scratch) const {
    if (!run.generated) return text_of(edge_text, edge_names, e);
    char digits[24];
    digits[0] = 'e';
    const auto end = std::to_chars(digits + 1, digits + sizeof digits, e).ptr;
    scratch.assign(digits, end);
    return scratch;
  }
  std::span<const Cell> node_cells_of(std::size_t i) const { return cells_of(node_cells, node_props, i); }
  std::span<const Cell> edge_cells_of(std::size_t e) const { return cells_of(edge_cells, edge_props, e); }

  // The same graph as an in-memory store.
  std::expected<MemoryGraphStore, GraphError> to_memory_graph() &&;

 private:
  static std::string_view text_of(const std::string& text, const Slices& s, std::size_t i) {
    const auto [b, e] = s.of(i);
    return std::string_view(text).substr(b, e - b);
  }
  static std::span<const Cell> cells_of(const std::vector<Cell>& cells, const Slices& s, std::size_t i) {
    const auto [b, e] = s.of(i);
    return std::span<const Cell>(cells).subspan(b, e - b);
  }
};

}  // namespace torvel::model
