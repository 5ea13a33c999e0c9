// The aggregate functions COUNT(*), COUNT, SUM, AVG, MIN, MAX and COLLECT_LIST, with and
// without DISTINCT, as accumulators fed one value at a time.
//
// Feeding an accumulator the arguments of a group's rows in row order gives exactly what
// reducing the list of those arguments gives: the order of the values is the only order that
// matters (float sums run in that order, MIN and MAX keep the first of equal values,
// COLLECT_LIST keeps that order). Integers are summed exactly, so their order never shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/value.h"
#include "runtime/builtins.h"
#include "runtime/checked_int.h"
#include "runtime/group_value.h"
#include "syntax/expr.h"

namespace torvel::runtime {

// Reduces the values of one aggregate. REQUIRES: no NULL among them (callers drop NULLs) and,
// for a DISTINCT aggregate, already deduplicated. Fails only with kIntegerOverflow.
//   Count: Int, the number of values.
//   Sum: Int values add exactly until the first Float; from there a float total starting
//     from the nearest double to the exact integer sum; other kinds are ignored; no number
//     gives NULL. Only Ints: their sum, or kIntegerOverflow when it is out of range.
//   Avg: Float; only Ints: the double nearest to their exact sum over their count; with a
//     Float among them, the float total Sum reaches over their count; others ignored; no
//     number gives NULL.
//   Min / Max: the first value, replaced only by a later one that value_cmp orders strictly
//     less / greater; unordered values never replace; nothing gives NULL.
//   CollectList: a List of the values, leaving out records whose fields are all NULL (an empty
//     record stays).
ExprResult reduce_general_set(syntax::GeneralSetKind kind, model::ValueList values);

// An aggregate over the elements of one list (an aggregate applied element-wise to a group
// variable): NULL elements left out, under DISTINCT the first of equal elements kept, then
// reduce_general_set.
ExprResult reduce_elements(syntax::GeneralSetKind kind, syntax::SetQuantifier quantifier,
                           std::span<const model::Value> elements);

// Numbers that are all multiples of one power of two, 2^-shift (scores in sixteenths, small
// integers), summed as integer counts of that step. While every partial sum stays within 2^53
// steps, adding them as doubles one by one is exact at each step, so their sum in any order is
// the sum in theirs, to the bit: Accumulator::take_grid_run checks that bound against its total.
struct GridRun {
  int shift = 0;                // the step is 2^-shift
  std::int64_t steps = 0;       // the values' sum in steps
  std::int64_t abs_steps = 0;   // the sum of their magnitudes in steps: bounds every partial sum
  std::int64_t count = 0;       // values
  bool any_float = false;       // some value is a float (the others are integers)

  // The run of `xs` (`any_float`: some of them stand for floats, the rest for integers) on the
  // coarsest grid at least as fine as 2^-shift_hint that holds them all; none where a value is
  // not finite, needs a step below 2^-60 or lies beyond 2^40 steps. REQUIRES: at most 2^12
  // values; an integer among them of magnitude at most 2^40.
  static std::optional<GridRun> of(std::span<const double> xs, bool any_float, int shift_hint);
};

// One aggregate of one group, fed row by row.
class Accumulator {
 public:
  // COUNT(*): counts rows (add_row).
  static Accumulator count_star();
  // kind([DISTINCT] expr): takes the argument values (add).
  Accumulator(syntax::GeneralSetKind kind, syntax::SetQuantifier quantifier);
  // From the aggregate of a query.
  static Accumulator of(const syntax::Aggregator& agg);

  Accumulator(Accumulator&&) noexcept = default;
  Accumulator& operator=(Accumulator&&) noexcept = default;

