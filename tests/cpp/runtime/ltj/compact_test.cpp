#include "runtime/ltj/compact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/ltj/ltj_test_util.h"

namespace torvel::testing {
namespace {

using runtime::ltj::CompactTrie;
using runtime::ltj::CompactTripleIndex;
using runtime::ltj::IntSeq;
using runtime::ltj::SelectBitVec;
using Triple = CompactTrie::Triple;

SelectBitVec bits_with_zeros(std::uint64_t len, const std::vector<std::uint32_t>& zeros) {
  auto v = SelectBitVec::from_zero_positions(len, zeros);
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

// Zero positions of a vector, read bit by bit.
std::vector<std::uint64_t> zeros_of(const SelectBitVec& v) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < v.len(); ++i) {
    if (!v.bit(i)) out.push_back(i);
  }
  return out;
}

TEST(SelectBitVec, SelectAtSampleBoundaries) {
  // A zero at every third bit: zero k (from 1) sits at 3 (k - 1).
  std::vector<std::uint32_t> zeros;
  for (std::uint32_t p = 0; p < 2000; p += 3) zeros.push_back(p);
  const SelectBitVec v = bits_with_zeros(2000, zeros);
  EXPECT_EQ(v.zeros(), zeros.size());
  EXPECT_EQ(v.samples(), (std::vector<std::uint32_t>{0, 1536}));
  struct Case {
    std::uint64_t k, want;
  };
  const Case cases[] = {
      {1, 0},       // the first sample
      {2, 3},       // a scan inside the first word
      {513, 1536},  // the second sample, no scan
      {514, 1539},  // a scan from the second sample
      {512, 1533},  // the last zero before a sample
      {667, 1998},  // the last zero
      {0, 2000},    // outside 1..zeros: the length
      {668, 2000},
  };
  for (const Case& c : cases) EXPECT_EQ(v.select0(c.k), c.want) << c.k;
}

TEST(SelectBitVec, LayoutOfWordsAndTables) {
  // Zeros at 0, 5, 10000 and the last bit: the gap after bit 5 is longer than 4096 bits.
  const SelectBitVec v = bits_with_zeros(20000, std::vector<std::uint32_t>{0, 5, 10000, 19999});
  ASSERT_EQ(v.words().size(), 313u);
  EXPECT_EQ(v.words()[0], ~((std::uint64_t{1} << 0) | (std::uint64_t{1} << 5)));
  // 20000 = 312 * 64 + 32: bit 19999 is bit 31 of the last word, the bits past the end are 1.
  EXPECT_EQ(v.words()[312], ~(std::uint64_t{1} << 31));
  ASSERT_EQ(v.succ16().size(), 313u);
  ASSERT_EQ(v.succ64().size(), 5u);
  EXPECT_EQ(v.succ16()[0], 4096);                 // 10000 - 63 is past the cap
  EXPECT_EQ(v.succ16()[140], 10000 - (140 * 64 + 63));
  EXPECT_EQ(v.succ16()[312], 0);                  // the last word's entry is never read
  EXPECT_EQ(v.succ64()[0], 10000u);               // first zero at or after 4096
  EXPECT_EQ(v.succ64()[2], 19999u);               // at or after 12288
  EXPECT_EQ(v.succ64()[4], 0u);                   // past the last word: never read
  struct Case {
    std::uint64_t x, want;
  };
  const Case cases[] = {
      {0, 0}, {1, 5}, {5, 5},
      {6, 10000},      // through succ64
      {9000, 10000},   // through succ16
      {10001, 19999},  // through succ64 again
      {19999, 19999}, {20000, 20000}, {1u << 30, 20000},
  };
  for (const Case& c : cases) EXPECT_EQ(v.next_zero(c.x), c.want) << c.x;
}

TEST(SelectBitVec, AgreesWithAScanOnRandomVectors) {
  std::mt19937 rng(7);
  // Densities from one zero in two bits to one in ten thousand, so both tables are used.
  for (std::uint32_t gap : {2u, 9u, 64u, 700u, 10000u}) {
    SCOPED_TRACE(gap);
    const std::uint64_t len = 60000;
    std::vector<std::uint32_t> zeros = {0};
    for (std::uint32_t p = 1; p + 1 < len; ++p) {
      if (rng() % gap == 0) zeros.push_back(p);
    }
    zeros.push_back(static_cast<std::uint32_t>(len - 1));
    const SelectBitVec v = bits_with_zeros(len, zeros);
    const std::vector<std::uint64_t> got = zeros_of(v);
    ASSERT_EQ(got.size(), zeros.size());
    for (std::uint64_t k = 1; k <= zeros.size(); ++k) ASSERT_EQ(v.select0(k), zeros[k - 1]) << k;
    std::size_t next = 0;
    for (std::uint64_t x = 0; x < len; ++x) {
      while (zeros[next] < x) ++next;
      ASSERT_EQ(v.next_zero(x), zeros[next]) << x;
    }
    // Rebuilt from its stored fields, it is the same vector with the same tables.
    const SelectBitVec back = SelectBitVec::from_parts(v.words(), v.len(), v.samples(), v.zeros());
    EXPECT_EQ(back, v);
    EXPECT_EQ(back.succ16(), v.succ16());
    EXPECT_EQ(back.succ64(), v.succ64());
  }
}

TEST(SelectBitVec, RefusesLengthsPastTheLimit) {
  using Zeros = std::vector<std::uint32_t>;
  EXPECT_EQ(SelectBitVec::from_zero_positions(11, Zeros{0, 10}, 10).error(), "bitvector too large");
  EXPECT_TRUE(SelectBitVec::from_zero_positions(10, Zeros{0, 9}, 10).has_value());
  EXPECT_EQ(SelectBitVec::from_zero_positions(SelectBitVec::kMaxBits + 1, Zeros{}).error(), "bitvector too large");
}

TEST(SelectBitVec, SuccTableTimeIsCounted) {
  const std::uint64_t before = runtime::ltj::succ_table_nanos();
  std::vector<std::uint32_t> zeros;
  for (std::uint32_t p = 0; p < 1'000'000; p += 1000) zeros.push_back(p);
  bits_with_zeros(1'000'000, zeros);
  EXPECT_GT(runtime::ltj::succ_table_nanos(), before);
}

TEST(IntSeq, WidthsAndPacking) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::uint32_t width;
  };
  std::vector<std::uint32_t> spanning;  // width 20: values straddle word boundaries
  for (std::uint32_t i = 0; i < 50; ++i) spanning.push_back((i * 40503u) % (1u << 20) | (i == 7 ? 1u << 19 : 0));
  const std::vector<Case> cases = {
      {{}, 1},
      {{0, 0, 0}, 1},
      {{1}, 1},
      {{5, 2}, 3},
      {{0xFFFFFFFFu, 1, 0}, 32},
      {spanning, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    const IntSeq s = IntSeq::from_slice(c.values);
    EXPECT_EQ(s.width(), c.width);
    EXPECT_EQ(s.size(), c.values.size());
    EXPECT_EQ(s.data().size(), (c.values.size() * c.width + 63) / 64);
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(s.get(i), c.values[i]) << i;
  }
  // Bit layout: 5 and 2 at width 3 are 101 then 010.
  EXPECT_EQ(IntSeq::from_slice(std::vector<std::uint32_t>{5, 2}).data(), (std::vector<std::uint64_t>{0b010101}));
}

