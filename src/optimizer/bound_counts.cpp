#include "optimizer/bound_counts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The elements of a chain reached through concatenations, filters and a path name; false for
// any other kind of pattern.
bool chain_elements(const PathPattern& p, std::vector<const PathPattern*>& out) {
  switch (p.kind()) {
    case PatternKind::Node:
    case PatternKind::EdgeRight:
    case PatternKind::EdgeLeft:
    case PatternKind::EdgeUndirected:
    case PatternKind::EdgeAnyDirection: out.push_back(&p); return true;
    case PatternKind::Concat:
    case PatternKind::Filter:
    case PatternKind::Named: {
      bool ok = true;
      syntax::for_each_subpattern(p, [&](const PathPattern& c) { ok = ok && chain_elements(c, out); });
      return ok;
    }
    default: return false;
  }
}

// The variable of the one directed edge of a query whose rows are that edge's, one row per
// edge: one MATCH of one edge between two node patterns. An undirected or any-direction edge
// gives an edge's row once per way round, and another element or statement repeats edges.
std::optional<std::string> edge_of_every_row(const syntax::Query& q) {
  if (q.matches.size() != 1 || q.matches.front().is_optional()) return std::nullopt;
  std::vector<const PathPattern*> elems;
  if (!chain_elements(q.matches.front().pattern, elems) || elems.size() != 3) return std::nullopt;
  const PathPattern& edge = *elems[1];
  if (elems[0]->kind() != PatternKind::Node || elems[2]->kind() != PatternKind::Node ||
      (edge.kind() != PatternKind::EdgeRight && edge.kind() != PatternKind::EdgeLeft)) {
    return std::nullopt;
  }
  const syntax::Descriptor* d = edge.element_descriptor();
  if (d == nullptr || !d->var) return std::nullopt;
  return d->var;
}

// COUNT(v) of a variable every row binds counts the rows; so does COUNT(DISTINCT e) of the edge
// whose rows they are (`own_edge`).
void rewrite_expr(Expr& e, const syntax::VarSet& bound, const std::optional<std::string>& own_edge) {
  if (auto* agg = e.get_if<Expr::Agg>()) {
    const Aggregator::GeneralSet* g = agg->agg->general();
    const Expr::Var* v = g != nullptr ? g->expr.get_if<Expr::Var>() : nullptr;
    if (v == nullptr || g->kind != syntax::GeneralSetKind::Count) return;
    const bool all = g->quantifier == syntax::SetQuantifier::All && bound.contains(v->name);
    const bool distinct_edge = g->quantifier == syntax::SetQuantifier::Distinct && own_edge && v->name == *own_edge;
    if (all || distinct_edge) e = Expr::agg(Aggregator::count_star());
    return;
  }
  syntax::for_each_operand(e, [&](Expr& c) { rewrite_expr(c, bound, own_edge); });
}

}  // namespace

void rewrite(syntax::Query& q) {
  syntax::VarSet bound;
  for (const syntax::MatchStatement& m : q.matches) {
    if (!m.is_optional()) bound_in_every_row(m.pattern, bound);
  }
  if (bound.empty()) return;
  const std::optional<std::string> own_edge = edge_of_every_row(q);
  if (q.returns) {
    for (syntax::ReturnItem& item : *q.returns) rewrite_expr(item.expr, bound, own_edge);
  }
  if (q.order_by) {
    for (syntax::SortSpec& s : *q.order_by) {
      if (auto* e = std::get_if<Expr>(&s.key.node)) rewrite_expr(*e, bound, own_edge);
    }
  }
}

}  // namespace torvel::optimizer::bound_counts
