// Selective searches run per earlier binding: a later MATCH (or the right side of a comma join)
// whose shortest-path or ANY search starts or ends at nodes the left rows already bind is run
// once per distinct binding of those nodes, with the nodes pinned, instead of once over every
// start and end and joined afterwards. Left alone, such a search lists the paths between every
// pair of nodes of the graph before the join keeps the few the left rows ask for.
//
// The rows are those of the join: a selector partitions its paths by their two end nodes, so
// the paths it keeps between pinned ends are the ones it keeps among all paths; the left rows
// keep their order, and each left row is followed by the rows of its binding.
//
// Where the other end of such a search is constrained by the pattern itself (a property, a
// label), the search can already be driven from that end's few nodes; one run per binding
// could then cost more than the search it replaces (every left row a search of its own towards
// one target). With more than a few bindings the later MATCH then runs once, each pinned name
// limited to the nodes the left rows bind, so the search drives from whichever end has fewer.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/engine.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using syntax::PathPattern;
using syntax::PatternKind;
using syntax::VarSet;

namespace {

// The pins pushed after it are dropped with it, whatever way the run ends.
class PinsPushed {
 public:
  explicit PinsPushed(std::vector<std::pair<Slot, std::span<const NodeId>>>& pins) : pins_(pins), size_(pins.size()) {}
  PinsPushed(const PinsPushed&) = delete;
  PinsPushed& operator=(const PinsPushed&) = delete;
  ~PinsPushed() { pins_.resize(size_); }

 private:
  std::vector<std::pair<Slot, std::span<const NodeId>>>& pins_;
  std::size_t size_;
};

// Up to this many distinct bindings, a search that could drive from its other end still runs
// once per binding.
constexpr std::size_t kRunsPerBinding = 16;

// The node pattern at the start (`first`) or end of a selected pattern, under WHERE wrappers;
// null when that end is not a node pattern.
const PathPattern* end_node(const PathPattern& p, bool first) {
  const PathPattern* q = &p;
  for (;;) {
    if (const auto* c = q->get_if<PathPattern::Concat>()) {
      q = first ? c->left.get() : c->right.get();
    } else if (const auto* f = q->get_if<PathPattern::Filter>()) {
      q = f->pattern.get();
    } else {
      break;
    }
  }
  return q->kind() == PatternKind::Node ? q : nullptr;
}

const std::string* var_of(const PathPattern& p) {
  const syntax::Descriptor* d = p.element_descriptor();
  return d != nullptr && d->var ? &*d->var : nullptr;
}

// Whether a node pattern accepts every node: no label, property or condition.
bool accepts_every_node(const PathPattern& p) {
  if (p.kind() != PatternKind::Node) return false;
  const syntax::Descriptor* d = p.element_descriptor();
  if (d == nullptr) return true;
  return d->dtype.label.is(typing::LabelType::Kind::Star) && d->dtype.props.is(typing::PropertyType::Kind::Open) &&
         d->dtype.props.fields().empty() && d->value_filters.empty() && d->value_preds.empty();
}

// Whether every name of `shared` can be pinned in `p`, and some selective search has a pinned
// end (`pins_search`). A name can be pinned where it is a node variable that every row of `p`
// binds to one node and where fixing it changes no selection: outside every selected pattern,
// or as a selected pattern's first or last node pattern only. Alternatives and `?` may leave a
// name unbound, and a repeated name binds a list: those decline.
class PinScan {
 public:
  explicit PinScan(const VarSet& shared) : shared_(shared) {}

  bool ok(const PathPattern& p) {
    walk(p, false, false);
    return ok_ && pins_search_;
  }
  // Whether a search with a pinned end has an unpinned end that the pattern constrains.
  bool driven_from_other_end() const { return driven_; }

