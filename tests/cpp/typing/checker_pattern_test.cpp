// Path-pattern typing: element warnings against the schema, combinations, filters,
// repetitions (their errors, probes and group types) and subquery bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typing/checker/checker.h"
#include "typing/checker_support.h"

using namespace torvel;
using namespace torvel::typing;
using namespace torvel::typing::checker;
using namespace torvel::typing::checker::testing;
using syntax::PathPattern;

namespace {

const VariableType kPerson = N(Lb("Person"), Closed({{"age", Z()}, {"name", S()}}));

}  // namespace

TEST(CheckPattern, NodeWarnings) {
  expect_cases({
      {"MATCH (n:Person) RETURN n", {}, {}},
      {"MATCH (n:Robot) RETURN n",
       {},
       {"node pattern (:Robot) does not match any node type in the active schema (label not in "
        "schema)"},
       true},
      {"MATCH (n:Person|City) RETURN n", {}, {}},
      {"MATCH (n:Person&City) RETURN n",
       {},
       {"node pattern (:(Person & City)) does not match any node type in the active schema "
        "(label not in schema)"},
       true},
      // The map becomes a filter on an element that matches nothing: its reads warn as well.
      {"MATCH (n:Person {age: 'x'}) RETURN n",
       {},
       {"node pattern (:Person {age:str,*}) does not match the schema — properties differ "
        "(schema expects {age:int,name:str})",
        "Variable n is bound to empty type", "Binop Eq between types ⊥ and str is not defined",
        "Filter expression has type ⊥, which is not a boolean"},
       true},
      {"MATCH (n:Person {age: 30}) RETURN n", {}, {}},
  });
  // Every node type whose labels fit is listed, in schema order.
  const Schema two_people =
      Schema::from_parts({kPerson, N(And(Lb("Person"), Lb("Employee")), Closed({{"salary", F()}})),
                          N(Lb("City"), Closed())},
                         {});
  expect_cases(
      {{"MATCH (n:Person {nick: 'x'}) RETURN n",
        {},
        {"node pattern (:Person {nick:str,*}) does not match the schema — properties "
         "differ (schema expects {age:int,name:str} or {salary:float})",
         "Variable n is bound to empty type", "Binop Eq between types ⊥ and str is not defined",
         "Filter expression has type ⊥, which is not a boolean"},
        true}},
      two_people);
}

TEST(CheckPattern, EdgeWarnings) {
  expect_cases({
      {"MATCH (a)-[e:KNOWS]->(b) RETURN e", {}, {}},
      {"MATCH (a)<-[e:KNOWS]-(b) RETURN e", {}, {}},
      {"MATCH (a)~[e:KNOWS]~(b) RETURN e",
       {},
       {"edge pattern ~[:KNOWS]~ does not match any edge type (no schema edges with this "
        "directionality)"},
       true},
      {"MATCH (a)-[e:LIKES]->(b) RETURN e",
       {},
       {"edge pattern -[:LIKES]-> does not match any edge type (label not in schema)"},
       true},
      {"MATCH (a)<-[e:LIKES]-(b) RETURN e",
       {},
       {"edge pattern <-[:LIKES]- does not match any edge type (label not in schema)"},
       true},
      {"MATCH (a)-[e:LIKES]-(b) RETURN e",
       {},
       {"edge pattern -[:LIKES]- does not match any edge type (label not in schema)"},
       true},
      {"MATCH (a)-[e:KNOWS {since: 'x'}]->(b) RETURN e",
       {},
       {"edge pattern -[:KNOWS {since:str,*}]-> does not match the schema — properties differ "
        "(schema expects {since:int})",
        "Variable e is bound to empty type", "Binop Eq between types ⊥ and str is not defined",
        "Filter expression has type ⊥, which is not a boolean"},
       true},
  });
  // An edge type whose endpoint admits no node fits the label and the properties, yet refines
  // to nothing. Any direction is the join of both kinds: it warns only when neither matches.
  const VariableType nowhere = N(Lb("Gone"), PZero());
  const Schema odd =
      Schema::from_parts({kPerson}, {Dir(D(Lb("BROKEN"), Closed()), nowhere, kPerson),
                                     Und(D(Lb("NEAR"), Closed()), kPerson, kPerson)});
  expect_cases(
      {
          {"MATCH (a)-[e:BROKEN]->(b) RETURN e",
           {},
           {"edge pattern -[:BROKEN]-> does not match the schema — endpoint types do "
            "not match"},
           true},
          {"MATCH (a)-[e:NEAR]-(b) RETURN e", {}, {}},
          {"MATCH (a)~[e:NEAR]~(b) RETURN e", {}, {}},
          {"MATCH (a)-[e:NEAR]->(b) RETURN e",
           {},
           {"edge pattern -[:NEAR]-> does not match any edge type (label not in schema)"},
           true},
      },
      odd);
  const Schema nodes_only = Schema::from_parts({kPerson}, {});
  expect_cases({{"MATCH (a)-[e]-(b) RETURN e",
                 {},
                 {"edge pattern -[:*]- does not match any edge type (no schema edges with this "
                  "directionality)"},
                 true}},
               nodes_only);
}

