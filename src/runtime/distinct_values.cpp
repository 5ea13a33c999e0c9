/*
 * Counts a property's distinct values per group by inserting each node's value and noting whether
 * it was new. A value is reached by a two-byte code, by the column's raw state and word, or by
 * reading a Value, the last being the fallback for what the others cannot place. Every way ends in
 * the same cells_ or others_ set, so a group can pass from one to another between calls without
 * counting a value twice.
 */
#include "runtime/distinct_values.h"

#include <bit>
#include <utility>
#include <vector>

#include "store/stored_columns.h"

namespace torvel::runtime {

using model::Value;
using store::StoredColumns;

DistinctNodeValues::DistinctNodeValues(const store::LazyGraphStore& g, std::string_view prop, bool scanned)
    : g_(g), prop_(prop) {
  if (scanned) scan_ = g.node_prop_scan(prop);
}

std::size_t DistinctNodeValues::take_all(std::uint32_t group, std::span<const model::NodeId> nodes) {
  if (!coded_ && scan_) {
    asked_ += nodes.size();
    // The whole batch is added before its nodes are taken, so the batch that crosses the limit
    // already uses the codes. With 10,000 stored nodes the limit is 2,564; the constant 64 keeps
    // tiny columns from being coded for a handful of nodes.
    if (asked_ > scan_->stored() / 4 + 64) make_codes();
  }
  std::size_t added = 0;
  if (codes_.empty()) {
    for (model::NodeId n : nodes) added += take_read(group, n) ? 1 : 0;
    return added;
  }
  // The nodes' codes are asked for ahead: a large graph's far ends miss the cache at random.
  constexpr std::size_t kAhead = 16;
  const std::uint16_t* const codes = codes_.data();
  const std::size_t ncodes = codes_.size();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The second test keeps the address inside the table: a node id past the coded range has no
    // code, and take reads it instead.
    if (i + kAhead < nodes.size() && nodes[i + kAhead] < ncodes) __builtin_prefetch(codes + nodes[i + kAhead]);
    added += take(group, nodes[i]) ? 1 : 0;
  }
  return added;
}

void DistinctNodeValues::make_codes() {
  // Set before the work, so an attempt that ends with too many values is not repeated by later
  // batches.
  coded_ = true;
  const std::uint32_t stored = scan_->stored();
  std::vector<std::uint16_t> codes(stored);
  struct CellHash {
    std::size_t operator()(const KeyCell& c) const { return mix_word(mix_word(0, c.word), static_cast<std::uint8_t>(c.kind)); }
  };
  util::FlatHashMap<KeyCell, std::uint16_t, CellHash> numbered;
  // The codes of the texts by string id and of small integers by value, so that most nodes
  // need no lookup in `numbered`.
  constexpr std::uint16_t kUnset = kAbsentCode;
  // kUnset can mark a free entry because code_of never returns it: real codes stop at 0xFFFD, and
  // the only other result is kOtherCode.
  std::vector<std::uint16_t> by_text_id;
  constexpr std::uint64_t kSmallInts = 4096;
  std::vector<std::uint16_t> by_small_int(kSmallInts, kUnset);
  bool full = false;  // more distinct values than two bytes number
  auto code_of = [&](KeyCell cell) -> std::uint16_t {
    auto [it, fresh] = numbered.try_emplace(cell, static_cast<std::uint16_t>(cell_of_code_.size()));
    if (fresh) {
      // A code is the cell's index in cell_of_code_. Indexes 0 to 65,533 are usable; the next new
      // cell would get 65,534, which is kOtherCode, so numbering stops there.
      if (cell_of_code_.size() >= kOtherCode) {
        full = true;
        return kOtherCode;
      }
      cell_of_code_.push_back(cell);
    }
    return it->second;
  };
  for (std::uint32_t n = 0; n < stored && !full; ++n) {
    std::uint64_t word = 0;
    const std::uint8_t st = scan_->raw(n, word);
    std::uint16_t code = kOtherCode;  // take_value answers
    switch (st) {
      case StoredColumns::kAbsent: code = kAbsentCode; break;
      case StoredColumns::kInt:
        // Negative integers are huge as unsigned words and take the other branch, so the table
        // index stays below 4,096.
        if (word < kSmallInts) {
          std::uint16_t& c = by_small_int[word];
          if (c == kUnset) c = code_of(KeyCell::of_int(static_cast<std::int64_t>(word)));
          code = c;
        } else {
          code = code_of(KeyCell::of_int(static_cast<std::int64_t>(word)));
        }
        break;
      case StoredColumns::kFloat: code = code_of(KeyCell::of_float(std::bit_cast<double>(word))); break;
      case StoredColumns::kBool: code = code_of(KeyCell{word != 0 ? 1U : 0U, CellKind::Bool}); break;
      case StoredColumns::kString: {
        if (word > UINT32_MAX) break;
        const std::uint32_t id = static_cast<std::uint32_t>(word);
        if (id < by_text_id.size() && by_text_id[id] != kUnset) {
          code = by_text_id[id];
          break;
        }
        const std::optional<KeyCell> cell = text_cell(id);
        if (!cell) break;
        code = code_of(*cell);
        // String ids too sparse for a table are looked up by their cell.
        if (!full && id < std::size_t{stored} * 4 + 4096) {
          // With 1,000 stored nodes only ids below 8,096 get an entry, which bounds the table's
          // growth by the column's size.
          if (id >= by_text_id.size()) by_text_id.resize(std::size_t{id} + 1, kUnset);
          by_text_id[id] = code;
        }
        break;
      }
      default: break;
    }
    codes[n] = code;
  }
  if (full) {
    // Every node is read as before.
    cell_of_code_.clear();
    // codes_ is still empty, which sends take and take_all to take_read.
    return;
  }
  codes_ = std::move(codes);
}

