// Pattern decomposition: one path pattern as a triejoin problem over an index.
//
// The planner's join shape (planner/join_shape.h) says which patterns the join takes and over
// which variables, edges and node tests; the decomposition adds the triple of each edge, whose
// label term fixes the rarest of the edge's required labels in the index at hand.
//
// A Decomposition borrows the pattern it was made from (descriptors and WHERE conditions): the
// pattern must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "planner/join_shape.h"
#include "runtime/ltj/iterator.h"
#include "runtime/ltj/triple_index.h"
#include "syntax/path_pattern.h"

namespace torvel::runtime::ltj {

using VarId = planner::JoinVar;
using planner::Component;
using planner::EdgeKind;
using planner::EdgeLabelReq;
using EdgeRecord = planner::JoinEdge;
using FilterKind = planner::NodeTest;
inline constexpr std::size_t kMaxVars = planner::kMaxJoinVars;

// A label id that no tuple carries: the constant of an edge whose required labels the graph
// never used.
inline constexpr std::uint32_t kNoLabel = 0xFFFFFFFFu;

struct Decomposition : planner::JoinShape {
  std::vector<TriplePattern> triples;  // parallel to edges
};

// The triejoin problem of `pattern` over `index`; none where the pattern has no join shape.
std::optional<Decomposition> decompose(const syntax::PathPattern& pattern, const TripleIndex& index);

}  // namespace torvel::runtime::ltj
