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

// A hash of cell words for the group tables: one multiply and a fold per word, the fold
// bringing the high bits down to the low ones that pick a slot's control byte.
inline std::uint64_t mix_word(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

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
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < W; ++i) h = mix_word(h, p.words[i] + (std::uint64_t{static_cast<std::uint8_t>(p.kinds[i])} << 56));
        return h;
      }
    };
    struct Eq {
      // Word by word: std::array's == calls memcmp, a call per probe for a few bytes.
      bool operator()(const Packed& a, const Packed& b) const {
        for (std::size_t i = 0; i < W; ++i) {
          if (a.words[i] != b.words[i] || a.kinds[i] != b.kinds[i]) return false;
        }
        return true;
      }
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

// The distinct values each group of a DISTINCT aggregate has taken, as cells. Texts numbered
// below kSmall and integers in [0, kSmall) are bits of a bitmap per group, which stays in the
// cache while a group's rows come together, as long as the bitmaps of all groups fit kBudget.
// Nodes, edges and larger non-negative integers are bits of a bitmap per group and kind grown to
// the ids (or integers) it meets, while it stays within a few words per value it holds and all
// of them fit kBudget too. Everything else is a (group, cell) pair in one hash set. A value
// left to the pairs before its group's bitmap grew over it stays there: the bitmap's end and
// the largest value so left say where to look.
class DistinctCells {
 public:
  // Whether `group` had not taken `cell` yet; it has now.
  bool insert(std::uint32_t group, KeyCell cell);

 private:
  static constexpr std::uint64_t kSmall = 512;
  static constexpr std::size_t kWords = 2 * kSmall / 64;  // per bitmap: texts, then integers
  static constexpr std::size_t kBudget = std::size_t{32} << 20;
  static constexpr std::uint32_t kNoMap = UINT32_MAX;
  // A bitmap may grow to this many words, or to four a value it holds, whichever is more: no
  // more memory than the pairs would take for the same values, where a group holds few.
  static constexpr std::size_t kFreeIdWords = 16;
  struct Pair {
    std::uint64_t word;
    std::uint32_t group;
    CellKind kind;
    bool operator==(const Pair&) const = default;
    struct Hash {
      std::size_t operator()(const Pair& p) const {
        return mix_word(mix_word(0, p.word), (std::uint64_t{p.group} << 8) | static_cast<std::uint8_t>(p.kind));
      }
    };
  };
  // One group's values of one kind (nodes, edges or integers from kSmall on) as bits.
  struct Ids {
    std::vector<std::uint64_t> bits;
    std::uint64_t taken = 0;       // values of the kind the group has taken, bits and pairs
    std::uint64_t paired_end = 0;  // one past the largest of them left to the pairs
  };
  bool insert_id(std::uint32_t group, KeyCell cell, std::size_t kind);

  util::FlatHashSet<Pair, Pair::Hash> pairs_;
  // Per group: 0 before its first small value, then 1 + the number of its bitmap in bits_, or
  // kNoMap when the budget was spent (its small values are pairs too).
  std::vector<std::uint32_t> map_of_;
  std::vector<std::uint64_t> bits_;  // the bitmaps, kWords words each
  // Per kind (nodes, edges, integers), per group: 0 before the group's first value of the
  // kind, then 1 + the number of its Ids.
  std::array<std::vector<std::uint32_t>, 3> ids_of_;
  std::vector<Ids> ids_;
  std::size_t id_words_ = 0;  // the words of all id bitmaps
};

}  // namespace torvel::runtime
