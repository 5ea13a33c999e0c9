/*
 * Groups rows by their key values, feeds each group's aggregates and finally builds one output row
 * per group. The constructor plans the work: what the keys are, which aggregates each column owns,
 * and which keys and arguments can be read without evaluating an expression. Each row then passes
 * through enter, which finds or opens its group, and on to the aggregates; finish puts their
 * results back into the column expressions. A group's number indexes flat arrays with a fixed
 * stride, so these must all grow together when a group opens. Keys and DISTINCT arguments share
 * one numbering of texts, texts_.
 */
#include "runtime/grouping.h"

#include <algorithm>
#include <bit>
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

// Replaces aggregates with their results in the order they are met. `next` is shared by the whole
// recursion, and the walk must meet aggregates in the order walk_aggs listed them for the column,
// or a result would land in the wrong place.
void fold_in_place(Expr& e, std::span<ExprResult> values, std::size_t& next, const Runtime& rt) {
  if (const auto* a = e.get_if<Expr::Agg>()) {
    // Elementwise aggregates were given no slot in the constructor either, so skipping them
    // without advancing `next` keeps the two in step.
    if (rt.agg_is_elementwise(*a->agg)) return;
    if (next >= values.size()) util::unreachable("more row aggregates than folded values");
    ExprResult& v = values[next++];
    // The assignment destroys the node `a` points into, so `a` must not be used after it.
    e = v ? Expr::constant(std::move(*v)) : overflowing();
    return;
  }
  syntax::for_each_operand(e, [&](Expr& c) { fold_in_place(c, values, next, rt); });
}

// Rows read before a key's property columns are made: the store makes a column after as many
// reads of one key anyway.
constexpr std::uint32_t kColumnsAfter = 512;

// The aggregates whose argument feed may take straight from a property column; arguments of other
// kinds are evaluated as expressions.
bool takes_numbers(syntax::GeneralSetKind k) {
  return k == syntax::GeneralSetKind::Count || k == syntax::GeneralSetKind::Sum ||
         k == syntax::GeneralSetKind::Avg || k == syntax::GeneralSetKind::Min || k == syntax::GeneralSetKind::Max;
}

}  // namespace

// Recognizes just a property of a variable that has a slot. For anything else the result is empty
// and the caller evaluates the expression.
std::optional<PropRead> PropRead::of(const Runtime& rt, const Expr& e) {
  const auto* a = e.get_if<Expr::AttrLookup>();
  if (a == nullptr) return std::nullopt;
  const std::optional<Slot> slot = rt.vars().find(a->var);
  if (!slot) return std::nullopt;
  return PropRead(*slot, a->attr, rt.graph_fixed());
}

// Yields a column state and its raw word, with kOther telling the caller to get the value another
// way.
std::uint8_t PropRead::read(const Runtime& rt, const Assignment& row, std::uint64_t& word) {
  using store::StoredColumns;
  if (!made_) {
    // The first 511 calls return kOther; the 512th brings reads_ to 512 and goes on to the
    // columns. Without columns_ the calls are not even counted.
    if (!columns_ || ++reads_ < kColumnsAfter) return StoredColumns::kOther;
    made_ = true;
  }
  if (rt.is_scoped(slot_)) return StoredColumns::kOther;
  const Binding b = row.binding(slot_);
  if (b.is_node()) {
    // The flag is kept apart from the scan because the graph may give none, and it should not be
    // asked again on every row.
    if (!nodes_tried_) {
      nodes_tried_ = true;
      nodes_ = rt.graph().node_prop_scan(prop_);
    }
    return nodes_ ? nodes_->raw(b.id, word) : std::uint8_t{StoredColumns::kOther};
  }
  if (b.is_edge()) {
    if (!edges_tried_) {
      edges_tried_ = true;
      edges_ = rt.graph().edge_prop_scan(prop_);
    }
    return edges_ ? edges_->raw(b.id, word) : std::uint8_t{StoredColumns::kOther};
  }
  return StoredColumns::kOther;
}

