/*
 * Keeps the k nearest entries in bounded max-heaps, whose front is the worst entry kept and the
 * next to be replaced. Distances are compared by their total-order key, then by sequence number,
 * so of two equal distances the earlier offer wins. TopK holds rows, or nodes with all their rows,
 * until drain_sorted empties it; DistThreshold follows the same cut-off with keys alone.
 */
#include "runtime/vsearch/topk.h"

#include <algorithm>

#include "vector/metric.h"

namespace torvel::runtime::vsearch {

RankKey rank_key_of(float dist, std::uint64_t seq) { return {vector::total_order_key(dist), seq}; }

namespace {

constexpr auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };

}  // namespace

float TopK::threshold() const {
  // Minus infinity leaves no distance below the threshold; plus infinity, while there is room,
  // cuts nothing finite.
  if (k_ == 0) return -std::numeric_limits<float>::infinity();
  if (!full()) return std::numeric_limits<float>::infinity();
  return mode_ == KMode::Rows ? row_heap_.front().dist : node_heap_.front().dist;
}

void TopK::offer_row(ResultRow row, float dist) {
  if (k_ == 0) return;
  const RankKey key = rank_key_of(dist, ++seq_);
  if (row_heap_.size() >= k_) {
    // The new entry's sequence number is the largest, so "not better than the top" is a
    // distance at or above the top's.
    if (key.dist_key >= row_heap_.front().key.dist_key) return;
    // With k = 2 and 0.1 and 0.4 kept, 0.3 evicts 0.4; a second 0.3 then equals the top and is
    // refused.
    std::pop_heap(row_heap_.begin(), row_heap_.end(), by_key);
    row_heap_.pop_back();
    ++evicted_;
  }
  row_heap_.push_back(RowEntry{key, dist, std::move(row)});
  std::push_heap(row_heap_.begin(), row_heap_.end(), by_key);
}

void TopK::offer_var(std::uint32_t node, std::vector<ResultRow> rows, float dist) {
  if (k_ == 0 || rows.empty()) return;
  // A node still held keeps its first distance and rows; one evicted earlier may enter again.
  if (rows_by_node_.contains(node)) return;
  const RankKey key = rank_key_of(dist, ++seq_);
  if (node_heap_.size() >= k_) {
    if (key.dist_key >= node_heap_.front().key.dist_key) return;
    std::pop_heap(node_heap_.begin(), node_heap_.end(), by_key);
    // pop_heap has moved the worst entry to the back, so its node must be read before pop_back.
    rows_by_node_.erase(node_heap_.back().node);
    node_heap_.pop_back();
    ++evicted_;
  }
  // Room in both containers first, so that a failed allocation leaves them consistent.
  node_heap_.reserve(node_heap_.size() + 1);
  // Counted before the move below empties the vector.
  const std::uint64_t n = rows.size();
  rows_by_node_.try_emplace(node, std::move(rows));
  buffered_ += n;
  node_heap_.push_back(NodeEntry{key, dist, node});
  std::push_heap(node_heap_.begin(), node_heap_.end(), by_key);
}

std::vector<std::pair<float, ResultRow>> TopK::drain_sorted() {
  std::vector<std::pair<float, ResultRow>> out;
  if (mode_ == KMode::Rows) {
    std::sort_heap(row_heap_.begin(), row_heap_.end(), by_key);
    out.reserve(row_heap_.size());
    for (RowEntry& e : row_heap_) out.emplace_back(e.dist, std::move(e.row));
    row_heap_.clear();
    return out;
  }
  std::sort_heap(node_heap_.begin(), node_heap_.end(), by_key);
  std::size_t total = 0;
  // k bounds the nodes, not their rows, so the total can exceed k.
  for (const auto& [node, rows] : rows_by_node_) total += rows.size();
  out.reserve(total);
  for (const NodeEntry& e : node_heap_) {
    auto it = rows_by_node_.find(e.node);
    if (it == rows_by_node_.end()) continue;
    for (ResultRow& r : it->second) out.emplace_back(e.dist, std::move(r));
  }
  node_heap_.clear();
  rows_by_node_.clear();
  return out;
}

void DistThreshold::accept(std::uint32_t node, float dist) {
  if (k_ == 0) return;
  if (!rows_mode_) {
    // Unlike in TopK, a node stays seen after its key is evicted or refused, so a later, smaller
    // distance for it is ignored.
    if (seen_.contains(node)) return;
    seen_.try_emplace(node, dist);
  }
  const RankKey key = rank_key_of(dist, ++seq_);
  if (heap_.size() >= k_) {
    if (key.dist_key >= heap_.front().dist_key) return;
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.pop_back();
  }
  heap_.push_back(key);
  std::push_heap(heap_.begin(), heap_.end());
}

float DistThreshold::value() const {
  if (k_ == 0) return -std::numeric_limits<float>::infinity();
  if (heap_.size() < k_) return std::numeric_limits<float>::infinity();
  // The heap stores no floats, so the distance is recovered from its key.
  return vector::from_total_order_key(heap_.front().dist_key);
}

void DistThreshold::reset() {
  heap_.clear();
  seen_.clear();
  seq_ = 0;
}

}  // namespace torvel::runtime::vsearch
