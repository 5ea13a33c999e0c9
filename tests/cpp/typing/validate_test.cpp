/*
 * Runs small graphs through the schema validator and compares verdicts, counts, samples and exact
 * G2000 messages. The builders at the top make node and edge types; a test then fills a TestGraph,
 * gets a Schema from parts or by inference, and calls the bulk check or a single-element check.
 * The bulk check returns a report whose counters cover the whole graph while its sample list is
 * capped; the single checks return success or an error string. Edge checks use the endpoints'
 * current labels and properties, so a later property change on a node alters the verdict on its
 * edges.
 */
#include "typing/validate.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "model/label_set.h"
#include "support/test_graph.h"
#include "typing/inference.h"

namespace torvel::typing {
namespace {

using model::EdgeId;
using model::NodeId;
using model::PropertyMap;
using model::Value;
using testing::TestGraph;
using F = SimpleType::Fields;

LabelType L(const char* name) { return LabelType::label(name); }
// The labels a test element carries.
model::LabelSet labels(std::initializer_list<std::string_view> names) { return model::LabelSet(names); }
SimpleType U(SimpleType a, SimpleType b) { return SimpleType::union_of(std::move(a), std::move(b)); }
// Null goes on the right of the union. A declared field of this type may be absent from an
// element, which the missing-property tests rely on.
SimpleType nullable(SimpleType t) { return U(std::move(t), SimpleType::null()); }

VariableType node(const char* label, PropertyType props) {
  return VariableType::node(DescriptorType{L(label), std::move(props)});
}
// With the default empty fields this type admits only nodes that carry no property: closed means
// that an undeclared property is a mismatch.
VariableType closed_node(const char* label, F fields = {}) {
  return node(label, PropertyType::closed(std::move(fields)));
}
// Endpoints are whole node types, not bare labels, so an edge fits only when both of its nodes
// also fit in labels and properties.
VariableType directed(const char* label, VariableType left, VariableType right, F fields = {}) {
  return VariableType::edge_directional(
      DescriptorType{L(label), PropertyType::closed(std::move(fields))}, std::move(left),
      std::move(right));
}

TEST(Validation, EmptyGraph) {
  TestGraph g;
  const ValidationReport r = validate_against_data(g, Schema());
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ(r.nodes_checked + r.edges_checked + r.node_violations + r.edge_violations, 0u);
  EXPECT_TRUE(r.ok());
}

// An empty schema is not read as an absence of constraints: with no node type to match, even a
// bare node is a violation.
TEST(Validation, SchemaWithoutNodeTypesAdmitsNoNode) {
  TestGraph g;
  // Eighteen is two more than the sample cap, so the counter and the sample list must differ: 18
  // violations, 16 samples.
  for (int i = 0; i < 18; ++i) g.insert_node(labels({}), {});
  const ValidationReport r = validate_against_data(g, Schema());
  EXPECT_EQ(r.nodes_checked, 18u);
  EXPECT_EQ(r.node_violations, 18u);
  ASSERT_EQ(r.samples.size(), 16u);
  // Node ids start at 0 in insertion order, and the samples kept are the first ones found, not the
  // last.
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r.samples[i].id, i);
}

// Twenty bad nodes overflow the node cap while three bad edges stay under the edge cap, so the
// report holds 16 + 3 = 19 samples. A cap shared by both kinds would leave no room for the edges.
TEST(Validation, CountsEverythingKeepsSixteenSamplesPerKindNodesFirst) {
  TestGraph g;
  const NodeId a = g.insert_node(labels({"A"}), {});
  std::vector<NodeId> bad;
  for (int i = 0; i < 20; ++i) bad.push_back(g.insert_node(labels({"B"}), {{"i", Value(i)}}));
  g.insert_edge(a, a, true, labels({"R"}), {});  // conforms
  for (int i = 0; i < 3; ++i) g.insert_edge(a, a, true, labels({"S"}), {{"w", Value(1.5)}});
  const Schema schema = Schema::from_parts({closed_node("A")}, {directed("R", closed_node("A"), closed_node("A"))});

  const ValidationReport r = validate_against_data(g, schema);
  EXPECT_EQ(r.nodes_checked, 21u);
  EXPECT_EQ(r.edges_checked, 4u);
  EXPECT_EQ(r.node_violations, 20u);
  EXPECT_EQ(r.edge_violations, 3u);
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(r.samples.size(), 19u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_FALSE(r.samples[i].is_edge);
    EXPECT_EQ(r.samples[i].id, bad[i]);
  }
  // Edge ids count from 0 separately from node ids. Edge 0 is the conforming R edge, so the sample
  // at index 16 has id 16 - 16 + 1 = 1.
  for (std::size_t i = 16; i < 19; ++i) {
    EXPECT_TRUE(r.samples[i].is_edge);
    EXPECT_EQ(r.samples[i].id, i - 16 + 1);
  }
  // A sample records property types, not values: the stored i = 0 appears as z.
  EXPECT_EQ(r.samples[0], (Violation{{"B"}, {{"i", SimpleType::z()}}, bad[0], false}));
  // An edge's sample lists its own properties, not its endpoints'.
  EXPECT_EQ(r.samples[16], (Violation{{"S"}, {{"w", SimpleType::f()}}, 1, true}));
}

TEST(Validation, PushSampleLimitsEachKind) {
  std::vector<Violation> samples;
  // Edges go in first here and stay first, because samples are kept in call order. The nodes-first
  // order of a report does not come from push_sample.
  for (std::uint32_t i = 0; i < 20; ++i) push_sample(samples, Violation{{}, {}, i, true});
  for (std::uint32_t i = 0; i < 20; ++i) push_sample(samples, Violation{{}, {}, i, false});
  ASSERT_EQ(samples.size(), 32u);
  EXPECT_TRUE(samples[15].is_edge);
  EXPECT_FALSE(samples[16].is_edge);
  // Indices 16 to 31 hold nodes 0 to 15; nodes 16 to 19 were turned away.
  EXPECT_EQ(samples[31].id, 15u);
}

TEST(Validation, ElementCheckMessages) {
  const Schema schema = Schema::from_parts({closed_node("C")}, {});
  // Given in reverse, so that {A,B} in the messages shows the labels sorted and not in input
  // order.
  const std::vector<std::string> ba{"B", "A"};
  struct Case {
    model::LabelSet labels;
    const char* shown;
  };
  const Case cases[] = {
      {model::LabelSet::of(ba), "{A,B}"},
      {labels({}), "{}"},
      {labels({"A"}), "{A}"},
  };
  // A property C does not declare: an unlabelled element's label type Star alone would fit C.
  const PropertyMap props{{"z", Value(1)}};
  for (const Case& c : cases) {
    auto r = validate_node_against_schema(c.labels, props, schema);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("G2000 graph type violation: inserted node with labels ") +
                             c.shown + " does not match any node type in the active GRAPH TYPE");
  }
  // C is closed with no fields, so a C node without properties is admitted.
  EXPECT_TRUE(validate_node_against_schema(labels({"C"}), {}, schema).has_value());

