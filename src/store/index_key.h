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

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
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

class IndexKey {
 public:
  // Variant order is the kind number: it must match IndexKeyKind.
  using Payload = std::variant<std::int64_t, FloatImage, std::string, bool>;

  static IndexKey of_int(std::int64_t i) { return IndexKey(Payload(std::in_place_index<0>, i)); }
  // Normalised: a whole number in [-2^63, 2^63) becomes Int, -0.0 and 0.0 become Int 0.
  static IndexKey of_float(double x);
  static IndexKey of_str(std::string s) { return IndexKey(Payload(std::in_place_index<2>, std::move(s))); }
  static IndexKey of_bool(bool b) { return IndexKey(Payload(std::in_place_index<3>, b)); }

  // The key of an Int, Float, Str or Bool value; none for every other kind.
  static std::optional<IndexKey> from_value(const model::Value& v);

  IndexKeyKind kind() const { return static_cast<IndexKeyKind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // Same kind and same payload (integers and images as 64-bit words, texts bytewise).
  friend bool operator==(const IndexKey& a, const IndexKey& b) { return a.payload_ == b.payload_; }
  // The total key order; equivalent exactly when equal.
  friend std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b);

  template <typename H>
  friend H AbslHashValue(H h, const IndexKey& k) {
    h = H::combine(std::move(h), static_cast<std::uint8_t>(k.payload_.index()));
    switch (k.payload_.index()) {
      case 0: return H::combine(std::move(h), std::get<0>(k.payload_));
      case 1: return H::combine(std::move(h), std::get<1>(k.payload_).bits);
      case 2: return H::combine(std::move(h), std::string_view(std::get<2>(k.payload_)));
      default: return H::combine(std::move(h), std::get<3>(k.payload_));
    }
  }

 private:
  explicit IndexKey(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// Exact comparison of an integer with a double (NaN above every integer).
std::strong_ordering compare_int_float(std::int64_t i, double x);

// The value a key stands for: Int, Float, Str or Bool.
model::Value key_to_value(const IndexKey& k);

class Posting {
 public:
  static Posting one(NodeId id) { return Posting(id); }

  // Files one more id; duplicates are kept. One becomes Many with both ids.
  void push(NodeId id);

  bool is_one() const { return ids_.index() == 0; }
  std::size_t size() const { return is_one() ? 1 : std::get<1>(ids_).size(); }
  // Borrowed view of the ids in filing order, valid until the posting changes.
  std::span<const NodeId> ids() const {
    if (is_one()) return {&std::get<0>(ids_), 1};
    return std::get<1>(ids_);
  }
  void append_to(std::vector<NodeId>& out) const {
    auto s = ids();
    out.insert(out.end(), s.begin(), s.end());
  }

  bool operator==(const Posting&) const = default;

 private:
  explicit Posting(NodeId id) : ids_(std::in_place_index<0>, id) {}
  std::variant<NodeId, std::vector<NodeId>> ids_;
};

struct IndexKeyLess {
  bool operator()(const IndexKey& a, const IndexKey& b) const { return (a <=> b) < 0; }
};

using HashPostingMap = absl::flat_hash_map<IndexKey, Posting>;
using BTreePostingMap = absl::btree_map<IndexKey, Posting, IndexKeyLess>;

// Inserts key with posting; a present key keeps its stored key and gets the new posting.
template <class Map>
void insert_posting(Map& map, IndexKey key, Posting posting) {
  auto [it, inserted] = map.try_emplace(std::move(key), posting);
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
