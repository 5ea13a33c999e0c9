// The MATCH chain: a query's MATCH statements evaluated as one pattern when they can be, or
// statement by statement with natural joins and OPTIONAL MATCH steps.
#include <memory>
#include <utility>
#include <variant>

#include "runtime/engine.h"
#include "runtime/vsearch/nearest.h"
#include "syntax/query.h"
#include "syntax/walk.h"
#include "util/env.h"
#include "util/error.h"

namespace torvel::runtime {

using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using syntax::VarSet;

namespace {

// Calls f on every WHERE condition of the pattern, through every kind of sub-pattern.
template <class F>
void for_each_filter(const PathPattern& p, F&& f) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, PathPattern::Filter>) {
          f(n.cond);
          for_each_filter(*n.pattern, f);
        } else if constexpr (requires { n.left; }) {
          for_each_filter(*n.left, f);
          for_each_filter(*n.right, f);
        } else if constexpr (requires { n.pattern; }) {
          for_each_filter(*n.pattern, f);
        }
      },
      p.node);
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

bool pattern_is_plain(const PathPattern& p, VarSet& node_vars) {
  switch (p.kind()) {
    case syntax::PatternKind::Node:
      if (const syntax::Descriptor* d = p.element_descriptor(); d != nullptr && d->var) node_vars.insert(*d->var);
      return true;
    case syntax::PatternKind::EdgeRight:
    case syntax::PatternKind::EdgeLeft:
    case syntax::PatternKind::EdgeUndirected:
    case syntax::PatternKind::EdgeAnyDirection:
      return true;
    case syntax::PatternKind::Concat:
    case syntax::PatternKind::Join:
    case syntax::PatternKind::Filter: {
      bool ok = true;
      syntax::for_each_subpattern(p, [&](const PathPattern& c) { ok = ok && pattern_is_plain(c, node_vars); });
      return ok;
    }
    default:
      return false;
  }
}

VarSet pattern_binders(const PathPattern& p) {
  VarSet out = p.freevars();
  collect_path_vars(p, out);
  return out;
}

void walk_pattern_expr_vars(const PathPattern& p, VarSet& out) {
  for_each_filter(p, [&](const Expr& cond) { cond.referenced_vars(out); });
}

bool pattern_filters_contain_subquery(const PathPattern& p) {
  bool found = false;
  for_each_filter(p, [&](const Expr& cond) { found = found || cond.contains_subquery(); });
  return found;
}

std::vector<std::string> optional_correlation_vars(const PathPattern& p, const VarSet& left) {
  std::vector<std::string> out;
  if (pattern_filters_contain_subquery(p)) return out;
  VarSet read;
  walk_pattern_expr_vars(p, read);
  const VarSet bound = pattern_binders(p);
  for (const std::string& n : read) {
    if (!bound.contains(n) && left.contains(n)) out.push_back(n);
  }
  return out;
}

IntermediateResult Runtime::optional_step(IntermediateResult rows, const PathPattern& p, const VarSet& left_vars,
                                          const VarSet& right_vars) {
  if (!optional_correlation_vars(p, left_vars).empty()) {
    // The conditions read variables of the left rows: evaluate the pattern once per left row
    // with that row visible to them as an enclosing row.
    IntermediateResult out;
    for (ResultRow& row : rows) {
      push_outer(row.assignment());
      IntermediateResult right;
      try {
        right = run_path_pattern(p, 0);
      } catch (...) {
        pop_outer();
        throw;
      }
      pop_outer();
      IntermediateResult one;
      one.push_back(std::move(row));
      for (ResultRow& r : left_outer_join(one, right, left_vars, right_vars)) out.push_back(std::move(r));
    }
    return out;
  }
  if (std::optional<IntermediateResult> pushed = optional_pushdown(rows, p, left_vars, right_vars)) return *pushed;
  if (std::optional<IntermediateResult> pinned = pinned_search_step(rows, p, left_vars, &right_vars)) return *pinned;
  const IntermediateResult right = run_path_pattern(p, 0);
  return left_outer_join(rows, right, left_vars, right_vars);
}

