// COUNT(x) of a variable that every row binds to an element (a node or edge pattern of a MATCH
// statement, outside quantifiers, alternatives and OPTIONAL) counts every row: it becomes
// COUNT(*), which the roads that count rows without listing them take. The column names do not
// depend on the expression, and both are integers that count from zero. So does COUNT(DISTINCT e)
// of the directed edge of a query whose one MATCH is one edge between two nodes: each row holds
// an edge of its own.
#pragma once

#include "syntax/query.h"

namespace torvel::optimizer::bound_counts {

// Rewrites the aggregates of q's RETURN and ORDER BY in place (not those of its subqueries,
// whose rows are their own).
void rewrite(syntax::Query& q);

}  // namespace torvel::optimizer::bound_counts
