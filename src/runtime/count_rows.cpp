// CountRows: the number of rows of a pattern found without listing them, by the roads the
// count plan (planner/count_plan.h) lists for it in order: counts carried per node along a
// chain, a chain that comes back to a node, WHERE conditions tested once per node or pair, the
// difference of two counts for `a <> b`, a lone node pattern tested without rows, the spine of
// concatenations counted per left row. Also the adjacency walks per first node that the
// aggregates over one edge share with these counts.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "planner/count_plan.h"
#include "planner/shape.h"
#include "runtime/slot_expr.h"
#include "runtime/column_condition.h"
#include "runtime/edge_fold.h"
#include "runtime/engine.h"
#include "runtime/node_where.h"
#include "runtime/exists.h"
#include "store/stored_columns.h"
#include "util/error.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::BinOp;
using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;

using planner::edge_tested_alone;
using planner::label_with_tests;
using planner::one_edge;
using planner::labels_alone;
using planner::only_label;
using planner::OneEdge;
using planner::tested_alone;

namespace {

void mark(std::vector<bool>& bits, const std::optional<std::vector<std::uint32_t>>& ids) {
  if (!ids || ids->empty()) return;
  // Sized once: growing per id cost more than the marking.
  const std::uint32_t top = *std::max_element(ids->begin(), ids->end());
  if (top >= bits.size()) bits.resize(std::size_t{top} + 1);
  for (std::uint32_t id : *ids) bits[id] = true;
}

// The stored bitmap of a node label's members, or, while pending changes relabel nodes, the
// label's members marked in `scratch`.
const std::vector<bool>* node_label_bits(const store::LazyGraphStore& g, std::string_view label,
                                         std::vector<bool>& scratch) {
  if (const std::vector<bool>* stored = g.stored_label_bits(false, label, true)) return stored;
  mark(scratch, g.nodes_with_label(label));
  return &scratch;
}

// Whether every stored node carries `label` (the stored list is offered only while no pending
// change adds, deletes or relabels nodes): testing it then decides nothing.
bool every_node_carries(const store::LazyGraphStore& g, std::string_view label) {
  const std::optional<std::span<const NodeId>> all = g.stored_nodes_with_label(label);
  return all && all->size() == g.node_count();
}

// The label test of an edge pattern that asks for one label only, as a bitmap over edge ids:
// the store's, or one marked here while pending changes relabel edges. Null for any other
// edge pattern (filter_edge answers).
// Whether a label expression names only labels (under AND, OR and NOT) whose stored edge
// bitmaps are offered: no pending change relabels their edges.
bool stored_labels_only(const store::LazyGraphStore& g, const typing::LabelType& t) {
  using Kind = typing::LabelType::Kind;
  if (t.is(Kind::Label)) return g.stored_label_bits(true, t.name(), true) != nullptr;
  if (t.is(Kind::And) || t.is(Kind::Or)) return stored_labels_only(g, t.left()) && stored_labels_only(g, t.right());
  if (t.is(Kind::Neg)) return stored_labels_only(g, t.inner());
  return false;
}

EdgeMembers edge_members(const store::LazyGraphStore& g, const PathPattern& edge) {
  // A label alone is tested through the label's list, not by reading each element's record.
  EdgeMembers m;
  std::optional<std::string_view> label = only_label(edge.element_descriptor());
  if (!label) return m;
  // The store's bitmap marks the label's edges of both kinds: the adjacency of each step holds
  // only edges of the kind it walks.
  m.stored = g.stored_label_bits(true, *label, true);
  if (m.stored != nullptr) return m;
  m.marked.emplace();
  if (edge.kind() != PatternKind::EdgeUndirected) mark(*m.marked, g.directed_edges_with_label(*label));
  if (edge.kind() == PatternKind::EdgeUndirected || edge.kind() == PatternKind::EdgeAnyDirection) {
    mark(*m.marked, g.undirected_edges_with_label(*label));
  }
  return m;
}


// Whether two descriptors test elements alike, whatever their variables.
bool same_element_test(const syntax::Descriptor* a, const syntax::Descriptor* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->dtype == b->dtype && a->value_preds == b->value_preds && a->value_filters == b->value_filters;
}

bool unconstrained_node(const syntax::Descriptor* d) {
  return d == nullptr || (d->dtype.is_any() && d->value_preds.empty());
}

// A node pattern that every node passes, with nothing tested at all.
bool untested_node(const syntax::Descriptor* d) { return unconstrained_node(d) && tested_alone(d); }

}  // namespace

namespace {

// Marks the gathered passing edges in m's bitmap, each counted once.
void mark_edges(std::span<const EdgeId> passed, EdgeMembers& m) {
  std::vector<bool>& bits = *m.marked;
  for (const EdgeId e : passed) {
    if (e >= bits.size()) bits.resize(std::size_t{e} + 1);
    if (!bits[e]) {
      bits[e] = true;
      ++m.marked_count;
    }
  }
}

}  // namespace

std::optional<store::LazyGraphStore::AdjacencyTable> Runtime::table_for_test(store::LazyGraphStore::Direction dir,
                                                                              const syntax::Descriptor*& d,
                                                                              const std::vector<bool>*& test) {
  std::optional<store::LazyGraphStore::AdjacencyTable> table = graph_.adjacency_table(dir);
  if (!table || test == nullptr || on(util::Switch::DisableLabelTable)) return table;
  const std::optional<std::string_view> label = only_label(d);
  // Only the store's bitmap itself stands for the label's table: a bitmap marked by tests
  // beside the label holds fewer edges.
  if (!label || test != graph_.stored_label_bits(true, *label, false)) return table;
  if (std::optional<store::LazyGraphStore::AdjacencyTable> own = graph_.label_adjacency_table(dir, *label, false)) {
    test = nullptr;
    d = nullptr;
    return own;
  }
  return table;
}

EdgeMembers Runtime::edge_test_members(const PathPattern& edge) {
  const syntax::Descriptor* d = edge.element_descriptor();
  // A label expression alone is a bitmap made once, not a test of every edge met.
  if (labels_alone(d) && (d->dtype.label.is(typing::LabelType::Kind::And) ||
                           d->dtype.label.is(typing::LabelType::Kind::Or) ||
                           d->dtype.label.is(typing::LabelType::Kind::Neg))) {
    // One that every edge passes (K|L over a graph of the two labels) tests nothing.
    EdgeMembers m;
    if (!label_expr_on_all(true, d->dtype.label)) m.stored = label_expr_bits(true, d->dtype.label);
    return m;
  }
  if (!label_with_tests(d)) return edge_members(graph_, edge);
  // Each of the label's edges is tested once, however many times the walk meets it.
  const std::string_view label = d->dtype.label.name();
  EdgeMembers m;
  m.marked.emplace();
  std::vector<bool>& bits = *m.marked;
  const std::optional<ColumnTests> columns =
      ColumnTests::of(graph_, *d, true, value_type(Value(std::int64_t{0})), value_type(Value(0.0)),
                                 value_type(Value(std::string())));
  // Edge ids lie below the end of the overlay's: the bitmap is sized once, not by a pass over
  // the label's edges for their greatest id.
  bits.resize(static_cast<std::size_t>(graph_.overlay().borrow()->edge_id_end()));
  auto take = [&](std::span<const EdgeId> ids) {
    if (ids.empty()) return;
    // The edges that pass are gathered first and marked a block at a time: a branch on each
    // edge's answer would be guessed wrong as often as the answers differ.
    std::array<EdgeId, 1024> passed;
    std::size_t kept = 0;
    const auto flush = [&] {
      mark_edges(std::span<const EdgeId>(passed.data(), kept), m);
      kept = 0;
    };
    const auto mark = [&](EdgeId e, bool passes) {
      passed[kept] = e;
      kept += passes;
      if (kept == passed.size()) flush();
    };
    const auto open = [&](EdgeId e) { return (e >= bits.size() || !bits[e]) && filter_element(true, e, *d, true); };
    const auto step = [&](std::size_t i) { budget_.poll_step(i); };
    if (columns) {
      columns->each(ids, open, step, mark);
    } else {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        step(i);
        mark(ids[i], open(ids[i]));
      }
    }
    flush();
  };
  std::vector<EdgeId> scratch;
  if (edge.kind() != PatternKind::EdgeUndirected) take(directed_label_edges(label, scratch));
  if (edge.kind() == PatternKind::EdgeUndirected || edge.kind() == PatternKind::EdgeAnyDirection) {
    if (const std::optional<std::vector<EdgeId>> ids = graph_.undirected_edges_with_label(label)) take(*ids);
  }
  return m;
}

