// The pre-filter: walks the nearest-neighbour stream of the whole vector set and runs the
// pattern once per candidate node, pinned to it, through the triejoin.
//
// It needs a pattern the join accepts and declines otherwise (the caller then runs the
// post-filter). In DistinctVar mode each candidate is first tested by a run limited to one
// row, so nodes that do not match cost one short run.
#pragma once

#include <optional>

#include "runtime/result.h"
#include "runtime/vsearch/config.h"
#include "runtime/vsearch/nearest.h"
#include "vector/store.h"

namespace torvel::runtime {
class Runtime;
}

namespace torvel::runtime::vsearch::pre_filter {

// The distance past which an ascending walk may stop, for the k-th best distance `t`: t plus
// |t| times the slack, so that the slack widens the cut for negative distances too.
float stop_limit(float t, float tau_eps);

// The rows, nearest first; none when the join declines the pattern. REQUIRES: k >= 1 and the
// query's length is the set's dimension.
std::optional<IntermediateResult> run(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                      VecSource source, const vector::VectorSet& set, float tau_eps, VecStats& stats,
                                      PinnedRunner pinned);

}  // namespace torvel::runtime::vsearch::pre_filter
