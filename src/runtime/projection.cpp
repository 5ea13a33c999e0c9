#include "runtime/projection.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "runtime/edge_aggregate.h"
#include "runtime/node_aggregate.h"
#include "runtime/engine.h"
#include "runtime/ordered_scan.h"
#include "runtime/grouping.h"
#include "runtime/shortest.h"
#include "runtime/sort.h"
#include "store/stored_columns.h"
#include "util/error.h"
#include "util/interrupt.h"

namespace torvel::runtime {

using model::Value;
using syntax::Expr;
using syntax::Query;
using syntax::SortKey;
using syntax::SortSpec;

ItemReads::ItemReads(Runtime& rt, std::span<const syntax::ReturnItem> items) : rt_(rt), exprs_(rt) {
  const bool reads = !rt.on(util::Switch::DisableProjectionReads);
  items_.reserve(items.size());
  for (const syntax::ReturnItem& item : items) {
    Item it;
    it.expr = &item.expr;
    if (reads) {
      if (item.expr.get_if<Expr::Const>() != nullptr) {
        it.road = Road::Constant;
      } else if (const auto* v = item.expr.get_if<Expr::Var>()) {
        if (const std::optional<Slot> slot = rt.vars().find(v->name)) {
          it.road = Road::Variable;
          it.slot = *slot;
        }
      } else if (std::optional<PropRead> p = PropRead::of(rt, item.expr)) {
        it.road = Road::Property;
        it.slot = *rt.vars().find(item.expr.get_if<Expr::AttrLookup>()->var);
        it.prop = std::move(p);
      }
    }
    items_.push_back(std::move(it));
  }
}

Value ItemReads::evaluated(const Item& it, const Assignment& a) {
  ExprResult v = exprs_.eval(a, *it.expr);
  return v ? std::move(*v) : Value();
}

bool ItemReads::plain_binding(const Item& it, const Assignment& a, Binding& b) const {
  // A comprehension that binds the name now, or a value bound beside the elements (a variable
  // of an enclosing evaluation), is the evaluator's to read.
  if (rt_.is_scoped(it.slot)) return false;
  if (it.road == Road::Variable && a.has_scalars() && a.get_scalar(it.slot) != nullptr) return false;
  b = a.binding(it.slot);
  // A null binding (an OPTIONAL MATCH that found nothing): the variable is null, and a property
  // of it fails, which gives null.
  return b.is_node() || b.is_edge() || b.kind == BindingKind::Null;
}

Value ItemReads::value(Item& it, const Assignment& a) {
  using store::StoredColumns;
  Binding b;
  switch (it.road) {
    case Road::Evaluated: break;
    case Road::Constant: return it.expr->get_if<Expr::Const>()->value;
    case Road::Variable:
      if (!plain_binding(it, a, b)) break;
      if (b.is_node()) return Value::node(b.id);
      if (b.is_edge()) return Value::edge(b.id);
      return Value();
    case Road::Property: {
      std::uint64_t word = 0;
      std::string_view text;
      switch (column_entry(it, a, word, text)) {
        case StoredColumns::kAbsent: return Value();
        case StoredColumns::kInt: return Value(static_cast<std::int64_t>(word));
        case StoredColumns::kFloat: return Value(std::bit_cast<double>(word));
        case StoredColumns::kBool: return Value(word != 0);
        case StoredColumns::kString: return Value(std::string(text));
        default: return property_value(it, a);
      }
    }
  }
  return evaluated(it, a);
}

std::uint8_t ItemReads::column_entry(Item& it, const Assignment& a, std::uint64_t& word, std::string_view& text) {
  using store::StoredColumns;
  const std::uint8_t st = it.prop->read(rt_, a, word);
  if (st != StoredColumns::kString) return st;
  if (word <= std::numeric_limits<std::uint32_t>::max()) {
    if (const std::optional<std::string_view> s = rt_.graph().strings().find(static_cast<std::uint32_t>(word))) {
      text = *s;
      return st;
    }
  }
  // A damaged id: the read past the column meets the damage as evaluation would.
  return StoredColumns::kOther;
}

Value ItemReads::property_value(Item& it, const Assignment& a) {
  Binding b;
  if (plain_binding(it, a, b) && b.kind == BindingKind::Null) return Value();
  ExprResult v = it.prop->value(rt_, a, *it.expr);
  return v ? std::move(*v) : Value();
}

ProjectedRow ItemReads::row(const Assignment& a) {
  ProjectedRow out;
  out.reserve(items_.size());
  for (Item& it : items_) out.push_back(value(it, a));
  return out;
}

void ItemReads::cells(const Assignment& a, ProjectedTable& out) {
  using store::StoredColumns;
  for (Item& it : items_) {
    Binding b;
    if (it.road == Road::Variable && plain_binding(it, a, b)) {
      if (b.kind == BindingKind::Null) {
        out.push_null();
      } else {
        out.push_element(b.is_edge(), b.id);
      }
      continue;
    }
    if (it.road == Road::Property) {
      std::uint64_t word = 0;
      std::string_view text;
      switch (column_entry(it, a, word, text)) {
        case StoredColumns::kAbsent: out.push_null(); continue;
        case StoredColumns::kInt: out.push_int(static_cast<std::int64_t>(word)); continue;
        case StoredColumns::kFloat: out.push_float_bits(word); continue;
        case StoredColumns::kBool: out.push_bool(word != 0); continue;
        case StoredColumns::kString: out.push_text(text); continue;
        default: out.push_value(property_value(it, a)); continue;
      }
    }
    out.push_value(value(it, a));
  }
}

namespace {

// Hands every MATCH row's assignment to `f` in order until it answers false: the `given` rows
// when there are any (a subquery body evaluated beforehand), else as a stream, or from the
// materialised rows when NEAREST selects them.
void each_match_row(Runtime& rt, const Query& q, const std::vector<Assignment>* given,
                    absl::FunctionRef<bool(const Assignment&)> f) {
  if (given != nullptr) {
    for (const Assignment& a : *given) {
      if (!f(a)) return;
    }
    return;
  }
  if (q.nearest) {
    const IntermediateResult rows = rt.run_match_chain_or_nearest(q, 0);
    for (const ResultRow& r : rows) {
      if (!f(r.assignment())) return;
    }
    return;
  }
  rt.stream_match_chain(q, [&](ResultRow& r) { return f(r.assignment()); });
}

Value expr_key(Runtime& rt, const Assignment& a, const Expr& e) {
  ExprResult v = rt.run_expr(a, e);
  return v ? std::move(*v) : Value();
}

// Reads one key of the heap road per row. A property of a node variable (the usual ORDER BY
// key) is read from the store with the variable's slot found once, instead of through the
// evaluator's name lookup on every row; anything else goes through the evaluator.
class KeyReader {
 public:
  KeyReader(Runtime& rt, const Expr& e) : rt_(rt), e_(&e) {
    if (const auto* a = e.get_if<Expr::AttrLookup>()) {
      slot_ = rt.vars().find(a->var);
      attr_ = a->attr;
    }
    if (!rt.on(util::Switch::DisableCompiledExpr)) compiled_ = SlotExpr::compile(rt, e);
  }
  Value read(const Assignment& a) {
    if (compiled_) {
      SlotValue v;
      if (compiled_->eval(rt_, a, v)) return v.to_value();
    }
    if (slot_ && !rt_.is_scoped(*slot_)) {
      const Binding b = a.binding(*slot_);
      if (b.kind == BindingKind::Node) {
        std::optional<Value> v = rt_.graph().node_prop(b.id, attr_);
        return v ? std::move(*v) : Value();
      }
    }
    return expr_key(rt_, a, *e_);
  }

