// EXISTS folding: an EXISTS subquery whose body can match nothing under the graph type becomes
// the constant false, and such a NOT EXISTS the constant true, so that the engine never runs
// the body. "Can match nothing" is the type checker's statically-empty verdict on the body
// checked as a query of its own; a body whose own check records an error is never folded.
// Nested subqueries are folded innermost first. The checks' warnings are dropped.
#pragma once

#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "typing/variable_type.h"

namespace torvel::optimizer::existential {

// Folds the subqueries in e (and in the subquery bodies below it) in place. VALUE subqueries
// are entered but never replaced.
void fold_in_expr(syntax::Expr& e, const typing::Schema& schema);

// Folds the subqueries in the pattern's filter conditions; descriptor contents are not visited.
void fold_in_pattern(syntax::PathPattern& p, const typing::Schema& schema);

}  // namespace torvel::optimizer::existential
