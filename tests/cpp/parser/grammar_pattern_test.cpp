// Path patterns: elements, fillers, property maps, quantifiers, prefixes, path variables and
// the node-or-sub-pattern rewind.
#include <gtest/gtest.h>

#include "parser/grammar_helpers.h"

using namespace torvel::syntax;
using namespace torvel::syntax::build;
using namespace torvel::parser::testing;
using torvel::model::Value;
using torvel::typing::DescriptorType;
using torvel::typing::LabelType;
using torvel::typing::PropertyType;
using torvel::typing::SimpleType;

namespace {

// A failed parse is recorded without stopping the test, and an anonymous node is handed back so
// that the comparison in the caller still has a tree to work on. The test is already failed by
// then, so the placeholder can't hide the error, even where an anonymous node is what the caller
// expects.
PathPattern parsed(std::string_view text) {
  auto p = parse_pattern(text);
  if (!p) {
    ADD_FAILURE() << text << ": " << p.error();
    return anon_node();
  }
  return std::move(*p);
}

// Builds the expected descriptor for fillers that carry a label, property types or value filters.
// The value filters are kept apart from the property type because `{name: 'x'}` and `{name
// STRING}` end up in different places of the tree. The last member stays empty in the trees built
// here.
Descriptor typed(std::optional<std::string> var, LabelType label, PropertyType props = {},
                 std::vector<ValueFilter> preds = {}) {
  return Descriptor{std::move(var), DescriptorType{std::move(label), std::move(props)},
                    std::move(preds), {}};
}

// An unexpected success is turned into text as well, as `<parsed: ...>` with the tree inside. It
// can't equal a parser message, so the comparison fails and shows what was accepted instead of
// reading an error that does not exist.
std::string error_of(std::string_view text) {
  auto p = parse_pattern(text);
  return p ? "<parsed: " + to_string(*p) + ">" : p.error();
}

PathPattern selected(PathMode mode, PathSearch search, PathPattern p) {
  return PathPattern::selected(PathPrefix{mode, search}, std::move(p));
}

}  // namespace

TEST(GrammarPattern, NodesAndFillers) {
  EXPECT_EQ(parsed("()"), anon_node());
  EXPECT_EQ(parsed("(n)"), node("n"));
  // Extra parentheses leave no trace. The inner `(n)` is a node, the outer pair only groups it,
  // and the tree equals that of the bare node at every depth tried.
  EXPECT_EQ(parsed("((n))"), node("n"));
  EXPECT_EQ(parsed("(((n)))"), node("n"));
  // The wildcard label adds no constraint, but the expected node here still has a descriptor, one
  // without a variable. With a variable, `(n:*)` gives the same tree as `(n)`.
  EXPECT_EQ(parsed("(:*)"), PathPattern::node_pattern(desc(std::nullopt)));
  EXPECT_EQ(parsed("(n:*)"), node("n"));
  // Pins label precedence: `!` binds tightest, then `&`, then `|`, so the text is read as A | (B &
  // (!C)).
  EXPECT_EQ(parsed("(:A|B&!C)"),
            PathPattern::node_pattern(typed(
                std::nullopt,
                LabelType::or_of(LabelType::label("A"),
                                 LabelType::and_of(LabelType::label("B"),
                                                   LabelType::neg(LabelType::label("C")))))));
  // One brace list feeds two places. `name: 'x'` becomes a value filter and puts no `name` key
  // into the type, while `age :: INT` becomes a property type entry and no filter. Single braces
  // give an open type.
  EXPECT_EQ(parsed("(n {name: 'x', age :: INT})"),
            PathPattern::node_pattern(typed("n", LabelType::star(),
                                            PropertyType::open({{"age", SimpleType::z()}}),
                                            {ValueFilter{"name", Expr::constant(Value("x"))}})));
  // Doubled braces give a closed property type where single ones give an open type, so the brace
  // count changes the tree even with the same entries.
  EXPECT_EQ(parsed("(n {{age INT}})"),
            PathPattern::node_pattern(
                typed("n", LabelType::star(), PropertyType::closed({{"age", SimpleType::z()}}))));
  // An empty closed type is a real constraint and must stay in the tree. The empty single-brace
  // list on the next check adds nothing and equals a plain `(n)`.
  EXPECT_EQ(parsed("(n {{}})"),
            PathPattern::node_pattern(typed("n", LabelType::star(), PropertyType::closed())));
  EXPECT_EQ(parsed("(n {})"), node("n"));
  EXPECT_EQ(parsed("({name: 'x'})"),
            PathPattern::node_pattern(typed(std::nullopt, LabelType::star(), PropertyType::open(),
                                            {ValueFilter{"name", Expr::constant(Value("x"))}})));
  // Entry forms: key TYPE, key :: TYPE, key TYPED TYPE, key: value; a key may carry both.
  EXPECT_EQ(
      parsed("(n:P {a [INT], b TYPED {x STRING}, c *, d ANY, a: 1, a: 2, a FLOAT})"),
      PathPattern::node_pattern(typed(
          "n", LabelType::label("P"),
          PropertyType::open({{"a", SimpleType::f()},
                              {"b", SimpleType::record({{"x", SimpleType::s()}})},
                              {"c", SimpleType::star()},
                              {"d", SimpleType::star()}}),
          {ValueFilter{"a", lit(1)}, ValueFilter{"a", lit(2)}})));
  // A WHERE inside the parentheses does not go into the descriptor. It becomes a filter wrapped
  // around the node pattern, and the descriptor keeps only the variable and label.
  EXPECT_EQ(parsed("(n:A WHERE n.x = 1)"),
            PathPattern::filter(PathPattern::node_pattern(typed("n", LabelType::label("A"))),
                                bin(BinOp::Eq, Expr::attr("n", "x"), lit(1))));
  EXPECT_EQ(parsed("(WHERE x)"), PathPattern::filter(PathPattern::node_pattern(desc(std::nullopt)), v("x")));
}

