// Edge patterns: extension of rows by adjacency in each direction, and edge patterns that stand
// alone. Both obey the self-loop rule: a pattern admitting both orientations of an edge binds
// a self-loop once, since both orientations give the same binding.
#include <algorithm>
#include <optional>
#include <utility>

#include "runtime/engine.h"
#include "util/error.h"

namespace torvel::runtime {

using store::LazyGraphStore;
using syntax::Descriptor;
using syntax::PathPattern;
using syntax::PatternKind;
using Direction = LazyGraphStore::Direction;

namespace {

// The live edges at a node in one direction with the node at each one's far end: views of the
// stored adjacency when no pending change touches it, else the merged copy (far ends then left
// empty: read from the edges).
struct EdgeList {
  std::span<const EdgeId> edges;
  std::span<const NodeId> far;
  std::vector<EdgeId> owned;
};

EdgeList adjacency(const LazyGraphStore& g, NodeId m, Direction d) {
  EdgeList l;
  if (auto run = g.adjacency_run(m, d)) {
    l.edges = run->edges;
    l.far = run->far;
    return l;
  }
  l.owned = d == Direction::Out ? g.outgoing_edges(m) : d == Direction::In ? g.incoming_edges(m) : g.undirected_edges_of(m);
  l.edges = l.owned;
  return l;
}

// The far end of the i-th edge of the list at m.
NodeId far_end(const LazyGraphStore& g, const EdgeList& l, std::size_t i, NodeId m, Direction d) {
  if (!l.far.empty()) return l.far[i];
  const EdgeId e = l.edges[i];
  if (d == Direction::Out) return g.tgt(e);
  if (d == Direction::In) return g.src(e);
  const NodeId s = g.src(e);
  return s == m ? g.tgt(e) : s;
}

// An undirected self-loop sits twice in its node's adjacency; only its first entry counts.
bool repeats_earlier(std::span<const EdgeId> edges, std::size_t i) {
  for (std::size_t j = 0; j < i; ++j) {
    if (edges[j] == edges[i]) return true;
  }
  return false;
}

Direction direction_of(Runtime::Step step) {
  switch (step) {
    case Runtime::Step::Forward: return Direction::Out;
    case Runtime::Step::Undirected: return Direction::Undirected;
    default: return Direction::In;
  }
}

}  // namespace

bool Runtime::expand(ResultRow& row, Step step, const Descriptor* d, const syntax::Expr* cond, RowSink sink) {
  const Binding last = row.last_element();
  if (!last.is_node()) return true;
  const NodeId m = last.id;
  const Direction dir = direction_of(step);
  const EdgeList list = adjacency(graph_, m, dir);
  const std::optional<Slot> slot = slot_of(d);
  for (std::size_t i = 0; i < list.edges.size(); ++i) {
    budget_.poll();
    const EdgeId e = list.edges[i];
    const NodeId other = far_end(graph_, list, i, m, dir);
    Binding edge;
    if (step == Step::Undirected) {
      if (other == m && repeats_earlier(list.edges, i)) continue;
      edge = Binding::undirected_edge(e);
    } else {
      if (step == Step::BackwardNoLoops && other == m) continue;
      edge = Binding::directed_edge(e);
    }
    if (!filter_edge(e, d)) continue;
    bool bound = false;
    if (slot && !bind_or_check(row.assignment(), *slot, edge, bound)) continue;
    row.append(edge);
    row.append(Binding::node(other));
    const bool go_on = (cond != nullptr && !passes(*cond, row.assignment())) || sink(row);
    row.truncate(2);
    if (bound) row.assignment().unbind(*slot);
    if (!go_on) return false;
  }
  return true;
}

std::uint64_t Runtime::count_expansions(NodeId m, Step step, const Descriptor* d) {
  const Direction dir = direction_of(step);
  const EdgeList list = adjacency(graph_, m, dir);
  if (d == nullptr && step != Step::Undirected && step != Step::BackwardNoLoops) return list.edges.size();
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < list.edges.size(); ++i) {
    const EdgeId e = list.edges[i];
    if (step == Step::Undirected) {
      if (far_end(graph_, list, i, m, dir) == m && repeats_earlier(list.edges, i)) continue;
    } else if (step == Step::BackwardNoLoops && far_end(graph_, list, i, m, dir) == m) {
      continue;
    }
    if (filter_edge(e, d)) ++n;
  }
  return n;
}

