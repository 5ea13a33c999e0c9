/*
 * Checks the built-in functions of the query language, mostly through tables of calls that give
 * either an exact value or an exact error message. Calls go through a small adapter that supplies
 * the argument evaluator and records what it was asked to evaluate, so the tests can also see
 * whether and in what order arguments were read. Casting is tested directly on values as well as
 * through the CAST call. The clock functions have no fixed result and are bracketed between two
 * readings of the same clock.
 */
#include "runtime/builtins.h"

#include <gtest/gtest.h>

#include <cmath>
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
using syntax::Expr;
using testing::identical;
using typing::SimpleType;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Arguments are constants, type expressions, or the variable `boom`, which fails to evaluate
// with the message "boom"; `evaluated` records the order in which arguments were evaluated.
struct Call {
  // Grows across calls on the same object and is not cleared, so a test that checks it starts from
  // a fresh Call.
  std::vector<std::string> evaluated;

  // Hands the builtin unevaluated expressions together with the evaluator, which leaves it to the
  // builtin to decide which arguments are evaluated and when.
  ExprResult operator()(std::string_view name, const std::vector<Expr>& args) {
    auto eval = [&](const Expr& e) -> ExprResult {
      if (const auto* c = e.get_if<Expr::Const>()) {
        evaluated.push_back(model::to_string(c->value));
        return c->value;
      }
      if (const auto* v = e.get_if<Expr::Var>()) {
        evaluated.push_back(v->name);
        // A variable fails with its own name as the message, so the error shows which argument was
        // at fault. The name is recorded first, and a failed evaluation therefore still appears in
        // the list.
        return std::unexpected(v->name);
      }
      // CAST has to read its target type from the expression itself; passing it to the evaluator
      // would end in this error instead of a converted value.
      return std::unexpected("bare type expression");
    };
    // With the default context, DATE and LOCAL_DATETIME without arguments use the wall clock,
    // which NowReadsTheWallClock depends on.
    return call_builtin(name, args, eval, BuiltinContext{});
  }
};

std::vector<Expr> consts(const std::vector<Value>& values) {
  std::vector<Expr> out;
  for (const Value& v : values) out.push_back(Expr::constant(v));
  return out;
}

struct Case {
  const char* name;
  std::vector<Value> args;
  Value want;                  // when error is null
  const char* error = nullptr;
};

// Stops at the first case with the wrong kind of outcome, since ASSERT returns from this function;
// a wrong value or message is reported and the loop goes on. The label spells out the call, for
// example `POW(2,10,)`, because many cases share a function name.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Call call;
    std::string label = std::string(c.name) + "(";
    for (const Value& v : c.args) label += model::to_string(v) + ",";
    label += ")";
    const ExprResult r = call(c.name, consts(c.args));
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << label << " gave " << model::to_string(*r);
      EXPECT_EQ(r.error(), c.error) << label;
    } else {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      EXPECT_TRUE(identical(*r, c.want)) << label;
    }
  }
}

// The parse result is dereferenced unchecked, so pass well-formed text here; malformed strings
// belong in the cases that call DATE or LOCAL_DATETIME.
Value date(const char* text) { return Value(model::Date{*model::parse_date_str(text)}); }
Value datetime(const char* text) { return Value(model::LocalDatetime{*model::parse_datetime_str(text)}); }
Value record(std::initializer_list<std::pair<const std::string, Value>> fields) {
  return Value(ValueRecord(fields));
}

