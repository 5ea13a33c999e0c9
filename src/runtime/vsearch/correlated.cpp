/*
 * Answers a NEAREST whose query vector depends on other pattern variables, by one of two roads.
 * run_correlated first tries the in-join search when the strategy and the single anchor allow it.
 * If that declines or does not apply, it keeps the reason as a note, clears the statistics, runs
 * the MATCH part once, groups the rows by their anchor values and ranks each group with its own
 * collector. Every return of run_correlated goes through settle_correlated, which records the
 * statistics.
 */
#include "runtime/vsearch/correlated.h"

#include <optional>
#include <utility>

#include "runtime/engine.h"
#include "runtime/vsearch/in_ltj.h"
#include "runtime/vsearch/nearest.h"
#include "runtime/vsearch/post_filter.h"
#include "runtime/vsearch/topk.h"
#include "util/hash_table.h"

namespace torvel::runtime::vsearch {

std::vector<std::string> anchor_vars(const syntax::NearestClause& clause) {
  syntax::VarSet read;
  clause.query.referenced_vars(read);
  read.erase(clause.var);
  return {read.begin(), read.end()};
}

bool to_is_anchor_vector(const syntax::NearestClause& clause, const std::string& anchor) {
  const auto* call = clause.query.get_if<syntax::Expr::Call>();
  if (call == nullptr || call->name != "VECTOR" || call->args.size() != 2) return false;
  const auto* var = call->args[0].get_if<syntax::Expr::Var>();
  const auto* attr = call->args[1].get_if<syntax::Expr::Const>();
  // The test is on the form of the expression, not its value. The kind is checked before as_str
  // because the constant may be something other than a string.
  return var != nullptr && var->name == anchor && attr != nullptr &&
         attr->value.kind() == model::ValueKind::Str && attr->value.as_str() == clause.attr;
}

namespace {

// Takes the statistics by value and prints them before they are moved into the runtime.
IntermediateResult settle_correlated(Runtime& rt, const VecCfg& cfg, VecStats stats, IntermediateResult rows) {
  stats.accepted = rows.size();
  if (cfg.debug) stats.print();
  rt.set_last_vec_stats(std::move(stats));
  return rows;
}

// Why the in-join strategies did not take the query; none when they were tried and answered
// or left their own note.
std::string in_join_refusal(Strategy strategy, std::size_t anchor_count) {
  return std::string(strategy_name(strategy)) + " needs exactly one anchor variable; this query vector depends on " +
         std::to_string(anchor_count);
}

// The rows of each anchor key, keys in the order their first row appeared.
struct AnchorGroups {
  // Holds positions in `rows`. Groups are later read from the vector and not from this map, which
  // is what keeps the order of first appearance.
  util::FlatHashMap<std::vector<model::PathValue>, std::size_t> index;
  std::vector<IntermediateResult> rows;  // by group, rows in MATCH order
};

AnchorGroups group_by_anchors(Runtime& rt, IntermediateResult rows, const std::vector<std::string>& anchors) {
  std::vector<std::optional<Slot>> slots;
  slots.reserve(anchors.size());
  for (const std::string& a : anchors) slots.push_back(rt.vars().find(a));
  AnchorGroups g;
  std::vector<model::PathValue> key;
  for (ResultRow& row : rows) {
    key.clear();
    for (const std::optional<Slot>& s : slots) {
      std::optional<model::PathValue> v = s ? row.assignment().get(*s) : std::nullopt;
      // An anchor without a slot or a binding still takes its place in the key, so keys keep one
      // entry per anchor. With `a` bound to X and `b` unbound the key is [X, null], and all such
      // rows share a group.
      key.push_back(v ? std::move(*v) : model::PathValue::null());
    }
    // The size is read before the new group is appended, so it is that group's position: with two
    // groups present, a new key maps to 2.
    auto [it, fresh] = g.index.try_emplace(key, g.rows.size());
    if (fresh) g.rows.emplace_back();
    g.rows[it->second].push_back(std::move(row));
  }
  return g;
}

}  // namespace

IntermediateResult run_correlated(Runtime& rt, const syntax::Query& query, const syntax::NearestClause& clause,
                                  const std::vector<std::string>& anchors, const VecCfg& cfg) {
  VecStats stats;
  std::optional<std::string> note;
  const bool in_join = cfg.strategy == Strategy::Interleave || cfg.strategy == Strategy::Memo;
  const vector::VectorSet* set = rt.graph().vectors(clause.attr);
  if (in_join && anchors.size() == 1) {
    if (query.has_any_optional() || query.has_any_selected()) {
      // The join sees one pattern: an OPTIONAL part or a path search would change its rows.
      note = std::string(strategy_name(cfg.strategy)) + " needs a single non-optional, non-selective match";
    } else if (!to_is_anchor_vector(clause, anchors.front())) {
      // The join ranks by the anchor's stored vector; any other TO must be evaluated.
      note = std::string(strategy_name(cfg.strategy)) + " ranks by the anchor's own vector only: TO must be VECTOR(" +
             anchors.front() + ", '" + clause.attr + "')";
    } else if (set != nullptr && clause.k > 0) {
      // There is no single query vector here, so `query` stays empty; the anchor makes in_ltj::run
      // start with an empty cursor and select per anchor at the end.
      NearestSpec spec;
      spec.var = clause.var;
      spec.attr = clause.attr;
      spec.anchor = anchors.front();
      spec.dist_var = clause.dist_var;
      spec.k = clause.k;
      spec.mode = clause.mode;
      std::optional<IntermediateResult> rows =
          in_ltj::run(rt, query, spec, cfg, *set, stats, cfg.strategy == Strategy::Memo);
      if (rows) return settle_correlated(rt, cfg, std::move(stats), std::move(*rows));
      // Moved out before the statistics are cleared below, otherwise the reason would be lost with
      // the counters of the declined try.
      note = std::move(stats.fallback);
    }
  }
  if (!note) {
    if (cfg.strategy == Strategy::Pre) {
      note = "pre has no correlated form: the anchors are not known until the pattern has run";
    } else if (in_join) {
      note = in_join_refusal(cfg.strategy, anchors.size());
    }
  }
  stats = VecStats();
  stats.fallback = std::move(note);

  if (set == nullptr) {
    // A missing set replaces any note about the strategy, since nothing could be ranked either
    // way.
    stats.fallback = "no vector attribute `" + clause.attr + "` loaded";
    return settle_correlated(rt, cfg, std::move(stats), {});
  }
  VecSource source = cfg.source;
  // Settled before the arm is named, so a set without a graph reports "correlated+globalsort" even
  // when the index was asked for.
  if (source == VecSource::Hnsw && set->hnsw() == nullptr) source = VecSource::GlobalSort;
  stats.arm = "correlated+" + std::string(source_name(source));
  // Leaves before the MATCH part runs, so pattern_runs stays 0.
  if (clause.k == 0) return settle_correlated(rt, cfg, std::move(stats), {});

  IntermediateResult matched = rt.run_match_chain(query, 0);
  ++stats.pattern_runs;
  AnchorGroups groups = group_by_anchors(rt, std::move(matched), anchors);
  stats.anchor_groups = groups.rows.size();

  const std::optional<Slot> var_slot = rt.vars().find(clause.var);
  const std::optional<Slot> dist_slot = clause.dist_var ? rt.vars().find(*clause.dist_var) : std::nullopt;
  IntermediateResult out;
  for (IntermediateResult& group : groups.rows) {
    // Once the budget is gone, the groups already ranked are still returned.
    if (rt.budget().expired()) break;
    IntermediateResult rows = std::move(group);
    // One evaluation per group: every row of a group binds the anchors alike.
    const ExprResult v = rt.run_expr(rows.front().assignment(), clause.query);
    // A query vector that fails to evaluate, is not a list of numbers or does not suit the set
    // drops its own group and not the whole query. The group still counts in anchor_groups.
    if (!v) continue;
    std::optional<std::vector<float>> vec = value_to_vector(*v);
    if (!vec || !set->validate_query(*vec)) continue;
    const NearestSpec spec = spec_of(clause, std::move(*vec));
    post_filter::Buckets buckets;
    for (ResultRow& row : rows) {
      // Rows whose NEAREST variable is not bound to a node are dropped here.
      if (auto node = row_node(row, var_slot)) buckets.add(*node, std::move(row));
    }
    if (buckets.empty()) continue;
    stats.candidates += buckets.size();
    // A fresh collector per group keeps groups from competing: in Rows mode with k = 3, four
    // groups can return up to 12 rows.
    TopK topk(spec.k, spec.mode);
    post_filter::rank_buckets(*set, spec, source, buckets, topk, stats, rt.budget(), rt.vec_cfg().hnsw);
    stats.buffered += topk.buffered();
    stats.evicted += topk.evicted();
    // Rows are appended group by group, so distances rise within a group but may fall again at the
    // start of the next.
    for (auto& [dist, row] : topk.drain_sorted()) {
      bind_distance(row, dist_slot, dist);
      out.push_back(std::move(row));
    }
  }
  return settle_correlated(rt, cfg, std::move(stats), std::move(out));
}

}  // namespace torvel::runtime::vsearch
