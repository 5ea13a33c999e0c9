#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "compile.h"
#include "runtime/engine_fixture.h"

namespace torvel::runtime {
namespace {

using testing::EngineFixture;

// Every ordered pair of n nodes joined by an edge: a graph whose walks and trails explode.
std::string complete_graph(int n) {
  std::string doc = R"({"nodes": [)";
  for (int i = 0; i < n; ++i) {
    doc += (i ? ", " : "") + std::string(R"({"id": "n)") + std::to_string(i) + R"(", "labels": [], "props": {}})";
  }
  doc += R"(], "edges": [)";
  bool first = true;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      doc += (first ? "" : ", ") + std::string(R"({"id": "e)") + std::to_string(i) + "_" + std::to_string(j) +
             R"(", "labels": [], "endpoints": ["n)" + std::to_string(i) + R"(", "n)" + std::to_string(j) +
             R"("], "directionality": "->", "props": {}})";
      first = false;
    }
  }
  return doc + "]}";
}

TEST(QuantifiedPaths, UnboundedRepetitionNeedsAFiniteMakingPrefix) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"MATCH (a)-[]->+(b) RETURN a", false},
      {"MATCH (a)-[]->*(b) RETURN a", false},
      {"MATCH (a)-[]->{2,}(b) RETURN a", false},
      {"MATCH TRAIL (a)-[]->+(b) RETURN a", true},
      {"MATCH ANY SHORTEST (a)-[]->+(b) RETURN a", true},
      {"MATCH SHORTEST 2 GROUPS (a)-[]->*(b) RETURN a", true},
      {"MATCH (a)-[]->{1,5}(b) RETURN a", true},
  };
  for (const auto& [query, accepted] : cases) {
    auto r = compile_query_with_diagnostics_with(query, typing::Schema::star());
    EXPECT_EQ(r.has_value(), accepted) << query;
    if (!r) {
      EXPECT_EQ(r.error().message().rfind("Type error: ", 0), 0u) << query << ": " << r.error().message();
    }
  }
}

// The searches that can run long poll the budget and return what they found when it expires.
TEST(QuantifiedPaths, ExpiredBudgetEndsLongSearches) {
  EngineFixture f(complete_graph(7));
  const std::vector<std::string> queries = {
      "MATCH ((a)-[]->(b)){1,5}",
      "MATCH TRAIL (a)-[]->+(b)",
  };
  for (const std::string& q : queries) {
    Runtime rt(f.store());
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    rt.budget().set_cancel_flag(cancel);
    const QueryOutput out = rt.run_query(f.compile(q), 0);
    EXPECT_GT(out.rows.size(), 0u) << q;
    EXPECT_LT(out.rows.size(), 60000u) << q;
  }
  // Without the flag, the bounded one is complete: 42 one-edge laps, each continued 6 ways.
  EXPECT_EQ(f.run("MATCH ((a)-[]->(b)){1,5}").rows.size(), 42u * (1 + 6 + 36 + 216 + 1296));
}

}  // namespace
}  // namespace torvel::runtime
