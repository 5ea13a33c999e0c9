// Path-pattern evaluation: the dispatch, node patterns and their candidates, element filters,
// concatenation, unions, WHERE filters, `?` and named paths.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "planner/shape.h"
#include "runtime/slot_expr.h"
#include "runtime/column_condition.h"
#include "runtime/compare.h"
#include "runtime/engine.h"
#include "util/error.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using model::PathValue;
using model::Value;
using syntax::Descriptor;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using typing::LabelType;

namespace {

bool contains(std::span<const std::string_view> labels, std::string_view name) {
  for (std::string_view l : labels) {
    if (l == name) return true;
  }
  return false;
}

// A label expression's answer given whether its labels hold (`carries(label)`), for one element
// (T = bool, each side read only where it can still decide) or for many at once (a block of
// words, each bit an element). Star and Top hold for all, Empty for none.
template <class T, class Carries>
T label_expr_value(const LabelType& t, const Carries& carries, const T& all, const T& none) {
  switch (t.kind()) {
    case LabelType::Kind::Label: return carries(t.name());
    case LabelType::Kind::Star:
    case LabelType::Kind::Top: return all;
    case LabelType::Kind::Empty: return none;
    case LabelType::Kind::And:
      if constexpr (std::is_same_v<T, bool>) {
        return label_expr_value(t.left(), carries, all, none) && label_expr_value(t.right(), carries, all, none);
      } else {
        return label_expr_value(t.left(), carries, all, none) & label_expr_value(t.right(), carries, all, none);
      }
    case LabelType::Kind::Or:
      if constexpr (std::is_same_v<T, bool>) {
        return label_expr_value(t.left(), carries, all, none) || label_expr_value(t.right(), carries, all, none);
      } else {
        return label_expr_value(t.left(), carries, all, none) | label_expr_value(t.right(), carries, all, none);
      }
    case LabelType::Kind::Neg:
      if constexpr (std::is_same_v<T, bool>) {
        return !label_expr_value(t.inner(), carries, all, none);
      } else {
        return ~label_expr_value(t.inner(), carries, all, none);
      }
  }
  return none;
}

// Calls f(name) for each label an expression names, in order.
template <class F>
void each_label_of(const LabelType& t, const F& f) {
  if (t.is(LabelType::Kind::Label)) {
    f(t.name());
  } else if (t.is(LabelType::Kind::And) || t.is(LabelType::Kind::Or)) {
    each_label_of(t.left(), f);
    each_label_of(t.right(), f);
  } else if (t.is(LabelType::Kind::Neg)) {
    each_label_of(t.inner(), f);
  }
}

// A label expression tested against the labels an element actually carries: no wildcard
// shortcut, so an element without labels fits `:A` as little as one labelled B does.
bool label_set_matches(const LabelType& t, std::span<const std::string_view> labels) {
  return label_expr_value(t, [&](std::string_view name) { return contains(labels, name); }, true, false);
}

bool props_unconstrained(const typing::PropertyType& p) {
  return p.is(typing::PropertyType::Kind::Open) && p.fields().empty();
}

typing::PropertyType check_record(const model::PropertyMap& props) {
  typing::PropertyType::Fields fields;
  for (const auto& [k, v] : props) fields.emplace(k, Runtime::value_type(v));
  return typing::PropertyType::closed(std::move(fields));
}

}  // namespace

std::optional<Slot> Runtime::slot_of(const Descriptor* d) {
  if (d == nullptr || !d->var) return std::nullopt;
  return vars_.intern(*d->var);
}

bool Runtime::bind_or_check(Assignment& a, Slot s, Binding b, bool& bound) {
  if (a.kind(s) == BindingKind::Unbound) {
    a.set(s, b);
    bound = true;
    return true;
  }
  bound = false;
  return a.binding(s) == b;
}

bool Runtime::labels_match(const LabelType& pattern) { return label_set_matches(pattern, label_scratch_); }

