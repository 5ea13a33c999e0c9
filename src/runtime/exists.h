// EXISTS { ... } and NOT EXISTS { ... }: whether a subquery's MATCH part has a row.
#pragma once

#include "model/value.h"
#include "runtime/assignment.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// Bool(the MATCH part of `q` has a row for the outer `row`, negated when `negated`).
//
// Uncorrelated and parameter-only bodies run once per distinct parameter binding and stop at
// their first row. A body with shared variables is answered per key: a body of one directed
// edge by walking the adjacency of a pinned end (TORVEL_DISABLE_EDGE_PROBE turns that off),
// else by a pinned triejoin run when the triejoin can take it; otherwise by one batch run (per
// parameter binding) collecting the keys that have rows: a hash semi-join. A shared variable that the outer row binds only as a
// scalar matches nothing. Never fails: errors inside the body drop rows there.
model::Value eval_exists(Runtime& rt, const Assignment& row, const syntax::Query& q, bool negated);

}  // namespace torvel::runtime
