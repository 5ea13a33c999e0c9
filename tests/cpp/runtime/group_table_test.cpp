/*
 * Checks that the compact forms used for grouping give the same answers as the plain values they
 * stand in for. A value becomes a KeyCell, a word plus a kind, through cell_of, which takes its
 * text numbers from a TextCodes. GroupTable numbers whole keys from cells or from values, and
 * DistinctCells remembers which cells each group has seen. The tests use eq_value, GroupIndex and
 * Accumulator::add as the reference and feed both sides the same input. Cells of texts can be
 * compared only if one TextCodes numbered them, so each test keeps a single one throughout.
 */
#include "runtime/group_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runtime/aggregate.h"
#include "runtime/value_check.h"

namespace torvel::runtime {
namespace {

using model::Value;
using model::ValueList;
using model::ValueRecord;
using syntax::GeneralSetKind;
using syntax::SetQuantifier;
using testing::identical;

// Negating it flips the sign bit, so -kNaN is a NaN with other bits that must still fall in the
// same group.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GroupTable, CellsEqualExactlyWhenValuesGroupTogether) {
  // Chosen to collide if the kind were ignored: 1, true, node 1, edge 1, Date 1 and LocalDatetime
  // 1 all carry the number 1. The two-byte text "a\0" must stay apart from "a".
  const std::vector<Value> values = {
      Value(),           Value(1),          Value(1.0),        Value(-0.0),       Value(0.0),
      Value(kNaN),       Value(-kNaN),      Value(0),          Value(true),       Value(false),
      Value("a"),        Value("ab"),       Value(""),         Value(std::string("a\0", 2)),
      Value::node(1),    Value::edge(1),    Value(model::Date{1}), Value(model::LocalDatetime{1}),
      Value(std::numeric_limits<std::int64_t>::min()), Value(std::numeric_limits<std::int64_t>::max()),
      Value(model::Date{-1}), Value(model::LocalDatetime{-1}), Value(-1),
  };
  TextCodes texts;
  // Runs over all ordered pairs, a value with itself included, so NaN against NaN and both orders
  // of -0.0 and 0.0 are covered.
  for (const Value& a : values) {
    for (const Value& b : values) {
      const std::optional<KeyCell> ca = cell_of(a, texts);
      const std::optional<KeyCell> cb = cell_of(b, texts);
      // Stops the test here, because the next lines dereference both optionals.
      ASSERT_TRUE(ca && cb);
      EXPECT_EQ(*ca == *cb, eq_value(a, b)) << model::to_string(a) << " vs " << model::to_string(b);
      EXPECT_EQ(value_kind(ca->kind), a.kind());
    }
  }
  // Lists, records and paths have no cell. The empty optional is what tells a caller to keep such
  // a key as values.
  for (const Value& v : {Value(ValueList{Value(1)}), Value(ValueRecord{}), Value::path({Value::node(1)})}) {
    EXPECT_FALSE(cell_of(v, texts)) << model::to_string(v);
  }
}

TEST(GroupTable, TextsNumberedByContentAndStoredIds) {
  TextCodes texts;
  const std::uint64_t ab = texts.of_text("ab");
  EXPECT_NE(texts.of_text("a"), ab);
  // A separate string object with the same bytes gets the same number, so content decides and not
  // the address.
  EXPECT_EQ(texts.of_text(std::string("ab")), ab);
  // An id is unknown until remember_id ties it to a text's number; the lookup itself adds nothing.
  EXPECT_FALSE(texts.of_id(7));
  texts.remember_id(7, ab);
  EXPECT_EQ(texts.of_id(7), ab);
}

// Keys of one width fed both ways: the packed table (with values of other kinds falling back to
// values) numbers them as the index of values alone does.
TEST(GroupTable, PackedAndValueKeysShareOneNumbering) {
  const ValueList list{Value(1)};
  // The 14 rows form 9 groups. For instance (1, "a") returns at the fifth row, (NULL, -NaN) joins
  // (NULL, NaN), and the list [1.0] opens a group apart from the list [1].
  const std::vector<std::vector<Value>> rows = {
      {Value(1), Value("a")},    {Value(1.0), Value("a")},  {Value(), Value(kNaN)},      {Value(list), Value("a")},
      {Value(1), Value("a")},    {Value(), Value(-kNaN)},   {Value(list), Value("a")},   {Value(-0.0), Value("b")},
      {Value(0.0), Value("b")},  {Value(1), Value(list)},   {Value(true), Value("a")},   {Value(1), Value(list)},
      {Value(1), Value("ab")},   {Value(ValueList{Value(1.0)}), Value("a")},
  };
  GroupIndex reference;
  GroupTable packed;
  GroupTable by_value;
  TextCodes texts;
  for (const std::vector<Value>& row : rows) {
    // Each table gets its own copy, so whatever one call does to its key cannot reach the next.
    std::vector<Value> a = row;
    std::vector<Value> b = row;
    std::vector<Value> c = row;
    const GroupIndex::Found want = reference.find_or_add(a);
    // The last argument is the only difference between the two tables: true lets a key be packed,
    // false keeps it as values.
    const GroupTable::Found got = packed.find_or_add(b, texts, true);
    const GroupTable::Found plain = by_value.find_or_add(c, texts, false);
    EXPECT_EQ(got.group, want.group) << model::to_string(row[0]) << ", " << model::to_string(row[1]);
    EXPECT_EQ(got.is_new, want.is_new);
    EXPECT_EQ(plain.group, want.group);
  }
  // A key stored once packed and once as values would show up here as an extra group.
  EXPECT_EQ(packed.size(), reference.size());
}

TEST(GroupTable, CellsFoundAsTheirValues) {
  GroupTable table;
  TextCodes texts;
  std::vector<Value> key = {Value(5), Value("x")};
  const GroupTable::Found first = table.find_or_add(key, texts, true);
  // The text cell has to come from the same TextCodes as the key above; another one could give "x"
  // a different number.
  const std::vector<KeyCell> cells = {KeyCell::of_int(5), *cell_of(Value("x"), texts)};
  const GroupTable::Found again = table.find_or_add(cells);
  EXPECT_TRUE(first.is_new);
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.group, first.group);
  // Float 5.0 is not the integer 5 for grouping, so this key opens the second group although its
  // text cell is unchanged.
  const std::vector<KeyCell> other = {KeyCell::of_float(5.0), cells[1]};
  EXPECT_TRUE(table.find_or_add(other).is_new);
  EXPECT_EQ(table.size(), 2u);
}

