// Inference of the DEFAULT graph type from the data of any graph behind GraphAccess.
//
// Nodes are grouped by their sorted label list, edges by (labels, source labels, target labels,
// directedness); every group becomes one node or edge type with a closed record, in which a
// property that only some members carry is nullable. A pure computation: nothing is kept
// between calls and nothing can fail. The callers install the result under DEFAULT.
//
// Types stay bounded whatever the data: a property or list whose values keep changing type
// grows its union only up to kMaxUnionMembers members (then a type already listed adds nothing
// and a new one widens the whole to Star), and a value type nested more than kMaxValueTypeDepth
// JSON levels is Star. Without these bounds one property of mixed values could yield a graph
// type deeper than the catalog reader accepts, and the database would no longer open.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "model/graph.h"
#include "model/graph_access.h"
#include "model/label_set.h"
#include "model/value.h"
#include "typing/label_type.h"
#include "typing/variable_type.h"
#include "util/interrupt.h"

namespace torvel::typing {

inline constexpr std::size_t kMaxUnionMembers = 16;
inline constexpr std::size_t kMaxValueTypeDepth = 48;

// A sorted label list: an element's label names, sorted bytewise (duplicates stay).
using LabelList = std::vector<std::string>;

// The type of a stored value: Null is Zero, node, edge and path values are Star, an empty list is
// List of Star, a list joins its element types in order.
SimpleType value_to_simple_type(const model::Value& value);
// Each property name mapped to the type of its value, in name order.
SimpleType::Fields props_to_simple(const model::PropertyMap& props);
// The names of an element's labels, sorted ascending bytewise.
LabelList sorted_label_strings(const model::LabelSet& labels);
// Star for an empty list, else LabelType::from_list.
LabelType label_type_of(std::span<const std::string> sorted_labels);
// SimpleType::union_(acc, next), bounded as the header comment says; consumes acc.
SimpleType widen_type(SimpleType acc, const SimpleType& next);

// Statistics of one group of like elements.
struct Group {
  SimpleType::Fields prop_types;                          // union of the types seen, per name
  std::map<std::string, std::uint64_t, std::less<>> prop_counts;  // members carrying the name
  std::uint64_t count = 0;                                // members added

  void update(SimpleType::Fields props);
  // A property that fewer than `count` members carry is joined with Null.
  SimpleType::Fields property_types() const;
};

struct EdgeKey {
  LabelList labels;      // the edge's sorted labels
  LabelList src_labels;  // its source node's sorted labels
  LabelList tgt_labels;  // its target node's sorted labels
  bool directed = false;

  friend auto operator<=>(const EdgeKey&, const EdgeKey&) = default;
};

using NodeGroups = std::map<LabelList, Group>;
using EdgeGroups = std::map<EdgeKey, Group>;

// Node of (labels, Closed property_types()). REQUIRES: labels sorted.
VariableType node_variable_type(const LabelList& labels, const Group& group);
// The edge type of a group; each endpoint is the node type of its label group, or a node with
// an open empty record when no node carries that label list.
VariableType edge_variable_type(const EdgeKey& key, const Group& group,
                                const NodeGroups& node_groups);

// G: a model::GraphAccess, or any graph with the reads made here (nodes, edges_directed,
// edges_undirected, src, tgt, is_directed, node_labels, edge_labels, node_props, edge_props),
// such as an importer's graph before it is written.
template <class G>
Schema infer_simple_schema(const G& graph) {
  NodeGroups node_groups;
  // The label group of every node, so that edges need not read their endpoints' labels again;
  // map nodes are never moved, so the pointers stay valid.
  std::vector<const LabelList*> node_group_of;
  const std::vector<model::NodeId> node_ids = graph.nodes();
  if (!node_ids.empty()) node_group_of.resize(std::size_t{node_ids.back()} + 1, nullptr);
  auto it = node_groups.end();  // the group of the node before, tried first
  // The whole graph may be read: Ctrl-C stops the inference (util/interrupt.h).
  util::InterruptPoll poll;
  for (model::NodeId id : node_ids) {
    poll();
    LabelList labels = sorted_label_strings(graph.node_labels(id));
    if (it == node_groups.end() || it->first != labels) it = node_groups.try_emplace(std::move(labels)).first;
    it->second.update(props_to_simple(graph.node_props(id)));
    if (node_group_of.size() <= id) node_group_of.resize(std::size_t{id} + 1, nullptr);  // unsorted
    node_group_of[id] = &it->first;
  }
  auto labels_of_node = [&](model::NodeId n) -> LabelList {
    if (n < node_group_of.size() && node_group_of[n]) return *node_group_of[n];
    return sorted_label_strings(graph.node_labels(n));
  };

  EdgeGroups edge_groups;
  // Edges come in long runs of one kind: the group of the edge before is tried first, by its
  // labels and its endpoints' label groups (compared by address), before a key is built and
  // looked up.
  struct LastEdge {
    LabelList labels;
    const LabelList* src = nullptr;
    const LabelList* tgt = nullptr;
    bool directed = false;
    Group* group = nullptr;
  } last;
  auto group_of_node = [&](model::NodeId n) -> const LabelList* {
    return n < node_group_of.size() ? node_group_of[n] : nullptr;
  };
  auto group_edge = [&](model::EdgeId id) {
    poll();
    LabelList labels = sorted_label_strings(graph.edge_labels(id));
    const LabelList* src = group_of_node(graph.src(id));
    const LabelList* tgt = group_of_node(graph.tgt(id));
    const bool directed = graph.is_directed(id);
    if (last.group != nullptr && src != nullptr && tgt != nullptr && src == last.src && tgt == last.tgt &&
        directed == last.directed && labels == last.labels) {
      last.group->update(props_to_simple(graph.edge_props(id)));
      return;
    }
    EdgeKey key{labels, labels_of_node(graph.src(id)), labels_of_node(graph.tgt(id)), directed};
    auto it = edge_groups.try_emplace(std::move(key)).first;
    it->second.update(props_to_simple(graph.edge_props(id)));
    last = LastEdge{std::move(labels), src, tgt, directed, &it->second};
  };
  for (model::EdgeId id : graph.edges_directed()) group_edge(id);
  for (model::EdgeId id : graph.edges_undirected()) group_edge(id);

  TypeList nodes;
  nodes.reserve(node_groups.size());
  for (const auto& [labels, group] : node_groups) nodes.push_back(node_variable_type(labels, group));
  TypeList edges;
  edges.reserve(edge_groups.size());
  for (const auto& [key, group] : edge_groups)
    edges.push_back(edge_variable_type(key, group, node_groups));
  return Schema::from_parts(std::move(nodes), std::move(edges));
}

}  // namespace torvel::typing
