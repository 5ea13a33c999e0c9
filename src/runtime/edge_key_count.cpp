#include "runtime/edge_fold.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/lazy.h"
#include "store/stored_columns.h"
#include "util/hash_table.h"

namespace torvel::runtime::edge_fold {

std::optional<std::vector<ProjectedRow>> count_by_edge_key(Runtime& rt, const Query& q, const PathPattern& joined,
                                                           const std::string& a, const std::optional<std::string>& b,
                                                           const std::string& k, const Expr::AttrLookup& key,
                                                           std::uint64_t limit) {
  const std::optional<Slot> k_slot = rt.vars().find(k);
  if (!k_slot || rt.is_scoped(*k_slot)) return std::nullopt;
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  std::vector<bool> counted(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Expr& e = items[i].expr;
    if (reads_only(e, k)) continue;
    const auto* ag = e.get_if<Expr::Agg>();
    if (ag == nullptr || rt.agg_is_elementwise(*ag->agg) || !ag->agg->is_count_star()) return std::nullopt;
    counted[i] = true;
  }
  std::vector<SortSpec> specs;
  std::vector<const Expr*> extras;
  if (!group_order(q, k, specs, extras)) return std::nullopt;
  bool nodes_only = false;
  const std::optional<End> major = join_major(rt, joined, a, b, nodes_only);
  if (!major || !nodes_only) return std::nullopt;

  // Per group: its rows, and its first row as (major node, minor node, edge).
  struct KeyGroup {
    std::array<std::uint32_t, 3> first;
    std::int64_t rows = 0;
  };
  std::vector<KeyGroup> groups;
  util::FlatHashMap<std::int64_t, std::uint32_t> by_int;
  std::optional<std::uint32_t> null_group;
  GroupIndex by_values;
  std::vector<std::uint32_t> value_groups;  // by_values' group numbers -> ours
  std::vector<Value> scratch(1);
  const store::LazyGraphStore& g = rt.graph();
  std::optional<store::LazyGraphStore::PropScan> scan = g.edge_prop_scan(key.attr);
  auto add = [&](std::optional<std::uint32_t>& slot, const std::array<std::uint32_t, 3>& at) {
    if (!slot) {
      slot = static_cast<std::uint32_t>(groups.size());
      groups.push_back(KeyGroup{at, 0});
    }
    KeyGroup& grp = groups[*slot];
    if (at < grp.first) grp.first = at;
    ++grp.rows;
  };
  // Small non-negative keys (years, codes) index an array, others a table.
  constexpr std::int64_t kDense = 4096;
  constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;
  std::vector<std::uint32_t> by_small(kDense, kNoGroup);
  auto add_int = [&](std::int64_t v, const std::array<std::uint32_t, 3>& at) {
    std::optional<std::uint32_t> slot;
    if (v >= 0 && v < kDense) {
      std::uint32_t& gi = by_small[static_cast<std::size_t>(v)];
      if (gi == kNoGroup) {
        gi = static_cast<std::uint32_t>(groups.size());
      } else {
        slot = gi;
      }
    } else {
      auto [it, fresh] = by_int.try_emplace(v, static_cast<std::uint32_t>(groups.size()));
      if (!fresh) slot = it->second;
    }
    add(slot, at);
  };
  const bool a_major = *major == End::A;
  // The column read in place: a key met before, small (a year), finds its group's rows and
  // first row with no call.
  const std::span<const std::uint8_t> states = scan ? scan->states() : std::span<const std::uint8_t>();
  const std::span<const std::uint64_t> words = scan ? scan->words() : std::span<const std::uint64_t>();
  auto small_group = [&](EdgeId e) __attribute__((always_inline)) {
    if (e >= states.size()) return kNoGroup;
    const std::uint8_t st = states[e];
    if (st >= store::StoredColumns::kSmallInt) return by_small[st - store::StoredColumns::kSmallInt];
    return st == store::StoredColumns::kInt && words[e] < kDense ? by_small[words[e]] : kNoGroup;
  };
  // Any other edge.
  auto take_other = [&](EdgeId e, const std::array<std::uint32_t, 3>& at) {
    std::uint64_t word = 0;
    const std::uint8_t st = scan ? scan->raw(e, word) : std::uint8_t{store::StoredColumns::kOther};
    if (st == store::StoredColumns::kInt) {
      add_int(static_cast<std::int64_t>(word), at);
      return;
    }
    if (st == store::StoredColumns::kAbsent) {
      add(null_group, at);
      return;
    }
    std::optional<Value> v = g.edge_prop(e, key.attr);
    if (!v || v->is_null()) {
      add(null_group, at);
    } else if (v->kind() == ValueKind::Int) {
      add_int(v->as_int(), at);
    } else {
      scratch[0] = std::move(*v);
      const GroupIndex::Found found = by_values.find_or_add(scratch);
      std::optional<std::uint32_t> slot;
      if (found.is_new) {
        scratch.resize(1);
        value_groups.push_back(static_cast<std::uint32_t>(groups.size()));
      } else {
        slot = value_groups[found.group];
      }
      add(slot, at);
    }
  };
  auto take = [&](EdgeId e, NodeId m, NodeId w) __attribute__((always_inline)) {
    const std::array<std::uint32_t, 3> at = a_major ? std::array<std::uint32_t, 3>{m, w, e} : std::array<std::uint32_t, 3>{w, m, e};
    const std::uint32_t gi = small_group(e);
    if (gi == kNoGroup) {
      take_other(e, at);
      return;
    }
    KeyGroup& grp = groups[gi];
    ++grp.rows;
    const std::uint64_t lead = (std::uint64_t{at[0]} << 32) | at[1];
    const std::uint64_t held = (std::uint64_t{grp.first[0]} << 32) | grp.first[1];
    if (lead < held || (lead == held && e < grp.first[2])) grp.first = at;
  };
  // Edge by edge in the label's order: the key's column is read in order.
  if (!each_label_edge(rt, q.matches.front().pattern, take)) return std::nullopt;

  std::vector<std::uint32_t> order(groups.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return groups[x].first < groups[y].first; });
  std::vector<ProjectedRow> rows;
  rows.reserve(order.size());
  Assignment row;
  ItemReads reads(rt, items);
  for (std::uint32_t gi : order) {
    rt.budget().poll();
    row.set(*k_slot, Binding::directed_edge(groups[gi].first[2]));
    rows.push_back(group_row(rt, row, reads, extras, [&](std::size_t i) -> std::optional<Value> {
      if (!counted[i]) return std::nullopt;
      return Value(groups[gi].rows);
    }));
  }
  return finish_groups(rt, std::move(rows), specs, extras.size(), items.size(), limit);
}

}  // namespace torvel::runtime::edge_fold