std::optional<EdgeMembers> Runtime::edge_members_where(const PathPattern& edge, std::span<ColumnCondition> where) {
  const syntax::Descriptor* d = edge.element_descriptor();
  if (d == nullptr || !d->dtype.label.is(typing::LabelType::Kind::Label)) return std::nullopt;
  // The label's own edges are the ones taken below: only tests beside the label narrow them.
  const EdgeMembers base = label_with_tests(d) ? edge_test_members(edge) : EdgeMembers{};
  const std::vector<bool>* tested = base.get();
  const std::string_view label = d->dtype.label.name();
  EdgeMembers m;
  m.marked.emplace();
  std::vector<bool>& bits = *m.marked;
  // An edge the columns leave open sends the count back to the rows, whose conditions meet
  // only the edges of some row, in the rows' order.
  bool open = false;
  // A block's answers are read from the columns condition by condition, then combined per edge.
  constexpr std::size_t kBlock = 4096;
  using Truth = ColumnCondition::Truth;
  std::vector<Truth> truths(kBlock * where.size());
  // As edge_test_members: the bitmap sized once, the passing edges gathered before they are
  // marked.
  bits.resize(static_cast<std::size_t>(graph_.overlay().borrow()->edge_id_end()));
  std::vector<EdgeId> passed(kBlock);
  // The edges of `block` that pass, into `passed`: their number.
  const auto keep_passing = [&](std::span<const EdgeId> block) -> std::size_t {
    if (where.size() == 1 && tested == nullptr) {
      // One condition over the label's own edges: its answers are the passing edges.
      const std::optional<std::size_t> kept = where.front().keep_true(block, passed);
      open = !kept;
      return kept.value_or(0);
    }
    const std::size_t n = block.size();
    for (std::size_t k = 0; k < where.size(); ++k) {
      where[k].truths_scanned(block, std::span<Truth>(truths).subspan(k * n, n));
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const EdgeId e = block[i];
      bool passes = tested == nullptr || (e < tested->size() && (*tested)[e]);
      // A condition after one that failed is not asked: it leaves nothing open.
      for (std::size_t k = 0; k < where.size(); ++k) {
        const Truth t = truths[k * n + i];
        open = open || (passes && t == Truth::Undecided);
        passes = passes && t == Truth::True;
      }
      passed[kept] = e;
      kept += passes;
    }
    return kept;
  };
  auto take = [&](std::span<const EdgeId> ids) {
    for (std::size_t from = 0; from < ids.size() && !open; from += kBlock) {
      budget_.poll();
      const std::size_t kept = keep_passing(ids.subspan(from, std::min(kBlock, ids.size() - from)));
      mark_edges(std::span<const EdgeId>(passed.data(), kept), m);
    }
  };
  std::vector<EdgeId> scratch;
  if (edge.kind() != PatternKind::EdgeUndirected) take(directed_label_edges(label, scratch));
  if (edge.kind() == PatternKind::EdgeUndirected || edge.kind() == PatternKind::EdgeAnyDirection) {
    if (const std::optional<std::vector<EdgeId>> ids = graph_.undirected_edges_with_label(label)) take(*ids);
  }
  if (open) return std::nullopt;
  return m;
}

std::span<const EdgeId> Runtime::directed_label_edges(std::string_view label, std::vector<EdgeId>& scratch) {
  const bool stored_only = [&] {
    if (!graph_.undirected_csr().edges.empty()) return false;
    const auto o = graph_.overlay().borrow();
    return o->added_edges().empty() && o->deleted_edges().empty() && o->edge_label_mods().empty();
  }();
  if (stored_only) {
    const auto found = graph_.edge_label_index().find(label);
    return found == graph_.edge_label_index().end() ? std::span<const EdgeId>() : std::span<const EdgeId>(found->second);
  }
  std::optional<std::vector<EdgeId>> ids = graph_.directed_edges_with_label(label);
  scratch = ids ? std::move(*ids) : std::vector<EdgeId>();
  return scratch;
}

const std::vector<bool>* Runtime::node_test_bits(const syntax::Descriptor* d, std::vector<bool>& scratch) {
  if (untested_node(d)) return nullptr;
  if (std::optional<std::string_view> label = only_label(d)) {
    return every_node_carries(graph_, *label) ? nullptr : node_label_bits(graph_, *label, scratch);
  }
  // Each candidate is tested once, however many edges reach it; a node past the bitmap's end
  // was no candidate and does not pass.
  const Candidates candidates = candidate_nodes(d);
  const bool implied = implied_by(candidates, d);
  scratch.clear();
  if (!candidates.ids.empty()) scratch.resize(std::size_t{*std::max_element(candidates.ids.begin(), candidates.ids.end())} + 1);
  // As start_counts: where the candidates carry the label, the comparisons with constants are
  // read from the property columns straight through, not looked up node by node.
  if (implied && graph_fixed_ && !d->value_preds.empty() && !on(util::Switch::DisablePropColumns)) {
    if (const std::optional<ColumnTests> columns =
            ColumnTests::of(graph_, *d, false, value_type(Value(std::int64_t{0})), value_type(Value(0.0)),
                            value_type(Value(std::string())))) {
      columns->each(
          candidates.ids, [&](NodeId n) { return filter_element(false, n, *d, implied); },
          [&](std::size_t i) { budget_.poll_step(i); },
          // Written whether it passes or not: a branch on the answers would mispredict as
          // often as they differ, and every candidate's bit starts false.
          [&](NodeId n, bool passes) { scratch[n] = passes; });
      return &scratch;
    }
  }
  for (NodeId n : candidates.ids) {
    budget_.poll();
    if (filter_element(false, n, *d, implied)) scratch[n] = true;
  }
  return &scratch;
}

namespace {

// Two edge patterns that admit the same edges either way round.
bool mirrored_edges(const PathPattern& a, const PathPattern& b) {
  return a.kind() == b.kind() && (a.kind() == PatternKind::EdgeAnyDirection || a.kind() == PatternKind::EdgeUndirected) &&
         same_element_test(a.element_descriptor(), b.element_descriptor());
}

}  // namespace

std::span<const Runtime::Step> Runtime::steps_of(PatternKind k, bool backwards) {
  // An any-direction edge takes the same steps both ways: the edges it admits between two
  // nodes are the same seen from either (a loop once).
  static constexpr Step kForward[] = {Step::Forward};
  static constexpr Step kBackward[] = {Step::Backward};
  static constexpr Step kUndirected[] = {Step::Undirected};
  static constexpr Step kAny[] = {Step::Forward, Step::BackwardNoLoops, Step::Undirected};
  switch (k) {
    case PatternKind::EdgeRight: return backwards ? kBackward : kForward;
    case PatternKind::EdgeLeft: return backwards ? kForward : kBackward;
    case PatternKind::EdgeUndirected: return kUndirected;
    default: return kAny;
  }
}

std::size_t Runtime::node_id_width() const {
  // One past the highest live id, found from the top down: listing every live node to take
  // their highest cost a pass over a node-sized list per count.
  const auto o = graph_.overlay().borrow();
  const store::IdSet& deleted = o->deleted_nodes();
  std::uint64_t end = o->node_id_end();
  while (end != 0 && deleted.contains(static_cast<NodeId>(end - 1))) --end;
  return static_cast<std::size_t>(end);
}

std::vector<std::uint64_t> Runtime::start_counts(const syntax::Descriptor* d, std::size_t width) {
  std::vector<std::uint64_t> cur(width, 0);
  mark_passing(d, std::span<std::uint64_t>(cur));
  return cur;
}

std::vector<std::uint8_t> Runtime::start_marks(const syntax::Descriptor* d, std::size_t width) {
  std::vector<std::uint8_t> cur(width, 0);
  mark_passing(d, std::span<std::uint8_t>(cur));
  return cur;
}

template <typename T>
void Runtime::mark_passing(const syntax::Descriptor* d, std::span<T> cur) {
  // A pattern that tests a label alone: the label's stored list read in place, every node of it
  // passing, with no test asked per node.
  if (const std::optional<std::string_view> label = only_label(d)) {
    if (const std::optional<std::span<const NodeId>> stored = graph_.stored_nodes_with_label(*label)) {
      for (const NodeId n : *stored) {
        if (n < cur.size()) cur[n] = 1;
      }
      return;
    }
  }
  const Candidates candidates = candidate_nodes(d);
  const bool implied = implied_by(candidates, d);
  // Where the candidates carry the label, the comparisons with constants are all that is left:
  // read from the property columns made once here, not through a look-up per node, each node
  // once (no table of answers to make).
  std::optional<ColumnTests> columns;
  if (d != nullptr && implied && graph_fixed_ && !d->value_preds.empty() && !on(util::Switch::DisablePropColumns)) {
    columns = ColumnTests::of(graph_, *d, false, value_type(Value(std::int64_t{0})), value_type(Value(0.0)),
                                 value_type(Value(std::string())));
  }
  if (columns) {
    columns->each(
        candidates.ids, [&](NodeId n) { return filter_element(false, n, *d, implied); },
        [&](std::size_t i) { budget_.poll_step(i); }, [&](NodeId n, bool passes) { cur[n] = passes; });
    return;
  }
  for (NodeId n : candidates.ids) {
    budget_.poll();
    if (d == nullptr || filter_element(false, n, *d, implied)) cur[n] = 1;
  }
}

std::vector<std::uint64_t> Runtime::middle_passes(const PathPattern& node, std::size_t width) {
  std::vector<std::uint64_t> passes;
  if (!unconstrained_node(node.element_descriptor())) {
    passes.assign(width, 1);
    keep_passing(passes, node.element_descriptor());
  }
  return passes;
}

void Runtime::keep_passing(std::vector<std::uint64_t>& counts, const syntax::Descriptor* d) {
  if (unconstrained_node(d)) return;
  if (std::optional<std::string_view> label = only_label(d)) {
    if (every_node_carries(graph_, *label)) return;
    std::vector<bool> marked;
    const std::vector<bool>* keep = node_label_bits(graph_, *label, marked);
    for (NodeId n = 0; n < counts.size(); ++n) {
      if (n >= keep->size() || !(*keep)[n]) counts[n] = 0;
    }
    return;
  }
  for (NodeId n = 0; n < counts.size(); ++n) {
    budget_.poll();
    if (counts[n] != 0 && !filter_node(n, d)) counts[n] = 0;
  }
}

void Runtime::carry_counts(std::span<const PathPattern* const> elems, std::size_t from, std::size_t to,
                           std::vector<std::uint64_t>& counts, std::span<const EdgeMembers* const> given) {
  std::vector<std::uint64_t> next(counts.size(), 0);
  const bool backwards = to < from;
  for (std::size_t at = from; at != to; at = backwards ? at - 2 : at + 2) {
    const std::size_t edge_at = backwards ? at - 1 : at + 1;
    const PathPattern& edge = *elems[edge_at];
    EdgeMembers own;
    const EdgeMembers& members =
        edge_at < given.size() && given[edge_at] != nullptr ? *given[edge_at] : (own = edge_test_members(edge));
    std::fill(next.begin(), next.end(), 0);
    for (Step s : steps_of(edge.kind(), backwards)) {
      spread_counts(counts, s, edge.element_descriptor(), members.get(), next);
    }
    keep_passing(next, elems[backwards ? at - 2 : at + 2]->element_descriptor());
    counts.swap(next);
  }
}

