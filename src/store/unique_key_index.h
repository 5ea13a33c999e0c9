// UniqueKeyIndex: the content of an automatic property index, where every key files exactly
// one node.
//
// An automatic index exists only for a (label, property) pair whose keys are all distinct, so
// its postings are single ids and its keys never change after the build. This table keeps them
// flat: integers, float images and booleans by value, texts as views of one buffer the table
// owns, and an open-addressing array of entry numbers sized once for the expected count. Filing
// a key allocates nothing beyond the table's own arrays; the build stops at the first repeated
// key, which rules the pair out.
//
// Lookups take an IndexKey and answer exactly as a hash posting map filed with the same keys
// and ids would: the same key equality (kind and payload; texts bytewise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

class UniqueKeyIndex {
 public:
  // Room for `expected` keys (more grow the table) holding about `text_bytes` bytes of text.
  explicit UniqueKeyIndex(std::size_t expected = 0, std::size_t text_bytes = 0);

  // Files `key` with `node`; false, with nothing filed, when the key is there already.
  bool insert(const KeyRef& key, NodeId node);
  // Files keys[i] with nodes[i] in order, the slots of the next keys fetched ahead while one is
  // filed (a build of many keys otherwise waits on memory for every slot). False as soon as a
  // key is there already: the keys before it are filed, the others not.
  // REQUIRES: keys and nodes of one length.
  bool insert_all(std::span<const KeyRef> keys, std::span<const NodeId> nodes);

  // The node filed under `key`, if any.
  std::optional<NodeId> find(const IndexKey& key) const;
  std::size_t size() const { return entries_.size(); }

  // Entry i's key and node, i below size(), in filing order.
  KeyRef key_at(std::size_t i) const;
  NodeId node_at(std::size_t i) const { return entries_[i].node; }

  // Gives back spare room once the build is over.
  void shrink_to_fit();

 private:
  struct Entry {
    std::uint64_t word;  // Int bits, Float image, Bool 0/1, or for Str the number of its text
    NodeId node;
    IndexKeyKind kind;
  };
  static std::uint64_t hash_of(const KeyRef& key);
  bool same(const Entry& e, const KeyRef& key) const;
  // The slot holding `key`, or the empty slot where it would go.
  std::size_t probe(const KeyRef& key, std::uint64_t hash) const;
  void grow();
  // insert with the hash known and room made. REQUIRES: a free slot after this one.
  bool insert_hashed(const KeyRef& key, std::uint64_t hash, NodeId node);

  std::vector<Entry> entries_;
  // Entry number + 1 in the low half (0: empty), the key's hash in the high half; a power of
  // two in size, at most half full.
  std::vector<std::uint64_t> slots_;
  std::string texts_;                         // the texts of Str keys back to back
  std::vector<std::uint64_t> text_ends_{0};   // text i is texts_[text_ends_[i] .. text_ends_[i + 1])
};

}  // namespace torvel::store
