/*
 * Checks that ORDER BY gives the same rows in the same order whether it runs a full sort or a heap
 * that holds just the first k rows, and that duplicate removal keeps first occurrences. Most
 * sorting tests put each row's input index in its last cell, sort through a helper that reads the
 * forcing switch from the environment, and compare the indexes that come out. The switch therefore
 * has to be set before the sort call and stay set until it returns. The randomised tests take
 * their expected order from a stable sort of indexes over the key comparison, so ties must come
 * out in input order.
 */
#include "runtime/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value_check.h"
#include "support/scoped_env.h"
#include "util/error.h"

namespace torvel::runtime {
namespace {

using model::Value;

// The sort road TORVEL_ORDERBY_FORCE forces now: these tests set it around each sort.
ForcedSort env_forced() { return forced_sort(util::Switches::from_env()); }

// A k of 0 means no limit, and a k above the row count gives back all rows. The switch is read
// again on each call, so a caller can change the road between two sorts of the same input.
std::vector<ProjectedRow> env_sorted(std::vector<ProjectedRow> rows, std::span<const syntax::SortSpec> specs,
                                     std::size_t k) {
  return sort_projected_rows(std::move(rows), specs, k, env_forced());
}
using model::ValueList;
using model::ValueRecord;
using syntax::NullsOrder;
using syntax::SortDir;
using syntax::SortKey;
using syntax::SortSpec;
using testing::ScopedEnv;

// Every setting of TORVEL_ORDERBY_FORCE that matters, plus values that must act as unset.
const std::optional<std::string> kForces[] = {std::nullopt, "topk", "pdqsort", "driftsort", "TOPK", "heap", ""};

// Leaving nulls unset puts NULLs last in both directions, as the first two cases of the next test
// show.
SortSpec column(std::uint64_t col, SortDir dir = SortDir::Asc, std::optional<NullsOrder> nulls = {}) {
  return SortSpec{SortKey::column(col), dir, nulls};
}

// Rows [key, position]: the position shows where each output row came from.
std::vector<ProjectedRow> numbered(const std::vector<Value>& keys) {
  std::vector<ProjectedRow> rows;
  for (std::size_t i = 0; i < keys.size(); ++i) rows.push_back({keys[i], Value(static_cast<std::int64_t>(i))});
  return rows;
}

// Reads the last cell of each row as an integer, so the input index must stay the last column
// however many key columns come before it.
std::vector<std::int64_t> positions(const std::vector<ProjectedRow>& rows) {
  std::vector<std::int64_t> out;
  for (const ProjectedRow& r : rows) out.push_back(r.back().as_int());
  return out;
}

// For keys 2, NULL, 1 the default order is 1, 2, NULL ascending (positions 2, 0, 1) and 2, 1, NULL
// descending (positions 0, 2, 1). Descending is thus not the ascending result reversed: only the
// non-NULL keys swap.
TEST(OrderBy, NullPlacementDoesNotFollowDirection) {
  struct Case {
    SortDir dir;
    std::optional<NullsOrder> nulls;
    std::vector<std::int64_t> want;  // positions of 2, NULL, 1
  };
  const Case cases[] = {
      {SortDir::Asc, std::nullopt, {2, 0, 1}},
      {SortDir::Desc, std::nullopt, {0, 2, 1}},
      {SortDir::Asc, NullsOrder::First, {1, 2, 0}},
      {SortDir::Desc, NullsOrder::First, {1, 0, 2}},
      {SortDir::Asc, NullsOrder::Last, {2, 0, 1}},
      {SortDir::Desc, NullsOrder::Last, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    for (const auto& force : kForces) {
      ScopedEnv env("TORVEL_ORDERBY_FORCE", force);
      for (std::size_t k : {0, 1, 2, 3}) {
        const SortSpec spec = column(0, c.dir, c.nulls);
        const auto out = env_sorted(numbered({Value(2), Value(), Value(1)}), std::span(&spec, 1), k);
        std::vector<std::int64_t> want = c.want;
        // A limit must give a prefix of the unlimited order; 0 stands for no limit, so it must not
        // shrink the expected list to nothing.
        if (k != 0 && k < want.size()) want.resize(k);
        EXPECT_EQ(positions(out), want) << "dir " << int(c.dir) << " force " << force.value_or("unset") << " k " << k;
      }
    }
  }
}

TEST(OrderBy, UnorderedKeysTieAndTheNextKeyDecides) {
  // Column 0 holds a string and an integer (unordered: equal on that key); column 1 decides.
  const std::vector<ProjectedRow> rows = {
      {Value("x"), Value(2), Value(0)}, {Value(1), Value(1), Value(1)}, {Value::node(3), Value(0), Value(2)}};
  // The string, the integer and the node all tie on column 0, so column 1 with 2, 1, 0 turns the
  // rows around completely.
  const SortSpec specs[] = {column(0), column(1)};
  EXPECT_EQ(positions(env_sorted(rows, specs, 0)), (std::vector<std::int64_t>{2, 1, 0}));
  EXPECT_EQ(compare_sort_keys(std::vector<Value>{Value("a"), Value(1)}, std::vector<Value>{Value(5), Value(1)},
                              std::span<const SortSpec>(specs)),
            std::weak_ordering::equivalent);
  // Numbers of both kinds order together.
  const SortSpec one = column(0, SortDir::Desc);
  // Descending, the values run 1.5, 1, 0.5, -2, which are input positions 1, 0, 3, 2.
  EXPECT_EQ(positions(env_sorted(numbered({Value(1), Value(1.5), Value(-2), Value(0.5)}), std::span(&one, 1), 0)),
            (std::vector<std::int64_t>{1, 0, 3, 2}));
}

TEST(OrderBy, HeapKeepsTheEarliestOfTiedRows) {
  // Keys 1, 1, 1, 0, 1 with LIMIT 2: the 0 and the first 1, on every road.
  const SortSpec spec = column(0);
  // With limit 2 a heap fills with rows 0 and 1, and row 2 must be turned away because it only
  // ties. Row 3, holding 0, must then push out row 1 and not row 0, although their keys are equal:
  // among ties the latest arrival counts as the worst.
  for (const auto& force : kForces) {
    ScopedEnv env("TORVEL_ORDERBY_FORCE", force);
    const auto rows = numbered({Value(1), Value(1), Value(1), Value(0), Value(1)});
    EXPECT_EQ(positions(env_sorted(rows, std::span(&spec, 1), 2)), (std::vector<std::int64_t>{3, 0}))
        << force.value_or("unset");
    EXPECT_EQ(positions(env_sorted(rows, std::span(&spec, 1), 3)), (std::vector<std::int64_t>{3, 0, 1}))
        << force.value_or("unset");
  }
}

TEST(OrderBy, EqualKeysKeepInputOrderOnEveryRoad) {
  const std::vector<Value> keys(1000, Value(7));
  // Both specs read the same constant column, so neither key can separate two rows and the
  // expected output is simply 0, 1, 2 and so on, even with a descending key.
  const SortSpec specs[] = {column(0, SortDir::Desc), column(0, SortDir::Asc, NullsOrder::First)};
  for (const auto& force : kForces) {
    ScopedEnv env("TORVEL_ORDERBY_FORCE", force);
    // With the switch unset the heap is chosen while twice k is below the row count, so 499 of
    // 1000 takes the heap and 600 the full sort. 5000 asks for more rows than there are.
    for (std::size_t k : {0, 1, 10, 499, 600, 999, 1000, 5000}) {
      const auto out = positions(env_sorted(numbered(keys), specs, k));
      std::vector<std::int64_t> want(k == 0 || k > 1000 ? 1000 : k);
      std::iota(want.begin(), want.end(), 0);
      EXPECT_EQ(out, want) << force.value_or("unset") << " k " << k;
    }
  }
}

// Random keys with many ties, NULLs and both number kinds, under two keys of mixed direction:
// every road and limit must give the first k rows of the stable order.
TEST(OrderBy, EveryRoadGivesThePrefixOfTheStableOrder) {
  std::mt19937 rng(20);
  std::uniform_int_distribution<int> small(0, 6);
  for (int round = 0; round < 20; ++round) {
    const std::size_t n = 1 + rng() % 150;
    std::vector<ProjectedRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      const int a = small(rng);
      // Zero gives NULL, even draws give the integers 1, 2, 3 and odd draws give 0.5, 1.5, 2.5,
      // since 5 / 2 is 2 in integer division before 0.5 is added. The two number kinds therefore
      // interleave in one column.
      Value first = a == 0 ? Value() : a % 2 == 0 ? Value(a / 2) : Value(a / 2 + 0.5);
      rows.push_back({std::move(first), small(rng) == 0 ? Value() : Value(small(rng)), Value(static_cast<std::int64_t>(i))});
    }
    const SortSpec specs[] = {column(0, SortDir::Desc, NullsOrder::First), column(1)};
    std::vector<std::size_t> want(n);
    std::iota(want.begin(), want.end(), 0);
    const auto orders = key_orders(specs);
    // Only the two key cells reach the comparison. The index in the third cell must not break
    // ties, because stable_sort is what settles them here.
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
      return compare_sort_keys(std::span(rows[a]).first(2), std::span(rows[b]).first(2), orders) < 0;
    });
    for (const auto& force : kForces) {
      ScopedEnv env("TORVEL_ORDERBY_FORCE", force);
      // For small n some of these limits come out as 0, such as n - 1 when n is 1. That again
      // means no limit, which the expected prefix below allows for.
      for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}, n / 3, n / 2, n - 1, n, n + 2}) {
        std::vector<std::int64_t> expect(want.begin(), want.begin() + (k == 0 || k > n ? n : k));
        EXPECT_EQ(positions(env_sorted(rows, specs, k)), expect)
            << "round " << round << " n " << n << " k " << k << " force " << force.value_or("unset");
      }
    }
  }
}