// A float result that is infinite or NaN becomes NULL, as for SQRT(-1), LN(0) and EXP(1000), while
// an integer overflow is an error: the magnitude of kMin does not fit, that of kMin + 1 is kMax.
// ABS and SIGN keep the argument's type; the others return a float, so ROUND(7) is 7.0. ROUND
// takes halves away from zero, and 0.49999999999999994 must give 0.0, which floor(x + 0.5) would
// miss because that sum rounds to 1.0.
TEST(Builtins, NumericFunctionsOfOneArgument) {
  run_cases({
      {"SQRT", {Value(-1)}, Value()},
      {"SQRT", {Value(4.0)}, Value(2.0)},
      {"SQRT", {Value(4)}, Value(2.0)},
      {"LN", {Value(0)}, Value()},
      {"LN", {Value(1)}, Value(0.0)},
      {"EXP", {Value(0)}, Value(1.0)},
      {"EXP", {Value(1000)}, Value()},  // overflows to inf
      {"ABS", {Value(-5)}, Value(5)},
      {"ABS", {Value(-5.5)}, Value(5.5)},
      {"ABS", {Value(kMin)}, {}, "integer overflow"},
      {"ABS", {Value(kMin + 1)}, Value(kMax)},
      {"ABS", {Value(-kInf)}, Value()},
      {"ABS", {Value(kNaN)}, Value()},
      {"SIGN", {Value(-3)}, Value(-1)},
      {"SIGN", {Value(0)}, Value(0)},
      {"SIGN", {Value(kMax)}, Value(1)},
      {"SIGN", {Value(-0.0)}, Value(0.0)},
      {"SIGN", {Value(-2.5)}, Value(-1.0)},
      {"SIGN", {Value(kInf)}, Value(1.0)},
      {"SIGN", {Value(kNaN)}, Value()},
      {"ROUND", {Value(2.5)}, Value(3.0)},
      {"ROUND", {Value(-2.5)}, Value(-3.0)},
      {"ROUND", {Value(0.49999999999999994)}, Value(0.0)},
      {"ROUND", {Value(-0.4)}, Value(-0.0)},
      {"ROUND", {Value(7)}, Value(7.0)},
      {"CEIL", {Value(1.2)}, Value(2.0)},
      {"FLOOR", {Value(-1.2)}, Value(-2.0)},
      {"FLOOR", {Value(3)}, Value(3.0)},
      {"RADIANS", {Value(180)}, Value(180 * 0.017453292519943295)},
      {"DEGREES", {Value(1.0)}, Value(57.29577951308232)},
      {"SIN", {Value(0)}, Value(0.0)},
      {"COS", {Value(0)}, Value(1.0)},
      {"TAN", {Value(0.0)}, Value(0.0)},
      {"ABS", {Value()}, Value()},
      {"ABS", {Value("x")}, {}, "ABS requires a numeric argument"},
      {"CEIL", {Value(true)}, {}, "CEIL requires a numeric argument"},
      {"SIGN", {Value(ValueList{})}, {}, "SIGN requires a numeric argument"},
  });
}

// NULL takes precedence over a type error: POW(NULL, "a") is NULL in either order, but LOG("a", 2)
// fails. A logarithm to base 1 would divide by ln 1 = 0 and gives NULL.
TEST(Builtins, PowAndLog) {
  run_cases({
      {"POW", {Value(2), Value(10)}, Value(1024.0)},
      {"POW", {Value(0), Value(-1)}, Value()},
      {"POW", {Value(-8), Value(1.0 / 3)}, Value()},  // NaN
      {"POW", {Value(2.0), Value(0.5)}, Value(std::pow(2.0, 0.5))},
      {"LOG", {Value(1), Value(5)}, Value()},
      {"LOG", {Value(2), Value(8)}, Value(3.0)},
      {"POW", {Value(), Value("a")}, Value()},
      {"POW", {Value("a"), Value()}, Value()},
      {"LOG", {Value("a"), Value(2)}, {}, "LOG requires numeric arguments"},
      {"POW", {Value(2), Value(true)}, {}, "POW requires numeric arguments"},
  });
  // Compared with a tolerance because the logarithms are rounded; with the arguments swapped the
  // result would be near 1/3.
  Call call;
  const ExprResult r = call("LOG", consts({Value(10), Value(1000)}));
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->as_float(), 3.0, 1e-12);  // the base comes first
}

TEST(Builtins, PathFunctions) {
  // A path alternates nodes and edges and begins and ends with a node. These five items hold two
  // edges, hence length 2 and cardinality 5. Node 1 occurs twice, and NODES has to return both
  // occurrences.
  const Value path = Value::path({Value::node(1), Value::edge(2), Value::node(3), Value::edge(4), Value::node(1)});
  const Value lone = Value::path({Value::node(7)});
  run_cases({
      {"NODES", {path}, Value(ValueList{Value::node(1), Value::node(3), Value::node(1)})},
      {"EDGES", {path}, Value(ValueList{Value::edge(2), Value::edge(4)})},
      {"ELEMENTS", {path}, Value(path.get_if<model::PathVals>()->items)},
      {"PATH_LENGTH", {path}, Value(2)},
      {"CARDINALITY", {path}, Value(5)},
      {"EDGES", {lone}, Value(ValueList{})},
      {"PATH_LENGTH", {lone}, Value(0)},
      {"CARDINALITY", {lone}, Value(1)},
      {"NODES", {Value()}, Value()},
      {"NODES", {Value(ValueList{Value::node(1)})}, {}, "NODES requires a PATH argument"},
      {"PATH_LENGTH", {Value::node(1)}, {}, "PATH_LENGTH requires a PATH argument"},
  });
}