namespace {

// Calls f(w) for every edge m to w taken by `step` that passes the edge test.
template <typename F>
void each_step_at(Runtime& rt, const LazyGraphStore& g, NodeId m, Runtime::Step step, const Descriptor* d,
                  const std::vector<bool>* members, F&& f) {
  const Direction dir = direction_of(step);
  const EdgeList list = adjacency(g, m, dir);
  for (std::size_t i = 0; i < list.edges.size(); ++i) {
    const NodeId other = far_end(g, list, i, m, dir);
    if (step == Runtime::Step::Undirected) {
      if (other == m && repeats_earlier(list.edges, i)) continue;
    } else if (step == Runtime::Step::BackwardNoLoops && other == m) {
      continue;
    }
    const EdgeId e = list.edges[i];
    if (members != nullptr) {
      if (e >= members->size() || !(*members)[e]) continue;
    } else if (d != nullptr && !rt.filter_edge(e, d)) {
      continue;
    }
    f(other);
  }
}

// Calls add(m, w, from[m]) for every edge m to w taken by `step` that passes the edge test (and,
// under a bitmap of edges, add(m, w, 0) for one that fails it: adding zero must change nothing),
// and ahead(w) for the far end some edges before; false, with nothing walked, where the stored
// table of the step's direction is not to be had (pending changes touch it).
template <typename Add, typename Ahead>
bool each_counted_step_in_table(Runtime& rt, std::span<const std::uint64_t> from, Runtime::Step step,
                                const Descriptor* d, const std::vector<bool>* members, Add&& add, Ahead&& ahead) {
  if ((step != Runtime::Step::Forward && step != Runtime::Step::Backward) || rt.on(util::Switch::DisableWalkTable)) {
    return false;
  }
  // What is left to test of each edge, in locals of the loops below whose address no call takes.
  const Descriptor* left = d;
  const std::optional<LazyGraphStore::AdjacencyTable> table = rt.table_for_test(direction_of(step), left, members);
  if (!table || table->offsets.empty()) return false;
  d = left;
  // Nodes past the table have no stored edges, and no edge is pending while the table exists.
  const std::size_t rows = std::min(from.size(), table->offsets.size() - 1);
  constexpr std::size_t kAhead = 16;
  const std::span<const EdgeId> edges = table->edges;
  const std::span<const NodeId> far = table->far;
  if (members != nullptr) {
    // The edges' ids follow no order of the walk's, so whether each passes is no pattern a
    // branch predicts: an edge that fails adds a count of zero, and the reads of the bitmap at
    // random overlap instead of waiting one by one.
    const std::vector<bool>& bits = *members;
    const std::size_t marked = bits.size();
    for (NodeId m = 0; m < rows; ++m) {
      rt.budget().poll_step(m);
      const std::uint64_t k = from[m];
      if (k == 0) continue;
      const std::uint32_t hi = table->offsets[std::size_t{m} + 1];
      for (std::uint32_t i = table->offsets[m]; i < hi; ++i) {
        if (i + kAhead < far.size()) ahead(far[i + kAhead]);
        const EdgeId e = edges[i];
        const std::uint64_t passes = e < marked ? static_cast<std::uint64_t>(bits[e]) : 0;
        add(m, far[i], k & (0 - passes));
      }
    }
    return true;
  }
  for (NodeId m = 0; m < rows; ++m) {
    rt.budget().poll_step(m);
    const std::uint64_t k = from[m];
    if (k == 0) continue;
    const std::uint32_t hi = table->offsets[std::size_t{m} + 1];
    for (std::uint32_t i = table->offsets[m]; i < hi; ++i) {
      if (i + kAhead < far.size()) ahead(far[i + kAhead]);
      if (d != nullptr && !rt.filter_edge(edges[i], d)) continue;
      add(m, far[i], k);
    }
  }
  return true;
}

// Calls add(m, w, from[m]) for every edge m to w taken by `step` that passes the edge test (or
// add(m, w, 0) for one that fails, as each_counted_step_in_table may): the stored table read in
// place where it can be (no lookup per node, and the far ends' entries asked for ahead through
// ahead(w)), else node by node.
template <typename Add, typename Ahead>
void each_counted_step(Runtime& rt, const LazyGraphStore& g, std::span<const std::uint64_t> from, Runtime::Step step,
                       const Descriptor* d, const std::vector<bool>* members, Add&& add, Ahead&& ahead) {
  if (each_counted_step_in_table(rt, from, step, d, members, add, ahead)) return;
  for (NodeId m = 0; m < from.size(); ++m) {
    rt.budget().poll_step(m);
    const std::uint64_t k = from[m];
    if (k == 0) continue;
    each_step_at(rt, g, m, step, d, members, [&](NodeId w) { add(m, w, k); });
  }
}

// 1 where w passes the node test `ends` (none: every node), else 0: read without a branch, as
// each_counted_step_in_table reads the edge test.
std::uint64_t passes_ends(const std::vector<bool>* ends, NodeId w) {
  if (ends == nullptr) return 1;
  return w < ends->size() ? static_cast<std::uint64_t>((*ends)[w]) : 0;
}

}  // namespace

