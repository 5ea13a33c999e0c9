// Integer arithmetic as queries see it: a result outside the signed 64-bit range is the
// evaluation error kIntegerOverflow, never a wrapped value. Totals of integers (SUM, AVG) are
// kept exactly in 128 bits, so that neither depends on the order their values come in; every
// road that sums integers finishes through narrow() and exact_mean(), so all of them agree.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace torvel::runtime {

// The message of an integer result out of range (an operator, ABS, SUM).
inline constexpr std::string_view kIntegerOverflow = "integer overflow";

// a + b, a - b, a * b; none when out of range.
inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a / b truncated toward zero; none for the one quotient out of range, INT64_MIN / -1.
// REQUIRES: b != 0.
inline std::optional<std::int64_t> checked_div(std::int64_t a, std::int64_t b) {
  if (b == -1) return checked_sub(0, a);
  return a / b;
}
// -a and |a|; none for INT64_MIN.
inline std::optional<std::int64_t> checked_neg(std::int64_t a) { return checked_sub(0, a); }
inline std::optional<std::int64_t> checked_abs(std::int64_t a) { return a < 0 ? checked_neg(a) : a; }

// An exact total of integers. Fewer than 2^64 values of 64 bits each keep it below 2^127 in
// magnitude, so adding to it never overflows.
using ExactSum = __int128;

// The total as a 64-bit integer; none when out of range.
inline std::optional<std::int64_t> narrow(ExactSum total) {
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(total);
}

// The double nearest to total / count (a tie to the even one), computed without rounding
// twice: AVG of {-2^63, 9, 2^63 - 1} is the double nearest 8/3. REQUIRES: count > 0.
double exact_mean(ExactSum total, std::uint64_t count);

}  // namespace torvel::runtime
