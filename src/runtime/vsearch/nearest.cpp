#include "runtime/vsearch/nearest.h"

#include <algorithm>
#include <utility>

#include "runtime/engine.h"
#include "runtime/vsearch/correlated.h"
#include "runtime/vsearch/in_ltj.h"
#include "runtime/vsearch/post_filter.h"
#include "runtime/vsearch/pre_filter.h"
#include "syntax/descriptor.h"
#include "typing/descriptor_type.h"
#include "typing/label_type.h"

namespace torvel::runtime::vsearch {

using model::Value;
using model::ValueKind;

std::optional<std::vector<float>> value_to_vector(const Value& v) {
  if (v.kind() != ValueKind::List) return std::nullopt;
  const auto& items = v.as_list();
  std::vector<float> out;
  out.reserve(items.size());
  for (const Value& e : items) {
    if (e.kind() == ValueKind::Int) {
      out.push_back(static_cast<float>(e.as_int()));
    } else if (e.kind() == ValueKind::Float) {
      out.push_back(static_cast<float>(e.as_float()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string short_value(const Value& v) {
  if (v.kind() == ValueKind::Null) return "null";
  if (v.kind() == ValueKind::List) return "a list containing non-numbers";
  return model::debug_text(v);
}

std::optional<std::uint32_t> row_node(const ResultRow& row, std::optional<Slot> slot) {
  if (!slot) return std::nullopt;
  const Binding b = row.assignment().binding(*slot);
  if (!b.is_node()) return std::nullopt;
  return b.id;
}

void bind_distance(ResultRow& row, std::optional<Slot> dist_slot, float dist) {
  if (dist_slot) row.assignment().set_scalar(*dist_slot, Value(static_cast<double>(dist)));
}

IntermediateResult finish(TopK& topk, std::optional<Slot> dist_slot, VecStats& stats) {
  stats.buffered = topk.buffered();
  stats.evicted = topk.evicted();
  std::vector<std::pair<float, ResultRow>> drained = topk.drain_sorted();
  IntermediateResult out;
  out.reserve(drained.size());
  for (auto& [dist, row] : drained) {
    bind_distance(row, dist_slot, dist);
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<NearestSpec, std::string> resolve_spec(Runtime& rt, const syntax::NearestClause& clause) {
  // A literal (the usual query vector) is read where it is rather than copied by evaluation.
  if (const auto* c = clause.query.get_if<syntax::Expr::Const>()) {
    if (std::optional<std::vector<float>> query = value_to_vector(c->value)) return spec_of(clause, std::move(*query));
  }
  const ExprResult v = rt.run_expr(Assignment(), clause.query);
  if (!v) return std::unexpected("NEAREST query vector could not be evaluated: " + v.error());
  std::optional<std::vector<float>> query = value_to_vector(*v);
  if (!query) return std::unexpected("NEAREST ... TO must be a vector (a list of numbers), got " + short_value(*v));
  return spec_of(clause, std::move(*query));
}

NearestSpec spec_of(const syntax::NearestClause& clause, std::vector<float> query) {
  NearestSpec spec;
  spec.var = clause.var;
  spec.attr = clause.attr;
  spec.query = std::move(query);
  spec.dist_var = clause.dist_var;
  spec.k = clause.k;
  spec.mode = clause.mode;
  return spec;
}

namespace {

// ---- Seams of the triejoin ----
// The pre-filter's runs go through the triejoin, with the ranked variable pinned when a node
// is given; a pattern the join cannot take declines, and the post-filter answers.
std::optional<IntermediateResult> pinned_run_seam(Runtime& rt, const syntax::PathPattern& p, std::string_view var,
                                                  std::optional<std::uint32_t> pin, std::uint64_t limit) {
  std::vector<std::pair<std::string, NodeId>> pins;
  if (pin) pins.emplace_back(std::string(var), *pin);
  return rt.pinned_run_multi(p, rt.triple_index(), pins, limit);
}

// Stores the statistics of a finished evaluation and returns its rows.
IntermediateResult conclude(Runtime& rt, const VecCfg& cfg, VecStats stats, IntermediateResult rows) {
  stats.accepted = rows.size();
  if (cfg.debug) stats.print();
  rt.set_last_vec_stats(std::move(stats));
  return rows;
}

// The nodes of a MATCH part that is one node pattern binding `var` and asking for at most one
// label, possibly with constant comparisons and inside WHERE filters: before the comparisons
// and filters its rows are exactly one per such node, in no order that the ranking could see.
struct Members {
  std::vector<std::uint32_t> owned;
  std::optional<std::span<const std::uint32_t>> stored;  // a stored label list, read in place
  std::vector<const syntax::Expr*> conds;                // the WHERE conditions, innermost first
  const syntax::Descriptor* preds = nullptr;             // the node pattern, when it compares
};
std::optional<Members> single_node_members(const Runtime& rt, const syntax::Query& query, std::string_view var) {
  if (query.matches.size() != 1 || query.has_any_optional() || query.has_any_selected()) return std::nullopt;
  const syntax::PathPattern* p = &query.matches.front().pattern;
  std::vector<const syntax::Expr*> conds;
  while (const auto* f = p->get_if<syntax::PathPattern::Filter>()) {
    conds.push_back(&f->cond);
    p = f->pattern.get();
  }
  std::reverse(conds.begin(), conds.end());
  if (p->kind() != syntax::PatternKind::Node) return std::nullopt;
  const syntax::Descriptor* d = p->element_descriptor();
  if (d == nullptr || d->var != var || !d->value_filters.empty()) return std::nullopt;
  typing::DescriptorType rest = d->dtype;
  rest.label = typing::LabelType::star();
  if (!rest.is_any()) return std::nullopt;
  const syntax::Descriptor* preds = d->value_preds.empty() ? nullptr : d;
  if (d->dtype.label.is(typing::LabelType::Kind::Star)) return Members{rt.graph().nodes(), std::nullopt, conds, preds};
  if (!d->dtype.label.is(typing::LabelType::Kind::Label)) return std::nullopt;
  const auto& label = d->dtype.label.name();
  if (auto stored = rt.graph().stored_nodes_with_label(label)) return Members{{}, stored, conds, preds};
  return Members{rt.graph().nodes_with_label(label).value_or(std::vector<std::uint32_t>{}), std::nullopt, conds,
                 preds};
}

// The post-filter over a pattern the triejoin evaluates with the NEAREST variable pinned:
// each node the stream offers gets its rows from a pinned run, so the work follows the walk
// instead of the whole MATCH part. The rows of a node are the MATCH part's rows binding it;
// their order among themselves is the MATCH part's own and a pinned run need not repeat it,
// so a node with more than one row hands the ranking back (none) to the road that runs the
// whole MATCH part, as does a pattern the join declines, and so does a walk that has run as
// many pinned runs as the whole MATCH part is likely to cost (few nodes match, or fewer
// than k). REQUIRES: the source streams.
std::optional<IntermediateResult> rank_pinned(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                              VecSource source, const vector::VectorSet& set, VecStats& stats) {
  if (query.matches.size() != 1 || query.has_any_optional() || query.has_any_selected()) return std::nullopt;
  const syntax::PathPattern& pattern = query.matches.front().pattern;
  syntax::VarSet node_vars;
  if (!pattern_is_plain(pattern, node_vars) || !node_vars.contains(spec.var)) return std::nullopt;
  const std::optional<Slot> dist_slot = spec.dist_var ? rt.vars().find(*spec.dist_var) : std::nullopt;
  const bool rows_mode = spec.mode == syntax::KMode::Rows;
  std::shared_ptr<PinnedJoinCache> prepared;
  std::pair<std::string, NodeId> pin{spec.var, 0};
  util::FlatHashSet<std::uint32_t> seen;
  TopK topk(spec.k, spec.mode);
  std::uint64_t pops = 0;
  std::unique_ptr<vector::NnCursor> cursor = set.cursor(spec.query, source == VecSource::Hnsw, rt.vec_cfg().hnsw);
  // A pinned run costs a few microseconds, the whole MATCH part some milliseconds even when
  // its filter keeps few rows: past about five hundred runs, or once the share of runs that
  // found a row says that k rows will take more than that, the whole MATCH part is cheaper.
  constexpr std::uint64_t kMaxPinnedRuns = 512;
  constexpr std::uint64_t kProjectFrom = 64;
  std::uint64_t found = 0;
  while (auto item = cursor->next()) {
    if (rt.budget().expired()) break;
    ++pops;
    if (!seen.insert(item->node).second) continue;
    const std::uint64_t runs = seen.size();
    if (runs > kMaxPinnedRuns) return std::nullopt;
    if (runs >= kProjectFrom && found < spec.k && (found == 0 || runs * spec.k > kMaxPinnedRuns * found)) {
      return std::nullopt;
    }
    pin.second = item->node;
    std::optional<IntermediateResult> rows =
        rt.pinned_run_cached(prepared, pattern, std::span<const std::pair<std::string, NodeId>>(&pin, 1), 2);
    if (!rows || rows->size() > 1) return std::nullopt;
    if (rows->empty()) continue;
    ++found;
    if (rows_mode) {
      topk.offer_row(std::move(rows->front()), item->dist);
    } else {
      topk.offer_var(item->node, std::move(*rows), item->dist);
    }
    // As post_filter::offer: a full collector past this distance admits nothing later.
    if (topk.full() && vector::total_order_key(topk.threshold()) <= vector::total_order_key(item->dist)) break;
  }
  stats.nn_pops += pops;
  stats.nn_expanded += cursor->expanded();
  stats.candidates = seen.size();
  return finish(topk, dist_slot, stats);
}

IntermediateResult post_filter_road(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                    const VecCfg& cfg, const vector::VectorSet& set, VecStats& stats) {
  VecSource source = cfg.source;
  if (source == VecSource::Hnsw && set.hnsw() == nullptr) source = VecSource::GlobalSort;
  stats.arm = "post+" + std::string(source_name(source));
  const std::optional<Slot> var_slot = rt.vars().find(spec.var);
  const std::optional<Slot> dist_slot = spec.dist_var ? rt.vars().find(*spec.dist_var) : std::nullopt;
  TopK topk(spec.k, spec.mode);
  ++stats.pattern_runs;
  if (std::optional<Members> members = single_node_members(rt, query, spec.var)) {
    post_filter::NodeBuckets buckets = members->stored ? post_filter::NodeBuckets(*members->stored, var_slot)
                                                       : post_filter::NodeBuckets(std::move(members->owned), var_slot);
    if (!cfg.label_list_probe) buckets.forgo_probe();
    if (!members->conds.empty() || members->preds != nullptr) {
      // A node has its row exactly when the MATCH part would keep it: it passes the node
      // pattern's comparisons, then every WHERE, where the row binds the variable alone and a
      // condition that fails to evaluate or is not true drops it.
      auto admit = [&rt, var_slot, preds = members->preds, conds = std::move(members->conds)](std::uint32_t node) {
        if (preds != nullptr && !rt.filter_node(node, preds)) return false;
        Assignment a;
        if (var_slot) a.set(*var_slot, Binding::node(node));
        for (const syntax::Expr* c : conds) {
          const ExprResult v = rt.run_expr(a, *c);
          if (!v || v->kind() != ValueKind::Bool || !v->as_bool()) return false;
        }
        return true;
      };
      // Every node the MATCH part keeps, by the MATCH part itself.
      auto all = [&rt, &query, var_slot] {
        util::FlatHashSet<std::uint32_t> kept;
        rt.stream_pattern(query.matches.front().pattern, [&](ResultRow& row) {
          if (auto node = row_node(row, var_slot)) kept.insert(*node);
          return true;
        });
        return kept;
      };
      buckets.set_admission(std::move(admit), std::move(all));
    }
    stats.candidates = buckets.size();
    if (!buckets.empty()) post_filter::rank_buckets(set, spec, source, buckets, topk, stats, rt.budget(), rt.vec_cfg().hnsw);
    return finish(topk, dist_slot, stats);
  }
  if (source != VecSource::LocalSort) {
    if (std::optional<IntermediateResult> ranked = rank_pinned(rt, query, spec, source, set, stats)) return *ranked;
    stats.nn_pops = 0;
    stats.nn_expanded = 0;
  }
  IntermediateResult rows = rt.run_match_chain(query, 0);
  post_filter::Buckets buckets;
  for (ResultRow& row : rows) {
    if (auto node = row_node(row, var_slot)) buckets.add(*node, std::move(row));
  }
  rows = IntermediateResult();
  stats.candidates = buckets.size();
  if (!buckets.empty()) post_filter::rank_buckets(set, spec, source, buckets, topk, stats, rt.budget(), rt.vec_cfg().hnsw);
  return finish(topk, dist_slot, stats);
}

}  // namespace

IntermediateResult run_nearest_with(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                    const VecCfg& cfg, PinnedRunner pinned) {
  VecStats stats;
  const vector::VectorSet* set = rt.graph().vectors(spec.attr);
  if (set == nullptr) {
    stats.fallback = "no vector attribute `" + spec.attr + "` loaded";
    return conclude(rt, cfg, std::move(stats), {});
  }
  if (auto valid = set->validate_query(spec.query); !valid) {
    stats.fallback = valid.error();
    return conclude(rt, cfg, std::move(stats), {});
  }
  if (spec.k == 0) return conclude(rt, cfg, std::move(stats), {});

  if (cfg.strategy != Strategy::Post) {
    if (query.has_any_optional() || query.has_any_selected()) {
      stats.fallback = std::string(strategy_name(cfg.strategy)) + " needs a single non-optional, non-selective match";
    } else {
      std::optional<IntermediateResult> rows;
      if (cfg.strategy == Strategy::Pre) {
        rows = pre_filter::run(rt, query, spec, cfg.source, *set, cfg.tau_eps, stats, pinned);
      } else {
        rows = in_ltj::run(rt, query, spec, cfg, *set, stats, cfg.strategy == Strategy::Memo);
      }
      if (rows) return conclude(rt, cfg, std::move(stats), std::move(*rows));
      // A declined strategy may have left counters behind; the post-filter starts afresh and
      // keeps only the note.
      VecStats fresh;
      fresh.fallback = std::move(stats.fallback);
      stats = std::move(fresh);
    }
  }
  IntermediateResult rows = post_filter_road(rt, query, spec, cfg, *set, stats);
  return conclude(rt, cfg, std::move(stats), std::move(rows));
}

IntermediateResult run_nearest(Runtime& rt, const syntax::Query& query, const NearestSpec& spec, const VecCfg& cfg) {
  const auto runner = [&](const syntax::PathPattern& p, std::optional<std::uint32_t> pin, std::uint64_t limit) {
    return pinned_run_seam(rt, p, spec.var, pin, limit);
  };
  return run_nearest_with(rt, query, spec, cfg, runner);
}

IntermediateResult evaluate_nearest(Runtime& rt, const syntax::Query& query) {
  const syntax::NearestClause& clause = *query.nearest;
  const VecCfg cfg = rt.vec_cfg();
  const std::vector<std::string> anchors = anchor_vars(clause);
  if (!anchors.empty()) return run_correlated(rt, query, clause, anchors, cfg);
  std::expected<NearestSpec, std::string> spec = resolve_spec(rt, clause);
  if (!spec) {
    VecStats stats;
    stats.fallback = std::move(spec.error());
    return conclude(rt, cfg, std::move(stats), {});
  }
  return run_nearest(rt, query, *spec, cfg);
}

}  // namespace torvel::runtime::vsearch
