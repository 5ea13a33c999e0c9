#include "runtime/ltj/iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/ltj/ltj_test_util.h"

namespace torvel::testing {
namespace {

using runtime::ltj::Binding;
using runtime::ltj::CompactLtjIterator;
using runtime::ltj::KeyView;
using runtime::ltj::kNoEstimate;
using Keys = std::vector<std::uint32_t>;
using enum SpoPos;

constexpr std::uint64_t kPastLastKey = std::uint64_t{1} << 32;

struct Both {
  TripleIndex array, compact;
  explicit Both(const std::vector<Tuple>& tuples) : array(build(tuples, false)), compact(build(tuples, true)) {}
};

TEST(LtjIterator, VariableLabelBetweenConstantEnds) {
  const Both idx({Tuple{{0, 2, 1, 0}}, Tuple{{0, 0, 1, 1}}, Tuple{{0, 5, 1, 2}}, Tuple{{0, 0, 1, 3}},
                  Tuple{{0, 3, 2, 4}}, Tuple{{1, 4, 1, 5}}});
  for (const TripleIndex* index : {&idx.array, &idx.compact}) {
    SCOPED_TRACE(index->is_compact());
    LtjIterator it = LtjIterator::make(TriplePattern(Term::constant(0), Term::var(0), Term::constant(1)), *index);
    EXPECT_TRUE(it.in_last_level());
    EXPECT_EQ(it.leap(P, 0), 0u);
    EXPECT_EQ(it.leap(P, 1), 2u);
    EXPECT_EQ(it.leap(P, 3), 5u);
    EXPECT_EQ(it.leap(P, 6), std::nullopt);
    EXPECT_EQ(it.seek_all(P), (Keys{0, 2, 5}));
    it.down(P, 0);
    EXPECT_EQ(it.current_eids_all(), (Keys{1, 3}));
    it.up();
    it.down(P, 3);
    EXPECT_TRUE(it.current_eids_all().empty());
    it.up();
  }
}

TEST(LtjIterator, ConstantWithoutEdges) {
  const Both idx({Tuple{{0, 0, 1, 0}}, Tuple{{1, 0, 2, 1}}});
  for (const TripleIndex* index : {&idx.array, &idx.compact}) {
    SCOPED_TRACE(index->is_compact());
    // Node 2 has no outgoing edge; node 9 none at all.
    for (std::uint32_t source : {2u, 9u}) {
      LtjIterator it = LtjIterator::make(TriplePattern(Term::constant(source), Term::var(0), Term::var(1)), *index);
      EXPECT_EQ(it.leap(O, 0), std::nullopt);
      EXPECT_EQ(it.leap(P, 0), std::nullopt);
      EXPECT_TRUE(it.seek_all(O).empty());
      EXPECT_EQ(it.subtree_size(O), 0u);
      it.down(P, 0);
      it.down(O, 1);
      EXPECT_TRUE(it.current_eids_all().empty());
    }
  }
  CompactLtjIterator dead(TriplePattern(Term::constant(2), Term::constant(0), Term::var(0)), idx.compact.compact());
  EXPECT_TRUE(dead.dead());
  // The failing constant is entered, those after it are not.
  ASSERT_EQ(dead.path().size(), 1u);
  EXPECT_EQ(dead.path()[0].pos, S);
}

TEST(LtjIterator, EmptyIndexGivesNoEstimateAtTheRoot) {
  const Both idx(std::vector<Tuple>{});
  for (const TripleIndex* index : {&idx.array, &idx.compact}) {
    LtjIterator it = LtjIterator::make(all_vars(), *index);
    EXPECT_EQ(it.subtree_size(S), kNoEstimate);
    EXPECT_EQ(it.leap(S, 0), std::nullopt);
  }
  // A compact iterator over no tuples enters no constant: its path stays empty.
  const CompactLtjIterator it(TriplePattern(Term::constant(1), Term::var(0), Term::var(1)), idx.compact.compact());
  EXPECT_TRUE(it.dead());
  EXPECT_TRUE(it.path().empty());
  EXPECT_EQ(it.subtree_size(O), kNoEstimate);
}

TEST(LtjIterator, ParallelEdgesCountByRepresentation) {
  const Both idx({Tuple{{4, 0, 6, 8}}, Tuple{{4, 0, 6, 3}}, Tuple{{4, 0, 7, 1}}});
  struct Case {
    const TripleIndex* index;
    std::uint64_t size_below_label;  // subtree_size(O) with S and P bound
    std::uint64_t size_below_source;
  };
  // Array counts tuples (edge ids included), compact counts distinct keys.
  for (const Case& c : {Case{&idx.array, 3, 3}, Case{&idx.compact, 2, 2}}) {
    SCOPED_TRACE(c.index->is_compact());
    LtjIterator it = LtjIterator::make(all_vars(), *c.index);
    EXPECT_EQ(it.subtree_size(S), kNoEstimate);
    it.down(S, 4);
    EXPECT_EQ(it.subtree_size(P), c.size_below_source);
    it.down(P, 0);
    EXPECT_EQ(it.seek_all(O), (Keys{6, 7}));
    EXPECT_EQ(it.subtree_size(O), c.size_below_label);
    it.down(O, 6);
    EXPECT_EQ(it.current_eids_all(), (Keys{3, 8}));
  }
}

TEST(LtjIterator, SizeBelowOneBindingFollowsTheBinding) {
  // No parallel edges: tuples and distinct triples count alike in both representations.
  const Both idx({Tuple{{1, 0, 2, 0}}, Tuple{{1, 0, 3, 1}}, Tuple{{1, 1, 4, 2}}, Tuple{{5, 0, 1, 3}},
                  Tuple{{2, 1, 1, 4}}});
  struct Step {
    SpoPos bind;
    std::uint32_t key;
    SpoPos ask;
    std::uint64_t size;
  };
  // Asked in this order on one iterator: the same key at another position, the same position
  // with another key, an absent key, and a binding met again must each get their own answer.
  const std::vector<Step> steps = {
      {S, 1, P, 3}, {S, 1, P, 3}, {S, 1, O, 3}, {O, 1, P, 2}, {O, 1, S, 2}, {S, 1, P, 3},
      {S, 5, P, 1}, {S, 9, P, 0}, {S, 1, P, 3}, {P, 1, S, 2}, {P, 0, S, 3}, {P, 1, O, 2},
  };
  for (const TripleIndex* index : {&idx.array, &idx.compact}) {
    SCOPED_TRACE(index->is_compact());
    LtjIterator it = LtjIterator::make(all_vars(), *index);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      it.down(steps[i].bind, steps[i].key);
      EXPECT_EQ(it.subtree_size(steps[i].ask), steps[i].size);
      it.up();
    }
  }
}

TEST(LtjIterator, MissingKeyAnswersNothingUntilUp) {
  const Both idx({Tuple{{1, 0, 2, 0}}, Tuple{{1, 1, 3, 1}}, Tuple{{2, 0, 3, 2}}});
  for (const TripleIndex* index : {&idx.array, &idx.compact}) {
    SCOPED_TRACE(index->is_compact());
    LtjIterator it = LtjIterator::make(all_vars(), *index);
    it.down(S, 1);
    it.down(P, 5);  // no edge from 1 has label 5
    EXPECT_EQ(it.leap(O, 0), std::nullopt);
    EXPECT_TRUE(it.seek_all(O).empty());
    EXPECT_EQ(it.subtree_size(O), 0u);
    it.down(O, 2);
    EXPECT_TRUE(it.current_eids_all().empty());
    it.up();
    it.up();
    EXPECT_EQ(it.seek_all(P), (Keys{0, 1}));
    it.down(P, 1);
    EXPECT_EQ(it.seek_all(O), (Keys{3}));
  }
}

TEST(LtjIterator, LargestKeyAndTargetsPastIt) {
  constexpr std::uint32_t kTop = 4294967295u;
  const Both idx({Tuple{{kTop, 0, 0, 0}}, Tuple{{5, 0, kTop, 1}}});
  for (const TripleIndex* index : {&idx.array, &idx.compact}) {
    SCOPED_TRACE(index->is_compact());
    LtjIterator it = LtjIterator::make(all_vars(), *index);
    EXPECT_EQ(it.leap(S, 6), kTop);
    EXPECT_EQ(it.leap(S, kTop), kTop);
    // The successor of the largest key, asked as v + 1 in 64 bits, finds nothing.
    EXPECT_EQ(it.leap(S, std::uint64_t{kTop} + 1), std::nullopt);
    it.down(S, 5);
    EXPECT_EQ(it.leap(O, 1), kTop);
    EXPECT_EQ(it.leap(O, kPastLastKey), std::nullopt);
  }
}

// ---- Both representations against a plain scan, over a random graph ----

// The tuples that match every binding.
std::vector<Tuple> narrow(const std::vector<Tuple>& from, const Binding& b) {
  std::vector<Tuple> out;
  for (const Tuple& t : from) {
    if (t.c[static_cast<std::size_t>(b.pos)] == b.key) out.push_back(t);
  }
  return out;
}

Keys distinct_at(const std::vector<Tuple>& tuples, SpoPos pos) {
  Keys out;
  for (const Tuple& t : tuples) out.push_back(t.c[static_cast<std::size_t>(pos)]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint64_t distinct_triples(const std::vector<Tuple>& tuples) {
  std::vector<std::array<std::uint32_t, 3>> v;
  for (const Tuple& t : tuples) v.push_back({t.c[0], t.c[1], t.c[2]});
  std::sort(v.begin(), v.end());
  return static_cast<std::uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
}

struct Walk {
  LtjIterator& array;
  LtjIterator& compact;
  std::vector<SpoPos> order;  // the variable positions in binding order
  std::mt19937& rng;
  std::size_t bound = 0;      // constants plus path, as the array iterator counts them
  std::size_t checks = 0;

  void visit(std::size_t depth, const std::vector<Tuple>& matching) {
    if (depth == order.size()) {
      Keys eids;
      for (const Tuple& t : matching) eids.push_back(t.c[3]);
      std::sort(eids.begin(), eids.end());
      ASSERT_EQ(array.current_eids_all(), eids);
      ASSERT_EQ(compact.current_eids_all(), eids);
      ASSERT_EQ(array.current_eid_count(), eids.size());
      ASSERT_EQ(compact.current_eid_count(), eids.size());
      ++checks;
      return;
    }
    const SpoPos pos = order[depth];
    const Keys keys = distinct_at(matching, pos);
    ASSERT_EQ(array.seek_all(pos), keys);
    ASSERT_EQ(compact.seek_all(pos), keys);
    // Sizes as each representation defines them: tuples, or distinct keys (of whole triples
    // below a single binding).
    ASSERT_EQ(array.subtree_size(pos), bound == 0 ? kNoEstimate : matching.size());
    const std::uint64_t compact_size =
        bound == 0 ? kNoEstimate : bound == 1 ? distinct_triples(matching) : keys.size();
    ASSERT_EQ(compact.subtree_size(pos), compact_size);
    ASSERT_EQ(array.in_last_level(), bound > 1);
    std::vector<std::uint64_t> targets = {0, kPastLastKey, rng()};
    for (std::uint32_t k : keys) {
      if (rng() % 4 == 0) {
        targets.push_back(k);
        targets.push_back(std::uint64_t{k} + 1);
      }
    }
    for (std::uint64_t target : targets) {
      const auto it = std::lower_bound(keys.begin(), keys.end(), target,
                                       [](std::uint32_t k, std::uint64_t t) { return k < t; });
      const std::optional<std::uint32_t> want = it == keys.end() ? std::nullopt : std::optional(*it);
      ASSERT_EQ(array.leap(pos, target), want) << target;
      ASSERT_EQ(compact.leap(pos, target), want) << target;
    }
    // The keys read in place, and with two positions bound the edge count below each.
    for (LtjIterator* it : {&array, &compact}) {
      const KeyView view = it->keys(pos);
      Keys listed;
      for (std::uint64_t i = view.lo; i < view.hi;) {
        const std::uint32_t k = view.at(i);
        std::uint64_t next = i + 1;
        if (bound == 2) {
          const auto count = static_cast<std::size_t>(
              std::count_if(matching.begin(), matching.end(), [&](const Tuple& t) { return t.c[static_cast<std::size_t>(pos)] == k; }));
          ASSERT_EQ(it->eid_count_at(pos, view, i, next), count) << k;
        } else {
          while (next < view.hi && view.at(next) == k) ++next;
        }
        listed.push_back(k);
        i = next;
      }
      ASSERT_EQ(listed, keys);
    }
    ++checks;
    // Descend into a few keys, and sometimes into one that is absent.
    Keys down;
    if (!keys.empty()) {
      down = {keys.front(), keys.back(), keys[rng() % keys.size()]};
      std::sort(down.begin(), down.end());
      down.erase(std::unique(down.begin(), down.end()), down.end());
    }
    if (rng() % 3 == 0) down.push_back(keys.empty() ? 1 : keys.back() + 1);
    for (std::uint32_t k : down) {
      // A look-up just before binding lends the binding what it found; one of another key
      // must not.
      const std::uint32_t probe = k % 2 == 0 ? k : k + 1;  // no draw: the walk stays as it was
      const bool probe_present = std::binary_search(keys.begin(), keys.end(), probe);
      ASSERT_EQ(array.contains(pos, probe), probe_present) << probe;
      ASSERT_EQ(compact.contains(pos, probe), probe_present) << probe;
      array.down(pos, k);
      compact.down(pos, k);
      ++bound;
      visit(depth + 1, narrow(matching, Binding{pos, k}));
      --bound;
      array.up();
      compact.up();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

TEST(LtjIterator, ArrayAndCompactAgreeWithAScanOnARandomGraph) {
  std::mt19937 rng(2024);
  constexpr std::uint32_t kNodes = 1500, kLabels = 5, kEdges = 10000;
  std::vector<Tuple> tuples;
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    std::uint32_t s = rng() % kNodes, l = rng() % kLabels, t = rng() % kNodes;
    if (!tuples.empty() && rng() % 20 == 0) {  // a parallel edge
      s = tuples.back().c[0];
      l = tuples.back().c[1];
      t = tuples.back().c[2];
    }
    if (rng() % 50 == 0) t = s;  // a loop
    tuples.push_back(Tuple{{s, l, t, e}});
    if (rng() % 10 == 0 && s != t) tuples.push_back(Tuple{{t, l, s, e}});  // undirected
  }
  const Both idx(tuples);
  ASSERT_TRUE(idx.compact.is_compact());
  ASSERT_FALSE(idx.array.is_compact());

  std::size_t checks = 0;
  for (int round = 0; round < 300; ++round) {
    std::array<Term, 3> terms = {Term::var(0), Term::var(1), Term::var(2)};
    std::vector<Tuple> matching = tuples;
    std::vector<SpoPos> vars;
    std::size_t constants = 0;
    for (SpoPos pos : {S, P, O}) {
      if (rng() % 5 < 3) {
        vars.push_back(pos);
        continue;
      }
      // A constant: mostly one that occurs, sometimes one that does not.
      const std::uint32_t key = rng() % 6 == 0 ? (pos == P ? kLabels + 1 : kNodes + 7)
                                               : tuples[rng() % tuples.size()].c[static_cast<std::size_t>(pos)];
      terms[static_cast<std::size_t>(pos)] = Term::constant(key);
      matching = narrow(matching, Binding{pos, key});
      ++constants;
    }
    std::shuffle(vars.begin(), vars.end(), rng);
    const TriplePattern pattern(terms[0], terms[1], terms[2]);
    LtjIterator array = LtjIterator::make(pattern, idx.array);
    LtjIterator compact = LtjIterator::make(pattern, idx.compact);
    Walk walk{array, compact, vars, rng, constants};
    walk.visit(0, matching);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
    checks += walk.checks;
  }
  EXPECT_GT(checks, 3000u);
}

TEST(LtjIterator, BindingAKeyAgainBelowOneConstantAnswersAsBefore) {
  // Below the pattern's one constant, what binding a key found is remembered; binding it
  // again (present or absent, after other keys and look-ups) must answer as the first time.
  std::mt19937 rng(7);
  std::vector<Tuple> tuples;
  for (std::uint32_t e = 0; e < 400; ++e) {
    const std::uint32_t s = rng() % 40, l = rng() % 3, t = rng() % 40;
    tuples.push_back(Tuple{{s, l, t, e}});
    if (e % 9 == 0) tuples.push_back(Tuple{{s, l, t, e + 1000}});  // a parallel edge
  }
  const Both idx(tuples);
  const std::vector<std::pair<SpoPos, std::uint32_t>> constants = {{P, 1}, {S, 5}, {O, 17}, {P, 9}};
  for (const auto& [cpos, cval] : constants) {
    std::array<Term, 3> terms = {Term::var(0), Term::var(1), Term::var(2)};
    terms[static_cast<std::size_t>(cpos)] = Term::constant(cval);
    const TriplePattern pattern(terms[0], terms[1], terms[2]);
    std::vector<SpoPos> free;
    for (SpoPos p : {S, P, O}) {
      if (p != cpos) free.push_back(p);
    }
    for (int flip = 0; flip < 2; ++flip) {
      const SpoPos first = free[static_cast<std::size_t>(flip)], second = free[static_cast<std::size_t>(1 - flip)];
      LtjIterator array = LtjIterator::make(pattern, idx.array);
      LtjIterator compact = LtjIterator::make(pattern, idx.compact);
      for (int pass = 0; pass < 3; ++pass) {
        for (std::uint32_t k = 0; k < 42; ++k) {
          const std::uint32_t key = (k * 17 + static_cast<std::uint32_t>(pass) * 5) % 42;
          if (pass == 2) {
            ASSERT_EQ(compact.contains(first, key), array.contains(first, key)) << key;
          }
          array.down(first, key);
          compact.down(first, key);
          const Keys below = array.seek_all(second);
          ASSERT_EQ(compact.seek_all(second), below) << runtime::ltj::pos_letter(cpos) << " " << key;
          for (std::uint32_t k2 : below) {
            array.down(second, k2);
            compact.down(second, k2);
            ASSERT_EQ(compact.current_eids_all(), array.current_eids_all()) << key << " " << k2;
            array.up();
            compact.up();
          }
          array.up();
          compact.up();
        }
      }
    }
  }
}

TEST(LtjIterator, BindingWhereTheKeysViewShowsAKeyAnswersAsASearch) {
  // A merge tells each iterator where it met the key it binds; the binding must then answer
  // exactly as one that searched, at every depth and with or without a constant.
  std::mt19937 rng(11);
  std::vector<Tuple> tuples;
  for (std::uint32_t e = 0; e < 300; ++e) {
    const std::uint32_t s = rng() % 30, l = rng() % 3, t = rng() % 30;
    tuples.push_back(Tuple{{s, l, t, e}});
    if (e % 7 == 0) tuples.push_back(Tuple{{s, l, t, e + 1000}});  // a parallel edge
  }
  const Both idx(tuples);
  const std::vector<std::array<Term, 3>> patterns = {
      {Term::var(0), Term::constant(1), Term::var(1)},
      {Term::constant(4), Term::var(0), Term::var(1)},
      {Term::var(0), Term::var(1), Term::constant(9)},
      {Term::var(0), Term::var(1), Term::var(2)},
  };
  for (const auto& terms : patterns) {
    const TriplePattern pattern(terms[0], terms[1], terms[2]);
    std::vector<SpoPos> free;
    for (SpoPos p : {S, P, O}) {
      if (terms[static_cast<std::size_t>(p)].is_var()) free.push_back(p);
    }
    for (const TripleIndex* index : {&idx.array, &idx.compact}) {
      LtjIterator hinted = LtjIterator::make(pattern, *index);
      LtjIterator searched = LtjIterator::make(pattern, *index);
      // Binds every key of free[depth] in `hinted` through its place in the view.
      const auto walk = [&](auto&& self, std::size_t depth) -> void {
        if (depth == free.size()) {
          ASSERT_EQ(hinted.current_eids_all(), searched.current_eids_all());
          return;
        }
        const SpoPos pos = free[depth];
        const KeyView view = hinted.keys(pos);
        ASSERT_EQ(hinted.seek_all(pos), searched.seek_all(pos));
        for (std::uint64_t i = view.lo; i < view.hi;) {
          const std::uint32_t key = view.at(i);
          hinted.hint(pos, view, i);
          hinted.down(pos, key);
          searched.down(pos, key);
          self(self, depth + 1);
          hinted.up();
          searched.up();
          if (::testing::Test::HasFatalFailure()) return;
          while (i < view.hi && view.at(i) == key) ++i;
        }
      };
      walk(walk, 0);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace torvel::testing

namespace torvel::testing {
namespace {

// The distinct keys of `pos` among `tuples` that match `bound`.
std::uint64_t distinct_keys(const std::vector<Tuple>& tuples, const std::vector<Binding>& bound, SpoPos pos) {
  std::vector<std::uint32_t> keys;
  for (const Tuple& t : tuples) {
    bool match = true;
    for (const Binding& b : bound) match = match && t.c[static_cast<std::size_t>(b.pos)] == b.key;
    if (match) keys.push_back(t.c[static_cast<std::size_t>(pos)]);
  }
  std::sort(keys.begin(), keys.end());
  return static_cast<std::uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

TEST(LtjIterator, KeyCountIsTheDistinctKeysOfAPosition) {
  // Parallel edges and a hub repeat keys: the count is of distinct keys, in both forms, under
  // the pattern's constants and under a binding.
  std::mt19937 rng(7);
  std::vector<Tuple> tuples;
  for (std::uint32_t e = 0; e < 3000; ++e) {
    const std::uint32_t s = rng() % 4 == 0 ? 5 : rng() % 400;
    const std::uint32_t l = rng() % 3;
    const std::uint32_t t = rng() % 250;
    tuples.push_back(Tuple{{s, l, t, e}});
    if (rng() % 8 == 0) tuples.push_back(Tuple{{s, l, t, e + 100000}});
  }
  const Both idx(tuples);
  for (const TripleIndex* index : {&idx.array, &idx.compact}) {
    SCOPED_TRACE(index->is_compact());
    for (std::uint32_t label = 0; label < 3; ++label) {
      LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::constant(label), Term::var(1)), *index);
      EXPECT_EQ(it.key_count(S), distinct_keys(tuples, {{P, label}}, S));
      EXPECT_EQ(it.key_count(O), distinct_keys(tuples, {{P, label}}, O));
      it.down(S, 5);
      EXPECT_EQ(it.key_count(O), distinct_keys(tuples, {{P, label}, {S, 5}}, O));
      it.up();
    }
    // Nothing bound: no count.
    LtjIterator free = LtjIterator::make(all_vars(), *index);
    EXPECT_EQ(free.key_count(S), kNoEstimate);
  }
}

TEST(LtjIterator, KeyCountOfALongArrayRunIsScaledFromItsStart) {
  // Past the counted prefix the array form scales what the prefix holds: a key repeated twice
  // throughout gives about half the run.
  std::vector<Tuple> tuples;
  const std::uint32_t n = 3 * static_cast<std::uint32_t>(LtjIterator::kKeyCountPrefix);
  for (std::uint32_t i = 0; i < n; ++i) tuples.push_back(Tuple{{i / 2, 0, 7, i}});
  const TripleIndex array = build(tuples, false);
  LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::constant(0), Term::constant(7)), array);
  const std::uint64_t exact = n / 2;
  EXPECT_GE(it.key_count(S), exact * 9 / 10);
  EXPECT_LE(it.key_count(S), exact * 11 / 10);
}

}  // namespace
}  // namespace torvel::testing
