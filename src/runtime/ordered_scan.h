// ORDER BY over a node property answered from ordered (B-tree) secondary indexes.
//
// The ordered index scan walks the indexes of the sort variable's labels in ORDER BY order and
// evaluates the MATCH pattern once per node with the variable pinned to it (a pattern of one
// node pattern: tests the node itself), stopping at the limit; the index-ordered pre-sort puts rows already computed into index order. Both give
// exactly the rows and the order of the sort they stand in for, or step aside: values of the
// indexed property that the sort could order otherwise than the index (texts beside numbers,
// a NaN, values the index leaves out) make them decline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "runtime/variables.h"
#include "store/lazy.h"
#include "syntax/query.h"
#include "util/switches.h"

namespace torvel::runtime {

// Whether the driver may try the ordered index scan for q: ORDER BY whose keys are all
// expressions, the first a property `var.attr` not NULLS FIRST; one MATCH statement, not
// OPTIONAL, with an edge or made of one node pattern (inside WHERE filters); no NEAREST,
// DISTINCT, GROUP BY or aggregate; and
// TORVEL_ORDERBY_FORCE not "topk", "pdqsort" or "driftsort".
bool ordered_index_scan_applies(const syntax::Query& q, const util::Switches& switches);

// The labels every match of `var` carries: the required labels of each node or edge pattern
// binding it, over all statements, sorted bytewise without duplicates.
std::vector<std::string> labels_for_var(const std::vector<syntax::MatchStatement>& matches, std::string_view var);
// The labels of a pure disjunction (A|B|...) on every pattern binding `var`, sorted bytewise
// without duplicates; none when some pattern binding it has another label expression, or when
// nothing is found.
std::optional<std::vector<std::string>> or_candidate_labels_for_var(const std::vector<syntax::MatchStatement>& matches,
                                                                    std::string_view var);

// Whether the ordered ids' property values all order among themselves as the sort orders
// them: the values at both ends of the list are numbers (no NaN), or both texts, or both
// booleans (the index files numbers, then texts, then booleans, NaN after every number).
// `kind` receives the class found (0 numbers, 1 texts, 2 booleans) for comparing lists.
bool ordered_ends_agree(const store::LazyGraphStore& g, std::span<const NodeId> ids, std::string_view attr,
                        int& kind);

// The rows in the order of an ordered index: `ids` in index order with `run_starts` the start
// of each key's ids. Rows whose `var` is a node the index lists come in key order, rows of one
// key in their input order (the order of a stable sort); the other rows (var null, unbound,
// or a node without the property) come last, or first with `nulls_first`, in input order. At
// most `limit` rows (0: all). None when some other row's key would not be NULL (a node with a
// value the index leaves out, var bound to an edge): the caller sorts. The rows are moved
// into the output, and left untouched when the answer is none.
std::optional<IntermediateResult> btree_bucket_output(const store::LazyGraphStore& g, IntermediateResult& rows, Slot var,
                                                      std::string_view attr,
                                                      const store::LazyGraphStore::OrderedRuns& ordered,
                                                      std::uint64_t limit, bool nulls_first);

}  // namespace torvel::runtime
