#include "runtime/value_subquery.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "planner/planner.h"
#include "runtime/correlation.h"
#include "runtime/engine.h"
#include "runtime/projection.h"
#include "runtime/shortest.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using model::Value;
using syntax::Query;

namespace {

std::vector<Assignment> assignments_of(IntermediateResult rows) {
  std::vector<Assignment> out;
  out.reserve(rows.size());
  for (ResultRow& r : rows) out.push_back(std::move(r.assignment()));
  return out;
}

// Whether the value reads only the first MATCH row: no grouping and no ordering.
bool first_row_decides(const Query& q, const SubqueryShape& shape) { return !shape.aggregated && !q.order_by; }

// Whether an aggregated body answers this binding by a pinned run, so that a query over a few
// bindings never lists the rows of all of them: where the plan counted few bindings, so long as
// the bindings answered so have cost less than the batch would (at worst twice the work of the
// better road); where it could not count them, less than a quarter of it (at worst 1.25 times);
// not where it counted many (QueryPlan::value_batches).
bool pinned_before_batch(Runtime& rt, const Query& q, ValueSubqueryCache& cache) {
  const planner::QueryPlan::ValueBatch* planned = rt.value_batch(q);
  if (planned != nullptr && planned->at_once) return false;
  const std::uint64_t batch_cost = std::uint64_t{rt.graph().edge_count()} + rt.graph().node_count();
  return ++cache.pinned * planner::kValueBindingCost * (planned != nullptr ? 1 : 4) < batch_cost;
}

// The batch road of an aggregated body whose one binding around it is a node, without
// parameters, where the plan groups the body on that node without listing its rows
// (QueryPlan::GroupedBatch). Each group's items are the body's over the rows of its node, in the
// rows' order, as listing them per binding gives them. The groups' values go to the cache; the
// value for `c` is returned. None where the plan has no such grouping for this binding.
std::optional<Value> batch_grouped(Runtime& rt, const Query& q, const Correlation& c, ValueSubqueryCache& cache,
                                   const Value& none) {
  const planner::QueryPlan::GroupedBatch* batch = rt.grouped_batch(q);
  if (batch == nullptr || c.has_params || c.shared.size() != 1 || c.key.bindings.size() != 1 ||
      c.key.bindings.front().kind != model::PathValueKind::Node || rt.vars().name(c.shared.front()) != batch->var) {
    return std::nullopt;
  }
  // The values by node id, which the next bindings read without a key made (by_node_value):
  // given so by the walk where it can, else read off its rows.
  ValuesByNode direct;
  std::vector<ProjectedRow> rows = rt.run_grouped_batch(*batch, &direct);
  if (direct.filled) {
    cache.by_node = std::move(direct.values);
    cache.by_node_set = std::move(direct.set);
  } else {
    // A group without the node bound is no binding's.
    const auto node_of = [](const ProjectedRow& row) {
      return row.size() > 1 ? row.front().get_if<model::NodeRef>() : nullptr;
    };
    // Sized once: growing with each greater id moves every value before it again.
    std::size_t end = 0;
    for (const ProjectedRow& row : rows) {
      if (const model::NodeRef* node = node_of(row)) end = std::max(end, std::size_t{node->id} + 1);
    }
    cache.by_node.assign(end, Value());
    cache.by_node_set.assign(end, false);
    for (ProjectedRow& row : rows) {
      const model::NodeRef* node = node_of(row);
      if (node == nullptr) continue;
      cache.by_node[node->id] = std::move(row[1]);
      cache.by_node_set[node->id] = true;
    }
  }
  cache.by_node_none = none;
  cache.by_node_slot = c.shared.front();
  const NodeId n = c.key.bindings.front().id;
  return n < cache.by_node.size() && cache.by_node_set[n] ? cache.by_node[n] : none;
}

// The value of `row`'s binding read from the values by node (batch_grouped), where the row binds
// the body's one node variable as that batch did and nothing else it could share or read; null
// where the correlation must be worked out.
const Value* by_node_value(Runtime& rt, const Assignment& row, const SubqueryShape& shape,
                           const ValueSubqueryCache& cache) {
  if (!cache.by_node_slot || !shape.reads.empty() || rt.has_outer_rows()) return nullptr;
  const Slot bound = *cache.by_node_slot;
  for (const Slot s : shape.pattern_vars) {
    if (s != bound && (row.has(s) || row.get_scalar(s) != nullptr)) return nullptr;
  }
  if (!row.has(bound)) return nullptr;
  const Binding b = row.binding(bound);
  if (!b.is_node()) return nullptr;
  return b.id < cache.by_node.size() && cache.by_node_set[b.id] ? &cache.by_node[b.id] : &cache.by_node_none;
}

}  // namespace

Value project_value_body(Runtime& rt, const Query& q, const std::vector<Assignment>& rows) {
  if (q.limit && *q.limit == 0) return Value();
  if (!q.returns || q.returns->empty()) return Value();
  const SubqueryState& state = subquery_state(rt, q);
  std::vector<ProjectedRow> out;
  if (state.shape.aggregated) {
    out = project_aggregated(rt, q, &rows, 1);
  } else if (q.order_by) {
    out = project_ordered(rt, q, &rows, 1, state.shape.plan != nullptr && state.shape.plan->top_k);
  } else {
    if (rows.empty()) return Value();
    ExprResult v = rt.run_expr(rows.front(), q.returns->front().expr);
    return v ? std::move(*v) : Value();
  }
  if (out.empty() || out.front().empty()) return Value();
  return std::move(out.front().front());
}

