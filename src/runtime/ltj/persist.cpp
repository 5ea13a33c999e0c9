#include "runtime/ltj/persist.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "store/io.h"
#include "store/save.h"
#include "util/file_mapping.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace torvel::runtime::ltj::persist {

using util::IoError;

namespace {

constexpr char kMagic[8] = {'L', 'T', 'J', 'S', 'I', 'D', 'E', '1'};
constexpr char kVariantMagic[8] = {'L', 'T', 'J', 'A', 'N', 'Y', 'D', '1'};
constexpr std::uint64_t kMark = 0x0102030405060708ULL;
constexpr std::uint32_t kWordBits = 64;
constexpr std::uint64_t kFingerprintStart = 0x6c746a2d73696465ULL;
constexpr std::uint64_t kFingerprintMultiplier = 0x100000001b3ULL;

std::size_t pad8(std::size_t n) { return (8 - n % 8) % 8; }

// ---- Writing ----

class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void u64(std::uint64_t v) { raw(&v, sizeof v); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    // The arrays of an index over millions of edges fill hundreds of megabytes of fresh memory:
    // copied in pieces, with Ctrl-C looked at between them.
    constexpr std::size_t kPiece = std::size_t{8} << 20;
    for (; n > kPiece; b += kPiece, n -= kPiece) {
      util::interrupt_check();
      out_.insert(out_.end(), b, b + kPiece);
    }
    out_.insert(out_.end(), b, b + n);
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void fill() { zeros(pad8(out_.size())); }

  void u32_array(std::span<const std::uint32_t> v) {
    u64(v.size());
    raw(v.data(), v.size() * sizeof(std::uint32_t));
    fill();
  }
  void u64_array(std::span<const std::uint64_t> v) {
    u64(v.size());
    raw(v.data(), v.size() * sizeof(std::uint64_t));
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

std::size_t compact_size(const CompactTripleIndex& c, int tries) {
  std::size_t n = 8 + 2 * 16 + (c.leaf_offsets().size() + c.leaf_eids().size()) * 4;
  for (int k = 0; k < tries; ++k) {
    const CompactTrie& t = c.trie(k);
    n += 8 * 8 + t.bits().words().size() * 8 + t.bits().samples().size() * 4 + 8 + t.values().data().size() * 8;
  }
  return n;
}

// The compact body: raw_len, the edge-id table, the first `tries` tries.
void write_compact(Writer& w, const CompactTripleIndex& c, int tries) {
  w.u64(c.raw_len());
  w.u32_array(c.leaf_offsets());
  w.u32_array(c.leaf_eids());
  for (int k = 0; k < tries; ++k) {
    const CompactTrie& t = c.trie(k);
    w.u64(t.bits().len());
    w.u64(t.bits().zeros());
    w.u64_array(t.bits().words());
    w.u32_array(t.bits().samples());
    w.u64(t.values().width());
    w.u64(t.values().size());
    w.u64_array(t.values().data());
    w.u64(t.leaf_base());
  }
}

std::size_t encoded_size(const TripleIndex& index, const TripleIndex* variant) {
  std::size_t n = kHeaderSize + 8;
  for (const std::string& l : index.labels()) n += 8 + l.size() + pad8(l.size());
  if (!index.is_compact()) {
    for (const auto& v : index.arrays()) n += 8 + v.size() * sizeof(Tuple);
    return n;
  }
  n += compact_size(index.compact(), 6);
  if (variant != nullptr) n += 8 + compact_size(variant->compact(), 3);
  return n;
}

// ---- Reading ----

// Reads a T from unaligned bytes, as a random-access iterator: a vector assigned from a range
// of these is allocated once and filled without being zeroed first.
template <class T>
class LoadIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  explicit LoadIterator(const std::uint8_t* p) : p_(p) {}
  T operator*() const {
    T v;
    std::memcpy(&v, p_, sizeof(T));
    return v;
  }
  T operator[](difference_type i) const { return *(*this + i); }
  LoadIterator& operator++() {
    p_ += sizeof(T);
    return *this;
  }
  LoadIterator operator++(int) {
    LoadIterator old = *this;
    ++*this;
    return old;
  }
  LoadIterator& operator--() {
    p_ -= sizeof(T);
    return *this;
  }
  LoadIterator operator--(int) {
    LoadIterator old = *this;
    --*this;
    return old;
  }
  LoadIterator& operator+=(difference_type n) {
    p_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  LoadIterator& operator-=(difference_type n) { return *this += -n; }
  friend LoadIterator operator+(LoadIterator a, difference_type n) { return a += n; }
  friend LoadIterator operator+(difference_type n, LoadIterator a) { return a += n; }
  friend LoadIterator operator-(LoadIterator a, difference_type n) { return a -= n; }
  friend difference_type operator-(const LoadIterator& a, const LoadIterator& b) {
    return (a.p_ - b.p_) / static_cast<difference_type>(sizeof(T));
  }
  friend auto operator<=>(const LoadIterator&, const LoadIterator&) = default;
  friend bool operator==(const LoadIterator&, const LoadIterator&) = default;

 private:
  const std::uint8_t* p_;
};

// The elements held by `bytes`. REQUIRES: a multiple of sizeof(T) bytes.
template <class T>
std::vector<T> copy_out(std::span<const std::uint8_t> bytes) {
  std::vector<T> out;
  out.assign(LoadIterator<T>(bytes.data()), LoadIterator<T>(bytes.data() + bytes.size()));
  return out;
}

class Reader {
 public:
  // With a keeper, arrays are read in place (kept alive by it) wherever they are aligned for
  // their elements; without one, or where they are not, they are copied out.
  Reader(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> keeper)
      : bytes_(bytes), keeper_(std::move(keeper)) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  std::expected<std::uint64_t, Reject> u64(const char* field) {
    if (remaining() < 8) return truncated(field);
    std::uint64_t v;
    std::memcpy(&v, bytes_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }

  // `n` bytes from here, or Truncated when fewer remain (whatever the size of `n`).
  std::expected<std::span<const std::uint8_t>, Reject> take(std::uint64_t n, const char* field) {
    if (n > remaining()) return truncated(field);
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // The zero fill after a section, never past the end.
  void skip_fill() { pos_ = std::min(bytes_.size(), pos_ + pad8(pos_)); }

  // A count below `limit` of T elements, followed by those elements.
  template <class T>
  std::expected<util::Slab<T>, Reject> array(std::uint64_t limit, const char* field) {
    auto count = u64(field);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count >= limit || *count > remaining() / sizeof(T)) return truncated(field);
    auto body = take(*count * sizeof(T), field);
    if (!body) return std::unexpected(std::move(body.error()));
    if (keeper_ != nullptr && reinterpret_cast<std::uintptr_t>(body->data()) % alignof(T) == 0) {
      return util::Slab<T>(std::span<const T>(reinterpret_cast<const T*>(body->data()), body->size() / sizeof(T)),
                           keeper_);
    }
    return util::Slab<T>(copy_out<T>(*body));
  }

  static std::unexpected<Reject> truncated(const char* field) {
    return std::unexpected(Reject{Reject::Kind::Truncated, 0, 0, field});
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> keeper_;  // owner of bytes_ when arrays may be read in place
  std::size_t pos_ = 0;
};

// Reads packed values in place, as IntSeq does. REQUIRES: 1 <= width <= 32 and data holding
// count * width bits.
struct PackedView {
  std::span<const std::uint64_t> data;
  std::uint32_t width;

  std::uint32_t get(std::uint64_t i) const {
    const std::uint64_t offset = i * width;
    const std::uint64_t w = offset >> 6;
    const unsigned b = static_cast<unsigned>(offset & 63);
    std::uint64_t v = data[w] >> b;
    if (b + width > 64) v |= data[w + 1] << (64 - b);
    return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << width) - 1));
  }
};

std::unexpected<Reject> damaged(std::string what) {
  return std::unexpected(Reject{Reject::Kind::Damaged, 0, 0, std::move(what)});
}

// Exclusive upper bounds of the three positions' keys: node ids, label ids, node ids.
struct Bounds {
  std::uint64_t node;
  std::uint64_t label;
  std::uint64_t edge;

