// How an EXISTS or VALUE subquery depends on the rows around it.
//
// A subquery sees the current row and, beneath it, the rows that enclosing correlated
// evaluations pushed (innermost first). Its shared variables are its pattern variables that
// those rows bind: the body is answered for the outer binding of each. Its parameters are the
// outer variables that its expressions (or subqueries nested in it) read without its patterns
// binding them: they are pushed as an outer row while the body runs. Both kinds of binding go
// into the memo key, so an answer is reused only for the same outer bindings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "planner/reads.h"
#include "absl/container/inlined_vector.h"
#include "runtime/assignment.h"
#include "runtime/result.h"
#include "runtime/subquery_memo.h"
#include "syntax/query.h"
#include "util/switches.h"

namespace torvel::runtime {

class Runtime;

using planner::expr_reads;
using planner::query_freevars;
using planner::subquery_reads;
// The parameters of q among `outer` (names bound around it), in byte-wise order.
std::vector<std::string> param_correlation(const syntax::Query& q, const syntax::VarSet& outer);

// The subquery's state for this run, its shape computed on first use.
SubqueryState& subquery_state(Runtime& rt, const syntax::Query& q);

// One evaluation's view of the outer rows.
struct Correlation {
  absl::InlinedVector<Slot, 4> shared;  // shared variables, name order
  bool shared_unbound = false;          // a shared variable has no element binding
  bool has_params = false;
  // A parameter is a list-comprehension variable, whose value the key does not hold: the
  // answer is computed afresh and not kept.
  bool uncacheable = false;
  Assignment pushed;      // the parameters' element bindings, for the outer-row stack
  SubqueryKey key;        // shared bindings, then the parameters'
  SubqueryKey param_key;  // the parameters' bindings only
};
Correlation correlate(Runtime& rt, const Assignment& row, const SubqueryShape& shape);

// The key of a body row: its element bindings of `shared`, then the parameter part of
// `param_key`; none when the row has no element binding for one of them.
std::optional<SubqueryKey> row_key(const Assignment& a, std::span<const Slot> shared, const SubqueryKey& param_key);

// Pushes the parameters (when there are any) for the life of the guard.
class OuterPush {
 public:
  OuterPush(Runtime& rt, const Correlation& c);
  ~OuterPush();
  OuterPush(const OuterPush&) = delete;
  OuterPush& operator=(const OuterPush&) = delete;

 private:
  Runtime& rt_;
  bool pushed_;
};

// The pinned road: a triejoin run of the body's joined pattern with the shared variables
// fixed to the outer nodes; its first `limit` rows (0: all). None when the road is not
// available (the shape or a binding forbids it, the switch `off` is on, or the join declines).
std::optional<IntermediateResult> pinned_body_run(Runtime& rt, SubqueryShape& shape, const Correlation& c,
                                                  util::Switch off, std::uint64_t limit);

// The nodes the shared variables are pinned at for a search of the body from the outer binding
// alone (SubqueryShape::search_pinned), in the order of c.shared; none where the shape or a
// binding forbids it: the batch road answers.
std::optional<std::vector<NodeId>> search_pins(const SubqueryShape& shape, const Correlation& c, bool exists);
// The body's rows for the outer binding alone, its shared nodes pinned at search_pins; with
// `exists`, the first only. None where search_pins gives none.
std::optional<std::vector<Assignment>> search_pinned_rows(Runtime& rt, const syntax::Query& q,
                                                          const SubqueryShape& shape, const Correlation& c,
                                                          bool exists);

// The number of rows of the body of `q` for the outer binding, read from the table of its rows
// per node (planner::SubqueryTablePlan), made on first need; none where the table does not
// answer (the planner declined it, the binding is of another kind, the graph may change
// between rows, nodes are pinned): another road does. An EXISTS first walks per binding, and a
// VALUE count with a pinned road runs pinned per binding, until those have answered a 96th
// (EXISTS) or a 4096th (VALUE) as many bindings as there are nodes and edges: for a few bindings
// they cost less than the table. Not where the plan makes the table at once.
std::optional<std::uint64_t> rows_from_table(Runtime& rt, const syntax::Query& q, SubqueryState& state,
                                             const Correlation& c, bool exists);

// The table of `q` for bindings of the node variable `anchor` as rows_from_table plans it, made or
// not (rows): null where rows_from_table would read none (the planner declines it, it was
// planned for another variable, the graph may change, nodes are pinned). A binding n has
// (*rows)[n] rows (none past its end) when n passes anchor_test, else none.
// Makes t's rows as its plan says. REQUIRES: a table the planner took.
void make_table_rows(Runtime& rt, SubqueryTable& t, const syntax::Descriptor* scan = nullptr);

SubqueryTable* planned_table(Runtime& rt, const syntax::Query& q, SubqueryState& state, Slot anchor, bool exists);

}  // namespace torvel::runtime
