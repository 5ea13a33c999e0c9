// The RETURN projection of an aggregated query: rows partitioned into groups by their keys,
// every row aggregate folded into a constant computed over its group, each item evaluated once
// per group.
//
// Rows are fed one at a time, so a stream of MATCH rows is grouped without being kept: a group
// holds its first row's bindings (for the items that are not aggregates) and one accumulator
// per row aggregate. Aggregates are found anywhere in an item (inside calls, CASE, records,
// lists and comprehensions), never inside subquery bodies.
//
// Keys whose values are of plain kinds find their group as packed cells (group_table.h), and
// properties read as keys or as the numeric arguments of COUNT, SUM, AVG, MIN and MAX come from
// the store's columns as words, not through the expression evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/value.h"
#include "runtime/aggregate.h"
#include "runtime/assignment.h"
#include "runtime/group_table.h"
#include "runtime/group_value.h"
#include "runtime/slot_expr.h"
#include "store/lazy.h"
#include "syntax/expr.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// A key or an aggregate's argument `var.prop`, read for a row with the variable's slot resolved
// once. On a fixed graph the property comes from the store's column of the key, made once
// enough rows have asked (a group-by over a few rows never makes a column over every node).
class PropRead {
 public:
  // None unless `e` is a property of a variable the query binds.
  static std::optional<PropRead> of(const Runtime& rt, const syntax::Expr& e);
  // The row's entry as a StoredColumns state (kAbsent, kInt, kFloat, kBool, kString) with
  // `word` set, or kOther where value() must answer.
  std::uint8_t read(const Runtime& rt, const Assignment& row, std::uint64_t& word);
  // What `e` gives for the row. REQUIRES: `e` is the expression of(rt, e) was given.
  ExprResult value(Runtime& rt, const Assignment& row, const syntax::Expr& e) const;

 private:
  PropRead(Slot slot, std::string prop, bool columns) : slot_(slot), prop_(std::move(prop)), columns_(columns) {}

  Slot slot_;
  std::string prop_;
  bool columns_;                // whether columns may be made: the graph stays as it is
  std::uint32_t reads_ = 0;     // rows read before the columns were made
  bool made_ = false;           // whether the columns have been asked for
  std::optional<store::LazyGraphStore::PropScan> nodes_;  // made on the first node after made_
  std::optional<store::LazyGraphStore::PropScan> edges_;  // made on the first edge after made_
  bool nodes_tried_ = false;
  bool edges_tried_ = false;
};

class GroupedProjection {
 public:
  // The keys: the GROUP BY expressions when given, else the items without an aggregate.
  // `extra` are expressions evaluated per group like items (ORDER BY keys over the groups);
  // their values follow the items' in every output row. The runtime, the items, the keys and
  // `extra` are borrowed for the object's life.
  GroupedProjection(Runtime& rt, std::span<const syntax::ReturnItem> items,
                    const std::optional<std::vector<syntax::Expr>>& group_by,
                    std::span<const syntax::Expr* const> extra = {});
  GroupedProjection(const GroupedProjection&) = delete;
  GroupedProjection& operator=(const GroupedProjection&) = delete;

  // Adds one row: its key evaluated (a failing key expression counts as NULL), its group found
  // or opened, and every row aggregate of the group fed (an argument that is NULL or fails is
  // left out).
  void add(const Assignment& row);
  // add() for `n` rows that bind what `row` binds. REQUIRES: counts_only(), n > 0.
  void add_rows(const Assignment& row, std::uint64_t n);
  // add() for one or more rows that bind what `row` binds to every name the keys and the
  // columns read outside their aggregates, of which row aggregate i counts counted[i].
  // REQUIRES: every row aggregate is COUNT(*) or COUNT without DISTINCT; counted holds one
  // count per row aggregate.
  void add_counted(const Assignment& row, std::span<const std::uint64_t> counted);
  // The row aggregates, in the order add_counted takes their counts.
  std::span<const syntax::Aggregator* const> row_aggregates() const { return aggs_; }
  // Whether every row aggregate is COUNT(*).
  bool counts_only() const;
  // Whether the keys of every group are each an integer or null, or each a text or null:
  // kinds whose grouping equality is the sort's equality.
  bool keys_sort_as_grouped() const { return plain_keys_; }
  // One row per group in order of first appearance: the items' values, then the extras'. No
  // rows at all gives no groups when there are keys, else one group over no rows (so COUNT(*)
  // gives 0). The projection is spent.
  std::vector<ProjectedRow> finish();

