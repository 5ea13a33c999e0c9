// Shortest paths: breadth-first search over one repeated edge between two node patterns, and
// the search by path length for any other unbounded repetition under a SHORTEST selector.
#include "runtime/shortest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/path_select.h"
#include "util/env.h"
#include "util/error.h"

namespace torvel::runtime {

using store::LazyGraphStore;
using syntax::Descriptor;
using syntax::PathPattern;
using syntax::PatternKind;
using Direction = LazyGraphStore::Direction;

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// ---- Endpoints ----

// The node pattern under any WHERE wrappers; null when p is not one.
const PathPattern* node_endpoint(const PathPattern& p) {
  const PathPattern* q = &p;
  while (const auto* f = q->get_if<PathPattern::Filter>()) q = f->pattern.get();
  return q->kind() == PatternKind::Node ? q : nullptr;
}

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
    ep.bare_ = lone != nullptr && !util::env_present("TORVEL_DISABLE_BARE_ENDPOINTS");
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
      } else if (!ep.index_.try_emplace(end.id, at).second) {
        return true;
      }
      ep.ids_.push_back(end.id);
      if (!ep.bare_) ep.rows_.push_back(r.assignment());
      if (ep.ids_.size() == 256 && ep.dense_.empty()) {
        ep.dense_.assign(stored, kNone);
        for (auto it = ep.index_.begin(); it != ep.index_.end();) {
          if (it->first < stored) {
            ep.dense_[it->first] = it->second;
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

  bool all() const { return all_; }
  bool contains(NodeId n) const { return all_ || position(n) != kNone; }
  // The matched nodes in the order they were first matched. REQUIRES: !all().
  const std::vector<NodeId>& ids() const { return ids_; }
  // The bindings of the endpoint's row at n, built in `scratch` when they are not stored.
  const Assignment& assignment_for(NodeId n, Assignment& scratch) const {
    if (all_ || (bare_ && position(n) != kNone)) {
      scratch = var_ ? Assignment::from_optional(var_, model::PathValue::node(n)) : Assignment();
      return scratch;
    }
    const std::uint32_t at = bare_ ? kNone : position(n);
    if (at != kNone) return rows_[at];
    static const Assignment unbound;
    return unbound;
  }

 private:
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
};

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
  std::uint32_t of(NodeId n) {
    if (n < dense_) return n;
    const auto next = static_cast<std::uint32_t>(dense_ + extra_.size());
    return extra_.try_emplace(n, next).first->second;
  }
  std::size_t size() const { return dense_ + extra_.size(); }

 private:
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
  int direction;  // 0 right, 1 left, 2 undirected
  bool all_shortest;
};

class Bfs {
 public:
  Bfs(Runtime& rt, const Search& search, const Endpoint& first, const Endpoint& second)
      : rt_(rt), search_(search), first_(first), second_(second), index_(rt.graph().node_count()) {
    // An edge pattern that asks for one label and nothing else is the stored label's bitmap,
    // when the store has one (no pending edge changes): no label name looked up per edge.
    const Descriptor* d = search.edge_desc;
    if (d != nullptr && d->dtype.label.is(typing::LabelType::Kind::Label) &&
        d->dtype.props.is(typing::PropertyType::Kind::Open) && d->dtype.props.fields().empty() &&
        d->value_preds.empty() && d->value_filters.empty()) {
      edge_bits_ = rt.graph().stored_label_bits(true, d->dtype.label.name(), true);
    }
  }

  // The rows of the paths from one source; false when the sink stopped.
  bool run(NodeId s, bool forward, const Endpoint* far, RowSink sink) {
    reset();
    visit(s, 0);
    const Endpoint& far_end = forward ? second_ : first_;
    // A directed search of at least one edge ending where it started is answered by the
    // shortest cycle: the source reached again as if it were another node.
    const bool cycle = search_.repeat->lb >= 1 && search_.direction != 2 && far_end.contains(s);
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
    // The adjacency of the frontier's next nodes is looked up a batch ahead, so that the
    // misses of a graph larger than the cache overlap; the nodes are still expanded in order.
    constexpr std::size_t kAhead = 16;
    std::array<std::optional<LazyGraphStore::AdjacencyRun>, kAhead> runs;
    for (std::uint32_t d = 1; !(ub && *ub == 0); ++d) {
      next.clear();
      for (std::size_t k = 0; k < frontier.size(); ++k) {
        const NodeId u = frontier[k];
        rt_.budget().poll();
        if (k % kAhead == 0) {
          for (std::size_t j = 0; j < kAhead && k + j < frontier.size(); ++j) {
            runs[j] = rt_.graph().adjacency_run(frontier[k + j], dir);
            if (runs[j] && !runs[j]->edges.empty()) {
              __builtin_prefetch(runs[j]->edges.data());
              __builtin_prefetch(runs[j]->far.data());
            }
          }
        }
        const std::uint32_t up = head_[index_.of(u)];
        const bool go_on = step_from(u, dir, runs[k % kAhead], [&](EdgeId e, NodeId v) {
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
        });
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

  // Calls f(edge, next node) for each step from u in adjacency order while it returns true;
  // false when f stopped.
  // `run` is adjacency_run(u, dir), looked up by the caller.
  template <typename F>
  bool step_from(NodeId u, Direction dir, const std::optional<LazyGraphStore::AdjacencyRun>& run, F&& f) {
    const Descriptor* d = search_.edge_desc;
    if (run && edge_bits_ != nullptr) {
      const std::vector<bool>& bits = *edge_bits_;
      for (std::size_t i = 0; i < run->edges.size(); ++i) {
        const EdgeId e = run->edges[i];
        if (e < bits.size() && bits[e] && !f(e, run->far[i])) return false;
      }
      return true;
    }
    if (run) {
      for (std::size_t i = 0; i < run->edges.size(); ++i) {
        if ((d == nullptr || rt_.filter_edge(run->edges[i], d)) && !f(run->edges[i], run->far[i])) return false;
      }
      return true;
    }
    const LazyGraphStore& g = rt_.graph();
    const std::vector<EdgeId> edges =
        dir == Direction::Out ? g.outgoing_edges(u) : dir == Direction::In ? g.incoming_edges(u) : g.undirected_edges_of(u);
    for (EdgeId e : edges) {
      if (d != nullptr && !rt_.filter_edge(e, d)) continue;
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

  Binding edge_binding(EdgeId e) const { return Binding::edge(e, search_.direction != 2); }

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
      ++completed;
      // The outermost frame whose list is full ends there, with every frame inside it.
      std::size_t keep = stack.size();
      for (std::size_t i = 0; i < stack.size(); ++i) {
        if (completed - stack[i].completed >= kMaxShortestPaths) {
          keep = i + 1;
          break;
        }
      }
      if (keep < stack.size()) {
        stack.resize(keep);
      } else {
        stack.back().link = links_[stack.back().link].next;
      }
    }
    return true;
  }

  Runtime& rt_;
  const Search& search_;
  const Endpoint& first_;
  const Endpoint& second_;
  NodeIndex index_;
  std::vector<std::uint32_t> depth_, head_, tail_;
  std::vector<std::uint64_t> seen_;  // a bit per node position: reached
  const std::vector<bool>* edge_bits_ = nullptr;  // the edge label's stored bitmap, when it decides
  std::vector<ParentLink> links_;
  std::vector<NodeId> touched_;
  std::vector<Binding> path_;
  std::uint32_t cycle_depth_ = kNone, cycle_head_ = kNone, cycle_tail_ = kNone;
};

// The shortest closed walks of at least one edge from n back to n over an undirected edge: a
// self-loop, else out along an edge and back. A self-loop is listed twice in its node's
// adjacency but is one walk.
bool emit_undirected_self_cycles(Runtime& rt, NodeId n, const Search& search, const Endpoint& first,
                                 const Endpoint& second, RowSink sink) {
  Assignment a_scratch, b_scratch;
  const Assignment& a = first.assignment_for(n, a_scratch);
  const Assignment& b = second.assignment_for(n, b_scratch);
  if (!a.can_unify(b)) return true;
  const std::optional<std::uint64_t> ub = search.repeat->ub;
  std::vector<EdgeId> loops;
  std::vector<std::pair<EdgeId, NodeId>> spokes;
  const LazyGraphStore& g = rt.graph();
  for (EdgeId e : g.undirected_edges_of(n)) {
    if (!rt.filter_edge(e, search.edge_desc)) continue;
    const NodeId s = g.src(e), t = g.tgt(e);
    if (s == n && t == n) {
      if (std::find(loops.begin(), loops.end(), e) == loops.end()) loops.push_back(e);
    } else {
      spokes.emplace_back(e, s == n ? t : s);
    }
  }
  const std::size_t wanted = search.all_shortest ? std::numeric_limits<std::size_t>::max() : 1;
  if (!loops.empty() && !(ub && *ub == 0)) {
    for (std::size_t i = 0; i < loops.size() && i < wanted; ++i) {
      const Binding p[3] = {Binding::node(n), Binding::undirected_edge(loops[i]), Binding::node(n)};
      if (!emit_path(p, a, b, sink)) return false;
    }
    return true;
  }
  if ((ub && *ub < 2) || spokes.empty()) return true;
  for (std::size_t i = 0; i < spokes.size() && i < wanted; ++i) {
    const auto [e, o] = spokes[i];
    const Binding p[5] = {Binding::node(n), Binding::undirected_edge(e), Binding::node(o), Binding::undirected_edge(e),
                          Binding::node(n)};
    if (!emit_path(p, a, b, sink)) return false;
  }
  return true;
}

// The pieces of a pattern the breadth-first search answers: (A)-[edge]->{lb,ub}(B) with lb 0
// or 1 and an edge without a variable.
struct Shape {
  const PathPattern* first;
  const PathPattern* second;
  Search search;
};

std::optional<Shape> bfs_shape(const PathPattern::Selected& s) {
  if (s.prefix.mode != syntax::PathMode::Walk) return std::nullopt;
  const auto kind = s.prefix.search.kind();
  const bool paths = kind == syntax::PathSearchKind::ShortestPaths;
  if (!(paths || kind == syntax::PathSearchKind::ShortestGroups) || s.prefix.search.count() != 1) return std::nullopt;
  const auto* outer = s.pattern->get_if<PathPattern::Concat>();
  if (outer == nullptr) return std::nullopt;
  const auto* inner = outer->left->get_if<PathPattern::Concat>();
  if (inner == nullptr) return std::nullopt;
  const auto* repeat = inner->right->get_if<PathPattern::Repeat>();
  if (repeat == nullptr || repeat->lb > 1) return std::nullopt;
  const PathPattern& edge = *repeat->pattern;
  int direction;
  switch (edge.kind()) {
    case PatternKind::EdgeRight: direction = 0; break;
    case PatternKind::EdgeLeft: direction = 1; break;
    case PatternKind::EdgeUndirected: direction = 2; break;
    default: return std::nullopt;
  }
  const Descriptor* d = edge.element_descriptor();
  if (d != nullptr && d->var) return std::nullopt;
  if (node_endpoint(*inner->left) == nullptr || node_endpoint(*outer->right) == nullptr) return std::nullopt;
  return Shape{inner->left.get(), outer->right.get(), Search{repeat, d, direction, !paths}};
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
  if (util::env_present("TORVEL_DISABLE_SHORTEST_BFS")) return std::nullopt;
  const std::optional<Shape> shape = bfs_shape(s);
  if (!shape) return std::nullopt;
  const Endpoint first = Endpoint::of(rt, *shape->first);
  const Endpoint second = Endpoint::of(rt, *shape->second);
  if (first.all() && second.all()) return std::nullopt;
  const std::vector<NodeId>& listed = first.all() ? second.ids() : first.ids();
  const Endpoint& other = first.all() ? first : second;
  std::vector<NodeId> common;
  for (NodeId n : listed) {
    if (other.contains(n)) common.push_back(n);
  }
  const Search& search = shape->search;
  const std::uint64_t lb = search.repeat->lb;
  for (NodeId n : common) {
    if (lb == 0) {
      const Binding p = Binding::node(n);
      Assignment a, b;
      if (!emit_path(std::span<const Binding>(&p, 1), first.assignment_for(n, a), second.assignment_for(n, b), sink)) {
        return false;
      }
    } else if (search.direction == 2 && !emit_undirected_self_cycles(rt, n, search, first, second, sink)) {
      return false;
    }
  }
  const bool forward = second.all() || (!first.all() && first.ids().size() <= second.ids().size());
  const Endpoint& driver = forward ? first : second;
  const Endpoint* far = forward ? &second : &first;
  if (far->all()) far = nullptr;
  Bfs bfs(rt, search, first, second);
  for (NodeId source : driver.ids()) {
    if (!bfs.run(source, forward, far, sink)) return false;
  }
  return true;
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
      ResultRow next = ResultRow::concat_group(e.row, laps.rows[i]);
      const std::uint32_t len = path_edge_len(next.last_path());
      heap.push_back({std::move(next), len, seq++, e.laps + 1});
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  return true;
}

}  // namespace torvel::runtime