  // One more row for COUNT(*).
  void add_row() { ++count_; }
  // `n` more rows for COUNT(*).
  void add_rows(std::uint64_t n) { count_ += n; }
  // One more argument value: NULL is left out, and under DISTINCT a value equal (eq_value) to
  // one already taken.
  void add(model::Value v);
  // add() for an argument known to be the integer `i` or the float `f`, without the DISTINCT
  // test: a caller feeding a DISTINCT aggregate has kept out the numbers it already fed.
  // REQUIRES: not COUNT(*), not COLLECT_LIST.
  void take_int(std::int64_t i);
  // take_int(i) `n` times over. REQUIRES: as take_int.
  void take_ints(std::int64_t i, std::uint64_t n);
  // add() for an argument that is not NULL and, under DISTINCT, not equal to one fed before
  // (the caller keeps those out).
  void take_unique(model::Value v) { take(std::move(v)); }
  // A text argument of MIN or MAX, copied only when it is the new best. REQUIRES: MIN or MAX.
  void take_text(std::string_view s);
  void take_float(double f);
  // take_float of each of `xs` in turn, the kept total or choice held in a register meanwhile.
  // REQUIRES: SUM, AVG, MIN or MAX without DISTINCT.
  void take_floats(std::span<const double> xs);
  // take_int or take_float of each value a run of them (GridRun::of) stands for, in their
  // order, folded at once: false, with nothing taken, where the total so far is off the run's
  // grid or could leave the range where every partial sum is exact. REQUIRES: SUM or AVG
  // without DISTINCT.
  bool take_grid_run(const GridRun& run);
  // add() for a COUNT's argument that is neither NULL nor, under DISTINCT, seen before (the
  // caller keeps that out). REQUIRES: a COUNT.
  void take_counted() { ++count_; }
  // The aggregate over everything fed so far (COUNT(*) over no rows is 0, SUM of nothing NULL,
  // COLLECT_LIST of nothing []), or kIntegerOverflow (SUM). The accumulator is spent afterwards.
  ExprResult finish();

 private:
  Accumulator() = default;
  void take(model::Value v);
  // MIN or MAX of `v` against a kept value of its own kind, compared in place as value_cmp
  // orders two of them (a later one replaces it only when strictly better, a NaN never);
  // false where no such value is kept.
  template <typename T>
  bool keep_better(T v) {
    T* best = count_ == 0 ? nullptr : best_.get_if<T>();
    if (best == nullptr) return false;
    if (kind_ == syntax::GeneralSetKind::Min ? v < *best : v > *best) *best = v;
    return true;
  }