TEST(CompactTrie, LayoutOfASmallTrie) {
  const std::vector<Triple> triples = {{1, 0, 5}, {1, 0, 7}, {1, 0, 7}, {1, 2, 5}, {3, 0, 5}};
  const CompactTrie t = *CompactTrie::from_sorted(triples);
  std::vector<std::uint32_t> values;
  for (std::uint64_t i = 0; i < t.values().size(); ++i) values.push_back(t.values().get(i));
  // Level 0: 1 3; level 1: (0 2) (0); level 2: (5 7) (5) (5).
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 3, 0, 2, 0, 5, 7, 5, 5}));
  EXPECT_EQ(zeros_of(t.bits()), (std::vector<std::uint64_t>{0, 2, 4, 5, 7, 8, 9}));
  EXPECT_EQ(t.bits().len(), 10u);
  EXPECT_EQ(t.leaf_base(), 5u);
  // Navigation: the children of key 1 (position 0) are positions 2..3; of (1, 0) 5..6.
  EXPECT_EQ(t.child_start(0), 2u);
  EXPECT_EQ(t.block_end(2), 4u);
  EXPECT_EQ(t.child_start(2), 5u);
  EXPECT_EQ(t.block_end(5), 7u);
  EXPECT_EQ(t.block_end(0), 2u);

  struct Seek {
    std::uint64_t target, lo, hi;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> want;
  };
  const Seek seeks[] = {
      {0, 0, 1, std::pair{1u, 0u}}, {2, 0, 1, std::pair{3u, 1u}}, {4, 0, 1, std::nullopt},
      {6, 5, 6, std::pair{7u, 6u}}, {7, 5, 6, std::pair{7u, 6u}}, {8, 5, 6, std::nullopt},
      {0, 3, 2, std::nullopt},  // an empty range
      {std::uint64_t{1} << 32, 0, 8, std::nullopt},
  };
  for (const Seek& s : seeks) EXPECT_EQ(t.seek(s.target, s.lo, s.hi), s.want) << s.target;

  EXPECT_EQ(CompactTrie::from_sorted(triples, 9).error(), "bitvector too large");
  EXPECT_TRUE(CompactTrie::from_sorted(triples, 10).has_value());
}

