// The table that numbers groups by their keys, with keys of plain kinds held as packed words.
//
// Most grouping keys are integers, texts, floats or NULL. Hashing and comparing them as Values
// costs a variant walk per key and a vector of Values per new group; as a kind byte and one word
// each they hash and compare as a few machine words. Keys of other kinds (lists, records, paths)
// are kept as Values in a second table. Which table a row goes to depends only on the kinds of
// its key values, so equal keys always meet in the same table and one numbering covers both.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/hash/hash.h>

#include "model/value.h"
#include "runtime/group_value.h"
#include "util/hash_table.h"

namespace torvel::runtime {

// The kinds a key value may have in a packed key. Different kinds never compare equal, as under
// eq_value.
enum class CellKind : std::uint8_t { Null, Int, Float, Text, Bool, Node, Edge, Date, LocalDatetime };

// One value as a kind and a word, equal exactly when eq_value holds: an integer as its bits, a
// float as canonical_float_bits, a text as its TextCodes code, a boolean as 0 or 1, nodes and
// edges by id, a date by days, a local datetime by milliseconds, NULL as 0.
struct KeyCell {
  std::uint64_t word = 0;
  CellKind kind = CellKind::Null;

  static KeyCell of_int(std::int64_t i) { return {static_cast<std::uint64_t>(i), CellKind::Int}; }
  static KeyCell of_float(double f) { return {canonical_float_bits(f), CellKind::Float}; }
  bool operator==(const KeyCell&) const = default;
};

// Texts numbered by content, so that a text compares as one word. The store's string ids are
// mapped to the same numbers once their content has been seen, which lets a stored text be
// placed without reading it.
class TextCodes {
 public:
  // The number of `text`, given the next one when new.
  std::uint64_t of_text(std::string_view text);
  // The number of the store's string `id`, when remember_id has given it one.
  std::optional<std::uint64_t> of_id(std::uint32_t id) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }
  // Records that the store's string `id` holds the text numbered `code`.
  void remember_id(std::uint32_t id, std::uint64_t code);

 private:
  util::FlatHashMap<std::string, std::uint64_t> by_text_;
  util::FlatHashMap<std::uint32_t, std::uint64_t> by_id_;
};

// The cell of `v`, or none for a list, record or path.
std::optional<KeyCell> cell_of(const model::Value& v, TextCodes& texts);

// The kind of value a cell holds.
model::ValueKind value_kind(CellKind k);

// Numbers groups in the order their keys first appear. A key of up to kMaxPacked values that
// all have cells is looked up packed; any other is looked up as Values, compared as a GroupKey.
class GroupTable {
 public:
  static constexpr std::size_t kMaxPacked = 4;
  struct Found {
    std::uint32_t group;
    bool is_new;
  };

  // Whether keys of `width` values can ever be packed.
  static bool packs(std::size_t width) { return width >= 1 && width <= kMaxPacked; }

  // The group of a key whose values all have cells. REQUIRES: packs(cells.size()), the same
  // width on every call.
  Found find_or_add(std::span<const KeyCell> cells);
  // The group of a key as Values: packed when packs(key.size()), `packed` and every value has
  // a cell, else by value. A key new to the value table is moved from `key` (the caller
  // refills its scratch anyway). `packed` must be the same on every call of one table.
  Found find_or_add(std::vector<model::Value>& key, TextCodes& texts, bool packed);
  std::uint32_t size() const { return count_; }

 private:
  // A key of W cells with its group beside it; only the cells are hashed and compared. Sized by
  // its width, so that a table of one or two keys stays small enough for the cache.
  template <std::size_t W>
  struct Packed {
    std::array<std::uint64_t, W> words{};
    std::array<CellKind, W> kinds{};
    std::uint32_t group = 0;

    struct Hash {
      std::size_t operator()(const Packed& p) const {
        return absl::HashOf(p.words, std::bit_cast<std::array<std::uint8_t, W>>(p.kinds));
      }
    };
    struct Eq {
      bool operator()(const Packed& a, const Packed& b) const { return a.words == b.words && a.kinds == b.kinds; }
    };
    using Set = util::FlatHashSet<Packed, Hash, Eq>;
  };
  template <std::size_t W>
  Found find_or_add_packed(typename Packed<W>::Set& set, std::span<const KeyCell> cells);
  // The next group number. Throws FatalError when the numbers are spent.
  std::uint32_t next_group();

  std::variant<std::monostate, Packed<1>::Set, Packed<2>::Set, Packed<3>::Set, Packed<4>::Set> packed_;
  GroupKeyMap<std::uint32_t> by_value_;
  std::vector<KeyCell> cells_;  // scratch of find_or_add over Values
  std::uint32_t count_ = 0;     // groups numbered so far, in both tables
};

}  // namespace torvel::runtime
