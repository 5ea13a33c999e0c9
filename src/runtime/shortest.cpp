// Shortest paths: breadth-first search over one repeated edge between two node patterns, and
// the search by path length for any other unbounded repetition under a SHORTEST selector.
#include "runtime/shortest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "planner/reads.h"
#include "planner/search_pin.h"
#include "runtime/checked_int.h"
#include "runtime/path_select.h"
#include "util/error.h"
#include "util/huge_pages.h"

namespace torvel::runtime {

using store::LazyGraphStore;
using syntax::Descriptor;
using syntax::PathPattern;
using syntax::PatternKind;
using Direction = LazyGraphStore::Direction;

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// ---- Endpoints ----

using planner::node_endpoint;

bool is_unconstrained_node(const PathPattern& p) {
  if (p.kind() != PatternKind::Node) return false;
  const Descriptor* d = p.element_descriptor();
  if (d == nullptr) return true;
  return d->dtype.label.is(typing::LabelType::Kind::Star) && d->dtype.props.is(typing::PropertyType::Kind::Open) &&
         d->dtype.props.fields().empty() && d->value_filters.empty() && d->value_preds.empty();
}

// Whether the node pattern's variable is pinned to one node (pinned_search.cpp).
bool pinned(Runtime& rt, const PathPattern& p) {
  const Descriptor* d = p.element_descriptor();
  if (!rt.has_node_pins() || d == nullptr || !d->var) return false;
  const std::optional<Slot> s = rt.vars().find(*d->var);
  return s && rt.pinned_nodes(*s);
}

// The candidate nodes of one end: every node (binding the variable, if any), or the nodes the
// endpoint pattern matched, each with the first row that ended there.
class Endpoint {
 public:
  static Endpoint of(Runtime& rt, const PathPattern& p) {
    Endpoint ep;
    if (is_unconstrained_node(p) && !pinned(rt, p)) {
      ep.all_ = true;
      const Descriptor* d = p.element_descriptor();
      if (d != nullptr && d->var) ep.var_ = rt.vars().intern(*d->var);
      return ep;
    }
    // A node pattern's row binds its variable alone (WHERE adds nothing): the bindings are made
    // again when asked for instead of kept, one row per matched node.
    const PathPattern* lone = node_endpoint(p);
    ep.bare_ = lone != nullptr && !rt.on(util::Switch::DisableBareEndpoints);
    if (ep.bare_) {
      const Descriptor* d = lone->element_descriptor();
      if (d != nullptr && d->var) ep.var_ = rt.vars().intern(*d->var);
    }
    // The search asks for every node it reaches: past a few hundred matched nodes, a position
    // per stored node answers that without hashing (the hash keeps the nodes added since open).
    const std::uint32_t stored = rt.graph().node_count();
    rt.stream_pattern(p, [&](ResultRow& r) {
      const Binding end = r.last_element();
      if (!end.is_node()) return true;
      const auto at = static_cast<std::uint32_t>(ep.ids_.size());
      if (end.id < ep.dense_.size()) {
        if (ep.dense_[end.id] != kNone) return true;
        ep.dense_[end.id] = at;
        ep.mark(end.id);
      } else if (!ep.index_.try_emplace(end.id, at).second) {
        return true;
      }
      ep.ids_.push_back(end.id);
      if (!ep.bare_) ep.rows_.push_back(r.assignment());
      if (ep.ids_.size() == 256 && ep.dense_.empty()) {
        ep.dense_.assign(stored, kNone);
        ep.in_.assign((std::size_t{stored} + 63) / 64, 0);
        ep.in_bound_ = stored;
        for (auto it = ep.index_.begin(); it != ep.index_.end();) {
          if (it->first < stored) {
            ep.dense_[it->first] = it->second;
            ep.mark(it->first);
            ep.index_.erase(it++);
          } else {
            ++it;
          }
        }
      }
      return true;
    });
    return ep;
  }

  // For a search whose rows are only counted, so that their order does not show: a node
  // pattern that asks for one label and nothing else is the label's stored list of nodes, taken
  // as it is instead of streamed and filtered node by node. None where that does not apply
  // (pending node changes, a pinned variable, anything else in the pattern).
  static std::optional<Endpoint> labelled(Runtime& rt, const PathPattern& p) {
    const Descriptor* d = p.element_descriptor();
    if (p.kind() != PatternKind::Node || d == nullptr || pinned(rt, p) ||
        !d->dtype.label.is(typing::LabelType::Kind::Label) || !d->dtype.props.is(typing::PropertyType::Kind::Open) ||
        !d->dtype.props.fields().empty() || !d->value_preds.empty() || !d->value_filters.empty()) {
      return std::nullopt;
    }
    const std::optional<std::span<const NodeId>> stored = rt.graph().stored_nodes_with_label(d->dtype.label.name());
    if (!stored) return std::nullopt;
    Endpoint ep;
    ep.bare_ = true;
    if (d->var) ep.var_ = rt.vars().intern(*d->var);
    const std::uint32_t count = rt.graph().node_count();
    ep.in_bound_ = count;
    // A label every stored node carries is all of them: no bit per node to set or test.
    if (!rt.on(util::Switch::DisableShortestLabelSkip) &&
        rt.graph().stored_label_on_all(false, d->dtype.label.name(), true)) {
      ep.every_ = true;
      ep.unlisted_ = count;
      return ep;
    }
    ep.in_.assign((std::size_t{count} + 63) / 64, 0);
    for (NodeId n : *stored) {
      if (n < count) ep.mark(n);
    }
    for (std::uint64_t w : ep.in_) ep.unlisted_ += static_cast<std::size_t>(std::popcount(w));
    return ep;
  }
  // Whether the nodes are still to be listed (a labelled end): ids() then needs list() first.
  bool unlisted() const { return unlisted_ != 0; }
  // The number of nodes, listed or not. REQUIRES: !all().
  std::size_t size() const { return unlisted_ != 0 ? unlisted_ : ids_.size(); }
  // Lists a labelled end's nodes, in id order.
  void list() {
    if (unlisted_ == 0) return;
    ids_.reserve(unlisted_);
    if (every_) {
      for (std::uint32_t n = 0; n < in_bound_; ++n) ids_.push_back(n);
    }
    for (std::size_t w = 0; w < in_.size(); ++w) {
      for (std::uint64_t bits = in_[w]; bits != 0; bits &= bits - 1) {
        ids_.push_back(static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
    unlisted_ = 0;
  }

  bool all() const { return all_; }
  // Whether contains() holds for every stored node.
  bool every_stored() const { return all_ || every_; }
  // The searches ask this of every node they reach: a bit per stored node once there are many.
  bool contains(NodeId n) const {
    if (all_) return true;
    if (n < in_bound_) return every_ || ((in_[n / 64] >> (n % 64)) & 1U);
    return index_.contains(n);
  }
  // The variable the endpoint's rows bind, if any.
  const std::optional<Slot>& var() const { return var_; }
  // The matched nodes in the order they were first matched. REQUIRES: !all().
  const std::vector<NodeId>& ids() const { return ids_; }
  // The bindings of the endpoint's row at n, built in `scratch` when they are not stored.
  const Assignment& assignment_for(NodeId n, Assignment& scratch) const {
    if (all_ || (bare_ && contains(n))) {
      scratch = var_ ? Assignment::from_optional(var_, model::PathValue::node(n)) : Assignment();
      return scratch;
    }
    const std::uint32_t at = bare_ ? kNone : position(n);
    if (at != kNone) return rows_[at];
    static const Assignment unbound;
    return unbound;
  }

 private:
  void mark(NodeId n) { in_[n / 64] |= std::uint64_t{1} << (n % 64); }
  std::uint32_t position(NodeId n) const {
    if (n < dense_.size()) return dense_[n];
    const auto it = index_.find(n);
    return it == index_.end() ? kNone : it->second;
  }

  bool all_ = false;
  bool bare_ = false;  // a node pattern: rows_ left empty, the bindings made from var_
  std::optional<Slot> var_;
  std::vector<NodeId> ids_;
  std::vector<Assignment> rows_;  // the bindings of each matched node's first row, as ids_
  util::FlatHashMap<NodeId, std::uint32_t> index_;
  std::vector<std::uint32_t> dense_;  // position in rows_ by node id, when filled; kNone if none
  std::vector<std::uint64_t> in_;     // a bit per node below in_bound_, set when matched
  std::uint32_t in_bound_ = 0;        // the nodes in_ covers; the others are in index_
  std::size_t unlisted_ = 0;          // a labelled end not listed yet: its number of nodes
  bool every_ = false;                // a labelled end that every node below in_bound_ is in
};

// Whether an end's nodes are the same in every run of the statement: a node pattern, not
// pinned, whose tests read no variable but its own, in a graph that does not change. A pinned
// body runs once per outer binding, and lists such an end once (endpoint_of).
bool same_every_run(Runtime& rt, const PathPattern& p) {
  if (!rt.has_node_pins() || !rt.graph_fixed() || pinned(rt, p)) return false;
  const PathPattern* node = node_endpoint(p);
  if (node == nullptr) return false;
  const Descriptor* d = node->element_descriptor();
  const std::string own = d != nullptr && d->var ? *d->var : std::string();
  auto reads_other = [&](const syntax::Expr& e) {
    const syntax::VarSet reads = planner::expr_reads(e);
    return std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return n != own; });
  };
  if (d != nullptr && std::any_of(d->value_filters.begin(), d->value_filters.end(),
                                  [&](const syntax::ValueFilter& f) { return reads_other(f.expr); })) {
    return false;
  }
  for (const PathPattern* q = &p; q != node;) {
    const auto& f = *q->get_if<PathPattern::Filter>();
    if (reads_other(f.cond)) return false;
    q = f.pattern.get();
  }
  return true;
}

std::shared_ptr<const Endpoint> endpoint_of(Runtime& rt, const PathPattern& p) {
  if (!same_every_run(rt, p) || rt.on(util::Switch::DisableEndpointMemo)) {
    return std::make_shared<const Endpoint>(Endpoint::of(rt, p));
  }
  if (const std::shared_ptr<void>& kept = rt.run_memo(&p)) return std::static_pointer_cast<const Endpoint>(kept);
  auto made = std::make_shared<const Endpoint>(Endpoint::of(rt, p));
  rt.run_memo(&p) = std::const_pointer_cast<Endpoint>(made);
  return made;
}

// The row of path `path` when the two endpoints' bindings agree.
bool emit_path(std::span<const Binding> path, const Assignment& first, const Assignment& second, RowSink sink) {
  if (!first.can_unify(second)) return true;
  ResultRow row = ResultRow::make(path, first.unify(second));
  return sink(row);
}

// ---- Breadth-first search ----

// Per-node arrays of one search, indexed by node id below the store's node count and by a
// hashed position above it (nodes added since the file was opened).
class NodeIndex {
 public:
  explicit NodeIndex(std::uint32_t dense) : dense_(dense) {}
  std::uint32_t of(NodeId n) { return n < dense_ ? n : added(n); }
  std::size_t size() const { return dense_ + extra_.size(); }
  std::uint32_t dense() const { return dense_; }