// Single keys of one kind take a road of their own (fixed-width codes); it must agree with the
// key comparison itself, ties and NULL placement included.
TEST(OrderBy, SingleKeyColumnsOfOneKindAgreeWithTheKeyComparison) {
  std::mt19937 rng(11);
  const std::vector<std::function<Value()>> makers = {
      [&] { return Value(static_cast<std::int64_t>(rng() % 9) - 4); },
      [&] { return Value(static_cast<std::int64_t>(rng()) << 20); },  // beyond 2^53
      [&] {
        // Negative and positive zero are both present so that a fixed-width code has to treat the
        // pair just as the key comparison does.
        static const double kFloats[] = {-0.0, 0.0, 1.5, -1.5, 1e300, -std::numeric_limits<double>::infinity(), 2.0};
        return Value(kFloats[rng() % 7]);
      },
      [&] { return rng() % 2 ? Value(static_cast<std::int64_t>(rng() % 5)) : Value(static_cast<double>(rng() % 5) / 2); },
      [&] {
        using namespace std::string_view_literals;
        // The sv suffix keeps the length of the literal, so the string with an embedded NUL stays
        // three bytes long. Four of the strings share their first eight bytes, and a code built
        // from eight bytes alone could not tell them apart.
        static constexpr std::string_view kStrings[] = {
            ""sv, "a"sv, "a\0b"sv, "abcdefgh"sv, "abcdefghi"sv, "abcdefghj"sv, "abcdefgh\xC3\xA9"sv, "B"sv, "\xC3\xA9"sv};
        return Value(std::string(kStrings[rng() % 9]));
      },
      [&] { return Value(rng() % 2 == 0); },
      [&] { return Value(model::Date{static_cast<std::int32_t>(rng() % 7) - 3}); },
      [&] { return Value(model::LocalDatetime{static_cast<std::int64_t>(rng() % 7) - 3}); },
  };
  for (std::size_t m = 0; m < makers.size(); ++m) {
    std::vector<Value> keys;
    // About one key in six is NULL, whatever the maker, so NULL placement is tested together with
    // each kind. The list is built once per maker and reused for all directions and limits.
    for (int i = 0; i < 120; ++i) keys.push_back(rng() % 6 == 0 ? Value() : makers[m]());
    for (SortDir dir : {SortDir::Asc, SortDir::Desc}) {
      for (auto nulls : {std::optional<NullsOrder>{}, std::optional(NullsOrder::First)}) {
        const SortSpec spec = column(0, dir, nulls);
        const auto orders = key_orders(std::span(&spec, 1));
        std::vector<std::int64_t> want(keys.size());
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) {
          return compare_sort_keys(std::span(&keys[a], 1), std::span(&keys[b], 1), orders) < 0;
        });
        for (const auto& force : {std::optional<std::string>{}, std::optional<std::string>("topk")}) {
          ScopedEnv env("TORVEL_ORDERBY_FORCE", force);
          // Of 120 keys, 59 is the largest limit that takes the heap by itself and 60 the first
          // that goes to the full sort. Forcing topk sends 60 and 119 through the heap too.
          for (std::size_t k : {0, 1, 7, 59, 60, 119}) {
            std::vector<std::int64_t> expect(want.begin(), want.begin() + (k == 0 ? want.size() : k));
            EXPECT_EQ(positions(env_sorted(numbered(keys), std::span(&spec, 1), k)), expect)
                << "maker " << m << " dir " << int(dir) << " k " << k;
          }
        }
      }
    }
  }
}

