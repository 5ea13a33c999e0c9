#include "runtime/edge_aggregate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/column_condition.h"
#include "runtime/distinct_values.h"
#include "runtime/edge_fold.h"
#include "runtime/taken_reader.h"
#include "store/lazy.h"
#include "store/stored_columns.h"
#include "util/hash_table.h"
#include "util/huge_pages.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;
using syntax::SortKey;
using syntax::SortSpec;

namespace edge_fold {
namespace {

// The most groups of folds reserved before the first is opened.
constexpr std::size_t kReservedGroups = std::size_t{1} << 23;

// Offers k to `best`, the `limit` best values so far (in `desc` order, or its reverse) with the
// limit-th best on top of a heap: one pass over the values and no copy of every one.
template <class Number>
void offer_best(std::vector<Number>& best, std::size_t limit, bool desc, Number k) {
  const auto worse_on_top = [desc](Number x, Number y) { return desc ? x > y : x < y; };
  if (best.size() < limit) {
    best.push_back(k);
    std::push_heap(best.begin(), best.end(), worse_on_top);
  } else if (desc ? k > best.front() : k < best.front()) {
    std::pop_heap(best.begin(), best.end(), worse_on_top);
    best.back() = k;
    std::push_heap(best.begin(), best.end(), worse_on_top);
  }
}

// Running sums from `sum` of the bytes at far ends far[0, n) into run[1, n], a far end at or
// past the column's end adding nothing; `past` set when one was. The far ends stream in from
// memory, fetched ahead by hand up to `fetch_end` (the processor's own prefetch stops at every
// page). `within` says that every far end of the table lies inside the column, as a sound
// file's all do.
[[gnu::noinline]] std::uint64_t sum_far_bytes(const NodeId* far, std::uint32_t n, const NodeId* fetch_end,
                                              const std::uint8_t* bytes, std::size_t nbytes, std::uint64_t sum,
                                              std::uint64_t* run, bool& past, bool within) {
  constexpr std::uint32_t kAhead = 512;  // far ends: 2 KiB
  if (nbytes == 0) {
    for (std::uint32_t q = 0; q < n; ++q) run[q + 1] = sum;
    past = past || n > 0;
    return sum;
  }
  // Then no end is tested: four instructions an edge, where the tested loop below, which the
  // compiler does not unroll and gives a branch per edge, takes nine.
  if (within) {
    const NodeId* f = far;
    std::uint64_t* r = run + 1;
    for (std::uint32_t left = n / 16; left > 0; --left, f += 16, r += 16) {
      if (f + kAhead < fetch_end) __builtin_prefetch(f + kAhead);
#pragma GCC unroll 16
      for (int q = 0; q < 16; ++q) {
        sum += bytes[f[q]];
        r[q] = sum;
      }
    }
    for (std::uint32_t q = 0; q < n % 16; ++q) {
      sum += bytes[f[q]];
      r[q] = sum;
    }
    return sum;
  }
  std::uint32_t missed = 0;
  const auto add = [&](std::uint32_t q) __attribute__((always_inline)) {
    const NodeId w = far[q];
    const bool in = w < nbytes;
    missed |= in ? 0U : 1U;
    const std::uint8_t b = bytes[in ? w : 0];
    sum += in ? b : 0;
    run[q + 1] = sum;
  };
  std::uint32_t j = 0;
  for (; j + 16 <= n; j += 16) {
    if (far + j + kAhead < fetch_end) __builtin_prefetch(far + j + kAhead);
#pragma GCC unroll 16
    for (std::uint32_t q = j; q < j + 16; ++q) add(q);
  }
  for (; j < n; ++j) add(j);
  past = past || missed != 0;
  return sum;
}

// Per class of near ends (see fold_extremes_from_b): its rows and its least near end.
struct NearClasses {
  std::vector<std::uint64_t> rows;
  std::vector<NodeId> least;  // UINT32_MAX: no row
};

// The MIN and MAX aggregates (and COUNT(*)s, left alone) of classes of near ends a, over one
// far-end property whose values fold in any order (`free`, from r.free_order): walked from b,
// each b's value read once and folded into the class of each of its a's (`class_of(a)`, below
// `classes`, or kNoGroup for an a the caller cannot place), then held in `held` (`classes` rows
// of aggs.size() aggregates holding nothing before), each class's rows and least a counted in
// `near`. Each class keeps its least and greatest value whatever order its rows come in: no two
// of them compare equal unless alike. False where the walk from b is not to be had or meets an
// a without a class.
template <class ClassOf>
bool fold_extremes_from_b(Runtime& rt, const PathPattern& from_b, TakenReader& r, TakenReader::FreeOrder free,
                          std::size_t classes, ClassOf class_of, const std::vector<AggSpec>& aggs,
                          std::span<Ordered> held, NearClasses& near) {
  const std::size_t width = aggs.size();
  near.rows.assign(classes, 0);
  near.least.assign(classes, UINT32_MAX);
  std::uint64_t* const rows = near.rows.data();
  NodeId* const least = near.least.data();
  bool stray = false;  // an a without a class
  // Walks from b, each b's value (`value_of`: none where absent) folded by `fold(c, v)` into the
  // class of each of its near ends.
  auto walk = [&](auto value_of, auto fold) {
    const bool walked = rt.walk_first_nodes(from_b, [&](NodeId w, std::span<const NodeId> ends) {
      rt.budget().poll();
      const auto v = value_of(w);
      for (NodeId m : ends) {
        const std::uint32_t c = class_of(m);
        if (c == kNoGroup) {
          stray = true;
          return;
        }
        ++rows[c];
        least[c] = std::min(least[c], m);
        if (v) fold(c, *v);
      }
    });
    return walked && !stray;
  };
  auto hold = [&](auto lo_of, auto hi_of, auto has, auto set) {
    for (std::size_t c = 0; c < classes; ++c) {
      if (!has(c)) continue;
      for (std::size_t j = 0; j < width; ++j) {
        if (aggs[j].kind == AggKind::CountStar) continue;
        if (!set(held[c * width + j], aggs[j].kind == AggKind::Min ? lo_of(c) : hi_of(c))) return false;
      }
    }
    return true;
  };
  if (free == TakenReader::FreeOrder::Floats) {
    // NaN, which the column never holds, marks a class that has no value yet.
    std::vector<double> lo(classes, std::numeric_limits<double>::quiet_NaN());
    std::vector<double> hi(classes, std::numeric_limits<double>::quiet_NaN());
    double* const l = lo.data();
    double* const h = hi.data();
    const bool walked = walk([&](NodeId w) { return r.absent_at(w) ? std::nullopt : std::optional(r.float_at(w)); },
                             [&](std::size_t c, double v) {
                               l[c] = l[c] <= v ? l[c] : v;
                               h[c] = h[c] >= v ? h[c] : v;
                             });
    if (!walked) return false;
    return hold([&](std::size_t c) { return l[c]; }, [&](std::size_t c) { return h[c]; },
                [&](std::size_t c) { return l[c] == l[c]; },
                [](Ordered& o, double f) {
                  TakenReader::hold_float(o, f);
                  return true;
                });
  }
  // Ranks: the least rank from kAbsentRank down, the greatest rank plus one from 0 up.
  std::vector<std::uint16_t> lo(classes, TakenReader::kAbsentRank);
  std::vector<std::uint16_t> hi(classes, 0);
  std::uint16_t* const l = lo.data();
  std::uint16_t* const h = hi.data();
  const bool walked = walk(
      [&](NodeId w) {
        const std::uint16_t rank = r.rank_at(w);
        return rank == TakenReader::kAbsentRank ? std::nullopt : std::optional(rank);
      },
      [&](std::size_t c, std::uint16_t rank) {
        l[c] = std::min(l[c], rank);
        h[c] = std::max(h[c], static_cast<std::uint16_t>(rank + 1));
      });
  if (!walked) return false;
  return hold([&](std::size_t c) { return l[c]; }, [&](std::size_t c) { return static_cast<std::uint16_t>(h[c] - 1); },
              [&](std::size_t c) { return h[c] != 0; },
              [&](Ordered& o, std::uint16_t rank) { return r.hold_rank(o, rank); });
}

// Where a packed fold keeps a node's edge count in its sum: edges below 2^24 keep a sum of
// bytes below 2^40 and the count below 2^24.
constexpr unsigned kCountShift = 40;
constexpr std::uint32_t kPackedEdges = 1U << 24;

// Where fold_ready_nodes stopped, and the running sum at the end of the last node it took.
struct FoldedNodes {
  std::size_t next;
  std::uint64_t last;
};

// The common step of a block of edges summed over one column: the nodes from i on whose edges
// all end below `end`, whose key byte has its group open in `group_at` (only a key byte that is
// a small integer gets one there), and whose edges lie past any byte not a small integer
// (`clean_from`), each adding its edges and the sum of its far ends' bytes (the difference of
// the running sums `run` at its two ends) to its key's totals. Stops at the first node that
// needs more and leaves it to the caller. `keys` holds a key byte per node
// (nodes from key_count on have none); without keys every node has key kSmallInt.
// Out of line, so that the loop has the registers to itself: inlined into the pass, its state
// went to the stack and was read back per node, which cost more than the node's step.
template <bool kKeyed, bool kPacked>
[[gnu::noinline]] FoldedNodes fold_ready_nodes(const std::uint32_t* off, std::size_t i, std::size_t nodes,
                                               std::uint32_t end, std::uint32_t b0, std::uint32_t clean_from,
                                               const std::uint8_t* keys, std::size_t key_count,
                                               const std::uint32_t* group_at,
                                               const std::uint64_t* run, std::uint64_t last, std::uint64_t* rows_at,
                                               std::uint64_t* sums) {
  const std::size_t stop = kKeyed ? std::min(nodes, key_count) : nodes;
  if (i >= stop) return FoldedNodes{i, last};
  // The offsets rise: a node's edges lie past clean_from when the first node's do.
  std::uint32_t lo = off[i];
  if (lo < clean_from) return FoldedNodes{i, last};
  if constexpr (kPacked) {
    // A node's edges counted in the high bits of its sum: a table less to add to per node.
    // Walked by pointers: the loop is bound by its instructions, and indexing took more.
    std::uint64_t at = last + (std::uint64_t{lo} << kCountShift);
    const std::uint32_t* o = off + i + 1;
    const std::uint32_t* const o_end = off + stop + 1;
    const std::uint8_t* kp = kKeyed ? keys + i : nullptr;
    for (; o < o_end; ++o) {
      const std::uint32_t hi = *o;
      const std::uint8_t k = kKeyed ? *kp : std::uint8_t{store::StoredColumns::kSmallInt};
      if ((hi > end) | (group_at[k] == kNoGroup)) break;
      const std::uint64_t r = run[hi - b0] + (std::uint64_t{hi} << kCountShift);
      sums[k] += r - at;
      at = r;
      if constexpr (kKeyed) ++kp;
    }
    i = static_cast<std::size_t>(o - off) - 1;
    return FoldedNodes{i, at - (std::uint64_t{off[i]} << kCountShift)};
  } else {
    for (; i < stop; ++i) {
      const std::uint32_t hi = off[i + 1];
      const std::uint8_t k = kKeyed ? keys[i] : std::uint8_t{store::StoredColumns::kSmallInt};
      if (hi > end || group_at[k] == kNoGroup) break;
      rows_at[k] += hi - lo;
      const std::uint64_t r = run[hi - b0];
      sums[k] += r - last;
      last = r;
      lo = hi;
    }
    return FoldedNodes{i, last};
  }
}

// COUNT(DISTINCT k) of the edge variable is the number of the group's rows where the edge is
// directed: each row holds another edge. An undirected one meets its edge from both ends.
// Turns each such aggregate into a COUNT(*) (the planner takes them over directed edges only).
void count_edges_as_rows(std::vector<AggSpec>& aggs) {
  for (AggSpec& s : aggs) {
    if (s.element && s.end == End::Edge) s = AggSpec{AggKind::CountStar, End::A, {}, 0};
  }
}

}  // namespace
}  // namespace edge_fold

