#include "planner/planner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elaborate/walk.h"
#include "optimizer/conjunctive.h"
#include "optimizer/pushdown.h"
#include "planner/count_plan.h"
#include "planner/join_shape.h"
#include "planner/reads.h"
#include "planner/search_pin.h"
#include "planner/shape.h"
#include "syntax/path_pattern.h"
#include "syntax/walk.h"

namespace torvel::planner {

using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;
using util::Switch;

namespace {

// A streamed heap keeps at most this many rows; a larger limit collects and sorts.
constexpr std::uint64_t kMaxStreamedTopK = 4096;

bool is_count_star(const Expr& e) {
  const auto* agg = e.get_if<Expr::Agg>();
  return agg != nullptr && agg->agg->is_count_star();
}

// Whether some RETURN item aggregates over rows (an aggregate over a group variable of a
// quantified pattern is evaluated per row instead).
bool aggregated(const Query& q) {
  if (q.group_by) return true;
  if (!q.returns) return false;
  syntax::VarSet group_vars;
  for (const syntax::MatchStatement& m : q.matches) {
    syntax::VarSet g = m.pattern.group_vars();
    group_vars.insert(g.begin(), g.end());
  }
  for (const syntax::ReturnItem& item : *q.returns) {
    if (item.expr.has_row_aggregate([&](std::string_view name) { return group_vars.contains(name); })) return true;
  }
  return false;
}

std::string keys_text(const std::vector<syntax::SortSpec>& specs) {
  std::string out;
  for (const syntax::SortSpec& s : specs) {
    if (!out.empty()) out += ", ";
    syntax::append_text(out, s.key);
    if (s.dir == syntax::SortDir::Desc) out += " DESC";
  }
  return out;
}

// The comparisons with constants that the pattern's elements test, as `v.p op c` texts.
void append_element_tests(std::string& out, const PathPattern& p) {
  if (const syntax::Descriptor* d = p.element_descriptor()) {
    for (const syntax::ValuePred& v : d->value_preds) {
      out += out.empty() ? " testing " : ", ";
      syntax::append_text(out, Expr::binop(v.op, Expr::attr(d->var.value_or("_"), v.prop), Expr::constant(v.value)));
    }
    return;
  }
  std::visit(
      [&](const auto& n) {
        if constexpr (requires { n.left; }) {
          append_element_tests(out, *n.left);
          append_element_tests(out, *n.right);
        } else if constexpr (requires { n.pattern; }) {
          append_element_tests(out, *n.pattern);
        }
      },
      p.node);
}

// The patterns, and the comparisons their elements test (which the pattern's text leaves out).
std::string patterns_text(const Query& q) {
  std::string out;
  std::string tests;
  for (const syntax::MatchStatement& m : q.matches) {
    if (!out.empty()) out += m.is_optional() ? " OPTIONAL " : ", ";
    out += syntax::to_string(m.pattern);
    append_element_tests(tests, m.pattern);
  }
  return out + tests;
}

// The parts of `p` the triejoin runs, as the rows' stream meets them from the top: the whole
// pattern where the join takes it, else the largest parts it takes below.
void triejoin_parts(const PathPattern& p, const util::Switches& switches, std::vector<const PathPattern*>& out) {
  if (p.kind() == PatternKind::Filter || p.kind() == PatternKind::Concat || p.kind() == PatternKind::Join) {
    if (triejoin_accepts(p, switches)) {
      out.push_back(&p);
      return;
    }
  }
  std::visit(
      [&](const auto& n) {
        if constexpr (requires { n.left; }) {
          triejoin_parts(*n.left, switches, out);
          triejoin_parts(*n.right, switches, out);
        } else if constexpr (requires { n.pattern; }) {
          triejoin_parts(*n.pattern, switches, out);
        }
      },
      p.node);
}

// How the rows of the plain statements are found: " by triejoin" where the join takes them
// whole, " by triejoin of <part>, ..." where it takes parts of them, nothing where every part
// is expanded.
std::string triejoin_text(const Query& q, const util::Switches& switches) {
  const PathPattern whole = q.collapsed_pattern();
  std::vector<const PathPattern*> parts;
  triejoin_parts(whole, switches, parts);
  if (parts.empty()) return "";
  if (parts.size() == 1 && parts.front() == &whole) return " by triejoin";
  std::string out = " by triejoin of ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += syntax::to_string(*parts[i]);
  }
  return out;
}

// Where the rows come from: the MATCH statements, or NEAREST over them.
PlanNode source(const Query& q, std::uint64_t limit, const util::Switches& switches) {
  std::string detail = patterns_text(q);
  if (!q.has_any_optional() && !q.has_any_selected() && !q.nearest) detail += triejoin_text(q, switches);
  // How a join over one statement tests its WHERE, conjunct by conjunct.
  if (q.matches.size() == 1 && !q.has_any_optional() && !q.has_any_selected()) {
    if (std::string staged = staging_text(q.matches.front().pattern); !staged.empty()) {
      detail += " tested at " + staged;
    }
  }
  PlanNode match = PlanNode::make(Op::Match, std::move(detail));
  if (!q.nearest) {
    match.limit = limit;
    return match;
  }
  PlanNode nearest = PlanNode::make(Op::Nearest,
                                    std::to_string(q.nearest->k) + " " + q.nearest->var + "." + q.nearest->attr,
                                    {std::move(match)});
  nearest.limit = limit;
  return nearest;
}

// The comma join of a query's plain statements as the one path it walks, when it does: the
// form every count road takes, whatever the form the user wrote.
PathPattern as_chain(PathPattern p, const util::Switches& switches) {
  if (switches.on(Switch::DisableConjunctiveChain)) return p;
  if (std::optional<PathPattern> chain = optimizer::chain_of_join(p)) return std::move(*chain);
  return p;
}

// ---- Accept rules ----

// Under this many elements (of a label, of the graph) reading them all costs next to nothing:
// the choices that trade a walk over every element for lookups, walks or groupings of their own
// are made only above it.
constexpr std::uint64_t kFewElements = 4096;

// ListPins: the rows of a pattern whose WHERE asks `x.p IN [constants]` of a node variable x
// with one label (or `x.p = c1 OR x.p = c2 ...`): the union, node by node in ascending order, of the runs pinned at the
// nodes the lookups of the constants find, every condition still tested on each row. A row of
// the pattern binds x to a node of the label whose p equals a listed constant, which that
// constant's lookup finds; the pinned runs hold exactly those rows. One plain MATCH part, no
// OPTIONAL, path search or NEAREST; at most kMostListed constants. `x.p = c` alone is the list
// of one constant where the plan would read the whole label for the rows of the nodes it pins;
// elsewhere the row stream pins it by the same lookup.
constexpr std::size_t kMostListed = 64;

// The conjuncts of every WHERE of a plain pattern: each holds on every row it gives.
void pattern_conjuncts(const PathPattern& p, std::vector<const Expr*>& out) {
  if (const auto* f = p.get_if<PathPattern::Filter>()) {
    split_conjuncts(f->cond, out);
    pattern_conjuncts(*f->pattern, out);
  } else if (const auto* c = p.get_if<PathPattern::Concat>()) {
    pattern_conjuncts(*c->left, out);
    pattern_conjuncts(*c->right, out);
  } else if (const auto* j = p.get_if<PathPattern::Join>()) {
    pattern_conjuncts(*j->left, out);
    pattern_conjuncts(*j->right, out);
  }
}

// `e` as `var.prop = c` (either way round) with a constant c: the property and c; none otherwise.
const Expr::AttrLookup* equality_with_constant(const Expr& e, const model::Value*& c) {
  const auto* b = e.get_if<Expr::Binop>();
  if (b == nullptr || b->op != syntax::BinOp::Eq) return nullptr;
  const auto* attr = b->left->get_if<Expr::AttrLookup>();
  const auto* k = b->right->get_if<Expr::Const>();
  if (attr == nullptr || k == nullptr) {
    attr = b->right->get_if<Expr::AttrLookup>();
    k = b->left->get_if<Expr::Const>();
  }
  if (attr == nullptr || k == nullptr) return nullptr;
  c = &k->value;
  return attr;
}

// The property and constants of `x.p = c1 OR x.p = c2 ...` over one property, into `values`.
const Expr::AttrLookup* equalities_of_one_property(const Expr& e, std::vector<model::Value>& values) {
  if (const auto* b = e.get_if<Expr::Binop>(); b != nullptr && b->op == syntax::BinOp::Or) {
    const Expr::AttrLookup* left = equalities_of_one_property(*b->left, values);
    const Expr::AttrLookup* right = left != nullptr ? equalities_of_one_property(*b->right, values) : nullptr;
    return right != nullptr && *left == *right ? left : nullptr;
  }
  const model::Value* c = nullptr;
  const Expr::AttrLookup* attr = equality_with_constant(e, c);
  if (attr != nullptr) values.push_back(*c);
  return attr;
}

// A node pattern of `p` with a variable and one label, tested `prop = c` with a constant: the
// same pin as `x.prop IN [c]`.
std::optional<ListPin> equality_pin(const PathPattern& p) {
  if (const syntax::Descriptor* d = p.element_descriptor()) {
    if (p.kind() != PatternKind::Node || !d->var || !d->dtype.label.is(typing::LabelType::Kind::Label)) {
      return std::nullopt;
    }
    for (const syntax::ValuePred& pred : d->value_preds) {
      if (pred.op == syntax::BinOp::Eq) {
        return ListPin{*d->var, std::string(d->dtype.label.name()), pred.prop, {pred.value}};
      }
    }
    return std::nullopt;
  }
  std::optional<ListPin> found;
  syntax::for_each_subpattern(p, [&](const PathPattern& c) {
    if (!found) found = equality_pin(c);
  });
  return found;
}

// Whether `plan` folds the MATCH rows by reading every node or edge of a label (the count
// roads, the aggregates over the adjacency or the columns), under operators that only order,
// cut or dedupe what it gives: a node an equality pins holds all of its rows, which its runs
// find for a fraction of that.
bool folds_whole_label(const PlanNode& plan) {
  const PlanNode* at = &plan;
  while ((at->op == Op::Limit || at->op == Op::Sort || at->op == Op::TopK || at->op == Op::Distinct) &&
         !at->children.empty()) {
    at = &at->children.front();
  }
  switch (at->op) {
    case Op::CountRows:
    case Op::EdgeAggregate:
    case Op::DegreeCount:
    case Op::ComputedGroups: return true;
    case Op::GroupTable: return at->from_columns;
    default: return false;
  }
}

// An equality pins where the label is large and the nodes it finds are few: the whole label
// read for a small one costs less than the lookup and the runs, and past kFewPinnedNodes the
// runs cost more than the label (the runtime gives up on them there too).
constexpr std::uint64_t kFewPinnedNodes = 256;

bool equality_worth_pinning(const ListPin& pin, const Counts& counts) {
  if (counts.nodes_with_label(pin.label) < kFewElements) return false;
  const std::optional<std::uint64_t> found = counts.nodes_equal(pin.label, pin.prop, pin.values.front());
  return found && *found <= kFewPinnedNodes;
}

// `equalities`: the counts that weigh a lone equality as a pin (none: it is not one).
std::optional<ListPin> list_pin_of(const Query& q, const util::Switches& switches, const Counts* equalities) {
  if (switches.on(Switch::DisablePinInList) || q.has_any_optional() || q.has_any_selected() || q.nearest) {
    return std::nullopt;
  }
  const PathPattern whole = q.collapsed_pattern();
  syntax::VarSet node_vars;
  if (!pattern_is_plain(whole, node_vars)) return std::nullopt;
  std::vector<const Expr*> conds;
  pattern_conjuncts(whole, conds);
  for (const Expr* c : conds) {
    const Expr::AttrLookup* attr = nullptr;
    std::vector<model::Value> values;
    const auto* b = c->get_if<Expr::Binop>();
    if (b != nullptr && b->op == syntax::BinOp::In) {
      attr = b->left->get_if<Expr::AttrLookup>();
      const auto* list = b->right->get_if<Expr::Const>();
      const model::ValueList* items = list != nullptr ? list->value.get_if<model::ValueList>() : nullptr;
      if (attr == nullptr || items == nullptr || items->size() > kMostListed) continue;
      values.assign(items->begin(), items->end());
    } else if (b != nullptr && b->op == syntax::BinOp::Or) {
      attr = equalities_of_one_property(*c, values);
      if (attr == nullptr || values.size() > kMostListed) continue;
    } else {
      continue;
    }
    if (!node_vars.contains(attr->var)) continue;
    const syntax::Descriptor* d = node_descriptor(whole, attr->var);
    if (d == nullptr || !d->dtype.label.is(typing::LabelType::Kind::Label)) continue;
    return ListPin{attr->var, std::string(d->dtype.label.name()), attr->attr, std::move(values)};
  }
  if (equalities == nullptr) return std::nullopt;
  std::optional<ListPin> pin = equality_pin(whole);
  if (!pin || !equality_worth_pinning(*pin, *equalities)) return std::nullopt;
  return pin;
}

// ListPins over `plan`, when the query has such a conjunct; `plan` alone otherwise. Where the
// lookups answer, `plan` runs over the pinned rows, its operators that read the MATCH rows
// from elsewhere (the property columns, the stored adjacency, the count roads) taking them from
// the row stream instead; where they cannot, `plan` runs as it is.
PlanNode pinned_by_list(const Query& q, PlanNode plan, const util::Switches& switches, const Counts* counts) {
  std::optional<ListPin> pin = list_pin_of(q, switches, folds_whole_label(plan) ? counts : nullptr);
  if (!pin) return plan;
  std::string detail = pin->var + "." + pin->prop + " of " + pin->label + " in " + std::to_string(pin->values.size()) +
                       " constant(s)";
  PlanNode node = PlanNode::make(Op::ListPins, std::move(detail), {std::move(plan)});
  node.list_pin = std::make_shared<const ListPin>(std::move(*pin));
  return node;
}

// CountRows: RETURN count(*) alone, without GROUP BY or NEAREST.
bool count_rows_accepts(const Query& q) {
  return q.returns && q.returns->size() == 1 && is_count_star(q.returns->front().expr) && !q.group_by &&
         !q.nearest;
}

// ShortestDepths: a query with a shortest-path search whose RETURN needs only counts and path
// lengths (the search decides the rest from the shape of its pattern and items).
bool shortest_depths_accepts(const Query& q, const util::Switches& switches) {
  return q.has_any_selected() && !switches.on(Switch::DisableShortestDepths) &&
         !switches.on(Switch::DisableShortestBfs);
}

// Whether the DISTINCT aggregates among the items, if any, are ones the EdgeAggregate folds:
// COUNT, MIN or MAX of a property, or COUNT of one of the pattern's variables `vars` itself, in
// groups keyed on `a` alone or in one group. A count keeps each group's values apart as the walk
// meets the group's rows (never their order, which a SUM or AVG of floats would need); a MIN or
// MAX is the same without DISTINCT. Groups of pairs (keys over both ends) keep no such values.
bool distinct_aggregates_taken(const Query& q, std::string_view a, std::span<const std::string_view> vars,
                               const util::Switches& switches) {
  const bool elements = !switches.on(Switch::DisableEdgeAggregateDistinctElements);
  bool any = false;
  bool taken = true;
  for (const syntax::ReturnItem& item : *q.returns) {
    item.expr.walk_aggs([&](const syntax::Aggregator& agg) {
      const syntax::Aggregator::GeneralSet* g = agg.general();
      if (g == nullptr || g->quantifier != syntax::SetQuantifier::Distinct) return;
      any = true;
      const bool kind = g->kind == syntax::GeneralSetKind::Count || g->kind == syntax::GeneralSetKind::Min ||
                        g->kind == syntax::GeneralSetKind::Max;
      const auto* v = g->expr.get_if<Expr::Var>();
      const bool element = elements && v != nullptr && g->kind == syntax::GeneralSetKind::Count &&
                           std::find(vars.begin(), vars.end(), v->name) != vars.end();
      if (!kind || (g->expr.get_if<Expr::AttrLookup>() == nullptr && !element)) taken = false;
    });
  }
  if (!any || !taken) return taken;
  if (q.group_by) {
    return std::all_of(q.group_by->begin(), q.group_by->end(), [&](const Expr& k) { return reads_only(k, a); });
  }
  return std::all_of(q.returns->begin(), q.returns->end(), [&](const syntax::ReturnItem& item) {
    return item.is_aggregate() || reads_only(item.expr, a);
  });
}

// EdgeAggregate: aggregates over one edge pattern (a)-[...]->(b) with a named first node, in
// one MATCH statement without OPTIONAL, path search, NEAREST or DISTINCT, whose DISTINCT
// aggregates distinct_aggregates_taken takes. A test of either node that needs nothing from the
// row (labels, comparisons with constants, WHERE conjuncts moved into the pattern) is its
// input's filter, applied once per node. Its other keys and aggregates it checks itself, and it
// steps aside where the data would give another order or another float sum. The edge asks for
// one label, or a label expression alone (K|L, !K, K&L, any label: the walks test each edge
// with the expression's bitmap; TORVEL_DISABLE_EDGE_AGGREGATE_LABEL_EXPRESSIONS leaves those to
// the rows), or one label with tests of the edge alone.
bool edge_aggregate_accepts(const Query& q, const util::Switches& switches) {
  if (switches.on(Switch::DisableEdgeAggregate) || q.matches.size() != 1 || q.has_any_optional() ||
      q.has_any_selected() || q.nearest || q.distinct || !q.returns || q.returns->empty()) {
    return false;
  }
  const std::optional<std::array<const PathPattern*, 3>> chain = edge_chain(q.matches.front().pattern);
  if (!chain) return false;
  // Tests of the edge beside a label expression (or no label) are no edge test the walks take.
  const syntax::Descriptor* e = (*chain)[1]->element_descriptor();
  if (e != nullptr && !e->dtype.label.is(typing::LabelType::Kind::Label) && !labels_alone(e)) return false;
  if (label_expression_alone(e) && switches.on(Switch::DisableEdgeAggregateLabelExpressions)) return false;
  const syntax::Descriptor* a = (*chain)[0]->element_descriptor();
  if (a == nullptr || !a->var || !a->value_filters.empty()) return false;
  std::vector<std::string_view> vars;
  for (const PathPattern* x : *chain) {
    if (const syntax::Descriptor* d = x->element_descriptor(); d != nullptr && d->var) vars.push_back(*d->var);
  }
  return distinct_aggregates_taken(q, *a->var, vars, switches);
}

// Whether every key of the groups (GROUP BY, else the items that aggregate nothing) is computed
// from `var` alone, and there is one.
bool keyed_only_on(const Query& q, std::string_view var) {
  bool any = false;
  if (q.group_by) {
    for (const Expr& k : *q.group_by) {
      if (!computed_from(k, var)) return false;
      any = true;
    }
    return any;
  }
  for (const syntax::ReturnItem& item : *q.returns) {
    if (item.is_aggregate()) continue;
    if (!computed_from(item.expr, var)) return false;
    any = true;
  }
  return any;
}

// A query over one edge (a)-[e]->(b) whose groups are keyed on b, written from b: (b)<-[e]-(a).
// Both spellings bind the same rows; the edge aggregate walks this form (from the node its groups
// are keyed on) and gives the groups in the order the rows of the query as written meet them.
// None where the query is not such a one.
std::optional<Query> keyed_from_far_end(const Query& q) {
  if (q.matches.size() != 1 || !q.returns || !aggregated(q) || q.has_any_optional() || q.has_any_selected()) {
    return std::nullopt;
  }
  const std::optional<std::array<const PathPattern*, 3>> chain = edge_chain(q.matches.front().pattern);
  if (!chain) return std::nullopt;
  const syntax::Descriptor* b = (*chain)[2]->element_descriptor();
  if (b == nullptr || !b->var || !keyed_only_on(q, *b->var)) return std::nullopt;
  const syntax::Descriptor* a = (*chain)[0]->element_descriptor();
  if (a != nullptr && a->var && keyed_only_on(q, *a->var)) return std::nullopt;
  Query from_b = q;
  from_b.matches.front().pattern = reversed_chain(*chain);
  return from_b;
}

// How far a node pattern narrows the nodes it binds, as far as the pattern tells without counts:
// an equality with a constant (a key, mostly) most, any other comparison less, labels not at all.
int narrowing(const syntax::Descriptor* d) {
  int n = 0;
  if (d == nullptr) return n;
  for (const syntax::ValuePred& v : d->value_preds) n = std::max(n, v.op == syntax::BinOp::Eq ? 2 : 1);
  return n;
}

// A chain whose last node narrows its rows more than its first, written from that node: the same
// rows, each walked the other way. The count roads and the edge aggregate start from the first
// node, so a test that would be checked at every edge's far end instead picks the nodes to start
// from. None where the chain is best walked as written, or `p` is no chain.
std::optional<PathPattern> from_narrower_end(const PathPattern& p) {
  // A condition over the whole chain holds of the same rows walked either way.
  if (const auto* f = p.get_if<PathPattern::Filter>()) {
    std::optional<PathPattern> inner = from_narrower_end(*f->pattern);
    if (!inner) return std::nullopt;
    return PathPattern::filter(std::move(*inner), f->cond);
  }
  std::vector<const PathPattern*> elems;
  if (!chain_elements(p, elems) || elems.size() < 3 || elems.front()->kind() != PatternKind::Node ||
      elems.back()->kind() != PatternKind::Node) {
    return std::nullopt;
  }
  if (narrowing(elems.back()->element_descriptor()) <= narrowing(elems.front()->element_descriptor())) {
    return std::nullopt;
  }
  return reversed_chain(elems);
}

// A query whose aggregates make one group over one edge, written from the end that narrows the
// rows more (from_narrower_end): with one group, the order the rows come in shows nowhere.
std::optional<Query> one_group_from_narrower_end(const Query& q) {
  if (q.matches.size() != 1 || !q.returns || q.group_by || q.has_any_optional() || q.has_any_selected()) {
    return std::nullopt;
  }
  for (const syntax::ReturnItem& item : *q.returns) {
    if (!item.is_aggregate()) return std::nullopt;
  }
  std::optional<PathPattern> reversed = from_narrower_end(q.matches.front().pattern);
  if (!reversed) return std::nullopt;
  Query out = q;
  out.matches.front().pattern = std::move(*reversed);
  return out;
}

// The elements of a chain under WHERE filters, its own or its elements', in order, with the
// filters' conditions into `conds`; false for any other pattern.
bool filtered_chain_of(const PathPattern& p, std::vector<const PathPattern*>& elems, std::vector<const Expr*>& conds) {
  if (const auto* c = p.get_if<PathPattern::Concat>()) {
    return filtered_chain_of(*c->left, elems, conds) && filtered_chain_of(*c->right, elems, conds);
  }
  if (const auto* f = p.get_if<PathPattern::Filter>()) {
    // An element's condition is met while it is matched, before any over the whole chain.
    if (!filtered_chain_of(*f->pattern, elems, conds)) return false;
    conds.push_back(&f->cond);
    return true;
  }
  if (p.kind() != PatternKind::Node && !is_edge_pattern(p)) return false;
  elems.push_back(&p);
  return true;
}

// A chain under WHERE filters (its own or its elements': a property map on an edge is one) whose
// conjuncts compare its edges' properties with constants, with those conjuncts made tests of the
// edges, as the optimizer makes those over nodes tests of the nodes: a count then tests each
// edge once as it walks, rather than listing the rows for the filter. The other conjuncts stay
// in one filter over the chain, which binds the same rows. Only an edge variable bound once, by
// an edge of the chain. As given for any other pattern.
PathPattern edge_tests_in_chain(PathPattern p) {
  std::vector<const PathPattern*> elems;
  std::vector<const Expr*> conds;
  if (!filtered_chain_of(p, elems, conds) || conds.empty()) return p;
  std::vector<std::string_view> edge_vars;
  std::vector<std::string_view> seen;
  for (const PathPattern* x : elems) {
    const syntax::Descriptor* d = x->element_descriptor();
    if (d == nullptr || !d->var) continue;
    if (std::find(seen.begin(), seen.end(), *d->var) != seen.end()) {
      std::erase(edge_vars, *d->var);
      continue;
    }
    seen.push_back(*d->var);
    if (is_edge_pattern(*x)) edge_vars.push_back(*d->var);
  }
  if (edge_vars.empty()) return p;
  std::vector<optimizer::pushdown::VarTest> tests;
  std::vector<Expr> residual;
  for (const Expr* cond : conds) {
    for (Expr& c : optimizer::pushdown::flatten_and(*cond)) {
      std::optional<optimizer::pushdown::VarTest> t = optimizer::pushdown::constant_comparison(c);
      if (t && std::find(edge_vars.begin(), edge_vars.end(), t->var) != edge_vars.end()) {
        tests.push_back(std::move(*t));
      } else {
        residual.push_back(std::move(c));
      }
    }
  }
  if (tests.empty()) return p;
  // The chain again, left-deep as the walks take it, each tested edge with its tests.
  std::optional<PathPattern> out;
  for (const PathPattern* x : elems) {
    PathPattern e = *x;
    if (is_edge_pattern(e)) {
      std::visit(
          [&](auto& n) {
            if constexpr (requires { n.desc; }) {
              if (n.desc && n.desc->var) {
                for (const optimizer::pushdown::VarTest& t : tests) {
                  if (t.var == *n.desc->var) n.desc->value_preds.push_back(t.pred);
                }
              }
            }
          },
          e.node);
    }
    out = out ? PathPattern::concat(std::move(*out), std::move(e)) : std::move(e);
  }
  if (residual.empty()) return std::move(*out);
  return PathPattern::filter(std::move(*out), optimizer::pushdown::rebuild_and(std::move(residual)));
}

// The named node pattern of `p`, a node under WHERE conditions that read nothing but the node
// and hold no subquery (the aggregates over the columns test them per block of nodes); null
// for any other pattern.
const syntax::Descriptor* filtered_node(const PathPattern& p) {
  std::vector<const Expr*> conds;
  const PathPattern* node = lone_node(p, &conds);
  const syntax::Descriptor* d = node != nullptr ? node->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || !d->value_filters.empty()) return nullptr;
  for (const Expr* cond : conds) {
    if (cond->contains_subquery()) return nullptr;
    for (const std::string& name : expr_reads(*cond)) {
      if (name != *d->var) return nullptr;
    }
  }
  return d;
}