TEST(OrderBy, TopKSlotsHoldTheKeptRows) {
  // A caller that keeps its own rows by the slot offer answers ends up holding exactly the
  // rows of take_order, in the order take_slot_order gives.
  std::mt19937 rng(7);
  std::vector<Value> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(rng() % 9 == 0 ? Value() : Value(std::int64_t(rng() % 17)));
  for (SortDir dir : {SortDir::Asc, SortDir::Desc}) {
    const SortSpec spec = column(0, dir);
    const auto orders = key_orders(std::span(&spec, 1));
    for (std::size_t k : {1, 5, 64, 200, 500}) {
      TopK top(orders, k);
      std::vector<std::int64_t> held;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        Value key = keys[i];
        // Asked before the offer, since the offer may change what is kept. The prediction must
        // match whether the offer then returns a slot or kRejected.
        const bool predicted = top.would_keep(std::span(&key, 1));
        // The worst kept row is the one a new row must beat, once k rows are held.
        const std::span<const Value> worst = top.worst_keys();
        ASSERT_EQ(worst.empty(), held.size() < k) << i;
        // The comparison is strict: a key equal to the worst kept one is refused, which keeps the
        // earlier row. With k of 1 and ascending keys 5, 3, 3, the second row replaces the first
        // and the third is rejected.
        if (!worst.empty()) {
          ASSERT_EQ(predicted, compare_sort_keys(std::span<const Value>(&key, 1), worst, orders) < 0) << i;
        }
        const std::uint32_t slot = top.offer(std::span(&key, 1), static_cast<std::uint32_t>(i));
        ASSERT_EQ(predicted, slot != TopK::kRejected) << i;
        if (slot == TopK::kRejected) continue;
        // Slots are handed out without gaps. A slot equal to the number held means a new row to
        // append, and a smaller one names the evicted row whose place is reused, so the caller's
        // storage never grows past k.
        ASSERT_LE(slot, held.size());
        ASSERT_LT(slot, k);
        if (slot == held.size()) {
          held.push_back(static_cast<std::int64_t>(i));
        } else {
          held[slot] = static_cast<std::int64_t>(i);
        }
      }
      std::vector<std::int64_t> got;
      for (std::uint32_t s : top.take_slot_order()) got.push_back(held[s]);
      // With k of 500 the 200 keys never fill the heap, so all of them are kept and the expected
      // order is the whole sort.
      const std::size_t take = std::min(k, keys.size());
      std::vector<std::int64_t> want = positions(env_sorted(numbered(keys), std::span(&spec, 1), 0));
      want.resize(take);
      EXPECT_EQ(got, want) << "k " << k;
    }
  }
}

