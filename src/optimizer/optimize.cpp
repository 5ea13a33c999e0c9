#include "optimizer/optimize.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "elaborate/walk.h"
#include "optimizer/bound_counts.h"
#include "optimizer/existential.h"
#include "optimizer/order_by_alias.h"
#include "optimizer/pushdown.h"
#include "optimizer/unroll_repeat.h"
#include "syntax/walk.h"
#include "util/error.h"

namespace torvel::optimizer {

using syntax::MatchStatement;
using syntax::PathPattern;

namespace {

PathPattern optimize_pattern(PathPattern p, const util::Switches& switches) {
  return unroll_repeat::optimize(pushdown::rewrite(std::move(p)), switches);
}

void optimize_bodies(syntax::Query& q);

// Each subquery body in `e` with the comparisons of its WHERE with constants copied into its
// node patterns, so that they reach its scans as they do at the top (a property map looked up in
// the label's index rather than tested on every node of the label, once per outer row). The
// body keeps its filters: it reads, shows and is planned as it was written.
void optimize_bodies(syntax::Expr& e) {
  if (syntax::Query* body = elaborate::subquery_body(e)) {
    for (auto& m : body->matches) m.pattern = pushdown::copy_constants(std::move(m.pattern));
    optimize_bodies(*body);
    return;
  }
  elaborate::for_each_subexpr(e, [&](syntax::Expr& c) { optimize_bodies(c); });
}

void optimize_bodies(PathPattern& p) {
  if (auto* f = p.get_if<PathPattern::Filter>()) optimize_bodies(f->cond);
  syntax::for_each_subpattern(p, [&](PathPattern& sub) { optimize_bodies(sub); });
}

// The bodies of the subqueries in q's expressions.
void optimize_bodies(syntax::Query& q) {
  for (auto& m : q.matches) optimize_bodies(m.pattern);
  if (q.group_by) {
    for (auto& g : *q.group_by) optimize_bodies(g);
  }
  if (q.returns) {
    for (auto& r : *q.returns) optimize_bodies(r.expr);
  }
  if (q.order_by) {
    for (auto& spec : *q.order_by) {
      if (auto* key = spec.key.get_if<syntax::Expr>()) optimize_bodies(*key);
    }
  }
}

void fold_negated_numbers(syntax::Query& q);

// A number written negative (`-1.0`) is a minus before a constant: made the constant it stands
// for, so that a comparison with it is one with a constant wherever such comparisons are
// tested (a node's tests, the columns), as one with a positive number is. The value is the one
// the minus gives (-0.0 for -0.0; a literal is never the least integer, whose negation would
// overflow).
void fold_negated_numbers(syntax::Expr& e) {
  if (syntax::Query* body = elaborate::subquery_body(e)) {
    fold_negated_numbers(*body);
    return;
  }
  elaborate::for_each_subexpr(e, [&](syntax::Expr& c) { fold_negated_numbers(c); });
  const auto* u = e.get_if<syntax::Expr::Unop>();
  if (u == nullptr || u->op != syntax::UnOp::Neg) return;
  const auto* c = u->operand->get_if<syntax::Expr::Const>();
  if (c == nullptr) return;
  if (c->value.kind() == model::ValueKind::Float) {
    e = syntax::Expr::constant(model::Value(-c->value.as_float()));
  } else if (c->value.kind() == model::ValueKind::Int && c->value.as_int() != std::numeric_limits<std::int64_t>::min()) {
    e = syntax::Expr::constant(model::Value(-c->value.as_int()));
  }
}

void fold_negated_numbers(syntax::Query& q) {
  elaborate::for_each_query_expr(q, [](syntax::Expr& e) { fold_negated_numbers(e); });
}

}  // namespace

syntax::Query optimize_query(syntax::Query q, const typing::Schema& schema, const util::Switches& switches) {
  if (q.matches.empty()) {
    throw util::FatalError("Query::matches must contain at least one match statement");
  }
  fold_negated_numbers(q);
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
  if (!switches.on(util::Switch::DisableSubqueryOptimize)) optimize_bodies(q);
  return q;
}

}  // namespace torvel::optimizer
