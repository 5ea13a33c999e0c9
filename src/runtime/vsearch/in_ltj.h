// NEAREST ranked inside the triejoin (strategies interleave and memo).
//
// The join evaluates the whole (collapsed) pattern and ranks the NEAREST variable's
// candidates while it binds them, cutting the search once the k-th best distance shows that
// no nearer result can follow (ltj/ranked.h). It returns its rows with one distance per row;
// here they are put through the top-k collector. With an anchor, the join ranks each anchor's
// candidates against that anchor's own vector, and select_per_anchor keeps a top k per anchor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "runtime/vsearch/config.h"
#include "syntax/query.h"
#include "vector/store.h"

namespace torvel::runtime {
class Runtime;
}

namespace torvel::runtime::vsearch::in_ltj {

// The kept rows, or none when the strategy declines (with the reason in stats.fallback when
// there is one). REQUIRES: k > 0; without spec.anchor, a query vector of the set's dimension.
std::optional<IntermediateResult> run(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                      const VecCfg& cfg, const vector::VectorSet& set, VecStats& stats, bool memo);

// One distance per row of the join, when the row's NEAREST node has one.
struct Annotation {
  bool present = false;
  float dist = 0.0f;
};

// The best k rows of each anchor node (rows whose anchor or NEAREST variable is not bound to a
// node, or without a distance, dropped), anchors in first-appearance order.
IntermediateResult select_per_anchor(Runtime& rt, IntermediateResult rows, const std::vector<Annotation>& annotations,
                                     const NearestSpec& spec, const std::string& anchor, VecStats& stats);

}  // namespace torvel::runtime::vsearch::in_ltj