bool Runtime::check_props(bool edge, std::uint32_t id, const Descriptor& d) {
  // Comparisons asked of many elements in one run are read from the property columns: a byte
  // and a word an element instead of a read through its record's names. A point lookup's few
  // calls never make the columns.
  if (graph_fixed_ && (!d.value_preds.empty() || (d.dtype.props.is(typing::PropertyType::Kind::Open) &&
                                                   !d.dtype.props.fields().empty()))) {
    // The last descriptor's entry is kept: a scan asks about one descriptor many times over.
    if (&d != last_tests_of_) {
      last_tests_ = &column_tests_[&d];
      last_tests_of_ = &d;
    }
    ColumnTestsOf& of = *last_tests_;
    if (of.calls <= kColumnTestsAfter && ++of.calls > kColumnTestsAfter && !on(util::Switch::DisablePropColumns)) {
      of.tests = ColumnTests::of(graph_, d, edge, value_type(Value(std::int64_t{0})), value_type(Value(0.0)),
                                 value_type(Value(std::string())));
    }
    if (of.tests) {
      if (const std::optional<bool> settled = of.tests->decide(id)) return *settled;
    }
  }
  if (props_unconstrained(d.dtype.props)) {
    // One property read per property tested (a range is two predicates over one), without
    // decoding the record.
    const std::string* read = nullptr;
    std::optional<Value> v;
    for (const auto& pred : d.value_preds) {
      if (read == nullptr || *read != pred.prop) {
        v = edge ? graph_.edge_prop(id, pred.prop) : graph_.node_prop(id, pred.prop);
        read = &pred.prop;
      }
      if (!v || !cmp_values(*v, pred.op, pred.value)) return false;
    }
    return true;
  }
  if (d.dtype.props.is(typing::PropertyType::Kind::Open)) {
    // An open record type asks only about the properties it lists: each must be there with a
    // value of its type. One read each, never the whole record.
    const auto& fields = d.dtype.props.fields();
    for (const auto& [name, type] : fields) {
      std::optional<Value> v = edge ? graph_.edge_prop(id, name) : graph_.node_prop(id, name);
      if (!v) return false;
      // The comparisons first: they turn most elements away for less than the type test.
      for (const auto& pred : d.value_preds) {
        if (pred.prop == name && !cmp_values(*v, pred.op, pred.value)) return false;
      }
      if (!typing::SimpleType::is_subtype(value_type(*v), type)) return false;
    }
    for (const auto& pred : d.value_preds) {
      if (fields.contains(pred.prop)) continue;
      std::optional<Value> v = edge ? graph_.edge_prop(id, pred.prop) : graph_.node_prop(id, pred.prop);
      if (!v || !cmp_values(*v, pred.op, pred.value)) return false;
    }
    return true;
  }
  const model::PropertyMap props = edge ? graph_.edge_props(id) : graph_.node_props(id);
  if (!typing::PropertyType::is_subtype(check_record(props), d.dtype.props)) return false;
  for (const auto& pred : d.value_preds) {
    auto it = props.find(pred.prop);
    if (it == props.end() || !cmp_values(it->second, pred.op, pred.value)) return false;
  }
  return true;
}

namespace {

// Tests of one label after which its list answers instead: building the bitmap costs one pass
// over the list, so a run that tests few elements never pays for it.
constexpr std::uint32_t kLabelListAfter = 2048;

void mark_ids(std::vector<bool>& bits, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return;
  // Sized once: a resize call per id cost more than the marking itself.
  const std::uint32_t top = *std::max_element(ids.begin(), ids.end());
  if (top >= bits.size()) bits.resize(std::size_t{top} + 1);
  for (std::uint32_t id : ids) bits[id] = true;
}

void mark_ids(std::vector<bool>& bits, const std::optional<std::vector<std::uint32_t>>& ids) {
  if (ids) mark_ids(bits, std::span<const std::uint32_t>(*ids));
}

}  // namespace