// Text and numbers are treated differently at the limits of INTEGER. Text must be one optional
// sign and digits after trimming, and a value out of range is an error; a float is cut toward zero
// and clamped, so -3.9 gives -3, 1e300 gives kMax and NaN gives 0. Text that is too large for
// FLOAT becomes infinity instead. Error messages quote the text untrimmed.
TEST(Builtins, CastValueToType) {
  struct CastCase {
    Value value;
    SimpleType target;
    Value want;
    const char* error = nullptr;
  };
  const SimpleType to_int = SimpleType::z();
  const SimpleType to_float = SimpleType::f();
  // 2^63 is one more than kMax, so as a float it clamps to kMax, and kMax cast to FLOAT rounds up
  // to 2^63. NULL passes for any target tried here, even str, which a non-null 5 cannot be cast
  // to. A union of int and null is not accepted in place of int.
  const CastCase cases[] = {
      {Value(" 42 "), to_int, Value(42)},
      {Value("\xC2\xA0+7\xE2\x80\x83"), to_int, Value(7)},  // NBSP and EM SPACE trimmed
      {Value("-9223372036854775808"), to_int, Value(kMin)},
      {Value("9223372036854775808"), to_int, {}, "cannot cast '9223372036854775808' to INTEGER"},
      {Value("4.2"), to_int, {}, "cannot cast '4.2' to INTEGER"},
      {Value(" 4 2 "), to_int, {}, "cannot cast ' 4 2 ' to INTEGER"},
      {Value(""), to_int, {}, "cannot cast '' to INTEGER"},
      {Value("+-1"), to_int, {}, "cannot cast '+-1' to INTEGER"},
      {Value(3.9), to_int, Value(3)},
      {Value(-3.9), to_int, Value(-3)},
      {Value(1e300), to_int, Value(kMax)},
      {Value(-1e300), to_int, Value(kMin)},
      {Value(9223372036854775808.0), to_int, Value(kMax)},
      {Value(-9223372036854775808.0), to_int, Value(kMin)},
      {Value(kInf), to_int, Value(kMax)},
      {Value(kNaN), to_int, Value(0)},
      {Value(17), to_int, Value(17)},
      {Value("nan"), to_float, Value(kNaN)},
      {Value(" -Infinity "), to_float, Value(-kInf)},
      {Value(" 1e3 "), to_float, Value(1000.0)},
      {Value(".5"), to_float, Value(0.5)},
      {Value("1e400"), to_float, Value(kInf)},
      {Value("0x10"), to_float, {}, "cannot cast '0x10' to FLOAT"},
      {Value("abc"), to_float, {}, "cannot cast 'abc' to FLOAT"},
      {Value(3), to_float, Value(3.0)},
      {Value(kMax), to_float, Value(9223372036854775808.0)},
      {Value(kNaN), to_float, Value(kNaN)},
      {Value(true), to_int, {}, "cannot cast true to int"},
      {Value(ValueList{Value(1)}), to_float, {}, "cannot cast [1] to float"},
      {Value(5), SimpleType::s(), {}, "cannot cast 5 to str"},
      {Value(2.5), SimpleType::union_of(SimpleType::z(), SimpleType::null()), {}, "cannot cast 2.5 to int | null"},
      {Value(), to_int, Value()},
      {Value(), SimpleType::s(), Value()},
  };
  for (const CastCase& c : cases) {
    const std::string label = model::to_string(c.value) + " AS " + typing::to_string(c.target);
    const ExprResult r = cast_value_to_type(c.value, c.target);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error(), c.error) << label;
    } else {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      EXPECT_TRUE(identical(*r, c.want)) << label;
    }
  }
}

