// Validation of data against a graph type.
//
// Every element is described by an instance type (its sorted labels and a closed record of its
// own properties' types; an edge also carries the instance types of its two endpoints) and is
// admitted when some declared type of its kind and the instance type are each a subtype of the
// other. One allowance is made: a declared property the element lacks counts as present with
// type Null when its declared type admits NULL. A closed record otherwise demands exactly its
// names, and the DEFAULT graph type, which marks as nullable what only some members of a group
// carry, would reject the very data it was inferred from.
//
// Two uses: validate_against_data checks a whole graph (VALIDATE GRAPH TYPE) and reports counts
// with at most kSamplesPerKind samples per kind; the element checks guard data modification under
// a user graph type and fail with the "G2000 graph type violation" texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/graph_access.h"
#include "model/label_set.h"
#include "typing/inference.h"
#include "typing/variable_type.h"

namespace torvel::typing {

inline constexpr std::size_t kSamplesPerKind = 16;

// One element that no declared type admits.
struct Violation {
  LabelList labels;          // sorted label list
  SimpleType::Fields props;  // the element's own property types (never its endpoints')
  std::uint32_t id = 0;      // node id or edge id
  bool is_edge = false;

  friend bool operator==(const Violation&, const Violation&) = default;
};

struct ValidationReport {
  std::vector<Violation> samples;  // first violating nodes, then first violating edges
  std::uint32_t nodes_checked = 0;
  std::uint32_t edges_checked = 0;
  std::uint32_t node_violations = 0;
  std::uint32_t edge_violations = 0;

  bool ok() const { return node_violations == 0 && edge_violations == 0; }
};

// Label Star for an element without labels, else from_list of its sorted names; props Closed
// of `map`.
DescriptorType element_descriptor(const model::LabelSet& labels, SimpleType::Fields map);
// The property types of a node or edge instance's own descriptor; empty for anything else.
SimpleType::Fields instance_props_map(const VariableType& instance);
// Whether an entry of `types`, tried in order, admits the instance (see the header comment).
bool instance_admitted(const VariableType& instance, const TypeList& types);
// Appends the violation unless 16 samples of its kind are there already.
void push_sample(std::vector<Violation>& samples, Violation violation);
// Whether push_sample would keep a violation of this kind (lets callers skip building it).
bool sample_room(const std::vector<Violation>& samples, bool is_edge);

// The instance type of a node from its labels and property map.
VariableType node_instance_type(const model::LabelSet& labels, const model::PropertyMap& props);

template <model::GraphAccess G>
VariableType edge_instance_type(const G& graph, model::EdgeId id) {
  DescriptorType desc = element_descriptor(graph.edge_labels(id), props_to_simple(graph.edge_props(id)));
  const model::NodeId s = graph.src(id);
  const model::NodeId t = graph.tgt(id);
  VariableType left = node_instance_type(graph.node_labels(s), graph.node_props(s));
  VariableType right = node_instance_type(graph.node_labels(t), graph.node_props(t));
  if (graph.is_directed(id))
    return VariableType::edge_directional(std::move(desc), std::move(left), std::move(right));
  return VariableType::edge_non_directional(std::move(desc), std::move(left), std::move(right));
}

namespace detail {
inline void count_up(std::uint32_t& n) {
  if (n != UINT32_MAX) ++n;
}
}  // namespace detail

// Checks every live node, then every directed and every undirected edge. Never fails.
template <model::GraphAccess G>
ValidationReport validate_against_data(const G& graph, const Schema& schema) {
  ValidationReport report;
  for (model::NodeId id : graph.nodes()) {
    detail::count_up(report.nodes_checked);
    model::LabelSet labels = graph.node_labels(id);
    VariableType instance = node_instance_type(labels, graph.node_props(id));
    if (instance_admitted(instance, schema.nodes())) continue;
    detail::count_up(report.node_violations);
    if (sample_room(report.samples, false))
      push_sample(report.samples,
                  Violation{sorted_label_strings(labels), instance_props_map(instance), id, false});
  }
  auto check_edge = [&](model::EdgeId id) {
    detail::count_up(report.edges_checked);
    VariableType instance = edge_instance_type(graph, id);
    if (instance_admitted(instance, schema.edges())) return;
    detail::count_up(report.edge_violations);
    if (sample_room(report.samples, true))
      push_sample(report.samples, Violation{sorted_label_strings(graph.edge_labels(id)),
                                            instance_props_map(instance), id, true});
  };
  for (model::EdgeId id : graph.edges_directed()) check_edge(id);
  for (model::EdgeId id : graph.edges_undirected()) check_edge(id);
  return report;
}

// A node about to be inserted (or just changed), against the schema's node types. The error is
// "G2000 graph type violation: inserted node with labels {A,B} does not match any node type in
// the active GRAPH TYPE".
std::expected<void, std::string> validate_node_against_schema(const model::LabelSet& labels,
                                                              const model::PropertyMap& props,
                                                              const Schema& schema);

// The G2000 text for an edge whose labels are `labels`.
std::string edge_violation_message(const model::LabelSet& labels);

// An edge already readable through the graph, with its endpoints, against the edge types.
template <model::GraphAccess G>
std::expected<void, std::string> validate_edge_against_schema(const G& graph, model::EdgeId id,
                                                              const Schema& schema) {
  if (instance_admitted(edge_instance_type(graph, id), schema.edges())) return {};
  return std::unexpected(edge_violation_message(graph.edge_labels(id)));
}

}  // namespace torvel::typing
