// The compact representation of the triple index: six succinct three-level tries (one per
// ordering) plus the edge ids, stored once in SPO order.
//
// A trie keeps, level by level, only the distinct keys under each prefix, packed at the bit
// width of its largest key (IntSeq). Its keys are grouped in blocks: block 0 is level 0, and
// block x + 1 holds the children of the key at position x. A bit vector with select support
// (SelectBitVec) marks every block boundary with a zero bit, so the child block of position x
// starts at select0(x + 2) and ends before the next zero bit after its start.
//
// Every field except the successor tables is persisted bit for bit by the triple-index
// sidecar, so the layout below is a file format: words, samples, widths and offsets must come
// out exactly as described. The persisted arrays are slabs: a loaded index reads them in place
// from the sidecar's bytes, a built one owns them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ltj/tuple.h"
#include "util/slab.h"

namespace torvel::runtime::ltj {

// Nanoseconds spent building successor tables in this process; only grows. Read by the trace
// of triple-index acquisition, which prints the difference between two reads.
std::uint64_t succ_table_nanos();

// Successor tables of a bit vector of `len` bits held in `words` (see SelectBitVec). Adds its
// running time to the counter above.
struct SuccTables {
  std::vector<std::uint16_t> succ16;  // per word
  std::vector<std::uint64_t> succ64;  // per 64 words
};
SuccTables build_succ_tables(std::span<const std::uint64_t> words, std::uint64_t len);

// A bit vector whose zero bits mark block boundaries, with select on zeros and a constant-time
// "next zero at or after x".
//
// Bit i lives in words[i / 64] at bit i % 64; bits at and beyond `len` in the last word are 1.
// samples[j] is the position of zero number 512 j + 1. succ16[w] is the distance from bit
// 64 w + 63 to the first zero at or after 64 (w + 1), capped at 4096 (measured to `len` when
// there is none); succ64[j] is the first zero at or after 4096 (j + 1), or `len`. ranks[b] is
// the number of zeros below bit 512 b, one entry past the last block (not persisted either).
class SelectBitVec {
 public:
  // The longest vector: positions are unsigned 32-bit and one value above them is `len`.
  static constexpr std::uint64_t kMaxBits = 4294967294;
  static constexpr std::uint64_t kSampleRate = 512;
  static constexpr std::uint16_t kSucc16Cap = 4096;

  SelectBitVec() = default;

  // From the bit length and the ascending zero positions (each below `len`). A length above
  // `max_bits` is refused with "bitvector too large".
  static std::expected<SelectBitVec, std::string> from_zero_positions(std::uint64_t len,
                                                                      std::span<const std::uint32_t> positions,
                                                                      std::uint64_t max_bits = kMaxBits);
  // From stored fields; the successor tables are rebuilt. The fields are taken as they are.
  static SelectBitVec from_parts(util::Slab<std::uint64_t> words, std::uint64_t len,
                                 util::Slab<std::uint32_t> samples, std::uint64_t zeros);

  // Position of the k-th zero bit, k counted from 1. A k outside 1..zeros() gives len().
  std::uint64_t select0(std::uint64_t k) const;
  // The first zero bit at or after `x`, or len() when there is none.
  std::uint64_t next_zero(std::uint64_t x) const;
  bool bit(std::uint64_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }

  std::uint64_t len() const { return len_; }
  std::uint64_t zeros() const { return zeros_; }
  const util::Slab<std::uint64_t>& words() const { return words_; }
  const util::Slab<std::uint32_t>& samples() const { return samples_; }
  const std::vector<std::uint16_t>& succ16() const { return succ16_; }
  const std::vector<std::uint64_t>& succ64() const { return succ64_; }
  const std::vector<std::uint32_t>& ranks() const { return ranks_; }
  std::size_t bytes() const;

  friend bool operator==(const SelectBitVec& a, const SelectBitVec& b) {
    return a.len_ == b.len_ && a.zeros_ == b.zeros_ && a.words_ == b.words_ && a.samples_ == b.samples_;
  }