Value eval_value_subquery(Runtime& rt, const Assignment& row, const Query& q) {
  // Which walk a search of this body keeps may show in its answer, whatever the body around it.
  const Runtime::WalksUnobserved observed(rt, false);
  SubqueryState& state = subquery_state(rt, q);
  if (const Value* v = by_node_value(rt, row, state.shape, state.value)) return *v;
  Correlation c = correlate(rt, row, state.shape);
  if (c.shared_unbound) return Value();
  if (std::optional<std::uint64_t> n = rows_from_table(rt, q, state, c, false)) {
    return Value(static_cast<std::int64_t>(*n));
  }
  // As for EXISTS: the cache is read and written only outside the body's runs.
  ValueSubqueryCache& cache = state.value;
  const bool keep = !c.uncacheable;
  if (keep) {
    if (auto it = cache.values.find(c.key); it != cache.values.end()) return it->second;
    if (auto it = cache.complete.find(c.param_key); it != cache.complete.end()) return it->second;
  }
  // The parameters stay pushed while the rows are projected: RETURN items and ORDER BY keys
  // may read them too.
  OuterPush push(rt, c);
  const bool first_only = first_row_decides(q, state.shape);

  if (c.shared.empty()) {
    const Value v = project_value_body(rt, q, assignments_of(rt.run_match_chain(q, first_only ? 1 : 0)));
    if (keep) cache.values.insert_or_assign(std::move(c.key), v);
    return v;
  }

  if (!c.has_params && (!state.shape.aggregated || pinned_before_batch(rt, q, cache))) {
    if (std::optional<IntermediateResult> pinned =
            pinned_body_run(rt, state.shape, c, util::Switch::DisableValueSubqueryPin, first_only ? 1 : 0)) {
      const Value v = project_value_body(rt, q, assignments_of(std::move(*pinned)));
      if (keep) cache.values.insert_or_assign(std::move(c.key), v);
      return v;
    }
  }

  // The plan's search batch: one search from the fixed end answers every binding, and which walk
  // it keeps cannot show (planner::search_pin).
  const bool search_batch = rt.search_batch(q);
  // An aggregate of path lengths over a search from the pinned nodes is counted from the depths
  // the search reaches, without a path built.
  const std::optional<std::vector<NodeId>> nodes =
      search_batch ? std::nullopt : search_pins(state.shape, c, false);
  if (nodes) {
    std::optional<std::vector<ProjectedRow>> counted;
    rt.with_node_pins(c.shared, *nodes, [&] { counted = aggregate_shortest_depths(rt, q, true); });
    if (counted && !counted->empty() && !counted->front().empty()) {
      const Value v = std::move(counted->front().front());
      if (keep) cache.values.insert_or_assign(std::move(c.key), v);
      return v;
    }
  }
  if (std::optional<std::vector<Assignment>> rows =
          search_batch ? std::nullopt : search_pinned_rows(rt, q, state.shape, c, false)) {
    const Value v = project_value_body(rt, q, *rows);
    if (keep) cache.values.insert_or_assign(std::move(c.key), v);
    return v;
  }

  if (keep) {
    const Value none = project_value_body(rt, q, {});
    if (std::optional<Value> v = batch_grouped(rt, q, c, cache, none)) return std::move(*v);
  }
  // The batch road: the body's rows once, grouped by key in their order, each group projected.
  std::vector<std::pair<SubqueryKey, std::vector<Assignment>>> groups;
  util::FlatHashMap<SubqueryKey, std::size_t> group_of;
  const Runtime::WalksUnobserved unobserved(rt, search_batch);
  rt.stream_match_chain(q, [&](ResultRow& r) {
    std::optional<SubqueryKey> k = row_key(r.assignment(), c.shared, c.param_key);
    if (!k) return true;
    if (!keep) {
      if (*k != c.key) return true;
      if (groups.empty()) groups.emplace_back(std::move(*k), std::vector<Assignment>{});
      groups.front().second.push_back(r.assignment());
      return !first_only;
    }
    auto [it, added] = group_of.try_emplace(*k, groups.size());
    if (added) groups.emplace_back(std::move(*k), std::vector<Assignment>{});
    std::vector<Assignment>& rows = groups[it->second].second;
    if (!first_only || rows.empty()) rows.push_back(r.assignment());
    return true;
  });
  const Value none = project_value_body(rt, q, {});
  if (!keep) return groups.empty() ? none : project_value_body(rt, q, groups.front().second);
  Value answer = none;
  cache.values.reserve(cache.values.size() + groups.size());
  for (auto& [key, rows] : groups) {
    Value v = project_value_body(rt, q, rows);
    if (key == c.key) answer = v;
    cache.values.insert_or_assign(std::move(key), std::move(v));
  }
  cache.complete.insert_or_assign(std::move(c.param_key), none);
  return answer;
}

}  // namespace torvel::runtime
