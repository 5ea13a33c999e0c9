// Label expressions, value types, schema value types and graph-type bodies.
#include <gtest/gtest.h>

#include "parser/grammar_helpers.h"

using namespace torvel::parser;
using namespace torvel::parser::testing;
using torvel::syntax::TypeElement;
using torvel::typing::DescriptorType;
using torvel::typing::LabelType;
using torvel::typing::PropertyType;
using torvel::typing::SimpleType;
using torvel::typing::VariableType;

namespace {

// Builds a single label leaf, so the expected trees below stay close in shape to the text they are
// parsed from.
LabelType L(const char* name) { return LabelType::label(name); }

// Folds both outcomes into one string. The `ERR: ` prefix means that a row expecting an error
// fails with the printed type when the text parses after all.
std::string label_result(std::string_view text) {
  auto r = run_rule(text, [](Grammar& g) { return g.label_pattern(); });
  return r ? torvel::typing::to_string(*r) : "ERR: " + r.error();
}

template <class Rule>
std::string type_result(std::string_view text, Rule rule) {
  auto r = run_rule(text, rule);
  return r ? torvel::typing::to_string(*r) : "ERR: " + r.error();
}

// The text must carry its own outer braces, because type_body reads them itself: `{}` is an empty
// body, while `(:A)` alone fails with `expected LBrace`.
std::expected<std::vector<TypeElement>, std::string> body(std::string_view text) {
  return run_rule(text, [](Grammar& g) { return g.type_body(); });
}

// Leaving out props gives a default PropertyType, which is what the tests expect for an element
// written without braces. An element written with empty braces, as in `(:A {})`, is expected to
// hold PropertyType::closed() instead.
DescriptorType dt(LabelType label, PropertyType props = {}) {
  return DescriptorType{std::move(label), std::move(props)};
}

}  // namespace

TEST(GrammarTypes, LabelExpressions) {
  // Callers dereference the result at once, so this is only for texts that must parse. Failing
  // texts go through label_result, which keeps the error message.
  auto parse = [](std::string_view text) {
    return run_rule(text, [](Grammar& g) { return g.label_pattern(); });
  };
  // `!` binds tighter than `&`, and `&` tighter than `|`, so this groups as A|(B&(!C)). The next
  // case shows parentheses overriding that order.
  EXPECT_EQ(*parse("A|B&!C"),
            LabelType::or_of(L("A"), LabelType::and_of(L("B"), LabelType::neg(L("C")))));
  EXPECT_EQ(*parse("(A|B)&C"), LabelType::and_of(LabelType::or_of(L("A"), L("B")), L("C")));
  // Chains group to the left: A|B|C becomes (A|B)|C. The expected trees are nested the same way,
  // since the shape is part of what is compared.
  EXPECT_EQ(*parse("A|B|C"), LabelType::or_of(LabelType::or_of(L("A"), L("B")), L("C")));
  EXPECT_EQ(*parse("A&B&C"), LabelType::and_of(LabelType::and_of(L("A"), L("B")), L("C")));
  EXPECT_EQ(*parse("!(A|B)"), LabelType::neg(LabelType::or_of(L("A"), L("B"))));
  EXPECT_EQ(*parse("*"), LabelType::star());
  // Only the upper-case ANY is a wildcard. The lower-case form reaches the grammar as an ordinary
  // name and so becomes a label called `any`.
  EXPECT_EQ(*parse("ANY"), LabelType::star());
  EXPECT_EQ(*parse("any"), L("any"));
  // The operand of `!` must be a label or a parenthesised expression, so the second `!` is the
  // token reported.
  EXPECT_EQ(label_result("!!A"), "ERR: expected label, got Bang");
  EXPECT_EQ(label_result("(A"), "ERR: expected RParen, got Eof");
  EXPECT_EQ(label_result("A|"), "ERR: expected label, got Eof");
  // This failure comes from the lexer, and its message passes through unchanged. The position
  // counts characters from 0.
  EXPECT_EQ(label_result("A %"), "ERR: unexpected character: '%' at position 2");
}

