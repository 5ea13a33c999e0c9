/*
 * Answers planner and runtime questions about a pattern by recursing over its syntax tree, keeping
 * no state between calls. Two templates carry much of the work: one looks for a sub-pattern that
 * meets a test, the other hands over the WHERE conditions found at any depth. Chains of
 * concatenations are first flattened into a list of node and edge patterns, which the one-edge
 * tests and the reversals then read by position. WHERE conditions are split into conjuncts and
 * sorted by the variables they read, which gives the staging text. Pointers handed back point into
 * the tree passed in, so that tree must outlive them, while reversed patterns are built as new
 * values.
 */
#include "planner/shape.h"

#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "planner/reads.h"
#include "syntax/walk.h"

namespace torvel::planner {

using syntax::PathPattern;
using syntax::PatternKind;

namespace {

// Tests a pattern before its parts and the left part before the right, and stops at the first hit.
// node_descriptor depends on this order to find the first node as written. Conditions are not
// entered, so a pattern inside a WHERE subquery does not count.
template <class Hit>
bool any_pattern(const PathPattern& p, const Hit& hit) {
  if (hit(p)) return true;
  return std::visit(
      [&](const auto& n) {
        // The shape is told by member name: `left` means two parts, `pattern` means one, and
        // neither means a leaf. A new kind of pattern that names its parts otherwise would be
        // taken for a leaf here and in for_each_filter.
        if constexpr (requires { n.left; }) {
          return any_pattern(*n.left, hit) || any_pattern(*n.right, hit);
        } else if constexpr (requires { n.pattern; }) {
          return any_pattern(*n.pattern, hit);
        } else {
          return false;
        }
      },
      p.node);
}

// Calls f on every WHERE condition of the pattern, through every kind of sub-pattern.
template <class F>
void for_each_filter(const PathPattern& p, F&& f) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Filter has to come before the general `pattern` branch, which would also match it and
        // walk past its condition. An outer condition is handed over before those inside it.
        if constexpr (std::is_same_v<N, PathPattern::Filter>) {
          f(n.cond);
          for_each_filter(*n.pattern, f);
        } else if constexpr (requires { n.left; }) {
          for_each_filter(*n.left, f);
          for_each_filter(*n.right, f);
        } else if constexpr (requires { n.pattern; }) {
          for_each_filter(*n.pattern, f);
        }
      },
      p.node);
}

}  // namespace

bool is_edge_pattern(const PathPattern& p) {
  const PatternKind k = p.kind();
  return k == PatternKind::EdgeRight || k == PatternKind::EdgeLeft || k == PatternKind::EdgeUndirected ||
         k == PatternKind::EdgeAnyDirection;
}

bool pattern_has_edge(const PathPattern& p) { return any_pattern(p, is_edge_pattern); }

bool pattern_has_kind(const PathPattern& p, PatternKind k) {
  return any_pattern(p, [k](const PathPattern& x) { return x.kind() == k; });
}

bool pattern_has_any_direction(const PathPattern& p) { return pattern_has_kind(p, PatternKind::EdgeAnyDirection); }

bool chain_elements(const PathPattern& p, std::vector<const PathPattern*>& out) {
  if (const auto* c = p.get_if<PathPattern::Concat>()) {
    // On false, `out` may already hold the elements met before the part that failed, so callers
    // must drop it.
    return chain_elements(*c->left, out) && chain_elements(*c->right, out);
  }
  // A WHERE wrapper fails here too, even around a single node, so a chain with an inline filter is
  // not a chain to the callers.
  if (p.kind() != PatternKind::Node && !is_edge_pattern(p)) return false;
  out.push_back(&p);
  return true;
}

bool has_pinned_node(const PathPattern& p, std::string_view var) {
  return any_pattern(p, [var](const PathPattern& x) {
    if (x.kind() != PatternKind::Node) return false;
    const syntax::Descriptor* d = x.element_descriptor();
    // A node without a variable goes on to the tests below, since it cannot be the one named
    // `var`.
    if (d == nullptr || (d->var && *d->var == var)) return false;
    if (!d->value_filters.empty()) return true;
    return std::any_of(d->value_preds.begin(), d->value_preds.end(),
                       [](const syntax::ValuePred& v) { return v.op == syntax::BinOp::Eq; });
  });
}