  std::uint64_t of(SpoPos p) const { return p == SpoPos::P ? label : node; }
};

// One trie's fields as stored.
struct StoredTrie {
  std::uint64_t bit_len = 0;
  std::uint64_t zeros = 0;
  util::Slab<std::uint64_t> words;
  util::Slab<std::uint32_t> samples;
  std::uint64_t width = 0;
  std::uint64_t value_count = 0;
  util::Slab<std::uint64_t> data;
  std::uint64_t leaf_base = 0;
};

std::expected<StoredTrie, Reject> read_trie(Reader& r) {
  StoredTrie t;
  auto bit_len = r.u64("bitvector length");
  if (!bit_len) return std::unexpected(bit_len.error());
  auto zeros = r.u64("zero count");
  if (!zeros) return std::unexpected(zeros.error());
  auto words = r.array<std::uint64_t>(std::uint64_t{1} << 61, "bitvector words");
  if (!words) return std::unexpected(words.error());
  auto samples = r.array<std::uint32_t>(std::uint64_t{1} << 62, "select samples");
  if (!samples) return std::unexpected(samples.error());
  r.skip_fill();
  auto width = r.u64("sequence width");
  if (!width) return std::unexpected(width.error());
  auto count = r.u64("sequence length");
  if (!count) return std::unexpected(count.error());
  auto data = r.array<std::uint64_t>(std::uint64_t{1} << 61, "sequence data");
  if (!data) return std::unexpected(data.error());
  auto leaf_base = r.u64("leaf base");
  if (!leaf_base) return std::unexpected(leaf_base.error());
  t.bit_len = *bit_len;
  t.zeros = *zeros;
  t.words = std::move(*words);
  t.samples = std::move(*samples);
  t.width = *width & 0xFFFFFFFFu;  // only the low half of the stored width counts
  t.value_count = *count;
  t.data = std::move(*data);
  t.leaf_base = *leaf_base;
  return t;
}

// The sizes both trie checks need before they read a word: a bit vector one longer than the
// values, words and packed values as many as those lengths take, the bits past the end set and a
// boundary at position 0. Returns what is wrong, if anything.
std::optional<std::string_view> trie_sizes_fault(const StoredTrie& t) {
  if (t.bit_len == 0 || t.bit_len > SelectBitVec::kMaxBits || t.value_count + 1 != t.bit_len) {
    return "bit length does not match the value count";
  }
  if (t.words.size() != (t.bit_len + 63) / 64) return "bit vector word count";
  if (t.width < 1 || t.width > 32) return "value width";
  if (t.data.size() != (t.value_count * t.width + 63) / 64) return "packed value word count";
  const unsigned tail = static_cast<unsigned>(t.bit_len % 64);
  if (tail != 0 && (t.words.back() >> tail) != (~std::uint64_t{0} >> tail)) return "bits past the end are not set";
  if ((t.words[0] & 1) != 0) return "no boundary at position 0";
  return std::nullopt;
}

// The verdict on the zeros both trie checks counted: as many as stored and sampled as stored,
// and (for a non-empty trie) blocks that end level 1 at the leaf base and the last level at the
// value count. Returns what is wrong, if anything.
std::optional<std::string_view> trie_zeros_fault(const StoredTrie& t, std::uint64_t count, std::size_t sample,
                                                 std::uint64_t level1_end, std::uint64_t last) {
  if (count != t.zeros || sample != t.samples.size()) return "zero count";
  if (t.value_count == 0) {
    if (t.zeros != 1 || t.leaf_base != 0) return "empty trie layout";
    return std::nullopt;
  }
  if (t.zeros < 4 || t.zeros != t.leaf_base + 2 || level1_end != t.leaf_base || t.leaf_base >= t.value_count ||
      last != t.value_count) {
    return "block layout does not match the leaf base";
  }
  return std::nullopt;
}

// Checks that the stored trie of ordering `order` has the layout the iterators walk: a bit
// vector as long as the values plus one whose zeros are counted and sampled as stored, three
// levels of non-empty blocks that agree with the leaf base, keys ascending within each block
// and within the bounds of their positions. Returns the level-0 key count.
std::expected<std::uint64_t, Reject> check_trie_plain(const StoredTrie& t, int order, const Bounds& bounds) {
  const std::string where = std::string("trie ") + kOrders[static_cast<std::size_t>(order)].name + ": ";
  if (std::optional<std::string_view> why = trie_sizes_fault(t)) return damaged(where + std::string(*why));

  // One pass over the zeros: their count, the samples, the end of level 0 (zero 2) and of
  // level 1 (zero L0 + 2), and the last.
  std::uint64_t count = 0;
  std::uint64_t level0_end = 0;
  std::uint64_t level1_end = 0;
  std::uint64_t last = 0;
  std::size_t sample = 0;
  for (std::size_t w = 0; w < t.words.size(); ++w) {
    std::uint64_t inv = ~t.words[w];
    while (inv != 0) {
      const std::uint64_t pos = 64 * w + static_cast<std::uint64_t>(std::countr_zero(inv));
      inv &= inv - 1;
      if (count % SelectBitVec::kSampleRate == 0) {
        if (sample >= t.samples.size() || t.samples[sample] != pos) return damaged(where + "select samples");
        ++sample;
      }
      ++count;
      if (count == 2) level0_end = pos;
      if (count >= 2 && count == level0_end + 2) level1_end = pos;
      last = pos;
    }
  }
  if (std::optional<std::string_view> why = trie_zeros_fault(t, count, sample, level1_end, last)) {
    return damaged(where + std::string(*why));
  }
  if (t.value_count == 0) return 0;

  // Level by level: a key must be within its position's bound and, unless a block starts at
  // it, above the key before it. Each key is read with an unaligned load of its own (no chain
  // from one key to the next) and checked without branches; the verdict is taken at the end.
  const auto& cols = kOrders[static_cast<std::size_t>(order)].columns;
  const std::uint64_t level_end[3] = {level0_end, t.leaf_base, t.value_count};
  const PackedView view{t.data, static_cast<std::uint32_t>(t.width)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(t.data.data());
  const std::uint64_t byte_len = t.data.size() * 8;
  const std::uint64_t width = t.width;
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  std::uint64_t bad = 0;
  std::uint64_t prev = 0;
  std::uint64_t i = 0;
  for (int level = 0; level < 3; ++level) {
    const std::uint64_t bound = bounds.of(cols[static_cast<std::size_t>(level)]);
    const std::uint64_t end = level_end[level];
    for (; i < end; ++i) {
      const std::uint64_t offset = i * width;
      std::uint64_t v;
      if ((offset >> 3) + 8 <= byte_len) {
        std::uint64_t w;
        std::memcpy(&w, bytes + (offset >> 3), 8);
        v = (w >> (offset & 7)) & mask;
      } else {
        v = view.get(i);
      }
      const std::uint64_t continues = (t.words[i >> 6] >> (i & 63)) & 1;
      bad |= static_cast<std::uint64_t>(v >= bound) | (continues & static_cast<std::uint64_t>(v <= prev));
      prev = v;
    }
  }
  if (bad != 0) return damaged(where + "keys out of range or not ascending");
  return level0_end;
}

// Whether the word-at-a-time checks below stand in for the plain ones above
// (TORVEL_DISABLE_LTJ_FAST_CHECKS present: the plain ones). Both refuse the same bytes with the
// same words; the plain ones stay as the measure of the others.

// Bit position of the r-th (from 1) set bit of `w`. REQUIRES: 1 <= r <= popcount(w).
unsigned nth_set_bit(std::uint64_t w, std::uint64_t r) {
  for (std::uint64_t i = 1; i < r; ++i) w &= w - 1;
  return static_cast<unsigned>(std::countr_zero(w));
}

// Keys of groups g0..g1 (eight keys each, from key 8 g0) of width W within `bound`, and above
// the key before them where no block starts. REQUIRES: every group's bytes plus 8 within the
// data. A constant width makes every key's byte and shift constants of its place in the group.
template <unsigned W>
[[gnu::noinline]] std::uint64_t check_key_groups(const unsigned char* bytes, const std::uint64_t* words,
                                                 std::uint64_t g0, std::uint64_t g1, std::uint64_t bound,
                                                 std::uint64_t& prev) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << W) - 1;
  std::uint64_t bad = 0;
  std::uint64_t p = prev;
  for (std::uint64_t g = g0; g < g1; ++g) {
    const unsigned char* base = bytes + g * W;
    const std::uint64_t i = 8 * g;
    const std::uint64_t cont = words[i >> 6] >> (i & 63);  // the group's 8 bits share a word
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; ++j) {
      std::uint64_t x;
      std::memcpy(&x, base + ((j * W) >> 3), 8);
      const std::uint64_t v = (x >> ((j * W) & 7)) & kMask;
      bad |= static_cast<std::uint64_t>(v >= bound) | ((cont >> j) & static_cast<std::uint64_t>(v <= p));
      p = v;
    }
  }
  prev = p;
  return bad;
}

