#include "elaborate/hoist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elaborate/compiler_helpers.h"

namespace torvel::elaborate {
namespace {

using compiler_testing::expr;
using compiler_testing::match_texts;
using compiler_testing::parsed;
using syntax::PathPattern;
using syntax::Query;
namespace b = syntax::build;

Query hoisted(std::string_view text) { return hoist_query(parsed(text)); }

// Hoisting a query gives the MATCH statements of another query, written where the conditions
// belong (which hoisting leaves unchanged).
TEST(Hoisting, PlacesConditionsWhereTheirNamesAreBound) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (a)-[e]->(b) WHERE a.x = 1", "MATCH (a)-[e]->(b) WHERE a.x = 1"},
      {"MATCH (a WHERE a.x = b.y)-[]->(b)", "MATCH (a)-[]->(b) WHERE a.x = b.y"},
      {"MATCH (a WHERE a.x = 1)-[]->(b)", "MATCH (a WHERE a.x = 1)-[]->(b)"},
      {"MATCH (a)-[]->(b WHERE b.x = a.x)-[]->(c)", "MATCH ((a)-[]->(b) WHERE b.x = a.x)-[]->(c)"},
      {"MATCH (a) MATCH (b) WHERE a.x = b.x", "MATCH (a), (b) WHERE a.x = b.x"},
      // Conditions without names stay where they were written.
      {"MATCH (a WHERE 1 = 1)-[]->(b)", "MATCH (a WHERE 1 = 1)-[]->(b)"},
      // OPTIONAL never merges, nor is merged into.
      {"MATCH (a) OPTIONAL MATCH (b) MATCH (c) WHERE c.x = a.x",
       "MATCH (a) OPTIONAL MATCH (b) MATCH (c) WHERE c.x = a.x"},
      {"MATCH (a) OPTIONAL MATCH (b) WHERE b.x = a.x",
       "MATCH (a) OPTIONAL MATCH (b) WHERE b.x = a.x"},
      // A path-search prefix on either side blocks merging.
      {"MATCH ANY SHORTEST (a)-[]->*(b) MATCH (c) WHERE c.x = a.x",
       "MATCH ANY SHORTEST (a)-[]->*(b) MATCH (c) WHERE c.x = a.x"},
      {"MATCH (a) MATCH ANY SHORTEST (c)-[]->*(d) WHERE d.x = a.x",
       "MATCH (a) MATCH ANY SHORTEST (c)-[]->*(d) WHERE d.x = a.x"},
      // Union branches and quantified parts keep their conditions.
      {"MATCH (a)-[]->((b WHERE b.x = a.x) | (c))", "MATCH (a)-[]->((b WHERE b.x = a.x) | (c))"},
      {"MATCH (a)-[]->((b WHERE b.x = a.x)-[]->(c)){1,2}",
       "MATCH (a)-[]->((b)-[]->(c) WHERE b.x = a.x){1,2}"},
      // A condition on a path name lands around the named path.
      {"MATCH p = (a WHERE path_length(p) > 1)-[]->(b)",
       "MATCH p = (a)-[]->(b) WHERE path_length(p) > 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_texts(hoisted(c.query)), match_texts(parsed(c.expected))) << c.query;
  }
}

TEST(Hoisting, MergesPrecedingStatementsToTheRight) {
  Query q = hoisted("MATCH (a) MATCH (b) MATCH (c) WHERE c.x = a.x");
  ASSERT_EQ(q.matches.size(), 1u);
  EXPECT_FALSE(q.matches[0].is_optional());
  EXPECT_EQ(q.matches[0].pattern,
            PathPattern::filter(PathPattern::join(b::node("a"),
                                                  PathPattern::join(b::node("b"), b::node("c"))),
                                expr("c.x = a.x")));

  // A name bound nowhere merges everything within reach and sits on top.
  Query unbound = hoisted("MATCH (a) MATCH (b) WHERE b.x = zz.y");
  ASSERT_EQ(unbound.matches.size(), 1u);
  EXPECT_EQ(unbound.matches[0].pattern,
            PathPattern::filter(PathPattern::join(b::node("a"), b::node("b")),
                                expr("b.x = zz.y")));
}

// A subquery correlates by name: it must be evaluated where the names it shares with the query
// are bound, not where it happens to be written.
TEST(Hoisting, SubqueriesWaitForTheNamesTheyShare) {
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"MATCH (a WHERE EXISTS { MATCH (a)-[]->(b) })-[]->(b)",
       "MATCH (a)-[]->(b) WHERE EXISTS { MATCH (a)-[]->(b) }"},
      {"MATCH (a WHERE NOT EXISTS { MATCH (x) WHERE x.k = b.k })-[]->(b)",
       "MATCH (a)-[]->(b) WHERE NOT EXISTS { MATCH (x) WHERE x.k = b.k }"},
      {"MATCH (a)-[]->(b WHERE VALUE { MATCH (x) WHERE x.k = a.k RETURN count(*) } > 0)",
       "MATCH (a)-[]->(b) WHERE VALUE { MATCH (x) WHERE x.k = a.k RETURN count(*) } > 0"},
      // Nested subqueries count too.
      {"MATCH (a WHERE EXISTS { MATCH (x) WHERE EXISTS { MATCH (x)-[]->(b) } })-[]->(b)",
       "MATCH (a)-[]->(b) WHERE EXISTS { MATCH (x) WHERE EXISTS { MATCH (x)-[]->(b) } }"},
      // A name of an earlier statement merges the statements.
      {"MATCH (b) MATCH (a WHERE EXISTS { MATCH (a)-[]->(b) })",
       "MATCH (b), (a) WHERE EXISTS { MATCH (a)-[]->(b) }"},
      // Names that only the subquery binds, or that a later statement binds, do not move it.
      {"MATCH (a WHERE EXISTS { MATCH (z)-[]->(y) })-[]->(b)",
       "MATCH (a WHERE EXISTS { MATCH (z)-[]->(y) })-[]->(b)"},
      {"MATCH (a WHERE EXISTS { MATCH (a)-[]->(c) }) MATCH (c)",
       "MATCH (a WHERE EXISTS { MATCH (a)-[]->(c) }) MATCH (c)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_texts(hoisted(c.query)), match_texts(parsed(c.expected))) << c.query;
  }
}

TEST(Hoisting, ReferencedNames) {
  NameSet scope{"a", "b"};
  const NameSet direct = referenced(expr("a.x + c.y"), scope);
  EXPECT_EQ(direct, (NameSet{"a", "c"}));
  // Inside a subquery only the scope's names count.
  const NameSet sub = referenced(expr("EXISTS { MATCH (a)-[]->(z) WHERE z.k = c.k }"), scope);
  EXPECT_EQ(sub, (NameSet{"a"}));
  const NameSet none = referenced(expr("EXISTS { MATCH (a)-[]->(z) }"), NameSet{});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace torvel::elaborate
