// The join entry: the one door through which the engine reaches the leapfrog triejoin.
//
// It decomposes a pattern, turns equality and range tests into node pins and id sets through
// the secondary indexes, binds the variables the caller fixes, opens one iterator per triple,
// chooses the variable order, runs the search and turns the results into rows. It declines
// (answers none) when the pattern is not one the join evaluates; the caller then evaluates it
// by its own means.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/budget.h"
#include "runtime/ltj/algorithm.h"
#include "runtime/ltj/decompose.h"
#include "runtime/result.h"
#include "runtime/variables.h"
#include "store/lazy.h"
#include "util/switches.h"

namespace torvel::runtime::ltj {

// A NEAREST ranking that drives the join: the variable it ranks, the anchor whose vector each
// ranking uses (bound first), and a fixed level for the ranked variable (none: the planner's).
struct RankedRequest {
  std::string_view var;
  std::optional<std::string_view> anchor;
  std::optional<std::uint64_t> level;
};

// What the caller hands the join.
struct JoinRequest {
  const TripleIndex* index = nullptr;    // the main index
  const TripleIndex* anydir = nullptr;   // the any-direction index, for any-direction edges
  std::span<const std::pair<std::string, NodeId>> pins = {};  // variables the caller fixes
  const RankedRequest* ranked = nullptr;  // set: the join declines unless it can place the ranking
  // Variables bound before those the order defers (a variable one triple mentions): a test of
  // their values then runs above the levels a count sums without binding.
  std::span<const VarId> eager = {};
};

// A planned join: the decomposition and, unless it is known to have no result, the search.
struct PlannedJoin {
  Decomposition decomposition;
  std::optional<LtjAlgorithm> algorithm;  // none: no rows (an equality no node meets, pins that disagree)
  VarId ranked_var = 0;                   // with a RankedRequest: the ranked and anchor variables
  std::optional<VarId> anchor_var;

  // Runs the search (results kept, or counted with count_only, up to `limit`), writing the
  // debug line of the run.
  ResultTuples run(std::uint64_t limit, Budget& budget, bool count_only);
  // Runs the search handing each result to `sink`.
  void stream(Budget& budget, ResultSink sink);
  // Runs the search driven by the ranking of `ctx` (planned with a RankedRequest); the ranked
  // distance of each result goes to ctx.dists.
  ResultTuples run_nearest(VecCtx& ctx, Budget& budget);
};

// What a join knows before the caller's pins have values: the index folds of its tests and the
// variables the caller will fix. Kept to open the same join for many pin values.
struct JoinFolds {
  std::vector<NodeId> pinned;                       // per variable: its node from an equality fold, else ~0
  std::vector<std::pair<VarId, NodeId>> pins;       // the folded pins, in fold order
  std::vector<std::optional<VarId>> caller_vars;    // per caller pin: its variable (none: not in the pattern)
  std::vector<std::uint64_t> weights;               // per variable: the order's weight estimate
  bool no_rows = false;                             // an equality no node meets
  bool debug_indexes = false;                       // TORVEL_DEBUG_INDEXES, read when prepared
  bool adaptive = true;                             // adaptive_requested(), read when prepared
  bool debug_veo = false;                           // TORVEL_DEBUG_VEO, read when prepared
  bool costed = true;                               // the adaptive order weighs completions (no TORVEL_DISABLE_VEO_COST)
};

struct PreparedJoin {
  Decomposition decomposition;
  JoinFolds folds;
};

// The decomposition and folds of `pattern` for a caller that will pin the variables named
// `pinned_names`, in that order; none when the join declines the pattern. The request's pins
// are not read.
std::optional<PreparedJoin> prepare_join(const store::LazyGraphStore& store, const syntax::PathPattern& pattern,
                                         const JoinRequest& request, std::span<const std::string> pinned_names);

enum class OpenResult : std::uint8_t { Ready, NoRows, Declined };
// Opens the search of a prepared join with the caller's pins fixed to `pin_nodes` (parallel to
// the names it was prepared for) into `algorithm`: Ready, NoRows (pins that disagree, a pin
// failing its tests; `algorithm` then empty) or Declined. `d` is the prepared decomposition,
// wherever it is kept; it and the pattern must outlive the algorithm.
OpenResult open_join(const store::LazyGraphStore& store, const Decomposition& d, const JoinFolds& folds,
                     const JoinRequest& request, std::span<const NodeId> pin_nodes, ElementTests& tests,
                     std::optional<LtjAlgorithm>& algorithm, VarId& ranked_var, std::optional<VarId>& anchor_var);

// Runs an opened search handing each result to `sink`, writing the debug line of the run when
// the folds ask for it.
void stream_opened(LtjAlgorithm& algorithm, const Decomposition& d, const JoinFolds& folds, Budget& budget,
                   ResultSink sink);

// Counts the results of an opened search, writing the debug line of the run when the folds
// ask for it.
std::uint64_t count_opened(LtjAlgorithm& algorithm, const Decomposition& d, const JoinFolds& folds, Budget& budget);

// The join of `pattern`, ready to run, or none when it declines. The WHERE conditions inside
// the pattern (decomposition.conditions) are not applied: the caller applies them to the rows,
// and runs with no limit and no count_only when there are any. The request's limit and
// count_only are not read here.
std::optional<PlannedJoin> plan_join(const store::LazyGraphStore& store, const syntax::PathPattern& pattern,
                                     const JoinRequest& request, ElementTests& tests);

// The row of one result (variable values, edge ids): the named node and edge variables bound
// (slots from result_slots), one path per part of a comma join.
ResultRow result_row(const store::LazyGraphStore& store, const Decomposition& d, std::span<const Slot> slots,
                     std::span<const std::uint32_t> values, std::span<const std::uint32_t> edge_ids);
// A variable the rows do not bind (an anonymous one, an edge without variable).
inline constexpr Slot kNoSlot = 0xFFFFFFFFu;
// The slot of every variable and, after them, of every edge's variable, for result_row.
std::vector<Slot> result_slots(const Decomposition& d, VarTable& vars);

// TORVEL_DISABLE_ANYDIR_LTJ on.
bool anydir_ltj_disabled(const util::Switches& switches);
// TORVEL_DISABLE_ANYDIR_MERGE on: the any-direction index is built over the graph's edges
// instead of merged from the main index.
bool anydir_merge_disabled(const util::Switches& switches);
// TORVEL_DISABLE_LTJ on: every pattern goes to the other roads (to compare them).
bool ltj_disabled(const util::Switches& switches);

}  // namespace torvel::runtime::ltj