std::optional<std::uint64_t> Runtime::count_chain(const PathPattern& p) {
  std::vector<const PathPattern*> elems;
  if (!strict_chain(p, elems)) return std::nullopt;
  if (std::optional<std::uint64_t> n = count_one_edge_in_place(elems)) return n;
  return count_on_from(elems, 0, start_counts(elems[0]->element_descriptor(), node_id_width()));
}

std::uint64_t Runtime::count_on_from(std::span<const PathPattern* const> elems, std::size_t at,
                                     std::vector<std::uint64_t> cur, std::span<const EdgeMembers* const> given,
                                     bool backwards) {
  // Made at the first step that spreads (a count of one edge sums alone, without it).
  std::vector<std::uint64_t> next;
  for (std::size_t k = 0; k < (backwards ? at : elems.size() - 1 - at) / 2; ++k) {
    const std::size_t i = backwards ? at - 1 - 2 * k : at + 1 + 2 * k;
    const PathPattern& edge = *elems[i];
    const syntax::Descriptor* d = edge.element_descriptor();
    EdgeMembers own;
    const EdgeMembers& members = i < given.size() && given[i] != nullptr ? *given[i] : (own = edge_test_members(edge));
    const std::vector<bool>* test = members.get();
    const syntax::Descriptor* nd = elems[backwards ? i - 1 : i + 1]->element_descriptor();
    const bool final = backwards ? i == 1 : i + 2 == elems.size();
    if (final && (nd == nullptr || only_label(nd))) {
      // The last step sums the counts of the edges whose far end passes, instead of spreading
      // them over a count per node (a write per edge to a node-sized array) and filtering that.
      std::vector<bool> marked;
      const std::vector<bool>* ends = nd != nullptr && !every_node_carries(graph_, *only_label(nd))
                                          ? node_label_bits(graph_, *only_label(nd), marked)
                                          : nullptr;
      std::uint64_t total = 0;
      for (Step s : steps_of(edge.kind(), backwards)) total += sum_counts(cur, s, d, test, ends);
      return total;
    }
    next.assign(cur.size(), 0);
    for (Step s : steps_of(edge.kind(), backwards)) spread_counts(cur, s, d, test, next);
    keep_passing(next, nd);
    cur.swap(next);
  }
  std::uint64_t total = 0;
  for (std::uint64_t k : cur) total += k;
  return total;
}

std::optional<std::vector<std::uint64_t>> Runtime::rows_per_node(const PathPattern& p, std::string_view var) {
  // A comma join of parts that share `var` and nothing else: per node, the product of the
  // parts' rows.
  if (const auto* join = p.get_if<PathPattern::Join>()) {
    const syntax::VarSet left = pattern_binders(*join->left);
    const syntax::VarSet right = pattern_binders(*join->right);
    if (!left.contains(var) || !right.contains(var)) return std::nullopt;
    for (const std::string& name : left) {
      if (name != var && right.contains(name)) return std::nullopt;
    }
    std::optional<std::vector<std::uint64_t>> rows = rows_per_node(*join->left, var);
    if (!rows) return std::nullopt;
    std::optional<std::vector<std::uint64_t>> more = rows_per_node(*join->right, var);
    if (!more) return std::nullopt;
    for (std::size_t n = 0; n < rows->size(); ++n) (*rows)[n] *= (*more)[n];
    return rows;
  }
  if (p.kind() == PatternKind::Node) {
    const syntax::Descriptor* d = p.element_descriptor();
    if (d == nullptr || d->var != var) return std::nullopt;
    return start_counts(d, node_id_width());
  }
  std::vector<const PathPattern*> elems;
  if (!strict_chain(p, elems)) return std::nullopt;
  std::optional<std::size_t> at;
  util::FlatHashSet<std::string_view> names;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const syntax::Descriptor* d = elems[i]->element_descriptor();
    if (d == nullptr || !d->var) continue;
    if (!names.insert(*d->var).second) return std::nullopt;
    if (*d->var == var) at = i;
  }
  if (!at || *at % 2 != 0) return std::nullopt;
  const std::size_t width = node_id_width();
  std::vector<std::uint64_t> before = start_counts(elems.front()->element_descriptor(), width);
  carry_counts(elems, 0, *at, before);
  std::vector<std::uint64_t> after = start_counts(elems.back()->element_descriptor(), width);
  carry_counts(elems, elems.size() - 1, *at, after);
  for (std::size_t n = 0; n < width; ++n) before[n] *= after[n];
  return before;
}

std::uint64_t Runtime::count_closed_chain(const PathPattern& p, planner::ChainSpan at) {
  std::vector<const PathPattern*> elems;
  strict_chain(p, elems);
  const auto [first, second] = at;
  // Each row is a walk to some node x, a closed walk from x back to x, and a walk on from x:
  // per x, the product of the three numbers of walks.
  const std::size_t width = node_id_width();
  std::vector<std::uint64_t> before = start_counts(elems.front()->element_descriptor(), width);
  carry_counts(elems, 0, first, before);
  std::vector<std::uint64_t> after = start_counts(elems.back()->element_descriptor(), width);
  carry_counts(elems, elems.size() - 1, second, after);
  const PathPattern& out = *elems[first + 1];
  const EdgeMembers out_members = edge_test_members(out);
  std::uint64_t total = 0;
  if (second - first == 2) {
    for (NodeId x = 0; x < width; ++x) {
      budget_.poll_step(x);
      if (before[x] == 0 || after[x] == 0) continue;
      std::uint64_t loops = 0;
      for (Step s : steps_of(out.kind(), false)) {
        each_far_end(x, s, out.element_descriptor(), out_members.get(), [&](NodeId w) { loops += w == x; });
      }
      total += before[x] * loops * after[x];
    }
    return total;
  }
  // Two edges: the middle nodes reached from x by the first, met again walking the second
  // backwards from x.
  const PathPattern& back = *elems[first + 3];
  const EdgeMembers back_members = edge_test_members(back);
  const std::vector<std::uint64_t> passes_middle = middle_passes(*elems[first + 2], width);
  // Two edge patterns that admit the same edges either way round (x-[:L]-y-[:L]-x) come back
  // over each pair of edges between x and y: the square of their number, from one walk.
  const bool mirrored = mirrored_edges(out, back);
  if (!mirrored) {
    if (std::optional<std::uint64_t> merged = count_two_edge_cycles(out, back, out_members.get(), back_members.get(),
                                                                    passes_middle, before, after)) {
      return *merged;
    }
  }
  std::vector<std::uint64_t> ways(width, 0);
  std::vector<NodeId> touched;
  for (NodeId x = 0; x < width; ++x) {
    if (before[x] == 0 || after[x] == 0) continue;
    budget_.poll();
    for (Step s : steps_of(out.kind(), false)) {
      spread_from(x, s, out.element_descriptor(), out_members.get(), 1,
                  passes_middle.empty() ? nullptr : &passes_middle, ways, touched);
    }
    if (touched.empty()) continue;
    std::uint64_t closed = 0;
    if (mirrored) {
      for (NodeId y : touched) closed += ways[y] * ways[y];
    } else {
      for (Step s : steps_of(back.kind(), true)) {
        closed += sum_at_far_ends(x, s, back.element_descriptor(), back_members.get(), ways);
      }
    }
    for (NodeId y : touched) ways[y] = 0;
    touched.clear();
    total += before[x] * closed * after[x];
  }
  return total;
}

std::optional<std::uint64_t> Runtime::count_two_edge_cycles(const PathPattern& out, const PathPattern& back,
                                                            const std::vector<bool>* out_test,
                                                            const std::vector<bool>* back_test,
                                                            std::span<const std::uint64_t> middle,
                                                            std::span<const std::uint64_t> before,
                                                            std::span<const std::uint64_t> after) {
  const std::span<const Step> out_steps = steps_of(out.kind(), false);
  const std::span<const Step> back_steps = steps_of(back.kind(), true);
  if (on(util::Switch::DisableCountCycleMerge) || out_steps.size() != 1 || back_steps.size() != 1) return std::nullopt;
  const auto one_way = [](Step s) { return s == Step::Forward || s == Step::Backward; };
  if (!one_way(out_steps[0]) || !one_way(back_steps[0])) return std::nullopt;
  // An edge test other than a bitmap of edges would be a read per edge: the walk of each
  // node's edges answers that.
  if ((out_test == nullptr && out.element_descriptor() != nullptr) ||
      (back_test == nullptr && back.element_descriptor() != nullptr)) {
    return std::nullopt;
  }
  const auto dir = [](Step s) {
    return s == Step::Forward ? store::LazyGraphStore::Direction::Out : store::LazyGraphStore::Direction::In;
  };
  const std::optional<store::LazyGraphStore::AdjacencyTable> a = graph_.ascending_adjacency_table(dir(out_steps[0]));
  const std::optional<store::LazyGraphStore::AdjacencyTable> b = graph_.ascending_adjacency_table(dir(back_steps[0]));
  if (!a || !b) return std::nullopt;
  const auto passes = [](const std::vector<bool>* test, EdgeId e) {
    return test == nullptr || (e < test->size() && (*test)[e]);
  };
  // Per node x, the middle nodes y reached both ways: each node's far ends ascend in both
  // tables, so the two lists are merged in order, without a node-sized array of counts read at
  // random. Each y adds the product of its edges each way.
  const std::size_t rows = std::min({before.size(), a->offsets.size() - 1, b->offsets.size() - 1});
  std::uint64_t total = 0;
  for (NodeId x = 0; x < rows; ++x) {
    budget_.poll_step(x);
    if (before[x] == 0 || after[x] == 0) continue;
    std::uint32_t i = a->offsets[x];
    const std::uint32_t i_end = a->offsets[std::size_t{x} + 1];
    std::uint32_t j = b->offsets[x];
    const std::uint32_t j_end = b->offsets[std::size_t{x} + 1];
    std::uint64_t closed = 0;
    while (i < i_end && j < j_end) {
      const NodeId y = a->far[i];
      const NodeId z = b->far[j];
      if (y < z) {
        ++i;
        continue;
      }
      if (z < y) {
        ++j;
        continue;
      }
      std::uint64_t ways_out = 0, ways_back = 0;
      for (; i < i_end && a->far[i] == y; ++i) ways_out += passes(out_test, a->edges[i]);
      for (; j < j_end && b->far[j] == y; ++j) ways_back += passes(back_test, b->edges[j]);
      // The middle node's test, a read at random, only for a pair of edges that both pass.
      if (ways_out * ways_back == 0 || (!middle.empty() && (y >= middle.size() || middle[y] == 0))) continue;
      closed += ways_out * ways_back;
    }
    total += before[x] * closed * after[x];
  }
  return total;
}