 private:
  [[gnu::noinline]] std::uint32_t added(NodeId n) {
    const auto next = static_cast<std::uint32_t>(dense_ + extra_.size());
    return extra_.try_emplace(n, next).first->second;
  }

  std::uint32_t dense_;
  util::FlatHashMap<NodeId, std::uint32_t> extra_;
};

struct ParentLink {
  NodeId node;
  EdgeId edge;
  std::uint32_t next;  // the node's next parent; kNone at the end
  std::uint32_t up;    // the first parent of `node` (fixed once it is reached); kNone at the source
};

struct Search {
  const PathPattern::Repeat* repeat;
  const Descriptor* edge_desc;
  int direction;  // 0 right, 1 left, 2 undirected, 3 any direction
  bool all_shortest;
  std::uint64_t k = 1;  // SHORTEST k PATHS
};

// The binding of edge e on a search's path: directed as the edge is where the pattern takes
// either direction, else as the pattern is.
Binding step_binding(const LazyGraphStore& g, const Search& search, EdgeId e) {
  return Binding::edge(e, search.direction == 3 ? g.is_directed(e) : search.direction != 2);
}

// Whether step (e, v) from u is an undirected self-loop met before among u's edges (`loops`, the
// loops met so far): such a loop is listed twice among its node's edges but is one step.
bool loop_listed_again(const LazyGraphStore& g, const Search& search, NodeId u, EdgeId e, NodeId v,
                       std::vector<EdgeId>& loops) {
  if (v != u || search.direction < 2 || g.is_directed(e)) return false;
  if (std::find(loops.begin(), loops.end(), e) != loops.end()) return true;
  loops.push_back(e);
  return false;
}

// The steps of a search from one node: its edges in one direction that the edge pattern admits,
// each with the node at its far end.
class EdgeSteps {
 public:
  EdgeSteps(Runtime& rt, const Descriptor* d) : rt_(rt), d_(d) {
    // An edge pattern that asks for one label and nothing else is the stored label's bitmap,
    // when the store has one (no pending edge changes): no label name looked up per edge.
    if (d != nullptr && d->dtype.label.is(typing::LabelType::Kind::Label) &&
        d->dtype.props.is(typing::PropertyType::Kind::Open) && d->dtype.props.fields().empty() &&
        d->value_preds.empty() && d->value_filters.empty()) {
      bits_ = rt.graph().stored_label_bits(true, d->dtype.label.name(), true);
      // When every stored edge carries the label its test decides nothing, and the edge ids
      // need not be read at all where the caller asks only for the far ends.
      if (bits_ != nullptr && !rt.on(util::Switch::DisableShortestLabelSkip)) {
        every_edge_ = rt.graph().stored_label_on_all(true, d->dtype.label.name(), true);
      }
    }
  }

  // Whether each_in hands f every position, with no test of its edge.
  bool takes_every_edge() const { return every_edge_ || d_ == nullptr; }

  // Calls f(edge, next node) for each step from u in adjacency order while it returns true;
  // false when f stopped. `run` is adjacency_run(u, dir), looked up by the caller.
  template <typename F>
  bool each(NodeId u, Direction dir, const std::optional<LazyGraphStore::AdjacencyRun>& run, F&& f) const {
    if (run) return each_in(run->edges, run->far, 0, run->edges.size(), f);
    const LazyGraphStore& g = rt_.graph();
    const std::vector<EdgeId> edges =
        dir == Direction::Out ? g.outgoing_edges(u) : dir == Direction::In ? g.incoming_edges(u) : g.undirected_edges_of(u);
    for (EdgeId e : edges) {
      if (d_ != nullptr && !rt_.filter_edge(e, d_)) continue;
      NodeId v;
      if (dir == Direction::Out) {
        v = g.tgt(e);
      } else if (dir == Direction::In) {
        v = g.src(e);
      } else {
        v = g.src(e) != u ? g.src(e) : g.tgt(e);
      }
      if (!f(e, v)) return false;
    }
    return true;
  }

  // Calls f(edge, next node) for each step from u over an edge of any direction: its outgoing
  // edges, its incoming ones but directed self-loops (which the outgoing pass gives), then its
  // undirected ones; false when f stopped.
  template <typename F>
  bool each_any(NodeId u, F&& f) const {
    const LazyGraphStore& g = rt_.graph();
    if (!each(u, Direction::Out, g.adjacency_run(u, Direction::Out), f)) return false;
    const bool go_on = each(u, Direction::In, g.adjacency_run(u, Direction::In),
                            [&](EdgeId e, NodeId v) { return v == u || f(e, v); });
    return go_on && each(u, Direction::Undirected, g.adjacency_run(u, Direction::Undirected), f);
  }

  // The same over positions [from, to) of stored edges and their far ends (an adjacency run,
  // or a stretch of an adjacency table).
  template <typename F>
  bool each_in(std::span<const EdgeId> edges, std::span<const NodeId> far, std::size_t from, std::size_t to,
               F&& f) const {
    if (every_edge_ || d_ == nullptr) {
      for (std::size_t i = from; i < to; ++i) {
        if (!f(edges[i], far[i])) return false;
      }
      return true;
    }
    if (bits_ != nullptr) {
      const std::vector<bool>& bits = *bits_;
      for (std::size_t i = from; i < to; ++i) {
        const EdgeId e = edges[i];
        if (e < bits.size() && bits[e] && !f(e, far[i])) return false;
      }
      return true;
    }
    for (std::size_t i = from; i < to; ++i) {
      if (rt_.filter_edge(edges[i], d_) && !f(edges[i], far[i])) return false;
    }
    return true;
  }

 private:
  Runtime& rt_;
  const Descriptor* d_;
  const std::vector<bool>* bits_ = nullptr;  // the edge label's stored bitmap, when it decides
  bool every_edge_ = false;                   // with bits_: every stored edge carries the label
};

// The adjacency of a frontier's nodes looked up a batch ahead, so that the misses of a graph
// larger than the cache overlap; the nodes are still expanded in order.
class AdjacencyAhead {
 public:
  static constexpr std::size_t kAhead = 16;
  AdjacencyAhead(const LazyGraphStore& g, Direction dir) : g_(g), dir_(dir) {}
  // adjacency_run(frontier[k], dir). REQUIRES: called for k = 0, 1, 2, ... of one frontier.
  const std::optional<LazyGraphStore::AdjacencyRun>& at(const std::vector<NodeId>& frontier, std::size_t k) {
    if (k % kAhead == 0) {
      for (std::size_t j = 0; j < kAhead && k + j < frontier.size(); ++j) {
        runs_[j] = g_.adjacency_run(frontier[k + j], dir_);
        if (runs_[j] && !runs_[j]->edges.empty()) {
          __builtin_prefetch(runs_[j]->edges.data());
          __builtin_prefetch(runs_[j]->far.data());
        }
      }
    }
    return runs_[k % kAhead];
  }

 private:
  const LazyGraphStore& g_;
  Direction dir_;
  std::array<std::optional<LazyGraphStore::AdjacencyRun>, kAhead> runs_;
};

// The step of the enumeration of every shortest path after one more is completed (`completed`
// so far): the outermost frame whose list is full ends there, with every frame inside it; else
// the innermost frame moves on to its next parent link.
template <typename Frame, typename Link>
void advance_frames(std::vector<Frame>& stack, std::uint64_t completed, const std::vector<Link>& links) {
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (completed - stack[i].completed >= kMaxShortestPaths) {
      if (i + 1 < stack.size()) {
        stack.resize(i + 1);
        return;
      }
      break;
    }
  }
  stack.back().link = links[stack.back().link].next;
}

class Bfs {
 public:
  Bfs(Runtime& rt, const Search& search, const Endpoint& first, const Endpoint& second)
      : rt_(rt),
        search_(search),
        first_(first),
        second_(second),
        index_(rt.graph().node_count()),
        steps_(rt, search.edge_desc) {}

  // The rows of the paths from one source; false when the sink stopped.
  bool run(NodeId s, bool forward, const Endpoint* far, RowSink sink) {
    reset();
    visit(s, 0);
    const Endpoint& far_end = forward ? second_ : first_;
    // A directed search of at least one edge ending where it started is answered by the
    // shortest cycle: the source reached again as if it were another node.
    const bool cycle = search_.repeat->lb >= 1 && search_.direction < 2 && far_end.contains(s);
    std::uint64_t remaining = cycle ? 1 : 0;
    if (far != nullptr) {
      for (NodeId n : far->ids()) remaining += n != s ? 1 : 0;
    }
    const std::optional<std::uint64_t> ub = search_.repeat->ub;
    const bool out = (search_.direction == 0) == forward;
    const Direction dir = search_.direction == 2 ? Direction::Undirected : out ? Direction::Out : Direction::In;
    std::vector<NodeId> frontier{s}, next;
    // One path per target follows first parents, fixed when a node is first reached: once the
    // last target is reached the rest of the level changes nothing. Every shortest path needs
    // the whole level.
    const bool stop_at_last_target = far != nullptr && !search_.all_shortest;
    AdjacencyAhead ahead(rt_.graph(), dir);
    for (std::uint32_t d = 1; !(ub && *ub == 0); ++d) {
      next.clear();
      for (std::size_t k = 0; k < frontier.size(); ++k) {
        const NodeId u = frontier[k];
        rt_.budget().poll();
        const std::uint32_t up = head_[index_.of(u)];
        auto step = [&](EdgeId e, NodeId v) {
          if (cycle && v == s) {
            if (cycle_depth_ != kNone) {
              if (search_.all_shortest && cycle_depth_ == d) add_link(cycle_head_, cycle_tail_, u, e, up);
              return true;
            }
            cycle_depth_ = d;
            add_link(cycle_head_, cycle_tail_, u, e, up);
            if (far != nullptr) --remaining;
            return !(stop_at_last_target && remaining == 0);
          }
          const std::uint32_t vi = index_.of(v);
          grow(vi);
          if (seen(vi)) {
            if (search_.all_shortest && depth_[vi] == d) add_link(head_[vi], tail_[vi], u, e, up);
            return true;
          }
          visit(v, d);
          add_link(head_[vi], tail_[vi], u, e, up);
          next.push_back(v);
          if (far != nullptr && v != s && far->contains(v)) --remaining;
          return !(stop_at_last_target && remaining == 0);
        };
        const bool go_on = search_.direction == 3 ? steps_.each_any(u, step) : steps_.each(u, dir, ahead.at(frontier, k), step);
        if (!go_on) break;
      }
      if ((far != nullptr && remaining == 0) || next.empty() || (ub && d >= *ub)) break;
      frontier.swap(next);
    }
    std::vector<NodeId> targets;
    if (index_.size() == rt_.graph().node_count() && touched_.size() * 16 > index_.size()) {
      // Most of the graph reached, every node a stored one: the reached bits give the targets
      // in id order, with no sort.
      for (std::size_t w = 0; w < seen_.size(); ++w) {
        for (std::uint64_t bits = seen_[w]; bits != 0; bits &= bits - 1) {
          const auto n = static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
          if (n != s && far_end.contains(n)) targets.push_back(n);
        }
      }
      if (cycle_depth_ != kNone) targets.insert(std::lower_bound(targets.begin(), targets.end(), s), s);
    } else {
      for (NodeId n : touched_) {
        if (n != s && far_end.contains(n)) targets.push_back(n);
      }
      if (cycle_depth_ != kNone) targets.push_back(s);
      std::sort(targets.begin(), targets.end());
    }
    Assignment source_scratch, target_scratch;
    const Assignment& at_source = (forward ? first_ : second_).assignment_for(s, source_scratch);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const NodeId t = targets[k];
      rt_.budget().poll();
      if (!search_.all_shortest) prefetch_walks(targets, k);
      const Assignment& at_target = far_end.assignment_for(t, target_scratch);
      const Assignment& a_first = forward ? at_source : at_target;
      const Assignment& a_second = forward ? at_target : at_source;
      if (!a_first.can_unify(a_second)) continue;
      const std::uint32_t first_link = t == s ? cycle_head_ : head_[index_.of(t)];
      const bool go_on = paths_to(s, t, first_link, forward,
                                  [&](std::span<const Binding> p) { return emit_path(p, a_first, a_second, sink); });
      if (!go_on) return false;
    }
    return true;
  }