// A GroupTable from the columns: one MATCH of one named node pattern (its tests in the
// pattern, or a WHERE over the node alone), keys that are properties of the node (GROUP BY,
// else the items without an aggregate), items that are those keys or COUNT(*), COUNT, SUM, AVG,
// MIN or MAX of a property of the node without DISTINCT, DISTINCT only over items that are all
// keys, ORDER BY keys that name items only. What it reads of the data (a key that is neither an integer nor a text) is
// the operator's.
bool node_aggregate_accepts(const Query& q, const util::Switches& switches) {
  if (switches.on(Switch::DisableNodeAggregate) || q.matches.size() != 1 || q.has_any_optional() ||
      q.has_any_selected() || q.nearest || !q.returns || q.returns->empty()) {
    return false;
  }
  if (q.distinct && (q.group_by || std::any_of(q.returns->begin(), q.returns->end(),
                                                [](const syntax::ReturnItem& i) { return i.is_aggregate(); }))) {
    return false;
  }
  const syntax::Descriptor* d = filtered_node(q.matches.front().pattern);
  if (d == nullptr) return false;
  const auto prop_of_node = [&](const Expr& e) {
    const auto* a = e.get_if<Expr::AttrLookup>();
    return a != nullptr && a->var == *d->var;
  };
  if (q.group_by && !std::all_of(q.group_by->begin(), q.group_by->end(), prop_of_node)) return false;
  for (const syntax::ReturnItem& item : *q.returns) {
    if (const auto* agg = item.expr.get_if<Expr::Agg>()) {
      if (agg->agg->is_count_star()) continue;
      const syntax::Aggregator::GeneralSet* g = agg->agg->general();
      if (g == nullptr || g->quantifier != syntax::SetQuantifier::All || g->kind == syntax::GeneralSetKind::CollectList ||
          !prop_of_node(g->expr)) {
        return false;
      }
      continue;
    }
    if (item.is_aggregate() || !prop_of_node(item.expr)) return false;
    if (q.group_by && std::find(q.group_by->begin(), q.group_by->end(), item.expr) == q.group_by->end()) return false;
  }
  if (q.order_by) {
    for (const syntax::SortSpec& s : *q.order_by) {
      if (s.key.get_if<Expr>() != nullptr) return false;
    }
  }
  return true;
}

