// Text forms of numbers and the strict number readers every component uses.
// Never locale-dependent, never printf %g, never strtod.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::util {

// The value form of a float: a finite whole number prints every integral digit and ".0"
// (1e16 -> "10000000000000000.0"); anything else the shortest round-trip digits, positional,
// never an exponent; "NaN", "inf", "-inf".
std::string format_float(double x);
void append_float(std::string& out, double x);

// The debug form used inside token texts: positional with at least one decimal when x is 0
// or 1e-4 <= |x| < 1e16, otherwise the shortest exponent form ("1e16", "2.5e-7").
std::string format_float_debug(double x);

// Signed integer: optional single "+" or "-", then at least one ASCII digit. Out of range or
// any other character gives nullopt.
std::optional<std::int64_t> parse_i64(std::string_view text);
// Unsigned integer: optional single "+", then at least one ASCII digit.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Float: optional sign; digits with an optional "." ("1." and ".5"); optional exponent;
// "inf", "infinity", "nan" in any ASCII case. Overflow gives +-inf, underflow 0.0.
std::optional<double> parse_f64(std::string_view text);

}  // namespace torvel::util
