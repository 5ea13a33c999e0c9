// The edge aggregate whose aggregates read the edge's own properties: each row's edge id is at
// hand as the walk meets it, and its value is read from the edge column by that id.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/aggregate.h"
#include "runtime/edge_fold.h"
#include "runtime/taken_reader.h"
#include "store/lazy.h"
#include "store/stored_columns.h"
#include "util/hash_table.h"
#include "util/huge_pages.h"

namespace torvel::runtime::edge_fold {

namespace {

// Folds integer v into `held`, the fold of `c` values before it, as `kind` folds; false where a
// sum leaves 64 bits (the exact walk takes over then).
bool fold_int(AggKind kind, std::int64_t& held, std::uint32_t c, std::int64_t v) {
  switch (kind) {
    case AggKind::Sum:
    case AggKind::Avg: return !__builtin_add_overflow(held, v, &held);
    case AggKind::Min: held = c == 0 || v < held ? v : held; return true;
    case AggKind::Max: held = c == 0 || v > held ? v : held; return true;
    default: return true;
  }
}

using store::StoredColumns;

// One aggregate's argument read per row: a property of the first node, the far node or the
// edge, from the store's column where it holds the value, else through the element's value.
class RowValues {
 public:
  RowValues(const store::LazyGraphStore& g, End end, std::string_view prop, bool scanned)
      : g_(g), end_(end), prop_(prop) {
    if (scanned) scan_ = end == End::Edge ? g.edge_prop_scan(prop) : g.node_prop_scan(prop);
    if (scan_) {
      states_ = scan_->states();
      words_ = scan_->words();
      if (words_.size() < states_.size()) states_ = states_.first(words_.size());
    }
  }
  // Folds the integers of elements `ids` into `acc` (COUNT, SUM, AVG, MIN or MAX), read in place
  // from the column; false, with `acc` as it was, where one of them holds anything else.
  bool fold_ints(Acc& acc, AggKind kind, std::span<const std::uint32_t> ids) const {
    const std::uint8_t* const states = states_.data();
    const std::uint64_t* const words = words_.data();
    const std::size_t n = states_.size();
    std::int64_t count = 0;
    ExactSum sum = 0;
    std::int64_t lo = INT64_MAX;
    std::int64_t hi = INT64_MIN;
    for (const std::uint32_t id : ids) {
      const std::uint8_t st = id < n ? states[id] : std::uint8_t{StoredColumns::kOther};
      std::int64_t v;
      if (st >= StoredColumns::kSmallInt) {
        v = st - StoredColumns::kSmallInt;
      } else if (st == StoredColumns::kInt) {
        v = static_cast<std::int64_t>(words[id]);
      } else if (st == StoredColumns::kAbsent) {
        continue;
      } else {
        return false;
      }
      ++count;
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (count == 0) return true;
    switch (kind) {
      case AggKind::Count: acc.count += count; break;
      case AggKind::Sum:
      case AggKind::Avg:
        acc.sum += sum;
        acc.count += count;
        break;
      case AggKind::Min: take_int(acc, kind, lo, 1); break;
      case AggKind::Max: take_int(acc, kind, hi, 1); break;
      case AggKind::CountStar: break;
    }
    return true;
  }
  // Element id's value where it is an integer (1, with `v` set), absent or NULL (0), or
  // anything else (2).
  int int_at(std::uint32_t id, std::int64_t& v) const {
    if (id < states_.size()) {
      const std::uint8_t st = states_[id];
      if (st >= StoredColumns::kSmallInt) {
        v = st - StoredColumns::kSmallInt;
        return 1;
      }
      if (st == StoredColumns::kInt) {
        v = static_cast<std::int64_t>(words_[id]);
        return 1;
      }
      if (st == StoredColumns::kAbsent) return 0;
    }
    Value hold;
    const Taken t = read(id, hold);
    if (t.kind == Taken::Kind::Int) {
      v = t.i;
      return 1;
    }
    return t.kind == Taken::Kind::Null ? 0 : 2;
  }
  // Element id's value where the column holds it in place as a number or as nothing: true, with
  // `t` set; false where read() must answer.
  bool number_at(std::uint32_t id, Taken& t) const {
    if (id >= states_.size()) return false;
    const std::uint8_t st = states_[id];
    if (st >= StoredColumns::kSmallInt) {
      t.kind = Taken::Kind::Int;
      t.i = st - StoredColumns::kSmallInt;
    } else if (st == StoredColumns::kInt) {
      t.kind = Taken::Kind::Int;
      t.i = static_cast<std::int64_t>(words_[id]);
    } else if (st == StoredColumns::kFloat) {
      t.kind = Taken::Kind::Float;
      t.f = std::bit_cast<double>(words_[id]);
    } else if (st == StoredColumns::kAbsent) {
      t.kind = Taken::Kind::Null;
    } else {
      return false;
    }
    return true;
  }
  // Asks the cache for the entries of elements `ids` ahead of their reads.
  void prefetch_all(std::span<const std::uint32_t> ids) const {
    const std::size_t n = states_.size();
    for (const std::uint32_t id : ids) {
      if (id < n) {
        __builtin_prefetch(states_.data() + id);
        __builtin_prefetch(words_.data() + id);
      }
    }
  }
  // The value of element `id` (an edge for End::Edge, else a node); `hold` keeps a value built
  // for it while the Taken is in use.
  Taken read(std::uint32_t id, Value& hold) const {
    Taken t;
    std::optional<Value> v;
    if (scan_) {
      std::uint64_t word = 0;
      const std::uint8_t st = scan_->raw(id, word);
      if (st == StoredColumns::kInt) {
        t.kind = Taken::Kind::Int;
        t.i = static_cast<std::int64_t>(word);
        return t;
      }
      if (st == StoredColumns::kAbsent) return t;
      if (st == StoredColumns::kFloat) {
        t.kind = Taken::Kind::Float;
        t.f = std::bit_cast<double>(word);
        return t;
      }
      v = scan_->value(id);
    } else {
      v = end_ == End::Edge ? g_.edge_prop(id, prop_) : g_.node_prop(id, prop_);
    }
    if (!v || v->is_null()) return t;
    switch (v->kind()) {
      case ValueKind::Int:
        t.kind = Taken::Kind::Int;
        t.i = v->as_int();
        return t;
      case ValueKind::Float:
        t.kind = Taken::Kind::Float;
        t.f = v->as_float();
        return t;
      case ValueKind::Str:
        hold = std::move(*v);
        t.kind = Taken::Kind::Text;
        t.text = hold.as_str();
        t.other = &hold;
        return t;
      default:
        hold = std::move(*v);
        t.kind = Taken::Kind::Other;
        t.other = &hold;
        return t;
    }
  }
  // Asks the cache for element id's entry ahead of its read.
  End end() const { return end_; }

 private:
  const store::LazyGraphStore& g_;
  End end_;
  std::string_view prop_;
  std::optional<store::LazyGraphStore::PropScan> scan_;
  std::span<const std::uint8_t> states_;  // the column in place; empty while pending changes decide
  std::span<const std::uint64_t> words_;
};

// The one-edge chain walked from its first node in node order, each first node with the far
// ends and edges of its rows (those whose edge and far node pass their tests) in adjacency order.
class EdgeRowsWalk {
 public:
  // Its tests resolved for the chain `p`; false unless `p` is (a)-[k]->(b) or (a)<-[k]-(b)
  // whose tests need nothing from the row. The bitmaps live in the walk, which stays put.
  bool resolve(Runtime& rt, const PathPattern& p) {
    std::vector<const PathPattern*> elems;
    if (!chain_elements(p, elems) || elems.size() != 3) return false;
    const PatternKind kind = elems[1]->kind();
    if (kind != PatternKind::EdgeRight && kind != PatternKind::EdgeLeft) return false;
    forward_ = kind == PatternKind::EdgeRight;
    edge_ = elems[1]->element_descriptor();
    for (const syntax::Descriptor* d : {elems[0]->element_descriptor(), edge_, elems[2]->element_descriptor()}) {
      if (d != nullptr && !d->value_filters.empty()) return false;
    }
    members_ = rt.edge_test_members(*elems[1]);
    test_ = members_.get();
    // No bitmap stands for the edge's test: each edge is tested as met (but for a label
    // expression alone, which has none where every edge passes it).
    filter_each_ = test_ == nullptr && edge_ != nullptr && !(edge_->dtype.is_any() && edge_->value_preds.empty()) &&
                   !planner::label_expression_alone(edge_);
    firsts_ = rt.node_test_bits(elems[0]->element_descriptor(), first_marked_);
    ends_ = rt.node_test_bits(elems[2]->element_descriptor(), end_marked_);
    return true;
  }
  EdgeRowsWalk() = default;
  EdgeRowsWalk(const EdgeRowsWalk&) = delete;
  EdgeRowsWalk& operator=(const EdgeRowsWalk&) = delete;

