/*
 * Checks 64-bit arithmetic that reports an overflow as an empty optional, the narrowing of 128-bit
 * totals to 64 bits, and the division of such a total by a count into a double. The first tests
 * work on values at or next to kMin and kMax. The mean test takes its totals as decimal text,
 * which wide turns into an ExactSum and text_of turns back, so a misread total ends the test
 * before exact_mean is judged on it.
 */
#include "runtime/checked_int.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace torvel::runtime {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A total written in decimal, which no literal of 128 bits can be.
ExactSum wide(const std::string& text) {
  // The text must not be empty, since front() needs a character. The digits are summed as a
  // positive number and the sign is applied last, so the lowest readable total is -(2^127 - 1).
  const bool negative = text.front() == '-';
  ExactSum out = 0;
  for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) out = out * 10 + (text[i] - '0');
  return negative ? -out : out;
}

std::string text_of(ExactSum x) {
  // The digit loop below would produce no character at all for zero.
  if (x == 0) return "0";
  const bool negative = x < 0;
  // Unsigned subtraction wraps modulo 2^128, so the magnitude is defined even for the lowest
  // total, whose signed negation would overflow.
  auto u = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(x)
                    : static_cast<unsigned __int128>(x);
  std::string out;
  // Digits come off the low end and go in at the front: 120 builds "0", then "20", then "120".
  for (; u != 0; u /= 10) out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return negative ? "-" + out : out;
}

TEST(CheckedInt, OperatorsAtTheEdgesOfTheRange) {
  enum class Op { Add, Sub, Mul, Div };
  struct Case {
    Op op;
    std::int64_t a, b;
    std::optional<std::int64_t> want;
  };
  // An empty want means the result does not fit in 64 bits. For example, 0 - kMin would be 2^63,
  // one more than kMax, while -1 - kMin is 2^63 - 1 and fits. The rows -7 / 2 and 7 / -2 fix
  // division as truncating toward zero; flooring would give -4.
  const Case cases[] = {
      {Op::Add, kMax, 1, std::nullopt},
      {Op::Add, kMax, 0, kMax},
      {Op::Add, kMax - 1, 1, kMax},
      {Op::Add, kMin, -1, std::nullopt},
      {Op::Add, kMin, kMax, -1},
      {Op::Sub, kMin, 1, std::nullopt},
      {Op::Sub, kMin + 1, 1, kMin},
      {Op::Sub, 0, kMin, std::nullopt},
      {Op::Sub, -1, kMin, kMax},
      {Op::Sub, kMax, -1, std::nullopt},
      {Op::Mul, kMax, 2, std::nullopt},
      {Op::Mul, kMin, -1, std::nullopt},
      {Op::Mul, kMin, 1, kMin},
      {Op::Mul, 4611686018427387904, 2, std::nullopt},   // 2^62 * 2
      {Op::Mul, -4611686018427387904, 2, kMin},          // -2^62 * 2
      {Op::Mul, 3037000500, 3037000500, std::nullopt},   // just past the square root
      {Op::Mul, 3037000499, 3037000499, 9223372030926249001},
      {Op::Div, kMin, -1, std::nullopt},
      {Op::Div, kMin, 1, kMin},
      {Op::Div, kMax, -1, -kMax},
      {Op::Div, kMin + 1, -1, kMax},
      {Op::Div, -7, 2, -3},
      {Op::Div, 7, -2, -3},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> got;
    switch (c.op) {
      case Op::Add: got = checked_add(c.a, c.b); break;
      case Op::Sub: got = checked_sub(c.a, c.b); break;
      case Op::Mul: got = checked_mul(c.a, c.b); break;
      case Op::Div: got = checked_div(c.a, c.b); break;
    }
    EXPECT_EQ(got, c.want) << "op " << static_cast<int>(c.op) << " of " << c.a << " and " << c.b;
  }
}

TEST(CheckedInt, NegationAndAbsoluteValue) {
  // The range holds one more negative value than positive ones: the negation of kMin is 2^63,
  // which is kMax + 1.
  EXPECT_EQ(checked_neg(kMin), std::nullopt);
  EXPECT_EQ(checked_neg(kMin + 1), kMax);
  EXPECT_EQ(checked_neg(kMax), kMin + 1);
  EXPECT_EQ(checked_neg(0), 0);
  EXPECT_EQ(checked_abs(kMin), std::nullopt);
  EXPECT_EQ(checked_abs(kMin + 1), kMax);
  EXPECT_EQ(checked_abs(kMax), kMax);
  EXPECT_EQ(checked_abs(-5), 5);
}

TEST(CheckedInt, NarrowKeepsExactlyTheSigned64BitRange) {
  // The bounds are widened first so that max + 1 and min - 1 are computed in 128 bits; in 64 bits
  // they would overflow, which is undefined.
  const ExactSum max = kMax;
  const ExactSum min = kMin;
  EXPECT_EQ(narrow(max), kMax);
  EXPECT_EQ(narrow(min), kMin);
  EXPECT_EQ(narrow(max + 1), std::nullopt);
  EXPECT_EQ(narrow(min - 1), std::nullopt);
  // Out of range and back in: two maxima and two minima.
  EXPECT_EQ(narrow(max + max + min + min), -2);
  // The low 64 bits of this total are just 1, so a narrowing that cut off the upper half without
  // looking at it would return 1.
  EXPECT_EQ(narrow(wide("-170141183460469231731687303715884105727")), std::nullopt);
}

// The expected doubles are the correctly rounded quotients (Python: float(Fraction(total, count))).
TEST(CheckedInt, ExactMeanIsTheNearestDouble) {
  struct Case {
    const char* total;
    std::uint64_t count;
    double want;
  };
  // A worked tie: 18014398509481986 / 2 is 2^53 + 1, halfway between the doubles 2^53 and 2^53 +
  // 2, and the even one is 2^53. The next row gives 2^53 + 3, whose even neighbour is 2^53 + 4.
  const Case cases[] = {
      {"8", 3, 0x1.5555555555555p+1},  // {-2^63, 9, 2^63 - 1}
      {"0", 7, 0.0},
      {"-9", 2, -4.5},
      // Ties go to the even neighbour; anything past a tie goes up.
      {"18014398509481986", 2, 0x1.0000000000000p+53},
      {"18014398509481990", 2, 0x1.0000000000002p+53},
      {"27021597764222980", 3, 0x1.0000000000001p+53},
      // Totals whose own rounding to a double would round the quotient a second time.
      {"1038667553620508984", 117, 0x1.f8a0a254f5ea5p+52},
      {"829523458175308909975", 991, 0x1.73ba5c2a02186p+59},
      {"-772303914473290758812721925456493532", 49, -0x1.848bd0909a6e1p+113},
      // Counts beyond a double's integers.
      {"1", 1152921504606846977ULL, 0x1.0000000000000p-60},
      {"-27670116110564327423", 4611686018427387911ULL, -6.0},
      {"85070591730234615865843651857942052863", 18446744073709551615ULL, 0x1.0000000000000p+62},
      // Means at the ends of the range.
      {"46116860184273879035", 5, 0x1.0000000000000p+63},
      {"-10141204801825835211973625643008", 1099511627776ULL, -0x1.0000000000000p+63},
  };
  for (const Case& c : cases) {
    const ExactSum total = wide(c.total);
    ASSERT_EQ(text_of(total), c.total);
    const double got = exact_mean(total, c.count);
    // Comparing bit patterns tells 0.0 from -0.0, which == on doubles would accept as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.want))
        << c.total << " / " << c.count << ": got " << got << ", want " << c.want;
  }
}

}  // namespace
}  // namespace torvel::runtime
