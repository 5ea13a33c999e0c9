#include "store/unique_key_index.h"

#include <bit>
#include <cstring>
#include <limits>

#include "absl/hash/hash.h"
#include "util/error.h"

namespace torvel::store {

namespace {

constexpr std::uint64_t kLow = 0xFFFF'FFFFULL;

// Room for one more element, grown geometrically.
template <class V>
void room_for_one(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, v.capacity() * 2));
}

// At most half of the slots are in use, so a probe meets an empty one soon.
std::size_t slots_for(std::size_t keys) { return std::bit_ceil(std::max<std::size_t>(keys * 2, 16)); }

}  // namespace

KeyRef KeyRef::of(const IndexKey& key) {
  switch (key.kind()) {
    case IndexKeyKind::Int: return KeyRef{IndexKeyKind::Int, static_cast<std::uint64_t>(key.as_int()), {}};
    case IndexKeyKind::Float: return KeyRef{IndexKeyKind::Float, key.as_image().bits, {}};
    case IndexKeyKind::Bool: return KeyRef{IndexKeyKind::Bool, key.as_bool() ? 1U : 0U, {}};
    case IndexKeyKind::Str: return of_text(key.as_str());
  }
  return {};
}

IndexKey KeyRef::to_key() const {
  switch (kind) {
    case IndexKeyKind::Int: return IndexKey::of_int(static_cast<std::int64_t>(word));
    // An image is of a double that of_float files as Float again: no whole number in range.
    case IndexKeyKind::Float: return IndexKey::of_float(float_from_image(FloatImage{word}));
    case IndexKeyKind::Bool: return IndexKey::of_bool(word != 0);
    case IndexKeyKind::Str: return IndexKey::of_str(text);
  }
  return IndexKey::of_int(0);
}

UniqueKeyIndex::UniqueKeyIndex(std::size_t expected, std::size_t text_bytes) {
  entries_.reserve(expected);
  slots_.assign(slots_for(expected), 0);
  if (text_bytes != 0) texts_.reserve(text_bytes);
}

std::uint64_t UniqueKeyIndex::hash_of(const KeyRef& key) {
  if (key.kind == IndexKeyKind::Str) return absl::HashOf(key.text);
  // A multiplicative mix: ids and counters fill the low bits only.
  std::uint64_t h = (key.word ^ (std::uint64_t{static_cast<std::uint8_t>(key.kind)} << 62)) * 0x9E37'79B9'7F4A'7C15ULL;
  return h ^ (h >> 29);
}

bool UniqueKeyIndex::same(const Entry& e, const KeyRef& key) const {
  if (e.kind != key.kind) return false;
  if (e.kind != IndexKeyKind::Str) return e.word == key.word;
  const std::uint64_t from = text_ends_[e.word];
  const std::uint64_t len = text_ends_[e.word + 1] - from;
  return len == key.text.size() && (len == 0 || std::memcmp(texts_.data() + from, key.text.data(), len) == 0);
}

std::size_t UniqueKeyIndex::probe(const KeyRef& key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash >> 32;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t s = slots_[at];
    if (s == 0) return at;
    if ((s >> 32) == tag && same(entries_[(s & kLow) - 1], key)) return at;
  }
}

void UniqueKeyIndex::grow() {
  std::vector<std::uint64_t> wider(slots_.size() * 2, 0);
  const std::size_t mask = wider.size() - 1;
  for (std::uint64_t s : slots_) {
    if (s == 0) continue;
    // The tag is the hash's high half; the position came from its low bits, which a wider
    // table needs again.
    const KeyRef key = key_at((s & kLow) - 1);
    std::size_t at = hash_of(key) & mask;
    while (wider[at] != 0) at = (at + 1) & mask;
    wider[at] = s;
  }
  slots_ = std::move(wider);
}

bool UniqueKeyIndex::insert(const KeyRef& key, NodeId node) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  return insert_hashed(key, hash_of(key), node);
}

bool UniqueKeyIndex::insert_all(std::span<const KeyRef> keys, std::span<const NodeId> nodes) {
  while ((entries_.size() + keys.size()) * 2 > slots_.size()) grow();
  // Hashes of the keys kAhead places on, whose slots are being fetched meanwhile.
  constexpr std::size_t kAhead = 16;
  std::uint64_t ahead[kAhead];
  const std::size_t mask = slots_.size() - 1;
  const std::size_t n = keys.size();
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
    ahead[i] = hash_of(keys[i]);
    __builtin_prefetch(&slots_[ahead[i] & mask]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t hash = ahead[i % kAhead];
    if (i + kAhead < n) {
      ahead[i % kAhead] = hash_of(keys[i + kAhead]);
      __builtin_prefetch(&slots_[ahead[i % kAhead] & mask]);
    }
    if (!insert_hashed(keys[i], hash, nodes[i])) return false;
  }
  return true;
}

bool UniqueKeyIndex::insert_hashed(const KeyRef& key, std::uint64_t hash, NodeId node) {
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw util::FatalError("UniqueKeyIndex: more than 2^32 - 2 keys");
  }
  const std::size_t at = probe(key, hash);
  if (slots_[at] != 0) return false;
  Entry e{key.word, node, key.kind};
  if (key.kind == IndexKeyKind::Str) {
    // Room first, so that nothing is half filed if it runs out of memory.
    room_for_one(text_ends_);
    room_for_one(entries_);
    texts_.append(key.text);
    e.word = text_ends_.size() - 1;
    text_ends_.push_back(texts_.size());
  }
  entries_.push_back(e);
  slots_[at] = (hash & ~kLow) | entries_.size();
  return true;
}

std::optional<NodeId> UniqueKeyIndex::find(const IndexKey& key) const {
  const KeyRef ref = KeyRef::of(key);
  const std::uint64_t s = slots_[probe(ref, hash_of(ref))];
  if (s == 0) return std::nullopt;
  return entries_[(s & kLow) - 1].node;
}

KeyRef UniqueKeyIndex::key_at(std::size_t i) const {
  const Entry& e = entries_[i];
  if (e.kind != IndexKeyKind::Str) return KeyRef{e.kind, e.word, {}};
  const std::uint64_t from = text_ends_[e.word];
  return KeyRef::of_text(std::string_view(texts_.data() + from, text_ends_[e.word + 1] - from));
}

void UniqueKeyIndex::shrink_to_fit() {
  entries_.shrink_to_fit();
  texts_.shrink_to_fit();
  text_ends_.shrink_to_fit();
}

}  // namespace torvel::store