 private:
  void walk(const PathPattern& p, bool in_repeat, bool in_selected) {
    if (!ok_) return;
    if (&p == skip_first_ || &p == skip_last_) return;
    switch (p.kind()) {
      case PatternKind::Node:
        if (const std::string* v = var_of(p); v != nullptr && shared_.contains(*v) && (in_repeat || in_selected)) {
          ok_ = false;
        }
        return;
      case PatternKind::EdgeRight:
      case PatternKind::EdgeLeft:
      case PatternKind::EdgeUndirected:
      case PatternKind::EdgeAnyDirection:
        if (const std::string* v = var_of(p); v != nullptr && shared_.contains(*v)) ok_ = false;
        return;
      case PatternKind::Concat: {
        const auto& c = *p.get_if<PathPattern::Concat>();
        walk(*c.left, in_repeat, in_selected);
        walk(*c.right, in_repeat, in_selected);
        return;
      }
      case PatternKind::Join: {
        const auto& j = *p.get_if<PathPattern::Join>();
        walk(*j.left, in_repeat, in_selected);
        walk(*j.right, in_repeat, in_selected);
        return;
      }
      case PatternKind::Filter: walk(*p.get_if<PathPattern::Filter>()->pattern, in_repeat, in_selected); return;
      case PatternKind::Repeat: walk(*p.get_if<PathPattern::Repeat>()->pattern, true, in_selected); return;
      case PatternKind::Named: {
        const auto& n = *p.get_if<PathPattern::Named>();
        if (shared_.contains(n.var)) ok_ = false;
        walk(*n.pattern, in_repeat, in_selected);
        return;
      }
      case PatternKind::Selected: {
        if (in_repeat || in_selected) {
          ok_ = false;
          return;
        }
        const PathPattern& inner = *p.get_if<PathPattern::Selected>()->pattern;
        const PathPattern* first = end_node(inner, true);
        const PathPattern* last = end_node(inner, false);
        const PathPattern* saved_first = skip_first_;
        const PathPattern* saved_last = skip_last_;
        skip_first_ = skip_last_ = nullptr;
        bool pinned_end = false;
        bool constrained_end = false;
        for (const PathPattern* end : {first, last}) {
          const std::string* v = end != nullptr ? var_of(*end) : nullptr;
          if (v == nullptr || !shared_.contains(*v)) {
            const PathPattern& whole_end = end_of(inner, end == first);
            constrained_end = constrained_end || !accepts_every_node(whole_end);
            continue;
          }
          pinned_end = true;
          (end == first ? skip_first_ : skip_last_) = end;
        }
        pins_search_ = pins_search_ || pinned_end;
        driven_ = driven_ || (pinned_end && constrained_end);
        walk(inner, false, true);
        skip_first_ = saved_first;
        skip_last_ = saved_last;
        return;
      }
      case PatternKind::Union:
      case PatternKind::Questioned: ok_ = false; return;
    }
  }

  // The first (or last) element of a concatenation, WHERE wrappers included.
  static const PathPattern& end_of(const PathPattern& p, bool first) {
    const PathPattern* q = &p;
    while (const auto* c = q->get_if<PathPattern::Concat>()) q = first ? c->left.get() : c->right.get();
    return *q;
  }

  const VarSet& shared_;
  bool ok_ = true;
  bool pins_search_ = false;
  bool driven_ = false;
  const PathPattern* skip_first_ = nullptr;  // the pinned ends of the selected pattern being walked
  const PathPattern* skip_last_ = nullptr;
};

// The names a pinned run fixes: those `right` shares with the left side, when all can be
// pinned and one of them is an end of a selective search; empty otherwise. `driven` tells
// whether such a search has a constrained end of its own.
std::vector<std::string> pin_names(const Runtime& rt, const PathPattern& right, const VarSet& left_vars, bool& driven) {
  if (rt.on(util::Switch::DisablePinnedSearch) || !right.has_selected()) return {};
  VarSet shared;
  for (const std::string& n : pattern_binders(right)) {
    if (left_vars.contains(n)) shared.insert(n);
  }
  PinScan scan(shared);
  if (shared.empty() || !scan.ok(right)) return {};
  driven = scan.driven_from_other_end();
  return {shared.begin(), shared.end()};
}

// The node ids a row binds to `slots`, false when one is not bound to a node.
bool pin_tuple(const Assignment& a, std::span<const Slot> slots, std::vector<NodeId>& out) {
  out.clear();
  for (Slot s : slots) {
    if (a.kind(s) != BindingKind::Node) return false;
    out.push_back(a.binding(s).id);
  }
  return true;
}

}  // namespace

std::optional<std::span<const NodeId>> Runtime::pinned_nodes(Slot s) const {
  // The innermost run's pin holds.
  for (auto it = node_pins_.rbegin(); it != node_pins_.rend(); ++it) {
    if (it->first == s) return it->second;
  }
  return std::nullopt;
}

IntermediateResult Runtime::run_pinned(const PathPattern& p, std::span<const Slot> slots,
                                       std::span<const std::vector<NodeId>> nodes) {
  const PinsPushed pushed(node_pins_);
  for (std::size_t i = 0; i < slots.size(); ++i) node_pins_.emplace_back(slots[i], nodes[i]);
  return run_path_pattern(p, 0);
}