using GroupCheck = std::uint64_t (*)(const unsigned char*, const std::uint64_t*, std::uint64_t, std::uint64_t,
                                     std::uint64_t, std::uint64_t&);

template <std::size_t... W>
constexpr std::array<GroupCheck, sizeof...(W)> group_checks(std::index_sequence<W...>) {
  return {&check_key_groups<static_cast<unsigned>(W + 1)>...};
}
constexpr auto kGroupChecks = group_checks(std::make_index_sequence<32>());

#if defined(__x86_64__)
// check_key_groups with eight keys to a vector: each key gathered from its 4 bytes, shifted and
// masked, then compared with the bound and with the key before it. REQUIRES: W <= 25 (a key and
// its shift within 32 bits) and bound >= 1.
template <unsigned W>
[[gnu::target("avx2"), gnu::noinline]] std::uint64_t check_key_groups_avx2(const unsigned char* bytes,
                                                                          const std::uint64_t* words,
                                                                          std::uint64_t g0, std::uint64_t g1,
                                                                          std::uint64_t bound, std::uint64_t& prev) {
  static_assert(W >= 1 && W <= 25);
  const __m256i offsets = _mm256_setr_epi32(0, W >> 3, (2 * W) >> 3, (3 * W) >> 3, (4 * W) >> 3, (5 * W) >> 3,
                                            (6 * W) >> 3, (7 * W) >> 3);
  const __m256i shifts = _mm256_setr_epi32(0, W & 7, (2 * W) & 7, (3 * W) & 7, (4 * W) & 7, (5 * W) & 7,
                                           (6 * W) & 7, (7 * W) & 7);
  const __m256i mask = _mm256_set1_epi32(static_cast<int>((std::uint32_t{1} << W) - 1));
  // Keys stay below 2^25, so a bound past 2^26 is never reached: v >= bound is v > bound - 1
  // in signed lanes.
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(std::min<std::uint64_t>(bound, 1u << 26) - 1));
  const __m256i bit_of = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i one_back = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  const __m256i lane7 = _mm256_set1_epi32(7);
  __m256i bad = _mm256_setzero_si256();
  __m256i last = _mm256_set1_epi32(static_cast<int>(prev));  // a key, below 2^25
  __m256i v = last;
  for (std::uint64_t g = g0; g < g1; ++g) {
    v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bytes + g * W), offsets, 1);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask);
    const std::uint64_t i = 8 * g;
    const auto cont = static_cast<int>((words[i >> 6] >> (i & 63)) & 0xff);
    const __m256i continues = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(cont), bit_of), bit_of);
    const __m256i before = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v, one_back), last, 1);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(v, limit));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_cmpgt_epi32(v, before), continues));
    last = _mm256_permutevar8x32_epi32(v, lane7);
  }
  if (g1 > g0) prev = static_cast<std::uint32_t>(_mm256_extract_epi32(v, 7));
  return _mm256_testz_si256(bad, bad) ? 0 : 1;
}

