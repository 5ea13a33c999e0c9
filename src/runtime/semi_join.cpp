// A node scan's EXISTS and NOT EXISTS conjuncts, and its VALUE counts compared with integers,
// answered from their bodies' tables per node (the planner's semi-joins), instead of one
// evaluation of the conjunct per node: that evaluation correlates the node, finds the subquery's
// state and reads the same table, several times the work of reading the entry.
#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "planner/planner.h"
#include "planner/shape.h"
#include "runtime/column_condition.h"
#include "runtime/correlation.h"
#include "runtime/engine.h"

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

void Runtime::make_semi_join_tables(std::span<const SemiJoinTest> tables) {
  for (const SemiJoinTest& t : tables) {
    if (!t.table->rows) t.table->rows = rows_from_each_node(t.table->plan->chain);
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
  return stream_pattern(scanned, [&](ResultRow& r) {
    // Made at the first node, where the conjunct's own evaluation makes it.
    if (!made) {
      make_semi_join_tables(tables);
      made = true;
    }
    if (!semi_joins_hold(tables, r.last_element().id)) return true;
    for (const Expr* c : rest) {
      if (!passes(*c, r.assignment())) return true;
    }
    return sink(r);
  });
}

std::optional<std::uint64_t> Runtime::count_semi_joined(const Query& q) {
  std::vector<const Expr*> conds;
  const PathPattern* alone = planner::lone_node(q.matches.front().pattern, &conds);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || conds.size() != 1) return std::nullopt;
  std::vector<SemiJoinTest> tables;
  std::vector<const Expr*> rest;
  if (!semi_join_tests(*conds.front(), *d->var, tables, rest) || !rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  bool made = false;
  const bool scanned = each_node_block(*d, [&](std::span<const NodeId> ids) {
    // Made at the first node, as the scan makes them at its first row.
    if (!made) {
      make_semi_join_tables(tables);
      made = true;
    }
    // One EXISTS without a test of its own on the node: a read of the table per node.
    if (tables.size() == 1 && tables.front().exists && tables.front().table->anchor_test == nullptr) {
      const std::span<const std::uint64_t> rows = *tables.front().table->rows;
      const bool negated = tables.front().negated;
      for (NodeId id : ids) n += (id < rows.size() && rows[id] != 0) != negated;
      return;
    }
    for (NodeId id : ids) n += semi_joins_hold(tables, id);
  });
  if (!scanned) return std::nullopt;
  return n;
}

}  // namespace torvel::runtime
