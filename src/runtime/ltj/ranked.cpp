// The ranked level of the join search, the memo's replay and the vector context.
#include "runtime/ltj/ranked.h"

#include <cmath>

#include "runtime/ltj/algorithm.h"

namespace torvel::runtime::ltj {

VecCtx::VecCtx(std::unique_ptr<vector::NnCursor> cursor, vsearch::DistThreshold threshold_in, bool local_sort_in,
               const vector::VectorSet& set_in, std::vector<float> query_in, float tau_in, bool memo_in)
    : stream(std::move(cursor)),
      threshold(std::move(threshold_in)),
      set(&set_in),
      query(std::move(query_in)),
      local_sort(local_sort_in),
      memo(memo_in),
      tau(tau_in) {}

bool VecCtx::retarget(NodeId node) {
  // The same anchor again keeps its stream and threshold; an anchor without vector stays
  // without one (it must not inherit the previous anchor's ranking).
  if (anchor == node) return !anchor_vec.empty();
  anchor = node;
  anchor_vec.clear();
  const std::optional<std::span<const float>> row = set->row(node);
  if (!row || row->empty()) return false;
  anchor_vec.assign(row->begin(), row->end());
  threshold.reset();
  if (!local_sort) {
    retired_expanded += stream.cursor().expanded();
    retired_reads += stream.reads();
    retired_pulls += stream.pulls();
    stream = vector::NnStream(set->cursor_owned(anchor_vec, want_hnsw));
  }
  return true;
}

std::size_t VecCtx::anchor_slot(NodeId node) {
  auto [it, fresh] = slot_of.try_emplace(node, slots.size());
  if (fresh) slots.push_back({node, {}});
  return it->second;
}

std::uint64_t VecCtx::total_expanded() const { return retired_expanded + stream.cursor().expanded(); }

bool VecCtx::beyond(float dist) const {
  const float t = threshold.value();
  // Only a full threshold cuts; a NaN distance compares false and never stops the walk.
  if (!std::isfinite(t)) return false;
  return dist > t + std::fabs(t) * tau;
}

void LtjAlgorithm::collect_candidates(VarId var, std::vector<std::uint32_t>& out) {
  out.clear();
  const auto& its = s_.var_iters[var];
  if (its.size() == 1 && s_.iterators[its[0]].in_last_level()) {
    s_.iterators[its[0]].seek_all_into(s_.var_pos[var][0], out);
    return;
  }
  std::optional<std::uint32_t> v = seek(var, 0);
  while (v) {
    out.push_back(*v);
    if (*v == 0xFFFFFFFFu) break;
    v = seek(var, static_cast<std::uint64_t>(*v) + 1);
  }
}

bool LtjAlgorithm::ranked_level(std::size_t level, VarId var) {
  VecCtx& c = *vec_;
  ++c.levels_entered;
  PrefixMemo* memo = &c.prefix_memo;
  if (c.has_anchor) {
    bool bound = false;
    for (std::size_t i = 0; i < level && !bound; ++i) bound = veo_.var_at(i) == c.anchor_var;
    if (!bound) {
      veo_.done();
      return true;
    }
    const NodeId a = value_[c.anchor_var];
    if (c.memo) {
      memo = &c.slots[c.anchor_slot(a)].memo;
    } else if (!c.retarget(a)) {
      veo_.done();
      return true;
    }
  }
  std::vector<std::uint32_t>& cands = level_keys_[level];
  collect_candidates(var, cands);
  c.candidates += cands.size();
  if (cands.empty()) {
    veo_.done();
    return true;
  }

  if (c.memo) {
    // Record the bindings above this level under every candidate that passes its filters;
    // nothing below runs until the ranking reaches the candidate.
    for (std::uint32_t node : cands) {
      value_[var] = node;
      if (!check_filters(var, node)) continue;
      Prefixes& p = (*memo)[node];
      for (std::size_t i = 0; i < level; ++i) {
        const VarId v = veo_.var_at(i);
        p.bindings.emplace_back(v, value_[v]);
      }
      p.ends.push_back(static_cast<std::uint32_t>(p.bindings.size()));
    }
    veo_.done();
    return true;
  }

  const auto& its = s_.var_iters[var];
  const auto& pos = s_.var_pos[var];
  std::vector<vector::NnItem> ranked;
  util::FlatHashSet<std::uint32_t> open;
  if (c.local_sort) {
    ranked = c.set->rank_candidates(c.has_anchor ? std::span<const float>(c.anchor_vec) : std::span<const float>(c.query),
                                    cands);
  } else {
    open.reserve(cands.size());
    open.insert(cands.begin(), cands.end());
  }
  bool go_on = true;
  for (std::uint64_t j = 0;; ++j) {
    if (budget_->expired()) {
      go_on = false;
      break;
    }
    std::optional<vector::NnItem> item;
    if (c.local_sort) {
      if (j < ranked.size()) item = ranked[j];
    } else {
      item = c.stream.at(j);
    }
    if (!item) break;
    ++c.taken;
    if (c.beyond(item->dist)) break;
    if (!c.local_sort) {
      // Streamed nodes that are no candidate here are passed over; once every candidate was
      // met, nothing further in the stream can bind.
      if (!open.contains(item->node)) continue;
      open.erase(item->node);
    }
    value_[var] = item->node;
    const bool pass = check_filters(var, item->node);
    if (pass) {
      c.cur_node = item->node;
      c.cur_dist = item->dist;
      for (std::size_t i = 0; i < its.size(); ++i) s_.iterators[its[i]].down(pos[i], item->node);
      veo_.down(*this);
      ++visits_;
      go_on = search(level + 1);
      veo_.up();
      for (std::size_t i = 0; i < its.size(); ++i) s_.iterators[its[i]].up();
      if (!go_on) break;
    }
    if (!c.local_sort && open.empty()) break;
  }
  veo_.done();
  return go_on;
}

void LtjAlgorithm::ranked_leaf(std::uint64_t results) {
  VecCtx& c = *vec_;
  c.dists.insert(c.dists.end(), results, c.cur_dist);
  // The leaf calls this only for a binding that gave results: one whose edges all failed
  // their tests is no result and must not tighten the cut.
  c.threshold.accept(c.cur_node, c.cur_dist);
}

void LtjAlgorithm::walk_ranking(VarId var) {
  VecCtx& c = *vec_;
  if (c.prefix_memo.empty()) return;
  std::vector<vector::NnItem> ranked;
  if (c.local_sort) {
    std::vector<std::uint32_t> nodes;
    nodes.reserve(c.prefix_memo.size());
    for (const auto& [node, prefixes] : c.prefix_memo) nodes.push_back(node);
    ranked = c.set->rank_candidates(c.has_anchor ? std::span<const float>(c.anchor_vec) : std::span<const float>(c.query),
                                    nodes);
  }
  std::vector<std::uint32_t> moved;
  for (std::uint64_t pos = 0;; ++pos) {
    if (budget_->expired()) break;
    std::optional<vector::NnItem> item;
    if (c.local_sort) {
      if (pos < ranked.size()) item = ranked[pos];
    } else {
      item = c.stream.at(pos);
    }
    if (!item) break;
    ++c.taken;
    if (c.beyond(item->dist)) break;
    auto it = c.prefix_memo.find(item->node);
    if (it == c.prefix_memo.end()) continue;
    const Prefixes prefixes = std::move(it->second);
    c.prefix_memo.erase(it);
    c.cur_node = item->node;
    c.cur_dist = item->dist;
    for (std::size_t i = 0; i < prefixes.count(); ++i) {
      const std::span<const std::pair<VarId, NodeId>> prefix = prefixes.get(i);
      moved.clear();
      auto bind = [&](VarId v, NodeId n) {
        value_[v] = n;
        veo_.force(v);
        const auto& its = s_.var_iters[v];
        const auto& vpos = s_.var_pos[v];
        for (std::size_t k = 0; k < its.size(); ++k) {
          s_.iterators[its[k]].down(vpos[k], n);
          moved.push_back(its[k]);
        }
      };
      for (const auto& [v, n] : prefix) bind(v, n);
      bind(var, item->node);
      ++c.replayed;
      search(prefix.size() + 1);
      for (auto m = moved.rbegin(); m != moved.rend(); ++m) s_.iterators[*m].up();
      for (std::size_t k = 0; k <= prefix.size(); ++k) veo_.done();
    }
    if (c.memo_cuts && ((c.tau == 0.0f && c.threshold.full()) || c.prefix_memo.empty())) break;
  }
  c.prefix_memo.clear();
}

ResultTuples LtjAlgorithm::run_nearest(VarId ranked, VecCtx& ctx, Budget& budget) {
  ResultTuples out;
  out.var_count = s_.var_count;
  out.triple_count = s_.iterators.size();
  out_ = &out;
  sink_ = nullptr;
  limit_ = 0;
  budget_ = &budget;
  count_only_ = false;
  vec_ = &ctx;
  ranked_var_ = ranked;
  level_keys_.assign(veo_.size(), {});
  if (!ctx.memo) {
    search(0);
  } else {
    // Pass 1 stops at the ranked level and only fills the memos.
    search(0);
    if (!ctx.has_anchor) {
      walk_ranking(ranked);
    } else {
      for (VecCtx::AnchorMemo& slot : ctx.slots) {
        if (budget.expired()) break;
        ctx.prefix_memo = std::move(slot.memo);
        slot.memo = PrefixMemo();
        if (ctx.retarget(slot.anchor)) {
          walk_ranking(ranked);
        } else {
          ctx.prefix_memo.clear();
        }
      }
    }
  }
  vec_ = nullptr;
  out_ = nullptr;
  return out;
}

}  // namespace torvel::runtime::ltj
