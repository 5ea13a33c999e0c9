#include "runtime/edge_fold.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/taken_reader.h"
#include "store/lazy.h"
#include "store/stored_columns.h"
#include "util/hash_table.h"

namespace torvel::runtime::edge_fold {

namespace {

// One key of groups over both ends of the edge, a node's variable or one of its properties,
// read as a class: a number per distinct value under the grouping equality, so that a group is
// a pair of integers. Integers and texts (by their bytes, wherever read from) have tables of
// their own; any other value goes through a table of values, which keeps kinds apart as
// grouping does.
class KeyClasses {
 public:
  KeyClasses(const store::LazyGraphStore& g, const Expr& key, bool scanned) : g_(g) {
    if (const auto* attr = key.get_if<Expr::AttrLookup>()) {
      prop_ = attr->attr;
      if (scanned) scan_ = g.node_prop_scan(prop_);
    } else {
      node_ = true;
    }
  }
  // The class of n where the store's column gives it without reading n's record.
  std::optional<std::uint32_t> of_column(NodeId n) {
    if (node_) return int_class(n);
    std::uint64_t word = 0;
    const std::uint8_t st = scan_ ? scan_->raw(n, word) : std::uint8_t{store::StoredColumns::kOther};
    if (st == store::StoredColumns::kAbsent) return null_class();
    if (st == store::StoredColumns::kInt) return int_class(static_cast<std::int64_t>(word));
    if (st == store::StoredColumns::kString && word <= UINT32_MAX) {
      if (const std::optional<std::string_view> s = g_.strings().find(static_cast<std::uint32_t>(word))) {
        return text_class(*s);
      }
    }
    return std::nullopt;
  }
  std::uint32_t of(NodeId n) {
    if (node_) return int_class(n);
    std::uint64_t word = 0;
    const std::uint8_t st = scan_ ? scan_->raw(n, word) : std::uint8_t{store::StoredColumns::kOther};
    if (st == store::StoredColumns::kAbsent) return null_class();
    if (st == store::StoredColumns::kInt) return int_class(static_cast<std::int64_t>(word));
    if (st == store::StoredColumns::kString && word <= UINT32_MAX) {
      if (const std::optional<std::string_view> s = g_.strings().find(static_cast<std::uint32_t>(word))) {
        return text_class(*s);
      }
    }
    std::optional<Value> v = g_.node_prop(n, prop_);
    if (!v || v->is_null()) return null_class();
    if (v->kind() == ValueKind::Int) return int_class(v->as_int());
    if (v->kind() == ValueKind::Str) return text_class(v->as_str());
    scratch_[0] = std::move(*v);
    const GroupIndex::Found found = others_.find_or_add(scratch_);
    if (found.is_new) {
      scratch_.resize(1);
      other_classes_.push_back(next_++);
    }
    return other_classes_[found.group];
  }

 private:
  std::uint32_t null_class() {
    if (null_ == kNoGroup) null_ = next_++;
    return null_;
  }
  std::uint32_t int_class(std::int64_t i) {
    // Small non-negative integers (ages, codes, most ids) by a table: every node is asked.
    if (i >= 0 && i < kSmallInts) {
      if (small_ints_.empty()) small_ints_.assign(kSmallInts, kNoGroup);
      std::uint32_t& c = small_ints_[static_cast<std::size_t>(i)];
      if (c == kNoGroup) c = next_++;
      return c;
    }
    auto [it, fresh] = ints_.try_emplace(i, next_);
    if (fresh) ++next_;
    return it->second;
  }
  std::uint32_t text_class(std::string_view s) {
    auto [it, fresh] = texts_.try_emplace(absl::string_view(s.data(), s.size()), next_);
    if (fresh) ++next_;
    return it->second;
  }

