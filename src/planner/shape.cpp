#include "planner/shape.h"

#include <algorithm>
#include <variant>

namespace torvel::planner {

using syntax::PathPattern;
using syntax::PatternKind;

namespace {

template <class Hit>
bool any_pattern(const PathPattern& p, const Hit& hit) {
  if (hit(p)) return true;
  return std::visit(
      [&](const auto& n) {
        if constexpr (requires { n.left; }) {
          return any_pattern(*n.left, hit) || any_pattern(*n.right, hit);
        } else if constexpr (requires { n.pattern; }) {
          return any_pattern(*n.pattern, hit);
        } else {
          return false;
        }
      },
      p.node);
}

}  // namespace

bool is_edge_pattern(const PathPattern& p) {
  const PatternKind k = p.kind();
  return k == PatternKind::EdgeRight || k == PatternKind::EdgeLeft || k == PatternKind::EdgeUndirected ||
         k == PatternKind::EdgeAnyDirection;
}

bool pattern_has_edge(const PathPattern& p) { return any_pattern(p, is_edge_pattern); }

bool pattern_has_kind(const PathPattern& p, PatternKind k) {
  return any_pattern(p, [k](const PathPattern& x) { return x.kind() == k; });
}

bool pattern_has_any_direction(const PathPattern& p) { return pattern_has_kind(p, PatternKind::EdgeAnyDirection); }

bool chain_elements(const PathPattern& p, std::vector<const PathPattern*>& out) {
  if (const auto* c = p.get_if<PathPattern::Concat>()) {
    return chain_elements(*c->left, out) && chain_elements(*c->right, out);
  }
  if (p.kind() != PatternKind::Node && !is_edge_pattern(p)) return false;
  out.push_back(&p);
  return true;
}

bool has_pinned_node(const PathPattern& p, std::string_view var) {
  return any_pattern(p, [var](const PathPattern& x) {
    if (x.kind() != PatternKind::Node) return false;
    const syntax::Descriptor* d = x.element_descriptor();
    if (d == nullptr || (d->var && *d->var == var)) return false;
    if (!d->value_filters.empty()) return true;
    return std::any_of(d->value_preds.begin(), d->value_preds.end(),
                       [](const syntax::ValuePred& v) { return v.op == syntax::BinOp::Eq; });
  });
}

bool reads_only(const syntax::Expr& e, std::string_view var) {
  if (const auto* v = e.get_if<syntax::Expr::Var>()) return v->name == var;
  if (const auto* a = e.get_if<syntax::Expr::AttrLookup>()) return a->var == var;
  return false;
}

PathPattern reversed_edge(const PathPattern& p) {
  if (const auto* r = p.get_if<PathPattern::EdgeRight>()) return PathPattern::edge_left(r->desc);
  if (const auto* l = p.get_if<PathPattern::EdgeLeft>()) return PathPattern::edge_right(l->desc);
  return p;
}

const PathPattern* lone_node(const PathPattern& p, std::vector<const syntax::Expr*>* conds) {
  const PathPattern* at = &p;
  while (const auto* f = at->get_if<PathPattern::Filter>()) {
    if (conds != nullptr) conds->push_back(&f->cond);
    at = f->pattern.get();
  }
  return at->kind() == PatternKind::Node ? at : nullptr;
}

void split_conjuncts(const syntax::Expr& e, std::vector<const syntax::Expr*>& out) {
  if (const auto* b = e.get_if<syntax::Expr::Binop>(); b != nullptr && b->op == syntax::BinOp::And) {
    split_conjuncts(*b->left, out);
    split_conjuncts(*b->right, out);
    return;
  }
  out.push_back(&e);
}

}  // namespace torvel::planner
