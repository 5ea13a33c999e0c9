// Counts of one edge under conditions that compare its two ends, tested edge by edge.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/slot_expr.h"
#include "runtime/column_condition.h"
#include "runtime/engine.h"
#include "runtime/exists.h"

namespace torvel::runtime {

std::optional<std::uint64_t> Runtime::count_pairs_over_edge(const syntax::PathPattern& chain,
                                                            std::span<const syntax::Expr* const> conds,
                                                            std::string_view x, std::string_view y) {
  // The walk reads the stored adjacency of every node: it knows neither pins nor a graph that
  // the statement itself changes.
  if (!graph_fixed_ || has_node_pins()) return std::nullopt;
  const Slot x_slot = vars_.intern(x);
  const Slot y_slot = vars_.intern(y);
  if (is_scoped(x_slot) || is_scoped(y_slot)) return std::nullopt;
  NodePairTest test(*this, conds, x, y, node_id_width());
  const std::string_view names[2] = {x, y};
  ConjunctTests rest;
  SlotExprs compiled(*this);
  // The conjuncts the columns leave to their expressions are evaluated for a whole batch of
  // pairs at once where they have a batch form, a row it cannot settle left to the tree walk.
  BatchedConjuncts batched;
  for (const syntax::Expr* cond : test.rest()) {
    std::optional<ColumnCondition> columns = ColumnCondition::of_vars(graph_, *cond, names);
    if (!columns) batched.add(compiled, *cond, graph_);
    rest.add(*cond, std::move(columns));
  }
  Assignment row;
  std::size_t at_pair = 0;  // the pair of the batch that holds() tests
  const auto holds = [&](NodeId m, NodeId w) {
    if (!test.holds(w)) return false;
    const std::uint32_t ids[2] = {m, w};
    return rest.hold([&](std::size_t, ColumnCondition& c) { return c.eval_ids(ids); },
                     [&]() -> Assignment& {
                       row.set(x_slot, Binding::node(m));
                       row.set(y_slot, Binding::node(w));
                       return row;
                     },
                     [&](const syntax::Expr& c, const Assignment& a) {
                       const std::optional<bool> settled = batched.answer(c, at_pair);
                       return settled ? *settled : compiled.passes(c, a);
                     });
  };
  // Each edge's pair is tested where the walk meets it, with no count per node in between.
  // The pairs are gathered a batch at a time, across first nodes (which have few edges each),
  // so that the far ends' column entries are asked for some pairs ahead: each is a read out of
  // the cache on a large graph.
  constexpr std::size_t kBatch = 512, kAhead = 16;
  // The far end's first two columns, asked for one by one: a loop of prefetches alone is one
  // the compiler may drop.
  std::vector<const store::LazyGraphStore::PropScan*> scans;
  rest.scans_of(1, scans);
  const store::LazyGraphStore::PropScan* ahead_first = scans.empty() ? nullptr : scans[0];
  const store::LazyGraphStore::PropScan* ahead_second = scans.size() < 2 ? nullptr : scans[1];
  std::vector<std::pair<NodeId, NodeId>> batch;
  batch.reserve(kBatch);
  std::vector<NodeId> firsts, seconds;
  const Slot slots[2] = {x_slot, y_slot};
  const auto eval_batched = [&] {
    if (batched.empty()) return;
    firsts.resize(batch.size());
    seconds.resize(batch.size());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      firsts[k] = batch[k].first;
      seconds[k] = batch[k].second;
    }
    const std::span<const NodeId> ids[2] = {firsts, seconds};
    batched.ask(slots, ids);
  };
  // A lone condition the columns decide is answered for the whole batch first, from the tables
  // of its comparisons' answers once made: a pair's answer then asks for no branch that would
  // keep the next pairs' reads waiting. A pair they leave open is tested as any other.
  const ColumnCondition* single = rest.single();
  std::vector<ColumnCondition::Truth> truths(single != nullptr ? kBatch : 0);
  std::optional<NodeId> bound;
  std::uint64_t total = 0;
  const auto flush = [&] {
    if (single != nullptr) single->eval_pairs(batch, truths);
    eval_batched();
    for (std::size_t k = 0; k < batch.size(); ++k) {
      at_pair = k;
      if (ahead_first != nullptr && k + kAhead < batch.size()) {
        ahead_first->prefetch(batch[k + kAhead].second);
        if (ahead_second != nullptr) ahead_second->prefetch(batch[k + kAhead].second);
      }
      const auto [m, w] = batch[k];
      if (bound != m) {
        test.bind_x(m);
        bound = m;
      }
      if (single != nullptr && truths[k] != ColumnCondition::Truth::Undecided) {
        total += truths[k] == ColumnCondition::Truth::True && test.holds(w);
        continue;
      }
      if (holds(m, w)) ++total;
    }
    batch.clear();
  };
  const auto each = [&](NodeId m, std::span<const NodeId> far) {
    budget_.poll(far.size());
    for (const NodeId w : far) {
      batch.emplace_back(m, w);
      if (batch.size() == kBatch) flush();
    }
  };
  const auto whole = [&](const store::LazyGraphStore::AdjacencyTable& table) {
    const std::size_t rows = table.offsets.size() - 1;
    for (NodeId m = 0; m < rows; ++m) {
      const std::uint32_t lo = table.offsets[m];
      const std::uint32_t hi = table.offsets[std::size_t{m} + 1];
      if (lo != hi) each(m, table.far.subspan(lo, hi - lo));
    }
  };
  if (!walk_first_nodes(chain, each, WholeTable(whole))) return std::nullopt;
  flush();
  return total;
}

}  // namespace torvel::runtime