  // each(m, far, edges) for every first node m with at least one row, ascending; `ahead(edges,
  // far)` is offered the rows some way past m's, once, for reads fetched ahead.
  template <class Each, class Ahead>
  void run(Runtime& rt, Each each, Ahead ahead) {
    using Direction = store::LazyGraphStore::Direction;
    const store::LazyGraphStore& g = rt.graph();
    const Direction dir = forward_ ? Direction::Out : Direction::In;
    std::vector<NodeId> starts;
    if (firsts_ != nullptr) {
      for (std::size_t n = 0; n < firsts_->size(); ++n) {
        if ((*firsts_)[n]) starts.push_back(static_cast<NodeId>(n));
      }
    } else {
      starts = g.nodes();
      if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
    }
    const std::optional<store::LazyGraphStore::AdjacencyTable> table =
        rt.on(util::Switch::DisableWalkTable) ? std::nullopt : g.adjacency_table(dir);
    constexpr std::size_t kAhead = 64;  // rows fetched ahead of the one read
    std::size_t fetched = 0;
    std::vector<EdgeId> owned;
    for (const NodeId m : starts) {
      rt.budget().poll();
      std::span<const EdgeId> edges;
      std::span<const NodeId> fars;
      if (table) {
        if (std::size_t{m} + 1 >= table->offsets.size()) continue;
        const std::uint32_t lo = table->offsets[m];
        const std::uint32_t hi = table->offsets[std::size_t{m} + 1];
        if (lo == hi) continue;
        edges = table->edges.subspan(lo, hi - lo);
        fars = table->far.subspan(lo, hi - lo);
        const std::size_t to = std::min<std::size_t>(table->edges.size(), std::size_t{hi} + kAhead);
        fetched = std::max<std::size_t>(fetched, hi);
        if (fetched < to) {
          ahead(table->edges.subspan(fetched, to - fetched), table->far.subspan(fetched, to - fetched));
          fetched = to;
        }
      } else if (auto run = g.adjacency_run(m, dir)) {
        edges = run->edges;
        fars = run->far;
      } else {
        owned = forward_ ? g.outgoing_edges(m) : g.incoming_edges(m);
        edges = owned;
      }
      far_.clear();
      edge_ids_.clear();
      for (std::size_t i = 0; i < edges.size(); ++i) {
        const EdgeId e = edges[i];
        if (test_ != nullptr && (e >= test_->size() || !(*test_)[e])) continue;
        const NodeId w = !fars.empty() ? fars[i] : forward_ ? g.tgt(e) : g.src(e);
        if (ends_ != nullptr && (w >= ends_->size() || !(*ends_)[w])) continue;
        if (filter_each_ && !rt.filter_edge(e, edge_)) continue;
        far_.push_back(w);
        edge_ids_.push_back(e);
      }
      if (!far_.empty()) each(m, std::span<const NodeId>(far_), std::span<const EdgeId>(edge_ids_));
    }
  }

