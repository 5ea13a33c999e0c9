// An aggregated RETURN over one node pattern whose keys and arguments are properties of its
// node (`MATCH (p:Person) RETURN p.city AS c, avg(p.age) AS m GROUP BY p.city`), answered from
// the property columns: each node's keys read as typed cells into a flat table of groups, its
// arguments fed to the group's accumulators as integers, floats or texts, without a row.
//
// It answers exactly what the row stream would: the nodes come in the order the scan gives
// them, so the groups come in the order the stream finds them and every accumulator is fed
// the same values in the same order. Keys group as the row stream groups them: integers by
// value, texts by their bytes, absent properties together. A key of any other kind (a float,
// whose zeros of either sign group together, a boolean, a value pending changes decide) makes
// it step aside for the row stream. The planner takes it (planner.cpp) for one MATCH of one
// named node pattern, GROUP BY keys that are properties of the node (or none), items that are
// those keys or COUNT(*), COUNT, SUM, AVG, MIN or MAX of a property of the node without
// DISTINCT, no DISTINCT RETURN, and ORDER BY keys that name items. Under ComputedGroups, keys
// and arguments may also be expressions of the node's properties (NodeExpr, slot_expr.h),
// evaluated by node id; where the compiled form declines for a node, the evaluator answers for
// it with a row of that node alone (a key it fails on is NULL, an argument left out, as the row
// stream takes them), and a computed float key makes it step aside. Without keys, a block's
// entries of a column are gathered once into flat arrays and each aggregate folds them in a
// plain loop: a float sum whose values lie on a grid of exact steps as integers (GridRun), which
// is the sum in node order to the bit; MIN and MAX keeping the first of equal values.
#pragma once

#include <optional>
#include <vector>

#include "runtime/group_value.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// One row per group, the items' values in item order, groups in the order the rows of q meet
// them; none where it steps aside. REQUIRES: q of the shape the planner's NodeAggregate takes.
std::optional<std::vector<ProjectedRow>> aggregate_lone_node(Runtime& rt, const syntax::Query& q);

}  // namespace torvel::runtime