 private:
  Runtime& rt_;
  const Expr* e_;
  std::optional<Slot> slot_;  // AttrLookup over a variable of the statement
  std::string_view attr_;
  std::optional<SlotExpr> compiled_;  // any other key that compiles
};

// ORDER BY with its expression keys moved into hidden columns after the `width` items: each
// Expr key j becomes Column(width + j), and `exprs` lists the expressions in that order.
struct HiddenKeys {
  std::vector<SortSpec> specs;
  std::vector<const Expr*> exprs;

  HiddenKeys(std::span<const SortSpec> order_by, std::size_t width) {
    specs.reserve(order_by.size());
    for (const SortSpec& s : order_by) {
      if (const Expr* e = s.key.get_if<Expr>()) {
        specs.push_back(SortSpec{SortKey::column(width + exprs.size()), s.dir, s.nulls});
        exprs.push_back(e);
      } else {
        specs.push_back(s);
      }
    }
  }
};

void drop_hidden(std::vector<ProjectedRow>& rows, std::size_t width) {
  for (ProjectedRow& r : rows) {
    if (r.size() > width) r.resize(width);
  }
}

// The rows ordered by `specs` (column keys only), then the first of equal rows (over the
// first `width` values) kept, up to `limit` of them.
std::vector<ProjectedRow> order_then_dedup(std::vector<ProjectedRow> rows, std::span<const SortSpec> specs,
                                           std::size_t width, std::uint64_t limit, ForcedSort forced) {
  rows = sort_projected_rows(std::move(rows), specs, 0, forced);
  DistinctRows kept(width);
  std::uint64_t n = 0;
  util::InterruptPoll poll(Budget::kPollsBetweenChecks);
  for (ProjectedRow& r : rows) {
    poll();
    if (kept.insert(std::move(r)) && ++n == limit) break;
  }
  return kept.take();
}

// The heap road of project_ordered. A row's keys come first: the items that column keys read,
// then the expression keys. Only a row the heap keeps gets its other items evaluated, and only
// kept rows are stored (by heap slot).
std::vector<ProjectedRow> stream_top_k(Runtime& rt, const Query& q, const std::vector<Assignment>* given,
                                       std::uint64_t limit) {
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  const std::vector<SortSpec>& specs = *q.order_by;
  std::vector<bool> key_item(items.size(), false);
  for (const SortSpec& s : specs) {
    std::optional<std::uint64_t> col;
    if (const auto* c = s.key.get_if<SortKey::Column>()) col = c->col;
    if (const auto* c = s.key.get_if<SortKey::ColumnCast>()) col = c->col;
    if (const auto* c = s.key.get_if<SortKey::ColumnField>()) col = c->col;
    if (col && *col < items.size()) key_item[*col] = true;
  }
  const std::vector<KeyOrder> orders = key_orders(specs);
  TopK top(orders, limit);
  std::vector<ProjectedRow> kept;
  std::vector<Value> keys(specs.size());
  ProjectedRow p(items.size());
  std::uint32_t row = 0;
  std::vector<std::optional<KeyReader>> item_keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (key_item[i]) item_keys[i].emplace(rt, items[i].expr);
  }
  std::vector<std::optional<KeyReader>> spec_keys(specs.size());
  for (std::size_t s = 0; s < specs.size(); ++s) {
    if (const Expr* e = specs[s].key.get_if<Expr>()) spec_keys[s].emplace(rt, *e);
  }
  auto eval_items = [&](const Assignment& a, bool for_keys) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (key_item[i] != for_keys) continue;
      p[i] = for_keys ? item_keys[i]->read(a) : expr_key(rt, a, items[i].expr);
    }
  };
  each_match_row(rt, q, given, [&](const Assignment& a) {
    if (row == std::numeric_limits<std::uint32_t>::max()) throw util::FatalError("cannot order more than 4294967294 rows");
    rt.budget().poll();
    eval_items(a, true);
    for (std::size_t s = 0; s < specs.size(); ++s) {
      keys[s] = spec_keys[s] ? spec_keys[s]->read(a) : projected_key(p, specs[s]);
    }
    if (top.would_keep(keys)) {
      eval_items(a, false);
      const std::uint32_t slot = top.offer(keys, row);
      if (slot == kept.size()) {
        kept.push_back(std::move(p));
      } else {
        kept[slot] = std::move(p);
      }
      p = ProjectedRow(items.size());
    }
    ++row;
    return true;
  });
  const std::vector<std::uint32_t> order = top.take_slot_order();
  return take_in_order(kept, order);
}

