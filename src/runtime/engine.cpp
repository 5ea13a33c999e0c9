// The Runtime and its query driver.
#include "runtime/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/hash_table.h"
#include "absl/hash/hash.h"
#include "planner/planner.h"
#include "runtime/column_condition.h"
#include "runtime/compare.h"
#include "runtime/correlation.h"
#include "runtime/exists.h"
#include "runtime/ordered_scan.h"
#include "runtime/projection.h"
#include "runtime/shortest.h"
#include "store/stored_columns.h"
#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::BinOp;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;
using syntax::UnOp;

Runtime::Runtime(const store::LazyGraphStore& graph) : graph_(graph), vec_cfg_(vsearch::VecCfg::from(graph.switches())) {}

Runtime::Runtime(const store::LazyGraphStore& graph, TripleIndexPtr index)
    : graph_(graph), triple_index_(std::move(index)), vec_cfg_(vsearch::VecCfg::from(graph.switches())) {}

// Evaluates one pattern with no Query behind it: state that names a query by address is nulled,
// and the plan lists reset here are emptied so that an earlier statement's entries cannot be
// matched. The order matters: the budget and caches are reset first, the subqueries planned next,
// and the variable table built last, because run_path_pattern binds rows by its slots.
IntermediateResult Runtime::run(const PathPattern& pattern) {
  budget_.restart(query_timeout_);
  // The caller may change the graph between the rows it applies, so roads that need a fixed graph,
  // such as the column reads behind check_props, must stay off.
  graph_fixed_ = false;
  subqueries_.clear();
  exists_tables_.clear();
  semi_joins_.clear();
  value_batches_.clear();
  subquery_plans_.clear();
  // Plans are added to subquery_plans_, which is why it is cleared just before; plan_subqueries_of
  // later adds those of the statement's own expressions to the same list.
  planner::plan_subqueries(pattern, pattern.freevars(), switches(), subquery_plans_);
  edge_rows_query_ = nullptr;
  edge_rows_form_ = nullptr;
  list_pins_query_ = nullptr;
  list_rows_.clear();
  // These caches are keyed partly by the addresses of descriptors and label expressions, which a
  // later statement may reuse, so they must not outlive the statement that filled them.
  forget_label_members();
  forget_column_tests();
  vars_ = VarTable::for_pattern(pattern);
  return run_path_pattern(pattern, 0);
}

void Runtime::plan_subqueries_of(const syntax::Expr& e, const syntax::VarSet& scope) {
  planner::plan_subqueries(e, scope, switches(), subquery_plans_);
}

std::vector<ProjectedRow> Runtime::run_row_by_row(std::span<const syntax::ReturnItem> items,
                                                  const IntermediateResult& rows, bool distinct) {
  std::vector<ProjectedRow> out;
  DistinctRows seen;
  if (distinct) {
    // The input size is an upper bound here, since duplicates collapse; without DISTINCT it is the
    // exact output size.
    seen.reserve(rows.size());
  } else {
    out.reserve(rows.size());
  }
  ItemReads reads(*this, items);
  for (const ResultRow& row : rows) {
    budget_.poll();
    ProjectedRow projected = reads.row(row.assignment());
    if (distinct) {
      // The result of insert can be ignored: a duplicate is simply not kept, and no limit is
      // counted here, unlike in project_stream.
      seen.insert(std::move(projected));
    } else {
      out.push_back(std::move(projected));
    }
  }
  if (distinct) return seen.take();
  return out;
}

std::vector<ProjectedRow> Runtime::project_stream(const Query& q, std::uint64_t limit) {
  // run_row_by_row over the MATCH stream: no MATCH row is kept, and the stream stops as soon
  // as `limit` projected rows are held.
  ItemReads reads(*this, *q.returns);
  std::vector<ProjectedRow> out;
  DistinctRows seen;
  std::uint64_t held = 0;
  stream_match_chain(q, [&](ResultRow& row) {
    budget_.poll();
    ProjectedRow projected = reads.row(row.assignment());
    if (q.distinct) {
      // A duplicate asks for the next row without touching `held`, so the limit counts distinct
      // rows. With limit 2 and projections A, A, B, the second A is skipped and B brings `held` to
      // 2, which ends the stream.
      if (!seen.insert(std::move(projected))) return true;
    } else {
      out.push_back(std::move(projected));
    }
    // Limit 0 short-circuits and never stops. Otherwise the row that reaches the limit is already
    // kept when false is returned: with limit 3, the third row gives 3 < 3.
    return limit == 0 || ++held < limit;
  });
  if (q.distinct) return seen.take();
  return out;
}

