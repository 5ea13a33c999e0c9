// An aggregated RETURN over one edge pattern, (a)-[:E]->(b) or (a)<-[:E]-(b), answered by a walk
// of each a's adjacency instead of a stream of rows: the rows of one node a all fall into the
// group of a's keys, so a group is found once per node, and COUNT(*) adds the node's number of
// edges. Aggregates over b read each b's property once per query into a flat array.
//
// It answers exactly what the row stream would: groups in the order the stream finds them,
// each group's items evaluated on its first row, the same values. Where that cannot be
// guaranteed cheaply it declines and the stream answers: keys other than a or b or their
// properties (keys over both ends make groups of pairs, walked from the end the join binds
// first), aggregates other than COUNT(*) and COUNT / SUM / AVG / MIN / MAX over a property of a
// or b (SUM and AVG without DISTINCT; COUNT(DISTINCT ...) keeps each group's values in a flat
// table of typed cells, never in groups of pairs), anything in the pattern but labels. Integers are summed
// exactly, as the stream sums them, so a SUM out of range is NULL on both and an average is
// the same double. Where a value is not an integer (a float, whose sum depends on the order it
// is added in; zeros of either sign and integers equal to floats, of which MIN and MAX keep the
// first; texts; kinds that do not order against each other) the walk starts again and feeds
// each group's values in the order of the stream's rows, which the join gives ordered by its
// first variable and then the other node; it declines where the join has variables beside the
// two nodes (an edge without a label), whose rows would come in another order.
// Aggregates of a property of the edge itself (k.since) are walked with each row's edge id at
// hand, its value read from the edge column by that id (edge_prop_aggregate.cpp); a WHERE that
// only compares the edge's properties with constants becomes the edge's own tests, checked as
// the walk meets each edge, the planner giving that form. Their integers fold in any order, over
// the label's edges in the order of its list (the column read in order); another value folds
// each a's rows in the join's order, (far node, edge) ascending, or declines where the join
// binds b first. TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_PROPS leaves both to the stream;
// TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_ORDER walks each a's edges instead of the label's list.
// Counts keyed on a under such tests test each of the label's edges from its columns as the
// walk in the label's order meets it (TORVEL_DISABLE_EDGE_AGGREGATE_TESTED_EDGES: through the
// bitmap of the passing edges, walked by node).
// The edge may ask for a label expression alone (K|L, !K, K&L, or any label with a variable):
// the walks then test each edge with the expression's bitmap, made once a statement from its
// labels' bitmaps, or with nothing where every edge passes it; the walks that follow one label's
// list of edges decline it. TORVEL_DISABLE_EDGE_AGGREGATE_LABEL_EXPRESSIONS leaves it to the rows.
// TORVEL_DISABLE_EDGE_AGGREGATE turns the road off; TORVEL_DISABLE_EDGE_AGGREGATE_BYTES makes it read small integers from
// columns of its own rather than from the store's byte per node;
// TORVEL_DISABLE_EDGE_AGGREGATE_BLOCK_SUMS makes it sum those bytes node by node rather than
// in flat passes over blocks of the whole stored adjacency.
// TORVEL_DISABLE_EDGE_AGGREGATE_FAR_END_EXTREMES makes MIN and MAX of far ends' floats or texts
// read each row's far end from the near end, rather than each far end's value once in a walk
// from b where no two distinguishable values of the column compare equal;
// TORVEL_DISABLE_EDGE_AGGREGATE_FETCH_AHEAD keeps a far-end float sum from fetching values ahead
// across nodes; TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_NODES makes COUNT(DISTINCT ...) of far
// ends in one group look up every row's value rather than each far end's once.
// TORVEL_DISABLE_EDGE_AGGREGATE_FLOAT_GRID makes a far-end sum add its floats one by one in the
// rows' order even where the column's values lie on a grid on which every partial sum is exact
// (and so any order gives the same bits); TORVEL_DISABLE_EDGE_AGGREGATE_GRID_FROM_A places rows
// led by b by their b even where their only sums are of far ends on such a grid, rather than fold
// each a's far ends at once; TORVEL_DISABLE_EDGE_AGGREGATE_FROM_FAR_END makes MIN,
// MAX and COUNT of several far-end columns whose order cannot show read each row's far end from
// the near end, rather than walk from b with the near ends' groups in a byte or two a node.
// An aggregate whose argument is an expression over a and b (and constants, and the edge's own
// properties where the join binds a first) is folded row by row in the rows' order, its
// argument in the compiled form over each row's pair, without a row or a group lookup per edge
// (edge_pair_fold.cpp); TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_ARGS leaves it to the stream.
// TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_BITS makes a keyed COUNT(DISTINCT ...) of far ends that
// each hold their own integer look every row's value up among its group's, rather than mark
// the far ends met in a bitmap per group.
// COUNT(DISTINCT b) of the far node itself marks the far ends each group met, in one bitmap or
// a bitmap per group (as the bits above), COUNT(DISTINCT a) counts each a as the walk meets it,
// and COUNT(DISTINCT k) of a directed edge counts rows, each of which holds an edge of its own;
// TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_ELEMENTS leaves all three to the stream.
//
// The planner takes it for one MATCH statement of that shape with a named first node and no
// OPTIONAL, path search, NEAREST or DISTINCT, and only the DISTINCT aggregates above
// (planner.cpp); the rest of its rule, which reads
// the keys, the aggregates and the data, is with the walks: edge_aggregate.cpp (keys on one
// end), edge_prop_aggregate.cpp (aggregates of the edge's properties), edge_key_count.cpp (a
// key on the edge), edge_both_ends.cpp (keys on both ends), their
// folds in edge_fold.h and taken_reader.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "planner/plan.h"
#include "runtime/projection.h"
#include "runtime/group_value.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// The rows of project_aggregated for `q` (its limit applied) by the walk the plan's EdgeAggregate
// `node` chose, or none when the walk steps aside (the run or the data do not allow it). The walk
// follows node's form where it has one (the same rows written from the node the groups are keyed
// on), else `q`; the groups come in the order in which `q`'s rows meet them either way, or, with
// node.any_order, in the order they were made. With node.row_filter, a WHERE over the edge's
// two ends that the walk tests on each row (the form then the edge without it). With `by_node`,
// groups keyed on the first node itself with one aggregate beside it may be given as values by
// node instead (by_node->filled, no rows).
std::optional<std::vector<ProjectedRow>> aggregate_by_adjacency(Runtime& rt, const syntax::Query& q,
                                                                const planner::PlanNode& node, std::uint64_t limit,
                                                                ValuesByNode* by_node = nullptr);

}  // namespace torvel::runtime