 private:
  bool forward_ = true;
  const syntax::Descriptor* edge_ = nullptr;
  EdgeMembers members_;
  const std::vector<bool>* test_ = nullptr;
  bool filter_each_ = false;
  std::vector<bool> first_marked_;
  std::vector<bool> end_marked_;
  const std::vector<bool>* firsts_ = nullptr;
  const std::vector<bool>* ends_ = nullptr;
  std::vector<NodeId> far_;
  std::vector<EdgeId> edge_ids_;
};

}  // namespace

bool walk_edge_rows_in_order(Runtime& rt, const PathPattern& p,
                             absl::FunctionRef<void(NodeId, NodeId, EdgeId)> each) {
  EdgeRowsWalk walk;
  if (!walk.resolve(rt, p)) return false;
  std::vector<std::pair<NodeId, EdgeId>> rows;
  walk.run(
      rt,
      [&](NodeId m, std::span<const NodeId> far, std::span<const EdgeId> edges) {
        rows.clear();
        for (std::size_t i = 0; i < far.size(); ++i) rows.emplace_back(far[i], edges[i]);
        if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
        for (const auto& [w, e] : rows) each(m, w, e);
      },
      [](std::span<const EdgeId>, std::span<const NodeId>) {});
  return true;
}

std::optional<std::vector<ProjectedRow>> aggregate_with_edge(Runtime& rt, const Query& q, const PathPattern& joined,
                                                             const std::string& a, const std::optional<std::string>& b,
                                                             const std::string& k, const std::vector<const Expr*>& keys,
                                                             std::uint64_t limit) {
  const std::optional<Slot> a_slot = rt.vars().find(a);
  if (!a_slot) return std::nullopt;
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  std::optional<SortedItems> sorted_items = sort_items(items, a, b, &k);
  if (!sorted_items || sorted_items->pairs) return std::nullopt;
  const std::vector<AggSpec>& aggs = sorted_items->aggs;
  const std::vector<std::optional<std::uint32_t>>& item_agg = sorted_items->item_agg;
  const bool plain_items = sorted_items->plain_items;
  if (keys.empty() && plain_items) return std::nullopt;
  std::vector<SortSpec> specs;
  std::vector<const Expr*> extras;
  if (!group_order(q, a, specs, extras)) return std::nullopt;
  bool nodes_only = false;
  const std::optional<End> major = join_major(rt, joined, a, b, nodes_only);
  if (!major) return std::nullopt;
  EdgeRowsWalk walk;
  if (!walk.resolve(rt, q.matches.front().pattern)) return std::nullopt;

  const store::LazyGraphStore& g = rt.graph();
  const bool scanned = !rt.on(util::Switch::DisableEdgeAggregateColumns);
  const std::size_t width = aggs.size();
  std::vector<RowValues> readers;
  readers.reserve(width);
  for (const AggSpec& s : aggs) readers.emplace_back(g, s.end, s.prop, scanned && s.kind != AggKind::CountStar);

  // ---- Groups: one per key of the first node, in the order the rows meet them ----
  const Expr::AttrLookup* single = keys.size() == 1 ? keys[0]->get_if<Expr::AttrLookup>() : nullptr;
  std::optional<store::LazyGraphStore::PropScan> key_scan;
  if (single != nullptr && scanned) key_scan = g.node_prop_scan(single->attr);
  const std::size_t dense_cap = std::max<std::size_t>(4096, std::size_t{g.node_count()} * 2);
  std::vector<Group> groups;
  std::vector<std::int64_t> rows_of;
  // At most a group per node: room reserved up front is touched only as groups open.
  groups.reserve(std::size_t{g.node_count()} + 1);
  rows_of.reserve(std::size_t{g.node_count()} + 1);
  std::vector<std::uint32_t> by_small;
  util::FlatHashMap<std::int64_t, std::uint32_t> by_int;
  std::optional<std::uint32_t> null_group;
  GroupIndex by_values;
  std::vector<std::uint32_t> general_groups;
  std::vector<Value> key_scratch(keys.size());
  Assignment row;
  auto open_group = [&](NodeId m, NodeId first_b) {
    groups.push_back(Group{m, first_b});
    rows_of.push_back(0);
    return static_cast<std::uint32_t>(groups.size() - 1);
  };
  auto group_of_scratch = [&](NodeId m, NodeId first_b) {
    const GroupIndex::Found found = by_values.find_or_add(key_scratch);
    if (found.is_new) {
      key_scratch.resize(keys.size());
      general_groups.push_back(open_group(m, first_b));
    }
    return general_groups[found.group];
  };
  auto group_of_int = [&](std::int64_t i, NodeId m, NodeId first_b) {
    if (i >= 0 && static_cast<std::uint64_t>(i) < dense_cap) {
      const auto at = static_cast<std::size_t>(i);
      if (at >= by_small.size()) by_small.resize(std::min(dense_cap, std::max(at + 1, by_small.size() * 2)), kNoGroup);
      if (by_small[at] == kNoGroup) by_small[at] = open_group(m, first_b);
      return by_small[at];
    }
    auto [it, added] = by_int.try_emplace(i, 0);
    if (added) it->second = open_group(m, first_b);
    return it->second;
  };
  auto group_of = [&](NodeId m, NodeId first_b) -> std::uint32_t {
    if (keys.empty()) return groups.empty() ? open_group(m, first_b) : 0;
    if (single != nullptr) {
      std::optional<Value> v;
      if (key_scan) {
        std::uint64_t word = 0;
        const std::uint8_t st = key_scan->raw(m, word);
        if (st == StoredColumns::kInt) return group_of_int(static_cast<std::int64_t>(word), m, first_b);
        if (st != StoredColumns::kAbsent) v = key_scan->value(m);
      } else {
        v = g.node_prop(m, single->attr);
      }
      if (!v || v->is_null()) {
        if (!null_group) null_group = open_group(m, first_b);
        return *null_group;
      }
      if (v->kind() == ValueKind::Int) return group_of_int(v->as_int(), m, first_b);
      key_scratch[0] = std::move(*v);
      return group_of_scratch(m, first_b);
    }
    row.set(*a_slot, Binding::node(m));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ExprResult v = rt.run_expr(row, *keys[i]);
      key_scratch[i] = v ? std::move(*v) : Value();
    }
    return group_of_scratch(m, first_b);
  };
  // b-major rows meet a group first at its least (b, a): the representative follows the least b.
  auto add_rows = [&](std::uint32_t gi, NodeId m, NodeId first_b, std::int64_t n) {
    Group& grp = groups[gi];
    if (*major == End::B && first_b < grp.first_b) {
      grp.first_b = first_b;
      grp.rep = m;
    }
    rows_of[gi] += n;
  };
  auto reset_groups = [&] {
    groups.clear();
    rows_of.clear();
    by_small.clear();
    by_int.clear();
    null_group.reset();
    by_values = GroupIndex();
    general_groups.clear();
    key_scratch.assign(keys.size(), Value());
  };

