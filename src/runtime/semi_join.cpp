// A node scan's EXISTS and NOT EXISTS conjuncts, and its VALUE counts compared with integers,
// answered from their bodies' tables per node (the planner's semi-joins), instead of one
// evaluation of the conjunct per node: that evaluation correlates the node, finds the subquery's
// state and reads the same table, several times the work of reading the entry. Where the
// conjuncts are all such tests and only the rows' number is asked (ExistsCount), the scanned
// nodes are counted from the tables without a row each.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "planner/planner.h"
#include "planner/shape.h"
#include "runtime/column_condition.h"
#include "runtime/correlation.h"
#include "runtime/engine.h"
#include "runtime/slot_expr.h"
#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;

bool Runtime::semi_join_tests(const Expr& cond, std::string_view var, std::vector<SemiJoinTest>& tables,
                              std::vector<const Expr*>& rest) {
  // The conjunct reads the table only for a row of the scan itself: not for a body run inside
  // another evaluation, whose outer rows or pins the table does not see, nor while the graph
  // changes between rows.
  if (semi_joins_.empty() || !graph_fixed_ || has_node_pins() || has_outer_rows() || !scoped_.empty()) return false;
  std::vector<const Expr*> conjuncts;
  planner::split_conjuncts(cond, conjuncts);
  const Slot slot = vars_.intern(var);
  for (const Expr* c : conjuncts) {
    SemiJoinTest test{nullptr, true, false, syntax::BinOp::Eq, Value()};
    const Query* body = planner::exists_body(*c, test.negated);
    if (body == nullptr) {
      test.exists = false;
      std::int64_t k = 0;
      body = planner::value_compared(*c, test.op, k);
      test.k = Value(k);
    }
    // The count roads run the plan's query in a form of their own: the same body, elsewhere.
    const bool planned =
        body != nullptr && std::any_of(semi_joins_.begin(), semi_joins_.end(), [&](const auto& j) {
          return j.var == var && (j.body == body || *j.body == *body);
        });
    if (planned) test.table = planned_table(*this, *body, subquery_state(*this, *body), slot, test.exists);
    if (test.table == nullptr) {
      rest.push_back(c);
      continue;
    }
    tables.push_back(test);
  }
  return !tables.empty();
}

void Runtime::make_semi_join_tables(std::span<const SemiJoinTest> tables, const syntax::Descriptor& scan) {
  for (const SemiJoinTest& t : tables) {
    if (!t.table->rows) make_table_rows(*this, *t.table, &scan);
  }
}

bool Runtime::semi_joins_hold(std::span<const SemiJoinTest> tables, NodeId n) {
  for (const SemiJoinTest& t : tables) {
    const std::vector<std::uint64_t>& rows = *t.table->rows;
    const std::uint64_t found = n < rows.size() && rows[n] != 0 && filter_node(n, t.table->anchor_test) ? rows[n] : 0;
    const bool holds = t.exists ? (found != 0) != t.negated
                                : compare_int(static_cast<std::int64_t>(found), t.op, t.k).value_or(false);
    if (!holds) return false;
  }
  return true;
}

std::optional<bool> Runtime::stream_semi_join(const PathPattern::Filter& f, RowSink sink) {
  const PathPattern& scanned = *f.pattern;
  const syntax::Descriptor* d = scanned.kind() == syntax::PatternKind::Node ? scanned.element_descriptor() : nullptr;
  if (d == nullptr || !d->var) return std::nullopt;
  std::vector<SemiJoinTest> tables;
  std::vector<const Expr*> rest;
  if (!semi_join_tests(f.cond, *d->var, tables, rest)) return std::nullopt;
  bool made = false;
  SlotExprs compiled(*this);
  return stream_pattern(scanned, [&](ResultRow& r) {
    // Made at the first node, where the conjunct's own evaluation makes it.
    if (!made) {
      make_semi_join_tables(tables, *d);
      made = true;
    }
    if (!semi_joins_hold(tables, r.last_element().id)) return true;
    for (const Expr* c : rest) {
      if (!compiled.passes(*c, r.assignment())) return true;
    }
    return sink(r);
  });
}