// For example 1 sorts before 2 while a string ties with both, so the place of the string depends
// on which pairs the algorithm happens to compare.
TEST(OrderBy, MixedKindsSortWithoutFailing) {
  // Ints, strings, lists, NULLs, NaN and nodes in one column: comparison is not transitive
  // there, so only a permutation is promised, on every road.
  std::mt19937 rng(7);
  std::vector<Value> keys;
  for (int i = 0; i < 3000; ++i) {
    switch (rng() % 6) {
      case 0: keys.push_back(Value(static_cast<std::int64_t>(rng() % 50))); break;
      case 1: keys.push_back(Value(std::string(1, static_cast<char>('a' + rng() % 26)))); break;
      case 2: keys.push_back(Value(ValueList{Value(1)})); break;
      case 3: keys.push_back(Value()); break;
      case 4: keys.push_back(Value(std::numeric_limits<double>::quiet_NaN())); break;
      default: keys.push_back(Value::node(static_cast<model::NodeId>(rng() % 5))); break;
    }
  }
  const SortSpec spec = column(0, SortDir::Desc);
  for (const auto& force : kForces) {
    ScopedEnv env("TORVEL_ORDERBY_FORCE", force);
    for (std::size_t k : {0, 10, 2000}) {
      auto out = positions(env_sorted(numbered(keys), std::span(&spec, 1), k));
      ASSERT_EQ(out.size(), k == 0 ? keys.size() : k);
      // The order is not checked, so the positions are sorted just to find repeats. The right
      // count with no repeats shows that no row was lost or duplicated.
      std::sort(out.begin(), out.end());
      EXPECT_TRUE(std::adjacent_find(out.begin(), out.end()) == out.end());
    }
  }
}