const std::vector<bool>* Runtime::label_members(bool edge, std::string_view label, bool now) {
  auto& table = edge ? edge_label_members_ : node_label_members_;
  auto it = table.find(label);
  if (it == table.end()) it = table.emplace(std::string(label), std::make_unique<LabelMembers>()).first;
  LabelMembers& m = *it->second;
  if (m.built) return m.stored != nullptr ? m.stored : &m.bits;
  // Without pending changes to elements of the kind, the store's bitmap of the stored label
  // list answers: made by an earlier run, or by this one once it has tested enough elements.
  if (now || m.tests == 0 || m.tests + 1 >= kLabelListAfter) {
    if (const std::vector<bool>* stored = graph_.stored_label_bits(edge, label, now || m.tests != 0)) {
      m.stored = stored;
      m.built = true;
      return stored;
    }
  }
  if (!now && ++m.tests < kLabelListAfter) return nullptr;
  if (edge) {
    const auto o = graph_.overlay().borrow();
    const bool stored_only = o->added_edges().empty() && o->deleted_edges().empty() && o->edge_label_mods().empty();
    const auto stored = graph_.edge_label_index().find(label);
    if (stored_only && stored != graph_.edge_label_index().end()) {
      // Without pending edge changes the stored list is the label's edges of both kinds: no
      // copy of it, no pass per kind.
      mark_ids(m.bits, std::span<const std::uint32_t>(stored->second));
    } else {
      mark_ids(m.bits, graph_.directed_edges_with_label(label));
      mark_ids(m.bits, graph_.undirected_edges_with_label(label));
    }
  } else {
    mark_ids(m.bits, graph_.nodes_with_label(label));
  }
  m.built = true;
  return &m.bits;
}

namespace {

// The words of a bitmap as libstdc++ lays a vector<bool> out: element i is bit i % 64 of word
// i / 64. Read and written a word at a time, an expression over bitmaps of a million elements
// costs some thousands of word operations instead of a million tests of single bits.
static_assert(sizeof(std::_Bit_type) == sizeof(std::uint64_t));
const std::uint64_t* words_of(const std::vector<bool>& v) {
  return reinterpret_cast<const std::uint64_t*>(v.begin()._M_p);
}
std::uint64_t* words_of(std::vector<bool>& v) { return reinterpret_cast<std::uint64_t*>(v.begin()._M_p); }

// Consecutive words of bitmaps combined a block at a time (loops the compiler vectorizes).
struct WordBlock {
  static constexpr std::size_t kWords = 64;
  std::array<std::uint64_t, kWords> w{};
  friend WordBlock operator&(WordBlock a, const WordBlock& b) {
    for (std::size_t i = 0; i < kWords; ++i) a.w[i] &= b.w[i];
    return a;
  }
  friend WordBlock operator|(WordBlock a, const WordBlock& b) {
    for (std::size_t i = 0; i < kWords; ++i) a.w[i] |= b.w[i];
    return a;
  }
  friend WordBlock operator~(WordBlock a) {
    for (std::size_t i = 0; i < kWords; ++i) a.w[i] = ~a.w[i];
    return a;
  }
};

// Words [from, from + kWords) of bitmap `b`, read as id < b.size() && b[id]: nothing set past
// its last element, whatever its last word holds there.
WordBlock block_of(const std::vector<bool>& b, std::size_t from) {
  WordBlock out;
  const std::size_t words = (b.size() + 63) / 64;
  if (from >= words) return out;
  const std::size_t n = std::min(WordBlock::kWords, words - from);
  std::copy_n(words_of(b) + from, n, out.w.begin());
  if (from + n == words && b.size() % 64 != 0) out.w[n - 1] &= (std::uint64_t{1} << (b.size() % 64)) - 1;
  return out;
}

}  // namespace

const std::vector<bool>* Runtime::label_expr_bits(bool edge, const LabelType& t) {
  auto& made = edge ? edge_expr_bits_ : node_expr_bits_;
  if (const auto it = made.find(&t); it != made.end()) return &it->second.bits;
  // Its labels' bitmaps, made now where not yet: the caller tests every element with it.
  std::vector<std::pair<std::string_view, const std::vector<bool>*>> leaves;
  each_label_of(t, [&](std::string_view name) { leaves.emplace_back(name, label_members(edge, name, true)); });
  const auto o = graph_.overlay().borrow();
  const std::size_t end = edge ? o->edge_id_end() : o->node_id_end();
  ExprBits out;
  out.bits.resize(end);
  std::uint64_t* words = words_of(out.bits);
  const std::size_t count = (end + 63) / 64;
  // Ids past the last element are no elements: their bits stay clear.
  const std::uint64_t last = end % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end % 64)) - 1;
  WordBlock all;
  all.w.fill(~std::uint64_t{0});
  const WordBlock none;
  for (std::size_t from = 0; from < count; from += WordBlock::kWords) {
    const auto carries = [&](std::string_view name) {
      const auto leaf = std::find_if(leaves.begin(), leaves.end(), [&](const auto& l) { return l.first == name; });
      return block_of(*leaf->second, from);
    };
    const WordBlock b = label_expr_value(t, carries, all, none);
    std::copy_n(b.w.begin(), std::min(WordBlock::kWords, count - from), words + from);
  }
  if (count != 0) words[count - 1] &= last;
  out.every = true;
  for (std::size_t i = 0; i < count; ++i) {
    out.every = out.every && words[i] == (i + 1 < count ? ~std::uint64_t{0} : last);
  }
  return &made.emplace(&t, std::move(out)).first->second.bits;
}