// Appends each row's cells straight to one table as wide as the RETURN list. It does not look at
// q.distinct, so the caller must take project_stream for DISTINCT, as run_plan does.
ProjectedTable Runtime::project_stream_flat(const Query& q, std::uint64_t limit) {
  ItemReads reads(*this, *q.returns);
  ProjectedTable out(reads.width());
  std::uint64_t held = 0;
  stream_match_chain(q, [&](ResultRow& row) {
    budget_.poll();
    reads.cells(row.assignment(), out);
    return limit == 0 || ++held < limit;
  });
  return out;
}

// ---- The driver ----

namespace {

// The planner's view of the store: its stored counts (pending changes are few beside them).
class StoreCounts final : public planner::Counts {
 public:
  // Holds the runtime as well as its store because passing_share samples through the runtime's own
  // node tests; both are borrowed, so the object must not outlive the runtime.
  explicit StoreCounts(Runtime& rt) : rt_(rt), g_(rt.graph()) {}
  std::uint64_t nodes() const override { return g_.node_count(); }
  std::uint64_t edges() const override { return g_.edge_count(); }
  std::uint64_t nodes_with_label(std::string_view label) const override {
    const std::optional<std::span<const NodeId>> stored = g_.stored_nodes_with_label(label);
    // Without a stored list the count falls back to all nodes, an upper bound for the label rather
    // than zero, which would make the scan look free.
    return stored ? stored->size() : g_.node_count();
  }
  std::optional<double> passing_share(const syntax::Descriptor& d) const override { return rt_.sampled_share(d); }
  std::optional<std::uint64_t> nodes_equal(std::string_view label, std::string_view prop,
                                           const model::Value& value) const override {
    const std::optional<std::vector<NodeId>> found = g_.lookup_node_eq(label, prop, value);
    // No answer and an empty answer differ: none tells the planner the lookup could not be made,
    // while an empty list is a real count of 0.
    if (!found) return std::nullopt;
    return found->size();
  }

 private:
  Runtime& rt_;
  const store::LazyGraphStore& g_;
};

}  // namespace

