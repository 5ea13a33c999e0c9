#include "planner/reads.h"

#include <type_traits>
#include <variant>

#include "elaborate/walk.h"
#include "syntax/walk.h"

namespace torvel::planner {

using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using syntax::VarSet;

namespace {

void collect_reads(const Expr& e, VarSet& out);

void collect_pattern_reads(const PathPattern& p, VarSet& out) {
  if (const auto* f = p.get_if<PathPattern::Filter>()) collect_reads(f->cond, out);
  if (const syntax::Descriptor* d = p.element_descriptor()) {
    // Property maps become conditions when the query is compiled; any left here are read.
    for (const auto& f : d->value_filters) collect_reads(f.expr, out);
  }
  syntax::for_each_subpattern(p, [&](const PathPattern& c) { collect_pattern_reads(c, out); });
}

// Every name an expression reads, aggregate arguments included (an aggregate over an outer
// variable depends on it as much as any other read), and what nested subqueries need from
// outside them: their reads and their pattern variables, which an outer row may bind.
void collect_reads(const Expr& e, VarSet& out) {
  if (const auto* v = e.get_if<Expr::Var>()) {
    out.insert(v->name);
    return;
  }
  if (const auto* a = e.get_if<Expr::AttrLookup>()) {
    out.insert(a->var);
    return;
  }
  if (const Query* body = elaborate::subquery_body(e)) {
    VarSet inner = subquery_reads(*body);
    VarSet bound = query_freevars(*body);
    out.merge(inner);
    out.merge(bound);
    return;
  }
  if (const auto* lc = e.get_if<Expr::ListComprehension>()) {
    collect_reads(*lc->source, out);
    // The comprehension's variable shadows any outer one inside its filter and body.
    VarSet inner;
    if (lc->filter) collect_reads(**lc->filter, inner);
    collect_reads(*lc->body, inner);
    inner.erase(lc->var);
    out.merge(inner);
    return;
  }
  syntax::for_each_operand(e, [&](const Expr& c) { collect_reads(c, out); }, syntax::AggArgs::Visit);
}

void collect_path_vars(const PathPattern& p, VarSet& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, PathPattern::Named>) out.insert(n.var);
        if constexpr (requires { n.left; }) {
          collect_path_vars(*n.left, out);
          collect_path_vars(*n.right, out);
        } else if constexpr (requires { n.pattern; }) {
          collect_path_vars(*n.pattern, out);
        }
      },
      p.node);
}

}  // namespace

VarSet pattern_binders(const PathPattern& p) {
  VarSet out = p.freevars();
  collect_path_vars(p, out);
  return out;
}

VarSet expr_reads(const Expr& e) {
  VarSet out;
  collect_reads(e, out);
  return out;
}

VarSet query_freevars(const Query& q) {
  VarSet out;
  for (const syntax::MatchStatement& m : q.matches) {
    VarSet vs = m.pattern.freevars();
    out.merge(vs);
  }
  return out;
}

VarSet subquery_reads(const Query& q) {
  VarSet read;
  for (const syntax::MatchStatement& m : q.matches) collect_pattern_reads(m.pattern, read);
  if (q.nearest) collect_reads(q.nearest->query, read);
  if (q.returns) {
    for (const syntax::ReturnItem& item : *q.returns) collect_reads(item.expr, read);
  }
  if (q.group_by) {
    for (const Expr& g : *q.group_by) collect_reads(g, read);
  }
  if (q.order_by) {
    for (const syntax::SortSpec& s : *q.order_by) {
      if (const Expr* e = s.key.get_if<Expr>()) collect_reads(*e, read);
    }
  }
  // Named paths are bound by the body too, though they are no pattern variables to share.
  for (const syntax::MatchStatement& m : q.matches) {
    for (const std::string& b : pattern_binders(m.pattern)) read.erase(b);
  }
  return read;
}

}  // namespace torvel::planner