std::optional<std::vector<ProjectedRow>> aggregate_by_adjacency(Runtime& rt, const Query& as_written,
                                                                const planner::PlanNode& node, std::uint64_t limit,
                                                                ValuesByNode* by_node) {
  using namespace edge_fold;  // NOLINT(google-build-using-namespace): the walk's own vocabulary
  using planner::EdgeWalk;
  const Query* form = node.form.get();
  const Expr* filter = node.row_filter.get();
  const bool any_order = node.any_order;
  const Query& q = form != nullptr ? *form : as_written;
  // The run's own conditions: the graph fixed, no pins or outer rows of a subquery around it.
  if (!rt.graph_fixed() || rt.has_node_pins() || rt.has_outer_rows()) return std::nullopt;
  // The planner chose the walk for this shape: (a)-[k]->(b) with a named a.
  const PathPattern& pattern = q.matches.front().pattern;
  const std::optional<std::array<const PathPattern*, 3>> chain = planner::edge_chain(pattern);
  const syntax::Descriptor* ad = chain ? (*chain)[0]->element_descriptor() : nullptr;
  if (ad == nullptr || !ad->var) throw util::FatalError("edge aggregate over a pattern that is not one edge from a variable");
  const syntax::Descriptor* kd = (*chain)[1]->element_descriptor();
  const syntax::Descriptor* bd = (*chain)[2]->element_descriptor();
  const std::string& a = *ad->var;
  std::optional<std::string> b;
  if (bd != nullptr && bd->var) b = *bd->var;
  const std::optional<Slot> a_slot = rt.vars().find(a);
  if (!a_slot || rt.is_scoped(*a_slot)) return std::nullopt;
  if (b) {
    const std::optional<Slot> b_slot = rt.vars().find(*b);
    if (!b_slot || rt.is_scoped(*b_slot)) return std::nullopt;
  }
  // The edge's variable where it is neither end.
  const std::string* k = kd != nullptr && kd->var && *kd->var != a && (!b || *b != *kd->var) ? &*kd->var : nullptr;

  const std::vector<syntax::ReturnItem>& items = *q.returns;
  const std::vector<const Expr*> keys = planner::group_keys(q);
  if (!b && (node.walk == EdgeWalk::Pairs || node.walk == EdgeWalk::BothEnds)) {
    throw util::FatalError("edge aggregate over pairs without a far node variable");
  }
  // The rows of the query as written come from this pattern's join.
  const PathPattern& joined = node.joined ? *node.joined : as_written.matches.front().pattern;
  switch (node.walk) {
    case EdgeWalk::EdgeKey: {
      const auto* key_attr = keys.size() == 1 ? keys.front()->get_if<Expr::AttrLookup>() : nullptr;
      if (key_attr == nullptr || k == nullptr) throw util::FatalError("edge key walk without one key of the edge");
      const Expr::AttrLookup& key = *key_attr;
      if (std::optional<std::vector<ProjectedRow>> counted = count_by_edge_key(rt, q, joined, a, b, *k, key, limit, filter)) {
        return counted;
      }
      if (filter != nullptr) return aggregate_over_pairs(rt, q, joined, a, *b, k, keys, limit, filter);
      return fold_by_edge_key(rt, q, joined, a, b, *k, key, limit);
    }
    case EdgeWalk::Pairs: {
      // The edge's properties are read where the groups are a's or the rows are tested.
      const bool keyed_on_a =
          std::all_of(keys.begin(), keys.end(), [&](const Expr* key) { return computed_from(*key, a); });
      return aggregate_over_pairs(rt, q, joined, a, *b, filter != nullptr || keyed_on_a ? k : nullptr, keys, limit,
                                  filter);
    }
    case EdgeWalk::BothEnds: return aggregate_by_both_ends(rt, q, a, *b, keys, limit);
    case EdgeWalk::WithEdge: return aggregate_with_edge(rt, q, joined, a, b, *k, keys, limit);
    case EdgeWalk::FirstNode: break;
  }
  std::optional<SortedItems> sorted_items =
      sort_items(items, a, b, k, false, !rt.on(util::Switch::DisableEdgeAggregateDistinctElements));
  if (!sorted_items) return std::nullopt;
  count_edges_as_rows(sorted_items->aggs);
  std::vector<AggSpec>& aggs = sorted_items->aggs;
  const std::vector<std::optional<std::uint32_t>>& item_agg = sorted_items->item_agg;
  // Far-end columns numbered in the aggregates' order, a property's first aggregate first.
  std::vector<FarColumn> columns;
  for (AggSpec& spec : aggs) {
    if (spec.end != End::B || spec.distinct || spec.kind == AggKind::CountStar) continue;
    auto it = std::find_if(columns.begin(), columns.end(), [&](const FarColumn& c) { return c.prop == spec.prop; });
    spec.column = static_cast<std::uint32_t>(it - columns.begin());
    if (it == columns.end()) columns.push_back(FarColumn{spec.prop, {}, {}, 0, false, {}, {}});
  }
  // First-node columns the same way: each a is met once, and its value taken as many times as
  // it has rows, read from the column once enough nodes have asked rather than built per node.
  std::vector<FarColumn> near_columns;
  for (AggSpec& spec : aggs) {
    if (spec.end != End::A || spec.distinct || spec.element || spec.kind == AggKind::CountStar) continue;
    auto it = std::find_if(near_columns.begin(), near_columns.end(), [&](const FarColumn& c) { return c.prop == spec.prop; });
    spec.column = static_cast<std::uint32_t>(it - near_columns.begin());
    if (it == near_columns.end()) near_columns.push_back(FarColumn{spec.prop, {}, {}, 0, false, {}, {}});
  }
  std::vector<SortSpec> specs;
  std::vector<const Expr*> extras;
  if (!group_order(q, a, specs, extras)) return std::nullopt;

  // The order of the rows of the query as written: its join's first variable is one of the same
  // two, whichever end the walk starts from.
  bool nodes_only = false;
  const std::optional<End> major = join_major(rt, joined, a, b, nodes_only);
  if (!major) return std::nullopt;

  // ---- The walk ----
  const store::LazyGraphStore& g = rt.graph();
  const std::size_t width = aggs.size();
  std::vector<Group> groups;
  std::vector<std::int64_t> rows_of;  // per group: its number of rows (every COUNT(*))
  std::vector<Acc> accs;              // per group: width of them, COUNT(*)'s left unused
  // At most a group per stored node (and the few added ones): room reserved up front is only
  // touched as groups open, and no group list is copied while it grows.
  util::reserve_fresh(groups, std::size_t{g.node_count()} + 1);
  util::reserve_fresh(rows_of, std::size_t{g.node_count()} + 1);
  const bool counts_only = std::all_of(aggs.begin(), aggs.end(), [](const AggSpec& s) { return s.kind == AggKind::CountStar; });
  if (!counts_only) util::reserve_fresh(accs, (std::size_t{g.node_count()} + 1) * width);
  // One key, an integer: small non-negative ones (ids, ages) index an array, others a table.
  const std::size_t dense_cap = std::max<std::size_t>(4096, std::size_t{rt.graph().node_count()} * 2);
  std::vector<std::uint32_t> by_small;
  util::FlatHashMap<std::int64_t, std::uint32_t> by_int;
  std::optional<std::uint32_t> null_group;                 // one key, NULL
  GroupIndex by_values;                                     // any other key
  std::vector<Value> key_scratch(keys.size());
  std::vector<std::uint32_t> general_groups;  // by_values' group numbers -> ours
  const Expr::AttrLookup* single = keys.size() == 1 ? keys[0]->get_if<Expr::AttrLookup>() : nullptr;
  Assignment row;
  bool declined = false;

  // Whether the aggregates are folded in the row stream's order (values other than integers).
  bool ordered = false;
  std::vector<Ordered> ords;  // then per group: width of them, COUNT(*)'s left unused
  auto open_group = [&](NodeId m, NodeId first_b) {
    groups.push_back(Group{m, first_b});
    rows_of.push_back(0);
    if (ordered) {
      // A group has a first node of its own at most: room for as many is reserved at once (the
      // pages no group uses are never touched), where growing would move every group held.
      if (ords.empty()) util::reserve_fresh(ords, std::min<std::size_t>(rt.graph().node_count(), kReservedGroups) * width);
      ords.resize(ords.size() + width);
    } else if (!counts_only) {
      accs.resize(accs.size() + width);
    }
    return static_cast<std::uint32_t>(groups.size() - 1);
  };
  // The group of the keys in key_scratch (taken: the scratch is left sized for the next).
  auto group_of_scratch = [&](NodeId m, NodeId first_b, bool& is_new) {
    const GroupIndex::Found found = by_values.find_or_add(key_scratch);
    if (found.is_new) {
      key_scratch.resize(keys.size());
      is_new = true;
      general_groups.push_back(open_group(m, first_b));
    }
    return general_groups[found.group];
  };
  // Adds node m's n rows to group gi. b-major rows meet a group first at its least (b, a), so
  // the group's representative follows the least first b; a-major ones at its least a, met first.
  auto add_rows = [&](std::uint32_t gi, bool is_new, NodeId m, NodeId first_b, std::int64_t n) {
    Group& grp = groups[gi];
    if (!is_new && *major == End::B && first_b < grp.first_b) {
      grp.first_b = first_b;
      grp.rep = m;
    }
    rows_of[gi] += n;
  };
  // The code of a value: an integer in place, or a mark.
  auto code_of = [](FarColumn& c, NodeId w, const std::optional<Value>& v) -> std::int32_t {
    if (!v || v->is_null()) return FarColumn::kNull;
    if (v->kind() != ValueKind::Int) return FarColumn::kOther;
    if (v->as_int() >= FarColumn::kLeast && v->as_int() <= INT32_MAX) return static_cast<std::int32_t>(v->as_int());
    c.wide[w] = v->as_int();
    return FarColumn::kWide;
  };
  // w's code in c, read on first need. Reads in node order cost far less than reads in edge
  // order (the store's pages and columns are laid out by node), so once a column has been
  // asked for more than a few nodes it is filled in node order; a node whose read fails there
  // is left to its first need, which fails as the rows would.
  const std::uint32_t stored_nodes = g.node_count();
  const bool columns_scanned = !rt.on(util::Switch::DisableEdgeAggregateColumns);
  auto far_code = [&](FarColumn& c, NodeId w) -> std::int32_t {
    if (w >= c.small.size()) {
      c.small.resize(std::max<std::size_t>({std::size_t{w} + 1, c.small.size() * 2, stored_nodes}), FarColumn::kUnread);
    }
    if (!c.filled && ++c.misses > stored_nodes / 32 + 16) {
      c.filled = true;
      // The store's column of the property gives most codes without building a value; what it
      // leaves to a read (pending changes, lists, stored nulls) is read as before.
      std::optional<store::LazyGraphStore::PropScan> scan;
      if (columns_scanned) scan = g.node_prop_scan(c.prop);
      for (NodeId n = 0; n < stored_nodes; ++n) {
        rt.budget().poll();
        if (c.small[n] != FarColumn::kUnread) continue;
        if (scan) {
          std::uint64_t word = 0;
          const std::uint8_t st = scan->raw(n, word);
          if (st == store::StoredColumns::kInt) {
            const auto i = static_cast<std::int64_t>(word);
            if (i >= FarColumn::kLeast && i <= INT32_MAX) {
              c.small[n] = static_cast<std::int32_t>(i);
            } else {
              c.wide[n] = i;
              c.small[n] = FarColumn::kWide;
            }
            continue;
          }
          if (st == store::StoredColumns::kAbsent) {
            c.small[n] = FarColumn::kNull;
            continue;
          }
          if (st != store::StoredColumns::kOther) {
            c.small[n] = FarColumn::kOther;
            continue;
          }
        }
        auto v = g.try_node_prop(n, c.prop);
        if (v) c.small[n] = code_of(c, n, *v);
      }
      c.tiny.resize(stored_nodes);
      for (NodeId n = 0; n < stored_nodes; ++n) {
        const std::int32_t code = c.small[n];
        const bool fits = code >= FarColumn::kLeast && code > INT8_MIN && code <= INT8_MAX;
        c.tiny[n] = fits ? static_cast<std::int8_t>(code) : FarColumn::kEscape;
      }
    }
    std::int32_t& code = c.small[w];
    if (code == FarColumn::kUnread) code = code_of(c, w, g.node_prop(w, c.prop));
    return code;
  };
  // A key read from a far-end column when both read the same property (a.age beside b.age):
  // its values are then read once, in node order.
  FarColumn* key_column = nullptr;
  const std::size_t far_columns = columns.size();  // those read per edge
  if (single != nullptr) {
    for (FarColumn& c : columns) {
      if (c.prop == single->attr) key_column = &c;
    }
    // Every node a is met once: past the first few its key comes from a column filled in node
    // order too, rather than from a value built per node.
    if (key_column == nullptr && columns_scanned) {
      columns.push_back(FarColumn{single->attr, {}, {}, 0, false, {}, {}});
      key_column = &columns.back();
    }
  }
  // The store's columns of the values read per edge, made now if not yet: the walk reads every
  // far end of the label, which the fill above would soon pay for anyway, and later queries find
  // them made. A key read alone (a.id) keeps its own column: its values are seldom small.
  if (columns_scanned && !rt.on(util::Switch::DisableEdgeAggregateBytes)) {
    for (FarColumn& c : std::span(columns).first(far_columns)) {
      // The bytes outlive the scan: the column's buffers stay put while the store is unchanged.
      if (std::optional<store::LazyGraphStore::PropScan> scan = g.node_prop_scan(c.prop)) c.bytes = scan->states();
    }
    for (FarColumn& c : near_columns) {
      if (std::optional<store::LazyGraphStore::PropScan> scan = g.node_prop_scan(c.prop)) c.bytes = scan->states();
    }
  }
  // The group of a single key that is a small non-negative integer k (below dense_cap).
  auto group_of_small = [&](std::size_t k, NodeId m, NodeId first_b, bool& is_new) {
    if (k >= by_small.size()) by_small.resize(std::min(dense_cap, std::max(k + 1, by_small.size() * 2)), kNoGroup);
    if (by_small[k] == kNoGroup) {
      is_new = true;
      by_small[k] = open_group(m, first_b);
    }
    return by_small[k];
  };
  // The group of a single key's value, once read.
  auto group_of_value = [&](NodeId m, NodeId first_b, std::optional<Value> v, bool& is_new) -> std::uint32_t {
    if (!v || v->is_null()) {
      if (!null_group) {
        is_new = true;
        null_group = open_group(m, first_b);
      }
      return *null_group;
    }
    if (v->kind() == ValueKind::Int && v->as_int() >= 0 && static_cast<std::uint64_t>(v->as_int()) < dense_cap) {
      return group_of_small(static_cast<std::size_t>(v->as_int()), m, first_b, is_new);
    }
    if (v->kind() == ValueKind::Int) {
      auto [it, added] = by_int.try_emplace(v->as_int(), 0);
      if (added) {
        is_new = true;
        it->second = open_group(m, first_b);
      }
      return it->second;
    }
    key_scratch[0] = std::move(*v);
    return group_of_scratch(m, first_b, is_new);
  };
  // A single key's stored texts by string id: a text's group is found by its value once, then
  // by its id (equal texts under two ids meet through their values).
  std::optional<store::LazyGraphStore::PropScan> text_key_scan;
  if (single != nullptr && columns_scanned) text_key_scan = g.node_prop_scan(single->attr);
  std::vector<std::uint32_t> group_of_text_id;
  // The group of node m where its single key is a stored text, else kNoGroup.
  // Node m's entry of the key's column, read from its arrays held here; raw() only for an entry
  // they do not hold. A walk asks it once or twice per node: the arrays stay in registers rather
  // than being found again through the scan at each ask.
  const std::span<const std::uint8_t> key_states =
      text_key_scan ? text_key_scan->states() : std::span<const std::uint8_t>();
  const std::span<const std::uint64_t> key_words =
      text_key_scan ? text_key_scan->words() : std::span<const std::uint64_t>();
  auto key_entry = [&](NodeId m, std::uint64_t& word) -> std::uint8_t {
    if (m < key_states.size() && m < key_words.size()) {
      const std::uint8_t st = key_states[m];
      if (st >= store::StoredColumns::kSmallInt) {
        word = st - store::StoredColumns::kSmallInt;
        return store::StoredColumns::kInt;
      }
      if (st != store::StoredColumns::kUnread) {
        word = key_words[m];
        return st;
      }
    }
    return text_key_scan->raw(m, word);
  };
  auto group_of_text = [&](NodeId m, NodeId first_b, bool& is_new) -> std::uint32_t {
    std::uint64_t word = 0;
    if (!text_key_scan || key_entry(m, word) != store::StoredColumns::kString ||
        word >= std::size_t{stored_nodes} * 4 + 4096) {
      return kNoGroup;
    }
    if (word < group_of_text_id.size() && group_of_text_id[word] != kNoGroup) return group_of_text_id[word];
    const std::uint32_t gi = group_of_value(m, first_b, g.node_prop(m, single->attr), is_new);
    if (word >= group_of_text_id.size()) group_of_text_id.resize(std::max(word + 1, group_of_text_id.size() * 2), kNoGroup);
    group_of_text_id[word] = gi;
    return gi;
  };
  // Keyed on the node a itself: each node its own group, found by its id.
  const auto* key_var = keys.size() == 1 ? keys[0]->get_if<Expr::Var>() : nullptr;
  const bool node_key = key_var != nullptr && key_var->name == a;
  auto group_of = [&](NodeId m, NodeId first_b, bool& is_new) -> std::uint32_t {
    is_new = false;
    if (keys.empty()) {
      is_new = groups.empty();
      return is_new ? open_group(m, first_b) : 0;
    }
    if (node_key && m < dense_cap) return group_of_small(m, m, first_b, is_new);
    if (single != nullptr) {
      if (key_column != nullptr && m < key_column->bytes.size() && byte_is_int(key_column->bytes[m])) {
        return group_of_small(static_cast<std::size_t>(byte_int(key_column->bytes[m])), m, first_b, is_new);
      }
      if (const std::uint32_t gi = group_of_text(m, first_b, is_new); gi != kNoGroup) return gi;
      std::optional<Value> v;
      const std::int32_t code = key_column != nullptr ? far_code(*key_column, m) : FarColumn::kOther;
      if (code >= FarColumn::kLeast) {
        v = Value(static_cast<std::int64_t>(code));
      } else if (code != FarColumn::kNull) {
        v = g.node_prop(m, single->attr);
      }
      return group_of_value(m, first_b, std::move(v), is_new);
    } else {
      row.set(*a_slot, Binding::node(m));
      for (std::size_t i = 0; i < keys.size(); ++i) {
        ExprResult v = rt.run_expr(row, *keys[i]);
        key_scratch[i] = v ? std::move(*v) : Value();
      }
    }
    return group_of_scratch(m, first_b, is_new);
  };
  // w's code in c: from the store's byte, the filled column's byte or word, or read on first need.
  auto code_at = [&](FarColumn& c, NodeId w) -> std::int32_t {
    if (w < c.bytes.size() && byte_is_int(c.bytes[w])) return byte_int(c.bytes[w]);
    if (w < c.tiny.size() && c.tiny[w] != FarColumn::kEscape) return c.tiny[w];
    const std::int32_t code = w < c.small.size() ? c.small[w] : FarColumn::kUnread;
    return code == FarColumn::kUnread ? far_code(c, w) : code;
  };
  // Folds the far ends' values into one aggregate: integers in place summed locally (at most
  // 2^32 of them fit in 64 bits), the rest one by one. False for a value the road does not take.
  auto fold_far = [&](Acc& acc, AggKind kind, FarColumn& c, std::span<const NodeId> far) {
    // Mostly every far end's byte holds a small integer: one pass without branches sums them,
    // keeps the least and greatest (a small integer's byte orders as the integer does) and notes
    // whether any was not one, which only then sends the node's ends through the pass below.
    if (!c.bytes.empty() && kind != AggKind::CountStar && !far.empty()) {
      const std::uint8_t* bytes = c.bytes.data();
      const std::size_t nbytes = c.bytes.size();
      std::uint64_t raw = 0;
      std::uint8_t least = 0xFF;
      std::uint8_t most = 0;
      for (NodeId w : far) {
        const std::uint8_t b = w < nbytes ? bytes[w] : std::uint8_t{0};
        raw += b;
        least = std::min(least, b);
        most = std::max(most, b);
      }
      if (byte_is_int(least)) {
        if (kind == AggKind::Min || kind == AggKind::Max) {
          take_int(acc, kind, byte_int(kind == AggKind::Min ? least : most), 1);
          return true;
        }
        const auto n = static_cast<std::int64_t>(far.size());
        const auto sum = static_cast<std::int64_t>(raw) - n * store::StoredColumns::kSmallInt;
        acc.count += n;
        if (kind != AggKind::Count) acc.sum += sum;
        return true;
      }
    }
    std::int64_t n = 0;
    std::int64_t sum = 0;
    std::int64_t lo = INT64_MAX;
    std::int64_t hi = INT64_MIN;
    for (NodeId w : far) {
      const std::int32_t code = code_at(c, w);
      if (code >= FarColumn::kLeast) {
        ++n;
        sum += code;
        lo = std::min<std::int64_t>(lo, code);
        hi = std::max<std::int64_t>(hi, code);
        continue;
      }
      if (code == FarColumn::kNull) continue;
      if (kind == AggKind::Count) {
        ++acc.count;
      } else if (code == FarColumn::kWide) {
        take_int(acc, kind, c.wide.at(w), 1);
      } else {
        return false;
      }
    }
    if (n == 0) return true;
    switch (kind) {
      case AggKind::Count: acc.count += n; break;
      case AggKind::Sum:
      case AggKind::Avg:
        acc.sum += sum;
        acc.count += n;
        break;
      case AggKind::Min: take_int(acc, kind, lo, 1); break;
      case AggKind::Max: take_int(acc, kind, hi, 1); break;
      case AggKind::CountStar: break;
    }
    return true;
  };

  // Takes node m's value in c n times, as take() takes the value itself.
  auto take_near = [&](Acc& acc, AggKind kind, FarColumn& c, NodeId m, std::int64_t n) {
    const std::int32_t code = code_at(c, m);
    if (code >= FarColumn::kLeast) {
      take_int(acc, kind, code, n);
      return true;
    }
    if (code == FarColumn::kNull) return true;
    if (kind == AggKind::Count) {
      acc.count += n;
      return true;
    }
    if (code != FarColumn::kWide) return false;
    take_int(acc, kind, c.wide.at(m), n);
    return true;
  };

  // Per COUNT(DISTINCT ...): the values each group has taken. Counting them needs no order of
  // the rows, so the ordered walk below folds them as this one does.
  // With no keys, one group takes every row: a far end met before has had its value taken, and
  // a bitmap of the far ends met (per COUNT(DISTINCT ...) of a far end) spares the lookup of its
  // value among the group's, a far end being met about as often as its edges.
  // Where the store knows every stored node to hold an integer of its own, a far end met for the
  // first time brings a value the group has not taken (an integer equals no other kind): it is
  // counted and never looked up. A far end past the stored nodes, whose value might be any
  // stored node's, sends the query to the row stream.
  // Keyed, the same holds per group: a far end new to the group brings a value new to it, and
  // a bitmap of far ends per group (while they fit in kBitPoolWords) takes the place of the
  // lookup of every row's value among the group's.
  const bool one_group = keys.empty() && !rt.on(util::Switch::DisableEdgeAggregateDistinctNodes);
  const bool group_bits = !keys.empty() && !rt.on(util::Switch::DisableEdgeAggregateDistinctBits);
  std::vector<std::vector<std::uint64_t>> met(width);
  std::vector<std::uint32_t> own_ints(width, 0);  // per aggregate: the stored nodes, where each holds its own integer
  if (one_group || group_bits) {
    for (std::size_t j = 0; j < width; ++j) {
      if (!aggs[j].distinct || aggs[j].element || aggs[j].end != End::B || !columns_scanned ||
          !g.stored_node_ints_distinct(aggs[j].prop)) {
        continue;
      }
      if (std::optional<store::LazyGraphStore::PropScan> scan = g.node_prop_scan(aggs[j].prop)) own_ints[j] = scan->stored();
    }
  }
  std::vector<DistinctNodeValues> distinct;
  std::vector<std::uint32_t> distinct_of(width, 0);
  // Per COUNT(DISTINCT b) of the far node itself: the far ends each group has met, where no
  // bitmap holds them.
  std::vector<DistinctCells> far_nodes(width);
  // group_bits: per aggregate, per group the start of its bitmap in bit_pool plus one (0: none
  // yet; kNoBits: the pool was full, its values are looked up).
  constexpr std::size_t kBitPoolWords = std::size_t{1} << 22;  // 32 MiB
  constexpr std::uint32_t kNoBits = UINT32_MAX;
  std::vector<std::vector<std::uint32_t>> bits_at(width);
  std::vector<std::uint64_t> bit_pool;
  auto reset_distinct = [&] {
    for (std::vector<std::uint64_t>& bits : met) bits.clear();
    for (std::vector<std::uint32_t>& at : bits_at) at.clear();
    bit_pool.clear();
    distinct.clear();
    distinct.reserve(width);
    for (DistinctCells& cells : far_nodes) cells = DistinctCells();
    for (std::size_t j = 0; j < width; ++j) {
      if (!aggs[j].distinct || aggs[j].element) continue;
      distinct_of[j] = static_cast<std::uint32_t>(distinct.size());
      distinct.emplace_back(g, aggs[j].prop, columns_scanned);
    }
  };
  reset_distinct();
  // Folds a node's rows, with far ends `far`, into the COUNT(DISTINCT a) or COUNT(DISTINCT b) j
  // of group gi. The walk meets each a once, with all of its rows: a new a to its group. A far
  // end is a node of its own, which only needs to be new to the group: one group marks the far
  // ends it met in a bitmap, keyed groups in a bitmap each from the pool while it lasts, else
  // as cells.
  // The bits of group gi for aggregate j, `words` long, taken from the pool on first need; null
  // once the pool is spent.
  auto pooled_bits = [&](std::size_t j, std::uint32_t gi, std::size_t words) -> std::uint64_t* {
    std::vector<std::uint32_t>& at = bits_at[j];
    if (gi >= at.size()) at.resize(std::max<std::size_t>(std::size_t{gi} + 1, at.size() * 2), 0);
    if (at[gi] == 0) {
      if (bit_pool.size() + words <= kBitPoolWords) {
        at[gi] = static_cast<std::uint32_t>(bit_pool.size() + 1);
        bit_pool.resize(bit_pool.size() + words, 0);
      } else {
        at[gi] = kNoBits;
      }
    }
    return at[gi] != kNoBits ? bit_pool.data() + (at[gi] - 1) : nullptr;
  };
  // Marks each far end in `bits`, counting those not marked yet; one at or past `limit` (the
  // bits' end) leaves the query to the rows.
  auto mark_far = [&](std::int64_t& count, std::uint64_t* bits, std::size_t limit, std::span<const NodeId> far) {
    std::int64_t added = 0;
    for (NodeId w : far) {
      if (w >= limit) {
        declined = true;
        return;
      }
      const std::uint64_t bit = std::uint64_t{1} << (w % 64);
      std::uint64_t& word = bits[w / 64];
      added += (word & bit) == 0 ? 1 : 0;
      word |= bit;
    }
    count += added;
  };
  auto fold_distinct_nodes = [&](std::int64_t& count, std::size_t j, std::uint32_t gi, std::span<const NodeId> far) {
    if (aggs[j].end == End::A) {
      if (!far.empty()) ++count;
      return;
    }
    std::uint64_t* bits = nullptr;
    const std::size_t words = std::size_t{stored_nodes} / 64 + 1;
    if (one_group) {
      std::vector<std::uint64_t>& met_j = met[j];
      if (met_j.empty()) met_j.resize(words, 0);
      bits = met_j.data();
    } else if (group_bits) {
      bits = pooled_bits(j, gi, words);
    }
    if (bits == nullptr) {
      for (NodeId w : far) count += far_nodes[j].insert(gi, KeyCell{w, CellKind::Node}) ? 1 : 0;
      return;
    }
    // The walk runs over the stored graph, whose far ends all lie below stored_nodes; one past
    // them leaves the query to the rows rather than to a bitmap that would be too short.
    mark_far(count, bits, words * 64, far);
  };
  // Folds node m's rows into the COUNT(DISTINCT ...) j of group gi: m's one value (all of its
  // rows carry it), or each far end's.
  auto fold_distinct = [&](std::int64_t& count, std::size_t j, std::uint32_t gi, NodeId m, std::span<const NodeId> far) {
    if (aggs[j].element) {
      fold_distinct_nodes(count, j, gi, far);
      return;
    }
    DistinctNodeValues& d = distinct[distinct_of[j]];
    if (aggs[j].end == End::A) {
      if (!far.empty() && d.take(gi, m)) ++count;
      return;
    }
    if (one_group) {
      std::vector<std::uint64_t>& bits = met[j];
      for (NodeId w : far) {
        if (std::size_t{w} / 64 >= bits.size()) {
          bits.resize(std::max<std::size_t>({std::size_t{w} / 64 + 1, bits.size() * 2, std::size_t{stored_nodes} / 64 + 1}), 0);
        }
        const std::uint64_t bit = std::uint64_t{1} << (w % 64);
        if ((bits[w / 64] & bit) != 0) continue;
        bits[w / 64] |= bit;
        if (own_ints[j] == 0) {
          if (d.take(gi, w)) ++count;
        } else if (w < own_ints[j]) {
          ++count;
        } else {
          declined = true;
        }
      }
      return;
    }
    if (own_ints[j] != 0) {
      if (std::uint64_t* bits = pooled_bits(j, gi, std::size_t{own_ints[j]} / 64 + 1)) {
        mark_far(count, bits, own_ints[j], far);
        return;
      }
    }
    count += static_cast<std::int64_t>(d.take_all(gi, far));
  };

  // Counts alone under a single key: the key is read from the store's column as each node a is
  // met, and a key that is a small non-negative integer (an id) counts in a table indexed by it,
  // so that neither a column of the query's own nor a group per key is made. Groups open only
  // after the walk, for the keys that a LIMIT under an order led by the count can still keep;
  // every other key goes through the groups as before.
  const bool sorted = !specs.empty();
  struct KeyCount {
    std::uint32_t rows = 0;  // 0: no row has this key
    NodeId rep = 0;
  };
  std::vector<KeyCount> by_key;
  std::vector<NodeId> key_first_b;  // b-major rows: per key, the node b of the group's first row
  std::optional<store::LazyGraphStore::PropScan> key_scan;
  // Every group's rows fit in the table's 32 bits while the rows are at most twice the edges.
  if (counts_only && single != nullptr && columns_scanned && g.edge_count() < (std::uint64_t{1} << 31) &&
      !rt.on(util::Switch::DisableEdgeAggregateKeyCounts)) {
    key_scan = g.node_prop_scan(single->attr);
  }
  // The key of node m as an index of the table, or kOddKey with its value in `v`.
  constexpr std::size_t kOddKey = SIZE_MAX;
  auto dense_key = [&](NodeId m, std::optional<Value>& v) -> std::size_t {
    std::uint64_t word = 0;
    const std::uint8_t st = text_key_scan ? key_entry(m, word) : key_scan->raw(m, word);
    if (st == store::StoredColumns::kInt) {
      if (word < dense_cap) return static_cast<std::size_t>(word);
      v = Value(static_cast<std::int64_t>(word));
    } else if (st != store::StoredColumns::kAbsent) {
      v = g.node_prop(m, single->attr);
      if (v && v->kind() == ValueKind::Int && v->as_int() >= 0 && static_cast<std::uint64_t>(v->as_int()) < dense_cap) {
        return static_cast<std::size_t>(v->as_int());
      }
    }
    return kOddKey;
  };
  auto count_odd = [&](NodeId m, NodeId first_b, std::optional<Value> v, std::int64_t n) {
    bool is_new = false;
    const std::uint32_t gi = group_of_value(m, first_b, std::move(v), is_new);
    add_rows(gi, is_new, m, first_b, n);
  };
  // Node m's n rows, the least far end among them first_b (b-major rows).
  auto count_rows_by_key = [&](NodeId m, NodeId first_b, std::uint32_t n) {
    bool is_new = false;
    if (const std::uint32_t gi = group_of_text(m, first_b, is_new); gi != kNoGroup) {
      add_rows(gi, is_new, m, first_b, static_cast<std::int64_t>(n));
      return;
    }
    std::optional<Value> v;
    const std::size_t k = dense_key(m, v);
    if (k == kOddKey) {
      count_odd(m, first_b, std::move(v), static_cast<std::int64_t>(n));
      return;
    }
    if (k >= by_key.size()) {
      const std::size_t size = std::min(dense_cap, std::max(k + 1, by_key.size() * 2));
      by_key.resize(size);
      if (*major == End::B) key_first_b.resize(size);
    }
    KeyCount& kc = by_key[k];
    if (kc.rows == 0) {
      kc.rep = m;
      if (*major == End::B) key_first_b[k] = first_b;
    } else if (*major == End::B && first_b < key_first_b[k]) {
      key_first_b[k] = first_b;
      kc.rep = m;
    }
    kc.rows += n;
  };
  // The walks that only count: rows led by b need each node's least far end, which a walk with
  // the far ends ascending (its table sorted once for the connection) gives first, not read whole.
  const bool b_led_counts = *major == End::B;
  auto walk_counting = [&](absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each) {
    return b_led_counts ? rt.walk_first_nodes_ascending(pattern, each) : rt.walk_first_nodes(pattern, each);
  };
  auto count_by_key = [&](NodeId m, std::span<const NodeId> far) {
    const NodeId first_b = b_led_counts ? far.front() : 0;
    count_rows_by_key(m, first_b, static_cast<std::uint32_t>(far.size()));
  };
  // Counts under tests of the edge's own columns (a WHERE on k.since): each of the label's edges
  // is tested from its columns as the walk in the label's order meets it, and its first node's
  // rows counted; the nodes then take their keys in node order, as the walk of a gives them.
  // This spares the bitmap of the passing edges made over the whole label and the walk by node
  // that reads it. False, with nothing counted, where the tests are not of that kind.
  auto count_tested_by_edges = [&]() -> bool {
    if (rt.on(util::Switch::DisableEdgeAggregateTestedEdges)) return false;
    std::vector<const PathPattern*> elems;
    if (!chain_elements(pattern, elems)) return false;
    const std::optional<planner::OneEdge> shape = planner::one_edge(elems);
    if (!shape || shape->edge == nullptr || !planner::label_with_tests(shape->edge)) return false;
    const std::optional<ColumnTests> tests =
        ColumnTests::of(g, *shape->edge, true, Runtime::value_type(Value(std::int64_t{0})), Runtime::value_type(Value(0.0)),
                        Runtime::value_type(Value(std::string())));
    if (!tests) return false;
    const bool b_led = *major == End::B;
    std::vector<std::uint32_t> node_rows;
    util::reserve_huge(node_rows, std::size_t{stored_nodes} + 1);
    node_rows.resize(std::size_t{stored_nodes} + 1, 0);
    std::vector<NodeId> least_far(b_led ? node_rows.size() : 0, UINT32_MAX);
    // The label's edges mostly come in id order: the row count of the first node some edges
    // ahead is asked of the cache now, as the walk cannot wait for each at random.
    const std::span<const NodeId> firsts = shape->forward ? g.stored_sources() : g.stored_targets();
    constexpr EdgeId kAhead = 24;
    const bool walked = each_label_edge(rt, pattern, [&](EdgeId e, NodeId m, NodeId w) {
      if (std::size_t{e} + kAhead < firsts.size()) {
        const NodeId ahead = firsts[e + kAhead];
        if (ahead < node_rows.size()) __builtin_prefetch(node_rows.data() + ahead, 1);
      }
      if (m >= node_rows.size()) {
        node_rows.resize(std::max<std::size_t>(std::size_t{m} + 1, node_rows.size() * 2), 0);
        if (b_led) least_far.resize(node_rows.size(), UINT32_MAX);
      }
      ++node_rows[m];
      if (b_led) least_far[m] = std::min(least_far[m], w);
    }, &*tests);
    if (!walked) return false;
    for (std::size_t m = 0; m < node_rows.size(); ++m) {
      if (node_rows[m] == 0) continue;
      if ((m & 4095) == 0) rt.budget().poll();
      count_rows_by_key(static_cast<NodeId>(m), b_led ? least_far[m] : 0, node_rows[m]);
    }
    return true;
  };
  if (key_scan) {
    // The count a LIMIT keeps at least, when the order is led by the count: the limit-th best,
    // from a heap of the `limit` best offered so far.
    bool bounded = false;
    bool desc = false;
    if (sorted && limit != 0 && limit <= 4096 && !rt.on(util::Switch::DisableEdgeAggregateTopHeap)) {
      const auto* c = specs.front().key.get_if<SortKey::Column>();
      bounded = c != nullptr && c->col < items.size() && item_agg[c->col];
      desc = specs.front().dir == syntax::SortDir::Desc;
    }
    std::vector<std::int64_t> best;
    auto worse_on_top = [desc](std::int64_t x, std::int64_t y) { return desc ? x > y : x < y; };
    // False for a count strictly worse than the limit-th best so far, which no LIMIT keeps.
    auto offer = [&](std::int64_t r) {
      if (best.size() < limit) {
        best.push_back(r);
        std::push_heap(best.begin(), best.end(), worse_on_top);
        return true;
      }
      if (desc ? r < best.front() : r > best.front()) return false;
      if (r != best.front()) {
        std::pop_heap(best.begin(), best.end(), worse_on_top);
        best.back() = r;
        std::push_heap(best.begin(), best.end(), worse_on_top);
      }
      return true;
    };
    struct Kept {
      NodeId rep;
      NodeId first_b;
      std::int64_t rows;
    };
    std::vector<Kept> kept;  // groups of one node each that the bound kept when met
    // Where the store knows every stored node's key to be an integer of its own, a group is a
    // node and the walk reads no key: only the groups the bound keeps are read for their rows.
    // Else, as ids are mostly unique, a walk that finds no key twice knows each group's count
    // as its node is met and fills no table. Either way the bound is kept as the walk goes; a
    // key met twice, or an added node (whose key might be any node's), sends the walk through
    // the table, and a repeat among the first stored nodes' keys sends it there at once.
    enum class KeyRoad : std::uint8_t { Distinct, Seen, Table };
    KeyRoad road = KeyRoad::Table;
    if (bounded && !rt.on(util::Switch::DisableEdgeAggregateUniqueKeys)) {
      if (g.stored_node_ints_distinct(single->attr)) {
        road = KeyRoad::Distinct;
      } else {
        std::vector<std::uint64_t> sample;
        for (NodeId n = 0; n < std::min<std::uint32_t>(g.node_count(), 256); ++n) {
          std::uint64_t word = 0;
          if (key_scan->raw(n, word) == store::StoredColumns::kInt) sample.push_back(word);
        }
        std::sort(sample.begin(), sample.end());
        if (std::adjacent_find(sample.begin(), sample.end()) == sample.end()) road = KeyRoad::Seen;
      }
    }
    bool repeated = false;
    if (road == KeyRoad::Distinct) {
      const std::uint32_t stored = key_scan->stored();
      best.reserve(limit);
      if (!walk_counting([&](NodeId m, std::span<const NodeId> far) {
            if (repeated) return;
            if (m >= stored) {
              repeated = true;
              return;
            }
            const auto n = static_cast<std::int64_t>(far.size());
            // Most nodes fall short of a full heap's worst at once.
            if (best.size() == limit && (desc ? n < best.front() : n > best.front())) return;
            const NodeId first_b = b_led_counts ? far.front() : 0;
            if (offer(n)) kept.push_back(Kept{m, first_b, n});
          })) {
        return std::nullopt;
      }
    } else if (road == KeyRoad::Seen) {
      std::vector<bool> seen;
      struct Odd {
        NodeId m;
        NodeId first_b;
        std::int64_t rows;
        std::optional<Value> v;
      };
      std::vector<Odd> odd;  // counted into groups after the walk, in the walk's order
      best.reserve(limit);
      if (!walk_counting([&](NodeId m, std::span<const NodeId> far) {
            if (repeated) return;
            const NodeId first_b = b_led_counts ? far.front() : 0;
            std::optional<Value> v;
            const std::size_t k = dense_key(m, v);
            const auto n = static_cast<std::int64_t>(far.size());
            if (k == kOddKey) {
              odd.push_back(Odd{m, first_b, n, std::move(v)});
              return;
            }
            if (k >= seen.size()) seen.resize(std::min(dense_cap, std::max(k + 1, seen.size() * 2)));
            if (seen[k]) {
              repeated = true;
              return;
            }
            seen[k] = true;
            if (offer(n)) kept.push_back(Kept{m, first_b, n});
          })) {
        return std::nullopt;
      }
      if (!repeated) {
        for (Odd& o : odd) count_odd(o.m, o.first_b, std::move(o.v), o.rows);
        for (std::int64_t r : rows_of) offer(r);
      }
    }
    if (repeated) {
      kept.clear();
      best.clear();
    }
    if (road == KeyRoad::Table || repeated) {
      if (!count_tested_by_edges() && !walk_counting(count_by_key)) return std::nullopt;
      if (bounded) {
        best.reserve(limit);
        for (const KeyCount& kc : by_key) {
          if (kc.rows != 0) offer(kc.rows);
        }
        for (std::int64_t r : rows_of) offer(r);
      }
      for (std::size_t k = 0; k < by_key.size(); ++k) {
        if (by_key[k].rows != 0) kept.push_back(Kept{by_key[k].rep, *major == End::B ? key_first_b[k] : 0, by_key[k].rows});
      }
    }
    const std::optional<std::int64_t> bound = bounded && best.size() == limit ? std::optional(best.front()) : std::nullopt;
    for (const Kept& k : kept) {
      if (bound && (desc ? k.rows < *bound : k.rows > *bound)) continue;
      open_group(k.rep, k.first_b);
      rows_of.back() = k.rows;
    }
  }
  auto per_node = [&](NodeId m, std::span<const NodeId> far) {
    if (declined) return;
    const NodeId first_b = *major == End::B ? *std::min_element(far.begin(), far.end()) : 0;
    bool is_new;
    const std::uint32_t gi = group_of(m, first_b, is_new);
    const auto n = static_cast<std::int64_t>(far.size());
    add_rows(gi, is_new, m, first_b, n);
    if (counts_only) return;
    Acc* acc = accs.data() + std::size_t{gi} * width;
    for (std::size_t j = 0; j < width; ++j) {
      const AggSpec& s = aggs[j];
      if (s.kind == AggKind::CountStar) {
        continue;
      } else if (s.distinct) {
        fold_distinct(acc[j].count, j, gi, m, far);
      } else if (s.end == End::A) {
        if (!take_near(acc[j], s.kind, near_columns[s.column], m, n)) declined = true;
      } else {
        if (!fold_far(acc[j], s.kind, columns[s.column], far)) declined = true;
      }
    }
  };
  // The same over the whole stored table at once, where every aggregate but COUNT(*) counts or
  // sums far ends' small integers from the store's bytes. A node's far ends vary in number, and
  // a loop per node mispredicts its end about once per node, which on a graph of few edges per
  // node costs more than the edges: the bytes are summed instead in one flat pass per block of
  // edges, each a running sum, and a node's sum is the difference of the running sums at its two
  // ends. A block holding any byte that is not a small integer sends the nodes that touch it
  // through per_node, as do keys other than small integers (through group_of).
  std::vector<std::uint32_t> summed;  // the columns read per edge, in the order of first use
  bool blocks = *major == End::A && !counts_only &&
                (keys.empty() || (key_column != nullptr && !key_column->bytes.empty())) &&
                !rt.on(util::Switch::DisableEdgeAggregateBlockSums);
  for (const AggSpec& s : aggs) {
    if (!blocks || s.kind == AggKind::CountStar) continue;
    if (s.end != End::B || s.distinct || columns[s.column].bytes.empty() ||
        (s.kind != AggKind::Count && s.kind != AggKind::Sum && s.kind != AggKind::Avg)) {
      blocks = false;
    } else if (std::find(summed.begin(), summed.end(), s.column) == summed.end()) {
      summed.push_back(s.column);
    }
  }
  auto by_blocks = [&](const store::LazyGraphStore::AdjacencyTable& t) {
    constexpr std::uint32_t kBlock = 2048;
    const std::size_t nodes = t.offsets.size() - 1;
    const std::uint32_t total = t.offsets[nodes];
    // Per summed column: the running sums at the block's edges, the block's first entry that of
    // the edges before it; and the running sum at the end of the last node taken.
    std::vector<std::uint64_t> running(summed.size() * (std::size_t{kBlock} + 1));
    std::vector<std::uint64_t> carried(summed.size(), 0);
    std::vector<std::uint64_t> at_node_end(summed.size(), 0);
    std::uint32_t unclean_end = 0;  // edges below it may lie in a block with a byte not an integer
    // Per key byte: its group, rows and sums (one key byte is one group), folded into the
    // group's accumulators at the end. The key of no keys is one byte too.
    const std::uint8_t* key_bytes = keys.empty() ? nullptr : key_column->bytes.data();
    const std::size_t key_count = keys.empty() ? 0 : key_column->bytes.size();
    std::array<std::uint32_t, 256> group_at;
    group_at.fill(kNoGroup);
    // TORVEL_DISABLE_EDGE_AGGREGATE_NODE_FOLD steps every node in the pass.
    const bool fold_ready = !rt.on(util::Switch::DisableEdgeAggregateNodeFold);
    // TORVEL_DISABLE_EDGE_AGGREGATE_PACKED_FOLD keeps a node's edges apart from its sum. The fold
    // runs where one column is summed, and only then packs.
    const bool packed = fold_ready && summed.size() == 1 && total < kPackedEdges &&
                        !rt.on(util::Switch::DisableEdgeAggregatePackedFold);
    std::array<std::uint64_t, 256> rows_at{};
    std::vector<std::uint64_t> sums_at(summed.size() * 256, 0);
    // A column whose every byte is a small integer needs no test of each far end's byte: one
    // pass over the column, far shorter than the edges, spares one per edge.
    std::vector<bool> all_small(summed.size());
    for (std::size_t ci = 0; ci < summed.size(); ++ci) {
      // The least byte, which the compiler takes 16 or 32 bytes a step (a test per byte it did not).
      std::uint8_t least = 0xFF;
      for (const std::uint8_t b : columns[summed[ci]].bytes) least = std::min(least, b);
      all_small[ci] = byte_is_int(least);
    }
    std::size_t m = 0;
    // The nodes whose edges end in the block [b0, end), given how many columns are summed;
    // false once a node sent through per_node declines.
    auto take_nodes = [&](auto count, std::uint32_t b0, std::uint32_t end) {
      // Copies the compiler may keep in registers (nothing called here writes them), the first
      // column's running sum among them: it alone is read where one column is summed.
      const std::size_t cs = count;
      const std::uint32_t* const off = t.offsets.data();
      const std::uint64_t* const run = running.data();
      std::uint64_t* const sums = sums_at.data();
      std::uint64_t* const ends = at_node_end.data();
      const std::uint8_t* const kb = key_bytes;
      const std::size_t kn = key_count;
      const std::uint32_t unclean = unclean_end;
      std::uint64_t last = ends[0];
      std::size_t i = m;
      bool taken = true;
      for (; i < nodes && off[i + 1] <= end; ++i) {
        if constexpr (std::is_same_v<decltype(count), std::integral_constant<std::size_t, 1>>) {
          if (fold_ready) {
            const auto fold = kb != nullptr ? (packed ? fold_ready_nodes<true, true> : fold_ready_nodes<true, false>)
                                            : (packed ? fold_ready_nodes<false, true> : fold_ready_nodes<false, false>);
            const FoldedNodes folded =
                fold(off, i, nodes, end, b0, unclean, kb, kn, group_at.data(), run, last, rows_at.data(), sums);
            i = folded.next;
            last = folded.last;
            if (!(i < nodes && off[i + 1] <= end)) break;
          }
        }
        const std::uint32_t lo = off[i];
        const std::uint32_t hi = off[i + 1];
        if (lo == hi) continue;
        std::uint8_t k = store::StoredColumns::kSmallInt;
        if (kb != nullptr) k = i < kn ? kb[i] : std::uint8_t{0};
        const std::size_t at = hi - b0;
        if (unclean > lo || !byte_is_int(k)) {
          last = run[at];
          for (std::size_t ci = 1; ci < cs; ++ci) ends[ci] = run[ci * (std::size_t{kBlock} + 1) + at];
          per_node(static_cast<NodeId>(i), t.far.subspan(lo, hi - lo));
          if (declined) {
            taken = false;
            break;
          }
          continue;
        }
        if (group_at[k] == kNoGroup) {
          bool is_new;
          group_at[k] = group_of(static_cast<NodeId>(i), 0, is_new);
        }
        rows_at[k] += hi - lo;
        sums[k] += run[at] - last;
        last = run[at];
        for (std::size_t ci = 1; ci < cs; ++ci) {
          const std::uint64_t at_end = run[ci * (std::size_t{kBlock} + 1) + at];
          sums[ci * 256 + k] += at_end - ends[ci];
          ends[ci] = at_end;
        }
      }
      ends[0] = last;
      m = i;
      return taken;
    };
    for (std::uint32_t b0 = t.offsets[0]; b0 < total && !declined; b0 += kBlock) {
      rt.budget().poll();
      const std::uint32_t n = std::min(kBlock, total - b0);
      const NodeId* far = t.far.data() + b0;
      for (std::size_t ci = 0; ci < summed.size(); ++ci) {
        const std::uint8_t* bytes = columns[summed[ci]].bytes.data();
        const std::size_t nbytes = columns[summed[ci]].bytes.size();
        std::uint64_t* run = running.data() + ci * (std::size_t{kBlock} + 1);
        std::uint64_t sum = carried[ci];
        run[0] = sum;
        if (all_small[ci]) {
          // Only a far end past the column can miss.
          bool past = false;
          sum = sum_far_bytes(far, n, t.far.data() + total, bytes, nbytes, sum, run, past, t.far_bound <= nbytes);
          if (past) unclean_end = b0 + n;
        } else {
          std::uint8_t least = 0xFF;
          for (std::uint32_t j = 0; j < n; ++j) {
            const NodeId w = far[j];
            const std::uint8_t b = w < nbytes ? bytes[w] : std::uint8_t{0};
            least = std::min(least, b);
            sum += b;
            run[j + 1] = sum;
          }
          if (!byte_is_int(least)) unclean_end = b0 + n;
        }
        carried[ci] = sum;
      }
      const std::uint32_t end = b0 + n;
      // One summed column is the common case: its loops over columns then unroll.
      const bool taken = summed.size() == 1 ? take_nodes(std::integral_constant<std::size_t, 1>{}, b0, end)
                                            : take_nodes(summed.size(), b0, end);
      if (!taken) return;
    }
    for (std::size_t k = 0; k < 256; ++k) {
      if (group_at[k] == kNoGroup) continue;
      if (packed) {
        rows_at[k] += sums_at[k] >> kCountShift;
        sums_at[k] &= (std::uint64_t{1} << kCountShift) - 1;
      }
      const std::uint32_t gi = group_at[k];
      const auto n = static_cast<std::int64_t>(rows_at[k]);
      rows_of[gi] += n;
      Acc* acc = accs.data() + std::size_t{gi} * width;
      for (std::size_t j = 0; j < width; ++j) {
        const AggSpec& s = aggs[j];
        if (s.kind == AggKind::CountStar) continue;
        acc[j].count += n;
        if (s.kind == AggKind::Count) continue;
        const auto ci = static_cast<std::size_t>(std::find(summed.begin(), summed.end(), s.column) - summed.begin());
        acc[j].sum += static_cast<std::int64_t>(sums_at[ci * 256 + k]) - n * store::StoredColumns::kSmallInt;
      }
    }
  };
  // A far end's float or text in a sum, average, minimum or maximum sends the walk back to
  // fold in the rows' order: where the store's column holds one, the walk starts there.
  bool start_ordered = false;
  if (nodes_only && !key_scan && !rt.on(util::Switch::DisableEdgeAggregateColumns)) {
    for (const AggSpec& s : aggs) {
      if (s.end != End::B || s.kind == AggKind::CountStar || s.kind == AggKind::Count) continue;
      const std::span<const std::uint8_t> bytes = columns[s.column].bytes;
      start_ordered = start_ordered || std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) {
                        return b == store::StoredColumns::kFloat || b == store::StoredColumns::kString;
                      });
    }
  }
  bool walked = true;
  if (start_ordered) {
    declined = true;
  } else {
    walked = key_scan || (blocks ? rt.walk_first_nodes(pattern, per_node, Runtime::WholeTable(by_blocks))
                                 : rt.walk_first_nodes(pattern, per_node));
  }
  // A value other than an integer: the walk starts again and folds every value in the order of
  // the stream's rows, which a float sum and the first of equal values depend on. The join's rows
  // of one first node come in the order of the other node, one after another: the walk of a
  // gives them with a's far ends sorted, and the rows led by b through a counting sort of the
  // walk's rows by their b, which keeps each b's a in the walk's (node) order.
  if (walked && declined && nodes_only) {
    declined = false;
    ordered = true;
    groups.clear();
    rows_of.clear();
    accs.clear();
    by_small.clear();
    by_int.clear();
    null_group.reset();
    by_values = GroupIndex();
    general_groups.clear();
    group_of_text_id.clear();
    key_scratch.assign(keys.size(), Value());
    reset_distinct();
    // One reader a property, shared by the aggregates over it (each takes the value it reads
    // before the next read): MIN and MAX of one text rank its texts once. `fetched` marks the
    // readers of far ends.
    std::vector<TakenReader> readers;
    std::vector<std::uint8_t> fetched;
    std::vector<std::uint32_t> reader_of(width, 0);
    for (std::size_t j = 0; j < width; ++j) {
      if (aggs[j].kind == AggKind::CountStar || aggs[j].element) continue;
      std::size_t r = readers.size();
      for (std::size_t i = 0; i < j; ++i) {
        if (aggs[i].kind != AggKind::CountStar && aggs[i].prop == aggs[j].prop) {
          r = reader_of[i];
          break;
        }
      }
      if (r == readers.size()) {
        readers.emplace_back(g, aggs[j].prop, columns_scanned);
        fetched.push_back(0);
      }
      reader_of[j] = static_cast<std::uint32_t>(r);
      if (aggs[j].end == End::B) fetched[r] = 1;
    }
    // A property only summed or averaged over far ends, whose values lie on a grid where
    // floats add exactly: its sums fold in any order.
    if (!rt.on(util::Switch::DisableEdgeAggregateFloatGrid)) {
      for (std::size_t r = 0; r < readers.size(); ++r) {
        bool sums_only = fetched[r] != 0;
        for (std::size_t j = 0; j < width && sums_only; ++j) {
          if (aggs[j].kind == AggKind::CountStar || reader_of[j] != r) continue;
          sums_only = aggs[j].end == End::B && !aggs[j].distinct &&
                      (aggs[j].kind == AggKind::Sum || aggs[j].kind == AggKind::Avg);
        }
        if (sums_only) readers[r].sum_on_grid(stored_nodes);
      }
    }
    // Rows led by b whose aggregates are COUNT(*)s, COUNT(DISTINCT ...)s and sums or averages of
    // far ends on a grid show no order of their rows: they fold as the rows led by a do, a's far
    // ends in the table's order, and the groups still keep their first rows by b. A far end the
    // grid does not hold (an added node) sends the query to the stream.
    // Every aggregate but COUNT(*) a MIN or MAX of one far-end property: where its values fold in
    // any order (`free`), the walk from b reads each b's value once, in node order, into the
    // group of each of its a's (extremes_from_b below), rows led by either end alike.
    TakenReader::FreeOrder free = TakenReader::FreeOrder::None;
    std::optional<PathPattern> extremes_from_b;
    const bool extremes_only =
        !counts_only && readers.size() == 1 && !rt.on(util::Switch::DisableEdgeAggregateFarEndExtremes) &&
        std::all_of(aggs.begin(), aggs.end(), [](const AggSpec& s) {
          return s.kind == AggKind::CountStar ||
                 (s.end == End::B && !s.distinct && (s.kind == AggKind::Min || s.kind == AggKind::Max));
        });
    if (*major == End::B && extremes_only) {
      free = readers[0].free_order(stored_nodes);
      if (free != TakenReader::FreeOrder::None) extremes_from_b = written_from_far_end(pattern);
      if (!extremes_from_b) free = TakenReader::FreeOrder::None;
    }
    const bool b_led =
        *major == End::B && !extremes_from_b &&
        (counts_only || rt.on(util::Switch::DisableEdgeAggregateGridFromA) ||
         !std::all_of(aggs.begin(), aggs.end(), [&](const AggSpec& s) {
           return s.kind == AggKind::CountStar || s.distinct ||
                  (s.end == End::B && (s.kind == AggKind::Sum || s.kind == AggKind::Avg) &&
                   readers[reader_of[&s - aggs.data()]].on_grid());
         }));
    std::vector<NodeId> sorted_far;
    // b-major: per node a its group, and per node b where its rows start among the rows sorted
    // by b (counted on this walk, placed on a second one).
    std::vector<std::uint32_t> group_of_a;
    std::vector<std::uint32_t> start;
    // b-major: the rows of each b in turn, its a's ascending, are the walk of the edge written
    // from b with each node's far ends sorted once per store; the rows are counted by b for the
    // counting sort only where that walk is not to be had.
    // a-major, where every aggregate but COUNT(*) is a MIN, MAX or COUNT of far ends whose
    // rows' order cannot show: the walk from b too, each b's values read once and in node order
    // rather than at random per row, only the near ends' groups looked up at random. MIN and
    // MAX of one float or text column have a walk from b of their own (extremes_from_b below),
    // which folds into classes of near ends.
    const bool one_free_column =
        readers.size() == 1 &&
        std::all_of(aggs.begin(), aggs.end(), [](const AggSpec& s) { return s.kind != AggKind::Count; }) &&
        readers[0].free_order(stored_nodes) != TakenReader::FreeOrder::None;
    const bool far_first = !one_free_column &&
        *major == End::A && !counts_only && !rt.on(util::Switch::DisableEdgeAggregateFromFarEnd) &&
        std::all_of(aggs.begin(), aggs.end(), [](const AggSpec& s) {
          return s.kind == AggKind::CountStar ||
                 (s.end == End::B && !s.distinct &&
                  (s.kind == AggKind::Min || s.kind == AggKind::Max || s.kind == AggKind::Count));
        }) &&
        std::all_of(readers.begin(), readers.end(), [&](TakenReader& r) { return r.any_order(stored_nodes); });
    const std::optional<PathPattern> from_b =
        (b_led || far_first) && !counts_only ? written_from_far_end(pattern) : std::nullopt;
    // a-major: the walk of a only finds each a's group, and the walk from b folds the extremes,
    // instead of each row reading its b's value at random. Not where a group is a node: the
    // walk from b would then read and write its groups' extremes at random instead, twice over.
    const bool group_a_node = node_key || (single != nullptr && g.stored_node_ints_distinct(single->attr));
    if (*major == End::A && extremes_only && !far_first && !group_a_node) {
      free = readers[0].free_order(stored_nodes);
      if (free != TakenReader::FreeOrder::None) extremes_from_b = written_from_far_end(pattern);
    }
    const auto count_by_b = [&](std::span<const NodeId> far) {
      for (NodeId w : far) {
        if (std::size_t{w} + 2 > start.size()) {
          const std::size_t size = std::max<std::size_t>({std::size_t{w} + 2, start.size() * 2, std::size_t{stored_nodes} + 1});
          start.resize(size, 0);
        }
        ++start[w + 1];
      }
    };
    auto ordered_node = [&](NodeId m, std::span<const NodeId> far) {
      rt.budget().poll();
      if (declined) return;
      const NodeId first_b = *major == End::B ? *std::min_element(far.begin(), far.end()) : 0;
      bool is_new;
      const std::uint32_t gi = group_of(m, first_b, is_new);
      const auto n = static_cast<std::int64_t>(far.size());
      add_rows(gi, is_new, m, first_b, n);
      for (std::size_t j = 0; j < width; ++j) {
        if (aggs[j].distinct) fold_distinct(ords[std::size_t{gi} * width + j].count, j, gi, m, far);
      }
      if (b_led || extremes_from_b || from_b) {
        if (counts_only) return;
        if (m >= group_of_a.size()) {
          group_of_a.resize(std::max<std::size_t>({std::size_t{m} + 1, group_of_a.size() * 2, stored_nodes}));
        }
        group_of_a[m] = gi;
        if (b_led && !from_b) count_by_b(far);
        return;
      }
      // The far ends in the order of the rows, sorted when first needed.
      std::span<const NodeId> in_order;
      Ordered* o = ords.data() + std::size_t{gi} * width;
      for (std::size_t r = 0; r < readers.size(); ++r) {
        if (fetched[r] != 0) readers[r].prefetch(m, far);
      }
      for (std::size_t j = 0; j < width; ++j) {
        const AggSpec& s = aggs[j];
        if (s.kind == AggKind::CountStar || s.distinct) continue;
        TakenReader& r = readers[reader_of[j]];
        if (s.end == End::A) {
          take_ordered(o[j], s.kind, r.read(m), n);
          continue;
        }
        if (r.fold_unordered(o[j], s.kind, far)) continue;
        if (*major == End::B) {
          declined = true;
          return;
        }
        if (in_order.empty()) {
          in_order = far;
          if (!std::is_sorted(far.begin(), far.end())) {
            sorted_far.assign(far.begin(), far.end());
            std::sort(sorted_far.begin(), sorted_far.end());
            in_order = sorted_far;
          }
        }
        r.fold_in_order(o[j], s.kind, in_order);
      }
    };
    // a-major, where a far end's sum or average needs the rows' order: each node's far ends
    // come sorted, as its rows meet them, from a table sorted once per store. A MIN or MAX
    // mostly folds in any order, and the walk in the table's own order reads the edges' labels
    // in place.
    bool summed = false;
    // Sums on a grid fold in any order: the walk then keeps the table's own order, which reads
    // the edges' labels in place.
    bool in_rows_order = false;
    for (std::size_t j = 0; j < width; ++j) {
      if (aggs[j].end != End::B || (aggs[j].kind != AggKind::Sum && aggs[j].kind != AggKind::Avg)) continue;
      summed = true;
      in_rows_order = in_rows_order || !readers[reader_of[j]].on_grid();
    }
    if (!b_led && summed && !rt.on(util::Switch::DisableEdgeAggregateFetchAhead)) {
      // The walk takes its nodes' far ends from the store's table (ascending where the rows'
      // order counts): the readers fetch the values of far ends some way ahead in it, across
      // nodes.
      std::vector<const PathPattern*> elems;
      if (chain_elements(pattern, elems) && elems.size() == 3 &&
          (elems[1]->kind() == PatternKind::EdgeRight || elems[1]->kind() == PatternKind::EdgeLeft)) {
        using Direction = store::LazyGraphStore::Direction;
        const Direction dir = elems[1]->kind() == PatternKind::EdgeRight ? Direction::Out : Direction::In;
        if (const std::optional<store::LazyGraphStore::AdjacencyTable> t =
                in_rows_order ? g.ascending_adjacency_table(dir) : g.adjacency_table(dir)) {
          for (std::size_t r = 0; r < readers.size(); ++r) {
            if (fetched[r] != 0) readers[r].fetch_ahead_in(*t);
          }
        }
      }
    }
    // Rows led by a, keyed on nothing or on a's property where the store's bytes hold each a's
    // key as a small integer or absent: that byte is a's class, and the walk from b alone finds
    // each class's extremes, rows and least a; the groups then open in the order of their least
    // a, as the walk of a opens them. Any other key sends the query through the walk of a.
    bool by_key_bytes = false;
    if (*major == End::A && extremes_from_b && (keys.empty() || single != nullptr) && columns_scanned) {
      std::optional<store::LazyGraphStore::PropScan> key_scan_b;
      if (single != nullptr) key_scan_b = g.node_prop_scan(single->attr);
      const std::span<const std::uint8_t> key_bytes = key_scan_b ? key_scan_b->states() : std::span<const std::uint8_t>();
      for (std::size_t n = 0; n < key_bytes.size(); ++n) {
        // Entries a lazily read column has not filled yet are filled now, where they can be.
        std::uint64_t word = 0;
        if (key_bytes[n] == store::StoredColumns::kUnread) key_scan_b->raw(static_cast<NodeId>(n), word);
      }
      if (keys.empty() || !key_bytes.empty()) {
        const bool keyed = !keys.empty();
        const std::uint8_t* const kb = key_bytes.data();
        const std::size_t nk = key_bytes.size();
        constexpr std::size_t kClasses = 256;
        std::vector<Ordered> held(kClasses * width);
        NearClasses near;
        const auto class_of = [&](NodeId m) -> std::uint32_t {
          if (!keyed) return 0;
          if (m >= nk) return kNoGroup;
          const std::uint8_t k = kb[m];
          return byte_is_int(k) || k == store::StoredColumns::kAbsent ? std::uint32_t{k} : kNoGroup;
        };
        if (fold_extremes_from_b(rt, *extremes_from_b, readers[0], free, kClasses, class_of, aggs, held, near)) {
          by_key_bytes = true;
          std::vector<std::uint32_t> met_classes;
          for (std::uint32_t c = 0; c < kClasses; ++c) {
            if (near.rows[c] != 0) met_classes.push_back(c);
          }
          std::sort(met_classes.begin(), met_classes.end(), [&](std::uint32_t x, std::uint32_t y) { return near.least[x] < near.least[y]; });
          for (const std::uint32_t c : met_classes) {
            const NodeId m = near.least[c];
            bool is_new;
            const std::uint32_t gi = group_of(m, 0, is_new);
            add_rows(gi, is_new, m, 0, static_cast<std::int64_t>(near.rows[c]));
            for (std::size_t j = 0; j < width; ++j) ords[std::size_t{gi} * width + j] = std::move(held[c * width + j]);
          }
        }
      }
    }
    if (!by_key_bytes) {
      walked = !b_led && in_rows_order ? rt.walk_first_nodes_ascending(pattern, ordered_node)
                                          : rt.walk_first_nodes(pattern, ordered_node);
    }
    if (walked && !by_key_bytes && extremes_from_b && !group_of_a.empty()) {
      // Few groups (ages, say) are numbered in a byte a node: the walk from b reads them at
      // random, a quarter of the memory.
      const std::size_t known = group_of_a.size();
      std::vector<std::uint8_t> byte_groups;
      if (groups.size() <= 256) byte_groups.assign(group_of_a.begin(), group_of_a.end());
      NearClasses near;
      walked = byte_groups.empty()
                   ? fold_extremes_from_b(rt, *extremes_from_b, readers[0], free, groups.size(),
                                          [&](NodeId m) { return m < known ? group_of_a[m] : kNoGroup; }, aggs, ords, near)
                   : fold_extremes_from_b(rt, *extremes_from_b, readers[0], free, groups.size(),
                                          [&](NodeId m) { return m < known ? std::uint32_t{byte_groups[m]} : kNoGroup; },
                                          aggs, ords, near);
    }
    bool folded_from_b = false;
    if (walked && from_b && !group_of_a.empty()) {
      auto fold_from_b = [&](auto group_at) {
        return rt.walk_first_nodes_ascending(*from_b, [&](NodeId w, std::span<const NodeId> near) {
          rt.budget().poll();
          for (NodeId m : near) {
            Ordered* o = ords.data() + std::size_t{group_at(m)} * width;
            for (std::size_t j = 0; j < width; ++j) {
              const AggSpec& s = aggs[j];
              if (s.kind == AggKind::CountStar || s.distinct) continue;
              readers[reader_of[j]].fold(o[j], s.kind, s.end == End::A ? m : w);
            }
          }
        });
      };
      // The near ends' groups are what this walk reads at random: few groups (ages, cities)
      // in a byte or two a node, a quarter or half of the memory.
      if (groups.size() <= 256) {
        const std::vector<std::uint8_t> byte_groups(group_of_a.begin(), group_of_a.end());
        folded_from_b = fold_from_b([&](NodeId m) { return std::uint32_t{byte_groups[m]}; });
      } else if (groups.size() <= 65536) {
        const std::vector<std::uint16_t> short_groups(group_of_a.begin(), group_of_a.end());
        folded_from_b = fold_from_b([&](NodeId m) { return std::uint32_t{short_groups[m]}; });
      } else {
        folded_from_b = fold_from_b([&](NodeId m) { return group_of_a[m]; });
      }
    }
    if (walked && from_b && !folded_from_b && !group_of_a.empty()) {
      // The walk from b stepped aside before any row: the rows are counted by b after all.
      walked = rt.walk_first_nodes(pattern, [&](NodeId, std::span<const NodeId> far) { count_by_b(far); });
    }
    if (walked && !folded_from_b && (b_led || from_b) && !counts_only && !start.empty()) {
      const std::size_t b_end = start.size() - 1;
      for (std::size_t w = 0; w < b_end; ++w) start[w + 1] += start[w];
      // The walk again, each row's a placed among its b's: in node order, as the join gives them.
      std::vector<NodeId> by_b(start[b_end]);
      walked = rt.walk_first_nodes(pattern, [&](NodeId m, std::span<const NodeId> far) {
        for (NodeId w : far) by_b[start[w]++] = m;
      });
      std::size_t i = 0;
      for (std::size_t w = 0; walked && w < b_end; ++w) {
        rt.budget().poll();
        // Each b's rows end where the next b's started before the placing.
        for (const std::size_t end = start[w]; i < end; ++i) {
          const NodeId m = by_b[i];
          Ordered* o = ords.data() + std::size_t{group_of_a[m]} * width;
          for (std::size_t j = 0; j < width; ++j) {
            const AggSpec& s = aggs[j];
            if (s.kind == AggKind::CountStar || s.distinct) continue;
            readers[reader_of[j]].fold(o[j], s.kind, s.end == End::A ? m : static_cast<NodeId>(w));
          }
        }
      }
    }
  }
  if (!walked || declined) return std::nullopt;

  // Aggregate j of group gi: the number it counted (a COUNT), and its value.
  auto count_of = [&](std::uint32_t gi, std::uint32_t j) -> std::int64_t {
    if (aggs[j].kind == AggKind::CountStar) return rows_of[gi];
    return ordered ? ords[std::size_t{gi} * width + j].count : accs[std::size_t{gi} * width + j].count;
  };
  auto value_of = [&](std::uint32_t gi, std::uint32_t j) -> Value {
    if (aggs[j].kind == AggKind::CountStar) return Value(rows_of[gi]);
    const std::size_t at = std::size_t{gi} * width + j;
    return ordered ? finish_ordered(ords[at], aggs[j].kind) : finish(accs[at], aggs[j].kind);
  };

  // ---- The groups in the order the rows find them ----
  std::vector<std::uint32_t> order(groups.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (any_order) {
    // Read in the order they were made, the groups' folds are read in the order they lie.
  } else if (*major == End::B) {
    sort_by_first_rows(order, groups);
  } else if (key_scan) {
    // a-major rows meet the groups in the order of their first nodes a, met in node order.
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return groups[x].rep < groups[y].rep; });
  }
  if (!sorted && limit != 0 && order.size() > limit) order.resize(limit);
  // A LIMIT under an order led by a count needs only the groups whose count reaches the count
  // of the limit-th best: every other one has at least `limit` groups strictly before it.
  if (sorted && limit != 0 && order.size() > limit) {
    // `order` holds every group here: the bound is found, and each group weighed, in the order
    // the groups lie (a group's place in `order` is no part of either), then `order` keeps the
    // groups that pass. Read in `order`, a million groups put in the far ends' order would be
    // read at random.
    const std::uint32_t group_count = static_cast<std::uint32_t>(groups.size());
    std::vector<std::uint8_t> dropped;
    const auto drop_where = [&](auto&& drops) {
      dropped.assign(group_count, 0);
      for (std::uint32_t gi = 0; gi < group_count; ++gi) dropped[gi] = drops(gi);
      std::erase_if(order, [&](std::uint32_t gi) { return dropped[gi] != 0; });
    };
    if (const auto* c = specs.front().key.get_if<SortKey::Column>(); c != nullptr && c->col < items.size()) {
      const std::optional<std::uint32_t> j = item_agg[c->col];
      if (j && (aggs[*j].kind == AggKind::CountStar || aggs[*j].kind == AggKind::Count)) {
        const bool desc = specs.front().dir == syntax::SortDir::Desc;
        std::int64_t bound = 0;
        if (limit <= 4096 && !rt.on(util::Switch::DisableEdgeAggregateTopHeap)) {
          // The limit-th best count from a heap of the `limit` best so far: one pass over the
          // groups and no copy of every count.
          std::vector<std::int64_t> best;
          best.reserve(limit);
          for (std::uint32_t gi = 0; gi < group_count; ++gi) offer_best(best, limit, desc, count_of(gi, *j));
          bound = best.front();
        } else {
          std::vector<std::int64_t> counts(group_count);
          for (std::uint32_t gi = 0; gi < group_count; ++gi) counts[gi] = count_of(gi, *j);
          auto nth = counts.begin() + static_cast<std::ptrdiff_t>(limit - 1);
          if (desc) {
            std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
          } else {
            std::nth_element(counts.begin(), nth, counts.end());
          }
          bound = *nth;
        }
        drop_where([&](std::uint32_t gi) {
          const std::int64_t k = count_of(gi, *j);
          return desc ? k < bound : k > bound;
        });
      } else if (j && limit <= 4096) {
        // The same for a sum, average, least or greatest where every group holds a number (none
        // NULL, whose place the order's NULLS rule would decide, no NaN): rows are made for the
        // groups that can still be among the first `limit`, not for every group (an id each).
        // The bound comes from a heap of the `limit` best, with no copy of every value: exact
        // over integers alone, as floats where any is one. A float rounds integers in their
        // order, so a group it drops is worse than the bound whatever the rounding.
        const bool desc = specs.front().dir == syntax::SortDir::Desc;
        std::vector<std::int64_t> best;
        std::vector<double> best_float;
        best.reserve(limit);
        best_float.reserve(limit);
        bool ints = true;
        bool numbers = true;
        for (std::uint32_t gi = 0; gi < group_count && numbers; ++gi) {
          const Value v = value_of(gi, *j);
          if (v.kind() == ValueKind::Int) {
            if (ints) offer_best(best, limit, desc, v.as_int());
            offer_best(best_float, limit, desc, static_cast<double>(v.as_int()));
          } else {
            ints = false;
            numbers = v.kind() == ValueKind::Float && !std::isnan(v.as_float());
            if (numbers) offer_best(best_float, limit, desc, v.as_float());
          }
        }
        if (ints) {
          const std::int64_t bound = best.front();
          drop_where([&](std::uint32_t gi) {
            const std::int64_t k = value_of(gi, *j).as_int();
            return desc ? k < bound : k > bound;
          });
        } else if (numbers) {
          const double bound = best_float.front();
          drop_where([&](std::uint32_t gi) {
            const Value v = value_of(gi, *j);
            const double k = v.kind() == ValueKind::Int ? static_cast<double>(v.as_int()) : v.as_float();
            return desc ? k < bound : k > bound;
          });
        }
      }
    }
  }

  // Groups keyed on a itself, one aggregate beside the key: each group's value at its node, no
  // row made per group (a grouped batch reads them so).
  const auto* first_item = items.size() == 2 ? items[0].expr.get_if<Expr::Var>() : nullptr;
  if (by_node != nullptr && node_key && first_item != nullptr && first_item->name == a && !item_agg[0] && item_agg[1] &&
      extras.empty() && specs.empty() && limit == 0) {
    std::size_t end = 0;
    for (std::uint32_t gi : order) end = std::max(end, std::size_t{groups[gi].rep} + 1);
    util::reserve_fresh(by_node->values, end);
    by_node->values.assign(end, Value());
    by_node->set.assign(end, false);
    for (std::uint32_t gi : order) {
      rt.budget().poll();
      by_node->values[groups[gi].rep] = value_of(gi, *item_agg[1]);
      by_node->set[groups[gi].rep] = true;
    }
    by_node->filled = true;
    return std::vector<ProjectedRow>{};
  }
  return rows_of_groups(rt, items, item_agg, aggs, !keys.empty(), groups, order, *a_slot, extras, specs, limit, value_of);
}

}  // namespace torvel::runtime