  const store::LazyGraphStore& g_;
  std::string_view prop_;
  bool node_ = false;  // the key is the node itself: its class follows its id
  std::optional<store::LazyGraphStore::PropScan> scan_;
  std::uint32_t next_ = 0;
  std::uint32_t null_ = kNoGroup;
  static constexpr std::int64_t kSmallInts = 4096;
  std::vector<std::uint32_t> small_ints_;  // by value below kSmallInts, once one is asked
  util::FlatHashMap<std::int64_t, std::uint32_t> ints_;
  util::FlatHashMap<std::string, std::uint32_t> texts_;
  GroupIndex others_;
  std::vector<std::uint32_t> other_classes_;  // others_' group numbers -> classes
  std::vector<Value> scratch_ = std::vector<Value>(1);
};

// The class of the keys of one end: its one key's, or a number per distinct tuple of its keys'.
class EndClasses {
 public:
  void add(KeyClasses k) {
    if (!keys_.empty()) tuples_.emplace_back();
    keys_.push_back(std::move(k));
  }
  bool empty() const { return keys_.empty(); }
  std::uint32_t of(NodeId n) {
    if (keys_.empty()) return 0;
    std::uint32_t c = keys_[0].of(n);
    for (std::size_t i = 1; i < keys_.size(); ++i) c = tuple_class(i, c, keys_[i].of(n));
    return c;
  }
  // of(n) where the store's columns give every key without reading n's record.
  std::optional<std::uint32_t> of_column(NodeId n) {
    if (keys_.empty()) return 0;
    std::optional<std::uint32_t> c = keys_[0].of_column(n);
    for (std::size_t i = 1; i < keys_.size() && c; ++i) {
      const std::optional<std::uint32_t> k = keys_[i].of_column(n);
      c = k ? std::optional(tuple_class(i, *c, *k)) : std::nullopt;
    }
    return c;
  }

 private:
  std::uint32_t tuple_class(std::size_t i, std::uint32_t c, std::uint32_t k) {
    util::FlatHashMap<std::uint64_t, std::uint32_t>& t = tuples_[i - 1];
    return t.try_emplace((std::uint64_t{c} << 32) | k, static_cast<std::uint32_t>(t.size())).first->second;
  }

  std::vector<KeyClasses> keys_;
  std::vector<util::FlatHashMap<std::uint64_t, std::uint32_t>> tuples_;  // per key past the first
};

}  // namespace

std::optional<std::vector<ProjectedRow>> aggregate_by_both_ends(Runtime& rt, const Query& q, const std::string& a,
                                                                const std::string& b,
                                                                const std::vector<const Expr*>& keys,
                                                                std::uint64_t limit) {
  const std::optional<Slot> a_slot = rt.vars().find(a);
  const std::optional<Slot> b_slot = rt.vars().find(b);
  if (!a_slot || !b_slot || a == b) return std::nullopt;
  const PathPattern& pattern = q.matches.front().pattern;
  bool nodes_only = false;
  const std::optional<End> major = join_major(rt, pattern, a, b, nodes_only);
  if (!major || !nodes_only) return std::nullopt;
  // End::A below is the walked node, the one the join binds first.
  const std::string& near = *major == End::A ? a : b;
  const auto reads_rep = [&](const Expr& e) { return reads_only(e, a) || reads_only(e, b); };

  const std::vector<syntax::ReturnItem>& items = *q.returns;
  std::vector<AggSpec> aggs;
  std::vector<std::optional<std::uint32_t>> item_agg(items.size());
  bool far_values = false;  // some aggregate reads the far ends' values
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Expr& e = items[i].expr;
    if (reads_rep(e)) continue;
    const Expr::AttrLookup* arg = nullptr;
    std::optional<AggSpec> spec = walked_aggregate(e, arg);
    if (!spec || spec->distinct) return std::nullopt;
    if (arg != nullptr) {
      if (arg->var != a && arg->var != b) return std::nullopt;
      spec->end = arg->var == near ? End::A : End::B;
      far_values = far_values || spec->end == End::B;
    }
    item_agg[i] = static_cast<std::uint32_t>(aggs.size());
    aggs.push_back(*spec);
  }
  std::vector<SortSpec> specs;
  std::vector<const Expr*> extras;
  if (!group_order_by(q, reads_rep, specs, extras)) return std::nullopt;

