#include "runtime/ordered_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdio>
#include <limits>
#include <utility>

#include "runtime/correlation.h"
#include "runtime/engine.h"
#include "runtime/group_value.h"
#include "runtime/projection.h"
#include "runtime/slot_expr.h"
#include "runtime/sort.h"
#include "syntax/walk.h"
#include "util/error.h"
#include "util/hash_table.h"
#include "util/interrupt.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;

namespace {

// Calls f with the label type of every node or edge pattern that binds `var`, through
// concatenations, unions, comma joins, quantifiers, `?` and WHERE; path-search prefixes and
// named paths are not entered.
template <class F>
void each_binding_label(const PathPattern& p, std::string_view var, F&& f) {
  switch (p.kind()) {
    case PatternKind::Selected:
    case PatternKind::Named:
      return;
    default:
      break;
  }
  if (const syntax::Descriptor* d = p.element_descriptor()) {
    if (d->var && *d->var == var) f(d->dtype.label);
    return;
  }
  syntax::for_each_subpattern(p, [&](const PathPattern& c) { each_binding_label(c, var, f); });
}

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The class of an indexed value whose order agrees with the sort's: 0 numbers, 1 texts,
// 2 booleans; -1 for anything else (a NaN, a value of another kind, no value).
int order_class(const std::optional<Value>& v) {
  if (!v) return -1;
  switch (v->kind()) {
    case ValueKind::Int: return 0;
    case ValueKind::Float: return v->as_float() == v->as_float() ? 0 : -1;
    case ValueKind::Str: return 1;
    case ValueKind::Bool: return 2;
    default: return -1;
  }
}

void debug_line(bool on, const std::string& line) {
  if (on) std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// One label's ordered index, walked one key at a time.
struct MergeCursor {
  store::LazyGraphStore::OrderedRuns list;
  std::size_t run = 0;        // the next key's run
  std::optional<Value> head;  // the property of the run's first node

  bool live() const { return run < list.run_starts.size(); }
  std::span<const NodeId> run_ids() const {
    const std::size_t lo = list.run_starts[run];
    const std::size_t hi = run + 1 < list.run_starts.size() ? list.run_starts[run + 1] : list.ids.size();
    return std::span<const NodeId>(list.ids).subspan(lo, hi - lo);
  }
  void read_head(const store::LazyGraphStore& g, std::string_view attr) {
    head = live() ? g.node_prop(list.ids[list.run_starts[run]], attr) : std::nullopt;
  }
};

// The live cursor whose head comes first in the direction; the earlier one among equals.
std::optional<std::size_t> pick_best_cursor(const std::vector<MergeCursor>& cursors, bool ascending) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    if (!cursors[i].live()) continue;
    if (!best) {
      best = i;
      continue;
    }
    const std::optional<Value>& cand = cursors[*best].head;
    const std::optional<Value>& next = cursors[i].head;
    if (!next) continue;
    if (!cand) {
      best = i;
      continue;
    }
    const std::partial_ordering c = value_cmp(*next, *cand);
    if (ascending ? c < 0 : c > 0) best = i;
  }
  return best;
}

using planner::lone_node;

using StoredColumns = store::StoredColumns;

// How a key read raw from a property column compares with a key the heap holds, exactly as
// compare_sort_keys compares the Values they stand for (missing keys by the NULL rule, then
// value_cmp, unordered counting as equal, reversed under DESC). `text`: a text entry's
// characters, where the store's string table holds them. None when the comparison needs the
// value itself: a text without its characters, or an entry the column leaves to the record.
std::optional<std::weak_ordering> raw_key_cmp(std::uint8_t state, std::uint64_t word, const Value& kept,
                                              KeyOrder order, std::optional<std::string_view> text = std::nullopt) {
  if (state != StoredColumns::kAbsent && state != StoredColumns::kInt && state != StoredColumns::kFloat &&
      state != StoredColumns::kBool && state != StoredColumns::kString) {
    return std::nullopt;
  }
  const bool missing = state == StoredColumns::kAbsent;
  if (missing || kept.is_null()) {
    if (missing && kept.is_null()) return std::weak_ordering::equivalent;
    return missing == order.nulls_first ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const ValueKind kind = kept.kind();
  std::partial_ordering o = std::partial_ordering::unordered;
  switch (state) {
    case StoredColumns::kInt: {
      const auto x = static_cast<std::int64_t>(word);
      if (kind == ValueKind::Int) o = x <=> kept.as_int();
      if (kind == ValueKind::Float) o = static_cast<double>(x) <=> kept.as_float();
      break;
    }
    case StoredColumns::kFloat: {
      const auto x = std::bit_cast<double>(word);
      if (kind == ValueKind::Int) o = x <=> static_cast<double>(kept.as_int());
      if (kind == ValueKind::Float) o = x <=> kept.as_float();
      break;
    }
    case StoredColumns::kBool:
      if (kind == ValueKind::Bool) o = (word != 0) <=> kept.as_bool();
      break;
    default:  // a text: against another text only its characters tell, bytewise
      if (kind == ValueKind::Str) {
        if (!text) return std::nullopt;
        o = text->compare(kept.as_str()) <=> 0;
      }
      break;
  }
  if (o == std::partial_ordering::less) return order.desc ? std::weak_ordering::greater : std::weak_ordering::less;
  if (o == std::partial_ordering::greater) return order.desc ? std::weak_ordering::less : std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// The value a raw column entry stands for; none for texts and entries left to the record.
std::optional<Value> raw_value(std::uint8_t state, std::uint64_t word) {
  switch (state) {
    case StoredColumns::kAbsent: return Value();
    case StoredColumns::kInt: return Value(static_cast<std::int64_t>(word));
    case StoredColumns::kFloat: return Value(std::bit_cast<double>(word));
    case StoredColumns::kBool: return Value(word != 0);
    default: return std::nullopt;
  }
}

// Whether two keys are one value to every comparison: same kind and same contents (floats by
// their bits, so a NaN matches itself).
bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Int: return a.as_int() == b.as_int();
    case ValueKind::Float: return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::Str: return a.as_str() == b.as_str();
    default: return false;
  }
}