TEST(GroupTable, WideKeysGoByValue) {
  EXPECT_TRUE(GroupTable::packs(GroupTable::kMaxPacked));
  EXPECT_FALSE(GroupTable::packs(GroupTable::kMaxPacked + 1));
  // A key of no columns is not packed either, so the packed widths run from 1 to kMaxPacked.
  EXPECT_FALSE(GroupTable::packs(0));
  GroupTable table;
  TextCodes texts;
  std::vector<Value> wide(GroupTable::kMaxPacked + 1, Value(1));
  std::vector<Value> same = wide;
  // Packing is asked for, but the key is one column too wide. It must still be found again, now
  // through its values.
  EXPECT_TRUE(table.find_or_add(wide, texts, true).is_new);
  EXPECT_FALSE(table.find_or_add(same, texts, true).is_new);
}

TEST(GroupTable, DistinctCellsPerGroup) {
  struct Step {
    std::uint32_t group;
    KeyCell cell;
    bool fresh;
  };
  // Built by hand with the number 3, to sit in group 0 beside the integer 3 and the float 3.0; all
  // three count as different.
  const KeyCell text3{3, CellKind::Text};
  const KeyCell text900{900, CellKind::Text};
  // The order matters, since fresh depends on the steps before it: 3 is new in group 0, then seen,
  // then new again in group 1. Group 7 comes without groups 2 to 6, so group numbers may leave
  // gaps.
  const Step steps[] = {
      {0, KeyCell::of_int(3), true},      {0, KeyCell::of_int(3), false},     {1, KeyCell::of_int(3), true},
      {0, text3, true},                   {0, text3, false},                  {0, KeyCell::of_float(3.0), true},
      {0, KeyCell::of_int(-3), true},     {0, KeyCell::of_int(-3), false},    {0, KeyCell::of_int(511), true},
      {0, KeyCell::of_int(512), true},    {0, KeyCell::of_int(512), false},   {0, text900, true},
      {1, text900, true},                 {0, text900, false},                {7, KeyCell::of_float(-0.0), true},
      {7, KeyCell::of_float(0.0), false}, {7, KeyCell{}, true},               {7, KeyCell{}, false},
      {0, KeyCell{1, CellKind::Bool}, true}, {0, KeyCell{1, CellKind::Bool}, false},
  };
  DistinctCells seen;
  for (const Step& s : steps) {
    EXPECT_EQ(seen.insert(s.group, s.cell), s.fresh) << s.group << " " << s.cell.word;
  }
}