bool Runtime::label_expr_on_all(bool edge, const LabelType& t) {
  label_expr_bits(edge, t);
  return (edge ? edge_expr_bits_ : node_expr_bits_).find(&t)->second.every;
}

std::optional<bool> Runtime::labels_hold(bool edge, std::uint32_t id, const LabelType& t) {
  switch (t.kind()) {
    case LabelType::Kind::Label: {
      const std::vector<bool>* members = label_members(edge, t.name());
      if (members == nullptr) return std::nullopt;
      return id < members->size() && (*members)[id];
    }
    case LabelType::Kind::Star:
    case LabelType::Kind::Top: return true;
    case LabelType::Kind::Empty: return false;
    default: break;
  }
  // A composite expression is read from its own bitmap, made once its labels' are; until then
  // each of its labels counts one test per element, and the element's record answers.
  auto& made = edge ? edge_expr_bits_ : node_expr_bits_;
  if (const auto it = made.find(&t); it != made.end()) return id < it->second.bits.size() && it->second.bits[id];
  bool ready = true;
  each_label_of(t, [&](std::string_view name) { ready = label_members(edge, name) != nullptr && ready; });
  if (!ready) return std::nullopt;
  const std::vector<bool>& bits = *label_expr_bits(edge, t);
  return id < bits.size() && bits[id];
}

bool Runtime::filter_element(bool edge, std::uint32_t id, const Descriptor& d, bool labels_known) {
  // A label expression is read from the bitmaps of its labels' lists (made once enough elements
  // have asked), not from each element's record: a read of the file per element.
  if (!labels_known && !d.dtype.label.is(LabelType::Kind::Star)) {
    if (const std::optional<bool> holds = labels_hold(edge, id, d.dtype.label)) {
      if (!*holds) return false;
      return check_props(edge, id, d);
    }
  }
  if (!labels_known && !d.dtype.label.is(LabelType::Kind::Star)) {
    if (edge) {
      graph_.edge_label_names(id, label_scratch_);
    } else {
      graph_.node_label_names(id, label_scratch_);
    }
    if (!labels_match(d.dtype.label)) return false;
  }
  return check_props(edge, id, d);
}

bool Runtime::filter_node(NodeId n, const Descriptor* d) { return d == nullptr || filter_element(false, n, *d, false); }

bool Runtime::filter_edge(EdgeId e, const Descriptor* d) { return d == nullptr || filter_element(true, e, *d, false); }

bool Runtime::implied_by(const Candidates& c, const Descriptor* d) {
  return c.label && d != nullptr && d->dtype.label.is(LabelType::Kind::Label) && d->dtype.label.name() == *c.label;
}

Runtime::Candidates Runtime::candidate_nodes(const Descriptor* d) {
  if (d == nullptr) return {graph_.nodes(), std::nullopt};
  const std::vector<std::string_view> labels = LabelType::required_labels(d->dtype.label);
  if (labels.empty()) return {graph_.nodes(), std::nullopt};
  for (const auto& pred : d->value_preds) {
    if (pred.op != syntax::BinOp::Eq) continue;
    for (std::string_view label : labels) {
      if (auto hits = graph_.lookup_node_eq(label, pred.prop, pred.value)) return {std::move(*hits), label};
    }
  }
  Candidates best;
  bool found = false;
  for (std::string_view label : labels) {
    auto ids = graph_.nodes_with_label(label);
    if (ids && (!found || ids->size() < best.ids.size())) {
      best = {std::move(*ids), label};
      found = true;
    }
  }
  if (found) return best;
  return {graph_.nodes(), std::nullopt};
}

