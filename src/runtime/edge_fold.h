// What the walks of an aggregated RETURN over one edge share (edge_aggregate.cpp,
// edge_key_count.cpp, edge_both_ends.cpp): the aggregates they take, how each folds its values
// exactly as the row stream's accumulators fold them, and how the groups' rows are finished.
#pragma once

#include <algorithm>
#include <climits>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "planner/edge_walk.h"
#include "planner/shape.h"
#include "runtime/checked_int.h"
#include "runtime/column_condition.h"
#include "runtime/engine.h"
#include "runtime/projection.h"
#include "runtime/sort.h"
#include "store/stored_columns.h"
#include "util/hash_table.h"

namespace torvel::runtime::edge_fold {

using model::Value;
using model::ValueKind;
using syntax::Expr;
using syntax::GeneralSetKind;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;
using syntax::SortKey;
using syntax::SortSpec;

using planner::computed_from;
using planner::reads_only;

using planner::AggKind;
using planner::AggSpec;
using planner::End;
using planner::SortedItems;
using planner::sort_items;
using planner::walked_aggregate;
using planner::written_from_far_end;

// One aggregate of one group while every value is an integer (whose sums and orders do not
// depend on the order of the rows): any other value the aggregate would have to order, sum or
// average starts the walk again with Ordered ones.
struct Acc {
  ExactSum sum = 0;        // first: 32 bytes an Acc, where its count first would pad it to 48
  std::int64_t count = 0;  // rows, values or numbers taken
  std::int64_t best = 0;   // Min, Max: valid once count > 0
};

// A far-end property read once per node for the whole query. An integer that fits in 32 bits
// sits in place, so that the walk reads one small array per edge; anything else is a mark (a
// wider integer kept aside).
struct FarColumn {
  static constexpr std::int32_t kUnread = INT32_MIN;
  static constexpr std::int32_t kNull = INT32_MIN + 1;   // absent or NULL
  static constexpr std::int32_t kOther = INT32_MIN + 2;  // not an integer
  static constexpr std::int32_t kWide = INT32_MIN + 3;   // an integer in `wide`
  static constexpr std::int32_t kLeast = INT32_MIN + 4;  // the least integer kept in place

  std::string_view prop;
  std::vector<std::int32_t> small;
  util::FlatHashMap<NodeId, std::int64_t> wide;
  std::uint32_t misses = 0;  // reads on first need
  bool filled = false;       // every stored node read, in node order
  // Once filled: the stored nodes' codes again in a byte each where they fit (kEscape where
  // not), a quarter of the memory for the walk's scattered reads.
  static constexpr std::int8_t kEscape = INT8_MIN;
  std::vector<std::int8_t> tiny;
  // The store's own column of the property, a byte per stored node, read in place: small
  // integers need neither a fill per query nor a table of this query's own. Empty when the
  // store offers none (pending property changes, TORVEL_DISABLE_EDGE_AGGREGATE_BYTES).
  std::span<const std::uint8_t> bytes;
};

// A byte of the store's column that holds a small integer, and its value.
constexpr bool byte_is_int(std::uint8_t b) { return b >= store::StoredColumns::kSmallInt; }
constexpr std::int32_t byte_int(std::uint8_t b) { return std::int32_t{b} - store::StoredColumns::kSmallInt; }

struct Group {
  NodeId rep;      // the node a of the group's first row
  NodeId first_b;  // with b-major rows: the node b of that row
};

// A key that has no group yet.
constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

// `order` sorted by (major(x), minor(x)), two node ids: with groups many beside the largest
// id, by two stable passes of counts (the minor id, then the major), which take a million groups
// in a few milliseconds where a comparison sort takes tens; a comparison sort otherwise. No two
// groups share both ids.
template <class Major, class Minor>
void sort_by_node_pair(std::vector<std::uint32_t>& order, Major major, Minor minor) {
  std::uint32_t bound = 0;
  for (const std::uint32_t x : order) bound = std::max({bound, major(x) + 1, minor(x) + 1});
  if (order.size() < bound / 8) {
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      return major(x) != major(y) ? major(x) < major(y) : minor(x) < minor(y);
    });
    return;
  }
  std::vector<std::uint32_t> at(std::size_t{bound} + 1);
  std::vector<std::uint32_t> out(order.size());
  const auto pass = [&](auto&& id) {
    std::fill(at.begin(), at.end(), 0);
    for (const std::uint32_t x : order) ++at[std::size_t{id(x)} + 1];
    for (std::size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    for (const std::uint32_t x : order) out[at[id(x)]++] = x;
    order.swap(out);
  };
  pass(minor);
  pass(major);
}