 private:
  void grow(std::uint32_t i) {
    if (i < depth_.size()) return;
    const std::size_t n = std::max<std::size_t>(index_.size(), i + 1);
    depth_.resize(n, kNone);
    head_.resize(n, kNone);
    tail_.resize(n, kNone);
    seen_.resize((n + 63) / 64, 0);
  }
  // Whether node position i was reached: a bit per node, which stays in the cache where the
  // depths of a large graph do not; most edges lead to a node reached already.
  bool seen(std::uint32_t i) const { return (seen_[i / 64] >> (i % 64)) & 1U; }
  void reset() {
    for (NodeId n : touched_) {
      const std::uint32_t i = index_.of(n);
      depth_[i] = kNone;
      head_[i] = tail_[i] = kNone;
      seen_[i / 64] = 0;
    }
    touched_.clear();
    links_.clear();
    cycle_depth_ = cycle_head_ = cycle_tail_ = kNone;
  }
  void visit(NodeId n, std::uint32_t d) {
    const std::uint32_t i = index_.of(n);
    grow(i);
    depth_[i] = d;
    seen_[i / 64] |= std::uint64_t{1} << (i % 64);
    touched_.push_back(n);
  }
  // The walk up the first parents of a target is a chain of dependent reads, each a miss once
  // the graph outgrows the cache: the first steps of the walks a few targets ahead are fetched
  // early, in stages (a target's list head, then its link, then its parent's), so that the
  // misses of several walks overlap. Only stored nodes, whose positions need no lookup.
  void prefetch_walks(const std::vector<NodeId>& targets, std::size_t k) const {
    constexpr std::size_t kHead = 24, kLink = 16, kParent = 8;
    const std::size_t n = targets.size();
    const std::size_t dense = head_.size();
    if (k + kHead < n && targets[k + kHead] < dense) __builtin_prefetch(&head_[targets[k + kHead]]);
    if (k + kLink < n && targets[k + kLink] < dense) {
      const std::uint32_t h = head_[targets[k + kLink]];
      if (h != kNone) __builtin_prefetch(&links_[h]);
    }
    if (k + kParent < n && targets[k + kParent] < dense) {
      const std::uint32_t h = head_[targets[k + kParent]];
      if (h != kNone && links_[h].up != kNone) __builtin_prefetch(&links_[links_[h].up]);
    }
  }
  // Appends parent (u, e) to the list running from head to tail.
  void add_link(std::uint32_t& head, std::uint32_t& tail, NodeId u, EdgeId e, std::uint32_t up) {
    const auto at = static_cast<std::uint32_t>(links_.size());
    links_.push_back({u, e, kNone, up});
    if (head == kNone) {
      head = at;
    } else {
      links_[tail].next = at;
    }
    tail = at;
  }

  Binding edge_binding(EdgeId e) const { return step_binding(rt_.graph(), search_, e); }

  // The shortest paths from s to t whose last step is the parent list at `first_link` (t's
  // own, or the cycle's when t is s), each handed to `emit` running from the first endpoint's
  // node to the second's; false when emit stopped. ANY follows the first parent of each node;
  // ALL enumerates every choice of parents, the target's choice varying slowest, without
  // recursion and without listing more than kMaxShortestPaths paths through any node.
  template <typename F>
  bool paths_to(NodeId s, NodeId t, std::uint32_t first_link, bool forward, F&& emit) {
    path_.clear();
    if (s == t && first_link == kNone) {
      path_.push_back(Binding::node(t));
      return emit(std::span<const Binding>(path_));
    }
    auto finish = [&](std::vector<Binding>& chain) {  // chain runs from t back to s
      if (forward) std::reverse(chain.begin(), chain.end());
      return emit(std::span<const Binding>(chain));
    };
    if (!search_.all_shortest) {
      path_.push_back(Binding::node(t));
      // Up the first parents link by link: one random read a step, not two.
      for (std::uint32_t link = first_link;;) {
        if (link == kNone) return true;
        const ParentLink& l = links_[link];
        path_.push_back(edge_binding(l.edge));
        path_.push_back(Binding::node(l.node));
        if (l.node == s) break;
        link = l.up;
      }
      return finish(path_);
    }
    struct Frame {
      NodeId node;
      std::uint32_t link;       // the parent being followed
      std::uint64_t completed;  // paths completed before this frame was entered
    };
    std::vector<Frame> stack{{t, first_link, 0}};
    std::uint64_t completed = 0;
    std::vector<Binding> chain;
    while (!stack.empty()) {
      rt_.budget().poll();
      Frame& f = stack.back();
      if (f.link == kNone || completed - f.completed >= kMaxShortestPaths) {
        stack.pop_back();
        if (!stack.empty()) stack.back().link = links_[stack.back().link].next;
        continue;
      }
      const ParentLink& parent = links_[f.link];
      if (parent.node != s) {
        stack.push_back({parent.node, parent.up, completed});
        continue;
      }
      chain.clear();
      for (const Frame& g : stack) {
        chain.push_back(Binding::node(g.node));
        chain.push_back(edge_binding(links_[g.link].edge));
      }
      chain.push_back(Binding::node(s));
      if (!finish(chain)) return false;
      advance_frames(stack, ++completed, links_);
    }
    return true;
  }

  Runtime& rt_;
  const Search& search_;
  const Endpoint& first_;
  const Endpoint& second_;
  NodeIndex index_;
  std::vector<std::uint32_t> depth_, head_, tail_;
  EdgeSteps steps_;
  std::vector<std::uint64_t> seen_;  // a bit per node position: reached
  std::vector<ParentLink> links_;
  std::vector<NodeId> touched_;
  std::vector<Binding> path_;
  std::uint32_t cycle_depth_ = kNone, cycle_head_ = kNone, cycle_tail_ = kNone;
};

// The shortest closed walks of at least one edge from n back to n over undirected edges, or
// over edges of any direction: a self-loop, else out along an edge and back along it or along
// another edge between the same two nodes. A self-loop is listed twice among its node's
// undirected edges, and a directed one among both its outgoing and incoming edges, but is one
// walk.
bool emit_self_cycles(Runtime& rt, NodeId n, const Search& search, const Endpoint& first, const Endpoint& second,
                      RowSink sink) {
  Assignment a_scratch, b_scratch;
  const Assignment& a = first.assignment_for(n, a_scratch);
  const Assignment& b = second.assignment_for(n, b_scratch);
  if (!a.can_unify(b)) return true;
  const std::optional<std::uint64_t> ub = search.repeat->ub;
  std::vector<EdgeId> loops;
  std::vector<std::pair<NodeId, EdgeId>> spokes;  // (neighbour, edge) in adjacency order
  const LazyGraphStore& g = rt.graph();
  auto take = [&](EdgeId e) {
    if (!rt.filter_edge(e, search.edge_desc)) return;
    const NodeId s = g.src(e), t = g.tgt(e);
    if (s == n && t == n) {
      if (std::find(loops.begin(), loops.end(), e) == loops.end()) loops.push_back(e);
    } else {
      spokes.emplace_back(s == n ? t : s, e);
    }
  };
  if (search.direction == 3) {
    for (EdgeId e : g.outgoing_edges(n)) take(e);
    for (EdgeId e : g.incoming_edges(n)) take(e);
  }
  for (EdgeId e : g.undirected_edges_of(n)) take(e);
  auto edge = [&](EdgeId e) { return Binding::edge(e, g.is_directed(e)); };
  const std::size_t wanted = search.all_shortest ? std::numeric_limits<std::size_t>::max() : 1;
  if (!loops.empty() && !(ub && *ub == 0)) {
    for (std::size_t i = 0; i < loops.size() && i < wanted; ++i) {
      const Binding p[3] = {Binding::node(n), edge(loops[i]), Binding::node(n)};
      if (!emit_path(p, a, b, sink)) return false;
    }
    return true;
  }
  if ((ub && *ub < 2) || spokes.empty()) return true;
  if (!search.all_shortest) {
    const auto [o, e] = spokes.front();
    const Binding p[5] = {Binding::node(n), edge(e), Binding::node(o), edge(e), Binding::node(n)};
    return emit_path(p, a, b, sink);
  }
  // Every walk out to a neighbour and back: each pair of the edges between the two.
  std::stable_sort(spokes.begin(), spokes.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t from = 0; from < spokes.size();) {
    std::size_t to = from;
    while (to < spokes.size() && spokes[to].first == spokes[from].first) ++to;
    for (std::size_t i = from; i < to; ++i) {
      for (std::size_t j = from; j < to; ++j) {
        rt.budget().poll();
        const Binding p[5] = {Binding::node(n), edge(spokes[i].second), Binding::node(spokes[i].first),
                              edge(spokes[j].second), Binding::node(n)};
        if (!emit_path(p, a, b, sink)) return false;
      }
    }
    from = to;
  }
  return true;
}

