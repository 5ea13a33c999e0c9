#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
  EngineFixture f(complete_graph(6));
  // 30 one-edge laps, each continued 5 ways, over five levels.
  constexpr std::size_t kComplete = 30 * (1 + 5 + 25 + 125 + 625);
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
    EXPECT_LT(out.rows.size(), kComplete) << q;
  }
  EXPECT_EQ(f.run("MATCH ((a)-[]->(b)){1,5}").rows.size(), kComplete);
}

// The checker refuses laps that can match without an edge, but the searches must not depend on
// it: a lap that adds no edge is a result of its own and never a step, so both searches end.
TEST(QuantifiedPaths, EdgelessLapsNeverExtendAnUnboundedSearch) {
  using syntax::PathPattern;
  using syntax::PathPrefix;
  using syntax::PathSearch;
  EngineFixture f(complete_graph(3));
  const PathPattern lap = PathPattern::union_of(
      PathPattern::concat(PathPattern::concat(PathPattern::node_pattern(std::nullopt),
                                              PathPattern::edge_right(std::nullopt)),
                          PathPattern::node_pattern(std::nullopt)),
      PathPattern::node_pattern(std::nullopt));
  const PathPattern body = PathPattern::repeat(lap, 1, std::nullopt);
  const std::vector<std::pair<PathPrefix, std::size_t>> cases = {
      // 3 single nodes, then the 96 trails of the graph twice: from an edge lap and from a
      // single-node lap followed by edge laps
      {PathPrefix{syntax::PathMode::Trail, PathSearch::all()}, 3 + 2 * 96},
      // the two shortest lengths per (start, end): 3 single nodes, 12 one-edge rows (each edge
      // twice, as above), 24 two-edge rows; nothing longer
      {PathPrefix{syntax::PathMode::Walk, PathSearch::shortest_groups(2)}, 3 + 12 + 24},
  };
  for (const auto& [prefix, expected] : cases) {
    const PathPattern p = PathPattern::selected(prefix, body);
    Runtime rt(f.store());
    rt.vars().add_pattern(p);
    EXPECT_EQ(rt.run_path_pattern(p, 0).size(), expected) << syntax::to_string(prefix);
  }
}

// Paths are rebuilt without recursion: a shortest path of 199,999 edges does not exhaust the
// stack, under ALL SHORTEST and ANY SHORTEST, in both directions of search.
TEST(ShortestPaths, LongChainWithoutRecursion) {
  constexpr std::uint32_t n = 200000;
  std::vector<std::string> names(n);
  std::vector<model::PropertyMap> props(n);
  for (std::uint32_t i = 0; i < n; ++i) names[i] = std::to_string(i);
  props[0].emplace("end", model::Value("first"));
  props[n - 1].emplace("end", model::Value("last"));
  std::vector<std::string> edge_names(n - 1);
  std::vector<NodeId> src(n - 1), tgt(n - 1);
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    edge_names[i] = "e" + std::to_string(i);
    src[i] = i;
    tgt[i] = i + 1;
  }
  auto g = model::MemoryGraphStore::from_raw(std::move(names), std::vector<model::LabelSet>(n, model::LabelSet()),
                                             std::move(props), std::move(edge_names),
                                             std::vector<model::LabelSet>(n - 1, model::LabelSet()),
                                             std::vector<model::PropertyMap>(n - 1), std::move(src), std::move(tgt),
                                             std::vector<bool>(n - 1, true));
  ASSERT_TRUE(g.has_value());
  EngineFixture f(std::move(*g));
  for (const char* q : {"MATCH ALL SHORTEST (a {end: 'first'})-[]->+(b {end: 'last'})",
                        "MATCH ALL SHORTEST (b {end: 'last'})<-[]-+(a {end: 'first'})",
                        "MATCH ANY SHORTEST (a {end: 'first'})-[]->+(b {end: 'last'})"}) {
    const QueryOutput out = f.run(q);
    ASSERT_EQ(out.rows.size(), 1u) << q;
    EXPECT_EQ(out.rows[0].path(0).size(), 2u * n - 1) << q;
  }
}

