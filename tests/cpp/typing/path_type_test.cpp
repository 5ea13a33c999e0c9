/*
 * Exercises path types, which describe a chain of node steps as a single node, an edge step added
 * to a shorter path, a union, or empty. The tests build paths from variable types, extend them
 * with cons, read their end nodes, decide whether a path can match at all, and join two paths at a
 * shared node with meet. That join depends on a schema, which refines the shared node and may
 * split it into several alternatives. Results are compared by structure, so the order of union
 * branches is part of what is checked.
 */
#include "typing/path_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace torvel::typing;

namespace {

// Properties are open by default, so a type built from a label alone says nothing about the
// properties.
DescriptorType labelled(const char* label, PropertyType props = PropertyType::open()) {
  return DescriptorType{LabelType::label(label), std::move(props)};
}
VariableType node_t(const char* label, PropertyType props = PropertyType::open()) {
  return VariableType::node(labelled(label, std::move(props)));
}
// This is the same label and properties as node_t, but as a path step. Keeping the defaults equal
// lets the tests compare the ends of a path with node_t directly.
NodePathType step(const char* label, PropertyType props = PropertyType::open()) {
  return NodePathType{LabelType::label(label), std::move(props)};
}
PropertyType open_x(SimpleType t) {
  PropertyType::Fields f;
  f.emplace("x", std::move(t));
  return PropertyType::open(std::move(f));
}
// Paths grow at the right: an edge step holds the path so far and the node it arrives at.
PathType two(NodePathType first, NodePathType last) {
  return PathType::edge(PathType(std::move(first)), std::move(last));
}

}  // namespace

TEST(PathTypeFromVariable, EdgeOrientations) {
  const VariableType a = node_t("A"), b = node_t("B");
  const VariableType directed = VariableType::edge_directional(DescriptorType::any(), a, b);
  const PathType forward = two(step("A"), step("B"));
  const PathType backward = two(step("B"), step("A"));
  // The forward order stands on the left of the union. The expected values depend on it, since
  // swapping the branches gives an unequal type.
  const PathType both = PathType::union_of(forward, backward);
  struct Case {
    const char* name;
    VariableType t;
    std::uint8_t code;
    PathType expect;
  };
  // Codes 0 and 1 pick one direction of a directed edge, 2 and 3 give both, and an unknown code
  // such as 9 falls back to 0. An undirected edge gives both orders whatever the code; if its
  // endpoints are equal, the two orders are the same path and collapse into one. A union is split
  // when it is the converted type itself, but as an edge endpoint it is not a node and the result
  // is empty.
  const std::vector<Case> cases = {
      {"directed, right", directed, 0, forward},
      {"directed, left", directed, 1, backward},
      {"directed, any direction", directed, 2, both},
      {"directed, undirected", directed, 3, both},
      {"directed, unknown code acts as right", directed, 9, forward},
      {"non-directional ignores code 0",
       VariableType::edge_non_directional(DescriptorType::any(), a, b), 0, both},
      {"non-directional ignores code 1",
       VariableType::edge_non_directional(DescriptorType::any(), a, b), 1, both},
      {"equal endpoints collapse",
       VariableType::edge_non_directional(DescriptorType::any(), a, a), 1, two(step("A"), step("A"))},
      {"node", a, 2, PathType(step("A"))},
      {"union distributes", VariableType::union_of(a, b), 2,
       PathType::union_of(PathType(step("A")), PathType(step("B")))},
      {"endpoint not a node",
       VariableType::edge_directional(DescriptorType::any(), VariableType::union_of(a, b), b), 0,
       PathType::empty()},
      {"group", VariableType::group(a, 1), 0, PathType::empty()},
      {"null", VariableType::null(), 0, PathType::empty()},
      {"path", VariableType::path(), 0, PathType::empty()},
      {"scalar", VariableType::scalar(SimpleType::z()), 0, PathType::empty()},
      {"zero", VariableType::zero(), 0, PathType::empty()},
  };
  for (const auto& c : cases) EXPECT_EQ(PathType::from_variable(c.t, c.code), c.expect) << c.name;

  // The ends come back as variable types, so they can be compared with the node types the edge was
  // made from.
  EXPECT_EQ(PathType::first(forward), a);
  EXPECT_EQ(PathType::last(forward), b);
}

