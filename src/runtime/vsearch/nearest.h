// The NEAREST driver: resolving the clause, choosing a strategy, and the small operations the
// strategies share.
//
// NEAREST never raises: a clause that cannot be evaluated (a TO value that is no vector, an
// attribute without vectors, a wrong dimension, k = 0) gives no rows and a note in the
// statistics; a strategy that cannot answer hands over to the post-filter, which always can.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "model/value.h"
#include "runtime/result.h"
#include "runtime/vsearch/config.h"
#include "runtime/vsearch/topk.h"
#include "syntax/query.h"

namespace torvel::runtime {
class Runtime;
}

namespace torvel::runtime::vsearch {

// One run of a pattern by the triejoin, optionally with one variable pinned to a node, with a
// row limit (0: none). None when the join cannot evaluate the pattern.
using PinnedRunner = absl::FunctionRef<std::optional<IntermediateResult>(
    const syntax::PathPattern& pattern, std::optional<std::uint32_t> pin, std::uint64_t limit)>;

// The clause with its TO expression evaluated (no pattern variable is visible). Errors:
// "NEAREST query vector could not be evaluated: {}", "NEAREST ... TO must be a vector (a list
// of numbers), got {}".
std::expected<NearestSpec, std::string> resolve_spec(Runtime& rt, const syntax::NearestClause& clause);
// The clause's search with `query` as its vector.
NearestSpec spec_of(const syntax::NearestClause& clause, std::vector<float> query);

// The rows of the query's MATCH part that NEAREST keeps, nearest first, with the distance
// bound under AS. Leaves the statistics as the runtime's last ones. Never fails.
IntermediateResult run_nearest(Runtime& rt, const syntax::Query& query, const NearestSpec& spec, const VecCfg& cfg);
// The same with the pinned runs of the pre-filter supplied by the caller.
IntermediateResult run_nearest_with(Runtime& rt, const syntax::Query& query, const NearestSpec& spec,
                                    const VecCfg& cfg, PinnedRunner pinned);

// The whole NEAREST road of the MATCH chain for a query with a NEAREST clause.
IntermediateResult evaluate_nearest(Runtime& rt, const syntax::Query& query);

// A List of Ints and Floats as 32-bit floats (Ints to the nearest float); none for anything
// else, including a list with any other element.
std::optional<std::vector<float>> value_to_vector(const model::Value& v);
// "null", "a list containing non-numbers", or the value's debug form.
std::string short_value(const model::Value& v);
// The node the row binds to `slot` as an element; none when unbound or not a node.
std::optional<std::uint32_t> row_node(const ResultRow& row, std::optional<Slot> slot);
// With AS, binds the distance (widened) as a Float scalar, replacing any earlier value.
void bind_distance(ResultRow& row, std::optional<Slot> dist_slot, float dist);
// Drains the collector into result rows with their distances bound; the collector's counters
// go to the statistics.
IntermediateResult finish(TopK& topk, std::optional<Slot> dist_slot, VecStats& stats);

}  // namespace torvel::runtime::vsearch
