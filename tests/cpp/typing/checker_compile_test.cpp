// The checker's findings as users meet them: query text through the compile entry, so the trees
// checked are the ones elaboration and hoisting really build (the other checker tests elaborate
// by hand). Each case gives the whole failure message, or the warnings and the verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile.h"
#include "typing/checker_support.h"

using namespace torvel;
using namespace torvel::typing::checker::testing;

namespace {

struct Case {
  std::string_view query;
  std::string failure;  // the CompileError message; empty when the query compiles
  Texts warnings;
  bool statically_empty = false;
};

void expect_compiled(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = compile_query_with_diagnostics_with(c.query, social());
    if (!c.failure.empty()) {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error().message(), c.failure) << c.query;
      continue;
    }
    ASSERT_TRUE(r) << c.query << ": " << r.error().message();
    EXPECT_EQ(r->warnings, c.warnings) << c.query;
    EXPECT_EQ(r->statically_empty, c.statically_empty) << c.query;
  }
}

const std::string kRobot =
    "node pattern (:Robot) does not match any node type in the active schema (label not in "
    "schema)";

}  // namespace

TEST(CheckerThroughCompile, Expressions) {
  expect_compiled({
      // The error alone: the warning for the addition is dropped with the query.
      {"MATCH (n:Person) RETURN x + 1", "Type error: Variable x not found in context", {}},
      {"MATCH (n:Person) RETURN 1 AND true", "", {}},
      {"MATCH (n:Person) RETURN 1 AND 2, -'a'",
       "",
       {"Binop And between types int and int is not defined",
        "Unop Neg on type str is not defined"}},
      // Unknown names the parser already refuses: FOO(1) is a parse error.
      {"MATCH (n:Person) RETURN SQRT('a'), NODES(n), DATE(1), VECTOR(n, 3)",
       "Type error: SQRT expects a numeric argument, got str; NODES expects a PATH argument, got "
       "node; DATE expects a string or a field record, got int; VECTOR expects a string "
       "attribute name, got int",
       {}},
      {"MATCH ((a:Person)-[e:KNOWS]->(b:Person)){1,2} RETURN a ORDER BY e, {k: 1}",
       "Type error: ORDER BY sort key `e` has type group<*> which is not a comparable value type "
       "per ISO §22.14 Conformance Rule 1; expected a scalar (Int, Float, Bool, Str) — brisen "
       "does not implement Feature GA04 'Universal comparison'.; ORDER BY sort key `{k: 1}` has "
       "type {k int} which is not a comparable value type per ISO §22.14 Conformance Rule 1; "
       "expected a scalar (Int, Float, Bool, Str) — brisen does not implement Feature GA04 "
       "'Universal comparison'.",
       {}},
  });
}

TEST(CheckerThroughCompile, Patterns) {
  expect_compiled({
      {"MATCH (n:Robot) RETURN n", "", {kRobot}, true},
      // A property map elaborated into a filter on an element that matches nothing.
      {"MATCH (n:Person {age: 'x'}) RETURN n",
       "",
       {"node pattern (:Person {age:str,*}) does not match the schema — properties differ "
        "(schema expects {age:int,name:str})",
        "Variable n is bound to empty type", "Binop Eq between types ⊥ and str is not defined",
        "Filter expression has type ⊥, which is not a boolean"},
       true},
      {"MATCH (n:Person {age: 30})-[e:KNOWS {since: 2020}]->(m:Person) RETURN n", "", {}},
      // A WHERE hoisted over the whole pattern reads both ends.
      {"MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE a.age > b.age RETURN a", "", {}},
      {"MATCH (n:Person) WHERE n.name RETURN n",
       "",
       {"Filter expression has type str, which is not a boolean"},
       true},
      {"MATCH (a)~[e:KNOWS]~(b) RETURN e",
       "",
       {"edge pattern ~[:KNOWS]~ does not match any edge type (no schema edges with this "
        "directionality)"},
       true},
      {"MATCH (a:Person) WHERE EXISTS { MATCH (b:Person) WHERE b.age = a.age } RETURN a", "", {}},
      {"MATCH (a:Person {name: 'x'}) WHERE EXISTS { MATCH (b:Person {name: 'y'})-[:KNOWS]->(a) } "
       "RETURN a",
       "",
       {}},
      {"MATCH (n:Person), (n:City) RETURN n",
       "",
       {"variable n cannot be both (:Person) and (:City) under the active schema"},
       true},
      {"MATCH ((a))* RETURN a",
       "Type error: Unbounded repetition (`*`, `+`, `{n,}`) requires an inner pattern of length "
       "> 0; an inner that can match the empty path makes the repetition non-terminating.; "
       "Unbounded repetition (`*`, `+`, `{n,}`) is only supported under a SHORTEST-family path "
       "search prefix (`ANY SHORTEST`, `ALL SHORTEST`, `SHORTEST n [PATHS]`, `SHORTEST n "
       "GROUPS`) or a restrictive path mode (`ACYCLIC`, `SIMPLE`, `TRAIL`). Bounded repetition "
       "`{n,m}` works without any prefix.",
       {}},
  });
}

TEST(CheckerThroughCompile, Queries) {
  expect_compiled({
      {"MATCH (p:Person) RETURN p.age, COUNT(*) GROUP BY p.name",
       "Type error: RETURN item `p.age` is not functionally determined by the GROUP BY keys; a "
       "non-aggregate projection must match a grouping key or depend only on grouped binding "
       "variables.",
       {}},
      // A GROUP BY key naming a RETURN alias is resolved before the check.
      {"MATCH (p:Person) RETURN p.name AS nm, COUNT(*) GROUP BY nm", "", {}},
      {"MATCH (n:Person) NEAREST 0 n.emb TO [1.0] RETURN n",
       "",
       {"NEAREST 0 always produces an empty result"}},
      {"MATCH (n:Person) NEAREST 2 n.emb TO [1.0] AS n RETURN n",
       "Type error: NEAREST ... AS n would shadow `n`, which the pattern already binds",
       {}},
      {"MATCH (n:Robot), (m:Robot) RETURN -'x', -'x'",
       "",
       {kRobot, "Unop Neg on type str is not defined"},
       true},
  });
}
