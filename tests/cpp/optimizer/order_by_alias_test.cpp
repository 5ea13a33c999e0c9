/*
 * Checks the pass that replaces sort keys naming an output column by the property that column
 * returns. It changes all such keys or none, and leaves queries with aggregates or grouping alone.
 * Keys are compared as text, where \"#0\" stands for the first output column.
 */
#include "optimizer/order_by_alias.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elaborate/compiler_helpers.h"

namespace torvel::optimizer::order_by_alias {
namespace {

using compiler_testing::parsed;

// Parses the query, runs the pass and prints the keys in sort order, marking only descending ones.
// Without an ORDER BY the list is empty.
std::vector<std::string> keys_after(std::string_view text) {
  syntax::Query q = parsed(text);
  optimize(q);
  std::vector<std::string> out;
  if (q.order_by) {
    for (const auto& s : *q.order_by) {
      out.push_back(syntax::to_string(s.key) + (s.dir == syntax::SortDir::Desc ? " DESC" : ""));
    }
  }
  return out;
}

TEST(OrderByAlias, RewritesAllKeysOrNone) {
  struct Case {
    const char* query;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN n.name AS nm ORDER BY nm DESC", {"n.name DESC"}},
      {"MATCH (n) RETURN n.name AS nm, n.age AS a ORDER BY a, nm", {"n.age", "n.name"}},
      // Aggregates or grouping: nothing changes.
      {"MATCH (n) RETURN n.name AS nm, count(*) AS c ORDER BY nm", {"#0"}},
      {"MATCH (n) RETURN n.name AS nm GROUP BY n.name ORDER BY nm", {"#0"}},
      // One key that is not a property reference stops the pass.
      {"MATCH (n) RETURN n AS x, n.name AS nm ORDER BY nm, x", {"#1", "#0"}},
      {"MATCH (n) RETURN n.name AS nm, n.age AS a ORDER BY CAST(nm AS INTEGER), a",
       {"CAST(#0 AS int)", "#1"}},
      {"MATCH (n) RETURN n.name AS nm ORDER BY n.age", {"n.age"}},
      {"MATCH (n) ORDER BY n.age", {"n.age"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_after(c.query), c.keys) << c.query;
}

TEST(OrderByAlias, ColumnOutOfRangeStops) {
  syntax::Query q = parsed("MATCH (n) RETURN n.name AS nm ORDER BY nm");
  // Column 5 does not exist in a query returning one column. The first key could be rewritten by
  // itself, so equality with the copy shows that no partial change is left behind.
  q.order_by->push_back({syntax::SortKey::column(5), syntax::SortDir::Asc, std::nullopt});
  const syntax::Query before = q;
  optimize(q);
  EXPECT_EQ(q, before);
}

}  // namespace
}  // namespace torvel::optimizer::order_by_alias
