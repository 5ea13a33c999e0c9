// The Runtime and its query driver.
#include "runtime/engine.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;

Runtime::Runtime(const store::LazyGraphStore& graph) : graph_(graph) {}

Runtime::Runtime(const store::LazyGraphStore& graph, TripleIndexPtr index)
    : graph_(graph), triple_index_(std::move(index)) {}

std::uint64_t combine_limits(std::optional<std::uint32_t> query_limit, std::uint64_t caller_limit) {
  if (!query_limit) return caller_limit;
  if (caller_limit != 0 && caller_limit < *query_limit) return caller_limit;
  return *query_limit;
}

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

bool has_row_aggregate(const Runtime& rt, const syntax::ReturnItem& item) {
  return item.expr.has_row_aggregate([&](std::string_view name) { return rt.is_group_var(name); });
}

bool is_count_star(const Expr& e) {
  const auto* agg = e.get_if<Expr::Agg>();
  return agg != nullptr && agg->agg->is_count_star();
}

// Placeholder of the grouping equality until the shared one lands: variant-strict, NULL equal
// to NULL, every NaN equal to every NaN, -0.0 equal to 0.0.
std::uint64_t canonical_bits(double x) {
  if (std::isnan(x)) return 0x7ff8000000000000ULL;
  if (x == 0.0) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

bool group_equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Float: return canonical_bits(a.as_float()) == canonical_bits(b.as_float());
    case ValueKind::List:
    case ValueKind::Path: {
      const auto& x = a.kind() == ValueKind::List ? a.as_list() : a.get_if<model::PathVals>()->items;
      const auto& y = b.kind() == ValueKind::List ? b.as_list() : b.get_if<model::PathVals>()->items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!group_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::Record: {
      const auto& x = a.as_record();
      const auto& y = b.as_record();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !group_equal(i->second, j->second)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

std::size_t group_hash(const Value& v) {
  std::size_t h = absl::HashOf(static_cast<int>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Int: return absl::HashOf(h, v.as_int());
    case ValueKind::Float: return absl::HashOf(h, canonical_bits(v.as_float()));
    case ValueKind::Str: return absl::HashOf(h, v.as_str());
    case ValueKind::Bool: return absl::HashOf(h, v.as_bool());
    case ValueKind::Node: return absl::HashOf(h, v.get_if<model::NodeRef>()->id);
    case ValueKind::Edge: return absl::HashOf(h, v.get_if<model::EdgeRef>()->id);
    default: return h;
  }
}

struct RowHash {
  std::size_t operator()(const ProjectedRow& r) const {
    std::size_t h = r.size();
    for (const Value& v : r) h = absl::HashOf(h, group_hash(v));
    return h;
  }
};
struct RowEq {
  bool operator()(const ProjectedRow& a, const ProjectedRow& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!group_equal(a[i], b[i])) return false;
    }
    return true;
  }
};
using RowSet = absl::flat_hash_set<ProjectedRow, RowHash, RowEq>;

// The variables that occur more than once as pattern or path variables: binding one of them
// constrains the row, so counting cannot skip it.
void count_binders(const PathPattern& p, absl::flat_hash_map<std::string, int>& uses) {
  if (const syntax::Descriptor* d = p.element_descriptor()) {
    if (d->var) ++uses[*d->var];
    return;
  }
  if (const auto* n = p.get_if<PathPattern::Named>()) ++uses[n->var];
  std::visit(
      [&](const auto& n) {
        if constexpr (requires { n.left; }) {
          count_binders(*n.left, uses);
          count_binders(*n.right, uses);
        } else if constexpr (requires { n.pattern; }) {
          count_binders(*n.pattern, uses);
        }
      },
      p.node);
}

bool binds_freely(const syntax::Descriptor* d, const absl::flat_hash_map<std::string, int>& uses) {
  if (d == nullptr || !d->var) return true;
  auto it = uses.find(*d->var);
  return it != uses.end() && it->second == 1;
}

}  // namespace

bool pattern_has_edge(const PathPattern& p) { return any_pattern(p, is_edge_pattern); }

bool pattern_has_any_direction(const PathPattern& p) {
  return any_pattern(p, [](const PathPattern& x) { return x.kind() == PatternKind::EdgeAnyDirection; });
}

TripleIndexPtr Runtime::triple_index() {
  // Acquisition (sidecar bytes, sidecar file, or a build) comes with the triple index; until
  // then a runtime holds only an index it was given.
  return triple_index_;
}

