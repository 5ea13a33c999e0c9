/*
 * Checks how a schema is derived from the contents of a graph. Nodes are grouped by their labels
 * and edges by their labels, endpoint labels and direction; each group then becomes one type whose
 * property types are widened value by value. Most tests fill a TestGraph, run infer_simple_schema
 * and compare the resulting types, while a few call the group, edge and widening functions
 * directly. The last tests cover the limits on union size and nesting depth, which keep inferred
 * types small enough for the catalog to read back.
 */
#include "typing/inference.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "model/label_set.h"
#include "typing/catalog.h"
#include "support/test_graph.h"
#include "util/json.h"

namespace torvel::typing {
namespace {

using model::PropertyMap;
using model::Value;
using model::ValueList;
using testing::TestGraph;
using F = SimpleType::Fields;

LabelType L(const char* name) { return LabelType::label(name); }
SimpleType U(SimpleType a, SimpleType b) { return SimpleType::union_of(std::move(a), std::move(b)); }
// The labels a test element carries.
model::LabelSet labels(std::initializer_list<std::string_view> names) { return model::LabelSet(names); }

// Inferred types are closed: they list exactly the properties seen in the group, so the expected
// types are built the same way.
VariableType closed_node(LabelType label, F fields = {}) {
  return VariableType::node(DescriptorType{std::move(label), PropertyType::closed(std::move(fields))});
}

// Every node labelled `label` in turn gets property "p" with the next value (NULL = absent).
TestGraph graph_of_values(const std::vector<std::optional<Value>>& values) {
  TestGraph g;
  for (const auto& v : values) {
    PropertyMap props;
    // This tests the optional, not the value inside it. A stored Value::null() still goes into the
    // map, which lets the table below tell a null value from a missing property.
    if (v) props.emplace("p", *v);
    g.insert_node(labels({"N"}), std::move(props));
  }
  return g;
}

SimpleType type_of_p(const Schema& s) {
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. If the property is missing, at() throws and the test fails there.
  EXPECT_EQ(s.nodes().size(), 1u);
  return s.nodes().at(0).desc().props.fields().at("p");
}

TEST(Inference, EmptyGraphGivesEmptySchema) {
  TestGraph g;
  const Schema s = infer_simple_schema(g);
  EXPECT_TRUE(s.nodes().empty());
  EXPECT_TRUE(s.edges().empty());
}

TEST(Inference, NodeGroupsBySortedLabelList) {
  TestGraph g;
  // This node and the last one carry the same labels in a different order and must share one
  // group, so four nodes give three types.
  g.insert_node(labels({"B", "A"}), {});
  g.insert_node(labels({"Z"}), {});
  g.insert_node(labels({}), {});
  g.insert_node(labels({"A", "B"}), {});
  const Schema s = infer_simple_schema(g);
  ASSERT_EQ(s.nodes().size(), 3u);
  // The empty label list sorts first; a proper prefix before its extensions.
  EXPECT_EQ(s.nodes()[0], closed_node(LabelType::star()));
  EXPECT_EQ(s.nodes()[1], closed_node(LabelType::and_of(L("A"), L("B"))));
  EXPECT_EQ(s.nodes()[2], closed_node(L("Z")));
}

TEST(Inference, PropertyTypesAndNullability) {
  TestGraph g;
  g.insert_node(labels({"Person"}), {{"name", Value("a")}, {"age", Value(1)}});
  g.insert_node(labels({"Person"}), {{"name", Value("b")}});
  g.insert_node(labels({"Person"}), {{"name", Value("c")}, {"age", Value(3)}});
  const Schema s = infer_simple_schema(g);
  ASSERT_EQ(s.nodes().size(), 1u);
  // Two of the three Person nodes have an age, so NULL is added to its type; name is present on
  // all three and stays plain STRING.
  EXPECT_EQ(s.nodes()[0], closed_node(L("Person"), {{"age", U(SimpleType::z(), SimpleType::null())},
                                                    {"name", SimpleType::s()}}));
}

TEST(Inference, ValueSequencesOfOneProperty) {
  const Value null = Value::null();
  struct Case {
    const char* what;
    std::vector<std::optional<Value>> values;
    SimpleType type;
  };
  // A value whose type equals the one just added changes nothing, but an earlier type that returns
  // is added again: 1, "x", 2 gives (INT | STRING) | INT. A null value contributes Zero, so two
  // nulls leave Zero, and NULL comes in when a node lacks the property: null plus absent gives
  // NULL.
  const Case cases[] = {
      {"int, text, int keeps visiting order", {Value(1), Value("x"), Value(2)},
       U(U(SimpleType::z(), SimpleType::s()), SimpleType::z())},
      {"two ints", {Value(1), Value(2)}, SimpleType::z()},
      {"every value NULL", {null, null}, SimpleType::zero()},
      {"NULL values and an absent one", {null, std::nullopt}, SimpleType::null()},
      {"int and absent", {Value(1), std::nullopt}, U(SimpleType::z(), SimpleType::null())},
      {"empty list", {Value(ValueList{})}, SimpleType::list(SimpleType::star())},
      {"list of int then float", {Value(ValueList{Value(1), Value(2.5)})},
       SimpleType::list(U(SimpleType::z(), SimpleType::f()))},
      {"node, edge and path values", {Value::node(1), Value::edge(2), Value::path({})},
       SimpleType::star()},
      {"record", {Value(model::ValueRecord{{"b", Value(true)}, {"a", null}})},
       SimpleType::record({{"a", SimpleType::zero()}, {"b", SimpleType::b()}})},
      {"dates", {Value(model::Date{3}), Value(model::LocalDatetime{4})},
       U(SimpleType::date(), SimpleType::local_datetime())},
  };
  for (const Case& c : cases) {
    auto g = graph_of_values(c.values);
    // The texts are compared first because they make a readable failure message; the next line
    // compares the types themselves, in case two different types print alike.
    EXPECT_EQ(to_string(type_of_p(infer_simple_schema(g))), to_string(c.type)) << c.what;
    EXPECT_EQ(type_of_p(infer_simple_schema(g)), c.type) << c.what;
  }
}

TEST(Inference, EdgeGroupsAndEndpoints) {
  TestGraph g;
  const auto a = g.insert_node(labels({"A"}), {{"x", Value(1)}});
  const auto b = g.insert_node(labels({"B"}), {});
  // All three edges are labelled R, yet none share a group: the first two differ in direction and
  // the third stores B as its first endpoint. The property w belongs to the second edge alone and
  // must not show up in the other two types.
  g.insert_edge(a, b, true, labels({"R"}), {});
  g.insert_edge(a, b, false, labels({"R"}), {{"w", Value(1.5)}});
  g.insert_edge(b, a, false, labels({"R"}), {});
  const Schema s = infer_simple_schema(g);
  // Endpoints carry the full type inferred for their node group, so A brings its property x along.
  const VariableType na = closed_node(L("A"), {{"x", SimpleType::z()}});
  const VariableType nb = closed_node(L("B"));
  ASSERT_EQ(s.edges().size(), 3u);
  // Undirected before directed for equal label lists; the stored orientation is the key.
  EXPECT_EQ(s.edges()[0], VariableType::edge_non_directional(
                              DescriptorType{L("R"), PropertyType::closed({{"w", SimpleType::f()}})},
                              na, nb));
  EXPECT_EQ(s.edges()[1], VariableType::edge_directional(
                              DescriptorType{L("R"), PropertyType::closed()}, na, nb));
  EXPECT_EQ(s.edges()[2], VariableType::edge_non_directional(
                              DescriptorType{L("R"), PropertyType::closed()}, nb, na));
}

TEST(Inference, EndpointWithoutNodeGroupIsOpen) {
  TestGraph g;
  const auto a = g.insert_node(labels({"A"}), {});
  const auto gone = g.insert_node(labels({"Gone"}), {});
  // The node is deleted before the edge is added, so the edge points at an id that belongs to no
  // live node while its label can still be read.
  g.detach_delete_node(gone);
  // Endpoints are not verified: the edge's target is no live node, so no node group has its
  // labels.
  g.insert_edge(a, gone, true, labels({}), {});
  const Schema s = infer_simple_schema(g);
  ASSERT_EQ(s.edges().size(), 1u);
  EXPECT_EQ(s.edges()[0], VariableType::edge_directional(
                              DescriptorType{LabelType::star(), PropertyType::closed()},
                              closed_node(L("A")),
                              VariableType::node(DescriptorType{L("Gone"), PropertyType::open()})));
}

TEST(Inference, EdgeEndpointOutsideTheNodeGroups) {
  // The fields are the edge's labels, the labels of its first and second endpoint, and whether it
  // is directed.
  const EdgeKey key{{"R"}, {"A"}, {"Missing"}, true};
  NodeGroups groups;
  groups[{"A"}].update({{"x", SimpleType::z()}});
  // Missing has no entry in the groups, so nothing is known about its properties and its type is
  // open. The edge's own group is empty, which gives closed properties without fields.
  const VariableType t = edge_variable_type(key, Group{}, groups);
  EXPECT_EQ(t, VariableType::edge_directional(
                   DescriptorType{L("R"), PropertyType::closed()},
                   closed_node(L("A"), {{"x", SimpleType::z()}}),
                   VariableType::node(DescriptorType{L("Missing"), PropertyType::open()})));
}

TEST(Inference, GroupCountsMembersWithoutProperties) {
  Group g;
  // A member without properties still raises the count. That is how a becomes nullable below: it
  // was seen in 2 of 3 members.
  g.update({});
  g.update({{"a", SimpleType::z()}});
  // Zero is the type of a null value. It counts as a sighting of the property but adds nothing to
  // its type.
  g.update({{"a", SimpleType::zero()}});
  EXPECT_EQ(g.count, 3u);
  EXPECT_EQ(g.prop_counts.at("a"), 2u);
  EXPECT_EQ(g.property_types(), (F{{"a", U(SimpleType::z(), SimpleType::null())}}));
  Group all_null;
  all_null.update({{"a", SimpleType::zero()}});
  all_null.update({});
  EXPECT_EQ(all_null.property_types(), (F{{"a", SimpleType::null()}}));
}

// A property whose values keep changing type must not grow a type the catalog cannot read back.
TEST(Inference, MixedValuesStayWithinWhatTheCatalogReads) {
  std::vector<std::optional<Value>> values;
  // The alternation makes neighbouring types differ, so the union would gain a member per node if
  // nothing limited it.
  for (int i = 0; i < 5000; ++i) values.push_back(i % 2 ? Value(i) : Value("s"));
  values.push_back(Value(1.5));                        // a new type past the bound widens to Star
  values.push_back(Value(ValueList(300, Value(1))));   // long lists stay List<Int>
  Value deep = Value(1);
  for (int i = 0; i < 120; ++i) deep = Value(ValueList{deep});
  values.push_back(deep);

  TestGraph g = graph_of_values(values);
  const auto n0 = g.nodes().front();
  // The self-loop puts the same node type into an edge's endpoints as well, so the catalog has to
  // read it back in both places.
  g.insert_edge(n0, n0, true, labels({"E"}), {});
  const Schema s = infer_simple_schema(g);

  typing::GraphTypeCatalog catalog;
  catalog.install_default(s);
  auto back = typing::GraphTypeCatalog::from_json(catalog.to_json());
  ASSERT_TRUE(back.has_value()) << back.error();
  // The default schema is stored under the name DEFAULT. Equality after the JSON round trip shows
  // that nothing was cut or refused on the way.
  EXPECT_EQ(*back->find("DEFAULT"), s);
}

TEST(Inference, UnionGrowthIsBounded) {
  SimpleType t = SimpleType::zero();
  for (int i = 0; i < 100; ++i) t = widen_type(std::move(t), i % 2 ? SimpleType::z() : SimpleType::s());
  std::size_t members = 1;
  // New members are added on the right, so walking down the left operands meets them all. The
  // count starts at 1 for the leaf where the walk ends.
  for (const SimpleType* cur = &t; cur->is(SimpleType::Kind::Union); cur = &cur->left()) ++members;
  EXPECT_EQ(members, kMaxUnionMembers);
  // At the bound, a type the union already holds leaves it unchanged, while a new one turns the
  // whole type into Star.
  EXPECT_EQ(widen_type(t, SimpleType::z()), t);
  EXPECT_EQ(widen_type(t, SimpleType::b()), SimpleType::star());
}

TEST(Inference, DeepValuesAreStar) {
  Value v = Value(1);
  // After this loop the value is nested exactly to the limit and its outer type is still a list.
  // One more level makes the type of the whole value Star, not just that of its innermost part.
  for (std::size_t i = 0; i < kMaxValueTypeDepth; ++i) v = Value(ValueList{v});
  EXPECT_TRUE(value_to_simple_type(v).is(SimpleType::Kind::List));
  v = Value(ValueList{v});
  EXPECT_EQ(value_to_simple_type(v), SimpleType::star());
}

}  // namespace
}  // namespace torvel::typing
