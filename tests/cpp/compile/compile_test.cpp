/*
 * Compiles query texts against a two-type schema and checks the error text, the warnings, the
 * emptiness flag and the shape of the optimized tree. Most tests go through `compiled`, which
 * throws when the text does not compile, or `failure`, which turns the outcome into a string. The
 * folding tests then walk the resulting query and count the subquery expressions that remain.
 * Tests share no state, as each call compiles from text with a fresh schema.
 */
#include "compile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elaborate/compiler_helpers.h"
#include "elaborate/elaborate.h"
#include "elaborate/walk.h"
#include "optimizer/existential.h"
#include "optimizer/optimize.h"
#include "parser/grammar.h"
#include "typing/checker/checker.h"
#include "typing/type_builders.h"

namespace torvel {
namespace {

using compiler_testing::expr;
using compiler_testing::parsed;
using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using namespace typing::testing;

// People who know people; nothing else.
typing::Schema people() {
  // `Robot` and `LIKES` are absent from this schema on purpose of the tests below: patterns that
  // use them draw warnings and can be proved empty. Adding either label here would change what
  // those cases expect.
  typing::VariableType person = N(Lb("Person"), Open({{"name", S()}}));
  return typing::Schema::from_parts({person}, {Dir(D(Lb("KNOWS"), Open()), person, person)});
}

// A failed compile throws with the query text in front of the message, so the test fails and names
// the query that caused it.
CompiledQuery compiled(std::string_view text, const typing::Schema& schema = people()) {
  auto r = compile_query_with_diagnostics_with(text, schema);
  if (!r) throw std::runtime_error(std::string(text) + ": " + r.error().message());
  return std::move(*r);
}

std::string failure(std::string_view text, const typing::Schema& schema = people()) {
  auto r = compile_query_with_diagnostics_with(text, schema);
  // Success gives a marker string instead of an empty one, so a query that compiles unexpectedly
  // shows up plainly in the failed comparison.
  return r ? std::string("<compiled>") : r.error().message();
}

// The subquery expressions of a query that are still there, in walk order.
void subqueries(const Expr& e, std::vector<const Expr*>& out) {
  // A subquery is recorded before its body is walked, so a parent comes ahead of the ones nested
  // in it. The early return keeps the generic walk below for expressions that are not subqueries
  // themselves.
  if (const Query* body = elaborate::subquery_body(e)) {
    out.push_back(&e);
    elaborate::for_each_query_expr(*body, [&](const Expr& c) { subqueries(c, out); });
    return;
  }
  elaborate::for_each_subexpr(e, [&](const Expr& c) { subqueries(c, out); });
}
// Nested subqueries count separately: a `VALUE` whose body returns an `EXISTS` counts as 2, or as
// 1 once the `EXISTS` is folded.
std::size_t subquery_count(const Query& q) {
  std::vector<const Expr*> out;
  elaborate::for_each_query_expr(q, [&](const Expr& e) { subqueries(e, out); });
  return out.size();
}

// ---- Compile entry ----

TEST(CompileEntry, Messages) {
  // The expected detail comes from the parser itself, so this pins only the prefix the compiler
  // adds and can survive a rewording of the grammar's messages.
  const std::string parse_text = parser::parse_query("MATCH (n RETURN n").error();
  EXPECT_EQ(failure("MATCH (n RETURN n"), "Parse error: " + parse_text);
  EXPECT_EQ(failure("MATCH (n) RETURN x"), "Type error: Variable x not found in context");
  // Several type errors are joined with "; " in the order of the RETURN items.
  EXPECT_EQ(failure("MATCH (n) RETURN x, y"),
            "Type error: Variable x not found in context; Variable y not found in context");
  // Errors only, though the query has warnings too.
  auto r = compile_query_with_diagnostics_with("MATCH (n:Robot) RETURN x", people());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CompileError::type({"Variable x not found in context"}));
}

TEST(CompileEntry, WarningsAndEmptiness) {
  // Both statements ask for the unknown label, so the check meets the same problem twice, and one
  // of them is enough to make the whole query empty.
  CompiledQuery robots = compiled("MATCH (n:Robot) MATCH (m:Robot) RETURN n");
  EXPECT_TRUE(robots.statically_empty);
  // The same warning twice is reported once.
  ASSERT_EQ(robots.warnings.size(), 1u);
  EXPECT_NE(robots.warnings[0].find("Robot"), std::string::npos);
  // Fully optimized anyway: one collapsed statement.
  EXPECT_EQ(robots.query.matches.size(), 1u);

  // The control case: a known label with a property of the right type gives neither the flag nor a
  // warning.
  CompiledQuery fine = compiled("MATCH (n:Person {name: 'x'}) RETURN n");
  EXPECT_FALSE(fine.statically_empty);
  EXPECT_TRUE(fine.warnings.empty());
}

// A NEAREST query vector that cannot be a list is a type error like any other, alone or not.
TEST(CompileEntry, NearestQueryVectorNotAListIsATypeError) {
  const std::string not_vector = "NEAREST ... TO expects a vector (a list of numbers), got int";
  EXPECT_EQ(failure("MATCH (n:Person) NEAREST 2 n.emb TO 3 RETURN n"), "Type error: " + not_vector);
  // Messages follow the order of the clauses: the NEAREST error precedes the one from RETURN. In
  // the next case both errors belong to NEAREST, and the unbound variable is reported before the
  // vector's type.
  EXPECT_EQ(failure("MATCH (n:Person) NEAREST 2 n.emb TO 3 RETURN x"),
            "Type error: " + not_vector + "; Variable x not found in context");
  EXPECT_EQ(failure("MATCH (n:Person) NEAREST 2 x.emb TO 3 RETURN n"),
            "Type error: NEAREST refers to `x`, which is not bound by the pattern; " + not_vector);
}

TEST(CompileEntry, SameTextSameTree) {
  const char* text =
      "MATCH ({name: 'a'})-[:KNOWS]->{1,2}(m) WHERE EXISTS { MATCH (m)-[]->({name: 'b'}) } "
      "RETURN m.name AS nm ORDER BY nm";
  // The text has anonymous nodes with property maps, which need generated names. The trees are
  // equal only if naming starts afresh on each compile, so a counter kept between calls would
  // break this.
  CompiledQuery a = compiled(text), b = compiled(text);
  EXPECT_EQ(a.query, b.query);
  EXPECT_EQ(a.warnings, b.warnings);
}

// ---- Driver ----

TEST(OptimizerDriver, Modes) {
  struct Case {
    const char* query;
    // The length matters as much as the values: two plain MATCH statements expect `{false}`, one
    // merged statement, while an OPTIONAL on either side expects two entries.
    std::vector<bool> optional;  // one entry per optimized statement
  };
  const Case cases[] = {
      {"MATCH (a:Person) RETURN a", {false}},
      {"MATCH (a:Person) MATCH (b:Person) RETURN a", {false}},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a", {false, true}},
      {"OPTIONAL MATCH (a:Person) MATCH (b:Person) RETURN a", {true, false}},
      // A path prefix anywhere, ALL included, keeps the statements apart.
      {"MATCH (a:Person) MATCH TRAIL (a)-[:KNOWS]->(b) RETURN a", {false, false}},
  };
  for (const auto& c : cases) {
    CompiledQuery got = compiled(c.query);
    std::vector<bool> kinds;
    for (const auto& m : got.query.matches) kinds.push_back(m.is_optional());
    EXPECT_EQ(kinds, c.optional) << c.query;
  }
  // Collapsed: the patterns joined left-deep, no Join for a single statement.
  Query one = compiled("MATCH (a:Person) RETURN a").query;
  EXPECT_EQ(one.matches[0].pattern.kind(), syntax::PatternKind::Node);
  Query three = compiled("MATCH (a:Person) MATCH (b:Person) MATCH (c:Person) RETURN a").query;
  // For a, b and c the expected shape is Join(Join(a, b), c), so the outer right side is the node
  // `c` and the outer left side is itself a Join.
  const auto* outer = three.matches[0].pattern.get_if<PathPattern::Join>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->left->kind(), syntax::PatternKind::Join);
  EXPECT_EQ(outer->right->element_descriptor()->var, "c");
}