TEST(CheckPattern, ValueFiltersLeftByElaboration) {
  syntax::Descriptor named{std::string("n\t\"x\""), DescriptorType::any(), {}, {}};
  named.value_filters.push_back({"k", syntax::Expr::constant(1)});
  syntax::Descriptor anonymous{std::nullopt, DescriptorType::any(), {}, {}};
  anonymous.value_filters.push_back({"k", syntax::Expr::constant(1)});
  Typechecker tc(social());
  tc.check_path_pattern(PathPattern::concat(
      PathPattern::concat(PathPattern::node_pattern(named), PathPattern::edge_right(anonymous)),
      PathPattern::node_pattern(std::nullopt)));
  EXPECT_EQ(tc.errors,
            (Texts{"Descriptor for Some(\"n\\t\\\"x\\\"\") still carries value_filters at "
                   "typecheck time (elaboration bug)",
                   "Descriptor for None still carries value_filters at typecheck time "
                   "(elaboration bug)"}));
}

TEST(CheckPattern, CombinationsAndFilters) {
  expect_cases({
      // A variable used as a node and as an edge cannot be reconciled.
      {"MATCH (n:Person)-[n:KNOWS]->(m) RETURN m",
       {"Concatenation of contexts failed: Cannot reconcile types for variable n: " + kPersonText +
        " and " + kKnowsText},
       {}},
      {"MATCH (n:Person) WHERE n.name RETURN n",
       {},
       {"Filter expression has type str, which is not a boolean"},
       true},
      {"MATCH (n:Person) WHERE n.age = NULL RETURN n", {}, {}},
      {"MATCH (n:Person) WHERE t.age > 1 RETURN n",
       {"Variable t not found in context"},
       {"Binop Gt between types ⊥ and int is not defined",
        "Filter expression has type ⊥, which is not a boolean"},
       true},
      // A union keeps the side that can match.
      {"MATCH (n:Robot) | (n:Person) RETURN n",
       {},
       {"node pattern (:Robot) does not match any node type in the active schema (label not in "
        "schema)"}},
      // A comma join is empty when either side is.
      {"MATCH (n:Person), (m:Person) WHERE m.name RETURN n",
       {},
       {"Filter expression has type str, which is not a boolean"},
       true},
      // Filters of OPTIONAL statements and subquery bodies read the enclosing variables.
      {"MATCH (a:Person) OPTIONAL MATCH (b:Person) WHERE b.age = a.age RETURN b", {}, {}},
      {"MATCH (a:Person) WHERE EXISTS { MATCH (b:Person) WHERE b.age = a.age } RETURN a", {}, {}},
      {"MATCH (a:Person) WHERE EXISTS { MATCH (b:Person) OPTIONAL MATCH (c:Person) "
       "WHERE c.age = b.age + a.age } RETURN a",
       {},
       {}},
      // A later plain statement is evaluated on its own: earlier variables are not in reach.
      {"MATCH (a:Person) OPTIONAL MATCH (b:Person) MATCH (c:Person) WHERE c.age = a.age RETURN c",
       {"Variable a not found in context"},
       {"Binop Eq between types int and ⊥ is not defined",
        "Filter expression has type ⊥, which is not a boolean"}},
  });
}