QueryOutput Runtime::run_query(const Query& q, std::uint64_t limit) {
  const StoreCounts counts(*this);
  // The plan is a local that outlives run_plan, which matters because the runtime keeps raw
  // pointers into it while it runs, such as the form of an EdgeRows node.
  const planner::QueryPlan plan = planner::plan_query(q, switches(), limit, &counts);
  if (on(util::Switch::TracePlan)) {
    const std::string text = "plan:\n" + planner::explain(plan);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // Where the planner rewrote the query, that form is the one run, so variable slots and address
  // comparisons refer to it and not to `q`.
  return run_plan(plan.query ? *plan.query : q, plan);
}

namespace {

// The aggregating roads a plan's aggregate part allows, read off its chain of operators.
AggregateRoads aggregate_roads(const planner::PlanNode* node) {
  AggregateRoads roads;
  // Follows first children only, down to the leaf, so roads named at different depths of the chain
  // add up in one result.
  for (; node != nullptr; node = node->children.empty() ? nullptr : &node->children.front()) {
    switch (node->op) {
      case planner::Op::ShortestDepths: roads.shortest_depths = true; break;
      case planner::Op::EdgeAggregate:
        // Points into the plan, which must therefore outlive the returned roads; if several such
        // nodes were chained, the deepest would win.
        roads.edge_aggregate = node;
        break;
      case planner::Op::DegreeCount: roads.degree_count = true; break;
      case planner::Op::ComputedGroups: roads.node_aggregate = true; break;
      // A GroupTable can turn this road on but not off: below a ComputedGroups node, one with
      // from_columns false leaves the flag true.
      case planner::Op::GroupTable: roads.node_aggregate = roads.node_aggregate || node->from_columns; break;
      case planner::Op::OptionalCount: roads.optional_count = true; break;
      default: break;
    }
  }
  return roads;
}

}  // namespace

// Runs inside a statement already under way, so unlike run_plan it resets neither the budget nor
// the variable table nor the memos. It passes limit 0 because every group is wanted.
std::vector<ProjectedRow> Runtime::run_grouped_batch(const planner::QueryPlan::GroupedBatch& batch,
                                                     ValuesByNode* by_node) {
  const planner::QueryPlan& plan = *batch.plan;
  AggregateRoads roads = aggregate_roads(&plan.root);
  roads.by_node = by_node;
  return project_aggregated(*this, plan.query ? *plan.query : *batch.form, 0, roads);
}

// Resets the run's state, then tries the roads at the top of the plan that may decline (ListPins,
// OrderedScan, ComputedTopK), stepping to each one's fallback, and lastly dispatches on the
// operator reached. Each path out goes through `finish`.
QueryOutput Runtime::run_plan(const Query& q, const planner::QueryPlan& plan) {
  using planner::Op;
  budget_.restart(query_timeout_);
  graph_fixed_ = true;
  subqueries_.clear();
  exists_tables_.clear();
  // The plan's lists are copied into members because expression evaluation looks subqueries up
  // there by body, far from this call.
  exists_tables_ = plan.exists_tables;
  semi_joins_ = plan.semi_joins;
  value_batches_ = plan.value_batches;
  grouped_batches_ = plan.grouped_batches;
  search_batches_ = plan.search_batches;
  subquery_plans_ = plan.subqueries;
  edge_rows_query_ = nullptr;
  edge_rows_form_ = nullptr;
  list_pins_query_ = nullptr;
  list_rows_.clear();
  forget_label_members();
  forget_column_tests();
  vars_ = VarTable::for_query(q);
  // Collected over all MATCH statements before anything runs: is_group_var reads this set to tell
  // variables bound under a quantifier.
  group_vars_.clear();
  for (const auto& m : q.matches) {
    syntax::VarSet g = m.pattern.group_vars();
    group_vars_.insert(g.begin(), g.end());
  }

  QueryOutput out;
  out.kind = q.returns ? QueryOutput::Kind::Projected : QueryOutput::Kind::Rows;
  const std::uint64_t L = plan.limit;
  auto cut = [L](auto& v) {
    // The size test keeps resize from growing a short result: with L = 10 and 4 rows, nothing
    // happens.
    if (L > 0 && v.size() > L) v.resize(L);
  };
  auto finish = [&]() {
    cut(out.rows);
    cut(out.projected);
    if (L > 0) out.table.truncate(L);
    // Rows of values (groups, sorted rows) reach the caller as flat cells too where it asks.
    if (projection_flat_ && !out.flat && out.kind == QueryOutput::Kind::Projected &&
        !on(util::Switch::DisableProjectionReads)) {
      // The conversion may give nothing, in which case the rows stay in `projected` and `flat`
      // stays false, so the caller must check the flag.
      if (std::optional<ProjectedTable> t = ProjectedTable::of_rows(out.projected, q.returns->size())) {
        out.table = std::move(*t);
        out.flat = true;
      }
    }
    // Moves the variable table out of the runtime, so `finish` has to be the last step of a run
    // and be called once.
    out.vars = std::move(vars_);
    // `out` is captured by reference, so a plain return would copy the whole result.
    return std::move(out);
  };
  const planner::PlanNode* node = &plan.root;
  if (node->op == Op::NoRows) return finish();
  // The MATCH rows of a list pinned by its lookups, for the operators below to read in place of
  // the scan's; where the lookups cannot answer, the plan below runs as it is.
  struct ForgetListRows {
    Runtime& rt;
    ~ForgetListRows() {
      rt.list_pins_query_ = nullptr;
      rt.list_rows_.clear();
    }
  } forget_list_rows{*this};
  bool pinned = false;
  if (node->op == Op::ListPins) {
    std::optional<IntermediateResult> rows = list_pinned_rows(q, *node->list_pin);
    // Taken whether or not the lookups answered, since the operators that consume the MATCH rows
    // are in the fallback; only their source differs.
    node = &node->fallback();
    if (rows) {
      pinned = true;
      list_rows_ = std::move(*rows);
      list_pins_query_ = &q;
      // An ordered scan would fetch the rows again from its own indexes, so it is skipped and its
      // fallback reads the pinned rows.
      if (node->op == Op::OrderedScan) node = &node->fallback();
    }
  }
  if (node->op == Op::OrderedScan) {
    // An engaged but empty result is a final answer of no rows; only nullopt moves on to the
    // fallback.
    if (std::optional<IntermediateResult> scanned = try_ordered_index_scan(q, L)) {
      if (q.returns) {
        out.projected = run_row_by_row(*q.returns, *scanned, false);
      } else {
        out.rows = std::move(*scanned);
      }
      return finish();
    }
    node = &node->fallback();
  }
  if (node->op == Op::ComputedTopK) {
    if (std::optional<IntermediateResult> ranked = computed_top_k(q, L)) {
      out.projected = run_row_by_row(*q.returns, *ranked, false);
      return finish();
    }
    node = &node->fallback();
  }
  // The operator that lists the MATCH rows, under the chain of operators that read them; it
  // names this query only while the plan runs (a later statement may sit at the same address).
  struct ForgetEdgeRows {
    Runtime& rt;
    ~ForgetEdgeRows() {
      rt.edge_rows_query_ = nullptr;
      rt.edge_rows_form_ = nullptr;
    }
  } forget_edge_rows{*this};
  for (const planner::PlanNode* n = node; n != nullptr; n = n->children.empty() ? nullptr : &n->children.front()) {
    if (n->op == Op::EdgeRows) {
      edge_rows_query_ = &q;
      edge_rows_form_ = n->form.get();
      break;
    }
  }
  const auto lists_rows = [](Op op) { return op == Op::Match || op == Op::EdgeRows; };
  switch (node->op) {
    case Op::Rows:
      out.rows = run_match_chain_or_nearest(q, node->children.front().limit);
      // The limit comes from the plan's child node and not from L, because only the planner knows
      // whether the MATCH may stop early; `finish` still cuts to L.
      break;
    case Op::PreSort:
      // The sort must see its whole input, so the limit given to the MATCH is the one on the node
      // two levels down, while L goes to the sort.
      out.rows = run_match_chain_or_nearest(q, node->children.front().children.front().limit);
      route_pre_sort(out.rows, *q.order_by, q.matches, L);
      break;
    case Op::ExistsCount:
      if (std::optional<std::uint64_t> n = count_semi_joined(q)) {
        out.projected.assign(1, ProjectedRow{Value(static_cast<std::int64_t>(*n))});
      } else {
        out.projected = count_rows(q, node->fallback());
      }
      break;
    case Op::CountRows:
      if (pinned) {
        // The lookups already produced the MATCH rows, so their number is the count; an empty list
        // still gives one row holding 0.
        out.projected.assign(1, ProjectedRow{Value(static_cast<std::int64_t>(list_rows_.size()))});
      } else {
        out.projected = count_rows(q, *node);
      }
      break;
    case Op::ShortestDepths:
      // Over CountRows the answer is a single count, with the ordinary count roads as the
      // fallback; over anything else the depths serve a grouping. With pinned rows the roads are
      // left empty, so that the grouping reads those rows instead of a shortcut.
      if (node->children.front().op == Op::CountRows) {
        std::optional<std::vector<ProjectedRow>> counted = aggregate_shortest_depths(*this, q);
        out.projected = counted ? std::move(*counted) : count_rows(q, node->children.front());
      } else {
        out.projected = project_aggregated(*this, q, L, pinned ? AggregateRoads{} : aggregate_roads(node));
      }
      break;
    case Op::Project:
      if (lists_rows(node->children.front().op)) {
        // Rows held flat unless DISTINCT compares them as values.
        if (projection_flat_ && !q.distinct && !on(util::Switch::DisableProjectionReads)) {
          out.table = project_stream_flat(q, L);
          out.flat = true;
        } else {
          out.projected = project_stream(q, L);
        }
      } else {
        IntermediateResult rows = run_match_chain_or_nearest(q, node->children.front().limit);
        out.projected = run_row_by_row(*q.returns, rows, q.distinct);
      }
      break;
    case Op::TopK:
    case Op::Sort:
      // Directly above a row source the sort works on MATCH rows; above any other operator it
      // orders groups, which project_aggregated handles along with the grouping.
      if (const Op source = node->children.front().op; lists_rows(source) || source == Op::Nearest) {
        out.projected = project_ordered(*this, q, L, node->op == Op::TopK);
      } else {
        out.projected = project_aggregated(*this, q, L, pinned ? AggregateRoads{} : aggregate_roads(node));
      }
      break;
    default:
      // The aggregating operators: grouping, then DISTINCT, ORDER BY and LIMIT over the groups.
      out.projected = project_aggregated(*this, q, L, pinned ? AggregateRoads{} : aggregate_roads(node));
      break;
  }
  return finish();
}

}  // namespace torvel::runtime
