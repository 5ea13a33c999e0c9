// Conditions decided from the store's property columns: a byte (and a word) per element instead
// of a read through the element's record and a value built per row.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/value.h"
#include "runtime/budget.h"
#include "runtime/compare.h"
#include "runtime/slot_expr.h"
#include "store/lazy.h"
#include "store/stored_columns.h"
#include "syntax/descriptor.h"
#include "syntax/expr.h"
#include "typing/simple_type.h"
#include "util/hash_table.h"
#include "util/interrupt.h"

namespace torvel::runtime {

// Element `id`'s value in a property column where the column settles it as a number: the
// integer, the float, or NULL where the property is absent; nothing where the element's record
// or its pending changes must answer (a text, a boolean, a stored null, an added element).
inline std::optional<model::Value> column_number(const store::LazyGraphStore::PropScan& scan, std::uint32_t id) {
  std::uint64_t word = 0;
  switch (scan.raw(id, word)) {
    case store::StoredColumns::kInt: return model::Value(static_cast<std::int64_t>(word));
    case store::StoredColumns::kFloat: return model::Value(std::bit_cast<double>(word));
    case store::StoredColumns::kAbsent: return model::Value();
    default: return std::nullopt;
  }
}

// An answer of two bits per stored element, made once in id order: a join meets elements in
// its own order, where each read of a large column misses the cache, and the table reads the
// columns straight through; at two bits an element it stays in the cache a byte table
// outgrows.
class ElementAnswers {
 public:
  bool made() const { return size_ != 0; }
  std::uint32_t size() const { return size_; }
  // Makes the table of `answer(i)` (below 4) for every i < n, polling for interrupts.
  template <typename Answer>
  void make(std::uint32_t n, Answer&& answer) {
    words_.assign((std::size_t{n} + 31) / 32, 0);
    util::InterruptPoll poll;
    for (std::uint32_t i = 0; i < n; ++i) {
      poll();
      words_[i / 32] |= std::uint64_t{static_cast<std::uint8_t>(answer(i)) & 3u} << (2 * (i % 32));
    }
    size_ = n;
  }
  // REQUIRES: i < size().
  std::uint8_t at(std::uint32_t i) const { return static_cast<std::uint8_t>((words_[i / 32] >> (2 * (i % 32))) & 3u); }

 private:
  std::vector<std::uint64_t> words_;
  std::uint32_t size_ = 0;
};

// The texts of the string table told apart by their bytes rather than by id, each id looked up
// once: a table read from a file may hold one text under two ids, and reading two texts' bytes
// per comparison costs two reads out of the cache where most pairs differ.
class TextIdentity {
 public:
  // The first id met whose text has `id`'s bytes; none for an id the table does not hold.
  std::optional<std::uint32_t> of(const store::StringTable& strings, std::uint32_t id) {
    if (id < first_.size() && first_[id] != 0) return first_[id] - 1;
    const std::optional<std::string_view> text = strings.find(id);
    if (!text || id == UINT32_MAX) return std::nullopt;
    if (first_.empty()) first_.assign(strings.size(), 0);
    if (id >= first_.size()) return by_text_.try_emplace(*text, id).first->second;
    const std::uint32_t first = by_text_.try_emplace(*text, id).first->second;
    first_[id] = first + 1;
    return first;
  }

 private:
  std::vector<std::uint32_t> first_;  // by string id: 1 + the first id of its text, 0 until met
  util::FlatHashMap<std::string_view, std::uint32_t> by_text_;
};

// x op r for two numbers of one kind, as C++ compares them; none for another operator.
template <class T>
std::optional<bool> compare_numbers(T x, syntax::BinOp op, T r) {
  switch (op) {
    case syntax::BinOp::Lt: return x < r;
    case syntax::BinOp::Gt: return x > r;
    case syntax::BinOp::Le: return x <= r;
    case syntax::BinOp::Ge: return x >= r;
    case syntax::BinOp::Eq: return x == r;
    case syntax::BinOp::Ne: return x != r;
    default: return std::nullopt;
  }
}

// `x op c` where c is an integer, as comparing the two values gives it; none for another
// constant or operator.
inline std::optional<bool> compare_int(std::int64_t x, syntax::BinOp op, const model::Value& c) {
  if (c.kind() != model::ValueKind::Int) return std::nullopt;
  return compare_numbers(x, op, c.as_int());
}

// x op c for a stored float x and a number constant c, as cmp_values answers it (a NaN on
// either side: only <> holds); none for a constant of another kind.
inline std::optional<bool> compare_float(double x, syntax::BinOp op, const model::Value& c) {
  double r = 0;
  if (c.kind() == model::ValueKind::Float) {
    r = c.as_float();
  } else if (c.kind() == model::ValueKind::Int) {
    r = static_cast<double>(c.as_int());
  } else {
    return std::nullopt;
  }
  return compare_numbers(x, op, r);
}

// A WHERE condition over one variable (a node's, or an edge's) built of AND, OR, NOT and
// comparisons of the element's properties with numbers or texts, decided from the store's
// property columns without a row: what the expression gives for an element whose compared
// properties are stored integers, floats other than NaN, texts compared with a text, or absent
// (NULL). An element with any other value (pending changes, an added element, a text against a
// number, a NaN) is left to the expression itself, which
// also gives its errors. Over several variables, a comparison may also be of two properties
// (a.age < b.age, a.city = b.city): two numbers, or two stored texts, compared as the
// expression compares them. The property compared with a constant may be computed with
// constants first (a.age * 2 > 150, k.since - 2000 >= 20): the arithmetic is the compiled
// form's, and an entry it cannot compute (an overflow, a division by zero) is left to the
// expression.
class ColumnCondition {
  using Value = model::Value;
  using ValueKind = model::ValueKind;
  using Expr = syntax::Expr;
  using BinOp = syntax::BinOp;
  using UnOp = syntax::UnOp;

 public:
  enum class Truth : std::uint8_t { False, True, Unknown, Undecided };

  // `edge`: var is an edge variable, whose properties are read from the edge columns.
  static std::optional<ColumnCondition> of(const store::LazyGraphStore& g, const Expr& cond, std::string_view var,
                                           bool edge = false) {
    return of_vars(g, cond, std::span<const std::string_view>(&var, 1), edge);
  }
  // The condition over several variables (AND, OR and NOT of comparisons, each of one of their
  // properties), evaluated by eval_ids with the i-th id bound to vars[i].
  static std::optional<ColumnCondition> of_vars(const store::LazyGraphStore& g, const Expr& cond,
                                                std::span<const std::string_view> vars, bool edge = false) {
    ColumnCondition out;
    out.edge_ = edge;
    out.store_ = &g;
    if (!out.add(g, cond, vars)) return std::nullopt;
    return out;
  }

  // eval(n), from a table of every stored element's answer (ElementAnswers) once it has been
  // asked for a 32nd of them.
  Truth decide(std::uint32_t n) {
    if (memo_.made()) return n < memo_.size() ? static_cast<Truth>(memo_.at(n)) : eval(n);
    const std::uint32_t stored = columns_.front().scan.stored();
    if (++asked_ > stored / 32 + 64) memo_.make(stored, [&](std::uint32_t i) { return eval(i); });
    return eval(n);
  }

  Truth eval(std::uint32_t n) { return eval_ids(std::span<const std::uint32_t>(&n, 1)); }

  // The number of `ids` for which eval_scanned() is True, `open(id)` answering for those it
  // leaves Undecided.
  template <class Open>
  std::uint64_t count_scanned(std::span<const std::uint32_t> ids, Open&& open) {
    if (!by_state_made_) make_by_state();
    const std::span<const std::uint8_t> states = states_;
    const std::array<std::uint8_t, 256>& by_state = by_state_;
    std::uint64_t n = 0;
    for (const std::uint32_t id : ids) {
      std::uint8_t t = id < states.size() ? by_state[states[id]] : kReadEntry;
      if (t == kReadEntry) [[unlikely]] t = scanned_entry(id);
      if (t == static_cast<std::uint8_t>(Truth::Undecided)) [[unlikely]] {
        n += static_cast<bool>(open(id));
        continue;
      }
      n += t == static_cast<std::uint8_t>(Truth::True);
    }
    return n;
  }

