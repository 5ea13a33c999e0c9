/*
 * Moves the parts of a filter's condition that test a single variable into the descriptors of the
 * patterns that bind it. rewrite_with walks down the tree and hands each filter to
 * filter_procedure, which splits the condition into conjuncts, sorts them into Constraints and a
 * residual, merges the constraints into the pattern below and then rewrites that pattern in turn.
 * rewrite takes the moved conjuncts out of the filter, while copy_constants leaves the condition
 * whole and copies only comparisons with constants. Patterns are passed by value and moved through
 * each step.
 */
#include "optimizer/pushdown.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "typing/property_type.h"
#include "syntax/walk.h"
#include "util/error.h"

namespace torvel::optimizer::pushdown {

using syntax::BinOp;
using syntax::Descriptor;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PathSearchKind;
using typing::PropertyType;

namespace {

// A search other than All picks some of the matching paths, so a test on an interior element has
// to wait until after the pick: applied earlier, it could make the search pick a different path.
bool is_selective(const PathPattern::Selected& s) {
  return s.prefix.search.kind() != PathSearchKind::All;
}

std::optional<BinOp> comparison(BinOp op) {
  switch (op) {
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::Le:
    case BinOp::Ge:
    case BinOp::Eq:
    case BinOp::Ne: return op;
    default: return std::nullopt;
  }
}

// The operator with its operands swapped: c < n.p is n.p > c.
BinOp mirrored(BinOp op) {
  switch (op) {
    case BinOp::Lt: return BinOp::Gt;
    case BinOp::Gt: return BinOp::Lt;
    case BinOp::Le: return BinOp::Ge;
    case BinOp::Ge: return BinOp::Le;
    // Eq and Ne read the same both ways and stay as they are.
    default: return op;
  }
}

// Takes the conjunct into `c` when its form and variable allow; false leaves it residual.
bool take_out(const Expr& conjunct, const KindMap& kinds, Constraints& c) {
  const auto* b = conjunct.get_if<Expr::Binop>();
  if (b == nullptr) return false;
  const auto* lattr = b->left->get_if<Expr::AttrLookup>();
  // A type test is taken for a node or an edge variable, since both kinds of descriptor hold
  // property types.
  if (b->op == BinOp::Is) {
    const auto* t = b->right->get_if<Expr::Type>();
    if (lattr == nullptr || t == nullptr || !kinds.contains(lattr->var)) return false;
    c.prop_types[lattr->var].emplace_back(lattr->attr, t->type);
    return true;
  }
  const std::optional<VarTest> test = constant_comparison(conjunct);
  if (!test) return false;
  auto it = kinds.find(test->var);
  // A comparison on an edge variable stays residual: merge_into_edge_desc adds types only, so a
  // comparison taken out here would be lost.
  if (it == kinds.end() || it->second != VarKind::Node) return false;
  c.prop_filters[test->var].push_back(test->pred);
  return true;
}

// Requires d.var to be set, which both callers check first.
void add_types(Descriptor& d, const Constraints& c) {
  auto it = c.prop_types.find(*d.var);
  if (it == c.prop_types.end() || d.dtype.props.is(PropertyType::Kind::Zero)) return;
  PropertyType::Fields fields = d.dtype.props.fields();
  for (const auto& [prop, type] : it->second) fields.insert_or_assign(prop, type);
  // An open property type is rebuilt open and the others closed, so that adding fields does not
  // change whether further properties are allowed.
  d.dtype.props = d.dtype.props.is(PropertyType::Kind::Open)
                      ? PropertyType::open(std::move(fields))
                      : PropertyType::closed(std::move(fields));
}

std::optional<Descriptor> merge_into_node_desc(std::optional<Descriptor> d, const Constraints& c) {
  if (!d || !d->var) return d;
  add_types(*d, c);
  if (auto it = c.prop_filters.find(*d->var); it != c.prop_filters.end()) {
    // Appended after the descriptor's own tests and copied, not moved, because several node
    // patterns may carry the same variable and each takes the tests.
    d->value_preds.insert(d->value_preds.end(), it->second.begin(), it->second.end());
  }
  return d;
}

NameSet boundary_set(const PathPattern& inner) {
  NameSet s;
  auto [first, last] = boundary_node_vars(inner);
  if (first) s.insert(std::move(*first));
  if (last) s.insert(std::move(*last));
  return s;
}

PathPattern rewrite_with(PathPattern p, bool keep_filters);

// For (n)-[e]->(m) WHERE n.age > 5 AND n.x = m.y, the first conjunct goes into the descriptor of
// n; the second has no constant, so it stays in a filter around the result.
PathPattern filter_procedure(PathPattern::Filter f, bool keep_filters) {
  // These are copies, so f.cond is still whole for the returns below that put it back.
  std::vector<Expr> conjuncts = flatten_and(f.cond);
  KindMap kinds;
  walk_kinds(*f.pattern, kinds);
  // A variable bound in only one branch of a union must not be pushed. For a union of (a) and (b)
  // with a.x = 1, the test would reach the first branch alone and the rows of the second would
  // pass untested.
  const NameSet bound = bound_on_every_alternative(*f.pattern);
  absl::erase_if(kinds, [&](const auto& entry) { return !bound.contains(entry.first); });

  Constraints constraints;
  std::vector<Expr> residual;
  for (auto& conjunct : conjuncts) {
    if (!take_out(conjunct, kinds, constraints)) residual.push_back(std::move(conjunct));
  }
  // Only comparisons are copied when the filters stay; type tests are left to the filter.
  if (keep_filters) constraints.prop_types.clear();
  // Nothing to push, so the condition goes back in its written shape instead of being rebuilt from
  // its conjuncts.
  if (constraints.empty()) {
    return PathPattern::filter(rewrite_with(std::move(*f.pattern), keep_filters), std::move(f.cond));
  }
  // Outer constraints first: a nested filter's own triples then follow them in a descriptor.
  PathPattern rewritten = rewrite_with(merge_constraints(std::move(*f.pattern), constraints), keep_filters);
  if (keep_filters) return PathPattern::filter(std::move(rewritten), std::move(f.cond));
  // Every conjunct has moved into a descriptor, so the filter itself disappears.
  if (residual.empty()) return rewritten;
  return PathPattern::filter(std::move(rewritten), rebuild_and(std::move(residual)));
}

void flatten_into(const Expr& e, std::vector<Expr>& out) {
  // Only AND is split, left operand first: a AND (b OR c) gives two conjuncts, a and b OR c.
  if (const auto* b = e.get_if<Expr::Binop>(); b != nullptr && b->op == BinOp::And) {
    flatten_into(*b->left, out);
    flatten_into(*b->right, out);
    return;
  }
  out.push_back(e);
}

}  // namespace

std::optional<VarTest> constant_comparison(const Expr& e) {
  const auto* b = e.get_if<Expr::Binop>();
  if (b == nullptr || !comparison(b->op)) return std::nullopt;
  const Expr::AttrLookup* attr = b->left->get_if<Expr::AttrLookup>();
  const Expr::Const* constant = b->right->get_if<Expr::Const>();
  BinOp op = b->op;
  // The second try looks up both sides again, with the property on the right: 5 < n.age gives
  // n.age > 5. A comparison of two properties, such as n.a = m.b, finds no constant in either try
  // and gives none.
  if (attr == nullptr || constant == nullptr) {
    attr = b->right->get_if<Expr::AttrLookup>();
    constant = b->left->get_if<Expr::Const>();
    op = mirrored(b->op);
  }
  if (attr == nullptr || constant == nullptr) return std::nullopt;
  return VarTest{attr->var, syntax::ValuePred{attr->attr, op, constant->value}};
}

Constraints Constraints::retain_vars(const NameSet& vars) const {
  Constraints out;
  for (const auto& [v, list] : prop_types) {
    if (vars.contains(v)) out.prop_types.emplace(v, list);
  }
  for (const auto& [v, list] : prop_filters) {
    if (vars.contains(v)) out.prop_filters.emplace(v, list);
  }
  return out;
}

PathPattern rewrite(PathPattern p) { return rewrite_with(std::move(p), false); }

PathPattern copy_constants(PathPattern p) { return rewrite_with(std::move(p), true); }

// Keeps the first of equal tests and the order of the rest: [a > 1, b = 2, a > 1] becomes [a > 1,
// b = 2]. Such repeats arise, for example, when copy_constants runs twice over one pattern, since
// the kept filter supplies the same tests again.
PathPattern without_repeated_preds(PathPattern p) {
  std::visit(
      [&](auto& n) {
        if constexpr (requires { n.desc; }) {
          if (n.desc) {
            std::vector<syntax::ValuePred>& preds = n.desc->value_preds;
            std::vector<syntax::ValuePred> kept;
            for (syntax::ValuePred& v : preds) {
              if (std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(std::move(v));
            }
            preds = std::move(kept);
          }
        }
      },
      p.node);
  syntax::for_each_subpattern(p, [&](PathPattern& sub) { sub = without_repeated_preds(std::move(sub)); });
  return p;
}

namespace {

PathPattern rewrite_with(PathPattern p, bool keep_filters) {
  return std::visit(
      [&](auto&& n) -> PathPattern {
        using N = std::remove_cvref_t<decltype(n)>;
        // Filter also has a `pattern` member, so it must come before the general branch, which
        // would rewrite the inner pattern but push nothing from the condition.
        if constexpr (std::is_same_v<N, PathPattern::Filter>) {
          return filter_procedure(std::move(n), keep_filters);
        } else if constexpr (requires { n.left; }) {
          *n.left = rewrite_with(std::move(*n.left), keep_filters);
          *n.right = rewrite_with(std::move(*n.right), keep_filters);
          return PathPattern(std::move(n));
        } else if constexpr (requires { n.pattern; }) {
          *n.pattern = rewrite_with(std::move(*n.pattern), keep_filters);
          return PathPattern(std::move(n));
        } else {
          return PathPattern(std::move(n));
        }
      },
      std::move(p.node));
}

}  // namespace

std::vector<Expr> flatten_and(const Expr& e) {
  std::vector<Expr> out;
  flatten_into(e, out);
  return out;
}

Expr rebuild_and(std::vector<Expr> exprs) {
  // There is no neutral condition to return for an empty list, so callers must check first, as
  // filter_procedure does.
  if (exprs.empty()) throw util::FatalError("assertion failed: !exprs.is_empty()");
  // Built from the back: the chain nests to the right.
  Expr out = std::move(exprs.back());
  // Starts at the last but one: for [a, b, c], out begins as c, then becomes b AND c, then a AND
  // (b AND c). A single expression comes back unchanged.
  for (std::size_t i = exprs.size() - 1; i-- > 0;) {
    out = Expr::binop(BinOp::And, std::move(exprs[i]), std::move(out));
  }
  return out;
}

void walk_kinds(const PathPattern& p, KindMap& kinds) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Node has a `desc` too, so it is tested before the branch that records every other
        // descriptor's variable as an edge.
        if constexpr (std::is_same_v<N, PathPattern::Node>) {
          if (n.desc && n.desc->var) kinds.insert_or_assign(*n.desc->var, VarKind::Node);
        } else if constexpr (requires { n.desc; }) {
          if (n.desc && n.desc->var) kinds.insert_or_assign(*n.desc->var, VarKind::Edge);
        } else if constexpr (requires { n.left; }) {
          walk_kinds(*n.left, kinds);
          walk_kinds(*n.right, kinds);
        } else if constexpr (std::is_same_v<N, PathPattern::Selected>) {
          if (!is_selective(n)) {
            walk_kinds(*n.pattern, kinds);
            return;
          }
          // Only these variables are recorded. The others under a selective search stay out of the
          // map, so take_out leaves conjuncts on them residual.
          auto [first, last] = boundary_node_vars(*n.pattern);
          if (first) kinds.insert_or_assign(*first, VarKind::Node);
          if (last) kinds.insert_or_assign(*last, VarKind::Node);
        } else {
          walk_kinds(*n.pattern, kinds);
        }
      },
      p.node);
}

