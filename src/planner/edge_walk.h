// The walks of an EdgeAggregate: the aggregates they take from the RETURN items of a query over
// one edge (a)-[k]->(b), and which walk a query takes, chosen once with its plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/query.h"
#include "util/switches.h"

namespace torvel::planner {

// Which element of a row an aggregate reads: the first node, the far node, the edge, or an
// expression over both nodes (the pair of each row).
enum class End : std::uint8_t { A, B, Edge, Pair };
enum class AggKind : std::uint8_t { CountStar, Count, Sum, Avg, Min, Max };

struct AggSpec {
  AggKind kind;
  End end = End::A;
  std::string_view prop;     // the property read, unless CountStar
  std::uint32_t column = 0;  // End::B: its column of far-end values, numbered by the walk
  bool distinct = false;     // COUNT(DISTINCT ...): its values kept per group, never a column
  bool element = false;      // COUNT(DISTINCT v) of the end or edge variable v itself: no prop
  const syntax::Expr* arg = nullptr;  // End::Pair: the argument, evaluated per row
};

// The aggregate of an item as the walks take it: COUNT(*), or count, sum, avg, min or max of a
// property, whose lookup goes to `arg` (its end left for the caller); none for any other item.
// Of DISTINCT ones, COUNT keeps its values apart per group, and MIN and MAX are taken as they
// are without it: a value equal to one already met never replaces the kept one. (A one-edge
// pattern binds no group variable, so no aggregate here is one over a group's list.)
std::optional<AggSpec> walked_aggregate(const syntax::Expr& e, const syntax::Expr::AttrLookup*& arg);

// The RETURN items of a walked query sorted into its aggregates (per item its index in `aggs`)
// and plain items, computed from `a` alone and evaluated on each group's first row. An
// aggregate's argument is a property of a (End::A), of b (End::B), of the edge `k` where
// given (End::Edge), or any other expression that reads a, b or k and nothing else (End::Pair),
// which only the walk of pairs folds. None where an item is none of these. No far-end column is
// numbered here: the walk numbers them in the aggregates' order.
struct SortedItems {
  std::vector<AggSpec> aggs;
  std::vector<std::optional<std::uint32_t>> item_agg;
  bool plain_items = false;  // some item aggregates nothing
  bool pairs = false;        // some aggregate is End::Pair
};
// With `plain_b`, a plain item may be computed from b alone too (groups keyed on both ends);
// with `plain_both`, from a and b together (groups keyed on values of the pair).
// With `elements`, COUNT(DISTINCT v) of a, b or k itself is an aggregate too (AggSpec::element,
// its end that of v); without, such an item makes the result none.
std::optional<SortedItems> sort_items(const std::vector<syntax::ReturnItem>& items, const std::string& a,
                                      const std::optional<std::string>& b, const std::string* k, bool plain_b = false,
                                      bool elements = false, bool plain_both = false);

// The keys of an aggregated query's groups: its GROUP BY, else the items that aggregate nothing.
// REQUIRES: q.returns.
std::vector<const syntax::Expr*> group_keys(const syntax::Query& q);

// The ways an EdgeAggregate walks its edge, one per shape of its keys and aggregates.
enum class EdgeWalk : std::uint8_t {
  // Groups keyed on one property of the edge: counted per key where COUNT(*) is all they ask,
  // else folded in the rows' order (under a row filter: by the walk of pairs).
  EdgeKey,
  // Rows of (a, b) pairs folded one by one: keys or arguments computed from both ends, or a
  // WHERE over both ends tested on each row.
  Pairs,
  // Groups keyed on values of a and of b apart, counted per pair of first and far node.
  BothEnds,
  // Groups keyed on a (or one group) with aggregates of the edge's properties, each row's edge
  // at hand.
  WithEdge,
  // Groups keyed on a (or one group) with aggregates of a's and b's properties: per first node,
  // its far nodes' values read from columns.
  FirstNode,
};

// The walk's name as explain prints it.
std::string_view edge_walk_name(EdgeWalk walk);

// The walk an EdgeAggregate takes, with the pattern whose join gives the rows of the query as
// written (the order its groups must come in).
struct EdgeWalkChoice {
  EdgeWalk walk = EdgeWalk::FirstNode;
  // None: the query's own pattern as written.
  std::shared_ptr<const syntax::PathPattern> joined;
};

// The walk for `q` (the query as written) walked in the planner's `form` (none: as written),
// each row tested by `filter` where given; none where no walk takes its keys and items (the
// operator is then not planned).
std::optional<EdgeWalkChoice> choose_edge_walk(const syntax::Query& q, const syntax::Query* form,
                                               const syntax::Expr* filter, const util::Switches& switches);

}  // namespace torvel::planner
