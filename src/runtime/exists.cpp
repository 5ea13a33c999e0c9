#include "runtime/exists.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "runtime/correlation.h"
#include "runtime/engine.h"
#include "util/error.h"

namespace torvel::runtime {

using model::Value;
using syntax::Query;

namespace {

// Walks shorter than this are not remembered while the graph stays fixed: walking again costs
// less than the memo entry. A data-modifying statement remembers every answer, as its other
// roads do, until its next change drops them all.
constexpr std::uint64_t kProbeMemoSteps = 16;

// A chain body with a shared end answered by walking adjacency from that end's node; none when
// the body is not of that shape, a switch turns the road off, a shared variable is bound to
// something else than a node or is no node variable of the chain, or neither end is shared.
std::optional<bool> probe_exists(Runtime& rt, const SubqueryShape& shape, const Correlation& c,
                                 std::uint64_t& steps) {
  if (!shape.probe || shape.exists_pin_off || shape.probe_off) return std::nullopt;
  const EdgeProbe& probe = *shape.probe;
  absl::InlinedVector<std::pair<Slot, NodeId>, 2> pins;
  std::optional<NodeId> first;
  std::optional<NodeId> last;
  for (std::size_t i = 0; i < c.shared.size(); ++i) {
    const model::PathValue& b = c.key.bindings[i];
    if (b.kind != model::PathValueKind::Node) return std::nullopt;
    const Slot s = c.shared[i];
    if (std::find(probe.node_slots.begin(), probe.node_slots.end(), s) == probe.node_slots.end()) return std::nullopt;
    if (probe.node_slots.front() == s) first = b.id;
    if (probe.node_slots.back() == s) last = b.id;
    pins.emplace_back(s, b.id);
  }
  if (!first && !last) return std::nullopt;
  const bool forward = first.has_value();
  if (probe.steps.size() > 1) {
    // A chain whose far end is fixed already (a pin, or a name met earlier: a cycle) is a
    // join of the two ends' lists, which the triejoin intersects; a walk would try every path.
    const std::optional<Slot> far = forward ? probe.node_slots.back() : probe.node_slots.front();
    if (far && std::count(probe.node_slots.begin(), probe.node_slots.end(), far) > 1) return std::nullopt;
    for (const auto& pin : pins) {
      if (pin.first == far) return std::nullopt;
    }
  }
  return rt.exists_by_adjacency(probe, forward, forward ? *first : *last, pins, steps);
}

}  // namespace

bool Runtime::exists_by_adjacency(const EdgeProbe& probe, bool forward, NodeId start,
                                  std::span<const std::pair<Slot, NodeId>> pins, std::uint64_t& steps) {
  using Direction = store::LazyGraphStore::Direction;
  const std::size_t k = probe.steps.size();
  // The walk's i-th node is the pattern's i-th from the start's end.
  auto node_at = [&](std::size_t i) { return forward ? i : k - i; };
  if (!filter_node(start, probe.nodes[node_at(0)])) return false;
  // What the row binds so far: the pins, then the walk's nodes and edges (a handful: searched).
  absl::InlinedVector<std::pair<Slot, Binding>, 8> bound;
  for (const auto& [slot, node] : pins) bound.emplace_back(slot, Binding::node(node));
  auto bound_to = [&](Slot s) -> std::optional<Binding> {
    for (const auto& [slot, b] : bound) {
      if (slot == s) return b;
    }
    return std::nullopt;
  };
  // The conditions see the whole row; it is made once and every slot rewritten at each leaf.
  std::optional<Assignment> row;
  auto conditions_hold = [&] {
    if (probe.conds.empty()) return true;
    if (!row) row.emplace();
    for (const auto& [slot, b] : bound) row->set(slot, b);
    for (const syntax::Expr* cond : probe.conds) {
      if (!passes(*cond, *row)) return false;
    }
    return true;
  };
  auto walk = [&](auto& self, std::size_t j, NodeId at) -> bool {
    if (j == k) return conditions_hold();
    const EdgeProbe::Step& step = probe.steps[forward ? j : k - 1 - j];
    const Direction dir = step.right == forward ? Direction::Out : Direction::In;
    const std::size_t next = node_at(j + 1);
    const std::optional<Slot> next_slot = probe.node_slots[next];
    std::span<const EdgeId> edges;
    std::span<const NodeId> far_ends;
    std::vector<EdgeId> merged;
    if (auto run = graph_.adjacency_run(at, dir)) {
      edges = run->edges;
      far_ends = run->far;
    } else {
      merged = dir == Direction::Out ? graph_.outgoing_edges(at) : graph_.incoming_edges(at);
      edges = merged;
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const EdgeId e = edges[i];
      if (!filter_edge(e, step.edge)) continue;
      ++steps;
      const NodeId other = !far_ends.empty() ? far_ends[i] : dir == Direction::Out ? graph_.tgt(e) : graph_.src(e);
      const Binding node = Binding::node(other);
      const std::size_t mark = bound.size();
      if (next_slot) {
        if (const std::optional<Binding> b = bound_to(*next_slot)) {
          if (!(*b == node)) continue;
        } else {
          bound.emplace_back(*next_slot, node);
        }
      }
      if (step.slot) bound.emplace_back(*step.slot, Binding::directed_edge(e));
      const bool found = filter_node(other, probe.nodes[next]) && self(self, j + 1, other);
      bound.resize(mark);
      if (found) return true;
    }
    return false;
  };
  return walk(walk, 0, start);
}

Value eval_exists(Runtime& rt, const Assignment& row, const Query& q, bool negated) {
  auto answer = [negated](bool found) { return Value(found != negated); };
  // Which walk a search of this body keeps may show in its answer, whatever the body around it.
  const Runtime::WalksUnobserved observed(rt, false);
  SubqueryState& state = subquery_state(rt, q);
  Correlation c = correlate(rt, row, state.shape);
  if (c.shared_unbound) return answer(false);
  if (std::optional<std::uint64_t> n = rows_from_table(rt, q, state, c, true)) return answer(*n != 0);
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
    pinned = pinned_body_run(rt, state.shape, c, util::Switch::DisableExistsPin, 1);
  }
  if (pinned) {
    const bool found = !pinned->empty();
    if (keep) cache.answers.insert_or_assign(std::move(c.key), found);
    return answer(found);
  }

