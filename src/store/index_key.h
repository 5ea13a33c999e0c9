// The key and posting types shared by every secondary property index.
//
// IndexKey is the normalised key of an indexable property value: Int, Float (as an
// order-preserving image of its bits), Str or Bool. A float that is a whole number inside the
// signed 64-bit range is filed as the Int of that number, so 3 and 3.0 are one key and -0.0 is
// Int 0; every NaN is one canonical NaN. Keys are totally ordered (numbers < texts < booleans),
// and the order is a strict weak ordering that agrees with equality: an Int meets a Float by an
// exact comparison of their numeric values, never through a rounding conversion.
//
// Posting holds the node ids filed under one key: one id inline, or a list once a second id
// arrives. The two posting maps (hash for hash indexes, ordered for B-tree indexes) share the
// filing helpers below, so builders are written once for both.
#pragma once

#include <algorithm>
#include <compare>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "util/hash_table.h"
#include "absl/hash/hash.h"
#include "model/value.h"

namespace torvel::store {

using NodeId = model::NodeId;

enum class IndexKeyKind : std::uint8_t { Int = 0, Float = 1, Str = 2, Bool = 3 };

// The order-preserving image of a double's bits: unsigned comparison of images orders
// -inf < negative finite < positive finite < +inf < NaN.
struct FloatImage {
  std::uint64_t bits;
  bool operator==(const FloatImage&) const = default;
};

// The image of x, every NaN replaced by the canonical quiet NaN first.
FloatImage float_image(double x);
// The double whose image this is.
double float_from_image(FloatImage image);

// 16 bytes: a 64-bit word and a tagged word. Int, Float and Bool keep their payload in the
// first word; a Str keeps its length there and owns its bytes on the heap, the pointer sharing
// the second word with the kind (heap blocks are aligned, so its low bits are free).
class IndexKey {
 public:
  static IndexKey of_int(std::int64_t i) { return IndexKey(static_cast<std::uint64_t>(i), IndexKeyKind::Int); }
  // Normalised: a whole number in [-2^63, 2^63) becomes Int, -0.0 and 0.0 become Int 0.
  static IndexKey of_float(double x);
  static IndexKey of_str(std::string_view s);
  static IndexKey of_bool(bool b) { return IndexKey(b ? 1 : 0, IndexKeyKind::Bool); }

  // The key of an Int, Float, Str or Bool value; none for every other kind.
  static std::optional<IndexKey> from_value(const model::Value& v);

  IndexKey(const IndexKey& o);
  IndexKey& operator=(const IndexKey& o);
  IndexKey(IndexKey&& o) noexcept : word_(o.word_), tagged_(o.tagged_) {
    o.tagged_ = static_cast<std::uintptr_t>(IndexKeyKind::Int);
  }
  IndexKey& operator=(IndexKey&& o) noexcept;
  ~IndexKey() { release(); }

  IndexKeyKind kind() const { return static_cast<IndexKeyKind>(tagged_ & kKindMask); }
  // REQUIRES: the matching kind.
  std::int64_t as_int() const { return static_cast<std::int64_t>(word_); }
  FloatImage as_image() const { return FloatImage{word_}; }
  std::string_view as_str() const { return {str_data(), static_cast<std::size_t>(word_)}; }
  bool as_bool() const { return word_ != 0; }

  // Same kind and same payload (integers and images as 64-bit words, texts bytewise).
  friend bool operator==(const IndexKey& a, const IndexKey& b) {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == IndexKeyKind::Str) return a.as_str() == b.as_str();
    return a.word_ == b.word_;
  }
  // The total key order; equivalent exactly when equal.
  friend std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b);

  template <typename H>
  friend H AbslHashValue(H h, const IndexKey& k) {
    h = H::combine(std::move(h), static_cast<std::uint8_t>(k.kind()));
    if (k.kind() == IndexKeyKind::Str) return H::combine(std::move(h), k.as_str());
    return H::combine(std::move(h), k.word_);
  }

 private:
  static constexpr std::uintptr_t kKindMask = 3;
  IndexKey(std::uint64_t word, IndexKeyKind kind) : word_(word), tagged_(static_cast<std::uintptr_t>(kind)) {}
  const char* str_data() const { return reinterpret_cast<const char*>(tagged_ & ~kKindMask); }
  void release() {
    if (kind() == IndexKeyKind::Str) delete[] const_cast<char*>(str_data());
  }

  std::uint64_t word_;      // Int bits, Float image, Bool 0/1, or the Str length
  std::uintptr_t tagged_;   // kind in the low two bits; for Str, also the owned bytes
};

static_assert(sizeof(IndexKey) == 16);

// The order of key kinds across kinds: numbers, then texts, then booleans.
int kind_rank(IndexKeyKind k);

// Exact comparison of an integer with a double (NaN above every integer).
std::strong_ordering compare_int_float(std::int64_t i, double x);

// The value a key stands for: Int, Float, Str or Bool.
model::Value key_to_value(const IndexKey& k);

class Posting {
 public:
  static Posting one(NodeId id) { return Posting(id); }
  Posting(const Posting& o) : one_(o.one_), many_(o.many_ ? std::make_unique<std::vector<NodeId>>(*o.many_) : nullptr) {}
  Posting& operator=(const Posting& o) {
    if (this != &o) *this = Posting(o);
    return *this;
  }
  Posting(Posting&&) noexcept = default;
  Posting& operator=(Posting&&) noexcept = default;

  // Files one more id; duplicates are kept. One becomes Many with both ids.
  void push(NodeId id);

  bool is_one() const { return many_ == nullptr; }
  std::size_t size() const { return is_one() ? 1 : many_->size(); }
  // Borrowed view of the ids in filing order, valid until the posting changes.
  std::span<const NodeId> ids() const {
    if (is_one()) return {&one_, 1};
    return *many_;
  }
  void append_to(std::vector<NodeId>& out) const {
    auto s = ids();
    out.insert(out.end(), s.begin(), s.end());
  }

  friend bool operator==(const Posting& a, const Posting& b) {
    auto x = a.ids(), y = b.ids();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  explicit Posting(NodeId id) : one_(id) {}
  // One id inline; the list exists only once a second id arrives (16 bytes per posting, as
  // automatic indexes hold one posting per stored node).
  NodeId one_ = 0;
  std::unique_ptr<std::vector<NodeId>> many_;
};

struct IndexKeyLess {
  bool operator()(const IndexKey& a, const IndexKey& b) const { return (a <=> b) < 0; }
};

using HashPostingMap = util::FlatHashMap<IndexKey, Posting>;
using BTreePostingMap = absl::btree_map<IndexKey, Posting, IndexKeyLess>;

// Inserts key with posting; a present key keeps its stored key and gets the new posting.
template <class Map>
void insert_posting(Map& map, IndexKey key, Posting posting) {
  // Moved in, never copied inside the map (a copy failing there would break a B-tree);
  // try_emplace leaves the posting alone when the key is present.
  auto [it, inserted] = map.try_emplace(std::move(key), std::move(posting));
  if (!inserted) it->second = std::move(posting);
}

// The posting under key, or nullptr.
template <class Map>
Posting* get_posting_mut(Map& map, const IndexKey& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Files id under key: push onto the posting present, else a new One posting.
template <class Map>
void file_posting(Map& map, IndexKey key, NodeId id) {
  if (Posting* p = get_posting_mut(map, key)) {
    p->push(id);
  } else {
    map.try_emplace(std::move(key), Posting::one(id));
  }
}

}  // namespace torvel::store