// Gives the value where read answered kOther. `e` must be the expression this PropRead was made
// from, as it is evaluated when the slot holds no element.
ExprResult PropRead::value(Runtime& rt, const Assignment& row, const Expr& e) const {
  // A node or edge bound in the row is what the expression reads too, unless a comprehension
  // binds the name now.
  const Binding b = row.binding(slot_);
  if ((b.is_node() || b.is_edge()) && !rt.is_scoped(slot_)) {
    std::optional<Value> v = b.is_node() ? rt.graph().node_prop(b.id, prop_) : rt.graph().edge_prop(b.id, prop_);
    return v ? std::move(*v) : Value();
  }
  return rt.run_expr(row, e);
}

Expr fold_aggs(const Expr& expr, std::span<ExprResult> values, const Runtime& rt) {
  // Works on a copy because the column's expression is folded anew for each group. The values are
  // moved out, so each can be folded once.
  Expr out = expr;
  std::size_t next = 0;
  fold_in_place(out, values, next, rt);
  return out;
}

GroupedProjection::GroupedProjection(Runtime& rt, std::span<const syntax::ReturnItem> items,
                                     const std::optional<std::vector<Expr>>& group_by,
                                     std::span<const Expr* const> extra)
    : rt_(rt), exprs_(rt) {
  // Without GROUP BY, the items that are not aggregates are the keys. Only pointers are kept, so
  // the items and the GROUP BY expressions must outlive this object.
  if (group_by) {
    for (const Expr& k : *group_by) keys_.push_back(&k);
  } else {
    for (const syntax::ReturnItem& item : items) {
      if (!item.is_aggregate()) keys_.push_back(&item.expr);
    }
  }
  // Gives each column a contiguous range of aggs_. For the columns SUM(x) + COUNT(y), n and
  // MIN(z), the ranges start at 0, 2 and 2 and hold 2, 0 and 1 aggregates.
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
  // A column written as a key gives the key's value and a lone aggregate its result: where every
  // column is one of the two, a group keeps its keys' values instead of a copy of its first row.
  keep_rows_ = false;
  for (const Column& c : columns_) {
    std::int32_t key = -1;
    if (!c.has_agg) {
      for (std::size_t k = 0; k < keys_.size(); ++k) {
        if (*keys_[k] == *c.expr) {
          key = static_cast<std::int32_t>(k);
          break;
        }
      }
    }
    column_key_.push_back(key);
    // The count matters as well as the kind: an elementwise aggregate standing alone has kind Agg
    // but no entry in aggs_, and must be evaluated against a row.
    const bool lone_agg = c.agg_count == 1 && c.expr->kind() == syntax::ExprKind::Agg;
    if (key < 0 && !lone_agg) keep_rows_ = true;
  }
  // With the switch set, keys are evaluated as plain expressions and looked up by value, and
  // DISTINCT is left to the accumulators.
  tables_ = !rt_.on(util::Switch::DisableGroupTables);
  if (tables_) {
    for (const Expr* k : keys_) key_reads_.push_back(PropRead::of(rt_, *k));
  } else {
    key_reads_.resize(keys_.size());
  }
  cells_.resize(keys_.size());
  // Null here means that no kind has been seen yet, which note_kind relies on.
  key_kinds_.assign(keys_.size(), model::ValueKind::Null);
  args_.resize(aggs_.size());
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    const syntax::Aggregator::GeneralSet* g = aggs_[i]->general();
    if (!tables_ || g == nullptr) continue;
    const bool distinct = g->quantifier == syntax::SetQuantifier::Distinct;
    const bool extreme = g->kind == syntax::GeneralSetKind::Min || g->kind == syntax::GeneralSetKind::Max;
    // DISTINCT changes nothing a MIN or MAX gives; its values stay with the accumulator.
    if (distinct && extreme) continue;
    args_[i].cells = distinct;
    if (takes_numbers(g->kind)) args_[i].read = PropRead::of(rt_, g->expr);
    // A DISTINCT argument that is a bare variable can be told apart by element id, before its
    // value is built.
    if (const auto* v = g->expr.get_if<Expr::Var>(); distinct && v != nullptr) args_[i].element = rt_.vars().find(v->name);
  }
  // Consecutive rows with the same elements may reuse the last group. That needs a fixed graph,
  // since otherwise a property could change between two rows that bind the same element.
  reuse_ = rt_.graph_fixed() && !keys_.empty() && !rt_.on(util::Switch::DisableGroupRuns);
  // Reuse also needs each key to be a variable or a property of one, so that the bindings alone
  // decide its value. The keys a.x, a.y and b need just the slots of a and b compared; one key of
  // another form turns reuse off.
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

