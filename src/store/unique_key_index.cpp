#include "store/unique_key_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "absl/hash/hash.h"
#include "util/error.h"
#include "util/interrupt.h"

namespace torvel::store {

namespace {

constexpr std::uint64_t kLow = 0xFFFF'FFFFULL;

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

std::strong_ordering compare_keys(const KeyRef& a, const KeyRef& b) {
  if (a.kind != b.kind) {
    const int ra = kind_rank(a.kind);
    const int rb = kind_rank(b.kind);
    if (ra != rb) return ra <=> rb;
    // An Int meets a Float, which never holds a value equal to an int64.
    if (a.kind == IndexKeyKind::Int) {
      return compare_int_float(static_cast<std::int64_t>(a.word), float_from_image(FloatImage{b.word}));
    }
    return 0 <=> compare_int_float(static_cast<std::int64_t>(b.word), float_from_image(FloatImage{a.word}));
  }
  switch (a.kind) {
    case IndexKeyKind::Int: return static_cast<std::int64_t>(a.word) <=> static_cast<std::int64_t>(b.word);
    case IndexKeyKind::Float:
    case IndexKeyKind::Bool: return a.word <=> b.word;
    case IndexKeyKind::Str: return a.text.compare(b.text) <=> 0;
  }
  return std::strong_ordering::equal;
}

UniqueKeyIndex::Slots UniqueKeyIndex::Slots::zeroed(std::size_t n) {
  Slots s;
  s.data.reset(static_cast<std::uint64_t*>(std::calloc(n, sizeof(std::uint64_t))));
  if (!s.data) throw std::bad_alloc();
  s.size = n;
  return s;
}

UniqueKeyIndex::UniqueKeyIndex(std::size_t expected) { entries_.reserve(expected); }

// The helpers of the probing loops are inlined into them: as exported functions of the
// library they would be called through its symbol table.
[[gnu::always_inline]] inline std::uint64_t UniqueKeyIndex::hash_of(const KeyRef& key) {
  if (key.kind == IndexKeyKind::Str) return absl::HashOf(key.text);
  // A multiplicative mix: ids and counters fill the low bits only.
  std::uint64_t h = (key.word ^ (std::uint64_t{static_cast<std::uint8_t>(key.kind)} << 62)) * 0x9E37'79B9'7F4A'7C15ULL;
  return h ^ (h >> 29);
}

[[gnu::always_inline]] inline bool UniqueKeyIndex::same(const Entry& e, const KeyRef& key) const {
  if (e.kind != key.kind) return false;
  if (e.kind != IndexKeyKind::Str) return e.word == key.word;
  const std::uint64_t from = text_ends_[e.word];
  const std::uint64_t len = text_ends_[e.word + 1] - from;
  return len == key.text.size() && (len == 0 || std::memcmp(texts_.data() + from, key.text.data(), len) == 0);
}

[[gnu::always_inline]] inline std::size_t UniqueKeyIndex::probe(const Slots& slots, const KeyRef& key,
                                                                std::uint64_t hash) const {
  const std::size_t mask = slots.size - 1;
  const std::uint64_t tag = hash >> 32;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t s = slots[at];
    if (s == 0) return at;
    if ((s >> 32) == tag && same(entries_[(s & kLow) - 1], key)) return at;
  }
}

[[gnu::always_inline]] inline bool UniqueKeyIndex::file(Slots& slots, std::size_t i, std::uint64_t hash) {
  const std::size_t at = probe(slots, key_at(i), hash);
  if (slots[at] != 0) return false;
  slots[at] = (hash & ~kLow) | (i + 1);
  return true;
}

bool UniqueKeyIndex::append(const KeyRef& key, NodeId node) {
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw util::FatalError("UniqueKeyIndex: more than 2^32 - 2 keys");
  }
  Entry e{key.word, node, key.kind};
  if (key.kind == IndexKeyKind::Str) {
    // Room first, so that a text is never appended without its end.
    if (text_ends_.size() == text_ends_.capacity()) text_ends_.reserve(text_ends_.capacity() * 2);
    texts_.append(key.text);
    e.word = text_ends_.size() - 1;
    text_ends_.push_back(texts_.size());
  }
  entries_.push_back(e);
  all_int_ = all_int_ && key.kind == IndexKeyKind::Int;
  if (entries_.size() > kEarly) return true;
  if (slots_.size == 0) slots_ = Slots::zeroed(slots_for(kEarly));
  const std::size_t i = entries_.size() - 1;
  return file(slots_, i, hash_of(key_at(i)));
}

bool UniqueKeyIndex::seal() {
  sealed_ = true;
  const std::size_t n = entries_.size();
  ordered_ = true;
  if (all_int_) {
    // Integers only, the common identifier: compared as they are stored.
    for (std::size_t i = 1; i < n && ordered_; ++i) {
      ordered_ = static_cast<std::int64_t>(entries_[i - 1].word) < static_cast<std::int64_t>(entries_[i].word);
    }
  } else {
    for (std::size_t i = 1; i < n && ordered_; ++i) ordered_ = compare_keys(key_at(i - 1), key_at(i)) < 0;
  }
  if (ordered_) {
    slots_ = Slots();
    return true;
  }
  // Every key filed afresh, the slots of the next keys fetched ahead while one is filed (a
  // table of many keys otherwise waits on memory for every slot).
  Slots slots = Slots::zeroed(slots_for(n));
  constexpr std::size_t kAhead = 16;
  std::uint64_t ahead[kAhead];
  const std::size_t mask = slots.size - 1;
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
    ahead[i] = hash_of(key_at(i));
    __builtin_prefetch(&slots[ahead[i] & mask]);
  }
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < n; ++i) {
    poll();
    const std::uint64_t hash = ahead[i % kAhead];
    if (i + kAhead < n) {
      ahead[i % kAhead] = hash_of(key_at(i + kAhead));
      __builtin_prefetch(&slots[ahead[i % kAhead] & mask]);
    }
    if (!file(slots, i, hash)) return false;
  }
  slots_ = std::move(slots);
  entries_.shrink_to_fit();
  texts_.shrink_to_fit();
  text_ends_.shrink_to_fit();
  return true;
}

std::optional<NodeId> UniqueKeyIndex::find(const IndexKey& key) const {
  const KeyRef ref = KeyRef::of(key);
  if (ordered_) {
    std::size_t lo = 0;
    std::size_t hi = entries_.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (compare_keys(key_at(mid), ref) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < entries_.size() && compare_keys(key_at(lo), ref) == 0) return entries_[lo].node;
    return std::nullopt;
  }
  if (!sealed_ || slots_.size == 0) return std::nullopt;
  const std::uint64_t s = slots_[probe(slots_, ref, hash_of(ref))];
  if (s == 0) return std::nullopt;
  return entries_[(s & kLow) - 1].node;
}

}  // namespace torvel::store
