#include "runtime/correlation.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "elaborate/walk.h"
#include "runtime/engine.h"
#include "syntax/walk.h"

namespace torvel::runtime {

using model::PathValue;
using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using syntax::VarSet;

namespace {



std::vector<Slot> slots_of(Runtime& rt, const VarSet& names) {
  std::vector<Slot> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(rt.vars().intern(n));
  return out;
}

bool any_aggregate_item(const Query& q) {
  if (!q.returns) return false;
  for (const syntax::ReturnItem& item : *q.returns) {
    if (item.is_aggregate()) return true;
  }
  return false;
}

// The elements of a chain of concatenations, left to right, with the WHERE conditions met on
// the way; false for any other kind of pattern.
bool flatten_chain(const PathPattern& p, std::vector<const PathPattern*>& elems, std::vector<const Expr*>& conds) {
  switch (p.kind()) {
    case syntax::PatternKind::Concat: {
      const auto& c = *p.get_if<PathPattern::Concat>();
      return flatten_chain(*c.left, elems, conds) && flatten_chain(*c.right, elems, conds);
    }
    case syntax::PatternKind::Filter: {
      const auto& f = *p.get_if<PathPattern::Filter>();
      conds.push_back(&f.cond);
      return flatten_chain(*f.pattern, elems, conds);
    }
    case syntax::PatternKind::Node:
    case syntax::PatternKind::EdgeRight:
    case syntax::PatternKind::EdgeLeft: elems.push_back(&p); return true;
    default: return false;
  }
}

// Chains longer than this go to the join: a walk explores every path of the chain from its
// start when nothing matches, which the join's intersections avoid.
constexpr std::size_t kMaxProbeSteps = 2;

std::optional<EdgeProbe> edge_probe_of(Runtime& rt, const PathPattern& p) {
  std::vector<const PathPattern*> elems;
  EdgeProbe probe;
  if (!flatten_chain(p, elems, probe.conds) || elems.size() % 2 == 0 || elems.size() < 3 ||
      elems.size() > 2 * kMaxProbeSteps + 1) {
    return std::nullopt;
  }
  auto slot = [&](const syntax::Descriptor* d) -> std::optional<Slot> {
    if (d == nullptr || !d->var) return std::nullopt;
    return rt.vars().intern(*d->var);
  };
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const syntax::PatternKind k = elems[i]->kind();
    const syntax::Descriptor* d = elems[i]->element_descriptor();
    if (i % 2 == 0) {
      if (k != syntax::PatternKind::Node) return std::nullopt;
      probe.nodes.push_back(d);
      probe.node_slots.push_back(slot(d));
      continue;
    }
    if (k != syntax::PatternKind::EdgeRight && k != syntax::PatternKind::EdgeLeft) return std::nullopt;
    probe.steps.push_back({d, k == syntax::PatternKind::EdgeRight, slot(d)});
  }
  // An edge variable that also names a node or another edge is left to the other roads.
  for (std::size_t i = 0; i < probe.steps.size(); ++i) {
    const std::optional<Slot> e = probe.steps[i].slot;
    if (!e) continue;
    for (const std::optional<Slot>& n : probe.node_slots) {
      if (n == e) return std::nullopt;
    }
    for (std::size_t j = i + 1; j < probe.steps.size(); ++j) {
      if (probe.steps[j].slot == e) return std::nullopt;
    }
  }
  return probe;
}

}  // namespace




std::vector<std::string> param_correlation(const Query& q, const VarSet& outer) {
  std::vector<std::string> out;
  for (const std::string& n : subquery_reads(q)) {
    if (outer.contains(n)) out.push_back(n);
  }
  return out;
}