// An early return may leave last_ partly overwritten, which is harmless because have_last_ is then
// false and last_ is not consulted.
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

// Clears plain_keys_ once a key shows a kind other than Int or Str, or two different kinds. A key
// that gives 3, NULL and 5 leaves it alone; a text after those clears it.
void GroupedProjection::note_kind(std::size_t i, model::ValueKind k) {
  if (k == model::ValueKind::Null) return;
  if ((k != model::ValueKind::Int && k != model::ValueKind::Str) ||
      (key_kinds_[i] != model::ValueKind::Null && key_kinds_[i] != k)) {
    plain_keys_ = false;
  }
  key_kinds_[i] = k;
}

ExprResult GroupedProjection::key_value(std::size_t i, const Assignment& row) {
  return key_reads_[i] ? key_reads_[i]->value(rt_, row, *keys_[i]) : exprs_.eval(row, *keys_[i]);
}

// Tries the property column first and builds a Value only when that gives no answer. On false, the
// key's value has been left in key_scratch_[i], which find_group depends on.
bool GroupedProjection::key_cell(std::size_t i, const Assignment& row, KeyCell& cell) {
  using store::StoredColumns;
  std::uint8_t st = StoredColumns::kOther;
  std::uint64_t word = 0;
  if (key_reads_[i]) {
    st = key_reads_[i]->read(rt_, row, word);
    switch (st) {
      case StoredColumns::kInt:
        cell = KeyCell::of_int(static_cast<std::int64_t>(word));
        return true;
      case StoredColumns::kFloat:
        // Passing through of_float brings all NaNs, and both zeros, to one word.
        cell = KeyCell::of_float(std::bit_cast<double>(word));
        return true;
      case StoredColumns::kAbsent:
        // A missing property becomes the NULL cell, so it shares a group with keys that evaluate
        // to NULL.
        cell = KeyCell{};
        return true;
      case StoredColumns::kBool:
        cell = KeyCell{word != 0 ? 1U : 0U, CellKind::Bool};
        return true;
      case StoredColumns::kString:
        if (const std::optional<std::uint64_t> code = texts_.of_id(static_cast<std::uint32_t>(word))) {
          cell = KeyCell{*code, CellKind::Text};
          return true;
        }
        // The id has no number yet, so the text is read below and the id remembered there.
        break;
      default:
        break;
    }
  }
  ExprResult v = key_value(i, row);
  Value& val = key_scratch_[i];
  // A key whose evaluation gives no result is grouped as NULL.
  val = v ? std::move(*v) : Value();
  const std::optional<KeyCell> c = cell_of(val, texts_);
  if (!c) return false;
  // The text of a stored string is read once; its later rows are placed by its id.
  if (st == StoredColumns::kString && c->kind == CellKind::Text) texts_.remember_id(static_cast<std::uint32_t>(word), c->word);
  cell = *c;
  return true;
}

