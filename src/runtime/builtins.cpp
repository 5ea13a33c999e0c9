/*
 * Dispatches a query's built-in function calls through one constant table. call_builtin finds the
 * entry by name, checks the argument count, evaluates the arguments into a fixed array and hands
 * them to the entry's implementation together with the entry itself. Thanks to that, one
 * implementation can serve many functions, reading its numeric kernel and the name for its
 * messages from the entry. CAST alone leaves this path before evaluation, because its second
 * argument is a type and not a value. Implementations return NULL for NULL where they handle it
 * themselves, and errors travel back as text in the result. The record and clock helpers at the
 * end supply the date functions.
 */
#include "runtime/builtins.h"

#include <time.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "runtime/checked_int.h"
#include "runtime/vector_value.h"
#include "util/hash_table.h"
#include "util/utf8.h"
#include "util/numtext.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using model::ValueList;
using model::ValueRecord;

namespace {

using Args = std::span<const Value>;

// The most arguments any function takes; evaluated arguments live in a fixed array.
constexpr std::size_t kMaxArgs = 2;

// Declared ahead because Impl takes a Builtin by reference while Builtin itself holds an Impl.
struct Builtin;
using Impl = ExprResult (*)(const Builtin& self, Args args, const BuiltinContext& ctx);

// One row of the table. An implementation relies on its row being filled to match: unary_math
// calls math1 and binary_math calls math2 without testing for null, so a row naming either must
// supply that kernel.
struct Builtin {
  std::string_view name;
  std::uint8_t min_args;
  std::uint8_t max_args;
  Impl impl;                              // null for CAST, whose second argument is a type
  double (*math1)(double) = nullptr;      // the float kernel of a one-argument function
  double (*math2)(double, double) = nullptr;
};

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// A float function whose result is NaN or infinite yields NULL.
Value finite_or_null(double x) { return std::isfinite(x) ? Value(x) : Value(); }

// ---- Numbers ----

ExprResult unary_math(const Builtin& self, Args args, const BuiltinContext&) {
  const Value& x = args[0];
  switch (x.kind()) {
    case ValueKind::Null: return Value();
    case ValueKind::Int: return finite_or_null(self.math1(static_cast<double>(x.as_int())));
    case ValueKind::Float: return finite_or_null(self.math1(x.as_float()));
    default: return fail(std::string(self.name) + " requires a numeric argument");
  }
}

// An Int stays an Int and never passes through a double, which would round values beyond 2^53. The
// one Int without a result is INT64_MIN, whose magnitude does not fit, and it gives the overflow
// error.
ExprResult abs_fn(const Builtin& self, Args args, const BuiltinContext& ctx) {
  if (const std::int64_t* i = args[0].get_if<std::int64_t>()) {
    const std::optional<std::int64_t> r = checked_abs(*i);
    if (!r) return fail(std::string(kIntegerOverflow));
    return Value(*r);
  }
  // Only Float, NULL and non-numeric arguments get here, so fabs_of never sees an Int.
  return unary_math(self, args, ctx);
}

ExprResult sign_fn(const Builtin& self, Args args, const BuiltinContext& ctx) {
  if (const std::int64_t* i = args[0].get_if<std::int64_t>()) {
    // The difference of the two tests is 1, 0 or -1: for -7 it is 0 - 1 = -1.
    return Value(static_cast<std::int64_t>((*i > 0) - (*i < 0)));
  }
  return unary_math(self, args, ctx);
}

// NaN is passed through so that unary_math turns it into NULL; copysign alone would give it a sign
// of 1 or -1. Both zeros give 0.0, and an infinity gives 1.0 or -1.0, which is finite and
// therefore kept.
double sign_of(double x) {
  if (std::isnan(x)) return x;
  if (x == 0.0) return 0.0;
  return std::copysign(1.0, x);
}

// Halves away from zero; the constant is the largest double below 0.5, so that 0.49999999999999994
// itself does not round up.
double round_half_away(double x) { return std::trunc(x + std::copysign(0.49999999999999994, x)); }

double to_radians(double x) { return x * 0.017453292519943295; }
double to_degrees(double x) { return x * 57.29577951308232; }
double fabs_of(double x) { return std::fabs(x); }
double ceil_of(double x) { return std::ceil(x); }
double floor_of(double x) { return std::floor(x); }
double sqrt_of(double x) { return std::sqrt(x); }
double exp_of(double x) { return std::exp(x); }
// Zero gives minus infinity and a negative number NaN, so LN of either ends as NULL in
// finite_or_null, not as an error.
double ln_of(double x) { return std::log(x); }
double sin_of(double x) { return std::sin(x); }
double cos_of(double x) { return std::cos(x); }
double tan_of(double x) { return std::tan(x); }
// A negative base with a fractional exponent gives NaN and a result too large gives infinity;
// binary_math turns both into NULL.
double pow_of(double a, double b) { return std::pow(a, b); }
// The base comes first: LOG(10, 1000) is 3.
double log_of(double base, double x) { return std::log(x) / std::log(base); }

// Gives nothing for NULL as well as for a non-number, so a caller that treats the two differently
// must test for NULL first.
std::optional<double> as_number(const Value& v) {
  if (const std::int64_t* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const double* f = v.get_if<double>()) return *f;
  return std::nullopt;
}

ExprResult binary_math(const Builtin& self, Args args, const BuiltinContext&) {
  // Tested before the kinds, so one NULL decides the call whatever the other argument is:
  // POW(NULL, 'x') is NULL, not an error.
  if (args[0].is_null() || args[1].is_null()) return Value();
  const std::optional<double> a = as_number(args[0]);
  const std::optional<double> b = as_number(args[1]);
  if (!a || !b) return fail(std::string(self.name) + " requires numeric arguments");
  return finite_or_null(self.math2(*a, *b));
}

// ---- Paths ----

enum class PathPart : std::uint8_t { Nodes, Edges, Elements };

// The part is a template argument, so each of NODES, EDGES and ELEMENTS is its own function
// pointer in the table. The elements keep their order in the path.
template <PathPart part>
ExprResult path_list(const Builtin& self, Args args, const BuiltinContext&) {
  if (args[0].is_null()) return Value();
  const model::PathVals* path = args[0].get_if<model::PathVals>();
  if (path == nullptr) return fail(std::string(self.name) + " requires a PATH argument");
  ValueList out;
  // For a path of 3 nodes and 2 edges, 5 / 2 + 1 reserves 3 places, enough for either kind. It is
  // only a reservation; the list grows if more elements match.
  out.reserve(part == PathPart::Elements ? path->items.size() : path->items.size() / 2 + 1);
  for (const Value& x : path->items) {
    if (part == PathPart::Elements || (part == PathPart::Nodes && x.kind() == ValueKind::Node) ||
        (part == PathPart::Edges && x.kind() == ValueKind::Edge)) {
      out.push_back(x);
    }
  }
  return Value(std::move(out));
}

// With edges_only each edge adds 1, otherwise each element does: a path of 3 nodes and 2 edges
// gives 2 for PATH_LENGTH and 5 for CARDINALITY.
template <bool edges_only>
ExprResult path_count(const Builtin& self, Args args, const BuiltinContext&) {
  if (args[0].is_null()) return Value();
  const model::PathVals* path = args[0].get_if<model::PathVals>();
  if (path == nullptr) return fail(std::string(self.name) + " requires a PATH argument");
  std::int64_t n = 0;
  for (const Value& x : path->items) n += !edges_only || x.kind() == ValueKind::Edge;
  return Value(n);
}

// ---- Dates ----

// DATE and LOCAL_DATETIME differ only in their readings, constructors and messages.
struct Temporal {
  Value (*now)();
  // Nothing means the text was not readable; temporal_fn then builds the error from `malformed`,
  // the text and a closing quote.
  std::optional<Value> (*parse)(std::string_view text);
  std::optional<Value> (*from_record)(const ValueRecord& record);
  std::string_view malformed;  // the text follows between single quotes
  std::string_view bad_record;
  std::string_view wrong_kind;
};

// The lambdas capture nothing, so they convert to plain function pointers and the object can be a
// compile-time constant. transform wraps a result in a Value and passes an empty one through,
// which is how a failure reaches temporal_fn.
constexpr Temporal kDate{
    [] { return Value(model::Date{now_epoch_days()}); },
    [](std::string_view t) { return model::parse_date_str(t).transform([](std::int32_t d) { return Value(model::Date{d}); }); },
    [](const ValueRecord& r) { return date_from_record(r).transform([](std::int32_t d) { return Value(model::Date{d}); }); },
    "malformed date string '",
    "DATE record needs integer year/month/day fields",
    "DATE expects a string or a field record",
};

constexpr Temporal kLocalDatetime{
    [] { return Value(model::LocalDatetime{now_epoch_millis()}); },
    [](std::string_view t) {
      return model::parse_datetime_str(t).transform([](std::int64_t ms) { return Value(model::LocalDatetime{ms}); });
    },
    [](const ValueRecord& r) {
      return datetime_from_record(r).transform([](std::int64_t ms) { return Value(model::LocalDatetime{ms}); });
    },
    "malformed datetime string '",
    "LOCAL_DATETIME record needs integer year/month/day (and optional hour/minute/second/millisecond) fields",
    "LOCAL_DATETIME expects a string or a field record",
};

// Takes the Temporal as a template argument by reference, which needs an object with static
// storage such as the two constants above. A call without arguments reads the clock, a NULL stays
// NULL, and a string or record goes to its own converter.
template <const Temporal& kind>
ExprResult temporal_fn(const Builtin&, Args args, const BuiltinContext&) {
  if (args.empty()) return kind.now();
  const Value& x = args[0];
  if (x.is_null()) return Value();
  if (const std::string* s = x.get_if<std::string>()) {
    if (std::optional<Value> v = kind.parse(*s)) return std::move(*v);
    return fail(std::string(kind.malformed) + *s + "'");
  }
  if (const ValueRecord* r = x.get_if<ValueRecord>()) {
    if (std::optional<Value> v = kind.from_record(*r)) return std::move(*v);
    return fail(std::string(kind.bad_record));
  }
  return fail(std::string(kind.wrong_kind));
}

// Checks nothing itself: both arguments, NULL included, and the graph pointer, which may be null,
// go to vector_value as they are.
ExprResult vector_of(const Builtin&, Args args, const BuiltinContext& ctx) {
  return vector_value(ctx.graph, args[0], args[1]);
}

// ---- The table ----

constexpr std::array<Builtin, 24> kBuiltins{{
    {"ABS", 1, 1, abs_fn, fabs_of},
    {"SIGN", 1, 1, sign_fn, sign_of},
    {"CEIL", 1, 1, unary_math, ceil_of},
    {"FLOOR", 1, 1, unary_math, floor_of},
    {"ROUND", 1, 1, unary_math, round_half_away},
    {"SQRT", 1, 1, unary_math, sqrt_of},
    {"EXP", 1, 1, unary_math, exp_of},
    {"LN", 1, 1, unary_math, ln_of},
    {"SIN", 1, 1, unary_math, sin_of},
    {"COS", 1, 1, unary_math, cos_of},
    {"TAN", 1, 1, unary_math, tan_of},
    {"RADIANS", 1, 1, unary_math, to_radians},
    {"DEGREES", 1, 1, unary_math, to_degrees},
    {"POW", 2, 2, binary_math, nullptr, pow_of},
    {"LOG", 2, 2, binary_math, nullptr, log_of},
    {"NODES", 1, 1, path_list<PathPart::Nodes>},
    {"EDGES", 1, 1, path_list<PathPart::Edges>},
    {"ELEMENTS", 1, 1, path_list<PathPart::Elements>},
    {"PATH_LENGTH", 1, 1, path_count<true>},
    {"CARDINALITY", 1, 1, path_count<false>},
    {"CAST", 1, 2, nullptr},
    {"DATE", 0, 1, temporal_fn<kDate>},
    {"LOCAL_DATETIME", 0, 1, temporal_fn<kLocalDatetime>},
    {"VECTOR", 2, 2, vector_of},
}};

// Guards the fixed array in call_builtin: a row accepting more than kMaxArgs arguments would let
// the evaluation loop write past its end. Because it runs at compile time, such a row stops the
// build.
constexpr bool arities_fit() {
  for (const Builtin& b : kBuiltins) {
    if (b.min_args > b.max_args || b.max_args > kMaxArgs) return false;
  }
  return true;
}
static_assert(arities_fit());

const Builtin* find_builtin(std::string_view name) {
  // Built on the first lookup and kept from then on. The keys and pointers refer to the constant
  // table and its string literals, which live as long as the program, so nothing is copied or
  // freed.
  static const util::FlatHashMap<std::string_view, const Builtin*> by_name = [] {
    util::FlatHashMap<std::string_view, const Builtin*> m;
    for (const Builtin& b : kBuiltins) m.emplace(b.name, &b);
    return m;
  }();
  auto it = by_name.find(name);
  return it != by_name.end() ? it->second : nullptr;
}

// Gives, for example, "ABS takes 1 argument, got 2" or "DATE takes 0 or 1 arguments, got 3". Only
// the two bounds are named, which is exact while they differ by at most one, as they do in the
// table.
std::string arity_message(const Builtin& b, std::size_t got) {
  std::string out(b.name);
  out += " takes ";
  out += std::to_string(b.min_args);
  if (b.max_args != b.min_args) {
    out += " or ";
    out += std::to_string(b.max_args);
    out += " arguments";
  } else {
    out += b.min_args == 1 ? " argument" : " arguments";
  }
  out += ", got ";
  out += std::to_string(got);
  return out;
}

// Reached only after the arity check, so args[0] exists. The operand is evaluated first, so its
// error wins over a missing target type.
ExprResult cast_call(std::span<const syntax::Expr> args, ArgEvaluator eval) {
  ExprResult value = eval(args[0]);
  if (!value) return value;
  // CAST is listed with a minimum of one argument, so a call without a target passes the arity
  // check and must be caught here.
  const syntax::Expr::Type* target = args.size() > 1 ? args[1].get_if<syntax::Expr::Type>() : nullptr;
  if (target == nullptr) return fail("CAST missing target type");
  return cast_value_to_type(*value, target->type);
}

std::string cannot_cast(const Value& v, const typing::SimpleType& t) {
  std::string out = "cannot cast ";
  model::append_text(out, v);
  out += " to ";
  typing::append_text(out, t);
  return out;
}

// Every test comes before the conversion because converting a NaN or an out-of-range double to an
// integer is undefined in C++.
std::int64_t saturating_trunc(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly below, since -2^63 itself is a valid 64-bit integer and converts exactly, unlike 2^63
  // at the upper end.
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);  // truncates toward zero
}

}  // namespace