  const store::LazyGraphStore& g = rt.graph();
  const bool columns_scanned = !rt.on(util::Switch::DisableEdgeAggregateColumns);
  EndClasses near_keys;
  EndClasses far_keys;
  for (const Expr* k : keys) (reads_only(*k, near) ? near_keys : far_keys).add(KeyClasses(g, *k, columns_scanned));
  std::vector<TakenReader> readers;  // per aggregate but COUNT(*)
  std::vector<std::uint32_t> reader_of(aggs.size(), 0);
  for (std::size_t j = 0; j < aggs.size(); ++j) {
    if (aggs[j].kind == AggKind::CountStar) continue;
    reader_of[j] = static_cast<std::uint32_t>(readers.size());
    readers.emplace_back(g, aggs[j].prop, columns_scanned);
  }

  // Per group: its first row (walked node, far end), its rows, its aggregates.
  const std::size_t width = aggs.size();
  const bool counts_only = readers.empty();
  std::vector<std::array<NodeId, 2>> first;
  std::vector<std::int64_t> rows_of;
  std::vector<Ordered> ords;
  util::FlatHashMap<std::uint64_t, std::uint32_t> group_at;  // (walked class, far class) -> group
  // Pairs of classes below kDenseSide (ages, cities' first classes) find their group in a
  // table of their own, no hash per row.
  constexpr std::uint32_t kDenseSide = 256;
  std::vector<std::uint32_t> dense_group(std::size_t{kDenseSide} * kDenseSide, kNoGroup);
  // A far end's class, read once per node: in a byte where it is below kWideClass, the byte
  // array being what every row reads at random; else in far_class.
  constexpr std::uint8_t kUnreadClass = 0xFF;
  constexpr std::uint8_t kWideClass = 0xFE;
  std::vector<std::uint8_t> far_byte;
  std::vector<std::uint32_t> far_class;  // per node whose byte is kWideClass
  const std::uint32_t stored_nodes = g.node_count();
  std::vector<NodeId> sorted_far;
  std::vector<Taken> near_values(width);
  // The group of the row (m, w), m's class nc: opened where new, its first row kept.
  auto group_of_row = [&](NodeId m, NodeId w, std::uint32_t nc) {
    if (w >= far_byte.size()) {
      far_byte.resize(std::max<std::size_t>({std::size_t{w} + 1, far_byte.size() * 2, stored_nodes}), kUnreadClass);
    }
    std::uint32_t fc = far_byte[w];
    if (fc == kUnreadClass) {
      fc = far_keys.of(w);
      if (fc < kWideClass) {
        far_byte[w] = static_cast<std::uint8_t>(fc);
      } else {
        far_byte[w] = kWideClass;
        if (w >= far_class.size()) far_class.resize(far_byte.size(), kNoGroup);
        far_class[w] = fc;
      }
    } else if (fc == kWideClass) {
      fc = far_class[w];
    }
    std::uint32_t gi;
    bool fresh;
    const auto next = static_cast<std::uint32_t>(first.size());
    if (nc < kDenseSide && fc < kDenseSide) {
      std::uint32_t& slot = dense_group[std::size_t{nc} * kDenseSide + fc];
      gi = slot;
      fresh = gi == kNoGroup;
      if (fresh) gi = slot = next;
    } else {
      const auto [it, added] = group_at.try_emplace((std::uint64_t{nc} << 32) | fc, next);
      gi = it->second;
      fresh = added;
    }
    if (fresh) {
      first.push_back({m, w});
      rows_of.push_back(0);
      if (!counts_only) ords.resize(ords.size() + width);
    } else if (first[gi][0] == m && w < first[gi][1]) {
      first[gi][1] = w;
    }
    ++rows_of[gi];
    return gi;
  };
  // Counts alone: the rows are queued and counted a batch at a time, in the same order, each
  // far end's class asked for some rows ahead. A large graph's far ends miss the cache at
  // random, and one node's few far ends leave no room to ask ahead within it.
  struct Queued {
    NodeId m;
    NodeId w;
    std::uint32_t nc;
  };
  constexpr std::size_t kQueue = 1024;
  constexpr std::size_t kAhead = 32;
  std::vector<Queued> queue;
  auto count_queued = [&] {
    const std::size_t n = queue.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (k + kAhead < n && queue[k + kAhead].w < far_byte.size()) __builtin_prefetch(far_byte.data() + queue[k + kAhead].w);
      group_of_row(queue[k].m, queue[k].w, queue[k].nc);
    }
    queue.clear();
  };
  if (counts_only) queue.reserve(kQueue + 64);
  auto each = [&](NodeId m, std::span<const NodeId> far) {
    rt.budget().poll();
    const std::uint32_t nc = near_keys.of(m);
    if (counts_only) {
      for (NodeId w : far) queue.push_back(Queued{m, w, nc});
      if (queue.size() >= kQueue) count_queued();
      return;
    }
    if (far_values && !std::is_sorted(far.begin(), far.end())) {
      sorted_far.assign(far.begin(), far.end());
      std::sort(sorted_far.begin(), sorted_far.end());
      far = sorted_far;
    }
    for (std::size_t j = 0; j < width; ++j) {
      if (aggs[j].kind != AggKind::CountStar && aggs[j].end == End::A) near_values[j] = readers[reader_of[j]].read(m);
    }
    for (NodeId w : far) {
      const std::uint32_t gi = group_of_row(m, w, nc);
      Ordered* o = ords.data() + std::size_t{gi} * width;
      for (std::size_t j = 0; j < width; ++j) {
        const AggSpec& s = aggs[j];
        if (s.kind == AggKind::CountStar) continue;
        if (s.end == End::A) {
          take_ordered(o[j], s.kind, near_values[j], 1);
        } else {
          readers[reader_of[j]].fold(o[j], s.kind, w);
        }
      }
    }
  };
  // The far ends' classes are read in node order before a walk that meets about every node.
  if (!far_keys.empty() && std::uint64_t{g.edge_count()} * 2 >= stored_nodes) {
    far_byte.assign(stored_nodes, kUnreadClass);
    // A node whose key needs its record read (a pending change, a list) is left to the walk.
    for (NodeId w = 0; w < stored_nodes; ++w) {
      if (w % 4096 == 0) rt.budget().poll();
      const std::optional<std::uint32_t> class_of = far_keys.of_column(w);
      if (!class_of) continue;
      const std::uint32_t fc = *class_of;
      if (fc < kWideClass) {
        far_byte[w] = static_cast<std::uint8_t>(fc);
      } else {
        far_byte[w] = kWideClass;
        if (far_class.empty()) far_class.assign(stored_nodes, kNoGroup);
        far_class[w] = fc;
      }
    }
  }
  const PathPattern& written = pattern;
  std::optional<PathPattern> reversed;
  if (*major == End::B) {
    const std::optional<std::array<const PathPattern*, 3>> chain = planner::edge_chain(written);
    if (!chain) return std::nullopt;
    reversed = planner::reversed_chain(*chain);
  }
  if (!rt.walk_first_nodes(reversed ? *reversed : written, each)) return std::nullopt;
  count_queued();

  // The walked nodes came in ascending order, so the groups opened in the order of their first
  // walked node; within one, by the least far end of its rows.
  std::vector<std::uint32_t> order(first.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return first[x] < first[y]; });
  const bool sorted = !specs.empty();
  if (!sorted && limit != 0 && order.size() > limit) order.resize(limit);
  const Slot near_slot = *major == End::A ? *a_slot : *b_slot;
  const Slot far_slot = *major == End::A ? *b_slot : *a_slot;
  std::vector<ProjectedRow> rows;
  rows.reserve(order.size());
  Assignment row;
  ItemReads reads(rt, items);
  for (std::uint32_t gi : order) {
    rt.budget().poll();
    row.set(near_slot, Binding::node(first[gi][0]));
    row.set(far_slot, Binding::node(first[gi][1]));
    rows.push_back(group_row(rt, row, reads, extras, [&](std::size_t i) -> std::optional<Value> {
      if (!item_agg[i]) return std::nullopt;
      const std::uint32_t j = *item_agg[i];
      if (aggs[j].kind == AggKind::CountStar) return Value(rows_of[gi]);
      return finish_ordered(ords[std::size_t{gi} * width + j], aggs[j].kind);
    }));
  }
  return finish_groups(rt, std::move(rows), specs, extras.size(), items.size(), limit);
}

}  // namespace torvel::runtime::edge_fold
