// The key tables of the compact iterator (a key's child block below the pattern's one
// constant, filled in one pass once enough keys were looked up one by one) must answer as the
// look-ups they replace: the same keys, the same edge ids, absent keys absent, before, while
// and after a table is filled, and from a table another iterator filled.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/ltj/ltj_test_util.h"
#include "support/scoped_env.h"

namespace torvel::testing {
namespace {

using runtime::ltj::CompactLtjIterator;
using runtime::ltj::KeyView;
using Keys = std::vector<std::uint32_t>;
using enum SpoPos;

// Nodes below kNodes, three labels, a hub, parallel edges and self-loops: enough keys for a
// table to be filled midway through one pass.
std::vector<Tuple> random_tuples(std::uint32_t seed) {
  constexpr std::uint32_t kNodes = 1500;
  std::mt19937 rng(seed);
  std::vector<Tuple> tuples;
  for (std::uint32_t e = 0; e < 9000; ++e) {
    const std::uint32_t s = rng() % 9 == 0 ? 7 : rng() % kNodes;
    const std::uint32_t l = rng() % 5 == 0 ? 2 : rng() % 2;
    const std::uint32_t t = e % 97 == 0 ? s : rng() % kNodes;
    tuples.push_back(Tuple{{s, l, t, e}});
    if (e % 11 == 0) tuples.push_back(Tuple{{s, l, t, e + 100000}});
  }
  return tuples;
}

Keys keys_of(const KeyView& v) {
  Keys out;
  for (std::uint64_t i = v.lo; i < v.hi; ++i) out.push_back(v.at(i));
  return out;
}

struct Case {
  SpoPos constant_pos;
  std::uint32_t constant;
  SpoPos bind, ask;
};

TEST(KeyTable, AnswersAsTheLookUpsItReplaces) {
  const Case cases[] = {
      {P, 0, S, O}, {P, 0, O, S}, {P, 2, S, O}, {P, 2, O, S}, {P, 5, S, O},  // 5: no such label
      {S, 7, O, P}, {S, 7, P, O}, {O, 7, S, P}, {O, 1499, P, S},
  };
  for (const bool parallel : {true, false}) {
    std::vector<Tuple> tuples = random_tuples(parallel ? 3 : 4);
    if (!parallel) {
      std::erase_if(tuples, [](const Tuple& t) { return t.c[3] >= 100000; });
    }
    const TripleIndex index = build(tuples, true);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << parallel << " " << static_cast<int>(c.constant_pos) << " " << c.constant
                                        << " " << static_cast<int>(c.bind));
      std::array<Term, 3> terms = {Term::var(0), Term::var(1), Term::var(2)};
      terms[static_cast<std::size_t>(c.constant_pos)] = Term::constant(c.constant);
      const TriplePattern pattern(terms[0], terms[1], terms[2]);
      LtjIterator looked_up = LtjIterator::make(pattern, index, /*key_tables=*/false);
      LtjIterator tabled = LtjIterator::make(pattern, index);
      const auto compare = [&](std::uint32_t key, bool peek) {
        if (peek && tabled.peeks_after()) {
          looked_up.down(c.bind, key);
          const Keys expected = looked_up.seek_all(c.ask);
          looked_up.up();
          ASSERT_EQ(keys_of(tabled.keys_after(c.bind, key, c.ask)), expected) << key;
        }
        tabled.prefetch_early(c.bind, key);
        tabled.prefetch(c.bind, key);
        looked_up.down(c.bind, key);
        tabled.down(c.bind, key);
        const Keys below = looked_up.seek_all(c.ask);
        ASSERT_EQ(tabled.seek_all(c.ask), below) << key;
        ASSERT_EQ(tabled.run_length(c.ask), looked_up.run_length(c.ask)) << key;
        for (std::uint32_t k2 : below) {
          looked_up.down(c.ask, k2);
          tabled.down(c.ask, k2);
          ASSERT_EQ(tabled.current_eids_all(), looked_up.current_eids_all()) << key << " " << k2;
          looked_up.up();
          tabled.up();
        }
        looked_up.up();
        tabled.up();
      };
      // Keys in a scattered order, absent ones and ones past the last included, three times
      // over: the table is filled during the first pass.
      for (int pass = 0; pass < 3; ++pass) {
        for (std::uint32_t k = 0; k < 1510; ++k) {
          compare((k * 613 + static_cast<std::uint32_t>(pass)) % 1510, pass != 1);
          if (HasFatalFailure()) return;
        }
      }
      for (std::uint32_t key : {1510u, 99999u, 0xFFFFFFFFu}) {
        compare(key, true);
        if (HasFatalFailure()) return;
      }
      // A later iterator over the same index starts from the table the first one left.
      LtjIterator later = LtjIterator::make(pattern, index);
      for (std::uint32_t key = 0; key < 1510; key += 7) {
        looked_up.down(c.bind, key);
        later.down(c.bind, key);
        ASSERT_EQ(later.seek_all(c.ask), looked_up.seek_all(c.ask)) << key;
        looked_up.up();
        later.up();
      }
    }
  }
}

}  // namespace
}  // namespace torvel::testing
