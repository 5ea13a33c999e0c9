// Joins: the comma join, the endpoint hash join of a concatenation, the natural join of
// successive MATCH statements and the left outer join of OPTIONAL MATCH. Each builds a hash
// table over the right rows and probes it with the left rows, which keeps the left-row-major
// output order of a nested loop.
#include <algorithm>
#include <utility>

#include "runtime/engine.h"
#include "util/error.h"
#include "util/hash_table.h"
#include "util/interrupt.h"

namespace torvel::runtime {

using model::PathValue;
using syntax::PathPattern;
using syntax::VarSet;

namespace {

using RowGroups = util::FlatHashMap<PathValue, std::vector<std::uint32_t>>;

// Right rows by their element binding of `key`; rows without one are left out.
RowGroups group_by_binding(const IntermediateResult& rows, Slot key) {
  // Rows are visited in ascending index order, so each group lists its right rows in that order.
  // Probing a group therefore emits matches as a nested loop over the right side would.
  RowGroups groups;
  util::InterruptPoll poll(Budget::kPollsBetweenChecks);
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    poll();
    if (auto b = rows[i].assignment().get(key)) groups[std::move(*b)].push_back(i);
  }
  return groups;
}

// The names both sets hold, in the order of the smaller one.
std::vector<std::string> shared_names(const VarSet& a, const VarSet& b) {
  // On equal sizes `a` is the one walked. The order matters to callers, which take the first
  // returned name as their hash key.
  const VarSet& small = a.size() <= b.size() ? a : b;
  const VarSet& large = a.size() <= b.size() ? b : a;
  std::vector<std::string> out;
  for (const std::string& n : small) {
    if (large.contains(n)) out.push_back(n);
  }
  return out;
}

}  // namespace

// The right side is materialized and the left side streamed against it, so only right rows are
// held here. A false from `sink` is passed back to stream_pattern as the signal to stop.
bool Runtime::stream_join(const PathPattern& whole, const PathPattern& left, const PathPattern& right, RowSink sink) {
  // An empty optional means this route does not apply and the next one is tried. A held value is
  // the final answer, even when it is false.
  if (std::optional<bool> by_ltj = try_ltj_stream(whole, sink)) return *by_ltj;
  if (std::optional<bool> pinned = stream_pinned_join(left, right, sink)) return *pinned;

  const IntermediateResult right_rows = run_path_pattern(right, 0);
  const std::vector<std::string> shared = shared_names(pattern_binders(left), pattern_binders(right));
  if (shared.empty()) {
    // With no right rows the product is empty, so the left pattern is not run at all.
    if (right_rows.empty()) return true;
    return stream_pattern(left, [&](ResultRow& l) {
      for (const ResultRow& r : right_rows) {
        budget_.poll();
        ResultRow joined = ResultRow::join(l, r, l.assignment().unify(r.assignment()));
        if (!sink(joined)) return false;
      }
      return true;
    });
  }
  // Only the first shared name keys the table. With names a and b shared, rows are grouped by a,
  // and a pair that agrees on a but not on b is dropped by can_unify below.
  const Slot key = vars_.intern(shared.front());
  const RowGroups groups = group_by_binding(right_rows, key);
  if (groups.empty()) return true;
  return stream_pattern(left, [&](ResultRow& l) {
    std::optional<PathValue> k = l.assignment().get(key);
    // True here means "go on with the next left row"; returning false would end the whole stream.
    if (!k) return true;
    auto group = groups.find(*k);
    if (group == groups.end()) return true;
    for (std::uint32_t i : group->second) {
      budget_.poll();
      const ResultRow& r = right_rows[i];
      if (!l.assignment().can_unify(r.assignment())) continue;
      ResultRow joined = ResultRow::join(l, r, l.assignment().unify(r.assignment()));
      if (!sink(joined)) return false;
    }
    return true;
  });
}

IntermediateResult Runtime::run_join(const PathPattern& join, std::uint64_t limit) {
  return run_path_pattern(join, limit);
}

// Joins where paths meet: a left row whose last element is node 7 probes by_start[7] and is
// extended by each right path that begins at node 7. A `limit` of 0 means no limit.
IntermediateResult Runtime::hash_join(const IntermediateResult& left, const IntermediateResult& right,
                                      std::uint64_t limit) {
  util::FlatHashMap<NodeId, std::vector<std::uint32_t>> by_start;
  for (std::uint32_t i = 0; i < right.size(); ++i) {
    budget_.poll();
    if (!right[i].has_path()) continue;
    const auto path = right[i].last_path();
    // Right rows whose path is empty or does not begin with a node never enter the table, so they
    // cannot join.
    if (!path.empty() && path.front().is_node()) by_start[path.front().id].push_back(i);
  }
  IntermediateResult out;
  for (const ResultRow& l : left) {
    budget_.poll();
    const Binding last = l.last_element();
    if (!last.is_node()) continue;
    auto group = by_start.find(last.id);
    if (group == by_start.end()) continue;
    for (std::uint32_t i : group->second) {
      budget_.poll();
      const ResultRow& r = right[i];
      // Meeting at the same node is not enough: the variables bound on both sides must agree as
      // well.
      if (!l.assignment().can_unify(r.assignment())) continue;
      out.push_back(ResultRow::extend_path(l, r.last_path(), l.assignment().unify(r.assignment())));
      if (limit > 0 && out.size() >= limit) return out;
    }
  }
  return out;
}

