/*
 * Gives each distinct key a group number and tells whether a value is new within its group. Values
 * first become cells, a 64-bit word with a kind; a text's word is its code in a TextCodes, so
 * cells compare only when made with the same one. GroupTable looks up packed cells or, failing
 * that, whole values, and both roads draw numbers from one counter. DistinctCells keeps bitmaps
 * for dense values and a hash set of pairs for the others.
 */
#include "runtime/group_table.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/string_view.h"
#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;

std::uint64_t TextCodes::of_text(std::string_view text) {
  // The table hashes abseil's string_view, which this abseil build keeps apart from std's.
  if (auto it = by_text_.find(absl::string_view(text.data(), text.size())); it != by_text_.end()) return it->second;
  // Codes are dense from 0: the first new text gets 0, the next 1. DistinctCells gains from this,
  // as only codes below kSmall fit its bitmap.
  const std::uint64_t code = by_text_.size();
  by_text_.emplace(std::string(text), code);
  return code;
}

void TextCodes::remember_id(std::uint32_t id, std::uint64_t code) { by_id_.emplace(id, code); }

// A list, record or path has no cell, so the caller must fall back to the whole value. A text not
// met before is added to `texts`.
std::optional<KeyCell> cell_of(const Value& v, TextCodes& texts) {
  switch (v.kind()) {
    case ValueKind::Null: return KeyCell{};
    case ValueKind::Int: return KeyCell::of_int(v.as_int());
    case ValueKind::Float: return KeyCell::of_float(v.as_float());
    case ValueKind::Str: return KeyCell{texts.of_text(v.as_str()), CellKind::Text};
    case ValueKind::Bool: return KeyCell{v.as_bool() ? 1U : 0U, CellKind::Bool};
    case ValueKind::Node: return KeyCell{v.get_if<model::NodeRef>()->id, CellKind::Node};
    case ValueKind::Edge: return KeyCell{v.get_if<model::EdgeRef>()->id, CellKind::Edge};
    case ValueKind::Date:
      return KeyCell{static_cast<std::uint64_t>(std::int64_t{v.get_if<model::Date>()->days}), CellKind::Date};
    case ValueKind::LocalDatetime:
      return KeyCell{static_cast<std::uint64_t>(v.get_if<model::LocalDatetime>()->ms), CellKind::LocalDatetime};
    case ValueKind::List:
    case ValueKind::Record:
    case ValueKind::Path: return std::nullopt;
  }
  return std::nullopt;
}

ValueKind value_kind(CellKind k) {
  switch (k) {
    case CellKind::Null: return ValueKind::Null;
    case CellKind::Int: return ValueKind::Int;
    case CellKind::Float: return ValueKind::Float;
    case CellKind::Text: return ValueKind::Str;
    case CellKind::Bool: return ValueKind::Bool;
    case CellKind::Node: return ValueKind::Node;
    case CellKind::Edge: return ValueKind::Edge;
    case CellKind::Date: return ValueKind::Date;
    case CellKind::LocalDatetime: return ValueKind::LocalDatetime;
  }
  return ValueKind::Null;
}

std::uint32_t GroupTable::next_group() {
  // Stopping here keeps the counter from wrapping and giving a new key an old group's number.
  if (count_ == std::numeric_limits<std::uint32_t>::max()) throw util::FatalError("more than 4294967295 groups");
  return count_++;
}

template <std::size_t W>
GroupTable::Found GroupTable::find_or_add_packed(typename Packed<W>::Set& set, std::span<const KeyCell> cells) {
  Packed<W> key;
  for (std::size_t i = 0; i < W; ++i) {
    key.words[i] = cells[i].word;
    key.kinds[i] = cells[i].kind;
  }
  // The group is not set yet in this lookup, so keys have to compare by words and kinds alone.
  if (auto it = set.find(key); it != set.end()) return {it->group, false};
  // Room first: a failed growth must not leave a number taken that no key holds.
  set.reserve(set.size() + 1);
  key.group = next_group();
  set.insert(key);
  return {key.group, true};
}

GroupTable::Found GroupTable::find_or_add(std::span<const KeyCell> cells) {
  // The first key fixes the width: later calls go by the stored index, not by cells.size(), so
  // they must bring the same number of cells.
  if (packed_.index() == 0) {
    switch (cells.size()) {
      case 1: packed_.emplace<Packed<1>::Set>(); break;
      case 2: packed_.emplace<Packed<2>::Set>(); break;
      case 3: packed_.emplace<Packed<3>::Set>(); break;
      case 4: packed_.emplace<Packed<4>::Set>(); break;
      default: util::unreachable("a packed key of an unsupported width");
    }
  }
  switch (packed_.index()) {
    case 1: return find_or_add_packed<1>(std::get<1>(packed_), cells);
    case 2: return find_or_add_packed<2>(std::get<2>(packed_), cells);
    case 3: return find_or_add_packed<3>(std::get<3>(packed_), cells);
    default: return find_or_add_packed<4>(std::get<4>(packed_), cells);
  }
}

