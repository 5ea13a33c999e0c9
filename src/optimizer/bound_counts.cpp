#include "optimizer/bound_counts.h"

#include <utility>

#include "syntax/walk.h"

namespace torvel::optimizer::bound_counts {

using syntax::Aggregator;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;

namespace {

// The variables every row of `p` binds: element patterns and named paths reached through
// concatenations, joins and filters only.
void bound_in_every_row(const PathPattern& p, syntax::VarSet& out) {
  switch (p.kind()) {
    case PatternKind::Node:
    case PatternKind::EdgeRight:
    case PatternKind::EdgeLeft:
    case PatternKind::EdgeUndirected:
    case PatternKind::EdgeAnyDirection:
      if (const syntax::Descriptor* d = p.element_descriptor(); d != nullptr && d->var) out.insert(*d->var);
      return;
    case PatternKind::Concat:
    case PatternKind::Join:
    case PatternKind::Filter:
      syntax::for_each_subpattern(p, [&](const PathPattern& c) { bound_in_every_row(c, out); });
      return;
    case PatternKind::Named: {
      const auto* n = p.get_if<PathPattern::Named>();
      out.insert(n->var);
      bound_in_every_row(*n->pattern, out);
      return;
    }
    default: return;
  }
}

void rewrite_expr(Expr& e, const syntax::VarSet& bound) {
  if (auto* agg = e.get_if<Expr::Agg>()) {
    const Aggregator::GeneralSet* g = agg->agg->general();
    const Expr::Var* v = g != nullptr ? g->expr.get_if<Expr::Var>() : nullptr;
    if (v != nullptr && g->kind == syntax::GeneralSetKind::Count && g->quantifier == syntax::SetQuantifier::All &&
        bound.contains(v->name)) {
      e = Expr::agg(Aggregator::count_star());
    }
    return;
  }
  syntax::for_each_operand(e, [&](Expr& c) { rewrite_expr(c, bound); });
}

}  // namespace

void rewrite(syntax::Query& q) {
  syntax::VarSet bound;
  for (const syntax::MatchStatement& m : q.matches) {
    if (!m.is_optional()) bound_in_every_row(m.pattern, bound);
  }
  if (bound.empty()) return;
  if (q.returns) {
    for (syntax::ReturnItem& item : *q.returns) rewrite_expr(item.expr, bound);
  }
  if (q.order_by) {
    for (syntax::SortSpec& s : *q.order_by) {
      if (auto* e = std::get_if<Expr>(&s.key.node)) rewrite_expr(*e, bound);
    }
  }
}

}  // namespace torvel::optimizer::bound_counts
