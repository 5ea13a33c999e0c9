// Quantified path patterns: bounded repetition level by level, the unbounded searches chosen by
// the enclosing path prefix, and the two forms that grow a repetition from the rows on its left.
#include "runtime/repeat.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/path_select.h"
#include "runtime/shortest.h"
#include "util/error.h"

namespace torvel::runtime {

using syntax::Descriptor;
using syntax::PathPattern;
using syntax::PatternKind;

namespace {

// Gathers a whole stream into a table. The sink copies each row because a source may reuse one row
// object, as stream_zero_lap_rows does, and it returns true each time so the source is not stopped
// early.
IntermediateResult collect(absl::FunctionRef<bool(RowSink)> source) {
  IntermediateResult out;
  source([&](ResultRow& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

// Bounded repetition: zero laps, then every row of one lap, of two laps, ... up to ub; with
// seeds, only the rows that start at one.
bool stream_bounded(Runtime& rt, const PathPattern::Repeat& r, const SeedSet* seeds, RowSink sink) {
  const std::uint64_t lb = r.lb, ub = *r.ub;
  if (ub < lb) return true;
  if (lb == 0 && !stream_zero_lap_rows(rt, *r.pattern, seeds, sink)) return false;
  if (ub == 0) return true;
  // Passing false keeps laps without edges in the index, since the upper bound already limits how
  // often they can repeat.
  Laps laps = collect_laps(rt, *r.pattern, false);
  // Under a path prefix, rows that cannot grow into a row it keeps are neither listed nor grown.
  std::optional<RowPruner> pruner;
  if (rt.pruning().active()) pruner.emplace(rt.pruning());
  // With no pruner and no seeds the first level is exactly laps.rows, so it is read in place
  // instead of being copied into `level`.
  const bool all_laps = !pruner && seeds == nullptr;
  IntermediateResult level;
  for (ResultRow& lap : laps.rows) {
    // The seed test comes first, so the pruner is asked only about rows that start at a seed. The
    // lap number it gets is capped at lb: with lb = 2, laps 1, 2, 3 and 4 are passed as 1, 2, 2
    // and 2.
    if (!starts_in(lap, seeds) || (pruner && !pruner->keep(lap, std::min<std::uint64_t>(1, lb)))) continue;
    if (!all_laps) level.push_back(lap);
    if (lb <= 1 && !sink(lap)) return false;
  }
  const IntermediateResult* previous = all_laps ? &laps.rows : &level;
  bool expired = false;
  // Each round joins the rows of n - 1 laps with single laps. With lb = 2 and ub = 3, one-lap rows
  // are held but not emitted, and rounds 2 and 3 emit. An expired budget ends the search yet still
  // returns true, because false is kept for a sink that wants no more rows.
  for (std::uint64_t n = 2; n <= ub && !previous->empty() && !expired; ++n) {
    IntermediateResult next;
    for (const ResultRow& row : *previous) {
      if (rt.budget().expired(row.element_count())) {
        expired = true;
        break;
      }
      const Binding end = row.last_element();
      if (!end.is_node()) continue;
      // The index holds positions in laps.rows, so that vector must stay unchanged while levels
      // grow; `level` is replaced each round, laps.rows is not.
      for (std::uint32_t i : laps.at(end.id)) {
        next.push_back(ResultRow::concat_group(row, laps.rows[i]));
        if (pruner && !pruner->keep(next.back(), std::min(n, lb))) {
          next.pop_back();
          continue;
        }
        if (n >= lb && !sink(next.back())) return false;
      }
    }
    level = std::move(next);
    previous = &level;
  }
  return true;
}

// Binds `slot` to its group list with `edge` appended (a one-element list when it holds none).
void append_to_group(Assignment& a, Slot slot, Binding edge) {
  std::optional<model::PathValue> held = a.get(slot);
  std::vector<model::PathValue> items;
  // `held` is a copy, so moving its items out leaves the assignment untouched until extend. A held
  // value that is not a list is dropped and the group starts afresh.
  if (held && held->kind == model::PathValueKind::List) items = std::move(held->items);
  items.push_back(to_path_value(edge));
  a.extend(slot, model::PathValue::list(std::move(items)));
}

}  // namespace

// Runs the inner pattern once and indexes its rows by start node, so that a path can be continued
// by looking up its end node. Every row stays in `rows`, even one left out of the index: it can
// still be a first lap but never a continuation.
Laps collect_laps(Runtime& rt, const PathPattern& inner, bool unbounded) {
  Laps laps;
  laps.rows = to_group(rt.run_path_pattern(inner, 0));
  for (std::uint32_t i = 0; i < laps.rows.size(); ++i) {
    if (!unbounded) rt.budget().poll();
    // Stopping here leaves the later rows without index entries, so an unbounded search finds
    // fewer continuations.
    if (unbounded && rt.budget().expired()) break;
    const ResultRow& lap = laps.rows[i];
    if (!lap.has_path()) continue;
    const auto path = lap.last_path();
    if (path.empty() || !path.front().is_node()) continue;
    // A lap without edges would leave the path as it was, and an unbounded search could append it
    // forever.
    if (unbounded && path_edge_len(path) == 0) continue;
    laps.by_start[path.front().id].push_back(i);
  }
  return laps;
}

// Null seeds mean no restriction. With seeds given, a row that has no path, or whose path does not
// begin at a node, is refused.
bool starts_in(const ResultRow& row, const SeedSet* seeds) {
  if (seeds == nullptr) return true;
  if (!row.has_path()) return false;
  const auto path = row.last_path();
  return !path.empty() && path.front().is_node() && seeds->contains(path.front().id);
}

// Zero laps match each node by itself, with the pattern's variables bound to empty lists. One row
// object is reused for all nodes, so a sink that keeps a row must copy it.
bool stream_zero_lap_rows(Runtime& rt, const PathPattern& inner, const SeedSet* seeds, RowSink sink) {
  std::vector<Slot> slots;
  for (const std::string& name : inner.freevars()) slots.push_back(rt.vars().intern(name));
  Assignment empty_lists;
  empty_lists.fill_empty_list(slots);
  ResultRow row = ResultRow::make(std::span<const Binding>(), empty_lists);
  // A placeholder that gives the row its single element; the loop overwrites it before any row is
  // sent.
  row.append(Binding::node(0));
  for (NodeId n : rt.graph().nodes()) {
    if (seeds != nullptr && !seeds->contains(n)) continue;
    row.set_element(0, Binding::node(n));
    if (!sink(row)) return false;
  }
  return true;
}

// Depth-first search over an explicit stack, extending paths one lap at a time. A path that breaks
// the mode is dropped together with everything that would grow from it. Running out of budget ends
// the search with true, keeping the rows already sent.
bool stream_unbounded_mode(Runtime& rt, const PathPattern& inner, std::uint64_t lb, syntax::PathMode mode,
                           const SeedSet* seeds, RowSink sink) {
  if (lb == 0 && !stream_zero_lap_rows(rt, inner, seeds, sink)) return false;
  Laps laps = collect_laps(rt, inner, true);
  struct Entry {
    ResultRow row;
    std::uint64_t laps;
  };
  std::vector<Entry> stack;
  for (ResultRow& lap : laps.rows) {
    if (rt.budget().expired()) break;
    if (!starts_in(lap, seeds) || !lap.has_path() || !path_satisfies_mode(lap.last_path(), mode)) continue;
    if (lb <= 1 && !sink(lap)) return false;
    stack.push_back({lap, 1});
  }
  while (!stack.empty()) {
    if (rt.budget().expired()) break;
    // Moved out before the pop, because the pushes below may reallocate the stack and would
    // invalidate a reference into it.
    Entry top = std::move(stack.back());
    stack.pop_back();
    const Binding end = top.row.last_element();
    if (!end.is_node()) continue;
    for (std::uint32_t i : laps.at(end.id)) {
      // Each step copies and checks the whole path, which grows long.
      if (rt.budget().expired(top.row.element_count())) return true;
      ResultRow next = ResultRow::concat_group(top.row, laps.rows[i]);
      if (!path_satisfies_mode(next.last_path(), mode)) continue;
      // The sink must see the row before the push moves it away. Rows below lb laps are not sent
      // but are still stacked, since they may grow into ones that are.
      if (top.laps + 1 >= lb && !sink(next)) return false;
      stack.push_back({std::move(next), top.laps + 1});
    }
  }
  return true;
}

// An upper bound makes the repetition finite by itself, so the path prefix chooses a search only
// when there is none.
bool Runtime::stream_repeat(const PathPattern::Repeat& r, RowSink sink) {
  if (r.ub) return stream_bounded(*this, r, nullptr, sink);
  switch (finite_.kind) {
    case FiniteContext::Kind::Shortest:
      return stream_repetition_shortest(*this, *r.pattern, r.lb, finite_.count, finite_.groups, nullptr, sink);
    case FiniteContext::Kind::PathMode: return stream_unbounded_mode(*this, *r.pattern, r.lb, finite_.mode, nullptr, sink);
    case FiniteContext::Kind::None: break;
  }
  throw util::FatalError(
      "unbounded repetition reached the runtime without a finite-making prefix; this must be rejected by "
      "check_unbounded_repetition");
}

// Grows the left rows edge by edge, so no join is needed. REQUIRES: r.ub is set, `edge` is an edge
// pattern, and no left row binds its variable.
bool Runtime::concat_with_edge_repetition(const IntermediateResult& left, const PathPattern& edge,
                                          const PathPattern::Repeat& r, RowSink sink) {
  const std::uint64_t lb = r.lb, ub = *r.ub;
  if (ub < lb) return true;
  std::optional<Descriptor> d;
  if (const Descriptor* given = edge.element_descriptor()) d = *given;
  std::optional<Slot> slot;
  if (d && d->var) {
    slot = vars_.intern(*d->var);
    // The variable is removed from the copied descriptor so that expand does not bind it to a
    // single edge; append_to_group collects the edges of all laps into its list instead.
    d->var.reset();
  }
  const Descriptor* dp = d ? &*d : nullptr;
  if (lb == 0) {
    for (const ResultRow& l : left) {
      ResultRow row = l;
      if (slot && !row.assignment().has(*slot)) row.assignment().extend(*slot, model::PathValue::list({}));
      if (!sink(row)) return false;
    }
  }
  std::vector<Step> steps;
  switch (edge.kind()) {
    case PatternKind::EdgeRight: steps = {Step::Forward}; break;
    case PatternKind::EdgeLeft: steps = {Step::Backward}; break;
    case PatternKind::EdgeUndirected: steps = {Step::Undirected}; break;
    // A directed self-loop is bound by the outgoing pass only.
    default: steps = {Step::Forward, Step::BackwardNoLoops, Step::Undirected}; break;
  }
  std::optional<RowPruner> pruner;
  if (pruning_.active()) pruner.emplace(pruning_);
  IntermediateResult current = left;
  for (std::uint64_t n = 1; n <= ub && !current.empty(); ++n) {
    IntermediateResult next;
    for (Step step : steps) {
      for (ResultRow& row : current) {
        const bool go_on = expand(row, step, dp, nullptr, [&](ResultRow& grown) {
          ResultRow kept = grown;
          // A grown path ends in edge, node, so the new edge is second from the end: in a path n1,
          // e1, n2 of size 3 it is at index 1.
          if (slot) append_to_group(kept.assignment(), *slot, kept.last_path()[kept.last_path().size() - 2]);
          // Returning true drops this row only; false would stop the whole expansion.
          if (pruner && !pruner->keep(kept, std::min(n, lb))) return true;
          if (n >= lb && !sink(kept)) return false;
          if (n < ub) next.push_back(std::move(kept));
          return true;
        });
        if (!go_on) return false;
      }
    }
    current = std::move(next);
  }
  return true;
}

bool Runtime::stream_concat_repeat(const PathPattern& left, const PathPattern::Repeat& r, RowSink sink) {
  const IntermediateResult left_rows = run_path_pattern(left, 0);
  if (!on(util::Switch::DisableSeededRepeat)) {
    if (r.ub && is_edge_pattern(*r.pattern)) {
      const Descriptor* d = r.pattern->element_descriptor();
      bool var_bound_left = false;
      if (d != nullptr && d->var) {
        // Uses find rather than intern: a name that has no slot yet cannot be bound in a left row.
        if (std::optional<Slot> s = vars_.find(*d->var)) {
          for (const ResultRow& l : left_rows) {
            if (l.assignment().has(*s)) {
              var_bound_left = true;
              break;
            }
          }
        }
      }
      // With the variable already bound on the left, append_to_group would alter that value
      // instead of matching against it, so such rows take the join below.
      if (!var_bound_left) return concat_with_edge_repetition(left_rows, *r.pattern, r, sink);
    }
    // Rows that start where no left row ends would join none.
    if (r.ub || finite_.kind != FiniteContext::Kind::None) {
      SeedSet seeds;
      for (const ResultRow& l : left_rows) {
        const Binding end = l.last_element();
        if (end.is_node()) seeds.insert(end.id);
      }
      // The seeded rows are collected in full before the join. Kind::None without an upper bound
      // was excluded above, so the last return handles path modes only.
      const IntermediateResult rows = collect([&](RowSink s) {
        if (r.ub) return stream_bounded(*this, r, &seeds, s);
        if (finite_.kind == FiniteContext::Kind::Shortest) {
          return stream_repetition_shortest(*this, *r.pattern, r.lb, finite_.count, finite_.groups, &seeds, s);
        }
        return stream_unbounded_mode(*this, *r.pattern, r.lb, finite_.mode, &seeds, s);
      });
      IntermediateResult joined = hash_join(left_rows, rows, 0);
      return stream_rows(joined, sink);
    }
  }
  // The unseeded way: every repetition is listed, wherever it starts, and the join discards those
  // that meet no left row. An unbounded repetition without a finite-making prefix also arrives
  // here, and stream_repeat throws for it.
  const IntermediateResult rows = collect([&](RowSink s) { return stream_repeat(r, s); });
  IntermediateResult joined = hash_join(left_rows, rows, 0);
  return stream_rows(joined, sink);
}

}  // namespace torvel::runtime