std::optional<IntermediateResult> Runtime::try_ltj_inner(const PathPattern&, std::uint64_t) {
  return std::nullopt;
}

std::optional<IntermediateResult> Runtime::try_ltj_mixed(const PathPattern&, std::uint64_t) {
  return std::nullopt;
}

IntermediateResult Runtime::run(const PathPattern& pattern) {
  budget_.restart(query_timeout_);
  vars_ = VarTable::for_pattern(pattern);
  return run_path_pattern(pattern, 0);
}

std::uint64_t Runtime::count_pattern(const PathPattern& p) {
  absl::flat_hash_map<std::string, int> uses;
  count_binders(p, uses);
  // Along the spine of concatenations from the top, a step that only counts need not build
  // rows: a final node pattern that constrains nothing keeps the count of its left side, and a
  // final edge adds, per left row, the number of edges that pass its filter.
  const PathPattern* cur = &p;
  for (;;) {
    const auto* c = cur->get_if<PathPattern::Concat>();
    if (c == nullptr) break;
    if (auto by_ltj = pattern_has_any_direction(*cur) ? try_ltj_mixed(*cur, 0) : try_ltj_inner(*cur, 0)) {
      return by_ltj->size();
    }
    const PathPattern& right = *c->right;
    const syntax::Descriptor* d = right.element_descriptor();
    if (right.kind() == PatternKind::Node) {
      const bool unconstrained = d == nullptr || (d->dtype.is_any() && d->value_preds.empty());
      if (!unconstrained || !binds_freely(d, uses)) break;
      cur = c->left.get();
      continue;
    }
    if (!is_edge_pattern(right) || !binds_freely(d, uses)) break;
    std::vector<Step> steps;
    switch (right.kind()) {
      case PatternKind::EdgeRight: steps = {Step::Forward}; break;
      case PatternKind::EdgeLeft: steps = {Step::Backward}; break;
      case PatternKind::EdgeUndirected: steps = {Step::Undirected}; break;
      default: steps = {Step::Forward, Step::BackwardNoLoops, Step::Undirected}; break;
    }
    std::uint64_t total = 0;
    stream_pattern(*c->left, [&](ResultRow& row) {
      const Binding last = row.last_element();
      if (!last.is_node()) return true;
      for (Step s : steps) total += count_expansions(last.id, s, d);
      return true;
    });
    return total;
  }
  std::uint64_t n = 0;
  stream_pattern(*cur, [&](ResultRow&) {
    ++n;
    return true;
  });
  return n;
}

std::optional<std::vector<ProjectedRow>> Runtime::try_count_star(const Query& q) {
  // RETURN count(*) alone: one row holding the number of MATCH rows, which counting finds
  // without building them.
  if (!q.returns || q.returns->size() != 1 || !is_count_star(q.returns->front().expr)) return std::nullopt;
  if (q.group_by || q.nearest) return std::nullopt;
  std::uint64_t n;
  if (!q.has_any_optional() && !q.has_any_selected()) {
    n = count_pattern(q.collapsed_pattern());
  } else {
    n = run_match_chain(q, 0).size();
  }
  std::vector<ProjectedRow> out(1);
  out[0].push_back(Value(static_cast<std::int64_t>(n)));
  return out;
}

std::vector<ProjectedRow> Runtime::run_row_by_row(std::span<const syntax::ReturnItem> items,
                                                  const IntermediateResult& rows, bool distinct) {
  std::vector<ProjectedRow> out;
  out.reserve(rows.size());
  RowSet seen;
  for (const ResultRow& row : rows) {
    ProjectedRow projected;
    projected.reserve(items.size());
    for (const auto& item : items) {
      ExprResult v = run_expr(row.assignment(), item.expr);
      projected.push_back(v ? std::move(*v) : Value());
    }
    if (distinct && !seen.insert(projected).second) continue;
    out.push_back(std::move(projected));
  }
  return out;
}

