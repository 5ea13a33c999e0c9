// The structural checks alone, as the data-modification road runs them, and their agreement
// with the type checker on the same patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typing/checker/checker.h"
#include "typing/checker/structure.h"
#include "typing/checker_support.h"

using namespace torvel;
using namespace torvel::typing;
using namespace torvel::typing::checker;
using namespace torvel::typing::checker::testing;
using syntax::Expr;
using syntax::PathPattern;

namespace {

// For bounded repetition of an inner pattern without an edge, such as `((a)){1,2}`. The unbounded
// `((a))*` gets `kEmptyLap` instead.
const std::string kNoEdge =
    "Repetition with a lower bound of 1 or more requires an inner pattern that traverses at "
    "least one edge; an inner that matches only the empty path can never complete a lap, so the "
    "repetition matches nothing in any graph.";
const std::string kEmptyLap =
    "Unbounded repetition (`*`, `+`, `{n,}`) requires an inner pattern of length > 0; an inner "
    "that can match the empty path makes the repetition non-terminating.";
// Independent of `kEmptyLap`: `((a))*` breaks both rules and reports both, the empty lap first.
// With an edge inside, `((a)-[e]->(b))+` reports this one alone.
const std::string kNeedsPrefix =
    "Unbounded repetition (`*`, `+`, `{n,}`) is only supported under a SHORTEST-family path "
    "search prefix (`ANY SHORTEST`, `ALL SHORTEST`, `SHORTEST n [PATHS]`, `SHORTEST n GROUPS`) "
    "or a restrictive path mode (`ACYCLIC`, `SIMPLE`, `TRAIL`). Bounded repetition `{n,m}` "
    "works without any prefix.";
// Expected for `{3,}` under ANY SHORTEST. The same repetition under ACYCLIC is accepted.
const std::string kShortestFrom2 =
    "SHORTEST over unbounded repetition supports `*` and `+` only; `{n,}` with n >= 2 needs a "
    "restrictive path mode (`ACYCLIC` / `SIMPLE` / `TRAIL`) instead.";

// `errors` is the full list in the order reported. The query must hold exactly one MATCH, since
// the structural test looks only at `matches[0]`.
struct Case {
  std::string_view query;  // one MATCH statement
  Texts errors;
};

// One table serves two tests, so a case added here is checked against both the structural pass and
// the type checker. In `(((a)){2}-[e]->(b))+` the inner `{2}` has no edge and the outer `+` has no
// prefix, giving two errors in that order; the outer lap does cross `e`, so no empty-lap error
// joins them.
const std::vector<Case>& structural_cases() {
  static const std::vector<Case> cases = {
      {"MATCH (a)-[e]->(b) RETURN a", {}},
      {"MATCH ((a)-[e]->(b)){2,4} RETURN a", {}},
      {"MATCH ((a)){1,2} RETURN a", {kNoEdge}},
      {"MATCH ((a))* RETURN a", {kEmptyLap, kNeedsPrefix}},
      {"MATCH ((a)-[e]->(b))+ RETURN a", {kNeedsPrefix}},
      {"MATCH ANY SHORTEST ((a)-[e]->(b)){3,} RETURN a", {kShortestFrom2}},
      {"MATCH ANY SHORTEST ((a)-[e]->(b))* RETURN a", {}},
      {"MATCH ACYCLIC ((a)-[e]->(b)){3,} RETURN a", {}},
      // Inner repetitions are judged before the repetition around them.
      {"MATCH (((a)){2}-[e]->(b))+ RETURN a", {kNoEdge, kNeedsPrefix}},
      {"MATCH p = ((x)-[e]->(y)){1,2} WHERE p IS NOT NULL AND PATH_LENGTH(p) > 1 RETURN x", {}},
      // Subquery bodies start outside any prefix.
      {"MATCH TRAIL ((a)-[e]->(b))+ WHERE EXISTS { MATCH ((c)-[f]->(d))+ } RETURN a",
       {kNeedsPrefix}},
      {"MATCH (a) WHERE VALUE { MATCH ((c)){1,2} RETURN c } = a RETURN a", {kNoEdge}},
      {"MATCH (a) WHERE NOT EXISTS { MATCH ANY SHORTEST ((c)-[f]->(d))+ } RETURN a", {}},
  };
  return cases;
}

// Accepts any argument list, so calls with missing or wrong arguments can be built without going
// through the parser.
Expr call(std::string name, std::vector<Expr> args) {
  return Expr::call(std::move(name), std::move(args));
}

}  // namespace

TEST(CheckStructure, Patterns) {
  for (const auto& c : structural_cases()) {
    const syntax::Query q = parse(c.query);
    // `parse` returns an empty query when the text does not parse, so this must stop the test
    // before `matches[0]` is read.
    ASSERT_EQ(q.matches.size(), 1u) << c.query;
    EXPECT_EQ(check_structure(q.matches[0].pattern), c.errors) << c.query;
  }
}

