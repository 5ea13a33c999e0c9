/*
 * Fixes the text forms of doubles and the strict reading of numbers from text. format_float writes
 * plain decimals without an exponent, and format_float_debug switches to one for very large and
 * very small values. The parsers take the whole text or return nullopt.
 */
#include "util/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using torvel::util::format_float;
using torvel::util::format_float_debug;
using torvel::util::parse_f64;
using torvel::util::parse_i64;

TEST(FloatText, ValueForm) {
  struct Case { double x; const char* text; };
  const Case cases[] = {
      {3.0, "3.0"}, {-0.0, "-0.0"}, {1e16, "10000000000000000.0"}, {2.5, "2.5"}, {0.1, "0.1"},
      {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.0, "-2.0"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.x), c.text) << c.text;
  EXPECT_EQ(format_float(std::nan("")), "NaN");
  const std::string big = format_float(std::numeric_limits<double>::max());
  // The digits after the 17 that identify the value, here 081, are those of its exact expansion
  // and not padding zeros.
  EXPECT_EQ(big.substr(0, 20), "17976931348623157081");
  EXPECT_EQ(big.size(), 309u + 2u);
  EXPECT_EQ(big.substr(big.size() - 2), ".0");
}

TEST(FloatText, DebugForm) {
  struct Case { double x; const char* text; };
  // Plain notation still holds at 0.0001 and gives way to an exponent at 1e-5 and at 1e16. The
  // exponent has no plus sign or leading zero, unlike JsonWriter's "1e+16".
  const Case cases[] = {{3.0, "3.0"}, {0.0001, "0.0001"}, {1e16, "1e16"}, {2.5e-7, "2.5e-7"},
                        {1e-5, "1e-5"}, {0.0, "0.0"}, {2.5, "2.5"}, {-1e20, "-1e20"}};
  for (const auto& c : cases) EXPECT_EQ(format_float_debug(c.x), c.text) << c.text;
}

TEST(NumberReading, Integers) {
  EXPECT_EQ(parse_i64("+007"), 7);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  // One past the maximum is refused, neither wrapped nor clamped.
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_i64(""), std::nullopt);
  EXPECT_EQ(parse_i64("+-1"), std::nullopt);
  EXPECT_EQ(parse_i64(" 1"), std::nullopt);
}

TEST(NumberReading, Floats) {
  EXPECT_EQ(parse_f64("1."), 1.0);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  // Overflow gives infinity here, whereas the JSON reader refuses the same text.
  EXPECT_EQ(parse_f64("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f64("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f64("1e-400"), 0.0);
  // A zero mantissa wins over a huge exponent, so this must not be taken for an overflow.
  EXPECT_EQ(parse_f64("0.000e999999999999"), 0.0);
  EXPECT_EQ(parse_f64("INFINITY"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  for (const char* bad : {"", ".", "e5", "0x10", "1e", "1e+", "nan(1)", "1.5.2", " 1"})
    EXPECT_EQ(parse_f64(bad), std::nullopt) << bad;
}