// A degree ranking (GROUP BY over the first node of one edge, COUNT(*) alone) from the rows
// counted per first node instead of listed: each first node adds its count to its group. None
// where the data does not allow it (pending changes; keys whose sort equality is not the
// grouping equality); the listing answers.
// REQUIRES: the query of the shape the planner's DegreeCount rule takes.
std::optional<std::vector<ProjectedRow>> counted_per_first_node(Runtime& rt, const Query& q, std::uint64_t limit) {
  if (!rt.graph_fixed()) return std::nullopt;
  const syntax::PathPattern pattern = q.collapsed_pattern();
  const syntax::PathPattern* first = &pattern;
  while (const auto* c = first->get_if<syntax::PathPattern::Concat>()) first = c->left.get();
  const std::string& var = *first->element_descriptor()->var;
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  const std::optional<Slot> slot = rt.vars().find(var);
  if (!slot) return std::nullopt;
  std::optional<std::vector<std::pair<model::NodeId, std::uint64_t>>> per = rt.rows_per_first_node(pattern);
  if (!per) return std::nullopt;
  const HiddenKeys hidden(*q.order_by, items.size());
  GroupedProjection groups(rt, items, q.group_by, std::span<const Expr* const>(hidden.exprs));
  if (!groups.counts_only()) return std::nullopt;
  Assignment row;
  for (const auto& [n, k] : *per) {
    row.set(*slot, Binding::node(n));
    groups.add_rows(row, k);
  }
  if (!groups.keys_sort_as_grouped()) return std::nullopt;
  std::vector<ProjectedRow> rows =
      sort_projected_rows(groups.finish(), hidden.specs, limit, forced_sort(rt.switches()));
  if (!hidden.exprs.empty()) drop_hidden(rows, items.size());
  if (limit != 0 && rows.size() > limit) rows.resize(limit);
  return rows;
}

