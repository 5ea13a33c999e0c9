// Shortest paths: the breadth-first search that answers a whole ANY SHORTEST / ALL SHORTEST
// pattern of one repeated edge between two node patterns, and the search by path length that
// makes an unbounded repetition finite under a SHORTEST selector.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/engine.h"
#include "runtime/group_value.h"
#include "runtime/repeat.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"

namespace torvel::runtime {

// The most paths listed for one node by ALL SHORTEST.
inline constexpr std::uint64_t kMaxShortestPaths = 100000;

// The rows of a prefixed pattern when the breadth-first search answers it, streamed to `sink`
// (the result is then whether the sink accepted them all); none when it does not apply.
// TORVEL_DISABLE_SHORTEST_BFS (any value) turns it off.
std::optional<bool> stream_shortest_bfs(Runtime& rt, const syntax::PathPattern::Selected& s, RowSink sink);

// The one row of an aggregated RETURN over a single MATCH of an ANY SHORTEST search that
// stream_shortest_bfs answers, when every item is COUNT(*), COUNT of the path, of an end or of
// path_length(path), or SUM / AVG / MIN / MAX of path_length(path): counted from the depths at
// which the search reaches its targets, with no path built. None when it does not apply.
// TORVEL_DISABLE_SHORTEST_DEPTHS (any value) turns it off. Inside a correlated subquery only with
// `pinned_ends`: every variable the outer rows bind that the pattern names is pinned to its node.
std::optional<std::vector<ProjectedRow>> aggregate_shortest_depths(Runtime& rt, const syntax::Query& q,
                                                                   bool pinned_ends = false);

// An unbounded repetition under SHORTEST k [GROUPS]: paths by increasing length, admitting per
// (start, end) pair at most k paths, or the paths of at most k distinct lengths.
bool stream_repetition_shortest(Runtime& rt, const syntax::PathPattern& inner, std::uint64_t lb, std::uint64_t k,
                                bool groups, const SeedSet* seeds, RowSink sink);

}  // namespace torvel::runtime