  // The number of the elements first .. first + count - 1 for which eval_scanned() is True,
  // where the condition reads one column kept a byte per element (its narrow form): the bytes
  // counted, each byte's answer made once, an element whose byte says nothing asked alone. None
  // where the column has no such form, or an element is left Undecided. `poll()` every 4096.
  template <class Poll>
  std::optional<std::uint64_t> count_run(std::uint32_t first, std::uint32_t count, Poll&& poll) {
    if (!by_state_made_) make_by_state();
    if (columns_.size() != 1 || states_.empty()) return std::nullopt;
    std::int64_t base = 0;
    const std::span<const std::uint8_t> codes = columns_.front().scan.narrow(base);
    if (codes.empty() || std::size_t{first} + count > codes.size()) return std::nullopt;
    // Four tallies, so that bytes met one after another seldom wait on the same count.
    std::array<std::array<std::uint32_t, 256>, 4> tally{};
    const std::uint8_t* const run = codes.data() + first;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      if (i % 4096 == 0) poll();
      ++tally[0][run[i]];
      ++tally[1][run[i + 1]];
      ++tally[2][run[i + 2]];
      ++tally[3][run[i + 3]];
    }
    for (; i < count; ++i) ++tally[0][run[i]];
    std::uint64_t n = 0;
    for (std::uint32_t c = 0; c < store::StoredColumns::kNarrowOther; ++c) {
      const std::uint64_t rows = std::uint64_t{tally[0][c]} + tally[1][c] + tally[2][c] + tally[3][c];
      if (rows == 0) continue;
      const auto t = static_cast<Truth>(int_truth(static_cast<std::uint64_t>(base + static_cast<std::int64_t>(c))));
      if (t == Truth::Undecided) return std::nullopt;
      if (t == Truth::True) n += rows;
    }
    const std::uint32_t c = store::StoredColumns::kNarrowOther;
    if (tally[0][c] + tally[1][c] + tally[2][c] + tally[3][c] != 0) {
      for (std::uint32_t k = 0; k < count; ++k) {
        if (k % 4096 == 0) poll();
        if (run[k] != store::StoredColumns::kNarrowOther) continue;
        const Truth t = eval_scanned(first + k);
        if (t == Truth::Undecided) return std::nullopt;
        n += t == Truth::True;
      }
    }
    return n;
  }

  // Where the condition reads one column, `prop`'s, kept a byte per element (its narrow form):
  // per byte its answer (a Truth; kReadEntry for kNarrowOther, whose element eval_scanned()
  // answers); false otherwise.
  bool byte_answers(std::string_view prop, std::array<std::uint8_t, 256>& out) {
    if (!by_state_made_) make_by_state();
    if (columns_.size() != 1 || states_.empty() || columns_.front().prop != prop) return false;
    std::int64_t base = 0;
    if (columns_.front().scan.narrow(base).empty()) return false;
    for (std::uint32_t c = 0; c < store::StoredColumns::kNarrowOther; ++c) {
      out[c] = int_truth(static_cast<std::uint64_t>(base + static_cast<std::int64_t>(c)));
    }
    out[store::StoredColumns::kNarrowOther] = kReadEntry;
    return true;
  }