// The groups' rows after DISTINCT, ORDER BY (with the hidden keys dropped after) and LIMIT.
std::vector<ProjectedRow> finish_aggregated(Runtime& rt, const Query& q, GroupedProjection& groups,
                                            const std::optional<HiddenKeys>& hidden, std::uint64_t limit) {
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  const std::size_t width = items.size();
  std::vector<ProjectedRow> rows = groups.finish();
  // Without GROUP BY or aggregates every item is a key: the groups are the distinct rows.
  const bool all_keys = !q.group_by && std::none_of(items.begin(), items.end(), [](const syntax::ReturnItem& i) {
    return i.is_aggregate();
  });
  if (q.distinct && !all_keys) {
    DistinctRows kept(width);
    kept.reserve(rows.size());
    for (ProjectedRow& r : rows) {
      rt.budget().poll();
      kept.insert(std::move(r));
    }
    rows = kept.take();
  }
  if (hidden) {
    rows = sort_projected_rows(std::move(rows), hidden->specs, limit, forced_sort(rt.switches()));
    if (!hidden->exprs.empty()) drop_hidden(rows, width);
  }
  if (limit != 0 && rows.size() > limit) rows.resize(limit);
  return rows;
}

// Counts grouped over a first statement and OPTIONAL parts that each share one node with it:
// a row of the first statement stands for the product, over the parts, of the rows each finds
// for the shared node (one, of nulls, where it finds none), and a COUNT of a part's variable
// counts that part's rows of it times the others'. None where the parts are not of that shape
// or not counted per node; the listing answers.
std::optional<std::vector<ProjectedRow>> counted_over_optional_parts(Runtime& rt, const Query& q, std::uint64_t limit) {
  std::optional<Runtime::OptionalParts> parts = rt.optional_parts_per_node(q);
  if (!parts) return std::nullopt;
  std::optional<HiddenKeys> hidden;
  if (q.order_by) hidden.emplace(*q.order_by, q.returns->size());
  GroupedProjection groups(rt, *q.returns, q.group_by,
                           hidden ? std::span<const Expr* const>(hidden->exprs) : std::span<const Expr* const>());
  // Per row aggregate: the part whose rows it counts, or every row (COUNT(*), or a COUNT of a
  // variable of the first statement, which every row binds).
  constexpr std::size_t kEveryRow = std::numeric_limits<std::size_t>::max();
  const syntax::VarSet first = pattern_binders(q.matches.front().pattern);
  std::vector<std::size_t> part_of;
  for (const syntax::Aggregator* a : groups.row_aggregates()) {
    std::size_t part = kEveryRow;
    if (const syntax::Aggregator::GeneralSet* g = a->general()) {
      const auto* v = g->expr.get_if<Expr::Var>();
      if (g->kind != syntax::GeneralSetKind::Count || g->quantifier != syntax::SetQuantifier::All || v == nullptr ||
          rt.agg_is_elementwise(*a)) {
        return std::nullopt;
      }
      for (std::size_t k = 0; k < parts->binders.size(); ++k) {
        if (parts->binders[k].contains(v->name)) part = k;
      }
      if (part == kEveryRow && !first.contains(v->name)) return std::nullopt;
    }
    part_of.push_back(part);
  }
  std::vector<std::uint64_t> found(parts->rows.size());
  std::vector<std::uint64_t> counted(part_of.size());
  bool declined = false;
  rt.stream_pattern(q.matches.front().pattern, [&](ResultRow& r) {
    const Binding b = r.assignment().binding(parts->pin);
    if (!b.is_node()) {
      declined = true;
      return false;
    }
    std::uint64_t rows = 1;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const std::vector<std::uint64_t>& per = parts->rows[k];
      found[k] = b.id < per.size() ? per[b.id] : 0;
      if (__builtin_mul_overflow(rows, std::max<std::uint64_t>(found[k], 1), &rows) ||
          rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        declined = true;
        return false;
      }
    }
    for (std::size_t i = 0; i < part_of.size(); ++i) {
      const std::size_t k = part_of[i];
      counted[i] = k == kEveryRow ? rows : rows / std::max<std::uint64_t>(found[k], 1) * found[k];
    }
    groups.add_counted(r.assignment(), counted);
    return true;
  });
  if (declined) return std::nullopt;
  return finish_aggregated(rt, q, groups, hidden, limit);
}

}  // namespace

