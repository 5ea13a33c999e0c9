// The built-in functions of the query language, the value conversion behind CAST, dates and
// local datetimes from records, and the wall clock as queries read it.
//
// A call names its function by the canonical upper-case name the parser stores (CEILING
// arrives as CEIL, POWER as POW); names are compared exactly, so `abs` is unknown here.
// Nothing here raises: every failure is an error message in the result, and the caller
// decides what it means (a RETURN item becomes NULL, a filter drops the row).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>

#include "model/value.h"
#include "syntax/expr.h"
#include "typing/simple_type.h"

namespace torvel::store {
class LazyGraphStore;
}

namespace torvel::runtime {

// The outcome of evaluating one expression: a value or an error message.
using ExprResult = std::expected<model::Value, std::string>;

// What the few functions that look beyond their arguments need.
struct BuiltinContext {
  const store::LazyGraphStore* graph = nullptr;  // the open store (vector attributes); may be null
};

// Evaluates one argument expression against the caller's row.
using ArgEvaluator = absl::FunctionRef<ExprResult(const syntax::Expr&)>;

// Evaluates the call name(args). In this order: an unknown name is the error "unknown built-in
// function `{name}`"; a wrong number of arguments is "{name} takes {n} argument(s), got {k}";
// then the arguments are evaluated through `eval` left to right, the first error ending the
// call (later arguments are not evaluated); CAST evaluates only its operand and reads its
// second argument as the target type ("CAST missing target type" when it is not one).
ExprResult call_builtin(std::string_view name, std::span<const syntax::Expr> args,
                        ArgEvaluator eval, const BuiltinContext& ctx);

// Whether `name` is a function call_builtin knows (exact, canonical name).
bool is_builtin(std::string_view name);

// CAST(value AS target). NULL stays NULL for every target. To int: Int unchanged, Float
// truncated toward zero and saturated (NaN gives 0), Str trimmed of Unicode white space and
// read as a decimal integer ("cannot cast '{text}' to INTEGER"). To float: Int to the nearest
// double, Float unchanged, Str trimmed and read as a decimal float or inf/infinity/nan
// ("cannot cast '{text}' to FLOAT"). Anything else: "cannot cast {value} to {type}".
ExprResult cast_value_to_type(const model::Value& value, const typing::SimpleType& target);

// Days since 1970-01-01 of a record with Int fields year, month and day forming a Gregorian
// date within 32-bit days; other fields are ignored. Absent when any of that fails.
std::optional<std::int32_t> date_from_record(const model::ValueRecord& record);
// The date as date_from_record, plus optional hour (<= 23), minute (<= 59), second (<= 59) and
// millisecond (<= 999); a field absent or not an Int counts as 0, a negative one fails.
// Milliseconds since 1970-01-01T00:00:00.
std::optional<std::int64_t> datetime_from_record(const model::ValueRecord& record);

// The wall clock, read on every call: milliseconds since the Unix epoch (0 before it), and
// whole days since 1970-01-01.
std::int64_t now_epoch_millis();
std::int32_t now_epoch_days();

}  // namespace torvel::runtime