// The first key of the worst row kept, where it is a number, as a float key is weighed against
// it: better only strictly before it in the key's direction; equal or unordered (a NaN) a tie,
// which loses where the key is the only one. Without a branch: the direction is folded into
// the sign.
struct FloatBar {
  FloatBar() = default;
  FloatBar(double kept, bool desc, bool ties_lose)
      : sign(desc ? -1.0 : 1.0), signed_kept(sign * kept), ties_lose(ties_lose) {}
  template <bool kTiesLose>
  bool loses_as(double x) const {
    const double y = sign * x;
    return kTiesLose ? !(y < signed_kept) : y > signed_kept;
  }
  bool loses(double x) const { return ties_lose ? loses_as<true>(x) : loses_as<false>(x); }
  double sign = 1.0;
  double signed_kept = 0.0;
  bool ties_lose = false;
};

// Appends to `out` the positions in [from, to) of the nodes in `ids` whose state byte in
// `states` (entries below `stored`) does not surely lose; the count appended.
std::size_t gather_contenders(const NodeId* ids, std::size_t from, std::size_t to, const std::uint8_t* states,
                              std::uint32_t stored, const bool* loses, std::size_t* out) {
  std::size_t count = 0;
  for (std::size_t i = from; i < to; ++i) {
    const NodeId n = ids[i];
    out[count] = i;
    count += n >= stored || !loses[states[n]] ? 1 : 0;
  }
  return count;
}

// What else passes a stored entry over beside its state byte: a float entry against a number
// kept (`floats`), a text entry whose string id's verdict is 1, a loss for good.
struct WordBars {
  bool floats = false;
  FloatBar bar{};
  std::span<const std::uint8_t> text_verdict;
};

// gather_contenders, the entries' words in `words` weighed by `bars` in the same pass.
// REQUIRES: stored > 0.
std::size_t gather_contenders(const NodeId* ids, std::size_t from, std::size_t to, const std::uint8_t* states,
                              const std::uint64_t* words, std::uint32_t stored, const bool* loses, WordBars bars,
                              std::size_t* out) {
  // Without a branch per node for a float: its loss read whatever the entry holds and kept only
  // for a float entry.
  const FloatBar bar = bars.bar;
  const std::uint8_t* verdict = bars.text_verdict.data();
  const std::uint64_t verdicts = bars.text_verdict.size();
  const auto pass = [&]<bool kFloats, bool kTiesLose>() {
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i) {
      const NodeId n = ids[i];
      out[count] = i;
      const bool stored_entry = n < stored;
      const NodeId at = stored_entry ? n : 0;
      const std::uint8_t st = states[at];
      const std::uint64_t word = words[at];
      bool lost = loses[st];
      if constexpr (kFloats) {
        lost |= (st == StoredColumns::kFloat) & bar.loses_as<kTiesLose>(std::bit_cast<double>(word));
      } else if (st == StoredColumns::kString && word < verdicts) {
        // A branch the column's kind settles: nearly every entry holds a text.
        lost |= verdict[word] == 1;
      }
      count += static_cast<std::size_t>(!stored_entry | !lost);
    }
    return count;
  };
  if (!bars.floats) return pass.template operator()<false, false>();
  return bar.ties_lose ? pass.template operator()<true, true>() : pass.template operator()<true, false>();
}

// A heap larger than this is not streamed by the projection either (the result is the same
// from the full sort, whose ties under keys of mixed kinds may fall otherwise than the heap's).
constexpr std::uint64_t kMaxColumnTopK = 4096;

// The rows of a top-k over one node pattern's nodes: each heap slot's node bound to `slot`, in
// the heap's order.
IntermediateResult winners_as_rows(TopK& top, std::span<const NodeId> kept, Slot slot) {
  IntermediateResult out;
  for (std::uint32_t at : top.take_slot_order()) {
    ResultRow& r = out.emplace_back();
    const Binding b = Binding::node(kept[at]);
    r.push_path(std::span<const Binding>(&b, 1));
    r.assignment().set(slot, b);
  }
  return out;
}

}  // namespace

std::vector<std::string> labels_for_var(const std::vector<syntax::MatchStatement>& matches, std::string_view var) {
  std::vector<std::string> out;
  for (const syntax::MatchStatement& m : matches) {
    each_binding_label(m.pattern, var, [&](const typing::LabelType& t) {
      for (std::string_view l : typing::LabelType::required_labels(t)) out.emplace_back(l);
    });
  }
  sort_unique(out);
  return out;
}

std::optional<std::vector<std::string>> or_candidate_labels_for_var(const std::vector<syntax::MatchStatement>& matches,
                                                                    std::string_view var) {
  std::vector<std::string> out;
  bool pure = true;
  for (const syntax::MatchStatement& m : matches) {
    each_binding_label(m.pattern, var, [&](const typing::LabelType& t) {
      std::optional<std::vector<std::string_view>> names = typing::LabelType::or_candidate_labels(t);
      if (!names) {
        pure = false;
        return;
      }
      for (std::string_view l : *names) out.emplace_back(l);
    });
  }
  if (!pure || out.empty()) return std::nullopt;
  sort_unique(out);
  return out;
}

bool ordered_ends_agree(const store::LazyGraphStore& g, std::span<const NodeId> ids, std::string_view attr,
                        int& kind) {
  if (ids.empty()) return true;
  const int first = order_class(g.node_prop(ids.front(), attr));
  const int last = order_class(g.node_prop(ids.back(), attr));
  if (first < 0 || first != last || (kind >= 0 && kind != first)) return false;
  kind = first;
  return true;
}