// The breadth-first search for a lower bound above 1. A walk may pass a node more than once, so
// the shortest walk of at least lb edges to a node may be longer than its shortest path, and may
// come back through the source. The search runs over states (node, laps so far, counted up to
// lb): every walk of lb edges or more ends in a state of layer lb, so the first visit of (t, lb)
// gives the least length at or above lb, and the walks of that length are the paths through the
// states to it, one each. States are hashed: a pinned search visits a small part of the graph.
class LayeredBfs {
 public:
  LayeredBfs(Runtime& rt, const Search& search, const Endpoint& first, const Endpoint& second)
      : rt_(rt), search_(search), first_(first), second_(second), steps_(rt, search.edge_desc) {}

  // The rows of the walks from one source; false when the sink stopped.
  bool run(NodeId s, bool forward, const Endpoint* far, RowSink sink) {
    states_.clear();
    at_.clear();
    links_.clear();
    const auto lb = static_cast<std::uint32_t>(search_.repeat->lb);
    const std::optional<std::uint64_t> ub = search_.repeat->ub;
    if (ub && *ub < lb) return true;
    const Endpoint& far_end = forward ? second_ : first_;
    std::uint64_t remaining = far != nullptr ? far->ids().size() : 0;
    const bool out = (search_.direction == 0) == forward;
    const Direction dir = search_.direction == 2 ? Direction::Undirected : out ? Direction::Out : Direction::In;
    const bool stop_at_last_target = far != nullptr && !search_.all_shortest;
    const LazyGraphStore& g = rt_.graph();
    std::vector<std::uint32_t> frontier{state(s, 0, 0).first}, next;
    std::vector<EdgeId> loops;
    bool done = false;
    for (std::uint32_t d = 1; !done && !(ub && d > *ub) && !frontier.empty(); ++d) {
      next.clear();
      for (const std::uint32_t p : frontier) {
        rt_.budget().poll();
        const NodeId u = states_[p].node;
        const std::uint32_t layer = std::min(states_[p].layer + 1, lb);
        const std::uint32_t up = states_[p].head;
        loops.clear();
        auto step = [&](EdgeId e, NodeId v) {
          if (loop_listed_again(g, search_, u, e, v, loops)) return true;
          const auto [q, fresh] = state(v, layer, d);
          if (!fresh) {
            if (search_.all_shortest && states_[q].depth == d) add_link(q, p, e, up);
            return true;
          }
          add_link(q, p, e, up);
          next.push_back(q);
          if (layer == lb && far != nullptr && far->contains(v) && --remaining == 0 && stop_at_last_target) {
            return false;
          }
          return true;
        };
        const bool go_on = search_.direction == 3 ? steps_.each_any(u, step) : steps_.each(u, dir, g.adjacency_run(u, dir), step);
        if (!go_on) break;
      }
      done = far != nullptr && remaining == 0;
      frontier.swap(next);
    }
    std::vector<std::pair<NodeId, std::uint32_t>> targets;
    for (std::uint32_t q = 0; q < states_.size(); ++q) {
      if (states_[q].layer == lb && far_end.contains(states_[q].node)) targets.emplace_back(states_[q].node, q);
    }
    std::sort(targets.begin(), targets.end());
    Assignment source_scratch, target_scratch;
    const Assignment& at_source = (forward ? first_ : second_).assignment_for(s, source_scratch);
    for (const auto& [t, q] : targets) {
      rt_.budget().poll();
      const Assignment& at_target = far_end.assignment_for(t, target_scratch);
      const Assignment& a_first = forward ? at_source : at_target;
      const Assignment& a_second = forward ? at_target : at_source;
      if (!a_first.can_unify(a_second)) continue;
      if (!walks_to(q, forward, [&](std::span<const Binding> p) { return emit_path(p, a_first, a_second, sink); })) {
        return false;
      }
    }
    return true;
  }

 private:
  struct State {
    NodeId node;
    std::uint32_t layer;
    std::uint32_t depth;
    std::uint32_t head = kNone;  // its first parent link; kNone at the source
    std::uint32_t tail = kNone;
  };
  struct Link {
    std::uint32_t from;  // the parent state
    EdgeId edge;
    std::uint32_t next;  // the state's next parent link; kNone at the end
    std::uint32_t up;    // the parent state's first link; kNone at the source
  };

  // The position of state (n, layer), added at `depth` when new; whether it was.
  std::pair<std::uint32_t, bool> state(NodeId n, std::uint32_t layer, std::uint32_t depth) {
    const auto next = static_cast<std::uint32_t>(states_.size());
    const auto [it, fresh] = at_.try_emplace((std::uint64_t{n} << 32) | layer, next);
    if (fresh) states_.push_back({n, layer, depth});
    return {it->second, fresh};
  }
  void add_link(std::uint32_t q, std::uint32_t from, EdgeId e, std::uint32_t up) {
    const auto at = static_cast<std::uint32_t>(links_.size());
    links_.push_back({from, e, kNone, up});
    State& st = states_[q];
    if (st.head == kNone) {
      st.head = at;
    } else {
      links_[st.tail].next = at;
    }
    st.tail = at;
  }
  Binding edge_binding(EdgeId e) const { return step_binding(rt_.graph(), search_, e); }

  // The walks into state q, each handed to `emit` from the first endpoint's node to the
  // second's: ANY follows first parents; ALL enumerates every choice of parents, as Bfs does,
  // listing at most kMaxShortestPaths walks through any state.
  template <typename F>
  bool walks_to(std::uint32_t q, bool forward, F&& emit) {
    std::vector<Binding>& chain = path_;
    auto finish = [&] {  // chain runs from the target back to the source
      if (forward) std::reverse(chain.begin(), chain.end());
      return emit(std::span<const Binding>(chain));
    };
    chain.clear();
    if (!search_.all_shortest) {
      chain.push_back(Binding::node(states_[q].node));
      for (std::uint32_t link = states_[q].head; link != kNone; link = links_[link].up) {
        chain.push_back(edge_binding(links_[link].edge));
        chain.push_back(Binding::node(states_[links_[link].from].node));
      }
      return finish();
    }
    struct Frame {
      std::uint32_t state;
      std::uint32_t link;
      std::uint64_t completed;
    };
    std::vector<Frame> stack{{q, states_[q].head, 0}};
    std::uint64_t completed = 0;
    while (!stack.empty()) {
      rt_.budget().poll();
      Frame& f = stack.back();
      if (f.link == kNone || completed - f.completed >= kMaxShortestPaths) {
        stack.pop_back();
        if (!stack.empty()) stack.back().link = links_[stack.back().link].next;
        continue;
      }
      const Link& parent = links_[f.link];
      if (states_[parent.from].head != kNone) {
        stack.push_back({parent.from, states_[parent.from].head, completed});
        continue;
      }
      chain.clear();
      for (const Frame& g : stack) {
        chain.push_back(Binding::node(states_[g.state].node));
        chain.push_back(edge_binding(links_[g.link].edge));
      }
      chain.push_back(Binding::node(states_[parent.from].node));
      if (!finish()) return false;
      advance_frames(stack, ++completed, links_);
    }
    return true;
  }

  Runtime& rt_;
  const Search& search_;
  const Endpoint& first_;
  const Endpoint& second_;
  EdgeSteps steps_;
  std::vector<State> states_;
  util::FlatHashMap<std::uint64_t, std::uint32_t> at_;  // by node and layer
  std::vector<Link> links_;
  std::vector<Binding> path_;
};

// The most paths per pair of ends that the search for SHORTEST k PATHS keeps by reaching each
// node k times; a larger k takes the search by path length.
constexpr std::uint64_t kMaxWalksPerNode = 32;

// The breadth-first search for SHORTEST k PATHS (lb 0 or 1): each node is reached up to k times,
// each time by another walk (another edge, or another walk to the node before it), and the
// walks are expanded in the order they were found, so by length. The k walks of a node are k
// shortest ones: a walk to v that extends no one of the first k walks to u is no shorter than
// k others that do.
class WalksBfs {
 public:
  WalksBfs(Runtime& rt, const Search& search, const Endpoint& first, const Endpoint& second)
      : rt_(rt), search_(search), first_(first), second_(second), steps_(rt, search.edge_desc) {}

  // The rows of the walks from one source; false when the sink stopped.
  bool run(NodeId s, bool forward, const Endpoint* far, RowSink sink) {
    walks_.clear();
    reached_.clear();
    const std::uint64_t k = search_.k;
    // Up to k walks to every node: room for them reserved once with huge-page hints, where
    // doubling as they come would fault each new block in page by page (untouched room costs
    // nothing).
    if (walks_.capacity() == 0) {
      util::reserve_fresh(walks_, std::size_t{rt_.graph().node_count()} * std::min<std::uint64_t>(k, 16) + 1);
    }
    const bool zero = search_.repeat->lb == 0;
    const std::optional<std::uint64_t> ub = search_.repeat->ub;
    const Endpoint& far_end = forward ? second_ : first_;
    // The walks still to find for the far end's nodes, when it has a list: the search stops once
    // each has k.
    std::uint64_t remaining = far != nullptr ? far->ids().size() * k : 0;
    const bool out = (search_.direction == 0) == forward;
    const Direction dir = search_.direction == 2 ? Direction::Undirected : out ? Direction::Out : Direction::In;
    const LazyGraphStore& g = rt_.graph();
    walks_.push_back({s, 0, kNone, 0});
    // The walk of no edge is the source's first where it is a row (lb 0).
    if (zero) {
      reached_[s] = 1;
      if (far != nullptr && far->contains(s)) --remaining;
    }
    std::vector<EdgeId> loops;
    bool done = far != nullptr && remaining == 0;
    for (std::uint32_t at = 0; at < walks_.size() && !done; ++at) {
      rt_.budget().poll();
      const Walk w = walks_[at];
      if (ub && w.length >= *ub) continue;
      loops.clear();
      auto step = [&](EdgeId e, NodeId v) {
        if (loop_listed_again(g, search_, w.node, e, v, loops)) return true;
        std::uint32_t& n = reached_[v];
        if (n >= k) return true;
        ++n;
        walks_.push_back({v, w.length + 1, at, e});
        if (far != nullptr && far->contains(v) && --remaining == 0) {
          done = true;
          return false;
        }
        return true;
      };
      if (search_.direction == 3) {
        steps_.each_any(w.node, step);
      } else {
        steps_.each(w.node, dir, g.adjacency_run(w.node, dir), step);
      }
    }
    // In the order found, by length: the order of the search by path length.
    Assignment source_scratch, target_scratch;
    const Assignment& at_source = (forward ? first_ : second_).assignment_for(s, source_scratch);
    for (std::uint32_t i = zero ? 0 : 1; i < walks_.size(); ++i) {
      const NodeId t = walks_[i].node;
      if (!far_end.contains(t)) continue;
      rt_.budget().poll();
      const Assignment& at_target = far_end.assignment_for(t, target_scratch);
      const Assignment& a_first = forward ? at_source : at_target;
      const Assignment& a_second = forward ? at_target : at_source;
      if (!a_first.can_unify(a_second)) continue;
      path_.clear();
      path_.push_back(Binding::node(t));
      for (std::uint32_t j = i; walks_[j].before != kNone; j = walks_[j].before) {
        path_.push_back(step_binding(g, search_, walks_[j].edge));
        path_.push_back(Binding::node(walks_[walks_[j].before].node));
      }
      if (forward) std::reverse(path_.begin(), path_.end());
      if (!emit_path(path_, a_first, a_second, sink)) return false;
    }
    return true;
  }

