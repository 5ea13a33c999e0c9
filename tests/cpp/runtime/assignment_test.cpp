/*
 * Tests the assignments that bind slots to path values or scalars, and the result rows that pair
 * an assignment with paths. The assignment tests go from deciding whether two can be merged,
 * through merging, filling and grouping, to the storage behind larger values. The row tests then
 * contrast lengthening the current path with adding another one, and end with the union of two
 * results.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "runtime/assignment.h"
#include "runtime/result.h"
#include "util/error.h"

namespace torvel::runtime {
namespace {

using model::PathValue;
using model::Value;

constexpr Slot X = 0, Y = 1, L = 2, Z = 3, W = 4, D = 5;

// Takes path values alone, so scalar bindings have to be added with set_scalar, as the table test
// does for D.
Assignment with(std::initializer_list<std::pair<Slot, PathValue>> bindings) {
  Assignment a;
  for (const auto& [s, v] : bindings) a.extend(s, v);
  return a;
}

// Two assignments unify when no slot bound on both sides disagrees; slots bound on one side do not
// matter. The kind is part of an element's identity, so node 3, directed edge 3 and undirected
// edge 3 all conflict, as do an empty list and an empty path. Scalars 1 and 1.0 conflict, and NaN
// does not even agree with NaN.
TEST(AssignmentUnify, Table) {
  struct Case {
    Assignment a;
    Assignment b;
    bool expected;
  };
  Assignment d_int, d_float, d_nan1, d_nan2;
  d_int.set_scalar(D, Value(1));
  d_float.set_scalar(D, Value(1.0));
  d_nan1.set_scalar(D, Value(std::numeric_limits<double>::quiet_NaN()));
  d_nan2.set_scalar(D, Value(std::numeric_limits<double>::quiet_NaN()));
  Assignment elem_and_scalar = with({{D, PathValue::node(7)}});
  const std::vector<Case> cases = {
      {with({{X, PathValue::node(3)}}), with({{X, PathValue::node(4)}}), false},
      {with({{X, PathValue::node(3)}}), with({{X, PathValue::directed_edge(3)}}), false},
      {with({{X, PathValue::directed_edge(3)}}), with({{X, PathValue::undirected_edge(3)}}), false},
      {with({{X, PathValue::null()}}), with({{X, PathValue::null()}}), true},
      {with({{X, PathValue::node(3)}}), with({{Y, PathValue::node(4)}}), true},
      {with({{L, PathValue::list({PathValue::node(1)})}}), with({{L, PathValue::list({PathValue::node(1)})}}), true},
      {with({{L, PathValue::list({PathValue::node(1)})}}), with({{L, PathValue::list({PathValue::node(2)})}}), false},
      {with({{L, PathValue::list({})}}), with({{L, PathValue::path({})}}), false},
      {d_int, d_float, false},
      {d_nan1, d_nan2, false},
      {d_int, d_int, true},
      // An element on one side and a scalar on the other are not compared.
      {elem_and_scalar, d_int, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].a.can_unify(cases[i].b), cases[i].expected) << "case " << i;
    // Compatibility must not depend on which side asks, so each case also runs with the operands
    // swapped.
    EXPECT_EQ(cases[i].b.can_unify(cases[i].a), cases[i].expected) << "case " << i << " reversed";
  }
}

// unify does not reject a conflict: for a slot bound on both sides the argument's value replaces
// the receiver's, here a node by a list.
TEST(AssignmentUnify, OtherWins) {
  const Assignment u = with({{X, PathValue::node(1)}}).unify(with({{Y, PathValue::node(2)}}));
  EXPECT_EQ(u, with({{X, PathValue::node(1)}, {Y, PathValue::node(2)}}));
  const Assignment both =
      with({{X, PathValue::node(1)}}).unify(with({{X, PathValue::list({PathValue::node(9)})}}));
  EXPECT_EQ(both.get(X), PathValue::list({PathValue::node(9)}));
}

// Filling touches just the listed slots that are still unbound, so X keeps its node.
TEST(Assignment, FillAndGroup) {
  const Slot xy[] = {X, Y};
  Assignment a = with({{X, PathValue::node(1)}});
  a.fill_nones(xy);
  EXPECT_EQ(a, with({{X, PathValue::node(1)}, {Y, PathValue::null()}}));
  Assignment b = with({{X, PathValue::node(1)}});
  b.fill_empty_list(xy);
  EXPECT_EQ(b.get(Y), PathValue::list({}));

  // Grouping wraps each binding in a one-element list, even one that is a list already, so L gains
  // a second level.
  Assignment g = with({{X, PathValue::node(1)}, {L, PathValue::list({PathValue::node(2)})}});
  g.to_group();
  EXPECT_EQ(g, with({{X, PathValue::list({PathValue::node(1)})},
                     {L, PathValue::list({PathValue::list({PathValue::node(2)})})}}));

  // The accumulated side decides which slots survive: X is appended in order, Z is kept although
  // the next group lacks it, and W, bound in the next group alone, is dropped.
  const Assignment acc = with({{X, PathValue::list({PathValue::node(1)})}, {Z, PathValue::node(9)}});
  const Assignment next = with({{X, PathValue::list({PathValue::node(2)})}, {W, PathValue::node(3)}});
  EXPECT_EQ(Assignment::concat_group(acc, next),
            with({{X, PathValue::list({PathValue::node(1), PathValue::node(2)})}, {Z, PathValue::node(9)}}));
}

// Replacing the path of X by a node frees storage ahead of the list of Y. That list must still be
// found afterwards, and the new path of Z must not overwrite it. A copy owns its values, so
// unbinding Z in the original leaves it intact in the copy.
TEST(Assignment, OutOfLineValuesSurviveRebinding) {
  Assignment a;
  a.extend(X, PathValue::path({PathValue::node(1)}));
  a.extend(Y, PathValue::list({PathValue::node(2)}));
  a.set(X, Binding::node(5));  // releases a value that is not the last one stored
  a.extend(Z, PathValue::path({PathValue::node(3)}));
  EXPECT_EQ(a.get(Y), PathValue::list({PathValue::node(2)}));
  EXPECT_EQ(a.get(Z), PathValue::path({PathValue::node(3)}));
  EXPECT_EQ(a.get(X), PathValue::node(5));
  Assignment copy = a;
  a.unbind(Z);
  EXPECT_FALSE(a.has(Z));
  EXPECT_EQ(copy.get(Z), PathValue::path({PathValue::node(3)}));
  EXPECT_EQ(copy.keys(), (std::vector<Slot>{X, Y, Z}));
}

TEST(ResultRow, PathsJoinAndExtend) {
  const Binding p1[] = {Binding::node(1), Binding::directed_edge(1), Binding::node(2)};
  const Binding p2[] = {Binding::node(2), Binding::directed_edge(2), Binding::node(3)};
  const ResultRow r = ResultRow::make(p1, Assignment());
  // The second path starts at the node where the first ends, and that shared node is written once:
  // 3 + 3 elements give 5.
  const ResultRow extended = ResultRow::extend_path(r, p2, Assignment());
  ASSERT_EQ(extended.path_count(), 1u);
  const std::vector<Binding> want = {Binding::node(1), Binding::directed_edge(1), Binding::node(2),
                                     Binding::directed_edge(2), Binding::node(3)};
  EXPECT_EQ(std::vector<Binding>(extended.last_path().begin(), extended.last_path().end()), want);

  // Joining keeps the two paths apart, so node 2 appears both as the end of path 0 and the start
  // of path 1.
  const ResultRow joined = ResultRow::join(r, ResultRow::make(p2, Assignment()), Assignment());
  ASSERT_EQ(joined.path_count(), 2u);
  EXPECT_EQ(joined.path(1).front(), Binding::node(2));
  EXPECT_EQ(joined.last_element(), Binding::node(3));

  // No paths: extension keeps none, and asking for the current path is an internal error.
  const ResultRow empty = ResultRow::extend_path(ResultRow(), p2, Assignment());
  EXPECT_FALSE(empty.has_path());
  EXPECT_THROW((void)empty.last_path(), util::FatalError);
}

// The operands are moved from, so they are not read again; equal rows from the two sides both
// remain, giving 1 + 2 = 3.
TEST(IntermediateResult, UnionKeepsDuplicatesLeftFirst) {
  const Binding n1[] = {Binding::node(1)};
  const Binding n2[] = {Binding::node(2)};
  IntermediateResult l, r;
  l.push_back(ResultRow::make(n1, Assignment()));
  r.push_back(ResultRow::make(n1, Assignment()));
  r.push_back(ResultRow::make(n2, Assignment()));
  const IntermediateResult u = union_results(std::move(l), std::move(r));
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0], u[1]);
  EXPECT_EQ(u[2].last_element(), Binding::node(2));
}

}  // namespace
}  // namespace torvel::runtime
