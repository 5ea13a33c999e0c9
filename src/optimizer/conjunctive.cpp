#include "optimizer/conjunctive.h"

#include <algorithm>
#include <utility>
#include <vector>


namespace torvel::optimizer {

using syntax::Descriptor;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;

namespace {

// One part as a sequence node, edge, node, ..., node.
using Elements = std::vector<PathPattern>;

bool flatten(const PathPattern& p, Elements& out, std::vector<const Expr*>& conds) {
  switch (p.kind()) {
    case PatternKind::Concat: {
      const auto& c = *p.get_if<PathPattern::Concat>();
      return flatten(*c.left, out, conds) && flatten(*c.right, out, conds);
    }
    case PatternKind::Filter: {
      const auto& f = *p.get_if<PathPattern::Filter>();
      conds.push_back(&f.cond);
      return flatten(*f.pattern, out, conds);
    }
    case PatternKind::Node:
    case PatternKind::EdgeRight:
    case PatternKind::EdgeLeft:
    case PatternKind::EdgeUndirected:
    case PatternKind::EdgeAnyDirection: out.push_back(p); return true;
    default: return false;
  }
}

bool is_node(const PathPattern& p) { return p.kind() == PatternKind::Node; }

// Strictly node, edge, node, ..., node.
bool well_formed(const Elements& e) {
  if (e.empty() || e.size() % 2 == 0) return false;
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (is_node(e[i]) != (i % 2 == 0)) return false;
  }
  return e.front().element_descriptor() != nullptr && e.back().element_descriptor() != nullptr;
}

// The variable of an end node, or null for an anonymous one: an anonymous end is no junction
// (no other part can name it), so it may only stay an outer end of the chain.
const std::string* var_of(const PathPattern& node) {
  const Descriptor* d = node.element_descriptor();
  return d != nullptr && d->var ? &*d->var : nullptr;
}

bool same_var(const std::string* a, const std::string* b) { return a != nullptr && b != nullptr && *a == *b; }

bool says_nothing_more(const Descriptor& d) {
  return d.dtype.is_any() && d.value_filters.empty() && d.value_preds.empty();
}

// The node pattern standing for both `a` and `b` (one variable), or none when they disagree.
std::optional<PathPattern> merged_node(const PathPattern& a, const PathPattern& b) {
  const Descriptor& da = *a.element_descriptor();
  const Descriptor& db = *b.element_descriptor();
  if (says_nothing_more(db) || da == db) return a;
  if (says_nothing_more(da)) return b;
  return std::nullopt;
}

Elements reversed(Elements e) {
  std::reverse(e.begin(), e.end());
  for (PathPattern& x : e) {
    if (auto* r = x.get_if<PathPattern::EdgeRight>()) {
      x = PathPattern::edge_left(std::move(r->desc));
    } else if (auto* l = x.get_if<PathPattern::EdgeLeft>()) {
      x = PathPattern::edge_right(std::move(l->desc));
    }
  }
  return e;
}

// Appends `part` to `chain` (sharing chain's last node).
bool append(Elements& chain, Elements part) {
  std::optional<PathPattern> junction = merged_node(chain.back(), part.front());
  if (!junction) return false;
  chain.back() = std::move(*junction);
  for (std::size_t i = 1; i < part.size(); ++i) chain.push_back(std::move(part[i]));
  return true;
}

void join_parts(const PathPattern& p, std::vector<const PathPattern*>& parts, std::vector<const Expr*>& conds,
                bool& ok) {
  if (const auto* j = p.get_if<PathPattern::Join>()) {
    join_parts(*j->left, parts, conds, ok);
    join_parts(*j->right, parts, conds, ok);
  } else if (const auto* f = p.get_if<PathPattern::Filter>(); f != nullptr && f->pattern->kind() == PatternKind::Join) {
    conds.push_back(&f->cond);
    join_parts(*f->pattern, parts, conds, ok);
  } else {
    parts.push_back(&p);
  }
}

}  // namespace

std::optional<PathPattern> chain_of_join(const PathPattern& p) {
  std::vector<const Expr*> conds;
  const PathPattern* top = &p;
  while (const auto* f = top->get_if<PathPattern::Filter>()) {
    conds.push_back(&f->cond);
    top = f->pattern.get();
  }
  if (top->kind() != PatternKind::Join) return std::nullopt;
  std::vector<const PathPattern*> parts;
  bool ok = true;
  join_parts(*top, parts, conds, ok);
  std::vector<Elements> paths;
  std::vector<Elements> lone;
  for (const PathPattern* part : parts) {
    Elements e;
    if (!flatten(*part, e, conds) || !well_formed(e)) return std::nullopt;
    if (e.size() == 1) {
      // An anonymous lone node is a product with the whole graph's nodes, not a test.
      if (var_of(e.front()) == nullptr) return std::nullopt;
      lone.push_back(std::move(e));
    } else {
      paths.push_back(std::move(e));
    }
  }
  if (paths.empty()) return std::nullopt;
  Elements chain = std::move(paths.front());
  std::vector<bool> used(paths.size(), false);
  used[0] = true;
  for (std::size_t placed = 1; placed < paths.size(); ++placed) {
    bool found = false;
    for (std::size_t i = 0; i < paths.size() && !found; ++i) {
      if (used[i]) continue;
      Elements& e = paths[i];
      const std::string* first = var_of(e.front());
      const std::string* last = var_of(e.back());
      if (same_var(first, var_of(chain.back()))) {
        found = append(chain, std::move(e));
      } else if (same_var(last, var_of(chain.back()))) {
        found = append(chain, reversed(std::move(e)));
      } else if (same_var(last, var_of(chain.front()))) {
        Elements head = std::move(e);
        found = append(head, std::move(chain));
        chain = std::move(head);
      } else if (same_var(first, var_of(chain.front()))) {
        Elements head = reversed(std::move(e));
        found = append(head, std::move(chain));
        chain = std::move(head);
      } else {
        continue;
      }
      // A junction whose two descriptors disagree ends the attempt: the chain was consumed.
      if (!found) return std::nullopt;
      used[i] = true;
    }
    if (!found) return std::nullopt;
  }
  // A lone node pattern is a test of a node of the chain with its variable.
  for (Elements& l : lone) {
    const std::string& v = *var_of(l.front());
    auto at = std::find_if(chain.begin(), chain.end(), [&](const PathPattern& x) {
      const Descriptor* d = x.element_descriptor();
      return is_node(x) && d != nullptr && d->var == v;
    });
    if (at == chain.end()) return std::nullopt;
    std::optional<PathPattern> m = merged_node(*at, l.front());
    if (!m) return std::nullopt;
    *at = std::move(*m);
  }
  PathPattern out = std::move(chain.front());
  for (std::size_t i = 1; i < chain.size(); ++i) out = PathPattern::concat(std::move(out), std::move(chain[i]));
  for (const Expr* c : conds) out = PathPattern::filter(std::move(out), *c);
  return out;
}

}  // namespace torvel::optimizer