// Whether `e` is made only of what the compiled expressions take (numbers, booleans and NULL
// as constants, + - * / %, comparisons, AND, OR, NOT, IS [NOT] NULL, CASE, COALESCE) over
// properties of `var`: its value for a node follows from the node's property columns.
bool computed_of_node(const Expr& e, const std::string& var) {
  const auto of = [&](const Expr& x) { return computed_of_node(x, var); };
  if (const auto* c = e.get_if<Expr::Const>()) {
    const model::ValueKind k = c->value.kind();
    return k == model::ValueKind::Null || k == model::ValueKind::Int || k == model::ValueKind::Float ||
           k == model::ValueKind::Bool;
  }
  if (const auto* a = e.get_if<Expr::AttrLookup>()) return a->var == var;
  if (const auto* b = e.get_if<Expr::Binop>()) {
    switch (b->op) {
      case syntax::BinOp::Add: case syntax::BinOp::Sub: case syntax::BinOp::Mul: case syntax::BinOp::Div:
      case syntax::BinOp::Mod: case syntax::BinOp::Lt: case syntax::BinOp::Gt: case syntax::BinOp::Le:
      case syntax::BinOp::Ge: case syntax::BinOp::Eq: case syntax::BinOp::Ne: case syntax::BinOp::And:
      case syntax::BinOp::Or:
        return of(*b->left) && of(*b->right);
      default: return false;
    }
  }
  if (const auto* u = e.get_if<Expr::Unop>()) return of(*u->operand);
  if (const auto* n = e.get_if<Expr::IsNull>()) return of(*n->operand);
  if (const auto* c = e.get_if<Expr::Coalesce>()) return std::all_of(c->args.begin(), c->args.end(), of);
  if (const auto* c = e.get_if<Expr::Case>()) {
    for (const auto& branch : c->branches) {
      if (!of(branch.cond) || !of(branch.result)) return false;
    }
    return !c->else_expr || of(**c->else_expr);
  }
  return false;
}

// The node aggregate's shape where some keys or arguments are computed from the node's
// properties (computed_of_node) instead of being properties: the node aggregate evaluates them
// by node id from the columns. Not where the compiled expressions are off, which it evaluates
// with; what a compiled expression declines for a node, the evaluator answers for it.
bool node_computed_accepts(const Query& q, const util::Switches& switches) {
  if (switches.on(Switch::DisableNodeComputed) || switches.on(Switch::DisableCompiledExpr) ||
      switches.on(Switch::DisableNodeAggregate) || q.matches.size() != 1 || q.has_any_optional() ||
      q.has_any_selected() || q.nearest || !q.returns || q.returns->empty() || q.distinct) {
    return false;
  }
  const syntax::Descriptor* d = filtered_node(q.matches.front().pattern);
  if (d == nullptr) return false;
  bool computed = false;
  const auto takes = [&](const Expr& e) {
    if (!computed_of_node(e, *d->var)) return false;
    computed = computed || e.get_if<Expr::AttrLookup>() == nullptr;
    return true;
  };
  if (q.group_by && !std::all_of(q.group_by->begin(), q.group_by->end(), takes)) return false;
  for (const syntax::ReturnItem& item : *q.returns) {
    if (const auto* agg = item.expr.get_if<Expr::Agg>()) {
      if (agg->agg->is_count_star()) continue;
      const syntax::Aggregator::GeneralSet* g = agg->agg->general();
      if (g == nullptr || g->quantifier != syntax::SetQuantifier::All || g->kind == syntax::GeneralSetKind::CollectList ||
          !takes(g->expr)) {
        return false;
      }
      continue;
    }
    if (item.is_aggregate() || !takes(item.expr)) return false;
    if (q.group_by && std::find(q.group_by->begin(), q.group_by->end(), item.expr) == q.group_by->end()) return false;
  }
  if (q.order_by) {
    for (const syntax::SortSpec& s : *q.order_by) {
      if (s.key.get_if<Expr>() != nullptr) return false;
    }
  }
  return computed;
}

// DegreeCount: count(*) grouped by the first node of one edge (one_edge: a directed edge, its
// edge and far node tested alone), counted per first node instead of listed. Only where the
// output cannot depend on the order groups are found in, which differs from the listing's:
// every key the first node or one of its properties, each covered by ORDER BY, every item a
// key or COUNT(*). One MATCH statement without OPTIONAL, path search, NEAREST or DISTINCT.
// The walk still declines on the data: a graph with pending changes, keys whose values are
// not all of one kind ordered as grouped.
bool degree_count_accepts(const Query& q, const util::Switches& switches) {
  if (switches.on(Switch::DisableDegreeCount) || q.matches.size() != 1 || q.has_any_optional() ||
      q.has_any_selected() || q.nearest || q.distinct || !q.group_by || q.group_by->empty() || !q.order_by ||
      !q.returns) {
    return false;
  }
  const PathPattern pattern = q.collapsed_pattern();
  std::vector<const PathPattern*> elems;
  if (!chain_elements(pattern, elems)) return false;
  const std::optional<OneEdge> shape = one_edge(elems);
  if (!shape || shape->first == nullptr || !shape->first->var) return false;
  const std::string& var = *shape->first->var;
  const std::vector<Expr>& keys = *q.group_by;
  for (const Expr& k : keys) {
    const auto* a = k.get_if<Expr::AttrLookup>();
    const auto* v = k.get_if<Expr::Var>();
    if (!((a != nullptr && a->var == var) || (v != nullptr && v->name == var))) return false;
  }
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  for (const syntax::ReturnItem& item : items) {
    const auto* agg = item.expr.get_if<Expr::Agg>();
    if (agg != nullptr && agg->agg->is_count_star()) continue;
    if (std::find(keys.begin(), keys.end(), item.expr) == keys.end()) return false;
  }
  for (const Expr& k : keys) {
    bool covered = false;
    for (const syntax::SortSpec& s : *q.order_by) {
      if (const Expr* e = s.key.get_if<Expr>()) covered = covered || *e == k;
      if (const auto* c = s.key.get_if<syntax::SortKey::Column>()) {
        covered = covered || (c->col < items.size() && items[c->col].expr == k);
      }
    }
    if (!covered) return false;
  }
  return true;
}