GroupTable::Found GroupedProjection::find_group(const Assignment& row) {
  const std::size_t n = keys_.size();
  if (tables_ && GroupTable::packs(n)) {
    // Stops at the first key without a cell. The keys before it may have been answered from
    // columns alone, leaving nothing current in key_scratch_, so they are evaluated again below.
    std::size_t i = 0;
    while (i < n && key_cell(i, row, cells_[i])) ++i;
    if (i == n) {
      for (std::size_t j = 0; j < n; ++j) note_kind(j, value_kind(cells_[j].kind));
      return table_.find_or_add(std::span<const KeyCell>(cells_));
    }
    // Key i has no cell and its value is in key_scratch_[i]: the others are evaluated as
    // values, and the key is looked up by value.
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      ExprResult v = key_value(j, row);
      key_scratch_[j] = v ? std::move(*v) : Value();
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      ExprResult v = tables_ ? key_value(j, row) : rt_.run_expr(row, *keys_[j]);
      key_scratch_[j] = v ? std::move(*v) : Value();
    }
  }
  for (std::size_t j = 0; j < n; ++j) note_kind(j, key_scratch_[j].kind());
  const GroupTable::Found found = table_.find_or_add(key_scratch_, texts_, tables_);
  // A new key may have been moved out of the scratch vector, and later rows write to it by index,
  // so its size is restored.
  if (found.is_new) key_scratch_.resize(n);
  return found;
}

void GroupedProjection::feed_int(Arg& a, Accumulator& acc, std::uint32_t group, std::int64_t v) {
  // The insert both asks and records: false means the group already has this value. Without
  // DISTINCT the set is not touched and the value goes straight on.
  if (a.cells && !a.seen.insert(group, KeyCell::of_int(v))) return;
  acc.take_int(v);
}

void GroupedProjection::feed_float(Arg& a, Accumulator& acc, std::uint32_t group, double v) {
  if (a.cells && !a.seen.insert(group, KeyCell::of_float(v))) return;
  acc.take_float(v);
}

// Tries the cheapest route first: the element's id, then the raw property word, and the full value
// last. An argument that is absent or fails to evaluate adds nothing to the aggregate.
void GroupedProjection::feed(std::size_t i, Accumulator& acc, std::uint32_t group, const Assignment& row) {
  using store::StoredColumns;
  const syntax::Aggregator::GeneralSet& g = *aggs_[i]->general();
  Arg& a = args_[i];
  if (a.element && feed_element(i, a, acc, group, row)) return;
  if (!a.read) {
    ExprResult v = exprs_.eval(row, g.expr);
    if (!v) return;
    if (a.cells) {
      feed_distinct(a, acc, group, std::move(*v));
    } else {
      acc.add(std::move(*v));
    }
    return;
  }
  const bool count = g.kind == syntax::GeneralSetKind::Count;
  std::uint64_t word = 0;
  const std::uint8_t st = a.read->read(rt_, row, word);
  switch (st) {
    case StoredColumns::kAbsent:
      return;
    case StoredColumns::kInt:
      feed_int(a, acc, group, static_cast<std::int64_t>(word));
      return;
    case StoredColumns::kFloat:
      feed_float(a, acc, group, std::bit_cast<double>(word));
      return;
    case StoredColumns::kString:
      // A plain COUNT needs to know only that a string is there, not what it says.
      if (count && !a.cells) {
        acc.take_counted();
        return;
      }
      if (count) {
        // An id without a number falls through to the code after the switch, which reads the text
        // and numbers it.
        if (const std::optional<std::uint64_t> code = texts_.of_id(static_cast<std::uint32_t>(word))) {
          if (a.seen.insert(group, KeyCell{*code, CellKind::Text})) acc.take_counted();
          return;
        }
      }
      // MIN and MAX of texts compare the store's string in place; only a new best is copied.
      if ((g.kind == syntax::GeneralSetKind::Min || g.kind == syntax::GeneralSetKind::Max) && word <= UINT32_MAX) {
        if (const std::optional<std::string_view> text = rt_.graph().strings().find(static_cast<std::uint32_t>(word))) {
          acc.take_text(*text);
          return;
        }
      }
      break;
    default:
      break;
  }
  ExprResult v = a.read->value(rt_, row, g.expr);
  if (!v) return;
  if (a.cells) {
    // The text of a stored string is read once; its later rows are placed by its id.
    if (count && st == StoredColumns::kString && v->kind() == model::ValueKind::Str) {
      // Numbering by content means two ids holding the same text get one code and are counted
      // once.
      const std::uint64_t code = texts_.of_text(v->as_str());
      texts_.remember_id(static_cast<std::uint32_t>(word), code);
      if (a.seen.insert(group, KeyCell{code, CellKind::Text})) acc.take_counted();
      return;
    }
    feed_distinct(a, acc, group, std::move(*v));
    return;
  }
  acc.add(std::move(*v));
}

