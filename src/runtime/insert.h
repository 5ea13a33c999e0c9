// INSERT: creating nodes and edges from path patterns, once per row of a statement's MATCH part.
//
// A pattern is flattened into an alternating list of node and edge elements. For one row every
// node element is resolved first, to the node a variable of the row already binds or to a new
// node; then every edge element creates one edge between its two neighbouring nodes. Variables
// an element defines are added to the row, and later elements and patterns see them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "model/graph_access.h"
#include "runtime/assignment.h"
#include "runtime/engine.h"
#include "store/lazy.h"
#include "syntax/descriptor.h"
#include "syntax/path_pattern.h"
#include "model/label_set.h"
#include "typing/label_type.h"
#include "typing/variable_type.h"

namespace torvel::runtime {

struct DmExecution;

// One element of a flattened INSERT pattern. The descriptor is borrowed from the pattern.
struct FlatEl {
  enum class Kind : std::uint8_t { Node, Edge };
  enum class Dir : std::uint8_t { Right, Left, Undirected };  // edges only: ->, <-, ~
  Kind kind = Kind::Node;
  Dir dir = Dir::Right;
  const syntax::Descriptor* desc = nullptr;  // null when the element was written without one

  bool is_node() const { return kind == Kind::Node; }
};

// Appends the elements of `pattern` in order. Only node patterns, right, left and undirected
// edges and their concatenations can be inserted; anything else is the error
// "INSERT path pattern contains an unsupported construct: {}" with that sub-pattern's text.
std::expected<void, std::string> flatten_into(const syntax::PathPattern& pattern, std::vector<FlatEl>& elements);
// The elements of one INSERT pattern: not empty, and starting and ending with a node.
std::expected<std::vector<FlatEl>, std::string> flatten_insert_pattern(const syntax::PathPattern& pattern);

// The labels a new element gets from the label expression written on it: a label or a
// conjunction of labels (each label once, in order of first appearance); none for no label.
// Disjunctions, negations and the empty set are refused with their messages.
std::expected<model::LabelSet, std::string> labels_from_dtype(const typing::LabelType& label);

// The property map written on a new element, evaluated against the row; an entry whose value
// is NULL or fails to evaluate is left out, and a repeated key keeps the later value.
model::PropertyMap eval_props_from_descriptor(std::span<const syntax::ValueFilter> entries, Runtime& runtime,
                                              const Assignment& row);

// The INSERT patterns of one statement, flattened once and applied to each row.
class InsertOp {
 public:
  // Flattens every pattern now; a flattening error is reported by the first apply (a statement
  // whose MATCH part yields no row reports none). The patterns must outlive the InsertOp.
  explicit InsertOp(std::span<const syntax::PathPattern> patterns);

  // Inserts the patterns for one row: `row` is extended with the variables they define.
  // `schema`, when given, must admit every new node (before it is created) and edge (after).
  // Counts into `out`. On error the caller rolls back what this row and earlier ones did.
  std::expected<void, std::string> apply(store::LazyGraphStore& store, Runtime& runtime, Assignment& row,
                                         const typing::Schema* schema, DmExecution& out);

 private:
  std::vector<std::expected<std::vector<FlatEl>, std::string>> flat_;  // by pattern
  std::vector<model::NodeId> nodes_;  // node ids of the current pattern's node elements, in order
};

}  // namespace torvel::runtime
