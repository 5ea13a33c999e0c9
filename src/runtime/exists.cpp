#include "runtime/exists.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "runtime/correlation.h"
#include "runtime/engine.h"

namespace torvel::runtime {

using model::Value;
using syntax::Query;

namespace {

// A one-edge body with a shared end answered on the adjacency of that end's node; none when
// the body is not of that shape, a switch turns the road off, or a shared variable is bound to
// something else than a node or is not one of the two node patterns' variables.
// Walks shorter than this are not remembered while the graph stays fixed: walking again costs
// less than the memo entry. A data-modifying statement remembers every answer, as its other
// roads do, so later rows do not see the changes of earlier ones.
constexpr std::uint64_t kProbeMemoSteps = 16;

std::optional<bool> probe_exists(Runtime& rt, const SubqueryShape& shape, const Correlation& c,
                                 std::uint64_t& steps) {
  if (!shape.probe || shape.exists_pin_off || shape.probe_off) return std::nullopt;
  const EdgeProbe& probe = *shape.probe;
  absl::InlinedVector<std::pair<Slot, NodeId>, 2> pins;
  std::optional<NodeId> src;
  std::optional<NodeId> tgt;
  for (std::size_t i = 0; i < c.shared.size(); ++i) {
    const model::PathValue& b = c.key.bindings[i];
    if (b.kind != model::PathValueKind::Node) return std::nullopt;
    const Slot s = c.shared[i];
    const bool at_src = probe.src_slot == s;
    const bool at_tgt = probe.tgt_slot == s;
    if (!at_src && !at_tgt) return std::nullopt;
    if (at_src) src = b.id;
    if (at_tgt) tgt = b.id;
    pins.emplace_back(s, b.id);
  }
  if (src) return rt.exists_by_adjacency(probe, true, *src, pins, steps);
  if (tgt) return rt.exists_by_adjacency(probe, false, *tgt, pins, steps);
  return std::nullopt;
}

}  // namespace

bool Runtime::exists_by_adjacency(const EdgeProbe& probe, bool start_src, NodeId start,
                                  std::span<const std::pair<Slot, NodeId>> pins, std::uint64_t& steps) {
  if (!filter_node(start, start_src ? probe.src : probe.tgt)) return false;
  const syntax::Descriptor* far = start_src ? probe.tgt : probe.src;
  const std::optional<Slot> far_slot = start_src ? probe.tgt_slot : probe.src_slot;
  std::optional<NodeId> far_pin;
  for (const auto& [slot, node] : pins) {
    if (slot == far_slot) far_pin = node;
  }
  using Direction = store::LazyGraphStore::Direction;
  const Direction dir = probe.right == start_src ? Direction::Out : Direction::In;
  std::span<const EdgeId> edges;
  std::span<const NodeId> far_ends;
  std::vector<EdgeId> merged;
  if (auto run = graph_.adjacency_run(start, dir)) {
    edges = run->edges;
    far_ends = run->far;
  } else {
    merged = dir == Direction::Out ? graph_.outgoing_edges(start) : graph_.incoming_edges(start);
    edges = merged;
  }
  // The conditions see the whole row: the pins, the edge and the far end.
  Assignment row;
  if (!probe.conds.empty()) {
    for (const auto& [slot, node] : pins) row.set(slot, Binding::node(node));
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const EdgeId e = edges[i];
    if (!filter_edge(e, probe.edge)) continue;
    ++steps;
    const NodeId other = !far_ends.empty() ? far_ends[i] : dir == Direction::Out ? graph_.tgt(e) : graph_.src(e);
    if ((far_pin && other != *far_pin) || !filter_node(other, far)) continue;
    if (probe.conds.empty()) return true;
    if (probe.edge_slot) row.set(*probe.edge_slot, Binding::directed_edge(e));
    if (far_slot) row.set(*far_slot, Binding::node(other));
    bool holds = true;
    for (const syntax::Expr* cond : probe.conds) {
      if (!passes(*cond, row)) {
        holds = false;
        break;
      }
    }
    if (holds) return true;
  }
  return false;
}

Value eval_exists(Runtime& rt, const Assignment& row, const Query& q, bool negated) {
  auto answer = [negated](bool found) { return Value(found != negated); };
  SubqueryState& state = subquery_state(rt, q);
  Correlation c = correlate(rt, row, state.shape);
  if (c.shared_unbound) return answer(false);
  // The cache is looked up and filled only outside the body's runs: a subquery nested in the
  // body has its own state, and nothing here is held across a run.
  ExistsCache& cache = state.exists;
  const bool keep = !c.uncacheable;
  // Most adjacency walks are not remembered: an empty memo is not asked (no key hashed).
  if (keep && !(cache.complete.empty() && cache.answers.empty())) {
    if (cache.complete.contains(c.param_key)) return answer(cache.found.contains(c.key));
    if (auto it = cache.answers.find(c.key); it != cache.answers.end()) return answer(it->second);
  }

  if (c.shared.empty()) {
    bool found = false;
    {
      OuterPush push(rt, c);
      rt.stream_match_chain(q, [&](ResultRow&) {
        found = true;
        return false;
      });
    }
    if (keep) cache.answers.insert_or_assign(std::move(c.key), found);
    return answer(found);
  }

  {
    OuterPush push(rt, c);
    std::uint64_t steps = 0;
    if (std::optional<bool> probed = probe_exists(rt, state.shape, c, steps)) {
      if (keep && (steps >= kProbeMemoSteps || !rt.graph_fixed())) {
        cache.answers.insert_or_assign(std::move(c.key), *probed);
      }
      return answer(*probed);
    }
  }

  std::optional<IntermediateResult> pinned;
  {
    OuterPush push(rt, c);
    pinned = pinned_body_run(rt, state.shape, c, "TORVEL_DISABLE_EXISTS_PIN", 1);
  }
  if (pinned) {
    const bool found = !pinned->empty();
    if (keep) cache.answers.insert_or_assign(std::move(c.key), found);
    return answer(found);
  }

  // The batch road: every row of the body once, its keys collected.
  bool found = false;
  {
    OuterPush push(rt, c);
    rt.stream_match_chain(q, [&](ResultRow& r) {
      std::optional<SubqueryKey> k = row_key(r.assignment(), c.shared, c.param_key);
      if (!k) return true;
      if (!keep) {
        found = *k == c.key;
        return !found;
      }
      cache.found.insert(std::move(*k));
      return true;
    });
  }
  if (!keep) return answer(found);
  cache.complete.insert(std::move(c.param_key));
  return answer(cache.found.contains(c.key));
}

}  // namespace torvel::runtime
