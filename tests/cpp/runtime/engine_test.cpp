/*
 * Runs queries on small stored graphs and checks that different routes to an answer agree:
 * property maps with WHERE conditions, counts with listed rows, and index lookups with scans. Each
 * test loads its graph into an EngineFixture, compiles query text against it and compares the
 * results as sorted text or as a number of rows. Some tests also change the open store and query
 * it again, so that answers must combine the stored graph with pending changes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "planner/count_plan.h"
#include "runtime/engine_fixture.h"

namespace torvel::runtime {
namespace {

using model::LabelSet;
using model::PropertyMap;
using model::Value;
using testing::EngineFixture;
using Rows = std::vector<std::string>;

// Nodes with x = NaN, 5, 5.0 and a string: constant predicates of a property map, and the
// same comparisons in WHERE, treat NaN like IEEE.
model::MemoryGraphStore nan_graph() {
  // Built from raw parts because JSON has no way to write NaN.
  std::vector<PropertyMap> props(4);
  props[0].emplace("x", Value(std::numeric_limits<double>::quiet_NaN()));
  props[1].emplace("x", Value(5));
  props[2].emplace("x", Value(5.0));
  props[3].emplace("x", Value("5"));
  // Each node carries its position as i, so expected rows can name nodes: 0 is NaN, 1 the integer,
  // 2 the float and 3 the string.
  for (int i = 0; i < 4; ++i) props[i].emplace("i", Value(i));
  auto g = model::MemoryGraphStore::from_raw({"nan", "int", "float", "str"}, std::vector<LabelSet>(4, LabelSet{"N"}),
                                             std::move(props), {}, {}, {}, {}, {}, {});
  if (!g) throw util::FatalError(g.error().text());
  return std::move(*g);
}

TEST(NodeFilter, NaNNeverEqualsInPropertyMapsOrConditions) {
  EngineFixture f(nan_graph());
  // For x <> 5 only node 0 remains: NaN differs from every number, while the string "5" cannot be
  // compared with an integer and drops out. For n.x = n.x it is NaN that drops out.
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH (n:N {x: 5}) RETURN n.i", {"1", "2"}},
      {"MATCH (n:N {x: 5.0}) RETURN n.i", {"1", "2"}},
      {"MATCH (n:N) WHERE n.x < 10 RETURN n.i", {"1", "2"}},
      {"MATCH (n:N) WHERE n.x >= 5 RETURN n.i", {"1", "2"}},
      {"MATCH (n:N) WHERE n.x <> 5 RETURN n.i", {"0"}},
      {"MATCH (n:N) WHERE n.x = n.x RETURN n.i", {"1", "2", "3"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(f.rows(q), want) << q;
}

// The same comparisons as constant predicates of a descriptor, the form the compiler's
// pushdown produces.
TEST(NodeFilter, ValuePredicatesFollowIeeeForNaN) {
  EngineFixture f(nan_graph());
  struct Case {
    syntax::BinOp op;
    Value constant;
    Rows want;
  };
  // Ne with the string "5" yields nothing: the numbers, NaN included, are not comparable with a
  // string, and the one string is equal.
  const std::vector<Case> cases = {
      {syntax::BinOp::Eq, Value(5), {"1", "2"}},
      {syntax::BinOp::Le, Value(5), {"1", "2"}},
      {syntax::BinOp::Ge, Value(5.0), {"1", "2"}},
      {syntax::BinOp::Ne, Value(5), {"0"}},
      {syntax::BinOp::Ne, Value("5"), {}},
      {syntax::BinOp::Eq, Value("5"), {"3"}},
  };
  for (const auto& c : cases) {
    // The query is compiled anew for each case, since the predicate is added to its pattern and
    // would otherwise pile up. The pattern must be a single node for get_if to find it.
    syntax::Query q = f.compile("MATCH (n:N) RETURN n.i");
    auto* node = q.matches[0].pattern.get_if<syntax::PathPattern::Node>();
    ASSERT_NE(node, nullptr);
    node->desc->value_preds.push_back(syntax::ValuePred{"x", c.op, c.constant});
    Runtime rt(f.store());
    Rows got;
    // The loop binds to a member of the temporary output, which keeps the whole output alive until
    // the loop ends.
    for (const auto& row : rt.run_query(q, 0).projected) got.push_back(model::to_string(row[0]));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << static_cast<int>(c.op) << " " << model::to_string(c.constant);
  }
}

}  // namespace
}  // namespace torvel::runtime

namespace torvel::runtime {
namespace {

// a->b, b->c, a->a (R); c~d, d~d (U); e isolated.
constexpr std::string_view kSmall = R"({"nodes": [
  {"id": "a", "labels": ["P"], "props": {"k": "a"}},
  {"id": "b", "labels": ["P", "Q"], "props": {"k": "b"}},
  {"id": "c", "labels": [], "props": {"k": "c"}},
  {"id": "d", "labels": ["Q"], "props": {"k": "d"}},
  {"id": "e", "labels": ["P"], "props": {"k": "e"}}],
 "edges": [
  {"id": "ab", "labels": ["R"], "endpoints": ["a", "b"], "directionality": "->"},
  {"id": "bc", "labels": ["R"], "endpoints": ["b", "c"], "directionality": "->"},
  {"id": "aa", "labels": ["R"], "endpoints": ["a", "a"], "directionality": "->"},
  {"id": "cd", "labels": ["U"], "endpoints": ["c", "d"], "directionality": "~~"},
  {"id": "dd", "labels": ["U"], "endpoints": ["d", "d"], "directionality": "~~"}]})";

// These patterns include the places where a count taken from degrees could drift from the rows:
// loops, which an undirected step might count from both ends, variables used twice, and two
// patterns that share a node or nothing at all.
const char* const kCountedPatterns[] = {
    "(x)", "(x:P)", "(x:!P)", "(x:P|Q)",
    "(x)-[e]->(y)", "(x)<-[e]-(y)", "(x)~[e]~(y)", "(x)-[e]-(y)", "(x)-[]-()", "(x)-[:R]-()",
    "-[e]->", "-[e]-", "~[e]~",
    "(x)-[]->(y)-[]->(z)", "(x)-[]-(y)-[]-(z)", "(x)-[e]-(y)-[e]-(z)", "(x)-[]-(x)",
    "(x:P)-[]->(y:Q)", "(x)-[:R]->()-[:R]->()", "(x)~[]~(y)~[]~(z)",
    "(x), (y)", "(x)-[]->(y), (y)-[]->(z)", "(x)-[]->(y), (x)-[]->(y)",
    "(x:P) | (x:Q)", "((x)-[]->(y))?", "p = (x)-[]->(y)",
};

// Counting takes shortcuts (degrees instead of rows, the stored adjacency in place): it must
// agree with the rows the pattern yields, before and after pending changes.
TEST(CountPattern, AgreesWithTheRows) {
  EngineFixture f(kSmall);
  auto check_all = [&](const std::string& when) {
    for (const char* text : kCountedPatterns) {
      const syntax::Query q = f.compile(std::string("MATCH ") + text);
      const syntax::PathPattern p = q.collapsed_pattern();
      Runtime rt(f.store());
      // The pattern is run directly and not through run_query, so its variables must be given
      // their slots here first.
      rt.vars() = VarTable::for_query(q);
      // The listed rows, with no limit, are the reference that the count is held to.
      const std::uint64_t rows = rt.run_path_pattern(p, 0).size();
      EXPECT_EQ(rt.count_pattern(p, planner::count_plan(p, f.store().switches())), rows) << text << " " << when;
    }
  };
  check_all("as stored");
  auto& s = f.store();
  // Nodes and edges are numbered from 0 in document order, so 2 is c and 0 is a. The third
  // argument is true for a directed edge and false for an undirected one.
  s.insert_edge(2, 0, true, LabelSet{"R"}, {});   // c->a
  s.insert_edge(4, 4, false, LabelSet{"U"}, {});  // e~e, listed once in the overlay
  s.insert_edge(4, 4, true, LabelSet(), {});       // e->e
  s.delete_edge(0);                                       // a->b
  // The same patterns run again on the same store, now with a deleted stored edge, added edges
  // between stored nodes and two new loops at e, one of each direction kind.
  check_all("with pending changes");
}

TEST(Patterns, PendingChangesAreSeen) {
  EngineFixture f(kSmall);
  auto& s = f.store();
  // The new node has no properties, so its k appears as NULL in the rows below.
  const NodeId n = s.insert_node(LabelSet{"P"}, {});
  s.insert_edge(0, n, true, LabelSet{"R"}, {});
  s.delete_edge(1);  // b->c
  s.add_node_label(2, "P");
  // Of the stored R edges, a->b and a->a remain and b->c is gone; the third row is the new edge
  // from a to the node without k.
  EXPECT_EQ(f.rows("MATCH (x)-[e:R]->(y) RETURN x.k, y.k"), (Rows{"\"a\", \"a\"", "\"a\", \"b\"", "\"a\", NULL"}));
  EXPECT_EQ(f.rows("MATCH (x:P) RETURN x.k"), (Rows{"\"a\"", "\"b\"", "\"c\"", "\"e\"", "NULL"}));
  // b was the only node with both labels. Losing P must take it out of P&Q but leave it under Q,
  // where d still stands beside it.
  s.remove_node_label(1, "P");
  EXPECT_EQ(f.rows("MATCH (x:P&Q) RETURN x.k"), (Rows{}));
  EXPECT_EQ(f.rows("MATCH (x:Q) RETURN x.k"), (Rows{"\"b\"", "\"d\""}));
}

}  // namespace
}  // namespace torvel::runtime

namespace torvel::runtime {
namespace {

// Unique keys per label, so that opening builds automatic equality indexes on them.
constexpr std::string_view kIndexed = R"({"nodes": [
  {"id": "1", "labels": ["A"], "props": {"k": 1, "s": "x"}},
  {"id": "2", "labels": ["A", "B"], "props": {"k": 2, "s": "y"}},
  {"id": "3", "labels": ["B"], "props": {"k": 1.0, "s": "z"}},
  {"id": "4", "labels": ["A", "B"], "props": {"k": "1", "s": "w"}},
  {"id": "5", "labels": [], "props": {"k": 1, "s": "v"}}],
 "edges": []})";

// Candidates from an equality index, from the smallest label list or from every node: the
// rows are the same.
TEST(NodeCandidates, IndexLabelListAndScanAgree) {
  // The integer 1 and the float 1.0 are equal keys but sit under different labels, so A|B must
  // find both nodes 1 and 3. The string "1" must match only '1'. Z is a label no node has, and the
  // query without a label also reaches node 5.
  const char* const queries[] = {
      "MATCH (n:A {k: 1}) RETURN n.s",    "MATCH (n:A&B {k: 2}) RETURN n.s", "MATCH (n:B {k: 1}) RETURN n.s",
      "MATCH (n:A|B {k: 1}) RETURN n.s",  "MATCH (n {k: 1}) RETURN n.s",     "MATCH (n:B&!A) RETURN n.s",
      "MATCH (n:A {s: 'w'}) RETURN n.s",  "MATCH (n:Z {k: 1}) RETURN n.s",   "MATCH (n:A {k: '1'}) RETURN n.s",
  };
  const char* var = "TORVEL_DISABLE_AUTO_INDEXES";
  // Opened before the variable is set, so this store gets its automatic indexes.
  EngineFixture indexed(kIndexed);
  ::setenv(var, "", 1);
  std::optional<EngineFixture> plain;
  // The variable belongs to the whole process, so it is removed on both ways out; otherwise later
  // tests would open their stores without indexes too.
  try {
    plain.emplace(kIndexed);
  } catch (...) {
    ::unsetenv(var);
    throw;
  }
  ::unsetenv(var);
  // Without these two checks both stores might take the same route, and their agreement would
  // prove nothing.
  ASSERT_FALSE(indexed.store().secondary_indexes()->specs().empty());
  ASSERT_TRUE(plain->store().secondary_indexes()->specs().empty());
  for (const char* q : queries) EXPECT_EQ(indexed.rows(q), plain->rows(q)) << q;
  EXPECT_EQ(indexed.rows("MATCH (n:A {k: 1}) RETURN n.s"), (Rows{"\"x\""}));
  // Node 3 stores its key as 1.0, so a lookup of the integer 1 must find it across the two number
  // kinds.
  EXPECT_EQ(indexed.rows("MATCH (n:B {k: 1}) RETURN n.s"), (Rows{"\"z\""}));
}

}  // namespace
}  // namespace torvel::runtime