NameSet bound_on_every_alternative(const PathPattern& p) {
  return std::visit(
      [&](const auto& n) -> NameSet {
        using N = std::decay_t<decltype(n)>;
        if constexpr (requires { n.desc; }) {
          NameSet s;
          if (n.desc && n.desc->var) s.insert(*n.desc->var);
          return s;
        } else if constexpr (std::is_same_v<N, PathPattern::Union>) {
          NameSet l = bound_on_every_alternative(*n.left);
          const NameSet r = bound_on_every_alternative(*n.right);
          // A union row comes from one side, so only names common to both count: {a, b} and {b, c}
          // give {b}.
          absl::erase_if(l, [&](const std::string& v) { return !r.contains(v); });
          return l;
        } else if constexpr (requires { n.left; }) {
          // Both sides of the other two-sided patterns contribute to each row, so their names add
          // up.
          NameSet l = bound_on_every_alternative(*n.left);
          NameSet r = bound_on_every_alternative(*n.right);
          l.insert(r.begin(), r.end());
          return l;
        } else if constexpr (std::is_same_v<N, PathPattern::Questioned>) {
          // An optional part may be skipped, which leaves its variables unbound in that row.
          return {};
        } else {
          return bound_on_every_alternative(*n.pattern);
        }
      },
      p.node);
}