TEST(OrderBy, ColumnCastAndFieldKeys) {
  ValueRecord inner;
  inner.emplace("b", Value(1));
  ValueRecord with_b;
  with_b.emplace("a", Value(inner));
  ValueRecord with_late_b;
  with_late_b.emplace("a", Value(ValueRecord{{"b", Value(0)}}));
  const std::vector<ProjectedRow> rows = {
      {Value("10"), Value(with_b), Value(0)},
      {Value("x"), Value(5), Value(1)},  // cast fails; field of a non-record
      {Value(), Value(ValueRecord{{"a", Value(ValueRecord{})}}), Value(2)},  // NULL; record lacking b
      {Value(" 9 "), Value(with_late_b), Value(3)},
      {Value(2.5), Value(ValueRecord{{"a", Value(ValueRecord{{"b", Value()}})}}), Value(4)},  // field holds NULL
  };
  // The casts give 10, NULL, NULL, 9 and a number below 9 for 2.5. A failed cast sorts as NULL
  // instead of raising an error, so rows 1 and 2 come last in input order.
  const SortSpec cast = {SortKey::column_cast(0, typing::SimpleType::z()), SortDir::Asc, std::nullopt};
  EXPECT_EQ(positions(env_sorted(rows, std::span(&cast, 1), 0)), (std::vector<std::int64_t>{4, 3, 0, 1, 2}));
  // Following a then b finds 1 in row 0 and 0 in row 3. A non-record, a missing field and a stored
  // NULL all count as NULL and tie, leaving rows 1, 2, 4 in input order.
  const SortSpec field = {SortKey::column_field(1, {"a", "b"}), SortDir::Asc, std::nullopt};
  EXPECT_EQ(positions(env_sorted(rows, std::span(&field, 1), 0)), (std::vector<std::int64_t>{3, 0, 1, 2, 4}));
  // A column past the end of the row reads as NULL for all rows, so the first key ties throughout
  // and the descending index decides.
  const SortSpec out_of_range[] = {column(9, SortDir::Asc, NullsOrder::First), column(2, SortDir::Desc)};
  EXPECT_EQ(positions(env_sorted(rows, out_of_range, 0)), (std::vector<std::int64_t>{4, 3, 2, 1, 0}));
}

