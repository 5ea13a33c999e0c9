/*
 * Packs adjacency lists and record locations into flat arrays. build_csr groups (node, edge) pairs
 * by node with a counting pass and a placing pass. RecordLocs keeps one entry per run of ids on
 * the same page in consecutive slots, and at() finds an id's run by binary search.
 */
#include "store/topology.h"

#include <algorithm>
#include <limits>
#include <string>

#include "util/error.h"

namespace torvel::store {

AdjCsr AdjCsr::empty(std::uint32_t node_count) {
  AdjCsr csr;
  csr.offsets.assign(std::size_t{node_count} + 1, 0);
  return csr;
}

AdjCsr build_csr(std::uint32_t node_count, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  if (pairs.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw util::FatalError("build_csr: more than 2^32 - 1 adjacency entries");
  }
  AdjCsr csr = AdjCsr::empty(node_count);
  for (const auto& [n, e] : pairs) {
    if (n >= node_count) {
      throw util::FatalError("build_csr: node " + std::to_string(n) + " not below " + std::to_string(node_count));
    }
    // Counted one place up so that the running sum makes offsets[n] the start of n's edges: nodes
    // 0, 2, 0 of three give 0, 2, 0, 1, then 0, 2, 2, 3.
    ++csr.offsets[std::size_t{n} + 1];
  }
  for (std::size_t v = 1; v < csr.offsets.size(); ++v) csr.offsets[v] += csr.offsets[v - 1];
  csr.edges.resize(pairs.size());
  // Copied because placing advances it; a node's edges keep the order of the pairs.
  std::vector<std::uint32_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
  for (const auto& [n, e] : pairs) csr.edges[cursor[n]++] = e;
  return csr;
}

RecordLocs::RecordLocs(std::span<const RecordLoc> locs) {
  for (const RecordLoc& l : locs) push_back(l);
  shrink_to_fit();
}

void RecordLocs::start_run(RecordLoc l) {
  run_first_.push_back(static_cast<std::uint32_t>(size_));
  run_page_.push_back(l.page);
  run_slot_.push_back(l.slot);
  tail_page_ = l.page;
  // Widened before adding: slot 65535 gives 65536, which no 16-bit slot equals, instead of
  // wrapping to 0.
  tail_next_slot_ = std::uint32_t{l.slot} + 1;
  ++size_;
}

void RecordLocs::shrink_to_fit() {
  run_first_.shrink_to_fit();
  run_page_.shrink_to_fit();
  run_slot_.shrink_to_fit();
}

RecordLoc RecordLocs::at(std::uint32_t id) const {
  // The last run starting at or before id; run 0 starts at 0.
  auto it = std::upper_bound(run_first_.begin(), run_first_.end(), id);
  // With runs starting at 0, 5 and 9, id 7 gives run 1 and that run's first slot plus 2.
  std::size_t r = static_cast<std::size_t>(it - run_first_.begin()) - 1;
  return RecordLoc{run_page_[r], static_cast<std::uint16_t>(run_slot_[r] + (id - run_first_[r]))};
}

std::size_t RecordLocs::memory_bytes() const {
  return run_first_.capacity() * sizeof(std::uint32_t) + run_page_.capacity() * sizeof(std::uint32_t) +
         run_slot_.capacity() * sizeof(std::uint16_t);
}

}  // namespace torvel::store
