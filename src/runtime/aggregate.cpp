#include "runtime/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "runtime/checked_int.h"
#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::GeneralSetKind;

namespace {

// COLLECT_LIST leaves out a record that has fields and nothing but NULL in them.
bool is_all_null_record(const Value& v) {
  const model::ValueRecord* r = v.get_if<model::ValueRecord>();
  if (r == nullptr || r->empty()) return false;
  for (const auto& [key, val] : *r) {
    if (!val.is_null()) return false;
  }
  return true;
}

}  // namespace

ExprResult reduce_general_set(GeneralSetKind kind, model::ValueList values) {
  Accumulator acc(kind, syntax::SetQuantifier::All);
  for (Value& v : values) acc.add(std::move(v));
  return acc.finish();
}

Accumulator Accumulator::count_star() {
  Accumulator a;
  a.count_star_ = true;
  return a;
}

Accumulator::Accumulator(GeneralSetKind kind, syntax::SetQuantifier quantifier) : kind_(kind) {
  if (kind == GeneralSetKind::CollectList) best_ = Value(model::ValueList{});
  // A MIN or MAX never replaces its value by an equal one, so DISTINCT changes nothing it gives.
  distinct_ = quantifier == syntax::SetQuantifier::Distinct && kind != GeneralSetKind::Min && kind != GeneralSetKind::Max;
}

ExprResult reduce_elements(GeneralSetKind kind, syntax::SetQuantifier quantifier, std::span<const Value> elements) {
  Accumulator acc(kind, quantifier);
  for (const Value& v : elements) acc.add(v);
  return acc.finish();
}

Accumulator Accumulator::of(const syntax::Aggregator& agg) {
  if (const syntax::Aggregator::GeneralSet* g = agg.general()) return Accumulator(g->kind, g->quantifier);
  return count_star();
}

void Accumulator::add(Value v) {
  if (v.is_null()) return;
  if (distinct_) {
    // Made on the first value: many groups of a DISTINCT aggregate fed through packed cells
    // never send one here.
    if (seen_ == nullptr) seen_ = std::make_unique<GroupValueSet>();
    if (!seen_->insert(v).second) return;
  }
  take(std::move(v));
}

void Accumulator::take_text(std::string_view s) {
  if (count_ == 0) {
    best_ = Value(std::string(s));
    count_ = 1;
    return;
  }
  // As value_cmp orders them: texts bytewise, a text against any other kind unordered (kept).
  std::string* best = best_.get_if<std::string>();
  if (best == nullptr) return;
  const int c = s.compare(*best);
  if (kind_ == GeneralSetKind::Min ? c < 0 : c > 0) *best = s;
}

void Accumulator::take(Value v) {
  switch (kind_) {
    case GeneralSetKind::Count:
      ++count_;
      return;
    case GeneralSetKind::Sum:
    case GeneralSetKind::Avg:
      if (const std::int64_t* i = v.get_if<std::int64_t>()) {
        take_int(*i);
      } else if (const double* f = v.get_if<double>()) {
        take_float(*f);
      }
      return;
    case GeneralSetKind::Min:
    case GeneralSetKind::Max: {
      if (count_ == 0) {
        best_ = std::move(v);
        count_ = 1;
        return;
      }
      const std::partial_ordering o = value_cmp(v, best_);
      const bool better = kind_ == GeneralSetKind::Min ? o == std::partial_ordering::less
                                                       : o == std::partial_ordering::greater;
      if (better) best_ = std::move(v);
      return;
    }
    case GeneralSetKind::CollectList:
      if (!is_all_null_record(v)) best_.get_if<model::ValueList>()->push_back(std::move(v));
      return;
  }
}

