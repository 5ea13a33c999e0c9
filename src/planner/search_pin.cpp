/*
 * Recognises shortest-path searches simple enough for a breadth-first search, and decides whether
 * a whole query may be run around them. `breadth_first` matches one search against a fixed shape
 * and hands back pointers to its parts. `search_pin` walks the MATCH patterns, gathering the
 * conditions outside the searches and the names whose value depends on which path a search keeps.
 * It then refuses the query if such a condition reads such a name, and applies the same test to
 * the RETURN items to set `value`.
 */
#include "planner/search_pin.h"

#include <string>
#include <vector>

#include "planner/reads.h"
#include "syntax/walk.h"

namespace torvel::planner {

using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;

// Looks through WHERE filters but does not return their conditions, so a caller that needs them
// must keep `p` itself. Null when what lies under the filters is not a single node.
const PathPattern* node_endpoint(const PathPattern& p) {
  const PathPattern* q = &p;
  while (const auto* f = q->get_if<PathPattern::Filter>()) q = f->pattern.get();
  return q->kind() == PatternKind::Node ? q : nullptr;
}

// The pointer leads into the pattern and lives as long as it does. Null for an unnamed node as
// well as for an end that is no node.
const std::string* end_var(const PathPattern& end) {
  const PathPattern* node = node_endpoint(end);
  const syntax::Descriptor* d = node != nullptr ? node->element_descriptor() : nullptr;
  return d != nullptr && d->var ? &*d->var : nullptr;
}

std::optional<BreadthFirst> breadth_first(const PathPattern::Selected& s, bool any_lower_bound, std::uint64_t max_k) {
  if (s.prefix.mode != syntax::PathMode::Walk) return std::nullopt;
  const auto kind = s.prefix.search.kind();
  const bool paths = kind == syntax::PathSearchKind::ShortestPaths;
  const std::uint64_t k = s.prefix.search.count().value_or(0);
  // A missing count reads as 0 and is refused. `max_k` bounds path searches alone: with `max_k` 4,
  // the 4 shortest paths pass and 5 do not, while groups pass for k = 1 whatever `max_k` is.
  if (!(paths || kind == syntax::PathSearchKind::ShortestGroups) || k == 0 || k > (paths ? max_k : 1)) return std::nullopt;
  // The shape is nested to the left, ((first, repeat), second); the same three parts grouped to
  // the right are not matched.
  const auto* outer = s.pattern->get_if<PathPattern::Concat>();
  if (outer == nullptr) return std::nullopt;
  const auto* inner = outer->left->get_if<PathPattern::Concat>();
  if (inner == nullptr) return std::nullopt;
  const auto* repeat = inner->right->get_if<PathPattern::Repeat>();
  if (repeat == nullptr || (repeat->lb > 1 && !any_lower_bound)) return std::nullopt;
  const PathPattern& edge = *repeat->pattern;
  int direction;
  switch (edge.kind()) {
    case PatternKind::EdgeRight: direction = 0; break;
    case PatternKind::EdgeLeft: direction = 1; break;
    case PatternKind::EdgeUndirected: direction = 2; break;
    case PatternKind::EdgeAnyDirection: direction = 3; break;
    default: return std::nullopt;
  }
  const syntax::Descriptor* d = edge.element_descriptor();
  // A variable on the repeated edge would have to be bound to the edges of the path, so a named
  // edge is refused.
  if (d != nullptr && d->var) return std::nullopt;
  if (node_endpoint(*inner->left) == nullptr || node_endpoint(*outer->right) == nullptr) return std::nullopt;
  // Holds even under `any_lower_bound`: several paths and a lower bound of 2 or more are never
  // accepted together.
  if (k > 1 && repeat->lb > 1) return std::nullopt;
  // The ends are passed with their filters still around them, not as the bare nodes checked above.
  // All pointers lead into `s`, which must outlive the result.
  return BreadthFirst{inner->left.get(), outer->right.get(), repeat, d, direction, !paths, k};
}

namespace {

// Every element variable of `p`.
void element_vars(const PathPattern& p, syntax::VarSet& out) {
  if (const syntax::Descriptor* d = p.element_descriptor(); d != nullptr && d->var) out.insert(*d->var);
  if (const auto* n = p.get_if<PathPattern::Named>()) out.insert(n->var);
  syntax::for_each_subpattern(p, [&](const PathPattern& sub) { element_vars(sub, out); });
}

// Walks a MATCH pattern outside its searches: collects the conditions met there and the
// variables each search chooses; false for a search the breadth-first search does not answer.
bool walk(const PathPattern& p, std::vector<const Expr*>& conds, SearchPin& pin) {
  syntax::VarSet& chosen = pin.chosen;
  switch (p.kind()) {
    case PatternKind::Filter: {
      const auto& f = *p.get_if<PathPattern::Filter>();
      conds.push_back(&f.cond);
      return walk(*f.pattern, conds, pin);
    }
    case PatternKind::Named: {
      const auto& n = *p.get_if<PathPattern::Named>();
      // A path variable over a pattern without a search does not hang on a choice of path, so it
      // stays out of `chosen`.
      if (n.pattern->has_selected()) chosen.insert(n.var);
      return walk(*n.pattern, conds, pin);
    }
    case PatternKind::Selected: {
      const auto& s = *p.get_if<PathPattern::Selected>();
      const std::optional<BreadthFirst> search = breadth_first(s, true);
      if (!search) return false;
      if (search->repeat->lb > 1) {
        auto name = [](const PathPattern& end) {
          const std::string* v = end_var(end);
          // An unnamed end is recorded as an empty string, keeping the pair in first, second
          // order.
          return v != nullptr ? *v : std::string();
        };
        pin.layered_ends.emplace_back(name(*search->first), name(*search->second));
      }
      syntax::VarSet inner;
      element_vars(*s.pattern, inner);
      // The ends are not a matter of which path is kept between them, so conditions and counts may
      // read them; the other names inside the search may not be read. Conditions within the search
      // are not collected, since the walk stops here.
      for (const PathPattern* end : {search->first, search->second}) {
        if (const std::string* v = end_var(*end)) inner.erase(*v);
      }
      chosen.insert(inner.begin(), inner.end());
      return true;
    }
    default: {
      bool ok = true;
      // After one refusal the remaining parts are skipped, leaving `conds` and `pin` partly
      // filled; `search_pin` then drops both.
      syntax::for_each_subpattern(p, [&](const PathPattern& sub) { ok = ok && walk(sub, conds, pin); });
      return ok;
    }
  }
}

bool reads_any(const Expr& e, const syntax::VarSet& names) {
  // `expr_reads` includes the pattern variables of nested subqueries, so an EXISTS that merely
  // reuses a chosen name counts as reading it.
  for (const std::string& n : expr_reads(e)) {
    if (names.contains(n)) return true;
  }
  return false;
}

// `e` is path_length(v) of a path variable v among `chosen`.
bool path_length_of_chosen(const Expr& e, const syntax::VarSet& chosen) {
  const auto* call = e.get_if<Expr::Call>();
  if (call == nullptr || call->name != "PATH_LENGTH" || call->args.size() != 1) return false;
  const auto* v = call->args[0].get_if<Expr::Var>();
  return v != nullptr && chosen.contains(v->name);
}

// Every item is a count of rows or of values that do not depend on the paths kept, or an
// aggregate of a kept path's length (the same for each of the equal paths).
bool value_items_free(const syntax::Query& q, const syntax::VarSet& chosen) {
  if (!q.returns || q.returns->empty() || q.group_by || q.order_by || q.distinct || q.limit) return false;
  for (const syntax::ReturnItem& item : *q.returns) {
    const auto* ag = item.expr.get_if<Expr::Agg>();
    if (ag == nullptr) return false;
    const syntax::Aggregator::GeneralSet* g = ag->agg->general();
    if (g == nullptr) {
      if (!ag->agg->is_count_star()) return false;
      continue;
    }
    if (path_length_of_chosen(g->expr, chosen)) {
      // DISTINCT is accepted for COUNT of a path length, but not for SUM, AVG, MIN or MAX.
      if (g->quantifier != syntax::SetQuantifier::All && g->kind != syntax::GeneralSetKind::Count) return false;
      switch (g->kind) {
        case syntax::GeneralSetKind::Count:
        case syntax::GeneralSetKind::Sum:
        case syntax::GeneralSetKind::Avg:
        case syntax::GeneralSetKind::Min:
        case syntax::GeneralSetKind::Max: continue;
        default: return false;
      }
    }
    if (g->kind != syntax::GeneralSetKind::Count || reads_any(g->expr, chosen)) return false;
  }
  return true;
}

}  // namespace

std::optional<SearchPin> search_pin(const syntax::Query& q) {
  if (!q.has_any_selected() || q.has_any_optional()) return std::nullopt;
  SearchPin pin;
  std::vector<const Expr*> conds;
  for (const syntax::MatchStatement& m : q.matches) {
    if (!walk(m.pattern, conds, pin)) return std::nullopt;
  }
  // Tested after all statements are walked, because a condition in the first may read a name that
  // a search in the second chooses.
  for (const Expr* c : conds) {
    if (reads_any(*c, pin.chosen)) return std::nullopt;
  }
  // A false `value` does not refuse the query; the pin is still returned.
  pin.value = value_items_free(q, pin.chosen);
  return pin;
}

}  // namespace torvel::planner