 private:
  struct Walk {
    NodeId node;           // where it ends
    std::uint32_t length;
    std::uint32_t before;  // the walk it extends; kNone for the source's walk of no edge
    EdgeId edge;           // its last edge
  };

  Runtime& rt_;
  const Search& search_;
  const Endpoint& first_;
  const Endpoint& second_;
  EdgeSteps steps_;
  std::vector<Walk> walks_;
  util::FlatHashMap<NodeId, std::uint32_t> reached_;  // walks found to each node
  std::vector<Binding> path_;
};

// A shortest path between one node s and another node t: the search runs from both ends at
// once, a level at a time from the end whose level is the smaller, until the two meet. Each side
// then reaches about the square root of what a search from one end would, and which end the
// query is written from no longer decides how far the search spreads.
class Meet {
 public:
  Meet(Runtime& rt, const Search& search) : rt_(rt), search_(search), steps_(rt, search.edge_desc) {}

  // The length of a shortest path from s to t (s != t) of at most ub edges; none where none is.
  std::optional<std::uint32_t> run(NodeId s, NodeId t) {
    const LazyGraphStore& g = rt_.graph();
    std::vector<NodeId> frontier[2] = {{s}, {t}};
    seen_[0].emplace(s, Parent{kNone, 0, 0});
    seen_[1].emplace(t, Parent{kNone, 0, 0});
    std::uint32_t depth[2] = {0, 0};
    const std::optional<std::uint64_t> ub = search_.repeat->ub;
    // The side from s steps along the pattern's direction, the side from t against it.
    auto dir_of = [&](int side) {
      if (search_.direction == 2) return Direction::Undirected;
      return (search_.direction == 0) == (side == 0) ? Direction::Out : Direction::In;
    };
    std::vector<NodeId> next;
    while (!frontier[0].empty() && !frontier[1].empty() && !(ub && depth[0] + depth[1] >= *ub)) {
      const int side = frontier[0].size() <= frontier[1].size() ? 0 : 1;
      const auto& other = seen_[1 - side];
      next.clear();
      const std::uint32_t d = ++depth[side];
      for (const NodeId u : frontier[side]) {
        rt_.budget().poll();
        auto step = [&](EdgeId e, NodeId v) {
          if (!seen_[side].try_emplace(v, Parent{u, e, d}).second) return true;
          next.push_back(v);
          // The sides were apart before this level: every meeting in it is as short as the
          // shortest path, the first will do.
          if (const auto it = other.find(v); it != other.end()) {
            met_ = v;
            length_ = d + it->second.depth;
            return false;
          }
          return true;
        };
        if (search_.direction == 3) {
          steps_.each_any(u, step);
        } else {
          steps_.each(u, dir_of(side), g.adjacency_run(u, dir_of(side)), step);
        }
        if (met_ != kNone) return length_;
      }
      frontier[side].swap(next);
    }
    return std::nullopt;
  }

  // The path run() found, from s up its side's first parents to the meeting node, then down the
  // other side's to t.
  std::vector<Binding> path() const {
    const LazyGraphStore& g = rt_.graph();
    auto edge = [&](EdgeId e) { return step_binding(g, search_, e); };
    std::vector<Binding> out;
    for (NodeId n = met_;;) {  // from the meeting node back to s, reversed after
      out.push_back(Binding::node(n));
      const Parent& p = seen_[0].find(n)->second;
      if (p.node == kNone) break;
      out.push_back(edge(p.edge));
      n = p.node;
    }
    std::reverse(out.begin(), out.end());
    for (NodeId n = met_;;) {
      const Parent& p = seen_[1].find(n)->second;
      if (p.node == kNone) break;
      out.push_back(edge(p.edge));
      out.push_back(Binding::node(p.node));
      n = p.node;
    }
    return out;
  }

 private:
  struct Parent {
    NodeId node;  // kNone at the side's own end
    EdgeId edge;
    std::uint32_t depth;
  };
  Runtime& rt_;
  const Search& search_;
  EdgeSteps steps_;
  util::FlatHashMap<NodeId, Parent> seen_[2];  // 0: from s, 1: from t
  NodeId met_ = kNone;
  std::uint32_t length_ = 0;
};

// Runs `search` from each node of the end that lists fewer (the first where they list as many)
// towards the other, which it watches for where that one lists its nodes; false when the sink
// stopped. REQUIRES: not both ends all().
template <typename S>
bool from_narrower_end(S& search, const Endpoint& first, const Endpoint& second, RowSink sink) {
  const bool forward = second.all() || (!first.all() && first.ids().size() <= second.ids().size());
  const Endpoint& driver = forward ? first : second;
  const Endpoint* far = forward ? &second : &first;
  if (far->all()) far = nullptr;
  for (NodeId source : driver.ids()) {
    if (!search.run(source, forward, far, sink)) return false;
  }
  return true;
}

// The pieces of a pattern the breadth-first search answers (planner::breadth_first).
struct Shape {
  const PathPattern* first;
  const PathPattern* second;
  Search search;
};

std::optional<Shape> bfs_shape(const PathPattern::Selected& s, bool any_lower_bound = false, std::uint64_t max_k = 1) {
  const std::optional<planner::BreadthFirst> b = planner::breadth_first(s, any_lower_bound, max_k);
  if (!b) return std::nullopt;
  return Shape{b->first, b->second, Search{b->repeat, b->edge, b->direction, b->all_shortest, b->k}};
}

// ---- Counting and measuring without paths ----

// The number and the lengths of the rows of ANY SHORTEST searches, each row added by its length.
struct DepthTally {
  std::uint64_t rows = 0;
  unsigned __int128 sum = 0;  // of the lengths
  std::uint64_t least = 0;    // valid once rows > 0
  std::uint64_t most = 0;

  void add(std::uint64_t length, std::uint64_t n) {
    if (n == 0) return;
    if (rows == 0 || length < least) least = length;
    if (rows == 0 || length > most) most = length;
    rows += n;
    sum += static_cast<unsigned __int128>(length) * n;
  }
};

// The search of Bfs under ANY SHORTEST when the rows are only counted and measured: each
// target gives one row as long as its depth, so the targets reached at each level are counted
// and no parent, depth or path is kept; a bit per node reached and two frontiers are all.
//
// Over the stored adjacency, a level that is wide against what is left unreached is searched
// from the other side: each node not reached yet reads its edges in the other direction and
// stops at the first that comes from the level. Near the end of a search over a large graph the
// unreached nodes are few and their lists are read only up to their first few entries, where
// expanding the level would read every list of the level in full to find nodes reached already.
// TORVEL_DISABLE_SHORTEST_BOTTOM_UP (any value) expands every level from its own nodes.
// Where mark_far_ends stopped, and the count of the next level's nodes after it.
struct MarkedRun {
  std::uint32_t stop;
  std::size_t found;
};

// Sets node v's bit; 1 where it was clear, without a branch (the far ends of a wide level are
// new about as often as not).
[[gnu::always_inline]] inline std::uint64_t set_bit(std::uint64_t* bits, NodeId v) {
  std::uint64_t& word = bits[v / 64];
  const std::uint64_t bit = std::uint64_t{1} << (v % 64);
  const std::uint64_t fresh = (word & bit) == 0 ? 1 : 0;
  word |= bit;
  return fresh;
}

// The branch-free step of DepthCount::wide_level over far[i, to) when every node is a target:
// marks each far end in `bits` and counts those not marked before, appending them to
// next[found..] when kList. Stops at the first far end that is s or no stored node (below
// `dense`), which the caller steps itself.
// A function of its own, so that the loop has the registers to itself: inlined into the level,
// its counters went to the stack and each edge waited for the last one's store.
template <bool kList>
[[gnu::noinline]] MarkedRun mark_far_ends(const NodeId* far, std::uint32_t i, std::uint32_t to, NodeId s,
                                          std::uint32_t dense, std::uint64_t* bits, NodeId* next, std::size_t found) {
  for (; i < to; ++i) {
    const NodeId v = far[i];
    if (v == s || v >= dense) [[unlikely]] {
      break;
    }
    const std::uint64_t fresh = set_bit(bits, v);
    if constexpr (kList) next[found] = v;
    found += fresh;
  }
  return MarkedRun{i, found};
}

// How many nodes ahead a wide level's loop fetches their adjacency: far enough for the misses of
// a large graph, whose lists lie in memory rather than in cache, to overlap (at 8 nodes ahead
// the search of a graph of 1M nodes waited on them a tenth longer).
constexpr std::size_t kListsAhead = 32;

class DepthCount {
 public:
  DepthCount(Runtime& rt, const Search& search)
      : rt_(rt),
        search_(search),
        index_(rt.graph().node_count()),
        steps_(rt, search.edge_desc),
        from_unreached_(!rt.on(util::Switch::DisableShortestBottomUp)),
        wide_step_(!rt.on(util::Switch::DisableShortestWideStep)),
        level_diff_(!rt.on(util::Switch::DisableShortestLevelDiff)),
        unlisted_wide_(!rt.on(util::Switch::DisableShortestUnlistedLevel)) {
    seen_.assign((index_.size() + 63) / 64, 0);
    touched_.resize(seen_.size());
  }