void Runtime::each_far_end(NodeId m, Step step, const Descriptor* d, const std::vector<bool>* members,
                           absl::FunctionRef<void(NodeId)> f) {
  each_step_at(*this, graph_, m, step, d, members, f);
}

void Runtime::spread_from(NodeId m, Step step, const Descriptor* d, const std::vector<bool>* members, std::uint64_t k,
                          const std::vector<std::uint64_t>* pass, std::span<std::uint64_t> to,
                          std::vector<NodeId>& reached) {
  each_step_at(*this, graph_, m, step, d, members, [&](NodeId w) {
    if (pass != nullptr && (*pass)[w] == 0) return;
    if (to[w] == 0) reached.push_back(w);
    to[w] += k;
  });
}

std::uint64_t Runtime::sum_at_far_ends(NodeId m, Step step, const Descriptor* d, const std::vector<bool>* members,
                                       std::span<const std::uint64_t> from) {
  std::uint64_t total = 0;
  each_step_at(*this, graph_, m, step, d, members, [&](NodeId w) { total += from[w]; });
  return total;
}

void Runtime::spread_counts(std::span<const std::uint64_t> from, Step step, const Descriptor* d,
                            const std::vector<bool>* members, std::span<std::uint64_t> to) {
  // Each add writes a count of a node-sized array at random: asked for ahead.
  each_counted_step(
      *this, graph_, from, step, d, members, [&](NodeId, NodeId w, std::uint64_t k) { to[w] += k; },
      [&](NodeId w) {
        if (w < to.size()) __builtin_prefetch(&to[w], 1);
      });
}

std::uint64_t Runtime::sum_counts(std::span<const std::uint64_t> from, Step step, const Descriptor* d,
                                  const std::vector<bool>* members, const std::vector<bool>* ends) {
  std::uint64_t total = 0;
  each_counted_step(
      *this, graph_, from, step, d, members,
      [&](NodeId, NodeId w, std::uint64_t k) {
        total += k & (0 - passes_ends(ends, w));
      },
      [](NodeId) {});
  return total;
}

void Runtime::counts_per_source(std::span<const std::uint64_t> from, Step step, const Descriptor* d,
                                const std::vector<bool>* members, const std::vector<bool>* ends,
                                std::span<std::uint64_t> out) {
  each_counted_step(
      *this, graph_, from, step, d, members,
      [&](NodeId m, NodeId w, std::uint64_t k) {
        out[m] += k & (0 - passes_ends(ends, w));
      },
      [](NodeId) {});
}

bool Runtime::concat_with_edge(const PathPattern& left, const PathPattern& edge, const syntax::Expr* cond,
                               RowSink sink) {
  const Descriptor* d = edge.element_descriptor();
  Step step;
  switch (edge.kind()) {
    case PatternKind::EdgeRight: step = Step::Forward; break;
    case PatternKind::EdgeLeft: step = Step::Backward; break;
    case PatternKind::EdgeUndirected: step = Step::Undirected; break;
    default: return concat_with_any_edge(left, d, cond, sink);
  }
  return stream_pattern(left, [&](ResultRow& row) { return expand(row, step, d, cond, sink); });
}

