// What names an expression, a pattern or a query reads and binds: pure functions of the syntax
// tree that the planner's choices and the runtime's correlation of subqueries both ask.
#pragma once

#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"

namespace torvel::planner {

// The names a pattern binds: element variables and path variables (PathPattern::freevars
// leaves path variables out).
syntax::VarSet pattern_binders(const syntax::PathPattern& p);
// The variables the query's MATCH patterns bind, over all its MATCH statements.
syntax::VarSet query_freevars(const syntax::Query& q);
// The names the query reads and does not bind itself: those of its patterns' conditions,
// RETURN items (aggregate arguments included), GROUP BY and ORDER BY expressions, and of
// subqueries nested in them (their reads and their pattern variables).
syntax::VarSet subquery_reads(const syntax::Query& q);
// The names `e` reads, with what subqueries nested in it need from outside them (their reads
// and their pattern variables), as for subquery_reads.
syntax::VarSet expr_reads(const syntax::Expr& e);

}  // namespace torvel::planner
