// A node scan's EXISTS and NOT EXISTS conjuncts, and its VALUE counts compared with integers,
// answered from their bodies' tables per node (the planner's semi-joins), instead of one
// evaluation of the conjunct per node: that evaluation correlates the node, finds the subquery's
// state and reads the same table, several times the work of reading the entry.
#include <algorithm>
#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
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

std::optional<bool> Runtime::stream_semi_join(const PathPattern::Filter& f, RowSink sink) {
  // The conjunct reads the table only for a row of the scan itself: not for a body run inside
  // another evaluation, whose outer rows or pins the table does not see, nor while the graph
  // changes between rows.
  if (semi_joins_.empty() || !graph_fixed_ || has_node_pins() || has_outer_rows() || !scoped_.empty()) {
    return std::nullopt;
  }
  const PathPattern& scanned = *f.pattern;
  const syntax::Descriptor* d = scanned.kind() == syntax::PatternKind::Node ? scanned.element_descriptor() : nullptr;
  if (d == nullptr || !d->var) return std::nullopt;
  // A conjunct read from a table: whether the node has rows (negated: has none), or the number
  // of its rows compared with a constant.
  struct TableTest {
    SubqueryTable* table;
    bool exists;
    bool negated;
    syntax::BinOp op;
    Value k;
  };
  absl::InlinedVector<TableTest, 2> tables;
  std::vector<const Expr*> rest;
  std::vector<const Expr*> conjuncts;
  planner::split_conjuncts(f.cond, conjuncts);
  const Slot var = vars_.intern(*d->var);
  for (const Expr* c : conjuncts) {
    TableTest test{nullptr, true, false, syntax::BinOp::Eq, Value()};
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
          return j.var == *d->var && (j.body == body || *j.body == *body);
        });
    if (planned) test.table = planned_table(*this, *body, subquery_state(*this, *body), var, test.exists);
    if (test.table == nullptr) {
      rest.push_back(c);
      continue;
    }
    tables.push_back(test);
  }
  if (tables.empty()) return std::nullopt;
  bool made = false;
  return stream_pattern(scanned, [&](ResultRow& r) {
    // Made at the first node, where the conjunct's own evaluation makes it.
    if (!made) {
      for (const TableTest& t : tables) {
        if (!t.table->rows) t.table->rows = rows_from_each_node(t.table->plan->chain);
      }
      made = true;
    }
    const NodeId n = r.last_element().id;
    for (const TableTest& t : tables) {
      const std::vector<std::uint64_t>& rows = *t.table->rows;
      const std::uint64_t found = n < rows.size() && rows[n] != 0 && filter_node(n, t.table->anchor_test) ? rows[n] : 0;
      const bool holds = t.exists ? (found != 0) != t.negated
                                  : compare_int(static_cast<std::int64_t>(found), t.op, t.k).value_or(false);
      if (!holds) return true;
    }
    for (const Expr* c : rest) {
      if (!passes(*c, r.assignment())) return true;
    }
    return sink(r);
  });
}

}  // namespace torvel::runtime
