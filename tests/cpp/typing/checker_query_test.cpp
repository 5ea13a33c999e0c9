// Query checking: the MATCH part and its verdict, selective isolation, NEAREST, GROUP BY and
// RETURN consistency, ORDER BY keys, and the de-duplication of warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typing/checker/checker.h"
#include "typing/checker_support.h"

using namespace torvel;
using namespace torvel::typing;
using namespace torvel::typing::checker;
using namespace torvel::typing::checker::testing;
using syntax::Expr;

namespace {

// Expected once per query, however many items mix: `n.name, n.age, abs(COUNT(*)), SUM(n.age)`
// still gives a single copy. The text is compared whole, so a change of wording in the checker
// must be repeated here.
const std::string kMixes =
    "RETURN mixes aggregate and non-aggregate items but no GROUP BY clause is present. Add "
    "`GROUP BY <variable or expression>` after the RETURN list, e.g. `RETURN p.name, COUNT(*) "
    "GROUP BY p`.";

// Callers pass the item as the checker prints it, not as the query spells it: `p.age + q.age`
// comes back with parentheses, as `(p.age + q.age)`.
std::string not_determined(std::string_view item) {
  return "RETURN item `" + std::string(item) +
         "` is not functionally determined by the GROUP BY keys; a non-aggregate projection "
         "must match a grouping key or depend only on grouped binding variables.";
}

// `key` is the printed sort key. A key that goes through a RETURN alias prints as its zero-based
// column, so with `RETURN n AS m` the key `m` is quoted as `#0`, and a field `r.b` as `#0.b`.
std::string not_comparable(std::string_view key, std::string_view type) {
  return "ORDER BY sort key `" + std::string(key) + "` has type " + std::string(type) +
         " which is not a comparable value type per ISO §22.14 Conformance Rule 1; expected a "
         "scalar (Int, Float, Bool, Str) — brisen does not implement Feature GA04 'Universal "
         "comparison'.";
}

// The text supplies only the outermost backticks. For several names the caller writes the inner
// ones: "M1`, `m2" yields `M1`, `m2`, and the names must already be in the order the checker sorts
// them.
std::string isolation(std::string_view vars) {
  return "Selective path pattern (a SHORTEST/ANY pattern) shares interior variable(s) `" +
         std::string(vars) +
         "` with the rest of the query. ISO §16.6 SR 7 requires a selective pattern to be "
         "evaluable in isolation: only its boundary (endpoint) variables may join other "
         "patterns. Rename the interior variable(s), or restructure so the shared variable is "
         "an endpoint.";
}

syntax::SortSpec ascending(syntax::SortKey key) {
  return {std::move(key), syntax::SortDir::Asc, std::nullopt};
}

// A warning, not an error: a query on `:Robot`, which `social()` does not define, keeps `ok` true
// but is expected to be statically empty when the label sits in a plain MATCH.
const std::string kRobot =
    "node pattern (:Robot) does not match any node type in the active schema (label not in "
    "schema)";

}  // namespace

