// Types far deeper than any stored document allows still arise in memory: an element with very
// many labels (from_list), a refinement against a schema of very many types (refine), and the
// property type read through it (get_attribute). None of the operations may overflow the stack.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "typing/type_builders.h"

namespace torvel::typing {
namespace {

using namespace testing;  // NOLINT

constexpr int kDeep = 100000;

TEST(DeepTypes, ManyLabelsOnOneElement) {
  std::vector<std::string> names;
  names.reserve(kDeep);
  for (int i = 0; i < kDeep; ++i) names.push_back("L" + std::to_string(i));
  const LabelType t = LabelType::from_list(names);
  LabelType copy = t;
  EXPECT_EQ(copy, t);
  EXPECT_NE(copy, LabelType::from_list(std::vector<std::string>(names.begin(), names.end() - 1)));
  EXPECT_TRUE(LabelType::is_subtype(t, Lb("L99999")));
  EXPECT_TRUE(LabelType::is_subtype(t, And(Lb("L5"), Neg(Lb("X")))));
  EXPECT_FALSE(LabelType::is_subtype(t, Lb("X")));
  EXPECT_FALSE(LabelType::is_subtype(Lb("L0"), t));
  EXPECT_EQ(LabelType::required_labels(t).size(), static_cast<std::size_t>(kDeep));
  EXPECT_EQ(LabelType::meet(t, Lb("L7")), t);  // the repeated label is dropped
  EXPECT_EQ(LabelType::meet(t, t), t);
  const std::string text = to_string(t);
  EXPECT_EQ(text.substr(0, 8), "(L0 & (L");
  EXPECT_EQ(text.back(), ')');
  const std::string json = to_json(t);
  EXPECT_EQ(json.substr(0, 25), R"({"And":[{"Label":"L0"},{")");
  copy = LabelType::star();  // the deep copy is released through assignment
}

TEST(DeepTypes, LongSimpleUnion) {
  SimpleType acc = Zero();
  for (int i = 0; i < kDeep; ++i) acc = SimpleType::union_(std::move(acc), i % 2 ? Z() : S());
  SimpleType copy = acc;
  EXPECT_EQ(copy, acc);
  EXPECT_TRUE(SimpleType::is_subtype(acc, Z()));
  EXPECT_TRUE(SimpleType::is_subtype(Z(), acc));
  EXPECT_FALSE(SimpleType::is_subtype(F(), acc));
  EXPECT_FALSE(SimpleType::has_null(acc));
  EXPECT_FALSE(SimpleType::is_empty(acc));
  EXPECT_EQ(SimpleType::meet(acc, Z()), Z());
  EXPECT_EQ(SimpleType::meet(F(), acc), Zero());
  EXPECT_EQ(to_string(acc).size(), 100000u * 3 + (100000u - 1) * 3);
  EXPECT_FALSE(to_json(acc).empty());
}

TEST(DeepTypes, RefinementAgainstALongSchema) {
  constexpr int kTypes = 50000;
  TypeList nodes;
  nodes.reserve(kTypes);
  for (int i = 0; i < kTypes; ++i)
    nodes.push_back(N(Lb("T" + std::to_string(i)), Closed({{"x", i % 2 ? Z() : S()}})));
  const Schema big = Schema::from_parts(std::move(nodes), {});
  const VariableType r = VariableType::refine(big, AnyNode());
  VariableType copy = r;
  EXPECT_EQ(copy, r);
  EXPECT_FALSE(VariableType::is_empty(r));
  EXPECT_TRUE(VariableType::is_subtype(r, AnyNode()));
  EXPECT_TRUE(VariableType::is_subtype(N(Lb("T0")), VariableType::union_of(VZero(), r)));
  EXPECT_FALSE(VariableType::is_subtype(N(Lb("Q")), r));
  EXPECT_EQ(VariableType::get_attribute(r, "y"), Null());
  const SimpleType x = VariableType::get_attribute(r, "x");
  EXPECT_TRUE(SimpleType::is_subtype(Z(), x));
  // Every operand meets to an empty node type; the union of them all is empty.
  EXPECT_TRUE(VariableType::is_empty(VariableType::meet(r, N(Lb("T3"), Closed({{"x", F()}})))));
  EXPECT_TRUE(VariableType::is_empty(VariableType::meet(N(LStar(), Closed({{"x", F()}})), r)));
  EXPECT_EQ(VariableType::refine_to_nodes(big, AnyNode()).size(), static_cast<std::size_t>(kTypes));
  EXPECT_FALSE(to_string(r).empty());
  EXPECT_FALSE(to_json(r).empty());
}

}  // namespace
}  // namespace torvel::typing
