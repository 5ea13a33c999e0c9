/*
 * Walks a query, pattern or expression tree depth first and interns the names it binds, so
 * visiting order alone decides the slot numbers. The three add functions call one another:
 * patterns hold filter conditions, expressions hold subquery bodies, and bodies hold patterns
 * again. All of them write into one flat table through intern, without scopes, so a name used
 * again at any depth keeps its first slot.
 */
#include "runtime/variables.h"

#include <variant>

#include "syntax/query.h"

namespace torvel::runtime {

using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;

VarTable VarTable::for_query(const Query& q) {
  VarTable t;
  t.add_query(q);
  return t;
}

VarTable VarTable::for_pattern(const PathPattern& p) {
  VarTable t;
  t.add_pattern(p);
  return t;
}

Slot VarTable::intern(std::string_view name) {
  if (auto s = find(name)) return *s;
  // The slot is the name's index in names_, so it must be taken before the append: with two names
  // stored, a new one gets 2. index_ is filled even while find still scans names_, because past
  // kLinearLimit lookups rely on it for the early names too.
  const auto slot = static_cast<Slot>(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), slot);
  return slot;
}

void VarTable::add_query(const Query& q) {
  for (const auto& m : q.matches) add_pattern(m.pattern);
  if (q.nearest) {
    intern(q.nearest->var);
    if (q.nearest->dist_var) intern(*q.nearest->dist_var);
    add_expr(q.nearest->query);
  }
  if (q.group_by) {
    for (const Expr& e : *q.group_by) add_expr(e);
  }
  if (q.returns) {
    for (const auto& item : *q.returns) add_expr(item.expr);
  }
  if (q.order_by) {
    for (const auto& spec : *q.order_by) {
      // A sort key that holds something other than an expression adds no names.
      if (const Expr* e = spec.key.get_if<Expr>()) add_expr(*e);
    }
  }
}

void VarTable::add_pattern(const PathPattern& p) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // The first matching branch wins. Named and Filter have a pattern member as well, so they
        // must come before the generic pattern branch, which would skip the path variable or the
        // condition.
        if constexpr (requires { n.desc; }) {
          if (n.desc) {
            if (n.desc->var) intern(*n.desc->var);
            for (const auto& f : n.desc->value_filters) add_expr(f.expr);
          }
        } else if constexpr (std::is_same_v<N, PathPattern::Named>) {
          intern(n.var);
          add_pattern(*n.pattern);
        } else if constexpr (std::is_same_v<N, PathPattern::Filter>) {
          add_pattern(*n.pattern);
          add_expr(n.cond);
        } else if constexpr (requires { n.left; }) {
          add_pattern(*n.left);
          add_pattern(*n.right);
        } else if constexpr (requires { n.pattern; }) {
          add_pattern(*n.pattern);
        }
      },
      p.node);
}

void VarTable::add_expr(const Expr& e) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          add_expr(*n.base);
        } else if constexpr (std::is_same_v<N, Expr::Binop>) {
          add_expr(*n.left);
          add_expr(*n.right);
        } else if constexpr (std::is_same_v<N, Expr::Unop> || std::is_same_v<N, Expr::IsNull>) {
          add_expr(*n.operand);
        } else if constexpr (std::is_same_v<N, Expr::Coalesce> || std::is_same_v<N, Expr::Call>) {
          for (const Expr& a : n.args) add_expr(a);
        } else if constexpr (std::is_same_v<N, Expr::Record>) {
          for (const auto& f : n.fields) add_expr(f.value);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          for (const auto& b : n.branches) {
            add_expr(b.cond);
            add_expr(b.result);
          }
          if (n.else_expr) add_expr(**n.else_expr);
        } else if constexpr (std::is_same_v<N, Expr::ListComprehension>) {
          add_expr(*n.source);
          // Interned after the source and before the filter and body, which fixes its number
          // relative to names bound inside them.
          intern(n.var);
          if (n.filter) add_expr(**n.filter);
          add_expr(*n.body);
        } else if constexpr (std::is_same_v<N, Expr::ValueSubquery> || std::is_same_v<N, Expr::Exists> ||
                             std::is_same_v<N, Expr::NotExists>) {
          add_query(*n.body);
        } else if constexpr (std::is_same_v<N, Expr::Agg>) {
          if (const auto* g = n.agg->general()) add_expr(g->expr);
        }
      },
      e.node);
}

}  // namespace torvel::runtime