std::optional<IntermediateResult> Runtime::optional_pushdown(const IntermediateResult& rows, const PathPattern& p,
                                                             const VarSet& left_vars, const VarSet& right_vars) {
  if (p.has_selected() || util::env_present("TORVEL_DISABLE_OPTIONAL_PUSHDOWN")) return std::nullopt;
  // Pins fix node variables only, and a right row must bind every shared name for the rows to
  // equal those of the left outer join; anything else takes the join.
  VarSet node_vars;
  if (!pattern_is_plain(p, node_vars) || pattern_has_any_direction(p)) return std::nullopt;
  std::vector<std::pair<std::string, NodeId>> pins;
  std::vector<Slot> shared;
  std::vector<Slot> right_only;
  for (const std::string& n : right_vars) {
    if (!left_vars.contains(n)) {
      right_only.push_back(vars_.intern(n));
    } else if (!node_vars.contains(n)) {
      return std::nullopt;
    } else {
      pins.emplace_back(n, 0);
      shared.push_back(vars_.intern(n));
    }
  }
  if (shared.empty()) return std::nullopt;
  // A shared name unbound in a left row (the empty branch of `?`) or bound to an edge or a list
  // may still meet right rows on the join; a null one meets none.
  for (const ResultRow& row : rows) {
    for (Slot s : shared) {
      const BindingKind k = row.assignment().kind(s);
      if (k != BindingKind::Node && k != BindingKind::Null) return std::nullopt;
    }
  }
  IntermediateResult out;
  if (rows.empty()) return out;
  // The pattern's join is prepared once; each left row only fixes the pins.
  std::shared_ptr<PinnedJoinCache> prepared;
  out.reserve(rows.size());
  for (const ResultRow& l : rows) {
    bool open = true;
    for (std::size_t i = 0; i < shared.size(); ++i) {
      const Binding b = l.assignment().binding(shared[i]);
      if (!b.is_node()) {
        open = false;
        break;
      }
      pins[i].second = b.id;
    }
    bool matched = false;
    if (open) {
      std::optional<IntermediateResult> right = pinned_run_cached(prepared, p, pins, 0);
      if (!right) return std::nullopt;
      for (const ResultRow& r : *right) {
        if (!l.assignment().can_unify(r.assignment())) continue;
        out.push_back(ResultRow::join(l, r, l.assignment().unify(r.assignment())));
        matched = true;
      }
    }
    if (!matched) out.push_back(ResultRow::padded(l, right_only));
  }
  return out;
}

IntermediateResult Runtime::run_match_chain(const Query& query, std::uint64_t limit) {
  if (!query.has_any_optional() && !query.has_any_selected()) {
    const PathPattern collapsed = query.collapsed_pattern();
    return run_path_pattern(collapsed, limit);
  }
  if (query.matches.empty()) throw util::FatalError("Query::matches must be non-empty");
  const PathPattern& first = query.matches.front().pattern;
  // A leading OPTIONAL MATCH binds like a plain MATCH: there are no rows for it to extend.
  const std::uint64_t first_limit = query.matches.size() == 1 ? limit : 0;
  IntermediateResult rows = run_path_pattern(first, first_limit);
  VarSet left_vars = pattern_binders(first);
  for (std::size_t i = 1; i < query.matches.size(); ++i) {
    const syntax::MatchStatement& m = query.matches[i];
    const VarSet right_vars = pattern_binders(m.pattern);
    if (m.is_optional()) {
      rows = optional_step(std::move(rows), m.pattern, left_vars, right_vars);
    } else {
      std::optional<IntermediateResult> pinned = pinned_search_step(rows, m.pattern, left_vars);
      rows = pinned ? std::move(*pinned) : natural_join(rows, run_path_pattern(m.pattern, 0), 0);
    }
    left_vars.insert(right_vars.begin(), right_vars.end());
  }
  if (limit > 0 && rows.size() > limit) rows.resize(limit);
  return rows;
}

IntermediateResult Runtime::run_match_chain_or_nearest(const Query& query, std::uint64_t limit) {
  if (!query.nearest) return run_match_chain(query, limit);
  // The MATCH part under NEAREST runs without the limit: the limit applies to what NEAREST
  // keeps.
  IntermediateResult rows = vsearch::evaluate_nearest(*this, query);
  if (limit > 0 && rows.size() > limit) rows.resize(limit);
  return rows;
}

bool Runtime::stream_match_chain(const Query& query, RowSink sink) {
  if (query.nearest) {
    IntermediateResult rows = run_match_chain_or_nearest(query, 0);
    return stream_rows(rows, sink);
  }
  if (!query.has_any_optional() && !query.has_any_selected()) {
    const PathPattern collapsed = query.collapsed_pattern();
    return stream_pattern(collapsed, sink);
  }
  IntermediateResult rows = run_match_chain(query, 0);
  return stream_rows(rows, sink);
}

}  // namespace torvel::runtime
