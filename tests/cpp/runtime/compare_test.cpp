/*
 * Pins down how two values compare, both as the plain yes or no of cmp_values and as the finer
 * Verdict of eq_verdict and eq_fold. The plain form answers false when a null or a mismatch of
 * kinds leaves no answer, so = and <> can both be false for one pair. The verdict keeps those
 * cases apart as Undetermined and Incomparable. The tests are mostly tables of operands with the
 * expected answer, and a failing row prints its operands.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/value.h"
#include "runtime/compare.h"

namespace torvel::runtime {
namespace {

using model::Value;
using model::ValueList;
using model::ValueRecord;
using syntax::BinOp;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CmpCase {
  Value left;
  BinOp op;
  Value right;
  bool expected;
};

TEST(CmpValues, Table) {
  // 9007199254740993 is 2^53 + 1, which rounds to 2^53 as a double, so that row holds only if
  // integers are compared as integers. Strings go by character code, without regard to language or
  // case: "B" comes before "a", and "é" after "z". Nodes, lists and mixed date kinds have no
  // order, so < is false for them. An operator that is no comparison, such as Add, also gives
  // false.
  const std::vector<CmpCase> cases = {
      {Value(1), BinOp::Eq, Value(1.0), true},
      {Value(2), BinOp::Lt, Value(2.5), true},
      {Value(std::int64_t{9007199254740993}), BinOp::Gt, Value(std::int64_t{9007199254740992}), true},
      {Value("a"), BinOp::Lt, Value("b"), true},
      {Value("B"), BinOp::Lt, Value("a"), true},
      {Value("ab"), BinOp::Gt, Value("a"), true},
      {Value("é"), BinOp::Gt, Value("z"), true},
      {Value(false), BinOp::Lt, Value(true), true},
      {Value("1"), BinOp::Ne, Value(1), false},
      {Value(), BinOp::Ne, Value(1), false},
      {Value(), BinOp::Eq, Value(), false},
      {Value(ValueList{Value(1), Value()}), BinOp::Eq, Value(ValueList{Value(1), Value()}), false},
      {Value(ValueList{Value(1), Value()}), BinOp::Ne, Value(ValueList{Value(1), Value()}), false},
      {Value(ValueList{Value(1)}), BinOp::Ne, Value(ValueList{Value("x")}), true},
      {Value(ValueList{Value(1)}), BinOp::Lt, Value(ValueList{Value(2)}), false},
      {Value::node(3), BinOp::Ne, Value::edge(3), true},
      {Value::node(3), BinOp::Eq, Value::node(3), true},
      {Value::node(3), BinOp::Lt, Value::node(4), false},
      {Value::path({Value::node(1)}), BinOp::Eq, Value::path({Value::node(1)}), false},
      {Value(model::Date{3}), BinOp::Lt, Value(model::Date{4}), true},
      {Value(model::Date{3}), BinOp::Lt, Value(model::LocalDatetime{4}), false},
      {Value(1), BinOp::Add, Value(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp_values(c.left, c.op, c.right), c.expected)
        << model::to_string(c.left) << " op " << static_cast<int>(c.op) << " " << model::to_string(c.right);
  }
}

// A NaN operand answers like IEEE: every ordering and = are false, != is true, whichever side
// and whatever the other operand's kind of number.
TEST(CmpValues, NaNLikeIeee) {
  // The third value makes both operands NaN, so a shortcut that treats identical operands as equal
  // would fail here.
  for (const Value& other : {Value(1), Value(1.5), Value(kNaN)}) {
    for (bool nan_left : {true, false}) {
      const Value left = nan_left ? Value(kNaN) : other;
      const Value right = nan_left ? other : Value(kNaN);
      for (BinOp op : {BinOp::Lt, BinOp::Gt, BinOp::Le, BinOp::Ge, BinOp::Eq}) {
        EXPECT_FALSE(cmp_values(left, op, right)) << static_cast<int>(op);
      }
      // This sets NaN apart from null, for which <> is false as well.
      EXPECT_TRUE(cmp_values(left, BinOp::Ne, right));
    }
  }
}

TEST(EqVerdict, Table) {
  struct Case {
    Value left;
    Value right;
    Verdict expected;
  };
  // A definite difference outweighs a null on either side of it: [null, 1] against [null, 2] is
  // False, so the walk may not stop at the first null. Only when the remaining elements agree does
  // the null leave the answer Undetermined. A mismatch of kinds is Incomparable between plain
  // values, but inside a list it makes the lists unequal, as in [1] against ["1"].
  const std::vector<Case> cases = {
      {Value(ValueList{Value(1), Value(2)}), Value(ValueList{Value(1), Value(2.0)}), Verdict::True},
      {Value(ValueList{Value(1), Value()}), Value(ValueList{Value(2), Value()}), Verdict::False},
      {Value(ValueList{Value(), Value(1)}), Value(ValueList{Value(), Value(2)}), Verdict::False},
      {Value(ValueList{Value(), Value(1)}), Value(ValueList{Value(), Value(1)}), Verdict::Undetermined},
      {Value(ValueList{Value(1)}), Value(ValueList{Value("1")}), Verdict::False},
      {Value(ValueList{}), Value(ValueList{}), Verdict::True},
      {Value(ValueList{Value(1)}), Value(ValueList{Value(1), Value(1)}), Verdict::False},
      {Value(ValueRecord{{"a", Value(1)}}), Value(ValueRecord{{"b", Value(1)}}), Verdict::False},
      {Value(ValueRecord{{"a", Value()}}), Value(ValueRecord{{"a", Value(1)}}), Verdict::Undetermined},
      {Value(ValueRecord{{"a", Value(1)}}), Value(ValueRecord{{"a", Value(1.0)}}), Verdict::True},
      {Value("x"), Value(1), Verdict::Incomparable},
      {Value(kNaN), Value(kNaN), Verdict::False},
      {Value(1), Value(kNaN), Verdict::False},
      {Value(0.0), Value(-0.0), Verdict::True},
      {Value::node(1), Value::edge(1), Verdict::False},
      {Value(), Value("x"), Verdict::Undetermined},
      {Value::path({Value::node(1)}), Value::path({Value::node(1)}), Verdict::True},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eq_verdict(c.left, c.right), c.expected) << model::to_string(c.left) << " = " << model::to_string(c.right);
  }
}

TEST(EqFold, WalksTheCommonLength) {
  // The first fields agree and the second pair holds a null, so the equality found first must give
  // way to Undetermined.
  const ValueRecord a{{"a", Value(1)}, {"b", Value()}};
  const ValueRecord b{{"a", Value(1)}, {"b", Value(2)}};
  EXPECT_EQ(eq_fold(a, b), Verdict::Undetermined);
  // With no pair to disagree, the fold keeps its True.
  EXPECT_EQ(eq_fold({}, {}), Verdict::True);
  // The string and the integer alone would be Incomparable; folded into a record they count as a
  // difference.
  EXPECT_EQ(eq_fold(ValueRecord{{"a", Value("x")}}, ValueRecord{{"a", Value(1)}}), Verdict::False);
}

}  // namespace
}  // namespace torvel::runtime
