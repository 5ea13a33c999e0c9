// QueryPlan: how one query runs, chosen once before any of it runs.
//
// The planner (planner.h) turns a compiled query into a tree of operators. Each operator names
// one way of running (the runtime's exec/ directory holds the loop of each), why the planner
// took it, and the operators it reads its input from. The tree is a value: it holds no pointer
// into the store and can be printed (explain) before or after the query runs.
//
// An operator whose answer may still depend on the data it meets (an ordered index that lists
// values a sort would order otherwise, sums that a float road would round differently) carries
// the operator that answers instead as its last child: the fallback is part of the plan, chosen
// with it, never a road found by the runtime on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"
#include "planner/edge_walk.h"
#include "planner/search_pin.h"
#include "syntax/query.h"

namespace torvel::planner {

struct CountPlan;

// A WHERE conjunct `var.prop IN [values]` (or `var.prop = v1 OR var.prop = v2 ...`) on a node
// variable whose pattern asks for `label`: every row binds var to a node of the label whose
// prop equals one of the values, so the nodes the label's lookups find hold every row.
struct ListPin {
  std::string var;
  std::string label;
  std::string prop;
  std::vector<model::Value> values;  // as listed: repeats and NULL kept
};

// The most nodes the fixed end of a search batch (QueryPlan::SearchBatch) may have: the search
// over (node, laps) of a lower bound above 1 runs from them without a pinned end.
inline constexpr std::uint64_t kSearchBatchSources = 16;

// A pinned run of an aggregated VALUE body lists one binding's rows for about what its batch
// pays for this many of the nodes and edges it lists once for all bindings: the planner weighs
// the bindings it counts with it, and the runtime the pinned runs it has made.
inline constexpr std::uint64_t kValueBindingCost = 16;

// A correlated subquery answered from a table over the nodes: its body counts (VALUE ...
// RETURN count(*)) or asks for (EXISTS) the rows of one edge pattern from a node the rows around
// it bind, and nothing else of those rows. The count of every node is made once per run and read
// for each binding, instead of running the body once per binding.
struct SubqueryTablePlan {
  // The body's pattern written from the bound node, (anchor)-[edge]-(far), with the comparisons
  // of the edge's properties with constants made tests of the edge. The bound node's own test
  // is asked of each binding; the table counts the rows from every node, as if it had none.
  syntax::PathPattern chain;
  std::string anchor;
  // What explain prints of it: "count of (a)-[:K]->(x) testing x.age > 85 per a".
  std::string detail;
};

// How a correlated subquery (VALUE, EXISTS, NOT EXISTS) of a statement runs for the rows around
// it, at any depth, chosen with the statement's plan. The runtime answers each binding by the
// first of these that holds for it (a table, a pinned search, a pinned run of the collapsed
// pattern), else by the body's rows for every binding at once.
struct SubqueryPlan {
  const syntax::Query* body = nullptr;  // into the planned statement
  bool exists = false;                  // EXISTS or NOT EXISTS, else VALUE
  // The body's statements joined into one pattern, for a run pinned at a binding's nodes: none
  // where it cannot be pinned (OPTIONAL, a path search, an undirected edge). `plain`: each of
  // its rows binds every variable, `node_vars` those of its nodes (pattern_is_plain).
  std::shared_ptr<const syntax::PathPattern> collapsed;
  bool plain = false;
  syntax::VarSet node_vars;
  // How a body that searches for paths may run pinned (search_pin.h); none under
  // TORVEL_DISABLE_SUBQUERY_SEARCH_PIN.
  std::optional<SearchPin> search_pin;
  // The table where exactly one node variable of the body is bound around it.
  std::optional<SubqueryTablePlan> table;
  // A VALUE body with ORDER BY keeps its one row in a heap rather than sorting (top_k_applies).
  bool top_k = false;
};

// One kind of operator for each way of running.
enum class Op : std::uint8_t {
  // ---- What the RETURN part does ----
  NoRows,          // LIMIT 0: nothing is evaluated
  Rows,            // no RETURN: the MATCH rows themselves
  PreSort,         // no RETURN, ORDER BY: the MATCH rows sorted (ordered index buckets or a sort)
  Project,         // RETURN items row by row over the stream (DISTINCT: first of equal rows)
  CountRows,       // RETURN count(*) alone: the MATCH rows counted, not listed
  ExistsCount,     // count(*) of a node scan whose WHERE is semi-joins only: bits of their tables counted
  ShortestDepths,  // counts and lengths of shortest paths from the depths the search reaches
  EdgeAggregate,   // aggregates over one edge pattern, walked per first node into flat groups
  DegreeCount,     // count(*) grouped by the first node of one edge, counted per node
  OptionalCount,   // counts grouped over OPTIONAL parts, their rows counted per shared node
  GroupTable,      // grouping and aggregates over the row stream into a table of groups
  ComputedGroups,  // GroupTable over one node pattern, keys or arguments computed by node id from the columns
  Distinct,        // the first of equal projected rows
  TopK,            // ORDER BY ... LIMIT k: a bounded heap over the stream
  Sort,            // ORDER BY: a stable sort of every row
  OrderedScan,     // ORDER BY var.key LIMIT k: ordered indexes or property columns, then pins
  ListPins,        // x.p IN [constants]: MATCH rows pinned at the nodes found, the plan below over them
  ComputedTopK,    // ORDER BY keys computed from one node's properties LIMIT k: ranked by node id from the columns
  Limit,           // the first k rows
  // ---- Where the rows come from ----
  Match,           // the MATCH statements' rows, evaluated pattern by pattern
  EdgeRows,        // one edge's rows from the stored adjacency, its edge tests marked once
  Nearest,         // NEAREST k over the MATCH rows
};

// The operator's name as explain prints it.
std::string_view op_name(Op op);

struct PlanNode {
  Op op = Op::Match;
  std::string detail;              // its arguments, as explain prints them
  std::vector<PlanNode> children;  // its inputs; a fallback comes last
  std::uint64_t limit = 0;         // the rows it stops after (0: all)
  bool distinct = false;           // Project, Sort: the first of equal projected rows only
  // GroupTable over one node pattern: its keys and arguments read from the property columns
  // into flat groups, the Match below never listing its rows (explain: "from the columns").
  bool from_columns = false;
  // EdgeAggregate: the groups may come in any order (explain: "in any order"): nothing shows it.
  bool any_order = false;
  // The query in the form this operator takes, where the planner wrote it another way that binds
  // the same rows (none: as given). CountRows: its patterns as the count roads take them (a comma
  // join that walks end to end as its one path; the plain statements before OPTIONAL ones as
  // one; a chain from the end that narrows its rows more). EdgeAggregate: its one edge written
  // from the node the groups are keyed on, or, with one group, from the end that narrows more.
  // EdgeRows: its one edge with the comparisons of the edge's properties with constants made
  // tests of the edge.
  std::shared_ptr<const syntax::Query> form;
  // EdgeAggregate: a WHERE over the edge's two ends, which its walk of pairs tests on each row
  // (`form` then holds the edge without it). None: the rows it walks are its pattern's.
  std::shared_ptr<const syntax::Expr> row_filter;
  // EdgeAggregate: the walk it takes (explain: "walking ...", the walk per first node unnamed),
  // and the pattern whose join gives the rows of the query as written, whose order its groups
  // keep (none: the query's own).
  EdgeWalk walk = EdgeWalk::FirstNode;
  std::shared_ptr<const syntax::PathPattern> joined;
  // CountRows without OPTIONAL or a path search: the count roads chosen for its one pattern.
  std::shared_ptr<const CountPlan> count;
  // ListPins: the conjunct whose lookups find the nodes the runs are pinned at.
  std::shared_ptr<const ListPin> list_pin;