SubqueryState& subquery_state(Runtime& rt, const Query& q) {
  if (SubqueryState* s = rt.subqueries().find(&q)) return *s;
  auto state = std::make_unique<SubqueryState>();
  SubqueryShape& shape = state->shape;
  shape.pattern_vars = slots_of(rt, query_freevars(q));
  shape.reads = slots_of(rt, subquery_reads(q));
  shape.aggregated = q.group_by.has_value() || any_aggregate_item(q);
  shape.exists_pin_off = rt.on(util::Switch::DisableExistsPin);
  shape.probe_off = rt.on(util::Switch::DisableEdgeProbe);
  shape.plan = rt.subquery_plan(q);
  if (const planner::SubqueryPlan* plan = shape.plan) {
    if (const std::optional<planner::SearchPin>& pin = plan->search_pin) {
      shape.search_pinned = true;
      shape.search_pinned_value = pin->value;
      shape.search_chosen = slots_of(rt, pin->chosen);
      auto slot = [&](const std::string& name) { return name.empty() ? std::nullopt : std::optional<Slot>(rt.vars().intern(name)); };
      for (const auto& [first, second] : pin->layered_ends) shape.search_layered_ends.emplace_back(slot(first), slot(second));
    }
    if (plan->collapsed) shape.probe = edge_probe_of(rt, *plan->collapsed);
  }
  return rt.subqueries().add(&q, std::move(state));
}

Correlation correlate(Runtime& rt, const Assignment& row, const SubqueryShape& shape) {
  Correlation c;
  for (Slot s : shape.pattern_vars) {
    if (row.has(s)) {
      c.shared.push_back(s);
      c.key.bindings.push_back(*row.get(s));
    } else if (row.get_scalar(s) != nullptr) {
      // Bound around the subquery, but not as an element its pattern could meet.
      c.shared.push_back(s);
      c.shared_unbound = true;
    } else if (auto outer = rt.correlation_lookup(s)) {
      c.shared.push_back(s);
      c.key.bindings.push_back(std::move(*outer));
    }
  }
  std::size_t i = 0;
  for (Slot s : shape.reads) {
    if (rt.is_scoped(s)) {
      c.has_params = true;
      c.uncacheable = true;
      continue;
    }
    // What the body sees for the name: the current row's element, else an enclosing row's.
    std::optional<PathValue> seen = row.has(s) ? row.get(s) : rt.correlation_lookup(s);
    if (!seen && row.get_scalar(s) == nullptr) continue;  // bound nowhere around: not a parameter
    c.has_params = true;
    if (seen) {
      c.pushed.extend(s, *seen);
      c.param_key.bindings.push_back(std::move(*seen));
    } else if (i < 64) {
      c.param_key.absent |= std::uint64_t{1} << i;
    } else {
      c.uncacheable = true;
    }
    ++i;
  }
  c.key.absent = c.param_key.absent;
  for (const PathValue& p : c.param_key.bindings) c.key.bindings.push_back(p);
  return c;
}

std::optional<SubqueryKey> row_key(const Assignment& a, std::span<const Slot> shared, const SubqueryKey& param_key) {
  SubqueryKey k;
  for (Slot s : shared) {
    if (!a.has(s)) return std::nullopt;
    k.bindings.push_back(*a.get(s));
  }
  for (const PathValue& p : param_key.bindings) k.bindings.push_back(p);
  k.absent = param_key.absent;
  return k;
}

OuterPush::OuterPush(Runtime& rt, const Correlation& c) : rt_(rt), pushed_(c.has_params) {
  if (pushed_) rt_.push_outer(c.pushed);
}

OuterPush::~OuterPush() {
  if (pushed_) rt_.pop_outer();
}