TEST(GrammarTypes, ValueTypes) {
  auto rule = [](Grammar& g) { return g.simple_type(); };
  auto parse = [&](std::string_view text) { return run_rule(text, rule); };
  EXPECT_EQ(*parse("[[INT]]"), SimpleType::list(SimpleType::list(SimpleType::z())));
  EXPECT_EQ(*parse("{}"), SimpleType::record({}));
  // A repeated field name is no error: the later type replaces the earlier one, so `a` ends as
  // STRING and the record has one field.
  EXPECT_EQ(*parse("{a INT, a STRING}"), SimpleType::record({{"a", SimpleType::s()}}));
  // A field's type may follow its name directly, after `::` or after TYPED; all three spellings
  // give the same record.
  EXPECT_EQ(*parse("{x :: INT, y TYPED FLOAT}"),
            SimpleType::record({{"x", SimpleType::z()}, {"y", SimpleType::f()}}));
  EXPECT_EQ(*parse("bool"), SimpleType::b());
  EXPECT_EQ(*parse("ANY"), SimpleType::star());
  struct Case {
    const char* text;
    const char* result;
  };
  // This rule reads one type without unions or LIST<...>. In the first row INT is read and the
  // pipe is left over; its position 1 is a token index (Int is 0, Pipe is 1), not a character
  // offset, which would be 4. A comma commits the parser to another field, so a trailing one is an
  // error.
  const Case cases[] = {
      {"INT | STRING", "ERR: unexpected token Pipe at position 1"},
      {"foo", "ERR: expected type (int/float/bool/str/*/[T]/{k T}), got Name(\"foo\")"},
      {"LIST<INT>", "ERR: expected type (int/float/bool/str/*/[T]/{k T}), got List"},
      {"[INT", "ERR: expected RBracket, got Eof"},
      {"{a INT,}", "ERR: expected field name, got RBrace"},
      {"{a INT b INT}", "ERR: expected RBrace, got Name(\"b\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_result(c.text, rule), c.result) << c.text;
}

TEST(GrammarTypes, SchemaTypes) {
  auto rule = [](Grammar& g) { return g.schema_simple_type(); };
  auto parse = [&](std::string_view text) { return run_rule(text, rule); };
  // Unlike simple_type above, the schema rule accepts LIST<...> and `|`, both at the top level and
  // nested inside lists and records.
  EXPECT_EQ(*parse("LIST<INT | STRING>"),
            SimpleType::list(SimpleType::union_of(SimpleType::z(), SimpleType::s())));
  // Unions of three or more group to the left, as label chains do: (INT | FLOAT) | STRING.
  EXPECT_EQ(*parse("INT | FLOAT | STRING"),
            SimpleType::union_of(SimpleType::union_of(SimpleType::z(), SimpleType::f()),
                                 SimpleType::s()));
  EXPECT_EQ(*parse("[ANY]"), SimpleType::list(SimpleType::star()));
  EXPECT_EQ(*parse("{a LIST<INT>, b :: BOOL | *}"),
            SimpleType::record({{"a", SimpleType::list(SimpleType::z())},
                                {"b", SimpleType::union_of(SimpleType::b(), SimpleType::star())}}));
  // The two closing marks written together as `>>` must still close one list each.
  EXPECT_EQ(*parse("LIST<LIST<INT>>"), SimpleType::list(SimpleType::list(SimpleType::z())));
  struct Case {
    const char* text;
    const char* result;
  };
  // NULL is a keyword, so it is reported by its kind, while DATE is reported as a plain Name.
  // Parentheses do not group types here, and LIST must be followed by `<`.
  const Case cases[] = {
      {"NULL", "ERR: expected schema type (INT/FLOAT/BOOL/STRING/ANY/LIST<T>/[T]/{...}), got Null"},
      {"DATE",
       "ERR: expected schema type (INT/FLOAT/BOOL/STRING/ANY/LIST<T>/[T]/{...}), got "
       "Name(\"DATE\")"},
      {"(INT)", "ERR: expected schema type (INT/FLOAT/BOOL/STRING/ANY/LIST<T>/[T]/{...}), got LParen"},
      {"LIST INT", "ERR: expected Lt, got Int"},
      {"LIST<INT", "ERR: expected Gt, got Eof"},
      {"[INT", "ERR: expected RBracket, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_result(c.text, rule), c.result) << c.text;
}

TEST(GrammarTypes, GraphTypeBodies) {
  const VariableType person = VariableType::node(dt(L("Person")));
  struct Case {
    const char* text;
    TypeElement element;
  };
  // Each row is one element without the body's outer braces. `()` and `(:)` both mean any label.
  // In the left-pointing row the edge is turned round: City is written first, yet Person is
  // expected as the source and City as the target. The first row lists age before name although
  // the text has them the other way, so the written order of properties is not part of the
  // expected value.
  const Case cases[] = {
      {"(:Person {name STRING, age INT})",
       TypeElement::node(VariableType::node(dt(
           L("Person"), PropertyType::closed({{"age", SimpleType::z()}, {"name", SimpleType::s()}}))))},
      {"(:Person)", TypeElement::node(person)},
      {"()", TypeElement::node(VariableType::node(dt(LabelType::star())))},
      {"(:)", TypeElement::node(VariableType::node(dt(LabelType::star())))},
      {"(: {x INT})",
       TypeElement::node(VariableType::node(
           dt(LabelType::star(), PropertyType::closed({{"x", SimpleType::z()}}))))},
      {"(:A {})", TypeElement::node(VariableType::node(dt(L("A"), PropertyType::closed())))},
      {"(:Person)-[:KNOWS {since INT}]->(:Person)",
       TypeElement::edge(VariableType::edge_directional(
           dt(L("KNOWS"), PropertyType::closed({{"since", SimpleType::z()}})), person, person))},
      {"(:City)<-[:LIVES_IN]-(:Person)",
       TypeElement::edge(VariableType::edge_directional(
           dt(L("LIVES_IN")), person, VariableType::node(dt(L("City")))))},
      {"(:Person)~[:FRIEND]~(:Person)",
       TypeElement::edge(VariableType::edge_non_directional(dt(L("FRIEND")), person, person))},
      {"(:A)-[]->(:B)",
       TypeElement::edge(VariableType::edge_directional(dt(LabelType::star()),
                                                        VariableType::node(dt(L("A"))),
                                                        VariableType::node(dt(L("B")))))},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{") + c.text + "}";
    auto r = body(text);
    // Stops the test before the result is dereferenced, and prints the parser's message for the
    // row that failed.
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    ASSERT_EQ(r->size(), 1u) << text;
    EXPECT_EQ((*r)[0], c.element) << text;
  }
  auto two = body("{(:A), (:A)-[:R]->(:A)}");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].kind, TypeElement::Kind::Edge);
  // An empty body is valid and gives an empty list, not an error.
  EXPECT_EQ(body("{}")->size(), 0u);

  struct Failure {
    const char* text;
    const char* error;
  };
  // These rows carry their own braces, because some test a missing one. Properties take no `::`,
  // unlike record fields. An edge joins exactly two nodes, so a second `-[` is met where the body
  // should end. The closing bracket must suit the opening: `<-[` needs `]-`, and `~[` needs `]~`.
  // An edge may have empty brackets, but `[:]` lacks its label, whereas the node `(:)` is
  // accepted.
  const Failure failures[] = {
      {"{ (:A), }", "expected LParen, got RBrace"},
      {"{(:A {x :: INT})}",
       "expected schema type (INT/FLOAT/BOOL/STRING/ANY/LIST<T>/[T]/{...}), got DoubleColon"},
      {"{(:A)-[:R]-(:B)}",
       "schema edge body must be `-[...]->` (right) or `~[...]~` (undirected); got `-[...]-`"},
      {"{(:A)-[:R]->(:B)-[:S]->(:C)}", "expected RBrace, got DashLB"},
      {"{(n:A)}", "expected RParen, got Name(\"n\")"},
      {"{(:A)-[:]->(:B)}", "expected label, got RBDashGt"},
      {"{(:A)-[:R}", "expected `]->` or `]-` to close edge bracket, got RBrace"},
      {"{(:A)<-[:R]->(:B)}", "expected RBDash, got RBDashGt"},
      {"{(:A)~[:R]-(:B)}", "expected RBTilde, got RBDash"},
      {"{(:A {5 INT})}", "expected property name, got Number(5)"},
      {"{(:A {x INT,})}", "expected property name, got RBrace"},
      {"(:A)", "expected LBrace, got LParen"},
      {"{(:A)", "expected RBrace, got Eof"},
  };
  for (const auto& f : failures) {
    auto r = body(f.text);
    // A text that parses by mistake yields `<parsed>`, which matches no expected message, so the
    // row fails without asking a successful result for its error.
    EXPECT_EQ(r ? std::string("<parsed>") : r.error(), f.error) << f.text;
  }
}
