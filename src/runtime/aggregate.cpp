#include "runtime/aggregate.h"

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