// `expect_cases` gives each query a new checker over `social()` and compares the complete error
// and warning lists, order included. `ok` is expected exactly when the error list is empty, and an
// omitted fourth field means the query must not be called statically empty.
TEST(CheckQuery, ReturnAndGroupBy) {
  // Grouping by `p` determines `p.age`, but grouping by `p.name` does not, and `p.age + q.age`
  // fails under `GROUP BY p` because `q` is not grouped. A constant gets no exemption: `1` passes
  // only when `1` is itself a key. An unknown variable costs two errors, first the failed lookup
  // and then the missing determination, so one does not suppress the other.
  expect_cases({
      {"MATCH (n:Person) RETURN n.name, COUNT(*)", {kMixes}, {}},
      {"MATCH (n:Person) RETURN n.name, n.age, abs(COUNT(*)), SUM(n.age)", {kMixes}, {}},
      {"MATCH (n:Person) RETURN COUNT(*), SUM(n.age)", {}, {}},
      // An aggregate over a group variable's values works within a row.
      {"MATCH ((a:Person)-[e:KNOWS]->(b:Person)){1,3} RETURN a, SUM(e.since)", {}, {}},
      {"MATCH ((a:Person)-[e:KNOWS]->(b:Person)){1,3} RETURN a, COUNT(*)", {kMixes}, {}},
      // Aggregates inside a subquery body are the body's own.
      {"MATCH (n:Person) RETURN n, VALUE { MATCH (m:Person) RETURN COUNT(*) }", {}, {}},
      {"MATCH (p:Person) RETURN p.name, COUNT(*) GROUP BY p.name", {}, {}},
      {"MATCH (p:Person) RETURN p.age, COUNT(*) GROUP BY p.name", {not_determined("p.age")}, {}},
      {"MATCH (p:Person) RETURN p.age GROUP BY p", {}, {}},
      {"MATCH (p:Person) RETURN p.age + 1, p GROUP BY p", {}, {}},
      {"MATCH (p:Person)-[:KNOWS]->(q:Person) RETURN p.age + q.age GROUP BY p",
       {not_determined("(p.age + q.age)")},
       {}},
      {"MATCH (p:Person) RETURN 1, COUNT(*) GROUP BY p", {not_determined("1")}, {}},
      {"MATCH (p:Person) RETURN 1 GROUP BY 1", {}, {}},
      {"MATCH (p:Person) RETURN EXISTS { MATCH (p)-[:KNOWS]->() } GROUP BY p.name", {}, {}},
      {"MATCH (p:Person) RETURN p.age, p.name, COUNT(*) GROUP BY p.name",
       {not_determined("p.age")},
       {}},
      {"MATCH (p:Person) RETURN p.age, x GROUP BY p",
       {"Variable x not found in context", not_determined("x")},
       {}},
      {"MATCH (p:Person) GROUP BY y RETURN p.age",
       {"Variable y not found in context", not_determined("p.age")},
       {}},
      // DISTINCT and LIMIT are not checked.
      {"MATCH (n:Person) RETURN DISTINCT n.name LIMIT 0", {}, {}},
  });
}

TEST(CheckQuery, OrderBy) {
  // Mixing aliases with free expressions does not end the check: `x, n` reports the mix and then
  // the node-typed key. Field access through an alias follows the column's type: with `{a: n.age}
  // AS r`, `r.a` is an int and passes, while the absent `r.b` has type ⊥ and gives one error. On a
  // plain int column `r.a` gives two, the bad access and then the ⊥ key.
  expect_cases({
      {"MATCH (n:Person) RETURN n.name ORDER BY n.age DESC", {}, {}},
      {"MATCH (n:Person) RETURN n.name AS x ORDER BY x", {}, {}},
      {"MATCH (n:Person) RETURN n.name AS x ORDER BY x, n.age",
       {"ORDER BY mixes RETURN-alias references and free expressions; either use only aliases "
        "(each sort target with `AS <name>` in RETURN) or only free expressions over the "
        "binding table."},
       {}},
      {"MATCH (n:Person) RETURN n.name AS x ORDER BY x, n",
       {"ORDER BY mixes RETURN-alias references and free expressions; either use only aliases "
        "(each sort target with `AS <name>` in RETURN) or only free expressions over the "
        "binding table.",
        not_comparable("n", "node")},
       {}},
      {"MATCH p = (n:Person)-[:KNOWS]->(m) RETURN n ORDER BY NODES(p)",
       {not_comparable("NODES(p)", "[*]")},
       {}},
      {"MATCH ((a:Person)-[e:KNOWS]->(b:Person)){1,2} RETURN a ORDER BY e",
       {not_comparable("e", "group<*>")},
       {}},
      {"MATCH (n:Person) RETURN n ORDER BY {a: 1}", {not_comparable("{a: 1}", "{a int}")}, {}},
      {"MATCH (n:Person) RETURN n ORDER BY 'x'", {}, {}},
      {"MATCH (n:Person) RETURN n AS m ORDER BY m", {not_comparable("#0", "node")}, {}},
      {"MATCH (n:Person) RETURN {a: n.age} AS r ORDER BY r.a", {}, {}},
      {"MATCH (n:Person) RETURN {a: n.age} AS r ORDER BY r.b", {not_comparable("#0.b", "⊥")}, {}},
      {"MATCH (n:Person) RETURN n.age AS r ORDER BY r.a",
       {"ORDER BY field `.a` accesses a non-record type int", not_comparable("#0.a", "⊥")},
       {}},
      {"MATCH (n:Person) RETURN t.v AS r ORDER BY r.a.b",
       {"Variable t not found in context", "Variable t not found in context",
        not_comparable("#0.a.b", "⊥")},
       {}},
  });
}

