// Internal to the model: the lists a MemoryGraphStore is made of and the step that turns them
// into one. Shared by from_raw (graph.cpp) and the JSON document import (graph_json.cpp); no
// other component includes this header.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/hash_table.h"
#include "model/graph.h"

namespace torvel::model {

// The nine lists of a graph, and the derived structures its maker has already built.
struct GraphLists {
  std::vector<std::string> node_names;
  std::vector<LabelSet> node_labels;
  std::vector<PropertyMap> node_props;
  std::vector<std::string> edge_names;
  std::vector<LabelSet> edge_labels;
  std::vector<PropertyMap> edge_props;
  std::vector<NodeId> src;
  std::vector<NodeId> tgt;
  std::vector<bool> directed;

  TextMap<NodeId> node_ids;
  bool node_ids_built = false;  // node_ids is final

  LabelIndex node_label_index;
  LabelIndex directed_edge_label_index;
  LabelIndex undirected_edge_label_index;
  bool label_indexes_built = false;  // the three label indexes are final
};

// Assembles a MemoryGraphStore: checks the lists (equal lengths, endpoints below the node count,
// counts within 32 bits), then derives what the maker has not built and the adjacency lists.
class GraphBuilder {
 public:
  static std::expected<MemoryGraphStore, GraphError> assemble(GraphLists&& l);
};

// Moves the first occurrence of every distinct name to the front, keeping their order, and
// returns how many there are; the order of the rest is unspecified. Short lists (the usual
// case) are compared pairwise; long ones go through a hash set, so a hostile element with
// thousands of labels costs linear time.
template <class S>
std::size_t unique_prefix(std::span<S> names) {
  constexpr std::size_t kPairwise = 16;
  std::size_t unique = 0;
  if (names.size() <= kPairwise) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      bool seen = false;
      for (std::size_t j = 0; j < unique && !seen; ++j) seen = names[j] == names[i];
      if (seen) continue;
      if (unique != i) std::swap(names[unique], names[i]);
      ++unique;
    }
    return unique;
  }
  // Decide first, move after: the set holds views into the names.
  std::vector<char> keep(names.size());
  {
    util::FlatHashSet<std::string_view, TextHash, TextEq> seen;
    seen.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      keep[i] = seen.insert(std::string_view(names[i])).second ? 1 : 0;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!keep[i]) continue;
    if (unique != i) std::swap(names[unique], names[i]);
    ++unique;
  }
  return unique;
}

}  // namespace torvel::model
