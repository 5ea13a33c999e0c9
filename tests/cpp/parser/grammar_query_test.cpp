// Entry points, statement dispatch and the query clauses: MATCH chain, NEAREST, GROUP BY,
// RETURN, ORDER BY resolution and LIMIT.
#include <gtest/gtest.h>

#include "parser/grammar_helpers.h"

using namespace torvel::syntax;
using namespace torvel::syntax::build;
using namespace torvel::parser::testing;
using torvel::parser::parse_query;
using torvel::parser::parse_statement;

namespace {

Expr attr(const char* var, const char* a) { return Expr::attr(var, a); }

// Returns a reference into the query when it has sort keys, so the query must be a named object
// that outlives the use of the result. Passing a temporary would leave the reference dangling.
const std::vector<SortSpec>& order_of(const Query& q) {
  // Static because a reference to it is returned. A local vector would be gone as soon as the
  // function ends.
  static const std::vector<SortSpec> none;
  return q.order_by ? *q.order_by : none;
}

}  // namespace

TEST(GrammarEntry, FailuresWithExactMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Two kinds of position appear here. Parser errors count tokens from 0: in `MATCH (n) RETURN
  // n;;` the first semicolon is token 6 and the rejected one token 7, and ORDER BY counts as one
  // token. The error for an unexpected character counts characters instead, so the quote in the
  // last case is at 17. LIMIT 4294967296 is one above the largest u32 value.
  const Case cases[] = {
      {"MATCH (n) RETURN n;;", "unexpected token Semicolon at position 7"},
      {"MATCH (n) RETURN n AS 5", "unexpected token As at position 6"},
      {"MATCH (n) RETURN n LIMIT 4294967296", "LIMIT 4294967296 exceeds the supported u32 range"},
      {"MATCH (n) RETURN n LIMIT 2.5",
       "LIMIT requires a non-negative integer: expected number, got FloatLit(2.5)"},
      {"MATCH (n) RETURN n LIMIT -1",
       "LIMIT requires a non-negative integer: expected number, got Minus"},
      {"MATCH (n) RETURN n LIMIT", "LIMIT requires a non-negative integer: expected number, got Eof"},
      {"RETURN 1", "expected path pattern, got Return"},
      {"", "expected path pattern, got Eof"},
      {"  /* only a comment */ ", "expected path pattern, got Eof"},
      {"OPTIONAL (n) RETURN n", "expected Match, got LParen"},
      {"MATCH (n) RETURN n ORDER BY n.x LIMIT 1 RETURN n", "unexpected token Return at position 12"},
      {"MATCH (n) GROUP BY n.k RETURN n.k GROUP BY n.k",
       "GROUP BY appears both before RETURN and inside the RETURN body — specify it only once "
       "(the canonical position is after the return items per ISO §14.11)"},
      {"MATCH (n) RETURN n.r AS r ORDER BY r.5", "expected field name after '.', got Number(5)"},
      {"MATCH (n) RETURN n.k, count(*) ORDER BY sum(n.x)",
       "ORDER BY SUM(n.x) is not in the RETURN list — direct aggregates in sort keys must also "
       "appear as a RETURN item (alias optional)."},
      {"MATCH (n) RETURN n.k ORDER BY count(*)",
       "ORDER BY COUNT(*) is not in the RETURN list — direct aggregates in sort keys must also "
       "appear as a RETURN item (alias optional)."},
      {"MATCH (n) RETURN count(n.x) ORDER BY count(DISTINCT n.x)",
       "ORDER BY COUNT(DISTINCT n.x) is not in the RETURN list — direct aggregates in sort keys "
       "must also appear as a RETURN item (alias optional)."},
      {"MATCH (n) RETURN \"x\"", "unexpected character: '\"' at position 17"},
  };
  // Each text goes through the query entry and the statement entry and must give the same message,
  // so a change in the statement dispatch can't alter the errors of plain queries unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(query_error(c.text), c.error) << c.text;
    EXPECT_EQ(statement_error(c.text), c.error) << c.text;
  }
}