Runtime::Candidates Runtime::candidate_edges(const Descriptor* d, bool directed) {
  auto all = [&] { return directed ? graph_.edges_directed() : graph_.edges_undirected(); };
  if (d == nullptr) return {all(), std::nullopt};
  const std::vector<std::string_view> labels = LabelType::required_labels(d->dtype.label);
  Candidates best;
  bool found = false;
  for (std::string_view label : labels) {
    auto ids = directed ? graph_.directed_edges_with_label(label) : graph_.undirected_edges_with_label(label);
    if (ids && (!found || ids->size() < best.ids.size())) {
      best = {std::move(*ids), label};
      found = true;
    }
  }
  if (found) return best;
  return {all(), std::nullopt};
}

std::vector<NodeId> Runtime::get_candidate_nodes(const Descriptor* d) { return candidate_nodes(d).ids; }

std::vector<EdgeId> Runtime::get_candidate_edges(const Descriptor* d, bool directed) {
  return candidate_edges(d, directed).ids;
}

bool Runtime::stream_rows(IntermediateResult& rows, RowSink sink) {
  for (ResultRow& r : rows) {
    budget_.poll();
    if (!sink(r)) return false;
  }
  return true;
}

IntermediateResult Runtime::run_path_pattern(const PathPattern& p, std::uint64_t limit) {
  IntermediateResult out;
  stream_pattern(p, [&](ResultRow& r) {
    out.push_back(r);
    return limit == 0 || out.size() < limit;
  });
  return out;
}

bool Runtime::stream_pattern(const PathPattern& p, RowSink sink) {
  switch (p.kind()) {
    case PatternKind::Node: return stream_node(p.element_descriptor(), sink);
    case PatternKind::EdgeRight:
    case PatternKind::EdgeLeft:
    case PatternKind::EdgeUndirected:
    case PatternKind::EdgeAnyDirection: return stream_edge_pattern(p, sink);
    case PatternKind::Concat: return stream_concat(p, *p.get_if<PathPattern::Concat>(), sink);
    case PatternKind::Union: return stream_union(p, *p.get_if<PathPattern::Union>(), sink);
    case PatternKind::Filter: return stream_filter(p, *p.get_if<PathPattern::Filter>(), sink);
    case PatternKind::Repeat: return stream_repeat(*p.get_if<PathPattern::Repeat>(), sink);
    case PatternKind::Questioned:
      // Every node as a zero-length match first, then the pattern's own rows.
      if (!stream_node(nullptr, sink)) return false;
      return stream_pattern(*p.get_if<PathPattern::Questioned>()->pattern, sink);
    case PatternKind::Join: {
      const auto& j = *p.get_if<PathPattern::Join>();
      return stream_join(p, *j.left, *j.right, sink);
    }
    case PatternKind::Selected: return stream_selected(*p.get_if<PathPattern::Selected>(), sink);
    case PatternKind::Named: return stream_named(*p.get_if<PathPattern::Named>(), sink);
  }
  util::unreachable("path pattern kind");
}

bool Runtime::stream_node(const Descriptor* d, RowSink sink) {
  ResultRow row;
  const Binding first = Binding::node(0);
  row.push_path(std::span<const Binding>(&first, 1));
  if (d == nullptr) {
    for (NodeId n : graph_.nodes()) {
      budget_.poll();
      row.set_element(0, Binding::node(n));
      if (!sink(row)) return false;
    }
    return true;
  }
  const std::optional<Slot> slot = slot_of(d);
  std::optional<std::span<const NodeId>> pins;
  if (slot && has_node_pins()) pins = pinned_nodes(*slot);
  if (pins && pins->size() == 1) {
    const NodeId pin = pins->front();
    if (!filter_element(false, pin, *d, false)) return true;
    row.set_element(0, Binding::node(pin));
    row.assignment().set(*slot, Binding::node(pin));
    return sink(row);
  }
  const Candidates candidates = candidate_nodes(d);
  const bool labels_known = implied_by(candidates, d);
  for (NodeId n : candidates.ids) {
    budget_.poll();
    // Several pinned nodes keep the candidates' order.
    if (pins && !std::binary_search(pins->begin(), pins->end(), n)) continue;
    if (!filter_element(false, n, *d, labels_known)) continue;
    row.set_element(0, Binding::node(n));
    if (slot) row.assignment().set(*slot, Binding::node(n));
    if (!sink(row)) return false;
  }
  return true;
}

