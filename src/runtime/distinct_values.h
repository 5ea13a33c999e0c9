// The distinct values of one node property, per group, read by node id.
//
// A walk that meets a group's rows as node ids (the edge aggregate) keeps COUNT(DISTINCT n.p)
// without building a Value per row: the property is read from the store's column as a kind and
// a word, a stored text by its string id, and each (group, value) pair is looked up as a packed
// cell in one flat set (DistinctCells). Equal values meet as eq_value says: an integer never
// equals a float, -0.0 equals 0.0, every NaN equals every NaN, texts by their bytes wherever
// they were read from. Values without a cell (lists, records, paths) are kept as Values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/value.h"
#include "runtime/group_table.h"
#include "runtime/group_value.h"
#include "store/lazy.h"
#include "util/hash_table.h"

namespace torvel::runtime {

class DistinctNodeValues {
 public:
  // `prop` is borrowed for the object's life. `scanned`: whether the store's column of `prop`
  // may be read; without it every value is read as a Value.
  DistinctNodeValues(const store::LazyGraphStore& g, std::string_view prop, bool scanned);

  // Whether node n's value of the property is neither absent nor NULL nor among the values
  // `group` has taken; the group has taken it now.
  bool take(std::uint32_t group, model::NodeId n);

 private:
  bool take_value(std::uint32_t group, model::NodeId n, std::uint8_t state, std::uint64_t word);

  const store::LazyGraphStore& g_;
  std::string_view prop_;
  std::optional<store::LazyGraphStore::PropScan> scan_;
  TextCodes texts_;
  DistinctCells cells_;
  // Values without a cell, each behind its group's number as an Int.
  util::FlatHashSet<GroupKey, GroupKeyHash, GroupKeyEq> others_;
};

}  // namespace torvel::runtime