bool DistinctNodeValues::take_read(std::uint32_t group, model::NodeId n) {
  std::uint64_t word = 0;
  const std::uint8_t st = scan_ ? scan_->raw(n, word) : std::uint8_t{StoredColumns::kOther};
  switch (st) {
    case StoredColumns::kAbsent:
      return false;
    case StoredColumns::kInt:
      return cells_.insert(group, KeyCell::of_int(static_cast<std::int64_t>(word)));
    case StoredColumns::kFloat:
      return cells_.insert(group, KeyCell::of_float(std::bit_cast<double>(word)));
    case StoredColumns::kBool:
      return cells_.insert(group, KeyCell{word != 0 ? 1U : 0U, CellKind::Bool});
    default:
      break;
  }
  return take_value(group, n, st, word);
}

std::optional<KeyCell> DistinctNodeValues::text_cell(std::uint32_t id) {
  if (const std::optional<std::uint64_t> code = texts_.of_id(id)) return KeyCell{*code, CellKind::Text};
  const std::optional<std::string_view> s = g_.strings().find(id);
  if (!s) return std::nullopt;
  const std::uint64_t code = texts_.of_text(*s);
  texts_.remember_id(id, code);
  return KeyCell{code, CellKind::Text};
}

bool DistinctNodeValues::take_value(std::uint32_t group, model::NodeId n, std::uint8_t state, std::uint64_t word) {
  // A stored text is read once; its later rows are placed by its id.
  if (state == StoredColumns::kString && word <= UINT32_MAX) {
    if (const std::optional<KeyCell> cell = text_cell(static_cast<std::uint32_t>(word))) return cells_.insert(group, *cell);
  }
  std::optional<Value> v = scan_ ? scan_->value(n) : g_.node_prop(n, prop_);
  if (!v || v->is_null()) return false;
  if (const std::optional<KeyCell> cell = cell_of(*v, texts_)) return cells_.insert(group, *cell);
  // One set serves all groups, so the group is part of the key: the list [1, 2] in group 3 is kept
  // as (3, [1, 2]) and is still new to group 4.
  std::vector<Value> key;
  key.reserve(2);
  key.emplace_back(static_cast<std::int64_t>(group));
  key.push_back(std::move(*v));
  return others_.insert(GroupKey{std::move(key)}).second;
}

}  // namespace torvel::runtime
