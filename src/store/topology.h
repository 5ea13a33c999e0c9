// The in-memory topology of a stored graph: compressed adjacency (AdjCsr) and the record
// location of every stored element (RecordLocs). Both are built once when a database is
// opened and never change; a LazyGraphStore owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/value.h"
#include "store/record.h"

namespace torvel::store {

using model::EdgeId;
using model::NodeId;

// Stored edges of one direction by node: node n's edges are
// edges[offsets[n] .. offsets[n + 1]).
// Invariant: offsets has node count + 1 entries, starts at 0, never decreases and ends at
// edges.size().
struct AdjCsr {
  std::vector<std::uint32_t> offsets{0};
  std::vector<EdgeId> edges;

  // n + 1 zero offsets and no edges.
  static AdjCsr empty(std::uint32_t node_count);

  // Node n's edges; empty for a node beyond the stored ones.
  std::span<const EdgeId> of(NodeId n) const {
    if (std::size_t{n} + 1 >= offsets.size()) return {};
    return {edges.data() + offsets[n], edges.data() + offsets[n + 1]};
  }
};

// A stable counting sort of (node, edge) pairs by node: each node's edges keep their input
// order. REQUIRES: every node below node_count and at most 2^32 - 1 pairs (FatalError).
AdjCsr build_csr(std::uint32_t node_count, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

// The record location of every stored element of one kind, id = position.
//
// A whole-graph save fills record pages in id order, so the locations form runs of
// consecutive slots on one page; only the first id, page and slot of each run are kept, and
// a lookup is a binary search over the runs. Any list is accepted: one that does not compress
// costs one run per element.
class RecordLocs {
 public:
  RecordLocs() = default;
  explicit RecordLocs(std::span<const RecordLoc> locs);

  // Appends the location of id size(), so that a list can be compressed as it is read.
  void push_back(RecordLoc l) {
    if (size_ > 0 && l.page == tail_page_ && l.slot == tail_next_slot_) {
      ++size_;
      ++tail_next_slot_;
      return;
    }
    start_run(l);
  }
  // Gives back the spare capacity once every location is in.
  void shrink_to_fit();

  std::size_t size() const { return size_; }
  // REQUIRES: id < size().
  RecordLoc at(std::uint32_t id) const;
  std::size_t runs() const { return run_first_.size(); }
  // Run r: ids first .. first + count - 1 lie on `page` from `slot` on, one slot each.
  // REQUIRES: r < runs().
  struct Run {
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t page;
    std::uint16_t slot;
  };
  Run run(std::size_t r) const {
    const std::size_t end = r + 1 < run_first_.size() ? run_first_[r + 1] : size_;
    return Run{run_first_[r], static_cast<std::uint32_t>(end - run_first_[r]), run_page_[r], run_slot_[r]};
  }
  std::size_t memory_bytes() const;

 private:
  std::vector<std::uint32_t> run_first_;  // first id of each run, ascending, from 0
  std::vector<std::uint32_t> run_page_;   // page of each run
  std::vector<std::uint16_t> run_slot_;   // slot of each run's first id
  std::size_t size_ = 0;
  // The page of the last run and the slot that would extend it (above UINT16_MAX once the run
  // reached the last slot number, so that nothing extends it).
  std::uint32_t tail_page_ = 0;
  std::uint32_t tail_next_slot_ = 0;

  void start_run(RecordLoc l);
};

}  // namespace torvel::store