TEST(OptimizerDriver, CollapsedKeepsEachWhereOnItsOwnPattern) {
  CompiledQuery q = compiled("MATCH (a:Person) WHERE a.name = 'x' MATCH (b:Person) RETURN a, b");
  ASSERT_EQ(q.query.matches.size(), 1u);
  const auto& j = *q.query.matches[0].pattern.get_if<PathPattern::Join>();
  EXPECT_EQ(j.left->kind(), syntax::PatternKind::Node);
  // The condition on `a` has moved into the descriptor of `a` as a value predicate, which is why
  // the left side is a bare Node and no Filter. The right side must stay empty, or `b` would be
  // restricted as well.
  EXPECT_EQ(j.left->element_descriptor()->value_preds.size(), 1u);
  EXPECT_TRUE(j.right->element_descriptor()->value_preds.empty());
}

TEST(OptimizerDriver, SubqueryBodiesAreNotPushedDown) {
  CompiledQuery q = compiled(
      "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) WHERE b.name = 'x' } RETURN a");
  std::vector<const Expr*> subs;
  elaborate::for_each_query_expr(q.query, [&](const Expr& e) { subqueries(e, subs); });
  ASSERT_EQ(subs.size(), 1u);
  const Query& body = *elaborate::subquery_body(*subs[0]);
  // The condition on `b` is still a Filter around the body's pattern. In the outer query the same
  // kind of condition would have become a value predicate on the node, as the test above shows.
  EXPECT_EQ(body.matches[0].pattern.kind(), syntax::PatternKind::Filter);
}