  static PlanNode make(Op op, std::string detail, std::vector<PlanNode> children = {}) {
    PlanNode n;
    n.op = op;
    n.detail = std::move(detail);
    n.children = std::move(children);
    return n;
  }
  // The operator that answers when this one steps aside. REQUIRES: an operator with a fallback.
  const PlanNode& fallback() const { return children.back(); }
};

struct QueryPlan {
  PlanNode root;
  std::uint64_t limit = 0;  // the query's LIMIT and the caller's combined (0: none)
  // The bodies of EXISTS and NOT EXISTS tests of a node scan whose nodes are many enough that
  // the body's table per node (counted over the whole graph once) costs less than asking each
  // node's edges: the table is made at the first binding rather than after many. Pointers into
  // the planned query, with what explain prints of each.
  struct ExistsTable {
    const syntax::Query* body;
    std::string detail;
    // Made by walking each node's edges until one reaches a far node that passes, rather than
    // spreading back from the far nodes that pass: where most far nodes pass, a node stops after
    // an edge or two, and the spread would read nearly every edge.
    bool from_bound = false;
    // Made for the nodes of the scan alone (a scan its tests narrow), each walked from; read for
    // no other node.
    bool scanned_only = false;
  };
  std::vector<ExistsTable> exists_tables;
  // The aggregated VALUE bodies (RETURN items, or compared in the WHERE) whose bindings the
  // planner could count: over a pattern of many of them, answered for every binding by one run
  // over all their rows (at_once), or, over a scan whose tests let few nodes through, by a run
  // pinned at each binding until such runs have cost as much as that one run. Otherwise pinned
  // runs answer first until they have cost a quarter of it. Pointers into the planned query,
  // with what explain prints of the expression holding each.
  struct ValueBatch {
    const syntax::Query* body;
    std::string detail;
    bool at_once = true;
  };
  std::vector<ValueBatch> value_batches;
  // The VALUE bodies (every RETURN item an aggregate; no GROUP BY, ORDER BY, LIMIT or DISTINCT)
  // that share one node variable with the query's patterns, whose batch is the body grouped on
  // that node (`form`, its key a first item no query can name) where `plan` groups it without
  // listing its rows: one run answers every binding. Pointers into the planned query.
  struct GroupedBatch {
    const syntax::Query* body;
    std::string var;
    std::string detail;
    std::shared_ptr<const syntax::Query> form;
    std::shared_ptr<const QueryPlan> plan;
  };
  std::vector<GroupedBatch> grouped_batches;
  // The EXISTS and VALUE bodies that are one search between the node they share with the query
  // and at most kSearchBatchSources nodes a constant fixes (`b.id = 7`), whose bindings are many
  // more than those nodes: one search from the fixed nodes answers every binding, where a search
  // per binding would go as far from each. Pointers into the planned query, with what explain
  // prints of each.
  struct SearchBatch {
    const syntax::Query* body;
    std::string detail;
  };
  std::vector<SearchBatch> search_batches;
  // The conjuncts of a node scan's WHERE that the scan reads as a bit per node from their
  // subquery's table instead of evaluating them per node: an EXISTS among those tables (a
  // semi-join; an anti-join for NOT EXISTS), or a comparison of a VALUE count with an integer.
  // The other conjuncts stay expressions. Pointers into the planned query, with the scanned
  // node's variable and what explain prints of each.
  struct SemiJoin {
    const syntax::Query* body;
    bool negated;  // NOT EXISTS
    std::string var;
    std::string detail;
  };
  std::vector<SemiJoin> semi_joins;
  // Every correlated subquery of the statement, its nested ones too (SubqueryPlan).
  std::vector<std::shared_ptr<const SubqueryPlan>> subqueries;
  // The query the plan runs, where the planner wrote the whole of it another way that gives the
  // same rows in the same order (DISTINCT as a grouping on its items); none: the query as given.
  // The pointers above point into it.
  std::shared_ptr<const syntax::Query> query;
};

// Whether the aggregate part of a plan groups without listing its rows: an edge aggregate, a
// count per node, or a node aggregate from the columns.
bool groups_without_rows(const PlanNode& root);

// The plan as lines of text, one operator a line, inputs indented under it:
//   Project [n.name]
//     Match (n:Person)
std::string explain(const QueryPlan& plan);

}  // namespace torvel::planner