std::optional<IntermediateResult> btree_bucket_output(const store::LazyGraphStore& g, IntermediateResult& rows, Slot var,
                                                      std::string_view attr,
                                                      const store::LazyGraphStore::OrderedRuns& ordered,
                                                      std::uint64_t limit, bool nulls_first) {
  int kind = -1;
  if (!ordered_ends_agree(g, ordered.ids, attr, kind)) return std::nullopt;
  // The run of every node the rows bind, found in one pass over the list.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  util::InterruptPoll poll(Budget::kPollsBetweenChecks);
  util::FlatHashMap<NodeId, std::uint32_t> run_of;
  for (const ResultRow& r : rows) {
    poll();
    const Binding b = r.assignment().binding(var);
    if (b.is_node()) run_of.try_emplace(b.id, kNone);
  }
  for (std::uint32_t run = 0; run < ordered.run_starts.size(); ++run) {
    const std::size_t hi = run + 1 < ordered.run_starts.size() ? ordered.run_starts[run + 1] : ordered.ids.size();
    for (std::size_t i = ordered.run_starts[run]; i < hi; ++i) {
      poll();
      if (auto it = run_of.find(ordered.ids[i]); it != run_of.end()) it->second = run;
    }
  }
  // A stable counting sort by run; rows outside every run sort as NULL, which they must be.
  std::vector<std::uint32_t> row_run(rows.size(), kNone);
  std::vector<std::uint32_t> count(ordered.run_starts.size() + 1, 0);
  util::FlatHashMap<NodeId, bool> checked;  // node without a run -> its key is NULL
  for (std::size_t i = 0; i < rows.size(); ++i) {
    poll();
    const Binding b = rows[i].assignment().binding(var);
    if (b.is_node()) {
      const std::uint32_t run = run_of.find(b.id)->second;
      if (run != kNone) {
        row_run[i] = run;
        ++count[run + 1];
        continue;
      }
      auto [it, added] = checked.try_emplace(b.id, false);
      if (added) {
        const std::optional<Value> v = g.node_prop(b.id, attr);
        it->second = !v || v->is_null();
      }
      if (!it->second) return std::nullopt;
    } else if (b.kind != BindingKind::Null && b.kind != BindingKind::Unbound) {
      return std::nullopt;
    }
  }
  std::vector<std::uint32_t> start(count.size(), 0);
  for (std::size_t r = 1; r < count.size(); ++r) start[r] = start[r - 1] + count[r];
  std::vector<std::uint32_t> placed(start.back(), 0);
  std::vector<std::uint32_t> leftovers;
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (row_run[i] == kNone) {
      leftovers.push_back(i);
    } else {
      placed[start[row_run[i]]++] = i;
    }
  }
  std::size_t cap = rows.size();
  if (limit > 0 && limit < cap) cap = static_cast<std::size_t>(limit);
  IntermediateResult out;
  out.reserve(cap);
  auto emit = [&](const std::vector<std::uint32_t>& order) {
    for (std::uint32_t i : order) {
      if (out.size() >= cap) return;
      poll();
      out.push_back(std::move(rows[i]));
    }
  };
  if (nulls_first) {
    emit(leftovers);
    emit(placed);
  } else {
    emit(placed);
    emit(leftovers);
  }
  return out;
}

std::optional<IntermediateResult> Runtime::try_ordered_index_scan(const Query& q, std::uint64_t L) {
  if (std::optional<IntermediateResult> rows = index_ordered_rows(q, L)) return rows;
  return column_top_k(q, L);
}