bool is_builtin(std::string_view name) { return find_builtin(name) != nullptr; }

ExprResult call_builtin(std::string_view name, std::span<const syntax::Expr> args,
                        ArgEvaluator eval, const BuiltinContext& ctx) {
  const Builtin* b = find_builtin(name);
  if (b == nullptr) return fail("unknown built-in function `" + std::string(name) + "`");
  // Must precede evaluation: it keeps the index into the fixed array in range, and implementations
  // read args[0] and args[1] without checking the count.
  if (args.size() < b->min_args || args.size() > b->max_args) return fail(arity_message(*b, args.size()));
  if (b->impl == nullptr) return cast_call(args, eval);
  std::array<Value, kMaxArgs> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    ExprResult r = eval(args[i]);
    if (!r) return r;
    values[i] = std::move(*r);
  }
  // The span covers just the arguments given, not the whole array, so DATE() sees an empty span
  // and not a NULL in the first place.
  return b->impl(*b, Args(values.data(), args.size()), ctx);
}

ExprResult cast_value_to_type(const Value& value, const typing::SimpleType& target) {
  using Kind = typing::SimpleType::Kind;
  if (value.is_null()) return Value();
  if (target.is(Kind::Z)) {
    switch (value.kind()) {
      case ValueKind::Int: return value;
      case ValueKind::Float: return Value(saturating_trunc(value.as_float()));
      case ValueKind::Str: {
        const std::string& s = value.as_str();
        // Only the parsing ignores surrounding white space; the error below quotes the text
        // untrimmed.
        if (auto i = util::parse_i64(util::trim_white_space(s))) return Value(*i);
        return fail("cannot cast '" + s + "' to INTEGER");
      }
      // Kinds without a conversion leave the switch and share the general error at the end, as
      // does any target other than the two tested here.
      default: break;
    }
  } else if (target.is(Kind::F)) {
    switch (value.kind()) {
      case ValueKind::Int: return Value(static_cast<double>(value.as_int()));
      case ValueKind::Float: return value;
      case ValueKind::Str: {
        const std::string& s = value.as_str();
        if (auto f = util::parse_f64(util::trim_white_space(s))) return Value(*f);
        return fail("cannot cast '" + s + "' to FLOAT");
      }
      default: break;
    }
  }
  return fail(cannot_cast(value, target));
}

