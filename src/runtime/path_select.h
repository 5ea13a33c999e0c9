// Path modes and path searches: which rows of a prefixed path pattern remain.
//
// A row's partition is the pair (first node of its first path, last node of its last path),
// either end absent when it is not a node; a row's length is the number of edges over all of
// its paths. Every selection keeps the surviving rows in their input order.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/assignment.h"
#include "runtime/result.h"
#include "syntax/path_prefix.h"

namespace torvel::runtime {

// The number of edge elements (directed or undirected) of a path.
std::uint32_t path_edge_len(std::span<const Binding> path);

// WALK: always; TRAIL: no edge twice; SIMPLE: no node twice, except that the last may be the
// first; ACYCLIC: no node twice.
bool path_satisfies_mode(std::span<const Binding> path, syntax::PathMode mode);

// The rows every path of which satisfies the mode, then selected by the search.
IntermediateResult apply_path_prefix(IntermediateResult rows, const syntax::PathPrefix& prefix);

// The first k rows of every partition.
IntermediateResult select_any(IntermediateResult rows, std::uint64_t k);
// The k shortest rows of every partition (the earlier row among equal lengths).
IntermediateResult select_shortest_paths(IntermediateResult rows, std::uint64_t k);
// The rows of every partition whose length is among its k smallest distinct lengths.
IntermediateResult select_shortest_groups(IntermediateResult rows, std::uint64_t k);

}  // namespace torvel::runtime