  // out[i] = eval_scanned(ids[i]).
  // REQUIRES: out.size() >= ids.size().
  void truths_scanned(std::span<const std::uint32_t> ids, std::span<Truth> out) {
    if (!by_state_made_) make_by_state();
    const std::span<const std::uint8_t> states = states_;
    const std::array<std::uint8_t, 256>& by_state = by_state_;
    const std::span<const std::uint64_t> words = words_;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t id = ids[i];
      const std::uint8_t t = in_place(id, states, by_state, words);
      out[i] = static_cast<Truth>(t == kReadEntry ? scanned_entry(id) : t);
    }
  }

  // The `ids` for which eval_scanned() is True, written to `out` in order; their number, or
  // none where it leaves one Undecided (the caller then asks the expression).
  // REQUIRES: out.size() >= ids.size().
  std::optional<std::size_t> keep_true(std::span<const std::uint32_t> ids, std::span<std::uint32_t> out) {
    if (!by_state_made_) make_by_state();
    const std::span<const std::uint8_t> states = states_;
    const std::array<std::uint8_t, 256>& by_state = by_state_;
    const std::span<const std::uint64_t> words = words_;
    std::size_t kept = 0;
    bool open = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t id = ids[i];
      std::uint8_t t = in_place(id, states, by_state, words);
      if (t == kReadEntry) [[unlikely]] t = scanned_entry(id);
      open = open || t == static_cast<std::uint8_t>(Truth::Undecided);
      // Written whether it passes or not: a branch on the answers would be guessed wrong as
      // often as they differ.
      out[kept] = id;
      kept += t == static_cast<std::uint8_t>(Truth::True);
    }
    if (open) return std::nullopt;
    return kept;
  }

  // eval(n) for a scan that asks each element once: over one column, an entry its state byte
  // holds whole (absent, or a small integer) is answered by that state, each state's answer
  // made once; every other entry through eval().
  Truth eval_scanned(std::uint32_t n) {
    if (!by_state_made_) make_by_state();
    if (n < states_.size()) {
      const std::uint8_t t = by_state_[states_[n]];
      if (t != kReadEntry) return static_cast<Truth>(t);
    }
    return static_cast<Truth>(scanned_entry(n));
  }

  // The columns that eval_ids reads of the element bound to vars[var], added to `out` (once
  // each): a walk that knows its next elements asks for their entries ahead (PropScan::prefetch).
  void scans_of(std::uint8_t var, std::vector<const store::LazyGraphStore::PropScan*>& out) const {
    // Comparisons with constants alone come to be read from the tables of their answers
    // (eval_ids), which the cache holds: asking for the columns would only read them in vain.
    const bool tabled = std::none_of(terms_.begin(), terms_.end(), [](const Term& t) {
      return t.kind == Term::Kind::Compare && t.constant == nullptr;
    });
    if (tabled) return;
    for (const Column& c : columns_) {
      if (c.var == var && std::find(out.begin(), out.end(), &c.scan) == out.end()) out.push_back(&c.scan);
    }
  }

  // For two elements (bound to vars[0] and vars[1]) and each pair of them, out[k] = eval_ids of
  // pairs[k] where the tables of the comparisons' answers give it, else Undecided (the tables
  // not made yet, an element added since): eval_ids answers those. The answers are looked up
  // for the whole batch without a branch on any of them, so that a large graph's reads of the
  // tables at random overlap.
  // REQUIRES: out.size() >= pairs.size().
  void eval_pairs(std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs, std::span<Truth> out) const {
    if (pair_truths_.empty()) {
      std::fill(out.begin(), out.begin() + pairs.size(), Truth::Undecided);
      return;
    }
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      std::uint32_t index = 0;
      bool inside = true;
      for (std::size_t j = 0; j < pair_terms_.size(); ++j) {
        const ElementAnswers& a = term_answers_[pair_terms_[j]];
        const std::uint32_t id = pair_second_[j] ? pairs[k].second : pairs[k].first;
        const bool here = id < a.size();
        inside = inside && here;
        index |= std::uint32_t{a.at(here ? id : 0)} << (2 * j);
      }
      out[k] = inside ? pair_truths_[index] : Truth::Undecided;
    }
  }

  Truth eval_ids(std::span<const std::uint32_t> ids) {
    // As decide(): the tables are made once asked of a 32nd of the stored elements. Over one
    // element the columns are read once per element anyway, and the tables would only read them
    // again.
    const std::uint64_t after = columns_.front().scan.stored() / 32 + 64;
    if (!term_answers_.empty() ||
        (ids.size() > 1 && asked_terms_ <= after && ++asked_terms_ > after && make_term_answers())) {
      if (std::optional<Truth> t = tabled(0, ids)) return *t;
    }
    for (Column& c : columns_) {
      if (!read(c, ids[c.var])) return Truth::Undecided;
    }
    return at(0);
  }

 private:
  struct Term {
    enum class Kind : std::uint8_t { And, Or, Not, Compare, IsNull } kind;
    bool leaf() const { return kind == Kind::Compare || kind == Kind::IsNull; }
    // And, Or, Not: the operands' terms. Compare: the column, then the right column of a
    // comparison of two properties (one with a constant: none). IsNull: the column, then 1 for
    // IS NOT NULL.
    std::uint32_t left = 0, right = 0;
    BinOp op = BinOp::Eq;
    const Value* constant = nullptr;  // Compare: its constant; none for two properties
    bool constant_first = false;      // written `constant op property`
    std::int32_t computed = -1;       // Compare: the property computed first, by its steps in computed_
  };
  // One step of a property computed with constants: `value op constant` (or `constant op value`),
  // or -value.
  struct Step {
    BinOp op = BinOp::Add;
    bool negate = false;
    bool abs = false;
    bool constant_first = false;
    SlotValue constant;
  };
  struct Column {
    std::uint8_t var;  // the variable whose property it is, by its place in the names given
    std::string prop;
    store::LazyGraphStore::PropScan scan;
    // The element's entry: an integer, a text's string id or absence stays in the word; a float
    // is made a value.
    std::uint8_t state = store::StoredColumns::kAbsent;
    std::uint64_t word = 0;
    Value value;
    bool texts = false;  // compared with another property: a stored text is read, not left open
  };

  static constexpr std::uint8_t kReadEntry = 0xff;
  // Integers near the first one met whose answers eval_scanned() keeps: a column of years or
  // codes spans a few thousand values at most.
  static constexpr std::uint64_t kIntsKept = 4096;

  // eval_scanned() of element id where its state byte settles it, or an integer of the kept
  // ones (a year) read in place without a call; kReadEntry for scanned_entry() to answer.
  // `states`, `by_state` and `words`: the members, held by the caller's loop.
  std::uint8_t in_place(std::uint32_t id, std::span<const std::uint8_t> states,
                        const std::array<std::uint8_t, 256>& by_state, std::span<const std::uint64_t> words) const {
    if (id >= states.size()) return kReadEntry;
    const std::uint8_t st = states[id];
    if (st == store::StoredColumns::kInt && words[id] - int_base_ < int_truths_.size()) {
      return int_truths_[words[id] - int_base_];
    }
    return by_state[st];
  }

  // eval_scanned() of an entry its state byte does not settle alone.
  std::uint8_t scanned_entry(std::uint32_t n) {
    if (n < states_.size() && states_[n] == store::StoredColumns::kFloat && !float_truths_.empty()) {
      const double x = std::bit_cast<double>(words_[n]);
      if (!std::isnan(x)) return float_truth(x);
    }
    if (n >= states_.size() || states_[n] != store::StoredColumns::kInt) return static_cast<std::uint8_t>(eval(n));
    const std::uint64_t word = words_[n];
    if (int_truths_.empty()) {
      int_truths_.assign(kIntsKept, kReadEntry);
      int_base_ = word - kIntsKept / 2;
    }
    const std::uint64_t at_int = word - int_base_;
    if (at_int >= kIntsKept) return int_truth(word);
    std::uint8_t& t = int_truths_[at_int];
    if (t == kReadEntry) t = int_truth(word);
    return t;
  }
  std::uint8_t int_truth(std::uint64_t word) {
    Column& c = columns_.front();
    c.state = store::StoredColumns::kInt;
    c.word = word;
    return static_cast<std::uint8_t>(at(0));
  }

  // A float's answer by where it falls among float_breaks_ (below the least, equal to it,
  // between it and the next, ...). REQUIRES: x not NaN, float_truths_ made.
  std::uint8_t float_truth(double x) const {
    std::size_t below = 0, equal = 0;
    for (const double b : float_breaks_) {
      below += b < x;
      equal += b == x;
    }
    return float_truths_[2 * below + equal];
  }
  // Over one column compared with number constants alone, the answer for a float other than
  // NaN follows from where it falls among the constants (as numbers compare, an integer constant
  // as the float it converts to): each such region's answer is made once, from a float inside it.
  void make_float_regions() {
    constexpr std::size_t kMostBreaks = 8;
    std::vector<double> breaks;
    for (const Term& t : terms_) {
      if (t.kind != Term::Kind::Compare) continue;
      if (t.constant == nullptr || t.computed >= 0) return;
      if (t.constant->kind() == ValueKind::Int) {
        breaks.push_back(static_cast<double>(t.constant->as_int()));
      } else if (t.constant->kind() == ValueKind::Float && !std::isnan(t.constant->as_float())) {
        breaks.push_back(t.constant->as_float());
      } else {
        return;
      }
    }
    if (breaks.empty() || breaks.size() > kMostBreaks) return;
    std::sort(breaks.begin(), breaks.end());
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    Column& c = columns_.front();
    const auto truth_at = [&](double x) {
      c.state = store::StoredColumns::kFloat;
      c.word = std::bit_cast<std::uint64_t>(x);
      c.value = Value(x);
      return static_cast<std::uint8_t>(at(0));
    };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::size_t m = breaks.size();
    std::vector<std::uint8_t> truths(2 * m + 1, static_cast<std::uint8_t>(Truth::Undecided));
    for (std::size_t k = 0; k <= m; ++k) {
      const double lo = k == 0 ? -kInf : breaks[k - 1];
      const double hi = k == m ? kInf : breaks[k];
      const double x = k == 0 ? std::nextafter(hi, -kInf) : std::nextafter(lo, kInf);
      if (x > lo && x < hi) truths[2 * k] = truth_at(x);  // an empty region is never asked
      if (k < m) truths[2 * k + 1] = truth_at(breaks[k]);
    }
    float_breaks_ = std::move(breaks);
    float_truths_ = std::move(truths);
  }

  void make_by_state() {
    by_state_made_ = true;
    by_state_.fill(kReadEntry);
    if (columns_.size() != 1) return;
    Column& c = columns_.front();
    states_ = c.scan.states();
    words_ = c.scan.words();
    if (states_.empty()) return;
    make_float_regions();
    c.state = store::StoredColumns::kAbsent;
    by_state_[store::StoredColumns::kAbsent] = static_cast<std::uint8_t>(at(0));
    for (std::uint32_t st = store::StoredColumns::kSmallInt; st < 256; ++st) {
      c.state = store::StoredColumns::kInt;
      c.word = st - store::StoredColumns::kSmallInt;
      by_state_[st] = static_cast<std::uint8_t>(at(0));
    }
  }

  // Column c's entry for element id, read into c; false where the expression must answer.
  static bool read(Column& c, std::uint32_t id) {
    c.state = c.scan.raw(id, c.word);
    switch (c.state) {
      case store::StoredColumns::kInt:
      case store::StoredColumns::kAbsent: return true;
      case store::StoredColumns::kFloat:
        if (std::isnan(std::bit_cast<double>(c.word))) return false;
        c.value = Value(std::bit_cast<double>(c.word));
        return true;
      case store::StoredColumns::kString: return c.texts;
      default: return false;
    }
  }

  // Over several elements (the two ends of each edge a walk meets), each comparison with a
  // constant is asked of one element, and a large graph's column entries are read out of the
  // cache once per row: once asked often enough, each such comparison's answer for every stored
  // element is made into a table in id order, two bits an element, and a row reads those. Not
  // made where two properties are compared (their answer is of the pair).
  bool make_term_answers() {
    for (const Term& t : terms_) {
      if (t.kind == Term::Kind::Compare && t.constant == nullptr) return false;
    }
    std::vector<ElementAnswers> made(terms_.size());
    for (std::uint32_t i = 0; i < terms_.size(); ++i) {
      const Term& t = terms_[i];
      if (!t.leaf()) continue;
      Column& c = columns_[t.left];
      made[i].make(c.scan.stored(), [&](std::uint32_t id) { return read(c, id) ? at(i) : Truth::Undecided; });
    }
    term_answers_ = std::move(made);
    make_pair_truths();
    return true;
  }
  // Over two elements and a few comparisons, the condition's Truth for every combination of the
  // comparisons' answers (two bits each), as tabled() combines them: eval_pairs then reads a
  // pair's answer as one index.
  void make_pair_truths() {
    constexpr std::size_t kMost = 4;  // 256 combinations
    std::vector<std::uint32_t> compares;
    for (std::uint32_t i = 0; i < terms_.size(); ++i) {
      if (!terms_[i].leaf()) continue;
      if (columns_[terms_[i].left].var > 1 || term_answers_[i].size() == 0) return;
      compares.push_back(i);
    }
    if (compares.empty() || compares.size() > kMost) return;
    std::vector<Truth> given(terms_.size(), Truth::Undecided);
    std::vector<Truth> truths(std::size_t{1} << (2 * compares.size()));
    for (std::uint32_t c = 0; c < truths.size(); ++c) {
      for (std::size_t j = 0; j < compares.size(); ++j) given[compares[j]] = static_cast<Truth>((c >> (2 * j)) & 3u);
      truths[c] = combined(0, given);
    }
    for (const std::uint32_t i : compares) pair_second_.push_back(columns_[terms_[i].left].var == 1);
    pair_terms_ = std::move(compares);
    pair_truths_ = std::move(truths);
  }
  // Term i's Truth from the comparisons' answers `given`, as tabled() gives it.
  Truth combined(std::uint32_t i, std::span<const Truth> given) const {
    const Term& t = terms_[i];
    switch (t.kind) {
      case Term::Kind::Not: {
        const Truth v = combined(t.left, given);
        return v == Truth::True ? Truth::False : v == Truth::False ? Truth::True : v;
      }
      case Term::Kind::And:
      case Term::Kind::Or: return combine(t.kind, combined(t.left, given), combined(t.right, given));
      case Term::Kind::Compare:
      case Term::Kind::IsNull: return given[i];
    }
    return Truth::Undecided;
  }
  // at(i) from the tables; none where an element lies past its table (added since it was made).
  std::optional<Truth> tabled(std::uint32_t i, std::span<const std::uint32_t> ids) const {
    const Term& t = terms_[i];
    switch (t.kind) {
      case Term::Kind::Not: {
        const std::optional<Truth> v = tabled(t.left, ids);
        if (!v) return std::nullopt;
        return *v == Truth::True ? Truth::False : *v == Truth::False ? Truth::True : *v;
      }
      case Term::Kind::And:
      case Term::Kind::Or: {
        const std::optional<Truth> l = tabled(t.left, ids);
        const std::optional<Truth> r = l ? tabled(t.right, ids) : std::nullopt;
        if (!r) return std::nullopt;
        return combine(t.kind, *l, *r);
      }
      case Term::Kind::Compare:
      case Term::Kind::IsNull: {
        const std::uint32_t id = ids[columns_[t.left].var];
        const ElementAnswers& a = term_answers_[i];
        if (id >= a.size()) return std::nullopt;
        return static_cast<Truth>(a.at(id));
      }
    }
    return std::nullopt;
  }
  // AND or OR of two answers, three-valued as the expression's; Undecided where either is.
  static Truth combine(typename Term::Kind kind, Truth l, Truth r) {
    if (l == Truth::Undecided || r == Truth::Undecided) return Truth::Undecided;
    const Truth decides = kind == Term::Kind::And ? Truth::False : Truth::True;
    if (l == decides || r == decides) return decides;
    if (l == Truth::Unknown || r == Truth::Unknown) return Truth::Unknown;
    return kind == Term::Kind::And ? Truth::True : Truth::False;
  }

  // A comparison of two integers, as the expression compares them.
  static bool compare_ints(std::int64_t l, BinOp op, std::int64_t r) {
    switch (op) {
      case BinOp::Lt: return l < r;
      case BinOp::Gt: return l > r;
      case BinOp::Le: return l <= r;
      case BinOp::Ge: return l >= r;
      case BinOp::Eq: return l == r;
      default: return l != r;
    }
  }

  // The term of `e`, added after its operands; false for anything this does not decide.
  bool add(const store::LazyGraphStore& g, const Expr& e, std::span<const std::string_view> vars) {
    if (const auto* u = e.get_if<Expr::Unop>()) {
      if (u->op != UnOp::Not || !add(g, *u->operand, vars)) return false;
      terms_.insert(terms_.begin(), Term{Term::Kind::Not, 1, 0});
      return shift_after_first();
    }
    if (const auto* is = e.get_if<Expr::IsNull>()) {
      // Whether the property is absent: any value the column holds settles it.
      const auto* attr = is->operand->get_if<Expr::AttrLookup>();
      if (attr == nullptr) return false;
      const std::optional<std::uint32_t> column = column_of(g, *attr, vars);
      if (!column) return false;
      columns_[*column].texts = true;
      terms_.clear();
      terms_.push_back(Term{Term::Kind::IsNull, *column, is->negated ? 1u : 0u});
      return true;
    }
    const auto* b = e.get_if<Expr::Binop>();
    if (b == nullptr) return false;
    if (b->op == BinOp::And || b->op == BinOp::Or) {
      ColumnCondition left, right;
      left.edge_ = right.edge_ = edge_;
      left.columns_ = std::move(columns_);
      left.computed_ = std::move(computed_);
      if (!left.add(g, *b->left, vars)) return false;
      right.columns_ = std::move(left.columns_);
      right.computed_ = std::move(left.computed_);
      if (!right.add(g, *b->right, vars)) return false;
      columns_ = std::move(right.columns_);
      computed_ = std::move(right.computed_);
      // This term first, then the left operand's terms, then the right's.
      const auto l = static_cast<std::uint32_t>(1);
      const auto r = static_cast<std::uint32_t>(1 + left.terms_.size());
      terms_.clear();
      terms_.push_back(Term{b->op == BinOp::And ? Term::Kind::And : Term::Kind::Or, l, r});
      append(left.terms_, l);
      append(right.terms_, r);
      return true;
    }
    if (b->op == BinOp::In) return add_in(g, *b, vars);
    if (b->op != BinOp::Lt && b->op != BinOp::Gt && b->op != BinOp::Le && b->op != BinOp::Ge && b->op != BinOp::Eq &&
        b->op != BinOp::Ne) {
      return false;
    }
    const auto* left_attr = b->left->get_if<Expr::AttrLookup>();
    const auto* right_attr = b->right->get_if<Expr::AttrLookup>();
    if (left_attr != nullptr && right_attr != nullptr) {
      const std::optional<std::uint32_t> l = column_of(g, *left_attr, vars);
      const std::optional<std::uint32_t> r = l ? column_of(g, *right_attr, vars) : std::nullopt;
      if (!r) return false;
      columns_[*l].texts = columns_[*r].texts = true;
      terms_.clear();
      terms_.push_back(Term{Term::Kind::Compare, *l, *r, b->op, nullptr, false});
      return true;
    }
    const auto* attr = left_attr;
    const auto* constant = b->right->get_if<Expr::Const>();
    bool constant_first = false;
    if (attr == nullptr) {
      attr = right_attr;
      constant = b->left->get_if<Expr::Const>();
      constant_first = true;
    }
    if (attr == nullptr && constant == nullptr) {
      constant = b->right->get_if<Expr::Const>();
      constant_first = false;
      if (constant == nullptr) {
        constant = b->left->get_if<Expr::Const>();
        constant_first = true;
      }
      if (constant == nullptr) return false;
      return add_computed(g, constant_first ? *b->right : *b->left, b->op, constant->value, constant_first, vars);
    }
    if (attr == nullptr || constant == nullptr) return false;
    const Value& c = constant->value;
    const bool number = c.kind() == model::ValueKind::Int || (c.kind() == model::ValueKind::Float && !std::isnan(c.as_float()));
    const bool text = c.kind() == model::ValueKind::Str;
    if (!number && !text) return false;
    const std::optional<std::uint32_t> column = column_of(g, *attr, vars);
    if (!column) return false;
    if (text) columns_[*column].texts = true;
    terms_.clear();
    terms_.push_back(Term{Term::Kind::Compare, *column, 0, b->op, &c, constant_first});
    return true;
  }

  // `computed op c` where `computed` is a property with constants added, subtracted,
  // multiplied, divided or taken MOD, negated or taken ABS of, in any nesting; numbers only.
  bool add_computed(const store::LazyGraphStore& g, const Expr& computed, BinOp op, const Value& c,
                    bool constant_first, std::span<const std::string_view> vars) {
    const bool number = c.kind() == ValueKind::Int || (c.kind() == ValueKind::Float && !std::isnan(c.as_float()));
    if (!number) return false;
    std::vector<Step> steps;
    const Expr* at = &computed;
    const Expr::AttrLookup* attr = nullptr;
    while (attr == nullptr) {
      if (const auto* a = at->get_if<Expr::AttrLookup>()) {
        attr = a;
      } else if (const auto* u = at->get_if<Expr::Unop>()) {
        if (u->op != UnOp::Neg) return false;
        steps.push_back(Step{BinOp::Add, true, false, false, {}});
        at = u->operand.get();
      } else if (const auto* call = at->get_if<Expr::Call>()) {
        if (call->name != "ABS" || call->args.size() != 1) return false;
        steps.push_back(Step{BinOp::Add, false, true, false, {}});
        at = &call->args.front();
      } else if (const auto* b = at->get_if<Expr::Binop>()) {
        if (b->op != BinOp::Add && b->op != BinOp::Sub && b->op != BinOp::Mul && b->op != BinOp::Div &&
            b->op != BinOp::Mod) {
          return false;
        }
        const auto* k = b->right->get_if<Expr::Const>();
        const bool first = k == nullptr;
        if (first) k = b->left->get_if<Expr::Const>();
        if (k == nullptr) return false;
        SlotValue v;
        if (k->value.kind() == ValueKind::Int) {
          v = SlotValue::of_int(k->value.as_int());
        } else if (k->value.kind() == ValueKind::Float) {
          v = SlotValue::of_float(k->value.as_float());
        } else {
          return false;
        }
        steps.push_back(Step{b->op, false, false, first, v});
        at = first ? b->right.get() : b->left.get();
      } else {
        return false;
      }
    }
    if (steps.empty()) return false;
    const std::optional<std::uint32_t> column = column_of(g, *attr, vars);
    if (!column) return false;
    // Steps from the property outwards.
    std::reverse(steps.begin(), steps.end());
    computed_.push_back(std::move(steps));
    terms_.clear();
    terms_.push_back(Term{Term::Kind::Compare, *column, 0, op, &c, constant_first,
                          static_cast<std::int32_t>(computed_.size() - 1)});
    return true;
  }

  // Term t's property computed from column c's entry, compared with the constant.
  Truth computed_truth(const Term& t, const Column& c) const {
    SlotValue v;
    switch (c.state) {
      case store::StoredColumns::kAbsent: v = SlotValue::null(); break;
      case store::StoredColumns::kInt: v = SlotValue::of_int(static_cast<std::int64_t>(c.word)); break;
      case store::StoredColumns::kFloat: v = SlotValue::of_float(c.value.as_float()); break;
      default: return Truth::Undecided;
    }
    for (const Step& s : computed_[static_cast<std::size_t>(t.computed)]) {
      if (s.negate || s.abs) {
        if (!(s.negate ? slot_neg(v) : slot_abs(v))) return Truth::Undecided;
      } else if (!(s.constant_first ? slot_arith(s.op, s.constant, v, v) : slot_arith(s.op, v, s.constant, v))) {
        return Truth::Undecided;
      }
    }
    switch (v.kind) {
      case SlotValue::Kind::Null: return Truth::Unknown;
      case SlotValue::Kind::Int:
        if (t.constant->kind() == ValueKind::Int) {
          const std::int64_t k = t.constant->as_int();
          return (t.constant_first ? compare_ints(k, t.op, v.i) : compare_ints(v.i, t.op, k)) ? Truth::True
                                                                                              : Truth::False;
        }
        break;
      case SlotValue::Kind::Float:
        if (std::isnan(v.f)) return Truth::Undecided;
        break;
      case SlotValue::Kind::Bool: return Truth::Undecided;
    }
    const Value x = v.to_value();
    return t.constant_first ? compare_values(*t.constant, t.op, x) : compare_values(x, t.op, *t.constant);
  }

  // `property IN [constants]` as (property = c0) OR ((property = c1) OR ...): IN gives the
  // verdicts of those equalities, three-valued, and a pair it cannot compare is left to the
  // expression (an equality's Undecided), which raises IN's own error. Numbers and texts only;
  // no empty list (false whatever the property holds).
  bool add_in(const store::LazyGraphStore& g, const Expr::Binop& b, std::span<const std::string_view> vars) {
    constexpr std::size_t kMostListed = 64;
    const auto* attr = b.left->get_if<Expr::AttrLookup>();
    const auto* list = b.right->get_if<Expr::Const>();
    if (attr == nullptr || list == nullptr) return false;
    const model::ValueList* items = list->value.get_if<model::ValueList>();
    if (items == nullptr || items->empty() || items->size() > kMostListed) return false;
    bool text = false;
    for (const Value& c : *items) {
      const bool number =
          c.kind() == model::ValueKind::Int || (c.kind() == model::ValueKind::Float && !std::isnan(c.as_float()));
      if (!number && c.kind() != model::ValueKind::Str) return false;
      text = text || c.kind() == model::ValueKind::Str;
    }
    const std::optional<std::uint32_t> column = column_of(g, *attr, vars);
    if (!column) return false;
    if (text) columns_[*column].texts = true;
    // OR k at 2k with its equality at 2k + 1 and the rest at 2k + 2; the last equality last.
    terms_.clear();
    const std::size_t n = items->size();
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 1 < n) {
        const auto at = static_cast<std::uint32_t>(2 * k);
        terms_.push_back(Term{Term::Kind::Or, at + 1, at + 2});
      }
      terms_.push_back(Term{Term::Kind::Compare, *column, 0, BinOp::Eq, &(*items)[k], false});
    }
    return true;
  }

  // The column of `attr`, added at first use; none for a name not among `vars` or a property
  // the store keeps no column of.
  std::optional<std::uint32_t> column_of(const store::LazyGraphStore& g, const Expr::AttrLookup& attr,
                                         std::span<const std::string_view> vars) {
    const auto var = std::find(vars.begin(), vars.end(), std::string_view(attr.var));
    if (var == vars.end()) return std::nullopt;
    const auto var_index = static_cast<std::uint8_t>(var - vars.begin());
    auto it = std::find_if(columns_.begin(), columns_.end(),
                           [&](const Column& col) { return col.var == var_index && col.prop == attr.attr; });
    if (it == columns_.end()) {
      std::optional<store::LazyGraphStore::PropScan> scan = edge_ ? g.edge_prop_scan(attr.attr) : g.node_prop_scan(attr.attr);
      if (!scan) return std::nullopt;
      columns_.push_back(Column{var_index, attr.attr, std::move(*scan), store::StoredColumns::kAbsent, 0, Value(), false});
      it = columns_.end() - 1;
    }
    return static_cast<std::uint32_t>(it - columns_.begin());
  }

  // Two properties compared: absent on either side is NULL (the comparison unknown); two
  // integers, two numbers or two texts as the expression compares them; a text against a number
  // is left to the expression.
  Truth compare_columns(Column& l, BinOp op, Column& r) {
    using store::StoredColumns;
    if (l.state == StoredColumns::kAbsent || r.state == StoredColumns::kAbsent) return Truth::Unknown;
    if (l.state == StoredColumns::kInt && r.state == StoredColumns::kInt) {
      return compare_ints(static_cast<std::int64_t>(l.word), op, static_cast<std::int64_t>(r.word)) ? Truth::True
                                                                                                    : Truth::False;
    }
    if (l.state == StoredColumns::kString || r.state == StoredColumns::kString) {
      if (l.state != r.state) return Truth::Undecided;
      int order = 0;
      if (l.word != r.word) {
        const std::optional<std::uint32_t> la = texts_.of(store_->strings(), static_cast<std::uint32_t>(l.word));
        const std::optional<std::uint32_t> ra = texts_.of(store_->strings(), static_cast<std::uint32_t>(r.word));
        if (!la || !ra) return Truth::Undecided;
        if (*la == *ra) return compare_ints(0, op, 0) ? Truth::True : Truth::False;
        if (op == BinOp::Eq || op == BinOp::Ne) return op == BinOp::Ne ? Truth::True : Truth::False;
        const std::optional<std::string_view> a = store_->strings().find(static_cast<std::uint32_t>(l.word));
        const std::optional<std::string_view> b = store_->strings().find(static_cast<std::uint32_t>(r.word));
        if (!a || !b) return Truth::Undecided;
        // Bytewise, as texts compare: char_traits<char> orders bytes as unsigned char.
        const int c = a->compare(*b);
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      return compare_ints(order, op, 0) ? Truth::True : Truth::False;
    }
    if (l.state == StoredColumns::kInt) l.value = Value(static_cast<std::int64_t>(l.word));
    if (r.state == StoredColumns::kInt) r.value = Value(static_cast<std::int64_t>(r.word));
    return compare_values(l.value, op, r.value);
  }

  // Two numbers compared as the expression compares them.
  static Truth compare_values(const Value& l, BinOp op, const Value& r) {
    if (op == BinOp::Eq || op == BinOp::Ne) {
      switch (eq_verdict(l, r)) {
        case Verdict::True: return op == BinOp::Eq ? Truth::True : Truth::False;
        case Verdict::False: return op == BinOp::Ne ? Truth::True : Truth::False;
        case Verdict::Undetermined: return Truth::Unknown;
        case Verdict::Incomparable: return Truth::Undecided;
      }
      return Truth::Undecided;
    }
    return cmp_values(l, op, r) ? Truth::True : Truth::False;
  }

  // After a Not was put first: its operand's terms moved one place on.
  bool shift_after_first() {
    for (std::size_t i = 1; i < terms_.size(); ++i) {
      if (!terms_[i].leaf()) {
        ++terms_[i].left;
        ++terms_[i].right;
      }
    }
    return true;
  }

  void append(const std::vector<Term>& from, std::uint32_t base) {
    for (Term t : from) {
      if (!t.leaf()) {
        t.left += base;
        t.right += base;
      }
      terms_.push_back(t);
    }
  }

  // Three-valued, as the expression's AND, OR and NOT; a comparison as the expression compares.
  Truth at(std::uint32_t i) {
    const Term& t = terms_[i];
    switch (t.kind) {
      case Term::Kind::Not: {
        const Truth v = at(t.left);
        return v == Truth::True ? Truth::False : v == Truth::False ? Truth::True : v;
      }
      case Term::Kind::And:
      case Term::Kind::Or: return combine(t.kind, at(t.left), at(t.right));
      case Term::Kind::IsNull:
        return (columns_[t.left].state == store::StoredColumns::kAbsent) != (t.right != 0) ? Truth::True : Truth::False;
      case Term::Kind::Compare: {
        Column& c = columns_[t.left];
        if (t.constant == nullptr) return compare_columns(c, t.op, columns_[t.right]);
        if (t.computed >= 0) return computed_truth(t, c);
        if (c.state == store::StoredColumns::kAbsent) return Truth::Unknown;
        // A text against a number, or a number against a text, is left to the expression.
        if (t.constant->kind() == ValueKind::Str) {
          return c.state == store::StoredColumns::kString ? text_truth(i, t, c.word) : Truth::Undecided;
        }
        if (c.state == store::StoredColumns::kString) return Truth::Undecided;
        if (c.state == store::StoredColumns::kInt) {
          const auto i = static_cast<std::int64_t>(c.word);
          if (t.constant->kind() == ValueKind::Int) {
            const std::int64_t k = t.constant->as_int();
            return (t.constant_first ? compare_ints(k, t.op, i) : compare_ints(i, t.op, k)) ? Truth::True : Truth::False;
          }
          c.value = Value(i);
        }
        const Value& v = c.value;
        return t.constant_first ? compare_values(*t.constant, t.op, v) : compare_values(v, t.op, *t.constant);
      }
    }
    return Truth::Undecided;
  }

  // Term i, a comparison with a text constant, for the stored text of string id `id`: bytewise,
  // as texts compare, and each id's answer kept, since most columns of texts repeat a few.
  Truth text_truth(std::uint32_t i, const Term& t, std::uint64_t id) {
    if (text_answers_.size() < terms_.size()) text_answers_.resize(terms_.size());
    std::vector<std::uint8_t>& known = text_answers_[i];
    if (id < known.size() && known[id] != 0) return static_cast<Truth>(known[id] - 1);
    const std::optional<std::string_view> s =
        id < UINT32_MAX ? store_->strings().find(static_cast<std::uint32_t>(id)) : std::nullopt;
    if (!s) return Truth::Undecided;
    const std::string_view k = t.constant->as_str();
    const int c = t.constant_first ? k.compare(*s) : s->compare(k);
    const Truth v = compare_ints(c < 0 ? -1 : c > 0 ? 1 : 0, t.op, 0) ? Truth::True : Truth::False;
    if (id >= known.size()) known.resize(std::max<std::size_t>(id + 1, store_->strings().size()), 0);
    known[id] = static_cast<std::uint8_t>(v) + 1;
    return v;
  }

  std::vector<Term> terms_;  // the root first
  std::vector<Column> columns_;
  std::vector<std::vector<Step>> computed_;  // by Term::computed: the steps from the property out
  std::vector<std::vector<std::uint8_t>> text_answers_;  // by term, then string id: 1 + its Truth, 0 unknown
  const store::LazyGraphStore* store_ = nullptr;  // the texts' string table
  bool edge_ = false;
  std::uint64_t asked_ = 0;  // decide() calls before memo_ is made
  ElementAnswers memo_;      // decide(): per stored element, its Truth
  std::uint64_t asked_terms_ = 0;             // eval_ids() calls before term_answers_ are tried
  std::vector<ElementAnswers> term_answers_;  // by term: a comparison's Truth per stored element
  std::vector<std::uint32_t> pair_terms_;     // eval_pairs: the comparisons, two bits each of the index
  std::vector<std::uint8_t> pair_second_;     // by pair_terms_: 1 where it reads the pair's second element
  std::vector<Truth> pair_truths_;            // by index: the condition's Truth
  TextIdentity texts_;       // texts compared: equal ones known without their bytes
  bool by_state_made_ = false;               // eval_scanned(): by_state_ and states_ made
  std::array<std::uint8_t, 256> by_state_{};  // by state byte: its Truth, or kReadEntry
  std::span<const std::uint8_t> states_;      // the one column's state bytes
  std::span<const std::uint64_t> words_;      // and its words
  std::vector<double> float_breaks_;          // make_float_regions(): the constants, ascending, once each
  std::vector<std::uint8_t> float_truths_;    // and each region's Truth (none: not made)
  std::vector<std::uint8_t> int_truths_;      // by integer less int_base_: its Truth, or kReadEntry
  std::uint64_t int_base_ = 0;
};


