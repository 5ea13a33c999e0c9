// The RETURN steps of the query driver that group, order and deduplicate: the aggregated
// projection and the ordered projection, both fed by the MATCH rows as a stream, and the sort
// of result rows before projection.
//
// An ORDER BY key is either an expression over the MATCH row or a reference to a RETURN
// column. Expression keys are computed beside the projected row (against the row itself, or
// against a group's first row with its aggregates folded), so that every mixture of keys with
// DISTINCT and aggregation has one meaning and none reaches an internal error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "planner/plan.h"
#include "runtime/slot_expr.h"
#include "runtime/group_value.h"
#include "runtime/grouping.h"
#include "runtime/result.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// The items of a RETURN read row after row with what each needs resolved once: a variable's
// slot; a property's variable slot and, once enough rows have asked, the store's column of its
// values (PropRead); a constant's value. Any other item is evaluated. Every item gives what its
// evaluation gives, NULL where that fails. Under TORVEL_DISABLE_PROJECTION_READS every item is
// evaluated. The runtime and the items are borrowed for the object's life.
class ItemReads {
 public:
  ItemReads(Runtime& rt, std::span<const syntax::ReturnItem> items);

  std::size_t width() const { return items_.size(); }
  // The row's projection.
  ProjectedRow row(const Assignment& a);
  // Item i's value for the row. REQUIRES: i < width().
  model::Value item(std::size_t i, const Assignment& a) { return value(items_[i], a); }
  // Appends the row's projection to `out`. REQUIRES: out.width() == width().
  void cells(const Assignment& a, ProjectedTable& out);

 private:
  enum class Road : std::uint8_t { Evaluated, Constant, Variable, Property };
  struct Item {
    Road road = Road::Evaluated;
    const syntax::Expr* expr = nullptr;
    Slot slot = 0;                  // Variable, Property
    std::optional<PropRead> prop;   // Property
  };
  model::Value evaluated(const Item& it, const Assignment& a);
  // A Property item's entry in the store's column: kAbsent, kInt, kFloat or kBool with `word`,
  // kString with `text` (the stored string), or another state where property_value must answer.
  std::uint8_t column_entry(Item& it, const Assignment& a, std::uint64_t& word, std::string_view& text);
  // A Property item's value read past the column: NULL for a null binding, else the property's.
  model::Value property_value(Item& it, const Assignment& a);
  model::Value value(Item& it, const Assignment& a);
  // Whether the row's binding of a Variable or Property item's slot settles it without evaluation:
  // an element, or (for a Variable) a null.
  bool plain_binding(const Item& it, const Assignment& a, Binding& b) const;

  Runtime& rt_;
  std::vector<Item> items_;
  SlotExprs exprs_;  // the Evaluated items' compiled forms
};

// A grouped batch's values asked for by node: the one aggregate of groups keyed on a node
// variable, at that node's id (`set` where a group has it), instead of a row per group. `filled`
// says whether the road gave them so; where not, the rows answer.
struct ValuesByNode {
  std::vector<model::Value> values;
  std::vector<bool> set;
  bool filled = false;
};

// The faster ways of aggregating the plan allows for a query, each stepping aside to the next
// (and to the group table) where the data or the run does not allow it.
struct AggregateRoads {
  bool shortest_depths = false;  // counts and lengths from the depths a search reaches
  const planner::PlanNode* edge_aggregate = nullptr;  // the EdgeAggregate: one edge pattern walked into flat groups
  bool degree_count = false;     // count(*) per first node of one edge
  bool node_aggregate = false;   // one node pattern's properties read from the columns into flat groups
  bool optional_count = false;   // counts over OPTIONAL parts from their rows per shared node
  ValuesByNode* by_node = nullptr;  // where given, the edge aggregate may answer by node (ValuesByNode)
};

// RETURN of an aggregated query (GROUP BY, or a row aggregate in some item): one row per group
// in first-appearance order, then DISTINCT, then ORDER BY (column keys from the row; expression
// keys evaluated per group like items), cut to `limit` (0: none).
// REQUIRES: q.returns.
std::vector<ProjectedRow> project_aggregated(Runtime& rt, const syntax::Query& q, std::uint64_t limit,
                                             AggregateRoads roads);

// RETURN [DISTINCT] ... ORDER BY of a query that is not aggregated, cut to `limit` (0: none).
// With `heap` (planner::top_k_applies), a bounded heap over the stream keeps only the best rows
// and projects a row only when it is kept (when every key is an expression). Otherwise every
// row is projected and sorted; with DISTINCT the rows are ordered first and the first of equal
// projections kept, so a DISTINCT row sorts where its best-placed occurrence does. The output
// equals sorting every projected row stably.
// REQUIRES: q.returns and q.order_by.
std::vector<ProjectedRow> project_ordered(Runtime& rt, const syntax::Query& q, std::uint64_t limit, bool heap);

// The same two over the `given` rows' assignments (all of them, in order) instead of the
// query's MATCH rows; null `given` reads the MATCH rows.
std::vector<ProjectedRow> project_aggregated(Runtime& rt, const syntax::Query& q, const std::vector<Assignment>* given,
                                             std::uint64_t limit);
std::vector<ProjectedRow> project_ordered(Runtime& rt, const syntax::Query& q, const std::vector<Assignment>* given,
                                          std::uint64_t limit, bool heap);

// ORDER BY over result rows (keys are expressions evaluated against each row's assignment; NULL
// and an evaluation error are missing keys): the first min(k, n) rows of the stable order, all
// when k is 0. A column key here is a compiler defect: FatalError.
IntermediateResult sort_rows(Runtime& rt, IntermediateResult rows, std::span<const syntax::SortSpec> specs,
                             std::uint64_t k);

}  // namespace torvel::runtime