// `order` in the order rows the far end leads meet the groups: by their first rows' far end,
// then first node.
inline void sort_by_first_rows(std::vector<std::uint32_t>& order, const std::vector<Group>& groups) {
  sort_by_node_pair(order, [&](std::uint32_t x) { return groups[x].first_b; }, [&](std::uint32_t x) { return groups[x].rep; });
}

// `nodes_only` is set when the join's variables are the two nodes alone (no label variable
// between them), so that its rows of one first node come in the order of the other node.
std::optional<End> join_major(Runtime& rt, const PathPattern& p, std::string_view a,
                              const std::optional<std::string>& b, bool& nodes_only);

// Folds `n` rows whose argument is the integer `i` into `acc`.
inline void take_int(Acc& acc, AggKind kind, std::int64_t i, std::int64_t n) {
  switch (kind) {
    case AggKind::Count:
      acc.count += n;
      return;
    case AggKind::Sum:
    case AggKind::Avg:
      acc.sum += static_cast<ExactSum>(i) * n;
      acc.count += n;
      return;
    case AggKind::Min:
    case AggKind::Max:
      if (acc.count == 0 || (kind == AggKind::Min ? i < acc.best : i > acc.best)) acc.best = i;
      acc.count = 1;
      return;
    case AggKind::CountStar:
      acc.count += n;
      return;
  }
}

// The same for any value; false for one the road does not take (it would have to order, sum
// or average something other than integers).
bool take(Acc& acc, AggKind kind, const Value& v, std::int64_t n);

// The aggregate's value as the row stream gives the item that holds it alone: a sum out of
// range fails there, and a failing item is NULL.
Value finish(const Acc& acc, AggKind kind);

// A value an aggregate takes in the row stream's order: read in place where the store's column
// holds it (a text as a view of the store's own copy), else from the value the row would read.
struct Taken {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Other };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view text;
  std::uint64_t text_id = kNoTextId;  // Text read in place: its id in the store's strings
  const Value* other = nullptr;       // Other: the value (a boolean, a date, a list, ...)
  static constexpr std::uint64_t kNoTextId = UINT64_MAX;
};

// One aggregate of one group fed its values in the order of the row stream's rows, of any kind,
// and giving what the stream's accumulator gives for them: integers summed exactly up to the
// first float, floats from there added in row order; MIN and MAX keep the first value and
// replace it only by one strictly less or greater as value_cmp orders them (numbers as
// numbers, texts bytewise, unlike kinds unordered), so that the first of equal values (0.0
// before -0.0, 1 before 1.0) and a NaN met first stay.
struct Ordered {
  std::int64_t count = 0;  // values (Count), numbers (Sum, Avg), values held (Min, Max)
  ExactSum int_sum = 0;
  double float_sum = 0.0;
  bool saw_float = false;
  Taken::Kind held = Taken::Kind::Null;  // Min, Max
  bool text_owned = false;               // Text: in `owned` rather than the store's strings
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view text;
  std::uint64_t text_id = Taken::kNoTextId;  // Text in place: its id, which equal ids need not compare
  // Other, or a text read from a value: boxed, as few groups hold one and every group a pointer.
  std::unique_ptr<Value> owned;
  std::string_view held_text() const { return text_owned ? std::string_view(owned->as_str()) : text; }
};

std::partial_ordering compare_taken(const Taken& t, const Ordered& o);

// Folds `n` rows whose argument is `t` into `o`, as the stream's accumulator takes them.
void take_ordered(Ordered& o, AggKind kind, const Taken& t, std::int64_t n);

Value finish_ordered(const Ordered& o, AggKind kind);

// The groups' rows in the query's order: sorted by `specs` (none: as listed), their extra ORDER BY
// columns dropped, cut at `limit` (0: none).
std::vector<ProjectedRow> finish_groups(Runtime& rt, std::vector<ProjectedRow> rows, const std::vector<SortSpec>& specs,
                                        std::size_t extras, std::size_t items, std::uint64_t limit);