// OptionalCount: COUNT(*) and COUNT of a variable (no DISTINCT, no other aggregate) over a plain
// first statement followed by OPTIONAL ones, every key, item and ORDER BY key outside those
// counts reading only what the first statement binds. Each row of the first statement then
// stands for the rows the optional parts add to it, known from their rows per shared node.
bool optional_count_accepts(const Query& q, const util::Switches& switches) {
  if (switches.on(Switch::DisableOptionalGroupCount) || q.matches.size() < 2 || q.matches.front().is_optional() ||
      q.has_any_selected() || q.nearest || !q.returns) {
    return false;
  }
  const syntax::VarSet first = pattern_binders(q.matches.front().pattern);
  syntax::VarSet added;
  for (std::size_t i = 1; i < q.matches.size(); ++i) {
    if (!q.matches[i].is_optional()) return false;
    for (const std::string& n : pattern_binders(q.matches[i].pattern)) {
      if (!first.contains(n)) added.insert(n);
    }
  }
  auto reads_first_only = [&](const Expr& e) {
    if (e.contains_agg()) return false;
    const syntax::VarSet reads = expr_reads(e);
    return std::none_of(reads.begin(), reads.end(), [&](const std::string& n) { return added.contains(n); });
  };
  auto is_count = [](const Expr& e) {
    const auto* a = e.get_if<Expr::Agg>();
    if (a == nullptr) return false;
    if (a->agg->is_count_star()) return true;
    const syntax::Aggregator::GeneralSet* g = a->agg->general();
    return g->kind == syntax::GeneralSetKind::Count && g->quantifier == syntax::SetQuantifier::All &&
           g->expr.get_if<Expr::Var>() != nullptr;
  };
  bool counts = false;
  for (const syntax::ReturnItem& item : *q.returns) {
    if (is_count(item.expr)) {
      counts = true;
    } else if (!reads_first_only(item.expr)) {
      return false;
    }
  }
  if (q.group_by && !std::all_of(q.group_by->begin(), q.group_by->end(), reads_first_only)) return false;
  if (q.order_by) {
    for (const syntax::SortSpec& s : *q.order_by) {
      if (const Expr* e = s.key.get_if<Expr>(); e != nullptr && !reads_first_only(*e)) return false;
    }
  }
  return counts;
}

PlanNode count_rows_plan(const Query& q, const util::Switches& switches) {
  PlanNode count = PlanNode::make(Op::CountRows, "");
  auto counted = std::make_shared<Query>();
  counted->matches.reserve(q.matches.size());
  if (!q.has_any_optional() && !q.has_any_selected()) {
    PathPattern chain = as_chain(q.collapsed_pattern(), switches);
    if (!switches.on(Switch::DisableCountEdgeTests)) chain = edge_tests_in_chain(std::move(chain));
    if (std::optional<PathPattern> reversed = from_narrower_end(chain)) chain = std::move(*reversed);
    count.count = std::make_shared<const CountPlan>(count_plan(chain, switches));
    counted->matches.push_back(syntax::MatchStatement::simple(std::move(chain)));
  } else if (!q.has_any_selected()) {
    // The plain statements before the first OPTIONAL one as one pattern (a leading OPTIONAL
    // MATCH binds like MATCH), then the rest, each OPTIONAL part in the form it is counted in.
    std::size_t plain = 1;
    while (plain < q.matches.size() && !q.matches[plain].is_optional()) ++plain;
    PathPattern left = q.matches.front().pattern;
    for (std::size_t i = 1; i < plain; ++i) left = PathPattern::join(std::move(left), q.matches[i].pattern);
    counted->matches.push_back(syntax::MatchStatement::simple(as_chain(std::move(left), switches)));
    for (std::size_t i = plain; i < q.matches.size(); ++i) {
      const syntax::MatchStatement& m = q.matches[i];
      counted->matches.push_back({m.kind, m.is_optional() ? as_chain(m.pattern, switches) : m.pattern});
    }
    count.count = std::make_shared<const CountPlan>(optional_count_plan(switches));
  } else {
    counted->matches = q.matches;
  }
  counted->returns = q.returns;
  count.detail = patterns_text(*counted);
  count.form = std::move(counted);
  if (shortest_depths_accepts(q, switches)) {
    return PlanNode::make(Op::ShortestDepths, "count(*)", {std::move(count)});
  }
  return count;
}

PlanNode aggregate_plan(const Query& q, std::uint64_t limit, const util::Switches& switches) {
  std::string keys;
  if (q.group_by) {
    for (const Expr& k : *q.group_by) {
      if (!keys.empty()) keys += ", ";
      keys += syntax::to_string(k);
    }
  }
  PlanNode node = PlanNode::make(Op::GroupTable, keys.empty() ? "one group" : "by " + keys, {source(q, 0, switches)});
  if (node_aggregate_accepts(q, switches)) {
    node.from_columns = true;
    node.detail += " from the columns";
  } else if (node_computed_accepts(q, switches)) {
    node = PlanNode::make(Op::ComputedGroups, keys.empty() ? "one group" : "by " + keys, {std::move(node)});
  }
  if (degree_count_accepts(q, switches)) node = PlanNode::make(Op::DegreeCount, "by " + keys, {std::move(node)});
  if (optional_count_accepts(q, switches)) {
    node = PlanNode::make(Op::OptionalCount, keys.empty() ? "one group" : "by " + keys, {std::move(node)});
  }
  // A WHERE whose every conjunct compares the edge's properties with constants becomes the edge's
  // own tests, which the walk checks edge by edge: the same rows, and the form walked is given.
  std::optional<Query> tested;
  if (q.matches.size() == 1 && !switches.on(Switch::DisableEdgeAggregateEdgeProps)) {
    PathPattern p = edge_tests_in_chain(q.matches.front().pattern);
    if (p.get_if<PathPattern::Filter>() == nullptr && p != q.matches.front().pattern) {
      tested = q;
      tested->matches.front().pattern = std::move(p);
    }
  }
  // A WHERE over the two ends of one edge (a.age + 10 < b.age) that stays a filter is the edge
  // aggregate's test of each row it walks: the chain alone is walked, the filter beside it.
  std::shared_ptr<const Expr> row_filter;
  if (q.matches.size() == 1 && !switches.on(Switch::DisableEdgeAggregatePairArgs)) {
    // Comparisons of the edge's properties with constants beside it are the edge's tests.
    const PathPattern p = edge_tests_in_chain(q.matches.front().pattern);
    const auto* f = p.get_if<PathPattern::Filter>();
    const std::optional<std::array<const PathPattern*, 3>> chain =
        f != nullptr ? edge_chain(*f->pattern) : std::nullopt;
    if (chain) {
      const syntax::Descriptor* a = (*chain)[0]->element_descriptor();
      const syntax::Descriptor* k = (*chain)[1]->element_descriptor();
      const syntax::Descriptor* b = (*chain)[2]->element_descriptor();
      const std::string_view edge = k != nullptr && k->var ? std::string_view(*k->var) : std::string_view();
      if (a != nullptr && a->var && b != nullptr && b->var && *a->var != *b->var && edge != *a->var &&
          edge != *b->var && computed_from_ends(f->cond, *a->var, *b->var, edge)) {
        Query bare = q;
        bare.matches.front().pattern = *f->pattern;
        if (edge_aggregate_accepts(bare, switches)) {
          row_filter = std::make_shared<const Expr>(f->cond);
          tested = std::move(bare);
        }
      }
    }
  }
  const Query& walked = tested ? *tested : q;
  // The walk each form of the query would take; none where no walk takes its keys and items.
  std::optional<EdgeWalkChoice> walk;
  auto walks = [&](const Query* form, const Expr* filter) {
    walk = choose_edge_walk(q, form, filter, switches);
    return walk.has_value();
  };
  // `form`: the form walked where it is not q (moved from: the detail is made first).
  auto edge_aggregate = [&](const std::string& detail, std::optional<Query>* form) {
    node = PlanNode::make(Op::EdgeAggregate, detail, {std::move(node)});
    if (form != nullptr) node.form = std::make_shared<const Query>(std::move(**form));
    node.walk = walk->walk;
    node.joined = std::move(walk->joined);
  };
  std::optional<Query> from_b;
  std::optional<Query> narrow;
  // Keyed on the far end of the edge as written, the walk of pairs starts from that end, whose
  // keys it then finds once per node.
  std::optional<Query> filtered_from_b = row_filter ? keyed_from_far_end(walked) : std::nullopt;
  if (filtered_from_b && (!edge_aggregate_accepts(*filtered_from_b, switches) || !walks(&*filtered_from_b, row_filter.get()))) {
    filtered_from_b.reset();
  }
  if (filtered_from_b) {
    edge_aggregate((keys.empty() ? "one group from " : "by " + keys + " from ") + patterns_text(*filtered_from_b) +
                       " testing " + syntax::to_string(*row_filter),
                   &filtered_from_b);
    node.row_filter = std::move(row_filter);
  } else if (row_filter && walks(&walked, row_filter.get())) {
    edge_aggregate((keys.empty() ? "one group from " : "by " + keys + " from ") + patterns_text(walked) + " testing " +
                       syntax::to_string(*row_filter),
                   &tested);
    node.row_filter = std::move(row_filter);
  } else if (row_filter) {
    // No walk tests the rows: the rows answer.
  } else if (shortest_depths_accepts(q, switches)) {
    node = PlanNode::make(Op::ShortestDepths, "", {std::move(node)});
  } else if (from_b = keyed_from_far_end(walked);
             from_b && edge_aggregate_accepts(*from_b, switches) && walks(&*from_b, nullptr)) {
    edge_aggregate((keys.empty() ? "" : "by " + keys + " ") + "from " + patterns_text(*from_b), &from_b);
  } else if (narrow = one_group_from_narrower_end(walked);
             narrow && edge_aggregate_accepts(*narrow, switches) && walks(&*narrow, nullptr)) {
    edge_aggregate("one group from " + patterns_text(*narrow), &narrow);
  } else if (edge_aggregate_accepts(walked, switches) && walks(tested ? &*tested : nullptr, nullptr)) {
    edge_aggregate(tested ? (keys.empty() ? "one group from " : "by " + keys + " from ") + patterns_text(*tested)
                          : (keys.empty() ? "one group" : "by " + keys),
                   tested ? &tested : nullptr);
  }
  if (q.distinct) node = PlanNode::make(Op::Distinct, "", {std::move(node)});
  if (q.order_by) node = PlanNode::make(Op::Sort, keys_text(*q.order_by), {std::move(node)});
  if (limit != 0) {
    node = PlanNode::make(Op::Limit, "", {std::move(node)});
    node.limit = limit;
  }
  return node;
}

