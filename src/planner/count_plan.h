// How CountRows counts one pattern: which of the count roads may take it, in the order they
// are tried, chosen from the pattern's shape and the switches before anything runs.
//
// Each road still steps aside on what only the data tells (a column of mixed kinds, no
// triejoin index yet, pending changes); the next one the plan lists then answers, and the rows
// streamed and counted one by one answer last. None of them looks at the pattern's shape to
// decide whether it applies: that is decided here.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "syntax/path_pattern.h"
#include "util/switches.h"

namespace torvel::planner {

// Two element positions of a chain (node, edge, node, ...), the first before the second.
using ChainSpan = std::pair<std::size_t, std::size_t>;

struct CountPlan {
  struct Difference;
  // `P WHERE a <> b` over two node variables of a plain pattern P without conditions: the rows
  // of P less those where a and b are one node. Null where the pattern is not of that form.
  std::shared_ptr<const Difference> difference;
  // The pattern repeats no variable and its conditions hold no subquery: its rows are only
  // counted, so their order is free and the streams it runs take the adjacency road, never the
  // triejoin (which would list every row that the adjacency road only counts).
  bool by_expansion = false;
  // The counts carried per node along a chain (no variable repeated).
  bool chain = false;
  // One node pattern: its nodes tested one by one without a row, its comparisons read from the
  // property columns where they decide.
  bool lone_node = false;
  // A chain that comes back to a node one or two edges later: the places of that node's two
  // patterns; counted per node.
  std::optional<ChainSpan> closed_at;
  // WHERE conditions over one or two node variables of a chain, tested once per node or pair.
  bool tested_chain = false;
  // Of those, a one-edge chain whose conditions read both ends tests each edge's pair as the
  // adjacency is walked.
  bool pair_walk = false;
  // The same conditions tested inside the triejoin's count.
  bool tested_triejoin = false;
  // Whether the triejoin's counts test WHERE conditions as they bind (else they count the
  // rows they list).
  bool triejoin_tests = false;
  // Along the spine of concatenations from the top: the triejoin's count of each level tried
  // first (the pattern joins), then the last `spine_drops` node patterns left out (they
  // constrain nothing and bind nothing read again), then, with `spine_edge`, the last edge
  // counted per row of what is left of it.
  bool spine_triejoin = false;
  std::size_t spine_drops = 0;
  bool spine_edge = false;
  // A query with OPTIONAL parts: its rows counted per row of the plain part, from the counts
  // its pins find in each OPTIONAL part; with `optional_chains`, chains around one shared node
  // first, per node. Else its rows are listed and counted.
  bool optionals = false;
  bool optional_chains = false;
};

struct CountPlan::Difference {
  std::string a;
  std::string b;
  // a and b in a chain without repeated variables, two edges apart: both counts in one walk.
  std::optional<ChainSpan> unequal_ends_at;
  // P with b written a: its rows are those of P where a and b are one node.
  syntax::PathPattern same;
  CountPlan all;    // of P
  CountPlan equal;  // of `same`
};

// The count plan of `p` under the connection's switches. REQUIRES: p in the form the count
// roads take it (the plan's CountRows form).
CountPlan count_plan(const syntax::PathPattern& p, const util::Switches& switches);
// The count plan of a query with OPTIONAL statements and no path search.
CountPlan optional_count_plan(const util::Switches& switches);

// The elements of a chain node, edge, node, ..., node with one edge or more, into `elems`;
// false for any other shape.
bool strict_chain(const syntax::PathPattern& p, std::vector<const syntax::PathPattern*>& elems);

}  // namespace torvel::planner
