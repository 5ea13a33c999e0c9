/*
 * Checks the rewrite that runs on a parsed query before type checking: property maps become WHERE
 * conditions plus property types, anonymous elements that need a name get one, and GROUP BY
 * aliases are replaced by their expressions. Most tests parse a text, elaborate it and compare
 * parts of the tree with expressions parsed from a second text. `bodies` and `expr_bodies` call
 * each other to reach subqueries at any depth, which lets the naming tests look at every body of a
 * query.
 */
#include "elaborate/elaborate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elaborate/compiler_helpers.h"
#include "elaborate/walk.h"
#include "typing/property_type.h"
#include "util/error.h"

namespace torvel::elaborate {
namespace {

using compiler_testing::element_vars;
using compiler_testing::expr;
using compiler_testing::parsed;
using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using typing::PropertyType;
using typing::SimpleType;

Query elaborated(std::string_view text) { return elaborate_query(parsed(text)); }

// The subquery bodies of a query in walk order, nested ones after their parent.
void bodies(const Query& q, std::vector<const Query*>& out);
void expr_bodies(const Expr& e, std::vector<const Query*>& out) {
  if (const Query* b = subquery_body(e)) {
    out.push_back(b);
    // The nested bodies are added right after their parent, which gives the depth-first order the
    // expected lists rely on.
    bodies(*b, out);
    return;
  }
  for_each_subexpr(e, [&](const Expr& c) { expr_bodies(c, out); });
}
void bodies(const Query& q, std::vector<const Query*>& out) {
  for_each_query_expr(q, [&](const Expr& e) { expr_bodies(e, out); });
}

// Element variables of every MATCH pattern of the query, then of each subquery body.
std::vector<std::vector<std::string>> vars_by_body(const Query& q) {
  // The query itself goes in first, so entry 0 of the result is the outer body and the subqueries
  // follow in walk order.
  std::vector<const Query*> all{&q};
  bodies(q, all);
  std::vector<std::vector<std::string>> out;
  for (const Query* b : all) {
    std::vector<std::string> vars;
    for (const auto& m : b->matches) compiler_testing::element_vars(m.pattern, vars);
    out.push_back(std::move(vars));
  }
  return out;
}

// The type expected for any numeric constant in a map, whether written 30 or 2.5, so an int in the
// query does not rule out a float property.
SimpleType int_or_float() { return SimpleType::union_of(SimpleType::z(), SimpleType::f()); }

TEST(Elaboration, PropertyMapBecomesFilterAndTypes) {
  Query q = elaborated("MATCH (n:Person {age: 30, name: 'x'}) RETURN n");
  const auto* f = q.matches[0].pattern.get_if<PathPattern::Filter>();
  ASSERT_NE(f, nullptr) << syntax::to_string(q.matches[0].pattern);
  // Left-deep chain, as AND parses.
  EXPECT_EQ(f->cond, expr("n.age = 30 AND n.name = 'x'"));
  const syntax::Descriptor* d = f->pattern->element_descriptor();
  ASSERT_NE(d, nullptr);
  // The map entries have moved into the condition; leaving them here as well would state each
  // comparison twice.
  EXPECT_TRUE(d->value_filters.empty());
  // The record type stays open, so a node with further properties still fits.
  EXPECT_EQ(d->dtype.props, PropertyType::open({{"age", int_or_float()}, {"name", SimpleType::s()}}));
}

TEST(Elaboration, MapValueTypes) {
  struct Case {
    const char* query;
    const char* cond;
    PropertyType props;
  };
  const Case cases[] = {
      // A later duplicate key wins the type; both comparisons stay.
      {"MATCH (n {a: 1, a: 'x'})", "n.a = 1 AND n.a = 'x'", PropertyType::open({{"a", SimpleType::s()}})},
      {"MATCH (n {a: 2.5, b: true})", "n.a = 2.5 AND n.b = true",
       PropertyType::open({{"a", int_or_float()}, {"b", SimpleType::b()}})},
      // Non-constants, null, lists and records add no type.
      {"MATCH (n {a: m.x})", "n.a = m.x", PropertyType::open()},
      {"MATCH (n {a: NULL, b: [1], c: {k: 1}})", "n.a = NULL AND n.b = [1] AND n.c = {k: 1}",
       PropertyType::open()},
  };
  for (const auto& c : cases) {
    Query q = elaborated(c.query);
    const auto* f = q.matches[0].pattern.get_if<PathPattern::Filter>();
    ASSERT_NE(f, nullptr) << c.query;
    // The condition is compared as a tree, so the order of the AND operands must follow the order
    // of the map's entries, duplicates included.
    EXPECT_EQ(f->cond, expr(c.cond)) << c.query;
    EXPECT_EQ(f->pattern->element_descriptor()->dtype.props, c.props) << c.query;
  }
}

TEST(Elaboration, ZeroPropertyTypeGetsConditionOnly) {
  syntax::Descriptor d = syntax::build::desc("n");
  // With the zero property type there is no record to add a field to, so elaboration must leave
  // the type as it is and still produce `n.a = 1`. The node is already named `n`, so the condition
  // uses that name.
  d.dtype.props = PropertyType::zero();
  d.value_filters.push_back({"a", syntax::build::lit(1)});
  FreshVars fresh(NameSet{});
  PathPattern p = elaborate_pattern(PathPattern::node_pattern(d), fresh);
  const auto* f = p.get_if<PathPattern::Filter>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->cond, expr("n.a = 1"));
  EXPECT_EQ(f->pattern->element_descriptor()->dtype.props, PropertyType::zero());
}

TEST(Elaboration, FreshNames) {
  struct Case {
    const char* query;
    std::vector<std::vector<std::string>> vars;  // outer body first, then subquery bodies
  };
  // Only an anonymous element with a property map gets a name, because its condition has to refer
  // to it. In the first case the two nodes become 0 and 1, while the edge between them has no map
  // and stays "()".
  const Case cases[] = {
      {"MATCH ({k: 1})-[]->({j: 2})", {{"_brisen_elab_0", "()", "_brisen_elab_1"}}},
      {"MATCH ()-[{w: 1}]->(m)", {{"()", "_brisen_elab_0", "m"}}},
      // A name the query binds is skipped.
      {"MATCH (_brisen_elab_0)-[]->({k: 1})", {{"_brisen_elab_0", "()", "_brisen_elab_1"}}},
      // Names are numbered across MATCH statements.
      {"MATCH ({k: 1}) MATCH ({k: 2})", {{"_brisen_elab_0", "_brisen_elab_1"}}},
      // A subquery draws after its enclosing body, never the same name.
      {"MATCH ({k: 1}) WHERE EXISTS { MATCH ({j: 2}) }",
       {{"_brisen_elab_0"}, {"_brisen_elab_1"}}},
      {"MATCH ({k: 1}) RETURN VALUE { MATCH ({j: 2}) RETURN 1 } AS v, "
       "EXISTS { MATCH ({j: 3}) } AS w",
       {{"_brisen_elab_0"}, {"_brisen_elab_1"}, {"_brisen_elab_2"}}},
      // A subquery met inside the outer pattern does not shift the outer numbering.
      {"MATCH (n {a: VALUE { MATCH ({b: 1}) RETURN 1 }})-[]->({c: 2})",
       {{"n", "()", "_brisen_elab_0"}, {"_brisen_elab_1"}}},
      // A name bound inside a subquery is skipped outside, and the other way round.
      {"MATCH ({k: 1}) WHERE EXISTS { MATCH (_brisen_elab_0)-[]->({j: 2}) }",
       {{"_brisen_elab_1"}, {"_brisen_elab_0", "()", "_brisen_elab_2"}}},
      {"MATCH (_brisen_elab_1) WHERE EXISTS { MATCH ({j: 2}) }",
       {{"_brisen_elab_1"}, {"_brisen_elab_0"}}},
      // Inside an aggregate argument too.
      {"MATCH (a) RETURN count(EXISTS { MATCH (a)-[]->({x: 1}) })",
       {{"a"}, {"a", "()", "_brisen_elab_0"}}},
  };
  for (const auto& c : cases) {
    // The comparison covers all bodies at once, so it catches a wrong number as well as a name
    // given to an element that should have stayed anonymous.
    EXPECT_EQ(vars_by_body(elaborated(c.query)), c.vars) << c.query;
  }
}

TEST(Elaboration, SubqueryMapsBecomeFilters) {
  Query q = elaborated("MATCH (a) RETURN count(EXISTS { MATCH (a)-[]->({x: 1}) })");
  std::vector<const Query*> found;
  bodies(q, found);
  ASSERT_EQ(found.size(), 1u);
  // The text shows both results of one map inside a subquery: the type `x:int | float` on the node
  // and the condition around the pattern, tied together by the generated name.
  EXPECT_EQ(syntax::to_string(found[0]->matches[0].pattern),
            "(a: *) --> (_brisen_elab_0: * {x:int | float,*}) WHERE (_brisen_elab_0.x = 1)");
}

TEST(Elaboration, GroupByAliases) {
  struct Case {
    const char* query;
    const char* key;
  };
  // An alias is replaced only when it names a plain RETURN expression. It stays as `k` when the
  // item is an aggregate, when MATCH already binds a variable `k`, or when no item has that alias.
  const Case cases[] = {
      {"MATCH (n) RETURN n.city AS k, count(*) GROUP BY k", "n.city"},
      {"MATCH (n) RETURN count(*) AS k GROUP BY k", "k"},
      {"MATCH (k) RETURN k.city AS k GROUP BY k", "k"},
      {"MATCH (n) RETURN n.city AS c GROUP BY k", "k"},
      // The first item with the alias decides.
      {"MATCH (n) RETURN n.a AS k, n.b AS k GROUP BY k", "n.a"},
      {"MATCH (n) RETURN n.city GROUP BY n.city", "n.city"},
  };
  for (const auto& c : cases) {
    Query q = elaborated(c.query);
    ASSERT_TRUE(q.group_by) << c.query;
    ASSERT_EQ(q.group_by->size(), 1u) << c.query;
    EXPECT_EQ(q.group_by->front(), expr(c.key)) << c.query;
  }
}

TEST(Elaboration, FiltersToExprNeedsOneFilter) {
  // The conditions are chained with AND, and an empty list offers no first operand, so the call
  // throws instead of returning a made-up condition. Callers must check for an empty map first.
  EXPECT_THROW(filters_to_expr("n", {}), util::FatalError);
}

TEST(Elaboration, SameTextSameTree) {
  const char* text =
      "MATCH ({k: 1})-[]->(m {j: 2}) WHERE EXISTS { MATCH ({z: 3}) } RETURN m";
  // Each call numbers its names from the start again: the nodes with `k` and `z` get 0 and 1 both
  // times, and `m` keeps its own name.
  EXPECT_EQ(elaborated(text), elaborated(text));
}

}  // namespace
}  // namespace torvel::elaborate
