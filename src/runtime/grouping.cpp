#include "runtime/grouping.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "runtime/engine.h"
#include "syntax/walk.h"
#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using syntax::Expr;

namespace {

// Where an aggregate failed (a SUM out of range) the folded item holds an expression that fails
// alike, so that the item meets the error where a row's expression would: an OR, a CASE or a
// COALESCE around it treats it as they treat any other.
Expr overflowing() {
  return Expr::binop(syntax::BinOp::Add, Expr::constant(Value(std::numeric_limits<std::int64_t>::max())),
                     Expr::constant(Value(std::int64_t{1})));
}

void fold_in_place(Expr& e, std::span<ExprResult> values, std::size_t& next, const Runtime& rt) {
  if (const auto* a = e.get_if<Expr::Agg>()) {
    if (rt.agg_is_elementwise(*a->agg)) return;
    if (next >= values.size()) util::unreachable("more row aggregates than folded values");
    ExprResult& v = values[next++];
    e = v ? Expr::constant(std::move(*v)) : overflowing();
    return;
  }
  syntax::for_each_operand(e, [&](Expr& c) { fold_in_place(c, values, next, rt); });
}

}  // namespace

Expr fold_aggs(const Expr& expr, std::span<ExprResult> values, const Runtime& rt) {
  Expr out = expr;
  std::size_t next = 0;
  fold_in_place(out, values, next, rt);
  return out;
}

GroupedProjection::GroupedProjection(Runtime& rt, std::span<const syntax::ReturnItem> items,
                                     const std::optional<std::vector<Expr>>& group_by,
                                     std::span<const Expr* const> extra)
    : rt_(rt) {
  if (group_by) {
    for (const Expr& k : *group_by) keys_.push_back(&k);
  } else {
    for (const syntax::ReturnItem& item : items) {
      if (!item.is_aggregate()) keys_.push_back(&item.expr);
    }
  }
  auto add_column = [&](const Expr& e) {
    Column c{&e, e.contains_agg(), static_cast<std::uint32_t>(aggs_.size()), 0};
    e.walk_aggs([&](const syntax::Aggregator& a) {
      if (!rt_.agg_is_elementwise(a)) aggs_.push_back(&a);
    });
    c.agg_count = static_cast<std::uint32_t>(aggs_.size()) - c.first_agg;
    columns_.push_back(c);
  };
  for (const syntax::ReturnItem& item : items) add_column(item.expr);
  for (const Expr* e : extra) add_column(*e);
  key_scratch_.resize(keys_.size());
  reuse_ = rt_.graph_fixed() && !keys_.empty() && !rt_.on(util::Switch::DisableGroupRuns);
  for (const Expr* k : keys_) {
    std::optional<Slot> slot;
    if (const auto* a = k->get_if<Expr::AttrLookup>()) {
      slot = rt_.vars().find(a->var);
    } else if (const auto* v = k->get_if<Expr::Var>()) {
      slot = rt_.vars().find(v->name);
    }
    if (!slot) {
      reuse_ = false;
      break;
    }
    if (std::find(key_slots_.begin(), key_slots_.end(), *slot) == key_slots_.end()) key_slots_.push_back(*slot);
  }
  last_.resize(key_slots_.size());
}

bool GroupedProjection::same_keys_as_last(const Assignment& row) const {
  if (!have_last_) return false;
  for (std::size_t i = 0; i < key_slots_.size(); ++i) {
    if (row.binding(key_slots_[i]) != last_[i]) return false;
  }
  return true;
}

void GroupedProjection::remember_keys(const Assignment& row, std::uint32_t group) {
  have_last_ = true;
  for (std::size_t i = 0; i < key_slots_.size(); ++i) {
    const Binding b = row.binding(key_slots_[i]);
    // A key over anything but an element (a list, a path, a value bound by a comprehension or
    // an outer row) is evaluated on every row.
    if ((!b.is_node() && !b.is_edge()) || rt_.is_scoped(key_slots_[i])) {
      have_last_ = false;
      return;
    }
    last_[i] = b;
  }
  last_group_ = group;
}

