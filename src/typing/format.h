// The listing of a graph type that SHOW GRAPH TYPE returns: node types, then edge types, one a
// line, in the upper-case notation of graph types (INT, STRING, LIST<...>), which is not the
// lower-case text form that messages use.
//
// When a schema has edge types, every node type gets a short name derived from its labels
// (person, person_2, t3) so that edge lines can name their endpoints. The names live only while
// one schema is formatted.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "typing/variable_type.h"

namespace torvel::typing {

// The names of the node types of one schema, keyed by descriptor text
// (format_node_descriptor): two node types with equal text share one name.
class NodeTypeNames {
 public:
  // Walks the node list (positions count every entry from 1); non-Node entries get no name.
  static NodeTypeNames of(const Schema& schema);

  // The name recorded for the descriptor's text, if any.
  std::optional<std::string> get(const DescriptorType& descriptor) const;
  bool empty() const { return names_.empty(); }

 private:
  std::map<std::string, std::string> names_;  // descriptor text -> name
};

// The whole listing; every line ends with a line feed. "(empty schema)\n" when both lists are
// empty.
std::string format_schema(const Schema& schema);

// The labels the type requires, each character kept when Unicode-alphanumeric (in its full
// lower-case mapping) and "_" otherwise, labels joined by "_"; none when no label is required.
std::optional<std::string> name_from_labels(const LabelType& label);

// One node or edge type. `names` (may be null) only ever names edge endpoints.
std::string format_variable_with(const VariableType& type, const NodeTypeNames* names);
// One edge endpoint: "(name)" when named, else the node descriptor's text.
std::string format_endpoint_with(const VariableType& type, const NodeTypeNames* names);

// "(:L R)", "(:L)", "(R)" or "()".
std::string format_node_descriptor(const DescriptorType& descriptor);
// What stands between the brackets of an edge: ":L R", ":L", "R" or "".
std::string format_edge_descriptor(const DescriptorType& descriptor);
// "{a INT, *}" for Open, "{a INT}" / "{}" for Closed, "" for an empty Open, "⊥" for Zero.
std::string format_property_record(const DescriptorType& descriptor);
// "a INT, b STRING" in name order.
std::string format_field_map(const SimpleType::Fields& fields);
// "A&(B&C)", "A|B", "!A"; "" for Star and Top, "ε" for Empty.
std::string format_label(const LabelType& label);
// "INT", "LIST<STRING>", "(INT | STRING) | INT", "LOCAL DATETIME".
std::string format_simple_type(const SimpleType& type);

}  // namespace torvel::typing
