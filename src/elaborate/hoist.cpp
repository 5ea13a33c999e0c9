/*
 * Moves each filter condition to the lowest place in the pattern where the names it refers to are
 * bound. The pattern is rebuilt from the leaves up, and a condition that cannot be placed yet
 * travels upward in a pending list. Constructs whose conditions must not leave them wrap that list
 * on the spot. At query level, a statement with conditions still pending is joined with earlier
 * MATCH statements until the names are found or joining is not allowed. Whatever remains is
 * wrapped around the statement, so no condition is lost.
 */
#include "elaborate/hoist.h"

#include <type_traits>
#include <variant>

#include "elaborate/walk.h"
#include "util/error.h"

namespace torvel::elaborate {

using syntax::Expr;
using syntax::MatchStatement;
using syntax::PathPattern;
using syntax::Query;

namespace {

// Declared ahead because it and names_deep call each other: the expressions of a body can hold
// further subqueries.
void body_names(const Query& q, NameSet& out);

// Every name an expression mentions, subquery bodies and aggregate arguments included. An
// over-approximation (a comprehension variable counts too) only ever places a condition
// higher, which is always sound.
void names_deep(const Expr& e, NameSet& out) {
  if (const auto* v = e.get_if<Expr::Var>()) out.insert(v->name);
  if (const auto* a = e.get_if<Expr::AttrLookup>()) out.insert(a->var);
  if (const Query* body = subquery_body(e)) {
    body_names(*body, out);
    return;
  }
  for_each_subexpr(e, [&](const Expr& c) { names_deep(c, out); });
}

void body_names(const Query& q, NameSet& out) {
  for (const auto& m : q.matches) elaborate::visit(m.pattern, out);
  for_each_query_expr(q, [&](const Expr& e) { names_deep(e, out); });
}

// The scope names that the subqueries inside `e` bind or read.
void subquery_scope_names(const Expr& e, const NameSet& scope, NameSet& out) {
  if (const Query* body = subquery_body(e)) {
    NameSet inner;
    body_names(*body, inner);
    for (const auto& n : inner) {
      // Names local to the subquery are left out, since the outer pattern will never bind them and
      // the condition would wait in vain. With scope {n}, a subquery matching (n)-->(m) yields
      // only n.
      if (scope.contains(n)) out.insert(n);
    }
    return;
  }
  for_each_subexpr(e, [&](const Expr& c) { subquery_scope_names(c, scope, out); });
}

// The first condition ends up innermost. No check is made that the names are bound, so this is for
// conditions that can rise no further.
PathPattern wrap_all(PathPattern p, std::vector<Pending> pending) {
  for (auto& c : pending) p = PathPattern::filter(std::move(p), std::move(c.cond));
  return p;
}

// Covers the previous statement's kind and the path-search prefixes on both sides; that the
// current statement is not OPTIONAL is checked by the caller.
bool can_merge(const std::vector<MatchStatement>& done, const PathPattern& current) {
  return !done.empty() && !done.back().is_optional() && !done.back().pattern.has_selected() &&
         !current.has_selected();
}

}  // namespace

NameSet referenced(const Expr& e, const NameSet& scope) {
  syntax::VarSet direct;
  e.referenced_vars(direct);
  NameSet out(direct.begin(), direct.end());
  // The scope limits the names found in subqueries only; names the expression reads directly are
  // kept even when outside it.
  if (!scope.empty()) subquery_scope_names(e, scope, out);
  return out;
}

void collect_path_vars(const PathPattern& p, NameSet& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (requires { n.left; }) {
          collect_path_vars(*n.left, out);
          collect_path_vars(*n.right, out);
        } else if constexpr (requires { n.pattern; }) {
          // Unlike elaborate::visit, this skips element variables and gathers path names alone,
          // including those below repetitions.
          if constexpr (std::is_same_v<N, PathPattern::Named>) out.insert(n.var);
          collect_path_vars(*n.pattern, out);
        }
      },
      p.node);
}

