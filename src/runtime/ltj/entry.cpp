/*
 * Turns a path pattern into a runnable triejoin and its matches back into result rows.
 * prepare_join decomposes the pattern and folds indexed equality and range tests; open_join then
 * takes concrete caller pins, builds the iterators and picks the variable order. One prepared join
 * can be opened again with other nodes, since open_join reads the folds as const and copies the
 * pins it extends. plan_join runs both stages in a row for callers that want a PlannedJoin.
 */
#include "runtime/ltj/entry.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/ltj/ranked.h"

namespace torvel::runtime::ltj {

namespace {

// Marks a variable without a pin in the pinned vectors, which are indexed by variable id; a node
// with this very id could not be told from an unpinned variable.
constexpr std::uint32_t kNoValue = 0xFFFFFFFFu;

void write_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

void debug_quote(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Together with upper_of this turns one comparison into a range: x > 5 gives excluded 5 below and
// unbounded above, x <= 5 gives unbounded below and included 5 above.
model::RangeBound lower_of(syntax::BinOp op, const model::Value& v) {
  switch (op) {
    case syntax::BinOp::Gt: return model::RangeBound::excluded(v);
    case syntax::BinOp::Ge: return model::RangeBound::included(v);
    default: return model::RangeBound::unbounded();
  }
}

model::RangeBound upper_of(syntax::BinOp op, const model::Value& v) {
  switch (op) {
    case syntax::BinOp::Lt: return model::RangeBound::excluded(v);
    case syntax::BinOp::Le: return model::RangeBound::included(v);
    default: return model::RangeBound::unbounded();
  }
}

bool is_range(syntax::BinOp op) {
  return op == syntax::BinOp::Lt || op == syntax::BinOp::Gt || op == syntax::BinOp::Le || op == syntax::BinOp::Ge;
}

// The labels of the Label filters of `var`, in filter order.
std::vector<std::string_view> labels_of(const std::vector<FilterKind>& filters, VarId var) {
  std::vector<std::string_view> out;
  for (const FilterKind& f : filters) {
    if (f.kind == FilterKind::Kind::Label && f.var == var) out.push_back(f.label);
  }
  return out;
}

void debug_run(const LtjAlgorithm& algo, std::size_t var_count, std::uint64_t rows, bool wanted) {
  if (!wanted) return;
  write_line("ltj: veo=" + std::string(algo.order().is_adaptive() ? "adaptive" : "simple") +
             " vars=" + std::to_string(var_count) + " visits=" + std::to_string(algo.visits()) +
             " rows=" + std::to_string(rows) + "\n");
}

// What the cost-aware order reads of each triple, from its iterator before the search.
std::vector<TripleShape> triple_shapes(std::span<const LtjIterator> iterators, std::span<const TriplePattern> triples,
                                       std::span<const NodeId> pinned, const TripleIndex& index) {
  std::vector<TripleShape> shapes;
  shapes.reserve(triples.size());
  for (std::size_t i = 0; i < triples.size(); ++i) {
    const LtjIterator& it = iterators[i];
    // A position keeps -1 when its term is a constant or an already pinned variable, so the shape
    // shows just what is still free to bind.
    TripleShape s{{-1, -1, -1}, {0, 0, 0}, 0};
    std::optional<SpoPos> first;
    for (std::size_t p = 0; p < 3; ++p) {
      const Term& term = triples[i].terms[p];
      if (!term.is_var() || pinned[term.var_id()] != kNoValue) continue;
      s.vars[p] = term.var_id();
      if (!first) first = static_cast<SpoPos>(p);
    }
    const std::uint64_t pairs = first ? it.subtree_size(*first) : kNoEstimate;
    s.pairs = pairs == kNoEstimate ? index.tuple_count() : pairs;
    for (std::size_t p = 0; p < 3; ++p) {
      if (s.vars[p] < 0) continue;
      const std::uint64_t k = it.key_count(static_cast<SpoPos>(p));
      s.keys[p] = std::min(k, s.pairs);
    }
    shapes.push_back(s);
  }
  return shapes;
}

}  // namespace

bool anydir_ltj_disabled(const util::Switches& switches) { return switches.on(util::Switch::DisableAnydirLtj); }

bool anydir_merge_disabled(const util::Switches& switches) { return switches.on(util::Switch::DisableAnydirMerge); }

bool ltj_disabled(const util::Switches& switches) { return switches.on(util::Switch::DisableLtj); }

ResultTuples PlannedJoin::run(std::uint64_t limit, Budget& budget, bool count_only) {
  // Without an algorithm no row can match. The result is empty but still carries the variable and
  // triple counts, so its reader sees the usual widths.
  if (!algorithm) {
    ResultTuples none;
    none.var_count = decomposition.var_names.size();
    none.triple_count = decomposition.triples.size();
    return none;
  }
  ResultTuples tuples = algorithm->run(limit, budget, count_only);
  debug_run(*algorithm, decomposition.var_names.size(), tuples.count, algorithm->debug_veo());
  return tuples;
}

ResultTuples PlannedJoin::run_nearest(VecCtx& ctx, Budget& budget) {
  if (!algorithm) {
    ResultTuples none;
    none.var_count = decomposition.var_names.size();
    none.triple_count = decomposition.triples.size();
    return none;
  }
  ctx.has_anchor = anchor_var.has_value();
  ctx.anchor_var = anchor_var.value_or(0);
  ResultTuples tuples = algorithm->run_nearest(ranked_var, ctx, budget);
  debug_run(*algorithm, decomposition.var_names.size(), tuples.count, algorithm->debug_veo());
  return tuples;
}

void PlannedJoin::stream(Budget& budget, ResultSink sink) {
  if (!algorithm) return;
  const std::uint64_t n = algorithm->run_streaming(budget, sink);
  debug_run(*algorithm, decomposition.var_names.size(), n, algorithm->debug_veo());
}

std::optional<PreparedJoin> prepare_join(const store::LazyGraphStore& store, const syntax::PathPattern& pattern,
                                         const JoinRequest& request, std::span<const std::string> pinned_names) {
  const TripleIndex& index = *request.index;
  std::optional<Decomposition> dec = decompose(pattern, index);
  if (!dec) return std::nullopt;
  PreparedJoin prep;
  prep.decomposition = std::move(*dec);
  Decomposition& d = prep.decomposition;
  const std::size_t var_count = d.var_names.size();

  const bool any_direction = std::any_of(d.edges.begin(), d.edges.end(),
                                         [](const EdgeRecord& e) { return e.kind == EdgeKind::AnyDirection; });
  if (any_direction) {
    // Label ids of the two indexes must agree: the label terms come from the main one, so its
    // names must be the any-direction index's first names, with the same ids.
    if (request.anydir == nullptr) return std::nullopt;
    const std::vector<std::string>& main = index.labels();
    const std::vector<std::string>& any = request.anydir->labels();
    // Main names A, B agree with any-direction names A, B, C but not with B, A, where the first id
    // would mean another label.
    if (any.size() < main.size() || !std::equal(main.begin(), main.end(), any.begin())) return std::nullopt;
  }

  JoinFolds& folds = prep.folds;
  folds.pinned.assign(var_count, kNoValue);
  const bool fold = !store.switches().on(util::Switch::DisableIndexFold);

  // Equality tests answered by a secondary index become pins.
  if (fold) {
    for (const FilterKind& f : d.filters) {
      // A variable is pinned once; a further equality on it is skipped here and stays a filter, to
      // be checked against the pinned node.
      if (f.kind != FilterKind::Kind::Compare || f.op != syntax::BinOp::Eq || folds.pinned[f.var] != kNoValue) continue;
      for (std::string_view label : labels_of(d.filters, f.var)) {
        std::optional<std::vector<NodeId>> hits = store.lookup_node_eq(label, f.prop, f.value);
        if (!hits) continue;
        // A lookup without hits settles the whole join. The early return leaves caller_vars and
        // the weights unfilled, so open_join must test no_rows before it reads them.
        if (hits->empty()) {
          folds.no_rows = true;
          return prep;
        }
        // Only a single hit can become a pin. With two or more, the comparison stays an ordinary
        // filter and no further label is tried.
        if (hits->size() == 1) {
          folds.pinned[f.var] = hits->front();
          folds.pins.emplace_back(f.var, hits->front());
        }
        break;
      }
    }
  }

  // The variables the caller will fix. An anonymous variable cannot be named by the caller.
  std::vector<bool> anonymous(var_count, false);
  for (VarId v : d.anon_vars) anonymous[v] = true;
  folds.caller_vars.reserve(pinned_names.size());
  std::vector<bool> caller_pinned(var_count, false);
  for (const std::string& name : pinned_names) {
    auto it = std::find(d.var_names.begin(), d.var_names.end(), name);
    if (it == d.var_names.end() || anonymous[it - d.var_names.begin()]) {
      // An unknown or anonymous name still takes an entry, so that caller_vars stays position for
      // position with the node list given to open_join.
      folds.caller_vars.push_back(std::nullopt);
      continue;
    }
    const auto var = static_cast<VarId>(it - d.var_names.begin());
    folds.caller_vars.push_back(var);
    caller_pinned[var] = true;
  }

  // Range tests answered by an ordered index become id sets.
  if (fold) {
    for (FilterKind& f : d.filters) {
      // Pinned variables are left out: their tests are checked once against one node, which would
      // not repay collecting every id in the range.
      if (f.kind != FilterKind::Kind::Compare || !is_range(f.op) || folds.pinned[f.var] != kNoValue ||
          caller_pinned[f.var]) {
        continue;
      }
      for (std::string_view label : labels_of(d.filters, f.var)) {
        std::optional<std::vector<NodeId>> ids =
            store.lookup_node_range(label, f.prop, lower_of(f.op, f.value), upper_of(f.op, f.value));
        if (!ids) continue;
        std::sort(ids->begin(), ids->end());
        ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
        // The filter changes in place from a comparison to membership in the set. The set covers
        // one label's nodes, which is enough because the variable's Label filter stays in force.
        // The ids are shared, so copying the filter in open_join does not copy the list.
        f.kind = FilterKind::Kind::IdSet;
        f.ids = std::make_shared<const std::vector<std::uint32_t>>(std::move(*ids));
        break;
      }
    }
  }
  // The weights come after the folds so that they are estimated from the rewritten filters. Each
  // inserted ordering holds the same tuples, so the size of the first counts the delta once.
  folds.weights = estimate_var_weights(var_count, d.filters, index.tuple_count() + index.delta().inserted[0].size());
  folds.debug_indexes = store.switches().on(util::Switch::DebugIndexes);
  folds.adaptive = adaptive_requested(store.switches());
  folds.debug_veo = store.switches().on(util::Switch::DebugVeo);
  folds.costed = !store.switches().on(util::Switch::DisableVeoCost);
  return prep;
}

// Builds the algorithm for one set of caller nodes. Only Ready leaves a value in algorithm: it is
// emptied first, and again when a pin fails its filters. NoRows is a valid empty answer, while
// plan_join reports Declined as no plan.
OpenResult open_join(const store::LazyGraphStore& store, const Decomposition& d, const JoinFolds& prep,
                     const JoinRequest& request, std::span<const NodeId> pin_nodes, ElementTests& tests,
                     std::optional<LtjAlgorithm>& algorithm, VarId& ranked_var, std::optional<VarId>& anchor_var) {
  const TripleIndex& index = *request.index;
  const std::size_t var_count = d.var_names.size();
  algorithm.reset();
  if (prep.no_rows) return OpenResult::NoRows;

  std::vector<NodeId> pinned = prep.pinned;
  std::vector<std::pair<VarId, NodeId>> pins = prep.pins;
  for (std::size_t i = 0; i < prep.caller_vars.size() && i < pin_nodes.size(); ++i) {
    if (!prep.caller_vars[i]) continue;
    const VarId var = *prep.caller_vars[i];
    const NodeId node = pin_nodes[i];
    // The index and the caller may fix the same variable. If the index found node 7 and the caller
    // passes 9, nothing can match; if both say 7, the pin is already listed and is not added
    // twice.
    if (pinned[var] != kNoValue) {
      if (pinned[var] != node) return OpenResult::NoRows;
      continue;
    }
    pinned[var] = node;
    pins.emplace_back(var, node);
  }

  if (!pins.empty() && prep.debug_indexes) {
    std::string line = "ltj: pinned " + std::to_string(pins.size()) + " variable(s) via secondary index: [";
    for (std::size_t i = 0; i < pins.size(); ++i) {
      if (i > 0) line += ", ";
      debug_quote(line, d.var_names[pins[i].first] + "=" + std::to_string(pins[i].second));
    }
    line += "]\n";
    write_line(line);
  }

  LtjAlgorithm::Setup setup;
  setup.var_count = var_count;
  setup.var_iters.resize(var_count);
  setup.var_pos.resize(var_count);
  setup.var_filters.resize(var_count);
  std::vector<std::vector<VarId>> neighbours(var_count);
  setup.iterators.reserve(d.triples.size());
  for (std::size_t i = 0; i < d.triples.size(); ++i) {
    // The triple is copied because pins become constants here, while the decomposition must keep
    // its variables for the next opening.
    TriplePattern t = d.triples[i];
    for (Term& term : t.terms) {
      if (term.is_var() && pinned[term.var_id()] != kNoValue) term = Term::constant(pinned[term.var_id()]);
    }
    const bool on_anydir = d.edges[i].kind == EdgeKind::AnyDirection;
    // An any-direction edge needs request.anydir, which prepare_join has checked, so both calls
    // must be given the same indexes.
    setup.iterators.push_back(LtjIterator::make(t, on_anydir ? *request.anydir : index,
                                                !store.switches().on(util::Switch::DisableLtjKeyTable)));
    for (int p = 0; p < 3; ++p) {
      if (!t.terms[p].is_var()) continue;
      const VarId v = t.terms[p].var_id();
      // var_iters and var_pos grow in step: entry k names an iterator and the variable's position
      // in it. The variable of a self-loop is entered twice for one triple and is not made its own
      // neighbour.
      setup.var_iters[v].push_back(static_cast<std::uint32_t>(i));
      setup.var_pos[v].push_back(static_cast<SpoPos>(p));
      for (int q = p + 1; q < 3; ++q) {
        if (!t.terms[q].is_var() || t.terms[q].var_id() == v) continue;
        neighbours[v].push_back(t.terms[q].var_id());
        neighbours[t.terms[q].var_id()].push_back(v);
      }
    }
    setup.edge_kinds.push_back(d.edges[i].kind);
    setup.edge_reqs.push_back(d.edges[i].req);
    setup.edge_tests.push_back(d.edges[i].test);
  }
  for (std::size_t v = 0; v < var_count; ++v) {
    // A variable that neither a triple nor a pin binds, such as an unpinned lone node, has no
    // iterator to draw values from.
    if (setup.var_iters[v].empty() && pinned[v] == kNoValue) return OpenResult::Declined;
  }
  // Every filter stays, pinned variables' too: those are checked once, before the search.
  for (const FilterKind& f : d.filters) setup.var_filters[f.var].push_back(f);
  setup.pins = pins;

  std::vector<VeoEntry> entries;
  for (std::size_t v = 0; v < var_count; ++v) {
    if (pinned[v] != kNoValue) continue;
    const bool eager = std::find(request.eager.begin(), request.eager.end(), v) != request.eager.end();
    entries.push_back({static_cast<VarId>(v), prep.weights[v], setup.var_iters[v].size() == 1 && !eager});
  }

  // A ranking needs its variable (and its anchor) free to bind, the anchor bound first.
  std::optional<VarId> ranked;
  std::optional<VarId> anchor;
  if (request.ranked != nullptr) {
    auto find_var = [&](std::string_view name) -> std::optional<VarId> {
      auto it = std::find(d.var_names.begin(), d.var_names.end(), name);
      if (it == d.var_names.end()) return std::nullopt;
      const auto v = static_cast<VarId>(it - d.var_names.begin());
      if (pinned[v] != kNoValue) return std::nullopt;
      return v;
    };
    ranked = find_var(request.ranked->var);
    if (!ranked) return OpenResult::Declined;
    if (request.ranked->anchor) {
      anchor = find_var(*request.ranked->anchor);
      if (!anchor || *anchor == *ranked) return OpenResult::Declined;
      for (VeoEntry& e : entries) {
        if (e.var == *ranked || e.var == *anchor) e.lonely = false;
      }
      neighbours[*ranked].push_back(*anchor);
      neighbours[*anchor].push_back(*ranked);
    }
  }

  std::optional<Veo> order;
  const Veo simple = Veo::simple(entries);
  if (ranked && request.ranked->level) {
    const std::size_t level = static_cast<std::size_t>(
        std::min<std::uint64_t>(Veo::max_level(entries), *request.ranked->level));
    order = anchor ? Veo::pin_at_after(simple, *ranked, level, *anchor) : Veo::pin_at(simple, *ranked, level);
    if (!order || !order->level_of(*ranked)) return OpenResult::Declined;
  }

  ranked_var = ranked.value_or(0);
  anchor_var = anchor;
  const bool adaptive = !order && prep.adaptive && Veo::wants_adaptive(entries);
  std::vector<TripleShape> shapes;
  // This must come before the emplace below, which moves setup and its iterators away.
  if (adaptive && prep.costed) shapes = triple_shapes(setup.iterators, d.triples, pinned, index);
  LtjAlgorithm& algo = algorithm.emplace(std::move(setup), store, index, tests);
  // Pinned variables are not part of the search order, so their filters are tested here; one
  // failure means that no row can match.
  if (!algo.pins_pass()) {
    algorithm.reset();
    return OpenResult::NoRows;
  }
  if (order) {
    algo.set_order(std::move(*order));
  } else if (adaptive) {
    std::optional<std::pair<VarId, VarId>> waits;
    if (ranked && anchor) waits.emplace(*ranked, *anchor);
    algo.set_order(Veo::adaptive(entries, neighbours, algo.sizes(), waits, shapes));
  } else if (ranked && anchor) {
    // The ranked variable asks for the level it already has in the simple order, so the request
    // only concerns getting the anchor ahead of it. If that gives no order, the simple one is
    // used.
    const std::size_t p = simple.level_of(*ranked).value_or(0);
    std::optional<Veo> after = Veo::pin_at_after(simple, *ranked, p, *anchor);
    algo.set_order(after ? std::move(*after) : simple);
  } else {
    algo.set_order(simple);
  }
  return OpenResult::Ready;
}

void stream_opened(LtjAlgorithm& algorithm, const Decomposition& d, const JoinFolds& folds, Budget& budget,
                   ResultSink sink) {
  const std::uint64_t n = algorithm.run_streaming(budget, sink);
  debug_run(algorithm, d.var_names.size(), n, folds.debug_veo);
}

// Asks run for a count alone and takes just that field of its result. The algorithm must be one
// that open_join reported as Ready.
std::uint64_t count_opened(LtjAlgorithm& algorithm, const Decomposition& d, const JoinFolds& folds, Budget& budget) {
  const std::uint64_t n = algorithm.run(0, budget, true).count;
  debug_run(algorithm, d.var_names.size(), n, folds.debug_veo);
  return n;
}

std::optional<PlannedJoin> plan_join(const store::LazyGraphStore& store, const syntax::PathPattern& pattern,
                                     const JoinRequest& request, ElementTests& tests) {
  std::vector<std::string> names;
  std::vector<NodeId> nodes;
  names.reserve(request.pins.size());
  nodes.reserve(request.pins.size());
  for (const auto& [name, node] : request.pins) {
    names.push_back(name);
    nodes.push_back(node);
  }
  std::optional<PreparedJoin> prep = prepare_join(store, pattern, request, names);
  if (!prep) return std::nullopt;
  // The decomposition is moved into the plan before opening, so open_join works on the one the
  // plan keeps. On NoRows the plan is still returned, without an algorithm, and its runs give
  // empty results.
  PlannedJoin planned{std::move(prep->decomposition), std::nullopt, 0, std::nullopt};
  const OpenResult opened = open_join(store, planned.decomposition, prep->folds, request, nodes, tests,
                                      planned.algorithm, planned.ranked_var, planned.anchor_var);
  if (opened == OpenResult::Declined) return std::nullopt;
  return planned;
}

// Lays out the slots as result_row reads them: variables first, by id, then edges in order. With 3
// variables and 2 edges, the second edge is at index 4. An anonymous variable is interned too and
// then overwritten with kNoSlot, which keeps positions equal to ids.
std::vector<Slot> result_slots(const Decomposition& d, VarTable& vars) {
  std::vector<Slot> slots;
  slots.reserve(d.var_names.size() + d.edges.size());
  for (const std::string& name : d.var_names) slots.push_back(vars.intern(name));
  for (VarId v : d.anon_vars) slots[v] = kNoSlot;
  for (const EdgeRecord& e : d.edges) slots.push_back(e.name ? vars.intern(*e.name) : kNoSlot);
  return slots;
}

// Writes one match as named slots plus one path per component. values is indexed by variable id
// and edge_ids by edge position; slots must come from result_slots for the same decomposition.
ResultRow result_row(const store::LazyGraphStore& store, const Decomposition& d, std::span<const Slot> slots,
                     std::span<const std::uint32_t> values, std::span<const std::uint32_t> edge_ids) {
  const std::size_t var_count = d.var_names.size();
  ResultRow row;
  Assignment& a = row.assignment();
  for (std::size_t v = 0; v < var_count; ++v) {
    if (slots[v] != kNoSlot) a.set(slots[v], runtime::Binding::node(values[v]));
  }
  auto emit_path = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      const EdgeRecord& e = d.edges[t];
      // Paths run in pattern order, while src and tgt follow the edge's direction. For
      // (a)<-[e]-(b), src is b and tgt is a, so the path starts at tgt and reads a, e, b.
      const bool left = e.kind == EdgeKind::Left;
      // Only the first edge writes its near node; later ones continue from the node just appended,
      // so 2 edges give 5 bindings, not 6.
      if (t == lo) {
        const runtime::Binding start = runtime::Binding::node(values[left ? e.tgt : e.src]);
        row.push_path(std::span<const runtime::Binding>(&start, 1));
      }
      const runtime::Binding edge = runtime::Binding::edge(edge_ids[t], store.is_directed(edge_ids[t]));
      row.append(edge);
      if (slots[var_count + t] != kNoSlot) a.set(slots[var_count + t], edge);
      row.append(runtime::Binding::node(values[left ? e.src : e.tgt]));
    }
  };
  // Without components, all edges form a single path; otherwise each component is a lone node or
  // the half-open edge range from lo to hi.
  if (d.components.empty()) emit_path(0, d.edges.size());
  for (const Component& c : d.components) {
    if (c.node) {
      const runtime::Binding lone = runtime::Binding::node(values[*c.node]);
      row.push_path(std::span<const runtime::Binding>(&lone, 1));
    } else {
      emit_path(c.lo, c.hi);
    }
  }
  return row;
}

}  // namespace torvel::runtime::ltj
