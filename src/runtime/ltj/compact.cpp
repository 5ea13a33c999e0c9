#include "runtime/ltj/compact.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "runtime/ltj/radix_sort.h"
#include "util/error.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"

namespace torvel::runtime::ltj {

namespace {

std::atomic<std::uint64_t> g_succ_table_nanos{0};

constexpr const char* kTooLarge = "bitvector too large";

// Position (0..63) of the r-th set bit of `w`, r counted from 1. REQUIRES: popcount(w) >= r.
[[gnu::always_inline]] inline unsigned select_in_word(std::uint64_t w, unsigned r) {
  // Skip whole bytes first, then bits.
  unsigned base = 0;
  for (;;) {
    const unsigned c = static_cast<unsigned>(__builtin_popcountll(w & 0xff));
    if (c >= r) break;
    r -= c;
    w >>= 8;
    base += 8;
  }
  for (unsigned i = 1; i < r; ++i) w &= w - 1;
  return base + static_cast<unsigned>(std::countr_zero(w));
}

constexpr std::uint64_t kRankBlockBits = 512;
constexpr std::uint64_t kRankBlockWords = kRankBlockBits / 64;

// select0 over the words, their block ranks and the sampled positions (see SelectBitVec).
// Written once and compiled twice: the processors that count bits in one instruction get
// their own copy, chosen when the library loads.
[[gnu::always_inline]] inline std::uint64_t select0_in(std::span<const std::uint64_t> words,
                                                       std::span<const std::uint32_t> ranks,
                                                       std::span<const std::uint32_t> samples, std::uint64_t zeros,
                                                       std::uint64_t len, std::uint64_t k) {
  if (k == 0 || k > zeros) return len;
  const std::uint64_t sample = (k - 1) / SelectBitVec::kSampleRate;
  if (sample >= samples.size()) return len;
  const std::uint64_t s = samples[sample];
  if ((k - 1) % SelectBitVec::kSampleRate == 0) return s;
  // The zero lies in the first block whose successor starts with k zeros or more before it;
  // it is at or after the sample's block and before the next sample's.
  std::uint64_t lo = s / kRankBlockBits;
  if (lo + 1 >= ranks.size()) return len;
  std::uint64_t hi = sample + 1 < samples.size() ? samples[sample + 1] / kRankBlockBits + 1 : ranks.size() - 1;
  if (hi >= ranks.size()) hi = ranks.size() - 1;
  while (lo + 1 < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (ranks[mid] < k) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (ranks[lo] >= k) return len;  // samples that disagree with the words
  std::uint64_t r = k - ranks[lo];
  for (std::uint64_t w = lo * kRankBlockWords; w < words.size(); ++w) {
    const std::uint64_t inv = ~words[w];
    const std::uint64_t c = static_cast<std::uint64_t>(__builtin_popcountll(inv));
    if (c >= r) return std::min(len, 64 * w + select_in_word(inv, static_cast<unsigned>(r)));
    r -= c;
  }
  return len;
}

std::uint64_t select0_portable(std::span<const std::uint64_t> words, std::span<const std::uint32_t> ranks,
                               std::span<const std::uint32_t> samples, std::uint64_t zeros, std::uint64_t len,
                               std::uint64_t k) {
  return select0_in(words, ranks, samples, zeros, len, k);
}

#if defined(__x86_64__)
[[gnu::target("popcnt")]] std::uint64_t select0_popcnt(std::span<const std::uint64_t> words,
                                                       std::span<const std::uint32_t> ranks,
                                                       std::span<const std::uint32_t> samples, std::uint64_t zeros,
                                                       std::uint64_t len, std::uint64_t k) {
  return select0_in(words, ranks, samples, zeros, len, k);
}

const bool g_has_popcnt = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
#endif

}  // namespace

std::uint64_t succ_table_nanos() { return g_succ_table_nanos.load(); }

SuccTables build_succ_tables(std::span<const std::uint64_t> words, std::uint64_t len) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t n = words.size();
  SuccTables out;
  out.succ16.assign(std::max<std::size_t>(1, n), 0);
  out.succ64.assign(std::max<std::size_t>(1, (n + 63) / 64), 0);
  std::uint64_t a = len;
  for (std::size_t g = n; g-- > 1;) {
    const std::uint64_t zeros = ~words[g];
    if (zeros != 0) a = 64 * static_cast<std::uint64_t>(g) + static_cast<std::uint64_t>(std::countr_zero(zeros));
    const std::uint64_t from = 64 * static_cast<std::uint64_t>(g - 1) + 63;
    out.succ16[g - 1] = static_cast<std::uint16_t>(std::min<std::uint64_t>(a - from, SelectBitVec::kSucc16Cap));
    if (g % 64 == 0) out.succ64[g / 64 - 1] = a;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  g_succ_table_nanos.fetch_add(static_cast<std::uint64_t>(ns.count()));
  return out;
}

// ---- SelectBitVec ----

std::expected<SelectBitVec, std::string> SelectBitVec::from_zero_positions(std::uint64_t len,
                                                                           std::span<const std::uint32_t> positions,
                                                                           std::uint64_t max_bits) {
  if (len > max_bits || len > kMaxBits) return std::unexpected(std::string(kTooLarge));
  SelectBitVec v;
  v.len_ = len;
  std::vector<std::uint64_t> words;
  util::reserve_huge(words, (len + 63) / 64);
  words.assign((len + 63) / 64, ~std::uint64_t{0});
  for (std::uint32_t p : positions) {
    if (p >= len) util::unreachable("zero position past the end of the bit vector");
    words[p >> 6] &= ~(std::uint64_t{1} << (p & 63));
  }
  v.words_ = std::move(words);
  v.zeros_ = positions.size();
  std::vector<std::uint32_t> samples;
  samples.reserve((positions.size() + kSampleRate - 1) / kSampleRate);
  for (std::size_t i = 0; i < positions.size(); i += kSampleRate) samples.push_back(positions[i]);
  v.samples_ = std::move(samples);
  v.finish_tables();
  return v;
}

SelectBitVec SelectBitVec::from_parts(util::Slab<std::uint64_t> words, std::uint64_t len,
                                      util::Slab<std::uint32_t> samples, std::uint64_t zeros) {
  SelectBitVec v;
  v.words_ = std::move(words);
  v.len_ = len;
  v.samples_ = std::move(samples);
  v.zeros_ = zeros;
  v.finish_tables();
  return v;
}

void SelectBitVec::finish_tables() {
  SuccTables t = build_succ_tables(words_, len_);
  succ16_ = std::move(t.succ16);
  succ64_ = std::move(t.succ64);
  // Zeros counted over whole words; bits at and past len are 1, so they add none.
  const std::size_t blocks = (words_.size() + kRankBlockWords - 1) / kRankBlockWords;
  ranks_.assign(blocks + 1, 0);
  std::uint64_t count = 0;
  for (std::size_t w = 0; w < words_.size(); ++w) {
    if (w % kRankBlockWords == 0) ranks_[w / kRankBlockWords] = static_cast<std::uint32_t>(count);
    count += static_cast<std::uint64_t>(std::popcount(~words_[w]));
  }
  ranks_[blocks] = static_cast<std::uint32_t>(count);
}

std::uint64_t SelectBitVec::select0(std::uint64_t k) const {
  // Zeros past the last block rank (a decoded vector whose counts disagree) are not there.
  if (ranks_.empty() || k > ranks_.back()) return len_;
#if defined(__x86_64__)
  if (g_has_popcnt) return select0_popcnt(words_, ranks_, samples_, zeros_, len_, k);
#endif
  return select0_portable(words_, ranks_, samples_, zeros_, len_, k);
}

std::uint64_t SelectBitVec::next_zero(std::uint64_t x) const {
  if (x >= len_) return len_;
  const std::uint64_t w = x >> 6;
  if (w >= words_.size()) return len_;
  const std::uint64_t inv = ~words_[w] & (~std::uint64_t{0} << (x & 63));
  if (inv != 0) return std::min(len_, 64 * w + static_cast<std::uint64_t>(std::countr_zero(inv)));
  if (w + 1 >= words_.size() || w >= succ16_.size()) return len_;
  const std::uint16_t m = succ16_[w];
  std::uint64_t at;
  if (m < kSucc16Cap) {
    at = (x | 63) + m;
  } else {
    const std::uint64_t j = x >> 12;
    if (j >= succ64_.size()) return len_;
    at = succ64_[j];
  }
  return std::min(at, len_);
}

std::size_t SelectBitVec::bytes() const {
  return words_.size() * sizeof(std::uint64_t) + samples_.size() * sizeof(std::uint32_t) +
         succ16_.size() * sizeof(std::uint16_t) + succ64_.size() * sizeof(std::uint64_t) +
         ranks_.size() * sizeof(std::uint32_t);
}

// ---- IntSeq ----

IntSeq IntSeq::from_slice(std::span<const std::uint32_t> values) {
  const std::span<const std::uint32_t> parts[] = {values};
  return from_slices(parts);
}

IntSeq IntSeq::from_slices(std::span<const std::span<const std::uint32_t>> parts) {
  std::uint32_t max = 0;
  std::uint64_t len = 0;
  for (const auto& part : parts) {
    for (std::uint32_t v : part) max |= v;
    len += part.size();
  }
  IntSeq s;
  s.width_ = std::max(1u, static_cast<std::uint32_t>(std::bit_width(max)));
  s.len_ = len;
  s.mask_ = (std::uint64_t{1} << s.width_) - 1;
  std::vector<std::uint64_t> data;
  util::reserve_huge(data, (len * s.width_ + 63) / 64);
  data.assign((len * s.width_ + 63) / 64, 0);
  std::uint64_t offset = 0;
  for (const auto& part : parts) {
    for (std::uint32_t v : part) {
      const std::uint64_t w = offset >> 6;
      const unsigned b = static_cast<unsigned>(offset & 63);
      data[w] |= static_cast<std::uint64_t>(v) << b;
      if (b + s.width_ > 64) data[w + 1] |= static_cast<std::uint64_t>(v) >> (64 - b);
      offset += s.width_;
    }
  }
  s.data_ = std::move(data);
  return s;
}

IntSeq IntSeq::from_parts(std::uint32_t width, std::uint64_t len, util::Slab<std::uint64_t> data) {
  IntSeq s;
  s.width_ = width;
  s.len_ = len;
  s.mask_ = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  s.data_ = std::move(data);
  return s;
}

// ---- CompactTrie ----

// Takes sorted triples one at a time and lays out the three levels and their boundaries. One
// builder serves several tries in turn: its buffers keep their memory between them.
class TrieBuilder {
 public:
  // Empties the builder for a trie of at most `triples` distinct triples.
  void reset(std::size_t triples) {
    for (std::vector<std::uint32_t>* v : {&l0_, &l1_, &l2_, &l1_ends_, &l2_ends_}) {
      v->clear();
      if (v->capacity() < triples) util::reserve_huge(*v, triples);
    }
  }