std::optional<std::uint64_t> Runtime::count_tested_lone(const syntax::Descriptor& d,
                                                        std::span<const Expr* const> conds) {
  // The scan's nodes in blocks, each node tested by the conjuncts in order as the stream tests
  // it (the first that fails ends it): from the columns, and through the expression where they
  // leave it open.
  NodeWhere where(*this, std::vector<const Expr*>(conds.begin(), conds.end()), vars_.intern(*d.var), *d.var);
  if (!where.columns_read_all()) return std::nullopt;
  std::uint64_t total = 0;
  const bool scanned = each_node_block(d, [&](std::span<const NodeId> ids) { total += where.count(ids); });
  if (!scanned) return std::nullopt;
  return total;
}

std::optional<std::uint64_t> Runtime::count_one_edge_compiled(const PathPattern& p,
                                                              std::span<const PathPattern* const> elems,
                                                              std::span<const Expr* const> conds,
                                                              const EdgeMembers* narrowed) {
  // Each of the label's edges with its two ends bound, the conditions' compiled form asked of
  // the row. Where it leaves some row to the evaluator (which may raise, and must meet the rows
  // in their own order) the rows answer instead.
  SlotExprs compiled(*this);
  std::vector<SlotExpr*> tests;
  for (const Expr* cond : conds) {
    SlotExpr* e = compiled.of(*cond);
    if (e == nullptr) return std::nullopt;
    tests.push_back(e);
  }
  std::optional<Slot> slots[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const syntax::Descriptor* d = elems[i]->element_descriptor();
    if (d != nullptr && d->var) slots[i] = vars_.intern(*d->var);
  }
  const std::vector<bool>* only = narrowed != nullptr ? narrowed->get() : nullptr;
  Assignment row;
  std::uint64_t total = 0;
  bool declined = false;
  // The tests with a batch form are asked of a batch of edges at once (while the statement
  // leaves the graph as the columns hold it).
  std::vector<Slot> vars;
  std::vector<Slot> edge_var;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!slots[i]) continue;
    vars.push_back(*slots[i]);
    if (i == 1) edge_var.push_back(*slots[i]);
  }
  BatchedConjuncts batched;
  for (const Expr* cond : conds) {
    if (graph_fixed_) batched.add(compiled, *cond, graph_, edge_var);
  }
  // Row k of a batch: its tests in order, each from the batch's answer where it settled one,
  // else by its tree walk over the row bound.
  const auto test_row = [&](std::size_t k, EdgeId e, NodeId m, NodeId w) {
    bool bound = false;
    for (std::size_t t = 0; t < tests.size(); ++t) {
      if (const std::optional<bool> settled = batched.answer(*conds[t], k)) {
        if (!*settled) return;
        continue;
      }
      if (!bound) {
        if (slots[0]) row.set(*slots[0], Binding::node(m));
        if (slots[1]) row.set(*slots[1], Binding::directed_edge(e));
        if (slots[2]) row.set(*slots[2], Binding::node(w));
        bound = true;
      }
      SlotValue v;
      if (!tests[t]->eval(*this, row, v) || (v.kind != SlotValue::Kind::Bool && v.kind != SlotValue::Kind::Null)) {
        declined = true;
        return;
      }
      if (v.kind != SlotValue::Kind::Bool || v.i == 0) return;
    }
    ++total;
  };
  constexpr std::size_t kBatch = 512;
  std::vector<EdgeId> batch_edges;
  std::vector<NodeId> batch_m, batch_w;
  const auto flush = [&] {
    std::vector<std::span<const NodeId>> ids;
    for (std::size_t i = 0; i < 3; ++i) {
      if (slots[i]) ids.emplace_back(i == 0 ? batch_m : i == 1 ? batch_edges : batch_w);
    }
    batched.ask(vars, ids, edge_var);
    for (std::size_t k = 0; k < batch_edges.size() && !declined; ++k) test_row(k, batch_edges[k], batch_m[k], batch_w[k]);
    batch_edges.clear();
    batch_m.clear();
    batch_w.clear();
  };
  const bool walked = walk_label_edges(p, [&](EdgeId e, NodeId m, NodeId w) {
    if (declined || (only != nullptr && (e >= only->size() || !(*only)[e]))) return;
    if (batched.empty()) {
      test_row(0, e, m, w);
      return;
    }
    batch_edges.push_back(e);
    batch_m.push_back(m);
    batch_w.push_back(w);
    if (batch_edges.size() == kBatch) flush();
  });
  if (!batched.empty() && !declined) flush();
  if (!walked || declined) return std::nullopt;
  return total;
}