// False hands the row back to feed untouched; true means it is dealt with, including when the
// element is a repeat.
bool GroupedProjection::feed_element(std::size_t i, Arg& a, Accumulator& acc, std::uint32_t group,
                                     const Assignment& row) {
  const Slot slot = *a.element;
  // A name a comprehension binds now, or a row with scalars (which the name may be), is read
  // as the expression reads it.
  if (row.has_scalars() || rt_.is_scoped(slot)) return false;
  const Binding b = row.binding(slot);
  KeyCell cell;
  if (b.is_node()) {
    // cell_of also describes a node by its id, so a node met here on one row and through
    // feed_distinct on another is still one value.
    cell = KeyCell{b.id, CellKind::Node};
  } else if (b.is_edge()) {
    cell = KeyCell{b.id, CellKind::Edge};
  } else {
    return false;
  }
  if (!a.seen.insert(group, cell)) return true;
  const syntax::Aggregator::GeneralSet& g = *aggs_[i]->general();
  if (g.kind == syntax::GeneralSetKind::Count) {
    acc.take_counted();
    return true;
  }
  // Aggregates other than COUNT need the value itself, which is evaluated just once per distinct
  // element of the group.
  ExprResult v = exprs_.eval(row, g.expr);
  if (v) acc.take_unique(std::move(*v));
  return true;
}

void GroupedProjection::feed_distinct(Arg& a, Accumulator& acc, std::uint32_t group, Value v) {
  // NULL has a cell of its own, so it must be dropped before the lookup or it would pass as one
  // more distinct value.
  if (v.is_null()) return;
  const std::optional<KeyCell> cell = cell_of(v, texts_);
  // Lists, records and paths have no cell and go to the accumulator without being marked in
  // a.seen.
  if (!cell) {
    acc.add(std::move(v));
    return;
  }
  if (a.seen.insert(group, *cell)) acc.take_unique(std::move(v));
}

void GroupedProjection::add(const Assignment& row) {
  rt_.budget().poll();
  const std::uint32_t group = enter(row);
  // With three aggregates, group 2 owns entries 6 to 8 of accs_ and stars_.
  const std::size_t at = static_cast<std::size_t>(group) * aggs_.size();
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    if (aggs_[i]->general() == nullptr) {
      // Aggregates without an argument are tallied as bare integers and reach their accumulators
      // only in finish.
      ++stars_[at + i];
    } else {
      feed(i, accs_[at + i], group, row);
    }
  }
}

// Takes one row for the key and a ready count per aggregate, so no argument is evaluated.
// `counted` needs an entry for each of aggs_, in the same order.
void GroupedProjection::add_counted(const Assignment& row, std::span<const std::uint64_t> counted) {
  rt_.budget().poll();
  const std::uint32_t group = enter(row);
  const std::size_t at = static_cast<std::size_t>(group) * aggs_.size();
  for (std::size_t i = 0; i < aggs_.size(); ++i) {
    if (aggs_[i]->general() == nullptr) {
      stars_[at + i] += counted[i];
    } else {
      accs_[at + i].add_rows(counted[i]);
    }
  }
}

