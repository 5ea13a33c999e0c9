// TopK and DistThreshold: the bounded best-k collectors of NEAREST.
//
// Every NEAREST strategy funnels its candidates into a TopK, which keeps the k best by
// distance and hands them back in ascending order. Distances compare under the IEEE total
// order of 32-bit floats (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN); equal
// distances compare by offer order, the earlier first. So of several candidates at the k-th
// distance, those offered first stay, and a candidate equal to the worst kept one is rejected.
//
// A TopK counts rows (KMode::Rows) or distinct nodes of the NEAREST variable, each carrying
// all its rows (KMode::DistinctVar). DistThreshold only tracks the k-th best distance, for
// searches that prune with it. Both are owned by one evaluation; one thread.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/result.h"
#include "syntax/query.h"
#include "util/hash_table.h"

namespace torvel::runtime::vsearch {

using syntax::KMode;

// (distance in total order, sequence number) as one comparable pair.
struct RankKey {
  std::uint32_t dist_key = 0;  // vector::total_order_key of the distance
  std::uint64_t seq = 0;
  auto operator<=>(const RankKey&) const = default;
};
RankKey rank_key_of(float dist, std::uint64_t seq);

class TopK {
 public:
  TopK(std::uint64_t k, KMode mode) : k_(k), mode_(mode) {}

  // Rows mode: offers one row; a row not kept is dropped.
  void offer_row(ResultRow row, float dist);
  // DistinctVar mode: offers a node with all its rows. The first offer of a node decides its
  // distance and rows for as long as it is held; an evicted node offered again is new.
  void offer_var(std::uint32_t node, std::vector<ResultRow> rows, float dist);
  // (distance, row) ascending by (distance, offer order); a node's rows stay together in the
  // order they were offered. Consumes the collector.
  std::vector<std::pair<float, ResultRow>> drain_sorted();

  std::uint64_t size() const { return mode_ == KMode::Rows ? row_heap_.size() : node_heap_.size(); }
  bool full() const { return size() >= k_; }
  // The worst kept distance of a full collector; -infinity when k is 0, +infinity while not
  // full.
  float threshold() const;
  std::uint64_t k() const { return k_; }
  KMode mode() const { return mode_; }
  std::uint64_t buffered() const { return buffered_; }
  std::uint64_t evicted() const { return evicted_; }

 private:
  struct RowEntry {
    RankKey key;
    float dist;
    ResultRow row;
  };
  struct NodeEntry {
    RankKey key;
    float dist;
    std::uint32_t node;
  };

  std::vector<RowEntry> row_heap_;    // max-heap by key: the front is the worst kept row
  std::vector<NodeEntry> node_heap_;  // max-heap by key: the front is the worst kept node
  util::FlatHashMap<std::uint32_t, std::vector<ResultRow>> rows_by_node_;  // the held nodes' rows
  std::uint64_t k_;
  std::uint64_t seq_ = 0;       // last sequence number given out
  std::uint64_t evicted_ = 0;   // entries removed to make room
  std::uint64_t buffered_ = 0;  // rows ever accepted into rows_by_node_
  KMode mode_;
};

// The k best distances seen so far, for pruning; in DistinctVar mode each node counts once,
// with the distance of its first acceptance, for the tracker's whole life.
class DistThreshold {
 public:
  DistThreshold(std::uint64_t k, KMode mode) : k_(k), rows_mode_(mode == KMode::Rows) {}

  void accept(std::uint32_t node, float dist);
  // -infinity when k is 0; +infinity while fewer than k distances are held; otherwise the
  // k-th best.
  float value() const;
  // Whether k distances are held (never for k = 0).
  bool full() const { return k_ != 0 && heap_.size() >= k_; }
  // Forgets everything (a new query vector).
  void reset();

 private:
  std::vector<RankKey> heap_;                      // max-heap: the front is the k-th best
  util::FlatHashMap<std::uint32_t, float> seen_;   // DistinctVar: nodes already counted
  std::uint64_t k_;
  std::uint64_t seq_ = 0;
  bool rows_mode_;
};

}  // namespace torvel::runtime::vsearch
