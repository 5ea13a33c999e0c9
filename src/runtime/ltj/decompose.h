// Pattern decomposition: one path pattern as a triejoin problem.
//
// A pattern made of nodes and single edges, joined by concatenation and comma joins and
// possibly wrapped in WHERE filters, becomes one triple pattern per edge over variables (node
// variables, a label variable per edge without a required label, and fresh node variables
// where the pattern names none), plus the node tests the search checks as soon as their
// variable is bound. Anything else is declined, and the caller evaluates the pattern by its
// own means.
//
// A Decomposition borrows the pattern it was made from (descriptors and WHERE conditions): the
// pattern must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/value.h"
#include "runtime/ltj/iterator.h"
#include "runtime/ltj/triple_index.h"
#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "typing/label_type.h"

namespace torvel::runtime::ltj {

using VarId = std::uint8_t;

// Variables are 8-bit ids; the search needs one id beyond them to mark "no variable".
inline constexpr std::size_t kMaxVars = 255;

// A label id that no tuple carries: the constant of an edge whose required labels the graph
// never used.
inline constexpr std::uint32_t kNoLabel = 0xFFFFFFFFu;

// A node test. The first three are the tests the planner knows (they steer the variable
// weights and the index folding); Element is the rest of a node pattern that those cannot say
// (a label expression without required labels such as A|B or !A, property types), tested by
// the caller's element filter.
struct FilterKind {
  enum class Kind : std::uint8_t { Label, Compare, IdSet, Element };
  Kind kind;
  VarId var;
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
  VarId var = 0;                              // Free: the label variable
};

struct EdgeRecord {
  VarId src;                               // after orientation: the source node variable
  VarId tgt;
  std::optional<std::string> name;         // the edge variable
  EdgeKind kind;
  EdgeLabelReq req;
  // The edge pattern's descriptor when it asks more than the label term of the triple says (a
  // Check requirement, a label expression on a free label, property values or types): every
  // matching edge goes through the caller's element filter.
  const syntax::Descriptor* test = nullptr;
};

// One part of a comma join: its triples, or the variable of a part that is one node pattern
// (which the other parts' triples bind; the part tests its node and carries a path of it alone).
struct Component {
  std::size_t lo = 0, hi = 0;      // the part's triples
  std::optional<VarId> node;       // a lone node part: its variable (lo == hi)
};

struct Decomposition {
  std::vector<TriplePattern> triples;
  std::vector<std::string> var_names;          // by id
  std::vector<FilterKind> filters;             // in the order the nodes were visited
  std::vector<VarId> anon_vars;                // fresh variables, in creation order
  std::vector<EdgeRecord> edges;               // parallel to triples
  std::vector<Component> components;           // the parts of a comma join, in pattern order (none: one part)
  std::vector<const syntax::Expr*> conditions;  // WHERE conditions inside the pattern
};

// The triejoin problem of `pattern`; none when it is declined: a kind the join does not
// evaluate, no edge, more than kMaxVars variables, an edge variable used twice or also naming
// a node, or a comma-join part without an edge that is not one node pattern whose variable a
// triple of another part binds.
std::optional<Decomposition> decompose(const syntax::PathPattern& pattern, const TripleIndex& index);

// Whether the pattern holds an any-direction edge anywhere.
bool has_any_direction(const syntax::PathPattern& pattern);

}  // namespace torvel::runtime::ltj
