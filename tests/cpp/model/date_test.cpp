/*
 * Checks the conversions between calendar text, year-month-day fields and counts of days or
 * milliseconds from 1970-01-01. Most tests walk a table and print the failing input, so one bad
 * row does not hide the rest. A refused text comes back as an empty optional, while the formatters
 * are tried up to the integer limits. Formatting covers more than parsing: negative years are
 * written but not read back, so the text round trip stays within years 0 to 9999.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "model/value.h"

namespace torvel::model {
namespace {

// Milliseconds in one day. The 64-bit type keeps products such as -719528 * kDay from overflowing
// a 32-bit int.
constexpr std::int64_t kDay = 86'400'000;

TEST(Calendar, KnownDayNumbers) {
  struct Case { const char* text; std::int32_t days; };
  // Year 0 exists and is a leap year: from -719528 to -719468 are 60 days, 31 for January and 29
  // for February.
  const Case cases[] = {
      {"1970-01-01", 0},         {"1969-12-31", -1},         {"2024-01-01", 19723},
      {"9999-12-31", 2932896},   {"0000-01-01", -719528},    {"2000-03-01", 11017},
      {"0000-03-01", -719468},   {"+999-01-01", -354650},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date_str(c.text), c.days) << c.text;
    // A plus may take the place of the first year digit when parsing, but formatting pads with
    // zeros, so day -354650 is written as 0999-01-01.
    if (c.text[0] != '+') {
      EXPECT_EQ(format_date(c.days), c.text);
    }
  }
}

TEST(Calendar, ValidAndInvalidDates) {
  struct Case { const char* text; bool valid; };
  const Case cases[] = {
      {"2024-02-29", true},  {"2000-02-29", true},  {"0000-02-29", true},  {"2024-12-31", true},
      {"2023-02-29", false}, {"1900-02-29", false}, {"2024-04-31", false}, {"2024-13-01", false},
      {"2024-00-10", false}, {"2024-01-00", false}, {"2024-01-32", false}, {"2024-06-31", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_str(c.text).has_value(), c.valid) << c.text;
}

TEST(Calendar, LeapRuleIsMathematicalForNegativeYears) {
  EXPECT_TRUE(valid_civil(0, 2, 29));
  // -400 divides by 400 and is a leap year; -100 divides by 100 but not by 400 and is none, just
  // like 1900.
  EXPECT_TRUE(valid_civil(-400, 2, 29));
  EXPECT_TRUE(valid_civil(-4, 2, 29));
  EXPECT_FALSE(valid_civil(-100, 2, 29));
  EXPECT_FALSE(valid_civil(-1, 2, 29));
  EXPECT_FALSE(valid_civil(2024, 0, 1));
  EXPECT_FALSE(valid_civil(2024, 13, 1));
  EXPECT_FALSE(valid_civil(2024, 1, 0));
}

TEST(Calendar, DateTextShape) {
  struct Case { const char* text; std::optional<std::int32_t> days; };
  // The fields must be exactly four, two and two characters wide, and a leading plus counts as one
  // of them. So 2024-+1-+5 reads as 5 January, 19723 + 4 = 19727, while 2024-1-05 is refused.
  const Case cases[] = {
      {"2024-1-05", std::nullopt},
      {"2024-01-5", std::nullopt},
      {"24-01-05", std::nullopt},
      {"02024-01-05", std::nullopt},
      {"2024-01-05-", std::nullopt},
      {"-2024-01-05", std::nullopt},
      {"2024-01-05 ", std::nullopt},
      {" 2024-01-05", std::nullopt},
      {"2024/01/05", std::nullopt},
      {"2024-01", std::nullopt},
      {"", std::nullopt},
      {"--", std::nullopt},
      {"2024--01-05", std::nullopt},
      {"++24-01-05", std::nullopt},
      {"2024-0x-05", std::nullopt},
      {"2024-+1-+5", 19727},
      {"+999-01-01", parse_date_str("0999-01-01")},
      {"-001-12-31", std::nullopt},  // what format_date writes for year -1 does not read back
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_str(c.text), c.days) << '"' << c.text << '"';
  EXPECT_EQ(parse_date_str("2024-01-05"), 19727);
}

TEST(Calendar, FormatDate) {
  struct Case { std::int32_t days; const char* text; };
  // The sign takes one of the four year positions, giving -001 and -005, and longer years widen
  // the text. Day -719529 is the day before 0000-01-01; year -1 has 365 days, so it starts at
  // -719528 - 365.
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {-719529, "-001-12-31"},
      {-719528 - 365, "-001-01-01"},
      {static_cast<std::int32_t>(days_from_civil(5, 3, 7)), "0005-03-07"},
      {static_cast<std::int32_t>(days_from_civil(-5, 3, 7)), "-005-03-07"},
      {static_cast<std::int32_t>(days_from_civil(12345, 6, 1)), "12345-06-01"},
      {static_cast<std::int32_t>(days_from_civil(-12345, 6, 1)), "-12345-06-01"},
      {std::numeric_limits<std::int32_t>::min(), "-5877641-06-23"},
      {std::numeric_limits<std::int32_t>::max(), "5881580-07-11"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.days), c.text) << c.days;
}

TEST(Calendar, CivilRoundTripAtTheLimits) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The year field has to be wide enough for the whole 64-bit day range, about 2.5e16 years each
  // way.
  for (std::int64_t z : {kMin, kMin + 1, kMin / 2, std::int64_t{-719529}, std::int64_t{0},
                         std::int64_t{2932896}, kMax / 2, kMax - 1, kMax}) {
    const CivilDate c = civil_from_days(z);
    ASSERT_TRUE(valid_civil(c.year, c.month, c.day)) << z;
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), z) << z;
  }
  // Beyond what an int64 day number can hold the result saturates instead of overflowing.
  EXPECT_EQ(days_from_civil(kMax, 12, 31), kMax);
  EXPECT_EQ(days_from_civil(kMin, 1, 1), kMin);
}

TEST(Calendar, DatetimeTexts) {
  const std::int64_t jan5 = std::int64_t{19727} * kDay;
  struct Case { const char* text; std::optional<std::int64_t> ms; };
  // Time fields have no fixed width and may carry a plus, so 007:5 is 07:05. A fraction needs
  // seconds before it and has one to three digits, read as decimal places: .5 is 500 ms, .05 is 50
  // ms. The hour 4294967296 is 2^32, which would pass for midnight if it were cut to 32 bits
  // before the range check.
  const Case cases[] = {
      {"2024-01-05T10:30", jan5 + 10 * 3'600'000 + 30 * 60'000},
      {"2024-01-05T10:30:15", jan5 + 10 * 3'600'000 + 30 * 60'000 + 15'000},
      {"2024-01-05T10:30:15.5", jan5 + 10 * 3'600'000 + 30 * 60'000 + 15'500},
      {"2024-01-05T10:30:15.05", jan5 + 10 * 3'600'000 + 30 * 60'000 + 15'050},
      {"2024-01-05T10:30:15.123", jan5 + 10 * 3'600'000 + 30 * 60'000 + 15'123},
      {"2024-01-05T10:30:15.000", jan5 + 10 * 3'600'000 + 30 * 60'000 + 15'000},
      {"2024-01-05T007:5", jan5 + 7 * 3'600'000 + 5 * 60'000},
      {"2024-01-05T+7:+5:+9", jan5 + 7 * 3'600'000 + 5 * 60'000 + 9'000},
      {"2024-01-05T00:00", jan5},
      {"2024-01-05T23:59:59.999", jan5 + kDay - 1},
      {"0000-01-01T00:00", std::int64_t{-719528} * kDay},
      {"2024-01-05T10:30:15.1234", std::nullopt},
      {"2024-01-05T10:30:15.", std::nullopt},
      {"2024-01-05T10:30:15.+5", std::nullopt},
      {"2024-01-05T10:30:15.-5", std::nullopt},
      {"2024-01-05T10:30:15.5.5", std::nullopt},
      {"2024-01-05T10:30:.5", std::nullopt},
      {"2024-01-05T10:30.5", std::nullopt},
      {"2024-01-05T24:00", std::nullopt},
      {"2024-01-05T10:60", std::nullopt},
      {"2024-01-05T10:30:60", std::nullopt},
      {"2024-01-05T10", std::nullopt},
      {"2024-01-05T", std::nullopt},
      {"2024-01-05T10:30:15:00", std::nullopt},
      {"2024-01-05T10:30:", std::nullopt},
      {"2024-01-05T:30", std::nullopt},
      {"2024-01-05t10:30", std::nullopt},
      {"2024-01-05 10:30", std::nullopt},
      {"2024-01-05", std::nullopt},
      {"2024-02-30T10:30", std::nullopt},
      {"2024-01-05T10:30 ", std::nullopt},
      {"2024-01-05T-1:30", std::nullopt},
      {"2024-01-05T4294967296:00", std::nullopt},
      {"2024-01-05T10:30T", std::nullopt},
      {"T10:30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_datetime_str(c.text), c.ms) << '"' << c.text << '"';
}

TEST(Calendar, FormatDatetime) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case { std::int64_t ms; const char* text; };
  // The split into day and time rounds down, so -1 ms is the last millisecond of the previous day.
  // Milliseconds take three digits and are left out when zero, as kMax - 807 shows. 3'723'004 is 1
  // h, 2 min, 3 s and 4 ms.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00"},
      {1000, "1970-01-01T00:00:01"},
      {1500, "1970-01-01T00:00:01.500"},
      {10, "1970-01-01T00:00:00.010"},
      {-1, "1969-12-31T23:59:59.999"},
      {-kDay, "1969-12-31T00:00:00"},
      {-kDay - 1, "1969-12-30T23:59:59.999"},
      {std::int64_t{-719529} * kDay + 3'723'004, "-001-12-31T01:02:03.004"},
      {kMin, "-292275055-05-16T16:47:04.192"},
      {kMin + 1, "-292275055-05-16T16:47:04.193"},
      {kMax, "292278994-08-17T07:12:55.807"},
      {kMax - 807, "292278994-08-17T07:12:55"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_datetime(c.ms), c.text) << c.ms;
  EXPECT_EQ(to_string(Value(LocalDatetime{kMin})), "-292275055-05-16T16:47:04.192");
}

// Every text written for a year from 0 to 9999 reads back as the same number.
TEST(Calendar, FormatParseRoundTrip) {
  const std::int32_t first = *parse_date_str("0000-01-01");
  const std::int32_t last = *parse_date_str("9999-12-31");
  // Whole seconds give text without a fraction and the others text with one, so both forms are
  // read back. 45'296'789 is 12:34:56.789.
  const std::int64_t offsets[] = {0, 1, 10, 999, 1000, 59'999, 3'600'000, 45'296'789, kDay - 1};
  std::size_t i = 0;
  for (std::int64_t d = first; d <= last; d += 37, ++i) {
    const std::string date = format_date(static_cast<std::int32_t>(d));
    ASSERT_EQ(parse_date_str(date), d) << date;
    const std::int64_t ms = d * kDay + offsets[i % std::size(offsets)];
    const std::string text = format_datetime(ms);
    ASSERT_EQ(parse_datetime_str(text), ms) << text;
  }
  // The stride of 37 stops six days short of the last date, since 3652424 = 37 * 98714 + 6. Both
  // end days are therefore checked here at their first and last millisecond.
  for (std::int64_t d : {std::int64_t{first}, std::int64_t{last}}) {
    ASSERT_EQ(parse_datetime_str(format_datetime(d * kDay)), d * kDay);
    ASSERT_EQ(parse_datetime_str(format_datetime(d * kDay + kDay - 1)), d * kDay + kDay - 1);
  }
}

}  // namespace
}  // namespace torvel::model