// A group's row: each item its aggregate's value where `aggregated` gives one, else its
// expression over `row` (bound to the group's representative), then the extra ORDER BY columns.
template <class Aggregated>
ProjectedRow group_row(Runtime& rt, const Assignment& row, ItemReads& items, const std::vector<const Expr*>& extras,
                       Aggregated&& aggregated) {
  ProjectedRow r;
  r.reserve(items.width() + extras.size());
  for (std::size_t i = 0; i < items.width(); ++i) {
    if (std::optional<Value> v = aggregated(i)) {
      r.push_back(std::move(*v));
    } else {
      r.push_back(items.item(i, row));
    }
  }
  for (const Expr* e : extras) {
    ExprResult v = rt.run_expr(row, *e);
    r.push_back(v ? std::move(*v) : Value());
  }
  return r;
}

// The rows of the groups listed in `order`, each over a row that binds `a` to the group's
// representative (and `b`, where given, to its first_b), its aggregates' values from
// `value_of(group, aggregate)`, then in the query's order (finish_groups). Without groups and
// keys, the one group over no rows.
template <class ValueOf>
std::vector<ProjectedRow> rows_of_groups(Runtime& rt, const std::vector<syntax::ReturnItem>& items,
                                         const std::vector<std::optional<std::uint32_t>>& item_agg,
                                         const std::vector<AggSpec>& aggs, bool keyed, const std::vector<Group>& groups,
                                         std::span<const std::uint32_t> order, Slot a,
                                         const std::vector<const Expr*>& extras, const std::vector<SortSpec>& specs,
                                         std::uint64_t limit, ValueOf&& value_of, std::optional<Slot> b = std::nullopt) {
  std::vector<ProjectedRow> rows;
  if (groups.empty() && !keyed) {
    ProjectedRow r;
    const Acc none;
    for (std::size_t i = 0; i < items.size(); ++i) r.push_back(item_agg[i] ? finish(none, aggs[*item_agg[i]].kind) : Value());
    rows.push_back(std::move(r));
  }
  rows.reserve(rows.size() + order.size());
  ItemReads reads(rt, items);
  Assignment row;
  for (std::uint32_t gi : order) {
    rt.budget().poll();
    row.set(a, Binding::node(groups[gi].rep));
    if (b) row.set(*b, Binding::node(groups[gi].first_b));
    rows.push_back(group_row(rt, row, reads, extras, [&](std::size_t i) -> std::optional<Value> {
      if (!item_agg[i]) return std::nullopt;
      return value_of(gi, *item_agg[i]);
    }));
  }
  return finish_groups(rt, std::move(rows), specs, extras.size(), items.size(), limit);
}

// The ORDER BY of a query over groups as sort specs over its items: a key that is an item's
// expression sorts by that item, one that `reads_rep` (it reads only the groups' representative)
// by an extra column past the items, listed in `extras`. False for any other key.
template <class ReadsRep>
bool group_order_by(const Query& q, const ReadsRep& reads_rep, std::vector<SortSpec>& specs,
                    std::vector<const Expr*>& extras) {
  if (!q.order_by) return true;
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  for (const SortSpec& s : *q.order_by) {
    const Expr* e = s.key.get_if<Expr>();
    if (e == nullptr) {
      specs.push_back(s);
      continue;
    }
    auto it = std::find_if(items.begin(), items.end(), [&](const syntax::ReturnItem& item) { return item.expr == *e; });
    if (it != items.end()) {
      specs.push_back(SortSpec{SortKey::column(static_cast<std::uint64_t>(it - items.begin())), s.dir, s.nulls});
    } else if (reads_rep(*e)) {
      specs.push_back(SortSpec{SortKey::column(items.size() + extras.size()), s.dir, s.nulls});
      extras.push_back(e);
    } else {
      return false;
    }
  }
  return true;
}

bool group_order(const Query& q, std::string_view var, std::vector<SortSpec>& specs, std::vector<const Expr*>& extras);

// Groups keyed on one property of the edge, counted: each edge is a row of its key's group.
// The groups come in the order the rows of the query as written meet them: by the least
// (first node, other node, edge) of their rows in the join's order, the edge ids of one pair of
// nodes ascending as the join lists them (`joined`: the pattern whose join gives the rows of the
// query as written). Items other than the key and COUNT(*) are left to the stream, as is a join
// whose rows would not come in that order.
std::optional<std::vector<ProjectedRow>> count_by_edge_key(Runtime& rt, const Query& q, const PathPattern& joined,
                                                           const std::string& a, const std::optional<std::string>& b,
                                                           const std::string& k, const Expr::AttrLookup& key,
                                                           std::uint64_t limit,
                                                           const Expr* filter = nullptr);