template <std::size_t... W>
constexpr std::array<GroupCheck, sizeof...(W)> group_checks_avx2(std::index_sequence<W...>) {
  return {&check_key_groups_avx2<static_cast<unsigned>(W + 1)>...};
}
constexpr auto kGroupChecksAvx2 = group_checks_avx2(std::make_index_sequence<25>());

const bool g_has_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The group check for keys of `width` under `bound`.
GroupCheck group_check(std::uint64_t width, std::uint64_t bound) {
#if defined(__x86_64__)
  if (g_has_avx2 && width <= kGroupChecksAvx2.size() && bound >= 1) return kGroupChecksAvx2[width - 1];
#endif
  return kGroupChecks[width - 1];
}

// check_trie_plain's verdicts, word by word: zeros are counted a word at a time and located
// only where a sample, the end of level 0 or of level 1 falls; keys are read eight at a time at
// the width's own constant offsets.
std::expected<std::uint64_t, Reject> check_trie_fast(const StoredTrie& t, int order, const Bounds& bounds) {
  const std::string where = std::string("trie ") + kOrders[static_cast<std::size_t>(order)].name + ": ";
  if (std::optional<std::string_view> why = trie_sizes_fault(t)) return damaged(where + std::string(*why));

  // Zeros are numbered from 1. Events: the next sampled zero (512 s + 1), zero 2 (the end of
  // level 0) and then zero level0_end + 2 (the end of level 1).
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const std::uint64_t* words = t.words.data();
  const std::size_t word_count = t.words.size();
  std::uint64_t count = 0;
  std::uint64_t level0_end = 0;
  std::uint64_t level1_end = 0;
  std::uint64_t level1_zero = kNone;
  bool level0_known = false;
  std::size_t sample = 0;
  std::uint64_t next_sample = 1;
  std::uint64_t next_event = 1;
  std::size_t last_word = 0;
  for (std::size_t w = 0; w < word_count; ++w) {
    const std::uint64_t inv = ~words[w];
    const std::uint64_t after = count + static_cast<std::uint64_t>(std::popcount(inv));
    last_word = after != count ? w : last_word;
    if (after >= next_event) [[unlikely]] {
      while (next_event <= after) {
        const std::uint64_t target = next_event;
        const std::uint64_t pos = 64 * w + nth_set_bit(inv, target - count);
        if (target == next_sample) {
          if (sample >= t.samples.size() || t.samples[sample] != pos) return damaged(where + "select samples");
          ++sample;
          next_sample += SelectBitVec::kSampleRate;
        }
        if (!level0_known && target == 2) {
          level0_end = pos;
          level0_known = true;
          level1_zero = pos + 2;
        } else if (level0_known && target == level1_zero) {
          level1_end = pos;
          level1_zero = kNone;
        }
        next_event = std::min(next_sample, level0_known ? level1_zero : std::uint64_t{2});
      }
    }
    count = after;
  }
  const std::uint64_t last =
      count == 0 ? 0 : 64 * last_word + 63 - static_cast<std::uint64_t>(std::countl_zero(~words[last_word]));
  if (std::optional<std::string_view> why = trie_zeros_fault(t, count, sample, level1_end, last)) {
    return damaged(where + std::string(*why));
  }
  if (t.value_count == 0) return 0;

  const auto& cols = kOrders[static_cast<std::size_t>(order)].columns;
  const std::uint64_t level_end[3] = {level0_end, t.leaf_base, t.value_count};
  const PackedView view{t.data, static_cast<std::uint32_t>(t.width)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(t.data.data());
  const std::uint64_t byte_len = t.data.size() * 8;
  const std::uint64_t width = t.width;
  // Groups whose every load stays within the data: group g reads bytes g W up to
  // g W + (7 W) / 8 + 8.
  const std::uint64_t reach = (7 * width) / 8 + 8;
  const std::uint64_t safe_groups = byte_len >= reach ? (byte_len - reach) / width + 1 : 0;
  std::uint64_t bad = 0;
  std::uint64_t prev = 0;
  std::uint64_t i = 0;
  const auto one = [&](std::uint64_t at) {
    const std::uint64_t v = view.get(at);
    const std::uint64_t continues = (words[at >> 6] >> (at & 63)) & 1;
    return std::pair{v, continues};
  };
  for (int level = 0; level < 3; ++level) {
    const std::uint64_t bound = bounds.of(cols[static_cast<std::size_t>(level)]);
    const std::uint64_t end = level_end[level];
    const auto plain_to = [&](std::uint64_t stop) {
      for (; i < stop; ++i) {
        const auto [v, continues] = one(i);
        bad |= static_cast<std::uint64_t>(v >= bound) | (continues & static_cast<std::uint64_t>(v <= prev));
        prev = v;
      }
    };
    plain_to(std::min(end, (i + 7) / 8 * 8));
    const std::uint64_t g_end = std::min(end / 8, safe_groups);
    if (i < end && i / 8 < g_end) {
      bad |= group_check(width, bound)(bytes, words, i / 8, g_end, bound, prev);
      i = 8 * g_end;
    }
    plain_to(end);
  }
  if (bad != 0) return damaged(where + "keys out of range or not ascending");
  return level0_end;
}

std::expected<std::uint64_t, Reject> check_trie(const StoredTrie& t, int order, const Bounds& bounds, bool fast) {
  return fast ? check_trie_fast(t, order, bounds) : check_trie_plain(t, order, bounds);
}

// The edge-id checks of read_compact's plain road with the same verdicts, in loops without
// exits. REQUIRES: offsets run from 0 to eids.size().
std::optional<std::string> check_edge_ids_fast(std::span<const std::uint32_t> offsets,
                                               std::span<const std::uint32_t> eids, const Bounds& bounds) {
  // Strictly ascending up to the last, which is the table's length: every leaf lies within it.
  std::uint32_t descends = 0;
  for (std::size_t i = 1; i < offsets.size(); ++i) descends |= static_cast<std::uint32_t>(offsets[i] <= offsets[i - 1]);
  if (descends != 0) return "edge-id table offsets";
  // One more offset than ids, strictly ascending from 0 to their count: offset i is i, every
  // leaf holds one id and there is no order within a leaf to check.
  if (offsets.size() != eids.size() + 1) {
    for (std::size_t i = 1; i < offsets.size(); ++i) {
      std::uint32_t out_of_order = 0;
      for (std::uint32_t j = offsets[i - 1] + 1; j < offsets[i]; ++j) {
        out_of_order |= static_cast<std::uint32_t>(eids[j] <= eids[j - 1]);
      }
      if (out_of_order != 0) return "edge ids not ascending";
    }
  }
  std::uint32_t top = 0;
  for (std::uint32_t e : eids) top = std::max(top, e);
  if (!eids.empty() && top >= bounds.edge) return "edge id out of range";
  return std::nullopt;
}

// The compact body from `r`'s position: raw_len, the edge-id table, then the tries of the
// first `stored` orderings (6, or 3 for the any-direction section, whose OPS, OSP and PSO tries
// are its SPO, SOP and POS tries: the union of tuples and reversals reads the same both ways).
std::expected<CompactTripleIndex, Reject> read_compact(Reader& r, const Bounds& bounds, int stored_count,
                                                     bool fast) {
  auto raw_len = r.u64("raw_len");
  if (!raw_len) return std::unexpected(raw_len.error());
  auto offsets = r.array<std::uint32_t>(std::uint64_t{1} << 62, "leaf_offsets");
  if (!offsets) return std::unexpected(offsets.error());
  r.skip_fill();
  auto eids = r.array<std::uint32_t>(std::uint64_t{1} << 62, "leaf_eids");
  if (!eids) return std::unexpected(eids.error());
  r.skip_fill();
  std::array<StoredTrie, 6> stored;
  for (int k = 0; k < stored_count; ++k) {
    auto read = read_trie(r);
    if (!read) return std::unexpected(read.error());
    stored[static_cast<std::size_t>(k)] = std::move(*read);
  }

  // The checks read every byte of a sidecar that may hold millions of edges, inside the first
  // statement that walks them: Ctrl-C is looked at between them.
  std::array<std::uint64_t, 6> level0{};
  for (int k = 0; k < stored_count; ++k) {
    util::interrupt_check();
    auto l0 = check_trie(stored[static_cast<std::size_t>(k)], k, bounds, fast);
    if (!l0) return std::unexpected(l0.error());
    level0[static_cast<std::size_t>(k)] = *l0;
  }
  // The mirrored tries: the same checks pass, read with S and O exchanged (both node ids).
  constexpr std::array<int, 6> kMirror = {5, 4, 3, 2, 1, 0};
  for (int k = stored_count; k < 6; ++k) {
    const auto m = static_cast<std::size_t>(kMirror[static_cast<std::size_t>(k)]);
    stored[static_cast<std::size_t>(k)] = stored[m];
    level0[static_cast<std::size_t>(k)] = level0[m];
  }
  // The two tries of a pair lead with the same column: the iterators share their level 0.
  for (int k = 0; k < 6; k += 2) {
    const StoredTrie& a = stored[static_cast<std::size_t>(k)];
    const StoredTrie& b = stored[static_cast<std::size_t>(k + 1)];
    bool same = level0[static_cast<std::size_t>(k)] == level0[static_cast<std::size_t>(k + 1)];
    if (same && a.data.data() != b.data.data()) {
      const PackedView va{a.data, static_cast<std::uint32_t>(a.width)};
      const PackedView vb{b.data, static_cast<std::uint32_t>(b.width)};
      for (std::uint64_t i = 0; same && i < level0[static_cast<std::size_t>(k)]; ++i) same = va.get(i) == vb.get(i);
    }
    if (!same) return damaged("tries of one pair differ in their first level");
  }
  // Edge ids: one leaf per level-2 key of the SPO trie, none empty, every id a stored edge.
  util::interrupt_check();
  const StoredTrie& spo = stored[0];
  if (offsets->size() != spo.value_count - spo.leaf_base + 1 || offsets->front() != 0 ||
      offsets->back() != eids->size() || *raw_len != eids->size()) {
    return damaged("edge-id table does not match the leaves");
  }
  if (fast) {
    if (auto bad = check_edge_ids_fast(offsets->span(), eids->span(), bounds)) return damaged(std::move(*bad));
  } else {
    // Strictly ascending up to the last, which is the table's length: every leaf lies within it.
    for (std::size_t i = 1; i < offsets->size(); ++i) {
      if ((*offsets)[i] <= (*offsets)[i - 1]) return damaged("edge-id table offsets");
    }
    for (std::size_t i = 1; i < offsets->size(); ++i) {
      for (std::uint32_t j = (*offsets)[i - 1] + 1; j < (*offsets)[i]; ++j) {
        if ((*eids)[j] <= (*eids)[j - 1]) return damaged("edge ids not ascending");
      }
    }
    for (std::uint32_t e : *eids) {
      if (e >= bounds.edge) return damaged("edge id out of range");
    }
  }

  std::array<CompactTrie, 6> tries;
  for (int k = 0; k < 6; ++k) {
    if (k >= stored_count) {
      tries[static_cast<std::size_t>(k)] = tries[static_cast<std::size_t>(kMirror[static_cast<std::size_t>(k)])];
      continue;
    }
    StoredTrie& t = stored[static_cast<std::size_t>(k)];
    SelectBitVec bits = SelectBitVec::from_parts(std::move(t.words), t.bit_len, std::move(t.samples), t.zeros);
    IntSeq values = IntSeq::from_parts(static_cast<std::uint32_t>(t.width), t.value_count, std::move(t.data));
    tries[static_cast<std::size_t>(k)] = CompactTrie::from_parts(std::move(bits), std::move(values), t.leaf_base);
  }
  return CompactTripleIndex::from_parts(std::move(tries), std::move(*offsets), std::move(*eids), *raw_len);
}

std::expected<TripleIndex, Reject> decode_compact(Reader& r, std::vector<std::string> labels, const Bounds& bounds,
                                                  bool fast) {
  auto compact = read_compact(r, bounds, 6, fast);
  if (!compact) return std::unexpected(std::move(compact.error()));
  auto repr = std::make_shared<const IndexRepr>(std::in_place_type<CompactTripleIndex>, std::move(*compact));
  return TripleIndex::from_parts(std::move(repr), std::move(labels));
}

std::expected<TripleIndex, Reject> decode_arrays(Reader& r, std::vector<std::string> labels, const Bounds& bounds) {
  TupleArrays arrays;
  for (int k = 0; k < 6; ++k) {
    auto count = r.u64("ordering length");
    if (!count) return std::unexpected(count.error());
    if (*count >= (std::uint64_t{1} << 60) || *count > r.remaining() / sizeof(Tuple)) {
      return Reader::truncated("ordering");
    }
    auto body = r.take(*count * sizeof(Tuple), "ordering");
    if (!body) return std::unexpected(body.error());
    arrays[static_cast<std::size_t>(k)] = copy_out<Tuple>(*body);
    r.skip_fill();
  }
  const std::size_t n = arrays[0].size();
  for (int k = 0; k < 6; ++k) {
    const std::vector<Tuple>& v = arrays[static_cast<std::size_t>(k)];
    const std::string where = std::string("ordering ") + kOrders[static_cast<std::size_t>(k)].name + ": ";
    if (v.size() != n) return damaged(where + "tuple count differs");
    const auto& cols = kOrders[static_cast<std::size_t>(k)].columns;
    const std::uint64_t b0 = bounds.of(cols[0]), b1 = bounds.of(cols[1]), b2 = bounds.of(cols[2]);
    for (std::size_t i = 0; i < n; ++i) {
      const Tuple& t = v[i];
      if (t.c[0] >= b0 || t.c[1] >= b1 || t.c[2] >= b2 || t.c[3] >= bounds.edge) {
        return damaged(where + "id out of range");
      }
      if (i > 0 && t < v[i - 1]) return damaged(where + "tuples not sorted");
    }
  }
  auto repr = std::make_shared<const IndexRepr>(std::in_place_type<TupleArrays>, std::move(arrays));
  return TripleIndex::from_parts(std::move(repr), std::move(labels));
}

const char* repr_name(std::uint64_t compact) { return compact == 1 ? "compact" : "array"; }

std::string dec(std::uint64_t v) { return std::to_string(v); }

// "0x" and lower-case hexadecimal digits.
std::string hex(std::uint64_t v) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return "0x" + std::string(buf, r.ptr);
}

}  // namespace