// The comparisons and property types of a node or edge pattern read from the store's property
// columns: a byte (and a word) per element instead of a read through the record's names. An
// entry the column does not settle (pending changes, an added element, a value other than a
// number) is left to the full test.
// The integers lo to lo + span (none when empty), tested with one unsigned comparison: x - lo
// wraps past span for every x below lo. A test of x < lo || x > hi costs two branches that
// values spread about the bounds mispredict.
struct IntRange {
  std::int64_t lo;
  std::uint64_t span;
  bool empty;
  bool holds(std::int64_t x) const {
    return !empty & (static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(lo) <= span);
  }
};

// Whether ids[0..n) run head, head + 1, ... one after another; four at a time.
inline bool ids_run_on(const std::uint32_t* ids, std::size_t n) {
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  if (n == 0) return true;
  const std::uint32_t head = ids[0];
  Lanes expect = {head, head + 1, head + 2, head + 3};
  const Lanes four = {4, 4, 4, 4};
  Lanes gaps = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes x;
    std::memcpy(&x, ids + i, sizeof x);
    gaps |= x ^ expect;
    expect += four;
  }
  std::uint32_t rest = gaps[0] | gaps[1] | gaps[2] | gaps[3];
  for (; i < n; ++i) rest |= ids[i] ^ static_cast<std::uint32_t>(head + i);
  return rest == 0;
}

