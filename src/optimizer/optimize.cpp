#include "optimizer/optimize.h"

#include <utility>
#include <vector>

#include "optimizer/bound_counts.h"
#include "optimizer/existential.h"
#include "optimizer/order_by_alias.h"
#include "optimizer/pushdown.h"
#include "optimizer/unroll_repeat.h"
#include "util/error.h"

namespace torvel::optimizer {

using syntax::MatchStatement;
using syntax::PathPattern;

namespace {

PathPattern optimize_pattern(PathPattern p, const util::Switches& switches) {
  return unroll_repeat::optimize(pushdown::rewrite(std::move(p)), switches);
}

}  // namespace

syntax::Query optimize_query(syntax::Query q, const typing::Schema& schema, const util::Switches& switches) {
  if (q.matches.empty()) {
    throw util::FatalError("Query::matches must contain at least one match statement");
  }
  if (!q.has_any_optional() && !q.has_any_selected()) {
    // Joined left-deep, as Query::collapsed_pattern joins them, without copying.
    PathPattern collapsed = std::move(q.matches.front().pattern);
    for (std::size_t i = 1; i < q.matches.size(); ++i) {
      collapsed = PathPattern::join(std::move(collapsed), std::move(q.matches[i].pattern));
    }
    q.matches.clear();
    q.matches.push_back(MatchStatement::simple(optimize_pattern(std::move(collapsed), switches)));
  } else {
    for (auto& m : q.matches) m.pattern = optimize_pattern(std::move(m.pattern), switches);
  }

  for (auto& m : q.matches) existential::fold_in_pattern(m.pattern, schema);
  if (q.group_by) {
    for (auto& g : *q.group_by) existential::fold_in_expr(g, schema);
  }
  if (q.returns) {
    for (auto& r : *q.returns) existential::fold_in_expr(r.expr, schema);
  }
  bound_counts::rewrite(q);
  order_by_alias::optimize(q);
  return q;
}

}  // namespace torvel::optimizer