TEST(GrammarEntry, StatementOnlyFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Run through the statement entry only, since these texts use data-modification words. The word
  // that opens each of the first three messages is the token's name, which is why `DELETE` shows
  // up as Delete.
  const Case cases[] = {
      {"DELETE n", "Delete requires a preceding MATCH clause (§13.5)"},
      {"DETACH DELETE n", "Detach requires a preceding MATCH clause (§13.5)"},
      {"NODETACH DELETE n", "NoDetach requires a preceding MATCH clause (§13.5)"},
      {"MATCH (n) DETACH n", "expected Delete, got Name(\"n\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement_error(c.text), c.error) << c.text;
}

TEST(GrammarEntry, OneTrailingSemicolonAndOptionalMatchKeyword) {
  Query q = both_entries("MATCH (n) RETURN n;");
  // The same tree must come from the text without its semicolon and without the leading MATCH, so
  // neither spelling leaves a mark in the query.
  EXPECT_EQ(q, both_entries("(n) RETURN n"));
  ASSERT_EQ(q.matches.size(), 1u);
  EXPECT_EQ(q.matches[0], MatchStatement::simple(node("n")));
  // The next check dereferences the optional, so a missing RETURN has to end the test here.
  ASSERT_TRUE(q.returns.has_value());
  EXPECT_EQ(*q.returns, (std::vector<ReturnItem>{{v("n"), std::nullopt}}));
  EXPECT_FALSE(q.distinct);
  // A query without RETURN is still a query.
  Query bare = both_entries("MATCH (n)");
  // A missing clause is an empty optional, which lets callers tell `no RETURN` from a list and `no
  // LIMIT` from a limit of 0.
  EXPECT_FALSE(bare.returns.has_value());
  EXPECT_FALSE(bare.limit.has_value());
}

TEST(GrammarQuery, MatchChainAndWhere) {
  Query q = both_entries("MATCH (a), (b) WHERE a.x = b.x RETURN a");
  ASSERT_EQ(q.matches.size(), 1u);
  // Patterns separated by commas become one join inside a single match statement, and the WHERE
  // wraps the join, so its condition can refer to both a and b.
  EXPECT_EQ(q.matches[0].pattern,
            PathPattern::filter(PathPattern::join(node("a"), node("b")),
                                bin(BinOp::Eq, attr("a", "x"), attr("b", "x"))));

  Query three = both_entries("MATCH (a) MATCH (b) OPTIONAL MATCH (c) RETURN a");
  // Repeated MATCH keywords keep separate statements in source order, unlike a comma list, which
  // is joined into one. The expected query is built from three patterns, of which only c is
  // optional.
  EXPECT_EQ(three.matches, query_of({node("a"), node("b"), node("c")}, 2).matches);

  // OPTIONAL covers its whole comma list, so the three patterns form one optional statement with
  // joins nested to the left. It does not carry over to the next MATCH, as the check on the second
  // statement shows.
  Query first_optional = both_entries("OPTIONAL MATCH (a), (b), (c) MATCH (d)");
  ASSERT_EQ(first_optional.matches.size(), 2u);
  EXPECT_TRUE(first_optional.matches[0].is_optional());
  EXPECT_EQ(first_optional.matches[0].pattern,
            PathPattern::join(PathPattern::join(node("a"), node("b")), node("c")));
  EXPECT_FALSE(first_optional.matches[1].is_optional());

  // Each WHERE belongs to the MATCH statement it follows.
  Query two = both_entries("MATCH (a) WHERE a.x MATCH (b) WHERE b.y RETURN a");
  ASSERT_EQ(two.matches.size(), 2u);
  EXPECT_EQ(two.matches[0].pattern, PathPattern::filter(node("a"), attr("a", "x")));
  EXPECT_EQ(two.matches[1].pattern, PathPattern::filter(node("b"), attr("b", "y")));
}

// GROUP BY is accepted on either side of RETURN and both orders must give equal trees, so later
// stages can't tell them apart. Writing it in both places is rejected in the table of failures
// above.
TEST(GrammarQuery, GroupByEitherPosition) {
  Query before = both_entries("MATCH (n) GROUP BY n.k RETURN n.k, count(*)");
  Query after = both_entries("MATCH (n) RETURN n.k, count(*) GROUP BY n.k");
  ASSERT_TRUE(before.group_by.has_value());
  EXPECT_EQ(*before.group_by, std::vector<Expr>{attr("n", "k")});
  EXPECT_EQ(before, after);
  Query two = both_entries("MATCH (n) RETURN n.a, n.b GROUP BY n.a, n.b");
  EXPECT_EQ(two.group_by->size(), 2u);
  // Without the clause the optional is empty, rather than holding an empty list of keys.
  EXPECT_FALSE(both_entries("MATCH (n) RETURN n").group_by.has_value());
}

TEST(GrammarQuery, ReturnItems) {
  // The alias is read after the complete expression, so `t` names all of `a AND b OR c` and not
  // just `c`. AND binds tighter than OR, which puts the AND on the left below the OR.
  Query q = both_entries("MATCH (n) RETURN DISTINCT n.x AS x, n.y, a AND b OR c AS t");
  EXPECT_TRUE(q.distinct);
  ASSERT_EQ(q.returns->size(), 3u);
  EXPECT_EQ((*q.returns)[0], (ReturnItem{attr("n", "x"), "x"}));
  EXPECT_EQ((*q.returns)[1], (ReturnItem{attr("n", "y"), std::nullopt}));
  EXPECT_EQ((*q.returns)[2].expr,
            bin(BinOp::Or, bin(BinOp::And, v("a"), v("b")), v("c")));
  EXPECT_EQ((*q.returns)[2].alias, "t");
  // IN stops a RETURN item; parentheses make it an expression.
  EXPECT_EQ(query_error("MATCH (n) RETURN n.x IN [1]"), "unexpected token In at position 8");
  // Inside parentheses the full expression grammar applies again. The comparison uses the text
  // form, which prints `in` in lower case and brings its own parentheses.
  Query in = both_entries("MATCH (n) RETURN (n.x IN [1, 2]) AS m");
  EXPECT_EQ(to_string((*in.returns)[0].expr), "(n.x in [1, 2])");
  // A trailing comma promises another item, so the error comes from the expression parser at the
  // end of input.
  EXPECT_EQ(query_error("MATCH (n) RETURN n,"), "expected expression, got Eof");
}

TEST(GrammarQuery, OrderByResolution) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;  // text forms of the keys
  };
  // `#i` is the RETURN column with index i, counted from 0. An alias wins over a pattern variable
  // of the same name, the first of two equal aliases wins, and an unknown name stays an
  // expression. An alias is also found below field access or CAST. A plain `n.k` becomes a column
  // when RETURN has an aggregate, but stays `n.k` without one. Aggregates match by meaning:
  // ARRAY_AGG finds COLLECT_LIST, while DISTINCT keeps two counts apart.
  const Case cases[] = {
      {"MATCH (n) RETURN n.x AS x ORDER BY x DESC NULLS LAST", {"#0"}},
      {"MATCH (x) RETURN x.x AS x ORDER BY x", {"#0"}},
      {"MATCH (n) RETURN n.r AS r ORDER BY r.a.b", {"#0.a.b"}},
      {"MATCH (n) RETURN n.v AS v ORDER BY CAST(v AS INT)", {"CAST(#0 AS int)"}},
      {"MATCH (n) RETURN n.v AS v, n.w AS v ORDER BY CAST(v AS FLOAT)", {"CAST(#0 AS float)"}},
      {"MATCH (n) RETURN n.v AS v ORDER BY CAST(w AS INT)", {"CAST(w AS int)"}},
      {"MATCH (n) RETURN n.k, count(*) ORDER BY count(*)", {"#1"}},
      {"MATCH (n) RETURN n.k, count(*) ORDER BY n.k", {"#0"}},
      {"MATCH (n) RETURN n.k, count(*) ORDER BY n.z", {"n.z"}},
      {"MATCH (n) RETURN n.k ORDER BY n.k", {"n.k"}},
      {"MATCH (n) ORDER BY n.x LIMIT 3", {"n.x"}},
      {"MATCH (n) ORDER BY x, count(*)", {"x", "COUNT(*)"}},
      {"MATCH (n) RETURN sum(n.x) AS s, COLLECT_LIST(n.y) ORDER BY ARRAY_AGG(n.y), s",
       {"#1", "#0"}},
      {"MATCH (n) RETURN count(DISTINCT n.x), count(n.x) ORDER BY count(n.x)", {"#1"}},
      {"MATCH (n) RETURN n.a AS a, n.a AS a ORDER BY a", {"#0"}},
  };
  for (const auto& c : cases) {
    Query q = both_entries(c.text);
    std::vector<std::string> keys;
    // Comparing text forms keeps the table short. The checks on the cast and field keys further
    // down compare the key objects, since text alone does not prove which kind of key was built.
    for (const SortSpec& s : order_of(q)) keys.push_back(to_string(s.key));
    EXPECT_EQ(keys, c.keys) << c.text;
  }

  // Covers every direction spelling together with the null order. A missing direction is stored as
  // ascending, but a missing NULLS clause stays empty, so a later stage can still see that nothing
  // was asked for.
  Query q = both_entries("MATCH (n) RETURN n.x AS x ORDER BY x DESC NULLS LAST, n.y, n.z ASC "
                         "NULLS FIRST, n.w DESCENDING, n.u ASCENDING");
  // Refers into q, which therefore has to stay alive and unchanged for the checks below.
  const auto& specs = order_of(q);
  ASSERT_EQ(specs.size(), 5u);
  EXPECT_EQ(specs[0], (SortSpec{SortKey::column(0), SortDir::Desc, NullsOrder::Last}));
  EXPECT_EQ(specs[1], (SortSpec{SortKey::expr(attr("n", "y")), SortDir::Asc, std::nullopt}));
  EXPECT_EQ(specs[2], (SortSpec{SortKey::expr(attr("n", "z")), SortDir::Asc, NullsOrder::First}));
  EXPECT_EQ(specs[3].dir, SortDir::Desc);
  EXPECT_EQ(specs[4].dir, SortDir::Asc);

  Query cast = both_entries("MATCH (n) RETURN n.v AS v ORDER BY CAST(v AS INT)");
  // Has to be a column key with a cast, not a general expression that happens to print as `CAST(#0
  // AS int)`.
  EXPECT_EQ(order_of(cast)[0].key, SortKey::column_cast(0, torvel::typing::SimpleType::z()));
  Query field = both_entries("MATCH (n) RETURN n.r AS r ORDER BY r.a.b");
  EXPECT_EQ(order_of(field)[0].key, SortKey::column_field(0, {"a", "b"}));
}