// Groups keyed on one property of the edge, with aggregates (not DISTINCT) of properties of
// either node or the edge beside COUNT(*): the rows walked in the join's order, first node by
// first node and each one's by (far node, edge), each folded into its key's group as the
// stream's accumulator folds it, so that a float sum adds in the rows' order and the groups come
// in the order the rows meet them. Left to the stream where the join binds the far node first
// (its rows would come in another order), or under TORVEL_DISABLE_EDGE_KEY_FOLD.
std::optional<std::vector<ProjectedRow>> fold_by_edge_key(Runtime& rt, const Query& q, const PathPattern& joined,
                                                          const std::string& a, const std::optional<std::string>& b,
                                                          const std::string& k, const Expr::AttrLookup& key,
                                                          std::uint64_t limit);

// Groups keyed on the first node a (or one group), whose aggregates read properties of the edge
// k, of a or of the far node b: walked from each a in node order with each row's edge at hand,
// the edge's tests checked edge by edge. Integers fold in any order; a value of another kind
// starts the walk again folding each a's rows in the join's order, (far node, edge) ascending,
// where the join of `joined` binds a first, and sends the query to the stream where it does not.
// A COUNT(DISTINCT ...) keeps integers only.
std::optional<std::vector<ProjectedRow>> aggregate_with_edge(Runtime& rt, const Query& q, const PathPattern& joined,
                                                             const std::string& a, const std::optional<std::string>& b,
                                                             const std::string& k, const std::vector<const Expr*>& keys,
                                                             std::uint64_t limit);

// Groups keyed on both ends of the edge (a.age, b.age): walked from the node the join binds
// first, each walked node's keys give half of a group's key and each far end's keys, read once
// per node, the other half. The rows of a walked node then meet their groups in the order of
// their far ends; a group keeps its least (walked node, far end), its first row in the join's
// order, and the groups are listed by it. Aggregates over a far end's value take the far ends
// in order, so that a float sum and the first of equal values follow the rows.
std::optional<std::vector<ProjectedRow>> aggregate_by_both_ends(Runtime& rt, const Query& q, const std::string& a,
                                                                const std::string& b,
                                                                const std::vector<const Expr*>& keys,
                                                                std::uint64_t limit);

// Groups keyed on the first node a (or one group) whose aggregates read both ends through an
// expression (a.age + b.age; End::Pair): the rows walked in the order the join of `joined`
// gives them, by the node it binds first and then the other, each row's argument evaluated over
// its pair (a, b) and folded as the stream's accumulator folds it, so that a float sum adds in
// the rows' order. Declines where the join binds more than the two nodes, an argument does not
// compile, or the evaluator fails on a row (the stream then gives its error).
// Keys may read b too, each key one end (groups of pairs, as aggregate_by_both_ends keys them),
// or a key may read both (a.age + b.age): every key is then evaluated on each row, its group
// found by the values. With `filter` (a condition over a and b alone), a row folds only where
// it is true, as the stream's WHERE lets it through.
// An argument may read the edge `k` too (where given), whose rows of one a then come by (far
// node, edge), as the join gives them where it binds a first; a join that binds b first is left
// to the stream.
std::optional<std::vector<ProjectedRow>> aggregate_over_pairs(Runtime& rt, const Query& q, const PathPattern& joined,
                                                              const std::string& a, const std::string& b,
                                                              const std::string* k, const std::vector<const Expr*>& keys,
                                                              std::uint64_t limit, const Expr* filter = nullptr);

