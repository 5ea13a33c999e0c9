/*
 * Writes doubles as text and reads numbers back through std::to_chars and std::from_chars, which
 * take no notice of the locale. The writers settle NaN and the infinities first, so only finite
 * values reach to_chars. The readers strip the sign and check the characters themselves before
 * converting, because from_chars accepts no leading "+" and stops quietly at the first character
 * it cannot use. Signs go back on at the end, and a text that is refused comes back as nullopt.
 * The functions share no state.
 */
#include "util/numtext.h"

#include <charconv>
#include <cmath>

namespace torvel::util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds A-Z in `a` only, so `b` must already be lower case: iequals("INF", "inf") holds, while an
// upper-case `b` could not match any letter.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  // Wide enough for the largest double's 309 integral digits and the smallest subnormal.
  char buf[800];
  std::to_chars_result r;
  // Negative zero is whole too and prints as "-0.0". Precision 1 forces the ".0" here; the
  // shortest form would print 3.0 as "3".
  if (x == std::trunc(x)) {
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

std::string format_float(double x) {
  std::string s;
  append_float(s, x);
  return s;
}

std::string format_float_debug(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  const double ax = std::fabs(x);
  // Zero needs its own test because it lies below 1e-4. Inside these bounds the positional text
  // stays short enough for the 64 characters.
  if (x == 0 || (ax >= 1e-4 && ax < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // to_chars writes "e+16" / "e-07": drop the "+" and the exponent's leading zeros.
  const auto e = s.find('e');
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = false;
  std::size_t i = 0;
  // For 2.5e-7 the exponent text is "-07": the sign is consumed here, the loop below skips the
  // "0", and "7" remains. The loop stops before the last digit, so an exponent cannot become
  // empty.
  if (exp[i] == '+' || exp[i] == '-') neg = exp[i++] == '-';
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t v = 0;
  // Only digits are left, so the failure this can still report is a value above 2^64 - 1.
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view t) {
  auto v = parse_u64(t);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!is_digit(c)) return std::nullopt;
  // The magnitude is read unsigned because that of INT64_MIN, 9223372036854775808, does not fit a
  // signed 64-bit integer.
  std::uint64_t mag = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), mag);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  if (neg) {
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Subtracting from zero in unsigned arithmetic wraps instead of overflowing, so the magnitude
    // 2^63 becomes INT64_MIN.
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<double> parse_f64(std::string_view t) {
  bool neg = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (iequals(body, "nan")) return neg ? -std::nan("") : std::nan("");

  // Shape: digits [ "." digits ] [ (e|E) [sign] digits ], with at least one mantissa digit.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  const std::size_t mant_int_end = i;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mant_end = i;
  std::int64_t exp10 = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) eneg = body[i++] == '-';
    const std::size_t start = i;
    while (i < body.size() && is_digit(body[i])) {
      // Digits past this bound are checked but no longer added, which keeps exp10 under 10^10 and
      // far from overflow.
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (body[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (eneg) exp10 = -exp10;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched here: decide between overflow and underflow from the
    // position of the first significant digit.
    std::int64_t lead = 0;  // decimal exponent of the first non-zero digit, plus one
    bool found = false;
    for (std::size_t k = 0; k < mant_int_end; ++k) {
      if (body[k] != '0') {
        lead = static_cast<std::int64_t>(mant_int_end - k);
        found = true;
        break;
      }
    }
    if (!found) {
      for (std::size_t k = mant_int_end + 1; k < mant_end; ++k) {
        if (body[k] != '0') {
          lead = -static_cast<std::int64_t>(k - mant_int_end - 1);
          found = true;
          break;
        }
      }
    }
    // "1e400" has lead 1 and exp10 400, so 401 > 0 gives infinity; "0.001e-400" has lead -2, so
    // -402 gives 0.0.
    v = (found && lead + exp10 > 0) ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating last also keeps the sign of a zero: "-0" reads as -0.0.
  return neg ? -v : v;
}

}  // namespace torvel::util