TEST(GrammarQuery, LimitRange) {
  // The largest u32 value is still accepted; one more is an error in the table of failures. Zero
  // is a valid limit as well and is kept as 0, not treated as a missing one.
  EXPECT_EQ(both_entries("MATCH (n) RETURN n LIMIT 4294967295").limit, 4294967295u);
  EXPECT_EQ(both_entries("MATCH (n) RETURN n LIMIT 0").limit, 0u);
}

TEST(GrammarQuery, Nearest) {
  Query q = both_entries("MATCH (n) NEAREST 5 n.emb TO [1, 2] RETURN n");
  ASSERT_TRUE(q.nearest.has_value());
  EXPECT_EQ(q.nearest->k, 5u);
  // Without ROWS the count k applies per distinct variable; the word ROWS right after the count
  // switches the mode, as the next query shows.
  EXPECT_EQ(q.nearest->mode, KMode::DistinctVar);
  EXPECT_EQ(q.nearest->var, "n");
  EXPECT_EQ(q.nearest->attr, "emb");
  EXPECT_EQ(to_string(q.nearest->query), "[1, 2]");
  EXPECT_EQ(q.nearest->dist_var, std::nullopt);

  Query rows = both_entries("MATCH (n) NEAREST 5 ROWS n.emb TO [1, 2] AS d RETURN n, d");
  EXPECT_EQ(rows.nearest->mode, KMode::Rows);
  EXPECT_EQ(rows.nearest->dist_var, "d");
  // These clause words are accepted in mixed or lower case and must give the same tree as the
  // upper-case text.
  EXPECT_EQ(both_entries("MATCH (n) Nearest 5 rows n.emb to [1, 2] as d RETURN n, d"), rows);
  // The query vector stops in front of AS.
  Query expr = both_entries("MATCH (n), (m) NEAREST 2 n.emb TO VECTOR(m, 'emb') AS d");
  // AS can also continue an expression, as in `x AS FLOAT`. Here the query vector must be the bare
  // call, with `AS d` left over to name the distance.
  const auto* call = expr.nearest->query.get_if<Expr::Call>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "VECTOR");

  struct Case {
    const char* text;
    const char* error;
  };
  // Each case breaks the clause one step later or in another way: count, variable, dot, attribute,
  // TO and the name after AS. The count has the same u32 range as LIMIT, and the attribute must be
  // a name, so the string in `n.'e'` is refused.
  const Case cases[] = {
      {"MATCH (n) NEAREST 5 n emb TO [1,2]", "NEAREST expects `n.<vector attribute>`"},
      {"MATCH (n) NEAREST 5 n.emb [1,2]", "NEAREST n.emb must be followed by TO <query vector>"},
      {"MATCH (n) NEAREST n.emb TO [1]",
       "NEAREST requires a non-negative integer count: expected number, got Name(\"n\")"},
      {"MATCH (n) NEAREST 4294967296 n.emb TO [1]",
       "NEAREST 4294967296 exceeds the supported u32 range"},
      {"MATCH (n) NEAREST 3 ROWS 4 TO [1]",
       "NEAREST expects a pattern variable after the count, got Number(4)"},
      {"MATCH (n) NEAREST 3 n.'e' TO [1]",
       "NEAREST expects a vector attribute name after `n.`, got StringLit(\"e\")"},
      {"MATCH (n) NEAREST 3 n.e TO [1] AS 7",
       "NEAREST ... AS expects a variable name for the distance, got Number(7)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_error(c.text), c.error) << c.text;
    EXPECT_EQ(statement_error(c.text), c.error) << c.text;
  }
}

