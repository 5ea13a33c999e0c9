// The direct children of an expression and of a path pattern, in the order every walk over the
// tree visits them. Templates over const and non-const trees alike, so that analyses and
// rewrites share one list of the variants' children.
#pragma once

#include <type_traits>
#include <variant>

#include "syntax/expr.h"
#include "syntax/path_pattern.h"

namespace torvel::syntax {

// Whether an aggregate's argument counts as an operand of the aggregate.
enum class AggArgs : bool { Skip, Visit };

// Calls f(sub) for each direct operand of `e` (an Expr or const Expr): base; left then right;
// arguments in order; record fields in order; each CASE branch's condition then result, the
// ELSE last; a comprehension's source, filter and body; with AggArgs::Visit an aggregate's
// argument. Subquery bodies are never operands.
template <class E, class F>
void for_each_operand(E& e, F&& f, AggArgs aggs = AggArgs::Skip) {
  std::visit(
      [&](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          f(*n.base);
        } else if constexpr (std::is_same_v<N, Expr::Binop>) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<N, Expr::Unop> || std::is_same_v<N, Expr::IsNull>) {
          f(*n.operand);
        } else if constexpr (std::is_same_v<N, Expr::Coalesce> || std::is_same_v<N, Expr::Call>) {
          for (auto& a : n.args) f(a);
        } else if constexpr (std::is_same_v<N, Expr::Record>) {
          for (auto& field : n.fields) f(field.value);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          for (auto& b : n.branches) {
            f(b.cond);
            f(b.result);
          }
          if (n.else_expr) f(**n.else_expr);
        } else if constexpr (std::is_same_v<N, Expr::ListComprehension>) {
          f(*n.source);
          if (n.filter) f(**n.filter);
          f(*n.body);
        } else if constexpr (std::is_same_v<N, Expr::Agg>) {
          if (aggs == AggArgs::Visit) {
            if (auto* g = std::get_if<Aggregator::GeneralSet>(&n.agg->node)) f(g->expr);
          }
        }
      },
      e.node);
}

// Calls f(sub) for each direct sub-pattern of `p` (a PathPattern or const PathPattern): left
// then right of Concat, Union and Join; the inner pattern of Filter, Repeat, Questioned,
// Selected and Named. Element patterns have none, and a filter's condition is an expression,
// not a sub-pattern.
template <class P, class F>
void for_each_subpattern(P& p, F&& f) {
  std::visit(
      [&](auto& n) {
        if constexpr (requires { n.left; }) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (requires { n.pattern; }) {
          f(*n.pattern);
        }
      },
      p.node);
}

}  // namespace torvel::syntax