void GroupedProjection::add(const Assignment& row) {
  rt_.budget().poll();
  std::uint32_t group = 0;
  bool is_new;
  if (keys_.empty()) {
    // One group for all rows: no key to hash.
    is_new = first_rows_.empty();
  } else if (reuse_ && same_keys_as_last(row)) {
    group = last_group_;
    is_new = false;
  } else {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      ExprResult v = rt_.run_expr(row, *keys_[i]);
      key_scratch_[i] = v ? std::move(*v) : Value();
    }
    if (key_kinds_.size() != keys_.size()) key_kinds_.assign(keys_.size(), model::ValueKind::Null);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      const model::ValueKind k = key_scratch_[i].kind();
      if (k == model::ValueKind::Null) continue;
      if ((k != model::ValueKind::Int && k != model::ValueKind::Str) ||
          (key_kinds_[i] != model::ValueKind::Null && key_kinds_[i] != k)) {
        plain_keys_ = false;
      }
      key_kinds_[i] = k;
    }
    const GroupIndex::Found found = index_.find_or_add(key_scratch_);
    if (found.is_new) key_scratch_.resize(keys_.size());
    group = found.group;
    is_new = found.is_new;
    if (reuse_) remember_keys(row, group);
  }
  last_added_ = group;
  if (is_new) {
    first_rows_.push_back(row);
    for (const syntax::Aggregator* a : aggs_) accs_.push_back(Accumulator::of(*a));
  }
  Accumulator* accs = accs_.data() + static_cast<std::size_t>(group) * aggs_.size();
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    const syntax::Aggregator::GeneralSet* g = aggs_[i]->general();
    if (g == nullptr) {
      accs[i].add_row();
      continue;
    }
    ExprResult v = rt_.run_expr(row, g->expr);
    if (v) accs[i].add(std::move(*v));
  }
}

bool GroupedProjection::counts_only() const {
  for (const syntax::Aggregator* a : aggs_) {
    if (a->general() != nullptr) return false;
  }
  return true;
}

void GroupedProjection::add_rows(const Assignment& row, std::uint64_t n) {
  add(row);
  Accumulator* accs = accs_.data() + static_cast<std::size_t>(last_added_) * aggs_.size();
  for (std::size_t i = 0; i < aggs_.size(); ++i) accs[i].add_rows(n - 1);
}

Value GroupedProjection::column_value(const Column& c, const Assignment& first, std::span<ExprResult> done) {
  std::span<ExprResult> mine = done.subspan(c.first_agg, c.agg_count);
  // The common item is one aggregate alone: its value needs no evaluation.
  if (c.agg_count == 1 && c.expr->kind() == syntax::ExprKind::Agg) return mine[0] ? std::move(*mine[0]) : Value();
  if (!c.has_agg) {
    ExprResult v = rt_.run_expr(first, *c.expr);
    return v ? std::move(*v) : Value();
  }
  const Expr folded = fold_aggs(*c.expr, mine, rt_);
  ExprResult v = rt_.run_expr(first, folded);
  return v ? std::move(*v) : Value();
}

std::vector<ProjectedRow> GroupedProjection::finish() {
  std::vector<ProjectedRow> out;
  std::vector<ExprResult> done(aggs_.size());
  if (first_rows_.empty()) {
    if (!keys_.empty()) return out;
    // One group over no rows: aggregates over nothing, other items NULL.
    const Assignment empty;
    ProjectedRow row;
    row.reserve(columns_.size());
    for (std::size_t i = 0; i < aggs_.size(); ++i) done[i] = Accumulator::of(*aggs_[i]).finish();
    for (const Column& c : columns_) row.push_back(c.has_agg ? column_value(c, empty, done) : Value());
    out.push_back(std::move(row));
    return out;
  }
  out.reserve(first_rows_.size());
  for (std::size_t g = 0; g < first_rows_.size(); ++g) {
    rt_.budget().poll();
    Accumulator* accs = accs_.data() + g * aggs_.size();
    for (std::size_t i = 0; i < aggs_.size(); ++i) done[i] = accs[i].finish();
    ProjectedRow row;
    row.reserve(columns_.size());
    for (const Column& c : columns_) row.push_back(column_value(c, first_rows_[g], done));
    out.push_back(std::move(row));
  }
  first_rows_.clear();
  accs_.clear();
  return out;
}

}  // namespace torvel::runtime