std::optional<IntermediateResult> pinned_body_run(Runtime& rt, SubqueryShape& shape, const Correlation& c,
                                                  util::Switch off, std::uint64_t limit) {
  if (rt.on(off) || !shape.pinnable()) return std::nullopt;
  std::vector<std::pair<std::string, NodeId>> pins;
  pins.reserve(c.shared.size());
  bool pins_hold = shape.plan->plain;
  for (std::size_t i = 0; i < c.shared.size(); ++i) {
    const PathValue& b = c.key.bindings[i];
    if (b.kind != model::PathValueKind::Node) return std::nullopt;
    const std::string& name = rt.vars().name(c.shared[i]);
    pins_hold = pins_hold && shape.plan->node_vars.contains(name);
    pins.emplace_back(name, b.id);
  }
  // Every row of a plain pattern binds each pinned node variable to its pin, so the first
  // `limit` rows are rows of the key; otherwise all rows are needed to sort them out.
  std::optional<IntermediateResult> rows =
      rt.pinned_run_cached(shape.pinned_join, *shape.plan->collapsed, pins, pins_hold ? limit : 0);
  if (!rows || pins_hold) return rows;
  // A row that binds a shared name otherwise (a union side without it, the name used for an
  // edge) is not a row for this key, as it is not on the batch road.
  std::erase_if(*rows, [&](const ResultRow& r) {
    for (std::size_t i = 0; i < c.shared.size(); ++i) {
      const Binding b = r.assignment().binding(c.shared[i]);
      if (!b.is_node() || b.id != pins[i].second) return true;
    }
    return false;
  });
  if (limit > 0 && rows->size() > limit) rows->resize(limit);
  return rows;
}

std::optional<std::vector<NodeId>> search_pins(const SubqueryShape& shape, const Correlation& c, bool exists) {
  if (!shape.search_pinned || (!exists && !shape.search_pinned_value) || c.shared.empty()) return std::nullopt;
  std::vector<NodeId> nodes;
  nodes.reserve(c.shared.size());
  for (std::size_t i = 0; i < c.shared.size(); ++i) {
    const PathValue& b = c.key.bindings[i];
    if (b.kind != model::PathValueKind::Node ||
        std::find(shape.search_chosen.begin(), shape.search_chosen.end(), c.shared[i]) != shape.search_chosen.end()) {
      return std::nullopt;
    }
    nodes.push_back(b.id);
  }
  auto shared = [&](const std::optional<Slot>& s) {
    return s && std::find(c.shared.begin(), c.shared.end(), *s) != c.shared.end();
  };
  for (const auto& [first, second] : shape.search_layered_ends) {
    if (!shared(first) && !shared(second)) return std::nullopt;
  }
  return nodes;
}

std::optional<std::vector<Assignment>> search_pinned_rows(Runtime& rt, const Query& q, const SubqueryShape& shape,
                                                          const Correlation& c, bool exists) {
  const std::optional<std::vector<NodeId>> nodes = search_pins(shape, c, exists);
  if (!nodes) return std::nullopt;
  // A road that does not read the pins lists the rows of other bindings too: they are dropped
  // as the batch road drops them.
  std::vector<Assignment> rows;
  const Runtime::WalksUnobserved unobserved(rt);
  rt.with_node_pins(c.shared, *nodes, [&] {
    rt.stream_match_chain(q, [&](ResultRow& r) {
      const std::optional<SubqueryKey> k = row_key(r.assignment(), c.shared, c.param_key);
      if (!k || *k != c.key) return true;
      rows.push_back(r.assignment());
      return !exists;
    });
  });
  return rows;
}

namespace {

// Readies the table the plan gives `q` for bindings of `anchor` on first need; whether the plan
// has one for them.
bool table_planned(Runtime& rt, const Query& q, const SubqueryState& state, SubqueryTable& t, Slot anchor,
                   bool exists) {
  if (!t.planned) {
    t.planned = true;
    const planner::SubqueryPlan* plan = state.shape.plan;
    if (plan == nullptr || !plan->table || plan->exists != exists) return false;
    t.plan = &*plan->table;
    t.anchor = rt.vars().intern(t.plan->anchor);
    const planner::QueryPlan::ExistsTable* planned = exists ? rt.exists_table(q) : nullptr;
    t.at_once = exists ? planned != nullptr && !planned->scanned_only : rt.value_batch_at_once(q);
    t.from_bound = planned != nullptr && planned->from_bound;
    t.scanned_only = planned != nullptr && planned->scanned_only;
    std::vector<const PathPattern*> elems;
    planner::chain_elements(t.plan->chain, elems);
    const syntax::Descriptor* d = elems.front()->element_descriptor();
    if (d != nullptr && (!d->dtype.is_any() || !d->value_preds.empty())) t.anchor_test = d;
  }
  return t.plan != nullptr && t.anchor == anchor;
}

}  // namespace

