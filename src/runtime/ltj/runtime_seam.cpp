// Where the engine meets the leapfrog triejoin: the runtime's triple indexes, the join roads
// of concatenations and comma joins, and the pinned runs.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/column_condition.h"
#include "runtime/correlation.h"
#include "runtime/engine.h"
#include "runtime/exists.h"
#include "runtime/slot_expr.h"
#include "runtime/ltj/acquire.h"
#include "runtime/ltj/delta.h"
#include "runtime/ltj/entry.h"
#include "runtime/ltj/persist.h"

namespace torvel::runtime {

using syntax::PathPattern;
using syntax::PatternKind;

// The engine's element filter, for the tests the join leaves to it.
class EngineElementTests final : public ltj::ElementTests {
 public:
  explicit EngineElementTests(Runtime& rt) : rt_(rt) {}
  bool node(NodeId n, const syntax::Descriptor& d) override { return rt_.filter_node(n, &d); }
  bool edge(EdgeId e, const syntax::Descriptor& d) override { return rt_.filter_edge(e, &d); }
  const std::vector<bool>* node_label_bits(std::string_view label) override { return rt_.query_label_bits(label); }

 private:
  Runtime& rt_;
};

struct PinnedJoinCache {
  std::vector<std::string> names;          // the pinned names it was prepared for, in pin order
  bool declined = false;                   // the join declines the pattern (or the road is off)
  TripleIndexPtr index;                    // kept alive while the plan uses it
  std::vector<const syntax::Expr*> conds;  // WHERE filters around the joined pattern
  std::optional<ltj::PreparedJoin> prep;
  std::vector<Slot> slots;                 // result_slots of the decomposition
  std::vector<NodeId> nodes;               // one call's pin values, parallel to names
  std::optional<EngineElementTests> tests;  // borrowed by the search while it runs
  std::optional<ltj::LtjAlgorithm> search;  // the last call's search, replaced by the next
};

TripleIndexPtr Runtime::triple_index() {
  if (indexes_stale_) rebase_indexes();
  if (!triple_index_) triple_index_ = ltj::acquire_triple_index(graph_, switches());
  return triple_index_;
}

void Runtime::rebase_indexes() {
  indexes_stale_ = false;
  ltj::delta::refresh_pair(triple_index_, anydir_index_, graph_, switches());
}

TripleIndexPtr Runtime::anydir_index() {
  if (indexes_stale_) rebase_indexes();
  if (!anydir_index_) {
    // Made with the main index's label ids, which the join's label terms are taken from.
    const TripleIndexPtr main = triple_index();
    const auto start = std::chrono::steady_clock::now();
    const char* how = "";
    std::optional<ltj::TripleIndex> merged;
    // Read from the main index's sidecar where it holds the variant, else merged from the
    // main index's representation (in the representation this session wants); then rebased
    // on the pending changes the main index carries. A build over the edges when that is
    // switched off or cannot be done.
    if (!ltj::anydir_merge_disabled(switches()) && main->is_compact() == ltj::TripleIndex::compact_selected(switches())) {
      if (main->stored_variant() != nullptr && !ltj::persist::variant_sidecar_disabled(switches())) {
        auto stored = ltj::persist::decode_variant(*main, ltj::persist::ReadRoads::of(switches()));
        if (stored) {
          how = main->stored_variant()->repr != nullptr ? "merged when the sidecar was written, "
                                                        : "read from the sidecar, ";
          merged.emplace(std::move(*stored));
        } else if (on(util::Switch::TraceOpen)) {
          ltj::trace_line("  LTJ any-direction section not used: ", stored.error().text());
        }
      }
      if (!merged) {
        merged = ltj::TripleIndex::with_reversals(*main);
        if (merged) how = "merged from the main index, ";
      }
      if (merged && !main->delta().empty()) {
        merged = ltj::delta::refresh(*merged, graph_, switches());
        if (!merged) how = "";
      }
    }
    anydir_index_ = std::make_shared<const ltj::TripleIndex>(
        merged ? std::move(*merged) : ltj::TripleIndex::from_graph_with_labels(graph_, true, main->labels(),
                                                          ltj::BuildOptions{ltj::TripleIndex::compact_selected(switches())}));
    if (on(util::Switch::TraceOpen)) {
      ltj::trace_line("  LTJ any-direction index built: ",
                      ltj::whole_ms(ltj::nanos_since(start)) + " ms (" + how +
                          std::to_string(anydir_index_->tuple_count()) + " tuples)");
    }
  }
  return anydir_index_;
}

std::optional<bool> Runtime::ltj_stream(const PathPattern& p, const TripleIndexPtr& index, bool anydir,
                                        std::span<const std::pair<std::string, NodeId>> pins, RowSink sink) {
  if (!index || ltj::ltj_disabled(switches())) return std::nullopt;
  TripleIndexPtr any = anydir ? anydir_index() : nullptr;
  EngineElementTests tests(*this);
  std::optional<ltj::PlannedJoin> join = ltj::plan_join(graph_, p, {index.get(), any.get(), pins}, tests);
  if (!join) return std::nullopt;
  const ltj::Decomposition& d = join->decomposition;
  const std::vector<Slot> slots = ltj::result_slots(d, vars_);
  // The conditions' conjuncts are tested as early as what they read is bound: those over node
  // variables as soon as the search binds them (a binding that fails is left before the search
  // goes below it), those over one edge variable alone as each edge is met, the rest on the
  // finished rows. A conjunct's value depends on what it reads alone, and one that fails (or
  // cannot be evaluated) drops the row wherever it is tested, so the rows are the same, in the
  // same order.
  StagedConditions staged;
  if (!d.conditions.empty() && join->algorithm && !on(util::Switch::DisableLtjStreamTest)) {
    staged = stage_conditions(d);
  } else {
    staged.on_rows.assign(d.conditions.begin(), d.conditions.end());
  }
  ResultRow scratch;
  // A conjunct over one element that the property columns decide reads them instead of
  // evaluating the expression; what they leave undecided is evaluated. (Not for a name a list
  // comprehension around binds, whose property reads are of the comprehension's element.)
  const auto columns_decide = [&](const syntax::Expr& cond, const std::string& name, bool edge) {
    const std::optional<Slot> slot = vars_.find(name);
    return slot && !is_scoped(*slot) ? ColumnCondition::of(graph_, cond, name, edge) : std::nullopt;
  };
  ConjunctTests node_conds;
  std::vector<std::string_view> node_names;
  bool node_scoped = false;
  for (std::size_t k = 0; k < staged.node_vars.size(); ++k) {
    node_names.push_back(d.var_names[staged.node_vars[k]]);
    node_scoped = node_scoped || is_scoped(staged.node_slots[k]);
  }
  for (std::size_t i = 0; i < staged.on_nodes.size(); ++i) {
    const syntax::Expr& cond = *staged.on_nodes[i];
    const std::optional<std::uint8_t> v = staged.on_node_var[i];
    node_conds.add(cond, v            ? columns_decide(cond, d.var_names[*v], false)
                         : node_scoped ? std::nullopt
                                       : ColumnCondition::of_vars(graph_, cond, node_names));
  }
  std::vector<std::uint32_t> node_ids(staged.node_vars.size());
  // Conjuncts the columns leave open are evaluated in their compiled form, resolved once here,
  // rather than by name on every row.
  SlotExprs compiled(*this);
  const auto test_expr = [&](const syntax::Expr& cond, const Assignment& a) { return compiled.passes(cond, a); };
  const auto nodes_pass = [&](std::span<const std::uint32_t> values) {
    bool ids_read = false;
    const auto decide = [&](std::size_t i, ColumnCondition& c) {
      if (staged.on_node_var[i]) return c.decide(values[*staged.on_node_var[i]]);
      if (!ids_read) {
        for (std::size_t k = 0; k < staged.node_vars.size(); ++k) node_ids[k] = values[staged.node_vars[k]];
        ids_read = true;
      }
      return c.eval_ids(node_ids);
    };
    const auto bind = [&]() -> Assignment& {
      Assignment& a = scratch.assignment();
      for (std::size_t k = 0; k < staged.node_vars.size(); ++k) {
        a.set(staged.node_slots[k], Binding::node(values[staged.node_vars[k]]));
      }
      return a;
    };
    return node_conds.hold(decide, bind, test_expr);
  };
  const ltj::ValueTest node_test(nodes_pass);
  if (!staged.on_nodes.empty()) join->algorithm->set_value_test(staged.node_vars, &node_test);
  // One test per triple with conjuncts of its own; each binds the edge alone.
  std::vector<std::function<bool(EdgeId)>> edge_fns;
  std::vector<ltj::EdgeTest> edge_tests;
  edge_fns.reserve(staged.on_edges.size());
  edge_tests.reserve(staged.on_edges.size());
  std::vector<ConjunctTests> edge_conds;
  edge_conds.reserve(staged.on_edges.size());
  for (const StagedConditions::OnEdge& on_edge : staged.on_edges) {
    ConjunctTests& conds = edge_conds.emplace_back();
    const std::string& name = *d.edges[on_edge.triple].name;
    for (const syntax::Expr* cond : on_edge.conds) conds.add(*cond, columns_decide(*cond, name, true));
    edge_fns.emplace_back([&, &on_edge = on_edge, &conds = conds](EdgeId e) {
      return conds.hold([&](std::size_t, ColumnCondition& c) { return c.decide(e); },
                        [&]() -> Assignment& {
                          Assignment& a = scratch.assignment();
                          a.set(on_edge.slot, Binding::edge(e, graph_.is_directed(e)));
                          return a;
                        },
                        test_expr);
    });
    edge_tests.emplace_back(edge_fns.back());
    join->algorithm->set_edge_test(on_edge.triple, &edge_tests.back());
  }
  bool go_on = true;
  join->stream(budget_, [&](std::span<const std::uint32_t> values, std::span<const std::uint32_t> edges) {
    ResultRow row = ltj::result_row(graph_, d, slots, values, edges);
    for (const syntax::Expr* cond : staged.on_rows) {
      if (!compiled.passes(*cond, row.assignment())) return true;
    }
    go_on = sink(row);
    return go_on;
  });
  return go_on;
}

namespace {

// The edge variable of each triple, as the planner's staging rule takes them.
std::vector<std::optional<std::string>> edge_names_of(const ltj::Decomposition& d) {
  std::vector<std::optional<std::string>> out;
  out.reserve(d.edges.size());
  for (const ltj::EdgeRecord& e : d.edges) out.push_back(e.name);
  return out;
}

}  // namespace

Runtime::StagedConditions Runtime::stage_conditions(const ltj::Decomposition& d) {
  StagedConditions out;
  std::vector<const syntax::Expr*> conjuncts;
  for (const syntax::Expr* cond : d.conditions) planner::split_conjuncts(*cond, conjuncts);
  const std::vector<std::optional<std::string>> edge_names = edge_names_of(d);
  for (const syntax::Expr* c : conjuncts) {
    const planner::ConjunctStage st = planner::stage_conjunct(*c, d.var_names, edge_names);
    switch (st.at) {
      case planner::ConjunctStage::At::Nodes:
        out.on_nodes.push_back(c);
        out.on_node_var.push_back(st.nodes.size() == 1 ? std::optional<std::uint8_t>(st.nodes.front()) : std::nullopt);
        for (const std::size_t v : st.nodes) {
          if (std::find(out.node_vars.begin(), out.node_vars.end(), v) != out.node_vars.end()) continue;
          out.node_vars.push_back(static_cast<ltj::VarId>(v));
          out.node_slots.push_back(vars_.intern(d.var_names[v]));
        }
        break;
      case planner::ConjunctStage::At::Edge: {
        auto it = std::find_if(out.on_edges.begin(), out.on_edges.end(),
                               [&](const StagedConditions::OnEdge& x) { return x.triple == st.edge; });
        if (it == out.on_edges.end()) {
          out.on_edges.push_back({st.edge, vars_.intern(*d.edges[st.edge].name), {}});
          it = out.on_edges.end() - 1;
        }
        it->conds.push_back(c);
        break;
      }
      case planner::ConjunctStage::At::Rows: out.on_rows.push_back(c); break;
    }
  }
  return out;
}

bool Runtime::condition_node_vars(const ltj::Decomposition& d, std::vector<ltj::VarId>& vars,
                                  std::vector<Slot>& slots) {
  const std::vector<std::optional<std::string>> edge_names = edge_names_of(d);
  for (const syntax::Expr* cond : d.conditions) {
    const planner::ConjunctStage st = planner::stage_conjunct(*cond, d.var_names, edge_names);
    if (st.at != planner::ConjunctStage::At::Nodes) return false;
    for (const std::size_t v : st.nodes) {
      if (std::find(vars.begin(), vars.end(), v) != vars.end()) continue;
      vars.push_back(static_cast<ltj::VarId>(v));
      slots.push_back(vars_.intern(d.var_names[v]));
    }
  }
  return true;
}

std::optional<bool> Runtime::try_ltj_stream(const PathPattern& p, RowSink sink) {
  if (streams_by_expansion_ || !planner::triejoin_accepts(p, switches(), pruning_.active())) return std::nullopt;
  return ltj_stream(p, triple_index(), pattern_has_any_direction(p), {}, sink);
}

std::optional<IntermediateResult> Runtime::ltj_rows(const PathPattern& p, const TripleIndexPtr& index, bool anydir,
                                                    std::uint64_t limit,
                                                    std::span<const std::pair<std::string, NodeId>> pins) {
  IntermediateResult rows;
  const std::optional<bool> answered = ltj_stream(p, index, anydir, pins, [&](ResultRow& r) {
    rows.push_back(r);
    return limit == 0 || rows.size() < limit;
  });
  if (!answered) return std::nullopt;
  return rows;
}

std::optional<IntermediateResult> Runtime::try_ltj_inner(const PathPattern& p, std::uint64_t limit) {
  if (pattern_has_any_direction(p)) return std::nullopt;
  return ltj_rows(p, triple_index(), false, limit, {});
}

std::optional<IntermediateResult> Runtime::try_ltj_mixed(const PathPattern& p, std::uint64_t limit) {
  if (ltj::anydir_ltj_disabled(switches())) return std::nullopt;
  return ltj_rows(p, triple_index(), true, limit, {});
}

std::optional<std::uint64_t> Runtime::try_ltj_count(const PathPattern& p, bool tested) {
  const bool anydir = pattern_has_any_direction(p);
  if (p.has_residual_filter()) {
    if (tested) {
      if (std::optional<std::uint64_t> n = try_ltj_count_tested(p)) return n;
    }
    std::uint64_t n = 0;
    const std::optional<bool> answered = ltj_stream(p, triple_index(), anydir, {}, [&](ResultRow&) {
      ++n;
      return true;
    });
    if (!answered) return std::nullopt;
    return n;
  }
  const TripleIndexPtr index = triple_index();
  if (!index) return std::nullopt;
  TripleIndexPtr any = anydir ? anydir_index() : nullptr;
  EngineElementTests tests(*this);
  std::optional<ltj::PlannedJoin> join = ltj::plan_join(graph_, p, {index.get(), any.get(), {}}, tests);
  if (!join) return std::nullopt;
  return join->run(0, budget_, true).count;
}

std::optional<std::uint64_t> Runtime::try_ltj_count_tested(const PathPattern& p) {
  const bool anydir = pattern_has_any_direction(p);
  const TripleIndexPtr index = triple_index();
  if (!index) return std::nullopt;
  TripleIndexPtr any = anydir ? anydir_index() : nullptr;
  EngineElementTests tests(*this);
  ltj::JoinRequest request{index.get(), any.get(), {}};
  std::optional<ltj::PreparedJoin> prep = ltj::prepare_join(graph_, p, request, {});
  if (!prep) return std::nullopt;
  const ltj::Decomposition& d = prep->decomposition;
  // The test sees the node variables a condition reads (subquery bodies included); a read
  // edge variable is not among its values. A name the pattern does not bind is unbound in
  // the rows of either road alike.
  std::vector<ltj::VarId> vars;
  std::vector<Slot> slots;
  if (!condition_node_vars(d, vars, slots)) return std::nullopt;
  std::optional<ltj::LtjAlgorithm> search;
  ltj::VarId ranked = 0;
  std::optional<ltj::VarId> anchor;
  request.eager = vars;
  const ltj::OpenResult opened = ltj::open_join(graph_, d, prep->folds, request, {}, tests, search, ranked, anchor);
  if (opened == ltj::OpenResult::Declined) return std::nullopt;
  if (opened == ltj::OpenResult::NoRows) return 0;
  ResultRow row;
  // Over two node variables, the conjuncts that node ids answer are tested first, from the
  // edges of whichever of the two stayed bound since the last test (marked once per node).
  std::optional<NodePairTest> pair_tests[2];
  std::optional<NodeId> marked_at[2];
  std::uint32_t last[2] = {0, 0};
  std::span<const syntax::Expr* const> rest = d.conditions;
  if (vars.size() == 2) {
    const std::size_t width = node_id_width();
    for (int k = 0; k < 2; ++k) {
      pair_tests[k].emplace(*this, d.conditions, d.var_names[vars[k]], d.var_names[vars[1 - k]], width);
    }
    rest = pair_tests[0]->rest();
  }
  // The rest that the property columns decide over the tested variables (a.age < 20 OR b.age <
  // 20) is read from them; what they leave open is evaluated.
  std::vector<std::string_view> names;
  bool scoped = false;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    names.push_back(d.var_names[vars[i]]);
    scoped = scoped || is_scoped(slots[i]);
  }
  ConjunctTests rest_conds;
  for (const syntax::Expr* cond : rest) {
    rest_conds.add(*cond, scoped ? std::nullopt : ColumnCondition::of_vars(graph_, *cond, names));
  }
  std::vector<std::uint32_t> ids(vars.size());
  SlotExprs compiled(*this);
  const auto passes_all = [&](std::span<const std::uint32_t> values) {
    if (pair_tests[0]) {
      const std::uint32_t at[2] = {values[vars[0]], values[vars[1]]};
      const int k = at[0] != last[0] && at[1] == last[1] ? 1 : 0;
      last[0] = at[0];
      last[1] = at[1];
      if (marked_at[k] != at[k]) {
        pair_tests[k]->bind_x(at[k]);
        marked_at[k] = at[k];
      }
      if (!pair_tests[k]->holds(at[1 - k])) return false;
    }
    for (std::size_t i = 0; i < vars.size(); ++i) ids[i] = values[vars[i]];
    return rest_conds.hold([&](std::size_t, ColumnCondition& c) { return c.eval_ids(ids); },
                           [&]() -> Assignment& {
                             Assignment& a = row.assignment();
                             for (std::size_t i = 0; i < vars.size(); ++i) a.set(slots[i], Binding::node(ids[i]));
                             return a;
                           },
                           [&](const syntax::Expr& cond, const Assignment& a) { return compiled.passes(cond, a); });
  };
  const ltj::ValueTest test(passes_all);
  search->set_value_test(vars, &test);
  return ltj::count_opened(*search, d, prep->folds, budget_);
}