  TestGraph g;
  const NodeId c = g.insert_node(labels({"C"}), {});
  const EdgeId e = g.insert_edge(c, c, true, model::LabelSet::of(ba), {});
  // The schema has no edge types, so the edge fails although its endpoint c conforms.
  auto r = validate_edge_against_schema(g, e, schema);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "G2000 graph type violation: inserted edge with labels {A,B} does not match any edge "
            "type in the active GRAPH TYPE");
}

// The DEFAULT graph type marks as nullable what only some members carry; validating it against
// the data it came from must find nothing, for nodes and for edges at such nodes.
TEST(Validation, DefaultTypeAdmitsTheDataItWasInferredFrom) {
  TestGraph g;
  const NodeId ann = g.insert_node(labels({"Person"}), {{"name", Value("Ann")}, {"age", Value(31)}});
  // Bob lacks age, and the two Thing nodes share no property, so inference has to make age, k and
  // j nullable for its own source nodes to fit.
  const NodeId bob = g.insert_node(labels({"Person"}), {{"name", Value("Bob")}});
  const NodeId x = g.insert_node(labels({"Thing"}), {{"k", Value(1)}});
  g.insert_node(labels({"Thing"}), {{"j", Value("s")}});
  g.insert_edge(ann, bob, true, labels({"KNOWS"}), {{"since", Value(2001)}});
  g.insert_edge(bob, ann, true, labels({"KNOWS"}), {});
  g.insert_edge(bob, x, false, labels({"NEAR"}), {});
  g.insert_edge(x, ann, false, labels({"NEAR"}), {{"d", Value(2.0)}});
  const Schema schema = infer_simple_schema(g);
  const ValidationReport r = validate_against_data(g, schema);
  EXPECT_EQ(r.node_violations, 0u);
  EXPECT_EQ(r.edge_violations, 0u);
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ(r.nodes_checked, 4u);
  EXPECT_EQ(r.edges_checked, 4u);
}