IntermediateResult Runtime::natural_join(const IntermediateResult& left, const IntermediateResult& right,
                                         std::uint64_t limit) {
  IntermediateResult out;
  if (left.empty() || right.empty()) return out;
  // The names come from the first row of each side only.
  const std::vector<Slot> left_names = left.front().assignment().keys();
  const std::vector<Slot> right_names = right.front().assignment().keys();
  std::vector<Slot> shared;
  // set_intersection needs both lists sorted, so this relies on keys() returning slots in
  // ascending order. The shared slots come out ascending too, and the loop below tries the lowest
  // first.
  std::set_intersection(left_names.begin(), left_names.end(), right_names.begin(), right_names.end(),
                        std::back_inserter(shared));
  // Tested after each push, so a limit of 3 returns as soon as the third row is in, and 0 never
  // stops the join.
  auto full = [&] { return limit > 0 && out.size() >= limit; };
  if (shared.empty()) {
    for (const ResultRow& l : left) {
      for (const ResultRow& r : right) {
        // Polled per pair, not per left row: 1,000 rows on each side already make a million pairs.
        budget_.poll();
        out.push_back(ResultRow::join(l, r, l.assignment().unify(r.assignment())));
        if (full()) return out;
      }
    }
    return out;
  }
  // The key is a shared name bound as an element: scalars cannot key the table.
  std::optional<Slot> key;
  for (Slot s : shared) {
    if (left.front().assignment().has(s) && right.front().assignment().has(s)) {
      key = s;
      break;
    }
  }
  if (!key) return out;
  const RowGroups groups = group_by_binding(right, *key);
  for (const ResultRow& l : left) {
    budget_.poll();
    std::optional<PathValue> k = l.assignment().get(*key);
    if (!k) continue;
    auto group = groups.find(*k);
    if (group == groups.end()) continue;
    for (std::uint32_t i : group->second) {
      budget_.poll();
      const ResultRow& r = right[i];
      if (!l.assignment().can_unify(r.assignment())) continue;
      out.push_back(ResultRow::join(l, r, l.assignment().unify(r.assignment())));
      if (full()) return out;
    }
  }
  return out;
}

IntermediateResult Runtime::left_outer_join(const IntermediateResult& left, const IntermediateResult& right,
                                            const VarSet& left_vars, const VarSet& right_vars) {
  // Names only the right side can bind. An unmatched left row is padded on these; the shared names
  // are left to the left row itself.
  std::vector<Slot> right_only;
  for (const std::string& n : right_vars) {
    if (!left_vars.contains(n)) right_only.push_back(vars_.intern(n));
  }
  const std::vector<std::string> shared = shared_names(left_vars, right_vars);
  // Right rows that do not bind the key unify with every left row on it: they are candidates
  // for every left row, merged with the key's group in right-row order.
  std::optional<Slot> key;
  RowGroups groups;
  std::vector<std::uint32_t> unkeyed;
  if (!shared.empty()) {
    key = vars_.intern(shared.front());
    for (std::uint32_t i = 0; i < right.size(); ++i) {
      budget_.poll();
      if (auto b = right[i].assignment().get(*key)) {
        groups[std::move(*b)].push_back(i);
      } else {
        unkeyed.push_back(i);
      }
    }
  }
  IntermediateResult out;
  // A lower bound, since every left row gives at least one output row, matched or padded.
  out.reserve(left.size());
  std::vector<std::uint32_t> candidates;
  const std::vector<std::uint32_t> no_group;
  for (const ResultRow& l : left) {
    budget_.poll();
    // The merge below appends, so candidates of the previous left row would otherwise be tried
    // again.
    candidates.clear();
    std::optional<PathValue> k = key ? l.assignment().get(*key) : std::nullopt;
    // Reached when no name is shared or when this left row does not bind the key. The table cannot
    // narrow the search then, so can_unify decides over all right rows.
    if (!k) {
      for (std::uint32_t i = 0; i < right.size(); ++i) candidates.push_back(i);
    } else {
      auto group = groups.find(*k);
      const std::vector<std::uint32_t>& keyed = group == groups.end() ? no_group : group->second;
      // Both lists are ascending and have no index in common, so keyed {1, 4} and unkeyed {2} give
      // 1, 2, 4. A key without a group still gets the unkeyed rows.
      std::merge(keyed.begin(), keyed.end(), unkeyed.begin(), unkeyed.end(), std::back_inserter(candidates));
    }
    bool matched = false;
    for (std::uint32_t i : candidates) {
      budget_.poll();
      const ResultRow& r = right[i];
      if (!l.assignment().can_unify(r.assignment())) continue;
      out.push_back(ResultRow::join(l, r, l.assignment().unify(r.assignment())));
      matched = true;
    }
    // Having candidates does not count as a match: if can_unify refuses them all, the left row is
    // still kept, once, padded.
    if (!matched) out.push_back(ResultRow::padded(l, right_only));
  }
  return out;
}

}  // namespace torvel::runtime
