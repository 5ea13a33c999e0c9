#include "runtime/checked_int.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace torvel::runtime {

namespace {

using Wide = unsigned __int128;

int bit_width(Wide x) {
  const auto hi = static_cast<std::uint64_t>(x >> 64);
  if (hi != 0) return 128 - std::countl_zero(hi);
  return std::bit_width(static_cast<std::uint64_t>(x));
}

}  // namespace

double exact_mean(ExactSum total, std::uint64_t count) {
  const bool negative = total < 0;
  const Wide n = negative ? Wide{0} - static_cast<Wide>(total) : static_cast<Wide>(total);
  constexpr Wide kExact = Wide{1} << 53;
  double q;
  if (n <= kExact && count <= kExact) {
    // Both operands are doubles exactly, and one division rounds once.
    q = static_cast<double>(n) / static_cast<double>(count);
  } else {
    // A quotient of at least 56 bits: the 53 a double keeps, the bit that rounds, and below
    // them a bit set when anything was cut off, which the conversion then rounds by. The
    // scaled total stays below 2^127.
    const int shift = std::max(0, static_cast<int>(std::bit_width(count)) + 56 - bit_width(n));
    const Wide scaled = n << shift;
    Wide quotient = scaled / count;
    if (scaled % count != 0) quotient |= 1;
    q = std::ldexp(static_cast<double>(quotient), -shift);
  }
  return negative ? -q : q;
}

}  // namespace torvel::runtime