std::optional<std::uint64_t> Runtime::count_tested_chain(const PathPattern& p, bool pair_walk) {
  std::vector<const Expr*> conds;
  const PathPattern* inner = &p;
  while (const auto* f = inner->get_if<PathPattern::Filter>()) {
    conds.push_back(&f->cond);
    inner = f->pattern.get();
  }
  std::vector<const PathPattern*> elems;
  // A lone node pattern is a chain of one node, taken here where the property columns decide
  // its conditions (other conditions, such as subqueries, have roads of their own).
  const bool lone = inner->kind() == PatternKind::Node;
  if (lone) {
    const syntax::Descriptor* d = inner->element_descriptor();
    if (d == nullptr || !d->var) return std::nullopt;
    for (const Expr* cond : conds) {
      if (!ColumnCondition::of(graph_, *cond, *d->var)) return std::nullopt;
    }
    if (std::optional<std::uint64_t> n = count_tested_lone(*d, conds)) return n;
    elems.push_back(inner);
  }
  if (conds.empty() || (!lone && !strict_chain(*inner, elems))) return std::nullopt;
  util::FlatHashMap<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const syntax::Descriptor* d = elems[i]->element_descriptor();
    if (d != nullptr && d->var && !position.try_emplace(*d->var, i).second) return std::nullopt;
  }
  // A condition that reads one edge's properties alone, which the columns decide, narrows the
  // edges that step takes.
  std::vector<std::vector<ColumnCondition>> edge_where(elems.size());
  bool edge_tests = false;
  const auto edge_condition = [&](const Expr& cond) -> std::optional<std::pair<std::size_t, ColumnCondition>> {
    const syntax::VarSet names = expr_reads(cond);
    const auto at = names.size() == 1 ? position.find(*names.begin()) : position.end();
    if (at == position.end() || at->second % 2 == 0) return std::nullopt;
    std::optional<ColumnCondition> c = ColumnCondition::of(graph_, cond, *names.begin(), true);
    if (!c) return std::nullopt;
    return std::pair{at->second, std::move(*c)};
  };
  // A condition ANDing a test of an edge with tests of nodes is taken apart, where the columns
  // then decide every part: apart, a part is not evaluated where another is false, which only
  // an error of the expression would show.
  bool taken_apart = false;
  for (std::size_t k = 0; !lone && k < conds.size(); ++k) {
    std::vector<const Expr*> parts;
    const auto flatten = [&](const auto& self, const Expr& e) -> void {
      const auto* b = e.get_if<Expr::Binop>();
      if (b != nullptr && b->op == syntax::BinOp::And) {
        self(self, *b->left);
        self(self, *b->right);
        return;
      }
      parts.push_back(&e);
    };
    flatten(flatten, *conds[k]);
    if (parts.size() < 2) continue;
    if (std::none_of(parts.begin(), parts.end(), [&](const Expr* e) { return edge_condition(*e).has_value(); })) {
      continue;
    }
    conds.erase(conds.begin() + static_cast<std::ptrdiff_t>(k));
    conds.insert(conds.begin() + static_cast<std::ptrdiff_t>(k), parts.begin(), parts.end());
    k += parts.size() - 1;
    taken_apart = true;
  }
  for (auto it = conds.begin(); !lone && it != conds.end();) {
    std::optional<std::pair<std::size_t, ColumnCondition>> c = edge_condition(**it);
    if (!c) {
      ++it;
      continue;
    }
    edge_where[c->first].push_back(std::move(c->second));
    edge_tests = true;
    it = conds.erase(it);
  }
  // One condition over the one edge's column, nothing else tested, over a run of the label's
  // edges: counted from the column's bytes without marking the edges that pass.
  if (edge_tests && conds.empty() && elems.size() == 3 && edge_where[1].size() == 1 &&
      !on(util::Switch::DisableLabelEdgeCount)) {
    if (const std::optional<edge_fold::LabelRun> run = edge_fold::untested_label_run(*this, elems)) {
      if (std::optional<std::uint64_t> n =
              edge_where[1].front().count_run(run->first, run->count, [&] { budget_.poll(); })) {
        return n;
      }
    }
  }
  std::vector<std::optional<EdgeMembers>> edge_members_given(elems.size());
  std::vector<const EdgeMembers*> given(elems.size(), nullptr);
  for (std::size_t at = 0; edge_tests && at < elems.size(); ++at) {
    if (edge_where[at].empty()) continue;
    edge_members_given[at] = edge_members_where(*elems[at], edge_where[at]);
    if (!edge_members_given[at]) return std::nullopt;
    given[at] = &*edge_members_given[at];
  }
  if (edge_tests && conds.empty()) {
    if (elems.size() == 3 && given[1] != nullptr) {
      if (std::optional<std::uint64_t> n = count_one_edge_in_place(elems, given[1])) return n;
    }
    return count_on_from(elems, 0, start_counts(elems.front()->element_descriptor(), node_id_width()), given);
  }
  const bool reads_edge = std::any_of(conds.begin(), conds.end(), [&](const Expr* c) {
    for (const std::string& name : expr_reads(*c)) {
      const auto it = position.find(name);
      if (it != position.end() && it->second % 2 != 0) return true;
    }
    return false;
  });
  if (reads_edge) {
    if (elems.size() != 3) return std::nullopt;
    return count_one_edge_compiled(*inner, elems, conds, given[1]);
  }
  // The node positions whose variables the conditions read: one or two. A name the chain does
  // not bind is unbound in the rows of every road alike.
  std::vector<std::size_t> read;
  for (const Expr* cond : conds) {
    for (const std::string& name : expr_reads(*cond)) {
      auto it = position.find(name);
      if (it == position.end()) continue;
      if (it->second % 2 != 0) return std::nullopt;
      if (std::find(read.begin(), read.end(), it->second) == read.end()) read.push_back(it->second);
    }
  }
  if (read.empty() || read.size() > 2 || (edge_tests && read.size() > 1)) return std::nullopt;
  std::sort(read.begin(), read.end());
  const std::size_t i = read.front();
  const std::size_t j = read.back();
  if (pair_walk && elems.size() == 3 && i != j) {
    const std::optional<std::uint64_t> n = count_pairs_over_edge(
        *inner, conds, *elems[i]->element_descriptor()->var, *elems[j]->element_descriptor()->var);
    if (n) return n;
  }
  // Per pair (x, y) bound at i and j: the walks to x, times the walks from x to y, times the
  // walks on from y, when the conditions hold for the pair.
  const std::size_t width = node_id_width();
  const std::string& x_name = *elems[i]->element_descriptor()->var;
  std::vector<std::uint64_t> before, after;
  if (i == j && !lone) {
    // Where the columns decide the conditions for every node the walks reach at i, the nodes
    // that fail drop out there and the walks go on from those that pass alone, toward the far
    // end of the chain. A node left open takes the way below, which asks the expression only
    // of nodes that some row goes through.
    std::vector<ColumnCondition> tests;
    for (const Expr* cond : conds) {
      std::optional<ColumnCondition> c = ColumnCondition::of(graph_, *cond, x_name);
      if (!c) break;
      tests.push_back(std::move(*c));
    }
    const std::size_t last = elems.size() - 1;
    const bool backward = 2 * i > last;
    bool decided = tests.size() == conds.size();
    std::vector<std::uint64_t> passing;
    if (decided) {
      if (backward) {
        after = start_counts(elems.back()->element_descriptor(), width);
        carry_counts(elems, last, i, after, given);
        passing = after;
      } else {
        before = start_counts(elems.front()->element_descriptor(), width);
        carry_counts(elems, 0, i, before, given);
        passing = before;
      }
    }
    for (NodeId x = 0; decided && x < width; ++x) {
      if (passing[x] == 0) continue;
      budget_.poll_step(x);
      for (ColumnCondition& c : tests) {
        const ColumnCondition::Truth t = c.eval_scanned(x);
        if (t == ColumnCondition::Truth::True) continue;
        if (t == ColumnCondition::Truth::Undecided) decided = false;
        passing[x] = 0;
        break;
      }
    }
    if (!decided && taken_apart) return std::nullopt;
    if (decided) return count_on_from(elems, i, std::move(passing), given, backward);
  }
  if (before.empty()) {
    before = start_counts(elems.front()->element_descriptor(), width);
    carry_counts(elems, 0, i, before, given);
  }
  if (after.empty()) {
    after = lone ? std::vector<std::uint64_t>(width, 1) : start_counts(elems.back()->element_descriptor(), width);
    carry_counts(elems, elems.size() - 1, j, after, given);
  }
  const Slot x_slot = vars_.intern(x_name);
  Assignment row;
  SlotExprs compiled(*this);
  const auto test_expr = [&](const Expr& c, const Assignment& a) { return compiled.passes(c, a); };
  std::uint64_t total = 0;
  if (i == j) {
    // Conditions the property columns decide are read from them; a node they leave open is
    // tested by the expressions.
    ConjunctTests tests;
    for (const Expr* cond : conds) tests.add(*cond, ColumnCondition::of(graph_, *cond, x_name));
    for (NodeId x = 0; x < width; ++x) {
      if (before[x] == 0 || after[x] == 0) continue;
      budget_.poll();
      const bool holds = tests.hold([&](std::size_t, ColumnCondition& c) { return c.eval_scanned(x); },
                                    [&]() -> Assignment& {
                                      row.set(x_slot, Binding::node(x));
                                      return row;
                                    },
                                    test_expr);
      if (holds) total += before[x] * after[x];
    }
    return total;
  }
  const std::string& y_name = *elems[j]->element_descriptor()->var;
  const Slot y_slot = vars_.intern(y_name);
  NodePairTest test(*this, conds, x_name, y_name, width);
  // The rest that the property columns decide over x and y (x.age < 20 OR y.age < 20) is read
  // from them; a pair they leave open is tested by the expressions.
  const std::string_view pair_names[2] = {x_name, y_name};
  ConjunctTests rest;
  const bool scoped = is_scoped(x_slot) || is_scoped(y_slot);
  // Those they leave to their expressions that have a batch form are asked of every node reached
  // from x at once (while the statement leaves the graph as the columns hold it).
  BatchedConjuncts batched;
  for (const Expr* cond : test.rest()) {
    std::optional<ColumnCondition> columns = scoped ? std::nullopt : ColumnCondition::of_vars(graph_, *cond, pair_names);
    if (!columns && !scoped && graph_fixed_) batched.add(compiled, *cond, graph_);
    rest.add(*cond, std::move(columns));
  }
  std::size_t at_reached = 0;  // y's place among the nodes reached, which the batch answers are by
  const auto rest_holds = [&](NodeId x, NodeId y) {
    const std::uint32_t ids[2] = {x, y};
    return rest.hold([&](std::size_t, ColumnCondition& c) { return c.eval_ids(ids); },
                     [&]() -> Assignment& {
                       row.set(y_slot, Binding::node(y));
                       return row;
                     },
                     [&](const Expr& c, const Assignment& a) {
                       const std::optional<bool> settled = batched.answer(c, at_reached);
                       return settled ? *settled : test_expr(c, a);
                     });
  };
  const Slot pair_slots[2] = {x_slot, y_slot};
  std::vector<NodeId> xs;
  // The edge tests and node tests between i and j, made once.
  std::vector<EdgeMembers> members;
  std::vector<std::vector<std::uint64_t>> passing;
  for (std::size_t at = i + 1; at < j; at += 2) {
    members.push_back(edge_test_members(*elems[at]));
    std::vector<std::uint64_t> pass;
    if (!unconstrained_node(elems[at + 1]->element_descriptor())) {
      pass.assign(width, 1);
      keep_passing(pass, elems[at + 1]->element_descriptor());
    }
    passing.push_back(std::move(pass));
  }
  // The walks from x, spread one edge at a time over the nodes they reach.
  std::vector<std::uint64_t> ways(width, 0), next_ways(width, 0);
  std::vector<NodeId> reached, next_reached;
  for (NodeId x = 0; x < width; ++x) {
    if (before[x] == 0) continue;
    budget_.poll();
    reached.assign(1, x);
    ways[x] = 1;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const PathPattern& edge = *elems[i + 1 + 2 * k];
      const std::vector<std::uint64_t>& pass = passing[k];
      for (NodeId m : reached) {
        const std::uint64_t w = ways[m];
        ways[m] = 0;
        for (Step s : steps_of(edge.kind(), false)) {
          spread_from(m, s, edge.element_descriptor(), members[k].get(), w, pass.empty() ? nullptr : &pass,
                      next_ways, next_reached);
        }
      }
      reached.swap(next_reached);
      next_reached.clear();
      ways.swap(next_ways);
    }
    if (reached.empty()) continue;
    // The test may read a property of every node reached.
    budget_.poll(reached.size());
    test.bind_x(x);
    row.set(x_slot, Binding::node(x));
    if (!batched.empty()) {
      xs.assign(reached.size(), x);
      const std::span<const NodeId> ids[2] = {xs, reached};
      batched.ask(pair_slots, ids);
    }
    std::uint64_t below = 0;
    for (std::size_t r = 0; r < reached.size(); ++r) {
      const NodeId y = reached[r];
      at_reached = r;
      const std::uint64_t w = ways[y];
      ways[y] = 0;
      if (after[y] == 0 || !test.holds(y)) continue;
      if (!rest_holds(x, y)) continue;
      below += w * after[y];
    }
    total += before[x] * below;
  }
  return total;
}

