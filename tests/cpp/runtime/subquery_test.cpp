/*
 * Compiles small graph queries that hold EXISTS and VALUE bodies and checks two things: the rows
 * they give over a four-person graph, and the names a nested body binds or reads from around it.
 * The first test sends each text through one engine fixture, once without the two pin switches and
 * once with both. The second runs nothing: it compiles a text, takes the first nested body and
 * compares what query_freevars and param_correlation say of it with fixed lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile.h"
#include "elaborate/walk.h"
#include "runtime/correlation.h"
#include "runtime/engine_fixture.h"
#include "support/scoped_env.h"

namespace torvel::runtime {
namespace {

using testing::EngineFixture;
using testing::ScopedEnv;
using Rows = std::vector<std::string>;

// Ages: a 30, b 70, c 65, d 20. KNOWS: a->b, a->d, b->c, b->a, d->a.
constexpr const char* kPeople = R"({
  "nodes": [
    {"id": "a", "labels": ["Person"], "props": {"name": "a", "age": 30}},
    {"id": "b", "labels": ["Person"], "props": {"name": "b", "age": 70}},
    {"id": "c", "labels": ["Person"], "props": {"name": "c", "age": 65}},
    {"id": "d", "labels": ["Person"], "props": {"name": "d", "age": 20}}
  ],
  "edges": [
    {"id": "ab", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->", "props": {}},
    {"id": "ad", "labels": ["KNOWS"], "endpoints": ["a", "d"], "directionality": "->", "props": {}},
    {"id": "bc", "labels": ["KNOWS"], "endpoints": ["b", "c"], "directionality": "->", "props": {}},
    {"id": "ba", "labels": ["KNOWS"], "endpoints": ["b", "a"], "directionality": "->", "props": {}},
    {"id": "da", "labels": ["KNOWS"], "endpoints": ["d", "a"], "directionality": "->", "props": {}}
  ]
})";

// The tree is moved out of the result, so the caller owns it. A text that does not compile throws
// with the compiler's message, which ends the test there.
syntax::Query compiled(std::string_view text) {
  auto q = compile_query_with_diagnostics_with(text, typing::Schema::star());
  if (!q) throw util::FatalError("test query: " + q.error().message());
  return std::move(q->query);
}

// Compiled queries, each run with the pinned road allowed and with both switches present (the
// empty value included): the answers must agree and be these.
TEST(Subquery, CompiledQueriesAgreeWithAndWithoutPins) {
  EngineFixture f(kPeople);
  // A VALUE body without rows gives NULL, but count(*) over no rows gives 0, so c, who knows
  // nobody, shows both. In the count that reads q.age, the pair d, a gives 1: of a's friends b
  // (70) and d (20), only b is older than d.
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:KNOWS]->(x) WHERE x.age > 60 } RETURN p.name",
       {"\"a\"", "\"b\""}},
      {"MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:KNOWS]->(x) WHERE x.age > 60 } RETURN p.name",
       {"\"c\"", "\"d\""}},
      {"MATCH (p:Person) WHERE EXISTS { MATCH (q:Person) WHERE q.age > p.age + 40 } RETURN p.name", {"\"d\""}},
      {"MATCH (p:Person)-[:KNOWS]->(f) WHERE EXISTS { MATCH (f)-[:KNOWS]->(g) WHERE g.age > p.age } "
       "RETURN p.name, f.name",
       {"\"a\", \"b\"", "\"d\", \"a\""}},
      {"MATCH (p:Person) RETURN p.name, VALUE { MATCH (p)-[:KNOWS]->(x) RETURN x.name ORDER BY x.age DESC }",
       {"\"a\", \"b\"", "\"b\", \"c\"", "\"c\", NULL", "\"d\", \"a\""}},
      {"MATCH (p:Person) RETURN p.name, VALUE { MATCH (p)-[:KNOWS]->(x) RETURN x.name LIMIT 0 }",
       {"\"a\", NULL", "\"b\", NULL", "\"c\", NULL", "\"d\", NULL"}},
      {"MATCH (p:Person) RETURN p.name, VALUE { MATCH (p)-[:KNOWS]->(x) RETURN count(*) }",
       {"\"a\", 2", "\"b\", 2", "\"c\", 0", "\"d\", 1"}},
      {"MATCH (q:Person)-[:KNOWS]->(p) RETURN q.name, p.name, "
       "VALUE { MATCH (p)-[:KNOWS]->(x) WHERE x.age > q.age RETURN count(*) }",
       {"\"a\", \"b\", 1", "\"a\", \"d\", 0", "\"b\", \"a\", 0", "\"b\", \"c\", 0", "\"d\", \"a\", 1"}},
      {"MATCH (p:Person) WHERE EXISTS { MATCH (x:Person) WHERE x.age > 60 AND EXISTS { MATCH (p)-[:KNOWS]->(x) } } "
       "RETURN p.name",
       {"\"a\"", "\"b\""}},
  };
  // A null pointer leaves the variable unset, an empty string sets it without a value. The cast is
  // needed because a bare nullptr and a string literal would not deduce to one element type.
  for (const char* pins : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv exists_pin("TORVEL_DISABLE_EXISTS_PIN", pins);
    ScopedEnv value_pin("TORVEL_DISABLE_VALUE_SUBQUERY_PIN", pins);
    for (const auto& [q, want] : cases) EXPECT_EQ(f.rows(q), want) << q << (pins ? " (pins disabled)" : "");
  }
}

// Searches depth first and returns a reference into q, so q must outlive the result.
const syntax::Query& first_subquery(const syntax::Query& q) {
  const syntax::Query* found = nullptr;
  elaborate::for_each_query_expr(q, [&](const syntax::Expr& e) {
    // A lambda cannot name itself, so the visitor receives itself as `self` in order to recurse.
    auto visit = [&](auto& self, const syntax::Expr& x) -> void {
      // Neither walk is told to stop, so this check is what keeps the first body from being
      // replaced by a later one.
      if (found) return;
      if (const syntax::Query* body = elaborate::subquery_body(x)) {
        found = body;
        // The search does not enter the body it found: with EXISTS inside EXISTS the outer one is
        // returned.
        return;
      }
      elaborate::for_each_subexpr(x, [&](const syntax::Expr& c) { self(self, c); });
    };
    visit(visit, e);
  });
  if (!found) throw util::FatalError("no subquery");
  return *found;
}

// What a body binds and what it reads from around it: conditions, aggregate arguments and
// nested bodies count; constant property predicates and a comprehension's own variable do not.
TEST(Subquery, ParametersAreTheOuterNamesTheBodyReads) {
  struct Case {
    std::string query;
    std::vector<std::string> binds;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {"MATCH (a), (c) WHERE EXISTS { MATCH (a)-[e]->(b {x: 1}) WHERE b.y = c.y } RETURN a",
       {"a", "b", "e"}, {"c"}},
      {"MATCH (a), (c) RETURN VALUE { MATCH (b) RETURN sum(b.x * c.w) }", {"b"}, {"c"}},
      {"MATCH (a), (c) WHERE EXISTS { MATCH (b) WHERE EXISTS { MATCH (a)-[r]->(b) } } RETURN a", {"b"}, {"a"}},
      {"MATCH (a), (c) RETURN VALUE { MATCH (b) RETURN [x IN b.l WHERE x > c.z | x] }", {"b"}, {"c"}},
      {"MATCH (a), (c) RETURN VALUE { MATCH (b) RETURN b.n ORDER BY b.m - a.m }", {"b"}, {"a"}},
  };
  // x is an outer name here on purpose: the comprehension over b.l has its own x, and the property
  // key x in {x: 1} is no variable, so neither may turn up in params.
  const syntax::VarSet outer = {"a", "c", "x"};
  for (const Case& c : cases) {
    const syntax::Query q = compiled(c.query);
    const syntax::Query& body = first_subquery(q);
    const syntax::VarSet binds = query_freevars(body);
    // Both lists are compared in order, so `binds` is written in the order in which the set
    // iterates.
    EXPECT_EQ(std::vector<std::string>(binds.begin(), binds.end()), c.binds) << c.query;
    EXPECT_EQ(param_correlation(body, outer), c.params) << c.query;
  }
}

}  // namespace
}  // namespace torvel::runtime
