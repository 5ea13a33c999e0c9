/*
 * Compares, converts and prints runtime values, and does the calendar arithmetic behind their
 * dates. Equality and both text forms switch on the kind and call themselves for nested values, so
 * a new kind needs a case in each of them. Parsing a date goes from text through valid_civil to
 * days_from_civil; printing goes back through civil_from_days. Datetimes reuse the date half of
 * both paths and add the time of day in milliseconds.
 */
#include "model/value.h"

#include <charconv>
#include <limits>

#include "util/numtext.h"
#include "util/utf8.h"

namespace torvel::model {

// ---- Equality ----

namespace {

// Elements are compared through Value's own operator, so nesting recurses and a NaN anywhere
// inside makes a list unequal even to itself.
bool equal_lists(const ValueList& a, const ValueList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Both maps are sorted by key, so walking them in step pairs equal keys; the first differing key
// settles it without any lookup. The size check also keeps y from running past b's end.
bool equal_records(const ValueRecord& a, const ValueRecord& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !(x->second == y->second)) return false;
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Settles Int 1 against Float 1.0 as unequal, and lets every case below read both sides as the
  // same type.
  if (a.v.index() != b.v.index()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Int: return a.as_int() == b.as_int();
    // IEEE comparison on purpose: NaN equals nothing, 0.0 equals -0.0.
    case ValueKind::Float: return a.as_float() == b.as_float();
    case ValueKind::Str: return a.as_str() == b.as_str();
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::List: return equal_lists(a.as_list(), b.as_list());
    case ValueKind::Record: return equal_records(a.as_record(), b.as_record());
    case ValueKind::Node: return std::get<NodeRef>(a.v) == std::get<NodeRef>(b.v);
    case ValueKind::Edge: return std::get<EdgeRef>(a.v) == std::get<EdgeRef>(b.v);
    case ValueKind::Path: return equal_lists(std::get<PathVals>(a.v).items, std::get<PathVals>(b.v).items);
    case ValueKind::Date: return std::get<Date>(a.v) == std::get<Date>(b.v);
    case ValueKind::LocalDatetime: return std::get<LocalDatetime>(a.v) == std::get<LocalDatetime>(b.v);
  }
  return false;
}

// The kind takes part as well as the id: a directed and an undirected edge with the same id differ
// here, although to_value turns both into equal values.
bool PathValue::operator==(const PathValue& o) const {
  if (kind != o.kind) return false;
  // Only the fields a kind carries take part, as in the hash.
  switch (kind) {
    case PathValueKind::Node:
    case PathValueKind::DirectedEdge:
    case PathValueKind::UndirectedEdge:
      return id == o.id;
    case PathValueKind::Null:
      return true;
    case PathValueKind::List:
    case PathValueKind::Path:
      return items == o.items;
  }
  return false;
}

// ---- Conversions and paths ----

Value to_value(const PathValue& p) {
  switch (p.kind) {
    case PathValueKind::Node: return Value::node(p.id);
    case PathValueKind::DirectedEdge:
    case PathValueKind::UndirectedEdge: return Value::edge(p.id);
    case PathValueKind::Null: return Value::null();
    case PathValueKind::List:
    case PathValueKind::Path: {
      ValueList items;
      items.reserve(p.items.size());
      // Nested bindings are converted depth first and keep their order, so a path's walk order
      // survives. The direction of an edge does not.
      for (const auto& x : p.items) items.push_back(to_value(x));
      return p.kind == PathValueKind::List ? Value(std::move(items)) : Value::path(std::move(items));
    }
  }
  return Value::null();
}

Path Path::concat(const Path& a, const Path& b) {
  Path out;
  // An empty b has no first node to skip: the size minus one and begin() + 1 below need at least
  // one item. Joining <n1, e4, n2> and <n2, e5, n3> gives 3 + 3 - 1 = 5 items.
  if (b.items.empty()) {
    out.items = a.items;
    return out;
  }
  out.items.reserve(a.items.size() + b.items.size() - 1);
  out.items.insert(out.items.end(), a.items.begin(), a.items.end());
  // b's first node is where the two paths meet; it is not compared with a's last.
  out.items.insert(out.items.end(), b.items.begin() + 1, b.items.end());
  return out;
}

// ---- Calendar ----

namespace {

using i128 = __int128;

constexpr std::int64_t kMsPerDay = 86'400'000;

// Floor division for a positive divisor.
constexpr i128 floor_div(i128 a, i128 b) {
  // Division in C++ rounds toward zero, so a negative remainder means the quotient is one too
  // high: -1 / 400 is 0 with remainder -1, and the result becomes -1.
  i128 q = a / b;
  if (a % b < 0) --q;
  return q;
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// REQUIRES: m from 1 to 12, since it indexes the table. The table holds February's ordinary 28
// days; the leap case is decided before it is read.
std::uint32_t month_length(std::int64_t y, std::uint32_t m) {
  static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

template <class T>
void append_uint(std::string& out, T n) {
  // The longest 64-bit number takes 20 characters, so to_chars cannot run out of room and its
  // error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// REQUIRES: n below 100; a larger n would give a first character that is not a digit.
void append_two(std::string& out, std::uint64_t n) {
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

// Year with at least four characters, zeros going after the sign: 0005, -001, 12345.
void append_year(std::string& out, std::int64_t y) {
  const bool neg = y < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose signed
  // negation would overflow.
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, mag);
  const std::size_t digits = static_cast<std::size_t>(r.ptr - buf);
  // The sign takes one of the four characters, so -1 is padded to three digits and reads -001.
  const std::size_t width = neg ? 3 : 4;
  if (neg) out.push_back('-');
  if (digits < width) out.append(width - digits, '0');
  out.append(buf, r.ptr);
}

// Takes 64-bit days because a datetime can lie far outside the 32-bit range of a Date.
void append_civil(std::string& out, std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  append_year(out, c.year);
  out.push_back('-');
  append_two(out, c.month);
  out.push_back('-');
  append_two(out, c.day);
}

void append_date(std::string& out, std::int32_t days) { append_civil(out, days); }

void append_datetime(std::string& out, std::int64_t ms) {
  // Euclidean split: neither step can overflow, INT64_MIN included.
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  // Moves the remainder into 0 to 86'399'999 so that the time of day counts forward from midnight.
  // For ms = -1, days goes from 0 to -1 and rest becomes 86'399'999, which prints as
  // 1969-12-31T23:59:59.999.
  if (rest < 0) {
    --days;
    rest += kMsPerDay;
  }
  append_civil(out, days);
  out.push_back('T');
  append_two(out, static_cast<std::uint64_t>(rest / 3'600'000));
  out.push_back(':');
  append_two(out, static_cast<std::uint64_t>(rest % 3'600'000 / 60'000));
  out.push_back(':');
  append_two(out, static_cast<std::uint64_t>(rest % 60'000 / 1'000));
  const auto millis = static_cast<std::uint64_t>(rest % 1'000);
  // All three digits are written, trailing zeros included: 5 gives .005 and 500 gives .500.
  if (millis != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + millis / 100));
    append_two(out, millis % 100);
  }
}

std::optional<std::uint32_t> parse_piece(std::string_view piece) {
  // parse_u32 admits exactly one optional "+" and then ASCII digits, at least one.
  return util::parse_u32(piece);
}

}  // namespace

bool valid_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // The month is checked before month_length is called, because that call indexes a table with it.
  return month >= 1 && month <= 12 && day >= 1 && day <= month_length(year, month);
}

// Counts years from March, so January and February belong to the year before and a leap day falls
// at the year's end, where it shifts no later month. Years are then grouped into eras of 400, each
// exactly 146097 days long.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // 128-bit intermediates: a year near the int64 limits must not overflow.
  const i128 y = static_cast<i128>(year) - (month <= 2 ? 1 : 0);
  const i128 era = floor_div(y, 400);
  // Floor division keeps this in 0 to 399 for negative years too, so the leap-year terms below
  // need no sign handling.
  const i128 yoe = y - era * 400;
  // Day of the March-based year, 1 March being 0. For 1 January the month index is (1 + 9) % 12 =
  // 10, and (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const i128 doy = (153 * ((static_cast<i128>(month) + 9) % 12) + 2) / 5 + day - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 from 1 March of year 0 to 1970-01-01. For that date y is 1969, era 4,
  // yoe 369 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const i128 r = era * 146097 + doe - 719468;
  if (r > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (r < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Inverse of days_from_civil, using the same March-based years and 400-year eras. The wider type
// matters from the first step, since adding the offset to a day number near INT64_MAX would
// overflow 64 bits.
CivilDate civil_from_days(std::int64_t days) {
  const i128 z = static_cast<i128>(days) + 719468;
  const i128 era = floor_div(z, 146097);
  const i128 doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // for doe = 146096 the sum is 146096 - 100 + 4 - 1 = 145999, giving year 399, where without it
  // the result would be 400, outside the era.
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0. Day 306 gives (5 * 306 + 2) / 153 = 10, which the lines below
  // turn into month 1, day 1.
  const i128 mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // |year| stays below 2^63 / 365, so it fits.
  const auto year = static_cast<std::int64_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

std::optional<std::int32_t> parse_date_str(std::string_view text) {
  std::string_view pieces[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    // Tested before the store, so a fourth piece is refused instead of being written past the
    // array. Every dash splits, which means a minus sign before the year also ends here.
    if (count == 3) return std::nullopt;
    pieces[count++] = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return std::nullopt;
  // Widths are checked on the text because the parsed number no longer shows them: 2024-1-05 is
  // refused although its month would parse as 1.
  if (pieces[0].size() != 4 || pieces[1].size() != 2 || pieces[2].size() != 2) return std::nullopt;
  const auto year = parse_piece(pieces[0]);
  const auto month = parse_piece(pieces[1]);
  const auto day = parse_piece(pieces[2]);
  if (!year || !month || !day || !valid_civil(*year, *month, *day)) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(days);
}

std::optional<std::int64_t> parse_datetime_str(std::string_view text) {
  // An uppercase T is required; a space or a lowercase t between date and time gives no result.
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto days = parse_date_str(text.substr(0, t));
  if (!days) return std::nullopt;
  const std::string_view time = text.substr(t + 1);

  std::string_view pieces[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = time.find(':', start);
    if (count == 3) return std::nullopt;
    pieces[count++] = time.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Seconds may be left out and then stay 0, so 12:30 is accepted while a bare hour is not.
  if (count < 2) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i)
    if (pieces[i].empty()) return std::nullopt;

  const auto hours = parse_piece(pieces[0]);
  const auto minutes = parse_piece(pieces[1]);
  if (!hours || !minutes) return std::nullopt;
  std::uint32_t seconds = 0, millis = 0;
  if (count == 3) {
    std::string_view sec = pieces[2];
    const std::size_t dot = sec.find('.');
    if (dot != std::string_view::npos) {
      const std::string_view frac = sec.substr(dot + 1);
      if (frac.empty() || frac.size() > 3) return std::nullopt;
      // Digits are read by hand because parse_piece would let a plus sign through. At most three
      // of them reach this loop, so the sum stays below 1000.
      for (char c : frac) {
        if (c < '0' || c > '9') return std::nullopt;
        millis = millis * 10 + static_cast<std::uint32_t>(c - '0');
      }
      // Scales a short fraction to milliseconds: .5 is read as 5 and becomes 500, .05 is also read
      // as 5 but has two digits and becomes 50.
      for (std::size_t k = frac.size(); k < 3; ++k) millis *= 10;
      sec = sec.substr(0, dot);
    }
    const auto s = parse_piece(sec);
    if (!s) return std::nullopt;
    seconds = *s;
  }
  // Hour 24 and second 60 are refused, so the time of day stays below one full day and cannot
  // spill into the next date.
  if (*hours > 23 || *minutes > 59 || seconds > 59) return std::nullopt;
  // Widened before multiplying: 32-bit arithmetic would overflow for days past the 24th after the
  // epoch, while the largest 32-bit day count times a day's milliseconds fits in 64 bits.
  return static_cast<std::int64_t>(*days) * kMsPerDay + std::int64_t{*hours} * 3'600'000 +
         std::int64_t{*minutes} * 60'000 + std::int64_t{seconds} * 1'000 + millis;
}

std::string format_date(std::int32_t days) {
  std::string out;
  out.reserve(10);
  append_date(out, days);
  return out;
}

std::string format_datetime(std::int64_t ms) {
  std::string out;
  // Room for a four-digit year with milliseconds: 10 for the date, 1 for the T, 8 for the time and
  // 4 for the fraction. Longer years make the string grow.
  out.reserve(23);
  append_datetime(out, ms);
  return out;
}

// ---- Text form ----

namespace {

// Shared by lists and paths, which differ in their brackets alone. Calls append_text for each
// item, so nested lists recurse; an empty list leaves just the two brackets.
void append_joined(std::string& out, const ValueList& items, char open, char close) {
  out.push_back(open);
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ", ";
    first = false;
    append_text(out, x);
  }
  out.push_back(close);
}

}  // namespace

void append_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      out += "NULL";
      return;
    case ValueKind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case ValueKind::Float:
      util::append_float(out, v.as_float());
      return;
    case ValueKind::Str:
      // Message text, not a literal: nothing inside is escaped.
      out.push_back('"');
      out += v.as_str();
      out.push_back('"');
      return;
    case ValueKind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case ValueKind::List:
      append_joined(out, v.as_list(), '[', ']');
      return;
    case ValueKind::Record: {
      out.push_back('{');
      bool first = true;
      // Members come out in key order, whatever order they were inserted in. Keys are written
      // bare, unlike string values.
      for (const auto& [key, val] : v.as_record()) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += ": ";
        append_text(out, val);
      }
      out.push_back('}');
      return;
    }
    case ValueKind::Node:
      out.push_back('n');
      append_uint(out, std::get<NodeRef>(v.v).id);
      return;
    case ValueKind::Edge:
      out.push_back('e');
      append_uint(out, std::get<EdgeRef>(v.v).id);
      return;
    case ValueKind::Path:
      append_joined(out, std::get<PathVals>(v.v).items, '<', '>');
      return;
    case ValueKind::Date:
      append_date(out, std::get<Date>(v.v).days);
      return;
    case ValueKind::LocalDatetime:
      append_datetime(out, std::get<LocalDatetime>(v.v).ms);
      return;
  }
}

std::string to_string(const Value& v) {
  std::string out;
  append_text(out, v);
  return out;
}

void append_debug(std::string& out, const Value& v) {
  // Serves List and Path alike: both print square brackets here, and the kind name around them
  // tells them apart.
  const auto list = [&out](const ValueList& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out += ", ";
      append_debug(out, items[i]);
    }
    out.push_back(']');
  };
  switch (v.kind()) {
    case ValueKind::Null:
      out += "Null";
      return;
    case ValueKind::Int:
      out += "Int(" + std::to_string(v.as_int()) + ")";
      return;
    case ValueKind::Float:
      out += "Float(" + util::format_float_debug(v.as_float()) + ")";
      return;
    case ValueKind::Str:
      out += "Str(";
      // Quoted with escapes, unlike in append_text, so a quote inside the string cannot be
      // mistaken for its end.
      util::append_quoted_debug(out, v.as_str());
      out.push_back(')');
      return;
    case ValueKind::Bool:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case ValueKind::List:
      out += "List(";
      list(v.as_list());
      out.push_back(')');
      return;
    case ValueKind::Record: {
      out += "Record({";
      bool first = true;
      for (const auto& [key, val] : v.as_record()) {
        if (!first) out += ", ";
        first = false;
        util::append_quoted_debug(out, key);
        out += ": ";
        append_debug(out, val);
      }
      out += "})";
      return;
    }
    case ValueKind::Node:
      out += "Node(" + std::to_string(std::get<NodeRef>(v.v).id) + ")";
      return;
    case ValueKind::Edge:
      out += "Edge(" + std::to_string(std::get<EdgeRef>(v.v).id) + ")";
      return;
    case ValueKind::Path:
      out += "Path(";
      list(std::get<PathVals>(v.v).items);
      out.push_back(')');
      return;
    case ValueKind::Date:
      // Prints the stored count, not the calendar form: 2024-01-01 appears as Date(19723).
      out += "Date(" + std::to_string(std::get<Date>(v.v).days) + ")";
      return;
    case ValueKind::LocalDatetime:
      out += "LocalDatetime(" + std::to_string(std::get<LocalDatetime>(v.v).ms) + ")";
      return;
  }
}

std::string debug_text(const Value& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace torvel::model
