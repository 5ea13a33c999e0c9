/*
 * Checks environments that bind variable names to types, and the operations that combine two of
 * them or turn one into groups. meet can fail with a message, while union_ and outer_join always
 * return an environment. Each operation builds a new environment and leaves its operands alone,
 * and bindings it need not change are shared by pointer, which some tests confirm by comparing
 * addresses. The helpers below build small inputs, and the star schema is passed wherever types
 * get refined.
 */
#include "typing/type_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace torvel::typing;

namespace {

// The open properties mean that two of these nodes differ only by label, and they print as ⸨A
// {*}⸩.
VariableType node_t(const char* label) {
  return VariableType::node(DescriptorType{LabelType::label(label), PropertyType::open()});
}
// Both endpoints are left to their defaults and print as ⸨*⸩. An edge is a different kind from a
// node, which is what makes the meets below conflict.
VariableType edge_t() { return VariableType::edge_directional(DescriptorType::any()); }

// The vector is taken by value so that its types can be moved out. A name listed twice would keep
// the later type, since set replaces.
TypeEnvironment env(std::vector<std::pair<std::string, VariableType>> bindings) {
  TypeEnvironment e;
  for (auto& [name, t] : bindings) e.set(name, std::move(t));
  return e;
}

std::string text_of(const TypeEnvironment& e, std::string_view name) {
  // get returns a null pointer for an unbound name; turning it into text lets a comparison fail
  // readably instead of crashing.
  const VariableType* t = e.get(name);
  return t ? to_string(*t) : "<unbound>";
}

}  // namespace