TEST(OrderBy, ExpressionKeyAfterProjectionIsACompilerDefect) {
  const SortSpec spec = {SortKey::expr(syntax::Expr::var("x")), SortDir::Asc, std::nullopt};
  try {
    env_sorted(numbered({Value(1), Value(2)}), std::span(&spec, 1), 0);
    FAIL() << "no fatal error";
  } catch (const util::FatalError& e) {
    // Compares the whole message, so rewording it in the sorting code means changing it here as
    // well.
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: Expr sort key reached post-projection path — "
                 "typechecker should have rejected mixed Expr/Column");
  }
}

TEST(OrderBy, RoadChoice) {
  struct Case {
    std::optional<std::string> force;
    std::size_t n;
    std::size_t k;
    SortRoad want;
  };
  // Unset, 2 of 5 takes the heap but 2 of 4 does not, as twice k must stay below n. Forcing topk
  // widens the heap to any k from 1 to n - 1. Misspelt values are tried with sizes that show they
  // act as unset: 3 of 5 would be a heap if "TOPK" were understood.
  const Case cases[] = {
      {std::nullopt, 5, 2, SortRoad::Heap},      {std::nullopt, 5, 3, SortRoad::FullSort},
      {std::nullopt, 4, 2, SortRoad::FullSort},  {std::nullopt, 5, 0, SortRoad::FullSort},
      {std::nullopt, 5, 5, SortRoad::FullSort},  {"topk", 5, 3, SortRoad::Heap},
      {"topk", 5, 4, SortRoad::Heap},            {"topk", 5, 5, SortRoad::FullSort},
      {"topk", 5, 0, SortRoad::FullSort},        {"pdqsort", 100, 2, SortRoad::FullSort},
      {"driftsort", 100, 2, SortRoad::FullSort}, {"TOPK", 5, 3, SortRoad::FullSort},
      {"heap", 100, 2, SortRoad::Heap},          {"topk ", 5, 3, SortRoad::FullSort},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TORVEL_ORDERBY_FORCE", c.force);
    EXPECT_EQ(choose_sort_road(c.n, c.k, env_forced()), c.want) << c.force.value_or("unset") << " " << c.n << " " << c.k;
  }
}

TEST(OrderBy, SortByKeysDecoratesEachRowOnce) {
  // The engine's sort before projection: keys come from a function of the row, called once per
  // row and key.
  std::vector<std::string> rows = {"bb", "a", "ccc", "", "dd"};
  int calls = 0;
  const SortSpec specs[] = {column(0, SortDir::Desc), column(1)};
  auto key = [&](const std::string& row, const SortSpec& spec) {
    ++calls;
    // Tells the two keys apart by address, so sort_by_keys has to pass on the caller's own specs.
    // Given a copy, this would return the text for the length key.
    return &spec == &specs[0] ? Value(static_cast<std::int64_t>(row.size())) : Value(row);
  };
  const auto out = sort_by_keys(rows, specs, 3, env_forced(), key);
  EXPECT_EQ(out, (std::vector<std::string>{"ccc", "bb", "dd"}));
  // Five rows times two keys. Calling the function from within comparisons would push the count
  // up.
  EXPECT_EQ(calls, 10);
}

TEST(Distinct, DedupKeepsFirstOccurrencesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ProjectedRow> rows = {{Value(1)}, {Value(1.0)}, {Value(1)}, {Value()},
                                          {Value()},  {Value(nan)}, {Value(nan)}};
  // Integer 1 and float 1.0 stay apart here, while NULL matches NULL and NaN matches NaN, although
  // NaN is unequal to itself under ==. Seven rows thus shrink to four.
  const auto out = dedup_preserving_order(rows);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(testing::identical(out[0][0], Value(1)));
  EXPECT_TRUE(testing::identical(out[1][0], Value(1.0)));
  EXPECT_TRUE(testing::identical(out[2][0], Value()));
  EXPECT_TRUE(testing::identical(out[3][0], Value(nan)));
}

}  // namespace
}  // namespace torvel::runtime
