// UniqueKeyIndex: the content of an automatic property index, where every key files exactly
// one node.
//
// An automatic index exists only for a (label, property) pair whose keys are all distinct, so
// its postings are single ids and its keys never change after the build. This table keeps them
// flat: integers, float images and booleans by value, texts in one buffer the table owns. Keys
// are appended as the stored nodes are read, then the table is sealed, which tells whether they
// are distinct:
//  - keys that arrive in strictly ascending key order (identifiers numbered as the nodes were
//    created, the common case) are distinct by that alone; they are looked up by binary search
//    and need nothing more;
//  - other keys are filed in an open-addressing array of entry numbers, sized once.
// The first few thousand keys are also filed as they arrive, so that a property whose values
// repeat (an age, a city) is given up early instead of being held whole until the seal.
//
// Lookups take an IndexKey and answer exactly as a hash posting map filed with the same keys
// and ids would: the same key equality (kind and payload; texts bytewise).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/index_key.h"

namespace torvel::store {

// A key as a stored record gives it, before it is filed: Int, Float (normalised as
// IndexKey::of_float does) and Bool by value, a text by view. REQUIRES for a text: the bytes
// stay valid while the view is used.
struct KeyRef {
  IndexKeyKind kind = IndexKeyKind::Int;
  std::uint64_t word = 0;  // Int bits, Float image, Bool 0/1; unused for Str
  std::string_view text;   // Str only

  // The view of `key` (its text, for a Str, is borrowed from it).
  static KeyRef of(const IndexKey& key);
  static KeyRef of_text(std::string_view s) { return KeyRef{IndexKeyKind::Str, 0, s}; }
  // The owned key it stands for.
  IndexKey to_key() const;
};

// The order of the keys the two stand for (IndexKey's operator<=>).
std::strong_ordering compare_keys(const KeyRef& a, const KeyRef& b);

class UniqueKeyIndex {
 public:
  // Room for `expected` keys (more grow the arrays).
  explicit UniqueKeyIndex(std::size_t expected = 0);

  // Appends `key` with `node`. False when the key is seen to repeat already (among the first
  // keys); the table must then be dropped. REQUIRES: not sealed.
  bool append(const KeyRef& key, NodeId node);
  // Decides whether the keys are distinct and makes them searchable; false when one repeats
  // (the table must then be dropped). REQUIRES: not sealed.
  bool seal();

  // The node filed under `key`, if any. REQUIRES: sealed.
  std::optional<NodeId> find(const IndexKey& key) const;
  std::size_t size() const { return entries_.size(); }

  // Entry i's key and node, i below size(), in the order appended.
  KeyRef key_at(std::size_t i) const {
    const Entry& e = entries_[i];
    if (e.kind != IndexKeyKind::Str) return KeyRef{e.kind, e.word, {}};
    const std::uint64_t from = text_ends_[e.word];
    return KeyRef::of_text(std::string_view(texts_.data() + from, text_ends_[e.word + 1] - from));
  }
  NodeId node_at(std::size_t i) const { return entries_[i].node; }
  // Whether the entries are in ascending key order (sealed by order, not by slots).
  bool ordered() const { return ordered_; }

 private:
  struct Entry {
    std::uint64_t word;  // Int bits, Float image, Bool 0/1, or for Str the number of its text
    NodeId node;
    IndexKeyKind kind;
  };
  // Zeroed memory from calloc: a large table is handed over as fresh zero pages, never
  // cleared by a pass of its own.
  struct Slots {
    struct Free {
      void operator()(std::uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint64_t[], Free> data;
    std::size_t size = 0;
    Slots() = default;
    Slots(Slots&& o) noexcept : data(std::move(o.data)), size(std::exchange(o.size, 0)) {}
    Slots& operator=(Slots&& o) noexcept {
      data = std::move(o.data);
      size = std::exchange(o.size, 0);
      return *this;
    }
    // `n` zeroed slots; throws std::bad_alloc.
    static Slots zeroed(std::size_t n);
    std::uint64_t& operator[](std::size_t i) { return data[i]; }
    std::uint64_t operator[](std::size_t i) const { return data[i]; }
  };
  // Keys filed as they arrive before the seal.
  static constexpr std::size_t kEarly = 4096;

  static std::uint64_t hash_of(const KeyRef& key);
  bool same(const Entry& e, const KeyRef& key) const;
  // The slot of `slots` holding `key`, or the empty slot where it would go.
  std::size_t probe(const Slots& slots, const KeyRef& key, std::uint64_t hash) const;
  // Files entry i in `slots`; false when its key is there already.
  bool file(Slots& slots, std::size_t i, std::uint64_t hash);

  std::vector<Entry> entries_;
  // Entry number + 1 in the low half (0: empty), the key's hash in the high half; a power of
  // two in size, at most half full. Before the seal: the first kEarly keys; after it, every
  // key unless they are ordered.
  Slots slots_;
  std::string texts_;                         // the texts of Str keys back to back
  std::vector<std::uint64_t> text_ends_{0};   // text i is texts_[text_ends_[i] .. text_ends_[i + 1])
  bool sealed_ = false;
  bool ordered_ = false;
  bool all_int_ = true;  // every key appended is an Int
};

}  // namespace torvel::store