// The data-modification road and the query road must refuse the same patterns with the same
// texts: the checker's errors on a pattern with no type problem are exactly the structural ones.
TEST(CheckStructure, AgreesWithTheChecker) {
  for (const auto& c : structural_cases()) {
    // The checker's whole error list is compared, so a case fits the table only if it raises no
    // type error under this schema. Warnings are not looked at.
    EXPECT_EQ(check(c.query, Schema::star()).errors, c.errors) << c.query;
  }
}

TEST(CheckStructure, MalformedCalls) {
  const Expr nodes_none = call("NODES", {});
  const Expr vector_one = call("VECTOR", {Expr::var("n")});
  // Has two arguments, but the second is a constant and not a type expression, which counts as a
  // missing target type.
  const Expr cast_untyped = call("CAST", {Expr::var("n"), Expr::constant(1)});
  struct ExprCase {
    Expr e;
    Texts errors;
  };
  // `POW` with a single argument is expected to pass: its argument count is not judged by the
  // structural checks. In the nested cases the three broken calls carry different texts, so the
  // expected list fixes the order of the walk as well as its reach.
  const std::vector<ExprCase> cases = {
      {call("NODES", {Expr::var("p")}), {}},
      {call("POW", {Expr::constant(1)}), {}},
      {call("VECTOR", {Expr::var("n"), Expr::constant("emb")}), {}},
      {call("CAST", {Expr::var("n"), Expr::type(S())}), {}},
      {nodes_none, {"NODES expects one PATH argument, got none"}},
      {vector_one, {"VECTOR expects two arguments (node id, attribute name), got 1"}},
      {cast_untyped, {"CAST is missing its target type"}},
      // Arguments before the call that holds them, through every kind of expression.
      {call("ABS", {call("CARDINALITY", {}), vector_one}),
       {"CARDINALITY expects one PATH argument, got none",
        "VECTOR expects two arguments (node id, attribute name), got 1"}},
      {Expr::case_({{nodes_none, cast_untyped}}, vector_one),
       {"NODES expects one PATH argument, got none", "CAST is missing its target type",
        "VECTOR expects two arguments (node id, attribute name), got 1"}},
      {Expr::list_comprehension("x", nodes_none, cast_untyped, vector_one),
       {"NODES expects one PATH argument, got none", "CAST is missing its target type",
        "VECTOR expects two arguments (node id, attribute name), got 1"}},
      {Expr::agg(syntax::Aggregator::general_set(syntax::GeneralSetKind::Sum,
                                                 syntax::SetQuantifier::All, nodes_none)),
       {"NODES expects one PATH argument, got none"}},
      {Expr::record({{"a", Expr::field(nodes_none, "k")}}),
       {"NODES expects one PATH argument, got none"}},
  };
  // Each expression is checked three ways, bare, as a filter condition and inside a property map,
  // and all three must give the same list.
  for (const auto& c : cases) {
    EXPECT_EQ(check_structure(c.e), c.errors) << syntax::to_string(c.e);
    // The same call in a WHERE and in a property map of a MATCH pattern.
    const PathPattern where = PathPattern::filter(PathPattern::node_pattern(std::nullopt), c.e);
    EXPECT_EQ(check_structure(where), c.errors) << syntax::to_string(c.e);
    // The map is left in the descriptor here, unlike in queries from `parse`, which turns maps
    // into filters. This shows that the structural checks look into `value_filters` themselves.
    syntax::Descriptor d{std::string("n"), DescriptorType::any(), {}, {}};
    d.value_filters.push_back({"k", c.e});
    EXPECT_EQ(check_structure(PathPattern::node_pattern(d)), c.errors) << syntax::to_string(c.e);
  }
}

TEST(CheckStructure, SubqueryBodiesInExpressions) {
  // The repetition has an edge but no prefix, so a single error is due. The body has no RETURN,
  // and EXISTS adds no complaint about that.
  syntax::Query body = parse("MATCH ((c)-[f]->(d))+");
  EXPECT_EQ(check_structure(Expr::exists(body)), Texts{kNeedsPrefix});
  // Of a VALUE body, the first RETURN item is checked, as the type checker types only that.
  syntax::Query value = parse("MATCH (c) RETURN c, c");
  (*value.returns)[0].expr = call("NODES", {});
  // The body's pattern is valid and its second item is a plain variable, so the one error can come
  // only from the call placed in the first item.
  EXPECT_EQ(check_structure(Expr::value_subquery(value)),
            Texts{"NODES expects one PATH argument, got none"});
  (*value.returns)[0].expr = Expr::var("c");
  (*value.returns)[1].expr = call("NODES", {});
  // The broken call now sits in the second item and the first is valid again, so the result must
  // be empty.
  EXPECT_TRUE(check_structure(Expr::value_subquery(value)).empty());
}