// DISTINCT without aggregates, ORDER BY or LIMIT (which stops a stream at its k-th new row) is
// a grouping on every item: the group table keeps the first row of each key in the order keys
// first appear, the rows and the order DISTINCT keeps, and it reads the items' keys typed.
bool distinct_groups_accepts(const Query& q, std::uint64_t limit, const util::Switches& switches) {
  if (!q.distinct || !q.returns || q.returns->empty() || q.order_by || q.nearest || limit != 0 ||
      q.has_any_selected() || switches.on(Switch::DisableDistinctGroups)) {
    return false;
  }
  return std::none_of(q.returns->begin(), q.returns->end(),
                      [](const syntax::ReturnItem& item) { return item.is_aggregate(); });
}

PlanNode distinct_groups_plan(const Query& q, const util::Switches& switches) {
  std::string keys;
  for (const syntax::ReturnItem& item : *q.returns) {
    if (!keys.empty()) keys += ", ";
    keys += syntax::to_string(item.expr);
  }
  PlanNode node = PlanNode::make(Op::GroupTable, "by " + keys, {source(q, 0, switches)});
  if (node_aggregate_accepts(q, switches)) {
    node.from_columns = true;
    node.detail += " from the columns";
  }
  return node;
}

// EdgeRows: the rows of one MATCH statement of one edge, (a)-[e:L]->(b) or (a)<-[e:L]-(b), that
// the triejoin would list, whose edge test is one label and comparisons of the edge's properties
// with constants (in WHERE, in a property map or in the pattern), the ends tested alone and no
// variable named twice. The operator marks the label's edges that pass once and lists the rows
// from the stored adjacency in the join's order, instead of the join testing every edge it meets;
// where the data does not allow that (pending edge changes, an order the walk cannot give), the
// Match under it answers. An edge tested by its label alone between ends tested by their labels
// alone is taken too where every row is read to order them (`ordered`) and the edges are many
// (`counts`): the walk hands each row over for a few stores, where the join seeks its way to
// it. None where the query is no such one.

std::optional<Query> edge_rows_form(const Query& q, const util::Switches& switches, bool ordered = false,
                                    const Counts* counts = nullptr) {
  if (switches.on(Switch::DisableEdgeRows) || q.matches.size() != 1 || q.has_any_optional() || q.has_any_selected() ||
      q.nearest) {
    return std::nullopt;
  }
  const PathPattern whole = q.collapsed_pattern();
  if (!triejoin_accepts(whole, switches)) return std::nullopt;
  PathPattern chain = edge_tests_in_chain(whole);
  std::vector<const PathPattern*> elems;
  if (!chain_elements(chain, elems) || elems.size() != 3 || elems[0]->kind() != PatternKind::Node ||
      elems[2]->kind() != PatternKind::Node ||
      (elems[1]->kind() != PatternKind::EdgeRight && elems[1]->kind() != PatternKind::EdgeLeft)) {
    return std::nullopt;
  }
  const syntax::Descriptor* edge = elems[1]->element_descriptor();
  if (edge == nullptr || !edge->value_filters.empty() || !edge->dtype.label.is(typing::LabelType::Kind::Label)) {
    return std::nullopt;
  }
  if (edge->value_preds.empty()) {
    const auto untested = [](const PathPattern* end) {
      const syntax::Descriptor* d = end->element_descriptor();
      return d == nullptr || d->value_preds.empty();
    };
    if (!ordered || counts == nullptr || counts->edges() < kFewElements || !untested(elems[0]) ||
        !untested(elems[2])) {
      return std::nullopt;
    }
  }
  std::vector<std::string_view> names;
  for (const PathPattern* x : elems) {
    const syntax::Descriptor* d = x->element_descriptor();
    if (d == nullptr) continue;
    if (!d->value_filters.empty()) return std::nullopt;
    if (!d->var) continue;
    if (std::find(names.begin(), names.end(), *d->var) != names.end()) return std::nullopt;
    names.push_back(*d->var);
  }
  Query out = q;
  out.matches.front().pattern = std::move(chain);
  return out;
}

// Where the rows of a query that lists them come from: EdgeRows over the Match that answers
// when it steps aside, or the Match (or NEAREST) alone.
// `ordered`: every row is read, to be ordered; `counts`: the store's, where known.
PlanNode listing_source(const Query& q, std::uint64_t limit, const util::Switches& switches, bool ordered = false,
                        const Counts* counts = nullptr) {
  PlanNode match = source(q, limit, switches);
  std::optional<Query> form = edge_rows_form(q, switches, ordered, counts);
  if (!form) return match;
  std::string detail = syntax::to_string(form->matches.front().pattern);
  std::string tests;
  append_element_tests(tests, form->matches.front().pattern);
  detail += tests + ", the label's passing edges marked once";
  PlanNode rows = PlanNode::make(Op::EdgeRows, std::move(detail), {std::move(match)});
  rows.limit = limit;
  rows.form = std::make_shared<const Query>(std::move(*form));
  return rows;
}

PlanNode plan_without_scan(const Query& q, std::uint64_t limit, const util::Switches& switches,
                           const Counts* counts) {
  if (!q.returns) {
    PlanNode rows = PlanNode::make(Op::Rows, "", {listing_source(q, !q.order_by && !q.nearest ? limit : 0, switches)});
    if (!q.order_by) return rows;
    PlanNode sorted = PlanNode::make(Op::PreSort, keys_text(*q.order_by), {std::move(rows)});
    sorted.limit = limit;
    return sorted;
  }
  const bool grouped = aggregated(q);
  if (grouped && count_rows_accepts(q)) return count_rows_plan(q, switches);
  if (grouped) return aggregate_plan(q, limit, switches);
  if (distinct_groups_accepts(q, limit, switches)) return distinct_groups_plan(q, switches);
  if (!q.order_by && !q.nearest) {
    PlanNode project = PlanNode::make(Op::Project, "", {listing_source(q, 0, switches)});
    project.distinct = q.distinct;
    project.limit = limit;
    return project;
  }
  if (q.order_by) {
    const bool heap = top_k_applies(q, limit, switches);
    PlanNode order = PlanNode::make(heap ? Op::TopK : Op::Sort, keys_text(*q.order_by),
                                    {listing_source(q, 0, switches, true, counts)});
    order.distinct = q.distinct;
    order.limit = limit;
    return order;
  }
  // NEAREST keeps its k over every MATCH row: the limit applies to what it keeps.
  PlanNode project = PlanNode::make(Op::Project, "", {source(q, 0, switches)});
  project.distinct = q.distinct;
  project.limit = limit;
  return project;
}

}  // namespace

const Query* exists_body(const Expr& e, bool& negated) {
  const Expr* x = &e;
  negated = false;
  if (const auto* u = x->get_if<Expr::Unop>(); u != nullptr && u->op == syntax::UnOp::Not) {
    negated = true;
    x = &*u->operand;
  }
  if (const auto* ex = x->get_if<Expr::Exists>()) return &*ex->body;
  if (const auto* ex = x->get_if<Expr::NotExists>()) {
    negated = !negated;
    return &*ex->body;
  }
  return nullptr;
}

const Query* value_compared(const Expr& e, syntax::BinOp& op, std::int64_t& k) {
  const auto* b = e.get_if<Expr::Binop>();
  if (b == nullptr) return nullptr;
  const auto* left = b->left->get_if<Expr::ValueSubquery>();
  const auto* right = b->right->get_if<Expr::ValueSubquery>();
  const auto* constant = (left != nullptr ? b->right : b->left)->get_if<Expr::Const>();
  if ((left == nullptr) == (right == nullptr) || constant == nullptr ||
      constant->value.kind() != model::ValueKind::Int) {
    return nullptr;
  }
  using syntax::BinOp;
  switch (b->op) {
    case BinOp::Eq:
    case BinOp::Ne: op = b->op; break;
    case BinOp::Lt: op = left != nullptr ? BinOp::Lt : BinOp::Gt; break;
    case BinOp::Gt: op = left != nullptr ? BinOp::Gt : BinOp::Lt; break;
    case BinOp::Le: op = left != nullptr ? BinOp::Le : BinOp::Ge; break;
    case BinOp::Ge: op = left != nullptr ? BinOp::Ge : BinOp::Le; break;
    default: return nullptr;
  }
  k = constant->value.as_int();
  return &*(left != nullptr ? left->body : right->body);
}

bool triejoin_accepts(const PathPattern& p, const util::Switches& switches, bool pruned) {
  if (switches.on(Switch::DisableLtj)) return false;
  const PathPattern* inner = &p;
  while (const auto* f = inner->get_if<PathPattern::Filter>()) inner = f->pattern.get();
  if (inner->kind() != syntax::PatternKind::Concat && inner->kind() != syntax::PatternKind::Join) return false;
  if (inner != &p && (pruned || switches.on(Switch::DisableLtjStreamTest))) return false;
  if (pattern_has_any_direction(p) && switches.on(Switch::DisableAnydirLtj)) return false;
  return join_shape(p).has_value();
}

std::optional<SubqueryTablePlan> subquery_table_plan(const Query& body, bool exists, std::string_view bound,
                                                     const util::Switches& switches) {
  // The switches that ask for the per-binding roads keep them: their tests compare those.
  const bool per_binding = exists ? switches.on(Switch::DisableExistsPin) || switches.on(Switch::DisableEdgeProbe)
                                  : switches.on(Switch::DisableValueSubqueryPin);
  if (per_binding || switches.on(Switch::DisableSubqueryTable) || body.matches.size() != 1 || body.has_any_optional() ||
      body.has_any_selected() || body.nearest || body.group_by || body.order_by || body.limit || body.distinct) {
    return std::nullopt;
  }
  // EXISTS asks for rows of the pattern alone; VALUE for their number alone.
  if (exists ? body.returns.has_value()
             : !body.returns || body.returns->size() != 1 || !is_count_star(body.returns->front().expr)) {
    return std::nullopt;
  }
  // The body's WHERE as tests of its elements (the optimizer's pushdown for the nodes, the
  // count roads' for the edge): a condition left over needs the rows and declines the table.
  PathPattern chain = edge_tests_in_chain(optimizer::pushdown::without_repeated_preds(optimizer::pushdown::rewrite(body.matches.front().pattern)));
  std::vector<const PathPattern*> elems;
  if (!chain_elements(chain, elems) || elems.size() < 3 || elems.size() % 2 == 0) return std::nullopt;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i % 2 == 0 ? elems[i]->kind() != PatternKind::Node : !is_edge_pattern(*elems[i])) return std::nullopt;
  }
  // The table spreads counts back from the far end one edge at a time. A VALUE's counts stay
  // exact over two edges (a node's count is below the square of the largest degree); an EXISTS
  // asks only whether a count is 0.
  if (!exists && elems.size() > 5) return std::nullopt;
  auto names = [](const syntax::Descriptor* d, std::string_view v) { return d != nullptr && d->var == v; };
  const bool from_first = names(elems.front()->element_descriptor(), bound);
  if (from_first == names(elems.back()->element_descriptor(), bound)) return std::nullopt;
  // Each element is tested alone, with nothing from a row (the bound node once per binding, as
  // the table is read); no name twice (a loop back to the bound node, or through a node met
  // before, is another count).
  syntax::VarSet seen{std::string(bound)};
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const syntax::Descriptor* d = elems[i]->element_descriptor();
    if (d == nullptr) continue;
    if (!d->value_filters.empty()) return std::nullopt;
    const bool anchor = i == (from_first ? 0 : elems.size() - 1);
    if (!anchor && d->var && !seen.insert(*d->var).second) return std::nullopt;
  }
  // Left-deep from the bound node, as the runtime takes it.
  PathPattern out = from_first ? *elems.front() : reversed_chain(elems);
  for (std::size_t i = 1; from_first && i < elems.size(); ++i) out = PathPattern::concat(std::move(out), *elems[i]);
  chain = std::move(out);
  std::string detail = std::string(exists ? "rows of " : "count of ") + syntax::to_string(chain);
  append_element_tests(detail, chain);
  detail += " per ";
  detail += bound;
  return SubqueryTablePlan{std::move(chain), std::string(bound), std::move(detail)};
}

