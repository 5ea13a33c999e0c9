// The shape of a pattern as one triejoin: which patterns the join takes, and over what.
//
// A pattern made of nodes and single edges, joined by concatenation and comma joins and
// possibly wrapped in WHERE filters, is one edge term per edge over variables (node variables,
// a label variable per edge without a required label, and fresh node variables where the
// pattern names none), plus the node tests the search checks as soon as their variable is
// bound. Anything else is not a join shape, and the pattern is run by expansion. The shape
// says nothing of the data: which label an edge term fixes (the rarest of its required labels)
// is left to the runtime, which knows the index.
//
// A JoinShape borrows the pattern it was made from (descriptors and WHERE conditions): the
// pattern must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"
#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "typing/label_type.h"

namespace torvel::planner {

using JoinVar = std::uint8_t;

// Variables are 8-bit ids; the search needs one id beyond them to mark "no variable".
inline constexpr std::size_t kMaxJoinVars = 255;

// A node test. The first three are the tests the join knows (they steer the variable weights
// and the index folding); Element is the rest of a node pattern that those cannot say (a label
// expression without required labels such as A|B or !A, property types), tested by the
// caller's element filter.
struct NodeTest {
  enum class Kind : std::uint8_t { Label, Compare, IdSet, Element };
  Kind kind;
  JoinVar var;
  std::string label;                                          // Label
  std::string prop;                                           // Compare
  model::Value value;                                         // Compare
  syntax::BinOp op = syntax::BinOp::Eq;                       // Compare
  std::shared_ptr<const std::vector<std::uint32_t>> ids;      // IdSet: sorted, no duplicates
  const syntax::Descriptor* desc = nullptr;                   // Element
};

enum class EdgeKind : std::uint8_t { Right, Left, Undirected, AnyDirection };

// What the search still checks of an edge beyond the label term of its triple.
struct EdgeLabelReq {
  enum class Kind : std::uint8_t { Free, Exact, Check };
  Kind kind = Kind::Exact;
  const typing::LabelType* labels = nullptr;  // Free, Check: the pattern's label expression (null: any)
  JoinVar var = 0;                            // Free: the label variable
};

struct JoinEdge {
  JoinVar src;                             // after orientation: the source node variable
  JoinVar tgt;
  std::optional<std::string> name;         // the edge variable
  EdgeKind kind;
  EdgeLabelReq req;
  // The edge pattern's descriptor when it asks more than the label term of the triple says (a
  // Check requirement, a label expression on a free label, property values or types): every
  // matching edge goes through the caller's element filter.
  const syntax::Descriptor* test = nullptr;
  // Exact, Check: the labels every matching edge carries, one of which the label term fixes.
  std::vector<std::string_view> required;
};

// One part of a comma join: its edges, or the variable of a part that is one node pattern
// (which the other parts' edges bind; the part tests its node and carries a path of it alone).
struct Component {
  std::size_t lo = 0, hi = 0;      // the part's edges
  std::optional<JoinVar> node;     // a lone node part: its variable (lo == hi)
};

struct JoinShape {
  std::vector<std::string> var_names;          // by id
  std::vector<NodeTest> filters;               // in the order the nodes were visited
  std::vector<JoinVar> anon_vars;              // fresh variables, in creation order
  std::vector<JoinEdge> edges;                 // in pattern order
  std::vector<Component> components;           // the parts of a comma join, in pattern order (none: one part)
  std::vector<const syntax::Expr*> conditions;  // WHERE conditions inside the pattern
};

// The join shape of `pattern`; none when the join does not take it: a kind the join does not
// evaluate, no edge, more than kMaxJoinVars variables, an edge variable used twice or also
// naming a node, or a comma-join part without an edge that is not one node pattern whose
// variable an edge of another part binds.
std::optional<JoinShape> join_shape(const syntax::PathPattern& pattern);

}  // namespace torvel::planner