namespace {

// The counts of rows [lo, hi] (or, with `outside`, those not in it) that pass a table's test.
struct PassingCounts {
  std::uint64_t lo;
  std::uint64_t hi;
  bool outside;
};

PassingCounts passing_counts(bool exists, bool negated, syntax::BinOp op, std::int64_t k) {
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  if (exists) return negated ? PassingCounts{0, 0, false} : PassingCounts{1, kAll, false};
  // A count is never negative: a bound below zero admits every count or none.
  const std::uint64_t at = k < 0 ? 0 : static_cast<std::uint64_t>(k);
  switch (op) {
    case syntax::BinOp::Eq: return k < 0 ? PassingCounts{1, 0, false} : PassingCounts{at, at, false};
    case syntax::BinOp::Ne: return k < 0 ? PassingCounts{0, kAll, false} : PassingCounts{at, at, true};
    case syntax::BinOp::Lt: return k <= 0 ? PassingCounts{1, 0, false} : PassingCounts{0, at - 1, false};
    case syntax::BinOp::Le: return k < 0 ? PassingCounts{1, 0, false} : PassingCounts{0, at, false};
    case syntax::BinOp::Gt: return k < 0 ? PassingCounts{0, kAll, false} : PassingCounts{at + 1, kAll, false};
    case syntax::BinOp::Ge: return PassingCounts{at, kAll, false};
    default: throw util::FatalError("passing_counts: not a comparison of a count");
  }
}

}  // namespace

std::optional<std::uint64_t> Runtime::count_semi_joined(const Query& q) {
  std::vector<const Expr*> conds;
  const PathPattern* alone = planner::lone_node(q.matches.front().pattern, &conds);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || conds.size() != 1) return std::nullopt;
  std::vector<SemiJoinTest> tables;
  std::vector<const Expr*> rest;
  if (!semi_join_tests(*conds.front(), *d->var, tables, rest) || !rest.empty()) return std::nullopt;
  // Each test as the counts of rows that pass it, where the node has no test of its own in the
  // body: a table read and two comparisons per node.
  struct CountRange {
    std::span<const std::uint64_t> rows;
    std::uint64_t lo;
    std::uint64_t hi;
    bool outside;  // the counts outside [lo, hi] pass
  };
  std::vector<CountRange> ranges;
  bool made = false;
  auto make = [&] {
    make_semi_join_tables(tables, *d);
    made = true;
    for (const SemiJoinTest& t : tables) {
      if (t.table->anchor_test != nullptr) {
        ranges.clear();
        return;
      }
      const PassingCounts p = passing_counts(t.exists, t.negated, t.op, t.exists ? 0 : t.k.as_int());
      ranges.push_back({*t.table->rows, p.lo, p.hi, p.outside});
    }
  };
  std::uint64_t n = 0;
  const bool scanned = each_node_block(*d, [&](std::span<const NodeId> ids) {
    // Made at the first node, as the scan makes them at its first row.
    if (!made) make();
    if (ranges.size() == 1) {
      const CountRange r = ranges.front();
      for (NodeId id : ids) {
        const std::uint64_t c = id < r.rows.size() ? r.rows[id] : 0;
        n += ((c >= r.lo) & (c <= r.hi)) != r.outside;
      }
      return;
    }
    if (!ranges.empty()) {
      for (NodeId id : ids) {
        bool holds = true;
        for (const CountRange& r : ranges) {
          const std::uint64_t c = id < r.rows.size() ? r.rows[id] : 0;
          holds = holds && ((c >= r.lo) & (c <= r.hi)) != r.outside;
        }
        n += holds;
      }
      return;
    }
    for (NodeId id : ids) n += semi_joins_hold(tables, id);
  });
  if (!scanned) return std::nullopt;
  return n;
}

}  // namespace torvel::runtime
