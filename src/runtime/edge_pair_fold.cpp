// The walk of pairs: aggregates whose argument reads both ends of the edge (a.age + b.age),
// folded row by row in the order of the row stream's rows, the pair (a, b) of each row at hand
// and its argument evaluated in the compiled form over the two nodes' columns. No row is made,
// no group looked up per row: a group is found once per node a.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/edge_fold.h"
#include "runtime/slot_expr.h"

namespace torvel::runtime::edge_fold {

namespace {

// The value `v` as an aggregate takes it, borrowing from `v`.
Taken taken_of(const Value& v) {
  Taken t;
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Int:
      t.kind = Taken::Kind::Int;
      t.i = v.as_int();
      break;
    case ValueKind::Float:
      t.kind = Taken::Kind::Float;
      t.f = v.as_float();
      break;
    case ValueKind::Str:
      t.kind = Taken::Kind::Text;
      t.text = v.as_str();
      t.other = &v;
      break;
    default:
      t.kind = Taken::Kind::Other;
      t.other = &v;
      break;
  }
  return t;
}

}  // namespace

std::optional<std::vector<ProjectedRow>> aggregate_over_pairs(Runtime& rt, const Query& q, const PathPattern& joined,
                                                              const std::string& a, const std::string& b,
                                                              const std::string* k, const std::vector<const Expr*>& keys,
                                                              std::uint64_t limit) {
  const std::optional<Slot> a_slot = rt.vars().find(a);
  const std::optional<Slot> b_slot = rt.vars().find(b);
  const std::optional<Slot> k_slot = k != nullptr ? rt.vars().find(*k) : std::nullopt;
  if (!a_slot || !b_slot || a == b || (k != nullptr && (!k_slot || rt.is_scoped(*k_slot)))) return std::nullopt;
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  std::optional<SortedItems> sorted = sort_items(rt, items, a, b, k);
  if (!sorted || (keys.empty() && sorted->plain_items)) return std::nullopt;
  const std::vector<AggSpec>& aggs = sorted->aggs;
  const std::size_t width = aggs.size();
  // Every argument compiled, or the rows answer: a property stored as a text, say, makes the
  // compiled form step aside row by row, and the evaluator is no faster here than there.
  std::vector<std::optional<SlotExpr>> compiled(width);
  for (std::size_t j = 0; j < width; ++j) {
    if (aggs[j].distinct) return std::nullopt;
    if (aggs[j].kind == AggKind::CountStar) continue;
    if (aggs[j].arg == nullptr) return std::nullopt;
    compiled[j] = SlotExpr::compile(rt, *aggs[j].arg);
    if (!compiled[j]) return std::nullopt;
  }
  std::vector<SortSpec> specs;
  std::vector<const Expr*> extras;
  if (!group_order(q, a, specs, extras)) return std::nullopt;
  // The rows' order, which a float sum and the first of equal values follow: by the node the
  // join binds first, then the other, a pair's edges ascending (which shows only where an
  // argument reads the edge). A join with a variable of its own between the two (an edge
  // without a label) would order them otherwise.
  bool nodes_only = false;
  const std::optional<End> major = join_major(rt, joined, a, b, nodes_only);
  if (!major || !nodes_only) return std::nullopt;
  // Whether an argument reads the edge: each row's edge is then at hand too.
  bool edges = false;
  for (const AggSpec& s : aggs) {
    if (k == nullptr || s.arg == nullptr) continue;
    syntax::VarSet vars;
    s.arg->referenced_vars(vars);
    edges = edges || vars.contains(*k);
  }
  if (edges && *major != End::A) return std::nullopt;
  const PathPattern& pattern = q.matches.front().pattern;
  std::optional<PathPattern> from_b;
  if (*major == End::B) {
    std::vector<const PathPattern*> elems;
    if (!chain_elements(pattern, elems) || elems.size() != 3) return std::nullopt;
    from_b = planner::reversed_chain(elems);
  }

  // ---- Groups: one per key of a, opened at their first row ----
  std::vector<Group> groups;
  std::vector<Ordered> ords;  // per group: width of them
  GroupIndex by_values;
  std::vector<Value> key_scratch(keys.size());
  std::vector<std::uint32_t> group_of_node;  // b-major: per node a its group, found once
  Assignment row;
  auto group_of = [&](NodeId m) -> std::uint32_t {
    if (keys.empty()) {
      if (groups.empty()) {
        groups.push_back(Group{m, 0});
        ords.resize(width);
      }
      return 0;
    }
    if (m < group_of_node.size() && group_of_node[m] != kNoGroup) return group_of_node[m];
    row.set(*a_slot, Binding::node(m));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ExprResult v = rt.run_expr(row, *keys[i]);
      key_scratch[i] = v ? std::move(*v) : Value();
    }
    const GroupIndex::Found found = by_values.find_or_add(key_scratch);
    if (found.is_new) {
      key_scratch.resize(keys.size());
      groups.push_back(Group{m, 0});
      ords.resize(ords.size() + width);
    }
    if (m >= group_of_node.size()) {
      group_of_node.resize(std::max<std::size_t>({std::size_t{m} + 1, group_of_node.size() * 2, rt.graph().node_count()}),
                           kNoGroup);
    }
    group_of_node[m] = found.group;
    return found.group;
  };

  // ---- The rows, in the stream's order ----
  bool declined = false;
  Value scratch;
  // Folds the row bound in `row` into group gi; declines on an argument the evaluator fails on
  // (its error is the stream's to give).
  auto fold_row = [&](std::uint32_t gi) {
    Ordered* o = ords.data() + std::size_t{gi} * width;
    for (std::size_t j = 0; j < width; ++j) {
      if (aggs[j].kind == AggKind::CountStar) {
        ++o[j].count;
        continue;
      }
      SlotValue sv;
      Taken t;
      if (compiled[j]->eval(rt, row, sv)) {
        switch (sv.kind) {
          case SlotValue::Kind::Null: break;
          case SlotValue::Kind::Int:
            t.kind = Taken::Kind::Int;
            t.i = sv.i;
            break;
          case SlotValue::Kind::Float:
            t.kind = Taken::Kind::Float;
            t.f = sv.f;
            break;
          case SlotValue::Kind::Bool:
            scratch = sv.to_value();
            t = taken_of(scratch);
            break;
        }
      } else {
        ExprResult v = rt.run_expr(row, *aggs[j].arg);
        if (!v) {
          declined = true;
          return;
        }
        scratch = std::move(*v);
        t = taken_of(scratch);
      }
      take_ordered(o[j], aggs[j].kind, t, 1);
    }
  };
  auto fold = [&](std::uint32_t gi, NodeId m, NodeId w) {
    row.set(*a_slot, Binding::node(m));
    row.set(*b_slot, Binding::node(w));
    fold_row(gi);
  };
  bool walked = false;
  if (edges) {
    NodeId last = 0;
    std::uint32_t gi = 0;
    bool any = false;
    walked = walk_edge_rows_in_order(rt, pattern, [&](NodeId m, NodeId w, EdgeId e) {
      if (declined) return;
      if (!any || m != last) {
        rt.budget().poll();
        gi = group_of(m);
        last = m;
        any = true;
      }
      row.set(*k_slot, Binding::directed_edge(e));
      fold(gi, m, w);
    });
  } else if (*major == End::A) {
    walked = rt.walk_first_nodes_ascending(pattern, [&](NodeId m, std::span<const NodeId> far) {
      rt.budget().poll();
      if (declined) return;
      const std::uint32_t gi = group_of(m);
      for (NodeId w : far) {
        fold(gi, m, w);
        if (declined) return;
      }
    });
  } else {
    walked = rt.walk_first_nodes_ascending(*from_b, [&](NodeId w, std::span<const NodeId> near) {
      rt.budget().poll();
      if (declined) return;
      for (NodeId m : near) {
        fold(group_of(m), m, w);
        if (declined) return;
      }
    });
  }
  if (!walked || declined) return std::nullopt;

  std::vector<std::uint32_t> order(groups.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  return rows_of_groups(rt, items, sorted->item_agg, aggs, !keys.empty(), groups, order, *a_slot, extras, specs, limit,
                        [&](std::uint32_t gi, std::uint32_t j) {
                          return finish_ordered(ords[std::size_t{gi} * width + j], aggs[j].kind);
                        });
}

}  // namespace torvel::runtime::edge_fold