std::string Reject::text() const {
  switch (kind) {
    case Kind::NoSidecar: return "no sidecar";
    case Kind::TooShort: return "sidecar is shorter than its header";
    case Kind::BadMagic: return "not an LTJ sidecar";
    case Kind::Version: return "sidecar version " + dec(a) + " is not " + dec(kVersion);
    case Kind::WordSize: return "sidecar was written on a " + dec(a) + "-bit build";
    case Kind::Endianness: return "sidecar was written with the other endianness";
    case Kind::Fingerprint: return "graph changed (fingerprint " + hex(b) + ", expected " + hex(a) + ")";
    case Kind::Repr: return std::string("sidecar holds the ") + repr_name(b) + " index, this session wants " + repr_name(a);
    case Kind::Truncated: return "sidecar ends inside " + what;
    case Kind::Io: return what;
    case Kind::Damaged: return "sidecar is damaged: " + what;
  }
  return what;
}

std::string path_for(std::string_view db_path) { return std::string(db_path) + ".ltj"; }

std::uint64_t fingerprint(const model::SidecarKey& key) {
  std::uint64_t v = kFingerprintStart;
  for (std::uint64_t w : {key.graph_id, key.node_count, key.edge_count}) {
    v ^= w;
    v *= kFingerprintMultiplier;
  }
  return v;
}