  void push(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const bool new_a = l0_.empty() || a != last_a_;
    const bool new_b = new_a || b != last_b_;
    if (new_a) {
      if (!l0_.empty()) l1_ends_.push_back(static_cast<std::uint32_t>(l1_.size()));
      l0_.push_back(a);
    }
    if (new_b) {
      if (!l1_.empty()) l2_ends_.push_back(static_cast<std::uint32_t>(l2_.size()));
      l1_.push_back(b);
    }
    if (new_b || c != last_c_) l2_.push_back(c);
    last_a_ = a;
    last_b_ = b;
    last_c_ = c;
  }

  std::expected<CompactTrie, std::string> finish(std::uint64_t max_bits) {
    const std::uint64_t l0 = l0_.size();
    const std::uint64_t l1 = l1_.size();
    const std::uint64_t values = l0 + l1 + l2_.size();
    if (values + 1 > max_bits || values + 1 > SelectBitVec::kMaxBits) {
      return std::unexpected(std::string(kTooLarge));
    }
    if (!l0_.empty()) {
      l1_ends_.push_back(static_cast<std::uint32_t>(l1));
      l2_ends_.push_back(static_cast<std::uint32_t>(l2_.size()));
    }
    // Zero positions: 0, the end of level 0, then every block end, in place of the level-1 ends.
    std::vector<std::uint32_t>& zeros = l1_ends_;
    for (std::uint32_t& e : zeros) e = static_cast<std::uint32_t>(l0 + e);
    zeros.insert(zeros.begin(), {0u, static_cast<std::uint32_t>(l0)});
    if (l0 == 0) zeros.resize(1);
    for (std::uint32_t e : l2_ends_) zeros.push_back(static_cast<std::uint32_t>(l0 + l1 + e));
    auto bits = SelectBitVec::from_zero_positions(values + 1, zeros, max_bits);
    if (!bits) return std::unexpected(std::move(bits.error()));
    CompactTrie t;
    t.bits_ = std::move(*bits);
    const std::span<const std::uint32_t> parts[] = {l0_, l1_, l2_};
    t.values_ = IntSeq::from_slices(parts);
    t.leaf_base_ = l0 + l1;
    return t;
  }

