/*
 * Checks aggregation at two levels: reducing a finished list of values with one set function, and
 * an accumulator that is created, fed one value or row at a time, then finished. The last test
 * covers the index that turns rows of key values into group numbers. Expected results tell 1 from
 * 1.0 and match NaN with NaN, so values are compared with the helper `identical` rather than by
 * numeric equality.
 */
#include "runtime/aggregate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/value_check.h"

namespace torvel::runtime {
namespace {

using model::Value;
using model::ValueList;
using model::ValueRecord;
using syntax::GeneralSetKind;
using syntax::SetQuantifier;
using testing::identical;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sum and Avg pass over values that are no numbers: the sum of 1, "x", 2 is 3, and the mean of 1
// and "x" is 1.0 because the divisor counts the numbers alone. With nothing usable left they give
// NULL, whereas Count gives 0 and CollectList an empty list.
TEST(Aggregate, ReduceGeneralSet) {
  using K = GeneralSetKind;
  struct Case {
    K kind;
    ValueList values;
    Value want;                  // when error is null
    const char* error = nullptr;
  };
  // CollectList drops a record whose fields are all NULL but keeps one without fields, so "every
  // field is NULL" must not be taken as true of an empty record.
  const Value empty_record{ValueRecord{}};
  const Value null_record{ValueRecord{{"a", Value()}, {"b", Value()}}};
  const Value half_record{ValueRecord{{"a", Value()}, {"b", Value(1)}}};
  // Min and Max start from the first value and replace it when a later one compares as better: 3,
  // "a", 1 gives 1, but "a", 3, 1 stays at "a", as strings and numbers have no order here. A
  // leading NaN stays for the same reason, and ties keep the earlier value, so 2.0 before 2 yields
  // 2.0. For Avg, kMin + 9 + kMax is exactly 8, hence 8/3.
  const Case cases[] = {
      {K::Count, {}, Value(0)},
      {K::Count, {Value(1), Value("a"), Value(ValueList{})}, Value(3)},
      {K::Sum, {}, Value()},
      {K::Sum, {Value(1), Value(2), Value(2.5), Value(3)}, Value(8.5)},
      {K::Sum, {Value(kMax), Value(1)}, {}, "integer overflow"},
      {K::Sum, {Value(kMin), Value(-1)}, {}, "integer overflow"},
      {K::Sum, {Value(kMax), Value(kMax)}, {}, "integer overflow"},
      // Out of range and back in: the total is exact, whatever the order.
      {K::Sum, {Value(kMax), Value(1), Value(-1)}, Value(kMax)},
      {K::Sum, {Value(kMax), Value(kMax), Value(kMin), Value(kMin)}, Value(-2)},
      {K::Sum, {Value(kMin), Value(kMax), Value(kMax), Value(kMin)}, Value(-2)},
      // The first float starts from the exact integer sum, 2^63 here.
      {K::Sum, {Value(kMax), Value(1), Value(0.5)}, Value(9223372036854775808.0)},
      {K::Sum, {Value("a"), Value("b")}, Value()},
      {K::Sum, {Value(1), Value("x"), Value(2)}, Value(3)},
      {K::Sum, {Value(1.5), Value(kMax)}, Value(1.5 + static_cast<double>(kMax))},
      {K::Sum, {Value(-0.0)}, Value(0.0)},  // the float total starts from the integer 0
      {K::Avg, {}, Value()},
      {K::Avg, {Value(1), Value("x")}, Value(1.0)},
      {K::Avg, {Value(1), Value(2)}, Value(1.5)},
      {K::Avg, {Value(kMax), Value(kMax)}, Value(static_cast<double>(kMax))},  // no integer overflow
      // The exact mean, 8/3, in every order.
      {K::Avg, {Value(kMin), Value(9), Value(kMax)}, Value(8.0 / 3.0)},
      {K::Avg, {Value(kMax), Value(9), Value(kMin)}, Value(8.0 / 3.0)},
      {K::Avg, {Value(9), Value(kMax), Value(kMin)}, Value(8.0 / 3.0)},
      {K::Avg, {Value(kMax), Value(kMax), Value(kMin)}, Value(9223372036854775807.0 / 3.0)},
      {K::Avg, {Value(1), Value(2), Value(0.5)}, Value(3.5 / 3.0)},
      {K::Avg, {Value(true)}, Value()},
      {K::Min, {}, Value()},
      {K::Min, {Value(3), Value("a"), Value(1)}, Value(1)},
      {K::Min, {Value("a"), Value(3), Value(1)}, Value("a")},
      {K::Min, {Value(2.0), Value(2)}, Value(2.0)},
      {K::Min, {Value(1), Value(kNaN), Value(0)}, Value(0)},
      {K::Min, {Value(kNaN), Value(0)}, Value(kNaN)},
      {K::Max, {Value(2), Value(2.0)}, Value(2)},
      {K::Max, {Value("a"), Value("b"), Value("ab")}, Value("b")},
      {K::Max, {Value::node(1), Value::node(2)}, Value::node(1)},
      {K::CollectList, {}, Value(ValueList{})},
      {K::CollectList, {Value(1), null_record, empty_record, half_record},
       Value(ValueList{Value(1), empty_record, half_record})},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(syntax::text_of(c.kind)) + " over " + model::to_string(Value(c.values));
    const ExprResult got = reduce_general_set(c.kind, c.values);
    if (c.error != nullptr) {
      // ASSERT leaves the test here, because error() must not be read from a result that holds a
      // value. The streamed `*got` is evaluated on failure alone, when there is a value to print.
      ASSERT_FALSE(got.has_value()) << label << " gave " << model::to_string(*got);
      EXPECT_EQ(got.error(), c.error) << label;
    } else {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_TRUE(identical(*got, c.want)) << label;
    }
  }
}

// Distinct goes by identity, not numeric equality: 1, 1.0, 1, NULL counts as 2. NaN and -NaN are
// duplicates, and CollectList keeps first occurrences in the order they were fed.
TEST(Aggregate, AccumulatorLeavesOutNullsAndDuplicates) {
  struct Case {
    GeneralSetKind kind;
    SetQuantifier q;
    ValueList fed;
    Value want;
  };
  const Case cases[] = {
      {GeneralSetKind::Count, SetQuantifier::Distinct, {Value(1), Value(1.0), Value(1), Value()}, Value(2)},
      {GeneralSetKind::Count, SetQuantifier::All, {Value(1), Value(), Value(1)}, Value(2)},
      {GeneralSetKind::Sum, SetQuantifier::Distinct, {Value(1), Value(1), Value(2)}, Value(3)},
      {GeneralSetKind::Sum, SetQuantifier::All, {Value(), Value()}, Value()},
      {GeneralSetKind::Avg, SetQuantifier::Distinct, {Value(2), Value(2), Value(4)}, Value(3.0)},
      {GeneralSetKind::CollectList, SetQuantifier::Distinct,
       {Value(1), Value(1.0), Value(1), Value(kNaN), Value(), Value(-kNaN)},
       Value(ValueList{Value(1), Value(1.0), Value(kNaN)})},
      {GeneralSetKind::CollectList, SetQuantifier::All, {Value(), Value(2), Value()}, Value(ValueList{Value(2)})},
      {GeneralSetKind::Max, SetQuantifier::All, {Value(), Value(5), Value()}, Value(5)},
  };
  for (const Case& c : cases) {
    Accumulator acc(c.kind, c.q);
    for (const Value& v : c.fed) acc.add(v);
    EXPECT_TRUE(identical(acc.finish().value(), c.want))
        << syntax::text_of(c.kind) << (c.q == SetQuantifier::Distinct ? " DISTINCT" : "") << " over "
        << model::to_string(Value(c.fed));
  }
}

TEST(Aggregate, CountStarCountsRows) {
  Accumulator none = Accumulator::count_star();
  EXPECT_TRUE(identical(none.finish().value(), Value(0)));
  Accumulator three = Accumulator::of(syntax::Aggregator::count_star());
  for (int i = 0; i < 3; ++i) three.add_row();
  EXPECT_TRUE(identical(three.finish().value(), Value(3)));
  // Finishing unfed gives the empty list, and `x` needs no binding: the accumulator receives
  // values through add().
  Accumulator from_query = Accumulator::of(
      syntax::Aggregator::general_set(GeneralSetKind::CollectList, SetQuantifier::All, syntax::Expr::var("x")));
  EXPECT_TRUE(identical(from_query.finish().value(), Value(ValueList{})));
}

TEST(Aggregate, GroupsNumberInFirstAppearanceOrder) {
  // Keys of two columns: 1 and 1.0 differ, NULLs and NaNs group together.
  const std::vector<std::vector<Value>> keys = {
      {Value(1), Value("a")}, {Value(1.0), Value("a")}, {Value(), Value(kNaN)}, {Value(1), Value("a")},
      {Value(), Value(-kNaN)}, {Value(1), Value("b")},  {Value(1.0), Value("a")},
  };
  GroupIndex index;
  std::vector<std::uint32_t> groups;
  std::vector<bool> fresh;
  for (const auto& k : keys) {
    // The lookup gets a mutable vector, so each key is passed as a copy and the const table stays
    // as written.
    std::vector<Value> scratch = k;
    const GroupIndex::Found f = index.find_or_add(scratch);
    groups.push_back(f.group);
    fresh.push_back(f.is_new);
  }
  // The first three keys open groups 0, 1 and 2; the fourth repeats the first, the fifth matches
  // the NULL and NaN key, the sixth opens 3 and the last returns to 1. The size equals the number
  // of fresh keys.
  EXPECT_EQ(groups, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 1}));
  EXPECT_EQ(fresh, (std::vector<bool>{true, true, true, false, false, true, false}));
  EXPECT_EQ(index.size(), 4u);
}

}  // namespace
}  // namespace torvel::runtime