std::vector<std::uint8_t> encode(const TripleIndex& index, const model::SidecarKey& key, const TripleIndex* variant) {
  // The variant is written only beside a compact index, and only in the compact form.
  if (variant != nullptr && (!index.is_compact() || !variant->is_compact())) variant = nullptr;
  Writer w(encoded_size(index, variant));
  w.raw(kMagic, sizeof kMagic);
  w.u32(kVersion);
  w.u32(kWordBits);
  w.u64(kMark);
  w.u64(fingerprint(key));
  const std::uint8_t repr = index.is_compact() ? 1 : 0;
  w.raw(&repr, 1);
  w.zeros(7);

  w.u64(index.labels().size());
  for (const std::string& l : index.labels()) {
    w.u64(l.size());
    w.raw(l.data(), l.size());
    w.fill();
  }

  if (!index.is_compact()) {
    for (const std::vector<Tuple>& v : index.arrays()) {
      w.u64(v.size());
      w.raw(v.data(), v.size() * sizeof(Tuple));
    }
    return w.take();
  }
  write_compact(w, index.compact(), 6);
  if (variant != nullptr) {
    w.raw(kVariantMagic, sizeof kVariantMagic);
    write_compact(w, variant->compact(), 3);
  }
  return w.take();
}

std::expected<void, IoError> write_to_path(const TripleIndex& index, const std::string& sidecar_path,
                                           const model::SidecarKey& key, const util::Switches& switches,
                                           const TripleIndex* variant) {
  const std::vector<std::uint8_t> bytes = encode(index, key, variant);
  // Unnamed while it is written and named only when complete, as a save writes its file: a
  // process killed meanwhile leaves nothing behind (where the file system refuses unnamed
  // files, a temporary under a unique name, which such a process may leave).
  auto file = store::ReplacementFile::create(sidecar_path, switches);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = file->fd();
  // Written in pieces with Ctrl-C looked at between them; each piece starts out for the disk
  // at once, so that the sync (which cannot be interrupted) waits for the last ones only.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  std::size_t done = 0;
  while (done < bytes.size()) {
    util::interrupt_check();
    const ssize_t n = ::write(fd, bytes.data() + done, std::min(kPiece, bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    ::sync_file_range(fd, static_cast<off_t>(done), n, SYNC_FILE_RANGE_WRITE);
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // The last moment Ctrl-C stops the build: past it, the sidecar is in place.
  util::interrupt_check();
  return file->install(sidecar_path);
}

std::expected<void, IoError> write_for(const TripleIndex& index, const model::SidecarKey& key,
                                       const util::Switches& switches, const TripleIndex* variant) {
  return write_to_path(index, path_for(key.path), key, switches, variant);
}

namespace {

// The checks of the 40-byte header, in order; nothing when it fits the key and the wanted
// representation.
std::optional<Reject> check_header(std::span<const std::uint8_t> bytes, const model::SidecarKey& key,
                                   bool want_compact) {
  using K = Reject::Kind;
  if (bytes.size() < kHeaderSize) return Reject{K::TooShort, 0, 0, {}};
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return Reject{K::BadMagic, 0, 0, {}};
  std::uint32_t version, word_bits;
  std::uint64_t mark, stored_fp;
  std::memcpy(&version, bytes.data() + 8, 4);
  std::memcpy(&word_bits, bytes.data() + 12, 4);
  std::memcpy(&mark, bytes.data() + 16, 8);
  std::memcpy(&stored_fp, bytes.data() + 24, 8);
  const std::uint8_t stored_repr = bytes[32];
  if (version != kVersion) return Reject{K::Version, version, 0, {}};
  if (word_bits != kWordBits) return Reject{K::WordSize, word_bits, 0, {}};
  if (mark != kMark) return Reject{K::Endianness, 0, 0, {}};
  const std::uint64_t expected_fp = fingerprint(key);
  if (stored_fp != expected_fp) return Reject{K::Fingerprint, expected_fp, stored_fp, {}};
  const std::uint8_t wanted = want_compact ? 1 : 0;
  if (stored_repr > 1) return Reject{K::Damaged, 0, 0, "unknown representation " + std::to_string(stored_repr)};
  if (stored_repr != wanted) return Reject{K::Repr, wanted, stored_repr, {}};
  return std::nullopt;
}

std::expected<TripleIndex, Reject> decode_with(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> keeper,
                                               const model::SidecarKey& key, bool want_compact, ReadRoads roads) {
  if (std::optional<Reject> header = check_header(bytes, key, want_compact)) return std::unexpected(std::move(*header));
  Reader r(bytes, keeper);
  r.seek(kHeaderSize);
  auto label_count = r.u64("label count");
  if (!label_count) return std::unexpected(label_count.error());
  std::vector<std::string> labels;
  // Each label takes at least its 8-byte length: a count the file cannot hold reserves nothing
  // beyond what the bytes allow and ends in "label length".
  labels.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*label_count, r.remaining() / 8)));
  for (std::uint64_t i = 0; i < *label_count; ++i) {
    auto len = r.u64("label length");
    if (!len) return std::unexpected(len.error());
    auto name = r.take(*len, "label");
    if (!name) return std::unexpected(name.error());
    labels.push_back(util::to_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(name->data()), name->size())));
    r.skip_fill();
  }

  const Bounds bounds{key.node_count, labels.size(), key.edge_count};
  if (!want_compact) return decode_arrays(r, std::move(labels), bounds);
  auto index = decode_compact(r, std::move(labels), bounds, roads.fast_checks);
  // The any-direction section after the body is checked when it is first wanted; only bytes
  // that stay where they are (a keeper holds them) are kept for it.
  if (index && keeper != nullptr && r.remaining() >= sizeof kVariantMagic &&
      roads.variant) {
    const std::span<const std::uint8_t> rest = bytes.subspan(bytes.size() - r.remaining());
    if (std::memcmp(rest.data(), kVariantMagic, sizeof kVariantMagic) == 0) {
      index->set_stored_variant(std::make_shared<const StoredVariant>(
          StoredVariant{rest, keeper, key.node_count, key.edge_count, nullptr}));
    }
  }
  return index;
}

