// The ranked level of the join search, the memo's replay and the vector context.
#include "runtime/ltj/ranked.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "runtime/ltj/algorithm.h"

namespace torvel::runtime::ltj {

namespace {

// The idle indexes of this thread: a walk borrows one for its length. More than one is in use
// only when a replay's element tests run another ranked join.
constexpr std::size_t kIndexPool = 4;
thread_local std::vector<std::unique_ptr<MemoIndex>> index_pool;

struct IndexLease {
  std::unique_ptr<MemoIndex> index;
  IndexLease() {
    if (index_pool.empty()) {
      index = std::make_unique<MemoIndex>();
    } else {
      index = std::move(index_pool.back());
      index_pool.pop_back();
    }
  }
  ~IndexLease() {
    if (index_pool.size() < kIndexPool) index_pool.push_back(std::move(index));
  }
  IndexLease(const IndexLease&) = delete;
  IndexLease& operator=(const IndexLease&) = delete;
};

}  // namespace

void MemoIndex::build(const MemoEntries& entries) {
  NodeId top = 0;
  for (const auto& [node, prefix] : entries) top = std::max(top, node);
  if (!entries.empty() && stamp_.size() <= top) {
    stamp_.resize(std::size_t{top} + 1, 0);
    head_.resize(std::size_t{top} + 1);
    tail_.resize(std::size_t{top} + 1);
  }
  if (++gen_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0u);
    gen_ = 1;
  }
  next_.assign(entries.size(), kNone);
  nodes_.clear();
  live_ = 0;
  for (std::uint32_t e = 0; e < entries.size(); ++e) {
    const NodeId node = entries[e].first;
    if (stamp_[node] != gen_) {
      stamp_[node] = gen_;
      head_[node] = e;
      nodes_.push_back(node);
      ++live_;
    } else {
      next_[tail_[node]] = e;
    }
    tail_[node] = e;
  }
}

