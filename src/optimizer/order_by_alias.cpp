/*
 * Replaces sort keys that are column positions with copies of the property lookups those columns
 * return. It works in two passes, one that checks every key and one that writes, so an early
 * return leaves q untouched.
 */
#include "optimizer/order_by_alias.h"

#include <vector>

namespace torvel::optimizer::order_by_alias {

using syntax::Expr;
using syntax::SortKey;

void optimize(syntax::Query& q) {
  if (!q.order_by || !q.returns || q.group_by) return;
  const auto& items = *q.returns;
  for (const auto& item : items) {
    if (item.expr.contains_agg()) return;
  }
  std::vector<const Expr*> targets;
  targets.reserve(q.order_by->size());
  for (const auto& spec : *q.order_by) {
    const auto* col = spec.key.get_if<SortKey::Column>();
    // Columns count from zero: with two RETURN items, column 2 is out of range and ends the
    // attempt.
    if (col == nullptr || col->col >= items.size()) return;
    const Expr& e = items[col->col].expr;
    if (e.kind() != syntax::ExprKind::AttrLookup) return;
    targets.push_back(&e);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    (*q.order_by)[i].key = SortKey::expr(*targets[i]);
  }
}

}  // namespace torvel::optimizer::order_by_alias