// Each table entry stores only the edge. The loop puts it between the nodes a and b, so a case
// also fails if the edge swallows or drops a neighbour.
TEST(GrammarPattern, Edges) {
  const PathPattern a = node("a");
  const PathPattern b = node("b");
  struct Case {
    const char* text;
    PathPattern edge;
  };
  // Bare arrows and empty brackets both expect an edge with no descriptor at all, so `->`, `-->`
  // and `-[]->` give equal trees. A filler such as `[e]` brings a descriptor. A WHERE in the
  // brackets wraps the edge alone in a filter, not the whole chain.
  const Case cases[] = {
      {"(a)-[e]->(b)", PathPattern::edge_right(desc("e"))},
      {"(a)<-[e]-(b)", PathPattern::edge_left(desc("e"))},
      {"(a)~[e]~(b)", PathPattern::edge_undirected(desc("e"))},
      {"(a)-[e]-(b)", PathPattern::edge_any_direction(desc("e"))},
      {"(a)->(b)", PathPattern::edge_right(std::nullopt)},
      {"(a)-->(b)", PathPattern::edge_right(std::nullopt)},
      {"(a)<-(b)", PathPattern::edge_left(std::nullopt)},
      {"(a)<--(b)", PathPattern::edge_left(std::nullopt)},
      {"(a)~(b)", PathPattern::edge_undirected(std::nullopt)},
      {"(a)-(b)", PathPattern::edge_any_direction(std::nullopt)},
      {"(a)-[]->(b)", PathPattern::edge_right(std::nullopt)},
      {"(a)-[]-(b)", PathPattern::edge_any_direction(std::nullopt)},
      {"(a)<-[]-(b)", PathPattern::edge_left(std::nullopt)},
      {"(a)~[]~(b)", PathPattern::edge_undirected(std::nullopt)},
      {"(a)-[:R]->(b)", PathPattern::edge_right(typed(std::nullopt, LabelType::label("R")))},
      {"(a)-[{w: 1}]->(b)",
       PathPattern::edge_right(typed(std::nullopt, LabelType::star(), {}, {ValueFilter{"w", lit(1)}}))},
      {"(a)-[e:R {{w INT}}]->(b)",
       PathPattern::edge_right(typed("e", LabelType::label("R"),
                                     PropertyType::closed({{"w", SimpleType::z()}})))},
      {"(a)-[e WHERE e.w > 1]->(b)",
       PathPattern::filter(PathPattern::edge_right(desc("e")),
                           bin(BinOp::Gt, Expr::attr("e", "w"), lit(1)))},
      {"(a)~[e:R WHERE x]~(b)",
       PathPattern::filter(PathPattern::edge_undirected(typed("e", LabelType::label("R"))), v("x"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), chain({a, c.edge, b})) << c.text;
  }
  // Two dashes begin a comment: only the first node is left.
  EXPECT_EQ(parsed("(a)--(b)"), a);
  // Factors need not alternate.
  EXPECT_EQ(parsed("(a)(b)"), PathPattern::concat(a, b));
  // A pattern may consist of an edge without nodes. This also shows that `-->` is taken as one
  // arrow, although its first two characters would otherwise begin a comment.
  EXPECT_EQ(parsed("-->"), PathPattern::edge_right(std::nullopt));
  // There is no doubled form of the undirected edge: `~~` is two edges side by side with no node
  // between them, unlike `-->`, which is a single edge.
  EXPECT_EQ(parsed("(a)~~(b)"), chain({a, PathPattern::edge_undirected(std::nullopt),
                                       PathPattern::edge_undirected(std::nullopt), b}));
}

TEST(GrammarPattern, UnionsGroupsAndQuantifiers) {
  const PathPattern a = node("a");
  const PathPattern b = node("b");
  const PathPattern c = node("c");
  const PathPattern e = right("e");
  // Unions nest to the left: the first two alternatives form the inner union and c is added
  // outside it. Tree equality would reject the other nesting.
  EXPECT_EQ(parsed("(a) | (b) | (c)"),
            PathPattern::union_of(PathPattern::union_of(a, b), c));
  // Concatenation binds tighter than `|`, so the whole chain is the left alternative. The next
  // check needs parentheses to make the union a single factor in front of `(c)`.
  EXPECT_EQ(parsed("(a)-[e]->(b) | (c)"), PathPattern::union_of(chain({a, e, b}), c));
  EXPECT_EQ(parsed("((a) | (b))(c)"), PathPattern::concat(PathPattern::union_of(a, b), c));

  // A quantifier belongs to the factor just before it, here the edge and not the chain from a. A
  // single number fills both bounds, so `{2}` becomes 2 to 2.
  EXPECT_EQ(parsed("(a)-[e]->{2}(b)"), chain({a, PathPattern::repeat(e, 2, 2), b}));
  EXPECT_EQ(parsed("(a)-[e]->{1,3}(b)"), chain({a, PathPattern::repeat(e, 1, 3), b}));
  // Bounds are stored as written. The grammar neither compares nor swaps them, so 3 stays the
  // lower and 1 the upper bound.
  EXPECT_EQ(parsed("(a)-[e]->{3,1}(b)"), chain({a, PathPattern::repeat(e, 3, 1), b}));
  // A missing upper bound is stored as no value, not as a large number. `{0,}` and `*` therefore
  // give the same tree, and `+` differs only in its lower bound of 1.
  EXPECT_EQ(parsed("(a)-[e]->{0,}(b)"), chain({a, PathPattern::repeat(e, 0, std::nullopt), b}));
  EXPECT_EQ(parsed("(a)-[e]->*(b)"), chain({a, PathPattern::repeat(e, 0, std::nullopt), b}));
  EXPECT_EQ(parsed("(a)-[e]->+(b)"), chain({a, PathPattern::repeat(e, 1, std::nullopt), b}));
  // `?` has its own tree node and is not expected as a repeat from 0 to 1, so code walking the
  // tree has to handle both shapes.
  EXPECT_EQ(parsed("(a)-[e]->?(b)"), chain({a, PathPattern::questioned(e), b}));
  EXPECT_EQ(parsed("(a)*"), PathPattern::repeat(a, 0, std::nullopt));
  // The WHERE stands inside the group, so the filter lies within the repeat and covers the chain
  // that is repeated. Were the nesting reversed, the condition would sit outside the repetition.
  EXPECT_EQ(parsed("((a)-[e]->(b) WHERE e.w > 0){1,}"),
            PathPattern::repeat(PathPattern::filter(chain({a, e, b}),
                                                    bin(BinOp::Gt, Expr::attr("e", "w"), lit(0))),
                                1, std::nullopt));
  // A filter written in the edge brackets is part of the factor, so the quantifier wraps the
  // filter too. The pattern may also end on an edge, which leaves a concatenation of two parts.
  EXPECT_EQ(parsed("(a)-[e WHERE x]->+"),
            PathPattern::concat(a, PathPattern::repeat(PathPattern::filter(e, v("x")), 1, std::nullopt)));
}

TEST(GrammarPattern, PrefixesAndPathVariables) {
  const PathPattern a = node("a");
  struct Case {
    const char* text;
    PathPattern expected;
  };
  // The default prefix, walk mode with all paths, is dropped: `ALL`, `WALK` and `ALL WALK PATHS`
  // leave the bare pattern. PATH and PATHS add nothing. A missing count means 1, and GROUP or
  // GROUPS turns a SHORTEST count from paths into groups, so `SHORTEST 3 GROUP` becomes
  // shortest_groups(3). A path variable goes outside the prefix wrapper, and `p = ALL (a)` has a
  // name but no wrapper.
  const Case cases[] = {
      {"ALL (a)", a},
      {"WALK (a)", a},
      {"ALL WALK PATHS (a)", a},
      {"walk path (a)", a},
      {"TRAIL (a)", selected(PathMode::Trail, PathSearch::all(), a)},
      {"ALL SIMPLE PATHS (a)", selected(PathMode::Simple, PathSearch::all(), a)},
      {"all shortest (a)", selected(PathMode::Walk, PathSearch::shortest_groups(1), a)},
      {"ALL SHORTEST TRAIL PATH (a)", selected(PathMode::Trail, PathSearch::shortest_groups(1), a)},
      {"ANY (a)", selected(PathMode::Walk, PathSearch::any(1), a)},
      {"any 3 acyclic (a)", selected(PathMode::Acyclic, PathSearch::any(3), a)},
      {"ANY WALK (a)", selected(PathMode::Walk, PathSearch::any(1), a)},
      {"ANY SHORTEST (a)", selected(PathMode::Walk, PathSearch::shortest_paths(1), a)},
      {"any shortest (a)", selected(PathMode::Walk, PathSearch::shortest_paths(1), a)},
      {"SHORTEST 3 (a)", selected(PathMode::Walk, PathSearch::shortest_paths(3), a)},
      {"SHORTEST 3 PATHS (a)", selected(PathMode::Walk, PathSearch::shortest_paths(3), a)},
      {"SHORTEST 3 GROUP (a)", selected(PathMode::Walk, PathSearch::shortest_groups(3), a)},
      {"SHORTEST GROUPS (a)", selected(PathMode::Walk, PathSearch::shortest_groups(1), a)},
      {"shortest 2 acyclic paths groups (a)",
       selected(PathMode::Acyclic, PathSearch::shortest_groups(2), a)},
      {"p = (a)", PathPattern::named("p", a)},
      {"p = ANY SHORTEST (a)-[e]->+(b)",
       PathPattern::named("p", selected(PathMode::Walk, PathSearch::shortest_paths(1),
                                        chain({a, PathPattern::repeat(right("e"), 1, std::nullopt),
                                               node("b")})))},
      {"p = ALL (a)", PathPattern::named("p", a)},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(GrammarPattern, Failures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A bad filler in a node makes the parser rewind and try a sub-pattern, so the error names the
  // first token after the parenthesis: `(n {a: 1,})` reports Name("n"). The same filler in an edge
  // has no second reading and reports the RBrace itself. Positions count tokens from 0: in
  // `(a)-[e]->*?(b)` the arrow brackets are one token each and `?` is token 7.
  const Case cases[] = {
      {"(a)-[:!!A]->(b)", "expected label, got Bang"},
      {"(:!!A)", "expected path pattern, got Colon"},
      {"(:)", "expected path pattern, got Colon"},
      {"(n {a: 1,})", "expected path pattern, got Name(\"n\")"},
      {"(a)-[e {a: 1,}]->(b)", "expected attribute name, got RBrace"},
      {"(a)-[e {a}]->(b)", "expected '::', 'TYPED', type, or ':' after record key, got RBrace"},
      {"(a)-[{5: 1}]->(b)", "expected attribute name, got Number(5)"},
      {"(a)-[{{a: 1}]->(b)", "expected RBrace, got RBDashGt"},
      {"(a)<-[e]->(b)", "expected RBDash, got RBDashGt"},
      {"(a)-[e", "expected ]-> or ]-, got Eof"},
      {"(a)-[e]~(b)", "expected ]-> or ]-, got RBTilde"},
      {"(a)~[e]-(b)", "expected RBTilde, got RBDash"},
      {"(n-[e]->m)", "expected path pattern, got Name(\"n\")"},
      {"(a", "expected path pattern, got Name(\"a\")"},
      {"((a)", "expected RParen, got Eof"},
      {"(a)-[e]->{,3}(b)", "expected number, got Comma"},
      {"(a)-[e]->{1,3(b)", "expected RBrace, got LParen"},
      {"(a)-[e]->*?(b)", "unexpected token Question at position 7"},
      {"ANY 0 (a)", "path search count must be a positive integer, got 0"},
      {"SHORTEST 0 (a)", "path search count must be a positive integer, got 0"},
      {"SHORTEST (a)",
       "SHORTEST requires a positive path count (e.g. `SHORTEST 1`) or the GROUP / GROUPS "
       "keyword"},
      {"ANY SHORTEST 2 (a)", "expected path pattern, got Number(2)"},
      {"All (a)", "expected path pattern, got Name(\"All\")"},
      {"ANY SHORTEST p = (a)", "expected path pattern, got Name(\"p\")"},
      {"WHERE", "expected path pattern, got Where"},
      {"(a) | ", "expected path pattern, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(GrammarPattern, InMatchStatements) {
  // The comma ends the first path pattern, so the variable p and the TRAIL prefix cover only the
  // chain from a to b, and `(c)` joins it from outside. The WHERE comes after the list and wraps
  // the whole join.
  Query q = both_entries("MATCH p = TRAIL (a)-[e]->*(b), (c) WHERE c.x RETURN p");
  // Has to be fatal, because the next check indexes the first match and would read past the end of
  // an empty list.
  ASSERT_EQ(q.matches.size(), 1u);
  EXPECT_EQ(q.matches[0].pattern,
            PathPattern::filter(
                PathPattern::join(
                    PathPattern::named(
                        "p", selected(PathMode::Trail, PathSearch::all(),
                                      chain({node("a"), PathPattern::repeat(right("e"), 0, std::nullopt),
                                             node("b")}))),
                    node("c")),
                Expr::attr("c", "x")));
}