// Past the bitmaps' budget the groups keep their small values as pairs; each value is found
// again wherever it went.
TEST(GroupTable, DistinctCellsPastTheBudget) {
  constexpr std::uint32_t kGroups = 300000;
  DistinctCells seen;
  // ASSERT rather than EXPECT, so that a failure stops at the first group instead of reporting up
  // to 300000 times.
  for (std::uint32_t g = 0; g < kGroups; ++g) ASSERT_TRUE(seen.insert(g, KeyCell::of_int(g % 7)));
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    ASSERT_FALSE(seen.insert(g, KeyCell::of_int(g % 7)));
    // Always a value the group has not seen: group 6 holds 6 and now gets 7, group 7 holds 0 and
    // now gets 1.
    ASSERT_TRUE(seen.insert(g, KeyCell::of_int(g % 7 + 1)));
  }
}

// Numbers fed without building a value give what add() gives: integer sums exact until the first
// float, the float total from there in feeding order, first-seen of equal values for MIN and MAX,
// an overflow as an error.
TEST(GroupTable, NumbersTakenAsAddTakesThem) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // In the second sequence the running sum passes the 64-bit range after two values and would come
  // back to kMax - 1 with the third. The empty one checks finish() with nothing fed.
  const std::vector<ValueList> sequences = {
      {Value(1), Value(2), Value(3)},
      {Value(kMax), Value(1), Value(-2)},
      {Value(kMax), Value(kMax)},
      {Value(1), Value(0.1), Value(kMax), Value(0.2)},
      {Value(0.1), Value(0.2), Value(0.3)},
      {Value(1), Value(1.0), Value(-0.0), Value(0.0), Value(0)},
      {Value(2.0), Value(2), Value(kNaN), Value(1)},
      {Value(kNaN), Value(3), Value(-1.5)},
      {},
  };
  for (GeneralSetKind kind : {GeneralSetKind::Count, GeneralSetKind::Sum, GeneralSetKind::Avg, GeneralSetKind::Min,
                              GeneralSetKind::Max}) {
    for (const ValueList& values : sequences) {
      Accumulator added(kind, SetQuantifier::All);
      Accumulator taken(kind, SetQuantifier::All);
      for (const Value& v : values) {
        added.add(v);
        // The sequences hold only integers and floats, so whatever is not an integer can be read
        // with as_float.
        if (const std::int64_t* i = v.get_if<std::int64_t>()) {
          taken.take_int(*i);
        } else {
          taken.take_float(v.as_float());
        }
      }
      const ExprResult want = added.finish();
      const ExprResult got = taken.finish();
      // Both must succeed or both fail; the dereferences below rely on it.
      ASSERT_EQ(got.has_value(), want.has_value()) << static_cast<int>(kind);
      if (want) {
        EXPECT_TRUE(identical(*got, *want)) << static_cast<int>(kind) << " over " << model::to_string(Value(values));
      } else {
        EXPECT_EQ(got.error(), want.error());
      }
    }
  }
}

}  // namespace
}  // namespace torvel::runtime