std::optional<GridRun> GridRun::of(std::span<const double> xs, bool any_float, int shift_hint) {
  constexpr double kMaxSteps = 0x1p40;
  constexpr int kMaxShift = 60;
  int shift = std::clamp(shift_hint, 0, kMaxShift);
  // The hint first (the last run's grid, which a column's next run nearly always shares); the
  // values' own finest step where it does not hold them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const double scale = std::ldexp(1.0, shift);
    // Whole numbers of steps of at most 2^40 each, over at most 2^12 values: every partial sum
    // below 2^52 is exact as a double, so four running sums in any order give the exact total.
    // Adding and taking away 1.5 * 2^52 rounds a value below 2^51 to a whole number.
    constexpr double kRound = 0x1.8p52;
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    double abs_sum[4] = {0.0, 0.0, 0.0, 0.0};
    bool on = true;
    const std::size_t size = xs.size();
    std::size_t j = 0;
    for (; j + 4 <= size; j += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const double s = xs[j + lane] * scale;
        const double a = std::fabs(s);
        on = on & (a <= kMaxSteps) & ((s + kRound) - kRound == s);  // a NaN fails both
        sum[lane] += s;
        abs_sum[lane] += a;
      }
    }
    for (; j < size; ++j) {
      const double s = xs[j] * scale;
      const double a = std::fabs(s);
      on = on & (a <= kMaxSteps) & ((s + kRound) - kRound == s);
      sum[0] += s;
      abs_sum[0] += a;
    }
    if (on) {
      const double steps = (sum[0] + sum[1]) + (sum[2] + sum[3]);
      const double abs_steps = (abs_sum[0] + abs_sum[1]) + (abs_sum[2] + abs_sum[3]);
      return GridRun{shift, static_cast<std::int64_t>(steps), static_cast<std::int64_t>(abs_steps),
                     static_cast<std::int64_t>(size), any_float};
    }
    if (attempt == 1) break;
    for (const double x : xs) {
      if (!std::isfinite(x)) return std::nullopt;
      if (x == 0.0) continue;
      // A normal x is its 53-bit mantissa times 2^(exponent - 1075): its last step is that
      // power times 2^(zeros ending the mantissa). A subnormal's is far below any grid here.
      const auto bits = std::bit_cast<std::uint64_t>(x);
      const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
      if (exponent == 0) return std::nullopt;
      const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
      shift = std::max(shift, 1075 - exponent - std::countr_zero(mantissa));
    }
    if (shift > kMaxShift) return std::nullopt;
  }
  return std::nullopt;
}

bool Accumulator::take_grid_run(const GridRun& run) {
  if (run.count == 0) return true;
  if (!saw_float_ && !run.any_float) {
    // Integers alone stay exact integers: the steps are a multiple of 2^shift.
    int_sum_ += static_cast<ExactSum>(run.steps >> run.shift);
    count_ += run.count;
    return true;
  }
  constexpr double kExact = 0x1p53;
  // One by one, the floats would start from the integers so far as a double: exact below 2^53.
  if (!saw_float_ && (int_sum_ > static_cast<ExactSum>(kExact) || int_sum_ < -static_cast<ExactSum>(kExact))) {
    return false;
  }
  const double base = saw_float_ ? float_sum_ : static_cast<double>(int_sum_);
  const double base_steps = base * std::ldexp(1.0, run.shift);
  // Every partial sum within 2^53 steps of the grid (a NaN or an infinity fails here), and the
  // total so far on the grid itself.
  if (!(std::fabs(base_steps) <= kExact - static_cast<double>(run.abs_steps))) return false;
  if (static_cast<double>(static_cast<std::int64_t>(base_steps)) != base_steps) return false;
  saw_float_ = true;
  float_sum_ = (base_steps + static_cast<double>(run.steps)) * std::ldexp(1.0, -run.shift);
  count_ += run.count;
  return true;
}

ExprResult Accumulator::finish() {
  if (count_star_) return Value(count_);
  switch (kind_) {
    case GeneralSetKind::Count:
      return Value(count_);
    case GeneralSetKind::Sum: {
      if (count_ == 0) return Value();
      if (saw_float_) return Value(float_sum_);
      const std::optional<std::int64_t> total = narrow(int_sum_);
      if (!total) return std::unexpected(std::string(kIntegerOverflow));
      return Value(*total);
    }
    case GeneralSetKind::Avg:
      if (count_ == 0) return Value();
      if (saw_float_) return Value(float_sum_ / static_cast<double>(count_));
      return Value(exact_mean(int_sum_, static_cast<std::uint64_t>(count_)));
    case GeneralSetKind::Min:
    case GeneralSetKind::Max:
    case GeneralSetKind::CollectList:
      return std::move(best_);
  }
  return Value();
}

GroupIndex::Found GroupIndex::find_or_add(std::vector<Value>& key) {
  auto it = map_.find(std::span<const Value>(key));
  if (it != map_.end()) return {it->second, false};
  if (map_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw util::FatalError("more than 4294967295 groups");
  }
  const auto group = static_cast<std::uint32_t>(map_.size());
  map_.emplace(GroupKey{std::move(key)}, group);
  return {group, true};
}

}  // namespace torvel::runtime