std::vector<ProjectedRow> project_aggregated(Runtime& rt, const Query& q, std::uint64_t limit,
                                             AggregateRoads roads) {
  if (roads.shortest_depths) {
    if (std::optional<std::vector<ProjectedRow>> counted = aggregate_shortest_depths(rt, q)) return std::move(*counted);
  }
  if (roads.edge_aggregate) {
    if (std::optional<std::vector<ProjectedRow>> walked = aggregate_by_adjacency(rt, q, *roads.edge_aggregate, limit, roads.by_node)) {
      return std::move(*walked);
    }
  }
  if (roads.degree_count) {
    if (std::optional<std::vector<ProjectedRow>> counted = counted_per_first_node(rt, q, limit)) return std::move(*counted);
  }
  if (roads.node_aggregate) {
    if (std::optional<std::vector<ProjectedRow>> rows = aggregate_lone_node(rt, q)) {
      // ORDER BY names items only (the planner's rule), so no key is evaluated per group.
      if (q.order_by) {
        const HiddenKeys hidden(*q.order_by, q.returns->size());
        *rows = sort_projected_rows(std::move(*rows), hidden.specs, limit, forced_sort(rt.switches()));
      }
      if (limit != 0 && rows->size() > limit) rows->resize(limit);
      return std::move(*rows);
    }
  }
  if (roads.optional_count) {
    if (std::optional<std::vector<ProjectedRow>> counted = counted_over_optional_parts(rt, q, limit)) return std::move(*counted);
  }
  return project_aggregated(rt, q, nullptr, limit);
}

std::vector<ProjectedRow> project_aggregated(Runtime& rt, const Query& q, const std::vector<Assignment>* given,
                                             std::uint64_t limit) {
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  const std::size_t width = items.size();
  std::optional<HiddenKeys> hidden;
  if (q.order_by) hidden.emplace(*q.order_by, width);
  GroupedProjection groups(rt, items, q.group_by,
                           hidden ? std::span<const Expr* const>(hidden->exprs) : std::span<const Expr* const>());
  each_match_row(rt, q, given, [&](const Assignment& a) {
    groups.add(a);
    return true;
  });
  return finish_aggregated(rt, q, groups, hidden, limit);
}