std::optional<IntermediateResult> Runtime::pinned_run(const PathPattern& pattern, const TripleIndexPtr& index,
                                                      const std::string& var, NodeId node) {
  const std::pair<std::string, NodeId> pin{var, node};
  return pinned_run_multi(pattern, index, std::span(&pin, 1), 0);
}

std::optional<IntermediateResult> Runtime::pinned_run_cached(std::shared_ptr<PinnedJoinCache>& cache,
                                                             const PathPattern& pattern,
                                                             std::span<const std::pair<std::string, NodeId>> pins,
                                                             std::uint64_t limit) {
  auto same_names = [&](const PinnedJoinCache& c) {
    if (c.names.size() != pins.size()) return false;
    for (std::size_t i = 0; i < pins.size(); ++i) {
      if (c.names[i] != pins[i].first) return false;
    }
    return true;
  };
  // A join prepared over an index that a change of the graph has since replaced is prepared
  // again over the new one.
  const TripleIndexPtr index = triple_index();
  if (!cache || !same_names(*cache) || cache->index != index) {
    cache = std::make_shared<PinnedJoinCache>();
    PinnedJoinCache& c = *cache;
    for (const auto& pin : pins) c.names.push_back(pin.first);
    // The WHERE filters around the pattern are applied to its rows, as pinned_run_multi does;
    // unions and any-direction edges keep that road.
    const PathPattern* inner = &pattern;
    while (const auto* f = inner->get_if<PathPattern::Filter>()) {
      c.conds.push_back(&f->cond);
      inner = f->pattern.get();
    }
    c.index = index;
    c.declined = inner->kind() == PatternKind::Union || pattern_has_any_direction(*inner) || !c.index ||
                 ltj::ltj_disabled(switches());
    if (!c.declined) {
      c.prep = ltj::prepare_join(graph_, *inner, {c.index.get(), nullptr, {}}, c.names);
      c.declined = !c.prep;
    }
    if (!c.declined) c.slots = ltj::result_slots(c.prep->decomposition, vars_);
  }
  PinnedJoinCache& c = *cache;
  if (c.declined) return pinned_run_multi(pattern, c.index ? c.index : triple_index(), pins, limit);
  c.nodes.clear();
  for (const auto& pin : pins) c.nodes.push_back(pin.second);
  if (!c.tests) c.tests.emplace(*this);
  ltj::VarId ranked = 0;
  std::optional<ltj::VarId> anchor;
  const ltj::Decomposition& d = c.prep->decomposition;
  const ltj::OpenResult opened =
      ltj::open_join(graph_, d, c.prep->folds, {c.index.get(), nullptr, {}}, c.nodes, *c.tests, c.search, ranked, anchor);
  if (opened == ltj::OpenResult::Declined) return std::nullopt;
  IntermediateResult rows;
  if (opened == ltj::OpenResult::NoRows) return rows;
  ltj::stream_opened(*c.search, d, c.prep->folds, budget_,
                     [&](std::span<const std::uint32_t> values, std::span<const std::uint32_t> edges) {
                       ResultRow row = ltj::result_row(graph_, d, c.slots, values, edges);
                       for (const syntax::Expr* cond : d.conditions) {
                         if (!passes(*cond, row.assignment())) return true;
                       }
                       for (const syntax::Expr* cond : c.conds) {
                         if (!passes(*cond, row.assignment())) return true;
                       }
                       rows.push_back(std::move(row));
                       return limit == 0 || rows.size() < limit;
                     });
  return rows;
}