std::optional<std::uint64_t> Runtime::count_unequal_ends(const PathPattern& p, planner::ChainSpan at) {
  std::vector<const PathPattern*> elems;
  strict_chain(p, elems);
  const auto [i, j] = at;
  // Per node x at i: the rows through x (the walks to x, each edge from x to a middle node y
  // times the rows from y on) less those that come back to x at j.
  const std::size_t width = node_id_width();
  std::vector<std::uint64_t> before = start_counts(elems.front()->element_descriptor(), width);
  carry_counts(elems, 0, i, before);
  std::vector<std::uint64_t> after = start_counts(elems.back()->element_descriptor(), width);
  carry_counts(elems, elems.size() - 1, j, after);
  std::vector<std::uint64_t> from_middle = after;
  carry_counts(elems, j, i + 2, from_middle);
  const PathPattern& out = *elems[i + 1];
  const PathPattern& back = *elems[i + 3];
  const EdgeMembers out_members = edge_test_members(out);
  const EdgeMembers back_members = edge_test_members(back);
  const std::vector<std::uint64_t> passes_middle = middle_passes(*elems[i + 2], width);
  const bool mirrored = mirrored_edges(out, back);
  std::vector<std::uint64_t> ways(width, 0);
  std::vector<NodeId> touched;
  std::uint64_t total = 0;
  for (NodeId x = 0; x < width; ++x) {
    if (before[x] == 0) continue;
    budget_.poll();
    for (Step s : steps_of(out.kind(), false)) {
      spread_from(x, s, out.element_descriptor(), out_members.get(), 1,
                  passes_middle.empty() ? nullptr : &passes_middle, ways, touched);
    }
    if (touched.empty()) continue;
    std::uint64_t through = 0;
    std::uint64_t closed = 0;
    for (NodeId y : touched) {
      through += ways[y] * from_middle[y];
      if (mirrored) closed += ways[y] * ways[y];
    }
    if (after[x] != 0 && !mirrored) {
      for (Step s : steps_of(back.kind(), true)) {
        closed += sum_at_far_ends(x, s, back.element_descriptor(), back_members.get(), ways);
      }
    }
    for (NodeId y : touched) ways[y] = 0;
    touched.clear();
    total += before[x] * (through - closed * after[x]);
  }
  return total;
}

std::optional<std::uint64_t> Runtime::count_by_difference(const PathPattern& p,
                                                          const planner::CountPlan::Difference& plan) {
  const PathPattern& inner = *p.get_if<PathPattern::Filter>()->pattern;
  if (plan.unequal_ends_at) {
    if (std::optional<std::uint64_t> n = count_unequal_ends(inner, *plan.unequal_ends_at)) return n;
  }
  const std::uint64_t all = count_pattern(inner, plan.all);
  const std::uint64_t equal = count_pattern(plan.same, plan.equal);
  if (equal > all) return std::nullopt;
  return all - equal;
}

std::optional<std::vector<std::pair<NodeId, std::uint64_t>>> Runtime::rows_per_first_node(const PathPattern& p) {
  std::vector<const PathPattern*> elems;
  if (!chain_elements(p, elems)) return std::nullopt;
  const std::optional<OneEdge> shape = one_edge(elems);
  if (!shape) return std::nullopt;
  const Step step = shape->forward ? Step::Forward : Step::Backward;
  const syntax::Descriptor* d = shape->edge;
  const syntax::Descriptor* nd = shape->far;
  const syntax::Descriptor* first = shape->first;
  const EdgeMembers edge_test = edge_test_members(*elems[1]);
  const std::vector<bool>* test = edge_test.get();
  std::vector<bool> marked;
  const std::vector<bool>* ends = node_test_bits(nd, marked);
  const std::vector<NodeId> live = graph_.nodes();
  std::size_t width = 0;
  for (NodeId n : live) width = std::max<std::size_t>(width, std::size_t{n} + 1);
  std::vector<std::uint64_t> cur(width, 0), per(width, 0);
  const Candidates candidates = candidate_nodes(first);
  for (NodeId n : candidates.ids) {
    budget_.poll();
    if (first == nullptr || filter_element(false, n, *first, implied_by(candidates, first))) cur[n] = 1;
  }
  counts_per_source(cur, step, d, test, ends, per);
  std::vector<std::pair<NodeId, std::uint64_t>> out;
  for (NodeId n = 0; n < width; ++n) {
    if (per[n] != 0) out.emplace_back(n, per[n]);
  }
  return out;
}

std::vector<std::uint64_t> Runtime::rows_from_each_node(const PathPattern& chain) {
  std::vector<const PathPattern*> elems;
  if (!chain_elements(chain, elems) || elems.size() < 3 || elems.size() % 2 == 0) {
    throw util::FatalError("rows_from_each_node: not a chain");
  }
  const std::size_t width = node_id_width();
  // Walked from the far end, each edge once a step: a test of the far node that narrows it walks
  // only the edges of the nodes that pass. An any-direction edge takes the same steps either way.
  std::vector<std::uint64_t> counts = start_counts(elems.back()->element_descriptor(), width);
  for (std::size_t i = elems.size() - 2;; i -= 2) {
    budget_.poll();
    const EdgeMembers members = edge_test_members(*elems[i]);
    std::vector<std::uint64_t> rows(width, 0);
    for (Step s : steps_of(elems[i]->kind(), true)) {
      spread_counts(counts, s, elems[i]->element_descriptor(), members.get(), rows);
    }
    if (i == 1) return rows;
    // A node between two edges keeps the rows through it where it passes its test. Its counts
    // are held below 2^32, so that the next step's sums stay below 2^64: exact over two edges,
    // where each is below the largest degree, and enough for an EXISTS, which asks for 0 alone.
    keep_passing(rows, elems[i - 1]->element_descriptor());
    for (std::uint64_t& n : rows) n = std::min<std::uint64_t>(n, std::uint64_t{1} << 32);
    counts = std::move(rows);
  }
}

std::optional<std::vector<std::uint64_t>> Runtime::exists_from_each_node(const PathPattern& chain,
                                                                         const std::vector<NodeId>* only) {
  std::vector<const PathPattern*> elems;
  if (!chain_elements(chain, elems) || elems.size() != 3 || !is_edge_pattern(*elems[1])) {
    throw util::FatalError("exists_from_each_node: not a chain of one edge");
  }
  const PatternKind kind = elems[1]->kind();
  if ((kind != PatternKind::EdgeRight && kind != PatternKind::EdgeLeft) || on(util::Switch::DisableWalkTable)) {
    return std::nullopt;
  }
  using Direction = store::LazyGraphStore::Direction;
  const EdgeMembers members = edge_test_members(*elems[1]);
  const syntax::Descriptor* left = elems[1]->element_descriptor();
  const std::vector<bool>* left_bits = members.get();
  // The table holds the stored directed edges of its direction, and exists only while no
  // pending change adds or deletes one.
  const std::optional<store::LazyGraphStore::AdjacencyTable> table =
      table_for_test(kind == PatternKind::EdgeRight ? Direction::Out : Direction::In, left, left_bits);
  if (!table || table->offsets.empty()) return std::nullopt;
  // What is left to test of each edge, in locals of the loop whose address no call takes.
  const syntax::Descriptor* const d = left;
  const std::vector<bool>* const test = left_bits;
  const std::size_t width = node_id_width();
  // A byte a far node: the walk reads them at random, and a million of them stay in the cache.
  const std::vector<std::uint8_t> passing = start_marks(elems[2]->element_descriptor(), width);
  std::vector<std::uint64_t> found(width, 0);
  const std::size_t rows = std::min(width, table->offsets.size() - 1);
  const auto walk = [&](NodeId m) {
    const std::uint32_t hi = table->offsets[std::size_t{m} + 1];
    for (std::uint32_t i = table->offsets[m]; i < hi; ++i) {
      const EdgeId e = table->edges[i];
      if (test != nullptr ? e >= test->size() || !(*test)[e] : d != nullptr && !filter_edge(e, d)) continue;
      const NodeId w = table->far[i];
      if (w < width && passing[w] != 0) {
        found[m] = 1;
        break;
      }
    }
  };
  if (only != nullptr) {
    for (std::size_t k = 0; k < only->size(); ++k) {
      budget_.poll_step(k);
      if ((*only)[k] < rows) walk((*only)[k]);
    }
    return found;
  }
  for (NodeId m = 0; m < rows; ++m) {
    budget_.poll_step(m);
    walk(m);
  }
  return found;
}

// One edge between nodes tested by a label at most, counted as a sum of degrees read in place
// from the stored adjacency; none where walk_stored_table declines.
std::optional<std::uint64_t> Runtime::count_one_edge_in_place(std::span<const PathPattern* const> elems,
                                                              const EdgeMembers* given) {
  const std::optional<OneEdge> shape = one_edge(elems);
  if (!shape) return std::nullopt;
  using Direction = store::LazyGraphStore::Direction;
  const Direction dir = shape->forward ? Direction::Out : Direction::In;
  const syntax::Descriptor* d = shape->edge;
  const syntax::Descriptor* nd = shape->far;
  const syntax::Descriptor* first = shape->first;
  std::vector<bool> marked;
  const std::vector<bool>* ends = node_test_bits(nd, marked);
  // Where every node passes both ends and the edge's tests are read from its columns, the rows
  // are the label's edges that pass them (count_label_edges): counted as the columns answer,
  // without a bitmap of them made first.
  if (given == nullptr && ends == nullptr && label_with_tests(d) && !on(util::Switch::DisableLabelEdgeCount) &&
      graph_.adjacency_table(dir) && graph_.undirected_csr().edges.empty() &&
      (untested_node(first) ||
       (only_label(first) && every_node_carries(graph_, *only_label(first))))) {
    const std::optional<ColumnTests> columns =
        ColumnTests::of(graph_, *d, true, value_type(Value(std::int64_t{0})), value_type(Value(0.0)),
                        value_type(Value(std::string())));
    if (columns) {
      std::vector<EdgeId> scratch;
      return columns->count(
          directed_label_edges(d->dtype.label.name(), scratch), [&](EdgeId e) { return filter_element(true, e, *d, true); },
          [&](std::size_t i) { budget_.poll_step(i); });
    }
  }
  EdgeMembers own;
  const EdgeMembers& edge_test = given != nullptr ? *given : (own = edge_test_members(*elems[1]));
  if (std::optional<std::uint64_t> n = count_label_edges(dir, first, d, edge_test, ends == nullptr, given != nullptr)) {
    return n;
  }
  std::uint64_t total = 0;
  if (!walk_stored_table(dir, first, edge_test.get(), ends, edge_test.stored != nullptr && !edge_test.marked,
                         d, [&](NodeId, std::span<const NodeId> far) { total += far.size(); })) {
    return std::nullopt;
  }
  return total;
}