// The type expression is put in by hand, since consts() makes constants only and a constant 2 in
// that position counts as a missing target.
TEST(Builtins, CastCallReadsItsTargetFromTheSecondArgument) {
  Call call;
  std::vector<Expr> args = consts({Value(" 42 ")});
  args.push_back(Expr::type(SimpleType::z()));
  ExprResult r = call("CAST", args);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(identical(*r, Value(42)));

  // No target, or a second argument that is no type expression.
  EXPECT_EQ(call("CAST", consts({Value(1)})).error(), "CAST missing target type");
  EXPECT_EQ(call("CAST", consts({Value(1), Value(2)})).error(), "CAST missing target type");

  // A failing operand is the result, and the target is not looked at.
  std::vector<Expr> failing;
  failing.push_back(Expr::var("boom"));
  failing.push_back(Expr::type(SimpleType::z()));
  EXPECT_EQ(call("CAST", failing).error(), "boom");
}

// Strings need exactly four, two and two digits without surrounding space. Records ignore unknown
// fields, and each kind of bad field gives the same message. The year 1900 is no leap year, as it
// is divisible by 100 but not by 400. Day -4294967295 equals 1 - 2^32 and would turn into a valid
// 1 if it were narrowed to 32 bits before the range check.
TEST(Builtins, Dates) {
  run_cases({
      {"DATE", {Value("2024-02-29")}, date("2024-02-29")},
      {"DATE", {Value("2023-02-29")}, {}, "malformed date string '2023-02-29'"},
      {"DATE", {Value("2024-2-29")}, {}, "malformed date string '2024-2-29'"},
      {"DATE", {Value("24-02-29")}, {}, "malformed date string '24-02-29'"},
      {"DATE", {Value(" 2024-02-29")}, {}, "malformed date string ' 2024-02-29'"},
      {"DATE", {record({{"year", Value(2024)}, {"month", Value(2)}, {"day", Value(29)}, {"x", Value("y")}})},
       date("2024-02-29")},
      {"DATE", {record({{"year", Value(2024)}, {"month", Value(2)}, {"day", Value(30)}})}, {},
       "DATE record needs integer year/month/day fields"},
      {"DATE", {record({{"year", Value(1900)}, {"month", Value(2)}, {"day", Value(29)}})}, {},
       "DATE record needs integer year/month/day fields"},
      {"DATE", {record({{"year", Value(2024)}, {"month", Value(13)}, {"day", Value(1)}})}, {},
       "DATE record needs integer year/month/day fields"},
      {"DATE", {record({{"year", Value(2024)}, {"month", Value(1)}, {"day", Value(std::int64_t{-4294967295})}})}, {},
       "DATE record needs integer year/month/day fields"},
      {"DATE", {record({{"year", Value(2024.0)}, {"month", Value(1)}, {"day", Value(1)}})}, {},
       "DATE record needs integer year/month/day fields"},
      {"DATE", {record({{"year", Value(6000000)}, {"month", Value(1)}, {"day", Value(1)}})}, {},
       "DATE record needs integer year/month/day fields"},  // beyond 32-bit days
      {"DATE", {record({{"month", Value(1)}, {"day", Value(1)}})}, {},
       "DATE record needs integer year/month/day fields"},
      {"DATE", {Value(20240229)}, {}, "DATE expects a string or a field record"},
      {"DATE", {Value()}, Value()},
  });
}

TEST(Builtins, LocalDatetimes) {
  const char* kRecordError =
      "LOCAL_DATETIME record needs integer year/month/day (and optional "
      "hour/minute/second/millisecond) fields";
  const Value day = record({{"year", Value(2024)}, {"month", Value(1)}, {"day", Value(2)}});
  // Works on a copy of the base record and adds or overwrites one field, so `day` set to 32
  // replaces the 2 and no case affects the next.
  auto with = [&](const char* field, Value v) {
    ValueRecord r = day.as_record();
    r[field] = std::move(v);
    return Value(std::move(r));
  };
  // An optional field that is no integer counts as absent, so hour "x" gives midnight, but an
  // integer out of range is an error. In text, the fraction ".7" means 700 milliseconds, not 7.
  run_cases({
      {"LOCAL_DATETIME", {Value("2024-01-02T03:04")}, datetime("2024-01-02T03:04:00")},
      {"LOCAL_DATETIME", {Value("2024-01-02T03:04:05.7")}, datetime("2024-01-02T03:04:05.700")},
      {"LOCAL_DATETIME", {Value("2024-01-02T24:00")}, {}, "malformed datetime string '2024-01-02T24:00'"},
      {"LOCAL_DATETIME", {Value("2024-01-02")}, {}, "malformed datetime string '2024-01-02'"},
      {"LOCAL_DATETIME", {day}, datetime("2024-01-02T00:00")},
      {"LOCAL_DATETIME", {with("hour", Value("x"))}, datetime("2024-01-02T00:00")},
      {"LOCAL_DATETIME", {with("hour", Value(23))}, datetime("2024-01-02T23:00")},
      {"LOCAL_DATETIME", {with("millisecond", Value(999))}, datetime("2024-01-02T00:00:00.999")},
      {"LOCAL_DATETIME", {with("millisecond", Value(1000))}, {}, kRecordError},
      {"LOCAL_DATETIME", {with("hour", Value(-1))}, {}, kRecordError},
      {"LOCAL_DATETIME", {with("second", Value(60))}, {}, kRecordError},
      {"LOCAL_DATETIME", {with("day", Value(32))}, {}, kRecordError},
      {"LOCAL_DATETIME", {Value(true)}, {}, "LOCAL_DATETIME expects a string or a field record"},
      {"LOCAL_DATETIME", {Value()}, Value()},
  });
}