const syntax::Descriptor* node_descriptor(const PathPattern& p, std::string_view var) {
  const syntax::Descriptor* found = nullptr;
  // The result is not needed: returning true only ends the walk, and `found` carries the answer
  // out.
  any_pattern(p, [&](const PathPattern& x) {
    if (x.kind() != PatternKind::Node) return false;
    const syntax::Descriptor* d = x.element_descriptor();
    if (d == nullptr || !d->var || *d->var != var) return false;
    found = d;
    return true;
  });
  return found;
}

bool reads_only(const syntax::Expr& e, std::string_view var) {
  if (const auto* v = e.get_if<syntax::Expr::Var>()) return v->name == var;
  if (const auto* a = e.get_if<syntax::Expr::AttrLookup>()) return a->var == var;
  return false;
}

bool computed_from(const syntax::Expr& e, std::string_view var) {
  if (reads_only(e, var)) return true;
  // Refused before the variables are collected, because the count below speaks only for a plain
  // expression. An expression that reads no variable, such as a constant, fails that count and
  // gives false.
  if (e.contains_agg() || e.contains_subquery()) return false;
  syntax::VarSet vars;
  e.referenced_vars(vars);
  return vars.size() == 1 && *vars.begin() == var;
}

bool computed_from_ends(const syntax::Expr& e, std::string_view a, std::string_view b, std::string_view edge) {
  if (e.contains_agg() || e.contains_subquery()) return false;
  syntax::VarSet vars;
  e.referenced_vars(vars);
  return !vars.empty() && std::all_of(vars.begin(), vars.end(), [&](const std::string& v) {
    // The default empty `edge` means that none was given, so it must not match a name.
    return v == a || v == b || (!edge.empty() && v == edge);
  });
}

PathPattern reversed_edge(const PathPattern& p) {
  if (const auto* r = p.get_if<PathPattern::EdgeRight>()) return PathPattern::edge_left(r->desc);
  if (const auto* l = p.get_if<PathPattern::EdgeLeft>()) return PathPattern::edge_right(l->desc);
  return p;
}

PathPattern reversed_chain(std::span<const PathPattern* const> elems) {
  PathPattern out = *elems.back();
  // The test lowers i before the body runs, so the loop starts at the element before the last. For
  // (a)-[e]->(b), `out` starts as (b), i = 1 appends the edge turned left, and i = 0 appends (a).
  // An empty `elems` would already break at back().
  for (std::size_t i = elems.size() - 1; i-- > 0;) {
    out = PathPattern::concat(std::move(out), is_edge_pattern(*elems[i]) ? reversed_edge(*elems[i]) : *elems[i]);
  }
  return out;
}

std::optional<PathPattern> written_from_far_end(const PathPattern& p) {
  std::vector<const PathPattern*> elems;
  if (!chain_elements(p, elems) || elems.size() != 3) return std::nullopt;
  const PatternKind k = elems[1]->kind();
  if (k != PatternKind::EdgeRight && k != PatternKind::EdgeLeft) return std::nullopt;
  return reversed_chain(elems);
}

const PathPattern* lone_node(const PathPattern& p, std::vector<const syntax::Expr*>* conds) {
  const PathPattern* at = &p;
  while (const auto* f = at->get_if<PathPattern::Filter>()) {
    // Conditions are added outermost first, and they stay in `conds` even when the innermost
    // pattern turns out not to be a node.
    if (conds != nullptr) conds->push_back(&f->cond);
    at = f->pattern.get();
  }
  return at->kind() == PatternKind::Node ? at : nullptr;
}

void split_conjuncts(const syntax::Expr& e, std::vector<const syntax::Expr*>& out) {
  // Only AND is opened: x AND (y AND z) gives x, y, z, while an OR stays whole as one conjunct.
  if (const auto* b = e.get_if<syntax::Expr::Binop>(); b != nullptr && b->op == syntax::BinOp::And) {
    split_conjuncts(*b->left, out);
    split_conjuncts(*b->right, out);
    return;
  }
  out.push_back(&e);
}