std::optional<IntermediateResult> Runtime::pinned_run_multi(const PathPattern& pattern, const TripleIndexPtr& index,
                                                            std::span<const std::pair<std::string, NodeId>> pins,
                                                            std::uint64_t limit) {
  switch (pattern.kind()) {
    case PatternKind::Union: {
      const auto& u = *pattern.get_if<PathPattern::Union>();
      std::optional<IntermediateResult> left = pinned_run_multi(*u.left, index, pins, limit);
      if (!left) return std::nullopt;
      std::optional<IntermediateResult> right = pinned_run_multi(*u.right, index, pins, limit);
      if (!right) return std::nullopt;
      return union_results(std::move(*left), std::move(*right));
    }
    case PatternKind::Filter: {
      const auto& f = *pattern.get_if<PathPattern::Filter>();
      // A limit cannot be applied below a filter.
      std::optional<IntermediateResult> rows = pinned_run_multi(*f.pattern, index, pins, 0);
      if (!rows) return std::nullopt;
      IntermediateResult kept;
      SlotExprs compiled(*this);
      for (ResultRow& r : *rows) {
        if (compiled.passes(f.cond, r.assignment())) kept.push_back(std::move(r));
      }
      return kept;
    }
    default:
      if (pattern_has_any_direction(pattern)) return std::nullopt;
      return ltj_rows(pattern, index, false, limit, pins);
  }
}

}  // namespace torvel::runtime