// Gathers names from left to right, with repeats, and boundary_node_vars relies on that order to
// take the first and the last.
void collect_top_node_vars(const PathPattern& p, std::vector<std::string>& out) {
  switch (p.kind()) {
    case syntax::PatternKind::Node: {
      const auto& n = *p.get_if<PathPattern::Node>();
      if (n.desc && n.desc->var) out.push_back(*n.desc->var);
      return;
    }
    case syntax::PatternKind::Concat: {
      const auto& c = *p.get_if<PathPattern::Concat>();
      collect_top_node_vars(*c.left, out);
      collect_top_node_vars(*c.right, out);
      return;
    }
    case syntax::PatternKind::Filter:
      collect_top_node_vars(*p.get_if<PathPattern::Filter>()->pattern, out);
      return;
    case syntax::PatternKind::Questioned:
      collect_top_node_vars(*p.get_if<PathPattern::Questioned>()->pattern, out);
      return;
    case syntax::PatternKind::Named:
      collect_top_node_vars(*p.get_if<PathPattern::Named>()->pattern, out);
      return;
    // Edges and the remaining kinds of pattern, unions and joins among them, add no names.
    default: return;
  }
}

std::pair<std::optional<std::string>, std::optional<std::string>> boundary_node_vars(
    const PathPattern& p) {
  std::vector<std::string> vars;
  collect_top_node_vars(p, vars);
  if (vars.empty()) return {std::nullopt, std::nullopt};
  // With a single name collected, both results are that name.
  return {vars.front(), vars.back()};
}