// Seven nodes, eleven edges: a directed and an undirected self-loop, two parallel edges, an
// undirected edge and a directed cycle through every node. Walks of fifteen edges number millions.
constexpr const char* kCycles = R"({"nodes": [
  {"id": "a", "labels": [], "props": {}}, {"id": "b", "labels": [], "props": {}},
  {"id": "c", "labels": [], "props": {}}, {"id": "d", "labels": [], "props": {}},
  {"id": "e", "labels": [], "props": {}}, {"id": "f", "labels": [], "props": {}},
  {"id": "g", "labels": [], "props": {}}], "edges": [
  {"id": "aa", "labels": [], "endpoints": ["a", "a"], "directionality": "->", "props": {"name": "aa"}},
  {"id": "dd", "labels": [], "endpoints": ["d", "d"], "directionality": "~~", "props": {"name": "dd"}},
  {"id": "ab1", "labels": [], "endpoints": ["a", "b"], "directionality": "->", "props": {"name": "ab1"}},
  {"id": "ab2", "labels": [], "endpoints": ["a", "b"], "directionality": "->", "props": {"name": "ab2"}},
  {"id": "bc", "labels": [], "endpoints": ["b", "c"], "directionality": "->", "props": {"name": "bc"}},
  {"id": "cd", "labels": [], "endpoints": ["c", "d"], "directionality": "->", "props": {"name": "cd"}},
  {"id": "de", "labels": [], "endpoints": ["d", "e"], "directionality": "->", "props": {"name": "de"}},
  {"id": "ef", "labels": [], "endpoints": ["e", "f"], "directionality": "->", "props": {"name": "ef"}},
  {"id": "fg", "labels": [], "endpoints": ["f", "g"], "directionality": "->", "props": {"name": "fg"}},
  {"id": "ga", "labels": [], "endpoints": ["g", "a"], "directionality": "->", "props": {"name": "ga"}},
  {"id": "ce", "labels": [], "endpoints": ["c", "e"], "directionality": "~~", "props": {"name": "ce"}}]})";

// Sets an environment switch for the life of the scope.
class Switch {
 public:
  explicit Switch(const char* name) : name_(name) { setenv(name, "", 1); }
  ~Switch() { unsetenv(name_); }
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

 private:
  const char* name_;
};

// Under a path mode or a selector, a search drops what can grow into no kept row as it grows:
// searches over millions of walks answer at once, and smaller ones give the rows, in order, of
// the search that lists every walk first.
TEST(PrefixedPaths, PruneAsTheyGrow) {
  EngineFixture f(kCycles);
  const std::vector<std::pair<std::string, std::string>> counted = {
      {"MATCH ANY SHORTEST SIMPLE ()-{3,15}() RETURN count(*)", "49"},
      {"MATCH SIMPLE (()-{3,5}()){1,3} RETURN count(*)", "240"},
      {"MATCH ANY SHORTEST (()-{3,5}()){1,3} RETURN count(*)", "49"},
      {"MATCH ALL SHORTEST ()-{3,15}() RETURN count(*)", "202"},
      {"MATCH TRAIL ()-{3,15}() RETURN count(*)", "1422"},
      {"MATCH ANY SHORTEST SIMPLE ()-{8,15}() RETURN count(*)", "0"},
  };
  for (const auto& [query, count] : counted) EXPECT_EQ(f.rows(query), std::vector<std::string>{count}) << query;
  for (const char* query : {
           "MATCH ANY SHORTEST (a)-[e]-{2,4}(b)",
           "MATCH SHORTEST 2 GROUPS ((x)-{1,2}(y)){1,2}",
           "MATCH ANY 2 (a)-[]-(m)-{1,2}(x)-[]-(m)",
           "MATCH SIMPLE ((x)-[e]-(y)){1,4}",
           "MATCH ANY SHORTEST ((a)-[e]-{1,3}(b) WHERE 'ab1' IN [x IN e | x.name])",
           "MATCH ANY SHORTEST (a)-{1,2}(b WHERE VALUE { MATCH (b)-[]-{1,2}(z) RETURN count(*) } > 4)",
       }) {
    const std::vector<std::string> pruned = f.rows(query, false);
    const Switch off("TORVEL_DISABLE_PATH_PRUNING");
    EXPECT_EQ(pruned, f.rows(query, false)) << query;
    EXPECT_FALSE(pruned.empty()) << query;
  }
}

}  // namespace
}  // namespace torvel::runtime
