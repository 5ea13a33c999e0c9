/*
 * Pins down how values compare, copy and turn into text, and how path values compare, hash,
 * convert to values and join into paths. Most tests walk a table of cases and name the failing row
 * by its label or expected text. Value has two text forms, tested apart: to_string() gives the
 * plain one and debug_text() one that names the variant. PathValue tells directed from undirected
 * edges, a distinction that to_value() drops.
 */
#include "model/value.h"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/value_print.h"

namespace torvel::model {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the pairs by value so that keys and values can be moved out of them into the record.
ValueRecord record(std::vector<std::pair<std::string, Value>> entries) {
  ValueRecord r;
  for (auto& [k, v] : entries) r.emplace(std::move(k), std::move(v));
  return r;
}

// Two values are equal only if they hold the same variant and equal contents, so Int 1 differs
// from Float 1.0, and a List from a Path of the same items. Floats compare as in IEEE 754, also
// inside a List: NaN differs from itself and 0.0 equals -0.0.
TEST(ValueEquality, VariantStrict) {
  struct Case { Value a, b; bool equal; const char* what; };
  const Case cases[] = {
      {Value(1), Value(1.0), false, "Int 1 vs Float 1.0"},
      {Value(std::nan("")), Value(std::nan("")), false, "NaN vs NaN"},
      {Value(0.0), Value(-0.0), true, "0.0 vs -0.0"},
      {Value(ValueList{1}), Value::path({1}), false, "List [1] vs Path [1]"},
      {Value::node(3), Value::edge(3), false, "Node 3 vs Edge 3"},
      {Value::null(), Value::null(), true, "Null vs Null"},
      {Value::null(), Value(0), false, "Null vs Int 0"},
      {Value(false), Value(0), false, "Bool false vs Int 0"},
      {Value("1"), Value(1), false, "Str vs Int"},
      {Value(Date{0}), Value(LocalDatetime{0}), false, "Date 0 vs LocalDatetime 0"},
      {Value(Date{0}), Value(0), false, "Date 0 vs Int 0"},
      {Value(LocalDatetime{5}), Value(LocalDatetime{5}), true, "LocalDatetime"},
      {Value(Date{-3}), Value(Date{-3}), true, "Date"},
      {Value(INT64_MIN), Value(INT64_MIN), true, "Int min"},
      {Value(ValueList{}), Value(ValueRecord{}), false, "empty List vs empty Record"},
      {Value(ValueList{}), Value::path({}), false, "empty List vs empty Path"},
      {Value(ValueList{1, 2}), Value(ValueList{1, 2}), true, "List"},
      {Value(ValueList{1, 2}), Value(ValueList{2, 1}), false, "List order"},
      {Value(ValueList{1}), Value(ValueList{1, 1}), false, "List length"},
      {Value(ValueList{1}), Value(ValueList{1.0}), false, "List element variant"},
      {Value(ValueList{std::nan("")}), Value(ValueList{std::nan("")}), false, "NaN inside a List"},
      {Value(ValueList{0.0}), Value(ValueList{-0.0}), true, "signed zeros inside a List"},
      {Value::path({Value::node(1), Value::edge(2), Value::node(3)}),
       Value::path({Value::node(1), Value::edge(2), Value::node(3)}), true, "Path"},
      {Value(std::string("a\0b", 3)), Value(std::string("a\0c", 3)), false, "bytes after NUL"},
      {Value(record({{"a", 1}})), Value(record({{"a", 1.0}})), false, "Record value variant"},
      {Value(record({{"a", 1}})), Value(record({{"b", 1}})), false, "Record key"},
      {Value(record({{"a", 1}})), Value(record({{"a", 1}, {"b", 2}})), false, "Record size"},
      {Value(record({{"a", Value::null()}})), Value(ValueRecord{}), false, "NULL entry vs absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    // Swapping the operands catches a comparison that looks at one side only, such as a Record
    // check that walks the left entries and misses an extra key on the right.
    EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
  }
}

// Insertion order may show neither in equality nor in the text, which lists keys in sorted order.
TEST(ValueEquality, RecordKeyOrderDoesNotMatter) {
  ValueRecord ba;
  ba.emplace("b", 2);
  ba.emplace("a", 1);
  ValueRecord ab;
  ab.emplace("a", 1);
  ab.emplace("b", 2);
  EXPECT_EQ(Value(ba), Value(ab));
  EXPECT_EQ(to_string(Value(ba)), "{a: 1, b: 2}");
  EXPECT_EQ(to_string(Value(ab)), "{a: 1, b: 2}");
}

TEST(ValueEquality, CopyIsDeep) {
  Value original(ValueList{Value(record({{"k", Value(ValueList{1, 2})}})), "s"});
  Value copy = original;
  // The copy is changed at two depths: here the outer list's second element, below an entry of the
  // record inside its first. Storage shared at either level would let the change show up in
  // original.
  std::get<ValueList>(copy.v)[1] = Value("changed");
  std::get<ValueRecord>(std::get<ValueList>(copy.v)[0].v)["k"] = Value::null();
  EXPECT_EQ(to_string(original), "[{k: [1, 2]}, \"s\"]");
  EXPECT_FALSE(original == copy);
}

// Strings are quoted but not escaped, so a\"b comes out with its inner quote bare. Record keys
// follow byte order, which puts \"B\" before \"a\". Date counts days and LocalDatetime
// milliseconds from the start of 1970: 1500 gives 00:00:01.500, and -1 the last millisecond of
// 1969. A whole number of seconds is written without a fraction.
TEST(ValueText, Table) {
  struct Case { Value v; std::string text; };
  const Case cases[] = {
      {Value::null(), "NULL"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(INT64_MAX), "9223372036854775807"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value("a\"b"), "\"a\"b\""},
      {Value(""), "\"\""},
      {Value("x\ny\\"), "\"x\ny\\\""},
      {Value("é"), "\"é\""},
      {Value(ValueList{}), "[]"},
      {Value(ValueRecord{}), "{}"},
      {Value::path({}), "<>"},
      {Value::node(5), "n5"},
      {Value::edge(0), "e0"},
      {Value::node(UINT32_MAX), "n4294967295"},
      {Value::path({Value::node(1), Value::edge(4), Value::node(2)}), "<n1, e4, n2>"},
      {Value(ValueList{"a", Value(ValueList{1, 2.5}), Value(record({{"k", Value::null()}}))}),
       "[\"a\", [1, 2.5], {k: NULL}]"},
      {Value(record({{"a", 1}, {"B", 2}})), "{B: 2, a: 1}"},
      {Value(record({{"", 1}, {"x y", Value(ValueRecord{})}})), "{: 1, x y: {}}"},
      {Value(ValueList{Value(ValueList{Value(ValueList{})})}), "[[[]]]"},
      {Value(ValueList{Value::path({Value::node(0)}), Value(Date{0})}), "[<n0>, 1970-01-01]"},
      {Value(Date{0}), "1970-01-01"},
      {Value(Date{-1}), "1969-12-31"},
      {Value(LocalDatetime{1500}), "1970-01-01T00:00:01.500"},
      {Value(LocalDatetime{-1}), "1969-12-31T23:59:59.999"},
      {Value(LocalDatetime{0}), "1970-01-01T00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.v), c.text);
}

// A Float keeps a decimal point even when it is whole, so 3.0 cannot be mistaken for Int 3, and
// the sign of -0.0 shows although it equals 0.0. Large and small numbers are written positionally:
// 1e16 becomes 10000000000000000.0 and 1e-7 becomes 0.0000001.
TEST(ValueText, FloatsInsideValues) {
  // The largest double with its integer digits written out in full, not cut to the 17 significant
  // ones and padded with zeros.
  const std::string max_digits =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687"
      "81715404589535143824642343213268894641827684675467035375169860499105765512820762454900903893289440"
      "75868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404"
      "026184124858368";
  struct Case { double x; std::string text; };
  const Case cases[] = {
      {3.0, "3.0"},
      {-2.0, "-2.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "10000000000000000.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {-1.5, "-1.5"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::max(), max_digits + ".0"},
      {-std::numeric_limits<double>::max(), "-" + max_digits + ".0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(Value(c.x)), c.text);
    // Nesting must not change the number's text, so the same expectation is wrapped in list
    // brackets and in a record entry.
    EXPECT_EQ(to_string(Value(ValueList{c.x})), "[" + c.text + "]");
    EXPECT_EQ(to_string(Value(record({{"f", c.x}}))), "{f: " + c.text + "}");
  }
  // The smallest subnormal is written out positionally, never with an exponent.
  const std::string tiny = to_string(Value(std::numeric_limits<double>::denorm_min()));
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.find('e'), std::string::npos);
  // The last digit is 5 both in the shortest form, 5e-324, and in the exact expansion of this
  // power of two, so the check does not depend on how many digits are written.
  EXPECT_EQ(tiny.back(), '5');
}

// append_text() adds to the end of the caller's string and must not clear it first.
TEST(ValueText, AppendKeepsWhatIsThere) {
  std::string out = "value: ";
  append_text(out, Value(ValueList{1, "x"}));
  EXPECT_EQ(out, "value: [1, \"x\"]");
}

// Unlike to_string(), this form names the variant at each level and escapes strings: a double
// quote gains a backslash and a newline becomes \\n, while a single quote stays as it is. Dates
// and datetimes show their raw counts, and 1e16 keeps its exponent.
TEST(ValueDebug, Table) {
  struct Case { Value v; std::string text; };
  const Case cases[] = {
      {Value(), "Null"},
      {Value(5), "Int(5)"},
      {Value(-3), "Int(-3)"},
      {Value(1.5), "Float(1.5)"},
      {Value(3.0), "Float(3.0)"},
      {Value(1e16), "Float(1e16)"},
      {Value(kInf), "Float(inf)"},
      {Value("a\"b\n"), "Str(\"a\\\"b\\n\")"},
      {Value("it's"), "Str(\"it's\")"},
      {Value(true), "Bool(true)"},
      {Value(ValueList{Value(1), Value(), Value("x")}), "List([Int(1), Null, Str(\"x\")])"},
      {Value(ValueList{}), "List([])"},
      {Value(record({{"b", Value(2)}, {"a", Value(1.5)}})), "Record({\"a\": Float(1.5), \"b\": Int(2)})"},
      {Value::node(3), "Node(3)"},
      {Value::edge(4), "Edge(4)"},
      {Value::path({Value::node(0), Value::edge(1), Value::node(2)}), "Path([Node(0), Edge(1), Node(2)])"},
      {Value(Date{19723}), "Date(19723)"},
      {Value(LocalDatetime{-5}), "LocalDatetime(-5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.v), c.text) << c.text;
}

// The kind takes part in equality at each depth: edges with the same id differ when one is
// directed and the other is not, even two lists down.
TEST(PathValueEquality, Table) {
  using P = PathValue;
  struct Case { P a, b; bool equal; const char* what; };
  const Case cases[] = {
      {P::directed_edge(7), P::undirected_edge(7), false, "edge direction kinds"},
      {P::node(7), P::directed_edge(7), false, "node vs edge"},
      {P::node(7), P::node(7), true, "same node"},
      {P::node(7), P::node(8), false, "other node"},
      {P::null(), P::null(), true, "nulls"},
      {P::null(), P::node(0), false, "null vs node 0"},
      {P::list({P::node(1)}), P::path({P::node(1)}), false, "List vs Path"},
      {P::list({}), P::path({}), false, "empty List vs empty Path"},
      {P::list({}), P::null(), false, "empty List vs Null"},
      {P::list({P::node(1), P::node(2)}), P::list({P::node(1), P::node(2)}), true, "lists"},
      {P::list({P::node(1), P::node(2)}), P::list({P::node(2), P::node(1)}), false, "list order"},
      {P::list({P::list({P::directed_edge(1)})}), P::list({P::list({P::undirected_edge(1)})}), false,
       "nested direction"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
    // Equal values must hash alike, or a hash table would miss a key it already holds.
    if (c.equal) {
      EXPECT_EQ(absl::Hash<P>()(c.a), absl::Hash<P>()(c.b)) << c.what;
    }
  }
  // Equality alone does not demand different hashes here. These two lines check that the kind is
  // hashed along with the id or the items, so that such near twins do not collide.
  EXPECT_NE(absl::Hash<P>()(P::directed_edge(7)), absl::Hash<P>()(P::undirected_edge(7)));
  EXPECT_NE(absl::Hash<P>()(P::list({P::node(1)})), absl::Hash<P>()(P::path({P::node(1)})));
}

// A whole vector of path values serves as one hash key, which needs both hashing and equality to
// reach into nested lists.
TEST(PathValueHash, BindingListsKeyHashTables) {
  using P = PathValue;
  const std::vector<P> a = {P::node(1), P::list({P::directed_edge(2), P::directed_edge(3)}), P::null()};
  // Separate storage makes the match below depend on contents, not on addresses.
  const std::vector<P> b = a;  // a separate deep copy
  EXPECT_EQ(absl::Hash<std::vector<P>>()(a), absl::Hash<std::vector<P>>()(b));

  absl::flat_hash_set<std::vector<P>> seen;
  EXPECT_TRUE(seen.insert(a).second);
  EXPECT_FALSE(seen.insert(b).second);
  // A shorter inner list makes a new key, and so does the next line, which has the items of a but
  // in a Path instead of a List. With the duplicate b refused, four inserts leave three keys.
  EXPECT_TRUE(seen.insert({P::node(1), P::list({P::directed_edge(2)}), P::null()}).second);
  EXPECT_TRUE(seen.insert({P::node(1), P::path({P::directed_edge(2), P::directed_edge(3)}), P::null()}).second);
  EXPECT_EQ(seen.size(), 3u);
}

// Both edge kinds become the same Edge value, so direction is lost on conversion. Lists and paths
// keep their own variants, and their items are converted recursively.
TEST(PathValueConversion, ToValue) {
  using P = PathValue;
  struct Case { P p; Value v; };
  const Case cases[] = {
      {P::node(4), Value::node(4)},
      {P::directed_edge(9), Value::edge(9)},
      {P::undirected_edge(9), Value::edge(9)},
      {P::null(), Value::null()},
      {P::list({}), Value(ValueList{})},
      {P::path({}), Value::path({})},
      {P::list({P::node(1), P::list({P::undirected_edge(2)})}),
       Value(ValueList{Value::node(1), Value(ValueList{Value::edge(2)})})},
      {P::path({P::node(1), P::directed_edge(4), P::node(2)}),
       Value::path({Value::node(1), Value::edge(4), Value::node(2)})},
  };
  for (const auto& c : cases) EXPECT_EQ(to_value(c.p), c.v) << to_string(c.v);
  EXPECT_EQ(to_string(to_value(P::path({P::node(1), P::undirected_edge(4), P::node(2)}))), "<n1, e4, n2>");
}

// Joining appends the second path without its first element, since the paths are expected to meet
// there: 1-2 and 2-3 give 1-2-3 with node 2 once.
TEST(PathConcat, Cases) {
  using P = PathValue;
  const Path a{{P::node(1), P::directed_edge(1), P::node(2)}};
  const Path b{{P::node(2), P::directed_edge(2), P::node(3)}};
  struct Case { Path first, second, joined; const char* what; };
  // The drop does not depend on the first path: when that one is empty, b still loses node 2 and
  // the result starts with an edge.
  const Case cases[] = {
      {a, b, Path{{P::node(1), P::directed_edge(1), P::node(2), P::directed_edge(2), P::node(3)}},
       "meeting at node 2"},
      {a, Path{{P::node(2)}}, a, "one-element second path"},
      {a, Path{}, a, "empty second path"},
      // The meeting node is not checked: the second path's first node is dropped all the same.
      {a, Path{{P::node(9), P::undirected_edge(5), P::node(4)}},
       Path{{P::node(1), P::directed_edge(1), P::node(2), P::undirected_edge(5), P::node(4)}},
       "second path starting elsewhere"},
      {Path{}, b, Path{{P::directed_edge(2), P::node(3)}}, "empty first path"},
  };
  for (const auto& c : cases) {
    // Copies taken before the call show afterwards that concat() left both of its inputs
    // unchanged.
    const Path first = c.first, second = c.second;
    EXPECT_EQ(Path::concat(c.first, c.second), c.joined) << c.what;
    EXPECT_EQ(c.first, first) << c.what;
    EXPECT_EQ(c.second, second) << c.what;
  }
}

}  // namespace
}  // namespace torvel::model
