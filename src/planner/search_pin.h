// Whether a correlated subquery whose body searches for paths may run once per outer binding
// with the shared nodes pinned, rather than once over every binding at once.
//
// The batch run of such a body searches from every node (every pair of ends) to keep the rows
// of the keys it is asked for; pinned, the search starts at the key's nodes alone. The two give
// the same rows for a key, but the search may then start from the other end and keep another of
// several paths of equal length, in another order. So the pinned run is taken only where that
// cannot show: the answer is whether a row exists, or counts and path lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "syntax/query.h"

namespace torvel::planner {

// The pieces of a search the breadth-first search answers: (A)-[edge]->{lb,ub}(B) under ANY
// SHORTEST or ALL SHORTEST (one path, or every path, of the least length per pair of ends) with
// lb 0 or 1 and an edge without a variable. With `any_lower_bound`, lb above 1 too: the search
// over (node, laps) answers those, though it may keep another of several equal walks than the
// search by path length would.
struct BreadthFirst {
  const syntax::PathPattern* first;   // A, with its WHERE wrappers (node_endpoint: the node pattern)
  const syntax::PathPattern* second;  // B
  const syntax::PathPattern::Repeat* repeat;
  const syntax::Descriptor* edge;     // null: an edge without a descriptor
  int direction;                      // 0 right, 1 left, 2 undirected, 3 any direction
  bool all_shortest;
  std::uint64_t k = 1;                // SHORTEST k PATHS: the paths kept per pair of ends
};
// With `max_k` above 1, SHORTEST k PATHS too for k up to it (lb 0 or 1): the search then reaches
// each node up to k times, by as many walks.
std::optional<BreadthFirst> breadth_first(const syntax::PathPattern::Selected& s, bool any_lower_bound = false,
                                          std::uint64_t max_k = 1);

// The node pattern under any WHERE wrappers; null when p is not one.
const syntax::PathPattern* node_endpoint(const syntax::PathPattern& p);

// The variable of a search's end `end` (its node pattern under any WHERE wrappers); null for an
// end without one.
const std::string* end_var(const syntax::PathPattern& end);

struct SearchPin {
  // The variables whose bindings depend on which of the equal paths a search keeps: its path
  // variable and the elements between its two ends. A shared variable among them is not pinned.
  syntax::VarSet chosen;
  // A VALUE body may be pinned too (else EXISTS only): its items are counts, or aggregates of
  // path lengths.
  bool value = false;
  // The end variables of each search with a lower bound above 1: pinned, such a search runs
  // over (node, laps) from its pinned end; with neither end pinned it would list every walk of
  // the graph once per binding, so one of each pair must be pinned (an empty name: no variable).
  std::vector<std::pair<std::string, std::string>> layered_ends;
};

// How the body `q` of a correlated subquery may be pinned; none where its rows depend on the
// search's order or choice of paths in a way an EXISTS could see, or where a search is not one
// the breadth-first search answers (the others start from every node whatever is pinned).
std::optional<SearchPin> search_pin(const syntax::Query& q);

}  // namespace torvel::planner