bool Runtime::passes(const syntax::Expr& cond, const Assignment& row) {
  ExprResult v = run_expr(row, cond);
  return v && v->kind() == model::ValueKind::Bool && v->as_bool();
}

bool Runtime::stream_filter(const PathPattern& whole, const PathPattern::Filter& f, RowSink sink) {
  // A join under the filter takes the filter with it: the triejoin tests the conditions on node
  // variables as it binds them, instead of on every row it finishes.
  if (std::optional<bool> by_ltj = try_ltj_stream(whole, sink)) return *by_ltj;
  if (std::optional<bool> by_table = stream_semi_join(f, sink)) return *by_table;
  if (std::optional<bool> by_columns = stream_node_filter(f, sink)) return *by_columns;
  SlotExprs conds(*this);
  return stream_pattern(*f.pattern, [&](ResultRow& r) { return !conds.passes(f.cond, r.assignment()) || sink(r); });
}

std::optional<bool> Runtime::stream_node_filter(const PathPattern::Filter& f, RowSink sink) {
  const Descriptor* d = f.pattern->kind() == PatternKind::Node ? f.pattern->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || !graph_fixed_ || on(util::Switch::DisablePropColumns)) return std::nullopt;
  const Slot slot = vars_.intern(*d->var);
  // A list comprehension's variable of the same name would be the one the expression reads.
  if (is_scoped(slot)) return std::nullopt;
  std::vector<const Expr*> conds;
  planner::split_conjuncts(f.cond, conds);
  ConjunctTests tests;
  bool decided = false;
  for (const Expr* c : conds) {
    std::optional<ColumnCondition> columns = ColumnCondition::of(graph_, *c, *d->var);
    decided = decided || columns.has_value();
    tests.add(*c, std::move(columns));
  }
  if (!decided) return std::nullopt;
  SlotExprs compiled(*this);
  return stream_pattern(*f.pattern, [&](ResultRow& r) {
    const Binding b = r.assignment().binding(slot);
    const bool holds =
        b.is_node()
            ? tests.hold([&](std::size_t, ColumnCondition& c) { return c.decide(b.id); },
                         [&]() -> const Assignment& { return r.assignment(); },
                         [&](const Expr& c, const Assignment& row) { return compiled.passes(c, row); })
            : compiled.passes(f.cond, r.assignment());
    return !holds || sink(r);
  });
}

bool Runtime::stream_union(const PathPattern& whole, const PathPattern::Union& u, RowSink sink) {
  std::vector<Slot> vars;
  for (const std::string& name : pattern_binders(whole)) vars.push_back(vars_.intern(name));
  std::vector<Slot> filled;
  auto fill = [&](ResultRow& r) {
    filled.clear();
    for (Slot s : vars) {
      if (!r.assignment().has(s)) {
        r.assignment().set(s, Binding::null());
        filled.push_back(s);
      }
    }
    const bool go_on = sink(r);
    for (Slot s : filled) r.assignment().unbind(s);
    return go_on;
  };
  if (!stream_pattern(*u.left, fill)) return false;
  return stream_pattern(*u.right, fill);
}

bool Runtime::stream_named(const PathPattern::Named& n, RowSink sink) {
  const Slot slot = vars_.intern(n.var);
  return stream_pattern(*n.pattern, [&](ResultRow& r) {
    std::optional<PathValue> previous = r.assignment().get(slot);
    std::vector<PathValue> items;
    const auto path = r.last_path();
    items.reserve(path.size());
    for (Binding b : path) items.push_back(to_path_value(b));
    r.assignment().extend(slot, PathValue::path(std::move(items)));
    const bool go_on = sink(r);
    if (previous) {
      r.assignment().extend(slot, std::move(*previous));
    } else {
      r.assignment().unbind(slot);
    }
    return go_on;
  });
}

