// The optimizer driver: the last stage of compiling a query. It runs constraint pushdown and
// repetition unrolling on the MATCH patterns, then EXISTS folding and ORDER BY alias
// rewriting, and returns the tree the engine interprets.
//
// Without OPTIONAL MATCH and path-search prefixes, the MATCH statements are collapsed into one
// plain statement (their patterns joined left-deep, each WHERE still wrapping only its own
// pattern); otherwise every statement is optimized by itself and keeps its kind and position.
// Subquery bodies are not pushed down or unrolled.
#pragma once

#include "syntax/query.h"
#include "typing/variable_type.h"
#include "util/switches.h"

namespace torvel::optimizer {

// REQUIRES: q holds at least one MATCH statement (FatalError otherwise). `schema` is the graph
// type the query was checked against; EXISTS folding checks subquery bodies against it.
syntax::Query optimize_query(syntax::Query q, const typing::Schema& schema, const util::Switches& switches);

}  // namespace torvel::optimizer