ConjunctStage stage_conjunct(const syntax::Expr& conjunct, std::span<const std::string> node_names,
                             std::span<const std::optional<std::string>> edge_names) {
  ConjunctStage out;
  std::vector<std::size_t> edges;
  for (const std::string& name : expr_reads(conjunct)) {
    for (std::size_t t = 0; t < edge_names.size(); ++t) {
      // An edge without a variable holds no name and so never matches. A variable written on two
      // triples adds both places, which sends the conjunct to Rows below.
      if (edge_names[t] == name) edges.push_back(t);
    }
    auto it = std::find(node_names.begin(), node_names.end(), name);
    if (it != node_names.end()) out.nodes.push_back(static_cast<std::size_t>(it - node_names.begin()));
  }
  // With nodes {a, b} and edges {e}, a.x = b.x goes to Nodes with places 0 and 1, e.w > 3 goes to
  // Edge 0, and e.w > a.x keeps the default, Rows. A conjunct that names nothing the join binds
  // goes to Nodes with an empty list.
  if (edges.empty()) {
    out.at = ConjunctStage::At::Nodes;
  } else if (edges.size() == 1 && out.nodes.empty()) {
    out.at = ConjunctStage::At::Edge;
    out.edge = edges.front();
  }
  return out;
}

namespace {

// The node and edge variables of `p` in the order they are written, and its WHERE conditions.
void pattern_parts(const syntax::PathPattern& p, std::vector<std::string>& nodes,
                   std::vector<std::optional<std::string>>& edges, std::vector<const syntax::Expr*>& conds) {
  if (const auto* f = p.get_if<syntax::PathPattern::Filter>()) conds.push_back(&f->cond);
  const syntax::Descriptor* d = p.element_descriptor();
  if (p.kind() == syntax::PatternKind::Node) {
    // Node names are kept once, as a node variable written twice is one variable of the join.
    if (d != nullptr && d->var && std::find(nodes.begin(), nodes.end(), *d->var) == nodes.end()) nodes.push_back(*d->var);
  } else if (is_edge_pattern(p)) {
    // Edges get one entry per edge pattern, named or not and repeated or not, because the place in
    // this list is the triple's number.
    edges.push_back(d != nullptr ? d->var : std::nullopt);
  }
  syntax::for_each_subpattern(p, [&](const syntax::PathPattern& c) { pattern_parts(c, nodes, edges, conds); });
}

}  // namespace

std::string staging_text(const syntax::PathPattern& p) {
  std::vector<std::string> nodes;
  std::vector<std::optional<std::string>> edges;
  std::vector<const syntax::Expr*> conds;
  pattern_parts(p, nodes, edges, conds);
  if (edges.empty() || conds.empty()) return {};
  std::vector<const syntax::Expr*> conjuncts;
  for (const syntax::Expr* c : conds) split_conjuncts(*c, conjuncts);
  std::string on_nodes, on_rows;
  std::vector<std::string> on_edge(edges.size());
  auto add = [](std::string& to, const syntax::Expr& c) {
    if (!to.empty()) to += ", ";
    to += syntax::to_string(c);
  };
  for (const syntax::Expr* c : conjuncts) {
    const ConjunctStage st = stage_conjunct(*c, nodes, edges);
    switch (st.at) {
      case ConjunctStage::At::Nodes: add(on_nodes, *c); break;
      case ConjunctStage::At::Edge: add(on_edge[st.edge], *c); break;
      case ConjunctStage::At::Rows: add(on_rows, *c); break;
    }
  }
  std::string out;
  // Stages without a conjunct are left out. The "?" for an unnamed edge therefore never shows,
  // since no conjunct can be staged at such an edge.
  auto part = [&](const std::string& head, const std::string& body) {
    if (body.empty()) return;
    if (!out.empty()) out += "; ";
    out += head + ": " + body;
  };
  part("nodes", on_nodes);
  for (std::size_t t = 0; t < edges.size(); ++t) part("edge " + edges[t].value_or("?"), on_edge[t]);
  part("rows", on_rows);
  return out;
}

bool pattern_is_plain(const PathPattern& p, syntax::VarSet& node_vars) {
  switch (p.kind()) {
    case syntax::PatternKind::Node:
      if (const syntax::Descriptor* d = p.element_descriptor(); d != nullptr && d->var) node_vars.insert(*d->var);
      return true;
    case syntax::PatternKind::EdgeRight:
    case syntax::PatternKind::EdgeLeft:
    case syntax::PatternKind::EdgeUndirected:
    case syntax::PatternKind::EdgeAnyDirection:
      return true;
    case syntax::PatternKind::Concat:
    case syntax::PatternKind::Join:
    case syntax::PatternKind::Filter: {
      bool ok = true;
      // Once one part fails, the later parts are not visited, so after a false result `node_vars`
      // may hold only some of the node variables.
      syntax::for_each_subpattern(p, [&](const PathPattern& c) { ok = ok && pattern_is_plain(c, node_vars); });
      return ok;
    }
    default:
      return false;
  }
}

