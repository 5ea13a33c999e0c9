// INSERT patterns as the engine takes them apart: flattening (including the shapes the parser
// already refuses, which must still be refused here) and the labels of new elements.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/label_set.h"
#include "runtime/insert.h"
#include "syntax/builders.h"
#include "typing/label_type.h"

namespace {

using torvel::runtime::FlatEl;
using torvel::syntax::PathPattern;
using torvel::typing::LabelType;
namespace build = torvel::syntax::build;

// "(a) ->e (b)": nodes in parentheses, edges as their arrow and variable.
std::string render(const std::vector<FlatEl>& els) {
  std::string out;
  for (const FlatEl& el : els) {
    if (!out.empty()) out += ' ';
    const std::string var = el.desc != nullptr && el.desc->var ? *el.desc->var : "";
    if (el.is_node()) {
      out += "(" + var + ")";
    } else {
      out += (el.dir == FlatEl::Dir::Right ? "->" : el.dir == FlatEl::Dir::Left ? "<-" : "~") + var;
    }
  }
  return out;
}

std::string flat(const PathPattern& p) {
  auto r = torvel::runtime::flatten_insert_pattern(p);
  return r ? render(*r) : "error: " + r.error();
}

std::string unsupported(const PathPattern& p) {
  return "error: INSERT path pattern contains an unsupported construct: " + torvel::syntax::to_string(p);
}

TEST(InsertFlatten, ShapesAndRefusals) {
  const PathPattern any = PathPattern::edge_any_direction(build::desc("e"));
  const PathPattern either = PathPattern::union_of(build::node("x"), build::node("y"));
  const PathPattern repeated = PathPattern::repeat(build::chain({build::node("x"), build::right("r"), build::node("y")}), 1, 2);
  const PathPattern named = PathPattern::named("p", build::node("x"));
  struct Case {
    PathPattern pattern;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {build::chain({build::node("a"), build::right("e"), build::node("b")}), "(a) ->e (b)"},
      {build::chain({build::node("a"), PathPattern::edge_left(std::nullopt), build::anon_node(),
                     PathPattern::edge_undirected(build::desc("u")), build::node("c")}),
       "(a) <- () ~u (c)"},
      // Two nodes side by side, and two edges side by side (both join the same pair of nodes).
      {build::chain({build::node("a"), build::node("b")}), "(a) (b)"},
      {build::chain({build::node("a"), build::right("e"), build::right("f"), build::node("b")}), "(a) ->e ->f (b)"},
      {build::right("e"), "error: INSERT path pattern must start and end with a node"},
      {build::chain({build::node("a"), build::right("e")}), "error: INSERT path pattern must start and end with a node"},
      // The first unsupported sub-pattern in text order is named, not the whole pattern.
      {build::chain({build::node("a"), any, build::node("b"), repeated}), unsupported(any)},
      {build::chain({either, build::right("e"), build::node("b")}), unsupported(either)},
      {PathPattern::filter(build::node("a"), build::lit(1)), unsupported(PathPattern::filter(build::node("a"), build::lit(1)))},
      {build::chain({build::node("a"), repeated}), unsupported(repeated)},
      {named, unsupported(named)},
      {PathPattern::questioned(build::node("a")), unsupported(PathPattern::questioned(build::node("a")))},
      {PathPattern::join(build::node("a"), build::node("b")), unsupported(PathPattern::join(build::node("a"), build::node("b")))},
  };
  for (const Case& c : cases) EXPECT_EQ(flat(c.pattern), c.expected) << torvel::syntax::to_string(c.pattern);
}

std::string braced(const torvel::model::LabelSet& labels) {
  std::string out = "{";
  for (std::string_view name : labels) {
    if (out.size() > 1) out += ", ";
    out += name;
  }
  return out + "}";
}

TEST(InsertLabels, FromLabelExpression) {
  const LabelType a = LabelType::label("A");
  const LabelType b = LabelType::label("B");
  const std::string kUnion = "INSERT: label union (A | B) is not allowed in element creation; pick one label";
  const std::string kNeg = "INSERT: negated labels (!:L) are not allowed in element creation";
  const std::string kEmpty = "INSERT: empty label set rejected";
  struct Case {
    LabelType in;
    std::string expected;  // the names in braces, in order, or the error
  };
  const std::vector<Case> cases = {
      {a, "{A}"},
      {LabelType::star(), "{}"},
      {LabelType::top(), "{}"},
      {LabelType::empty(), kEmpty},
      {LabelType::or_of(a, b), kUnion},
      {LabelType::neg(a), kNeg},
      // A conjunction gives its labels in written order, each label once.
      {LabelType::and_of(LabelType::and_of(a, b), LabelType::label("C")), "{A, B, C}"},
      {LabelType::and_of(LabelType::and_of(b, a), b), "{B, A}"},
      {LabelType::and_of(LabelType::and_of(a, b), a), "{A, B}"},
      {LabelType::and_of(a, LabelType::star()), "{A}"},
      {LabelType::and_of(LabelType::star(), LabelType::top()), "{}"},
      // A conjunction holding something that is not a label gives no label set.
      {LabelType::and_of(a, LabelType::or_of(b, LabelType::label("C"))), kUnion},
      {LabelType::and_of(a, LabelType::neg(b)), kNeg},
      {LabelType::and_of(a, LabelType::empty()), kEmpty},
  };
  for (const Case& c : cases) {
    auto r = torvel::runtime::labels_from_dtype(c.in);
    EXPECT_EQ(r ? braced(*r) : r.error(), c.expected) << torvel::typing::to_string(c.in);
  }
}

}  // namespace
