#include "runtime/ltj/decompose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile.h"
#include "util/error.h"
#include "runtime/ltj/veo.h"
#include "runtime/ltj/ltj_test_util.h"
#include "typing/variable_type.h"

namespace torvel::testing {
namespace {

using runtime::ltj::Decomposition;
using runtime::ltj::EdgeLabelReq;
using runtime::ltj::FilterKind;
using runtime::ltj::VeoEntry;

syntax::PathPattern pattern_of(const std::string& match) {
  auto q = compile_query_with_diagnostics_with("MATCH " + match + " RETURN 1 AS one", typing::Schema::star());
  if (!q) throw util::FatalError("test query: " + q.error().message());
  return q->query.matches.at(0).pattern;
}

std::string term_text(const Term& t, const TripleIndex& index) {
  if (t.is_var()) return std::to_string(t.var_id());
  if (t.constant_value() == runtime::ltj::kNoLabel) return "none";
  return index.labels().at(t.constant_value());
}

// "(s,l,t)..." then "|" filters, then "|" edge requirements, then "|" components.
std::string render(const Decomposition& d, const TripleIndex& index) {
  std::string out;
  for (const auto& t : d.triples) {
    out += "(" + term_text(t.terms[0], index) + "," + term_text(t.terms[1], index) + "," +
           term_text(t.terms[2], index) + ")";
  }
  out += "|";
  for (const FilterKind& f : d.filters) {
    switch (f.kind) {
      case FilterKind::Kind::Label: out += " L" + std::to_string(f.var) + ":" + f.label; break;
      case FilterKind::Kind::Compare: out += " C" + std::to_string(f.var) + "." + f.prop; break;
      case FilterKind::Kind::IdSet: out += " I" + std::to_string(f.var); break;
      case FilterKind::Kind::Element: out += " E" + std::to_string(f.var); break;
    }
  }
  out += " |";
  for (const auto& e : d.edges) {
    out += e.req.kind == EdgeLabelReq::Kind::Free ? " free" : e.req.kind == EdgeLabelReq::Kind::Exact ? " exact" : " check";
    if (e.test != nullptr) out += "+test";
  }
  out += " |";
  for (const auto& c : d.components) {
    out += " " + (c.node ? "n" + std::to_string(*c.node) : std::to_string(c.lo) + "-" + std::to_string(c.hi));
  }
  return out;
}

// Labels R (3 tuples), A (2 tuples), B (1 tuple).
TripleIndex small_index() {
  std::vector<Tuple> tuples = {{{0, 0, 1, 0}}, {{1, 0, 2, 1}}, {{2, 0, 0, 2}}, {{0, 1, 1, 3}}, {{1, 1, 2, 3}},
                               {{0, 2, 2, 3}}};
  return build(std::move(tuples), false, {"R", "A", "B"});
}

TEST(Decompose, PatternsBecomeTriples) {
  const TripleIndex index = small_index();
  struct Case {
    std::string pattern;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"(a)-[:R]->(b)", "(0,R,1)| | exact |"},
      {"(a)<-[:R]-(b)", "(1,R,0)| | exact |"},
      {"(a:P {age: 30})-[]->(b)", "(0,2,1)| L0:P C0.age E0 | free |"},
      // The rarer of two required labels is the constant; the whole expression is checked.
      {"(a)-[:A&B]->(b)", "(0,B,1)| | check+test |"},
      {"(a)-[:X]->(b)", "(0,none,1)| | exact |"},
      // The anonymous middle node is made before the two label variables.
      {"(a)-[]->-[]->(c)", "(0,2,1)(1,4,3)| | free free |"},
      {"(a)-[]->(b), (b)-[]->(c)", "(0,2,1)(1,4,3)| | free free | 0-1 1-2"},
      {"(a:A|B)-[:R]->(b)", "(0,R,1)| E0 | exact |"},
      {"(a:!A)-[:R]->(b)", "(0,R,1)| E0 | exact |"},
      {"(a:A&B)-[:R|A]->(b)", "(0,2,1)| L0:A L0:B | free+test |"},
      {"(a)-[e:R {w: 1}]->(b)", "(0,R,1)| | exact+test |"},
      // A part that is one node pattern bound by another part's triple: a node test.
      {"(a:A), (a)-[]->(b)", "(0,2,1)| L0:A | free | n0 0-1"},
      {"(a)-[:R]->(b), (b:B), (b)-[:A]->(c)", "(0,R,1)(1,A,2)| L1:B | exact exact | 0-1 n1 1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const syntax::PathPattern p = pattern_of(c.pattern);
    std::optional<Decomposition> d = runtime::ltj::decompose(p, index);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(render(*d, index), c.expected);
  }
}

TEST(Decompose, DeclinesWhatItCannotEvaluate) {
  const TripleIndex index = small_index();
  std::string many = "(v0)";
  for (int i = 1; i <= 130; ++i) many += "-[]->(v" + std::to_string(i) + ")";
  for (const std::string& pattern : {
           std::string("(a)"), std::string("(a)-[:R]->{1,3}(b)"), std::string("p = (a)-[]->(b)"),
           std::string("(a)-[e]->(b)-[e]->(c)"), std::string("(c), (a)-[]->(b)"),
           std::string("(_ltj_0)-[]->(b)"), many}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(runtime::ltj::decompose(pattern_of(pattern), index).has_value());
  }
}

TEST(VariableOrder, Weights) {
  std::vector<FilterKind> filters;
  auto add = [&](FilterKind::Kind k, std::uint8_t var, syntax::BinOp op) {
    FilterKind f{k, var, "L", "p", model::Value(std::int64_t{1}), op, nullptr, nullptr};
    filters.push_back(f);
  };
  add(FilterKind::Kind::Compare, 0, syntax::BinOp::Eq);
  add(FilterKind::Kind::Label, 0, syntax::BinOp::Eq);
  add(FilterKind::Kind::IdSet, 1, syntax::BinOp::Eq);
  add(FilterKind::Kind::Compare, 2, syntax::BinOp::Lt);
  add(FilterKind::Kind::Label, 3, syntax::BinOp::Eq);
  add(FilterKind::Kind::Compare, 4, syntax::BinOp::Add);  // not a comparison: no weight
  EXPECT_EQ(runtime::ltj::estimate_var_weights(5, filters, 25), (std::vector<std::uint64_t>{1, 2, 2, 6, 25}));
  EXPECT_EQ(runtime::ltj::estimate_var_weights(5, filters, 1000), (std::vector<std::uint64_t>{1, 2, 100, 250, 1000}));
  EXPECT_EQ(runtime::ltj::estimate_var_weights(2, {}, 0), (std::vector<std::uint64_t>{1, 1}));
}

TEST(VariableOrder, SimpleOrderAndItsChoice) {
  using runtime::ltj::Veo;
  struct Case {
    std::vector<VeoEntry> entries;
    std::vector<int> order;
    bool adaptive;
  };
  const std::vector<Case> cases = {
      // Two deferred variables call for the adaptive order.
      {{{0, 50, true}, {1, 50, true}}, {0, 1}, true},
      // One joined variable and one deferred: static.
      {{{0, 50, false}, {1, 50, true}}, {0, 1}, false},
      // Deferred variables go last, the rest by weight, ties by id; two heavy joined
      // variables call for the adaptive order.
      {{{0, 50, true}, {1, 9, false}, {2, 1, false}, {3, 9, false}}, {2, 1, 3, 0}, true},
      {{{0, 1, false}, {1, 1, true}, {2, 7, false}}, {0, 1, 2}, true},
  };
  for (const Case& c : cases) {
    Veo v = Veo::simple(c.entries);
    std::vector<int> got;
    for (std::size_t i = 0; i < v.size(); ++i) got.push_back(v.var_at(i));
    EXPECT_EQ(got, c.order);
    EXPECT_EQ(Veo::wants_adaptive(c.entries), c.adaptive);
  }
}

// Sizes for the adaptive order: fixed per variable.
struct FixedSizes : runtime::ltj::SizeSource {
  std::vector<std::uint64_t> sizes;
  std::uint64_t min_size(runtime::ltj::VarId v) const override { return sizes[v]; }
};

TEST(VariableOrder, SettledNextLevel) {
  using runtime::ltj::Veo;
  // The static order knows every level.
  const std::vector<VeoEntry> entries = {{0, 5, false}, {1, 3, false}, {2, 50, true}};
  const Veo fixed = Veo::simple(entries);
  EXPECT_EQ(fixed.settled_next(0), std::optional<runtime::ltj::VarId>(1));
  EXPECT_EQ(fixed.settled_next(2), std::optional<runtime::ltj::VarId>(2));
  EXPECT_EQ(fixed.settled_next(3), std::nullopt);
  // The adaptive one only once a single candidate is left, then its deferred variables.
  FixedSizes sizes;
  sizes.sizes = {5, 3, 50};
  Veo v = Veo::adaptive(entries, {{1}, {0}, {}}, sizes);
  EXPECT_EQ(v.settled_next(0), std::nullopt);
  EXPECT_EQ(v.next(0), 1);
  EXPECT_EQ(v.settled_next(1), std::optional<runtime::ltj::VarId>(0));
  EXPECT_EQ(v.settled_next(2), std::nullopt);  // not the next level
  EXPECT_EQ(v.next(1), 0);
  EXPECT_EQ(v.settled_next(2), std::optional<runtime::ltj::VarId>(2));
  EXPECT_EQ(v.next(2), 2);
  EXPECT_EQ(v.settled_next(3), std::nullopt);
  v.done();
  v.done();
  EXPECT_EQ(v.settled_next(1), std::optional<runtime::ltj::VarId>(0));
}

TEST(VariableOrder, WeighedByTheCheapestCompletion) {
  using runtime::ltj::TripleShape;
  using runtime::ltj::Veo;
  // Two persons (3, 4) who know each other, each located in a city (0, 2) of one country (1):
  // 3000 persons in 100 cities, ten to a country, twenty acquaintances each. With the first
  // city and the country bound, the second city has the fewest candidates (10 against 30), but
  // binding it first multiplies everything below by ten; the first city's persons come first.
  const std::vector<VeoEntry> entries = {{0, 90000, false}, {1, 90000, false}, {2, 90000, false},
                                         {3, 90000, false}, {4, 90000, false}};
  const std::vector<std::vector<runtime::ltj::VarId>> neighbours = {{3, 1}, {0, 2}, {4, 1}, {0, 4}, {2, 3}};
  const TripleShape located_1{{3, -1, 0}, {3000, 0, 100}, 3000};
  const TripleShape part_1{{0, -1, 1}, {100, 0, 10}, 100};
  const TripleShape located_2{{4, -1, 2}, {3000, 0, 100}, 3000};
  const TripleShape part_2{{2, -1, 1}, {100, 0, 10}, 100};
  const TripleShape knows{{3, -1, 4}, {3000, 0, 3000}, 60000};
  const std::vector<TripleShape> shapes = {located_1, part_1, located_2, part_2, knows};
  FixedSizes sizes;
  sizes.sizes = {100, 100, 10, 30, 3000};
  struct Case {
    std::vector<TripleShape> shapes;
    int next;
  };
  for (const Case& c : {Case{{}, 2}, Case{shapes, 3}}) {
    Veo v = Veo::adaptive(entries, neighbours, sizes, std::nullopt, c.shapes);
    v.force(0);
    v.force(1);
    EXPECT_EQ(v.next(2), c.next) << c.shapes.size();
    // Undone, the same choice again.
    v.done();
    EXPECT_EQ(v.next(2), c.next);
  }
}

TEST(VariableOrder, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool adaptive;
  };
  const char* before = std::getenv("TORVEL_VEO");
  const std::string saved = before ? before : "";
  for (const Case& c : {Case{"simple", false}, Case{"SIMPLE", false}, Case{"SiMpLe", false}, Case{"simplex", true},
                        Case{"", true}, Case{"adaptive", true}}) {
    setenv("TORVEL_VEO", c.value, 1);
    EXPECT_EQ(runtime::ltj::adaptive_requested(util::Switches::from_env()), c.adaptive) << c.value;
  }
  if (before) {
    setenv("TORVEL_VEO", saved.c_str(), 1);
  } else {
    unsetenv("TORVEL_VEO");
  }
}

}  // namespace
}  // namespace torvel::testing
