/*
 * Pins down the exact text that schemas, types, labels and descriptors are printed as. The first
 * test runs inference on a small graph and formats the result; the next builds schemas by hand to
 * reach layouts that inference would not give. The remaining tests call the smaller formatters
 * directly, down to the function that derives a node type's short name from its label type. Small
 * helpers build the types, and the expected strings are compared as a whole, so a changed space,
 * bracket or line end fails a test.
 */
#include "typing/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_graph.h"
#include "typing/inference.h"

namespace torvel::typing {
namespace {

using F = SimpleType::Fields;

LabelType L(const char* name) { return LabelType::label(name); }
// Both operands are kept as given, so nesting and repeats survive: U(U(INT, STRING), INT) is still
// three members when it is printed.
SimpleType U(SimpleType a, SimpleType b) { return SimpleType::union_of(std::move(a), std::move(b)); }

VariableType node(LabelType label, PropertyType props) {
  return VariableType::node(DescriptorType{std::move(label), std::move(props)});
}
// With no fields this is a closed, empty property type, which prints as {}. An open one without
// fields prints nothing, so the two must not be swapped in the expected texts.
VariableType closed_node(const char* label, F fields = {}) {
  return node(L(label), PropertyType::closed(std::move(fields)));
}
// The left type is printed before the arrow and the right one after it, so the argument order
// decides the direction in the text.
VariableType directed(LabelType label, VariableType left, VariableType right) {
  return VariableType::edge_directional(DescriptorType{std::move(label), PropertyType::closed()},
                                        std::move(left), std::move(right));
}

TEST(FormatSchema, WorkedExampleIsByteExact) {
  auto graph = testing::TestGraph::from_json(R"({
    "nodes": [
      {"id": "ann", "labels": ["Person"], "props": {"name": "Ann", "age": 31}},
      {"id": "bob", "labels": ["Person"], "props": {"name": "Bob"}},
      {"id": "oslo", "labels": ["City"], "props": {"name": "Oslo"}},
      {"id": "x", "labels": []}
    ],
    "edges": [
      {"id": "k", "labels": ["KNOWS"], "endpoints": ["ann", "bob"], "directionality": "->",
       "props": {"since": 2001}},
      {"id": "l", "labels": ["LIVES_IN"], "endpoints": ["ann", "oslo"], "directionality": "->"}
    ]})");
  // Node types come out in label order: the unlabelled one first, then City, then Person. The
  // unlabelled type has no label to be named after and takes t plus its position, hence t1. One of
  // the two Person nodes has no age, which gives INT | NULL. Edge endpoints equal to a listed node
  // type are replaced by its name.
  EXPECT_EQ(format_schema(infer_simple_schema(graph)),
            "Node types:\n"
            "    t1 = ({})\n"
            "    city = (:City {name STRING})\n"
            "    person = (:Person {age INT | NULL, name STRING})\n"
            "\n"
            "Edge types:\n"
            "    (person)-[:KNOWS {since INT}]->(person)\n"
            "    (person)-[:LIVES_IN {}]->(city)\n");
}

TEST(FormatSchema, SectionsAndNames) {
  struct Case {
    const char* what;
    Schema schema;
    const char* text;
  };
  const VariableType a = closed_node("A");
  const VariableType any = VariableType::any_node();
  // Names are given out when the schema has both nodes and edges; with one section alone the
  // descriptors stand by themselves. In the P case the third entry equals the first and reuses p
  // rather than becoming p_3. In the Null case the first entry takes no name but still counts, so
  // the next ones are t2 and t3.
  const Case cases[] = {
      {"empty", Schema(), "(empty schema)\n"},
      {"nodes only: no names", Schema::from_parts({a, closed_node("B", {{"x", SimpleType::z()}})}, {}),
       "Node types:\n    (:A {})\n    (:B {x INT})\n"},
      {"edges only: no empty line, endpoints as descriptors",
       Schema::from_parts({}, {directed(L("R"), a, any)}),
       "Edge types:\n    (:A {})-[:R {}]->()\n"},
      {"same base name: base, base_2; equal descriptors share one name",
       Schema::from_parts({closed_node("P"), closed_node("P", {{"x", SimpleType::z()}}), closed_node("P")},
                          {directed(L("R"), closed_node("P"), closed_node("P", {{"x", SimpleType::z()}}))}),
       "Node types:\n    p = (:P {})\n    p_2 = (:P {x INT})\n    p = (:P {})\n\n"
       "Edge types:\n    (p)-[:R {}]->(p_2)\n"},
      {"no required label: t and the position, counting every entry",
       Schema::from_parts({VariableType::null(), node(LabelType::or_of(L("A"), L("B")), PropertyType::closed()),
                           node(LabelType::top(), PropertyType::open({{"k", SimpleType::s()}}))},
                          {directed(LabelType::star(), any, any)}),
       "Node types:\n    Null\n    t2 = (:A|B {})\n    t3 = ({k STRING, *})\n\n"
       "Edge types:\n    ()-[{}]->()\n"},
      {"a union in the node list gets no name",
       Schema::from_parts({VariableType::union_of(closed_node("A"), closed_node("B"))},
                          {directed(L("R"), a, a)}),
       "Node types:\n    ((:A {})) | ((:B {}))\n\nEdge types:\n    (:A {})-[:R {}]->(:A {})\n"},
      {"undirected edges and non-node endpoints",
       Schema::from_parts({a}, {VariableType::edge_non_directional(
                                    DescriptorType{L("R"), PropertyType::open()}, a,
                                    VariableType::scalar(SimpleType::z()))}),
       "Node types:\n    a = (:A {})\n\nEdge types:\n    (a)~[:R]~(INT)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_schema(c.schema), c.text) << c.what;
}

TEST(FormatSchema, UnionOfNodeTypesPrintsBothSides) {
  // Each side of a union gets its own pair of parentheses around the node's, hence the doubled
  // ones. With nullptr as the second argument the nodes are written as descriptors.
  const VariableType u = VariableType::union_of(node(L("A"), PropertyType::open()),
                                                node(L("B"), PropertyType::open()));
  EXPECT_EQ(format_variable_with(u, nullptr), "((:A)) | ((:B))");
}

TEST(FormatSchema, SimpleTypes) {
  struct Case {
    SimpleType type;
    const char* text;
  };
  // A union nested in another one is put in parentheses on whichever side it stands, so the text
  // shows the grouping. Record fields print in key order: the record is built with b before a, yet
  // a comes first.
  const Case cases[] = {
      {SimpleType::z(), "INT"},
      {SimpleType::f(), "FLOAT"},
      {SimpleType::b(), "BOOL"},
      {SimpleType::s(), "STRING"},
      {SimpleType::star(), "ANY"},
      {SimpleType::null(), "NULL"},
      {SimpleType::zero(), "\u22A5"},
      {SimpleType::node(), "NODE"},
      {SimpleType::edge(), "EDGE"},
      {SimpleType::path(), "PATH"},
      {SimpleType::date(), "DATE"},
      {SimpleType::local_datetime(), "LOCAL DATETIME"},
      {U(SimpleType::z(), SimpleType::null()), "INT | NULL"},
      {U(U(SimpleType::z(), SimpleType::s()), SimpleType::z()), "(INT | STRING) | INT"},
      {U(SimpleType::z(), U(SimpleType::s(), SimpleType::null())), "INT | (STRING | NULL)"},
      {SimpleType::group(SimpleType::list(SimpleType::z())), "group<LIST<INT>>"},
      {SimpleType::record({{"b", SimpleType::s()}, {"a", SimpleType::list(SimpleType::star())}}),
       "{a LIST<ANY>, b STRING}"},
      {SimpleType::record({}), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_simple_type(c.type), c.text) << to_string(c.type);
}

TEST(FormatSchema, Labels) {
  struct Case {
    LabelType label;
    const char* text;
  };
  const std::vector<std::string> abc{"A", "B", "C"};
  // Star and Top both print as nothing, while Empty has a sign of its own. A nested And keeps its
  // parentheses even under another And: from_list nests to the right, so three labels give
  // A&(B&C). A negation of a single label needs none, as in A|!B.
  const Case cases[] = {
      {L("A"), "A"},
      {LabelType::star(), ""},
      {LabelType::top(), ""},
      {LabelType::empty(), "\u03B5"},
      {LabelType::from_list(abc), "A&(B&C)"},
      {LabelType::and_of(LabelType::or_of(L("A"), L("B")), L("C")), "(A|B)&C"},
      {LabelType::neg(LabelType::and_of(L("A"), L("B"))), "!(A&B)"},
      {LabelType::neg(LabelType::neg(L("A"))), "!!A"},
      {LabelType::or_of(L("A"), LabelType::neg(L("B"))), "A|!B"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_label(c.label), c.text) << to_string(c.label);
}

TEST(FormatSchema, Descriptors) {
  struct Case {
    DescriptorType d;
    const char* node_text;
    const char* edge_text;
  };
  const F x{{"x", SimpleType::z()}};
  // The node form wraps the text in parentheses and the edge form leaves it bare, so a star label
  // with open properties is () for a node and an empty string for an edge. Open properties with
  // known fields end in *, which sets {x INT, *} apart from the closed {x INT}.
  const Case cases[] = {
      {{L("A"), PropertyType::closed(x)}, "(:A {x INT})", ":A {x INT}"},
      {{L("A"), PropertyType::open()}, "(:A)", ":A"},
      {{L("A"), PropertyType::open(x)}, "(:A {x INT, *})", ":A {x INT, *}"},
      {{LabelType::star(), PropertyType::closed(x)}, "({x INT})", "{x INT}"},
      {{LabelType::star(), PropertyType::open()}, "()", ""},
      {{LabelType::star(), PropertyType::closed()}, "({})", "{}"},
      {{L("A"), PropertyType::zero()}, "(:A \u22A5)", ":A \u22A5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_node_descriptor(c.d), c.node_text);
    EXPECT_EQ(format_edge_descriptor(c.d), c.edge_text);
  }
}

TEST(FormatSchema, NamesFromLabels) {
  struct Case {
    LabelType label;
    std::optional<std::string> name;
  };
  const std::vector<std::string> two{"Has-Part", "Big Thing"};
  // Characters that are neither alphabetic nor numeric become an underscore, one per character:
  // the four-byte emoji and the lone invalid byte each give a_b. Several required labels are
  // joined by an underscore. An empty label still yields a name, the empty string, whereas a type
  // without a required label yields nullopt. The literals are split before the b because a hex
  // escape would otherwise take it in as another digit.
  const Case cases[] = {
      {L("Person"), "person"},
      {L("Has-Part"), "has_part"},
      {LabelType::from_list(two), "has_part_big_thing"},
      {L("R2D2"), "r2d2"},
      // Full lower-case mappings, character by character: no final sigma, no locale.
      {L("\u0130stanbul"), "i\u0307stanbul"},
      {L("\u03A3\u039F\u03A3"), "\u03C3\u03BF\u03C3"},
      {L("Stra\u00DFe"), "stra\u00DFe"},
      // Alphabetic and numeric beyond ASCII: CJK, superscript two (No), Roman numeral (Nl).
      {L("\u65E5\u672C\u00B2\u2163"), "\u65E5\u672C\u00B2\u2173"},
      {L("a\xF0\x9F\x98\x80" "b"), "a_b"},
      {L("a\xFF" "b"), "a_b"},
      {L(""), ""},
      {LabelType::star(), std::nullopt},
      {LabelType::or_of(L("A"), L("B")), std::nullopt},
      {LabelType::and_of(L("A"), LabelType::or_of(L("B"), L("C"))), "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_from_labels(c.label), c.name) << to_string(c.label);
}

}  // namespace
}  // namespace torvel::typing