// The sort keys are put into the parsed query by hand, so the column indexes can be chosen freely,
// whatever the RETURN list holds.
TEST(CheckQuery, OrderByColumnsOutOfBounds) {
  syntax::Query q = parse("MATCH (n:Person) RETURN n.name");
  // RETURN has one item, so 0 is the only valid index. Keys 1, 7 and 2 are out of range as a plain
  // column, a cast and a field access. The two casts of column 0 are in range and differ only in
  // target: a list cannot be sorted on, an int can.
  q.order_by = std::vector<syntax::SortSpec>{
      ascending(syntax::SortKey::column(1)),
      ascending(syntax::SortKey::column_cast(7, L(Z()))),
      ascending(syntax::SortKey::column_field(2, {"a"})),
      ascending(syntax::SortKey::column_cast(0, L(Z()))),
      ascending(syntax::SortKey::column_cast(0, Z())),
  };
  Typechecker tc(social());
  EXPECT_FALSE(tc.check_query(q).ok);
  // Five keys give four errors, in key order. Comparing the whole list also shows that the int
  // cast stays silent, and that the cast of column 7 to a list gets the bounds error alone, with
  // no second complaint about its type.
  EXPECT_EQ(tc.errors,
            (Texts{"ORDER BY column reference #1 is out of bounds for the RETURN clause (only 1 "
                   "item(s) projected)",
                   "ORDER BY column reference #7 is out of bounds for the RETURN clause (only 1 "
                   "item(s) projected)",
                   "ORDER BY column reference #2 is out of bounds for the RETURN clause (only 1 "
                   "item(s) projected)",
                   not_comparable("CAST(#0 AS [int])", "[int]")}));

  // Without a RETURN clause the item count is 0, so even column 0 is out of bounds.
  syntax::Query no_return = parse("MATCH (n:Person)");
  no_return.order_by = std::vector<syntax::SortSpec>{ascending(syntax::SortKey::column(0))};
  // The same checker is used again on purpose: the four errors from the call before must be gone,
  // leaving just the new one.
  tc.check_query(no_return);
  EXPECT_EQ(tc.errors, Texts{"ORDER BY column reference #0 is out of bounds for the RETURN "
                             "clause (only 0 item(s) projected)"});
}

