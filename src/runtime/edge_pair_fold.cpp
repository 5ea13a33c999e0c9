// The walk of pairs: aggregates whose argument reads both ends of the edge (a.age + b.age),
// folded row by row in the order of the row stream's rows, the pair (a, b) of each row at hand
// and its argument evaluated in the compiled form over the two nodes' columns. No row is made,
// no group looked up per row: a group is found once per node a.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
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
                                                              std::uint64_t limit, const Expr* filter) {
  const std::optional<Slot> a_slot = rt.vars().find(a);
  const std::optional<Slot> b_slot = rt.vars().find(b);
  const std::optional<Slot> k_slot = k != nullptr ? rt.vars().find(*k) : std::nullopt;
  if (!a_slot || !b_slot || a == b || (k != nullptr && (!k_slot || rt.is_scoped(*k_slot)))) return std::nullopt;
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  // Keys over a, then keys over b: groups of pairs where there are some of the latter. A key
  // over both makes every key one of the row's (row_keyed).
  std::vector<const Expr*> a_keys;
  std::vector<const Expr*> b_keys;
  bool row_keyed = false;
  for (const Expr* key : keys) {
    if (computed_from(*key, a)) {
      a_keys.push_back(key);
    } else if (computed_from(*key, b)) {
      b_keys.push_back(key);
    } else if (planner::computed_from_ends(*key, a, b)) {
      row_keyed = true;
    } else {
      return std::nullopt;
    }
  }
  if (row_keyed) {
    a_keys.clear();
    b_keys.clear();
  }
  if (filter != nullptr && !planner::computed_from_ends(*filter, a, b, k != nullptr ? std::string_view(*k) : "")) {
    return std::nullopt;
  }
  const bool pairs_keyed = !b_keys.empty() || row_keyed;
  std::optional<SortedItems> sorted = sort_items(items, a, b, k, pairs_keyed, false, row_keyed);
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
  // Whether an argument or the filter reads the edge: each row's edge is then at hand too.
  bool edges = false;
  for (const AggSpec& s : aggs) {
    if (k == nullptr || s.arg == nullptr) continue;
    syntax::VarSet vars;
    s.arg->referenced_vars(vars);
    edges = edges || vars.contains(*k);
  }
  if (filter != nullptr && k != nullptr) {
    syntax::VarSet vars;
    filter->referenced_vars(vars);
    edges = edges || vars.contains(*k);
  }
  if (edges && *major != End::A) return std::nullopt;
  const PathPattern& pattern = q.matches.front().pattern;
  // Counts alone come to the same in any order of their rows: rows the far end leads are then
  // walked from the first node all the same, whose keys are found once per node rather than at
  // random per row, and the groups put in the order of their first rows after.
  const bool counts_only = std::all_of(aggs.begin(), aggs.end(), [](const AggSpec& s) {
    return s.kind == AggKind::CountStar || (s.kind == AggKind::Count && !s.distinct);
  });
  const bool reordered = *major == End::B && counts_only && !edges && !rt.on(util::Switch::DisableEdgeAggregatePairReorder);
  std::optional<PathPattern> from_b;
  if (*major == End::B && !reordered) {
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
    // The class of each node met: two bytes a node while there are fewer than kNoSmallClass
    // classes (cities, ages: the rows of the end met at random then read two megabytes at a
    // million nodes rather than four), then a word a node.
    std::vector<std::uint16_t> small_of_node;  // kNoSmallClass before the node is met
    std::vector<std::uint32_t> of_node;        // once the classes outgrow small_of_node; kNoGroup before
    bool wide = false;
    // One key that reads a property of the node, where the store's column holds it as a small
    // integer in a byte: the class by that byte. The rows of the end a walk meets at random
    // then look up a byte per row (a megabyte at a million nodes, which the cache holds) rather
    // than a word of of_node (four).
    std::span<const std::uint8_t> bytes;
    std::array<std::uint32_t, 256> of_byte;
  };
  Classes a_classes{a_keys, *a_slot, {}, std::vector<Value>(a_keys.size()), {}, {}, false, {}, {}};
  Classes b_classes{b_keys, *b_slot, {}, std::vector<Value>(b_keys.size()), {}, {}, false, {}, {}};
  constexpr std::uint16_t kNoSmallClass = 0xFFFF;
  std::vector<store::LazyGraphStore::PropScan> key_scans;  // the columns of `bytes`, held while the walk reads them
  for (Classes* c : {&a_classes, &b_classes}) {
    c->of_byte.fill(kNoGroup);
    const auto* key = c->keys.size() == 1 ? c->keys.front()->get_if<Expr::AttrLookup>() : nullptr;
    if (key == nullptr || rt.on(util::Switch::DisableEdgeAggregateBytes)) continue;
    if (std::optional<store::LazyGraphStore::PropScan> scan = rt.graph().node_prop_scan(key->attr)) {
      c->bytes = scan->states();
      key_scans.push_back(std::move(*scan));
    }
  }
  Assignment key_row;
  // Each node's keys in their compiled form, read from the columns rather than its record.
  SlotExprs class_key_forms(rt);
  const std::size_t node_count = rt.graph().node_count();
  auto class_of = [&](Classes& c, NodeId n) -> std::uint32_t {
    if (c.keys.empty()) return 0;
    std::uint32_t* by_byte = nullptr;
    if (n < c.bytes.size() && byte_is_int(c.bytes[n])) {
      by_byte = &c.of_byte[c.bytes[n]];
      if (*by_byte != kNoGroup) return *by_byte;
    } else if (!c.wide) {
      if (n < c.small_of_node.size() && c.small_of_node[n] != kNoSmallClass) return c.small_of_node[n];
    } else if (n < c.of_node.size() && c.of_node[n] != kNoGroup) {
      return c.of_node[n];
    }
    key_row.set(c.slot, Binding::node(n));
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      ExprResult v = class_key_forms.eval(key_row, *c.keys[i]);
      c.scratch[i] = v ? std::move(*v) : Value();
    }
    const GroupIndex::Found found = c.index.find_or_add(c.scratch);
    if (found.is_new) c.scratch.resize(c.keys.size());
    if (by_byte != nullptr) return *by_byte = found.group;
    if (!c.wide && found.group < kNoSmallClass) {
      if (n >= c.small_of_node.size()) {
        c.small_of_node.resize(std::max<std::size_t>({std::size_t{n} + 1, c.small_of_node.size() * 2, node_count}),
                               kNoSmallClass);
      }
      c.small_of_node[n] = static_cast<std::uint16_t>(found.group);
      return found.group;
    }
    if (!c.wide) {
      c.wide = true;
      c.of_node.assign(std::max<std::size_t>(c.small_of_node.size(), node_count), kNoGroup);
      for (std::size_t i = 0; i < c.small_of_node.size(); ++i) {
        if (c.small_of_node[i] != kNoSmallClass) c.of_node[i] = c.small_of_node[i];
      }
      c.small_of_node = {};
    }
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
  // Keys of the row: evaluated in the compiled form over the pair bound in `row`; one integer
  // key finds its group in a table of integers, any other values by the grouping equality
  // (under which an integer never equals a float, so the two tables never share a key).
  SlotExprs row_key_forms(rt);
  util::FlatHashMap<std::int64_t, std::uint32_t> group_of_int;
  GroupIndex row_index;
  std::vector<std::uint32_t> group_of_row_class;
  std::vector<Value> row_scratch(row_keyed ? keys.size() : 0);
  bool declined = false;
  // The group of the row bound in `row`; kNoGroup, with `declined` set, where a key fails.
  SlotExpr* const single = row_keyed && keys.size() == 1 ? row_key_forms.of(*keys.front()) : nullptr;
  auto row_group = [&](NodeId m, NodeId w) -> std::uint32_t {
    std::uint32_t* gi = nullptr;
    SlotValue v;
    if (single != nullptr && single->eval(rt, row, v) && v.kind == SlotValue::Kind::Int) {
      gi = &group_of_int.try_emplace(v.i, kNoGroup).first->second;
    } else {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        ExprResult r = row_key_forms.eval(row, *keys[i]);
        if (!r) {
          declined = true;
          return kNoGroup;
        }
        row_scratch[i] = std::move(*r);
      }
    }
    if (gi == nullptr && keys.size() == 1 && row_scratch.front().kind() == ValueKind::Int) {
      gi = &group_of_int.try_emplace(row_scratch.front().as_int(), kNoGroup).first->second;
    } else if (gi == nullptr) {
      const GroupIndex::Found found = row_index.find_or_add(row_scratch);
      if (found.is_new) row_scratch.resize(keys.size());
      if (found.group >= group_of_row_class.size()) group_of_row_class.resize(std::size_t{found.group} + 1, kNoGroup);
      gi = &group_of_row_class[found.group];
    }
    if (*gi == kNoGroup) {
      *gi = static_cast<std::uint32_t>(groups.size());
      groups.push_back(Group{m, w});
      ords.resize(ords.size() + width);
    }
    return *gi;
  };
  // The group of the row (m, w), opened with it as its first row.
  auto group_of = [&](NodeId m, NodeId w) -> std::uint32_t {
    if (row_keyed) return row_group(m, w);
    const std::uint32_t ca = class_of(a_classes, m);
    std::uint32_t* gi = nullptr;
    if (pairs_keyed && !a_keys.empty()) {
      const std::uint64_t pair = (std::uint64_t{ca} << 32) | class_of(b_classes, w);
      gi = &group_of_pair.try_emplace(pair, kNoGroup).first->second;
    } else {
      // Keys on one end alone: the class of that end is the group's, found without a hash.
      const std::uint32_t c = pairs_keyed ? class_of(b_classes, w) : ca;
      if (c >= group_of_class.size()) group_of_class.resize(std::size_t{c} + 1, kNoGroup);
      gi = &group_of_class[c];
    }
    if (*gi == kNoGroup) {
      *gi = static_cast<std::uint32_t>(groups.size());
      groups.push_back(Group{m, w});
      ords.resize(ords.size() + width);
    }
    return *gi;
  };

  // ---- The rows, in the stream's order ----
  Value scratch;
  // Folds the row bound in `row` into group gi; declines on an argument the evaluator fails on
  // (its error is the stream's to give).
  // An argument of the first node alone has one value over that node's rows: the compiled
  // form's value is kept for the node it was worked out for (an evaluator's is not).
  std::vector<std::uint8_t> near_only(width, 0);
  for (std::size_t j = 0; j < width; ++j) {
    near_only[j] = aggs[j].arg != nullptr && computed_from(*aggs[j].arg, a) ? 1 : 0;
  }
  std::vector<SlotValue> near_value(width);
  constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();
  std::vector<NodeId> near_of(width, kNoNode);
  auto fold_row = [&](std::uint32_t gi, NodeId m) {
    Ordered* o = ords.data() + std::size_t{gi} * width;
    for (std::size_t j = 0; j < width; ++j) {
      if (aggs[j].kind == AggKind::CountStar) {
        ++o[j].count;
        continue;
      }
      SlotValue sv;
      Taken t;
      bool compiled_value = near_only[j] != 0 && near_of[j] == m;
      if (compiled_value) {
        sv = near_value[j];
      } else if (compiled[j]->eval(rt, row, sv)) {
        compiled_value = true;
        if (near_only[j] != 0) {
          near_value[j] = sv;
          near_of[j] = m;
        }
      }
      if (compiled_value) {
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
  // A row the filter lets through is folded, as the stream's WHERE tests it. The rows of one
  // node are tested at once where the filter has a batch form (SlotExpr::batch_truths),
  // each row it leaves open by the filter's own evaluation.
  SlotExprs filter_form(rt);
  BatchedConjuncts batched;
  std::vector<Slot> edge_slot;
  if (k_slot) edge_slot.push_back(*k_slot);
  if (filter != nullptr) batched.add(filter_form, *filter, rt.graph(), edge_slot);
  const Slot pair_slots[2] = {*a_slot, *b_slot};
  // What the batch form leaves open over the two ends alone (two texts compared, a.city =
  // b.city) is asked of the columns next, the evaluator only where they too leave it open.
  std::optional<ColumnCondition> column_filter;
  if (filter != nullptr && !edges) {
    const std::string_view ends[2] = {a, b};
    column_filter = ColumnCondition::of_vars(rt.graph(), *filter, ends);
  }
  std::vector<NodeId> same;
  // The rows of one node's run asked of the filter's batch form at once.
  auto test_run = [&](NodeId node, std::span<const NodeId> others, bool node_is_a) {
    if (batched.empty() || others.empty()) return;
    same.assign(others.size(), node);
    const std::span<const NodeId> ids[2] = {node_is_a ? std::span<const NodeId>(same) : others,
                                            node_is_a ? others : std::span<const NodeId>(same)};
    batched.ask(pair_slots, ids);
  };
  // Row i of the batch last asked, (m, w) bound, folded where the filter lets it through.
  auto fold = [&](NodeId m, NodeId w, std::size_t i) {
    std::optional<bool> settled = filter != nullptr ? batched.answer(*filter, i) : std::nullopt;
    if (!settled && column_filter) {
      const NodeId pair[2] = {m, w};
      const ColumnCondition::Truth t = column_filter->eval_ids(pair);
      if (t != ColumnCondition::Truth::Undecided) settled = t == ColumnCondition::Truth::True;
    }
    if (settled && !*settled) return;
    row.set(*a_slot, Binding::node(m));
    row.set(*b_slot, Binding::node(w));
    if (!settled && filter != nullptr && !filter_form.passes(*filter, row)) return;
    const std::uint32_t gi = group_of(m, w);
    if (declined) return;
    if (reordered) {
      // The group's first row in the rows' own order: the least far end, then the least first.
      Group& g = groups[gi];
      if (w < g.first_b || (w == g.first_b && m < g.rep)) g = Group{m, w};
    }
    fold_row(gi, m);
  };
  bool walked = false;
  if (edges) {
    NodeId last = 0;
    bool any = false;
    // Rows are held a batch at a time for the filter's batch form, then folded in their order.
    constexpr std::size_t kBatch = 512;
    std::vector<NodeId> ms, ws;
    std::vector<EdgeId> es;
    const Slot row_slots[3] = {*a_slot, *b_slot, *k_slot};
    const auto flush = [&] {
      if (!batched.empty() && !es.empty()) {
        const std::span<const NodeId> ids[3] = {ms, ws, es};
        batched.ask(row_slots, ids, edge_slot);
      }
      for (std::size_t i = 0; i < es.size() && !declined; ++i) {
        row.set(*k_slot, Binding::directed_edge(es[i]));
        fold(ms[i], ws[i], i);
      }
      ms.clear();
      ws.clear();
      es.clear();
    };
    walked = walk_edge_rows_in_order(rt, pattern, [&](NodeId m, NodeId w, EdgeId e) {
      if (declined) return;
      if (!any || m != last) {
        rt.budget().poll();
        last = m;
        any = true;
      }
      ms.push_back(m);
      ws.push_back(w);
      es.push_back(e);
      if (es.size() == kBatch) flush();
    });
    if (walked && !declined) flush();
  } else if (*major == End::A || reordered) {
    walked = rt.walk_first_nodes_ascending(pattern, [&](NodeId m, std::span<const NodeId> far) {
      rt.budget().poll();
      if (declined) return;
      test_run(m, far, true);
      for (std::size_t i = 0; i < far.size(); ++i) {
        fold(m, far[i], i);
        if (declined) return;
      }
    });
  } else {
    walked = rt.walk_first_nodes_ascending(*from_b, [&](NodeId w, std::span<const NodeId> near) {
      rt.budget().poll();
      if (declined) return;
      test_run(w, near, false);
      for (std::size_t i = 0; i < near.size(); ++i) {
        fold(near[i], w, i);
        if (declined) return;
      }
    });
  }
  if (!walked || declined) return std::nullopt;

  std::vector<std::uint32_t> order(groups.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (reordered) {
    sort_by_first_rows(order, groups);
  }
  return rows_of_groups(
      rt, items, sorted->item_agg, aggs, !keys.empty(), groups, order, *a_slot, extras, specs, limit,
      [&](std::uint32_t gi, std::uint32_t j) { return finish_ordered(ords[std::size_t{gi} * width + j], aggs[j].kind); },
      pairs_keyed ? b_slot : std::nullopt);
}

}  // namespace torvel::runtime::edge_fold
