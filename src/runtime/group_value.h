// The equality, hash and order of values that grouping, DISTINCT, MIN/MAX and ORDER BY use.
//
// These are not the comparisons of query expressions (`=`, `<`): here an Int never equals a
// Float, NULL equals NULL and every NaN equals every NaN, so that eq_value is an equivalence
// and values can key hash tables. value_cmp is a partial order of single values: unlike kinds,
// NULL, lists, records, nodes, edges and paths are unordered.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <absl/hash/hash.h>

#include "model/value.h"
#include "util/hash_table.h"

namespace torvel::runtime {

// One row of a RETURN projection: one value per item, in item order.
using ProjectedRow = std::vector<model::Value>;

// Variant-strict grouping equality: NULL = NULL; Int and LocalDatetime by their integers;
// Float by canonical bits (all NaNs equal, -0.0 equals 0.0); Str by bytes; Bool; Node, Edge
// and Date by number; List and Path element-wise; Record by size, then key bytes and values
// in key order. Values of different kinds are never equal.
bool eq_value(const model::Value& a, const model::Value& b);

// The bits a float is grouped by: every NaN becomes the quiet NaN 0x7ff8000000000000 and
// -0.0 becomes +0.0.
std::uint64_t canonical_float_bits(double x);

// Feeds `v` into an abseil hash state: the kind's tag as u64, then the payload (strings as
// their bytes and one 0xFF byte; lists and paths as the length, then the elements; records as
// the field count, then key bytes, 0xFF and value per field in key order). Agrees with
// eq_value: eq_value(a, b) implies equal hashes.
template <typename H>
H hash_value(H h, const model::Value& v);
// A list of values as GroupKey hashes it: the length as u64, then each value.
template <typename H>
H hash_values(H h, std::span<const model::Value> values);

// The partial order of single values: Int with Int exactly; Int and Float numerically (the Int
// converted to the nearest double; a NaN makes the pair unordered); Str bytewise; Bool false
// first; Date and LocalDatetime by number. Everything else is unordered.
std::partial_ordering value_cmp(const model::Value& a, const model::Value& b);

// A list of values compared by eq_value element-wise and hashed as its length (u64), then
// each element. The key of a group, of a DISTINCT row, and (one element) of DISTINCT inside an
// aggregate.
struct GroupKey {
  std::vector<model::Value> values;

  friend bool operator==(const GroupKey& a, const GroupKey& b);
  template <typename H>
  friend H AbslHashValue(H h, const GroupKey& k);
};

// Hashes and compares GroupKeys and spans of values alike, so that a table keyed by GroupKey
// can be probed with a span of freshly computed values without building a key.
struct GroupKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const model::Value> values) const;
  std::size_t operator()(const GroupKey& k) const { return (*this)(std::span(k.values)); }
};
struct GroupKeyEq {
  using is_transparent = void;
  bool operator()(std::span<const model::Value> a, std::span<const model::Value> b) const;
  bool operator()(const GroupKey& a, const GroupKey& b) const {
    return (*this)(std::span(a.values), std::span(b.values));
  }
  bool operator()(const GroupKey& a, std::span<const model::Value> b) const {
    return (*this)(std::span(a.values), b);
  }
  bool operator()(std::span<const model::Value> a, const GroupKey& b) const {
    return (*this)(a, std::span(b.values));
  }
};

template <class V>
using GroupKeyMap = util::FlatHashMap<GroupKey, V, GroupKeyHash, GroupKeyEq>;

// Single values under the grouping equality (DISTINCT inside an aggregate).
struct GroupValueHash {
  std::size_t operator()(const model::Value& v) const;
};
struct GroupValueEq {
  bool operator()(const model::Value& a, const model::Value& b) const { return eq_value(a, b); }
};
using GroupValueSet = util::FlatHashSet<model::Value, GroupValueHash, GroupValueEq>;

// The distinct projected rows seen so far, kept in first-appearance order. Rows are moved in,
// never copied: the set indexes the kept rows. Only the first `width` values of a row count
// (all of them by default); the values after them ride along (sort keys kept with their row).
class DistinctRows {
 public:
  explicit DistinctRows(std::size_t width = SIZE_MAX);
  DistinctRows(const DistinctRows&) = delete;
  DistinctRows& operator=(const DistinctRows&) = delete;

  void reserve(std::size_t n);
  // Keeps `row` when no kept row equals it as a GroupKey; true when it was kept.
  bool insert(ProjectedRow row);
  // The kept rows in the order they were first inserted; the set is left empty.
  std::vector<ProjectedRow> take();

 private:
  struct IndexHash {
    const std::vector<ProjectedRow>* rows;
    std::size_t width;
    std::size_t operator()(std::uint32_t i) const;
  };
  struct IndexEq {
    const std::vector<ProjectedRow>* rows;
    std::size_t width;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
  };
  std::vector<ProjectedRow> rows_;  // the kept rows
  // Positions in rows_; its functors point at rows_, which is why the object never moves.
  util::FlatHashSet<std::uint32_t, IndexHash, IndexEq> index_;
};

// ---- Template definitions ----

template <typename H>
H hash_value(H h, const model::Value& v) {
  using model::ValueKind;
  h = H::combine(std::move(h), static_cast<std::uint64_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Null:
      return h;
    case ValueKind::Int:
      return H::combine(std::move(h), v.as_int());
    case ValueKind::LocalDatetime:
      return H::combine(std::move(h), v.get_if<model::LocalDatetime>()->ms);
    case ValueKind::Float:
      return H::combine(std::move(h), canonical_float_bits(v.as_float()));
    case ValueKind::Str: {
      const std::string& s = v.as_str();
      h = H::combine_contiguous(std::move(h), s.data(), s.size());
      return H::combine(std::move(h), std::uint8_t{0xFF});
    }
    case ValueKind::Bool:
      return H::combine(std::move(h), static_cast<std::uint8_t>(v.as_bool()));
    case ValueKind::Node:
      return H::combine(std::move(h), v.get_if<model::NodeRef>()->id);
    case ValueKind::Edge:
      return H::combine(std::move(h), v.get_if<model::EdgeRef>()->id);
    case ValueKind::Date:
      return H::combine(std::move(h), v.get_if<model::Date>()->days);
    case ValueKind::List:
    case ValueKind::Path: {
      const model::ValueList& items =
          v.kind() == ValueKind::List ? v.as_list() : v.get_if<model::PathVals>()->items;
      h = H::combine(std::move(h), static_cast<std::uint64_t>(items.size()));
      for (const model::Value& x : items) h = hash_value(std::move(h), x);
      return h;
    }
    case ValueKind::Record: {
      const model::ValueRecord& r = v.as_record();
      h = H::combine(std::move(h), static_cast<std::uint64_t>(r.size()));
      for (const auto& [key, val] : r) {
        h = H::combine_contiguous(std::move(h), key.data(), key.size());
        h = H::combine(std::move(h), std::uint8_t{0xFF});
        h = hash_value(std::move(h), val);
      }
      return h;
    }
  }
  return h;
}

template <typename H>
H hash_values(H h, std::span<const model::Value> values) {
  h = H::combine(std::move(h), static_cast<std::uint64_t>(values.size()));
  for (const model::Value& v : values) h = hash_value(std::move(h), v);
  return h;
}

template <typename H>
H AbslHashValue(H h, const GroupKey& k) {
  return hash_values(std::move(h), std::span<const model::Value>(k.values));
}

}  // namespace torvel::runtime
