// Runtime values, pattern bindings and paths, with the calendar functions behind dates.
//
// Value is what every expression evaluates to and how every property leaves the store.
// PathValue is what a pattern variable is bound to; Path is the walk one match made.
// All three own what they hold: copying copies deeply.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torvel::model {

using NodeId = std::uint32_t;
using EdgeId = std::uint32_t;

struct Value;
using ValueList = std::vector<Value>;
// Keys are kept in bytewise ascending order of their UTF-8 bytes.
using ValueRecord = std::map<std::string, Value, std::less<>>;

struct NodeRef {
  NodeId id;
  bool operator==(const NodeRef&) const = default;
};
struct EdgeRef {
  EdgeId id;
  bool operator==(const EdgeRef&) const = default;
};
// A path binding turned into a value: its Node and Edge values in walking order.
struct PathVals {
  ValueList items;
};
struct Date {
  std::int32_t days;  // since 1970-01-01, proleptic Gregorian
  bool operator==(const Date&) const = default;
};
struct LocalDatetime {
  std::int64_t ms;  // since 1970-01-01T00:00:00, no zone
  bool operator==(const LocalDatetime&) const = default;
};

enum class ValueKind : std::uint8_t {
  Null = 0, Int, Float, Str, Bool, List, Record, Node, Edge, Path, Date, LocalDatetime,
};

// Variant order is the variant number: it must match ValueKind.
struct Value {
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, bool, ValueList,
                               ValueRecord, NodeRef, EdgeRef, PathVals, Date, LocalDatetime>;
  Variant v;

  Value() = default;
  Value(std::monostate) {}
  Value(std::int64_t i) : v(i) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(double f) : v(f) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(bool b) : v(b) {}
  Value(ValueList l) : v(std::move(l)) {}
  Value(ValueRecord r) : v(std::move(r)) {}
  Value(NodeRef n) : v(n) {}
  Value(EdgeRef e) : v(e) {}
  Value(PathVals p) : v(std::move(p)) {}
  Value(Date d) : v(d) {}
  Value(LocalDatetime t) : v(t) {}

  static Value null() { return {}; }
  static Value node(NodeId id) { return Value(NodeRef{id}); }
  static Value edge(EdgeId id) { return Value(EdgeRef{id}); }
  static Value path(ValueList items) { return Value(PathVals{std::move(items)}); }

  ValueKind kind() const { return static_cast<ValueKind>(v.index()); }
  bool is_null() const { return v.index() == 0; }

  // REQUIRES: the matching kind (std::get throws otherwise).
  std::int64_t as_int() const { return std::get<std::int64_t>(v); }
  double as_float() const { return std::get<double>(v); }
  const std::string& as_str() const { return std::get<std::string>(v); }
  bool as_bool() const { return std::get<bool>(v); }
  const ValueList& as_list() const { return std::get<ValueList>(v); }
  const ValueRecord& as_record() const { return std::get<ValueRecord>(v); }

  template <class T> const T* get_if() const { return std::get_if<T>(&v); }
  template <class T> T* get_if() { return std::get_if<T>(&v); }

  // Structural and variant-strict: Int 1 != Float 1.0, NaN != NaN, 0.0 == -0.0.
  friend bool operator==(const Value& a, const Value& b);
};

// The text form used in messages: NULL, 3.0, "a"b", [1, 2], {a: 1}, n5, e0, <n1, e4, n2>, dates.
std::string to_string(const Value& v);
void append_text(std::string& out, const Value& v);

// The debug form used in some messages: the kind name and its payload in parentheses, Int(3),
// Float(1.5), Str("a\"b") (debug-quoted), Bool(true), List([Int(1), Null]),
// Record({"a": Int(1)}), Node(3), Edge(4), Path([Node(0), Edge(1), Node(2)]), Date(19723)
// and LocalDatetime(1704164640000) (days and milliseconds since the epoch); NULL is Null.
std::string debug_text(const Value& v);
void append_debug(std::string& out, const Value& v);

// What a pattern variable is bound to in one row.
enum class PathValueKind : std::uint8_t { Node = 0, DirectedEdge, UndirectedEdge, Null, List, Path };

struct PathValue {
  PathValueKind kind = PathValueKind::Null;
  std::uint32_t id = 0;            // Node, DirectedEdge, UndirectedEdge
  std::vector<PathValue> items;    // List (one binding per repetition), Path (walk order)

  static PathValue node(NodeId n) { return {PathValueKind::Node, n, {}}; }
  static PathValue directed_edge(EdgeId e) { return {PathValueKind::DirectedEdge, e, {}}; }
  static PathValue undirected_edge(EdgeId e) { return {PathValueKind::UndirectedEdge, e, {}}; }
  static PathValue null() { return {}; }
  static PathValue list(std::vector<PathValue> xs) { return {PathValueKind::List, 0, std::move(xs)}; }
  static PathValue path(std::vector<PathValue> xs) { return {PathValueKind::Path, 0, std::move(xs)}; }

  bool operator==(const PathValue& o) const;

  // Feeds the variant number (u64), then the id (u32) or the count (u64) and the elements.
  template <typename H>
  friend H AbslHashValue(H h, const PathValue& p) {
    h = H::combine(std::move(h), static_cast<std::uint64_t>(p.kind));
    switch (p.kind) {
      case PathValueKind::Node:
      case PathValueKind::DirectedEdge:
      case PathValueKind::UndirectedEdge:
        return H::combine(std::move(h), p.id);
      case PathValueKind::Null:
        return h;
      case PathValueKind::List:
      case PathValueKind::Path:
        h = H::combine(std::move(h), static_cast<std::uint64_t>(p.items.size()));
        for (const auto& x : p.items) h = H::combine(std::move(h), x);
        return h;
    }
    return h;
  }
};

// Node -> Node, both edge kinds -> Edge, Null -> Null, List -> List, Path -> Path.
Value to_value(const PathValue& p);

// A walk: node, then alternately edge and node.
struct Path {
  std::vector<PathValue> items;

  // The first path followed by the second without its first node (where the two meet).
  // An empty second path gives a copy of the first.
  static Path concat(const Path& a, const Path& b);
  bool operator==(const Path&) const = default;
};

// ---- Calendar: proleptic Gregorian, 64-bit arithmetic with floor division. ----

bool valid_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
// REQUIRES: valid_civil(year, month, day). Defined for every int64 year: a result beyond the
// int64 range (|year| above about 2.5e16) saturates at INT64_MIN or INT64_MAX, which every
// caller's own range check (e.g. to 32-bit days) then refuses.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};
// Defined for every int64 day number.
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DD" with the strict piece rules; absent when not a valid date.
std::optional<std::int32_t> parse_date_str(std::string_view text);
// "YYYY-MM-DDThh:mm[:ss[.f{1,3}]]"; absent when not a valid local datetime.
std::optional<std::int64_t> parse_datetime_str(std::string_view text);
// Year with at least four characters, zeros after the sign (0005, -001, 12345); MM and DD.
std::string format_date(std::int32_t days);
// The date of format_date, "T", hh:mm:ss, and ".mmm" only when the milliseconds are not 0.
// Valid for every int64, INT64_MIN included (the year then has more than four digits).
std::string format_datetime(std::int64_t ms);

}  // namespace torvel::model