  // ---- The folds ----
  // Per COUNT(DISTINCT ...): the (group, integer) pairs taken. A value of another kind sends the
  // query to the stream, which alone knows which of them it takes for equal.
  std::vector<util::FlatHashSet<std::pair<std::uint32_t, std::int64_t>>> seen(width);
  bool declined = false;
  bool ordered = false;     // folding each a's rows in the join's order (Ordered), not Acc
  bool reorder = false;     // a value the Acc fold does not take: the walk starts again ordered
  std::vector<Acc> accs;
  accs.reserve((std::size_t{g.node_count()} + 1) * width);
  // Where `compact`, the groups' integer aggregates of edges are in group_cells instead of accs:
  // per group cell_width cells, aggregate j's at cell_of[j].
  struct GroupCell {
    std::int64_t count = 0;
    std::int64_t val = 0;  // the sum (in range), least or greatest
  };
  std::vector<GroupCell> group_cells;
  bool compact = false;
  std::vector<std::uint32_t> cell_of(width, 0);
  std::size_t cell_width = 0;
  std::vector<Ordered> ords;
  std::vector<Value> holds(width);
  // Rows of one a by (far node, edge), the join's order of them.
  std::vector<std::pair<NodeId, EdgeId>> sorted_rows;
  const auto fetch = [&](std::span<const EdgeId> edges, std::span<const NodeId> far) {
    for (const RowValues& r : readers) {
      if (r.end() == End::Edge) {
        r.prefetch_all(edges);
      } else if (r.end() == End::B) {
        r.prefetch_all(far);
      }
    }
  };
  auto take_distinct = [&](std::size_t j, std::uint32_t gi, const Taken& t, std::int64_t& count) {
    if (t.kind == Taken::Kind::Null) return;
    if (t.kind != Taken::Kind::Int) {
      declined = true;
      return;
    }
    if (seen[j].insert({gi, t.i}).second) ++count;
  };
  auto per_node = [&](NodeId m, std::span<const NodeId> far, std::span<const EdgeId> edges) {
    if (declined || reorder) return;
    const NodeId first_b = *major == End::B ? *std::min_element(far.begin(), far.end()) : 0;
    const std::uint32_t gi = group_of(m, first_b);
    const auto n = static_cast<std::int64_t>(far.size());
    add_rows(gi, m, first_b, n);
    if (!ordered) {
      if (accs.size() < groups.size() * width) accs.resize(groups.size() * width);
      Acc* acc = accs.data() + std::size_t{gi} * width;
      for (std::size_t j = 0; j < width; ++j) {
        const AggSpec& s = aggs[j];
        if (s.kind == AggKind::CountStar) continue;
        const RowValues& r = readers[j];
        if (s.end == End::A) {
          const Taken t = r.read(m, holds[j]);
          if (s.distinct) {
            take_distinct(j, gi, t, acc[j].count);
          } else if (t.kind == Taken::Kind::Int) {
            take_int(acc[j], s.kind, t.i, n);
          } else if (t.kind != Taken::Kind::Null) {
            if (s.kind == AggKind::Count) {
              acc[j].count += n;
            } else {
              reorder = true;
            }
          }
          continue;
        }
        if (!s.distinct && r.fold_ints(acc[j], s.kind, s.end == End::Edge ? edges : far)) {
          continue;
        }
        for (std::size_t i = 0; i < far.size(); ++i) {
          const Taken t = r.read(s.end == End::Edge ? edges[i] : far[i], holds[j]);
          if (s.distinct) {
            take_distinct(j, gi, t, acc[j].count);
          } else if (t.kind == Taken::Kind::Int) {
            take_int(acc[j], s.kind, t.i, 1);
          } else if (t.kind != Taken::Kind::Null) {
            if (s.kind == AggKind::Count) {
              ++acc[j].count;
            } else {
              reorder = true;
            }
          }
        }
      }
      return;
    }
    if (ords.size() < groups.size() * width) ords.resize(groups.size() * width);
    Ordered* o = ords.data() + std::size_t{gi} * width;
    sorted_rows.clear();
    for (std::size_t i = 0; i < far.size(); ++i) sorted_rows.emplace_back(far[i], edges[i]);
    if (!std::is_sorted(sorted_rows.begin(), sorted_rows.end())) std::sort(sorted_rows.begin(), sorted_rows.end());
    for (std::size_t j = 0; j < width; ++j) {
      const AggSpec& s = aggs[j];
      if (s.kind == AggKind::CountStar) continue;
      const RowValues& r = readers[j];
      if (s.end == End::A) {
        const Taken t = r.read(m, holds[j]);
        if (s.distinct) {
          take_distinct(j, gi, t, o[j].count);
        } else {
          take_ordered(o[j], s.kind, t, n);
        }
        continue;
      }
      for (const auto& [w, e] : sorted_rows) {
        const Taken t = r.read(s.end == End::Edge ? e : w, holds[j]);
        if (s.distinct) {
          take_distinct(j, gi, t, o[j].count);
        } else {
          take_ordered(o[j], s.kind, t, 1);
        }
      }
    }
  };
  // Where every aggregate reads the edge alone (or counts rows), its integers fold in any order:
  // the edges are taken in the order of their label's list, which reads the edge column in
  // order rather than at random, each first node's group found once. The groups then come in
  // the order of their first rows in the join: by least a, or by least (b, a) where the join
  // binds b first.
  const bool by_edges = !rt.on(util::Switch::DisableEdgeAggregateEdgeOrder) &&
                        std::all_of(aggs.begin(), aggs.end(), [](const AggSpec& s) {
                          return s.kind == AggKind::CountStar || s.end == End::Edge;
                        });
  bool walked_by_edges = false;
  const bool any_distinct = std::any_of(aggs.begin(), aggs.end(), [](const AggSpec& s) { return s.distinct; });
  // Keyed groups (many, with ids) are found once per node below; one group is found at once.
  if (by_edges && !any_distinct && !keys.empty()) {
    // Per first node: its rows, its least far end, and per aggregate its values' count and their
    // sum, least or greatest (in 64 bits: a sum past them goes to the walk by node, which sums
    // exactly). The groups are then found in node order, as the join's rows meet them.
    std::vector<std::uint32_t> edge_aggs;
    for (std::uint32_t j = 0; j < width; ++j) {
      if (aggs[j].kind != AggKind::CountStar) edge_aggs.push_back(j);
    }
    const std::size_t ne = edge_aggs.size();
    const bool b_major = *major == End::B;
    // A key the store's column holds in a byte per node (a small integer, or absent) is the
    // class of its node: the edges then fold into 256 classes, each keeping its least first row.
    std::span<const std::uint8_t> key_bytes;
    if (key_scan && !rt.on(util::Switch::DisableEdgeAggregateBytes)) {
      key_bytes = key_scan->states();
      for (std::size_t n = 0; n < key_bytes.size(); ++n) {
        std::uint64_t word = 0;
        if (key_bytes[n] == StoredColumns::kUnread) key_scan->raw(static_cast<NodeId>(n), word);
      }
    }
    // A key byte that is neither would end the walk by classes at once: such a key (an id) goes
    // by node from the start.
    bool by_class = !key_bytes.empty() && std::all_of(key_bytes.begin(), key_bytes.end(), [](std::uint8_t k) {
                      return byte_is_int(k) || k == StoredColumns::kAbsent;
                    });
    if (by_class) {
      constexpr std::size_t kClasses = 256;
      std::array<std::uint64_t, kClasses> class_rows{};
      std::array<std::uint64_t, kClasses> least{};  // (b, a) or a of the least first row
      least.fill(UINT64_MAX);
      std::vector<std::uint32_t> class_counts(ne * kClasses, 0);
      std::vector<std::int64_t> class_vals(ne * kClasses, 0);
      const std::uint8_t* const kb = key_bytes.data();
      const std::size_t nk = key_bytes.size();
      // One sum, average or count of the edge, the common case, folds without the loop over the
      // aggregates and its switch per edge.
      const AggKind kind0 = ne == 0 ? AggKind::CountStar : aggs[edge_aggs[0]].kind;
      const bool one_sum = ne == 1 && (kind0 == AggKind::Sum || kind0 == AggKind::Avg || kind0 == AggKind::Count);
      const auto fold_class = [&](auto single, EdgeId e, NodeId m, NodeId w) __attribute__((always_inline)) {
        if (!by_class) return;
        const std::uint8_t k = m < nk ? kb[m] : std::uint8_t{StoredColumns::kOther};
        if (!byte_is_int(k) && k != StoredColumns::kAbsent) {
          by_class = false;
          return;
        }
        ++class_rows[k];
        const std::uint64_t at = b_major ? (std::uint64_t{w} << 32) | m : m;
        least[k] = std::min(least[k], at);
        if constexpr (decltype(single)::value) {
          std::int64_t v = 0;
          const int got = readers[edge_aggs[0]].int_at(e, v);
          if (got == 0) return;
          if (kind0 != AggKind::Count) {
            if (got == 2 || __builtin_add_overflow(class_vals[k], v, &class_vals[k])) {
              by_class = false;
              return;
            }
          }
          ++class_counts[k];
          return;
        }
        for (std::size_t x = 0; x < ne; ++x) {
          const AggKind kind = aggs[edge_aggs[x]].kind;
          std::int64_t v = 0;
          const int got = readers[edge_aggs[x]].int_at(e, v);
          if (got == 0) continue;
          if (got == 2 && kind != AggKind::Count) {
            by_class = false;
            return;
          }
          std::uint32_t& c = class_counts[x * kClasses + k];
          if (!fold_int(kind, class_vals[x * kClasses + k], c, v)) by_class = false;
          ++c;
        }
      };
      // One sum over a run of the label's edges whose values are kept a byte an edge: each
      // class's rows with an integer and the sum of their bytes in one word, one add an edge; the
      // edges whose byte says nothing go to fold_class.
      std::optional<store::LazyGraphStore::PropScan> byte_scan;
      if (one_sum && !rt.on(util::Switch::DisableNarrowColumns)) byte_scan = g.edge_prop_scan(aggs[edge_aggs[0]].prop);
      std::int64_t base = 0;
      const std::span<const std::uint8_t> codes = byte_scan ? byte_scan->narrow(base) : std::span<const std::uint8_t>();
      const std::optional<LabelRun> run =
          codes.empty() ? std::nullopt : untested_label_run(rt, q.matches.front().pattern);
      bool walked = false;
      if (run && std::size_t{run->first} + run->count <= codes.size()) {
        constexpr int kRowShift = 40;  // rows above, bytes' sum below: 2^24 rows of 255 fit
        constexpr EdgeId kFlushEvery = EdgeId{1} << 24;
        std::array<std::uint64_t, kClasses> packed{};
        const auto flush = [&] {
          for (std::size_t k = 0; k < kClasses; ++k) {
            if (packed[k] == 0) continue;
            const std::uint64_t rows = packed[k] >> kRowShift;
            const std::uint64_t bytes = packed[k] & ((std::uint64_t{1} << kRowShift) - 1);
            class_rows[k] += rows;
            class_counts[k] += static_cast<std::uint32_t>(rows);
            std::int64_t part = 0;
            if (kind0 != AggKind::Count &&
                (__builtin_mul_overflow(base, static_cast<std::int64_t>(rows), &part) ||
                 __builtin_add_overflow(part, static_cast<std::int64_t>(bytes), &part) ||
                 __builtin_add_overflow(class_vals[k], part, &class_vals[k]))) {
              by_class = false;
            }
            packed[k] = 0;
          }
        };
        const EdgeId end = run->first + run->count;
        for (EdgeId e = run->first; e < end && by_class; ++e) {
          rt.budget().poll_step(e - run->first);
          if ((e - run->first) % kFlushEvery == kFlushEvery - 1) flush();
          const std::uint8_t c = codes[e];
          const NodeId m = run->near[e];
          const std::uint8_t k = m < nk ? kb[m] : std::uint8_t{StoredColumns::kOther};
          if (c == StoredColumns::kNarrowOther || (!byte_is_int(k) && k != StoredColumns::kAbsent)) [[unlikely]] {
            fold_class(std::true_type{}, e, m, run->far[e]);
            continue;
          }
          packed[k] += (std::uint64_t{1} << kRowShift) | c;
          if (b_major) {
            const std::uint64_t at = (std::uint64_t{run->far[e]} << 32) | m;
            if (at < least[k]) least[k] = at;
          } else if (m < least[k]) [[unlikely]] {
            least[k] = m;
          }
        }
        flush();
        walked = true;
      } else {
        walked = one_sum ? each_label_edge(rt, q.matches.front().pattern,
                                           [&](EdgeId e, NodeId m, NodeId w) { fold_class(std::true_type{}, e, m, w); })
                         : each_label_edge(rt, q.matches.front().pattern,
                                           [&](EdgeId e, NodeId m, NodeId w) { fold_class(std::false_type{}, e, m, w); });
      }
      by_class = by_class && walked;
      if (by_class) {
        std::vector<std::uint32_t> met;
        for (std::uint32_t k = 0; k < kClasses; ++k) {
          if (class_rows[k] != 0) met.push_back(k);
        }
        std::sort(met.begin(), met.end(), [&](std::uint32_t x, std::uint32_t y) { return least[x] < least[y]; });
        for (const std::uint32_t k : met) {
          const auto m = static_cast<NodeId>(least[k] & 0xFFFFFFFFu);
          const NodeId first_b = b_major ? static_cast<NodeId>(least[k] >> 32) : 0;
          const std::uint32_t gi = group_of(m, first_b);
          if (accs.size() < groups.size() * width) accs.resize(groups.size() * width);
          add_rows(gi, m, first_b, static_cast<std::int64_t>(class_rows[k]));
          Acc* acc = accs.data() + std::size_t{gi} * width;
          for (std::size_t x = 0; x < ne; ++x) {
            const std::uint32_t c = class_counts[x * kClasses + k];
            if (c == 0) continue;
            Acc& a_j = acc[edge_aggs[x]];
            const AggKind kind = aggs[edge_aggs[x]].kind;
            const std::int64_t v = class_vals[x * kClasses + k];
            if (kind == AggKind::Sum || kind == AggKind::Avg) {
              a_j.sum += v;
              a_j.count += c;
            } else if (kind == AggKind::Count) {
              a_j.count += c;
            } else {
              take_int(a_j, kind, v, 1);
            }
          }
        }
        walked_by_edges = true;
      }
    }
    // Per first node its cells: its rows, and the first aggregate's count and value side by
    // side, so that an edge met in the label's order, whose first node lies anywhere, touches
    // one line of them; the other aggregates' in arrays of their own.
    struct NodeCell {
      std::uint32_t rows = 0;
      std::uint32_t count = 0;
      std::int64_t val = 0;
    };
    std::size_t size = 0;
    std::vector<NodeCell> cells;
    std::vector<NodeId> least_b;
    std::vector<std::vector<std::uint32_t>> counts(ne);
    std::vector<std::vector<std::int64_t>> vals(ne);
    if (!by_class) {
      size = std::size_t{g.node_count()} + 1;
      // Read at random, edge by edge: backed by huge pages where the kernel gives them, which
      // spares a TLB miss on nearly every edge of a large graph.
      util::reserve_huge(cells, size);
      cells.resize(size);
      if (b_major) {
        util::reserve_huge(least_b, size);
        least_b.assign(size, UINT32_MAX);
      }
      for (std::size_t x = 1; x < ne; ++x) {
        counts[x].assign(size, 0);
        vals[x].assign(size, 0);
      }
      // The label's edges mostly come in id order: the cells of the first node some edges ahead
      // are asked of the cache now, as the walk cannot wait for each at random.
      std::vector<const PathPattern*> elems;
      const bool forward = chain_elements(q.matches.front().pattern, elems) && elems.size() == 3 &&
                           elems[1]->kind() == PatternKind::EdgeRight;
      const std::span<const NodeId> firsts = forward ? g.stored_sources() : g.stored_targets();
      constexpr EdgeId kAhead = 24;
      walked_by_edges = each_label_edge(rt, q.matches.front().pattern, [&](EdgeId e, NodeId m, NodeId w) {
        if (reorder) return;
        if (std::size_t{e} + kAhead < firsts.size()) {
          const NodeId ahead = firsts[e + kAhead];
          if (ahead < size) __builtin_prefetch(cells.data() + ahead, 1);
        }
        if (m >= size) {
          size = std::max<std::size_t>(std::size_t{m} + 1, size * 2);
          cells.resize(size);
          if (b_major) least_b.resize(size, UINT32_MAX);
          for (std::size_t x = 1; x < ne; ++x) {
            counts[x].resize(size, 0);
            vals[x].resize(size, 0);
          }
        }
        NodeCell& cell = cells[m];
        ++cell.rows;
        if (b_major) least_b[m] = std::min(least_b[m], w);
        for (std::size_t x = 0; x < ne; ++x) {
          const AggKind kind = aggs[edge_aggs[x]].kind;
          std::int64_t v = 0;
          const int got = readers[edge_aggs[x]].int_at(e, v);
          if (got == 0) continue;
          if (got == 2 && kind != AggKind::Count) {
            reorder = true;
            return;
          }
          std::uint32_t& c = x == 0 ? cell.count : counts[x][m];
          if (!fold_int(kind, x == 0 ? cell.val : vals[x][m], c, v)) reorder = true;
          ++c;
        }
      });
    }
    if (by_class) {
      // Folded by class above.
    } else if (walked_by_edges && !reorder) {
      // The groups in node order, each node's cells folded into its group's as it is met: per
      // group and aggregate a count and a value in 64 bits, far less to fill than an Acc per
      // group where groups are many (ids). A group's sum past 64 bits moves every group to Accs,
      // which sum exactly.
      util::reserve_huge(group_cells, size * ne);
      auto node_cell = [&](NodeId m, std::size_t x) {
        return x == 0 ? std::pair<std::int64_t, std::int64_t>{cells[m].count, cells[m].val}
                      : std::pair<std::int64_t, std::int64_t>{counts[x][m], vals[x][m]};
      };
      auto fold_acc = [&](std::uint32_t gi, NodeId m) {
        Acc* acc = accs.data() + std::size_t{gi} * width;
        for (std::size_t x = 0; x < ne; ++x) {
          const auto [c, v] = node_cell(m, x);
          if (c == 0) continue;
          Acc& a_j = acc[edge_aggs[x]];
          const AggKind kind = aggs[edge_aggs[x]].kind;
          if (kind == AggKind::Sum || kind == AggKind::Avg) {
            a_j.sum += v;
            a_j.count += c;
          } else if (kind == AggKind::Count) {
            a_j.count += c;
          } else {
            take_int(a_j, kind, v, 1);
          }
        }
      };
      bool wide = false;
      for (NodeId m = 0; m < size; ++m) {
        if (cells[m].rows == 0) continue;
        if ((m & 4095) == 0) rt.budget().poll();
        const NodeId first_b = b_major ? least_b[m] : 0;
        const std::uint32_t gi = group_of(m, first_b);
        add_rows(gi, m, first_b, cells[m].rows);
        if (wide) {
          if (accs.size() < groups.size() * width) accs.resize(groups.size() * width);
          fold_acc(gi, m);
          continue;
        }
        if (group_cells.size() < groups.size() * ne) group_cells.resize(groups.size() * ne);
        GroupCell* gc = group_cells.data() + std::size_t{gi} * ne;
        bool fits = true;
        std::array<std::int64_t, 8> sums{};
        for (std::size_t x = 0; x < ne && fits; ++x) {
          const AggKind kind = aggs[edge_aggs[x]].kind;
          if (kind != AggKind::Sum && kind != AggKind::Avg) continue;
          fits = x < sums.size() && !__builtin_add_overflow(gc[x].val, node_cell(m, x).second, &sums[x]);
        }
        if (fits) {
          for (std::size_t x = 0; x < ne; ++x) {
            const auto [c, v] = node_cell(m, x);
            if (c == 0) continue;
            GroupCell& cell = gc[x];
            switch (aggs[edge_aggs[x]].kind) {
              case AggKind::Sum:
              case AggKind::Avg: cell.val = sums[x]; break;
              case AggKind::Min: cell.val = cell.count == 0 || v < cell.val ? v : cell.val; break;
              case AggKind::Max: cell.val = cell.count == 0 || v > cell.val ? v : cell.val; break;
              default: break;
            }
            cell.count += c;
          }
          continue;
        }
        // The groups so far into Accs, this node's cells among them.
        wide = true;
        accs.assign(groups.size() * width, Acc{});
        for (std::uint32_t h = 0; h < groups.size(); ++h) {
          for (std::size_t x = 0; x < ne; ++x) {
            const GroupCell& cell = group_cells[std::size_t{h} * ne + x];
            if (cell.count == 0) continue;
            Acc& a_j = accs[std::size_t{h} * width + edge_aggs[x]];
            const AggKind kind = aggs[edge_aggs[x]].kind;
            a_j.count = kind == AggKind::Min || kind == AggKind::Max ? 1 : cell.count;
            if (kind == AggKind::Sum || kind == AggKind::Avg) a_j.sum = cell.val;
            a_j.best = cell.val;
          }
        }
        group_cells.clear();
        fold_acc(gi, m);
      }
      compact = !wide;
      if (compact) group_cells.resize(groups.size() * ne);
      for (std::size_t x = 0; x < ne; ++x) cell_of[edge_aggs[x]] = static_cast<std::uint32_t>(x);
      cell_width = ne;
    } else if (walked_by_edges) {
      reorder = false;
      walked_by_edges = false;
    }
  } else if (by_edges) {
    std::vector<std::uint32_t> group_at;  // per first node: its group, kNoGroup before it is met
    std::vector<std::uint32_t> edge_aggs;
    for (std::uint32_t j = 0; j < width; ++j) {
      if (aggs[j].kind != AggKind::CountStar) edge_aggs.push_back(j);
    }
    if (!keys.empty()) group_at.assign(std::size_t{g.node_count()} + 1, kNoGroup);
    auto take_edge = [&](EdgeId e, NodeId m, NodeId w) {
      if (reorder || declined) return;
      // One group needs no lookup per first node.
      std::uint32_t gi = 0;
      if (keys.empty()) {
        if (groups.empty()) {
          group_of(m, w);
          accs.resize(width);
        }
      } else if (m >= group_at.size()) {
        group_at.resize(std::max<std::size_t>(std::size_t{m} + 1, group_at.size() * 2), kNoGroup);
      }
      if (!keys.empty()) gi = group_at[m];
      if (gi == kNoGroup) {
        gi = group_of(m, w);
        group_at[m] = gi;
        if (accs.size() < groups.size() * width) accs.resize(groups.size() * width);
      }
      Group& grp = groups[gi];
      if (*major == End::B ? (w < grp.first_b || (w == grp.first_b && m < grp.rep)) : m < grp.rep) {
        grp.rep = m;
        grp.first_b = w;
      }
      ++rows_of[gi];
      Acc* acc = accs.data() + std::size_t{gi} * width;
      for (const std::uint32_t j : edge_aggs) {
        const AggSpec& s = aggs[j];
        if (!s.distinct && readers[j].fold_ints(acc[j], s.kind, std::span<const EdgeId>(&e, 1))) continue;
        const Taken t = readers[j].read(e, holds[j]);
        if (s.distinct) {
          take_distinct(j, gi, t, acc[j].count);
        } else if (t.kind == Taken::Kind::Int) {
          take_int(acc[j], s.kind, t.i, 1);
        } else if (t.kind != Taken::Kind::Null) {
          if (s.kind == AggKind::Count) {
            ++acc[j].count;
          } else {
            reorder = true;
          }
        }
      }
    };
    // One group whose aggregates all read one integer property of the edge, kept a byte an edge,
    // over a run of the label's edges: the bytes counted over the run and each byte's integer
    // taken as many times; the least row found from the major ends, the others read only where
    // one may come first.
    const bool one_property =
        keys.empty() && scanned && !any_distinct && !edge_aggs.empty() &&
        std::all_of(edge_aggs.begin(), edge_aggs.end(), [&](std::uint32_t j) {
          return !aggs[j].element && aggs[j].prop == aggs[edge_aggs.front()].prop;
        });
    std::optional<store::LazyGraphStore::PropScan> byte_scan;
    if (one_property && !rt.on(util::Switch::DisableNarrowColumns)) byte_scan = g.edge_prop_scan(aggs[edge_aggs.front()].prop);
    std::int64_t base = 0;
    const std::span<const std::uint8_t> codes = byte_scan ? byte_scan->narrow(base) : std::span<const std::uint8_t>();
    const std::optional<LabelRun> run = codes.empty() ? std::nullopt : untested_label_run(rt, q.matches.front().pattern);
    if (run && std::size_t{run->first} + run->count <= codes.size()) {
      std::array<std::uint64_t, 256> by_code{};
      std::vector<EdgeId> others;  // edges whose byte says nothing: taken one by one
      const bool a_led = *major != End::B;
      const NodeId* const major_end = (a_led ? run->near : run->far).data();
      const NodeId* const minor_end = (a_led ? run->far : run->near).data();
      NodeId least_major = UINT32_MAX;
      std::uint64_t least_rest = UINT64_MAX;  // (minor end, edge)
      const EdgeId end = run->first + run->count;
      for (EdgeId e = run->first; e < end; ++e) {
        rt.budget().poll_step(e - run->first);
        const std::uint8_t c = codes[e];
        ++by_code[c];
        if (c == StoredColumns::kNarrowOther) [[unlikely]] others.push_back(e);
        const NodeId maj = major_end[e];
        if (maj <= least_major) [[unlikely]] {
          const std::uint64_t rest = (std::uint64_t{minor_end[e]} << 32) | e;
          if (maj < least_major || rest < least_rest) {
            least_major = maj;
            least_rest = rest;
          }
        }
      }
      if (run->count > 0) {
        const auto minor = static_cast<NodeId>(least_rest >> 32);
        const NodeId m = a_led ? least_major : minor;
        const NodeId w = a_led ? minor : least_major;
        group_of(m, w);
        accs.resize(width);
        groups[0].rep = m;
        groups[0].first_b = w;
        rows_of[0] = static_cast<std::int64_t>(run->count - others.size());
        for (const std::uint32_t j : edge_aggs) {
          for (std::uint32_t c = 0; c < StoredColumns::kNarrowOther; ++c) {
            if (by_code[c] != 0) take_int(accs[j], aggs[j].kind, base + c, static_cast<std::int64_t>(by_code[c]));
          }
        }
        for (const EdgeId e : others) take_edge(e, run->near[e], run->far[e]);
      }
      walked_by_edges = true;
    } else {
      walked_by_edges = rt.walk_label_edges(q.matches.front().pattern, take_edge);
    }
    if (walked_by_edges && !reorder && !declined) {
      // The groups in the order of their first rows, renumbered.
      std::vector<std::uint32_t> by_first(groups.size());
      for (std::uint32_t i = 0; i < by_first.size(); ++i) by_first[i] = i;
      std::sort(by_first.begin(), by_first.end(), [&](std::uint32_t x, std::uint32_t y) {
        const Group& gx = groups[x];
        const Group& gy = groups[y];
        if (*major == End::B && gx.first_b != gy.first_b) return gx.first_b < gy.first_b;
        return gx.rep < gy.rep;
      });
      std::vector<Group> sorted_groups(groups.size());
      std::vector<std::int64_t> sorted_rows_of(groups.size());
      std::vector<Acc> sorted_accs(accs.size());
      for (std::size_t i = 0; i < by_first.size(); ++i) {
        const std::uint32_t from = by_first[i];
        sorted_groups[i] = groups[from];
        sorted_rows_of[i] = rows_of[from];
        std::copy_n(accs.begin() + static_cast<std::ptrdiff_t>(std::size_t{from} * width), width,
                    sorted_accs.begin() + static_cast<std::ptrdiff_t>(i * width));
      }
      groups = std::move(sorted_groups);
      rows_of = std::move(sorted_rows_of);
      accs = std::move(sorted_accs);
    } else if (walked_by_edges && reorder) {
      reset_groups();
      accs.clear();
      for (auto& set : seen) set.clear();
      walked_by_edges = false;
    } else {
      walked_by_edges = walked_by_edges && declined;
    }
  }
  if (!walked_by_edges) walk.run(rt, per_node, fetch);
  if (reorder) {
    // The rows of one a meet its group one after another only where the join binds a first.
    if (*major != End::A || !nodes_only) return std::nullopt;
    reorder = false;
    ordered = true;
    reset_groups();
    accs.clear();
    for (auto& s : seen) s.clear();
    walk.run(rt, per_node, fetch);
    if (reorder) return std::nullopt;
  }
  if (declined) return std::nullopt;