// Of the bytes run[0..n): how many lie in from .. from + width (wrapping past 255 excluded) and
// are not `other`, and in `others` how many are `other`; sixteen at a time.
inline std::uint32_t count_bytes_within(const std::uint8_t* run, std::size_t n, std::uint8_t from, std::uint8_t width,
                                        std::uint8_t other, std::uint32_t& others) {
  using Bytes = std::uint8_t __attribute__((vector_size(16)));
  const Bytes from_v = Bytes{} + from;
  const Bytes width_v = Bytes{} + width;
  const Bytes other_v = Bytes{} + other;
  std::uint32_t passed = 0;
  std::size_t i = 0;
  // Byte lanes count to 255 at most before they are added up.
  while (i + 16 <= n) {
    Bytes pass_lanes = {};
    Bytes other_lanes = {};
    const std::size_t stop = std::min(n - 15, i + 255 * 16);
    for (; i < stop; i += 16) {
      Bytes c;
      std::memcpy(&c, run + i, sizeof c);
      const Bytes d = c - from_v;
      pass_lanes -= reinterpret_cast<Bytes>((d <= width_v) & (c != other_v));
      other_lanes -= reinterpret_cast<Bytes>(c == other_v);
    }
    for (int q = 0; q < 16; ++q) {
      passed += pass_lanes[q];
      others += other_lanes[q];
    }
  }
  for (; i < n; ++i) {
    const std::uint8_t c = run[i];
    passed += (static_cast<std::uint8_t>(c - from) <= width) & (c != other);
    others += c == other;
  }
  return passed;
}

