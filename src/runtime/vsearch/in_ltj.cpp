/*
 * Runs the pattern as a ranked triejoin and picks the final rows from what the join returns. run
 * first passes a chain of checks, each of which declines with a note in stats.fallback so that the
 * caller can take another road. It then hands a VecCtx to the join, which leaves its distances and
 * counters there, and matches distance i with row i. Without an anchor, offer_all feeds one
 * collector and finish drains it; with an anchor, select_per_anchor does this once per anchor
 * node.
 */
#include "runtime/vsearch/in_ltj.h"

#include <memory>
#include <utility>

#include "runtime/engine.h"
#include "runtime/ltj/entry.h"
#include "runtime/ltj/ranked.h"
#include "runtime/vsearch/nearest.h"
#include "runtime/vsearch/topk.h"

namespace torvel::runtime::vsearch::in_ltj {

namespace {

// The engine's element tests, for what the join leaves to it.
class RankedJoinTests final : public ltj::ElementTests {
 public:
  explicit RankedJoinTests(Runtime& rt) : rt_(rt) {}
  bool node(NodeId n, const syntax::Descriptor& d) override { return rt_.filter_node(n, &d); }
  bool edge(EdgeId e, const syntax::Descriptor& d) override { return rt_.filter_edge(e, &d); }

