/*
 * Decides which values count as the same for grouping, hashes them to agree with that, orders
 * single values, and filters out repeated rows. Equality starts at eq_value and recurses through
 * lists, records and paths; the hashers wrap values in small types through which abseil reaches
 * the header's hash templates. DistinctRows holds its rows once, in rows_, while its set holds
 * only their positions and reads the rows back through a pointer whenever it hashes or compares. A
 * row must therefore be in rows_ before its position is offered to the set.
 */
#include "runtime/group_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using model::ValueList;
using model::ValueRecord;

namespace {

// Elements are compared by eq_value, so nested lists recurse and NULL matches NULL at any depth.
bool eq_lists(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq_value(a[i], b[i])) return false;
  }
  return true;
}

bool eq_records(const ValueRecord& a, const ValueRecord& b) {
  if (a.size() != b.size()) return false;
  // The sizes already match, so testing one iterator against its end covers both. Pairing fields
  // by position relies on both records being walked in key order.
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || !eq_value(x->second, y->second)) return false;
  }
  return true;
}

// A span hashed exactly as a GroupKey holding the same values.
struct ValuesView {
  std::span<const Value> values;

  template <typename H>
  friend H AbslHashValue(H h, const ValuesView& k) {
    return hash_values(std::move(h), k.values);
  }
};

// Lets absl::Hash reach hash_value for a lone value, by pointer to avoid a copy. No length is
// mixed in, unlike ValuesView, which hashes a list.
struct OneValue {
  const Value* v;

  template <typename H>
  friend H AbslHashValue(H h, const OneValue& k) {
    return hash_value(std::move(h), *k.v);
  }
};

// Needs only `<`; two values of which neither is less come out equivalent.
template <class T>
std::partial_ordering order_of(const T& a, const T& b) {
  return a < b ? std::partial_ordering::less
         : b < a ? std::partial_ordering::greater
                 : std::partial_ordering::equivalent;
}

}  // namespace

std::uint64_t canonical_float_bits(double x) {
  if (std::isnan(x)) return 0x7ff8000000000000ULL;
  if (x == 0.0) return 0;  // -0.0 groups with +0.0
  return std::bit_cast<std::uint64_t>(x);
}

bool eq_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Int: return a.as_int() == b.as_int();
    // Plain == would make a NaN differ from itself, so each NaN row would open a group of its own.
    case ValueKind::Float: return canonical_float_bits(a.as_float()) == canonical_float_bits(b.as_float());
    case ValueKind::Str: return a.as_str() == b.as_str();
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::List: return eq_lists(a.as_list(), b.as_list());
    case ValueKind::Record: return eq_records(a.as_record(), b.as_record());
    case ValueKind::Node: return a.get_if<model::NodeRef>()->id == b.get_if<model::NodeRef>()->id;
    case ValueKind::Edge: return a.get_if<model::EdgeRef>()->id == b.get_if<model::EdgeRef>()->id;
    case ValueKind::Path:
      // A path compares like a list of its items; the kind check above keeps it from equalling a
      // list with the same items.
      return eq_lists(a.get_if<model::PathVals>()->items, b.get_if<model::PathVals>()->items);
    case ValueKind::Date: return a.get_if<model::Date>()->days == b.get_if<model::Date>()->days;
    case ValueKind::LocalDatetime:
      return a.get_if<model::LocalDatetime>()->ms == b.get_if<model::LocalDatetime>()->ms;
  }
  return false;
}

std::partial_ordering value_cmp(const Value& a, const Value& b) {
  const ValueKind ka = a.kind();
  const ValueKind kb = b.kind();
  // Integers are compared before any conversion: as doubles, 9007199254740992 and 9007199254740993
  // would both become 2^53 and tie.
  if (ka == ValueKind::Int && kb == ValueKind::Int) return order_of(a.as_int(), b.as_int());
  const bool num_a = ka == ValueKind::Int || ka == ValueKind::Float;
  const bool num_b = kb == ValueKind::Int || kb == ValueKind::Float;
  if (num_a && num_b) {
    const double x = ka == ValueKind::Int ? static_cast<double>(a.as_int()) : a.as_float();
    const double y = kb == ValueKind::Int ? static_cast<double>(b.as_int()) : b.as_float();
    return x <=> y;  // unordered when either is NaN
  }
  if (ka != kb) return std::partial_ordering::unordered;
  switch (ka) {
    case ValueKind::Str: {
      const int c = a.as_str().compare(b.as_str());  // bytewise: char_traits compares as unsigned
      return c < 0 ? std::partial_ordering::less
             : c > 0 ? std::partial_ordering::greater
                     : std::partial_ordering::equivalent;
    }
    case ValueKind::Bool: return order_of(a.as_bool(), b.as_bool());
    case ValueKind::Date:
      return order_of(a.get_if<model::Date>()->days, b.get_if<model::Date>()->days);
    case ValueKind::LocalDatetime:
      return order_of(a.get_if<model::LocalDatetime>()->ms, b.get_if<model::LocalDatetime>()->ms);
    // NULL lands here too, so two NULLs are unordered although eq_value calls them equal.
    default:
      return std::partial_ordering::unordered;
  }
}

bool operator==(const GroupKey& a, const GroupKey& b) { return GroupKeyEq{}(a, b); }

std::size_t GroupKeyHash::operator()(std::span<const Value> values) const {
  // Goes through the same hash_values as a stored GroupKey, which is what lets a probe with a span
  // find it.
  return absl::Hash<ValuesView>{}(ValuesView{values});
}

bool GroupKeyEq::operator()(std::span<const Value> a, std::span<const Value> b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq_value(a[i], b[i])) return false;
  }
  return true;
}

std::size_t GroupValueHash::operator()(const Value& v) const {
  return absl::Hash<OneValue>{}(OneValue{&v});
}

// ---- DistinctRows ----

DistinctRows::DistinctRows(std::size_t width) : index_(0, IndexHash{&rows_, width}, IndexEq{&rows_, width}) {}

void DistinctRows::reserve(std::size_t n) {
  rows_.reserve(n);
  index_.reserve(n);
}

bool DistinctRows::insert(ProjectedRow row) {
  if (rows_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw util::FatalError("DISTINCT over more than 4294967294 rows is not supported");
  }
  // The candidate goes in first so that the set can hash and compare it by position.
  rows_.push_back(std::move(row));
  const auto pos = static_cast<std::uint32_t>(rows_.size() - 1);
  // On a duplicate the set keeps the earlier position, and the candidate is still the last row, so
  // popping it disturbs no other position.
  if (index_.insert(pos).second) return true;
  rows_.pop_back();
  return false;
}

std::vector<ProjectedRow> DistinctRows::take() {
  // The positions go first, since they mean nothing once the rows have moved out.
  index_.clear();
  return std::move(rows_);
}

namespace {
std::span<const Value> leading(const ProjectedRow& row, std::size_t width) {
  // The default width is SIZE_MAX, so it is cut to the row's size. With width 2, a row of three
  // values is judged by its first two.
  return std::span(row).first(std::min(width, row.size()));
}
}  // namespace

std::size_t DistinctRows::IndexHash::operator()(std::uint32_t i) const {
  return GroupKeyHash{}(leading((*rows)[i], width));
}

bool DistinctRows::IndexEq::operator()(std::uint32_t a, std::uint32_t b) const {
  return GroupKeyEq{}(leading((*rows)[a], width), leading((*rows)[b], width));
}

}  // namespace torvel::runtime