std::optional<std::int32_t> date_from_record(const ValueRecord& record) {
  // A missing field and one of another kind look the same to the caller, so a year given as the
  // Float 2024.0 fails like an absent one.
  auto int_field = [&](std::string_view name) -> std::optional<std::int64_t> {
    auto it = record.find(name);
    if (it == record.end()) return std::nullopt;
    const std::int64_t* i = it->second.get_if<std::int64_t>();
    return i != nullptr ? std::optional(*i) : std::nullopt;
  };
  const auto year = int_field("year");
  const auto month = int_field("month");
  const auto day = int_field("day");
  if (!year || !month || !day) return std::nullopt;
  // Has to come before the casts to 32 bits, which would wrap: a month of 4294967297 would turn
  // into 1 and pass as January.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const auto m = static_cast<std::uint32_t>(*month);
  const auto d = static_cast<std::uint32_t>(*day);
  if (!model::valid_civil(*year, m, d)) return std::nullopt;
  const std::int64_t days = model::days_from_civil(*year, m, d);
  // The year is still a 64-bit number here, so the day count can exceed what the return type holds
  // and is checked before it is narrowed.
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(days);
}

std::optional<std::int64_t> datetime_from_record(const ValueRecord& record) {
  const std::optional<std::int32_t> days = date_from_record(record);
  if (!days) return std::nullopt;
  // Absent or not an Int counts as 0; a negative or too large value fails.
  auto part = [&](std::string_view name, std::int64_t max) -> std::optional<std::int64_t> {
    auto it = record.find(name);
    if (it == record.end()) return 0;
    const std::int64_t* i = it->second.get_if<std::int64_t>();
    if (i == nullptr) return 0;
    if (*i < 0 || *i > max) return std::nullopt;
    return *i;
  };
  const auto hour = part("hour", 23);
  const auto minute = part("minute", 59);
  const auto second = part("second", 59);
  const auto milli = part("millisecond", 999);
  if (!hour || !minute || !second || !milli) return std::nullopt;
  // The days are widened first, since the product does not fit 32 bits; in 64 bits it stays below
  // about 1.9 * 10^17. One o'clock on 1970-01-02 gives 86,400,000 + 3,600,000 = 90,000,000.
  return static_cast<std::int64_t>(*days) * 86'400'000 + *hour * 3'600'000 + *minute * 60'000 +
         *second * 1000 + *milli;
}

std::int64_t now_epoch_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The milliseconds are never negative, so the division rounds down to the day that has begun; the
// day changes at midnight UTC.
std::int32_t now_epoch_days() { return static_cast<std::int32_t>(now_epoch_millis() / 86'400'000); }

}  // namespace torvel::runtime