// ---- EXISTS folding ----

TEST(ExistsFolding, FoldsBodiesProvedEmpty) {
  struct Case {
    const char* query;
    // Counts what is left anywhere in the query, so the `VALUE` case expects 1: the `VALUE` itself
    // stays and only the `EXISTS` inside it is folded.
    std::size_t subqueries_left;
  };
  const Case cases[] = {
      {"MATCH (n:Person) WHERE EXISTS { MATCH (x:Robot) } RETURN n", 0},
      {"MATCH (n:Person) WHERE NOT EXISTS { MATCH (x:Robot) } RETURN n", 0},
      {"MATCH (n:Person) RETURN EXISTS { MATCH (n)-[:LIKES]->(x) } AS e", 0},
      {"MATCH (n:Person) RETURN count(*) AS c GROUP BY EXISTS { MATCH (x:Robot) }", 0},
      {"MATCH (n:Person)-[:KNOWS]->((m WHERE EXISTS { MATCH (x:Robot) })-[:KNOWS]->()){1,2}(o) "
       "RETURN n", 0},
      {"MATCH p = (n:Person WHERE NOT EXISTS { MATCH (x:Robot) }) RETURN n", 0},
      {"MATCH (n:Person) RETURN VALUE { MATCH (m:Person) RETURN EXISTS { MATCH (x:Robot) } } "
       "AS v", 1},
      // Bodies that can match, or whose own check fails, stay.
      {"MATCH (n:Person) WHERE EXISTS { MATCH (x:Person) } RETURN n", 1},
      {"MATCH (n:Person) WHERE EXISTS { MATCH (x:Robot) WHERE x.name = n.name } RETURN n", 1},
      // Never in ORDER BY keys or the NEAREST vector.
      {"MATCH (n:Person) RETURN n.name AS nm ORDER BY EXISTS { MATCH (x:Robot) }", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subquery_count(compiled(c.query).query), c.subqueries_left) << c.query;
  }
}

TEST(ExistsFolding, Constants) {
  CompiledQuery yes = compiled("MATCH (n:Person) RETURN NOT EXISTS { MATCH (x:Robot) } AS e");
  CompiledQuery no = compiled("MATCH (n:Person) RETURN EXISTS { MATCH (x:Robot) } AS e");
  // Folding goes through the negation: the whole `NOT EXISTS` becomes the constant true, not a NOT
  // around a constant false.
  EXPECT_EQ((*yes.query.returns)[0].expr, Expr::constant(model::Value(true)));
  EXPECT_EQ((*no.query.returns)[0].expr, Expr::constant(model::Value(false)));
}

TEST(ExistsFolding, NoBodyWarningLeaks) {
  const char* text = "MATCH (n:Person) WHERE EXISTS { MATCH (x:Robot) } RETURN n";
  typing::checker::Typechecker checker(people());
  // The checker runs directly on the elaborated query, with no optimizer involved, to give the
  // warnings expected. Any extra warning in the compiled result would come from checking the
  // `EXISTS` body again while folding.
  checker.check_query(elaborate::elaborate_query(parsed(text)));
  EXPECT_EQ(compiled(text).warnings, checker.warnings);
}

// ---- ORDER BY aliases through the driver ----

TEST(OptimizerDriver, OrderByAliases) {
  CompiledQuery q = compiled("MATCH (n:Person) RETURN n.name AS nm ORDER BY nm DESC");
  ASSERT_TRUE(q.query.order_by);
  // The alias `nm` is replaced by the expression it stands for, so the sort key reads `n.name`,
  // and the direction must survive that replacement.
  EXPECT_EQ((*q.query.order_by)[0].key, syntax::SortKey::expr(expr("n.name")));
  EXPECT_EQ((*q.query.order_by)[0].dir, syntax::SortDir::Desc);
}

}  // namespace
}  // namespace torvel
