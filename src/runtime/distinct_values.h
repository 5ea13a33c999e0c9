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
#include <span>
#include <string_view>
#include <vector>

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
  bool take(std::uint32_t group, model::NodeId n) {
    if (n < codes_.size()) {
      const std::uint16_t c = codes_[n];
      if (c == kAbsentCode) return false;
      if (c != kOtherCode) return cells_.insert(group, cell_of_code_[c]);
    }
    return take_read(group, n);
  }
  // take(group, n) for each n of `nodes`: how many values were new to the group.
  std::size_t take_all(std::uint32_t group, std::span<const model::NodeId> nodes);

 private:
  static constexpr std::uint16_t kAbsentCode = 0xFFFF;
  static constexpr std::uint16_t kOtherCode = 0xFFFE;

  bool take_read(std::uint32_t group, model::NodeId n);
  bool take_value(std::uint32_t group, model::NodeId n, std::uint8_t state, std::uint64_t word);
  // The cell of a stored text by its string id, from the texts read so far or by reading it.
  std::optional<KeyCell> text_cell(std::uint32_t id);
  // Fills codes_, when the column's stored values come in few enough kinds of cells.
  void make_codes();

  const store::LazyGraphStore& g_;
  std::string_view prop_;
  std::optional<store::LazyGraphStore::PropScan> scan_;
  TextCodes texts_;
  DistinctCells cells_;
  // Values without a cell, each behind its group's number as an Int.
  util::FlatHashSet<GroupKey, GroupKeyHash, GroupKeyEq> others_;
  // Per stored node, its value's cell as a number in cell_of_code_ (kAbsentCode: no value;
  // kOtherCode: read it). A walk over many edges meets each node many times, at random: two
  // bytes a node stay in the cache where the column's entries (nine bytes) do not, and the cell
  // needs no lookup of the text. Empty where not made.
  std::vector<std::uint16_t> codes_;
  std::vector<KeyCell> cell_of_code_;
  // Nodes taken by take_all: the codes are made once they reach a quarter of the column.
  std::uint64_t asked_ = 0;
  bool coded_ = false;  // make_codes has run
};

}  // namespace torvel::runtime
