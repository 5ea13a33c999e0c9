/*
 * Walks expressions and patterns in place and replaces an EXISTS or NOT EXISTS with a Boolean
 * constant when the type checker finds its body statically empty. fold_in_expr and fold_in_body
 * call each other, so the walk reaches subqueries at any depth, and fold_in_pattern carries it
 * into filter conditions.
 */
#include "optimizer/existential.h"

#include <type_traits>
#include <variant>

#include "elaborate/walk.h"
#include "syntax/query.h"
#include "typing/checker/checker.h"

namespace torvel::optimizer::existential {

using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;

namespace {

void fold_in_body(Query& body, const typing::Schema& schema) {
  for (auto& m : body.matches) fold_in_pattern(m.pattern, schema);
  if (body.group_by) {
    for (auto& g : *body.group_by) fold_in_expr(g, schema);
  }
  if (body.returns) {
    for (auto& r : *body.returns) fold_in_expr(r.expr, schema);
  }
}

// Whether the body, checked on its own, is statically empty without errors.
bool provably_empty(const Query& body, const typing::Schema& schema) {
  // A new checker for each body, so that errors holds only what the check of this body recorded.
  typing::checker::Typechecker checker(schema);
  const typing::checker::TypecheckResult r = checker.check_query(body);
  return r.statically_empty && checker.errors.empty();
}

}  // namespace

void fold_in_expr(Expr& e, const typing::Schema& schema) {
  if (Query* body = elaborate::subquery_body(e)) {
    // Folded before the check, so that the checker sees the constants already put in place of
    // inner subqueries.
    fold_in_body(*body, schema);
    // Read before the assignment below, which replaces the node that `body` points into; `body`
    // must not be used after it.
    const bool negated = e.kind() == syntax::ExprKind::NotExists;
    if (e.kind() != syntax::ExprKind::ValueSubquery && provably_empty(*body, schema)) {
      e = Expr::constant(model::Value(negated));
    }
    return;
  }
  elaborate::for_each_subexpr(e, [&](Expr& c) { fold_in_expr(c, schema); });
}

void fold_in_pattern(PathPattern& p, const typing::Schema& schema) {
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Filter also has a `pattern` member, so it has to be tested before the general branch,
        // which would skip its condition.
        if constexpr (std::is_same_v<N, PathPattern::Filter>) {
          fold_in_pattern(*n.pattern, schema);
          fold_in_expr(n.cond, schema);
        } else if constexpr (requires { n.left; }) {
          fold_in_pattern(*n.left, schema);
          fold_in_pattern(*n.right, schema);
        } else if constexpr (requires { n.pattern; }) {
          fold_in_pattern(*n.pattern, schema);
        }
      },
      p.node);
}

}  // namespace torvel::optimizer::existential