// Returns the row's group, opening it if new. The cheap answers come first: the single group, then
// the last row's group, then the table.
std::uint32_t GroupedProjection::enter(const Assignment& row) {
  std::uint32_t group = 0;
  bool is_new;
  if (keys_.empty()) {
    // One group for all rows: no key to hash.
    is_new = groups_ == 0;
  } else if (reuse_ && same_keys_as_last(row)) {
    group = last_group_;
    is_new = false;
  } else {
    const GroupTable::Found found = find_group(row);
    group = found.group;
    is_new = found.is_new;
    if (reuse_) remember_keys(row, group);
  }
  // add_rows reads this to find the group that its call to add used.
  last_added_ = group;
  // Groups are numbered densely in order of appearance, so appending here puts the new group's
  // entries at the index its number gives.
  if (is_new) {
    ++groups_;
    if (keep_rows_) {
      first_rows_.push_back(row);
    } else {
      for (std::size_t k = 0; k < keys_.size(); ++k) {
        // The values are read again because the lookup may have worked from cells alone, or moved
        // the scratch key into the table.
        ExprResult v = key_value(k, row);
        key_values_.push_back(v ? std::move(*v) : Value());
      }
    }
    // Aggregates without an argument get an accumulator too, which keeps the stride the same in
    // accs_ and stars_.
    for (const syntax::Aggregator* a : aggs_) accs_.push_back(Accumulator::of(*a));
    stars_.resize(stars_.size() + aggs_.size());
  }
  return group;
}

bool GroupedProjection::counts_only() const {
  for (const syntax::Aggregator* a : aggs_) {
    if (a->general() != nullptr) return false;
  }
  return true;
}

// Stands for n equal rows when counts_only holds: add counts the first and the loop the rest, so n
// = 5 gives 1 + 4. An aggregate with an argument would see the row just once.
void GroupedProjection::add_rows(const Assignment& row, std::uint64_t n) {
  add(row);
  std::uint64_t* stars = stars_.data() + static_cast<std::size_t>(last_added_) * aggs_.size();
  for (std::size_t i = 0; i < aggs_.size(); ++i) stars[i] += n - 1;
}

// Moves results out of `done`, which works because no two columns share a range of aggregates.
Value GroupedProjection::column_value(const Column& c, const Assignment& first, std::span<ExprResult> done) {
  std::span<ExprResult> mine = done.subspan(c.first_agg, c.agg_count);
  // The common item is one aggregate alone: its value needs no evaluation.
  if (c.agg_count == 1 && c.expr->kind() == syntax::ExprKind::Agg) return mine[0] ? std::move(*mine[0]) : Value();
  if (!c.has_agg) {
    ExprResult v = rt_.run_expr(first, *c.expr);
    return v ? std::move(*v) : Value();
  }
  const Expr folded = fold_aggs(*c.expr, mine, rt_);
  // What lies outside the aggregates is evaluated against the group's first row.
  ExprResult v = rt_.run_expr(first, folded);
  return v ? std::move(*v) : Value();
}

std::vector<ProjectedRow> GroupedProjection::finish() {
  std::vector<ProjectedRow> out;
  std::vector<ExprResult> done(aggs_.size());
  if (groups_ == 0) {
    // With keys, no rows means no groups and so no output rows.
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
  out.reserve(groups_);
  const Assignment none;
  for (std::size_t g = 0; g < groups_; ++g) {
    rt_.budget().poll();
    Accumulator* accs = accs_.data() + g * aggs_.size();
    const std::uint64_t* stars = stars_.data() + g * aggs_.size();
    for (std::size_t i = 0; i < aggs_.size(); ++i) {
      // The row tally is handed over before finish, which reads it from the accumulator.
      if (aggs_[i]->general() == nullptr) accs[i].add_rows(stars[i]);
      // Overwrites every entry for each group, since the columns of the group before have moved
      // theirs out.
      done[i] = accs[i].finish();
    }
    ProjectedRow row;
    row.reserve(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (!keep_rows_ && column_key_[c] >= 0) {
        // Copied rather than moved, because several columns may show the same key.
        row.push_back(key_values_[g * keys_.size() + static_cast<std::size_t>(column_key_[c])]);
      } else {
        // Without kept rows, only lone aggregates get here, and they do not look at the row, so an
        // empty one will do.
        row.push_back(column_value(columns_[c], keep_rows_ ? first_rows_[g] : none, done));
      }
    }
    out.push_back(std::move(row));
  }
  groups_ = 0;
  first_rows_.clear();
  key_values_.clear();
  accs_.clear();
  stars_.clear();
  return out;
}

}  // namespace torvel::runtime