std::optional<IntermediateResult> Runtime::index_ordered_rows(const Query& q, std::uint64_t L) {
  const bool debug = on(util::Switch::DebugIndexes);
  const syntax::SortSpec& first = q.order_by->front();
  const Expr::AttrLookup& key = *first.key.get_if<Expr>()->get_if<Expr::AttrLookup>();
  const bool ascending = first.dir != syntax::SortDir::Desc;
  const PathPattern& pattern = q.matches.front().pattern;
  // Every row must bind the variable, as a node, for the pinned runs to stand for all rows.
  syntax::VarSet node_vars;
  if (!pattern_is_plain(pattern, node_vars) || !node_vars.contains(key.var)) return std::nullopt;

  // A pattern of one node pattern needs no join: each listed node is its row when it passes
  // the pattern's tests.
  std::vector<const Expr*> node_conds;
  const PathPattern* alone = lone_node(pattern, &node_conds);
  const syntax::Descriptor* alone_desc = alone != nullptr ? alone->element_descriptor() : nullptr;
  // With one node pattern, nodes of the label the index does not list come last, as the sort
  // places them, once each is known to have no value (their key is NULL).
  std::optional<std::vector<NodeId>> unlisted_from;

  std::vector<MergeCursor> cursors;
  int kind = -1;
  auto add_cursor = [&](store::LazyGraphStore::OrderedRuns list) {
    if (!ordered_ends_agree(graph_, list.ids, key.attr, kind)) return false;
    MergeCursor& c = cursors.emplace_back();
    c.list = std::move(list);
    c.read_head(graph_, key.attr);
    return true;
  };
  const std::vector<std::string> labels = labels_for_var(q.matches, key.var);
  if (alone != nullptr && labels.size() > 1) {
    // The node scan may take any of the labels' lists: each must be in id order too.
    for (const std::string& label : labels) {
      const std::optional<std::vector<NodeId>> all = graph_.nodes_with_label(label);
      if (all && !std::is_sorted(all->begin(), all->end())) return std::nullopt;
    }
  }
  if (!labels.empty()) {
    for (const std::string& label : labels) {
      std::optional<store::LazyGraphStore::OrderedRuns> list =
          graph_.lookup_node_ordered_runs(label, key.attr, ascending);
      if (!list) continue;
      const std::optional<std::vector<NodeId>> all = graph_.nodes_with_label(label);
      // A node of the label without an indexed value would be missed: its key sorts as NULL
      // or as a value the index leaves out.
      if (!all) return std::nullopt;
      // Tied nodes come in id order, the order in which the node scan hands them to a stable
      // sort; a label list out of that order (labels added by pending changes) goes to the sort.
      if (alone != nullptr && !std::is_sorted(all->begin(), all->end())) return std::nullopt;
      if (all->size() != list->ids.size()) {
        if (alone == nullptr) return std::nullopt;
        unlisted_from = std::move(*all);
      }
      if (!add_cursor(std::move(*list))) return std::nullopt;
      break;
    }
    if (cursors.empty()) return std::nullopt;
  } else {
    const std::optional<std::vector<std::string>> candidates = or_candidate_labels_for_var(q.matches, key.var);
    if (!candidates) return std::nullopt;
    std::string names = "[";
    for (std::size_t i = 0; i < candidates->size(); ++i) {
      if (i > 0) names += ", ";
      names += quoted((*candidates)[i]);
    }
    debug_line(debug, "btree-ltj-real: or-merge over labels " + names + "] on attr " + quoted(key.attr) + "\n");
    for (const std::string& label : *candidates) {
      std::optional<store::LazyGraphStore::OrderedRuns> list =
          graph_.lookup_node_ordered_runs(label, key.attr, ascending);
      if (!list) {
        debug_line(debug, "btree-ltj-real:   " + label + " no btree on (label, attr) \u2014 fallback\n");
        return std::nullopt;
      }
      const std::optional<std::vector<NodeId>> all = graph_.nodes_with_label(label);
      if (!all) return std::nullopt;
      debug_line(debug, "btree-ltj-real:   " + label + " ids=" + std::to_string(list->ids.size()) +
                 " label_total=" + std::to_string(all->size()) + "\n");
      // As for one label: every node of every label must be listed.
      if (all->size() != list->ids.size()) return std::nullopt;
      if (!add_cursor(std::move(*list))) return std::nullopt;
    }
  }

  const TripleIndexPtr index = alone != nullptr ? nullptr : triple_index();
  std::optional<Slot> alone_slot;
  if (alone_desc != nullptr && alone_desc->var) alone_slot = vars_.intern(*alone_desc->var);
  // The rows of the pattern with key.var bound to `node`; none when the join declines.
  auto rows_at = [&](NodeId node, IntermediateResult& into) -> bool {
    if (alone == nullptr) {
      std::optional<IntermediateResult> rows = pinned_run(pattern, index, key.var, node);
      if (!rows) return false;
      for (ResultRow& r : *rows) into.push_back(std::move(r));
      return true;
    }
    if (!filter_node(node, alone_desc)) return true;
    ResultRow row;
    const Binding b = Binding::node(node);
    row.push_path(std::span<const Binding>(&b, 1));
    if (alone_slot) row.assignment().set(*alone_slot, b);
    for (const Expr* cond : node_conds) {
      if (!passes(*cond, row.assignment())) return true;
    }
    into.push_back(std::move(row));
    return true;
  };
  const bool one_key = q.order_by->size() == 1;
  IntermediateResult out;
  util::FlatHashSet<NodeId> delivered;  // with several cursors: a node of two labels once
  std::vector<NodeId> group;
  while (true) {
    const std::optional<std::size_t> best = pick_best_cursor(cursors, ascending);
    if (!best) break;
    // Several keys: the rows tied with the last counted one on the first key are all gathered
    // before the sort by every key.
    if (!one_key && L > 0 && out.size() >= L) break;
    // The nodes of one key, from every cursor at that key, in id order: a stable sort of rows
    // in the triejoin's order keeps tied nodes in that order too.
    if (!cursors[*best].head) return std::nullopt;  // a listed node lost its value: the sort answers
    const Value head = *cursors[*best].head;
    group.clear();
    for (MergeCursor& c : cursors) {
      if (!c.live() || !c.head || value_cmp(*c.head, head) != 0) continue;
      std::span<const NodeId> ids = c.run_ids();
      group.insert(group.end(), ids.begin(), ids.end());
      ++c.run;
      c.read_head(graph_, key.attr);
    }
    std::sort(group.begin(), group.end());
    group.erase(std::unique(group.begin(), group.end()), group.end());
    IntermediateResult rows;
    for (NodeId node : group) {
      budget_.poll();
      if (cursors.size() > 1 && !delivered.insert(node).second) continue;
      rows.clear();
      if (!rows_at(node, rows)) return std::nullopt;
      for (ResultRow& r : rows) {
        out.push_back(std::move(r));
        if (one_key && L > 0 && out.size() >= L) return out;
      }
    }
  }
  if (unlisted_from && (one_key || L == 0 || out.size() < L)) {
    std::vector<bool> listed(unlisted_from->empty() ? 0 : std::size_t{unlisted_from->back()} + 1);
    for (const MergeCursor& c : cursors) {
      for (NodeId n : c.list.ids) {
        if (n < listed.size()) listed[n] = true;
      }
    }
    for (NodeId node : *unlisted_from) {
      if (node < listed.size() && listed[node]) continue;
      budget_.poll();
      // A value the index leaves out sorts somewhere else than NULL: the sort answers.
      const std::optional<Value> v = graph_.node_prop(node, key.attr);
      if (v && !v->is_null()) return std::nullopt;
      if (!rows_at(node, out)) return std::nullopt;
      if (one_key && L > 0 && out.size() >= L) return out;
    }
  }
  if (!one_key && !out.empty()) out = sort_rows(*this, std::move(out), *q.order_by, L);
  if (L > 0 && out.size() > L) out.resize(L);
  return out;
}

Runtime::ScanOrder Runtime::scan_order(const syntax::Descriptor* d, bool stored_list) {
  ScanOrder out;
  std::optional<std::span<const NodeId>> stored;
  if (stored_list && d->dtype.label.is(typing::LabelType::Kind::Label) &&
      std::none_of(d->value_preds.begin(), d->value_preds.end(),
                   [](const auto& pred) { return pred.op == syntax::BinOp::Eq; })) {
    stored = graph_.stored_nodes_with_label(d->dtype.label.name());
  }
  if (stored) {
    out.ids = *stored;
    out.labels_known = true;
    return out;
  }
  out.candidates = candidate_nodes(d);
  out.ids = out.candidates.ids;
  out.labels_known = implied_by(out.candidates, d);
  return out;
}

