#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/engine_fixture.h"

namespace torvel::runtime {
namespace {

using model::LabelType;
using model::PropertyMap;
using model::Value;
using testing::EngineFixture;
using Rows = std::vector<std::string>;

// Nodes with x = NaN, 5, 5.0 and a string: constant predicates of a property map, and the
// same comparisons in WHERE, treat NaN like IEEE.
model::MemoryGraphStore nan_graph() {
  std::vector<PropertyMap> props(4);
  props[0].emplace("x", Value(std::numeric_limits<double>::quiet_NaN()));
  props[1].emplace("x", Value(5));
  props[2].emplace("x", Value(5.0));
  props[3].emplace("x", Value("5"));
  for (int i = 0; i < 4; ++i) props[i].emplace("i", Value(i));
  auto g = model::MemoryGraphStore::from_raw({"nan", "int", "float", "str"}, std::vector<LabelType>(4, LabelType::label("N")),
                                             std::move(props), {}, {}, {}, {}, {}, {});
  if (!g) throw util::FatalError(g.error().text());
  return std::move(*g);
}

TEST(NodeFilter, NaNNeverEqualsInPropertyMapsOrConditions) {
  EngineFixture f(nan_graph());
  const std::vector<std::pair<std::string, Rows>> cases = {
      {"MATCH (n:N {x: 5}) RETURN n.i", {"1", "2"}},
      {"MATCH (n:N {x: 5.0}) RETURN n.i", {"1", "2"}},
      {"MATCH (n:N) WHERE n.x < 10 RETURN n.i", {"1", "2"}},
      {"MATCH (n:N) WHERE n.x >= 5 RETURN n.i", {"1", "2"}},
      {"MATCH (n:N) WHERE n.x <> 5 RETURN n.i", {"0"}},
      {"MATCH (n:N) WHERE n.x = n.x RETURN n.i", {"1", "2", "3"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(f.rows(q), want) << q;
}

// The same comparisons as constant predicates of a descriptor, the form the compiler's
// pushdown produces.
TEST(NodeFilter, ValuePredicatesFollowIeeeForNaN) {
  EngineFixture f(nan_graph());
  struct Case {
    syntax::BinOp op;
    Value constant;
    Rows want;
  };
  const std::vector<Case> cases = {
      {syntax::BinOp::Eq, Value(5), {"1", "2"}},
      {syntax::BinOp::Le, Value(5), {"1", "2"}},
      {syntax::BinOp::Ge, Value(5.0), {"1", "2"}},
      {syntax::BinOp::Ne, Value(5), {"0"}},
      {syntax::BinOp::Ne, Value("5"), {}},
      {syntax::BinOp::Eq, Value("5"), {"3"}},
  };
  for (const auto& c : cases) {
    syntax::Query q = f.compile("MATCH (n:N) RETURN n.i");
    auto* node = q.matches[0].pattern.get_if<syntax::PathPattern::Node>();
    ASSERT_NE(node, nullptr);
    node->desc->value_preds.push_back(syntax::ValuePred{"x", c.op, c.constant});
    Runtime rt(f.store());
    Rows got;
    for (const auto& row : rt.run_query(q, 0).projected) got.push_back(model::to_string(row[0]));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << static_cast<int>(c.op) << " " << model::to_string(c.constant);
  }
}

}  // namespace
}  // namespace torvel::runtime
