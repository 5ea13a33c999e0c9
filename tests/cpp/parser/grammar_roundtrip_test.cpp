// Text forms read back: wherever the text form of a parsed expression or pattern is
// source-like, parsing it again gives an equal tree. (String constants print in double quotes
// and descriptors with a label or property type print their type, so neither reads back.)
#include <gtest/gtest.h>

#include "parser/grammar_helpers.h"

using namespace torvel::syntax;
using namespace torvel::parser::testing;
using torvel::parser::parse_query;

TEST(GrammarRoundTrip, Expressions) {
  // The entries are chosen for spots where printing could lose structure: operator precedence,
  // nested negation, postfix tests and nested lists. `- - 5` needs its space because two adjacent
  // dashes begin a comment.
  const char* corpus[] = {
      "a OR b AND c",
      "(a + b) * c - d / e",
      "-x",
      "- - 5",
      "NOT x = y",
      "NOT NOT x",
      "x IS NULL IS NOT NULL",
      "a < b <= c > d >= e = f <> g",
      "x IS INT",
      "x IS NOT FLOAT",
      "x AS FLOAT",
      "x IN [1, 2, 3]",
      "x IS [INT]",
      "x IS [[STRING]]",
      "[1, [2.5, NULL], {a: 1, b: true}]",
      "[-5, -1.5]",
      "[]",
      "{}",
      "RECORD {a: x, b: 1, a: y}",
      "a.b.c.d",
      "CAST(x AS INT)",
      "CAST(x + 1 AS FLOAT)",
      "MOD(a, b + 1)",
      "COALESCE(a, b, 1)",
      "CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END",
      "CASE WHEN a THEN 1 END",
      "[x IN xs WHERE x > 1 | x * 2]",
      "[x IN xs | x.a]",
      "COUNT(*)",
      "count(DISTINCT x) + sum(x) * avg(x)",
      "min(x) < max(x)",
      "collect_list(DISTINCT x.y)",
      "sqrt(x) + ceiling(y) + power(a, b)",
      "date() = date(s)",
      "nodes(p)",
      "vector(n, a)",
      "floor(x / 2)",
      "DURATION({days: 1, hours: 2})",
      "EXISTS { (a)-[e]->(b) }",
      "NOT EXISTS { MATCH (a) OPTIONAL MATCH (a)<--(b) MATCH (c) }",
      "EXISTS { (a)-[e]->{1,3}(b) }",
      "true AND false OR NULL",
  };
  // Compares trees, not texts, so the printed form may differ from the source in letter case or
  // parentheses as long as it parses to an equal tree. The two fatal checks guard the dereferences
  // and end the whole test, while an unequal tree is only recorded and the loop goes on.
  for (const char* text : corpus) {
    auto e = parse_expr(text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error();
    std::string printed = to_string(*e);
    auto again = parse_expr(printed);
    ASSERT_TRUE(again.has_value()) << text << " printed as " << printed << ": " << again.error();
    EXPECT_EQ(*again, *e) << text << " printed as " << printed;
  }
}

TEST(GrammarRoundTrip, Patterns) {
  // Each text follows the word MATCH, since comma lists and a trailing WHERE belong to the clause
  // and not to a single path pattern. Pairs such as `(a)-->(b) | (c)` and `((a) | (b))-->(c)`
  // check that the printer keeps parentheses where the grouping needs them.
  const char* corpus[] = {
      "()",
      "(a)",
      "(a)-[e]->(b)",
      "(a)<-[e]-(b)",
      "(a)~[e]~(b)",
      "(a)-[e]-(b)",
      "(a)-->(b)<--(c)",
      "(a)->(b)",
      "(a)-[]->(b)",
      "(a)-[e]->{1,3}(b)",
      "(a)-[e]->{2}(b)",
      "(a)-[e]->*(b)",
      "(a)-[e]->+(b)",
      "(a)-[e]->?(b)",
      "((a)-[e]->(b)){2,}",
      "((a)-[e]->(b) WHERE e.w > 0){1,}",
      "(a) | (b) | (c)",
      "(a)-->(b) | (c)",
      "((a) | (b))-->(c)",
      "p = (a)-->(b)",
      "p = ANY SHORTEST (a)-[e]->+(b)",
      "TRAIL (a)-->(b)",
      "ANY 2 ACYCLIC (a)",
      "ANY (a)",
      "SHORTEST 3 SIMPLE PATHS (a)-->*(b)",
      "SHORTEST 2 GROUPS (a)",
      "ALL SHORTEST (a)",
      "(a), (b)-->(c)",
      "(a)-->(b) WHERE a.x = b.x",
      "(a), (b) WHERE a.x",
  };
  for (const char* text : corpus) {
    auto q = parse_query(std::string("MATCH ") + text);
    ASSERT_TRUE(q.has_value()) << text << ": " << q.error();
    // Refers into q, which lives to the end of the loop body. The at() call throws on an empty
    // match list instead of reading past its end.
    const PathPattern& p = q->matches.at(0).pattern;
    std::string printed = to_string(p);
    auto again = parse_query("MATCH " + printed);
    ASSERT_TRUE(again.has_value()) << text << " printed as " << printed << ": " << again.error();
    EXPECT_EQ(again->matches.at(0).pattern, p) << text << " printed as " << printed;
  }
}
