// Questions about the shape of a pattern that the planner's accept rules and the runtime's
// operators both ask: pure functions of the syntax tree.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/expr.h"
#include "syntax/path_pattern.h"

namespace torvel::planner {

// Whether the pattern is one of the four edge patterns.
bool is_edge_pattern(const syntax::PathPattern& p);
// Whether the pattern contains an edge pattern anywhere.
bool pattern_has_edge(const syntax::PathPattern& p);
// Whether the pattern contains a sub-pattern of kind `k` anywhere (itself included).
bool pattern_has_kind(const syntax::PathPattern& p, syntax::PatternKind k);
// Whether the pattern contains an any-direction edge pattern anywhere.
bool pattern_has_any_direction(const syntax::PathPattern& p);
// The elements of a chain of concatenations in order, into `out`; false when some part is not a
// node or edge pattern.
bool chain_elements(const syntax::PathPattern& p, std::vector<const syntax::PathPattern*>& out);
// Whether a node pattern of `p`, other than `var`'s, is pinned by an equality on a property.
bool has_pinned_node(const syntax::PathPattern& p, std::string_view var);
// The descriptor of the first node pattern of `p` that binds `var`; none where no node does.
const syntax::Descriptor* node_descriptor(const syntax::PathPattern& p, std::string_view var);
// Whether `e` is the variable `var` or one of its properties.
bool reads_only(const syntax::Expr& e, std::string_view var);
// Whether `e` reads `var` and no other variable, with no aggregate or subquery: its value
// follows from var's binding, so that it can be computed once per element rather than per row.
bool computed_from(const syntax::Expr& e, std::string_view var);
// Whether `e` reads variables `a` and `b` alone (one of them at least; with `edge`, that one
// too), with no aggregate or subquery: a value of the pair (or the edge) a row binds them to.
bool computed_from_ends(const syntax::Expr& e, std::string_view a, std::string_view b, std::string_view edge = {});
// The edge pattern `p` traversed the other way: a right edge becomes a left one and back; an
// undirected or any-direction edge is its own reverse.
syntax::PathPattern reversed_edge(const syntax::PathPattern& p);
// The chain of `elems` (node, edge, node, ... as chain_elements gives them) written from its
// last element, each edge reversed, left-deep: the same rows, each walked the other way.
// REQUIRES: elems not empty.
syntax::PathPattern reversed_chain(std::span<const syntax::PathPattern* const> elems);
// The one-edge chain (a)-[e]->(b) written from b, (b)<-[e]-(a), whose walk meets the same rows
// led by b; none for another pattern or an edge without a direction.
std::optional<syntax::PathPattern> written_from_far_end(const syntax::PathPattern& p);
// The node pattern of a pattern made of one node pattern, possibly inside WHERE filters, with
// the filters' conditions added to `conds` (when given); none for any other pattern.
const syntax::PathPattern* lone_node(const syntax::PathPattern& p, std::vector<const syntax::Expr*>* conds);
// Where a join tests one AND conjunct of its WHERE: one that reads node variables alone as soon
// as the search has bound them, one that reads one edge variable alone as each of its edges is
// met, any other on the finished rows. A conjunct's value depends only on what it reads, and
// one that fails drops the row wherever it is tested, so the rows are the same either way.
struct ConjunctStage {
  enum class At : std::uint8_t { Nodes, Edge, Rows };
  At at = At::Rows;
  std::vector<std::size_t> nodes;  // Nodes: the node variables it reads, by place in node_names
  std::size_t edge = 0;            // Edge: its edge variable's triple, by place in edge_names
};
// The stage of `conjunct` in a join over `node_names` and (per triple) `edge_names`. A name the
// join does not bind reads the same (an outer row's, or unbound) at every stage.
ConjunctStage stage_conjunct(const syntax::Expr& conjunct, std::span<const std::string> node_names,
                             std::span<const std::optional<std::string>> edge_names);
// The stages of the WHERE conditions of `p` as a join over its elements would take them, as
// explain prints them ("nodes: ...; edge k: ...; rows: ..."); empty for a pattern without an
// edge or without conditions.
std::string staging_text(const syntax::PathPattern& p);

// The AND conjuncts of `e`, left to right, appended to `out`. A row passes e exactly when it
// passes each: AND is TRUE only where both sides are.
void split_conjuncts(const syntax::Expr& e, std::vector<const syntax::Expr*>& out);

// Whether the pattern is made only of element patterns, concatenations, comma joins and WHERE:
// every row binds each of its variables, and the triejoin can take it whole. Adds its node
// variables to `node_vars`.
bool pattern_is_plain(const syntax::PathPattern& p, syntax::VarSet& node_vars);
// The variables the WHERE conditions inside a pattern read, into `out`.
void walk_pattern_expr_vars(const syntax::PathPattern& p, syntax::VarSet& out);
// Whether a WHERE condition inside the pattern holds an EXISTS, NOT EXISTS or VALUE subquery.
bool pattern_filters_contain_subquery(const syntax::PathPattern& p);

// Whether a descriptor asks for its label expression and nothing else.
bool labels_alone(const syntax::Descriptor* d);
// The one label a descriptor asks for when that is all it asks.
std::optional<std::string_view> only_label(const syntax::Descriptor* d);
// Whether an element pattern is tested one element at a time with nothing from the row: labels,
// property types and comparisons with constants (a property map's expressions are evaluated
// with the row).
bool tested_alone(const syntax::Descriptor* d);
// Whether an edge pattern asks for one label and tests more than the label, needing nothing
// from the row: each of the label's edges can then be tested once for the whole query.
bool label_with_tests(const syntax::Descriptor* d);
// Whether an edge pattern's test is one label, or one label with tests of the edge alone, or a
// label expression alone (K|L, !K, K&L, any label), which one bitmap over the edges answers.
bool edge_tested_alone(const syntax::Descriptor* d);
// Whether an edge pattern asks for a label expression alone that is more than one label (K|L,
// !K, K&L, or no label at all with a variable): a walk over the edges then tests each edge with
// the expression's bitmap.
bool label_expression_alone(const syntax::Descriptor* d);
// The node, edge and node of a chain of one edge (of any direction), as chain_elements gives
// them; none for any other pattern.
std::optional<std::array<const syntax::PathPattern*, 3>> edge_chain(const syntax::PathPattern& p);
// A chain of one directed edge between two nodes whose edge and far node are tested alone (the
// edge as edge_tested_alone takes it), and that names no variable twice ((a)-[]->(a) binds
// only loops): what the per-node walks and counts over one edge take.
struct OneEdge {
  const syntax::Descriptor* first = nullptr;
  const syntax::Descriptor* edge = nullptr;
  const syntax::Descriptor* far = nullptr;
  bool forward = true;
};
// The chain `elems` (as chain_elements gives them) as one such edge; none for any other.
std::optional<OneEdge> one_edge(std::span<const syntax::PathPattern* const> elems);

}  // namespace torvel::planner