class ColumnTests {
  using Value = model::Value;
  using ValueKind = model::ValueKind;

 public:
  // `int_type`, `float_type`, `text_type`: the types of an integer, a float and a text value.
  static std::optional<ColumnTests> of(const store::LazyGraphStore& g, const syntax::Descriptor& d, bool edge,
                                       const typing::SimpleType& int_type, const typing::SimpleType& float_type,
                                       const typing::SimpleType& text_type) {
    if (!d.value_filters.empty()) return std::nullopt;
    const typing::PropertyType& props = d.dtype.props;
    if (!props.is(typing::PropertyType::Kind::Open)) return std::nullopt;
    ColumnTests out;
    const auto prop = [&](const std::string& name) -> Prop* {
      auto it = std::find_if(out.props_.begin(), out.props_.end(), [&](const Prop& p) { return p.name == name; });
      if (it != out.props_.end()) return &*it;
      std::optional<store::LazyGraphStore::PropScan> scan = edge ? g.edge_prop_scan(name) : g.node_prop_scan(name);
      if (!scan) return nullptr;
      out.props_.push_back(Prop{name, std::move(*scan), {}, true, true, true});
      return &out.props_.back();
    };
    for (const syntax::ValuePred& pred : d.value_preds) {
      Prop* p = prop(pred.prop);
      if (p == nullptr) return std::nullopt;
      p->preds.push_back(&pred);
    }
    // A typed property is tested whether compared or not: present, with a value of its type.
    for (const auto& [name, type] : props.fields()) {
      Prop* p = prop(name);
      if (p == nullptr) return std::nullopt;
      p->int_typed = typing::SimpleType::is_subtype(int_type, type);
      p->float_typed = typing::SimpleType::is_subtype(float_type, type);
      p->text_typed = typing::SimpleType::is_subtype(text_type, type);
    }
    if (out.props_.empty()) return std::nullopt;
    // An element fails at its first property that fails: a property held to equal a constant
    // lets the fewest through, and is asked first whatever order the conditions were written in.
    std::stable_partition(out.props_.begin(), out.props_.end(), [](const Prop& p) {
      return std::any_of(p.preds.begin(), p.preds.end(), [](const syntax::ValuePred* x) { return x->op == syntax::BinOp::Eq; });
    });
    out.strings_ = &g.strings();
    for (Prop& p : out.props_) p.range = int_range(p.preds);
    return out;
  }