bool Runtime::concat_with_any_edge(const PathPattern& left, const Descriptor* d, const syntax::Expr* cond,
                                   RowSink sink) {
  // Every left row outgoing, then every left row incoming, then every left row undirected, so
  // the left rows are needed three times. A few are kept; past that the left side is streamed
  // again for each later pass: holding them all would hold every walk of a long chain of such
  // edges, and a LIMIT could not stop that before the first row. Streaming the left side is
  // deterministic, so both ways give the same rows in the same order.
  constexpr std::size_t kKeptLeftRows = 4096;
  IntermediateResult kept;
  bool overflowed = false;
  bool stopped = false;
  stream_pattern(left, [&](ResultRow& row) {
    if (!overflowed) {
      if (kept.size() < kKeptLeftRows) {
        kept.push_back(row);
        return true;
      }
      overflowed = true;
      for (ResultRow& k : kept) {
        if (!expand(k, Step::Forward, d, cond, sink)) {
          stopped = true;
          return false;
        }
      }
      kept = IntermediateResult();
    }
    if (!expand(row, Step::Forward, d, cond, sink)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (stopped) return false;
  if (overflowed) {
    for (Step s : {Step::BackwardNoLoops, Step::Undirected}) {
      if (!stream_pattern(left, [&](ResultRow& row) { return expand(row, s, d, cond, sink); })) return false;
    }
    return true;
  }
  for (Step s : {Step::Forward, Step::BackwardNoLoops, Step::Undirected}) {
    for (ResultRow& row : kept) {
      if (!expand(row, s, d, cond, sink)) return false;
    }
  }
  return true;
}

bool Runtime::stream_edge_pattern(const PathPattern& p, RowSink sink) {
  const Descriptor* d = p.element_descriptor();
  const std::optional<Slot> slot = slot_of(d);
  ResultRow row;
  const Binding blank[3] = {Binding::node(0), Binding::directed_edge(0), Binding::node(0)};
  row.push_path(blank);
  auto emit = [&](NodeId a, Binding edge, NodeId b) {
    row.set_element(0, Binding::node(a));
    row.set_element(1, edge);
    row.set_element(2, Binding::node(b));
    if (slot) row.assignment().set(*slot, edge);
    return sink(row);
  };
  const PatternKind kind = p.kind();
  if (kind != PatternKind::EdgeUndirected) {
    const Candidates candidates = candidate_edges(d, true);
    const bool labels_known = implied_by(candidates, d);
    // Right-to-left pass of an any-direction edge: a directed self-loop was bound already.
    auto pass = [&](bool forward, bool skip_loops) {
      for (EdgeId e : candidates.ids) {
        if (budget_.expired()) return true;
        if (d != nullptr && !filter_element(true, e, *d, labels_known)) continue;
        const NodeId s = graph_.src(e), t = graph_.tgt(e);
        if (skip_loops && s == t) continue;
        if (!(forward ? emit(s, Binding::directed_edge(e), t) : emit(t, Binding::directed_edge(e), s))) return false;
      }
      return true;
    };
    if (kind == PatternKind::EdgeRight) return pass(true, false);
    if (kind == PatternKind::EdgeLeft) return pass(false, false);
    if (!pass(true, false) || !pass(false, true)) return false;
  }
  const Candidates undirected = candidate_edges(d, false);
  const bool undirected_labels_known = implied_by(undirected, d);
  for (EdgeId e : undirected.ids) {
    budget_.poll();
    if (d != nullptr && !filter_element(true, e, *d, undirected_labels_known)) continue;
    const NodeId s = graph_.src(e), t = graph_.tgt(e);
    if (!emit(s, Binding::undirected_edge(e), t)) return false;
    if (s != t && !emit(t, Binding::undirected_edge(e), s)) return false;
  }
  return true;
}

}  // namespace torvel::runtime
