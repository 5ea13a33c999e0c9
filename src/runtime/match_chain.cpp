// The MATCH chain: a query's MATCH statements evaluated as one pattern when they can be, or
// statement by statement with natural joins and OPTIONAL MATCH steps.
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "runtime/engine.h"
#include "runtime/vsearch/nearest.h"
#include "syntax/query.h"
#include "syntax/walk.h"
#include "util/error.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using syntax::VarSet;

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
  if (std::optional<IntermediateResult> pushed = optional_pushdown(rows, p, left_vars, right_vars)) return std::move(*pushed);
  if (std::optional<IntermediateResult> pinned = pinned_search_step(rows, p, left_vars, &right_vars)) return std::move(*pinned);
  const IntermediateResult right = run_path_pattern(p, 0);
  return left_outer_join(rows, right, left_vars, right_vars);
}

std::optional<IntermediateResult> Runtime::optional_pushdown(const IntermediateResult& rows, const PathPattern& p,
                                                             const VarSet& left_vars, const VarSet& right_vars) {
  if (p.has_selected() || on(util::Switch::DisableOptionalPushdown)) return std::nullopt;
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
  // The pattern's join is prepared once; each left row only fixes the pins, and left rows
  // that share their pinned nodes share the answer.
  std::shared_ptr<PinnedJoinCache> prepared;
  const bool memo = !on(util::Switch::DisableOptionalMemo);
  util::FlatHashMap<std::vector<NodeId>, IntermediateResult> answers;
  std::vector<NodeId> key;
  std::optional<IntermediateResult> fresh;
  out.reserve(rows.size());
  for (const ResultRow& l : rows) {
    budget_.poll();
    bool open = true;
    key.clear();
    for (std::size_t i = 0; i < shared.size(); ++i) {
      const Binding b = l.assignment().binding(shared[i]);
      if (!b.is_node()) {
        open = false;
        break;
      }
      pins[i].second = b.id;
      key.push_back(b.id);
    }
    bool matched = false;
    if (open) {
      const IntermediateResult* right = nullptr;
      if (auto found = memo ? answers.find(key) : answers.end(); found != answers.end()) {
        right = &found->second;
      } else {
        fresh = pinned_run_cached(prepared, p, pins, 0);
        if (!fresh) return std::nullopt;
        right = memo ? &answers.emplace(key, std::move(*fresh)).first->second : &*fresh;
      }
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

std::optional<std::uint64_t> Runtime::count_with_optionals(const Query& query, const planner::CountPlan& plan) {
  if (!plan.optionals || query.matches.empty()) return std::nullopt;
  // Chains around one shared node are counted per node, without listing the plain part.
  if (plan.optional_chains) {
    if (std::optional<std::uint64_t> n = count_optional_chains(query)) return n;
  }
  // The plain statements first (a leading OPTIONAL MATCH binds like MATCH), then OPTIONAL ones
  // only, each pinned by node variables of the plain part alone: then every row of the plain
  // part stands for the product, over the optional parts, of the rows its pins find there (one
  // when none).
  std::size_t plain = 1;
  while (plain < query.matches.size() && !query.matches[plain].is_optional()) ++plain;
  if (plain == query.matches.size()) return std::nullopt;
  VarSet left_nodes;
  PathPattern left = query.matches.front().pattern;
  for (std::size_t i = 1; i < plain; ++i) left = PathPattern::join(std::move(left), query.matches[i].pattern);
  if (!pattern_is_plain(left, left_nodes)) return std::nullopt;
  const VarSet left_vars = pattern_binders(left);
  struct Part {
    const PathPattern* pattern;
    std::vector<std::pair<std::string, NodeId>> pins;
    std::vector<Slot> slots;
    std::shared_ptr<PinnedJoinCache> prepared;
  };
  std::vector<Part> parts;
  VarSet added;
  for (std::size_t i = plain; i < query.matches.size(); ++i) {
    const syntax::MatchStatement& m = query.matches[i];
    if (!m.is_optional()) return std::nullopt;
    VarSet nodes;
    VarSet seen = left_vars;
    seen.insert(added.begin(), added.end());
    if (!pattern_is_plain(m.pattern, nodes) || pattern_has_any_direction(m.pattern) ||
        !optional_correlation_vars(m.pattern, seen).empty()) {
      return std::nullopt;
    }
    Part part{&m.pattern, {}, {}, nullptr};
    for (const std::string& n : pattern_binders(m.pattern)) {
      if (added.contains(n)) return std::nullopt;
      if (!left_vars.contains(n)) continue;
      if (!left_nodes.contains(n) || !nodes.contains(n)) return std::nullopt;
      part.pins.emplace_back(n, 0);
      part.slots.push_back(vars_.intern(n));
    }
    if (part.pins.empty()) return std::nullopt;
    for (const std::string& n : pattern_binders(m.pattern)) {
      if (!left_vars.contains(n)) added.insert(n);
    }
    parts.push_back(std::move(part));
  }
  // The pins of every left row, as the index of its distinct binding per part.
  std::vector<std::vector<std::uint32_t>> row_keys(parts.size());
  std::vector<std::vector<std::vector<NodeId>>> distinct(parts.size());
  std::vector<util::FlatHashMap<std::vector<NodeId>, std::uint32_t>> index_of(parts.size());
  bool declined = false;
  std::vector<NodeId> key;
  stream_pattern(left, [&](ResultRow& row) {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      key.clear();
      for (Slot s : parts[k].slots) {
        const Binding b = row.assignment().binding(s);
        if (!b.is_node()) {
          declined = true;
          return false;
        }
        key.push_back(b.id);
      }
      auto [it, inserted] = index_of[k].try_emplace(key, static_cast<std::uint32_t>(distinct[k].size()));
      if (inserted) distinct[k].push_back(key);
      row_keys[k].push_back(it->second);
    }
    return true;
  });
  if (declined) return std::nullopt;
  // Rows per distinct binding: by one pinned run each when they are few, else by one run of
  // the whole optional pattern whose rows are counted by their pinned variables.
  constexpr std::size_t kPinnedRunsUpTo = 64;
  std::vector<std::vector<std::uint64_t>> counts(parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    Part& part = parts[k];
    std::vector<std::uint64_t>& c = counts[k];
    c.assign(distinct[k].size(), 0);
    if (distinct[k].size() <= kPinnedRunsUpTo) {
      for (std::size_t d = 0; d < distinct[k].size(); ++d) {
        for (std::size_t i = 0; i < part.pins.size(); ++i) part.pins[i].second = distinct[k][d][i];
        std::optional<IntermediateResult> right = pinned_run_cached(part.prepared, *part.pattern, part.pins, 0);
        if (!right) return std::nullopt;
        c[d] = right->size();
      }
      continue;
    }
    stream_pattern(*part.pattern, [&](ResultRow& row) {
      key.clear();
      for (Slot s : part.slots) {
        const Binding b = row.assignment().binding(s);
        if (!b.is_node()) return true;
        key.push_back(b.id);
      }
      if (auto it = index_of[k].find(key); it != index_of[k].end()) ++c[it->second];
      return true;
    });
  }
  std::uint64_t total = 0;
  const std::size_t rows = parts.empty() ? 0 : row_keys[0].size();
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint64_t product = 1;
    for (std::size_t k = 0; k < parts.size(); ++k) product *= std::max<std::uint64_t>(1, counts[k][row_keys[k][r]]);
    total += product;
  }
  return total;
}

std::optional<std::uint64_t> Runtime::count_optional_chains(const Query& query) {
  std::size_t plain = 1;
  while (plain < query.matches.size() && !query.matches[plain].is_optional()) ++plain;
  if (plain == query.matches.size()) return std::nullopt;
  PathPattern left = query.matches.front().pattern;
  for (std::size_t i = 1; i < plain; ++i) left = PathPattern::join(std::move(left), query.matches[i].pattern);
  const VarSet left_vars = pattern_binders(left);
  VarSet seen = left_vars;
  std::optional<std::string> pin;
  std::vector<PathPattern> parts;
  for (std::size_t i = plain; i < query.matches.size(); ++i) {
    const syntax::MatchStatement& m = query.matches[i];
    if (!m.is_optional()) return std::nullopt;
    std::optional<std::string> shared;
    for (const std::string& n : pattern_binders(m.pattern)) {
      if (!seen.contains(n)) continue;
      if (shared || !left_vars.contains(n)) return std::nullopt;
      shared = n;
    }
    if (!shared || (pin && *pin != *shared)) return std::nullopt;
    pin = shared;
    const VarSet binders = pattern_binders(m.pattern);
    seen.insert(binders.begin(), binders.end());
    parts.push_back(m.pattern);
  }
  std::optional<std::vector<std::uint64_t>> rows = rows_per_node(left, *pin);
  if (!rows) return std::nullopt;
  std::vector<std::vector<std::uint64_t>> found;
  for (const PathPattern& part : parts) {
    std::optional<std::vector<std::uint64_t>> n = rows_per_node(part, *pin);
    if (!n) return std::nullopt;
    found.push_back(std::move(*n));
  }
  std::uint64_t total = 0;
  for (std::size_t x = 0; x < rows->size(); ++x) {
    std::uint64_t product = (*rows)[x];
    if (product == 0) continue;
    for (const std::vector<std::uint64_t>& n : found) product *= std::max<std::uint64_t>(1, n[x]);
    total += product;
  }
  return total;
}

std::optional<Runtime::OptionalParts> Runtime::optional_parts_per_node(const Query& query) {
  if (query.matches.size() < 2 || query.matches.front().is_optional() || query.has_any_selected() || query.nearest) {
    return std::nullopt;
  }
  const PathPattern& first = query.matches.front().pattern;
  VarSet first_nodes;
  if (!pattern_is_plain(first, first_nodes)) return std::nullopt;
  VarSet seen = pattern_binders(first);
  std::optional<std::string> pin;
  OptionalParts out;
  for (std::size_t i = 1; i < query.matches.size(); ++i) {
    const syntax::MatchStatement& m = query.matches[i];
    VarSet nodes;
    if (!m.is_optional() || !pattern_is_plain(m.pattern, nodes) || pattern_filters_contain_subquery(m.pattern) ||
        !optional_correlation_vars(m.pattern, seen).empty()) {
      return std::nullopt;
    }
    VarSet binders = pattern_binders(m.pattern);
    std::optional<std::string> shared;
    for (const std::string& n : binders) {
      if (!seen.contains(n)) continue;
      if (shared) return std::nullopt;
      shared = n;
    }
    if (!shared || !first_nodes.contains(*shared) || (pin && *pin != *shared)) return std::nullopt;
    pin = shared;
    seen.insert(binders.begin(), binders.end());
    binders.erase(*shared);
    out.binders.push_back(std::move(binders));
  }
  for (std::size_t i = 1; i < query.matches.size(); ++i) {
    std::optional<std::vector<std::uint64_t>> rows = rows_per_node(query.matches[i].pattern, *pin);
    if (!rows) return std::nullopt;
    out.rows.push_back(std::move(*rows));
  }
  out.pin = vars_.intern(*pin);
  return out;
}

namespace {

// ListPins runs the pattern once per node found, each run opening the join anew: past this many
// nodes a scan that tests the list on every row costs less.
constexpr std::size_t kMostPinnedNodes = 256;

}  // namespace

std::optional<IntermediateResult> Runtime::list_pinned_rows(const Query& q, const planner::ListPin& pin) {
  if (!graph_fixed_ || has_node_pins() || has_outer_rows()) return std::nullopt;
  // Every node whose property equals a listed constant; NULL equals nothing.
  std::vector<NodeId> nodes;
  for (const model::Value& v : pin.values) {
    if (v.is_null()) continue;
    std::optional<std::vector<NodeId>> hits = graph_.lookup_node_eq(pin.label, pin.prop, v);
    if (!hits) return std::nullopt;
    nodes.insert(nodes.end(), hits->begin(), hits->end());
    if (nodes.size() > kMostPinnedNodes) return std::nullopt;
  }
  // Node by node in ascending order, as a scan of the label meets them; a node found by two
  // equal constants (1 and 1.0) runs once.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  const PathPattern whole = q.collapsed_pattern();
  IntermediateResult out;
  if (planner::lone_node(whole, nullptr) != nullptr) {
    const Slot slot = vars_.intern(pin.var);
    std::vector<std::vector<NodeId>> one(1);
    for (NodeId n : nodes) {
      budget_.poll();
      one.front().assign(1, n);
      for (ResultRow& r : run_pinned(whole, std::span(&slot, 1), one)) out.push_back(std::move(r));
    }
    return out;
  }
  std::shared_ptr<PinnedJoinCache> prepared;
  std::pair<std::string, NodeId> at{pin.var, 0};
  for (NodeId n : nodes) {
    budget_.poll();
    at.second = n;
    std::optional<IntermediateResult> rows = pinned_run_cached(prepared, whole, std::span(&at, 1), 0);
    if (!rows) return std::nullopt;
    for (ResultRow& r : *rows) out.push_back(std::move(r));
  }
  return out;
}

IntermediateResult Runtime::run_match_chain(const Query& query, std::uint64_t limit) {
  if (&query == list_pins_query_) {
    IntermediateResult rows;
    for (const ResultRow& r : list_rows_) {
      if (limit > 0 && rows.size() >= limit) break;
      rows.push_back(r);
    }
    return rows;
  }
  if (&query == edge_rows_query_) {
    IntermediateResult rows;
    const std::optional<bool> listed = stream_edge_rows(query, *edge_rows_form_, [&](ResultRow& r) {
      rows.push_back(r);
      return limit == 0 || rows.size() < limit;
    });
    if (listed) return rows;
  }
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
  if (&query == list_pins_query_) {
    for (const ResultRow& r : list_rows_) {
      budget_.poll();
      ResultRow row = r;
      if (!sink(row)) return false;
    }
    return true;
  }
  if (&query == edge_rows_query_) {
    if (std::optional<bool> listed = stream_edge_rows(query, *edge_rows_form_, sink)) return *listed;
  }
  if (query.nearest) {
    IntermediateResult rows = run_match_chain_or_nearest(query, 0);
    return stream_rows(rows, sink);
  }
  if (!query.has_any_optional() && !query.has_any_selected()) {
    const PathPattern collapsed = query.collapsed_pattern();
    return stream_pattern(collapsed, sink);
  }
  // One statement with a selective search: its rows are the pattern's own, streamed as they are
  // found instead of gathered first (a search from one node to all others lists every node).
  if (query.matches.size() == 1 && !query.has_any_optional() && !on(util::Switch::DisableSelectedStream)) {
    return stream_pattern(query.matches.front().pattern, sink);
  }
  IntermediateResult rows = run_match_chain(query, 0);
  return stream_rows(rows, sink);
}

}  // namespace torvel::runtime