bool top_k_applies(const Query& q, std::uint64_t limit, const util::Switches& switches) {
  const std::optional<std::string_view> force = switches.text(Switch::OrderbyForce);
  const bool full_sort_forced = force == "pdqsort" || force == "driftsort";
  return !q.distinct && limit != 0 && limit <= kMaxStreamedTopK && !full_sort_forced;
}

std::uint64_t combine_limits(std::optional<std::uint32_t> query_limit, std::uint64_t caller_limit) {
  if (!query_limit) return caller_limit;
  if (caller_limit != 0 && caller_limit < *query_limit) return caller_limit;
  return *query_limit;
}

namespace {

// ComputedTopK: ORDER BY ... LIMIT k (the heap's k) over one node pattern, without
// aggregates, DISTINCT or NEAREST, every key an expression of the node's properties
// (computed_of_node) or a VALUE that `plan` answers for every node at once by grouping its body
// on that node (QueryPlan::grouped_batches), written in ORDER BY or naming an item. The node's
// keys are evaluated by node id and only the k winners become rows; where the data does not
// allow it, the TopK below answers.
bool computed_top_k_accepts(const Query& q, std::uint64_t limit, const util::Switches& switches,
                            const QueryPlan& plan) {
  if (switches.on(Switch::DisableNodeComputed) || switches.on(Switch::DisableCompiledExpr) ||
      !top_k_applies(q, limit, switches) || !q.returns || !q.order_by || q.group_by || q.nearest ||
      q.matches.size() != 1 || q.has_any_optional() || q.has_any_selected()) {
    return false;
  }
  if (std::any_of(q.returns->begin(), q.returns->end(), [](const syntax::ReturnItem& i) { return i.is_aggregate(); })) {
    return false;
  }
  const PathPattern* alone = lone_node(q.matches.front().pattern, nullptr);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var) return false;
  for (const syntax::SortSpec& s : *q.order_by) {
    const Expr* e = s.key.get_if<Expr>();
    if (const auto* c = s.key.get_if<syntax::SortKey::Column>(); c != nullptr && c->col < q.returns->size()) {
      e = &(*q.returns)[c->col].expr;
    }
    if (e == nullptr) return false;
    const auto* value = e->get_if<Expr::ValueSubquery>();
    const bool grouped = value != nullptr && std::any_of(plan.grouped_batches.begin(), plan.grouped_batches.end(),
                                                         [&](const QueryPlan::GroupedBatch& g) {
                                                           return g.body == &*value->body && g.var == *d->var;
                                                         });
    if (!grouped && !computed_of_node(*e, *d->var)) return false;
  }
  return true;
}

}  // namespace

bool ordered_index_scan_applies(const Query& q, const util::Switches& switches) {
  const std::optional<std::string_view> force = switches.text(Switch::OrderbyForce);
  if (force && (*force == "topk" || *force == "pdqsort" || *force == "driftsort")) return false;
  if (!q.order_by || q.order_by->empty() || q.nearest || q.distinct || q.group_by) return false;
  if (q.returns) {
    for (const syntax::ReturnItem& item : *q.returns) {
      if (item.is_aggregate()) return false;
    }
  }
  for (const syntax::SortSpec& s : *q.order_by) {
    if (s.key.get_if<Expr>() == nullptr) return false;
  }
  const syntax::SortSpec& first = q.order_by->front();
  if (first.key.get_if<Expr>()->get_if<Expr::AttrLookup>() == nullptr) return false;
  if (first.nulls && *first.nulls == syntax::NullsOrder::First) return false;
  if (q.matches.size() != 1 || q.has_any_optional()) return false;
  const PathPattern& p = q.matches.front().pattern;
  return pattern_has_edge(p) || lone_node(p, nullptr) != nullptr;
}

namespace {

// The edges a row of `p` walks, roughly: a quantified part counts as its upper bound, at most
// four times.
double edges_walked(const PathPattern& p) {
  if (is_edge_pattern(p)) return 1;
  if (const auto* r = p.get_if<PathPattern::Repeat>()) {
    const double times = static_cast<double>(std::min<std::uint64_t>(r->ub.value_or(4), 4));
    return edges_walked(*r->pattern) * std::max(times, 1.0);
  }
  if (const auto* u = p.get_if<PathPattern::Union>()) return std::max(edges_walked(*u->left), edges_walked(*u->right));
  return std::visit(
      [&](const auto& n) -> double {
        if constexpr (requires { n.left; }) {
          return edges_walked(*n.left) + edges_walked(*n.right);
        } else if constexpr (requires { n.pattern; }) {
          return edges_walked(*n.pattern);
        } else {
          return 0;
        }
      },
      p.node);
}

}  // namespace

// A key the ordered scan visits (an index entry, the node's tests, its rows) costs about as much
// as this many nodes of a scan that tests and ranks them from the columns; and that scan costs
// about this many nodes more to set up.
constexpr double kOrderedVisitCost = 64;
constexpr double kColumnScanSetup = 4096;
// A row that passes costs the sort about twice what a key costs the ordered scan.
constexpr double kSortedRowCost = 128;

bool ordered_scan_is_cheaper(const Query& q, std::uint64_t limit, const Counts& counts) {
  const auto& key = *q.order_by->front().key.get_if<Expr>()->get_if<Expr::AttrLookup>();
  const PathPattern& p = q.matches.front().pattern;
  if (!has_pinned_node(p, key.var)) {
    // Unpinned, the rows are as many as the keys or more, and the scan meets its limit early,
    // unless the tests of the key's node let few of its keys through: it then visits about
    // limit / share keys, where a scan of the label (or the join from the nodes that pass)
    // ranks only the nodes that pass.
    // Without a limit the scan visits every key, where the sort orders the rows that pass: the
    // scan costs less where most keys' nodes pass.
    const PathPattern* alone = lone_node(p, nullptr);
    const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : node_descriptor(p, key.var);
    if (d == nullptr) return true;
    const std::optional<double> share = counts.passing_share(*d);
    if (!share) return true;
    if (limit == 0) return *share * kSortedRowCost >= kOrderedVisitCost;
    const double listed = static_cast<double>(counts.nodes_with_label(d->dtype.label.name()));
    const double visits = *share <= 0 ? listed : std::min(listed, static_cast<double>(limit) / *share);
    return visits * kOrderedVisitCost <= listed + kColumnScanSetup;
  }
  const double nodes = static_cast<double>(std::max<std::uint64_t>(counts.nodes(), 1));
  const double degree = std::max(1.0, static_cast<double>(counts.edges()) / nodes);
  const double rows = std::max(1.0, std::pow(degree, edges_walked(p)));
  const double visits = limit == 0 ? nodes : std::min(nodes, static_cast<double>(limit) * nodes / rows);
  return visits <= rows;
}

// An EXISTS answered one binding at a time walks the binding's edges; its table, one count per
// node over every edge, costs about what a hundred such bindings do. Over a scan of one node
// pattern with no test but a label, the bindings are the label's nodes: where they are that
// many, the table is taken at once. (At run time a table is otherwise made only once the
// bindings answered one by one have cost as much.)
constexpr std::uint64_t kExistsBindingCost = 96;

// `body`'s EXISTS table where it can be walked from each binding of `var` (one directed edge to
// the far node); none otherwise, or under TORVEL_DISABLE_EXISTS_WALK.
std::optional<SubqueryTablePlan> walked_table(const Query& body, const std::string& var, const util::Switches& switches) {
  if (switches.on(Switch::DisableExistsWalk)) return std::nullopt;
  std::optional<SubqueryTablePlan> table = subquery_table_plan(body, true, var, switches);
  if (!table) return std::nullopt;
  std::vector<const PathPattern*> elems;
  if (!chain_elements(table->chain, elems) || elems.size() != 3) return std::nullopt;
  const PatternKind kind = elems[1]->kind();
  if (kind != PatternKind::EdgeRight && kind != PatternKind::EdgeLeft) return std::nullopt;
  return table;
}

// An EXISTS table walked from each node stops at its first edge to a far node that passes: with
// a share s of the far nodes passing, about 1/s edges a node. Spread back from the passing far
// nodes, it reads their every edge: s times the edges. The walk is taken where nodes / s is the
// smaller, which a far node that most nodes pass (or one tested by nothing) makes it; the share
// is that of the far node's label among the nodes, or the sampled share of its tests.
bool exists_walked_from_bound(const Query& body, const syntax::Descriptor& bound, const Counts& counts,
                              const util::Switches& switches) {
  if (!bound.var) return false;
  const std::optional<SubqueryTablePlan> table = walked_table(body, *bound.var, switches);
  if (!table) return false;
  std::vector<const PathPattern*> elems;
  chain_elements(table->chain, elems);
  const syntax::Descriptor* far = elems[2]->element_descriptor();
  const double nodes = static_cast<double>(std::max<std::uint64_t>(counts.nodes(), 1));
  double share = 1;
  if (far != nullptr && !(far->dtype.is_any() && far->value_preds.empty())) {
    if (std::optional<double> sampled = counts.passing_share(*far)) {
      share = *sampled;
    } else if (far->value_preds.empty() && far->dtype.label.is(typing::LabelType::Kind::Label)) {
      share = static_cast<double>(counts.nodes_with_label(far->dtype.label.name())) / nodes;
    } else {
      return false;
    }
  }
  return share > 0 && nodes / share < share * static_cast<double>(counts.edges());
}

std::optional<double> scan_bindings(const syntax::Descriptor& d, const Counts& counts);

// A table made for the nodes of the scan alone, each walked until an edge reaches a far node
// that passes, costs the scan's bindings a few edges each, beside a mark per node for the far
// nodes that pass (an eighth of a table's unit): about as much as this many bindings answered one
// by one over every node.
constexpr double kScannedTableBindings = 1.0 / (8.0 * kExistsBindingCost);
// Below this many bindings, answered one by one in a few microseconds each, no table pays.
constexpr double kScannedTableLeast = 64;

