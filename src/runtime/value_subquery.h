// VALUE { ... }: the first value a subquery returns.
#pragma once

#include <vector>

#include "model/value.h"
#include "runtime/assignment.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// The first column of the first row the body of `q` returns for the outer `row`, after its
// ORDER BY; NULL when it returns no row. Correlation and memo as for EXISTS (exists.h): a
// batch run groups the body's rows by key and projects each group once, and a key without
// rows gets the body's value over no rows (0 for a count). A shared variable that the outer
// row binds only as a scalar gives NULL. Never fails.
model::Value eval_value_subquery(Runtime& rt, const Assignment& row, const syntax::Query& q);

// The value of the body of `q` over the assignments of its rows: RETURN projected row by row, or grouped when it
// aggregates; ordered by its ORDER BY (expression keys over the body's variables included);
// the first value of the first row, or NULL. DISTINCT and a positive LIMIT do not change the
// first row; LIMIT 0 leaves no row, hence NULL.
model::Value project_value_body(Runtime& rt, const syntax::Query& q, const std::vector<Assignment>& rows);

}  // namespace torvel::runtime
