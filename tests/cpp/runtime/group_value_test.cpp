/*
 * Pins down two different comparisons of values. Grouping equality, used by eq_value, the hashes,
 * GroupKeyMap and DistinctRows, holds NULL equal to NULL and NaN equal to NaN but keeps 1 apart
 * from 1.0. The order given by value_cmp does the reverse: 2 and 2.0 are equivalent, while NULL
 * and NaN are unordered even against themselves. Neither can replace the other, and the hashes
 * must follow grouping equality or a map lookup would miss a group that exists.
 */
#include "runtime/group_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <string>
#include <vector>

#include "runtime/value_check.h"

namespace torvel::runtime {
namespace {

using model::Value;
using model::ValueList;
using model::ValueRecord;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Value rec(std::initializer_list<std::pair<const std::string, Value>> fields) { return Value(ValueRecord(fields)); }

TEST(GroupEquality, VariantStrictWithNullAndNaNEqual) {
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  ValueRecord reversed;  // filled in the other order: a record keeps key order whatever the order of insertion
  reversed.emplace("b", Value(2));
  reversed.emplace("a", Value(1));
  // Several pairs differ in one respect only: a field holding NULL is not a missing field, a path
  // is not the list of its nodes, and a date is not its day number. Inside lists and records the
  // same strict rules apply, so [1] and [1.0] differ while two NaN elements match.
  const Case cases[] = {
      {Value(1), Value(1.0), false},
      {Value(kNaN), Value(kNaN), true},
      {Value(kNaN), Value(-kNaN), true},
      {Value(-0.0), Value(0.0), true},
      {Value(), Value(), true},
      {Value(), Value(0), false},
      {Value(""), Value(), false},
      {Value("a"), Value("a"), true},
      {Value(std::string("a\0", 2)), Value("a"), false},
      {Value(true), Value(1), false},
      {rec({{"a", Value(1)}, {"b", Value(2)}}), Value(reversed), true},
      {rec({{"a", Value(1)}}), rec({{"a", Value(1)}, {"b", Value()}}), false},
      {rec({{"a", Value(kNaN)}}), rec({{"a", Value(kNaN)}}), true},
      {rec({{"a", Value(1)}}), rec({{"b", Value(1)}}), false},
      {Value(ValueList{Value(1), Value(kNaN)}), Value(ValueList{Value(1), Value(kNaN)}), true},
      {Value(ValueList{Value(1)}), Value(ValueList{Value(1.0)}), false},
      {Value(ValueList{Value(1)}), Value(ValueList{Value(1), Value()}), false},
      {Value::path({Value::node(1)}), Value(ValueList{Value::node(1)}), false},
      {Value::path({Value::node(1), Value::edge(2), Value::node(3)}),
       Value::path({Value::node(1), Value::edge(2), Value::node(3)}), true},
      {Value::node(1), Value::edge(1), false},
      {Value::node(4), Value::node(4), true},
      {Value(model::Date{5}), Value(5), false},
      {Value(model::LocalDatetime{5}), Value(model::LocalDatetime{5}), true},
      {Value(model::LocalDatetime{5}), Value(5), false},
  };
  const GroupValueHash hash;
  for (const Case& c : cases) {
    const std::string label = model::to_string(c.a) + " vs " + model::to_string(c.b);
    EXPECT_EQ(eq_value(c.a, c.b), c.equal) << label;
    // Asked both ways round, because equality must not depend on which side is the shorter record
    // or the NULL.
    EXPECT_EQ(eq_value(c.b, c.a), c.equal) << label;
    // Hashes are compared only for equal values; unequal ones are free to collide.
    if (c.equal) {
      EXPECT_EQ(hash(c.a), hash(c.b)) << label;
      // The same demand on a whole key, with a second column that is equal on both sides.
      EXPECT_EQ(GroupKeyHash{}(GroupKey{{c.a, Value(7)}}), GroupKeyHash{}(GroupKey{{c.b, Value(7)}})) << label;
    }
  }
}

TEST(GroupEquality, GroupsFormByGroupKey) {
  // 1, 1.0, NULL, NULL, NaN, NaN, -0.0, 0.0 and a NaN with another payload.
  const std::vector<Value> keys = {Value(1),    Value(1.0),  Value(),     Value(),
                                   Value(kNaN), Value(kNaN), Value(-0.0), Value(0.0),
                                   Value(std::bit_cast<double>(0x7ff0000000000001ULL))};
  // Maps each key to its group number, counted from 0 in order of first appearance.
  GroupKeyMap<std::size_t> groups;
  std::vector<std::size_t> group_of;
  for (const Value& k : keys) {
    // The span looks at k in place, so it is valid only while k lives, which covers this loop
    // step.
    const std::span<const Value> probe(&k, 1);
    auto it = groups.find(probe);  // a span probes without building a key
    // The size is read before the insertion, so the first key gets 0 and the next new one 1.
    if (it == groups.end()) it = groups.emplace(GroupKey{{k}}, groups.size()).first;
    group_of.push_back(it->second);
  }
  // Nine keys make five groups: 1 and 1.0 stay apart, the NULLs share 2, the zeros share 4, and
  // the last NaN joins group 3 despite its different bits.
  EXPECT_EQ(group_of, (std::vector<std::size_t>{0, 1, 2, 2, 3, 3, 4, 4, 3}));
}

TEST(GroupEquality, KeysOfDifferentLengthDiffer) {
  // The extra column is NULL, which must not pass for a missing one.
  EXPECT_FALSE(GroupKey{{Value(1)}} == (GroupKey{{Value(1), Value()}}));
  // Keys without columns are equal, so rows grouped by nothing fall into one group.
  EXPECT_TRUE(GroupKey{{}} == GroupKey{{}});
  EXPECT_TRUE((GroupKey{{Value(), Value("x")}} == GroupKey{{Value(), Value("x")}}));
}

TEST(ValueOrder, PartialOrderOfSingleValues) {
  using O = std::partial_ordering;
  struct Case {
    Value a;
    Value b;
    O want;
  };
  // Numbers compare across integer and float, but other kinds compare only with their own. Texts
  // go by bytes, so "B" (0x42) comes before "a" (0x61), and a longer text follows its own prefix.
  // Nodes, edges, lists and records have no order, not even with an equal value.
  const Case cases[] = {
      {Value(2), Value(2.5), O::less},
      {Value(3), Value(2.5), O::greater},
      {Value(2), Value(2.0), O::equivalent},
      {Value(-0.0), Value(0.0), O::equivalent},
      {Value(kNaN), Value(1), O::unordered},
      {Value(kNaN), Value(kNaN), O::unordered},
      // Int against Int is exact beyond 2^53, where the doubles would tie.
      {Value(std::int64_t{9007199254740993}), Value(std::int64_t{9007199254740992}), O::greater},
      {Value("B"), Value("a"), O::less},
      {Value("ab"), Value("a"), O::greater},
      {Value("\xC3\xA9"), Value("z"), O::greater},  // bytes compare unsigned
      {Value(""), Value(""), O::equivalent},
      {Value(false), Value(true), O::less},
      {Value(model::Date{3}), Value(model::Date{-3}), O::greater},
      {Value(model::LocalDatetime{1}), Value(model::LocalDatetime{2}), O::less},
      {Value(model::Date{0}), Value(model::LocalDatetime{0}), O::unordered},
      {Value(), Value(1), O::unordered},
      {Value(), Value(), O::unordered},
      {Value(1), Value("1"), O::unordered},
      {Value(true), Value(1), O::unordered},
      {Value::node(1), Value::node(2), O::unordered},
      {Value::edge(1), Value::edge(1), O::unordered},
      {Value(ValueList{Value(1)}), Value(ValueList{Value(2)}), O::unordered},
      {rec({{"a", Value(1)}}), rec({{"a", Value(1)}}), O::unordered},
  };
  for (const Case& c : cases) {
    // Comparing the ordering objects lets unordered be checked like any other result; a test with
    // < or == on the values could not tell it from false.
    EXPECT_EQ(value_cmp(c.a, c.b), c.want) << model::to_string(c.a) << " vs " << model::to_string(c.b);
  }
}

TEST(DistinctRows, KeepsFirstOccurrencesInOrder) {
  DistinctRows rows;
  const std::vector<ProjectedRow> input = {
      {Value(1), Value("a")}, {Value(1.0), Value("a")}, {Value(1), Value("a")}, {Value(), Value()},
      {Value(kNaN), Value()}, {Value(), Value()},       {Value(-kNaN), Value()}, {Value(1), Value("b")},
  };
  std::vector<bool> kept;
  // insert returns true when the row was not seen before.
  for (const ProjectedRow& r : input) kept.push_back(rows.insert(r));
  // Rows 2 and 5 repeat rows 0 and 3, and row 6 repeats row 4 because -NaN groups with NaN. Five
  // rows stay.
  EXPECT_EQ(kept, (std::vector<bool>{true, true, false, true, true, false, false, true}));
  const std::vector<ProjectedRow> out = rows.take();
  // Stops before the indexing below if fewer rows came back.
  ASSERT_EQ(out.size(), 5u);
  // The kept rows are 0, 1, 3, 4 and 7, so index 1 is the row with 1.0 and index 4 the one with
  // "b". The kept value must still be the float, not the integer 1 that came before it.
  EXPECT_TRUE(testing::identical(out[1][0], Value(1.0)));
  EXPECT_TRUE(testing::identical(out[3][0], Value(kNaN)));
  EXPECT_TRUE(testing::identical(out[4][1], Value("b")));
}

}  // namespace
}  // namespace torvel::runtime