  bool count_star_ = false;
  syntax::GeneralSetKind kind_ = syntax::GeneralSetKind::Count;
  bool saw_float_ = false;    // Sum, Avg: the total has turned into a float
  std::int64_t count_ = 0;    // rows (COUNT(*)), values (Count), numbers (Sum, Avg), values kept (Min, Max)
  ExactSum int_sum_ = 0;      // Sum, Avg: the integers before the first float
  double float_sum_ = 0.0;    // Sum, Avg: the total from the first float on
  model::Value best_;         // Min and Max: the current choice; CollectList: the List so far
  bool distinct_ = false;                // DISTINCT, where it can change the result
  std::unique_ptr<GroupValueSet> seen_;  // DISTINCT only: the values taken, once there is one
};

// Inline, forced: the scans over columns call them once per value, from loops large enough
// that the compiler would otherwise call them.
[[gnu::always_inline]] inline void Accumulator::take_int(std::int64_t i) {
  switch (kind_) {
    case syntax::GeneralSetKind::Count:
      ++count_;
      return;
    case syntax::GeneralSetKind::Sum:
    case syntax::GeneralSetKind::Avg:
      if (saw_float_) {
        float_sum_ += static_cast<double>(i);
      } else {
        int_sum_ += i;
      }
      ++count_;
      return;
    case syntax::GeneralSetKind::Min:
    case syntax::GeneralSetKind::Max:
      if (!keep_better(i)) take(model::Value(i));
      return;
    default:
      take(model::Value(i));
      return;
  }
}

inline void Accumulator::take_ints(std::int64_t i, std::uint64_t n) {
  switch (kind_) {
    case syntax::GeneralSetKind::Count:
      count_ += static_cast<std::int64_t>(n);
      return;
    case syntax::GeneralSetKind::Sum:
    case syntax::GeneralSetKind::Avg:
      if (!saw_float_) {
        int_sum_ += ExactSum{i} * static_cast<ExactSum>(n);
        count_ += static_cast<std::int64_t>(n);
        return;
      }
      break;
    case syntax::GeneralSetKind::Min:
    case syntax::GeneralSetKind::Max:
      // Equal integers cannot be told apart: the first stands for all of them.
      if (n != 0) take_int(i);
      return;
    default:
      break;
  }
  for (std::uint64_t k = 0; k < n; ++k) take_int(i);
}

[[gnu::always_inline]] inline void Accumulator::take_float(double f) {
  switch (kind_) {
    case syntax::GeneralSetKind::Count:
      ++count_;
      return;
    case syntax::GeneralSetKind::Sum:
    case syntax::GeneralSetKind::Avg:
      if (!saw_float_) {
        saw_float_ = true;
        float_sum_ = static_cast<double>(int_sum_);
      }
      float_sum_ += f;
      ++count_;
      return;
    case syntax::GeneralSetKind::Min:
    case syntax::GeneralSetKind::Max:
      // A NaN on either side is unordered and replaces nothing; -0.0 and 0.0 are equal.
      if (!keep_better(f)) take(model::Value(f));
      return;
    default:
      take(model::Value(f));
      return;
  }
}

inline void Accumulator::take_floats(std::span<const double> xs) {
  switch (kind_) {
    case syntax::GeneralSetKind::Sum:
    case syntax::GeneralSetKind::Avg: {
      if (xs.empty()) return;
      if (!saw_float_) {
        saw_float_ = true;
        float_sum_ = static_cast<double>(int_sum_);
      }
      double total = float_sum_;
      for (const double x : xs) total += x;
      float_sum_ = total;
      count_ += static_cast<std::int64_t>(xs.size());
      return;
    }
    case syntax::GeneralSetKind::Min:
    case syntax::GeneralSetKind::Max: {
      std::size_t i = 0;
      if (count_ == 0 && !xs.empty()) take_float(xs[i++]);
      double* const best = best_.get_if<double>();
      if (best == nullptr) {
        for (; i < xs.size(); ++i) take_float(xs[i]);
        return;
      }
      // Replaced only by a strictly better value: a NaN on either side, or the other zero,
      // replaces nothing. Four lanes of every fourth value each keep their first best and
      // where it was; the earliest of the lanes' equal bests is the first in the values' order.
      const double kept = *best;
      if (kept != kept) return;
      double lane[4] = {kept, kept, kept, kept};
      std::ptrdiff_t at[4] = {-1, -1, -1, -1};  // -1: the value kept before
      const bool min = kind_ == syntax::GeneralSetKind::Min;
      const std::size_t size = xs.size();
      for (; i + 4 <= size; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
          const double x = xs[i + k];
          const bool better = min ? x < lane[k] : x > lane[k];
          lane[k] = better ? x : lane[k];
          at[k] = better ? static_cast<std::ptrdiff_t>(i + k) : at[k];
        }
      }
      for (; i < size; ++i) {
        const double x = xs[i];
        const bool better = min ? x < lane[0] : x > lane[0];
        lane[0] = better ? x : lane[0];
        at[0] = better ? static_cast<std::ptrdiff_t>(i) : at[0];
      }
      double b = kept;
      std::ptrdiff_t b_at = -1;
      for (std::size_t k = 0; k < 4; ++k) {
        const bool better = min ? lane[k] < b : lane[k] > b;
        if (better || (lane[k] == b && at[k] < b_at)) {
          b = lane[k];
          b_at = at[k];
        }
      }
      *best = b;
      return;
    }
    default:
      for (const double x : xs) take_float(x);
      return;
  }
}

// Numbers groups in the order their keys first appear. Keys are compared as GroupKeys (an Int
// never equals a Float, NULLs and NaNs group together).
class GroupIndex {
 public:
  struct Found {
    std::uint32_t group;
    bool is_new;
  };
  // The group of `key`; a key not seen before gets the next number and is moved from `key`
  // (the caller refills its scratch for the next row anyway).
  Found find_or_add(std::vector<model::Value>& key);
  std::size_t size() const { return map_.size(); }

 private:
  GroupKeyMap<std::uint32_t> map_;
};

}  // namespace torvel::runtime