  // Whether element `id` passes, or nothing when the full test must answer.
  std::optional<bool> test(std::uint32_t id) const {
    for (const Prop& p : props_) {
      std::uint64_t word = 0;
      switch (p.scan.raw(id, word)) {
        case store::StoredColumns::kAbsent: return false;
        case store::StoredColumns::kInt: {
          if (!p.int_typed) return false;
          // Two integers compare as the values would, without one being built.
          const auto x = static_cast<std::int64_t>(word);
          if (p.range) {
            if (!p.range->holds(x)) return false;
            break;
          }
          for (const syntax::ValuePred* pred : p.preds) {
            const std::optional<bool> c = compare_int(x, pred->op, pred->value);
            if (c ? !*c : !cmp_values(Value(x), pred->op, pred->value)) return false;
          }
          break;
        }
        case store::StoredColumns::kFloat: {
          if (!p.float_typed) return false;
          const double x = std::bit_cast<double>(word);
          for (const syntax::ValuePred* pred : p.preds) {
            const std::optional<bool> c = compare_float(x, pred->op, pred->value);
            if (c ? !*c : !cmp_values(Value(x), pred->op, pred->value)) return false;
          }
          break;
        }
        case store::StoredColumns::kString: {
          // A text is compared as its value would be, once per string id.
          if (!p.text_typed) return false;
          if (word >= UINT32_MAX) return std::nullopt;
          std::vector<std::uint8_t>& known = p.text_answers;
          if (word >= known.size() || known[word] == 0) {
            const std::optional<std::string_view> text = strings_->find(static_cast<std::uint32_t>(word));
            if (!text) return std::nullopt;
            const Value v{std::string(*text)};
            bool holds = true;
            for (const syntax::ValuePred* pred : p.preds) holds = holds && cmp_values(v, pred->op, pred->value);
            if (word >= known.size()) known.resize(std::max<std::size_t>(word + 1, strings_->size()), 0);
            known[word] = holds ? 2 : 1;
          }
          if (known[word] == 1) return false;
          break;
        }
        default: return std::nullopt;
      }
    }
    return true;
  }