TEST(PathTypeUnion, Simplifies) {
  const PathType a(step("A")), b(step("B"));
  EXPECT_EQ(PathType::union_from_list({}), PathType::empty());
  // union_ simplifies while union_of builds the node as asked. That is why the expected values use
  // union_of: it shows exactly which unions should remain.
  EXPECT_EQ(PathType::union_(PathType::empty(), PathType::empty()), PathType::empty());
  EXPECT_EQ(PathType::union_(PathType::empty(), a), a);
  EXPECT_EQ(PathType::union_(a, PathType::empty()), a);
  EXPECT_EQ(PathType::union_(a, a), a);
  EXPECT_EQ(PathType::union_(a, b), PathType::union_of(a, b));
  // The list is folded from the left and each new member is compared with the whole union so far.
  // Here a differs from a|b, so the second a stays; a repeat is dropped when it equals everything
  // gathered before it.
  EXPECT_EQ(PathType::union_from_list({a, b, a}),
            PathType::union_of(PathType::union_of(a, b), a));
}

TEST(PathTypeCons, Extends) {
  const PathType a(step("A"));
  const VariableType b = node_t("B"), c = node_t("C");
  struct Case {
    const char* name;
    PathType p;
    VariableType t;
    PathType expect;
  };
  // A step that cannot match makes the whole path empty instead of leaving the shorter path, be it
  // Zero, Null or a node with an empty property type. A union is spread out, so A extended by B|C
  // becomes A-B | A-C. A group adds one step of its element type, whatever the group's number.
  const std::vector<Case> cases = {
      {"node", a, b, two(step("A"), step("B"))},
      {"zero drops the path", a, VariableType::zero(), PathType::empty()},
      {"null drops the path", a, VariableType::null(), PathType::empty()},
      {"empty path stays empty", PathType::empty(), b, PathType::empty()},
      {"empty property type", a, node_t("B", PropertyType::zero()), PathType::empty()},
      {"union gives one step per branch", a, VariableType::union_of(b, c),
       PathType::union_of(two(step("A"), step("B")), two(step("A"), step("C")))},
      {"group extends by its element", a, VariableType::group(b, 2), two(step("A"), step("B"))},
  };
  for (const auto& c : cases) EXPECT_EQ(PathType::cons(c.p, c.t), c.expect) << c.name;
}

TEST(PathTypeEnds, FirstAndLast) {
  const VariableType a = node_t("A"), b = node_t("B"), c = node_t("C");
  EXPECT_EQ(PathType::first(PathType::empty()), VariableType::zero());
  EXPECT_EQ(PathType::last(PathType::empty()), VariableType::zero());
  // The fork lies in the rest of the path. first has to go down into both branches and join A with
  // B, while last reads C from the outer step without looking at the rest.
  const PathType forked =
      PathType::edge(PathType::union_of(PathType(step("A")), PathType(step("B"))), step("C"));
  EXPECT_EQ(PathType::first(forked), VariableType::join(a, b));
  EXPECT_EQ(PathType::last(forked), c);
  // A long chain: first walks down every rest.
  PathType chain(step("A"));
  for (int i = 0; i < 1000; ++i) chain = PathType::edge(std::move(chain), step("B"));
  EXPECT_EQ(PathType::first(chain), a);
  EXPECT_EQ(PathType::last(chain), b);
  // Satisfiability depends on the rest of the chain as well as its last node, so this call also
  // has to cope with the full length.
  EXPECT_FALSE(PathType::is_unsatisfiable(chain));
}

