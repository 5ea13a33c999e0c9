// Walks over the syntax tree shared by the compiler passes: the operands of an expression
// (syntax/walk.h order, aggregate arguments included), the subquery body an expression holds,
// and every expression a pattern or query holds directly (outside its subqueries).
#pragma once

#include <type_traits>

#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"
#include "syntax/walk.h"

namespace torvel::elaborate {

// Calls f(sub) for each direct operand of `e`, aggregate arguments included: elaboration and
// EXISTS folding reach the subqueries inside aggregates too.
template <class E, class F>
void for_each_subexpr(E& e, F&& f) {
  syntax::for_each_operand(e, f, syntax::AggArgs::Visit);
}

// The body of a VALUE, EXISTS or NOT EXISTS subquery; null for every other kind.
template <class E>
auto subquery_body(E& e) -> std::conditional_t<std::is_const_v<E>, const syntax::Query*,
                                                syntax::Query*> {
  using syntax::Expr;
  if (auto* v = e.template get_if<Expr::ValueSubquery>()) return v->body.get();
  if (auto* x = e.template get_if<Expr::Exists>()) return x->body.get();
  if (auto* x = e.template get_if<Expr::NotExists>()) return x->body.get();
  return nullptr;
}

// Calls f(expr) for every expression that a pattern holds outside subqueries: filter
// conditions and property-map values, left before right, inner pattern before condition.
template <class P, class F>
void for_each_pattern_expr(P& p, F&& f) {
  using syntax::PathPattern;
  std::visit(
      [&](auto& n) {
        if constexpr (requires { n.desc; }) {
          if (n.desc) {
            for (auto& vf : n.desc->value_filters) f(vf.expr);
          }
        } else if constexpr (requires { n.left; }) {
          for_each_pattern_expr(*n.left, f);
          for_each_pattern_expr(*n.right, f);
        } else if constexpr (requires { n.cond; }) {
          for_each_pattern_expr(*n.pattern, f);
          f(n.cond);
        } else {
          for_each_pattern_expr(*n.pattern, f);
        }
      },
      p.node);
}

// Calls f(expr) for every expression a query holds outside its subqueries: the patterns' (in
// MATCH order), the NEAREST query vector, GROUP BY keys, RETURN items and ORDER BY keys.
template <class Q, class F>
void for_each_query_expr(Q& q, F&& f) {
  for (auto& m : q.matches) for_each_pattern_expr(m.pattern, f);
  if (q.nearest) f(q.nearest->query);
  if (q.group_by) {
    for (auto& g : *q.group_by) f(g);
  }
  if (q.returns) {
    for (auto& r : *q.returns) f(r.expr);
  }
  if (q.order_by) {
    for (auto& s : *q.order_by) {
      if (auto* e = s.key.template get_if<syntax::Expr>()) f(*e);
    }
  }
}

// Calls f(e, body) for every VALUE, EXISTS or NOT EXISTS expression `e` a query holds outside
// its subqueries, wherever it stands (a WHERE, a RETURN item, inside another expression), with
// its body; the bodies themselves are not entered.
template <class F>
void for_each_subquery(const syntax::Query& q, F&& f) {
  auto visit = [&](auto& self, const syntax::Expr& e) -> void {
    if (const syntax::Query* body = subquery_body(e)) {
      f(e, *body);
      return;
    }
    for_each_subexpr(e, [&](const syntax::Expr& sub) { self(self, sub); });
  };
  for_each_query_expr(q, [&](const syntax::Expr& e) { visit(visit, e); });
}

}  // namespace torvel::elaborate
