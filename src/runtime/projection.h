// The RETURN steps of the query driver that group, order and deduplicate: the aggregated
// projection and the ordered projection, both fed by the MATCH rows as a stream, and the sort
// of result rows before projection.
//
// An ORDER BY key is either an expression over the MATCH row or a reference to a RETURN
// column. Expression keys are computed beside the projected row (against the row itself, or
// against a group's first row with its aggregates folded), so that every mixture of keys with
// DISTINCT and aggregation has one meaning and none reaches an internal error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/group_value.h"
#include "runtime/result.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// RETURN of an aggregated query (GROUP BY, or a row aggregate in some item): one row per group
// in first-appearance order, then DISTINCT, then ORDER BY (column keys from the row; expression
// keys evaluated per group like items), cut to `limit` (0: none).
// REQUIRES: q.returns.
std::vector<ProjectedRow> project_aggregated(Runtime& rt, const syntax::Query& q, std::uint64_t limit);

// RETURN [DISTINCT] ... ORDER BY of a query that is not aggregated, cut to `limit` (0: none).
// Without DISTINCT and with a limit, a bounded heap over the stream keeps only the best rows
// and projects a row only when it is kept (when every key is an expression). With DISTINCT the
// rows are ordered first and the first of equal projections kept, so a DISTINCT row sorts
// where its best-placed occurrence does. The output equals sorting every projected row stably.
// REQUIRES: q.returns and q.order_by.
std::vector<ProjectedRow> project_ordered(Runtime& rt, const syntax::Query& q, std::uint64_t limit);

// ORDER BY over result rows (keys are expressions evaluated against each row's assignment; NULL
// and an evaluation error are missing keys): the first min(k, n) rows of the stable order, all
// when k is 0. A column key here is a compiler defect: FatalError.
IntermediateResult sort_rows(Runtime& rt, IntermediateResult rows, std::span<const syntax::SortSpec> specs,
                             std::uint64_t k);

}  // namespace torvel::runtime