TEST(Builtins, NowReadsTheWallClock) {
  Call call;
  const std::int64_t before = now_epoch_millis();
  const ExprResult now = call("LOCAL_DATETIME", {});
  const ExprResult today = call("DATE", {});
  const std::int64_t after = now_epoch_millis();
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(now.has_value() && today.has_value());
  const std::int64_t ms = now->get_if<model::LocalDatetime>()->ms;
  EXPECT_LE(before, ms);
  EXPECT_LE(ms, after);
  EXPECT_GT(before, 1'600'000'000'000);  // a clock after 2020
  const std::int32_t days = today->get_if<model::Date>()->days;
  // Midnight may pass between the two clock readings, so the date may match the day of either one.
  // Dividing epoch milliseconds by the 86,400,000 in a day gives the same day count that Date
  // stores.
  EXPECT_TRUE(days == before / 86'400'000 || days == after / 86'400'000);
}

// Names match by exact case, so `abs` is unknown although `ABS` exists. An unknown name is
// reported whatever the number of arguments.
TEST(Builtins, DispatchChecksNameAndArityBeforeEvaluating) {
  struct DispatchCase {
    const char* name;
    std::size_t args;
    const char* error;
  };
  const DispatchCase cases[] = {
      {"abs", 1, "unknown built-in function `abs`"},
      {"CEILING", 1, "unknown built-in function `CEILING`"},
      {"NOPE", 0, "unknown built-in function `NOPE`"},
      {"", 0, "unknown built-in function ``"},
      {"ABS", 0, "ABS takes 1 argument, got 0"},
      {"ABS", 2, "ABS takes 1 argument, got 2"},
      {"NODES", 0, "NODES takes 1 argument, got 0"},
      {"POW", 1, "POW takes 2 arguments, got 1"},
      {"LOG", 3, "LOG takes 2 arguments, got 3"},
      {"DATE", 2, "DATE takes 0 or 1 arguments, got 2"},
      {"LOCAL_DATETIME", 2, "LOCAL_DATETIME takes 0 or 1 arguments, got 2"},
      {"CAST", 0, "CAST takes 1 or 2 arguments, got 0"},
      {"CAST", 3, "CAST takes 1 or 2 arguments, got 3"},
  };
  for (const DispatchCase& c : cases) {
    Call call;
    const ExprResult r = call(c.name, consts(std::vector<Value>(c.args, Value(1))));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error);
    // The arguments would all evaluate without error, so an empty record is what shows that the
    // call was refused before any was read.
    EXPECT_TRUE(call.evaluated.empty()) << c.name;
  }
  EXPECT_TRUE(is_builtin("LOCAL_DATETIME"));
  EXPECT_FALSE(is_builtin("local_datetime"));
}

TEST(Builtins, ArgumentsEvaluateLeftToRightUntilTheFirstError) {
  Call call;
  std::vector<Expr> args;
  args.push_back(Expr::constant(Value(2)));
  args.push_back(Expr::var("boom"));
  EXPECT_EQ(call("POW", args).error(), "boom");
  EXPECT_EQ(call.evaluated, (std::vector<std::string>{"2", "boom"}));

  // Both arguments would fail here; seeing just "first" in the record proves that evaluation stops
  // there rather than collecting both and reporting one.
  Call first;
  std::vector<Expr> both;
  both.push_back(Expr::var("first"));
  both.push_back(Expr::var("second"));
  EXPECT_EQ(first("LOG", both).error(), "first");
  EXPECT_EQ(first.evaluated, (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace torvel::runtime