std::vector<ProjectedRow> Runtime::project_stream(const Query& q, std::uint64_t limit) {
  // run_row_by_row over the MATCH stream: no MATCH row is kept, and the stream stops as soon
  // as `limit` projected rows are held.
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  std::vector<ProjectedRow> out;
  RowSet seen;
  stream_match_chain(q, [&](ResultRow& row) {
    ProjectedRow projected;
    projected.reserve(items.size());
    for (const auto& item : items) {
      ExprResult v = run_expr(row.assignment(), item.expr);
      projected.push_back(v ? std::move(*v) : Value());
    }
    if (q.distinct && !seen.insert(projected).second) return true;
    out.push_back(std::move(projected));
    return limit == 0 || out.size() < limit;
  });
  return out;
}

// ---- Steps of other components, kept here as placeholders until they land ----

void Runtime::route_pre_sort(IntermediateResult&, const std::vector<syntax::SortSpec>&,
                             const std::vector<syntax::MatchStatement>&, std::uint64_t) {
  throw UnsupportedFeature("ORDER BY is not evaluated yet");
}

std::vector<ProjectedRow> Runtime::run_aggregated(std::span<const syntax::ReturnItem>,
                                                  const std::optional<std::vector<Expr>>&, const IntermediateResult&) {
  throw UnsupportedFeature("aggregation is not evaluated yet");
}

void Runtime::sort_projected_rows(std::vector<ProjectedRow>&, const std::vector<syntax::SortSpec>&, std::uint64_t) {
  throw UnsupportedFeature("ORDER BY is not evaluated yet");
}

std::vector<ProjectedRow> Runtime::dedup_preserving_order(std::vector<ProjectedRow> rows) {
  RowSet seen;
  std::vector<ProjectedRow> out;
  for (ProjectedRow& r : rows) {
    if (seen.insert(r).second) out.push_back(std::move(r));
  }
  return out;
}

// ---- The driver ----

QueryOutput Runtime::run_query(const Query& q, std::uint64_t limit) {
  budget_.restart(query_timeout_);
  vars_ = VarTable::for_query(q);
  group_vars_.clear();
  for (const auto& m : q.matches) {
    syntax::VarSet g = m.pattern.group_vars();
    group_vars_.insert(g.begin(), g.end());
  }

  QueryOutput out;
  out.kind = q.returns ? QueryOutput::Kind::Projected : QueryOutput::Kind::Rows;
  if (q.limit && *q.limit == 0) {
    out.vars = std::move(vars_);
    return out;
  }
  const std::uint64_t L = combine_limits(q.limit, limit);
  auto cut = [L](auto& v) {
    if (L > 0 && v.size() > L) v.resize(L);
  };
  bool column_keys = false;
  if (q.order_by) {
    for (const auto& spec : *q.order_by) column_keys = column_keys || spec.key.kind() != syntax::SortKeyKind::Expr;
  }
  // The ordered index scan (an index-ordered walk for ORDER BY over a covered property) comes
  // with the triejoin's pinned runs; every query takes the ordinary road until then.

  if (!q.returns) {
    out.rows = run_match_chain_or_nearest(q, !q.order_by && !q.nearest ? L : 0);
    if (q.order_by) route_pre_sort(out.rows, *q.order_by, q.matches, L);
    cut(out.rows);
    out.vars = std::move(vars_);
    return out;
  }

  bool aggregated = q.group_by.has_value();
  for (const auto& item : *q.returns) aggregated = aggregated || has_row_aggregate(*this, item);

  if (aggregated) {
    if (auto counted = try_count_star(q)) {
      out.projected = std::move(*counted);
      cut(out.projected);
      out.vars = std::move(vars_);
      return out;
    }
  }
  if (!aggregated && !q.order_by && !q.nearest) {
    out.projected = project_stream(q, L);
    cut(out.projected);
    out.vars = std::move(vars_);
    return out;
  }

  const bool chain_gets_limit = !q.nearest && !q.distinct && !q.order_by && !aggregated;
  IntermediateResult rows = run_match_chain_or_nearest(q, chain_gets_limit ? L : 0);
  if (q.order_by && !column_keys && !aggregated) route_pre_sort(rows, *q.order_by, q.matches, q.distinct ? 0 : L);
  if (aggregated) {
    out.projected = run_aggregated(*q.returns, q.group_by, rows);
    if (q.distinct) out.projected = dedup_preserving_order(std::move(out.projected));
  } else {
    out.projected = run_row_by_row(*q.returns, rows, q.distinct);
  }
  if (q.order_by && (column_keys || aggregated)) sort_projected_rows(out.projected, *q.order_by, L);
  cut(out.projected);
  out.vars = std::move(vars_);
  return out;
}

}  // namespace torvel::runtime