std::optional<IntermediateResult> Runtime::column_top_k(const Query& q, std::uint64_t L) {
  if (L == 0 || L > kMaxColumnTopK || on(util::Switch::DisableColumnTopk)) return std::nullopt;
  std::vector<const Expr*> conds;
  SlotExprs compiled(*this);  // the WHERE conjuncts beside the keys, resolved once
  const PathPattern* alone = lone_node(q.matches.front().pattern, &conds);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || has_node_pins()) return std::nullopt;
  const std::optional<Slot> slot = vars_.find(*d->var);
  if (!slot || is_scoped(*slot)) return std::nullopt;
  // The nodes in the order the node scan streams them, each a row numbered as the heap over the
  // stream numbers it: ties then fall the same way.
  const bool by_state = !on(util::Switch::DisableTopkStateSkip);
  const ScanOrder scan = scan_order(d, by_state);
  const std::span<const NodeId> ids = scan.ids;
  const bool labels_known = scan.labels_known;
  // A column spans every stored node: for a label far smaller than the graph, reading the few
  // records costs less than making it.
  if (ids.size() * 64 < graph_.node_count()) return std::nullopt;
  std::vector<store::LazyGraphStore::PropScan> scans;
  for (const syntax::SortSpec& spec : *q.order_by) {
    const Expr* e = spec.key.get_if<Expr>();
    const auto* key = e != nullptr ? e->get_if<Expr::AttrLookup>() : nullptr;
    if (key == nullptr || key->var != *d->var) return std::nullopt;
    std::optional<store::LazyGraphStore::PropScan> scan = graph_.node_prop_scan(key->attr);
    if (!scan) return std::nullopt;
    scans.push_back(std::move(*scan));
  }
  const std::size_t width = scans.size();
  const std::vector<KeyOrder> orders = key_orders(*q.order_by);
  TopK top(orders, static_cast<std::size_t>(L));
  std::vector<NodeId> kept;  // the node of each heap slot
  std::vector<Value> keys(width);
  std::vector<std::uint8_t> states(width);
  std::vector<std::uint64_t> words(width);
  ResultRow probe;  // for the WHERE conditions
  if (!conds.empty()) {
    const Binding b = Binding::node(0);
    probe.push_path(std::span<const Binding>(&b, 1));
  }
  // Nodes of the listed label with no property test pass the pattern as they come.
  const bool passes_alone = by_state && labels_known && d->value_preds.empty() &&
                            d->dtype.props.is(typing::PropertyType::Kind::Open) && d->dtype.props.fields().empty();
  // Per column state byte of the first key: whether a node with that entry loses to the worst
  // row kept (beaten, or tied with one key: a later row never displaces a kept one). Remade
  // when the worst row's first key changes, which a top-k over a long stream seldom sees.
  std::array<bool, 256> loses{};
  bool loses_ready = false;
  Value loses_for;
  auto refresh_loses = [&] {
    const std::span<const Value> worst = top.worst_keys();
    if (!by_state || worst.empty()) return;
    if (loses_ready && same_value(worst[0], loses_for)) return;
    loses_for = worst[0];
    for (std::size_t b = 0; b < loses.size(); ++b) {
      const auto st = static_cast<std::uint8_t>(b);
      std::optional<std::weak_ordering> c;
      if (st == StoredColumns::kAbsent) {
        c = raw_key_cmp(st, 0, worst[0], orders[0]);
      } else if (st >= StoredColumns::kSmallInt) {
        c = raw_key_cmp(StoredColumns::kInt, st - StoredColumns::kSmallInt, worst[0], orders[0]);
      }
      loses[b] = c && (*c > 0 || (*c == 0 && width == 1));
    }
    loses_ready = true;
  };
  // With no test per node, the nodes that lose on the first key's byte are passed over in
  // batches read from the list and the bytes alone; the others are gathered first, their
  // later keys' words asked of the cache for all of them at once (the reads of a tie on the
  // first key miss it on a large graph), then weighed one by one below.
  const std::uint8_t* first_states = passes_alone && conds.empty() ? scans[0].states().data() : nullptr;
  const std::uint32_t first_stored = scans[0].stored();
  constexpr std::size_t kBatch = 512;
  std::vector<std::size_t> batch;
  // The contenders whose first key is a float or a text that loses to the worst row kept, as
  // raw_key_cmp weighs it, are passed over like the bytes' losers: a float compared in place,
  // a text by a verdict kept per string id (a loss for good, a contention until the worst row's
  // first key changes).
  const std::span<const std::uint64_t> first_words = scans[0].words();
  std::vector<std::uint8_t> text_verdict;  // per string id: 0 not weighed, 1 loses, 2 contends
  Value verdict_for;
  auto drop_losing_words = [&] {
    const std::span<const Value> worst = top.worst_keys();
    if (worst.empty() || first_words.empty()) return;
    const ValueKind kind = worst[0].kind();
    if (kind != ValueKind::Float && kind != ValueKind::Int && kind != ValueKind::Str) return;
    if (kind == ValueKind::Str && !same_value(worst[0], verdict_for)) {
      // The worst row kept only improves: a text that lost to it loses to the next one too.
      for (std::uint8_t& v : text_verdict) v = v == 1 ? 1 : 0;
      verdict_for = worst[0];
    }
    const auto lost = [&](std::optional<std::weak_ordering> c) { return c && (*c > 0 || (*c == 0 && width == 1)); };
    // A float against a number kept, weighed in place as raw_key_cmp weighs it: better only when
    // strictly before it in the key's direction; equal or unordered (NaN) is a tie.
    const bool numeric = kind != ValueKind::Str;
    const double kept = kind == ValueKind::Float ? worst[0].as_float()
                        : kind == ValueKind::Int ? static_cast<double>(worst[0].as_int())
                                                 : 0.0;
    const FloatBar bar{kept, orders[0].desc, width == 1};
    std::size_t kept_at = 0;
    for (const std::size_t i : batch) {
      const NodeId n = ids[i];
      if (n < first_stored) {
        const std::uint8_t st = first_states[n];
        const std::uint64_t word = first_words[n];
        if (st == StoredColumns::kFloat && numeric) {
          if (bar.loses(std::bit_cast<double>(word))) continue;
        } else if (st == StoredColumns::kFloat || st == StoredColumns::kInt) {
          if (lost(raw_key_cmp(st, word, worst[0], orders[0]))) continue;
        } else if (st == StoredColumns::kString && kind == ValueKind::Str && word < (std::uint64_t{1} << 24)) {
          if (word >= text_verdict.size()) text_verdict.resize(word + 1, 0);
          std::uint8_t& v = text_verdict[word];
          if (v == 0) {
            const std::optional<std::string_view> text = graph_.strings().find(static_cast<std::uint32_t>(word));
            v = text && lost(raw_key_cmp(st, word, worst[0], orders[0], text)) ? 1 : 2;
          }
          if (v == 1) continue;
        }
      }
      batch[kept_at++] = i;
    }
    batch.resize(kept_at);
  };
  std::size_t batch_at = 0;
  std::size_t batch_end = 0;
  std::uint32_t row = 0;
  for (std::size_t next = 0; next < ids.size();) {
    if (first_states != nullptr && loses_ready) {
      if (batch_at == batch.size()) {
        if (next < batch_end) {
          // The rest of the batch lost: numbered as rows, not weighed.
          if (batch_end - next >= std::numeric_limits<std::uint32_t>::max() - row) {
            throw util::FatalError("cannot order more than 4294967294 rows");
          }
          row += static_cast<std::uint32_t>(batch_end - next);
          next = batch_end;
          if (next == ids.size()) break;
        }
        // One poll per batch: a check every few milliseconds of this loop.
        budget_.poll();
        batch_at = 0;
        batch_end = std::min(ids.size(), next + kBatch);
        batch.resize(kBatch);
        const std::span<const Value> worst = top.worst_keys();
        const ValueKind kind = worst.empty() ? ValueKind::Null : worst[0].kind();
        // A float kept: the column's entries are most likely floats (small integers are settled
        // by their bytes alone, which a pass reading every word would only slow down).
        const bool floats = kind == ValueKind::Float;
        if ((floats || (kind == ValueKind::Str && same_value(worst[0], verdict_for))) && first_stored > 0 &&
            first_words.size() >= first_stored) {
          // A float entry that loses, or a text already found to, is passed over here too, its
          // word read in the same pass.
          WordBars bars;
          bars.floats = floats;
          if (floats) {
            bars.bar = FloatBar{worst[0].as_float(), orders[0].desc, width == 1};
          } else {
            bars.text_verdict = text_verdict;
          }
          batch.resize(gather_contenders(ids.data(), next, batch_end, first_states, first_words.data(), first_stored,
                                         loses.data(), bars, batch.data()));
        } else {
          batch.resize(gather_contenders(ids.data(), next, batch_end, first_states, first_stored, loses.data(),
                                         batch.data()));
        }
        drop_losing_words();
        for (std::size_t i : batch) {
          for (std::size_t k = 1; k < width; ++k) scans[k].prefetch(ids[i]);
        }
        continue;
      }
      const std::size_t i = batch[batch_at++];
      if (i - next >= std::numeric_limits<std::uint32_t>::max() - row) {
        throw util::FatalError("cannot order more than 4294967294 rows");
      }
      row += static_cast<std::uint32_t>(i - next);
      next = i;
    }
    const NodeId n = ids[next++];
    budget_.poll();
    if (!passes_alone && !filter_element(false, n, *d, labels_known)) continue;
    if (!conds.empty()) {
      probe.set_element(0, Binding::node(n));
      probe.assignment().set(*slot, Binding::node(n));
      bool pass = true;
      for (const Expr* cond : conds) pass = pass && compiled.passes(*cond, probe.assignment());
      if (!pass) continue;
    }
    if (row == std::numeric_limits<std::uint32_t>::max()) throw util::FatalError("cannot order more than 4294967294 rows");
    const std::uint32_t r = row++;
    if (loses_ready && loses[scans[0].state_of(n)]) continue;
    // Against the worst row kept, key by key on the raw entries: most rows lose on the first
    // key without a Value being built.
    std::size_t read = 0;
    const std::span<const Value> worst = top.worst_keys();
    if (!worst.empty()) {
      bool reject = true;
      for (std::size_t i = 0; i < width; ++i) {
        states[i] = scans[i].raw(n, words[i]);
        read = i + 1;
        std::optional<std::string_view> text;
        if (states[i] == StoredColumns::kString && worst[i].kind() == ValueKind::Str && words[i] <= UINT32_MAX) {
          text = graph_.strings().find(static_cast<std::uint32_t>(words[i]));
        }
        const std::optional<std::weak_ordering> c = raw_key_cmp(states[i], words[i], worst[i], orders[i], text);
        if (!c || *c < 0) {
          reject = false;
          break;
        }
        if (*c > 0) break;
        // Equal on every key: a later row never displaces a kept one.
      }
      if (reject) continue;
    }
    for (std::size_t i = 0; i < width; ++i) {
      if (i >= read) states[i] = scans[i].raw(n, words[i]);
      std::optional<Value> v = raw_value(states[i], words[i]);
      keys[i] = v ? std::move(*v) : [&] {
        std::optional<Value> stored = scans[i].value(n);
        return stored ? std::move(*stored) : Value();
      }();
    }
    const std::uint32_t at = top.offer(keys, r);
    if (at == TopK::kRejected) continue;
    if (at == kept.size()) {
      kept.push_back(n);
    } else {
      kept[at] = n;
    }
    refresh_loses();
    // A NaN first key ties with every number, so a row the batch passed over as beaten by the
    // worst row before may not lose to this one: the rest of the batch is gathered again.
    if (const std::span<const Value> worst = top.worst_keys();
        !worst.empty() && worst[0].kind() == ValueKind::Float &&
        std::isnan(worst[0].as_float())) {
      batch.resize(batch_at);
      batch_end = next;
    }
  }
  return winners_as_rows(top, kept, *slot);
}