std::vector<ProjectedRow> project_ordered(Runtime& rt, const Query& q, std::uint64_t limit, bool heap) {
  return project_ordered(rt, q, nullptr, limit, heap);
}

std::vector<ProjectedRow> project_ordered(Runtime& rt, const Query& q, const std::vector<Assignment>* given,
                                          std::uint64_t limit, bool heap) {
  if (heap) return stream_top_k(rt, q, given, limit);
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  const std::size_t width = items.size();
  const HiddenKeys hidden(*q.order_by, width);
  std::vector<ProjectedRow> rows;
  ItemReads reads(rt, items);
  SlotExprs keys(rt);
  each_match_row(rt, q, given, [&](const Assignment& a) {
    rt.budget().poll();
    ProjectedRow p = reads.row(a);
    for (const Expr* e : hidden.exprs) {
      ExprResult v = keys.eval(a, *e);
      p.push_back(v ? std::move(*v) : Value());
    }
    rows.push_back(std::move(p));
    return true;
  });
  if (q.distinct) {
    rows = order_then_dedup(std::move(rows), hidden.specs, width, limit, forced_sort(rt.switches()));
  } else {
    rows = sort_projected_rows(std::move(rows), hidden.specs, limit, forced_sort(rt.switches()));
  }
  if (!hidden.exprs.empty()) drop_hidden(rows, width);
  return rows;
}

IntermediateResult sort_rows(Runtime& rt, IntermediateResult rows, std::span<const SortSpec> specs,
                             std::uint64_t k) {
  return sort_by_keys(std::move(rows), specs, k, forced_sort(rt.switches()), [&](const ResultRow& row, const SortSpec& spec) {
    const Expr* e = spec.key.get_if<Expr>();
    if (e == nullptr) {
      util::unreachable("Column sort key reached pre-projection path — caller must route to sort_projected_rows");
    }
    return expr_key(rt, row.assignment(), *e);
  });
}

// ---- The driver's steps ----

void Runtime::route_pre_sort(IntermediateResult& rows, const std::vector<SortSpec>& order_by,
                             const std::vector<syntax::MatchStatement>& matches, std::uint64_t limit) {
  const bool forced = forced_sort(switches()).has_value();
  const Expr* e = order_by.size() == 1 ? order_by.front().key.get_if<Expr>() : nullptr;
  const Expr::AttrLookup* key = e != nullptr ? e->get_if<Expr::AttrLookup>() : nullptr;
  const std::optional<Slot> var = key != nullptr ? vars_.find(key->var) : std::nullopt;
  if (!forced && var) {
    const bool ascending = order_by.front().dir != syntax::SortDir::Desc;
    const bool nulls_first = order_by.front().nulls == syntax::NullsOrder::First;
    for (const std::string& label : labels_for_var(matches, key->var)) {
      std::optional<store::LazyGraphStore::OrderedRuns> ordered =
          graph_.lookup_node_ordered_runs(label, key->attr, ascending);
      if (!ordered) continue;
      // The first label with an ordered index decides; rows it cannot place are sorted.
      std::optional<IntermediateResult> placed =
          btree_bucket_output(graph_, rows, *var, key->attr, *ordered, limit, nulls_first);
      if (placed) {
        rows = std::move(*placed);
        return;
      }
      break;
    }
  }
  rows = sort_rows(*this, std::move(rows), order_by, limit);
}

std::vector<ProjectedRow> Runtime::run_aggregated(std::span<const syntax::ReturnItem> items,
                                                  const std::optional<std::vector<Expr>>& group_by,
                                                  const IntermediateResult& rows) {
  GroupedProjection groups(*this, items, group_by);
  for (const ResultRow& r : rows) groups.add(r.assignment());
  return groups.finish();
}

void Runtime::sort_projected_rows(std::vector<ProjectedRow>& rows, const std::vector<SortSpec>& specs,
                                  std::uint64_t limit) {
  rows = runtime::sort_projected_rows(std::move(rows), specs, limit, forced_sort(switches()));
}

std::vector<ProjectedRow> Runtime::dedup_preserving_order(std::vector<ProjectedRow> rows) {
  return runtime::dedup_preserving_order(std::move(rows));
}

}  // namespace torvel::runtime