// Descends through the whole pattern, and each descriptor takes only what is listed under its own
// variable. The condition of a nested filter is not touched here; rewrite_with handles it
// afterwards.
PathPattern merge_constraints(PathPattern p, const Constraints& c) {
  return std::visit(
      [&](auto&& n) -> PathPattern {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, PathPattern::Node>) {
          n.desc = merge_into_node_desc(std::move(n.desc), c);
        } else if constexpr (requires { n.desc; }) {
          n.desc = merge_into_edge_desc(std::move(n.desc), c);
        } else if constexpr (requires { n.left; }) {
          *n.left = merge_constraints(std::move(*n.left), c);
          *n.right = merge_constraints(std::move(*n.right), c);
        } else if constexpr (std::is_same_v<N, PathPattern::Selected>) {
          if (is_selective(n)) {
            // Narrows the constraints again at each selective search, because a variable accepted
            // from outside may also occur in its interior, where a test would act before the pick.
            const Constraints kept = c.retain_vars(boundary_set(*n.pattern));
            *n.pattern = merge_constraints(std::move(*n.pattern), kept);
          } else {
            *n.pattern = merge_constraints(std::move(*n.pattern), c);
          }
        } else {
          *n.pattern = merge_constraints(std::move(*n.pattern), c);
        }
        return PathPattern(std::move(n));
      },
      std::move(p.node));
}

// Reads prop_types only, since take_out puts nothing but node variables into prop_filters. An
// anonymous edge comes back unchanged.
std::optional<Descriptor> merge_into_edge_desc(std::optional<Descriptor> d, const Constraints& c) {
  if (!d || !d->var) return d;
  add_types(*d, c);
  return d;
}

}  // namespace torvel::optimizer::pushdown