TEST(CheckPattern, CollapsedBindings) {
  // No node type carries both labels: the meet is consistent but refines to nothing.
  expect_cases({{"MATCH (n:Person), (n:City) RETURN n",
                 {},
                 {"variable n cannot be both (:Person) and (:City) under the active schema"},
                 true}});
  // Two node types with one label: equal short forms give way to the full types.
  const Schema twins = Schema::from_parts(
      {N(Lb("Person"), Closed({{"age", Z()}})), N(Lb("Person"), Closed({{"age", S()}}))}, {});
  expect_cases({{"MATCH (n:Person {age: 1}), (n:Person {age: 'x'}) RETURN n",
                 {},
                 {"variable n cannot be both ⸨Person {age:int}⸩ and ⸨Person {age:str}⸩ under "
                  "the active schema"},
                 true}},
               twins);
}

TEST(CheckPattern, CollapseWarningsFromEnvironments) {
  TypeEnvironment merged, left, right;
  merged.set("both", VZero());
  merged.set("l_only", VZero());
  merged.set("r_only", VZero());
  merged.set("was_empty", VZero());
  merged.set("alive", kPerson);
  left.set("both", kPerson);
  right.set("both", Dir(D(Lb("KNOWS"), Closed()), AnyNode(), AnyNode()));
  left.set("l_only", kPerson);
  right.set("r_only", VG(Und(D(Lb("NEAR"), Open()), AnyNode(), AnyNode()), 1));
  left.set("was_empty", VZero());
  right.set("was_empty", kPerson);
  Typechecker tc(social());
  tc.warn_for_collapsed_bindings(merged, left, right);
  EXPECT_EQ(tc.warnings,
            (Texts{"variable both cannot be both (:Person) and -[:KNOWS]-> under the active schema",
                   "variable l_only bound to (:Person) collapses to empty under the active schema",
                   "variable r_only bound to group<~[:NEAR]~> collapses to empty under the active "
                   "schema"}));
  EXPECT_TRUE(tc.errors.empty());
}