Hoisted place(PathPattern p, std::vector<Pending> pending) {
  if (pending.empty()) return {std::move(p), {}};
  // Computed once, since wrapping the pattern in filters binds no further names.
  NameSet bound;
  for (auto& v : p.freevars()) bound.insert(v);
  collect_path_vars(p, bound);
  std::vector<Pending> rest;
  for (auto& c : pending) {
    bool placeable = true;
    // A condition without references passes at once. For a pattern that binds only a, a condition
    // on {a} becomes a filter and one on {a, b} goes to rest, where relative order is kept.
    for (const auto& n : c.refs) {
      if (!bound.contains(n)) {
        placeable = false;
        break;
      }
    }
    if (placeable) {
      p = PathPattern::filter(std::move(p), std::move(c.cond));
    } else {
      rest.push_back(std::move(c));
    }
  }
  return {std::move(p), std::move(rest)};
}

Hoisted hoist_pattern(PathPattern p, const NameSet& scope) {
  return std::visit(
      [&](auto&& n) -> Hoisted {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (requires { n.desc; }) {
          return {PathPattern(std::move(n)), {}};
        } else if constexpr (std::is_same_v<N, PathPattern::Concat> ||
                             std::is_same_v<N, PathPattern::Join>) {
          Hoisted l = hoist_pattern(std::move(*n.left), scope);
          Hoisted r = hoist_pattern(std::move(*n.right), scope);
          for (auto& c : r.pending) l.pending.push_back(std::move(c));
          // In (a)-[e WHERE e.w < b.w]->(b) the condition cannot be placed at e; it waits until a
          // concatenation brings in b and is attached there.
          return place(PathPattern(N{std::move(l.pattern), std::move(r.pattern)}),
                       std::move(l.pending));
        } else if constexpr (std::is_same_v<N, PathPattern::Union>) {
          // Pending conditions stop at their own branch: above the union they would also filter
          // matches of the other branch.
          Hoisted l = hoist_pattern(std::move(*n.left), scope);
          Hoisted r = hoist_pattern(std::move(*n.right), scope);
          return {PathPattern::union_of(wrap_all(std::move(l.pattern), std::move(l.pending)),
                                        wrap_all(std::move(r.pattern), std::move(r.pending))),
                  {}};
        } else if constexpr (std::is_same_v<N, PathPattern::Filter>) {
          Hoisted inner = hoist_pattern(std::move(*n.pattern), scope);
          // The references must be taken before the condition is moved into the pending entry.
          NameSet refs = referenced(n.cond, scope);
          inner.pending.push_back(Pending{std::move(n.cond), std::move(refs)});
          return place(std::move(inner.pattern), std::move(inner.pending));
        } else if constexpr (std::is_same_v<N, PathPattern::Named>) {
          Hoisted inner = hoist_pattern(std::move(*n.pattern), scope);
          // The path name becomes bound with this node, so a condition inside that mentions it can
          // be placed here and no earlier.
          return place(PathPattern::named(std::move(n.var), std::move(inner.pattern)),
                       std::move(inner.pending));
        } else {
          // Repeat, Questioned, Selected: nothing crosses their boundary.
          Hoisted inner = hoist_pattern(std::move(*n.pattern), scope);
          *n.pattern = wrap_all(std::move(inner.pattern), std::move(inner.pending));
          return {PathPattern(std::move(n)), {}};
        }
      },
      std::move(p.node));
}

Query hoist_query(Query q) {
  std::vector<MatchStatement> done;
  done.reserve(q.matches.size());
  // The names bound by this statement and the ones before it: the names a subquery in one of
  // its conditions can correlate with.
  NameSet scope;
  for (auto& m : q.matches) {
    // The statement's own names must be in scope before hoisting, or a subquery's reference to
    // them would be missed and its condition placed too low.
    elaborate::visit(m.pattern, scope);
    Hoisted h = hoist_pattern(std::move(m.pattern), scope);
    if (!m.is_optional()) {
      // Take MATCH (a), MATCH (b) and MATCH (c) with c.x = a.x on the third. Joining with b leaves
      // the condition pending, joining with a places it, and one statement remains. Each turn
      // removes an entry from done, so the loop ends.
      while (!h.pending.empty() && can_merge(done, h.pattern)) {
        MatchStatement last = std::move(done.back());
        done.pop_back();
        if (last.is_optional()) util::unreachable("guarded by can_merge");
        h = place(PathPattern::join(std::move(last.pattern), std::move(h.pattern)),
                  std::move(h.pending));
      }
    }
    done.push_back(
        MatchStatement{m.kind, wrap_all(std::move(h.pattern), std::move(h.pending))});
  }
  q.matches = std::move(done);
  return q;
}

}  // namespace torvel::elaborate