TEST(PathTypeSatisfiability, Cases) {
  struct Case {
    const char* name;
    PathType p;
    bool unsat;
  };
  // A node fails when its property type is empty or one of its fields has type Zero. An edge step
  // needs both its rest and its last node to be satisfiable, a union just one of its branches.
  // Labels are left out of the decision: A and not A at once still counts as satisfiable, so a
  // false result does not prove that a match exists.
  const std::vector<Case> cases = {
      {"empty", PathType::empty(), true},
      {"node", PathType(step("A")), false},
      {"star label, empty props",
       PathType(NodePathType{LabelType::star(), PropertyType::zero()}), true},
      {"field of type zero", PathType(step("A", open_x(SimpleType::zero()))), true},
      {"labels are not consulted",
       PathType(NodePathType{LabelType::and_of(LabelType::label("A"), LabelType::neg(LabelType::label("A"))),
                             PropertyType::open()}),
       false},
      {"edge with unsatisfiable rest", PathType::edge(PathType::empty(), step("A")), true},
      {"edge with empty last node", two(step("A"), step("B", PropertyType::zero())), true},
      {"union with one good branch",
       PathType::union_of(PathType::empty(), PathType(step("A"))), false},
      {"union of two bad branches",
       PathType::union_of(PathType::empty(), PathType(step("A", PropertyType::zero()))), true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathType::is_unsatisfiable(c.p), c.unsat) << c.name;
}

TEST(PathTypeMeet, SharedNode) {
  const Schema star = Schema::star();
  // Both node types are closed without fields and have different labels, so a node asked to be
  // Person and City at once fits neither of them.
  const Schema people = Schema::from_parts(
      {node_t("Person", PropertyType::closed()), node_t("City", PropertyType::closed())}, {});

  // Under the permissive schema the shared node is the meet with the any-node type.
  const PathType any(NodePathType{LabelType::star(), PropertyType::open()});
  // The expected node is computed with refine rather than written out, so the test states that
  // meet refines the shared node and does not depend on the form refine returns.
  const VariableType any_refined = VariableType::refine(star, VariableType::any_node());
  EXPECT_EQ(PathType::meet(star, any, any),
            PathType(NodePathType::from_node(any_refined)));

  // No schema node type admits a Person that is also a City.
  EXPECT_EQ(PathType::meet(people, PathType(step("Person")), PathType(step("City"))),
            PathType::empty());
  EXPECT_EQ(PathType::meet(people, PathType::empty(), PathType(step("Person"))), PathType::empty());
  EXPECT_EQ(PathType::meet(people, PathType(step("Person")), PathType::empty()), PathType::empty());

  // An edge step met with a node: the rest is kept, the last node replaced once per schema
  // node type that admits it.
  const PathType rest(step("X"));
  const PathType a = PathType::edge(rest, NodePathType{LabelType::star(), PropertyType::open()});
  const PathType result = PathType::meet(people, a, any);
  const auto* u = result.get_if<PathType::Union>();
  ASSERT_NE(u, nullptr);
  const VariableType m = VariableType::node(DescriptorType::any());
  const std::vector<VariableType> nodes = VariableType::refine_to_nodes(people, m);
  // ASSERT guards the two indexed reads below. An any-node is admitted by both Person and City, so
  // the shared node splits into two alternatives and the result is a union of two paths.
  ASSERT_EQ(nodes.size(), 2u);
  // The union branches follow the order in which refine_to_nodes lists the node types.
  EXPECT_EQ(*u->left, PathType::edge(rest, NodePathType::from_node(nodes[0])));
  EXPECT_EQ(*u->right, PathType::edge(rest, NodePathType::from_node(nodes[1])));
}

TEST(PathTypeMeet, UnsatisfiableBranchIsDropped) {
  const Schema star = Schema::star();
  const PathType int_x(NodePathType{LabelType::star(), open_x(SimpleType::z())});
  const PathType str_x(NodePathType{LabelType::star(), open_x(SimpleType::s())});
  const PathType expect = PathType::meet(star, int_x, int_x);
  // Without this check the comparisons below could pass with both sides empty, and would then say
  // nothing about dropping a branch.
  ASSERT_FALSE(PathType::is_unsatisfiable(expect));
  // The str branch meets int to an empty property type: the int branch alone remains.
  EXPECT_EQ(PathType::meet(star, PathType::union_of(int_x, str_x), int_x), expect);
  // The same union is tried with its branches swapped, and next as the right operand, so the
  // result may not depend on where the failing branch stands.
  EXPECT_EQ(PathType::meet(star, PathType::union_of(str_x, int_x), int_x), expect);
  EXPECT_EQ(PathType::meet(star, int_x, PathType::union_of(str_x, int_x)), expect);
}

TEST(PathTypeMeet, EdgeOnTheRight) {
  const Schema star = Schema::star();
  const PathType any(NodePathType{LabelType::star(), PropertyType::open()});
  const NodePathType last = step("B");
  // (any) followed by (any)-->(B): the shared node is refined, B stays the last node.
  const PathType b = PathType::edge(any, last);
  // The left path ends where the right one begins, so the two any-nodes become one refined node
  // and the step to B is put back on top of it.
  EXPECT_EQ(PathType::meet(star, any, b), PathType::edge(PathType::meet(star, any, any), last));
  // An empty last node makes the whole step empty.
  EXPECT_EQ(PathType::meet(star, any, PathType::edge(any, step("B", PropertyType::zero()))),
            PathType::empty());
}