GroupTable::Found GroupTable::find_or_add(std::vector<Value>& key, TextCodes& texts, bool packed) {
  if (packed && packs(key.size())) {
    cells_.clear();
    for (const Value& v : key) {
      std::optional<KeyCell> c = cell_of(v, texts);
      if (!c) break;
      cells_.push_back(*c);
    }
    // Fewer cells than values means that one had no cell; such a key is kept whole in by_value_.
    if (cells_.size() == key.size()) return find_or_add(cells_);
  }
  auto it = by_value_.find(std::span<const Value>(key));
  if (it != by_value_.end()) return {it->second, false};
  by_value_.reserve(by_value_.size() + 1);
  const std::uint32_t group = next_group();
  by_value_.emplace(GroupKey{std::move(key)}, group);
  return {group, true};
}

bool DistinctCells::insert_id(std::uint32_t group, KeyCell cell, std::size_t kind) {
  // An entry is a position in ids_ plus one, 0 for none yet. Each `kind` has its own list, so node
  // 5 and edge 5 never share a bitmap.
  std::vector<std::uint32_t>& of = ids_of_[kind];
  if (group >= of.size()) of.resize(std::max<std::size_t>(std::size_t{group} + 1, of.size() * 2), 0);
  if (of[group] == 0) {
    if (ids_.size() >= UINT32_MAX - 1) throw util::FatalError("more than 4294967295 groups");
    ids_.emplace_back();
    of[group] = static_cast<std::uint32_t>(ids_.size());
  }
  Ids& ids = ids_[of[group] - 1];
  const std::uint64_t id = cell.word;
  std::vector<std::uint64_t>& bits = ids.bits;
  if (id / 64 >= bits.size()) {
    // Grown at least twofold, so that a bitmap is copied a few times only.
    const std::uint64_t want = std::max<std::uint64_t>({id / 64 + 1, bits.size() * 2, 16});
    // The bitmap may grow only in proportion to the ids it holds: with 99 taken, up to 400 words,
    // or kFreeIdWords if that is more. A far outlier goes to pairs_ instead.
    const bool grows = want <= std::max<std::uint64_t>(kFreeIdWords, 4 * (ids.taken + 1)) &&
                       (id_words_ + (want - bits.size())) * sizeof(std::uint64_t) <= kBudget;
    if (!grows) {
      if (!pairs_.insert(Pair{id, group, cell.kind}).second) return false;
      ++ids.taken;
      ids.paired_end = std::max(ids.paired_end, id + 1);
      return true;
    }
    id_words_ += want - bits.size();
    bits.resize(want, 0);
  }
  std::uint64_t& w = bits[id / 64];
  const std::uint64_t mask = std::uint64_t{1} << (id % 64);
  if ((w & mask) != 0) return false;
  // An id may have gone to pairs_ before the bitmap grew over it, which leaves its bit clear.
  // After id 1000000 was paired, paired_end is at least 1000001, so that id is still looked up
  // there; ids from paired_end on skip the hash.
  if (id < ids.paired_end && pairs_.contains(Pair{id, group, cell.kind})) return false;
  w |= mask;
  ++ids.taken;
  return true;
}

bool DistinctCells::insert(std::uint32_t group, KeyCell cell) {
  if (cell.kind == CellKind::Node) return insert_id(group, cell, 0);
  if (cell.kind == CellKind::Edge) return insert_id(group, cell, 1);
  // A negative integer's word is past 2^63, where no bitmap reaches.
  if (cell.kind == CellKind::Int && cell.word >= kSmall && cell.word < (std::uint64_t{1} << 62)) {
    return insert_id(group, cell, 2);
  }
  // The value kSmall * 2 means no bit. Texts take the lower half of a group's map and integers the
  // upper: text code 5 is bit 5, integer 5 is bit kSmall + 5.
  std::uint64_t bit = kSmall * 2;
  if (cell.kind == CellKind::Text && cell.word < kSmall) bit = cell.word;
  // A negative integer's word is beyond kSmall.
  if (cell.kind == CellKind::Int && cell.word < kSmall) bit = kSmall + cell.word;
  if (bit < kSmall * 2) {
    if (group >= map_of_.size()) map_of_.resize(std::size_t{group} + 1, 0);
    std::uint32_t& map = map_of_[group];
    if (map == 0) {
      if ((bits_.size() + kWords) * sizeof(std::uint64_t) <= kBudget) {
        bits_.resize(bits_.size() + kWords, 0);
        map = static_cast<std::uint32_t>(bits_.size() / kWords);
      } else {
        // The refusal is remembered, so this group's small values always go to pairs_ and are
        // never split between it and a map.
        map = kNoMap;
      }
    }
    if (map != kNoMap) {
      std::uint64_t& w = bits_[(map - 1) * kWords + bit / 64];
      const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      if ((w & mask) != 0) return false;
      w |= mask;
      return true;
    }
  }
  return pairs_.insert(Pair{cell.word, group, cell.kind}).second;
}

}  // namespace torvel::runtime
