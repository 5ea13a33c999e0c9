// The planner: a compiled query in, the plan that runs it out (plan.h).
//
// Every choice of a way of running is made here, once per statement, from the query's shape
// and the connection's switches; each operator's accept rule is one function of planner.cpp,
// next to the rules of its rivals. Patterns are normalized before any choice, so that the
// choice does not depend on the spelling: a comma join that walks end to end is counted as the
// one path it is.
#pragma once

#include <cstdint>

#include "planner/plan.h"
#include "syntax/query.h"
#include "util/switches.h"

namespace torvel::planner {

// The plan of `q` under the caller's limit (0: none). REQUIRES: q as the compiler gives it
// (at least one MATCH statement).
QueryPlan plan_query(const syntax::Query& q, const util::Switches& switches, std::uint64_t caller_limit);

// The query limit (absent: none) and the caller's (0: none) combined; 0 means no limit.
std::uint64_t combine_limits(std::optional<std::uint32_t> query_limit, std::uint64_t caller_limit);

// Whether ORDER BY ... LIMIT `limit` keeps its best rows in a bounded heap over the stream:
// without DISTINCT, a limit a heap holds (1 to 4096), unless TORVEL_ORDERBY_FORCE asks for a
// full sort. The heap gives the rows and order of the stable sort it stands for.
bool top_k_applies(const syntax::Query& q, std::uint64_t limit, const util::Switches& switches);

// Whether the ordered index scan may stand for ORDER BY in q: ORDER BY whose keys are all
// expressions, the first a property `var.attr` not NULLS FIRST; one MATCH statement, not
// OPTIONAL, with an edge or made of one node pattern (inside WHERE filters); no NEAREST,
// DISTINCT, GROUP BY or aggregate; and TORVEL_ORDERBY_FORCE not "topk", "pdqsort" or
// "driftsort".
bool ordered_index_scan_applies(const syntax::Query& q, const util::Switches& switches);

}  // namespace torvel::planner
