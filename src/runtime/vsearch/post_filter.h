// The post-filter: ranks rows the MATCH part has already produced.
//
// The rows are grouped by the node bound to the NEAREST variable (buckets); the buckets are
// then offered to the collector in the order of a nearest-neighbour stream, each node's
// distance computed once and all its rows offered together. The walk stops as soon as no
// later candidate of the ascending stream could enter the collector, or every bucket is used.
//
// When the MATCH part is one node pattern that only asks for a label, its rows are exactly
// one per node of the label, so the buckets need not be built: NodeBuckets answers for them
// from the label's node list and makes a row only for a node that is offered. WHERE conditions
// on that node alone are asked of a node only when it is offered, so a walk that stops early
// never evaluates them over the whole label.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/budget.h"
#include "runtime/result.h"
#include "runtime/variables.h"
#include "runtime/vsearch/config.h"
#include "runtime/vsearch/topk.h"
#include "util/hash_table.h"
#include "vector/metric.h"
#include "vector/store.h"

namespace torvel::runtime::vsearch::post_filter {

// The rows of each candidate node, in MATCH order.
class Buckets {
 public:
  void add(std::uint32_t node, ResultRow row);
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  bool contains(std::uint32_t node) const { return rows_.contains(node); }
  // The node ids, in no particular order.
  std::vector<std::uint32_t> nodes() const;
  // Removes and returns a node's rows; empty when it has none.
  std::vector<ResultRow> take(std::uint32_t node);

 private:
  util::FlatHashMap<std::uint32_t, std::vector<ResultRow>> rows_;
};

// The buckets of a single node pattern binding `slot`: one row per node of `ids` (distinct).
// Only the nodes a ranking offers are looked at, so a walk that stops after a few hundred
// candidates costs a few hundred lookups whatever the number of nodes.
class NodeBuckets {
 public:
  NodeBuckets(std::vector<std::uint32_t> ids, std::optional<Slot> slot);
  // Over a list the caller keeps alive, already ascending (a stored label list, read in place).
  NodeBuckets(std::span<const std::uint32_t> ascending, std::optional<Slot> slot)
      : ids_(ascending), slot_(slot), probe_(probe_pays(ids_)) {}
  // ids_ may point into owned_.
  NodeBuckets(const NodeBuckets&) = delete;
  // listed() searches the list without asking a node's place first
  // (TORVEL_DISABLE_LABEL_LIST_PROBE).
  void forgo_probe() { probe_ = false; }
  NodeBuckets& operator=(const NodeBuckets&) = delete;
  // Only nodes `admit` accepts have a row; it is asked at most once per node, when the node is
  // first looked at. Once a walk has looked at a sizeable share of the list, `all` gives every
  // admitted node at once, so that a walk whose admitted nodes run out before k are found stops
  // there instead of streaming to the end. Without an admission every node has its row.
  void set_admission(std::function<bool(std::uint32_t)> admit,
                     std::function<util::FlatHashSet<std::uint32_t>()> all) {
    admit_ = std::move(admit);
    all_ = std::move(all);
  }
  // Before `all` has answered, an upper bound: the nodes not looked at yet count as admitted.
  std::size_t size() const {
    return settled_ ? settled_.value().size() - taken_.size() : ids_.size() - taken_.size() - refused_;
  }
  bool empty() const { return size() == 0; }
  bool contains(std::uint32_t node) {
    // Once the admitted set is known it is asked first: a walk past few admitted nodes stays
    // in cache.
    if (settled_ && !settled_->contains(node)) return false;
    return listed(node) && !taken_.contains(node) && admitted(node);
  }
  // Every admitted node not handed out (asks the admission of every node not looked at yet).
  std::vector<std::uint32_t> nodes();
  // The node's one row, as the node pattern makes it; empty when it has none.
  std::vector<ResultRow> take(std::uint32_t node);

