// Constraint pushdown: the simplest conjuncts of a pattern's WHERE filter move into the
// descriptors of the elements they constrain, where the engine applies them while matching.
//
// - A comparison of a node variable's property with a constant, n.p op c or c op n.p, becomes
//   the triple (p, op, c) (the property on the left) in the value_preds of every node
//   descriptor that binds n.
// - A type test of a property, v.p IS TYPED t, becomes p: t in the property type of every node
//   or edge descriptor that binds v.
// Every other conjunct stays in a residual filter where the filter was.
//
// A conjunct on v is taken out only when v is bound on every alternative of the filtered
// pattern: in both branches of each union and not only under `?`. Where v may be unbound the
// residual filter drops the row, while a descriptor constraint would let it through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/hash_table.h"

#include "elaborate/elaborate.h"
#include "syntax/descriptor.h"
#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "typing/simple_type.h"

namespace torvel::optimizer::pushdown {

using elaborate::NameSet;

enum class VarKind : std::uint8_t { Node, Edge };
using KindMap = util::FlatHashMap<std::string, VarKind>;

// The constraints taken out of one filter, by variable, in conjunct order.
struct Constraints {
  using PropType = std::pair<std::string, typing::SimpleType>;
  util::FlatHashMap<std::string, std::vector<PropType>> prop_types;
  util::FlatHashMap<std::string, std::vector<syntax::ValuePred>> prop_filters;

  bool empty() const { return prop_types.empty() && prop_filters.empty(); }
  // Copies of the entries of the given variables only.
  Constraints retain_vars(const NameSet& vars) const;
};

// A comparison of a variable's property with a constant, `v.p op c` or `c op v.p`, as v and the
// triple (p, op, c) with the property on the left; none for any other expression.
struct VarTest {
  std::string var;
  syntax::ValuePred pred;
};
std::optional<VarTest> constant_comparison(const syntax::Expr& e);

// The pattern with its filters' simple conjuncts placed in descriptors. Binds the same
// variables and matches the same paths as its input.
syntax::PathPattern rewrite(syntax::PathPattern p);
// rewrite, but every filter stays whole where it is: its comparisons with constants are copied
// into the node descriptors (where a scan looks them up in an index) and tested again by the
// filter, so the pattern shows and does what it did. Type tests are not copied.
syntax::PathPattern copy_constants(syntax::PathPattern p);
// The pattern with a descriptor's repeated value_preds left out (the first kept): a body whose
// constants were copied (copy_constants) and then rewritten holds each of them twice.
syntax::PathPattern without_repeated_preds(syntax::PathPattern p);

// The AND conjuncts of e, left to right, as copies; AND under OR or NOT is not split.
std::vector<syntax::Expr> flatten_and(const syntax::Expr& e);
// c1 AND (c2 AND (...)), in list order. Throws FatalError on an empty list.
syntax::Expr rebuild_and(std::vector<syntax::Expr> exprs);

// Records the kind of every element variable the pattern binds (a later occurrence replaces
// an earlier kind). Inside a selective path search only its first and last top-level node
// variables are recorded.
void walk_kinds(const syntax::PathPattern& p, KindMap& kinds);
// The names bound on every alternative of the pattern: both sides of a union, nothing under
// `?`; a repetition's body counts (its variables are bound, as groups, on every match).
NameSet bound_on_every_alternative(const syntax::PathPattern& p);

// Node variables along the top-level concatenation, in order.
void collect_top_node_vars(const syntax::PathPattern& p, std::vector<std::string>& out);
// The first and last of collect_top_node_vars; both absent when there are none.
std::pair<std::optional<std::string>, std::optional<std::string>> boundary_node_vars(
    const syntax::PathPattern& p);

// Places the constraints in every descriptor bearing a constrained variable (a selective path
// search's interior takes only its boundary variables' constraints).
syntax::PathPattern merge_constraints(syntax::PathPattern p, const Constraints& c);
// Places the property types of the edge's variable; an absent descriptor stays absent.
std::optional<syntax::Descriptor> merge_into_edge_desc(std::optional<syntax::Descriptor> d,
                                                       const Constraints& c);

}  // namespace torvel::optimizer::pushdown