 private:
  void finish_tables();

  util::Slab<std::uint64_t> words_;
  std::uint64_t len_ = 0;
  std::uint64_t zeros_ = 0;                // number of zero bits
  util::Slab<std::uint32_t> samples_;      // every 512th zero, from the first
  std::vector<std::uint16_t> succ16_;      // not persisted
  std::vector<std::uint64_t> succ64_;      // not persisted
  std::vector<std::uint32_t> ranks_;       // not persisted
};

// Unsigned 32-bit values packed at the bit width of the largest (at least 1): value i at bit
// offset i * width, low bits first, spilling into the bottom of the next word.
class IntSeq {
 public:
  IntSeq() = default;

  static IntSeq from_slice(std::span<const std::uint32_t> values);
  // The concatenation of `parts`, packed as one sequence.
  static IntSeq from_slices(std::span<const std::span<const std::uint32_t>> parts);
  // From stored fields, taken as they are; REQUIRES: 1 <= width <= 32 and data long enough.
  static IntSeq from_parts(std::uint32_t width, std::uint64_t len, util::Slab<std::uint64_t> data);

  // REQUIRES: i < size(). Inlined everywhere: it sits in the join's innermost loops.
  [[gnu::always_inline]] std::uint32_t get(std::uint64_t i) const {
    const std::uint64_t offset = i * width_;
    const std::uint64_t w = offset >> 6;
    const unsigned b = static_cast<unsigned>(offset & 63);
    std::uint64_t v = data_[w] >> b;
    if (b + width_ > 64) v |= data_[w + 1] << (64 - b);
    return static_cast<std::uint32_t>(v & mask_);
  }

  std::uint32_t width() const { return width_; }
  std::uint64_t size() const { return len_; }
  const util::Slab<std::uint64_t>& data() const { return data_; }
  std::size_t bytes() const { return data_.size() * sizeof(std::uint64_t); }

  friend bool operator==(const IntSeq& a, const IntSeq& b) {
    return a.width_ == b.width_ && a.len_ == b.len_ && a.data_ == b.data_;
  }

 private:
  std::uint32_t width_ = 1;
  std::uint64_t len_ = 0;
  std::uint64_t mask_ = 1;
  util::Slab<std::uint64_t> data_;
};

// One ordering's keys as a three-level trie (see the file comment).
class CompactTrie {
 public:
  // A distinct-or-not (first, second, third) triple in sorted input.
  using Triple = std::array<std::uint32_t, 3>;

  CompactTrie() = default;

  // From triples sorted ascending (duplicates allowed). Refused with "bitvector too large" when
  // the bit vector would pass `max_bits`.
  static std::expected<CompactTrie, std::string> from_sorted(std::span<const Triple> triples,
                                                             std::uint64_t max_bits = SelectBitVec::kMaxBits);
  static CompactTrie from_parts(SelectBitVec bits, IntSeq values, std::uint64_t leaf_base);

  // The least value >= target among positions lo..=hi with its position; nothing when the value
  // at hi is below target (or lo > hi). A target above every 32-bit value finds nothing.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> seek(std::uint64_t target, std::uint64_t lo,
                                                              std::uint64_t hi) const;

  bool empty() const { return values_.size() == 0; }
  // End (exclusive) of the block that starts at `start`.
  std::uint64_t block_end(std::uint64_t start) const { return bits_.next_zero(start + 1); }
  // Start of the child block of the key at position x.
  std::uint64_t child_start(std::uint64_t x) const { return bits_.select0(x + 2); }

  const SelectBitVec& bits() const { return bits_; }
  const IntSeq& values() const { return values_; }
  // Position of the first level-2 key (L0 + L1).
  std::uint64_t leaf_base() const { return leaf_base_; }
  std::size_t bytes() const { return bits_.bytes() + values_.bytes(); }

  friend bool operator==(const CompactTrie&, const CompactTrie&) = default;

 private:
  friend class TrieBuilder;

  SelectBitVec bits_;
  IntSeq values_;
  std::uint64_t leaf_base_ = 0;
};

