#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compile.h"
#include "util/error.h"
#include "runtime/engine_fixture.h"
#include "typing/variable_type.h"

namespace torvel::runtime {
namespace {

using testing::EngineFixture;

// Node 0 "ann" and 1 "bob" are Persons, 2 "rex" is a Dog; ann KNOWS bob, ann KNOWS rex,
// rex KNOWS bob.
constexpr const char* kGraph = R"({
  "nodes": [
    {"id": "ann", "labels": ["Person"], "props": {"name": "ann"}},
    {"id": "bob", "labels": ["Person"], "props": {"name": "bob"}},
    {"id": "rex", "labels": ["Dog"], "props": {"name": "rex"}}
  ],
  "edges": [
    {"id": "k1", "labels": ["KNOWS"], "endpoints": ["ann", "bob"], "directionality": "->", "props": {}},
    {"id": "k2", "labels": ["KNOWS"], "endpoints": ["ann", "rex"], "directionality": "->", "props": {}},
    {"id": "k3", "labels": ["KNOWS"], "endpoints": ["rex", "bob"], "directionality": "->", "props": {}}
  ]
})";

syntax::PathPattern pattern_of(const std::string& match) {
  auto q = compile_query_with_diagnostics_with("MATCH " + match + " RETURN 1 AS one", typing::Schema::star());
  if (!q) throw util::FatalError("test query: " + q.error().message());
  return q->query.matches.at(0).pattern;
}

// The target node of each row's path, sorted; "declined" when the join did not answer.
std::vector<std::string> ends(const std::optional<IntermediateResult>& rows) {
  if (!rows) return {"declined"};
  std::vector<std::string> out;
  for (const ResultRow& r : *rows) out.push_back(std::to_string(r.last_element().id));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PinnedRun, PinsKeepEveryTest) {
  EngineFixture f(kGraph);
  struct Case {
    std::string pattern;
    std::vector<std::pair<std::string, NodeId>> pins;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"(a:Person)-[:KNOWS]->(b)", {{"a", 0}}, {"1", "2"}},
      // rex is no Person: the pin fails the label test before any search.
      {"(a:Person)-[:KNOWS]->(b)", {{"a", 2}}, {}},
      {"(a:Person)-[:KNOWS]->(b:Person)", {{"a", 0}}, {"1"}},
      // Both ends pinned: the edge must still exist, and the end's tests still hold.
      {"(a)-[:KNOWS]->(b:Person)", {{"a", 0}, {"b", 1}}, {"1"}},
      {"(a)-[:KNOWS]->(b:Person)", {{"a", 0}, {"b", 2}}, {}},
      {"(a)-[:KNOWS]->(b)", {{"a", 1}, {"b", 0}}, {}},
      // Two pins of one variable that disagree: no rows; that agree: as one pin.
      {"(a)-[:KNOWS]->(b)", {{"a", 0}, {"a", 2}}, {}},
      {"(a)-[:KNOWS]->(b)", {{"a", 2}, {"a", 2}}, {"1"}},
      // A pin naming no variable of the pattern is ignored.
      {"(a)-[:KNOWS]->(b)", {{"zed", 2}}, {"1", "1", "2"}},
      // A WHERE wrapper is applied to the pinned rows.
      {"((a)-[:KNOWS]->(b) WHERE b.name = 'bob')", {{"a", 0}}, {"1"}},
      // Any-direction edges are left to the other roads.
      {"(a)-[:KNOWS]-(b)", {{"a", 0}}, {"declined"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Runtime rt(f.store());
    const syntax::PathPattern p = pattern_of(c.pattern);
    rt.vars().add_pattern(p);
    EXPECT_EQ(ends(rt.pinned_run_multi(p, rt.triple_index(), c.pins, 0)), c.want);
  }
}

TEST(PinnedRun, OneVariableAndLimit) {
  EngineFixture f(kGraph);
  Runtime rt(f.store());
  const syntax::PathPattern p = pattern_of("(a)-[:KNOWS]->(b)");
  rt.vars().add_pattern(p);
  EXPECT_EQ(ends(rt.pinned_run(p, rt.triple_index(), "b", 1)), (std::vector<std::string>{"1", "1"}));
  const std::vector<std::pair<std::string, NodeId>> pins = {{"b", 1}};
  EXPECT_EQ(rt.pinned_run_multi(p, rt.triple_index(), pins, 1)->size(), 1u);
}

// Paths read in the order of the pattern, whichever way the edges point; a comma join gives
// one path per part.
TEST(TriejoinRows, PathsFollowThePattern) {
  EngineFixture f(kGraph);
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"(x:Person)<-[e]-(y)", {"n1 e0 n0", "n1 e2 n2"}},
      {"(x)-[e]->(y:Person)<-[f]-(z:Dog)", {"n0 e0 n1 e2 n2", "n2 e2 n1 e2 n2"}},
      {"(x:Dog)-[e]->(y), (y)<-[f]-(z:Dog)", {"n2 e2 n1 | n1 e2 n2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Runtime rt(f.store());
    std::vector<std::string> got;
    for (const ResultRow& r : rt.run(pattern_of(c.pattern))) {
      std::string line;
      for (std::size_t i = 0; i < r.path_count(); ++i) {
        if (i > 0) line += " |";
        for (const Binding& b : r.path(i)) line += std::string(line.empty() ? "" : " ") + (b.is_node() ? "n" : "e") + std::to_string(b.id);
      }
      got.push_back(line);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// A runtime over a store with pending edge changes builds its index from the store as it is:
// an edge added since open is joined, a deleted one is not.
TEST(PinnedRun, PendingEdgeChangesAreJoined) {
  EngineFixture f(kGraph);
  f.store().insert_edge(1, 2, true, model::LabelSet{"KNOWS"}, {});
  f.store().delete_edge(0);
  EXPECT_EQ(f.rows("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.name, b.name, c.name"),
            (std::vector<std::string>{"\"ann\", \"rex\", \"bob\"", "\"bob\", \"rex\", \"bob\"",
                                      "\"rex\", \"bob\", \"rex\""}));
}

}  // namespace
}  // namespace torvel::runtime