TEST(CheckQuery, Nearest) {
  // `Person` is closed and has no `emb`, yet `n.emb` draws no error or warning here. `NEAREST 0`
  // only warns: `ok` stays true and the query is not expected to count as statically empty. In the
  // last case the three errors come together, ordered as variable, vector, then alias, so an early
  // failure must not cut the later checks short.
  expect_cases({
      {"MATCH (n:Person) NEAREST 3 n.emb TO [1.0, 2.0] RETURN n", {}, {}},
      {"MATCH (n:Person) NEAREST 0 n.emb TO [1.0, 2.0] RETURN n",
       {},
       {"NEAREST 0 always produces an empty result"}},
      {"MATCH (n:Person) NEAREST 3 x.emb TO [1.0] RETURN n",
       {"NEAREST refers to `x`, which is not bound by the pattern"},
       {}},
      {"MATCH (n:Person)-[e:KNOWS]->(m) NEAREST 3 e.emb TO [1.0] RETURN n",
       {"NEAREST expects `e` to be a node variable, but it is " + kKnowsText},
       {}},
      {"MATCH (n:Person) NEAREST 3 n.emb TO 'a' RETURN n",
       {"NEAREST ... TO expects a vector (a list of numbers), got str"},
       {}},
      {"MATCH (n:Person) NEAREST 3 n.emb TO VECTOR(n, 'emb') RETURN n", {}, {}},
      {"MATCH (n:Person) NEAREST 3 n.emb TO [1.0] AS n RETURN n",
       {"NEAREST ... AS n would shadow `n`, which the pattern already binds"},
       {}},
      // The distance variable is a float from then on.
      {"MATCH (n:Person) NEAREST 3 n.emb TO [1.0] AS d RETURN n, d + 1 ORDER BY d", {}, {}},
      // A variable of an OPTIONAL statement is a union with null, and passes.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(n:Person) NEAREST 2 n.emb TO [1.0] "
       "RETURN n",
       {},
       {}},
      {"MATCH (n:Person) NEAREST 0 x.emb TO 'a' AS n RETURN n",
       {"NEAREST refers to `x`, which is not bound by the pattern",
        "NEAREST ... TO expects a vector (a list of numbers), got str",
        "NEAREST ... AS n would shadow `n`, which the pattern already binds"},
       {"NEAREST 0 always produces an empty result"}},
  });
  // The distance variable joins the returned environment, after the statically-empty verdict.
  Typechecker tc(social());
  // `Outcome` drops the environment, so this part calls the checker directly instead of going
  // through `expect_cases`.
  const TypecheckResult r =
      tc.check_query(parse("MATCH (n:Person) NEAREST 3 n.emb TO [1.0] AS d RETURN d"));
  // Must be an ASSERT: `get` returns a pointer that the next line dereferences.
  ASSERT_NE(r.env.get("d"), nullptr);
  EXPECT_EQ(*r.env.get("d"), Sc(F()));
}

TEST(CheckQuery, SelectiveIsolation) {
  // In the first pattern `a` and `b` are endpoints, while `e`, `m` and `f` are interior. Joining
  // `(a), (b)` is therefore fine and joining `(m)` is not. The other use may also sit in a
  // separate MATCH statement, as with `e`, so the check has to look over the whole query and not
  // just one comma list.
  expect_cases({
      {"MATCH ANY SHORTEST (a:Person)-[e:KNOWS]->(m:Person)-[f:KNOWS]->(b:Person), (m) RETURN a",
       {isolation("m")},
       {}},
      {"MATCH ANY SHORTEST (a:Person)-[e:KNOWS]->(m:Person)-[f:KNOWS]->(b:Person), (a), (b) "
       "RETURN a",
       {},
       {}},
      {"MATCH ANY SHORTEST (a:Person)-[e:KNOWS]->(m:Person)-[f:KNOWS]->(b:Person) MATCH ()-[e]->() "
       "RETURN a",
       {isolation("e")},
       {}},
      // Interior names sorted bytewise: upper case first.
      {"MATCH SHORTEST 2 PATHS (a:Person)-[e:KNOWS]->(m2:Person)-[:KNOWS]->(M1:Person)-[:KNOWS]->"
       "(b:Person), (m2)-[:KNOWS]->(M1) RETURN a",
       {isolation("M1`, `m2")},
       {}},
      // ALL is not selective.
      {"MATCH ALL (a:Person)-[e:KNOWS]->(m:Person)-[f:KNOWS]->(b:Person), (m) RETURN a", {}, {}},
      {"MATCH TRAIL (a:Person)-[e:KNOWS]->(m:Person)-[f:KNOWS]->(b:Person), (m) RETURN a", {}, {}},
      // A variable repeated inside the selective pattern alone is not shared.
      {"MATCH ANY (a:Person)-[e:KNOWS]->(m:Person)-[f:KNOWS]->(m) RETURN a", {}, {}},
  });
}

