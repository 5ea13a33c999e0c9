// The planner: a compiled query in, the plan that runs it out (plan.h).
//
// Every choice of a way of running is made here, once per statement, from the query's shape
// and the connection's switches; each operator's accept rule is one function of planner.cpp,
// next to the rules of its rivals. Patterns are normalized before any choice, so that the
// choice does not depend on the spelling: a comma join that walks end to end is counted as the
// one path it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planner/plan.h"
#include "syntax/query.h"
#include "util/switches.h"

namespace torvel::planner {

// What the planner knows of the data, for the choices that weigh one way of running against
// another: the counts the store keeps.
class Counts {
 public:
  virtual ~Counts() = default;
  virtual std::uint64_t nodes() const = 0;
  virtual std::uint64_t edges() const = 0;
  // The nodes carrying `label` (at most nodes()).
  virtual std::uint64_t nodes_with_label(std::string_view /*label*/) const { return nodes(); }
  // The share of the nodes of node pattern `d`'s one label that pass its tests, estimated on a
  // sample of them; none where it cannot be told (no label, no test).
  virtual std::optional<double> passing_share(const syntax::Descriptor& /*d*/) const { return std::nullopt; }
  // The nodes of `label` whose `prop` equals `value`, where an index finds them; none where
  // none does.
  virtual std::optional<std::uint64_t> nodes_equal(std::string_view /*label*/, std::string_view /*prop*/,
                                                   const model::Value& /*value*/) const {
    return std::nullopt;
  }
};

// The plan of `q` under the caller's limit (0: none), with the choices that weigh ways of
// running made on `counts` (none: each such choice as if the data favoured the specialised
// way). REQUIRES: q as the compiler gives it (at least one MATCH statement).
QueryPlan plan_query(const syntax::Query& q, const util::Switches& switches, std::uint64_t caller_limit,
                     const Counts* counts = nullptr);

// The plans of the correlated subqueries `q` holds, at any depth (QueryPlan::subqueries).
std::vector<std::shared_ptr<const SubqueryPlan>> plan_subqueries(const syntax::Query& q, const util::Switches& switches);
// Those of a pattern run without a query around it, and of an expression evaluated over its
// rows (a data-modifying statement's MATCH and its operation), bound around by `scope`, into
// `out`.
void plan_subqueries(const syntax::PathPattern& p, const syntax::VarSet& scope, const util::Switches& switches,
                     std::vector<std::shared_ptr<const SubqueryPlan>>& out);
void plan_subqueries(const syntax::Expr& e, const syntax::VarSet& scope, const util::Switches& switches,
                     std::vector<std::shared_ptr<const SubqueryPlan>>& out);

// The table plan of a subquery body whose only variable bound around it is `bound` (a node, as
// the caller checks per binding); none where the body is not such a count or test, or
// TORVEL_DISABLE_SUBQUERY_TABLE is set, or a switch asks for the per-binding road the table
// stands for (TORVEL_DISABLE_EXISTS_PIN or TORVEL_DISABLE_EDGE_PROBE for an EXISTS,
// TORVEL_DISABLE_VALUE_SUBQUERY_PIN for a VALUE). `exists`: an EXISTS (or NOT EXISTS) body,
// else a VALUE one.
std::optional<SubqueryTablePlan> subquery_table_plan(const syntax::Query& body, bool exists, std::string_view bound,
                                                     const util::Switches& switches);

// The body of an EXISTS or NOT EXISTS, possibly under one NOT, and whether the whole negates it;
// null for any other expression.
const syntax::Query* exists_body(const syntax::Expr& e, bool& negated);

// A comparison of a VALUE subquery with an integer constant, either way round: the body, with
// the comparison as `VALUE op k` (the operator turned round where the constant comes first);
// null for any other expression. The operator is one of <, >, <=, >=, =, <>.
const syntax::Query* value_compared(const syntax::Expr& e, syntax::BinOp& op, std::int64_t& k);

// Whether the triejoin runs `p` as a whole rather than by expanding its parts: a
// concatenation or a comma join of the join's shape (join_shape.h), or one under WHERE
// filters, whose conditions the join tests as soon as it binds what they read. Not under
// TORVEL_DISABLE_LTJ, nor with an any-direction edge under TORVEL_DISABLE_ANYDIR_LTJ; a filtered
// one not under TORVEL_DISABLE_LTJ_STREAM_TEST, nor inside a path search that prunes rows as
// they come (`pruned`), which must see the rows before the filter drops any.
bool triejoin_accepts(const syntax::PathPattern& p, const util::Switches& switches, bool pruned = false);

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

// Whether the ordered index scan costs less than producing the rows and sorting them. The scan
// visits keys in order and runs the pattern pinned at each until `limit` rows (0: all) are
// found; with the rows spread evenly over the keys it visits about limit x keys / rows of them,
// where the sort pays once per row. A pattern with a node pinned by an equality on a property
// gives few rows (a node's worth of them, its degree per edge): the scan would visit nearly
// every key for them.
bool ordered_scan_is_cheaper(const syntax::Query& q, std::uint64_t limit, const Counts& counts);

}  // namespace torvel::planner
