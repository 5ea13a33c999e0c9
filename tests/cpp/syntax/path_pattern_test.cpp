/*
 * Pins down the path pattern tree from three sides: the text it renders to, equality and copying,
 * and the analyses computed over it. Patterns are built with the PathPattern factories and the
 * short builders from the build namespace, then compared with literal expectations. Most tests
 * walk a table, so a changed rule shows up as failing rows that identify themselves by name or
 * text. The tests share only a constant and two edge helpers, and they can run in any order.
 */
#include "syntax/path_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "syntax/builders.h"

using namespace torvel::syntax;
using namespace torvel::syntax::build;
using torvel::typing::DescriptorType;
using torvel::typing::LabelType;
using torvel::typing::PropertyType;
using torvel::typing::SimpleType;

namespace {

// Serves both as the value at which a minimum length sticks and as an ordinary repetition bound in
// the saturation rows.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both edge helpers always attach a filler with a variable. The form without a filler needs
// std::nullopt passed to the factory itself, and prints as -- or ~~ instead of -[e: *]-.
PathPattern any_dir(std::string var) { return PathPattern::edge_any_direction(desc(std::move(var))); }
PathPattern undirected(std::string var) { return PathPattern::edge_undirected(desc(std::move(var))); }

}  // namespace

// The mode and the search are printed as one phrase. Walk is spelled out only when the search is
// all(); beside any other search it is dropped, so Walk with any(1) gives just ANY 1. For the
// shortest searches the mode goes between the count and the closing noun, as in SHORTEST 3 SIMPLE
// PATHS.
TEST(PathPrefixText, Forms) {
  struct Case {
    PathMode mode;
    PathSearch search;
    const char* text;
  };
  const Case cases[] = {
      {PathMode::Walk, PathSearch::all(), "WALK"},
      {PathMode::Trail, PathSearch::all(), "TRAIL"},
      {PathMode::Trail, PathSearch::any(2), "ANY 2 TRAIL"},
      {PathMode::Walk, PathSearch::any(1), "ANY 1"},
      {PathMode::Walk, PathSearch::shortest_paths(1), "SHORTEST 1 PATHS"},
      {PathMode::Simple, PathSearch::shortest_paths(3), "SHORTEST 3 SIMPLE PATHS"},
      {PathMode::Acyclic, PathSearch::shortest_groups(1), "SHORTEST 1 ACYCLIC GROUPS"},
      {PathMode::Walk, PathSearch::shortest_groups(2), "SHORTEST 2 GROUPS"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(PathPrefix{c.mode, c.search}), c.text);
  // all() carries no number, so count() is an empty optional there and must be tested before it is
  // used.
  EXPECT_EQ(PathSearch::all().count(), std::nullopt);
  EXPECT_EQ(PathSearch::shortest_groups(4).count(), 4u);
  // Both searches hold the count 1, so equality has to look at the kind of search as well as the
  // number.
  EXPECT_NE(PathSearch::any(1), PathSearch::shortest_paths(1));
}

// Repetition, question mark and union put parentheses around what they print, while concatenation,
// join, filter and prefix add none. That is why a union nested in a union shows its grouping, and
// why a repeated edge inside a chain reads (-[e: *]->){1,}.
TEST(PathPatternText, Forms) {
  DescriptorType labelled{LabelType::label("Person"), PropertyType::open({{"age", SimpleType::z()}})};
  // With no variable the "name: " part is left out, and the open property type contributes the
  // closing * in {age:int,*}.
  const Descriptor anon_labelled{std::nullopt, labelled, {}, {}};
  struct Case {
    PathPattern p;
    const char* text;
  };
  // No filler prints as (), while a filler without a variable prints as (*). Repetition bounds are
  // kept exactly as given: a missing upper bound leaves the comma, as in {0,}, and even 3 with 1
  // is stored and printed as {3,1}.
  const std::vector<Case> cases = {
      {anon_node(), "()"},
      {node("a"), "(a: *)"},
      {PathPattern::node_pattern(anon_labelled), "(Person {age:int,*})"},
      {PathPattern::node_pattern(desc(std::nullopt)), "(*)"},
      {anon_right(), "-->"},
      {PathPattern::edge_left(std::nullopt), "<--"},
      {PathPattern::edge_undirected(std::nullopt), "~~"},
      {PathPattern::edge_any_direction(std::nullopt), "--"},
      {right("e"), "-[e: *]->"},
      {PathPattern::edge_left(desc("e")), "<-[e: *]-"},
      {undirected("e"), "~[e: *]~"},
      {any_dir("e"), "-[e: *]-"},
      {chain({node("a"), right("e"), node("b")}), "(a: *) -[e: *]-> (b: *)"},
      {PathPattern::repeat(anon_right(), 0, std::nullopt), "(-->){0,}"},
      {PathPattern::repeat(anon_right(), 1, std::nullopt), "(-->){1,}"},
      {PathPattern::repeat(anon_right(), 2, 2), "(-->){2,2}"},
      {PathPattern::repeat(chain({node("a"), anon_right()}), 3, 1), "((a: *) -->){3,1}"},
      {PathPattern::questioned(anon_right()), "(-->)?"},
      {PathPattern::union_of(PathPattern::union_of(node("a"), node("b")), node("c")),
       "(((a: *) | (b: *)) | (c: *))"},
      {PathPattern::filter(node("n"), bin(BinOp::Eq, Expr::attr("n", "x"), lit(1))),
       "(n: *) WHERE (n.x = 1)"},
      {PathPattern::join(node("a"), node("b")), "(a: *), (b: *)"},
      {PathPattern::selected(PathPrefix{PathMode::Trail, PathSearch::any(2)}, node("a")),
       "ANY 2 TRAIL (a: *)"},
      {PathPattern::named("p", PathPattern::selected(
                                   PathPrefix{PathMode::Walk, PathSearch::shortest_paths(1)},
                                   chain({node("a"), PathPattern::repeat(right("e"), 1, std::nullopt),
                                          node("b")}))),
       "p = SHORTEST 1 PATHS (a: *) (-[e: *]->){1,} (b: *)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.p), c.text);
}

// Equal text does not imply equal trees: a value filter is left out of the rendering, so both
// nodes print alike here. Code that needs identity must compare the trees, not their strings.
TEST(PathPatternTree, DescriptorValuesAreNotShownButCompared) {
  Descriptor with_value = desc("n");
  with_value.value_filters.push_back(ValueFilter{"x", lit(1)});
  const PathPattern a = PathPattern::node_pattern(with_value);
  const PathPattern b = node("n");
  EXPECT_EQ(to_string(a), to_string(b));
  EXPECT_NE(a, b);
  // Predicates are held in a different field from the value filters, so equality needs a check of
  // its own for them.
  Descriptor with_filter = desc("n");
  with_filter.value_preds.push_back(ValuePred{"x", BinOp::Eq, torvel::model::Value(1)});
  EXPECT_NE(PathPattern::node_pattern(with_filter), b);
  // An anonymous any-type filler is not the same tree as no filler at all.
  EXPECT_NE(PathPattern::node_pattern(desc(std::nullopt)), anon_node());
}

// A copy must own its children. The test overwrites the right child of the copy's outermost
// Concat; if the two trees shared that child, the original would change as well and the inequality
// below would fail.
TEST(PathPatternTree, DeepCopy) {
  const PathPattern original = chain({node("a"), right("e"), node("b")});
  PathPattern copy = original;
  ASSERT_EQ(copy, original);
  *copy.get_if<PathPattern::Concat>()->right = node("c");
  EXPECT_NE(copy, original);
  EXPECT_EQ(to_string(original), "(a: *) -[e: *]-> (b: *)");
  EXPECT_EQ(copy.kind(), PatternKind::Concat);
  // The number behind the kind is pinned, so adding or moving an enumerator ahead of this one
  // fails here.
  EXPECT_EQ(static_cast<int>(PathPattern::named("p", node("a")).kind()), 12);
}

// A variable becomes a group variable once a repetition encloses it; a question mark does not have
// that effect. For the length, a node counts 0 and an edge 1, a chain adds its parts, a repetition
// multiplies its body by the lower bound, a question mark gives 0, and union and join take the
// smaller side.
TEST(PathPatternAnalyses, FreeVarsGroupVarsMinLen) {
  struct Case {
    const char* name;
    PathPattern p;
    VarSet freevars;
    VarSet group_vars;
    std::uint64_t min_len;
  };
  // In the nested row the inner repetition gives 1 * 1 = 1, the node adds 0, and the outer one
  // gives 3 * 1 = 3; the upper bound 2 plays no part. In the condition row m and k are only read
  // by the filter, so n alone is reported.
  const std::vector<Case> cases = {
      {"p = (a)-[e]->(b)", PathPattern::named("p", chain({node("a"), right("e"), node("b")})),
       {"a", "b", "e"}, {}, 1},
      {"(a)-[e]->{1,3}(b)",
       chain({node("a"), PathPattern::repeat(right("e"), 1, 3), node("b")}),
       {"a", "b", "e"}, {"e"}, 1},
      {"((a)-[e]->(b)){2}", PathPattern::repeat(chain({node("a"), right("e"), node("b")}), 2, 2),
       {"a", "b", "e"}, {"a", "b", "e"}, 2},
      {"(a)-[e]->?(b)", chain({node("a"), PathPattern::questioned(right("e")), node("b")}),
       {"a", "b", "e"}, {}, 0},
      {"(a)-[e]->{2,5}(b)", chain({node("a"), PathPattern::repeat(right("e"), 2, 5), node("b")}),
       {"a", "b", "e"}, {"e"}, 2},
      {"(a)-->(b) | (c)",
       PathPattern::union_of(chain({node("a"), anon_right(), node("b")}), node("c")),
       {"a", "b", "c"}, {}, 0},
      {"(a)-->{0,}(b)",
       chain({node("a"), PathPattern::repeat(anon_right(), 0, std::nullopt), node("b")}),
       {"a", "b"}, {}, 0},
      {"(a)-->(b)-->(c)", chain({node("a"), anon_right(), node("b"), anon_right(), node("c")}),
       {"a", "b", "c"}, {}, 2},
      {"join takes the smaller side",
       PathPattern::join(chain({node("a"), anon_right(), node("b")}), node("c")),
       {"a", "b", "c"}, {}, 0},
      {"nested repetition counts every inner variable",
       PathPattern::repeat(chain({node("a"), PathPattern::repeat(right("e"), 1, 2)}), 3, 3),
       {"a", "e"}, {"a", "e"}, 3},
      {"condition variables are not free",
       PathPattern::filter(node("n"), bin(BinOp::Eq, Expr::attr("m", "x"), v("k"))),
       {"n"}, {}, 0},
      {"selected passes through",
       PathPattern::selected(PathPrefix{PathMode::Trail, PathSearch::any(1)},
                             PathPattern::repeat(any_dir("e"), 4, std::nullopt)),
       {"e"}, {"e"}, 4},
      {"anonymous elements bind nothing", chain({anon_node(), anon_right(), anon_node()}), {}, {}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.freevars(), c.freevars) << c.name;
    EXPECT_EQ(c.p.group_vars(), c.group_vars) << c.name;
    EXPECT_EQ(c.p.min_len(), c.min_len) << c.name;
  }
}

TEST(PathPatternAnalyses, MinLenSaturatesInsteadOfWrapping) {
  // The square of 2^40 is 2^80, a multiple of 2^64, so plain 64-bit arithmetic would give exactly
  // 0 and not merely a wrong large number.
  const std::uint64_t big = std::uint64_t{1} << 40;
  struct Case {
    const char* name;
    PathPattern p;
    std::uint64_t min_len;
  };
  // In the sum row kMax + 1 would wrap to 0. kMax * 1 fits exactly, so reaching the limit is not
  // itself an overflow, and kMax * 0 must stay 0 because the body is a lone node. A saturated
  // value still takes part in a minimum: min(kMax, 1) is 1.
  const std::vector<Case> cases = {
      // 2^40 * 2^40 would wrap to 0 and let an impossible bound pass as "may be empty".
      {"product", PathPattern::repeat(PathPattern::repeat(anon_right(), big, std::nullopt), big, std::nullopt), kMax},
      {"sum", chain({PathPattern::repeat(anon_right(), kMax, std::nullopt), anon_right()}), kMax},
      {"largest exact product", PathPattern::repeat(anon_right(), kMax, kMax), kMax},
      {"zero times anything", PathPattern::repeat(anon_node(), kMax, std::nullopt), 0},
      {"saturated side loses to the smaller",
       PathPattern::union_of(PathPattern::repeat(anon_right(), kMax, std::nullopt), anon_right()), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.min_len(), c.min_len) << c.name;
}

// The three flags are independent of each other and look through the whole tree. An edge of any
// direction does not count as undirected; only the ~ form does.
TEST(PathPatternAnalyses, Flags) {
  struct Case {
    const char* name;
    PathPattern p;
    bool selected;
    bool residual_filter;
    bool undirected_edge;
  };
  // This condition lives inside the descriptor and not in a filter node around the pattern, so it
  // must not raise the residual filter flag.
  Descriptor with_map = desc("n");
  with_map.value_filters.push_back(ValueFilter{"x", lit(1)});
  // The last row buries the prefix under a join and a name, and the undirected edge deeper still
  // under a question mark, so a search that stops at the top levels misses both.
  const std::vector<Case> cases = {
      {"(a)-(b)", chain({node("a"), PathPattern::edge_any_direction(std::nullopt), node("b")}),
       false, false, false},
      {"(a)~(b)", chain({node("a"), PathPattern::edge_undirected(std::nullopt), node("b")}),
       false, false, true},
      {"(n WHERE n.x = 1)",
       PathPattern::filter(node("n"), bin(BinOp::Eq, Expr::attr("n", "x"), lit(1))), false, true,
       false},
      {"(n {x: 1})", PathPattern::node_pattern(with_map), false, false, false},
      {"prefix deep inside",
       PathPattern::join(node("a"),
                         PathPattern::named("p", PathPattern::selected(
                                                     PathPrefix{PathMode::Walk, PathSearch::any(1)},
                                                     PathPattern::questioned(undirected("e"))))),
       true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.has_selected(), c.selected) << c.name;
    EXPECT_EQ(c.p.has_residual_filter(), c.residual_filter) << c.name;
    EXPECT_EQ(c.p.has_undirected_edge(), c.undirected_edge) << c.name;
  }
}