std::uint32_t MemoIndex::take(NodeId node) {
  if (node >= stamp_.size() || stamp_[node] != gen_ || head_[node] == kNone) return kNone;
  const std::uint32_t e = head_[node];
  head_[node] = kNone;
  --live_;
  return e;
}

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
  const std::optional<std::vector<float>> row = set->row(node);
  if (!row || row->empty()) return false;
  anchor_vec.assign(row->begin(), row->end());
  threshold.reset();
  if (!local_sort) {
    retired_expanded += stream.cursor().expanded();
    retired_reads += stream.reads();
    retired_pulls += stream.pulls();
    stream = vector::NnStream(set->cursor_owned(anchor_vec, want_hnsw, hnsw_steps));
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
  MemoEntries* entries = &c.entries;
  if (c.has_anchor) {
    bool bound = false;
    for (std::size_t i = 0; i < level && !bound; ++i) bound = veo_.var_at(i) == c.anchor_var;
    if (!bound) {
      veo_.done();
      return true;
    }
    const NodeId a = value_[c.anchor_var];
    if (c.memo) {
      VecCtx::AnchorMemo& slot = c.slots[c.anchor_slot(a)];
      memo = &slot.memo;
      entries = &slot.entries;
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

  if (c.memo && c.flat_memo) {
    // Record the bindings above this level once, and an entry for every candidate that passes
    // its filters; nothing below runs until the ranking reaches the candidate.
    std::uint32_t prefix = MemoIndex::kNone;
    for (std::uint32_t node : cands) {
      value_[var] = node;
      if (!check_filters(var, node)) continue;
      if (prefix == MemoIndex::kNone) {
        prefix = static_cast<std::uint32_t>(c.prefixes.ends.size());
        for (std::size_t i = 0; i < level; ++i) {
          const VarId v = veo_.var_at(i);
          c.prefixes.bindings.emplace_back(v, value_[v]);
        }
        c.prefixes.ends.push_back(static_cast<std::uint32_t>(c.prefixes.bindings.size()));
      }
      entries->emplace_back(node, prefix);
    }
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
  // The candidates not met yet. The join hands them over ascending: the list itself is
  // searched and a mark kept per candidate met, which costs nothing per candidate up front;
  // a list out of order (or the switch) takes a set of them.
  const bool searched = !c.local_sort && c.search_candidates &&
                        std::adjacent_find(cands.begin(), cands.end(), std::greater_equal<>()) == cands.end();
  std::vector<std::uint8_t> met;
  std::size_t unmet = cands.size();
  util::FlatHashSet<std::uint32_t> open;
  if (c.local_sort) {
    ranked = c.set->rank_candidates(c.has_anchor ? std::span<const float>(c.anchor_vec) : std::span<const float>(c.query),
                                    cands);
  } else if (searched) {
    met.assign(cands.size(), 0);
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
      if (searched) {
        const auto at = std::lower_bound(cands.begin(), cands.end(), item->node);
        if (at == cands.end() || *at != item->node) continue;
        std::uint8_t& mark = met[static_cast<std::size_t>(at - cands.begin())];
        if (mark != 0) continue;
        mark = 1;
        --unmet;
      } else {
        if (!open.contains(item->node)) continue;
        open.erase(item->node);
      }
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
    if (!c.local_sort && (searched ? unmet == 0 : open.empty())) break;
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
  if (c.flat_memo ? c.entries.empty() : c.prefix_memo.empty()) return;
  std::optional<IndexLease> lease;
  if (c.flat_memo) {
    lease.emplace();
    lease->index->build(c.entries);
  }
  MemoIndex* index = c.flat_memo ? lease->index.get() : nullptr;
  std::vector<vector::NnItem> ranked;
  if (c.local_sort) {
    std::vector<std::uint32_t> nodes;
    if (index != nullptr) {
      nodes = index->nodes();
    } else {
      nodes.reserve(c.prefix_memo.size());
      for (const auto& [node, prefixes] : c.prefix_memo) nodes.push_back(node);
    }
    ranked = c.set->rank_candidates(c.has_anchor ? std::span<const float>(c.anchor_vec) : std::span<const float>(c.query),
                                    nodes);
  }
  std::vector<std::uint32_t> moved;
  std::vector<std::pair<VarId, NodeId>> prefix;
  // Binds one recorded prefix and the ranked node, and runs the levels below.
  auto replay = [&](std::span<const std::pair<VarId, NodeId>> recorded, NodeId node) {
    prefix.assign(recorded.begin(), recorded.end());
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
    bind(var, node);
    ++c.replayed;
    search(prefix.size() + 1);
    for (auto m = moved.rbegin(); m != moved.rend(); ++m) s_.iterators[*m].up();
    for (std::size_t k = 0; k <= prefix.size(); ++k) veo_.done();
  };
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
    if (index != nullptr) {
      std::uint32_t e = index->take(item->node);
      if (e == MemoIndex::kNone) continue;
      c.cur_node = item->node;
      c.cur_dist = item->dist;
      for (; e != MemoIndex::kNone; e = index->next(e)) replay(c.prefixes.get(c.entries[e].second), item->node);
    } else {
      auto it = c.prefix_memo.find(item->node);
      if (it == c.prefix_memo.end()) continue;
      const Prefixes prefixes = std::move(it->second);
      c.prefix_memo.erase(it);
      c.cur_node = item->node;
      c.cur_dist = item->dist;
      for (std::size_t i = 0; i < prefixes.count(); ++i) replay(prefixes.get(i), item->node);
    }
    const bool none_left = index != nullptr ? index->live() == 0 : c.prefix_memo.empty();
    if (c.memo_cuts && ((c.tau == 0.0f && c.threshold.full()) || none_left)) break;
  }
  c.prefix_memo.clear();
  c.entries.clear();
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
        ctx.entries = std::move(slot.entries);
        slot.entries = MemoEntries();
        if (ctx.retarget(slot.anchor)) {
          walk_ranking(ranked);
        } else {
          ctx.prefix_memo.clear();
          ctx.entries.clear();
        }
      }
    }
    ctx.prefixes.clear();
  }
  vec_ = nullptr;
  out_ = nullptr;
  return out;
}

}  // namespace torvel::runtime::ltj