 private:
  bool admitted(std::uint32_t node);
  // Whether the list holds `node`. A search over a large list misses the cache at most of its
  // steps, and a walk asks once or more for every node it streams; in a list without gaps
  // (the nodes of a label stored together) a node lies at its distance from the first, so that
  // place is read first and the search is left for a node not found there.
  // TORVEL_DISABLE_LABEL_LIST_PROBE (read when the buckets are made) searches at once.
  bool listed(std::uint32_t node) const {
    if (probe_ && node >= ids_.front()) {
      const std::size_t at = node - ids_.front();
      if (at < ids_.size() && ids_[at] == node) return true;
    }
    return std::binary_search(ids_.begin(), ids_.end(), node);
  }
  // Whether listed() reads a node's place first: in a list whose ends are as far apart as its
  // length (ascending and distinct, it has no gap); a list with gaps would pay a useless read.
  static bool probe_pays(std::span<const std::uint32_t> ids) {
    return !ids.empty() && std::uint64_t{ids.back()} - ids.front() + 1 == ids.size();
  }

  std::vector<std::uint32_t> owned_;          // the ids when the buckets own them
  std::span<const std::uint32_t> ids_;        // ascending
  util::FlatHashSet<std::uint32_t> taken_;    // nodes whose row was handed out
  std::optional<Slot> slot_;
  std::function<bool(std::uint32_t)> admit_;  // empty: every node
  std::function<util::FlatHashSet<std::uint32_t>()> all_;
  util::FlatHashMap<std::uint32_t, bool> verdicts_;  // the admission's answer per node looked at
  std::size_t refused_ = 0;                    // nodes the admission refused
  std::optional<util::FlatHashSet<std::uint32_t>> settled_;  // every admitted node, once asked
  bool probe_ = false;                         // see listed
};

// Offers the node's bucket (removing it). Whether a later, farther candidate could still
// enter the collector.
template <class B>
bool offer(bool rows_mode, B& buckets, TopK& topk, std::uint32_t node, float dist) {
  if (!buckets.contains(node)) return true;
  std::vector<ResultRow> rows = buckets.take(node);
  if (rows_mode) {
    for (ResultRow& r : rows) topk.offer_row(std::move(r), dist);
  } else {
    topk.offer_var(node, std::move(rows), dist);
  }
  if (!topk.full()) return true;
  // The collector rejects a distance equal to its threshold, so once the threshold is at or
  // below this distance nothing later in an ascending stream can enter.
  return vector::total_order_key(topk.threshold()) > vector::total_order_key(dist);
}

// Ranks the buckets into the collector. REQUIRES: at least one bucket, k >= 1, the query's
// length is the set's dimension, and `source` is not Hnsw when the set has no graph.
template <class B>
void rank_buckets(const vector::VectorSet& set, const NearestSpec& spec, VecSource source, B& buckets, TopK& topk,
                  VecStats& stats, Budget& budget, const vector::HnswSteps& steps) {
  const bool rows_mode = spec.mode == syntax::KMode::Rows;
  if (source == VecSource::LocalSort) {
    const std::vector<std::uint32_t> cands = buckets.nodes();
    std::unique_ptr<vector::NnCursor> cursor = set.cursor_over(spec.query, cands);
    stats.nn_expanded += cursor->expanded();
    while (auto item = cursor->next()) {
      if (budget.expired()) break;
      ++stats.nn_pops;
      if (!offer(rows_mode, buckets, topk, item->node, item->dist)) break;
    }
    return;
  }
  std::unique_ptr<vector::NnCursor> cursor = set.cursor(spec.query, source == VecSource::Hnsw, steps);
  while (auto item = cursor->next()) {
    if (budget.expired()) break;
    ++stats.nn_pops;
    // Streamed nodes the MATCH part did not produce are skipped.
    if (!buckets.contains(item->node)) continue;
    if (!offer(rows_mode, buckets, topk, item->node, item->dist)) break;
    // Every bucket used (a size that is an upper bound only stops later, never earlier).
    if (buckets.empty()) break;
  }
  stats.nn_expanded += cursor->expanded();
}

}  // namespace torvel::runtime::vsearch::post_filter
