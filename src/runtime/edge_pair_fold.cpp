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
  // Keys over a, then keys over b: groups of pairs where there are some of the latter.
  std::vector<const Expr*> a_keys;
  std::vector<const Expr*> b_keys;
  for (const Expr* key : keys) {
    if (computed_from(*key, a)) {
      a_keys.push_back(key);
    } else if (computed_from(*key, b)) {
      b_keys.push_back(key);
    } else {
      return std::nullopt;
    }
  }
  const bool pairs_keyed = !b_keys.empty();
  std::optional<SortedItems> sorted = sort_items(rt, items, a, b, k, pairs_keyed);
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
  const auto reads_rep = [&](const Expr& e) { return reads_only(e, a) || (pairs_keyed && reads_only(e, b)); };
  if (!group_order_by(q, reads_rep, specs, extras)) return std::nullopt;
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

  // ---- Groups: one per key, opened at their first row ----
  // Each end's keys number its nodes' classes (equal keys, one class), found once per node;
  // a group is a class of a, or a pair of classes of a and b.
  struct Classes {
    std::vector<const Expr*> keys;
    Slot slot;
    GroupIndex index;
    std::vector<Value> scratch;
    std::vector<std::uint32_t> of_node;  // kNoGroup before the node is met
  };
  Classes a_classes{a_keys, *a_slot, {}, std::vector<Value>(a_keys.size()), {}};
  Classes b_classes{b_keys, *b_slot, {}, std::vector<Value>(b_keys.size()), {}};
  Assignment key_row;
  const std::size_t node_count = rt.graph().node_count();
  auto class_of = [&](Classes& c, NodeId n) -> std::uint32_t {
    if (c.keys.empty()) return 0;
    if (n < c.of_node.size() && c.of_node[n] != kNoGroup) return c.of_node[n];
    key_row.set(c.slot, Binding::node(n));
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      ExprResult v = rt.run_expr(key_row, *c.keys[i]);
      c.scratch[i] = v ? std::move(*v) : Value();
    }
    const GroupIndex::Found found = c.index.find_or_add(c.scratch);
    if (found.is_new) c.scratch.resize(c.keys.size());
    if (n >= c.of_node.size()) {
      c.of_node.resize(std::max<std::size_t>({std::size_t{n} + 1, c.of_node.size() * 2, node_count}), kNoGroup);
    }
    c.of_node[n] = found.group;
    return found.group;
  };
  std::vector<Group> groups;
  std::vector<Ordered> ords;                          // per group: width of them
  std::vector<std::uint32_t> group_of_class;           // keyed on a alone: per class of a
  util::FlatHashMap<std::uint64_t, std::uint32_t> group_of_pair;  // keyed on both ends
  Assignment row;
  // The group of the row (m, w), opened with it as its first row.
  auto group_of = [&](NodeId m, NodeId w) -> std::uint32_t {
    const std::uint32_t ca = class_of(a_classes, m);
    std::uint32_t* gi = nullptr;
    if (pairs_keyed) {
      const std::uint64_t pair = (std::uint64_t{ca} << 32) | class_of(b_classes, w);
      gi = &group_of_pair.try_emplace(pair, kNoGroup).first->second;
    } else {
      if (ca >= group_of_class.size()) group_of_class.resize(std::size_t{ca} + 1, kNoGroup);
      gi = &group_of_class[ca];
    }
    if (*gi == kNoGroup) {
      *gi = static_cast<std::uint32_t>(groups.size());
      groups.push_back(Group{m, w});
      ords.resize(ords.size() + width);
    }
    return *gi;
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
    bool any = false;
    walked = walk_edge_rows_in_order(rt, pattern, [&](NodeId m, NodeId w, EdgeId e) {
      if (declined) return;
      if (!any || m != last) {
        rt.budget().poll();
        last = m;
        any = true;
      }
      row.set(*k_slot, Binding::directed_edge(e));
      fold(group_of(m, w), m, w);
    });
  } else if (*major == End::A) {
    walked = rt.walk_first_nodes_ascending(pattern, [&](NodeId m, std::span<const NodeId> far) {
      rt.budget().poll();
      if (declined) return;
      for (NodeId w : far) {
        fold(group_of(m, w), m, w);
        if (declined) return;
      }
    });
  } else {
    walked = rt.walk_first_nodes_ascending(*from_b, [&](NodeId w, std::span<const NodeId> near) {
      rt.budget().poll();
      if (declined) return;
      for (NodeId m : near) {
        fold(group_of(m, w), m, w);
        if (declined) return;
      }
    });
  }
  if (!walked || declined) return std::nullopt;

  std::vector<std::uint32_t> order(groups.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  return rows_of_groups(
      rt, items, sorted->item_agg, aggs, !keys.empty(), groups, order, *a_slot, extras, specs, limit,
      [&](std::uint32_t gi, std::uint32_t j) { return finish_ordered(ords[std::size_t{gi} * width + j], aggs[j].kind); },
      pairs_keyed ? b_slot : std::nullopt);
}

}  // namespace torvel::runtime::edge_fold