// Runtime::walk_label_edges with `each` inlined in its loop: the same edges in the same order,
// for the walks whose work per edge is a few instructions, which a call per edge would double.
// An edge of a label expression alone (K|L, !K, any label) is walked over every edge in id
// order, each tested with the expression's bitmap; only on a graph without pending edge changes
// or undirected edges, where the stored edges are every edge.
// With `tests` (ColumnTests::of the edge's descriptor), the edge's tests beside its label are
// answered from its columns as each edge is met (the full test where they leave one open),
// rather than by a bitmap of the passing edges made first.
template <class Each>
bool each_label_edge(Runtime& rt, const PathPattern& p, Each&& each, const ColumnTests* tests = nullptr) {
  std::vector<const PathPattern*> elems;
  if (!planner::chain_elements(p, elems)) return false;
  const std::optional<planner::OneEdge> shape = planner::one_edge(elems);
  if (!shape) return false;
  const syntax::Descriptor* d = shape->edge;
  std::optional<std::string_view> label = planner::only_label(d);
  if (!label && planner::label_with_tests(d)) label = d->dtype.label.name();
  const bool expression = d == nullptr || planner::label_expression_alone(d);
  if ((!label && !expression) || !planner::tested_alone(shape->first)) return false;
  const store::LazyGraphStore& g = rt.graph();
  if (expression) {
    const auto o = g.overlay().borrow();
    if (!g.undirected_csr().edges.empty() || !o->added_edges().empty() || !o->deleted_edges().empty() ||
        !o->edge_label_mods().empty()) {
      return false;
    }
  }
  std::vector<EdgeId> scratch;
  const std::span<const EdgeId> ids = expression ? std::span<const EdgeId>() : rt.directed_label_edges(*label, scratch);
  const bool tested = planner::label_with_tests(d);
  const EdgeMembers edge_test =
      (tested && tests == nullptr) || expression ? rt.edge_test_members(*elems[1]) : EdgeMembers{};
  const std::vector<bool>* test = edge_test.get();
  std::vector<bool> first_marked;
  std::vector<bool> far_marked;
  const std::vector<bool>* firsts = rt.node_test_bits(shape->first, first_marked);
  const std::vector<bool>* ends = rt.node_test_bits(shape->far, far_marked);
  const std::span<const NodeId> sources = g.stored_sources();
  const std::span<const NodeId> targets = g.stored_targets();
  const std::span<const NodeId> near_ends = shape->forward ? sources : targets;
  const std::span<const NodeId> far_ends = shape->forward ? targets : sources;
  const std::size_t stored = std::min(near_ends.size(), far_ends.size());
  const bool forward = shape->forward;
  Budget& budget = rt.budget();
  // Edge e, of the label and past its tests: its ends tested, then each.
  const auto visit = [&](EdgeId e) __attribute__((always_inline)) {
    NodeId m;
    NodeId w;
    if (e < stored) {
      m = near_ends[e];
      w = far_ends[e];
    } else {
      m = forward ? g.src(e) : g.tgt(e);
      w = forward ? g.tgt(e) : g.src(e);
    }
    if (firsts != nullptr && (m >= firsts->size() || !(*firsts)[m])) return;
    if (ends != nullptr && (w >= ends->size() || !(*ends)[w])) return;
    each(e, m, w);
  };
  if (tested && tests != nullptr) {
    tests->each(
        ids, [&](EdgeId e) { return rt.filter_edge(e, d); }, [&](std::size_t i) { budget.poll_step(i); },
        [&](EdgeId e, bool passes) {
          if (passes) visit(e);
        });
    return true;
  }
  if (expression) {
    for (EdgeId e = 0; e < stored; ++e) {
      budget.poll_step(e);
      if (test != nullptr && (e >= test->size() || !(*test)[e])) continue;
      visit(e);
    }
    return true;
  }
  if (test == nullptr && firsts == nullptr && ends == nullptr) {
    // Nothing to test: the loop reads the ends alone.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      budget.poll_step(i);
      const EdgeId e = ids[i];
      if (e < stored) {
        each(e, near_ends[e], far_ends[e]);
      } else {
        visit(e);
      }
    }
    return true;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    budget.poll_step(i);
    const EdgeId e = ids[i];
    if (test != nullptr && (e >= test->size() || !(*test)[e])) continue;
    visit(e);
  }
  return true;
}

// Where the rows of the one-edge chain `p` are every stored edge of its label, nothing tested
// but the label, no pending change touching edges, and those edges are one run of ids: the run
// and the ends' arrays, near ends (the chain's first node) and far ends, to index by edge id.
struct LabelRun {
  EdgeId first;
  std::uint32_t count;
  std::span<const NodeId> near, far;
  // With `edge_tests`: the edge pattern, where tests of the edge alone beside its label are the
  // caller's to apply; null where it tests the label alone.
  const syntax::Descriptor* tested = nullptr;
};
std::optional<LabelRun> untested_label_run(Runtime& rt, const PathPattern& p, bool edge_tests = false);
// The same of the chain's elements, as chain_elements gives them.
std::optional<LabelRun> untested_label_run(Runtime& rt, std::span<const PathPattern* const> elems,
                                           bool edge_tests = false);

// The rows of the one-edge chain `p`, (a)-[k]->(b) or (a)<-[k]-(b) whose tests need nothing
// from the row, by a ascending, then far node, then edge: each(a, b, k). False, with nothing
// walked, for any other chain.
bool walk_edge_rows_in_order(Runtime& rt, const PathPattern& p, absl::FunctionRef<void(NodeId, NodeId, EdgeId)> each);

}  // namespace torvel::runtime::edge_fold