// Where every node passes both ends, the rows are the stored edges of the label walked: their
// number is the length of the label's stored list, when no stored edge is undirected (the list
// holds both kinds) and no pending change adds, deletes or relabels edges; under tests of the
// edge alone, the number of the label's directed edges they marked.
std::optional<std::uint64_t> Runtime::count_label_edges(store::LazyGraphStore::Direction dir,
                                                        const syntax::Descriptor* first,
                                                        const syntax::Descriptor* edge, const EdgeMembers& test,
                                                        bool every_far_end, bool narrowed) {
  const bool test_is_stored = test.stored != nullptr && !test.marked;
  const bool tested = test.marked && (label_with_tests(edge) || narrowed);
  if (!every_far_end || !(test_is_stored || tested) || on(util::Switch::DisableLabelEdgeCount)) return std::nullopt;
  const std::optional<std::string_view> label = tested ? std::optional(edge->dtype.label.name()) : only_label(edge);
  if (!label) return std::nullopt;
  if (!untested_node(first)) {
    const std::optional<std::string_view> first_label = only_label(first);
    if (!first_label || !every_node_carries(graph_, *first_label)) return std::nullopt;
  }
  // The stored table of the direction exists only while no pending change touches its edges.
  if (!graph_.adjacency_table(dir) || !graph_.undirected_csr().edges.empty()) return std::nullopt;
  if (tested) return test.marked_count;
  const store::StoredLabelIndex& index = graph_.edge_label_index();
  auto found = index.find(*label);
  return found == index.end() ? 0 : found->second.size();
}

bool Runtime::walk_first_nodes_ascending(const PathPattern& p,
                                         absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each) {
  return walk_one_edge(p, each, std::nullopt, true);
}

bool Runtime::walk_first_nodes(const PathPattern& p,
                               absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each,
                               std::optional<WholeTable> whole) {
  return walk_one_edge(p, each, whole, false);
}

bool Runtime::walk_one_edge(const PathPattern& p, absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each,
                            std::optional<WholeTable> whole, bool ascending) {
  std::vector<const PathPattern*> elems;
  if (!chain_elements(p, elems)) return false;
  const std::optional<OneEdge> shape = one_edge(elems);
  if (!shape) return false;
  using Direction = store::LazyGraphStore::Direction;
  const Direction dir = shape->forward ? Direction::Out : Direction::In;
  const EdgeMembers edge_test = edge_test_members(*elems[1]);
  std::vector<bool> marked;
  const std::vector<bool>* ends = node_test_bits(shape->far, marked);
  if (walk_stored_table(dir, shape->first, edge_test.get(), ends,
                        edge_test.stored != nullptr && edge_test.marked == std::nullopt, shape->edge, each,
                        whole, ascending)) {
    return true;
  }
  walk_node_by_node(dir, shape->first, edge_test.get(), ends, each, ascending);
  return true;
}

bool Runtime::walk_label_edges(const PathPattern& p, absl::FunctionRef<void(EdgeId, NodeId, NodeId)> each) {
  std::vector<const PathPattern*> elems;
  if (!chain_elements(p, elems)) return false;
  const std::optional<OneEdge> shape = one_edge(elems);
  if (!shape) return false;
  const syntax::Descriptor* d = shape->edge;
  std::optional<std::string_view> label = only_label(d);
  if (!label && label_with_tests(d)) label = d->dtype.label.name();
  if (!label || !tested_alone(shape->first)) return false;
  std::vector<EdgeId> scratch;
  const std::span<const EdgeId> ids = directed_label_edges(*label, scratch);
  const EdgeMembers edge_test = label_with_tests(d) ? edge_test_members(*elems[1]) : EdgeMembers{};
  const std::vector<bool>* test = edge_test.get();
  std::vector<bool> first_marked, far_marked;
  const std::vector<bool>* firsts = node_test_bits(shape->first, first_marked);
  const std::vector<bool>* ends = node_test_bits(shape->far, far_marked);
  // The stored edges' ends read from the store's arrays; an added edge's through src and tgt.
  const std::span<const NodeId> sources = graph_.stored_sources(), targets = graph_.stored_targets();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    budget_.poll_step(i);
    const EdgeId e = ids[i];
    if (test != nullptr && (e >= test->size() || !(*test)[e])) continue;
    const NodeId s = e < sources.size() ? sources[e] : graph_.src(e), t = e < targets.size() ? targets[e] : graph_.tgt(e);
    const NodeId m = shape->forward ? s : t, w = shape->forward ? t : s;
    if (firsts != nullptr && (m >= firsts->size() || !(*firsts)[m])) continue;
    if (ends != nullptr && (w >= ends->size() || !(*ends)[w])) continue;
    each(e, m, w);
  }
  return true;
}

void Runtime::walk_node_by_node(store::LazyGraphStore::Direction dir, const syntax::Descriptor* first,
                                const std::vector<bool>* test, const std::vector<bool>* ends,
                                absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each, bool ascending) {
  using Direction = store::LazyGraphStore::Direction;
  const Candidates candidates = candidate_nodes(first);
  const bool implied = implied_by(candidates, first);
  std::vector<NodeId> starts;
  starts.reserve(candidates.ids.size());
  for (NodeId n : candidates.ids) {
    budget_.poll();
    if (first == nullptr || filter_element(false, n, *first, implied)) starts.push_back(n);
  }
  if (!std::is_sorted(starts.begin(), starts.end())) std::sort(starts.begin(), starts.end());
  std::vector<NodeId> far;
  std::vector<EdgeId> owned;
  for (NodeId m : starts) {
    budget_.poll();
    far.clear();
    std::span<const EdgeId> edges;
    std::span<const NodeId> fars;
    if (auto run = graph_.adjacency_run(m, dir)) {
      edges = run->edges;
      fars = run->far;
    } else {
      owned = dir == Direction::Out ? graph_.outgoing_edges(m) : graph_.incoming_edges(m);
      edges = owned;
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const EdgeId e = edges[i];
      if (test != nullptr && (e >= test->size() || !(*test)[e])) continue;
      const NodeId w = !fars.empty() ? fars[i] : dir == Direction::Out ? graph_.tgt(e) : graph_.src(e);
      if (ends != nullptr && (w >= ends->size() || !(*ends)[w])) continue;
      far.push_back(w);
    }
    if (ascending && !std::is_sorted(far.begin(), far.end())) std::sort(far.begin(), far.end());
    if (!far.empty()) each(m, far);
  }
}

// The same walk read in place from the stored adjacency of the direction, in node order: no
// per-node lookup, no copy of the far ends unless a test drops some. It takes only a first
// node with no condition but one label, and the stored table, which exists only while no
// pending change adds or deletes an edge of that direction.
bool Runtime::walk_stored_table(store::LazyGraphStore::Direction dir, const syntax::Descriptor* first,
                                const std::vector<bool>* test, const std::vector<bool>* ends, bool test_is_stored,
                                const syntax::Descriptor* edge,
                                absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each,
                                std::optional<WholeTable> whole, bool ascending) {
  if (on(util::Switch::DisableWalkTable)) return false;
  const std::optional<std::string_view> edge_label = only_label(edge);
  std::optional<std::string_view> first_label;
  std::vector<bool> tested;
  const std::vector<bool>* passing = nullptr;  // first nodes tested by more than one label
  if (!untested_node(first)) {
    first_label = only_label(first);
    if (!first_label) {
      if (!tested_alone(first)) return false;
      passing = node_test_bits(first, tested);
    }
  }
  std::optional<store::LazyGraphStore::AdjacencyTable> table =
      ascending ? graph_.ascending_adjacency_table(dir) : graph_.adjacency_table(dir);
  if (!table || table->offsets.empty()) return false;
  const std::size_t rows = table->offsets.size() - 1;
  // The edge label every stored edge carries needs no test: the table holds stored edges only,
  // and the stored bitmap is offered only while no pending change relabels edges. Another one
  // is walked in its own table.
  if (test != nullptr && test_is_stored && edge_label) {
    const store::StoredLabelIndex& index = graph_.edge_label_index();
    auto found = index.find(*edge_label);
    if (found != index.end() && found->second.size() == graph_.edge_count()) {
      test = nullptr;
    } else if (!on(util::Switch::DisableLabelTable)) {
      if (const auto own = graph_.label_adjacency_table(dir, *edge_label, ascending)) {
        table = own;
        test = nullptr;
      }
    }
  } else if (test != nullptr && test_is_stored && labels_alone(edge) && stored_labels_only(graph_, edge->dtype.label) &&
             !on(util::Switch::DisableLabelTable)) {
    // A label expression (`!Likes`, `A|B`) of labels whose stored bitmaps are offered marks the
    // stored edges alone: its table is kept under its text like a label's.
    if (const auto own = graph_.expression_adjacency_table(dir, typing::to_string(edge->dtype.label), *test, ascending)) {
      table = own;
      test = nullptr;
    }
  }
  // The first nodes: every node with a row, the label's stored ascending list, or (while
  // pending changes relabel nodes) the label's members after them.
  std::optional<std::span<const NodeId>> listed;
  std::vector<bool> marked;
  const std::vector<bool>* members = nullptr;
  if (first_label) {
    listed = graph_.stored_nodes_with_label(*first_label);
    if (listed && listed->size() == graph_.node_count()) {
      listed.reset();
    } else if (!listed) {
      members = node_label_bits(graph_, *first_label, marked);
    }
  }
  if (passing != nullptr) members = passing;
  if (whole && test == nullptr && ends == nullptr && !listed && members == nullptr) {
    (*whole)(*table);
    return true;
  }
  std::vector<NodeId>& far = walk_far_;
  auto visit = [&](NodeId m) {
    const std::uint32_t lo = table->offsets[m];
    const std::uint32_t hi = table->offsets[std::size_t{m} + 1];
    if (lo == hi) return;
    const std::span<const NodeId> all = table->far.subspan(lo, hi - lo);
    if (test == nullptr && ends == nullptr) {
      each(m, all);
      return;
    }
    // Whether each edge passes follows no pattern a branch predicts (the edges' ids and far
    // ends are in no order of the walk's): every far end is written and only those that pass
    // are kept, so the reads of the bitmaps at random overlap instead of waiting one by one.
    if (far.size() < hi - lo) far.resize(hi - lo);
    std::size_t kept = 0;
    for (std::uint32_t i = lo; i < hi; ++i) {
      const EdgeId e = table->edges[i];
      const NodeId w = table->far[i];
      const bool edge_passes = test == nullptr || (e < test->size() && (*test)[e]);
      const bool end_passes = ends == nullptr || (w < ends->size() && (*ends)[w]);
      far[kept] = w;
      kept += edge_passes & end_passes;
    }
    if (kept != 0) each(m, std::span<const NodeId>(far.data(), kept));
  };
  if (listed) {
    for (NodeId m : *listed) {
      if (m >= rows) break;
      budget_.poll();
      visit(m);
    }
    return true;
  }
  // No node past the bitmap's end passes: a node pinned by an index walks its own row, not
  // every row before the bitmap's end and after it.
  const std::size_t end = members != nullptr ? std::min<std::size_t>(rows, members->size()) : rows;
  for (NodeId m = 0; m < end; ++m) {
    if (members != nullptr && !(*members)[m]) continue;
    budget_.poll();
    visit(m);
  }
  return true;
}