// The whole file held by a buffer of its own (where it cannot be mapped).
struct Buffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

}  // namespace

ReadRoads ReadRoads::of(const util::Switches& switches) {
  return ReadRoads{.fast_checks = !switches.on(util::Switch::DisableLtjFastChecks),
                   .mapped = !switches.on(util::Switch::DisableLtjMap),
                   .variant = !switches.on(util::Switch::DisableAnydirSidecar)};
}

std::expected<TripleIndex, Reject> decode(std::span<const std::uint8_t> bytes, const model::SidecarKey& key,
                                          bool want_compact, ReadRoads roads) {
  return decode_with(bytes, nullptr, key, want_compact, roads);
}

std::expected<TripleIndex, Reject> decode_in_place(std::span<const std::uint8_t> bytes,
                                                   std::shared_ptr<const void> keeper, const model::SidecarKey& key,
                                                   bool want_compact, ReadRoads roads) {
  return decode_with(bytes, std::move(keeper), key, want_compact, roads);
}

std::expected<TripleIndex, Reject> read_for(const model::SidecarKey& key, bool want_compact, ReadRoads roads) {
  const std::string path = path_for(key.path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Reject{Reject::Kind::NoSidecar, 0, 0, {}});
  auto io = [](int err) { return std::unexpected(Reject{Reject::Kind::Io, 0, 0, IoError::from_errno(err).message}); };
  // Non-blocking: a FIFO put in the file's place is not waited on, and is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return io(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return io(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Reject{Reject::Kind::Io, 0, 0, "sidecar is not a regular file"});
  const auto size = static_cast<std::size_t>(st.st_size);
  // The header first: a file of another graph, however large, is refused without reading it.
  std::uint8_t header[kHeaderSize];
  const ssize_t got = ::pread(fd, header, kHeaderSize, 0);
  if (got < 0) return io(errno);
  if (std::optional<Reject> bad = check_header(std::span(header, static_cast<std::size_t>(got)), key, want_compact)) {
    return std::unexpected(std::move(*bad));
  }
  // Mapped, the arrays are read where they lie: loading costs the checks only. The sidecar is
  // only ever replaced by a rename, so the mapped file keeps its size while it is in use.
  if (size >= kHeaderSize && roads.mapped) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      auto mapping = std::make_shared<const util::FileMapping>(p, size);
      // A file that shrank since the fstat is not read past its end: such pages are not there.
      struct stat now {};
      if (::fstat(fd, &now) == 0 && now.st_size == st.st_size) {
        return decode_in_place(mapping->bytes(), mapping, key, want_compact, roads);
      }
    }
  }
  // Filled by the reads, so not zeroed first.
  auto buffer = std::make_shared<Buffer>();
  try {
    buffer->data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Reject{Reject::Kind::Io, 0, 0, "sidecar too large to load"});
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer->data.get() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io(errno);
    }
    if (n == 0) break;  // shrunk since the fstat: decode what is there
    done += static_cast<std::size_t>(n);
  }
  buffer->size = done;
  const std::span<const std::uint8_t> bytes(buffer->data.get(), done);
  return decode_in_place(bytes, std::shared_ptr<const void>(buffer, buffer.get()), key, want_compact, roads);
}

std::expected<TripleIndex, Reject> decode_variant(const TripleIndex& main, ReadRoads roads) {
  const std::shared_ptr<const StoredVariant>& v = main.stored_variant();
  if (v == nullptr) return std::unexpected(Reject{Reject::Kind::NoSidecar, 0, 0, {}});
  if (v->repr != nullptr) return TripleIndex::any_direction_over(v->repr, main);
  Reader r(v->bytes, v->keeper);
  r.seek(sizeof kVariantMagic);
  // The section's label ids are the file's, which the loaded index's labels begin with.
  const Bounds bounds{v->node_bound, main.labels().size(), v->edge_bound};
  auto compact = read_compact(r, bounds, 3, roads.fast_checks);
  if (!compact) return std::unexpected(std::move(compact.error()));
  return TripleIndex::any_direction_over(
      std::make_shared<const IndexRepr>(std::in_place_type<CompactTripleIndex>, std::move(*compact)), main);
}

std::expected<void, IoError> remove_for(std::string_view db_path) {
  const std::string path = path_for(db_path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace torvel::runtime::ltj::persist