  // `verdict(id, passes)` for each of `ids` in order, each one the columns leave open answered
  // by `open(id)`; `step(i)` before the i-th. One integer property compared with integer
  // constants is decided from its state byte where that holds the value, from its word
  // otherwise, without a call per element.
  template <class Open, class Step, class Verdict>
  void each(std::span<const std::uint32_t> ids, Open&& open, Step&& step, Verdict&& verdict) const {
    const Prop& p = props_.front();
    const std::span<const std::uint8_t> states = p.scan.states();
    std::int64_t base = 0;
    const std::span<const std::uint8_t> codes =
        props_.size() == 1 && p.range && p.int_typed ? p.scan.narrow(base) : std::span<const std::uint8_t>();
    if (!codes.empty()) {
      // Per byte of the column's narrow form: 0 fails, 1 passes, 2 asks test().
      std::array<std::uint8_t, 256> by_code;
      for (std::uint32_t c = 0; c < 256; ++c) by_code[c] = p.range->holds(base + static_cast<std::int64_t>(c));
      by_code[store::StoredColumns::kNarrowOther] = 2;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        step(i);
        const std::uint32_t id = ids[i];
        const std::uint8_t v = id < codes.size() ? by_code[codes[id]] : std::uint8_t{2};
        if (v < 2) [[likely]] {
          verdict(id, v != 0);
          continue;
        }
        const std::optional<bool> t = test(id);
        verdict(id, t ? *t : static_cast<bool>(open(id)));
      }
      return;
    }
    // One property compared with numbers alone: a float is weighed where it is stored.
    const bool floats_in_place = props_.size() == 1 && p.float_typed && numbers_only(p.preds);
    if (props_.size() == 1 && (p.range ? p.int_typed : floats_in_place) && !states.empty()) {
      const std::span<const std::uint64_t> words = p.scan.words();
      const IntRange range = p.range.value_or(IntRange{});
      // Per state byte: 0 fails, 1 passes, 2 reads the integer, 3 asks test(), 4 reads the float.
      std::array<std::uint8_t, 256> by_state;
      by_state.fill(3);
      by_state[store::StoredColumns::kAbsent] = 0;
      if (p.range) {
        by_state[store::StoredColumns::kInt] = 2;
        for (std::uint32_t st = store::StoredColumns::kSmallInt; st < 256; ++st) {
          const std::int64_t v = st - store::StoredColumns::kSmallInt;
          by_state[st] = range.holds(v);
        }
      }
      if (floats_in_place) by_state[store::StoredColumns::kFloat] = 4;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        step(i);
        const std::uint32_t id = ids[i];
        if (id < states.size()) {
          const std::uint8_t v = by_state[states[id]];
          if (v < 2) {
            verdict(id, v != 0);
            continue;
          }
          if (v == 2) {
            const auto x = static_cast<std::int64_t>(words[id]);
            verdict(id, range.holds(x));
            continue;
          }
          if (v == 4) {
            verdict(id, floats_pass(std::bit_cast<double>(words[id]), p.preds));
            continue;
          }
        }
        const std::optional<bool> t = test(id);
        verdict(id, t ? *t : static_cast<bool>(open(id)));
      }
      return;
    }
    if (props_.size() == 1 && p.text_typed && !states.empty()) {
      // One text property: a stored text's answer is known by its string id once asked, and an
      // absent one fails, without a call per element.
      const std::span<const std::uint64_t> words = p.scan.words();
      const std::vector<std::uint8_t>& known = p.text_answers;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        step(i);
        const std::uint32_t id = ids[i];
        if (id < states.size()) {
          const std::uint8_t state = states[id];
          if (state == store::StoredColumns::kAbsent) {
            verdict(id, false);
            continue;
          }
          if (state == store::StoredColumns::kString && words[id] < known.size() && known[words[id]] != 0) {
            verdict(id, known[words[id]] == 2);
            continue;
          }
        }
        const std::optional<bool> t = test(id);
        verdict(id, t ? *t : static_cast<bool>(open(id)));
      }
      return;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      step(i);
      const std::optional<bool> t = test(ids[i]);
      verdict(ids[i], t ? *t : static_cast<bool>(open(ids[i])));
    }
  }

  // The number of `ids` that pass, as each() decides them.
  template <class Open, class Step>
  std::uint64_t count(std::span<const std::uint32_t> ids, Open&& open, Step&& step) const {
    if (std::optional<std::uint64_t> n = count_narrow(ids, open, step)) return *n;
    std::uint64_t n = 0;
    each(ids, open, step, [&](std::uint32_t, bool passes) { n += passes; });
    return n;
  }

  // count() for one integer property compared with integer constants over a column kept in a
  // byte per element (its narrow form): a block of ids counted from those bytes alone, without
  // a branch per id; a block holding an entry the byte does not settle, element by element.
  // None where the column has no narrow form.
  template <class Open, class Step>
  std::optional<std::uint64_t> count_narrow(std::span<const std::uint32_t> ids, Open&& open, Step&& step) const {
    const Prop& p = props_.front();
    if (props_.size() != 1 || !p.range || !p.int_typed) return std::nullopt;
    std::int64_t base = 0;
    const std::span<const std::uint8_t> codes = p.scan.narrow(base);
    if (codes.empty()) return std::nullopt;
    // The bytes that pass: lo to lo + span less the base, within those that stand for integers.
    const IntRange range = *p.range;
    const __int128 lo = static_cast<__int128>(range.lo) - base;
    const __int128 hi = lo + static_cast<__int128>(range.span);
    const __int128 first = std::max<__int128>(lo, 0);
    const __int128 last = std::min<__int128>(hi, store::StoredColumns::kNarrowSpan);
    const bool none = range.empty || first > last;
    const auto from = static_cast<std::uint8_t>(none ? 0 : first);
    const auto width = static_cast<std::uint8_t>(none ? 0 : last - first);
    constexpr std::uint8_t kOther = store::StoredColumns::kNarrowOther;
    const std::size_t stored = codes.size();
    constexpr std::size_t kBlock = 4096;
    std::uint64_t n = 0;
    for (std::size_t start = 0; start < ids.size(); start += kBlock) {
      const std::size_t end = std::min(ids.size(), start + kBlock);
      for (std::size_t i = start; i < end; i += Budget::kStepsPerPoll) step(i);
      std::uint32_t passed = 0;
      std::uint32_t others = 0;
      // A label's ids mostly run one after another: their bytes are then read as one run.
      const std::uint32_t* const at = ids.data();
      const std::uint32_t head = at[start];
      if (std::size_t{head} + (end - start) <= stored && ids_run_on(at + start, end - start)) {
        passed = count_bytes_within(codes.data() + head, end - start, from, width, kOther, others);
        if (none) passed = 0;
      } else {
        for (std::size_t i = start; i < end; ++i) {
          const std::uint32_t id = at[i];
          const std::uint8_t c = id < stored ? codes[id] : kOther;
          passed += !none & (static_cast<std::uint8_t>(c - from) <= width) & (c != kOther);
          others += c == kOther;
        }
      }
      if (others == 0) {
        n += passed;
        continue;
      }
      for (std::size_t i = start; i < end; ++i) {
        const std::uint32_t id = ids[i];
        const std::uint8_t c = id < stored ? codes[id] : kOther;
        if (c != kOther) {
          n += !none && static_cast<std::uint8_t>(c - from) <= width;
          continue;
        }
        const std::optional<bool> t = test(id);
        n += t ? *t : static_cast<bool>(open(id));
      }
    }
    return n;
  }

  // Where the tests are comparisons of one integer property, `prop`, with integers, read from a
  // column kept a byte per element (its narrow form): per byte 1 where it passes, 0 where it
  // fails, 0xff where test() must answer (kNarrowOther); false otherwise.
  bool byte_answers(std::string_view prop, std::array<std::uint8_t, 256>& out) const {
    const Prop& p = props_.front();
    if (props_.size() != 1 || p.name != prop || !p.range || !p.int_typed) return false;
    std::int64_t base = 0;
    if (p.scan.narrow(base).empty()) return false;
    for (std::uint32_t c = 0; c < store::StoredColumns::kNarrowOther; ++c) {
      out[c] = p.range->holds(base + static_cast<std::int64_t>(c)) ? 1 : 0;
    }
    out[store::StoredColumns::kNarrowOther] = 0xff;
    return true;
  }

  // test(id), from a table of every stored element's answer once asked for a 32nd of them (as
  // ColumnCondition::decide).
  std::optional<bool> decide(std::uint32_t id) {
    if (!memo_.made()) {
      const std::uint32_t stored = props_.front().scan.stored();
      if (++asked_ > stored / 32 + 64) {
        memo_.make(stored, [&](std::uint32_t i) {
          const std::optional<bool> t = test(i);
          return t ? static_cast<std::uint8_t>(*t) : kOpen;
        });
      }
    }
    if (!memo_.made() || id >= memo_.size()) return test(id);
    const std::uint8_t a = memo_.at(id);
    return a == kOpen ? std::nullopt : std::optional<bool>(a != 0);
  }

 private:
  struct Prop {
    std::string name;
    store::LazyGraphStore::PropScan scan;
    std::vector<const syntax::ValuePred*> preds;
    bool int_typed, float_typed;  // whether an integer, a float passes the property's type
    bool text_typed;              // whether a text passes the property's type
    // By string id: 2 where its text passes preds, 1 where it fails, 0 not yet asked.
    mutable std::vector<std::uint8_t> text_answers = {};
    // Comparisons of an integer with integer constants only, as the closed range of integers
    // that passes them all; none where another comparison is asked.
    std::optional<IntRange> range = std::nullopt;
  };

  // Whether every comparison is with a number, which compare_float answers.
  static bool numbers_only(std::span<const syntax::ValuePred* const> preds) {
    return std::all_of(preds.begin(), preds.end(), [](const syntax::ValuePred* x) {
      return compare_float(0.0, x->op, x->value).has_value();
    });
  }
  // Whether float x passes every comparison. REQUIRES: numbers_only(preds).
  static bool floats_pass(double x, std::span<const syntax::ValuePred* const> preds) {
    bool holds = true;
    for (const syntax::ValuePred* pred : preds) holds = holds && *compare_float(x, pred->op, pred->value);
    return holds;
  }

  static std::optional<IntRange> int_range(std::span<const syntax::ValuePred* const> preds) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t lo = kMin;
    std::int64_t hi = kMax;
    bool empty = false;
    for (const syntax::ValuePred* pred : preds) {
      std::int64_t c = 0;
      syntax::BinOp op = pred->op;
      if (pred->value.kind() == ValueKind::Int) {
        c = pred->value.as_int();
      } else if (pred->value.kind() == ValueKind::Float) {
        // An integer compares with a float as its nearest double does: for a float below 2^52
        // in magnitude that is the integer against the float exactly (an integer whose double
        // rounds lies beyond it), whose integer bounds then stand for it.
        const double f = pred->value.as_float();
        if (!(std::fabs(f) < 0x1p52)) return std::nullopt;
        const auto down = static_cast<std::int64_t>(std::floor(f));
        const auto up = static_cast<std::int64_t>(std::ceil(f));
        switch (op) {
          case syntax::BinOp::Lt: c = up - 1, op = syntax::BinOp::Le; break;
          case syntax::BinOp::Le: c = down; break;
          case syntax::BinOp::Gt: c = down + 1, op = syntax::BinOp::Ge; break;
          case syntax::BinOp::Ge: c = up; break;
          case syntax::BinOp::Eq:
            if (down != up) empty = true;
            c = down;
            break;
          default: return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
      switch (op) {
        case syntax::BinOp::Lt: c == kMin ? void(empty = true) : void(hi = std::min(hi, c - 1)); break;
        case syntax::BinOp::Le: hi = std::min(hi, c); break;
        case syntax::BinOp::Gt: c == kMax ? void(empty = true) : void(lo = std::max(lo, c + 1)); break;
        case syntax::BinOp::Ge: lo = std::max(lo, c); break;
        case syntax::BinOp::Eq:
          lo = std::max(lo, c);
          hi = std::min(hi, c);
          break;
        default: return std::nullopt;
      }
    }
    if (empty || lo > hi) return IntRange{0, 0, true};
    return IntRange{lo, static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo), false};
  }
  static constexpr std::uint8_t kOpen = 2;
  std::vector<Prop> props_;
  const store::StringTable* strings_ = nullptr;  // the texts' string table
  std::uint64_t asked_ = 0;  // decide() calls before memo_ is made
  ElementAnswers memo_;      // decide(): per stored element 0, 1, or kOpen (test() must answer)
};

// The AND conjuncts of a WHERE tested one after another on one binding: a conjunct that the
// property columns decide is read from them, and the row is bound, once, only for a conjunct they
// leave open, which its expression then answers. A conjunct that is not TRUE drops the binding,
// so the first one that fails ends the test.
class ConjunctTests {
 public:
  using Truth = ColumnCondition::Truth;

  void add(const syntax::Expr& cond, std::optional<ColumnCondition> columns) {
    conds_.push_back(&cond);
    columns_.push_back(std::move(columns));
  }
  bool empty() const { return conds_.empty(); }
  std::span<const syntax::Expr* const> conds() const { return conds_; }
  // The columns' condition where the conjuncts are one, which the columns decide; none else.
  const ColumnCondition* single() const {
    return columns_.size() == 1 && columns_.front() ? &*columns_.front() : nullptr;
  }
  // ColumnCondition::scans_of for every conjunct the columns decide.
  void scans_of(std::uint8_t var, std::vector<const store::LazyGraphStore::PropScan*>& out) const {
    for (const std::optional<ColumnCondition>& c : columns_) {
      if (c) c->scans_of(var, out);
    }
  }

  // `decide(i, columns)` is the columns' answer for conjunct i; `bind()` binds the row and gives
  // its assignment; `test(cond, row)` evaluates a conjunct on it.
  template <typename Decide, typename Bind, typename Test>
  bool hold(Decide&& decide, Bind&& bind, Test&& test) {
    std::remove_reference_t<decltype(bind())>* row = nullptr;
    for (std::size_t i = 0; i < conds_.size(); ++i) {
      if (columns_[i]) {
        const Truth t = decide(i, *columns_[i]);
        if (t == Truth::True) continue;
        if (t != Truth::Undecided) return false;
      }
      if (row == nullptr) row = &bind();
      if (!test(*conds_[i], *row)) return false;
    }
    return true;
  }

 private:
  std::vector<const syntax::Expr*> conds_;
  std::vector<std::optional<ColumnCondition>> columns_;
};

}  // namespace torvel::runtime