namespace {

// How a computed key compares with a key the heap holds: raw_key_cmp for the column entry it
// would be (an integer, a float, a boolean, or absent for NULL), inline for the loop over
// every node.
inline std::weak_ordering computed_key_cmp(const SlotValue& v, const Value& kept, KeyOrder order) {
  const bool missing = v.kind == SlotValue::Kind::Null;
  if (missing || kept.is_null()) {
    if (missing && kept.is_null()) return std::weak_ordering::equivalent;
    return missing == order.nulls_first ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const ValueKind kind = kept.kind();
  std::partial_ordering o = std::partial_ordering::unordered;
  switch (v.kind) {
    case SlotValue::Kind::Int:
      if (kind == ValueKind::Int) o = v.i <=> kept.as_int();
      if (kind == ValueKind::Float) o = static_cast<double>(v.i) <=> kept.as_float();
      break;
    case SlotValue::Kind::Float:
      if (kind == ValueKind::Int) o = v.f <=> static_cast<double>(kept.as_int());
      if (kind == ValueKind::Float) o = v.f <=> kept.as_float();
      break;
    case SlotValue::Kind::Bool:
      if (kind == ValueKind::Bool) o = (v.i != 0) <=> kept.as_bool();
      break;
    case SlotValue::Kind::Null: break;
  }
  if (o == std::partial_ordering::less) return order.desc ? std::weak_ordering::greater : std::weak_ordering::less;
  if (o == std::partial_ordering::greater) return order.desc ? std::weak_ordering::less : std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace

std::optional<IntermediateResult> Runtime::computed_top_k(const Query& q, std::uint64_t L) {
  if (L == 0 || L > kMaxColumnTopK) return std::nullopt;
  std::vector<const Expr*> conds;
  SlotExprs compiled(*this);  // the WHERE conjuncts beside the keys, resolved once
  const PathPattern* alone = lone_node(q.matches.front().pattern, &conds);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || has_node_pins() || !q.returns) return std::nullopt;
  const std::optional<Slot> slot = vars_.find(*d->var);
  if (!slot || is_scoped(*slot)) return std::nullopt;
  // The keys, an item's expression for a key that names it.
  std::vector<NodeExpr> keys;
  for (const syntax::SortSpec& spec : *q.order_by) {
    const Expr* e = spec.key.get_if<Expr>();
    if (const auto* c = spec.key.get_if<syntax::SortKey::Column>(); c != nullptr && c->col < q.returns->size()) {
      e = &(*q.returns)[c->col].expr;
    }
    if (e == nullptr) return std::nullopt;
    std::optional<SlotExpr> compiled = SlotExpr::compile(*this, *e);
    if (compiled && compiled->only_var(*slot) == slot) {
      keys.emplace_back(*e, std::move(*compiled));
      continue;
    }
    // A VALUE the plan answers for every node by grouping its body on this one: its values by
    // node, once the first node's evaluation has made them.
    const auto* value = e->get_if<Expr::ValueSubquery>();
    const planner::QueryPlan::GroupedBatch* batch = value != nullptr ? grouped_batch(*value->body) : nullptr;
    if (batch == nullptr || batch->var != *d->var) return std::nullopt;
    keys.emplace_back(*e);
  }
  // The nodes in the order the node scan streams them, as column_top_k takes them: each a row
  // numbered as the heap over the stream numbers it, so that ties fall the same way.
  const ScanOrder scan = scan_order(d, true);
  const std::span<const NodeId> ids = scan.ids;
  const bool labels_known = scan.labels_known;
  // Columns span every stored node: a label far smaller than the graph is left to the stream.
  if (ids.size() * 64 < graph_.node_count()) return std::nullopt;
  for (NodeExpr& k : keys) k.start(graph_);
  const bool passes_alone = labels_known && d->value_preds.empty() &&
                            d->dtype.props.is(typing::PropertyType::Kind::Open) && d->dtype.props.fields().empty();
  const std::size_t width = keys.size();
  const std::vector<KeyOrder> orders = key_orders(*q.order_by);
  TopK top(orders, static_cast<std::size_t>(L));
  std::vector<NodeId> kept;  // the node of each heap slot
  std::vector<Value> values(width);
  std::vector<SlotValue> computed(width);
  std::vector<std::uint8_t> by_evaluator(width);
  ResultRow probe;  // for the WHERE conditions and the keys the compiled form declines
  {
    const Binding b = Binding::node(0);
    probe.push_path(std::span<const Binding>(&b, 1));
  }
  auto bind = [&](NodeId n) {
    probe.set_element(0, Binding::node(n));
    probe.assignment().set(*slot, Binding::node(n));
  };
  // The VALUE keys' values by node: made by evaluating the key for the first node, as the
  // stream's first row makes them, then read from the subquery's cache, which holds them while
  // the graph stays as it is. Where they are not so given, the evaluator answers each node.
  if (!ids.empty() && graph_fixed_ && !has_outer_rows()) {
    for (NodeExpr& k : keys) {
      const auto* value = k.expr().get_if<Expr::ValueSubquery>();
      if (value == nullptr) continue;
      bind(ids.front());
      if (!run_expr(probe.assignment(), k.expr())) continue;
      SubqueryState& state = subquery_state(*this, *value->body);
      const ValueSubqueryCache& cache = state.value;
      // As by_node_value reads them: keyed on this node, the body reading nothing else of the
      // row (which binds this node alone).
      if (cache.by_node_slot == slot && state.shape.reads.empty()) {
        k.use_values(cache.by_node, cache.by_node_set, cache.by_node_none);
      }
    }
  }
  // Key i of node n into computed[i], or into values[i] where the evaluator answers (a key it
  // fails on is NULL, as the stream takes it).
  auto key_at = [&](std::size_t i, NodeId n) {
    by_evaluator[i] = !keys[i].at(graph_, n, computed[i]);
    if (by_evaluator[i]) {
      bind(n);
      ExprResult v = run_expr(probe.assignment(), keys[i].expr());
      values[i] = v ? std::move(*v) : Value();
    }
  };
  // Per state byte of the first key's one column: whether a node with that entry loses to the
  // worst row kept (0 not weighed, 1 loses, 2 contends), weighed once until the worst row's
  // first key changes, which a top-k over a long stream seldom sees.
  const store::LazyGraphStore::PropScan* first_column = keys[0].column();
  std::array<std::uint8_t, 256> verdict{};
  Value verdict_for;
  std::span<const Value> worst;
  auto loses = [&](const SlotValue& v, std::size_t i) {
    const std::weak_ordering c = computed_key_cmp(v, worst[i], orders[i]);
    return c > 0 || (c == 0 && width == 1);
  };
  // With no test per node, a run of nodes that lose on the first key's state byte is passed
  // over reading the list and the bytes alone.
  const std::span<const std::uint8_t> first_states =
      first_column != nullptr && passes_alone && conds.empty() ? first_column->states() : std::span<const std::uint8_t>();
  // A first key of float entries (a score scaled or negated) is worked out a chunk of the
  // scan's nodes at a time in the compiled form's flat loops (SlotExpr::eval_floats), and the
  // chunk weighed at once against the worst row kept where that row's first key is a number:
  // a tree walk per node only for the few that contend.
  // Small integers are weighed by their state byte alone (the verdict table below), which the
  // chunk's loops would only slow down: the chunks are for a column whose first entries hold
  // floats.
  const bool first_floats = first_column != nullptr && keys[0].has_float_form() && [&] {
    for (std::size_t i = 0; i < std::min<std::size_t>(ids.size(), 64); ++i) {
      std::uint64_t word = 0;
      if (first_column->state_of(ids[i]) == StoredColumns::kUnread) first_column->raw(ids[i], word);
      if (first_column->state_of(ids[i]) == StoredColumns::kFloat) return true;
    }
    return false;
  }();
  constexpr std::size_t kChunk = 512;
  std::vector<double> chunk_in(first_floats ? kChunk : 0), chunk_key(first_floats ? kChunk : 0);
  std::vector<std::uint8_t> chunk_state(first_floats ? kChunk : 0);  // state_of() per node
  std::vector<std::uint8_t> chunk_loses(first_floats ? kChunk : 0);  // 1: the node loses
  std::size_t chunk_from = 0, chunk_end = 0;                         // positions in ids
  // The worst row's first key as a double where it is a number (computed_key_cmp's terms),
  // and how many times the worst row has changed: a chunk weighed before is weighed again.
  bool kept_number = false;
  double kept_key = 0.0;
  std::uint64_t worst_changes = 0, chunk_weighed = UINT64_MAX;
  const std::span<const std::uint64_t> first_words = first_floats ? first_column->words() : std::span<const std::uint64_t>();
  auto fill_chunk = [&](std::size_t from) {
    chunk_from = from;
    chunk_end = std::min(ids.size(), from + kChunk);
    chunk_weighed = UINT64_MAX;
    const std::size_t size = chunk_end - from;
    const NodeId* const at = ids.data() + from;
    std::uint8_t* const states = chunk_state.data();
    double* const in = chunk_in.data();
    for (std::size_t j = 0; j < size; ++j) {
      const NodeId n = at[j];
      std::uint8_t st = first_column->state_of(n);
      if (st == StoredColumns::kUnread) [[unlikely]] {
        std::uint64_t filled = 0;
        first_column->raw(n, filled);  // fills the entry
        st = first_column->state_of(n);
      }
      states[j] = st;
      std::uint64_t word = 0;
      if (st == StoredColumns::kFloat) {
        // The column's words are not offered while pending changes touch it: raw() answers.
        if (n < first_words.size()) {
          word = first_words[n];
        } else {
          first_column->raw(n, word);
        }
      }
      in[j] = st == StoredColumns::kFloat ? std::bit_cast<double>(word) : 0.0;
    }
    keys[0].floats(std::span<const double>(in, size), std::span<double>(chunk_key.data(), size));
  };
  // Whether each node of the chunk loses to the worst row kept, as loses() weighs it: a float
  // better only strictly before it in the key's direction, equal or unordered (a NaN) a tie; an
  // entry that carries the whole value by its verdict, weighed here where it was not.
  // REQUIRES: worst not empty.
  auto weigh_chunk = [&] {
    chunk_weighed = worst_changes;
    const std::size_t size = chunk_end - chunk_from;
    const bool alone = width == 1;
    const FloatBar bar(kept_key, orders[0].desc, alone);
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint8_t st = chunk_state[j];
      bool lost = kept_number & (st == StoredColumns::kFloat) &
                  (alone ? bar.loses_as<true>(chunk_key[j]) : bar.loses_as<false>(chunk_key[j]));
      if (NodeExpr::by_state(st)) [[unlikely]] {
        std::uint8_t& v = verdict[st];
        if (v == 0) v = keys[0].at_state(st, computed[0]) && loses(computed[0], 0) ? 1 : 2;
        lost = v == 1;
      }
      chunk_loses[j] = lost ? 1 : 0;
    }
  };
  // The verdict for the node at position `at` of ids. REQUIRES: worst not empty.
  auto chunk_says_loses = [&](std::size_t at) {
    if (at < chunk_from || at >= chunk_end) fill_chunk(at);
    if (chunk_weighed != worst_changes) weigh_chunk();
    return chunk_loses[at - chunk_from] != 0;
  };
  std::uint32_t row = 0;
  for (std::size_t next = 0; next < ids.size(); ++next) {
    if (!first_states.empty() && !worst.empty()) {
      const std::size_t from = next;
      if (first_floats) {
        // Runs of losers a chunk at a time, from the chunk's bytes alone.
        while (next < ids.size() && chunk_says_loses(next)) {
          const std::uint8_t* const lost = chunk_loses.data();
          const std::size_t base = chunk_from;
          ++next;
          while (next < chunk_end && lost[next - base] != 0) ++next;
        }
      } else {
        while (next < ids.size() && ids[next] < first_states.size()) {
          const std::uint8_t st = first_states[ids[next]];
          if (!NodeExpr::by_state(st) || verdict[st] != 1) break;
          ++next;
        }
      }
      if (next - from >= std::numeric_limits<std::uint32_t>::max() - row) {
        throw util::FatalError("cannot order more than 4294967294 rows");
      }
      row += static_cast<std::uint32_t>(next - from);
      if (next == ids.size()) break;
    }
    const NodeId n = ids[next];
    budget_.poll_step(next);
    if (!passes_alone && !filter_element(false, n, *d, labels_known)) continue;
    if (!conds.empty()) {
      bind(n);
      bool pass = true;
      for (const Expr* cond : conds) pass = pass && compiled.passes(*cond, probe.assignment());
      if (!pass) continue;
    }
    if (row == std::numeric_limits<std::uint32_t>::max()) throw util::FatalError("cannot order more than 4294967294 rows");
    const std::uint32_t r = row++;
    if (first_floats && !worst.empty()) {
      if (chunk_says_loses(next)) continue;
    } else if (first_column != nullptr && !worst.empty()) {
      const std::uint8_t st = first_column->state_of(n);
      if (NodeExpr::by_state(st)) {
        std::uint8_t& v = verdict[st];
        if (v == 0) v = keys[0].at_state(st, computed[0]) && loses(computed[0], 0) ? 1 : 2;
        if (v == 1) continue;
      }
    }
    // Against the worst row kept, key by key: most nodes lose on the first key without a Value.
    std::size_t read = 0;
    if (!worst.empty()) {
      bool reject = true;
      for (std::size_t i = 0; i < width; ++i) {
        key_at(i, n);
        read = i + 1;
        if (by_evaluator[i]) {
          reject = false;
          break;
        }
        const std::weak_ordering c = computed_key_cmp(computed[i], worst[i], orders[i]);
        if (c < 0) {
          reject = false;
          break;
        }
        if (c > 0) break;
        // Equal on every key: a later row never displaces a kept one.
      }
      if (reject) continue;
    }
    for (std::size_t i = 0; i < width; ++i) {
      if (i >= read) key_at(i, n);
      if (!by_evaluator[i]) values[i] = computed[i].to_value();
    }
    const std::uint32_t at = top.offer(values, r);
    if (at == TopK::kRejected) continue;
    if (at == kept.size()) {
      kept.push_back(n);
    } else {
      kept[at] = n;
    }
    worst = top.worst_keys();
    if (!worst.empty() && (verdict_for.is_null() || !same_value(worst[0], verdict_for))) {
      verdict.fill(0);
      verdict_for = worst[0];
    }
    ++worst_changes;
    if (!worst.empty()) {
      const ValueKind kind = worst[0].kind();
      kept_number = kind == ValueKind::Float || kind == ValueKind::Int;
      kept_key = kind == ValueKind::Float ? worst[0].as_float()
                 : kind == ValueKind::Int ? static_cast<double>(worst[0].as_int())
                                          : 0.0;
    }
  }
  return winners_as_rows(top, kept, *slot);
}

}  // namespace torvel::runtime
