#include "runtime/edge_fold.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/column_condition.h"
#include "store/lazy.h"
#include "store/stored_columns.h"
#include "util/hash_table.h"

namespace torvel::runtime::edge_fold {

std::optional<LabelRun> untested_label_run(Runtime& rt, const PathPattern& p, bool edge_tests) {
  std::vector<const PathPattern*> elems;
  if (!planner::chain_elements(p, elems)) return std::nullopt;
  return untested_label_run(rt, elems, edge_tests);
}

std::optional<LabelRun> untested_label_run(Runtime& rt, std::span<const PathPattern* const> elems, bool edge_tests) {
  const std::optional<planner::OneEdge> shape = planner::one_edge(elems);
  if (!shape || !planner::tested_alone(shape->first)) return std::nullopt;
  std::optional<std::string_view> label = planner::only_label(shape->edge);
  const syntax::Descriptor* tested = nullptr;
  if (!label && edge_tests && planner::label_with_tests(shape->edge)) {
    label = shape->edge->dtype.label.name();
    tested = shape->edge;
  }
  if (!label) return std::nullopt;
  const store::LazyGraphStore& g = rt.graph();
  {
    const auto o = g.overlay().borrow();
    if (!g.undirected_csr().edges.empty() || !o->added_edges().empty() || !o->deleted_edges().empty() ||
        !o->edge_label_mods().empty()) {
      return std::nullopt;
    }
  }
  std::vector<bool> first_marked;
  std::vector<bool> far_marked;
  if (rt.node_test_bits(shape->first, first_marked) != nullptr ||
      rt.node_test_bits(shape->far, far_marked) != nullptr) {
    return std::nullopt;
  }
  const std::optional<std::pair<EdgeId, std::uint32_t>> run = g.stored_edge_label_run(*label);
  const std::span<const NodeId> sources = g.stored_sources();
  const std::span<const NodeId> targets = g.stored_targets();
  if (!run || std::size_t{run->first} + run->second > std::min(sources.size(), targets.size())) return std::nullopt;
  return LabelRun{run->first, run->second, shape->forward ? sources : targets, shape->forward ? targets : sources,
                  tested};
}

std::optional<std::vector<ProjectedRow>> count_by_edge_key(Runtime& rt, const Query& q, const PathPattern& joined,
                                                           const std::string& a, const std::optional<std::string>& b,
                                                           const std::string& k, const Expr::AttrLookup& key,
                                                           std::uint64_t limit, const Expr* filter) {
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
  // The group of integer v, opened with no rows (`at` its first) where it has none.
  auto int_group = [&](std::int64_t v, const std::array<std::uint32_t, 3>& at) {
    std::optional<std::uint32_t> slot;
    if (v >= 0 && v < kDense) {
      std::uint32_t& gi = by_small[static_cast<std::size_t>(v)];
      if (gi != kNoGroup) return gi;
      gi = static_cast<std::uint32_t>(groups.size());
    } else {
      auto [it, fresh] = by_int.try_emplace(v, static_cast<std::uint32_t>(groups.size()));
      if (!fresh) return it->second;
    }
    groups.push_back(KeyGroup{at, 0});
    return static_cast<std::uint32_t>(groups.size() - 1);
  };
  auto add_int = [&](std::int64_t v, const std::array<std::uint32_t, 3>& at) {
    std::optional<std::uint32_t> slot = int_group(v, at);
    add(slot, at);
  };
  const bool a_major = *major == End::A;
  // The column read in place: a key met before, small (a year), finds its group's rows and
  // first row with no call.
  const std::span<const std::uint8_t> states = scan ? scan->states() : std::span<const std::uint8_t>();
  const std::span<const std::uint64_t> words = scan ? scan->words() : std::span<const std::uint64_t>();
  // Where the column keeps a byte per edge (its integers lie close together, years), the byte
  // finds the group: one load of a byte an edge instead of a state and a word.
  std::int64_t narrow_base = 0;
  const std::span<const std::uint8_t> codes = scan ? scan->narrow(narrow_base) : std::span<const std::uint8_t>();
  std::array<std::uint32_t, 256> by_code;
  by_code.fill(kNoGroup);
  auto small_group = [&](EdgeId e, const std::array<std::uint32_t, 3>& at) __attribute__((always_inline)) {
    if (e < codes.size()) {
      const std::uint8_t c = codes[e];
      if (c != store::StoredColumns::kNarrowOther) {
        std::uint32_t& gi = by_code[c];
        if (gi == kNoGroup) [[unlikely]] gi = int_group(narrow_base + c, at);
        return gi;
      }
    }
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
    const std::uint32_t gi = small_group(e, at);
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
  const std::optional<LabelRun> run =
      codes.empty() ? std::nullopt : untested_label_run(rt, q.matches.front().pattern, true);
  // The edge's own tests (k.since >= 2020) answered per byte of the key, as a WHERE below.
  std::optional<ColumnTests> tests;
  std::array<std::uint8_t, 256> tested{};
  tested.fill(1);
  if (run && run->tested != nullptr) {
    tests = ColumnTests::of(g, *run->tested, true, Runtime::value_type(Value(std::int64_t{0})),
                            Runtime::value_type(Value(0.0)), Runtime::value_type(Value(std::string())));
    if (!tests || !tests->byte_answers(key.attr, tested)) tests.reset();
  }
  const bool by_bytes = run && std::size_t{run->first} + run->count <= codes.size() &&
                        (run->tested == nullptr || tests.has_value());
  // A WHERE of the edge alone (k.since IN [...]) is answered per byte of the key, the run
  // walked alone: none where it reads another column or the bytes do not answer it.
  using Truth = ColumnCondition::Truth;
  std::optional<ColumnCondition> where;
  std::array<std::uint8_t, 256> passes{};
  passes.fill(static_cast<std::uint8_t>(Truth::True));
  if (filter != nullptr) {
    where = ColumnCondition::of(g, *filter, k, true);
    if (!where || !by_bytes || !where->byte_answers(key.attr, passes)) {
      return std::nullopt;
    }
  }
  if (by_bytes) {
    // A run of edges, each with its key's byte: per byte its rows and its least row, the major
    // end read alone unless it may come first, the groups found once per byte at the end.
    std::array<std::uint64_t, 256> code_rows{};
    std::array<NodeId, 256> least_major;
    least_major.fill(UINT32_MAX);
    std::array<std::uint64_t, 256> least_rest;  // (minor end, edge) of the least row
    least_rest.fill(UINT64_MAX);
    const NodeId* const major_end = (a_major ? run->near : run->far).data();
    const NodeId* const minor_end = (a_major ? run->far : run->near).data();
    const std::uint8_t* const code = codes.data();
    Budget& budget = rt.budget();
    // Per byte: 1 where its edges pass the tests and the WHERE, 0 where they fail, 2 where each
    // edge is asked alone (kNarrowOther, always: its edges are also taken one by one).
    std::array<std::uint8_t, 256> verdict;
    for (std::uint32_t c = 0; c < 256; ++c) {
      const std::uint8_t w = passes[c];
      if (w == static_cast<std::uint8_t>(Truth::Undecided)) return std::nullopt;
      const bool ask = tested[c] > 1 || w > static_cast<std::uint8_t>(Truth::Undecided);
      verdict[c] = ask ? 2 : tested[c] == 1 && w == static_cast<std::uint8_t>(Truth::True) ? 1 : 0;
    }
    verdict[store::StoredColumns::kNarrowOther] = 2;
    const EdgeId end = run->first + run->count;
    for (EdgeId e = run->first; e < end; ++e) {
      budget.poll_step(e - run->first);
      const std::uint8_t c = code[e];
      if (verdict[c] != 1) [[unlikely]] {
        if (verdict[c] == 0) continue;
        if (tests) {
          const std::optional<bool> t = tests->test(e);
          if (!t) return std::nullopt;
          if (!*t) continue;
        }
        if (where) {
          const Truth t = where->eval_scanned(e);
          if (t == Truth::Undecided) return std::nullopt;
          if (t != Truth::True) continue;
        }
        if (c == store::StoredColumns::kNarrowOther) {
          take(e, run->near[e], run->far[e]);
          continue;
        }
      }
      ++code_rows[c];
      const NodeId maj = major_end[e];
      if (maj <= least_major[c]) [[unlikely]] {
        const std::uint64_t rest = (std::uint64_t{minor_end[e]} << 32) | e;
        if (maj < least_major[c] || rest < least_rest[c]) {
          least_major[c] = maj;
          least_rest[c] = rest;
        }
      }
    }
    for (std::uint32_t c = 0; c < 256; ++c) {
      if (code_rows[c] == 0) continue;
      const std::array<std::uint32_t, 3> at{least_major[c], static_cast<std::uint32_t>(least_rest[c] >> 32),
                                            static_cast<std::uint32_t>(least_rest[c])};
      KeyGroup& grp = groups[int_group(narrow_base + c, at)];
      grp.rows += static_cast<std::int64_t>(code_rows[c]);
      if (at < grp.first) grp.first = at;
    }
  } else if (!each_label_edge(rt, q.matches.front().pattern, take)) {
    // Edge by edge in the label's order: the key's column is read in order.
    return std::nullopt;
  }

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