// The query compiler parses a query's text a second time with parse_query: both entry points
// must give the same tree for every query.
TEST(GrammarEntry, BothEntryPointsAgree) {
  const char* corpus[] = {
      "MATCH (a:Person {name: 'x'})-[e:KNOWS]->(b) WHERE e.since > 2000 RETURN a.name AS n, b",
      "OPTIONAL MATCH (a)-[e]-(b) RETURN count(DISTINCT b) AS c ORDER BY c DESC LIMIT 10",
      "MATCH p = ANY SHORTEST (a)-[e]->+(b) RETURN p",
      "MATCH (n) NEAREST 3 n.v TO [0.5, 1.5] AS d RETURN n, d ORDER BY d",
      "MATCH (n) WHERE EXISTS { (n)-->(m) } AND NOT EXISTS { MATCH (n)<--(k) } RETURN n",
      "MATCH (n) RETURN VALUE { MATCH (n)-->(m) RETURN count(*) } AS deg",
      "MATCH (n) GROUP BY n.k RETURN n.k, avg(n.x) ORDER BY avg(n.x)",
      "(n) RETURN n",
      "MATCH (n) RETURN n;",
  };
  // The returned tree is dropped: the loop makes no assertion of its own and relies on
  // both_entries to report a difference.
  for (const char* text : corpus) both_entries(text);
}