TEST(TypeEnvironment, CreateContextAndSet) {
  // Without a name there is nothing to bind, so the type is dropped and the context stays empty.
  EXPECT_TRUE(TypeEnvironment::create_context(std::nullopt, node_t("A")).empty());
  const TypeEnvironment one = TypeEnvironment::create_context("n", node_t("A"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(*one.get("n"), node_t("A"));

  TypeEnvironment e = one;
  // Bindings can be shared between environments, so set has to replace the binding in `e` and must
  // not write into the value that `one` still holds.
  e.set("n", node_t("B"));
  EXPECT_EQ(e.size(), 1u);
  EXPECT_EQ(*e.get("n"), node_t("B"));
  // The copy it came from is untouched.
  EXPECT_EQ(*one.get("n"), node_t("A"));
}

TEST(TypeEnvironment, MeetConflictMessage) {
  const Schema star = Schema::star();
  const auto r = TypeEnvironment::meet(star, env({{"x", node_t("A")}}), env({{"x", edge_t()}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Cannot reconcile types for variable x: " + to_string(node_t("A")) +
                           " and " + to_string(edge_t()));
  // The check above builds its text with to_string and would follow any change in the printer;
  // this one fixes the literal wording.
  EXPECT_EQ(r.error(), "Cannot reconcile types for variable x: ⸨A {*}⸩ and ⸨*⸩-[*]->⸨*⸩");
}

TEST(TypeEnvironment, MeetNamesTheSmallestConflictingName) {
  const Schema star = Schema::star();
  // Bytewise: "B" < "a" < "b".
  const TypeEnvironment left = env({{"b", node_t("A")}, {"a", node_t("A")}, {"B", node_t("A")},
                                    {"ok", node_t("A")}});
  const TypeEnvironment right = env({{"b", edge_t()}, {"ok", node_t("A")}, {"a", edge_t()},
                                     {"B", VariableType::path()}});
  // Three of the four names conflict and both sides list them in different orders, yet every call
  // must report B. Taking the first conflict met while iterating would make the message depend on
  // how the bindings are stored.
  for (int i = 0; i < 3; ++i) {
    const auto r = TypeEnvironment::meet(star, left, right);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Cannot reconcile types for variable B: ⸨A {*}⸩ and path");
  }
}

TEST(TypeEnvironment, MeetBindings) {
  const Schema star = Schema::star();
  // The pairs cover each case once: x has an empty side, n is bound on both sides, and l and y are
  // bound on one side each, which gives the four names counted below.
  const TypeEnvironment left = env({{"x", VariableType::zero()}, {"n", VariableType::any_node()},
                                    {"l", node_t("A")}});
  const TypeEnvironment right = env({{"x", node_t("A")}, {"n", VariableType::any_node()},
                                     {"y", node_t("B")}});
  const auto r = TypeEnvironment::meet(star, left, right);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 4u);
  // An empty side never conflicts; its refinement stays Zero.
  EXPECT_EQ(*r->get("x"), VariableType::zero());
  EXPECT_EQ(*r->get("n"),
            VariableType::refine(star, VariableType::meet(VariableType::any_node(),
                                                          VariableType::any_node())));
  // Bound on one side only: the very same shared value, unrefined.
  EXPECT_EQ(r->binding("y")->get(), right.binding("y")->get());
  EXPECT_EQ(r->binding("l")->get(), left.binding("l")->get());
}

// A name missing on one side counts as Null on that side, and Null takes that side's place in the
// union: left-only x gives ⸨A {*}⸩ + Null and right-only x gives Null + ⸨A {*}⸩. Equal types
// collapse to one.
TEST(TypeEnvironment, Union) {
  const VariableType t = node_t("A");
  struct Case {
    const char* name;
    TypeEnvironment left, right;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"left only", env({{"x", t}}), env({}), "⸨A {*}⸩ + Null"},
      {"right only", env({}), env({{"x", t}}), "Null + ⸨A {*}⸩"},
      {"both equal", env({{"x", t}}), env({{"x", t}}), "⸨A {*}⸩"},
      {"both differ", env({{"x", t}}), env({{"x", node_t("B")}}), "⸨A {*}⸩ + ⸨B {*}⸩"},
  };
  for (const auto& c : cases) {
    const TypeEnvironment u = TypeEnvironment::union_(c.left, c.right);
    EXPECT_EQ(u.size(), 1u) << c.name;
    EXPECT_EQ(text_of(u, "x"), c.text) << c.name;
  }
  EXPECT_EQ(*TypeEnvironment::union_(env({{"x", t}}), env({})).get("x"),
            VariableType::union_of(t, VariableType::null()));
}

// The left side always survives an outer join, so a left-only binding is passed on as it is, while
// a right-only one gains Null for rows without a match. A name on both sides joins its left type
// with the refined meet of the two.
TEST(TypeEnvironment, OuterJoin) {
  const Schema star = Schema::star();
  const VariableType t = node_t("A");
  const TypeEnvironment left = env({{"a", t}, {"both", VariableType::any_node()}});
  const TypeEnvironment right = env({{"z", t}, {"both", VariableType::any_node()}});
  const TypeEnvironment o = TypeEnvironment::outer_join(star, left, right);
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(*o.get("z"), VariableType::union_of(t, VariableType::null()));
  EXPECT_EQ(o.binding("a")->get(), left.binding("a")->get());
  const VariableType any = VariableType::any_node();
  EXPECT_EQ(*o.get("both"),
            VariableType::join(any, VariableType::refine(star, VariableType::meet(any, any))));
  // Kinds that would make meet fail never make an outer join fail.
  const TypeEnvironment clash = TypeEnvironment::outer_join(star, env({{"x", t}}),
                                                            env({{"x", edge_t()}}));
  // A node and an edge have nothing in common, so only the left type remains, where meet would
  // have returned an error.
  EXPECT_EQ(*clash.get("x"), t);
}

// Every binding is wrapped, Null included, and the number becomes the group's lower bound. The
// last check confirms that the source keeps its ungrouped type.
TEST(TypeEnvironment, ToGroup) {
  const TypeEnvironment e = env({{"x", node_t("A")}, {"y", VariableType::null()}});
  const TypeEnvironment g0 = TypeEnvironment::to_group(e, 0);
  const TypeEnvironment g2 = TypeEnvironment::to_group(e, 2);
  EXPECT_EQ(text_of(g0, "x"), "group<⸨A {*}⸩>");
  EXPECT_EQ(text_of(g2, "x"), "group<⸨A {*}⸩>[2..]");
  EXPECT_EQ(*g2.get("y"), VariableType::group(VariableType::null(), 2));
  EXPECT_EQ(text_of(e, "x"), "⸨A {*}⸩");
}

// With no names there is nothing to conflict, so even meet succeeds and returns an empty
// environment.
TEST(TypeEnvironment, EmptyOperands) {
  const Schema star = Schema::star();
  const TypeEnvironment e;
  const auto m = TypeEnvironment::meet(star, e, e);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());
  EXPECT_TRUE(TypeEnvironment::union_(e, e).empty());
  EXPECT_TRUE(TypeEnvironment::outer_join(star, e, e).empty());
  EXPECT_TRUE(TypeEnvironment::to_group(e, 3).empty());
}

TEST(TypeEnvironment, CreateContextFromAnyDescriptorShape) {
  // create_context only needs an optional name in a member called `var`, so a local struct
  // unrelated to the real descriptors is enough, and an unset `var` binds nothing.
  struct FakeDescriptor {
    std::optional<std::string> var;
  };
  EXPECT_EQ(TypeEnvironment::create_context(FakeDescriptor{"v"}, node_t("A")).size(), 1u);
  EXPECT_TRUE(TypeEnvironment::create_context(FakeDescriptor{}, node_t("A")).empty());
}