// A declared field that the element lacks is treated as null and fits only if null belongs to the
// declared type. For a list type, nullable elements do not help, since it is the list itself that
// is missing.
TEST(Validation, MissingPropertyFitsOnlyWhenItsDeclaredTypeAdmitsNull) {
  struct Case {
    const char* what;
    PropertyType declared;
    PropertyMap props;
    bool admitted;
  };
  const F decl{{"age", nullable(SimpleType::z())}, {"name", SimpleType::s()}};
  const Case cases[] = {
      {"all present", PropertyType::closed(decl), {{"name", Value("a")}, {"age", Value(1)}}, true},
      {"nullable missing", PropertyType::closed(decl), {{"name", Value("a")}}, true},
      {"required missing", PropertyType::closed(decl), {{"age", Value(1)}}, false},
      {"undeclared extra", PropertyType::closed(decl), {{"name", Value("a")}, {"x", Value(1)}}, false},
      {"wrong type", PropertyType::closed(decl), {{"name", Value(5)}}, false},
      {"open, nullable missing", PropertyType::open(decl), {{"name", Value("a")}}, true},
      {"Star admits NULL", PropertyType::closed({{"any", SimpleType::star()}}), {}, true},
      {"Null admits NULL", PropertyType::closed({{"n", SimpleType::null()}}), {}, true},
      {"a list of nullables does not", PropertyType::closed({{"l", SimpleType::list(nullable(SimpleType::z()))}}), {}, false},
      {"Zero does not", PropertyType::closed({{"z", SimpleType::zero()}}), {}, false},
  };
  for (const Case& c : cases) {
    // The schema holds just the type under test, so the verdict comes from this one comparison.
    const Schema schema = Schema::from_parts({node("P", c.declared)}, {});
    EXPECT_EQ(validate_node_against_schema(labels({"P"}), c.props, schema).has_value(), c.admitted) << c.what;
  }
}

TEST(Validation, EdgesAreCheckedWithTheirEndpoints) {
  TestGraph g;
  const NodeId a = g.insert_node(labels({"A"}), {{"x", Value(1)}});
  const NodeId b = g.insert_node(labels({"B"}), {});
  const EdgeId e = g.insert_edge(b, a, false, labels({"R"}), {});
  // The requirement on x is part of the edge's endpoint type too, which is why changing x at node
  // a later breaks both the node and the edge.
  const VariableType na = closed_node("A", {{"x", SimpleType::z()}});
  const VariableType nb = closed_node("B");
  // Declared A~B: the stored orientation B~A is admitted by the crossed test.
  const Schema schema = Schema::from_parts(
      {na, nb}, {VariableType::edge_non_directional(DescriptorType{L("R"), PropertyType::closed()}, na, nb)});
  EXPECT_TRUE(validate_edge_against_schema(g, e, schema).has_value());
  EXPECT_TRUE(validate_against_data(g, schema).ok());

  // A change at an endpoint makes its edges non-conforming.
  g.set_node_prop(a, "x", Value("now text"));
  EXPECT_FALSE(validate_edge_against_schema(g, e, schema).has_value());
  // One changed property is counted twice, once for node a and once for the edge that ends at it.
  const ValidationReport r = validate_against_data(g, schema);
  EXPECT_EQ(r.node_violations, 1u);
  EXPECT_EQ(r.edge_violations, 1u);
  EXPECT_EQ(r.samples.back(), (Violation{{"R"}, {}, e, true}));

  // A directed edge never matches an undirected type.
  const EdgeId d = g.insert_edge(b, b, true, labels({"R"}), {});
  EXPECT_FALSE(validate_edge_against_schema(g, d, schema).has_value());
}

// The edge is stored B to A while the type is declared A to B, and both nodes lack a property that
// the type allows to be null. The crossed comparison must therefore apply the same missing-is-null
// rule as the straight one.
TEST(Validation, NullableEndpointPropertyOnEitherOrientation) {
  TestGraph g;
  const NodeId a = g.insert_node(labels({"A"}), {});
  const NodeId b = g.insert_node(labels({"B"}), {});
  const EdgeId e = g.insert_edge(b, a, false, labels({"R"}), {});
  const VariableType na = closed_node("A", {{"x", nullable(SimpleType::z())}});
  const VariableType nb = closed_node("B", {{"y", SimpleType::star()}});
  // The node list may be empty: an edge is checked against the endpoint types inside the edge
  // type, not against the declared node types.
  const Schema schema = Schema::from_parts(
      {}, {VariableType::edge_non_directional(DescriptorType{L("R"), PropertyType::closed()}, na, nb)});
  EXPECT_TRUE(validate_edge_against_schema(g, e, schema).has_value());
}

TEST(Validation, InstanceHelpers) {
  const std::vector<std::string> names{"B", "A"};
  // An instance's labels become one conjunction in sorted order, so B, A gives A and B, and its
  // properties become a closed type.
  const DescriptorType d = element_descriptor(model::LabelSet::of(names), {{"p", SimpleType::z()}});
  EXPECT_EQ(d.label, LabelType::and_of(L("A"), L("B")));
  EXPECT_EQ(d.props, PropertyType::closed({{"p", SimpleType::z()}}));
  EXPECT_EQ(element_descriptor(labels({}), {}).label, LabelType::star());
  EXPECT_EQ(instance_props_map(VariableType::node(d)), (F{{"p", SimpleType::z()}}));
  // A zero property type and, below, a type that is not a node both give an empty map instead of
  // an error.
  EXPECT_TRUE(instance_props_map(VariableType::node(DescriptorType{L("A"), PropertyType::zero()})).empty());
  EXPECT_TRUE(instance_props_map(VariableType::path()).empty());
  // With no candidate types given, admission fails; it does not pass vacuously.
  EXPECT_FALSE(instance_admitted(VariableType::node(d), {}));
}

}  // namespace
}  // namespace torvel::typing