  // Adds the rows of the paths from s to `tally`, as Bfs::run would list them; `listed`
  // when far_end's nodes are listed (not every node), so that the search can stop at the last.
  void run(NodeId s, bool forward, const Endpoint& far_end, bool listed, DepthTally& tally) {
    reset();
    mark(index_.of(s));
    Level at{};
    at.s = s;
    at.far_end = &far_end;
    at.listed = listed;
    at.cycle = search_.repeat->lb >= 1 && search_.direction != 2 && far_end.contains(s);
    at.remaining = at.cycle ? 1 : 0;
    if (listed) {
      for (NodeId n : far_end.ids()) at.remaining += n != s ? 1 : 0;
    }
    const std::optional<std::uint64_t> ub = search_.repeat->ub;
    const bool out = (search_.direction == 0) == forward;
    const Direction dir = search_.direction == 2 ? Direction::Undirected : out ? Direction::Out : Direction::In;
    const Direction back_dir = dir == Direction::Out ? Direction::In : dir == Direction::In ? Direction::Out : dir;
    if (frontier_.empty()) frontier_.resize(1);
    frontier_[0] = s;
    std::size_t level = 1;
    std::size_t visited = 1;
    bool as_bits = false;   // the current level is the bits of level_bits_, not frontier_[0, level)
    // Without pending changes to the lists, the stored adjacency is read in place.
    const std::optional<LazyGraphStore::AdjacencyTable> table = rt_.graph().adjacency_table(dir);
    std::optional<LazyGraphStore::AdjacencyTable> back;
    if (table && from_unreached_) back = rt_.graph().adjacency_table(back_dir);
    AdjacencyAhead ahead(rt_.graph(), dir);
    for (std::uint32_t d = 1; !(ub && *ub == 0); ++d) {
      at.found = 0;
      reached_ = 0;
      // A level expanded from its own nodes marks the next one's in seen_ among those reached
      // before: with a copy of seen_ taken first, the next level in id order, or as bits, is
      // the difference of the two, read front to back rather than scattered node by node.
      const std::size_t words = (std::size_t{index_.dense()} + 63) / 64;
      const bool diff = level_diff_ && !as_bits && table && level >= index_.dense() / 256 && seen_.size() >= words;
      if (diff) before_.assign(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(words));
      beyond_ = 0;
      unlisted_ = false;
      const bool go_on = as_bits ? from_unreached(*back, at) : from_level(level, dir, table, ahead, diff, at);
      tally.add(d, reached_);
      if (!go_on || at.found == 0 || (ub && d >= *ub)) break;
      visited += at.found;
      const std::uint32_t dense = index_.dense();
      // From a level half as wide as what is left unreached, an unreached node mostly finds a
      // parent within its first few edges (measured on random graphs of 100k and 1M nodes,
      // where expanding the level costs more from there on).
      const bool wide = back && at.found * 2 >= dense - std::min<std::size_t>(visited, dense);
      // Valid when every node of the next level is a stored one, which the bits stand for, or
      // when the level was not listed (the nodes past the stored ones were kept apart).
      const bool by_diff = diff && (beyond_ == 0 || unlisted_);
      if (wide) {
        if (as_bits) {
          level_bits_.swap(next_bits_);
        } else if (by_diff) {
          level_bits_.resize(words);
          for (std::size_t w = 0; w < words; ++w) level_bits_[w] = seen_[w] & ~before_[w];
        } else {
          level_bits_.assign((std::size_t{dense} + 63) / 64, 0);
          for (std::size_t k = 0; k < at.found; ++k) {
            const NodeId n = next_[k];
            if (n < dense) level_bits_[n / 64] |= std::uint64_t{1} << (n % 64);
          }
        }
        as_bits = true;
      } else if (as_bits) {
        if (frontier_.size() < at.found) frontier_.resize(at.found);
        std::size_t k = 0;
        for (std::size_t w = 0; w < next_bits_.size(); ++w) {
          for (std::uint64_t bits = next_bits_[w]; bits != 0; bits &= bits - 1) {
            frontier_[k++] = static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
          }
        }
        as_bits = false;
      } else {
        if (by_diff && (unlisted_ || at.found >= dense / 64)) {
          if (frontier_.size() < at.found) frontier_.resize(at.found);
          std::size_t k = 0;
          for (std::size_t w = 0; w < words; ++w) {
            for (std::uint64_t bits = seen_[w] & ~before_[w]; bits != 0; bits &= bits - 1) {
              frontier_[k++] = static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
            }
          }
          if (unlisted_) {
            for (NodeId n : past_stored_) frontier_[k++] = n;
          }
        } else {
          if (at.found >= dense / 64) in_id_order(std::span<NodeId>(next_.data(), at.found));
          frontier_.swap(next_);
        }
      }
      level = at.found;
    }
  }

 private:
  // The state of one search that its levels share.
  struct Level {
    NodeId s = 0;
    const Endpoint* far_end = nullptr;
    bool listed = false;
    bool cycle = false;        // the source is a target of its own, reached again by a cycle
    bool cycle_found = false;
    std::uint64_t remaining = 0;  // listed targets not reached yet
    std::size_t found = 0;        // nodes of the next level
  };

  // Counts a target reached at this level; false when it was the last listed one.
  bool reach(Level& at) {
    ++reached_;
    return !(at.listed && --at.remaining == 0);
  }

  // The next level from the current one's nodes frontier_[0, level), into next_; false when the
  // last listed target was reached. With `diff` (the caller takes the next level from seen_
  // against before_), a wide level may leave next_ unfilled and say so in unlisted_.
  bool from_level(std::size_t level, Direction dir, const std::optional<LazyGraphStore::AdjacencyTable>& table,
                  AdjacencyAhead& ahead, bool diff, Level& at) {
    const NodeId s = at.s;
    // Inlined into the loops over the lists: a call per edge costs more than the step.
    auto step = [&](EdgeId, NodeId v) __attribute__((always_inline)) {
      if (v == s) {
        if (!at.cycle || at.cycle_found) return true;
        at.cycle_found = true;
      } else {
        const std::uint32_t vi = index_.of(v);
        if (seen(vi)) return true;
        mark(vi);
        if (at.found == next_.size()) [[unlikely]] {
          next_.resize(std::max<std::size_t>(next_.size() * 2, 1024));
        }
        next_[at.found++] = v;
        beyond_ += vi >= index_.dense() ? 1 : 0;
        if (!at.far_end->contains(v)) return true;
      }
      return reach(at);
    };
    if (table && wide_step_ && steps_.takes_every_edge() && !at.listed && level >= index_.dense() / 64) {
      if (diff && unlisted_wide_) {
        wide_level<false>(level, *table, at);
        unlisted_ = true;
      } else {
        wide_level<true>(level, *table, at);
      }
      return true;
    }
    for (std::size_t k = 0; k < level; ++k) {
      const NodeId u = frontier_[k];
      rt_.budget().poll();
      bool go_on;
      if (table) {
        const std::span<const std::uint32_t> offsets = table->offsets;
        // A level reads its nodes' lists at random, or in id order but sparsely (a level is a
        // small part of the graph until the search turns to the unreached side): those a few
        // places ahead are fetched early, so that their misses overlap.
        if (k + 16 < level && frontier_[k + 16] < offsets.size()) __builtin_prefetch(&offsets[frontier_[k + 16]]);
        if (k + 8 < level && std::size_t{frontier_[k + 8]} + 1 < offsets.size()) {
          __builtin_prefetch(&table->far[offsets[frontier_[k + 8]]]);
        }
        if (std::size_t{u} + 1 >= offsets.size()) continue;
        go_on = steps_.each_in(table->edges, table->far, offsets[u], offsets[u + 1], step);
      } else {
        go_on = steps_.each(u, dir, ahead.at(frontier_, k), step);
      }
      if (!go_on) return false;
    }
    return true;
  }

  // from_level for a wide level over the stored lists, with no edge to test and no listed
  // target to stop at. Whether an edge leads to a new node is then a coin toss the processor
  // cannot foresee, so the step is taken without a branch on it: a node is marked even when it
  // was reached already, which changes nothing, and written past the level's last node, where
  // the next new node overwrites it. Every node is unmarked at the next reset.
  // Without kList, the new nodes are counted but not listed in next_ (the caller finds them in
  // seen_), except those past the stored ones, kept in past_stored_: a store per edge less.
  // Out of line, so that the loop keeps its variables in registers: inlined into the search,
  // they went to the stack and were read back per edge.
  template <bool kList>
  [[gnu::noinline]] void wide_level(std::size_t level, const LazyGraphStore::AdjacencyTable& table, Level& at) {
    const std::uint32_t dense = index_.dense();
    const std::span<const std::uint32_t> offsets = table.offsets;
    const NodeId* far = table.far.data();
    const NodeId s = at.s;
    const Endpoint& far_end = *at.far_end;
    const bool every = far_end.every_stored();
    marked_ = touched_.size() + 1;
    std::size_t found = at.found;
    std::uint64_t reached = 0;
    if (!kList) past_stored_.clear();
    for (std::size_t k = 0; k < level; ++k) {
      const NodeId u = frontier_[k];
      rt_.budget().poll();
      if (k + 2 * kListsAhead < level && frontier_[k + 2 * kListsAhead] < offsets.size()) {
        __builtin_prefetch(&offsets[frontier_[k + 2 * kListsAhead]]);
      }
      if (k + kListsAhead < level && std::size_t{frontier_[k + kListsAhead]} + 1 < offsets.size()) {
        __builtin_prefetch(&far[offsets[frontier_[k + kListsAhead]]]);
      }
      if (std::size_t{u} + 1 >= offsets.size()) continue;
      const std::uint32_t from = offsets[u], to = offsets[u + 1];
      if (kList && found + (to - from) >= next_.size()) {
        next_.resize(std::max<std::size_t>(next_.size() * 2, found + (to - from) + 1024));
      }
      NodeId* next = next_.data();
      std::uint64_t* bits = seen_.data();
      for (std::uint32_t i = from; i < to; ++i) {
        if (every) {
          const MarkedRun run = mark_far_ends<kList>(far, i, to, s, dense, bits, next, found);
          reached += run.found - found;
          found = run.found;
          i = run.stop;
          if (i == to) break;
        }
        const NodeId v = far[i];
        if (v == s || v >= dense) [[unlikely]] {
          if (v == s) {
            if (at.cycle && !at.cycle_found) {
              at.cycle_found = true;
              ++reached;
            }
            continue;
          }
          // Not a stored node: the step of from_level, by position.
          const std::uint32_t vi = index_.of(v);
          if (seen(vi)) continue;
          mark(vi);
          bits = seen_.data();
          if (kList) {
            next[found] = v;
          } else {
            past_stored_.push_back(v);
          }
          ++found;
          ++beyond_;
          reached += far_end.contains(v) ? 1 : 0;
          continue;
        }
        const std::uint64_t fresh = set_bit(bits, v);
        if (kList) next[found] = v;
        found += fresh;
        reached += fresh & static_cast<std::uint64_t>(every || far_end.contains(v));
      }
    }
    at.found = found;
    reached_ += reached;
  }