void plan_exists_tables(const Query& q, const Counts& counts, const util::Switches& switches, QueryPlan& plan) {
  if (q.matches.size() != 1 || q.matches.front().is_optional()) return;
  std::vector<const Expr*> conds;
  const PathPattern* alone = lone_node(q.matches.front().pattern, &conds);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || !d->value_filters.empty()) return;
  const std::optional<double> bindings = scan_bindings(*d, counts);
  if (!bindings) return;
  const double nodes = static_cast<double>(counts.nodes());
  const bool whole = *bindings * kExistsBindingCost >= nodes + static_cast<double>(counts.edges());
  // The whole table over a scan of a label's every node; over a scan its tests narrow, or one
  // of a few nodes, the table of the nodes it lets through.
  const bool tested = !d->value_preds.empty() || !d->dtype.props.is(typing::PropertyType::Kind::Open) ||
                      !d->dtype.props.fields().empty();
  const bool whole_table = whole && !tested;
  const bool scanned = !whole_table && *bindings >= std::max(nodes * kScannedTableBindings, kScannedTableLeast) &&
                       !switches.on(Switch::DisableScannedExistsTable);
  if (!whole_table && !scanned) return;
  std::vector<const Expr*> conjuncts;
  for (const Expr* c : conds) split_conjuncts(*c, conjuncts);
  for (const Expr* c : conjuncts) {
    bool negated = false;
    const Query* body = exists_body(*c, negated);
    if (body == nullptr) continue;
    if (!scanned) {
      plan.exists_tables.push_back({body, syntax::to_string(*c), exists_walked_from_bound(*body, *d, counts, switches)});
    } else if (walked_table(*body, *d->var, switches)) {
      plan.exists_tables.push_back({body, syntax::to_string(*c), true, true});
    }
  }
}

// A VALUE body answered one binding at a time runs pinned at it: a count for about what its
// table pays for a thousand of the nodes and edges it counts over, an aggregate of another kind
// for about what the batch road pays for kValueBindingCost of those it lists (plan.h). Over a
// scan of one node pattern, the bindings are the label's nodes, or the share of them that pass
// its tests: where they are that many, the table or the batch is taken at once. (At run time it
// is otherwise taken only once the bindings answered one by one have cost a good part of it.)
constexpr std::uint64_t kValueCountBindingCost = 1024;

// The nodes a scan of one node pattern binds: its label's (or every node), times the share its
// tests let through; none where the label is of another kind or the share is not known.
std::optional<double> scan_bindings(const syntax::Descriptor& d, const Counts& counts) {
  double bindings = 0;
  if (d.dtype.label.is(typing::LabelType::Kind::Label)) {
    bindings = static_cast<double>(counts.nodes_with_label(d.dtype.label.name()));
  } else if (d.dtype.is_any()) {
    bindings = static_cast<double>(counts.nodes());
  } else {
    return std::nullopt;
  }
  if (!d.value_preds.empty() || !d.value_filters.empty() || !d.dtype.props.is(typing::PropertyType::Kind::Open) ||
      !d.dtype.props.fields().empty()) {
    const std::optional<double> share = counts.passing_share(d);
    if (!share) return std::nullopt;
    bindings *= *share;
  }
  return bindings;
}

void plan_value_batches(const Query& q, const Counts& counts, const util::Switches& switches, QueryPlan& plan) {
  if (q.matches.size() != 1 || q.matches.front().is_optional()) return;
  const PathPattern& p = q.matches.front().pattern;
  std::vector<const Expr*> conds;
  const PathPattern* alone = lone_node(p, &conds);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr) {
    // A pattern of edges whose nodes no test narrows binds each of its nodes to about as many
    // nodes as there are, or more: the batch answers its RETURN items at once. A narrowed one
    // binds fewer, which its runs answer first.
    if (!pattern_has_edge(p) || has_pinned_node(p, "") || !q.returns) return;
    for (const syntax::ReturnItem& i : *q.returns) {
      if (const auto* v = i.expr.get_if<Expr::ValueSubquery>()) {
        plan.value_batches.push_back({&*v->body, syntax::to_string(i.expr)});
      }
    }
    return;
  }
  if (!d->var) return;
  const std::optional<double> scanned = scan_bindings(*d, counts);
  if (!scanned) return;
  const double bindings = *scanned;
  const double cost = static_cast<double>(counts.nodes() + counts.edges());
  auto take = [&](const Expr& e, const Expr& holder) {
    const auto* v = e.get_if<Expr::ValueSubquery>();
    if (v == nullptr) return;
    const bool counted = subquery_table_plan(*v->body, false, *d->var, switches).has_value();
    const bool many = bindings * static_cast<double>(counted ? kValueCountBindingCost : kValueBindingCost) >= cost;
    plan.value_batches.push_back({&*v->body, syntax::to_string(holder), many});
  };
  std::vector<const Expr*> conjuncts;
  for (const Expr* c : conds) split_conjuncts(*c, conjuncts);
  for (const Expr* c : conjuncts) {
    if (const auto* b = c->get_if<Expr::Binop>()) {
      take(*b->left, *c);
      take(*b->right, *c);
    }
  }
  if (q.returns) {
    for (const syntax::ReturnItem& i : *q.returns) take(i.expr, i.expr);
  }
}

// A semi-join: a conjunct of the WHERE of a scan of one node pattern that asks a subquery's
// table about the scanned node and nothing else: an EXISTS whose table is made at once
// (plan_exists_tables; an anti-join for NOT EXISTS), or a comparison of a VALUE count, whose
// table is made at its first binding, with an integer. The table takes the body with the scanned
// node as its one binding, the body reading nothing else from around it. The scan reads each
// node's answer from the table, the one the conjunct itself would read, instead of evaluating
// the conjunct: an EXISTS is TRUE or FALSE, a count compared with an integer too, a body the
// table takes tests comparisons with constants alone, which raise nothing, and a row passes an
// AND exactly when it passes each conjunct. The other conjuncts stay expressions. Not under
// TORVEL_DISABLE_SEMI_JOIN.
void plan_semi_joins(const Query& q, const util::Switches& switches, QueryPlan& plan) {
  if (switches.on(Switch::DisableSemiJoin) || q.matches.size() != 1 || q.matches.front().is_optional()) return;
  std::vector<const Expr*> conds;
  const PathPattern* alone = lone_node(q.matches.front().pattern, &conds);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var) return;
  std::vector<const Expr*> conjuncts;
  for (const Expr* c : conds) split_conjuncts(*c, conjuncts);
  for (const Expr* c : conjuncts) {
    bool negated = false;
    const Query* body = exists_body(*c, negated);
    const bool exists = body != nullptr;
    if (exists && std::none_of(plan.exists_tables.begin(), plan.exists_tables.end(),
                               [&](const QueryPlan::ExistsTable& t) { return t.body == body; })) {
      continue;
    }
    syntax::BinOp op{};
    std::int64_t k = 0;
    if (!exists) body = value_compared(*c, op, k);
    if (body == nullptr || !subquery_reads(*body).empty() || !subquery_table_plan(*body, exists, *d->var, switches)) {
      continue;
    }
    plan.semi_joins.push_back({body, negated, *d->var, syntax::to_string(*c)});
  }
}

// A count of the rows of a node scan whose WHERE is semi-joins alone (plan_semi_joins): each
// node's answer is a bit of a table, so the rows are the scanned nodes whose bits hold, counted
// without making one. Any other conjunct needs the row. Not under TORVEL_DISABLE_EXISTS_COUNT.
bool exists_count_accepts(const Query& q, const QueryPlan& plan, const util::Switches& switches) {
  if (switches.on(Switch::DisableExistsCount) || plan.semi_joins.empty() || plan.root.op != Op::CountRows ||
      q.matches.size() != 1 || q.has_any_optional() || q.has_any_selected()) {
    return false;
  }
  std::vector<const Expr*> conds;
  const PathPattern* alone = lone_node(q.matches.front().pattern, &conds);
  if (alone == nullptr || conds.size() != 1) return false;
  std::vector<const Expr*> conjuncts;
  split_conjuncts(*conds.front(), conjuncts);
  return std::all_of(conjuncts.begin(), conjuncts.end(), [&](const Expr* c) {
    bool negated = false;
    syntax::BinOp op{};
    std::int64_t k = 0;
    const Query* body = exists_body(*c, negated);
    if (body == nullptr) body = value_compared(*c, op, k);
    return body != nullptr && std::any_of(plan.semi_joins.begin(), plan.semi_joins.end(),
                                          [&](const QueryPlan::SemiJoin& j) { return j.body == body; });
  });
}

// DISTINCT without aggregates is a grouping on its items: each group the first row of its key,
// the groups in the order their first rows come, which are the rows and the order DISTINCT keeps
// (the group table already answers DISTINCT where nothing follows it). Written as GROUP BY over
// the items, it takes the roads that group without listing the rows, keyed on the near end, the
// far end or the columns. Where ORDER BY keys are items; not where a LIMIT without ORDER BY
// stops the stream at its k-th new row, nor over a graph so small that listing its rows costs
// nothing, nor over one node pattern, whose rows are its nodes: the stream lists no more rows
// than the grouping reads; but where ORDER BY follows and the items are the node's properties
// (or the node), the sort would order every node's row where the grouping orders its groups.

std::shared_ptr<const Query> distinct_as_grouping(const Query& q, std::uint64_t limit, const Counts* counts,
                                                  const util::Switches& switches) {
  if (!q.distinct || !q.returns || q.returns->empty() || q.group_by || q.nearest || q.has_any_selected() ||
      (limit != 0 && !q.order_by) || switches.on(Switch::DisableDistinctGroups) || counts == nullptr ||
      counts->nodes() + counts->edges() < kFewElements) {
    return nullptr;
  }
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  if (std::any_of(items.begin(), items.end(), [](const syntax::ReturnItem& i) { return i.is_aggregate(); }) ||
      (q.matches.size() == 1 && lone_node(q.matches.front().pattern, nullptr) != nullptr &&
       (!q.order_by || !std::all_of(items.begin(), items.end(), [](const syntax::ReturnItem& i) {
         return i.expr.get_if<Expr::AttrLookup>() != nullptr || i.expr.get_if<Expr::Var>() != nullptr;
       })))) {
    return nullptr;
  }
  if (q.order_by) {
    for (const syntax::SortSpec& s : *q.order_by) {
      const Expr* e = s.key.get_if<Expr>();
      if (e != nullptr && std::none_of(items.begin(), items.end(),
                                       [&](const syntax::ReturnItem& i) { return i.expr == *e; })) {
        return nullptr;
      }
    }
  }
  auto grouped = std::make_shared<Query>(q);
  grouped->distinct = false;
  grouped->group_by.emplace();
  for (const syntax::ReturnItem& i : items) grouped->group_by->push_back(i.expr);
  // An ORDER BY key that is an item's expression orders by that item's value: named as the
  // item, the groups are ordered by their own columns (as ORDER BY an alias names them).
  if (grouped->order_by) {
    for (syntax::SortSpec& spec : *grouped->order_by) {
      const Expr* e = spec.key.get_if<Expr>();
      if (e == nullptr) continue;
      const auto at = std::find_if(items.begin(), items.end(), [&](const syntax::ReturnItem& i) { return i.expr == *e; });
      spec.key = syntax::SortKey::column(static_cast<std::uint64_t>(at - items.begin()));
    }
  }
  return grouped;
}