  auto value_of = [&](std::uint32_t gi, std::uint32_t j) -> Value {
    if (aggs[j].kind == AggKind::CountStar) return Value(rows_of[gi]);
    if (compact) {
      const GroupCell& cell = group_cells[std::size_t{gi} * cell_width + cell_of[j]];
      if (aggs[j].kind == AggKind::Count) return Value(cell.count);
      if (cell.count == 0) return Value();
      if (aggs[j].kind == AggKind::Avg) return Value(exact_mean(cell.val, static_cast<std::uint64_t>(cell.count)));
      return Value(cell.val);
    }
    const std::size_t at = std::size_t{gi} * width + j;
    return ordered ? finish_ordered(ords[at], aggs[j].kind) : finish(accs[at], aggs[j].kind);
  };
  std::vector<std::uint32_t> order(groups.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (*major == End::B) {
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      const Group& gx = groups[x];
      const Group& gy = groups[y];
      return gx.first_b != gy.first_b ? gx.first_b < gy.first_b : gx.rep < gy.rep;
    });
  }
  if (specs.empty() && limit != 0 && order.size() > limit) order.resize(limit);
  // A LIMIT under an order led by an aggregate whose every group holds an integer needs only the
  // groups whose value reaches the limit-th best: every other one has at least `limit` groups
  // strictly before it. Their rows alone are made.
  if (!specs.empty() && limit != 0 && order.size() > limit && !ordered) {
    const auto* c = specs.front().key.get_if<SortKey::Column>();
    const std::optional<std::uint32_t> j = c != nullptr && c->col < items.size() ? item_agg[c->col] : std::nullopt;
    if (j) {
      std::vector<std::int64_t> firsts(order.size());
      bool ints = true;
      for (std::size_t i = 0; i < order.size() && ints; ++i) {
        const Value v = value_of(order[i], *j);
        ints = v.kind() == ValueKind::Int;
        if (ints) firsts[i] = v.as_int();
      }
      if (ints) {
        const bool desc = specs.front().dir == syntax::SortDir::Desc;
        std::vector<std::int64_t> ranked = firsts;
        auto nth = ranked.begin() + static_cast<std::ptrdiff_t>(limit - 1);
        if (desc) {
          std::nth_element(ranked.begin(), nth, ranked.end(), std::greater<>());
        } else {
          std::nth_element(ranked.begin(), nth, ranked.end());
        }
        const std::int64_t bound = *nth;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
          if (desc ? firsts[i] >= bound : firsts[i] <= bound) order[kept++] = order[i];
        }
        order.resize(kept);
      }
    }
  }
  return rows_of_groups(rt, items, item_agg, aggs, !keys.empty(), groups, order, *a_slot, extras, specs, limit, value_of);
}


