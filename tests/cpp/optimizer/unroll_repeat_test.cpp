#include "optimizer/unroll_repeat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "elaborate/compiler_helpers.h"
#include "elaborate/elaborate.h"

namespace torvel::optimizer::unroll_repeat {
namespace {

using compiler_testing::parsed;
using syntax::PathPattern;
using syntax::PatternKind;
namespace b = syntax::build;

// Sets an environment variable for one scope and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kSwitch = "TORVEL_DISABLE_REPEAT_UNROLL";

// The unrolling under the switches the environment holds now: the tests set it around a call.
PathPattern optimize(PathPattern p) { return unroll_repeat::optimize(std::move(p), util::Switches::from_env()); }

PathPattern pattern_of(std::string_view text) { return parsed(text).matches.at(0).pattern; }

PathPattern optimized(std::string_view text) {
  ScopedEnv on(kSwitch, nullptr);
  return optimize(pattern_of(text));
}

PathPattern e() { return b::anon_right(); }
PathPattern anon() { return b::anon_node(); }
PathPattern cat(PathPattern l, PathPattern r) { return PathPattern::concat(std::move(l), std::move(r)); }
PathPattern alt(PathPattern l, PathPattern r) { return PathPattern::union_of(std::move(l), std::move(r)); }
PathPattern rep(std::uint64_t lb, std::optional<std::uint64_t> ub) {
  return PathPattern::repeat(e(), lb, ub);
}

// How many nodes of the pattern satisfy `pred`.
template <class Pred>
std::size_t count_if(const PathPattern& p, const Pred& pred) {
  std::size_t n = pred(p) ? 1 : 0;
  syntax::for_each_subpattern(p, [&](const PathPattern& c) { n += count_if(c, pred); });
  return n;
}
std::size_t count_kind(const PathPattern& p, PatternKind k) {
  return count_if(p, [k](const PathPattern& x) { return x.kind() == k; });
}
std::size_t size_of(const PathPattern& p) {
  return count_if(p, [](const PathPattern&) { return true; });
}

// The number of leaves of the top-level union tree.
std::size_t alternatives(const PathPattern& p) {
  if (const auto* u = p.get_if<PathPattern::Union>()) {
    return alternatives(*u->left) + alternatives(*u->right);
  }
  return 1;
}

TEST(Unrolling, RepeatConcat) {
  EXPECT_EQ(repeat_concat(e(), 0), e());
  EXPECT_EQ(repeat_concat(e(), 1), e());
  EXPECT_EQ(repeat_concat(e(), 3), cat(cat(cat(cat(e(), anon()), e()), anon()), e()));
}

TEST(Unrolling, BoundedAnonymousEdges) {
  const PathPattern e2 = repeat_concat(e(), 2), e3 = repeat_concat(e(), 3);
  EXPECT_EQ(optimize(rep(2, 2)), e2);
  EXPECT_EQ(optimize(rep(1, 1)), e());
  EXPECT_EQ(optimize(rep(1, 3)), alt(alt(e(), e2), e3));
  EXPECT_EQ(alternatives(optimize(rep(1, 8))), 8u);
  EXPECT_EQ(optimize(rep(8, 8)), repeat_concat(e(), 8));
  EXPECT_EQ(alternatives(optimize(rep(8, 15))), 8u);
}

TEST(Unrolling, RepetitionsThatStay) {
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> bounds[] = {
      {0, 2}, {0, 0}, {3, std::nullopt}, {0, std::nullopt}, {1, std::nullopt}, {1, 9}, {2, 10},
      {9, 9}, {9, 12}, {100000, 100000}, {5, 4},
  };
  for (const auto& [lb, ub] : bounds) {
    EXPECT_EQ(optimize(rep(lb, ub)), rep(lb, ub)) << lb;
  }
}

TEST(Unrolling, BodiesThatStay) {
  const char* texts[] = {
      "MATCH (a)-[r]->{1,2}(b)",
      "MATCH ((a)-[]->(b)){1,2}",
      "MATCH p = (a)-[]->{1,2}(b)",
      "MATCH p = ((a) | (b))-[]->(c)",
  };
  for (const char* t : texts) {
    EXPECT_EQ(optimized(t), pattern_of(t)) << t;
  }
  // A fresh variable from elaboration makes the body bind a name.
  PathPattern mapped = elaborate::elaborate_query(parsed("MATCH (a)-[{w: 1}]->{1,2}(b)"))
                           .matches[0]
                           .pattern;
  EXPECT_EQ(count_kind(optimize(mapped), PatternKind::Repeat), 1u);
}

TEST(Unrolling, LabelledEdgeKeepsItsDescriptor) {
  PathPattern p = optimized("MATCH (a)-[:KNOWS]->{1,2}(b)");
  ASSERT_EQ(alternatives(p), 2u);
  EXPECT_EQ(count_kind(p, PatternKind::Repeat), 0u);
  const PathPattern labelled = pattern_of("MATCH (a)-[:KNOWS]->(b)");
  const PathPattern& edge = *labelled.get_if<PathPattern::Concat>()
                                 ->left->get_if<PathPattern::Concat>()
                                 ->right;
  // Both alternatives: a, then one or two copies of the edge, then b.
  const auto& u = *p.get_if<PathPattern::Union>();
  const auto& one = *u.left->get_if<PathPattern::Concat>();
  EXPECT_EQ(*one.left->get_if<PathPattern::Concat>()->right, edge);
}

TEST(Unrolling, WorkedExample) {
  // a (e{1,2}) b, nested to the right; each alternative comes out nested to the left.
  PathPattern p = cat(b::node("a"), cat(rep(1, 2), b::node("b")));
  PathPattern want =
      alt(cat(cat(b::node("a"), e()), b::node("b")),
          cat(cat(cat(cat(b::node("a"), e()), anon()), e()), b::node("b")));
  EXPECT_EQ(optimize(std::move(p)), want);
}

// The engine extends a concatenation's left rows by its right side; a right side that is a
// concatenation would be matched alone over the whole graph.
TEST(Unrolling, LeftDeep) {
  PathPattern A = b::node("A"), B = b::node("B"), C = b::node("C"), D = b::node("D");
  struct Case {
    const char* name;
    PathPattern in;
    PathPattern want;
  };
  const Case cases[] = {
      {"element", A, A},
      {"already left-deep", cat(cat(A, e()), B), cat(cat(A, e()), B)},
      {"right-nested", cat(A, cat(e(), cat(B, e()))), cat(cat(cat(A, e()), B), e())},
      {"both sides nested", cat(cat(A, cat(B, C)), cat(D, e())),
       cat(cat(cat(cat(A, B), C), D), e())},
      {"inside a union", alt(cat(A, cat(B, C)), D), alt(cat(cat(A, B), C), D)},
      {"inside a join", PathPattern::join(cat(A, cat(B, C)), D),
       PathPattern::join(cat(cat(A, B), C), D)},
      {"inside a filter, which stays one operand",
       cat(A, PathPattern::filter(cat(B, cat(C, D)), b::v("x"))),
       cat(A, PathPattern::filter(cat(cat(B, C), D), b::v("x")))},
      {"inside a repetition", PathPattern::repeat(cat(A, cat(e(), B)), 1, 4),
       PathPattern::repeat(cat(cat(A, e()), B), 1, 4)},
      {"inside ?", PathPattern::questioned(cat(A, cat(e(), B))),
       PathPattern::questioned(cat(cat(A, e()), B))},
      {"a named path stays whole", PathPattern::named("p", cat(A, cat(e(), B))),
       PathPattern::named("p", cat(A, cat(e(), B)))},
  };
  for (const Case& c : cases) EXPECT_EQ(left_deep(c.in), c.want) << c.name;
  // The switch leaves the nesting as written.
  ScopedEnv off(kSwitch, "");
  EXPECT_EQ(optimize(cat(A, cat(e(), B))), cat(A, cat(e(), B)));
}

TEST(Unrolling, DistributionOrder) {
  PathPattern A = b::node("A"), B = b::node("B"), C = b::node("C"), D = b::node("D");
  EXPECT_EQ(distribute_union_over_concat(cat(alt(A, B), alt(C, D))),
            alt(alt(cat(A, C), cat(A, D)), alt(cat(B, C), cat(B, D))));
  // Not through a join or below a filter.
  PathPattern joined = PathPattern::join(alt(A, B), C);
  EXPECT_EQ(distribute_union_over_concat(joined), joined);
  PathPattern filtered = cat(PathPattern::filter(alt(A, B), b::v("x")), C);
  EXPECT_EQ(distribute_union_over_concat(filtered), filtered);
  // Inside a wrapper the union is distributed there.
  EXPECT_EQ(distribute_union_over_concat(PathPattern::questioned(cat(alt(A, B), C))),
            PathPattern::questioned(alt(cat(A, C), cat(B, C))));
}

TEST(Unrolling, Switch) {
  const char* text = "MATCH ((a) | (b))-[]->(c)";
  {
    ScopedEnv off(kSwitch, "");
    EXPECT_EQ(optimize(pattern_of(text)), pattern_of(text));
    EXPECT_EQ(optimize(rep(1, 3)), rep(1, 3));
  }
  EXPECT_EQ(alternatives(optimized(text)), 2u);
}

// Unrolling and distribution stop where the pattern would grow past its caps: the rest stays
// as written, which matches the same paths.
TEST(Unrolling, Caps) {
  // Ten {1,8} in a row: the first two unroll (64 alternatives), the others stay.
  std::string chain = "MATCH (a)";
  for (int i = 0; i < 10; ++i) chain += "-[]->{1,8}(n" + std::to_string(i) + ")";
  PathPattern p = optimized(chain);
  EXPECT_EQ(alternatives(p), kMaxAlternatives);
  EXPECT_EQ(count_kind(p, PatternKind::Repeat), 8 * kMaxAlternatives);

  // Unions the user wrote, 2^20 ways: no union grows past the cap, the size stays linear.
  std::string unions = "MATCH (s)";
  for (int i = 0; i < 20; ++i) {
    unions += "-[]->((x" + std::to_string(i) + ") | (y" + std::to_string(i) + "))";
  }
  PathPattern in = pattern_of(unions);
  PathPattern out = optimized(unions);
  EXPECT_LE(alternatives(out), kMaxAlternatives);
  EXPECT_LE(size_of(out), kMaxAlternatives * size_of(in) + 4096);

  // The same nested in parenthesised filtered parts, where every level is copied by the next.
  std::string nested = "(s)";
  for (int level = 0; level < 6; ++level) {
    std::string next = "(" + nested;
    for (int i = 0; i < 6; ++i) next += "-[]->((x) | (y))";
    nested = next + " WHERE true)";
  }
  PathPattern deep_in = pattern_of("MATCH " + nested);
  PathPattern deep_out = optimized("MATCH " + nested);
  EXPECT_LE(size_of(deep_out), kMaxAlternatives * size_of(deep_in) + 4096);
}

}  // namespace
}  // namespace torvel::optimizer::unroll_repeat