  // The next level from the nodes not reached yet, into next_bits_, when the current one is
  // the bits of level_bits_ and `back` is the other direction's table; false when the last
  // listed target was reached. Only stored nodes have lists there, and they are all in it.
  bool from_unreached(const LazyGraphStore::AdjacencyTable& back, Level& at) {
    const std::uint32_t dense = index_.dense();
    const std::span<const std::uint32_t> offsets = back.offsets;
    const std::size_t listed_nodes = offsets.empty() ? 0 : std::min<std::size_t>(offsets.size() - 1, dense);
    const std::uint64_t* in_level = level_bits_.data();
    auto from_level = [dense, in_level](EdgeId, NodeId u) {
      return !(u < dense && ((in_level[u / 64] >> (u % 64)) & 1U));
    };
    auto has_parent = [this, &back, offsets, listed_nodes, from_level](NodeId v) {
      return v < listed_nodes && !steps_.each_in(back.edges, back.far, offsets[v], offsets[v + 1], from_level);
    };
    // Everything past the first pass clears seen_ whole.
    marked_ = touched_.size() + 1;
    if (at.cycle && !at.cycle_found && has_parent(at.s)) {
      at.cycle_found = true;
      if (!reach(at)) return false;
    }
    return each_unreached(back, at, has_parent);
  }

  // from_unreached over the stored nodes not reached yet, in id order; `has_parent(v)` tells
  // whether v has an edge from the level. The nodes are taken a stretch of the graph at a time,
  // so that the lists of those a few places ahead can be fetched early: the unreached nodes
  // thin out as the search goes on, and their lists are then too far apart for the processor
  // to foresee. Out of line for the same reason as wide_level.
  template <typename HasParent>
  [[gnu::noinline]] bool each_unreached(const LazyGraphStore::AdjacencyTable& back, Level& at, HasParent&& has_parent) {
    constexpr std::size_t kStretch = 64;  // words of the bitmaps, 4096 nodes
    const std::uint32_t dense = index_.dense();
    const std::size_t words = (std::size_t{dense} + 63) / 64;
    const std::span<const std::uint32_t> offsets = back.offsets;
    next_bits_.assign(words, 0);
    open_.resize(kStretch * 64);
    for (std::size_t w0 = 0; w0 < words; w0 += kStretch) {
      rt_.budget().poll();
      const std::size_t w1 = std::min(words, w0 + kStretch);
      std::size_t n = 0;
      for (std::size_t w = w0; w < w1; ++w) {
        std::uint64_t open = ~seen_[w];
        if (w + 1 == words && dense % 64 != 0) open &= (std::uint64_t{1} << (dense % 64)) - 1;
        for (; open != 0; open &= open - 1) {
          open_[n++] = static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(open)));
        }
      }
      for (std::size_t k = 0; k < n; ++k) {
        if (k + 2 * kListsAhead < n && open_[k + 2 * kListsAhead] < offsets.size()) {
          __builtin_prefetch(&offsets[open_[k + 2 * kListsAhead]]);
        }
        if (k + kListsAhead < n && std::size_t{open_[k + kListsAhead]} + 1 < offsets.size()) {
          __builtin_prefetch(&back.far[offsets[open_[k + kListsAhead]]]);
        }
        const NodeId v = open_[k];
        next_bits_[v / 64] |= static_cast<std::uint64_t>(has_parent(v)) << (v % 64);
      }
      for (std::size_t w = w0; w < w1; ++w) {
        const std::uint64_t got = next_bits_[w];
        if (got == 0) continue;
        seen_[w] |= got;
        at.found += static_cast<std::size_t>(std::popcount(got));
        if (at.far_end->all()) {
          reached_ += static_cast<std::uint64_t>(std::popcount(got));
          continue;
        }
        for (std::uint64_t bits = got; bits != 0; bits &= bits - 1) {
          const auto v = static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
          if (at.far_end->contains(v) && !reach(at)) return false;
        }
      }
    }
    return true;
  }



  bool seen(std::uint32_t i) const { return i / 64 < seen_.size() && ((seen_[i / 64] >> (i % 64)) & 1U); }
  void mark(std::uint32_t i) {
    if (i / 64 >= seen_.size()) [[unlikely]] {
      seen_.resize(i / 64 + 1, 0);
    }
    seen_[i / 64] |= std::uint64_t{1} << (i % 64);
    // Past one position per word, clearing every word costs less than clearing by position.
    if (marked_ < touched_.size()) touched_[marked_] = i;
    ++marked_;
  }
  // The counts do not depend on the order in which a level's nodes are expanded: a large level
  // is expanded in id order, so that its adjacency is read front to back instead of at random.
  // Stored nodes are put in order through a bit per node; added ones stay last.
  void in_id_order(std::span<NodeId> nodes) {
    const std::uint32_t dense = index_.dense();
    order_.resize((std::size_t{dense} + 63) / 64, 0);
    std::size_t added = 0;
    for (NodeId n : nodes) {
      if (n < dense) {
        order_[n / 64] |= std::uint64_t{1} << (n % 64);
      } else {
        nodes[added++] = n;
      }
    }
    std::rotate(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(added), nodes.end());
    std::size_t at = 0;
    for (std::size_t w = 0; w < order_.size(); ++w) {
      for (std::uint64_t bits = order_[w]; bits != 0; bits &= bits - 1) {
        nodes[at++] = static_cast<NodeId>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      }
      order_[w] = 0;
    }
  }
  void reset() {
    if (marked_ > touched_.size()) {
      std::fill(seen_.begin(), seen_.end(), 0);
    } else {
      for (std::size_t k = 0; k < marked_; ++k) seen_[touched_[k] / 64] = 0;
    }
    marked_ = 0;
  }

  Runtime& rt_;
  const Search& search_;
  NodeIndex index_;
  EdgeSteps steps_;
  std::vector<std::uint64_t> seen_;     // a bit per node position: reached from the current source
  std::vector<std::uint32_t> touched_;  // the first positions marked since the last reset
  std::size_t marked_ = 0;              // positions marked since the last reset
  std::uint64_t reached_ = 0;           // targets reached at the current depth
  std::vector<NodeId> frontier_, next_;  // the current level's and the next level's nodes, in front
  std::vector<std::uint64_t> order_;    // in_id_order's bits, all clear between calls
  bool from_unreached_;                  // wide levels searched from the other side
  bool wide_step_;                       // wide levels expanded by wide_level
  bool level_diff_;                      // large levels taken from seen_ against before_
  std::vector<std::uint64_t> before_;    // seen_'s stored words before the current level
  std::size_t beyond_ = 0;               // nodes of the next level past the stored ones
  bool unlisted_wide_;                   // a wide level taken by the difference leaves next_ unfilled
  bool unlisted_ = false;                // the last level left next_ unfilled
  std::vector<NodeId> past_stored_;      // then: its nodes past the stored ones
  std::vector<std::uint64_t> level_bits_, next_bits_;  // a level and the next as bits per stored node
  std::vector<NodeId> open_;             // each_unreached's stretch of unreached nodes
};

// What an aggregate of the rows takes from them: their number, or their paths' lengths.
enum class DepthAgg : std::uint8_t { Rows, Sum, Avg, Min, Max };