std::uint64_t Runtime::count_pattern(const PathPattern& p, const planner::CountPlan& plan) {
  if (plan.difference) {
    if (std::optional<std::uint64_t> n = count_by_difference(p, *plan.difference)) return *n;
  }
  const bool saved = streams_by_expansion_;
  streams_by_expansion_ = plan.by_expansion;
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{streams_by_expansion_, saved};
  if (plan.chain) {
    if (std::optional<std::uint64_t> n = count_chain(p)) return *n;
  }
  if (plan.lone_node) {
    if (std::optional<std::uint64_t> n = count_lone_node(*p.element_descriptor())) return *n;
  }
  if (plan.closed_at) return count_closed_chain(p, *plan.closed_at);
  if (plan.tested_chain) {
    if (std::optional<std::uint64_t> n = count_tested_chain(p, plan.pair_walk)) return *n;
  }
  if (plan.tested_triejoin) {
    if (std::optional<std::uint64_t> n = try_ltj_count_tested(p)) return *n;
  }
  const PathPattern* cur = &p;
  for (std::size_t level = 0;; ++level) {
    const auto* c = cur->get_if<PathPattern::Concat>();
    if (c == nullptr) break;
    if (plan.spine_triejoin) {
      if (std::optional<std::uint64_t> n = try_ltj_count(*cur, plan.triejoin_tests)) return *n;
    }
    if (level < plan.spine_drops) {
      cur = c->left.get();
      continue;
    }
    if (!plan.spine_edge) break;
    const PathPattern& right = *c->right;
    std::vector<Step> steps;
    switch (right.kind()) {
      case PatternKind::EdgeRight: steps = {Step::Forward}; break;
      case PatternKind::EdgeLeft: steps = {Step::Backward}; break;
      case PatternKind::EdgeUndirected: steps = {Step::Undirected}; break;
      default: steps = {Step::Forward, Step::BackwardNoLoops, Step::Undirected}; break;
    }
    const syntax::Descriptor* d = right.element_descriptor();
    std::uint64_t total = 0;
    stream_pattern(*c->left, [&](ResultRow& row) {
      const Binding last = row.last_element();
      if (!last.is_node()) return true;
      for (Step s : steps) total += count_expansions(last.id, s, d);
      return true;
    });
    return total;
  }
  std::uint64_t n = 0;
  stream_pattern(*cur, [&](ResultRow&) {
    ++n;
    return true;
  });
  return n;
}

std::optional<Runtime::LoneNodes> Runtime::lone_nodes(const syntax::Descriptor& d) {
  const std::optional<Slot> slot = slot_of(&d);
  if (slot && has_node_pins()) return std::nullopt;
  LoneNodes out;
  // The stored list of the one label is read in place (a copy of a million ids costs more than
  // the count); an equality that an index answers, or pending changes, take the candidates.
  const bool equality = std::any_of(d.value_preds.begin(), d.value_preds.end(),
                                    [](const syntax::ValuePred& p) { return p.op == BinOp::Eq; });
  std::optional<std::span<const NodeId>> listed;
  if (!equality && d.dtype.label.is(typing::LabelType::Kind::Label)) {
    listed = graph_.stored_nodes_with_label(d.dtype.label.name());
  }
  if (listed) {
    out.ids = *listed;
  } else {
    out.candidates = candidate_nodes(&d);
    out.labels_known = implied_by(out.candidates, &d);
    out.ids = out.candidates.ids;
  }
  // Every node of the label passes a pattern that tests nothing else.
  const typing::PropertyType& props = d.dtype.props;
  out.all_pass = out.labels_known && d.value_preds.empty() && props.is(typing::PropertyType::Kind::Open) &&
                 props.fields().empty();
  // A pattern that tests nothing takes every live node: its candidates are all of them.
  out.all_pass = out.all_pass || untested_node(&d);
  // The columns answer for the nodes they hold as check_props would, without its memo: each
  // node is asked once.
  if (graph_fixed_ && out.labels_known && !d.value_preds.empty() && !on(util::Switch::DisablePropColumns)) {
    out.tests = ColumnTests::of(graph_, d, false, value_type(Value(std::int64_t{0})), value_type(Value(0.0)),
                                 value_type(Value(std::string())));
  }
  return out;
}

std::optional<double> Runtime::sampled_share(const syntax::Descriptor& d) {
  if (d.value_preds.empty() || !d.dtype.label.is(typing::LabelType::Kind::Label)) return std::nullopt;
  const std::optional<std::span<const NodeId>> listed = graph_.stored_nodes_with_label(d.dtype.label.name());
  if (!listed || listed->empty()) return std::nullopt;
  // Enough to tell a share of a few percent from one of a few per thousand, which is where the
  // ordered scan and the scan of the label trade places; a small part of a millisecond.
  constexpr std::size_t kSample = 1024;
  const std::span<const NodeId> ids = *listed;
  const std::size_t n = std::min(kSample, ids.size());
  std::optional<ColumnTests> tests;
  if (!on(util::Switch::DisablePropColumns)) {
    tests = ColumnTests::of(graph_, d, false, value_type(Value(std::int64_t{0})), value_type(Value(0.0)),
                            value_type(Value(std::string())));
  }
  std::size_t passed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const NodeId id = ids[i * ids.size() / n];
    const std::optional<bool> settled = tests ? tests->test(id) : std::nullopt;
    passed += settled ? *settled : filter_element(false, id, d, true);
  }
  return static_cast<double>(passed) / static_cast<double>(n);
}

std::optional<std::uint64_t> Runtime::count_lone_node(const syntax::Descriptor& d) {
  std::optional<LoneNodes> nodes = lone_nodes(d);
  if (!nodes) return std::nullopt;
  if (nodes->all_pass) return nodes->ids.size();
  if (nodes->tests) {
    return nodes->tests->count(
        nodes->ids, [&](NodeId id) { return filter_element(false, id, d, nodes->labels_known); },
        [&](std::size_t i) { budget_.poll_step(i); });
  }
  std::uint64_t n = 0;
  for (NodeId id : nodes->ids) {
    budget_.poll();
    n += filter_element(false, id, d, nodes->labels_known);
  }
  return n;
}

bool Runtime::each_node_block(const syntax::Descriptor& d, absl::FunctionRef<void(std::span<const NodeId>)> f) {
  std::optional<LoneNodes> nodes = lone_nodes(d);
  if (!nodes) return false;
  const std::span<const NodeId> ids = nodes->ids;
  // Blocks of a few thousand: the caller's loop stays in registers, and the budget is polled
  // once per block.
  constexpr std::size_t kBlock = 4096;
  if (nodes->all_pass) {
    for (std::size_t i = 0; i < ids.size(); i += kBlock) {
      budget_.poll();
      f(ids.subspan(i, std::min(kBlock, ids.size() - i)));
    }
    return true;
  }
  // Every id is written and only those that pass are kept: whether a node passes follows no
  // pattern a branch predicts.
  std::vector<NodeId> passed(kBlock);
  std::size_t kept = 0;
  auto take = [&](NodeId id, bool passes) {
    passed[kept] = id;
    kept += passes;
    if (kept == kBlock) {
      f(passed);
      kept = 0;
    }
  };
  if (nodes->tests) {
    nodes->tests->each(
        ids, [&](NodeId id) { return filter_element(false, id, d, nodes->labels_known); },
        [&](std::size_t i) { budget_.poll_step(i); }, take);
  } else {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      budget_.poll_step(i);
      take(ids[i], filter_element(false, ids[i], d, nodes->labels_known));
    }
  }
  if (kept != 0) f(std::span<const NodeId>(passed.data(), kept));
  return true;
}

std::vector<ProjectedRow> Runtime::count_rows(const Query& q, const planner::PlanNode& node) {
  const Query& counted = *node.form;
  // One row holding the number of MATCH rows, which counting finds without building them.
  std::uint64_t n;
  if (!q.has_any_optional() && !q.has_any_selected()) {
    n = count_pattern(counted.matches.front().pattern, *node.count);
  } else if (std::optional<std::uint64_t> found = node.count ? count_with_optionals(counted, *node.count)
                                                              : std::nullopt) {
    n = *found;
  } else {
    n = run_match_chain(q, 0).size();
  }
  std::vector<ProjectedRow> out(1);
  out[0].push_back(Value(static_cast<std::int64_t>(n)));
  return out;
}

}  // namespace torvel::runtime