std::optional<std::uint64_t> rows_from_table(Runtime& rt, const Query& q, SubqueryState& state, const Correlation& c,
                                             bool exists) {
  SubqueryTable& t = state.table;
  if (t.planned && t.plan == nullptr) return std::nullopt;
  // One node bound around the body and nothing else read from outside it; a statement that
  // changes the graph between its rows, or nodes pinned for an enclosing run, would need the
  // table made again or narrowed.
  if (c.shared.size() != 1 || c.has_params || c.uncacheable || c.key.bindings.size() != 1 ||
      c.key.bindings.front().kind != model::PathValueKind::Node || !rt.graph_fixed() || rt.has_node_pins()) {
    return std::nullopt;
  }
  if (!table_planned(rt, q, state, t, c.shared.front(), exists)) return std::nullopt;
  if (!t.rows || t.rows_of_scan) {
    // An EXISTS answers a binding one by one for about what the table pays for a hundred of the
    // nodes and edges it walks: the table is made once the bindings answered so have cost about
    // as much as it would (at worst twice the work of the better road). A VALUE count, by a
    // pinned run of the body, for about what it pays for a thousand: the table is made once they
    // have cost a quarter of it, the run being the dearer. Either way a query over a few
    // bindings never pays for it.
    const std::uint64_t table_cost = std::uint64_t{rt.graph().edge_count()} + rt.graph().node_count();
    const bool walks = exists || (state.shape.pinnable() && !rt.on(util::Switch::DisableValueSubqueryPin));
    const std::uint64_t binding_cost = exists ? 96 : 4 * 1024;
    if (walks && !t.at_once && ++t.walked * binding_cost < table_cost) return std::nullopt;
    make_table_rows(rt, t);
  }
  const NodeId n = c.key.bindings.front().id;
  if (!rt.filter_node(n, t.anchor_test)) return 0;
  return n < t.rows->size() ? (*t.rows)[n] : 0;
}

void make_table_rows(Runtime& rt, SubqueryTable& t, const syntax::Descriptor* scan) {
  t.rows_of_scan = false;
  if (t.scanned_only && scan != nullptr) {
    // The scan's nodes, each walked to its first edge to a far node that passes.
    std::vector<NodeId> scanned;
    const bool listed = rt.each_node_block(*scan, [&](std::span<const NodeId> ids) {
      scanned.insert(scanned.end(), ids.begin(), ids.end());
    });
    if (listed) {
      if (std::optional<std::vector<std::uint64_t>> found = rt.exists_from_each_node(t.plan->chain, &scanned)) {
        t.rows = std::move(*found);
        t.rows_of_scan = true;
        return;
      }
    }
  }
  if (t.from_bound) {
    if (std::optional<std::vector<std::uint64_t>> found = rt.exists_from_each_node(t.plan->chain)) {
      t.rows = std::move(*found);
      return;
    }
  }
  t.rows = rt.rows_from_each_node(t.plan->chain);
}

SubqueryTable* planned_table(Runtime& rt, const Query& q, SubqueryState& state, Slot anchor, bool exists) {
  SubqueryTable& t = state.table;
  if (!rt.graph_fixed() || rt.has_node_pins() || !table_planned(rt, q, state, t, anchor, exists)) return nullptr;
  return &t;
}

}  // namespace torvel::runtime