void Runtime::with_node_pins(std::span<const Slot> slots, std::span<const NodeId> nodes, absl::FunctionRef<void()> body) {
  const PinsPushed pushed(node_pins_);
  for (std::size_t i = 0; i < slots.size(); ++i) node_pins_.emplace_back(slots[i], nodes.subspan(i, 1));
  body();
}

std::optional<IntermediateResult> Runtime::pinned_search_step(const IntermediateResult& left, const PathPattern& right,
                                                              const VarSet& left_vars,
                                                              const VarSet* optional_right_vars) {
  bool driven = false;
  const std::vector<std::string> names = pin_names(*this, right, left_vars, driven);
  if (names.empty()) return std::nullopt;
  std::vector<Slot> slots;
  for (const std::string& n : names) slots.push_back(vars_.intern(n));
  // Each right row binds every pinned name to a node; a left row must too for the join on them
  // to be the natural join's.
  util::FlatHashMap<std::vector<NodeId>, std::uint32_t> uses;
  std::vector<NodeId> tuple;
  for (const ResultRow& l : left) {
    if (!pin_tuple(l.assignment(), slots, tuple)) return std::nullopt;
    ++uses[tuple];
  }
  std::vector<std::vector<NodeId>> pins(slots.size());
  if (driven && uses.size() > kRunsPerBinding) {
    // One run, each name limited to the nodes the left rows bind, joined as before.
    for (const auto& [t, n] : uses) {
      for (std::size_t i = 0; i < t.size(); ++i) pins[i].push_back(t[i]);
    }
    for (std::vector<NodeId>& p : pins) {
      std::sort(p.begin(), p.end());
      p.erase(std::unique(p.begin(), p.end()), p.end());
    }
    const IntermediateResult rows = run_pinned(right, slots, pins);
    if (optional_right_vars != nullptr) return left_outer_join(left, rows, left_vars, *optional_right_vars);
    return natural_join(left, rows, 0);
  }
  // A binding's rows are dropped after the last left row that asks for them.
  util::FlatHashMap<std::vector<NodeId>, IntermediateResult> runs;
  IntermediateResult out;
  for (const ResultRow& l : left) {
    budget_.poll();
    pin_tuple(l.assignment(), slots, tuple);
    auto it = runs.find(tuple);
    if (it == runs.end()) {
      for (std::size_t i = 0; i < tuple.size(); ++i) pins[i].assign(1, tuple[i]);
      it = runs.emplace(tuple, run_pinned(right, slots, pins)).first;
    }
    if (optional_right_vars != nullptr) {
      IntermediateResult one;
      one.push_back(l);
      for (ResultRow& r : left_outer_join(one, it->second, left_vars, *optional_right_vars)) out.push_back(std::move(r));
    } else {
      for (const ResultRow& r : it->second) {
        if (!l.assignment().can_unify(r.assignment())) continue;
        out.push_back(ResultRow::join(l, r, l.assignment().unify(r.assignment())));
      }
    }
    if (--uses[tuple] == 0) runs.erase(it);
  }
  return out;
}

std::optional<bool> Runtime::stream_pinned_join(const PathPattern& left, const PathPattern& right, RowSink sink) {
  // The left rows are streamed, so what they bind is known from the pattern: a plain pattern
  // binds each of its node variables to a node in every row.
  VarSet node_vars;
  if (!pattern_is_plain(left, node_vars)) return std::nullopt;
  bool driven = false;
  const std::vector<std::string> names = pin_names(*this, right, pattern_binders(left), driven);
  // Where the search can drive from an end of its own, the road it has stays.
  if (names.empty() || driven) return std::nullopt;
  std::vector<Slot> slots;
  for (const std::string& n : names) {
    if (!node_vars.contains(n)) return std::nullopt;
    slots.push_back(vars_.intern(n));
  }
  util::FlatHashMap<std::vector<NodeId>, IntermediateResult> runs;
  std::vector<NodeId> tuple;
  std::vector<std::vector<NodeId>> pins(slots.size());
  return stream_pattern(left, [&](ResultRow& l) {
    if (!pin_tuple(l.assignment(), slots, tuple)) return true;
    auto it = runs.find(tuple);
    if (it == runs.end()) {
      for (std::size_t i = 0; i < tuple.size(); ++i) pins[i].assign(1, tuple[i]);
      it = runs.emplace(tuple, run_pinned(right, slots, pins)).first;
    }
    for (const ResultRow& r : it->second) {
      if (!l.assignment().can_unify(r.assignment())) continue;
      ResultRow joined = ResultRow::join(l, r, l.assignment().unify(r.assignment()));
      if (!sink(joined)) return false;
    }
    return true;
  });
}

}  // namespace torvel::runtime