TEST(CheckQuery, MatchPart) {
  // A trailing `true` expects the statically empty verdict. The string filter `a.name` in the
  // first statement sets it, whereas `b.name` in a later OPTIONAL draws the same warning and
  // leaves it unset. The repeated `(n:Robot)` warns once.
  expect_cases({
      // Several plain statements are one collapsed pattern; reconciliation failures are named.
      {"MATCH (n:Person) MATCH ()-[n:KNOWS]->() RETURN n",
       {"Concatenation of contexts failed: Cannot reconcile types for variable n: " + kPersonText +
        " and " + kKnowsText},
       {}},
      {"MATCH (n:Robot) MATCH (n:Robot) RETURN n", {}, {kRobot}, true},
      // With OPTIONAL, statements are typed one by one.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b:Person) RETURN b.age + 1", {}, {}},
      // None of the failed statement's bindings enter the environment.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) MATCH ()-[a:KNOWS]->(c) RETURN c",
       {"Concatenation of contexts failed: Cannot reconcile types for variable a: " + kPersonText +
            " + ⸨(Person & *) {age:int,name:str}⸩ and " + kKnowsText,
        "Variable c not found in context"},
       {}},
      // Only the first statement's path type counts; later ones count through their variables.
      {"MATCH (a:Person) OPTIONAL MATCH (b:Person) WHERE b.name RETURN a",
       {},
       {"Filter expression has type str, which is not a boolean"}},
      {"MATCH (a:Person) WHERE a.name OPTIONAL MATCH (b:Person) RETURN a",
       {},
       {"Filter expression has type str, which is not a boolean"},
       true},
      {"MATCH (a:Person) OPTIONAL MATCH (b:Person) MATCH (c:Robot) RETURN a", {}, {kRobot}, true},
      {"OPTIONAL MATCH (a:Person) MATCH (a)-[:KNOWS]->(b:Person) RETURN b", {}, {}},
      // Errors and warnings together: the verdict is the errors'.
      {"MATCH (n:Robot) RETURN x", {"Variable x not found in context"}, {kRobot}, true},
  });

  Typechecker tc(social());
  const TypecheckResult r =
      tc.check_query(parse("MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b:Person) RETURN b"));
  // Both names are first bound by the OPTIONAL statement, so each must be a union whose right side
  // is null, the edge as well as the node.
  for (const char* v : {"e", "b"}) {
    const VariableType* t = r.env.get(v);
    ASSERT_NE(t, nullptr) << v;
    // Checked before `right()` is called, since only a union is known to have a right side.
    ASSERT_TRUE(t->is(VariableType::Kind::Union)) << v;
    EXPECT_EQ(t->right(), VNull()) << v;
  }
  // An OPTIONAL statement makes its variables nullable even when it comes first, with no earlier
  // bindings to fall back on.
  const TypecheckResult first = tc.check_query(parse("OPTIONAL MATCH (a:Person) RETURN a"));
  EXPECT_EQ(first.env.get("a")->right(), VNull());
}

TEST(CheckQuery, WarningsOncePerTextAndListsPerCall) {
  Typechecker tc(social());
  // Six sources, four texts: the two Robot nodes share one warning, and the three negations share
  // another because the message names the type `str` and not the operand. The empty-type warnings
  // differ by variable, so both stay.
  tc.check_query(parse("MATCH (n:Robot), (m:Robot) RETURN n.a, m.a, -'x', -'x', -'y'"));
  EXPECT_EQ(tc.warnings,
            (Texts{kRobot, "Variable n is bound to empty type", "Variable m is bound to empty type",
                   "Unop Neg on type str is not defined"}));
  // Errors are never folded.
  tc.check_query(parse("MATCH (n:Person) RETURN x, x"));
  EXPECT_EQ(tc.errors,
            (Texts{"Variable x not found in context", "Variable x not found in context"}));
  // The four warnings of the previous call must not carry over.
  EXPECT_TRUE(tc.warnings.empty());
  // A valid query after a failed one must succeed, so no verdict may stick to the checker.
  const TypecheckResult clean = tc.check_query(parse("MATCH (n:Person) RETURN n"));
  EXPECT_TRUE(clean.ok);
  EXPECT_TRUE(tc.errors.empty());

  // The order is picked to tell the possible methods apart: sorting first would give a, b, c, and
  // dropping only adjacent repeats would leave all six. Keeping each first occurrence gives b, a,
  // c.
  tc.warnings = {"b", "a", "b", "c", "a", "b"};
  tc.dedup_warnings();
  EXPECT_EQ(tc.warnings, (Texts{"b", "a", "c"}));
}