 private:
  // Borrowed: the object is a local of run and lives no longer than that call.
  Runtime& rt_;
};

std::string where_note() { return "the query has a WHERE the in-LTJ arms cannot evaluate inside the search"; }

// Used both when no index can be used and when planning fails. For `m` with anchor `a` the note
// ends in "with `m` at a variable-elimination level below `a`".
std::string placement_note(const NearestSpec& spec) {
  std::string note = "the pattern does not decompose with `" + spec.var + "` at a variable-elimination level";
  if (spec.anchor) note += " below `" + *spec.anchor + "`";
  return note;
}

// Rows mode offers each row; DistinctVar mode offers each node once, with its rows in the
// order they came and the distance of its first row.
void offer_all(TopK& topk, const NearestSpec& spec, std::optional<Slot> var_slot,
               std::vector<std::pair<float, ResultRow>> pairs) {
  if (spec.mode == syntax::KMode::Rows) {
    for (auto& [dist, row] : pairs) topk.offer_row(std::move(row), dist);
    return;
  }
  // Maps a node to its position in the three parallel vectors below. Pairs (0.2, node 7), (0.5,
  // node 3), (0.2, node 7) give nodes [7, 3], dists [0.2, 0.5] and two rows for node 7.
  util::FlatHashMap<std::uint32_t, std::size_t> index;
  std::vector<std::uint32_t> nodes;
  std::vector<float> dists;
  std::vector<std::vector<ResultRow>> rows;
  for (auto& [dist, row] : pairs) {
    const std::optional<std::uint32_t> node = row_node(row, var_slot);
    if (!node) continue;
    auto [it, fresh] = index.try_emplace(*node, nodes.size());
    if (fresh) {
      nodes.push_back(*node);
      dists.push_back(dist);
      rows.emplace_back();
    }
    rows[it->second].push_back(std::move(row));
  }
  // Offering waits until all pairs are read, because offer_var takes the rows of a node together.
  for (std::size_t i = 0; i < nodes.size(); ++i) topk.offer_var(nodes[i], std::move(rows[i]), dists[i]);
}

}  // namespace

std::optional<IntermediateResult> run(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                      const VecCfg& cfg, const vector::VectorSet& set, VecStats& stats, bool memo) {
  const syntax::PathPattern pattern = query.collapsed_pattern();
  // Checked before a cursor is made or a join planned, so this refusal costs little.
  if (pattern.has_residual_filter()) {
    stats.fallback = where_note();
    return std::nullopt;
  }
  VecSource source = cfg.source;
  // After this line Hnsw implies that the set has a graph, which the cursor call and want_hnsw
  // below rely on.
  if (source == VecSource::Hnsw && set.hnsw() == nullptr) source = VecSource::GlobalSort;
  const bool local = source == VecSource::LocalSort;
  std::unique_ptr<vector::NnCursor> cursor;
  // No shared stream fits these cases: with an anchor each anchor has its own query vector, and
  // LocalSort takes distances from the candidates at hand only.
  if (spec.anchor || local) {
    cursor = std::make_unique<vector::EmptyCursor>();
  } else {
    cursor = set.cursor(spec.query, source == VecSource::Hnsw, cfg.hnsw);
  }
  // The context takes over the cursor, and its threshold is built from the same k and mode as the
  // collectors that make the final choice.
  ltj::VecCtx ctx(std::move(cursor), DistThreshold(spec.k, spec.mode), local, set, spec.query, cfg.tau_eps, memo);
  ctx.want_hnsw = source == VecSource::Hnsw;
  ctx.hnsw_steps = cfg.hnsw;
  ctx.memo_cuts = cfg.memo_cuts;
  ctx.flat_memo = cfg.flat_memo;
  ctx.search_candidates = cfg.candidate_search;

  // Any-direction edges need the other index, which the ranking does not take.
  const TripleIndexPtr index =
      ltj::ltj_disabled(rt.switches()) || pattern_has_any_direction(pattern) ? nullptr : rt.triple_index();
  if (!index) {
    stats.fallback = placement_note(spec);
    return std::nullopt;
  }
  ltj::RankedRequest ranked{spec.var, std::nullopt, cfg.level};
  if (spec.anchor) ranked.anchor = *spec.anchor;
  // The request only points at `index` and `ranked`, so both must stay alive while it is in use.
  const ltj::JoinRequest request{index.get(), nullptr, {}, &ranked};
  RankedJoinTests tests(rt);
  std::optional<ltj::PlannedJoin> join = ltj::plan_join(rt.graph(), pattern, request, tests);
  if (!join) {
    stats.fallback = placement_note(spec);
    return std::nullopt;
  }
  // Some conditions show up only after planning. Applying them after a search already cut at the
  // k-th best could remove kept rows and leave fewer than k, so the join declines instead.
  if (!join->decomposition.conditions.empty()) {
    stats.fallback = where_note();
    return std::nullopt;
  }
  // Fills ctx.dists and the counters, so everything read from `ctx` below must come after this
  // call.
  const ltj::ResultTuples tuples = join->run_nearest(ctx, rt.budget());
  const std::vector<Slot> slots = ltj::result_slots(join->decomposition, rt.vars());
  IntermediateResult rows;
  rows.reserve(tuples.count);
  for (std::size_t i = 0; i < tuples.count; ++i) {
    // Rows are built in tuple order and none is skipped, which keeps row i in step with distance
    // i.
    rows.push_back(ltj::result_row(rt.graph(), join->decomposition, slots, tuples.values_of(i), tuples.edges_of(i)));
  }
  std::vector<Annotation> annotations;
  annotations.reserve(ctx.dists.size());
  for (float d : ctx.dists) annotations.push_back({true, d});

  stats.arm = std::string(memo ? "memo+" : "interleave+") + std::string(source_name(source));
  stats.ltj_visits = join->algorithm ? join->algorithm->visits() : 0;
  stats.candidates = ctx.candidates;
  stats.nn_pops = ctx.taken;
  // Adds the count of the stream still in the context to the retired total; the next line does the
  // same for pulls.
  stats.replays = ctx.retired_reads + ctx.stream.reads();
  stats.extends = ctx.retired_pulls + ctx.stream.pulls();
  stats.nn_expanded = ctx.total_expanded();
  stats.resumes = ctx.replayed;
  stats.pattern_runs = 1;

  if (spec.anchor) return select_per_anchor(rt, std::move(rows), annotations, spec, *spec.anchor, stats);
  const std::optional<Slot> var_slot = rt.vars().find(spec.var);
  std::vector<std::pair<float, ResultRow>> pairs;
  pairs.reserve(rows.size());
  // Stops at the shorter of the two lists, so a row without a matching distance is left out.
  for (std::size_t i = 0; i < rows.size() && i < annotations.size(); ++i) {
    if (annotations[i].present) pairs.emplace_back(annotations[i].dist, std::move(rows[i]));
  }
  TopK topk(spec.k, spec.mode);
  offer_all(topk, spec, var_slot, std::move(pairs));
  const std::optional<Slot> dist_slot = spec.dist_var ? rt.vars().find(*spec.dist_var) : std::nullopt;
  // finish assigns the buffered and evicted counts, since there is one collector here;
  // select_per_anchor has to add them up.
  return finish(topk, dist_slot, stats);
}

// Groups in two steps: rows are split by anchor node here, then offer_all splits each part by
// NEAREST node when the mode is DistinctVar. A node near two anchors can therefore appear under
// both.
IntermediateResult select_per_anchor(Runtime& rt, IntermediateResult rows, const std::vector<Annotation>& annotations,
                                     const NearestSpec& spec, const std::string& anchor, VecStats& stats) {
  const std::optional<Slot> anchor_slot = rt.vars().find(anchor);
  const std::optional<Slot> var_slot = rt.vars().find(spec.var);
  const std::optional<Slot> dist_slot = spec.dist_var ? rt.vars().find(*spec.dist_var) : std::nullopt;
  util::FlatHashMap<std::uint32_t, std::size_t> index;
  std::vector<std::vector<std::pair<float, ResultRow>>> groups;
  for (std::size_t i = 0; i < rows.size() && i < annotations.size(); ++i) {
    // Tested before the anchor is looked up, so an anchor whose rows all lack a distance forms no
    // group and is not counted in anchor_groups.
    if (!annotations[i].present) continue;
    const std::optional<std::uint32_t> a = row_node(rows[i], anchor_slot);
    if (!a) continue;
    auto [it, fresh] = index.try_emplace(*a, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].emplace_back(annotations[i].dist, std::move(rows[i]));
  }
  stats.anchor_groups = groups.size();
  IntermediateResult out;
  for (auto& group : groups) {
    // Each anchor gets its own k places and its own threshold.
    TopK topk(spec.k, spec.mode);
    offer_all(topk, spec, var_slot, std::move(group));
    stats.buffered += topk.buffered();
    stats.evicted += topk.evicted();
    // Draining sorts within one anchor only; the output as a whole follows the order of the
    // anchors.
    for (auto& [dist, row] : topk.drain_sorted()) {
      bind_distance(row, dist_slot, dist);
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace torvel::runtime::vsearch::in_ltj
