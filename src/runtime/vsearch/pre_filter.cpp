#include "runtime/vsearch/pre_filter.h"

#include <cmath>

#include "runtime/engine.h"

namespace torvel::runtime::vsearch::pre_filter {

float stop_limit(float t, float tau_eps) {
  // An infinite threshold (or no slack) is its own limit: infinity times a slack would turn
  // -infinity into NaN, which never stops the walk.
  if (tau_eps == 0.0f || std::isinf(t)) return t;
  return t + std::fabs(t) * tau_eps;
}

std::optional<IntermediateResult> run(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                      VecSource source, const vector::VectorSet& set, float tau_eps, VecStats& stats,
                                      PinnedRunner pinned) {
  const syntax::PathPattern pattern = query.collapsed_pattern();
  // Whether the join evaluates this pattern at all; one row answers that.
  if (!pinned(pattern, std::nullopt, 1)) return std::nullopt;

  // There are no local candidates to sort before the pattern has run.
  if (source == VecSource::LocalSort || (source == VecSource::Hnsw && set.hnsw() == nullptr)) {
    source = VecSource::GlobalSort;
  }
  stats.arm = source == VecSource::Hnsw ? "pre+hnsw" : "pre+globalsort";

  const std::optional<Slot> dist_slot = spec.dist_var ? rt.vars().find(*spec.dist_var) : std::nullopt;
  const bool rows_mode = spec.mode == syntax::KMode::Rows;
  TopK topk(spec.k, spec.mode);
  std::unique_ptr<vector::NnCursor> cursor = set.cursor(spec.query, source == VecSource::Hnsw, rt.vec_cfg().hnsw);
  while (auto item = cursor->next()) {
    if (rt.budget().expired()) break;
    ++stats.nn_pops;
    // A NaN on either side compares false and never stops the walk.
    if (topk.full() && item->dist > stop_limit(topk.threshold(), tau_eps)) break;
    std::optional<IntermediateResult> rows = pinned(pattern, item->node, rows_mode ? 0 : 1);
    if (!rows) continue;
    ++stats.pattern_runs;
    if (rows->empty()) continue;
    if (rows_mode) {
      for (ResultRow& r : *rows) topk.offer_row(std::move(r), item->dist);
      continue;
    }
    std::optional<IntermediateResult> all = pinned(pattern, item->node, 0);
    if (all) {
      ++stats.pattern_runs;
      topk.offer_var(item->node, std::move(*all), item->dist);
    } else {
      topk.offer_var(item->node, std::move(*rows), item->dist);
    }
  }
  stats.nn_expanded += cursor->expanded();
  return finish(topk, dist_slot, stats);
}

}  // namespace torvel::runtime::vsearch::pre_filter