  // The plan's search batch: one search from the fixed end answers every binding, and which walk
  // it keeps cannot show (planner::search_pin).
  const bool search_batch = rt.search_batch(q);
  std::optional<std::vector<Assignment>> searched;
  if (!search_batch) {
    OuterPush push(rt, c);
    searched = search_pinned_rows(rt, q, state.shape, c, true);
  }
  if (searched) {
    const bool found = !searched->empty();
    if (keep) cache.answers.insert_or_assign(std::move(c.key), found);
    return answer(found);
  }

  // The batch road: every row of the body once, its keys collected.
  bool found = false;
  {
    OuterPush push(rt, c);
    const Runtime::WalksUnobserved unobserved(rt, search_batch);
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

namespace {

// The variable a node pattern names, or none.
std::optional<std::string_view> node_pattern_var(const syntax::PathPattern& p) {
  if (p.kind() != syntax::PatternKind::Node) return std::nullopt;
  const syntax::Descriptor* d = p.element_descriptor();
  if (d == nullptr || !d->var) return std::nullopt;
  return *d->var;
}

// Whether `e` names the variable `v`.
bool names_var(const syntax::Expr& e, std::string_view v) {
  const auto* var = e.get_if<syntax::Expr::Var>();
  return var != nullptr && var->name == v;
}

}  // namespace

NodePairTest::NodePairTest(Runtime& rt, std::span<const syntax::Expr* const> conds, std::string_view x,
                           std::string_view y, std::size_t width)
    : rt_(rt) {
  const bool off = rt.on(util::Switch::DisableExistsEdgeTest);
  std::vector<const syntax::Expr*> todo(conds.rbegin(), conds.rend());
  while (!todo.empty()) {
    const syntax::Expr* e = todo.back();
    todo.pop_back();
    if (const auto* b = e->get_if<syntax::Expr::Binop>(); b != nullptr && b->op == syntax::BinOp::And) {
      todo.push_back(b->right.get());
      todo.push_back(b->left.get());
      continue;
    }
    if (off || !compile(*e, x, y)) rest_.push_back(e);
  }
  if (!atoms_.empty()) marks_.assign(width, 0);
}

bool NodePairTest::compile(const syntax::Expr& e, std::string_view x, std::string_view y) {
  bool negated = false;
  const syntax::Expr* inner = &e;
  if (const auto* u = e.get_if<syntax::Expr::Unop>(); u != nullptr && u->op == syntax::UnOp::Not) {
    negated = true;
    inner = u->operand.get();
  }
  if (const auto* b = inner->get_if<syntax::Expr::Binop>()) {
    if (b->op != syntax::BinOp::Eq && b->op != syntax::BinOp::Ne) return false;
    const bool pair = (names_var(*b->left, x) && names_var(*b->right, y)) ||
                      (names_var(*b->left, y) && names_var(*b->right, x));
    if (!pair) return false;
    // Two bound nodes compare by identity, never null.
    if ((b->op == syntax::BinOp::Ne) != negated) {
      must_differ_ = true;
    } else {
      must_equal_ = true;
    }
    return true;
  }
  const syntax::Query* body = nullptr;
  if (const auto* ex = inner->get_if<syntax::Expr::Exists>()) {
    body = ex->body.get();
  } else if (const auto* nex = inner->get_if<syntax::Expr::NotExists>()) {
    body = nex->body.get();
    negated = !negated;
  }
  if (body == nullptr || atoms_.size() >= 8) return false;
  if (body->matches.size() != 1 || body->matches[0].is_optional() || body->nearest || body->group_by || body->limit) {
    return false;
  }
  // (a)-[...]-(b): a concatenation of a node pattern and an edge pattern, then a node pattern.
  const auto* outer = body->matches[0].pattern.get_if<syntax::PathPattern::Concat>();
  if (outer == nullptr) return false;
  const auto* first = outer->left->get_if<syntax::PathPattern::Concat>();
  if (first == nullptr || !is_edge_pattern(*first->right)) return false;
  const std::optional<std::string_view> a = node_pattern_var(*first->left);
  const std::optional<std::string_view> b = node_pattern_var(*outer->right);
  if (!a || !b || *a == *b || (*a != x && *a != y) || (*b != x && *b != y)) return false;
  const syntax::Descriptor* edge = first->right->element_descriptor();
  if (edge != nullptr && edge->var) return false;
  EdgeAtom atom;
  atom.negated = negated;
  atom.kind = first->right->kind();
  atom.x_left = *a == x;
  atom.edge = edge;
  atom.edge_pattern = first->right.get();
  atom.x_node = atom.x_left ? first->left->element_descriptor() : outer->right->element_descriptor();
  atom.y_node = atom.x_left ? outer->right->element_descriptor() : first->left->element_descriptor();
  atoms_.push_back(atom);
  return true;
}

void NodePairTest::bind_x(NodeId x) {
  x_ = x;
  for (NodeId n : marked_) marks_[n] = 0;
  marked_.clear();
  if (members_.size() != atoms_.size()) {
    for (const EdgeAtom& atom : atoms_) members_.push_back(rt_.edge_test_members(*atom.edge_pattern));
  }
  for (std::size_t i = 0; i < atoms_.size(); ++i) {
    const EdgeAtom& atom = atoms_[i];
    if (!rt_.filter_node(x, atom.x_node)) continue;
    const auto bit = static_cast<std::uint8_t>(1u << i);
    // From x to y is the body's edge read forwards when x is its left node.
    for (Runtime::Step s : Runtime::steps_of(atom.kind, !atom.x_left)) {
      rt_.each_far_end(x, s, atom.edge, members_[i].get(), [&](NodeId w) {
        if (w >= marks_.size()) throw util::FatalError("NodePairTest: a far end past the node ids");
        if (marks_[w] == 0) marked_.push_back(w);
        marks_[w] |= bit;
      });
    }
  }
}

bool NodePairTest::holds(NodeId y) const {
  if (must_differ_ && y == x_) return false;
  if (must_equal_ && y != x_) return false;
  for (std::size_t i = 0; i < atoms_.size(); ++i) {
    const EdgeAtom& atom = atoms_[i];
    const bool found = y < marks_.size() && (marks_[y] & (1u << i)) != 0 && rt_.filter_node(y, atom.y_node);
    if (found == atom.negated) return false;
  }
  return true;
}

}  // namespace torvel::runtime