 private:
  std::vector<std::uint32_t> l0_, l1_, l2_;
  std::vector<std::uint32_t> l1_ends_;  // end of each level-1 block, relative to level 1
  std::vector<std::uint32_t> l2_ends_;  // end of each level-2 block, relative to level 2
  std::uint32_t last_a_ = 0, last_b_ = 0, last_c_ = 0;
};

std::expected<CompactTrie, std::string> CompactTrie::from_sorted(std::span<const Triple> triples,
                                                                 std::uint64_t max_bits) {
  TrieBuilder b;
  b.reset(triples.size());
  for (const Triple& t : triples) b.push(t[0], t[1], t[2]);
  return b.finish(max_bits);
}

CompactTrie CompactTrie::from_parts(SelectBitVec bits, IntSeq values, std::uint64_t leaf_base) {
  CompactTrie t;
  t.bits_ = std::move(bits);
  t.values_ = std::move(values);
  t.leaf_base_ = leaf_base;
  return t;
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> CompactTrie::seek(std::uint64_t target, std::uint64_t lo,
                                                                         std::uint64_t hi) const {
  if (lo > hi || hi >= values_.size() || target > values_.get(hi)) return std::nullopt;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (values_.get(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::pair{values_.get(lo), lo};
}

// ---- CompactTripleIndex ----

namespace {

// Shifts that give 0 for a shift of the full width (a field of width 0 next to 64 bits).
std::uint64_t shl(std::uint64_t v, int s) { return s >= 64 ? 0 : v << s; }
std::uint64_t shr(std::uint64_t v, int s) { return s >= 64 ? 0 : v >> s; }

// Working memory shared by the tries of one build.
struct BuildBuffers {
  TrieBuilder trie;
  std::vector<std::uint64_t> keys, scratch_keys;
  std::vector<Tuple> sorted, scratch;
};

// Builds the trie of ordering `k` from the tuples in SPO order (edge ids aside, repeated
// triples are skipped where it is cheap; the trie collapses the rest).
std::expected<CompactTrie, std::string> trie_for_order(int k, std::span<const Tuple> spo, std::size_t distinct,
                                                       const std::array<int, 4>& widths, std::uint64_t max_bits,
                                                       BuildBuffers& buf) {
  const auto& cols = kOrders[static_cast<std::size_t>(k)].columns;
  const int f0 = static_cast<int>(cols[0]);
  const int f1 = static_cast<int>(cols[1]);
  const int f2 = static_cast<int>(cols[2]);
  const int w0 = widths[static_cast<std::size_t>(f0)];
  const int w1 = widths[static_cast<std::size_t>(f1)];
  const int w2 = widths[static_cast<std::size_t>(f2)];
  TrieBuilder& b = buf.trie;
  b.reset(distinct);
  if (w0 + w1 + w2 <= 64) {
    // Packed into one 64-bit key: half the bytes to move per sorting pass.
    std::vector<std::uint64_t>& keys = buf.keys;
    keys.clear();
    if (keys.capacity() < distinct) util::reserve_huge(keys, distinct);
    util::InterruptPoll poll;
    for (std::size_t i = 0; i < spo.size(); ++i) {
      poll();
      const Tuple& t = spo[i];
      if (i > 0 && t.c[0] == spo[i - 1].c[0] && t.c[1] == spo[i - 1].c[1] && t.c[2] == spo[i - 1].c[2]) continue;
      keys.push_back(shl(t.c[static_cast<std::size_t>(f0)], w1 + w2) | shl(t.c[static_cast<std::size_t>(f1)], w2) |
                     t.c[static_cast<std::size_t>(f2)]);
    }
    radix_sort_keys(keys, buf.scratch_keys, w0 + w1 + w2);
    const std::uint64_t m1 = (std::uint64_t{1} << w1) - 1;
    const std::uint64_t m2 = (std::uint64_t{1} << w2) - 1;
    util::interrupt_check();
    for (std::uint64_t key : keys) {
      b.push(static_cast<std::uint32_t>(shr(key, w1 + w2)), static_cast<std::uint32_t>(shr(key, w2) & m1),
             static_cast<std::uint32_t>(key & m2));
    }
  } else {
    const int fields[] = {f0, f1, f2};
    radix_sort_tuples(spo, buf.sorted, buf.scratch, fields, widths);
    util::interrupt_check();
    for (const Tuple& t : buf.sorted) {
      b.push(t.c[static_cast<std::size_t>(f0)], t.c[static_cast<std::size_t>(f1)], t.c[static_cast<std::size_t>(f2)]);
    }
  }
  util::interrupt_check();
  return b.finish(max_bits);
}

}  // namespace

std::expected<CompactTripleIndex, std::string> CompactTripleIndex::from_raw(std::vector<Tuple>& tuples,
                                                                            std::uint64_t max_bits) {
  // Offsets into the edge ids are 32-bit, like every position of a trie.
  if (tuples.size() > SelectBitVec::kMaxBits) return std::unexpected(std::string(kTooLarge));
  CompactTripleIndex out;
  out.raw_len_ = tuples.size();
  const std::array<int, 4> widths = field_widths(tuples);
  BuildBuffers buf;
  {
    // Tuples in edge order (as a build collects them) need no passes over the edge id.
    const int all[] = {0, 1, 2, 3};
    radix_sort_tuples_in_place(tuples, buf.scratch, std::span<const int>(all, sorted_by_edge(tuples) ? 3 : 4), widths);
  }
  // Edge ids in tuple order, a new leaf at every change of (s, p, o).
  const std::size_t n = tuples.size();
  std::vector<std::uint32_t> leaf_eids;
  std::vector<std::uint32_t> leaf_offsets;
  util::reserve_huge(leaf_eids, n);
  leaf_eids.resize(n);
  util::reserve_huge(leaf_offsets, n + 1);
  TrieBuilder& spo = buf.trie;
  spo.reset(n);
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < n; ++i) {
    poll();
    const Tuple& t = tuples[i];
    if (i == 0 || t.c[0] != tuples[i - 1].c[0] || t.c[1] != tuples[i - 1].c[1] || t.c[2] != tuples[i - 1].c[2]) {
      leaf_offsets.push_back(static_cast<std::uint32_t>(i));
      spo.push(t.c[0], t.c[1], t.c[2]);
    }
    leaf_eids[i] = t.c[3];
  }
  const std::size_t distinct = leaf_offsets.size();
  leaf_offsets.push_back(static_cast<std::uint32_t>(n));
  leaf_offsets.shrink_to_fit();
  out.leaf_eids_ = std::move(leaf_eids);
  out.leaf_offsets_ = std::move(leaf_offsets);
  util::interrupt_check();
  auto first = spo.finish(max_bits);
  if (!first) return std::unexpected(std::move(first.error()));
  out.tries_[0] = std::move(*first);
  for (int k = 1; k < 6; ++k) {
    util::interrupt_check();
    auto trie = trie_for_order(k, tuples, distinct, widths, max_bits, buf);
    if (!trie) return std::unexpected(std::move(trie.error()));
    out.tries_[static_cast<std::size_t>(k)] = std::move(*trie);
  }
  return out;
}

CompactTripleIndex CompactTripleIndex::from_parts(std::array<CompactTrie, 6> tries,
                                                  util::Slab<std::uint32_t> leaf_offsets,
                                                  util::Slab<std::uint32_t> leaf_eids, std::uint64_t raw_len) {
  CompactTripleIndex out;
  out.tries_ = std::move(tries);
  out.leaf_offsets_ = std::move(leaf_offsets);
  out.leaf_eids_ = std::move(leaf_eids);
  out.raw_len_ = raw_len;
  return out;
}

namespace {

constexpr const char* kBadLayout = "index layout";
constexpr std::uint32_t kAbsentPos = 0xFFFFFFFFu;

// The zero bits of a bit vector in ascending order, from a position on.
class ZeroScan {
 public:
  // Starts with the first zero after `after`.
  ZeroScan(const SelectBitVec& bits, std::uint64_t after)
      : words_(bits.words().data()), word_count_(bits.words().size()), len_(bits.len()) {
    const std::uint64_t from = after + 1;
    w_ = from >> 6;
    inv_ = w_ < word_count_ ? ~words_[w_] & (~std::uint64_t{0} << (from & 63)) : 0;
  }

  // The next zero, or len() once there is none.
  std::uint64_t next() {
    while (inv_ == 0) {
      if (++w_ >= word_count_) return len_;
      inv_ = ~words_[w_];
    }
    const std::uint64_t pos = 64 * w_ + static_cast<std::uint64_t>(std::countr_zero(inv_));
    inv_ &= inv_ - 1;
    return std::min(pos, len_);
  }

 private:
  const std::uint64_t* words_;
  std::size_t word_count_;
  std::uint64_t len_;
  std::size_t w_ = 0;
  std::uint64_t inv_ = 0;
};

}  // namespace

// A trie read level by level: starts[x] is where the child block of position x begins, for
// every position of levels 0 and 1, and starts[leaf_base] the end of the values. The child
// blocks of consecutive positions are consecutive, so one scan of the zero bits finds them all.
struct TrieLevels {
  const IntSeq* values = nullptr;
  std::vector<std::uint32_t> starts;
  std::uint64_t l0 = 0;         // keys of level 0
  std::uint64_t leaf_base = 0;  // first key of level 2

  // The child block of position x. REQUIRES: x < leaf_base.
  std::uint64_t first(std::uint64_t x) const { return starts[x]; }
  std::uint64_t end(std::uint64_t x) const { return starts[x + 1]; }
};

namespace {

// The levels of a non-empty trie; nothing when its zero bits do not lay out three levels of
// non-empty blocks (a loaded trie whose checks let something through), so that no block read
// through the result lies outside its level.
std::optional<TrieLevels> levels_of(const CompactTrie& t) {
  TrieLevels out;
  out.values = &t.values();
  out.leaf_base = t.leaf_base();
  const std::uint64_t n = t.values().size();
  if (out.leaf_base == 0 || out.leaf_base >= n || n > SelectBitVec::kMaxBits) return std::nullopt;
  out.starts.resize(out.leaf_base + 1);
  ZeroScan zeros(t.bits(), 0);
  std::uint64_t prev = 0;
  util::InterruptPoll poll;
  for (std::uint64_t x = 0; x <= out.leaf_base; ++x) {
    poll();
    const std::uint64_t z = zeros.next();
    if (z <= prev) return std::nullopt;
    out.starts[x] = static_cast<std::uint32_t>(z);
    prev = z;
  }
  out.l0 = out.starts[0];
  if (out.l0 >= out.leaf_base || out.starts[out.l0] != out.leaf_base || out.starts[out.leaf_base] != n) {
    return std::nullopt;
  }
  return out;
}

// The union of two ascending runs of keys, x[xi, xe) and y[yi, ye): emit(key, x position,
// y position) per distinct key, kAbsentPos for the side that lacks it.
template <class Emit>
[[gnu::always_inline]] inline void merge_runs(const IntSeq& x, std::uint64_t xi, std::uint64_t xe, const IntSeq& y,
                                              std::uint64_t yi, std::uint64_t ye, Emit&& emit) {
  if (xi < xe && yi < ye) {
    std::uint32_t a = x.get(xi), b = y.get(yi);
    for (;;) {
      if (a < b) {
        emit(a, xi, kAbsentPos);
        if (++xi == xe) break;
        a = x.get(xi);
      } else if (b < a) {
        emit(b, kAbsentPos, yi);
        if (++yi == ye) break;
        b = y.get(yi);
      } else {
        emit(a, xi, yi);
        ++xi;
        ++yi;
        if (xi == xe || yi == ye) break;
        a = x.get(xi);
        b = y.get(yi);
      }
    }
  }
  for (; xi < xe; ++xi) emit(x.get(xi), xi, kAbsentPos);
  for (; yi < ye; ++yi) emit(y.get(yi), kAbsentPos, yi);
}

// For each leaf of main's OPS trie, the edge ids of the same tuple, held by its SPO trie's leaf:
// `value` is the edge id where that leaf holds one, else the leaf's number (and `multi` marks
// it). The SPO trie lists the sources under one (target, label) in ascending order, as the OPS
// trie does under it, so each (target, label) block of leaves is filled front to back by a
// cursor of its own.
std::optional<ReversedEids> ops_leaf_map(const CompactTripleIndex& main, const TrieLevels& spo,
                                         const TrieLevels& ops) {
  const IntSeq& sv = *spo.values;
  const IntSeq& ov = *ops.values;
  const std::uint64_t leaves = ov.size() - ops.leaf_base;
  if (leaves != sv.size() - spo.leaf_base) return std::nullopt;
  // Level-0 position of each target, by a table where targets are dense enough.
  const std::uint64_t max_target = ov.get(ops.l0 - 1);
  std::vector<std::uint32_t> position;
  const bool table = max_target < 4 * ops.l0 + 65536;
  if (table) {
    position.assign(max_target + 1, kAbsentPos);
    for (std::uint64_t i = 0; i < ops.l0; ++i) {
      const std::uint32_t o = ov.get(i);
      if (o > max_target) return std::nullopt;  // keys that do not ascend
      position[o] = static_cast<std::uint32_t>(i);
    }
  }
  const CompactTrie& ops_trie = main.trie(5);
  // Per level-1 entry of the OPS trie: the next leaf of its block to fill.
  std::vector<std::uint32_t> cursor(ops.starts.begin() + static_cast<std::ptrdiff_t>(ops.l0),
                                    ops.starts.begin() + static_cast<std::ptrdiff_t>(ops.leaf_base));
  const util::Slab<std::uint32_t>& offsets = main.leaf_offsets();
  const util::Slab<std::uint32_t>& eids = main.leaf_eids();
  if (offsets.size() != leaves + 1) return std::nullopt;
  ReversedEids out;
  out.value.resize(leaves);
  out.multi.assign((leaves + 63) / 64, 0);
  util::InterruptPoll poll;
  for (std::uint64_t a = 0; a < spo.l0; ++a) {
    poll();
    for (std::uint64_t b = spo.first(a); b < spo.end(a); ++b) {
      const std::uint32_t p = sv.get(b);
      for (std::uint64_t c = spo.first(b); c < spo.end(b); ++c) {
        const std::uint32_t o = sv.get(c);
        std::uint64_t oa;
        if (table) {
          oa = o <= max_target ? position[o] : kAbsentPos;
        } else {
          const auto found = ops_trie.seek(o, 0, ops.l0 - 1);
          oa = found && found->first == o ? found->second : kAbsentPos;
        }
        if (oa >= ops.l0) return std::nullopt;
        std::uint64_t ob = ops.first(oa);
        const std::uint64_t oe = ops.end(oa);
        if (oe - ob > 16) {
          const auto found = ops_trie.seek(p, ob, oe - 1);
          ob = found ? found->second : oe;
        }
        while (ob < oe && ov.get(ob) < p) ++ob;
        if (ob >= oe || ov.get(ob) != p) return std::nullopt;
        const std::uint64_t leaf = cursor[ob - ops.l0];
        if (leaf >= ops.end(ob)) return std::nullopt;
        cursor[ob - ops.l0] = static_cast<std::uint32_t>(leaf + 1);
        const std::uint64_t j = c - spo.leaf_base;
        const std::uint64_t r = leaf - ops.leaf_base;
        if (offsets[j + 1] == offsets[j] + 1 && offsets[j] < eids.size()) {
          out.value[r] = eids[offsets[j]];
        } else {
          out.value[r] = static_cast<std::uint32_t>(j);
          out.multi[r >> 6] |= std::uint64_t{1} << (r & 63);
        }
      }
    }
  }
  return out;
}

// Values written one after another at a fixed width into words that start zeroed, from a bit
// offset on. Words are or-ed in, so a writer may share its first and last word with the
// writers of the regions around it.
class PackedWriter {
 public:
  PackedWriter(std::uint64_t* words, std::uint32_t width, std::uint64_t first)
      : words_(words), width_(width), w_((first * width) >> 6), fill_(static_cast<unsigned>((first * width) & 63)) {}

  [[gnu::always_inline]] void put(std::uint32_t v) {
    acc_ |= static_cast<std::uint64_t>(v) << fill_;
    fill_ += width_;
    if (fill_ >= 64) {
      words_[w_++] |= acc_;
      fill_ -= 64;
      // The bits of v that did not fit (none when it ended the word exactly).
      acc_ = fill_ == 0 ? 0 : static_cast<std::uint64_t>(v) >> (width_ - fill_);
    }
  }
  void flush() {
    if (fill_ != 0) words_[w_] |= acc_;
  }

 private:
  std::uint64_t* words_;
  std::uint32_t width_;
  std::uint64_t w_;
  unsigned fill_;
  std::uint64_t acc_ = 0;
};

std::pair<std::uint64_t, std::uint64_t> block_of(const TrieLevels& t, std::uint32_t at) {
  return at == kAbsentPos ? std::pair<std::uint64_t, std::uint64_t>{0, 0}
                          : std::pair<std::uint64_t, std::uint64_t>{t.first(at), t.end(at)};
}

// An array handed to slabs that share it: copies of a trie read one copy.
template <class T>
util::Slab<T> shared_slab(std::vector<T> v) {
  auto keep = std::make_shared<const std::vector<T>>(std::move(v));
  return util::Slab<T>(std::span<const T>(keep->data(), keep->size()), keep);
}

// The trie of the union of the triples of x and y: the layout TrieBuilder gives them, written
// in place. A first pass counts the keys of levels 0 and 1, so that the second writes every
// level at its final offset, level 2 while level 1 is merged. `on_leaf(xi, yi)` is told, per
// leaf in order, its positions in x and in y (kAbsentPos for the one without it).
template <class OnLeaf>
std::expected<CompactTrie, std::string> merge_tries(const TrieLevels& x, const TrieLevels& y, std::uint64_t max_bits,
                                                    OnLeaf&& on_leaf) {
  const IntSeq& xv = *x.values;
  const IntSeq& yv = *y.values;
  std::vector<std::array<std::uint32_t, 2>> from0;
  from0.reserve(x.l0 + y.l0);
  merge_runs(xv, 0, x.l0, yv, 0, y.l0, [&](std::uint32_t, std::uint64_t xi, std::uint64_t yi) {
    from0.push_back({static_cast<std::uint32_t>(xi), static_cast<std::uint32_t>(yi)});
  });
  std::uint64_t l1 = 0;
  util::InterruptPoll poll;
  for (const auto& [xa, ya] : from0) {
    poll();
    const auto [xb, xe] = block_of(x, xa);
    const auto [yb, ye] = block_of(y, ya);
    merge_runs(xv, xb, xe, yv, yb, ye, [&](std::uint32_t, std::uint64_t, std::uint64_t) { ++l1; });
  }
  const std::uint64_t l0 = from0.size();
  const std::uint64_t leaf_base = l0 + l1;
  // Every leaf of either side is one of the union's: at most their sum.
  const std::uint64_t bound = leaf_base + (xv.size() - x.leaf_base) + (yv.size() - y.leaf_base);
  if (bound + 1 > max_bits || bound + 1 > SelectBitVec::kMaxBits) return std::unexpected(std::string(kTooLarge));
  const std::uint32_t width = std::max(xv.width(), yv.width());
  std::vector<std::uint64_t> data;
  util::reserve_huge(data, (bound * width + 63) / 64 + 1);
  data.assign((bound * width + 63) / 64 + 1, 0);
  std::vector<std::uint64_t> words;
  util::reserve_huge(words, (bound + 1 + 63) / 64);
  words.assign((bound + 1 + 63) / 64, ~std::uint64_t{0});
  auto zero = [&words](std::uint64_t at) { words[at >> 6] &= ~(std::uint64_t{1} << (at & 63)); };

  PackedWriter w0(data.data(), width, 0), w1(data.data(), width, l0), w2(data.data(), width, leaf_base);
  std::uint64_t n1 = 0, n2 = 0;  // keys written to levels 1 and 2
  zero(0);
  for (std::size_t a = 0; a < from0.size(); ++a) {
    poll();
    const auto [xa, ya] = from0[a];
    w0.put(xa != kAbsentPos ? xv.get(xa) : yv.get(ya));
    zero(l0 + n1);
    const auto [xb, xe] = block_of(x, xa);
    const auto [yb, ye] = block_of(y, ya);
    merge_runs(xv, xb, xe, yv, yb, ye, [&](std::uint32_t key, std::uint64_t xi, std::uint64_t yi) {
      w1.put(key);
      ++n1;
      zero(leaf_base + n2);
      const auto [xc, xf] = block_of(x, static_cast<std::uint32_t>(xi));
      const auto [yc, yf] = block_of(y, static_cast<std::uint32_t>(yi));
      merge_runs(xv, xc, xf, yv, yc, yf, [&](std::uint32_t leaf, std::uint64_t xj, std::uint64_t yj) {
        w2.put(leaf);
        ++n2;
        on_leaf(xj, yj);
      });
    });
  }
  w0.flush();
  w1.flush();
  w2.flush();
  const std::uint64_t len = leaf_base + n2;
  zero(len);
  // Bits past the end stay set; words and values past them are dropped.
  words.resize((len + 1 + 63) / 64);
  data.resize((len * width + 63) / 64);
  // Every 512th zero, from the first.
  std::vector<std::uint32_t> samples;
  std::uint64_t zeros = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    poll();
    const std::uint64_t inv = ~words[i];
    const auto c = static_cast<std::uint64_t>(std::popcount(inv));
    // Zero number zeros + 1 .. zeros + c lies in this word: a sample when one of them is
    // 1 modulo 512.
    constexpr std::uint64_t kRate = SelectBitVec::kSampleRate;
    for (std::uint64_t next = (zeros + kRate - 1) / kRate * kRate; next < zeros + c; next += kRate) {
      const unsigned rank = static_cast<unsigned>(next - zeros + 1);
      samples.push_back(static_cast<std::uint32_t>(64 * i + select_in_word(inv, rank)));
    }
    zeros += c;
  }
  SelectBitVec bits = SelectBitVec::from_parts(shared_slab(std::move(words)), len + 1, std::move(samples), zeros);
  IntSeq values = IntSeq::from_parts(width, len, shared_slab(std::move(data)));
  return CompactTrie::from_parts(std::move(bits), std::move(values), leaf_base);
}

}  // namespace

std::expected<CompactTripleIndex, std::string> CompactTripleIndex::with_reversals(const CompactTripleIndex& main,
                                                                                  std::uint64_t max_bits) {
  if (main.trie(0).empty()) {
    std::vector<Tuple> none;
    return from_raw(none, max_bits);
  }
  // The exchange maps SPO onto OPS, SOP onto OSP and POS onto PSO.
  constexpr std::array<std::pair<int, int>, 3> kPairs = {{{0, 5}, {1, 4}, {2, 3}}};
  std::array<TrieLevels, 6> levels;
  for (int k = 0; k < 6; ++k) {
    util::interrupt_check();
    std::optional<TrieLevels> l = levels_of(main.trie(k));
    if (!l) return std::unexpected(std::string(kBadLayout));
    levels[static_cast<std::size_t>(k)] = std::move(*l);
  }
  // One offset per leaf of the SPO trie, and one more.
  if (main.leaf_offsets().size() != main.trie(0).values().size() - levels[0].leaf_base + 1) {
    return std::unexpected(std::string(kBadLayout));
  }
  util::interrupt_check();
  const std::optional<ReversedEids> reversed = ops_leaf_map(main, levels[0], levels[5]);
  if (!reversed) return std::unexpected(std::string(kBadLayout));
  const util::Slab<std::uint32_t>& offsets = main.leaf_offsets();
  const util::Slab<std::uint32_t>& eids = main.leaf_eids();
  auto eids_of = [&](std::uint64_t leaf) -> std::span<const std::uint32_t> {
    if (leaf + 1 >= offsets.size() || offsets[leaf] > offsets[leaf + 1] || offsets[leaf + 1] > eids.size()) return {};
    return eids.span().subspan(offsets[leaf], offsets[leaf + 1] - offsets[leaf]);
  };

  CompactTripleIndex out;
  // A tuple and its reversal are distinct unless the edge is a self-loop or an undirected
  // edge already entered both ways: at most twice main's tuples and keys.
  std::vector<std::uint32_t> leaf_eids;
  std::vector<std::uint32_t> leaf_offsets;
  util::reserve_huge(leaf_eids, 2 * eids.size());
  util::reserve_huge(leaf_offsets, 2 * reversed->value.size() + 1);
  const std::uint64_t spo_base = levels[0].leaf_base;
  const std::uint64_t ops_base = levels[5].leaf_base;
  // Edge ids of a leaf of the union: main's own, its reversal's, or both merged (an undirected
  // edge or a self-loop is in both, and counts once).
  auto on_leaf = [&](std::uint64_t x, std::uint64_t y) {
    leaf_offsets.push_back(static_cast<std::uint32_t>(leaf_eids.size()));
    std::span<const std::uint32_t> ex;
    if (x != kAbsentPos) ex = eids_of(x - spo_base);
    std::uint32_t one = 0;
    std::span<const std::uint32_t> ey;
    if (y != kAbsentPos) {
      const std::uint64_t r = y - ops_base;
      if (reversed->is_multi(r)) {
        ey = eids_of(reversed->value[r]);
      } else {
        one = reversed->value[r];
        ey = std::span<const std::uint32_t>(&one, 1);
      }
    }
    if (ex.size() == 1 && ey.size() == 1) {
      leaf_eids.push_back(std::min(ex[0], ey[0]));
      if (ex[0] != ey[0]) leaf_eids.push_back(std::max(ex[0], ey[0]));
    } else if (ey.empty()) {
      leaf_eids.insert(leaf_eids.end(), ex.begin(), ex.end());
    } else if (ex.empty()) {
      leaf_eids.insert(leaf_eids.end(), ey.begin(), ey.end());
    } else {
      std::set_union(ex.begin(), ex.end(), ey.begin(), ey.end(), std::back_inserter(leaf_eids));
    }
  };
  for (const auto& [k, mirror] : kPairs) {
    util::interrupt_check();
    const TrieLevels& own = levels[static_cast<std::size_t>(k)];
    const TrieLevels& other = levels[static_cast<std::size_t>(mirror)];
    std::expected<CompactTrie, std::string> trie =
        k == 0 ? merge_tries(own, other, max_bits, on_leaf)
               : merge_tries(own, other, max_bits, [](std::uint64_t, std::uint64_t) {});
    if (!trie) return std::unexpected(std::move(trie.error()));
    out.tries_[static_cast<std::size_t>(k)] = std::move(*trie);
    out.tries_[static_cast<std::size_t>(mirror)] = out.tries_[static_cast<std::size_t>(k)];
  }
  if (leaf_eids.size() > SelectBitVec::kMaxBits) return std::unexpected(std::string(kTooLarge));
  leaf_offsets.push_back(static_cast<std::uint32_t>(leaf_eids.size()));
  out.raw_len_ = leaf_eids.size();
  out.leaf_offsets_ = std::move(leaf_offsets);
  out.leaf_eids_ = std::move(leaf_eids);
  return out;
}

std::optional<ReversedEids> CompactTripleIndex::reversed_eids() const {
  if (tries_[0].empty() || tries_[5].empty()) return std::nullopt;
  const std::optional<TrieLevels> spo = levels_of(tries_[0]);
  if (!spo) return std::nullopt;
  const std::optional<TrieLevels> ops = levels_of(tries_[5]);
  if (!ops) return std::nullopt;
  return ops_leaf_map(*this, *spo, *ops);
}

std::span<const std::uint32_t> CompactTripleIndex::eids_at_reversed(const ReversedEids& map,
                                                                     std::uint64_t pos) const {
  const std::uint64_t base = tries_[5].leaf_base();
  if (pos < base || pos - base >= map.value.size()) return {};
  const std::uint64_t r = pos - base;
  if (map.is_multi(r)) return eids_at(tries_[0].leaf_base() + map.value[r]);
  return std::span<const std::uint32_t>(&map.value[r], 1);
}

std::span<const std::uint32_t> CompactTripleIndex::eids_at(std::uint64_t pos) const {
  const CompactTrie& t = tries_[0];
  if (pos < t.leaf_base()) return {};
  const std::uint64_t leaf = pos - t.leaf_base();
  if (leaf + 1 >= leaf_offsets_.size()) return {};
  const std::uint32_t lo = leaf_offsets_[leaf];
  const std::uint32_t hi = leaf_offsets_[leaf + 1];
  if (lo > hi || hi > leaf_eids_.size()) return {};
  return leaf_eids_.span().subspan(lo, hi - lo);
}

std::span<const std::uint32_t> CompactTripleIndex::eids_for(std::uint32_t s, std::uint32_t p, std::uint32_t o) const {
  const CompactTrie& t = tries_[0];
  if (t.empty()) return {};
  std::uint64_t start = 0;
  const std::uint32_t keys[] = {s, p, o};
  std::uint64_t pos = 0;
  for (int level = 0; level < 3; ++level) {
    const std::uint64_t end = t.block_end(start);
    if (end == 0) return {};
    auto found = t.seek(keys[level], start, end - 1);
    if (!found || found->first != keys[level]) return {};
    pos = found->second;
    if (level < 2) start = t.child_start(pos);
  }
  return eids_at(pos);
}

std::size_t CompactTripleIndex::bytes() const {
  std::size_t n = (leaf_offsets_.size() + leaf_eids_.size()) * sizeof(std::uint32_t);
  for (const CompactTrie& t : tries_) n += t.bytes();
  return n;
}

}  // namespace torvel::runtime::ltj