bool Runtime::concat_with_node(ResultRow& row, const Descriptor* d, const syntax::Expr* cond, RowSink sink) {
  const Binding last = row.last_element();
  if (!last.is_node() || !filter_node(last.id, d)) return true;
  const std::optional<Slot> slot = slot_of(d);
  if (slot && has_node_pins()) {
    const std::optional<std::span<const NodeId>> pins = pinned_nodes(*slot);
    if (pins && !std::binary_search(pins->begin(), pins->end(), last.id)) return true;
  }
  bool bound = false;
  if (slot && !bind_or_check(row.assignment(), *slot, last, bound)) return true;
  const bool go_on = (cond != nullptr && !passes(*cond, row.assignment())) || sink(row);
  if (bound) row.assignment().unbind(*slot);
  return go_on;
}

bool Runtime::concat_by_hash_join(const PathPattern& left, const PathPattern& right, RowSink sink) {
  const IntermediateResult right_rows = run_path_pattern(right, 0);
  util::FlatHashMap<NodeId, std::vector<std::uint32_t>> by_start;
  for (std::uint32_t i = 0; i < right_rows.size(); ++i) {
    budget_.poll();
    if (!right_rows[i].has_path()) continue;
    const auto path = right_rows[i].last_path();
    if (path.empty() || !path.front().is_node()) continue;
    by_start[path.front().id].push_back(i);
  }
  if (by_start.empty()) return true;
  return stream_pattern(left, [&](ResultRow& l) {
    const Binding last = l.last_element();
    if (!last.is_node()) return true;
    auto group = by_start.find(last.id);
    if (group == by_start.end()) return true;
    for (std::uint32_t i : group->second) {
      const ResultRow& r = right_rows[i];
      if (!l.assignment().can_unify(r.assignment())) continue;
      ResultRow joined = ResultRow::extend_path(l, r.last_path(), l.assignment().unify(r.assignment()));
      if (!sink(joined)) return false;
    }
    return true;
  });
}

bool Runtime::stream_concat(const PathPattern& whole, const PathPattern::Concat& c, RowSink given) {
  const PathPattern& right = *c.right;
  // Under a path prefix, a row that the prefix would drop with everything grown from it goes no
  // further: from the triejoin, which makes the whole concatenation at once, and otherwise only
  // where the right side adds to the path (a node adds nothing, a repetition prunes its own
  // levels).
  std::optional<RowPruner> pruner;
  if (pruning_.active()) {
    if (pruning_.too_long(whole)) return true;
    pruner.emplace(pruning_);
  }
  auto pruned = [&](ResultRow& row) { return !pruner->keep(row, 0) || given(row); };
  const RowSink whole_sink = pruner ? RowSink(pruned) : given;
  if (std::optional<bool> by_ltj = try_ltj_stream(whole, whole_sink)) return *by_ltj;

  const PatternKind grows = right.kind() == PatternKind::Filter ? right.get_if<PathPattern::Filter>()->pattern->kind()
                                                                 : right.kind();
  const RowSink sink = grows == PatternKind::Node || grows == PatternKind::Repeat ? given : whole_sink;
  switch (right.kind()) {
    case PatternKind::Node: {
      const Descriptor* d = right.element_descriptor();
      return stream_pattern(*c.left, [&](ResultRow& row) { return concat_with_node(row, d, nullptr, sink); });
    }
    case PatternKind::EdgeRight:
    case PatternKind::EdgeLeft:
    case PatternKind::EdgeUndirected:
    case PatternKind::EdgeAnyDirection: return concat_with_edge(*c.left, right, nullptr, sink);
    case PatternKind::Filter: {
      // A WHERE inside the right element is applied to the extended rows, where every
      // variable of the left side is bound, as the WHERE of a whole statement would be.
      const auto& f = *right.get_if<PathPattern::Filter>();
      if (is_edge_pattern(*f.pattern)) return concat_with_edge(*c.left, *f.pattern, &f.cond, sink);
      if (f.pattern->kind() == PatternKind::Node) {
        const Descriptor* d = f.pattern->element_descriptor();
        return stream_pattern(*c.left, [&](ResultRow& row) { return concat_with_node(row, d, &f.cond, sink); });
      }
      return concat_by_hash_join(*c.left, right, sink);
    }
    case PatternKind::Repeat: return stream_concat_repeat(*c.left, *right.get_if<PathPattern::Repeat>(), sink);
    default: return concat_by_hash_join(*c.left, right, sink);
  }
}

}  // namespace torvel::runtime