TEST(CheckPattern, ShortForms) {
  struct Case {
    VariableType t;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {kPerson, "(:Person)"},
      {AnyNode(), "(:*)"},
      {Dir(D(Lb("KNOWS"), Open()), kPerson, kPerson), "-[:KNOWS]->"},
      {Und(D(And(Lb("A"), Lb("B")), Open()), kPerson, kPerson), "~[:(A & B)]~"},
      {VU(VU(kPerson, VNull()), Sc(Z())), "(:Person) or Null or int"},
      {VG(kPerson, 2), "group<(:Person)>"},
      {VPath(), "path"},
      {VZero(), "⊥"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_var_type(c.t), c.text);
}

TEST(CheckPattern, RepetitionErrors) {
  const Texts kNoEdge = {std::string(
      "Repetition with a lower bound of 1 or more requires an inner pattern that traverses at "
      "least one edge; an inner that matches only the empty path can never complete a lap, so "
      "the repetition matches nothing in any graph.")};
  const std::string kEmptyLap =
      "Unbounded repetition (`*`, `+`, `{n,}`) requires an inner pattern of length > 0; an "
      "inner that can match the empty path makes the repetition non-terminating.";
  const std::string kNeedsPrefix =
      "Unbounded repetition (`*`, `+`, `{n,}`) is only supported under a SHORTEST-family path "
      "search prefix (`ANY SHORTEST`, `ALL SHORTEST`, `SHORTEST n [PATHS]`, `SHORTEST n "
      "GROUPS`) or a restrictive path mode (`ACYCLIC`, `SIMPLE`, `TRAIL`). Bounded repetition "
      "`{n,m}` works without any prefix.";
  const std::string kShortestFrom2 =
      "SHORTEST over unbounded repetition supports `*` and `+` only; `{n,}` with n >= 2 needs "
      "a restrictive path mode (`ACYCLIC` / `SIMPLE` / `TRAIL`) instead.";
  expect_cases({
      {"MATCH ((a)-[e]->(b)){1,3} RETURN a", {}, {}},
      {"MATCH ((a)-[e]->(b))? RETURN a", {}, {}},
      {"MATCH ((a)){2} RETURN a", kNoEdge, {}},
      {"MATCH ((a)){0,2} RETURN a", {}, {}},
      {"MATCH ((a)-[e]->(b) | (c)){1,2} RETURN a", kNoEdge, {}},
      {"MATCH ((a))* RETURN a", {kEmptyLap, kNeedsPrefix}, {}},
      {"MATCH ((a))+ RETURN a", {kNoEdge[0], kNeedsPrefix}, {}},
      {"MATCH ANY SHORTEST ((a))* RETURN a", {kEmptyLap}, {}},
      {"MATCH ((a)-[e]->(b)){1,} RETURN a", {kNeedsPrefix}, {}},
      {"MATCH ANY ((a)-[e]->(b)){1,} RETURN a", {kNeedsPrefix}, {}},
      {"MATCH ALL ((a)-[e]->(b))* RETURN a", {kNeedsPrefix}, {}},
      {"MATCH ANY SHORTEST ((a)-[e]->(b)){1,} RETURN a", {}, {}},
      {"MATCH ALL SHORTEST ((a)-[e]->(b))* RETURN a", {}, {}},
      {"MATCH SHORTEST 2 GROUPS ((a)-[e]->(b))+ RETURN a", {}, {}},
      {"MATCH ANY SHORTEST ((a)-[e]->(b)){2,} RETURN a", {kShortestFrom2}, {}},
      {"MATCH TRAIL ((a)-[e]->(b)){2,} RETURN a", {}, {}},
      {"MATCH ANY ACYCLIC ((a)-[e]->(b)){5,} RETURN a", {}, {}},
      // Each unbounded repetition is reported, nested ones included.
      {"MATCH ((a)-[e]->(b) ((c)-[f]->(d))+)+ RETURN a", {kNeedsPrefix, kNeedsPrefix}, {}},
      // The engine evaluates a subquery body with no prefix in force.
      {"MATCH ANY SHORTEST (a:Person) WHERE EXISTS { MATCH ((x)-[e]->(y))+ } RETURN a",
       {kNeedsPrefix},
       {}},
      {"MATCH (a:Person) WHERE EXISTS { MATCH ANY SHORTEST ((x)-[e]->(y))+ } RETURN a", {}, {}},
  });
  // A prefix inside a prefixed pattern is judged by its own prefix only.
  const auto inner = PathPattern::selected(
      {syntax::PathMode::Walk, syntax::PathSearch::any(1)},
      PathPattern::repeat(PathPattern::edge_right(std::nullopt), 1, std::nullopt));
  const auto outer = PathPattern::selected(
      {syntax::PathMode::Walk, syntax::PathSearch::shortest_paths(1)},
      PathPattern::concat(
          PathPattern::repeat(PathPattern::edge_right(std::nullopt), 1, std::nullopt), inner));
  Typechecker tc(social());
  tc.check_unbounded_in(outer, PrefixState::outside());
  EXPECT_EQ(tc.errors, Texts{kNeedsPrefix});
}

TEST(CheckPattern, RepetitionTypes) {
  // Two laps of LIVES_IN cannot chain (a City is no Person): the probe of at most two laps
  // decides. {3,} probes two laps, {0,1} and ? zero and one, * zero to two, + one and two.
  const std::string_view lives = "((a:Person)-[e:LIVES_IN]->(c:City))";
  struct Probe {
    std::string_view quantifier;
    bool empty;
  };
  const std::vector<Probe> probes = {
      {"{1}", false},   {"{2}", true}, {"{2,5}", true}, {"{1,2}", false},
      {"{0,1}", false}, {"?", false},  {"{3,}", true},  {"{0,0}", false},
  };
  for (const auto& p : probes) {
    const std::string q =
        "MATCH TRAIL " + std::string(lives) + std::string(p.quantifier) + " RETURN a";
    const Outcome got = check(q);
    EXPECT_TRUE(got.errors.empty()) << q;
    EXPECT_EQ(got.statically_empty, p.empty) << q;
  }

  Typechecker tc(social());
  const TypecheckResult zero = tc.check_path_pattern(
      parse("MATCH ((a:Person)-[e:KNOWS]->(b:Person)){0,0} RETURN a").matches[0].pattern);
  EXPECT_EQ(zero.path_type, PathType::node(LabelType::star(), PropertyType::open()));

  const TypecheckResult r = tc.check_path_pattern(
      parse("MATCH p = ((a:Person)-[e:KNOWS]->(b:Person)){2,5} RETURN a").matches[0].pattern);
  for (const char* v : {"a", "e", "b"}) {
    const VariableType* t = r.env.get(v);
    ASSERT_NE(t, nullptr) << v;
    ASSERT_TRUE(t->is(VariableType::Kind::Group)) << v;
    EXPECT_EQ(t->min_count(), 2u) << v;
  }
  EXPECT_EQ(*r.env.get("p"), VPath());
  EXPECT_TRUE(tc.errors.empty());
  EXPECT_TRUE(tc.warnings.empty());
}

TEST(CheckPattern, SubqueryBodies) {
  expect_cases({
      {"MATCH (n:Person) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m:Person) } RETURN n", {}, {}},
      {"MATCH (n:Person) WHERE EXISTS { MATCH ()-[n:KNOWS]->() } RETURN n",
       {"EXISTS body: concatenation of contexts failed: Cannot reconcile types for variable n: " +
        kPersonText + " and " + kKnowsText},
       {}},
      // The same words for a VALUE body.
      {"MATCH (n:Person) RETURN VALUE { MATCH ()-[n:KNOWS]->() RETURN 1 }",
       {"EXISTS body: concatenation of contexts failed: Cannot reconcile types for variable n: " +
        kPersonText + " and " + kKnowsText},
       {}},
      // New variables of an OPTIONAL statement in a body become nullable; it never fails.
      {"MATCH (n:Person) RETURN VALUE { MATCH (n) OPTIONAL MATCH (n)-[:KNOWS]->(k:Person) "
       "RETURN k.age } + 1",
       {},
       {}},
  });
}

// Closed walks over a schema with many element types: every edge pattern is a union of many
// edge types, so the alternatives of a path multiply at each step. The verdicts must come out
// the same however the checker shares them.
TEST(CheckPattern, CyclesOverManyElementTypes) {
  // Four node types in a fixed order and three directed edge labels between every ordered
  // pair, only forward: a directed walk passes at most three edges, an undirected one any.
  const char* names[] = {"A", "B", "C", "D"};
  TypeList nodes, edges;
  for (const char* n : names) nodes.push_back(N(Lb(n), Closed({{std::string("p") + n, Z()}})));
  for (const char* label : {"R", "S", "T"}) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (std::size_t j = i + 1; j < nodes.size(); ++j) {
        edges.push_back(Dir(D(Lb(label), Closed()), nodes[i], nodes[j]));
      }
    }
  }
  const Schema dag = Schema::from_parts(nodes, edges);
  expect_cases(
      {
          {"MATCH (p)-[]->(q)-[]->(r)-[]->(p) RETURN count(*)", {}, {}},
          {"MATCH (p)-[]-(q)-[]-(r)-[]-(p) RETURN count(*)", {}, {}},
          {"MATCH (p)-[]-(q)-[]-(r)-[]-(s)-[]-(p) RETURN count(*)", {}, {}},
          {"MATCH (p)-[:R]->(q)<-[:S]-(r)-[:T]->(s)<-[]-(p) RETURN count(*)", {}, {}},
          {"MATCH (p)-[]-(q)-[]-(r)-[]-(s)-[]-(t)-[]-(u)-[]-(p) RETURN count(*)", {}, {}},
          // Four forward edges need five node types in order: nothing matches.
          {"MATCH (p)-[]->(q)-[]->(r)-[]->(s)-[]->(p) RETURN count(*)", {}, {}, true},
          {"MATCH (p:A)-[]->(q)-[]->(r)-[]->(s)-[]->(p) RETURN count(*)", {}, {}, true},
          // Three forward edges from B would need five node types.
          {"MATCH (p:B)-[]->(q)-[]->(r)-[]->(s) RETURN count(*)", {}, {}, true},
      },
      dag);
}