std::optional<std::vector<ProjectedRow>> fold_by_edge_key(Runtime& rt, const Query& q, const PathPattern& joined,
                                                          const std::string& a, const std::optional<std::string>& b,
                                                          const std::string& k, const Expr::AttrLookup& key,
                                                          std::uint64_t limit) {
  if (rt.on(util::Switch::DisableEdgeKeyFold)) return std::nullopt;
  const std::optional<Slot> k_slot = rt.vars().find(k);
  if (!k_slot || rt.is_scoped(*k_slot)) return std::nullopt;
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  std::vector<AggSpec> aggs;
  std::vector<std::optional<std::uint32_t>> item_agg(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Expr& e = items[i].expr;
    if (reads_only(e, k)) continue;
    const Expr::AttrLookup* arg = nullptr;
    std::optional<AggSpec> spec = walked_aggregate(e, arg);
    if (!spec || spec->distinct) return std::nullopt;
    if (arg != nullptr) {
      if (arg->var == a) {
        spec->end = End::A;
      } else if (b && arg->var == *b) {
        spec->end = End::B;
      } else if (arg->var == k) {
        spec->end = End::Edge;
      } else {
        return std::nullopt;
      }
    }
    item_agg[i] = static_cast<std::uint32_t>(aggs.size());
    aggs.push_back(*spec);
  }
  std::vector<SortSpec> specs;
  std::vector<const Expr*> extras;
  if (!group_order(q, k, specs, extras)) return std::nullopt;
  // The rows of one group are folded in the join's order only where the join binds a first.
  bool nodes_only = false;
  const std::optional<End> major = join_major(rt, joined, a, b, nodes_only);
  if (!major || *major != End::A || !nodes_only) return std::nullopt;

  const store::LazyGraphStore& g = rt.graph();
  const bool scanned = !rt.on(util::Switch::DisableEdgeAggregateColumns);
  const std::size_t width = aggs.size();
  // A node's property is read in place (a text not copied); the edge's through its column.
  std::vector<std::unique_ptr<TakenReader>> node_readers(width);
  std::vector<std::unique_ptr<RowValues>> edge_readers(width);
  for (std::size_t j = 0; j < width; ++j) {
    const AggSpec& s = aggs[j];
    if (s.kind == AggKind::CountStar) continue;
    if (s.end == End::Edge) {
      edge_readers[j] = std::make_unique<RowValues>(g, s.end, s.prop, scanned);
    } else {
      node_readers[j] = std::make_unique<TakenReader>(g, s.prop, scanned);
    }
  }
  std::vector<Value> holds(width);

  // Groups in the order the rows meet them; per group its first row's edge, its rows and an
  // Ordered fold per aggregate.
  std::vector<EdgeId> first_edge;
  std::vector<std::int64_t> rows_of;
  std::vector<Ordered> folds;
  constexpr std::int64_t kDense = 4096;
  std::vector<std::uint32_t> by_small(kDense, kNoGroup);
  util::FlatHashMap<std::int64_t, std::uint32_t> by_int;
  std::optional<std::uint32_t> null_group;
  GroupIndex by_values;
  std::vector<std::uint32_t> value_groups;  // by_values' group numbers -> ours
  std::vector<Value> scratch(1);
  const std::optional<store::LazyGraphStore::PropScan> scan = g.edge_prop_scan(key.attr);
  auto open = [&](EdgeId e) {
    first_edge.push_back(e);
    rows_of.push_back(0);
    folds.resize(folds.size() + width);
    return static_cast<std::uint32_t>(first_edge.size() - 1);
  };
  auto int_group = [&](std::int64_t v, EdgeId e) {
    if (v >= 0 && v < kDense) {
      std::uint32_t& gi = by_small[static_cast<std::size_t>(v)];
      if (gi == kNoGroup) gi = open(e);
      return gi;
    }
    auto [it, fresh] = by_int.try_emplace(v, 0);
    if (fresh) it->second = open(e);
    return it->second;
  };
  const std::span<const std::uint8_t> key_states = scan ? scan->states() : std::span<const std::uint8_t>();
  auto group_of = [&](EdgeId e) -> std::uint32_t {
    if (e < key_states.size() && key_states[e] >= StoredColumns::kSmallInt) {
      return int_group(key_states[e] - StoredColumns::kSmallInt, e);
    }
    std::uint64_t word = 0;
    const std::uint8_t st = scan ? scan->raw(e, word) : std::uint8_t{StoredColumns::kOther};
    if (st == StoredColumns::kInt) return int_group(static_cast<std::int64_t>(word), e);
    std::optional<Value> v;
    if (st != StoredColumns::kAbsent) v = g.edge_prop(e, key.attr);
    if (!v || v->is_null()) {
      if (!null_group) null_group = open(e);
      return *null_group;
    }
    if (v->kind() == ValueKind::Int) return int_group(v->as_int(), e);
    scratch[0] = std::move(*v);
    const GroupIndex::Found found = by_values.find_or_add(scratch);
    if (found.is_new) {
      scratch.resize(1);
      value_groups.push_back(open(e));
    }
    return value_groups[found.group];
  };
  const bool walked = walk_edge_rows_in_order(rt, q.matches.front().pattern, [&](NodeId m, NodeId w, EdgeId e) {
    const std::uint32_t gi = group_of(e);
    ++rows_of[gi];
    Ordered* o = folds.data() + std::size_t{gi} * width;
    for (std::size_t j = 0; j < width; ++j) {
      const AggSpec& s = aggs[j];
      if (s.kind == AggKind::CountStar) continue;
      if (s.end != End::Edge) {
        take_ordered(o[j], s.kind, node_readers[j]->read(s.end == End::A ? m : w), 1);
        continue;
      }
      Taken t;
      if (!edge_readers[j]->number_at(e, t)) t = edge_readers[j]->read(e, holds[j]);
      take_ordered(o[j], s.kind, t, 1);
    }
  });
  if (!walked) return std::nullopt;

  std::vector<ProjectedRow> rows;
  rows.reserve(first_edge.size());
  Assignment row;
  ItemReads reads(rt, items);
  for (std::uint32_t gi = 0; gi < first_edge.size(); ++gi) {
    rt.budget().poll();
    row.set(*k_slot, Binding::directed_edge(first_edge[gi]));
    rows.push_back(group_row(rt, row, reads, extras, [&](std::size_t i) -> std::optional<Value> {
      if (!item_agg[i]) return std::nullopt;
      const std::uint32_t j = *item_agg[i];
      if (aggs[j].kind == AggKind::CountStar) return Value(rows_of[gi]);
      return finish_ordered(folds[std::size_t{gi} * width + j], aggs[j].kind);
    }));
  }
  return finish_groups(rt, std::move(rows), specs, extras.size(), items.size(), limit);
}

}  // namespace torvel::runtime::edge_fold