 private:
  // One output column: its expression and the row aggregates it holds, in walk order.
  struct Column {
    const syntax::Expr* expr;
    bool has_agg;
    std::uint32_t first_agg;  // index of its first aggregate in aggs_
    std::uint32_t agg_count;
  };
  // The group of the row, opened (its first row or key values kept, its accumulators made)
  // when new.
  std::uint32_t enter(const Assignment& row);
  // Whether the row binds the key variables as the last row that found its group did.
  bool same_keys_as_last(const Assignment& row) const;
  void remember_keys(const Assignment& row, std::uint32_t group);
  // How one row aggregate's argument is read.
  struct Arg {
    std::optional<PropRead> read;  // numbers (and a COUNT's texts) taken without a Value
    // DISTINCT (but MIN and MAX, which it does not change) kept as cells in `seen`, not as
    // Values in the accumulator: lists, records and paths still go there, and no value is in
    // both.
    bool cells = false;
    DistinctCells seen;
    // Under `cells`, where the argument is a variable: its slot, whose node or edge is taken by
    // id without a Value (made only for a value new to the group, which a COUNT needs none of).
    std::optional<Slot> element;
  };
  // The group of the row, found by its keys.
  GroupTable::Found find_group(const Assignment& row);
  // Key i's cell for the row; false when the key's value has none, which is then left in
  // key_scratch_[i].
  bool key_cell(std::size_t i, const Assignment& row, KeyCell& cell);
  ExprResult key_value(std::size_t i, const Assignment& row);
  void note_kind(std::size_t i, model::ValueKind k);
  // Feeds aggregate i of `group` the row's argument.
  void feed(std::size_t i, Accumulator& acc, std::uint32_t group, const Assignment& row);
  void feed_int(Arg& a, Accumulator& acc, std::uint32_t group, std::int64_t v);
  void feed_float(Arg& a, Accumulator& acc, std::uint32_t group, double v);
  // Feeds a DISTINCT aggregate's argument `v` through `a.seen` where it has a cell.
  void feed_distinct(Arg& a, Accumulator& acc, std::uint32_t group, model::Value v);
  // Feeds a DISTINCT aggregate over a variable the row's node or edge by id; false, with nothing
  // fed, where the variable holds anything else for the row.
  bool feed_element(std::size_t i, Arg& a, Accumulator& acc, std::uint32_t group, const Assignment& row);
  // Evaluates a column for a group whose aggregates have finished into `done`.
  model::Value column_value(const Column& c, const Assignment& first, std::span<ExprResult> done);

  Runtime& rt_;
  SlotExprs exprs_;  // compiled keys and aggregate arguments
  std::vector<const syntax::Expr*> keys_;
  std::vector<Column> columns_;
  std::vector<const syntax::Aggregator*> aggs_;  // the row aggregates of all columns
  // Keys as cells and numeric arguments without Values; off (TORVEL_DISABLE_GROUP_TABLES),
  // every key and argument is evaluated into a Value and keys are compared as GroupKeys.
  bool tables_ = true;
  GroupTable table_;
  TextCodes texts_;
  std::vector<std::optional<PropRead>> key_reads_;  // per key
  std::vector<KeyCell> cells_;                      // per key: the row's cells
  std::vector<Arg> args_;                           // per row aggregate
  std::uint32_t groups_ = 0;
  // Per group, where a column needs more than its keys and aggregates: the group's first row.
  std::vector<Assignment> first_rows_;
  // Otherwise per group, keys_.size() of them: the keys' values, which the key columns give.
  std::vector<model::Value> key_values_;
  bool keep_rows_ = true;
  std::vector<std::int32_t> column_key_;  // per column: the key it is written as, or -1
  std::vector<Accumulator> accs_;        // per group, aggs_.size() of them
  // Per group, aggs_.size() of them: the rows counted for each COUNT(*), added to its accumulator
  // by finish(). A count per row touches eight bytes a group instead of an accumulator.
  std::vector<std::uint64_t> stars_;
  std::vector<model::Value> key_scratch_;
  // Rows in a run binding the same elements to the variables the keys read fall into one
  // group: a stream ordered by its first variable (a count per source node) finds each group
  // once per run instead of once per row. Only when every key is a variable or a property of
  // one and the graph is fixed; `last_` holds the previous row's bindings of `key_slots_`.
  bool plain_keys_ = true;
  std::vector<model::ValueKind> key_kinds_;  // per key: the kind of its non-null values so far
  std::uint32_t last_added_ = 0;             // the group of the last add()
  bool reuse_ = false;
  bool have_last_ = false;
  std::uint32_t last_group_ = 0;
  std::vector<Slot> key_slots_;
  std::vector<Binding> last_;
};

// `expr` with every row aggregate replaced, in walk order, by the next of `values` (a value as
// a constant, an overflow by an expression that overflows); aggregates that are element-wise
// stay. Subquery bodies are not entered.
syntax::Expr fold_aggs(const syntax::Expr& expr, std::span<ExprResult> values, const Runtime& rt);

}  // namespace torvel::runtime