namespace {

// The node variables a pattern binds (not those of its subqueries).
void collect_node_vars(const PathPattern& p, syntax::VarSet& out) {
  if (p.kind() == PatternKind::Node) {
    const syntax::Descriptor* d = p.element_descriptor();
    if (d != nullptr && d->var) out.insert(*d->var);
    return;
  }
  syntax::for_each_subpattern(p, [&](const PathPattern& sub) { collect_node_vars(sub, out); });
}

// The VALUE body `body` grouped on the node variable `var` it shares with the query around it:
// its items after the key, which is named so that no item of the body can meet it. None where the
// body is not of that kind: an item that is no aggregate, or rows cut or ordered before the
// aggregates see them.
std::shared_ptr<Query> grouped_on(const Query& body, const std::string& var) {
  if (body.group_by || body.order_by || body.limit || body.distinct || !body.returns || body.returns->empty() ||
      !std::all_of(body.returns->begin(), body.returns->end(), [](const syntax::ReturnItem& i) { return i.is_aggregate(); })) {
    return nullptr;
  }
  const Expr key(Expr::Var{var});
  auto form = std::make_shared<Query>(body);
  form->returns->insert(form->returns->begin(), syntax::ReturnItem{key, " binding"});
  form->group_by.emplace(1, key);
  return form;
}

// Calls f on each node pattern of `p` found on every row: through concatenations, joins,
// filters and path names alone (never an alternative or a repetition). `P` is PathPattern or
// const PathPattern.
template <class P, class F>
void each_node_on_every_row(P& p, F&& f) {
  if (p.kind() == PatternKind::Node) {
    f(p);
  } else if (auto* c = p.template get_if<PathPattern::Concat>()) {
    each_node_on_every_row(*c->left, f);
    each_node_on_every_row(*c->right, f);
  } else if (auto* j = p.template get_if<PathPattern::Join>()) {
    each_node_on_every_row(*j->left, f);
    each_node_on_every_row(*j->right, f);
  } else if (auto* fl = p.template get_if<PathPattern::Filter>()) {
    each_node_on_every_row(*fl->pattern, f);
  } else if (auto* n = p.template get_if<PathPattern::Named>()) {
    each_node_on_every_row(*n->pattern, f);
  }
}

// The label of a node pattern of `p` that binds `var` on every row, where it asks for one
// label. None otherwise.
const typing::LabelType* label_on_every_row(const PathPattern& p, std::string_view var) {
  const typing::LabelType* found = nullptr;
  each_node_on_every_row(p, [&](const PathPattern& node) {
    const syntax::Descriptor* d = node.element_descriptor();
    if (found == nullptr && d != nullptr && d->var && *d->var == var && d->dtype.label.is(typing::LabelType::Kind::Label)) {
      found = &d->dtype.label;
    }
  });
  return found;
}

// Gives `label` to the node patterns of `p` binding `var` on every row that ask for no label.
void label_unlabelled(PathPattern& p, std::string_view var, const typing::LabelType& label) {
  each_node_on_every_row(p, [&](PathPattern& node) {
    auto* n = node.get_if<PathPattern::Node>();
    if (n != nullptr && n->desc && n->desc->var && *n->desc->var == var &&
        n->desc->dtype.label.is(typing::LabelType::Kind::Star)) {
      n->desc->dtype.label = label;
    }
  });
}

// The VALUE bodies of `q` whose bindings one grouping answers at once (QueryPlan::GroupedBatch).
void plan_grouped_batches(const Query& q, const Counts& counts, const util::Switches& switches, QueryPlan& plan) {
  if (switches.on(Switch::DisableValueGroupedBatch)) return;
  syntax::VarSet outer;
  for (const auto& m : q.matches) collect_node_vars(m.pattern, outer);
  if (outer.empty()) return;
  elaborate::for_each_subquery(q, [&](const Expr& e, const Query& body) {
    if (e.get_if<Expr::ValueSubquery>() == nullptr) return;
    if (std::any_of(plan.grouped_batches.begin(), plan.grouped_batches.end(),
                    [&](const QueryPlan::GroupedBatch& g) { return g.body == &body; })) {
      return;
    }
    // No grouping road takes a search; and bindings the plan counted few are every one
    // answered by a pinned run, which costs less than any batch of them.
    if (body.has_any_selected() ||
        std::any_of(plan.value_batches.begin(), plan.value_batches.end(),
                    [&](const QueryPlan::ValueBatch& b) { return b.body == &body && !b.at_once; })) {
      return;
    }
    std::optional<std::string> shared;
    for (const std::string& name : query_freevars(body)) {
      if (!outer.contains(name)) continue;
      if (shared) return;  // two or more: no one node keys the groups
      shared = name;
    }
    if (!shared) return;
    std::shared_ptr<Query> form = grouped_on(body, *shared);
    if (!form) return;
    // Only the nodes the query binds are asked for: where its MATCH gives them a label, the body
    // grouped on them asks for it too, and its walk starts from the label's nodes alone.
    for (const syntax::MatchStatement& m : q.matches) {
      const typing::LabelType* label = m.is_optional() ? nullptr : label_on_every_row(m.pattern, *shared);
      if (label == nullptr) continue;
      for (syntax::MatchStatement& bm : form->matches) label_unlabelled(bm.pattern, *shared, *label);
      break;
    }
    auto grouped = std::make_shared<QueryPlan>(plan_query(*form, switches, 0, &counts));
    if (!groups_without_rows(grouped->root)) return;
    // The values are read by node: the order of the groups never shows.
    for (PlanNode* n = &grouped->root; n != nullptr; n = n->children.empty() ? nullptr : &n->children.front()) {
      if (n->op == Op::EdgeAggregate) n->any_order = true;
    }
    plan.grouped_batches.push_back({&body, *shared, syntax::to_string(e), std::move(form), std::move(grouped)});
  });
}

// The nodes of the far end of `body`'s one search from its end `shared`, where a constant fixes
// them (`b.id = 7` on the far end, found by the label's lookup): their number, at most
// kSearchBatchSources. None where the body is not one search the breadth-first search answers
// over (node, laps), where which walk it keeps could show (planner::search_pin), or where the
// far end is not so fixed.
std::optional<std::uint64_t> fixed_search_end(const Query& body, bool value, const std::string& shared,
                                              const Counts& counts) {
  if (body.matches.size() != 1 || body.matches.front().is_optional()) return std::nullopt;
  const std::optional<SearchPin> pin = search_pin(body);
  if (!pin || (value && !pin->value) || pin->chosen.contains(shared)) return std::nullopt;
  const PathPattern* p = &body.matches.front().pattern;
  if (const auto* n = p->get_if<PathPattern::Named>()) p = n->pattern.get();
  const auto* s = p->get_if<PathPattern::Selected>();
  if (s == nullptr) return std::nullopt;
  const std::optional<BreadthFirst> search = breadth_first(*s, true);
  if (!search) return std::nullopt;
  const std::string* first = end_var(*search->first);
  const std::string* second = end_var(*search->second);
  const PathPattern* fixed = nullptr;
  if (first != nullptr && *first == shared) {
    fixed = search->second;
  } else if (second != nullptr && *second == shared) {
    fixed = search->first;
  }
  const syntax::Descriptor* d = fixed != nullptr ? node_endpoint(*fixed)->element_descriptor() : nullptr;
  if (d == nullptr || !d->var || *d->var == shared || !d->dtype.label.is(typing::LabelType::Kind::Label)) {
    return std::nullopt;
  }
  std::vector<const Expr*> conds;
  pattern_conjuncts(*fixed, conds);
  for (const Expr* c : conds) {
    const model::Value* value_of = nullptr;
    const Expr::AttrLookup* attr = equality_with_constant(*c, value_of);
    if (attr == nullptr || attr->var != *d->var) continue;
    const std::optional<std::uint64_t> found = counts.nodes_equal(d->dtype.label.name(), attr->attr, *value_of);
    if (found && *found <= kSearchBatchSources) return found;
  }
  return std::nullopt;
}

// A search from a binding's node goes about as far as one from a fixed node: the batch is taken
// where the bindings are this many times the fixed nodes.
constexpr double kSearchBatchBindings = 4;

// The EXISTS and VALUE bodies of a scan of one node pattern whose one search a batch from its
// fixed end answers (QueryPlan::SearchBatch).
void plan_search_batches(const Query& q, const Counts& counts, const util::Switches& switches, QueryPlan& plan) {
  if (switches.on(Switch::DisableSearchBatch) || q.matches.size() != 1 || q.matches.front().is_optional()) return;
  const PathPattern* alone = lone_node(q.matches.front().pattern, nullptr);
  const syntax::Descriptor* d = alone != nullptr ? alone->element_descriptor() : nullptr;
  if (d == nullptr || !d->var) return;
  const std::optional<double> bindings = scan_bindings(*d, counts);
  if (!bindings) return;
  elaborate::for_each_subquery(q, [&](const Expr& e, const Query& body) {
    const std::optional<std::uint64_t> fixed =
        fixed_search_end(body, e.get_if<Expr::ValueSubquery>() != nullptr, *d->var, counts);
    if (fixed && *bindings >= kSearchBatchBindings * static_cast<double>(std::max<std::uint64_t>(*fixed, 1))) {
      plan.search_batches.push_back({&body, syntax::to_string(e)});
    }
  });
}

}  // namespace

QueryPlan plan_query(const Query& given, const util::Switches& switches, std::uint64_t caller_limit,
                     const Counts* counts) {
  QueryPlan plan;
  plan.limit = combine_limits(given.limit, caller_limit);
  plan.query = distinct_as_grouping(given, plan.limit, counts, switches);
  const Query& q = plan.query ? *plan.query : given;
  if (q.limit && *q.limit == 0) {
    plan.root = PlanNode::make(Op::NoRows, "LIMIT 0");
    return plan;
  }
  if (counts != nullptr && !switches.on(Switch::DisableSubqueryTable)) plan_exists_tables(q, *counts, switches, plan);
  if (!switches.on(Switch::DisableSubqueryTable)) plan_semi_joins(q, switches, plan);
  if (counts != nullptr) plan_value_batches(q, *counts, switches, plan);
  if (counts != nullptr) plan_grouped_batches(q, *counts, switches, plan);
  if (counts != nullptr) plan_search_batches(q, *counts, switches, plan);
  PlanNode main = plan_without_scan(q, plan.limit, switches, counts);
  if (ordered_index_scan_applies(q, switches) &&
      (counts == nullptr || ordered_scan_is_cheaper(q, plan.limit, *counts))) {
    // The scan stands for the whole query; where the indexes or the data do not allow it, the
    // plan without it answers.
    PlanNode scan = PlanNode::make(Op::OrderedScan, keys_text(*q.order_by), {std::move(main)});
    scan.limit = plan.limit;
    plan.root = std::move(scan);
  } else if (computed_top_k_accepts(q, plan.limit, switches, plan)) {
    PlanNode ranked = PlanNode::make(Op::ComputedTopK, keys_text(*q.order_by), {std::move(main)});
    ranked.limit = plan.limit;
    plan.root = std::move(ranked);
  } else {
    plan.root = std::move(main);
  }
  // Over the ordered scan too: the pinned rows are few, and sorting them costs less than
  // visiting the keys in order.
  plan.root = pinned_by_list(q, std::move(plan.root), switches, counts);
  if (exists_count_accepts(q, plan, switches)) {
    // The count of the rows answers where the tables may not be read.
    std::string detail = plan.semi_joins.front().var + " from the semi-joins' tables";
    plan.root = PlanNode::make(Op::ExistsCount, std::move(detail), {std::move(plan.root)});
  }
  plan.subqueries = plan_subqueries(q, switches);
  // A grouped batch runs its own form of the body, whose subqueries are its plan's.
  for (const QueryPlan::GroupedBatch& g : plan.grouped_batches) {
    plan.subqueries.insert(plan.subqueries.end(), g.plan->subqueries.begin(), g.plan->subqueries.end());
  }
  return plan;
}

}  // namespace torvel::planner
