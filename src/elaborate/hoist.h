// Filter hoisting, the last step of elaboration.
//
// Every filter condition of a query's MATCH patterns moves to the smallest enclosing
// sub-pattern that binds every name it reads; a condition that its own MATCH statement cannot
// satisfy joins that statement with the preceding plain MATCH statements until it can be
// placed. A condition never crosses into or out of a union branch, a quantified or optional
// sub-pattern, or a sub-pattern with a path-search prefix; it moves whole (splitting
// conjunctions is the optimizer's business).
//
// The names a condition reads include the names used inside its subqueries that the query's
// patterns bind: a subquery correlates with the outer row by name, so evaluating it before such
// a name is bound would answer an uncorrelated question.
#pragma once

#include <utility>
#include <vector>

#include "elaborate/elaborate.h"
#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"

namespace torvel::elaborate {

// A condition waiting for a pattern that binds all of `refs`.
struct Pending {
  syntax::Expr cond;
  NameSet refs;  // referenced(cond, scope), computed once
};

struct Hoisted {
  syntax::PathPattern pattern;
  std::vector<Pending> pending;  // conditions this pattern cannot take, in order
};

// Rewrites the MATCH statements of a query; every other field passes through unchanged.
syntax::Query hoist_query(syntax::Query q);

// Hoists one pattern. `scope` holds the names bound by the query's patterns so far: names used
// inside subqueries count as read only when they are in it.
Hoisted hoist_pattern(syntax::PathPattern p, const NameSet& scope);

// Wraps the pattern in a Filter per pending condition whose names it binds (first one
// innermost) and returns the others, order kept.
Hoisted place(syntax::PathPattern p, std::vector<Pending> pending);

// The names a condition reads: Expr::referenced_vars, plus the names bound or read inside its
// subqueries (at any depth) that are in `scope`.
NameSet referenced(const syntax::Expr& e, const NameSet& scope);

// Adds the names of all named paths in the pattern.
void collect_path_vars(const syntax::PathPattern& p, NameSet& out);

}  // namespace torvel::elaborate