// The edge ids by leaf of the OPS trie (trie 5): per leaf r, value[r] is the edge id of a
// combination with one edge, else (its multi bit set) the SPO leaf whose ids it shares.
struct ReversedEids {
  std::vector<std::uint32_t> value;
  std::vector<std::uint64_t> multi;  // a bit per leaf

  bool is_multi(std::uint64_t leaf) const { return (multi[leaf >> 6] >> (leaf & 63)) & 1; }
};

// The six tries and the edge ids.
class CompactTripleIndex {
 public:
  CompactTripleIndex() = default;

  // From the tuples of a build (canonical form, any order); sorts `tuples` into SPO order in
  // place. Refused with "bitvector too large" when a trie's bit vector would pass `max_bits`.
  static std::expected<CompactTripleIndex, std::string> from_raw(std::vector<Tuple>& tuples,
                                                                 std::uint64_t max_bits = SelectBitVec::kMaxBits);
  static CompactTripleIndex from_parts(std::array<CompactTrie, 6> tries, util::Slab<std::uint32_t> leaf_offsets,
                                       util::Slab<std::uint32_t> leaf_eids, std::uint64_t raw_len);
  // The index of the tuples of `main` together with their reversals (source and target
  // exchanged), each distinct tuple once: what from_raw gives for those tuples, field for
  // field, merged from main's orderings without sorting. The union is the same under the
  // exchange, so its tries come in three equal pairs (SPO and OPS, SOP and OSP, POS and PSO),
  // and each is the merge of the two tries of main that the exchange maps onto each other.
  // Refused as from_raw refuses, and with "index layout" when main's tries do not walk as
  // they should (a loaded index whose checks let something through).
  static std::expected<CompactTripleIndex, std::string> with_reversals(
      const CompactTripleIndex& main, std::uint64_t max_bits = SelectBitVec::kMaxBits);

  // The edge ids of (s, p, o), ascending; empty when the combination is absent.
  std::span<const std::uint32_t> eids_for(std::uint32_t s, std::uint32_t p, std::uint32_t o) const;
  // The edge ids of the combination whose target key sits at `pos` in the SPO trie.
  std::span<const std::uint32_t> eids_at(std::uint64_t pos) const;
  // The edge ids are kept in SPO order, so a walk that ends at the OPS trie's leaves (from the
  // target end) would find each leaf again in the SPO trie. The map from those leaves to their
  // ids, one pass over the edges; nothing when the tries do not walk as they should.
  std::optional<ReversedEids> reversed_eids() const;
  // The edge ids of the combination whose source key sits at `pos` in the OPS trie, by `map`
  // (reversed_eids() of this index).
  std::span<const std::uint32_t> eids_at_reversed(const ReversedEids& map, std::uint64_t pos) const;

  const CompactTrie& trie(int k) const { return tries_[static_cast<std::size_t>(k)]; }
  const std::array<CompactTrie, 6>& tries() const { return tries_; }
  // One offset per distinct (s, p, o) in SPO order into leaf_eids, then the tuple count.
  const util::Slab<std::uint32_t>& leaf_offsets() const { return leaf_offsets_; }
  const util::Slab<std::uint32_t>& leaf_eids() const { return leaf_eids_; }
  // Whether every distinct (s, p, o) holds exactly one edge id (no parallel edges).
  bool one_eid_each() const { return leaf_offsets_.size() == leaf_eids_.size() + 1; }
  // Tuples the index was built from, duplicates included.
  std::uint64_t raw_len() const { return raw_len_; }
  std::size_t bytes() const;

  friend bool operator==(const CompactTripleIndex&, const CompactTripleIndex&) = default;

 private:
  std::array<CompactTrie, 6> tries_;
  util::Slab<std::uint32_t> leaf_offsets_{std::vector<std::uint32_t>{0}};
  util::Slab<std::uint32_t> leaf_eids_;
  std::uint64_t raw_len_ = 0;
};

}  // namespace torvel::runtime::ltj