// The aggregates of `items` when each is COUNT(*), COUNT of a variable the rows always bind
// (`bound`) or of path_length(path), or SUM / AVG / MIN / MAX of path_length(path); none else.
std::optional<std::vector<DepthAgg>> depth_aggregates(Runtime& rt, std::span<const syntax::ReturnItem> items,
                                                      const std::optional<std::string>& path,
                                                      std::span<const std::string> bound) {
  auto path_length = [&](const syntax::Expr& e) {
    const auto* call = e.get_if<syntax::Expr::Call>();
    if (call == nullptr || call->name != "PATH_LENGTH" || call->args.size() != 1 || !path) return false;
    const auto* v = call->args[0].get_if<syntax::Expr::Var>();
    return v != nullptr && v->name == *path;
  };
  std::vector<DepthAgg> out;
  for (const syntax::ReturnItem& item : items) {
    const auto* ag = item.expr.get_if<syntax::Expr::Agg>();
    if (ag == nullptr || rt.agg_is_elementwise(*ag->agg)) return std::nullopt;
    const syntax::Aggregator::GeneralSet* g = ag->agg->general();
    if (g == nullptr) {
      out.push_back(DepthAgg::Rows);
      continue;
    }
    if (g->quantifier != syntax::SetQuantifier::All) return std::nullopt;
    if (g->kind == syntax::GeneralSetKind::Count) {
      const auto* v = g->expr.get_if<syntax::Expr::Var>();
      const bool never_null = path_length(g->expr) || (v != nullptr && std::find(bound.begin(), bound.end(), v->name) != bound.end());
      if (!never_null) return std::nullopt;
      out.push_back(DepthAgg::Rows);
      continue;
    }
    if (!path_length(g->expr)) return std::nullopt;
    switch (g->kind) {
      case syntax::GeneralSetKind::Sum: out.push_back(DepthAgg::Sum); break;
      case syntax::GeneralSetKind::Avg: out.push_back(DepthAgg::Avg); break;
      case syntax::GeneralSetKind::Min: out.push_back(DepthAgg::Min); break;
      case syntax::GeneralSetKind::Max: out.push_back(DepthAgg::Max); break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The one row of aggregates `aggs` over the rows `tally` counted.
std::vector<ProjectedRow> depth_row(std::span<const DepthAgg> aggs, const DepthTally& tally) {
  ProjectedRow row;
  row.reserve(aggs.size());
  const auto rows = static_cast<std::int64_t>(tally.rows);
  for (DepthAgg a : aggs) {
    if (a != DepthAgg::Rows && tally.rows == 0) {
      row.emplace_back();
      continue;
    }
    switch (a) {
      case DepthAgg::Rows: row.emplace_back(rows); break;
      case DepthAgg::Sum: {
        // As the row stream: a total out of range fails, and the item holding it is NULL.
        const std::optional<std::int64_t> total = narrow(static_cast<ExactSum>(tally.sum));
        row.push_back(total ? model::Value(*total) : model::Value());
        break;
      }
      case DepthAgg::Avg: row.emplace_back(exact_mean(static_cast<ExactSum>(tally.sum), tally.rows)); break;
      case DepthAgg::Min: row.emplace_back(static_cast<std::int64_t>(tally.least)); break;
      case DepthAgg::Max: row.emplace_back(static_cast<std::int64_t>(tally.most)); break;
    }
  }
  std::vector<ProjectedRow> out;
  out.push_back(std::move(row));
  return out;
}


// ---- Search by path length ----

struct Entry {
  ResultRow row;
  std::uint32_t len;
  std::uint64_t seq;
  std::uint64_t laps;
};

// Min-heap order on (len, seq).
bool after(const Entry& a, const Entry& b) { return a.len != b.len ? a.len > b.len : a.seq > b.seq; }

// Admission per (start, end) and, below the lower bound, per lap count: a path of fewer laps
// than the lower bound is no result of its own, so it must not use up the quota of the
// results between the same two nodes.
struct AdmitKey {
  NodeId start;
  NodeId end;
  std::uint64_t laps;
  bool operator==(const AdmitKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const AdmitKey& k) {
    return H::combine(std::move(h), k.start, k.end, k.laps);
  }
};

class Admission {
 public:
  Admission(bool groups, std::uint64_t k) : groups_(groups), k_(k) {}
  bool admit(const AdmitKey& key, std::uint32_t len) {
    if (!groups_) {
      std::uint64_t& n = count_[key];
      if (n >= k_) return false;
      ++n;
      return true;
    }
    std::vector<std::uint32_t>& lens = lengths_[key];
    if (std::find(lens.begin(), lens.end(), len) != lens.end()) return true;
    if (lens.size() >= k_) return false;
    lens.push_back(len);
    return true;
  }

 private:
  bool groups_;
  std::uint64_t k_;
  util::FlatHashMap<AdmitKey, std::uint64_t> count_;
  util::FlatHashMap<AdmitKey, std::vector<std::uint32_t>> lengths_;
};

}  // namespace

std::optional<bool> stream_shortest_bfs(Runtime& rt, const PathPattern::Selected& s, RowSink sink) {
  if (rt.on(util::Switch::DisableShortestBfs)) return std::nullopt;
  const bool layered = rt.walks_unobserved() && !rt.on(util::Switch::DisableLayeredSearch);
  const std::optional<Shape> shape =
      bfs_shape(s, layered, rt.on(util::Switch::DisableShortestWalks) ? 1 : kMaxWalksPerNode);
  if (!shape) return std::nullopt;
  const std::shared_ptr<const Endpoint> first_end = endpoint_of(rt, *shape->first);
  const std::shared_ptr<const Endpoint> second_end = endpoint_of(rt, *shape->second);
  const Endpoint& first = *first_end;
  const Endpoint& second = *second_end;
  if (first.all() && second.all()) return std::nullopt;
  if (shape->search.repeat->lb > 1) {
    // Only with an end pinned, or of a few nodes (a search batch's fixed end): a body run for
    // every binding at once would list its walks level by level from all of them.
    const auto few = [](const Endpoint& e) { return !e.all() && e.ids().size() <= planner::kSearchBatchSources; };
    if (!pinned(rt, *shape->first) && !pinned(rt, *shape->second) && !few(first) && !few(second)) return std::nullopt;
    LayeredBfs bfs(rt, shape->search, first, second);
    return from_narrower_end(bfs, first, second, sink);
  }
  const Search& search = shape->search;
  const std::uint64_t lb = search.repeat->lb;
  if (search.k > 1) {
    // From the first end, as the search by path length goes: of several walks of one length it
    // then keeps the same ones, whichever road a statement's rows come by.
    if (first.all()) return std::nullopt;
    const Endpoint* far = second.all() ? nullptr : &second;
    WalksBfs bfs(rt, search, first, second);
    for (NodeId source : first.ids()) {
      if (!bfs.run(source, true, far, sink)) return false;
    }
    return true;
  }
  // The nodes at both ends: the walk of no edge, or the closed walks of an undirected search.
  const std::vector<NodeId>& listed = first.all() ? second.ids() : first.ids();
  const Endpoint& other = first.all() ? first : second;
  for (NodeId n : listed) {
    if (!other.contains(n)) continue;
    if (lb == 0) {
      const Binding p = Binding::node(n);
      Assignment a, b;
      if (!emit_path(std::span<const Binding>(&p, 1), first.assignment_for(n, a), second.assignment_for(n, b), sink)) {
        return false;
      }
    } else if (search.direction >= 2 && !emit_self_cycles(rt, n, search, first, second, sink)) {
      return false;
    }
  }
  // One node at each end, two different ones: searched from both at once.
  if (!search.all_shortest && !first.all() && !second.all() && first.ids().size() == 1 && second.ids().size() == 1 &&
      first.ids().front() != second.ids().front() && !rt.on(util::Switch::DisableShortestMeet)) {
    const NodeId s = first.ids().front(), t = second.ids().front();
    Assignment s_scratch, t_scratch;
    const Assignment& at_s = first.assignment_for(s, s_scratch);
    const Assignment& at_t = second.assignment_for(t, t_scratch);
    if (!at_s.can_unify(at_t)) return true;
    Meet meet(rt, search);
    return !meet.run(s, t) || emit_path(meet.path(), at_s, at_t, sink);
  }
  Bfs bfs(rt, search, first, second);
  return from_narrower_end(bfs, first, second, sink);
}

std::optional<std::vector<ProjectedRow>> aggregate_shortest_depths(Runtime& rt, const syntax::Query& q,
                                                                   bool pinned_ends) {
  if (!rt.graph_fixed() || (rt.has_outer_rows() && !pinned_ends) || q.matches.size() != 1 || q.has_any_optional() || q.nearest ||
      q.distinct || q.group_by || q.order_by || !q.returns || q.returns->empty()) {
    return std::nullopt;
  }
  if (rt.on(util::Switch::DisableShortestDepths) || rt.on(util::Switch::DisableShortestBfs)) {
    return std::nullopt;
  }
  const PathPattern* p = &q.matches.front().pattern;
  std::optional<std::string> path;
  if (const auto* named = p->get_if<PathPattern::Named>()) {
    path = named->var;
    p = named->pattern.get();
  }
  const auto* selected = p->get_if<PathPattern::Selected>();
  if (selected == nullptr) return std::nullopt;
  const std::optional<Shape> shape = bfs_shape(*selected);
  if (!shape) return std::nullopt;
  // Rows always agree on their ends' bindings when the ends bind different variables (or none):
  // each row is then its path alone.
  std::vector<std::string> bound;
  for (const PathPattern* end : {shape->first, shape->second}) {
    const Descriptor* d = node_endpoint(*end)->element_descriptor();
    if (d != nullptr && d->var) bound.push_back(*d->var);
  }
  if (path) bound.push_back(*path);
  for (std::size_t i = 0; i < bound.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (bound[i] == bound[j]) return std::nullopt;
    }
  }
  const std::optional<std::vector<DepthAgg>> aggs = depth_aggregates(rt, *q.returns, path, bound);
  if (!aggs) return std::nullopt;
  // Every shortest path of a pair is as long as any one of them: over ALL SHORTEST, the least
  // and greatest lengths are those of ANY SHORTEST (the number of rows is not).
  if (shape->search.all_shortest &&
      !std::all_of(aggs->begin(), aggs->end(), [](DepthAgg a) { return a == DepthAgg::Min || a == DepthAgg::Max; })) {
    return std::nullopt;
  }

  // The rows of stream_shortest_bfs, counted: the same rows whichever end the search starts
  // from and in whatever order the ends list their nodes.
  auto endpoint = [&](const PathPattern& p) {
    std::optional<Endpoint> labelled = Endpoint::labelled(rt, p);
    return labelled ? std::move(*labelled) : Endpoint::of(rt, p);
  };
  Endpoint first = endpoint(*shape->first);
  Endpoint second = endpoint(*shape->second);
  if (first.all() && second.all()) return std::nullopt;
  Search search = shape->search;
  search.all_shortest = false;
  DepthTally tally;
  // One node at each end, two different ones: searched from both at once.
  if (!first.all() && !second.all() && !first.unlisted() && !second.unlisted() && first.ids().size() == 1 &&
      second.ids().size() == 1 && first.ids().front() != second.ids().front() &&
      !rt.on(util::Switch::DisableShortestMeet)) {
    Meet meet(rt, search);
    if (const std::optional<std::uint32_t> length = meet.run(first.ids().front(), second.ids().front())) {
      tally.add(*length, 1);
    }
    return depth_row(*aggs, tally);
  }
  // The count's levels read one direction's stored lists, which an edge of any direction is not.
  if (search.direction == 3) return std::nullopt;
  const bool forward = second.all() || (!first.all() && first.size() <= second.size());
  Endpoint& driver = forward ? first : second;
  const Endpoint& far_end = forward ? second : first;
  driver.list();
  // The nodes at both ends, found from the driver's side (both ends hold them).
  for (NodeId n : driver.ids()) {
    if (!far_end.contains(n)) continue;
    if (search.repeat->lb == 0) {
      tally.add(0, 1);
    } else if (search.direction == 2) {
      emit_self_cycles(rt, n, search, first, second, [&](ResultRow& r) {
        tally.add(path_edge_len(r.last_path()), 1);
        return true;
      });
    }
  }
  DepthCount count(rt, search);
  // A far end still unlisted is a large one: the search does not watch for its last node.
  const bool listed = !far_end.all() && !far_end.unlisted();
  for (NodeId source : driver.ids()) count.run(source, forward, far_end, listed, tally);

  return depth_row(*aggs, tally);
}

bool stream_repetition_shortest(Runtime& rt, const PathPattern& inner, std::uint64_t lb, std::uint64_t k, bool groups,
                                const SeedSet* seeds, RowSink sink) {
  Admission admission(groups, k);
  if (lb == 0) {
    const bool go_on = stream_zero_lap_rows(rt, inner, seeds, [&](ResultRow& r) {
      const NodeId n = r.last_element().id;
      return !admission.admit({n, n, 0}, 0) || sink(r);
    });
    if (!go_on) return false;
  }
  Laps laps = collect_laps(rt, inner, true);
  std::vector<Entry> heap;
  std::uint64_t seq = 0;
  for (ResultRow& lap : laps.rows) {
    if (!starts_in(lap, seeds) || !lap.has_path()) continue;
    const std::uint32_t len = path_edge_len(lap.last_path());
    heap.push_back({lap, len, seq++, 1});
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    rt.budget().poll();
    std::pop_heap(heap.begin(), heap.end(), after);
    Entry e = std::move(heap.back());
    heap.pop_back();
    const auto path = e.row.last_path();
    if (path.empty() || !path.front().is_node() || !path.back().is_node()) continue;
    const NodeId start = path.front().id, end = path.back().id;
    if (!admission.admit({start, end, std::min(e.laps, lb)}, e.len)) continue;
    if (e.laps >= lb && !sink(e.row)) return false;
    for (std::uint32_t i : laps.at(end)) {
      rt.budget().poll(e.row.element_count());
      ResultRow next = ResultRow::concat_group(e.row, laps.rows[i]);
      const std::uint32_t len = path_edge_len(next.last_path());
      heap.push_back({std::move(next), len, seq++, e.laps + 1});
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  return true;
}

}  // namespace torvel::runtime
