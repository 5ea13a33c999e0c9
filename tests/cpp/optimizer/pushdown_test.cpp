/*
 * Checks the pass that moves conjuncts of a WHERE condition into the descriptors of the variables
 * they constrain. Comparisons of a node property with a constant become value_preds, and IS type
 * tests set the property's type, on edges too. Whatever cannot move stays in a filter on top,
 * called the residual here. Most tests run query text through pushed(), then compare the residual
 * and one variable's descriptor.
 */
#include "optimizer/pushdown.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "elaborate/compiler_helpers.h"
#include "typing/property_type.h"
#include "util/error.h"

namespace torvel::optimizer::pushdown {
namespace {

using compiler_testing::descriptor_of;
using compiler_testing::expr;
using compiler_testing::parsed;
using syntax::BinOp;
using syntax::Expr;
using syntax::PathPattern;
using syntax::ValuePred;
using typing::PropertyType;
using typing::SimpleType;
namespace b = syntax::build;

// The pattern of MATCH statement `index` after elaboration and pushdown.
PathPattern pushed(std::string_view text, std::size_t index = 0) {
  // Elaboration comes first because rewrite() is tested on elaborated patterns. An index past the
  // last MATCH statement makes at() throw.
  return rewrite(elaborate::elaborate_query(parsed(text)).matches.at(index).pattern);
}

// The condition of the residual filter at the top, if any.
std::optional<Expr> residual(const PathPattern& p) {
  // Looks at the outermost node only, so a filter left deeper in the pattern goes unnoticed.
  if (const auto* f = p.get_if<PathPattern::Filter>()) return f->cond;
  return std::nullopt;
}

ValuePred pred(const char* prop, BinOp op, model::Value v) { return {prop, op, std::move(v)}; }

// An empty residual means the filter must be gone altogether, and empty preds mean that nothing
// may have reached var.
struct Case {
  const char* query;
  std::optional<Expr> residual;  // the filter left on top
  const char* var;
  std::vector<ValuePred> preds;  // what var's first descriptor carries
};

void check(const Case& c, std::size_t index = 0) {
  PathPattern p = pushed(c.query, index);
  EXPECT_EQ(residual(p), c.residual) << c.query;
  const syntax::Descriptor* d = descriptor_of(p, c.var);
  // A failed assertion leaves only this helper, so the caller's loop goes on to its next case.
  ASSERT_NE(d, nullptr) << c.query;
  EXPECT_EQ(d->value_preds, c.preds) << c.query;
}

// Only a plain comparison between a node property and a constant moves. Mirroring keeps the
// meaning: 30 > n.age must become age < 30, not age > 30. The sum 1 + 1 is not folded into a
// constant, so its comparison stays, as do OR, NOT, IN and comparisons of two properties.
TEST(Pushdown, NodeComparisons) {
  const Case cases[] = {
      {"MATCH (n) WHERE n.age > 30 AND n.name = 'x'", std::nullopt, "n",
       {pred("age", BinOp::Gt, 30), pred("name", BinOp::Eq, "x")}},
      // A constant on the left is mirrored.
      {"MATCH (n) WHERE 30 < n.age", std::nullopt, "n", {pred("age", BinOp::Gt, 30)}},
      {"MATCH (n) WHERE 30 > n.age", std::nullopt, "n", {pred("age", BinOp::Lt, 30)}},
      {"MATCH (n) WHERE 30 >= n.age", std::nullopt, "n", {pred("age", BinOp::Le, 30)}},
      {"MATCH (n) WHERE 30 <= n.age", std::nullopt, "n", {pred("age", BinOp::Ge, 30)}},
      {"MATCH (n) WHERE 30 = n.age", std::nullopt, "n", {pred("age", BinOp::Eq, 30)}},
      {"MATCH (n) WHERE 30 <> n.age", std::nullopt, "n", {pred("age", BinOp::Ne, 30)}},
      {"MATCH (n) WHERE n.x = NULL", std::nullopt, "n", {pred("x", BinOp::Eq, model::Value())}},
      // Edges keep their comparisons; the rest of the conjunction still moves.
      {"MATCH (n)-[e]->(m) WHERE e.w > 1 AND n.x = 1", expr("e.w > 1"), "n",
       {pred("x", BinOp::Eq, 1)}},
      {"MATCH (n)-[e]->(m) WHERE e.w > 1", expr("e.w > 1"), "n", {}},
      {"MATCH (n) WHERE n.a = 1 OR n.b = 2", expr("n.a = 1 OR n.b = 2"), "n", {}},
      {"MATCH (n) WHERE NOT n.a = 1", expr("NOT n.a = 1"), "n", {}},
      {"MATCH (n) WHERE n.a IN [1]", expr("n.a IN [1]"), "n", {}},
      {"MATCH (n) WHERE n.a = 1 + 1", expr("n.a = 1 + 1"), "n", {}},
      {"MATCH (n)-[]->(m) WHERE n.a = m.a", expr("n.a = m.a"), "n", {}},
      {"MATCH p = (n)-[]->(m) WHERE p.x = 1", expr("p.x = 1"), "n", {}},
      // The residual nests to the right, in conjunct order.
      {"MATCH (n) WHERE n.a = 1 AND n.c = n.d AND n.b = 2 AND n.e = n.f AND n.g = n.h",
       b::bin(BinOp::And, expr("n.c = n.d"),
              b::bin(BinOp::And, expr("n.e = n.f"), expr("n.g = n.h"))),
       "n", {pred("a", BinOp::Eq, 1), pred("b", BinOp::Eq, 2)}},
      // Outer triples come before those of a filter nested below.
      {"MATCH (n WHERE n.b = 2)-[]->(m) WHERE n.a = 1", std::nullopt, "n",
       {pred("a", BinOp::Eq, 1), pred("b", BinOp::Eq, 2)}},
      {"MATCH (n {k: 7})", std::nullopt, "n", {pred("k", BinOp::Eq, 7)}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Pushdown, UnchangedFilterKeepsConditionAsWritten) {
  PathPattern in = elaborate::elaborate_query(parsed("MATCH (n)-[e]->(m) WHERE e.w > 1 AND e.v < 2"))
                       .matches[0]
                       .pattern;
  // When no conjunct can move, the whole pattern must come back equal, condition tree included.
  EXPECT_EQ(rewrite(in), in);
}

// A variable that some alternative leaves unbound keeps its conditions in the residual
// filter, which drops such rows; a descriptor constraint would keep them.
TEST(Pushdown, OnlyVariablesBoundOnEveryAlternative) {
  const Case cases[] = {
      {"MATCH ((n:A) | (m:B)) WHERE n.x = 1", expr("n.x = 1"), "n", {}},
      {"MATCH ((n:A) | (m:B)) WHERE n.x IS INT", expr("n.x IS INT"), "n", {}},
      {"MATCH (a)-[]->((n)-[]->(c))? WHERE n.x = 1", expr("n.x = 1"), "n", {}},
      {"MATCH ((n:A) | (n:B)) WHERE n.x = 1", std::nullopt, "n", {pred("x", BinOp::Eq, 1)}},
      // Bound outside the optional part as well: every occurrence receives it.
      {"MATCH (n)-[]->((n)-[]->(c))? WHERE n.x = 1", std::nullopt, "n",
       {pred("x", BinOp::Eq, 1)}},
      {"MATCH ((a)-[]->(n) | (n)-[]->(a)) WHERE n.x = 1 AND a.y = 2", std::nullopt, "a",
       {pred("y", BinOp::Eq, 2)}},
  };
  for (const auto& c : cases) check(c);

  // check() sees only the first descriptor of n, so the two sides of the union are looked at one
  // by one here.
  PathPattern both = pushed("MATCH ((n:A) | (n:B)) WHERE n.x = 1");
  // The whole condition has moved, which removes the filter and leaves the Union on top.
  const auto& u = *both.get_if<PathPattern::Union>();
  EXPECT_EQ(u.left->element_descriptor()->value_preds, std::vector{pred("x", BinOp::Eq, 1)});
  EXPECT_EQ(u.right->element_descriptor()->value_preds, std::vector{pred("x", BinOp::Eq, 1)});
}

TEST(Pushdown, RepeatedVariableGetsTriplesEverywhere) {
  PathPattern p = pushed("MATCH (a)-[]->(a) WHERE a.x = 1");
  std::vector<const syntax::Descriptor*> ds;
  const auto& outer = *p.get_if<PathPattern::Concat>();
  ds.push_back(outer.right->element_descriptor());
  // Concatenation nests to the left, as ((a) edge) (a): the last node is outer.right and the first
  // sits two steps down the left side.
  ds.push_back(outer.left->get_if<PathPattern::Concat>()->left->element_descriptor());
  for (const auto* d : ds) {
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->value_preds, std::vector{pred("x", BinOp::Eq, 1)});
  }
}

// A type test moves into the descriptor's property type and leaves no residual. With two tests on
// one property the second's type stands, so INT followed by FLOAT gives F.
TEST(Pushdown, TypeTests) {
  struct TypeCase {
    const char* query;
    const char* var;
    PropertyType props;
  };
  const SimpleType Z = SimpleType::z(), F = SimpleType::f();
  const TypeCase cases[] = {
      {"MATCH (n)-[e]->(m) WHERE e.since IS INT", "e", PropertyType::open({{"since", Z}})},
      {"MATCH (n) WHERE n.a IS INT AND n.a IS FLOAT", "n", PropertyType::open({{"a", F}})},
      // Replaces the type the property map gave.
      {"MATCH (n {age: 5}) WHERE n.age IS FLOAT", "n", PropertyType::open({{"age", F}})},
  };
  for (const auto& c : cases) {
    PathPattern p = pushed(c.query);
    EXPECT_EQ(residual(p), std::nullopt) << c.query;
    const syntax::Descriptor* d = descriptor_of(p, c.var);
    ASSERT_NE(d, nullptr) << c.query;
    EXPECT_EQ(d->dtype.props, c.props) << c.query;
  }
}

TEST(Pushdown, EmptyPropertyTypeTakesTriplesOnly) {
  syntax::Descriptor d = b::desc("n");
  // The pattern is built by hand so that the descriptor starts with the zero property type. The
  // type test must leave that type as it is, while the comparison still arrives as a value
  // predicate.
  d.dtype.props = PropertyType::zero();
  PathPattern p = rewrite(
      PathPattern::filter(PathPattern::node_pattern(d), expr("n.a IS INT AND n.a = 1")));
  // A bare node on top proves that both conjuncts were used up, the type test included.
  ASSERT_EQ(p.kind(), syntax::PatternKind::Node);
  EXPECT_EQ(p.element_descriptor()->dtype.props, PropertyType::zero());
  EXPECT_EQ(p.element_descriptor()->value_preds, std::vector{pred("a", BinOp::Eq, 1)});
}

TEST(Pushdown, PathSearches) {
  // A selective search receives only its boundary variables' constraints.
  const char* any = "MATCH ANY SHORTEST (a)-[]->(m)-[]->(b) WHERE a.x = 1 AND m.x = 1 AND b.x = 1";
  // The WHERE applies after the search has picked a path. Testing m inside the search could make
  // it pick another path instead of dropping the one found, whereas tests on the ends a and b only
  // narrow which pairs are searched.
  check({any, expr("m.x = 1"), "a", {pred("x", BinOp::Eq, 1)}});
  check({any, expr("m.x = 1"), "b", {pred("x", BinOp::Eq, 1)}});
  check({any, expr("m.x = 1"), "m", {}});
  // ALL searches everywhere.
  check({"MATCH TRAIL (a)-[]->(m)-[]->(b) WHERE m.x = 1", std::nullopt, "m",
         {pred("x", BinOp::Eq, 1)}});
}

TEST(Pushdown, OuterVariablesStayResidual) {
  // The OPTIONAL statement's condition reads a, which its own pattern does not bind.
  check({"MATCH (a) OPTIONAL MATCH (b) WHERE b.x = a.x AND a.y = 1",
         expr("b.x = a.x AND a.y = 1"), "b", {}},
        1);
}

TEST(Pushdown, RebuildAnd) {
  // No conjuncts means no condition to build, so a caller must drop the filter instead of asking
  // for an empty AND.
  EXPECT_THROW(rebuild_and({}), util::FatalError);
  EXPECT_EQ(rebuild_and({expr("a"), expr("b"), expr("c")}), expr("a AND (b AND c)"));
  // Flattening opens ANDs on both sides but stops at an OR: splitting d AND e out of it would
  // change the meaning.
  EXPECT_EQ(flatten_and(expr("(a AND b) AND (c OR (d AND e))")),
            (std::vector{expr("a"), expr("b"), expr("c OR (d AND e)")}));
}

}  // namespace
}  // namespace torvel::optimizer::pushdown