TEST(CompactTripleIndex, EmptySingleAndParallel) {
  {
    std::vector<Tuple> none;
    const CompactTripleIndex c = *CompactTripleIndex::from_raw(none);
    for (const CompactTrie& t : c.tries()) {
      EXPECT_EQ(t.bits().len(), 1u);
      EXPECT_EQ(t.bits().words(), (std::vector<std::uint64_t>{~std::uint64_t{1}}));
      EXPECT_EQ(t.bits().zeros(), 1u);
      EXPECT_EQ(t.bits().samples(), (std::vector<std::uint32_t>{0}));
      EXPECT_EQ(t.values().width(), 1u);
      EXPECT_EQ(t.values().size(), 0u);
      EXPECT_EQ(t.leaf_base(), 0u);
    }
    EXPECT_EQ(c.leaf_offsets(), (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(c.leaf_eids().empty());
    EXPECT_EQ(c.raw_len(), 0u);
    EXPECT_TRUE(c.eids_for(0, 0, 0).empty());
  }
  {
    std::vector<Tuple> one = {Tuple{{4, 1, 6, 9}}};
    const CompactTripleIndex c = *CompactTripleIndex::from_raw(one);
    const CompactTrie& spo = c.trie(0);
    EXPECT_EQ(spo.values().get(0), 4u);
    EXPECT_EQ(spo.values().get(1), 1u);
    EXPECT_EQ(spo.values().get(2), 6u);
    EXPECT_EQ(zeros_of(spo.bits()), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(spo.leaf_base(), 2u);
    EXPECT_EQ(c.leaf_offsets(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(std::vector<std::uint32_t>(c.eids_for(4, 1, 6).begin(), c.eids_for(4, 1, 6).end()),
              (std::vector<std::uint32_t>{9}));
    // POS holds 1, 6, 4.
    EXPECT_EQ(c.trie(2).values().get(0), 1u);
    EXPECT_EQ(c.trie(2).values().get(2), 4u);
    const std::vector<std::array<std::uint32_t, 3>> absent = {{4, 1, 5}, {4, 0, 6}, {3, 1, 6}, {5, 1, 6}};
    for (auto [s, p, o] : absent) {
      EXPECT_TRUE(c.eids_for(s, p, o).empty());
    }
  }
  {
    // Three parallel edges, given out of order, and one more combination.
    std::vector<Tuple> par = {Tuple{{2, 0, 3, 30}}, Tuple{{2, 0, 3, 10}}, Tuple{{2, 1, 3, 5}}, Tuple{{2, 0, 3, 20}}};
    const CompactTripleIndex c = *CompactTripleIndex::from_raw(par);
    EXPECT_EQ(c.leaf_offsets(), (std::vector<std::uint32_t>{0, 3, 4}));
    EXPECT_EQ(c.leaf_eids(), (std::vector<std::uint32_t>{10, 20, 30, 5}));
    EXPECT_EQ(c.raw_len(), 4u);
    const auto eids = c.eids_for(2, 0, 3);
    EXPECT_EQ(std::vector<std::uint32_t>(eids.begin(), eids.end()), (std::vector<std::uint32_t>{10, 20, 30}));
  }
}

}  // namespace
}  // namespace torvel::testing