void walk_pattern_expr_vars(const PathPattern& p, syntax::VarSet& out) {
  for_each_filter(p, [&](const syntax::Expr& cond) { cond.referenced_vars(out); });
}

bool pattern_filters_contain_subquery(const PathPattern& p) {
  bool found = false;
  for_each_filter(p, [&](const syntax::Expr& cond) { found = found || cond.contains_subquery(); });
  return found;
}

bool labels_alone(const syntax::Descriptor* d) {
  if (d == nullptr || !d->value_preds.empty() || !d->value_filters.empty()) return false;
  // Works on a copy whose label is widened to any: if that copy then accepts everything, the label
  // was all the type asked for. A variable on the descriptor makes no difference.
  typing::DescriptorType rest = d->dtype;
  rest.label = typing::LabelType::star();
  return rest.is_any();
}

std::optional<std::string_view> only_label(const syntax::Descriptor* d) {
  if (!labels_alone(d) || !d->dtype.label.is(typing::LabelType::Kind::Label)) return std::nullopt;
  return d->dtype.label.name();
}

bool tested_alone(const syntax::Descriptor* d) { return d == nullptr || d->value_filters.empty(); }

bool label_with_tests(const syntax::Descriptor* d) {
  // Excluding only_label leaves a single label together with a property type or a comparison with
  // a constant.
  return d != nullptr && !only_label(d) && d->value_filters.empty() && d->dtype.label.is(typing::LabelType::Kind::Label);
}

bool label_expression_alone(const syntax::Descriptor* d) {
  // Empty holds for no edge, which no bitmap of the edge test says: a walk would take every edge.
  return labels_alone(d) && !d->dtype.label.is(typing::LabelType::Kind::Label) &&
         !d->dtype.label.is(typing::LabelType::Kind::Empty);
}

bool edge_tested_alone(const syntax::Descriptor* d) {
  // A label expression combined with tests, such as K|L with a property comparison, meets none of
  // these and is refused, as is a descriptor with value filters.
  return d == nullptr || only_label(d) || label_with_tests(d) || label_expression_alone(d);
}

namespace {

bool names_a_variable_twice(std::initializer_list<const syntax::Descriptor*> ds) {
  std::vector<std::string_view> names;
  for (const syntax::Descriptor* x : ds) {
    if (x == nullptr || !x->var) continue;
    if (std::find(names.begin(), names.end(), *x->var) != names.end()) return true;
    names.push_back(*x->var);
  }
  return false;
}

}  // namespace

std::optional<std::array<const PathPattern*, 3>> edge_chain(const PathPattern& p) {
  std::vector<const PathPattern*> elems;
  // chain_elements accepts nodes and edges in any sequence, so the kind at each place is checked
  // here.
  if (!chain_elements(p, elems) || elems.size() != 3 || elems[0]->kind() != PatternKind::Node ||
      !is_edge_pattern(*elems[1]) || elems[2]->kind() != PatternKind::Node) {
    return std::nullopt;
  }
  return std::array<const PathPattern*, 3>{elems[0], elems[1], elems[2]};
}

std::optional<OneEdge> one_edge(std::span<const PathPattern* const> elems) {
  if (elems.size() != 3 || elems[0]->kind() != PatternKind::Node || elems[2]->kind() != PatternKind::Node) {
    return std::nullopt;
  }
  OneEdge e;
  switch (elems[1]->kind()) {
    case PatternKind::EdgeRight: e.forward = true; break;
    case PatternKind::EdgeLeft: e.forward = false; break;
    default: return std::nullopt;
  }
  e.first = elems[0]->element_descriptor();
  e.edge = elems[1]->element_descriptor();
  e.far = elems[2]->element_descriptor();
  // Only the edge and the far node are checked. The first node may still carry value filters that
  // need the row, and the caller has to deal with those.
  if (!edge_tested_alone(e.edge) || !tested_alone(e.far)) return std::nullopt;
  if (names_a_variable_twice({e.first, e.edge, e.far})) return std::nullopt;
  return e;
}


}  // namespace torvel::planner
