// Number literals and what every JSON reader of graph data makes of them: an integer written
// without fraction or exponent that fits signed 64 bits is Int, any other number the nearest
// Float, and a number beyond the double range is refused. Shared by the graph document and
// the CSV JSON-cell tests, which must agree.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "model/value.h"

namespace torvel::testing {

using model::Value;

struct JsonNumberCase {
  const char* text;
  std::optional<Value> value;  // nullopt: refused as too big for a double
  bool negative_zero = false;  // the Float must carry the sign bit
};

inline const JsonNumberCase kJsonNumberCases[] = {
    {"1", Value(1)},
    {"-0", Value(0)},
    {"1.0", Value(1.0)},
    {"-0.0", Value(-0.0), true},
    {"1e2", Value(100.0)},
    {"1E+2", Value(100.0)},
    {"0.1", Value(0.1)},
    {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
    {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
    {"-9223372036854775809", Value(-9223372036854775808.0)},
    {"9223372036854775808", Value(9223372036854775808.0)},
    {"18446744073709551615", Value(18446744073709551615.0)},
    {"18446744073709551616", Value(18446744073709551616.0)},
    {"123456789012345678901234567890", Value(1.2345678901234568e29)},
    {"1e308", Value(1e308)},
    {"1.7976931348623157e308", Value(std::numeric_limits<double>::max())},
    {"-1e308", Value(-1e308)},
    {"5e-324", Value(std::numeric_limits<double>::denorm_min())},
    // Underflow gives zero, keeping the sign.
    {"0.52e-326", Value(0.0)},
    {"1e-400", Value(0.0)},
    {"-1e-400", Value(-0.0), true},
    // RapidJSON's own conversion reads 9e308 as a tiny negative number: it must be refused.
    {"9e308", std::nullopt},
    {"-9e308", std::nullopt},
    {"1.7976931348623159e308", std::nullopt},
    {"1e400", std::nullopt},
};

}  // namespace torvel::testing
