// Quantified path patterns: the laps of a repetition and the searches that chain them.
//
// A lap is one match of the repeated pattern, with every variable bound inside it turned into
// a one-element group list; chaining laps joins their paths at the shared node and extends the
// group lists. The unbounded searches chain only laps that add an edge: a lap without one
// leaves the path as it was, so it could be chained forever.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/engine.h"
#include "runtime/result.h"
#include "syntax/path_pattern.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using SeedSet = util::FlatHashSet<NodeId>;

// The lap rows of a repeated pattern, in the order the pattern produced them, and for each
// node the positions of the laps whose path starts there, in lap order.
struct Laps {
  IntermediateResult rows;
  util::FlatHashMap<NodeId, std::vector<std::uint32_t>> by_start;

  std::span<const std::uint32_t> at(NodeId n) const {
    auto it = by_start.find(n);
    return it == by_start.end() ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(it->second);
  }
};

// Evaluates the repeated pattern and indexes its laps. `unbounded`: laps without an edge are
// not indexed, and the budget is polled before each lap is indexed (indexing stops at expiry).
Laps collect_laps(Runtime& rt, const syntax::PathPattern& inner, bool unbounded);

// Whether the row's current path starts at a node of `seeds` (always, without seeds).
bool starts_in(const ResultRow& row, const SeedSet* seeds);

// The rows of zero laps: one per live node (with seeds, per seed node), in node order, the
// path that node alone and every variable of the repeated pattern an empty group list.
bool stream_zero_lap_rows(Runtime& rt, const syntax::PathPattern& inner, const SeedSet* seeds, RowSink sink);

// An unbounded repetition under TRAIL, SIMPLE or ACYCLIC: a depth-first search that extends
// only paths satisfying the mode.
bool stream_unbounded_mode(Runtime& rt, const syntax::PathPattern& inner, std::uint64_t lb, syntax::PathMode mode,
                           const SeedSet* seeds, RowSink sink);

}  // namespace torvel::runtime
