// Runtime: the execution engine bound to one open store for one statement.
//
// It interprets the optimized syntax tree directly (there is no separate plan): the query
// driver run_query turns a compiled Query into its output; run evaluates one pattern for data
// modification; run_path_pattern, the joins and the MATCH chain produce rows; run_expr
// evaluates expressions against a row.
//
// Rows flow as a stream wherever the result allows it: pattern evaluation hands each row to a
// sink as soon as it is complete, through a row that every stage extends in place and
// restores after the sink returns, so a chain of concatenations allocates nothing per row and
// a consumer that only counts, projects or stops early never materialises what it does not
// keep. Every stage emits rows in exactly the order a stage-by-stage evaluation over complete
// row lists gives; limits are stop hints, and a stream with a limit yields a prefix of the
// stream without.
//
// Variables are slots (variables.h): the runtime's VarTable is built from the query (or
// pattern) before anything runs, and rows index their bindings by slot.
//
// Ownership: the runtime borrows the store for its whole life and owns everything else
// (variable table, budget, outer-row and scoped-binding stacks). One thread; a Runtime is not
// shared. Evaluation never throws for data: expression errors are values (ExprResult) and each
// caller decides what they mean. Exceptions that do leave it: util::FatalError for a broken
// invariant, store::ReadError for a damaged record, UnsupportedFeature for a construct this
// engine does not evaluate yet, std::bad_alloc.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "model/value.h"
#include "planner/count_plan.h"
#include "planner/plan.h"
#include "planner/reads.h"
#include "planner/shape.h"
#include "runtime/assignment.h"
#include "runtime/budget.h"
#include "runtime/column_condition.h"
#include "runtime/path_prune.h"
#include "runtime/result.h"
#include "runtime/subquery_memo.h"
#include "runtime/variables.h"
#include "runtime/vsearch/config.h"
#include "store/lazy.h"
#include "syntax/query.h"
#include "typing/simple_type.h"
#include "util/hash_table.h"

namespace torvel::runtime {

namespace ltj {
// The triple index of the graph's edges; defined with the triejoin.
class TripleIndex;
struct Decomposition;
}  // namespace ltj
using TripleIndexPtr = std::shared_ptr<const ltj::TripleIndex>;
struct ValuesByNode;  // projection.h

// The outcome of evaluating one expression: a value, or an error message that is never
// raised (a failing RETURN item is NULL, a failing filter drops the row, ...).
using ExprResult = std::expected<model::Value, std::string>;

// Receives each row of a stream. The row is lent for the call only: copy what must be kept,
// and leave it as it was received. Returning false stops the whole stream.
using RowSink = absl::FunctionRef<bool(ResultRow&)>;

// Thrown for a query construct whose evaluation is not built yet; the module raises it as a
// ValueError so that a query never returns a wrong answer silently.
class UnsupportedFeature : public std::runtime_error {
 public:
  explicit UnsupportedFeature(const std::string& what) : std::runtime_error(what) {}
};

using planner::pattern_binders;
using planner::chain_elements;
using planner::is_edge_pattern;
using planner::pattern_has_any_direction;
using planner::pattern_has_edge;
using planner::pattern_is_plain;
using planner::strict_chain;
using planner::walk_pattern_expr_vars;
using planner::pattern_filters_contain_subquery;
// The variables of the left rows that the WHERE conditions inside an OPTIONAL pattern read
// without binding them, ascending; empty when a condition holds a subquery.
std::vector<std::string> optional_correlation_vars(const syntax::PathPattern& p, const syntax::VarSet& left);
// The value of a pattern binding: Node, Edge, NULL, a List or a Path of converted elements.
model::Value path_value_to_value(const model::PathValue& p);

// The test of an edge pattern as a bitmap over edge ids: the store's bitmap of its one label, or
// one marked here (pending changes relabel edges, or the pattern tests properties too). Neither
// for an edge pattern that no bitmap stands for (filter_edge answers).
struct EdgeMembers {
  const std::vector<bool>* stored = nullptr;
  std::optional<std::vector<bool>> marked;
  std::uint64_t marked_count = 0;  // the edges `marked` holds
  const std::vector<bool>* get() const { return marked ? &*marked : stored; }
};

class Runtime {
 public:
  // One direction of adjacency extension. BackwardNoLoops is the incoming pass of an
  // any-direction edge, which leaves out directed self-loops: the outgoing pass bound them.
  enum class Step : std::uint8_t { Forward, Backward, BackwardNoLoops, Undirected };

  // What the nearest enclosing path prefix makes finite: the search an unbounded repetition
  // inside it runs. Set and restored around the prefix's pattern (path_select.cpp).
  struct FiniteContext {
    enum class Kind : std::uint8_t { None, Shortest, PathMode };
    Kind kind = Kind::None;
    bool groups = false;                             // Shortest: SHORTEST k GROUPS
    syntax::PathMode mode = syntax::PathMode::Walk;  // PathMode: TRAIL, SIMPLE or ACYCLIC
    std::uint64_t count = 0;                         // Shortest: k
  };

  // A runtime without a triple index; the first pattern that can use one acquires it.
  explicit Runtime(const store::LazyGraphStore& graph);
  // A runtime that uses `index` (it never acquires another).
  Runtime(const store::LazyGraphStore& graph, TripleIndexPtr index);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const store::LazyGraphStore& graph() const { return graph_; }
  // Calls f on blocks of the nodes passing the node pattern `d`, in the order its scan gives
  // them (and the rows of a MATCH of it come in); false, calling nothing, where its variable is
  // pinned.
  bool each_node_block(const syntax::Descriptor& d, absl::FunctionRef<void(std::span<const NodeId>)> f);
  // The share of the stored nodes of `d`'s one label that pass its tests, from an even sample
  // of them; none where the label has no stored list or `d` tests nothing but the label.
  std::optional<double> sampled_share(const syntax::Descriptor& d);
  // The connection's switches (read when its store was opened).
  const util::Switches& switches() const { return graph_.switches(); }
  bool on(util::Switch s) const { return graph_.switches().on(s); }
  // The statement's variables. run_query and run replace the table with the one of their
  // query or pattern; a caller evaluating patterns or expressions directly prepares it first.
  VarTable& vars() { return vars_; }
  const VarTable& vars() const { return vars_; }
  Budget& budget() { return budget_; }
  FiniteContext& finite_context() { return finite_; }
  // What the nearest enclosing path prefix lets its pattern's evaluation leave out.
  const PathPruning& pruning() const { return pruning_; }

  // For the life of the scope, the finite-making context and the pruning of another path
  // prefix; without them none, as for the statements of a subquery, which no enclosing prefix
  // governs. The previous ones come back at the end.
  class PrefixScope {
   public:
    explicit PrefixScope(Runtime& rt);
    PrefixScope(Runtime& rt, FiniteContext finite, PathPruning pruning);
    ~PrefixScope();
    PrefixScope(const PrefixScope&) = delete;
    PrefixScope& operator=(const PrefixScope&) = delete;

   private:
    Runtime& rt_;
    FiniteContext finite_;  // the runtime's, while the scope's are in place
    PathPruning pruning_;
  };
  // NEAREST settings, read from the environment when the runtime was made.
  const vsearch::VecCfg& vec_cfg() const { return vec_cfg_; }
  // What the most recent NEAREST evaluation did.
  const vsearch::VecStats& last_vec_stats() const { return last_vec_stats_; }
  void set_last_vec_stats(vsearch::VecStats stats) { last_vec_stats_ = std::move(stats); }

  // ---- Statements ----
  // The output of a compiled query under the caller's limit (0: none): the query planned
  // (planner.h), its plan printed on stderr under TORVEL_TRACE_PLAN, then run. Never fails for
  // data.
  QueryOutput run_query(const syntax::Query& query, std::uint64_t limit);
  // The output of `query` by `plan`, which the planner made for it.
  QueryOutput run_plan(const syntax::Query& query, const planner::QueryPlan& plan);
  // The groups of a grouped batch (QueryPlan::GroupedBatch), run inside the running statement:
  // one row per group as RETURN gives it.
  std::vector<ProjectedRow> run_grouped_batch(const planner::QueryPlan::GroupedBatch& batch,
                                              ValuesByNode* by_node = nullptr);
  // The rows of one pattern, without limit, for data modification. Replaces the variable table
  // with the pattern's.
  IntermediateResult run(const syntax::PathPattern& pattern);

  // ---- MATCH chain, patterns, joins ----
  // REQUIRES for all of these: the variable table covers the pattern (vars().add_pattern).
  IntermediateResult run_match_chain(const syntax::Query& query, std::uint64_t limit);
  IntermediateResult run_match_chain_or_nearest(const syntax::Query& query, std::uint64_t limit);
  // The MATCH rows as a stream; the single-pass road materialises nothing. False when the
  // sink stopped it.
  bool stream_match_chain(const syntax::Query& query, RowSink sink);
  // Runs `body` with each of `slots` pinned to the node of `nodes` at its place, for the roads
  // that read the pins (node scans, the ends of a path search).
  void with_node_pins(std::span<const Slot> slots, std::span<const NodeId> nodes, absl::FunctionRef<void()> body);
  // The rows of the running plan's EdgeRows query (its one edge, `form` as the plan wrote it)
  // listed from the stored adjacency with the edge's tests marked once, in the order and the
  // form the triejoin gives them. None, with nothing listed, where that walk cannot answer:
  // pending edge changes, no stored adjacency table, a join that binds its variables otherwise.
  // False when the sink stopped it. Defined in edge_rows.cpp.
  std::optional<bool> stream_edge_rows(const syntax::Query& query, const syntax::Query& form, RowSink sink);
  // One pattern's rows; `limit` (0: none) stops the evaluation once it holds that many.
  IntermediateResult run_path_pattern(const syntax::PathPattern& p, std::uint64_t limit);
  bool stream_pattern(const syntax::PathPattern& p, RowSink sink);
  // The number of rows of a pattern, without building rows where counting suffices: by the
  // roads its count plan lists, in order, the rows streamed and counted last.
  std::uint64_t count_pattern(const syntax::PathPattern& p, const planner::CountPlan& plan);
  // The rows of a one-edge chain (a)-[]->(b) or (a)<-[]-(b) counted per node bound to a: each
  // such node with at least one row and its number of rows, in ascending node order. None
  // unless the edge and the far node ask for a label at most and no variable is named twice.
  // The caller reads nothing that the edge or the far node binds. REQUIRES: the graph fixed.
  std::optional<std::vector<std::pair<NodeId, std::uint64_t>>> rows_per_first_node(const syntax::PathPattern& p);
  // The OPTIONAL parts of a query whose first statement is plain and every later one OPTIONAL,
  // each sharing with the statements before it one and the same node variable of the first,
  // `pin`, and nothing else, with nothing in its conditions read from outside it: per part, the
  // names it binds and its rows per node bound to the pin (rows_per_node). None for any other
  // shape, or where a part cannot be counted per node.
  struct OptionalParts {
    Slot pin = 0;
    std::vector<syntax::VarSet> binders;
    std::vector<std::vector<std::uint64_t>> rows;  // by part, then by node id
  };
  std::optional<OptionalParts> optional_parts_per_node(const syntax::Query& query);
  // The rows of a chain (a)-[]-(b) (or (a)-[]-(m)-[]-(b) ...) counted for every node bound to
  // a, indexed by node id (the vector is as wide as the node ids), over the graph with its
  // pending changes: the far nodes that pass b's test spread their edges' counts back, edge by
  // edge, to a. a's own test is not applied: the caller asks it of each node it reads. REQUIRES:
  // the chain of a planner::SubqueryTablePlan (each element tested alone), no node pinned.
  std::vector<std::uint64_t> rows_from_each_node(const syntax::PathPattern& chain);
  // Whether each node has a row of the same chain, 1 or 0 per node id (what an EXISTS reads of
  // rows_from_each_node), walked from a: each node's edges until the first that reaches a node
  // passing b's test. None where the edge is not directed or the stored adjacency of its
  // direction is not to be had (pending changes touch it). REQUIRES: as rows_from_each_node.
  std::optional<std::vector<std::uint64_t>> exists_from_each_node(const syntax::PathPattern& chain,
                                                                  const std::vector<NodeId>* only = nullptr);
  // The rows of the same one-edge chains, walked per node bound to a in ascending node order:
  // `each(a, far)` for every such node with at least one row, `far` holding the node bound to b
  // of each of a's rows (one per edge, in adjacency order). False, with nothing walked, where
  // rows_per_first_node would answer none. Given `whole`, where the walk would read the stored
  // adjacency table in place, every row of it, untested, it calls `whole(table)` once instead,
  // which owes the same work (it may call `each` itself for any of the nodes). REQUIRES: the
  // graph fixed.
  using WholeTable = absl::FunctionRef<void(const store::LazyGraphStore::AdjacencyTable&)>;
  bool walk_first_nodes(const syntax::PathPattern& p,
                        absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each,
                        std::optional<WholeTable> whole = std::nullopt);
  // walk_first_nodes with each node's far ends ascending, the order in which the join meets
  // one first node's rows: the stored adjacency sorted once per store, or each node's list
  // sorted while pending changes add or delete edges.
  bool walk_first_nodes_ascending(const syntax::PathPattern& p,
                                  absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each);
  // The rows of the same chain edge by edge, in the order of the edge label's list: each edge
  // with its first and far node. False, with nothing walked, unless the edge asks for one label
  // and the first node's test needs nothing from the row.
  bool walk_label_edges(const syntax::PathPattern& p, absl::FunctionRef<void(EdgeId, NodeId, NodeId)> each);
  // The rows of a one-edge chain node, edge, node counted from the stored adjacency read in
  // place; none where walk_stored_table declines.
  // `given`: the edge's test in place of its own (edge_members_where).
  std::optional<std::uint64_t> count_one_edge_in_place(std::span<const syntax::PathPattern* const> elems,
                                                       const EdgeMembers* given = nullptr);
  // The directed edges of `label`: the store's list read in place where it is exactly them (no
  // undirected edge stored, no pending edge change), else made into `scratch`.
  std::span<const EdgeId> directed_label_edges(std::string_view label, std::vector<EdgeId>& scratch);
  // The rows of a one-edge count whose ends every node passes, from the edge label's stored
  // list, or from the edges its tests marked; none where neither answers. `narrowed`: `test`
  // marks the label's edges that passed conditions beside the pattern's own tests.
  std::optional<std::uint64_t> count_label_edges(store::LazyGraphStore::Direction dir, const syntax::Descriptor* first,
                                                 const syntax::Descriptor* edge, const EdgeMembers& test,
                                                 bool every_far_end, bool narrowed = false);
  // The stored table of `dir` and, in `test` and `d`, what is left to ask of each of its edges:
  // where `test` is the store's own bitmap of the edge pattern `d`'s one label, that label's
  // table, whose edges all pass (both set to null: a walk then reads neither the other labels'
  // edges nor a bit of each edge at random). None where the stored table is not to be had
  // (pending edge changes).
  std::optional<store::LazyGraphStore::AdjacencyTable> table_for_test(store::LazyGraphStore::Direction dir,
                                                                      const syntax::Descriptor*& d,
                                                                      const std::vector<bool>*& test);
  // The edge test of an edge pattern (EdgeMembers): a label alone through the label's list, a
  // label with tests that need nothing from the row (property types, comparisons with
  // constants) through each of the label's edges tested once.
  EdgeMembers edge_test_members(const syntax::PathPattern& edge);
  // edge_test_members narrowed to the edges for which every condition of `where` is true; none
  // where the columns leave some edge open, or the edge has no single label.
  std::optional<EdgeMembers> edge_members_where(const syntax::PathPattern& edge, std::span<ColumnCondition> where);
  // The nodes that pass a node pattern tested alone (labels, property types, comparisons with
  // constants) as a bitmap over node ids: the store's bitmap of a lone label, or one marked in
  // `scratch`; null where every node passes.
  const std::vector<bool>* node_test_bits(const syntax::Descriptor* d, std::vector<bool>& scratch);
  // The walk of walk_first_nodes node by node: the first nodes that pass `first` in id order,
  // each with the far ends past the edge test and the far-end test.
  void walk_node_by_node(store::LazyGraphStore::Direction dir, const syntax::Descriptor* first,
                         const std::vector<bool>* test, const std::vector<bool>* ends,
                         absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each, bool ascending = false);
  // walk_first_nodes and walk_first_nodes_ascending.
  bool walk_one_edge(const syntax::PathPattern& p, absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each,
                     std::optional<WholeTable> whole, bool ascending);
  // walk_first_nodes over the stored adjacency of `dir` read in place, given the edge test and
  // far-end test it built; false, with nothing walked, while pending changes add or delete
  // edges of that direction, or where the first node's test needs the row.
  bool walk_stored_table(store::LazyGraphStore::Direction dir, const syntax::Descriptor* first,
                         const std::vector<bool>* test, const std::vector<bool>* ends, bool test_is_stored,
                         const syntax::Descriptor* edge,
                         absl::FunctionRef<void(NodeId, std::span<const NodeId>)> each,
                         std::optional<WholeTable> whole = std::nullopt, bool ascending = false);

  // A comma join (a Join pattern): both sides evaluated alone, then joined on their first
  // shared variable (the others settled by can_unify), or their cross product.
  IntermediateResult run_join(const syntax::PathPattern& join, std::uint64_t limit);
  // Left rows ending at node n continued by right rows whose path starts at n.
  IntermediateResult hash_join(const IntermediateResult& left, const IntermediateResult& right, std::uint64_t limit);
  // Rows of successive plain MATCH statements, joined on the names both first rows bind.
  IntermediateResult natural_join(const IntermediateResult& left, const IntermediateResult& right,
                                  std::uint64_t limit);
  // Every left row with its compatible right rows, or once with the right-only names null.
  IntermediateResult left_outer_join(const IntermediateResult& left, const IntermediateResult& right,
                                     const syntax::VarSet& left_vars, const syntax::VarSet& right_vars);

  // ---- Element filters ----
  bool filter_node(NodeId n, const syntax::Descriptor* d);
  // The query's bitmap of the nodes carrying `label`, once enough label tests have asked for it
  // (see label_members); none before.
  const std::vector<bool>* query_label_bits(std::string_view label) { return label_members(false, label); }
  bool filter_edge(EdgeId e, const syntax::Descriptor* d);
  // Candidate nodes of a node pattern: an equality index, else the smallest label list, else
  // every live node. Every candidate must still pass filter_node.
  std::vector<NodeId> get_candidate_nodes(const syntax::Descriptor* d);
  std::vector<EdgeId> get_candidate_edges(const syntax::Descriptor* d, bool directed);

  // ---- Projection ----
  // One projected row per input row (a failing item is NULL); with DISTINCT only the first of
  // equal projections (grouping equality) is kept.
  std::vector<ProjectedRow> run_row_by_row(std::span<const syntax::ReturnItem> items, const IntermediateResult& rows,
                                           bool distinct);

  // ---- Expressions ----
  ExprResult run_expr(const Assignment& row, const syntax::Expr& e);
  ExprResult eval_binop(syntax::BinOp op, const model::Value& left, const model::Value& right);
  ExprResult attr_of_pathvalue(const model::PathValue& binding, std::string_view var, std::string_view attr);
  static typing::SimpleType value_type(const model::Value& v);
  // Whether an aggregate applies element-wise to a group variable of the current query.
  bool agg_is_elementwise(const syntax::Aggregator& a) const;
  bool is_group_var(std::string_view name) const { return group_vars_.contains(name); }

  // ---- Outer rows of correlated evaluation ----
  // Pushes a copy of `row` for the expressions evaluated until the matching pop.
  void push_outer(const Assignment& row) { outer_rows_.push_back(row); }
  void pop_outer() { outer_rows_.pop_back(); }
  bool has_outer_rows() const { return !outer_rows_.empty(); }
  // The element binding of `s` in the innermost outer row that binds it.
  std::optional<model::PathValue> correlation_lookup(Slot s) const;
  // Whether a list comprehension evaluated now binds `s`.
  bool is_scoped(Slot s) const {
    for (const auto& b : scoped_) {
      if (b.first == s) return true;
    }
    return false;
  }
  // The nodes a pinned variable may stand for while a pattern runs for earlier bindings
  // (pinned_search.cpp), ascending; none when `s` is not pinned. Node patterns and the
  // shortest-path search's ends take only these as candidates; other roads may still give rows
  // binding the variable otherwise, which the pinned run's caller drops.
  std::optional<std::span<const NodeId>> pinned_nodes(Slot s) const;
  bool has_node_pins() const { return !node_pins_.empty(); }
  // What a road keeps for the rest of the run under a key of its own (a node of the statement):
  // dropped when the run starts and when the graph changes under it.
  std::shared_ptr<void>& run_memo(const void* key) { return run_memos_[key]; }
  // Whether the rows being made are those of a body whose answer does not show which of several
  // equal walks a search keeps (planner::search_pin): a search with a lower bound above 1 may
  // then run over (node, laps) from its pinned end. Set (or, for a subquery inside such a body,
  // cleared) for the life of the guard.
  bool walks_unobserved() const { return walks_unobserved_; }
  class WalksUnobserved {
   public:
    explicit WalksUnobserved(Runtime& rt, bool unobserved = true)
        : rt_(rt), was_(std::exchange(rt.walks_unobserved_, unobserved)) {}
    WalksUnobserved(const WalksUnobserved&) = delete;
    WalksUnobserved& operator=(const WalksUnobserved&) = delete;
    ~WalksUnobserved() { rt_.walks_unobserved_ = was_; }

   private:
    Runtime& rt_;
    bool was_;
  };
  // Whether the graph stays as it is for the whole run: true for a query; false for the rows
  // of a data-modifying statement, whose changes come between the rows it applies.
  bool graph_fixed() const { return graph_fixed_; }
  // The memos of EXISTS and VALUE subqueries for the current run (subquery_memo.h).
  SubqueryMemos& subqueries() { return subqueries_; }
  // The running plan's EXISTS table of `body` (QueryPlan::exists_tables): null where it has none.
  const planner::QueryPlan::ExistsTable* exists_table(const syntax::Query& body) const {
    for (const planner::QueryPlan::ExistsTable& t : exists_tables_) {
      if (t.body == &body || *t.body == body) return &t;
    }
    return nullptr;
  }
  // What that plan says of the VALUE `body`'s bindings (QueryPlan::value_batches): null where it
  // could not count them.
  const planner::QueryPlan::ValueBatch* value_batch(const syntax::Query& body) const {
    for (const planner::QueryPlan::ValueBatch& v : value_batches_) {
      if (v.body == &body || *v.body == body) return &v;
    }
    return nullptr;
  }
  // The grouping that answers the VALUE `body` for every binding of one node at once
  // (QueryPlan::grouped_batches): null where the plan has none.
  const planner::QueryPlan::GroupedBatch* grouped_batch(const syntax::Query& body) const {
    for (const planner::QueryPlan::GroupedBatch& g : grouped_batches_) {
      if (g.body == &body || *g.body == body) return &g;
    }
    return nullptr;
  }
  // Whether that plan answers the EXISTS or VALUE `body` by one search from its fixed end for
  // every binding (QueryPlan::search_batches).
  bool search_batch(const syntax::Query& body) const {
    return std::any_of(search_batches_.begin(), search_batches_.end(),
                       [&](const planner::QueryPlan::SearchBatch& b) { return b.body == &body || *b.body == body; });
  }
  bool value_batch_at_once(const syntax::Query& body) const {
    const planner::QueryPlan::ValueBatch* v = value_batch(body);
    return v != nullptr && v->at_once;
  }
  // The plan of the correlated subquery `body` (QueryPlan::SubqueryPlan): null where the
  // statement's plan has none, and the body then runs over every binding at once.
  const planner::SubqueryPlan* subquery_plan(const syntax::Query& body) const {
    for (const auto& p : subquery_plans_) {
      if (p->body == &body) return p.get();
    }
    for (const auto& p : subquery_plans_) {
      if (*p->body == body) return p.get();
    }
    return nullptr;
  }
  // Plans the subqueries of the expressions a data-modifying statement evaluates over its rows,
  // bound around by `scope`, beside those of its MATCH.
  void plan_subqueries_of(const syntax::Expr& e, const syntax::VarSet& scope);

  // ---- Triple index and the triejoin (ltj/runtime_seam.cpp) ----
  // The runtime's triple index: the one it was given, else built from the store on first use;
  // rebased first when the graph's edges changed since (graph_changed).
  TripleIndexPtr triple_index();
  // The index the runtime holds now, without acquiring one.
  const TripleIndexPtr& held_triple_index() const { return triple_index_; }
  // The any-direction variant (directed edges also reversed), built on first use.
  TripleIndexPtr anydir_index();
  // The any-direction index the runtime holds now, without building one.
  const TripleIndexPtr& held_anydir_index() const { return anydir_index_; }
  // Uses `index` as the any-direction variant. REQUIRES: it describes the graph as it is now,
  // its first label ids those of the main index.
  void set_anydir_index(TripleIndexPtr index) { anydir_index_ = std::move(index); }
  // Whether a streamed projection may hand its rows over flat (QueryOutput::flat), for a caller
  // that reads them as cells; off, every projection gives ProjectedRows.
  void keep_projection_flat(bool on) { projection_flat_ = on; }
  // The graph changed under the run (a data-modifying statement made one change while applying
  // its rows): the answers memoised for subqueries and the label bitmaps are dropped, and with
  // `edges` (an edge created or deleted, or its labels changed) the held triple indexes are
  // rebased on the store's pending edge changes before their next use. What is evaluated next,
  // on whatever road, reads the graph as the change left it.
  void graph_changed(bool edges) {
    subqueries_.forget_answers();
    forget_label_members();
    forget_column_tests();
    indexes_stale_ = indexes_stale_ || edges;
  }
  // `pattern` by leapfrog triejoin over `index` with `var` bound to `node`; none when the join
  // cannot evaluate the pattern.
  std::optional<IntermediateResult> pinned_run(const syntax::PathPattern& pattern, const TripleIndexPtr& index,
                                               const std::string& var, NodeId node);
  // The same with several pins and a row limit (0: none).
  std::optional<IntermediateResult> pinned_run_multi(const syntax::PathPattern& pattern, const TripleIndexPtr& index,
                                                     std::span<const std::pair<std::string, NodeId>> pins,
                                                     std::uint64_t limit);
  // pinned_run_multi through `cache`, which keeps the pattern's prepared join between calls
  // pinning the same names (made on first use): each call only fixes the pins, opens the
  // iterators and chooses the order. The same rows in the same order.
  std::optional<IntermediateResult> pinned_run_cached(std::shared_ptr<PinnedJoinCache>& cache,
                                                      const syntax::PathPattern& pattern,
                                                      std::span<const std::pair<std::string, NodeId>> pins,
                                                      std::uint64_t limit);
  // Whether the chain of `probe` has a row with its first node (`forward`, else its last) bound
  // to `start` and each slot of `pins` to its node, every condition holding on the whole row:
  // a walk of adjacency from `start`, stopping at the first such row. `steps` receives the
  // number of edges the walk took past the edge patterns' tests.
  // REQUIRES: `start` is a live node; the pins hold the start's slot when it has one.
  bool exists_by_adjacency(const EdgeProbe& probe, bool forward, NodeId start,
                           std::span<const std::pair<Slot, NodeId>> pins, std::uint64_t& steps);
  // The steps that walk an edge pattern of kind `k` from its left node to its right one, or,
  // `backwards`, from its right node to its left one.
  static std::span<const Step> steps_of(syntax::PatternKind k, bool backwards);
  // f(w) for every edge m to w taken by `step` that passes the edge test (`members`, when
  // given, is the whole test: a bitmap over edge ids), a self-loop as the step takes it.
  void each_far_end(NodeId m, Step step, const syntax::Descriptor* d, const std::vector<bool>* members,
                    absl::FunctionRef<void(NodeId)> f);

 private:
  // Row sources and their helpers (pattern.cpp, edges.cpp).
  bool stream_node(const syntax::Descriptor* d, RowSink sink);
  bool stream_concat(const syntax::PathPattern& whole, const syntax::PathPattern::Concat& c, RowSink sink);
  bool stream_union(const syntax::PathPattern& whole, const syntax::PathPattern::Union& u, RowSink sink);
  bool stream_filter(const syntax::PathPattern& whole, const syntax::PathPattern::Filter& f, RowSink sink);
  // The rows of a filter over one node pattern whose WHERE holds a semi-join of the running plan
  // (planner::QueryPlan::semi_joins): each node's answer read as a bit of the body's table, the
  // other conjuncts evaluated (semi_join.cpp). None where no semi-join applies.
  std::optional<bool> stream_semi_join(const syntax::PathPattern::Filter& f, RowSink sink);
  // A conjunct of a node scan's WHERE read from its subquery's table: whether the node has rows
  // (negated: has none), or the number of its rows compared with a constant.
  struct SemiJoinTest {
    SubqueryTable* table;
    bool exists;
    bool negated;
    syntax::BinOp op;
    model::Value k;
  };
  // The conjuncts of `cond` over the scanned node `var` that a semi-join of the running plan
  // reads from a table, into `tables`, and the others, into `rest`; false where none does or
  // the tables may not be read here (a run inside another evaluation, the graph changing).
  bool semi_join_tests(const syntax::Expr& cond, std::string_view var, std::vector<SemiJoinTest>& tables,
                       std::vector<const syntax::Expr*>& rest);
  // Makes the tables not made yet.
  void make_semi_join_tables(std::span<const SemiJoinTest> tables, const syntax::Descriptor& scan);
  // Whether node n passes every test. REQUIRES: the tables made.
  bool semi_joins_hold(std::span<const SemiJoinTest> tables, NodeId n);
  // The rows of a filter over one node pattern whose WHERE conjuncts the property columns
  // decide, at least one of them (ColumnCondition): each node's answer read from the columns,
  // the expression evaluated only where they leave it open. None where no conjunct is decided so.
  std::optional<bool> stream_node_filter(const syntax::PathPattern::Filter& f, RowSink sink);
  bool stream_named(const syntax::PathPattern::Named& n, RowSink sink);
  bool stream_join(const syntax::PathPattern& whole, const syntax::PathPattern& left, const syntax::PathPattern& right,
                   RowSink sink);
  bool stream_edge_pattern(const syntax::PathPattern& p, RowSink sink);
  bool stream_rows(IntermediateResult& rows, RowSink sink);
  // Quantified paths and path prefixes (repeat.cpp, path_select.cpp).
  bool stream_repeat(const syntax::PathPattern::Repeat& r, RowSink sink);
  bool stream_concat_repeat(const syntax::PathPattern& left, const syntax::PathPattern::Repeat& r, RowSink sink);
  bool concat_with_edge_repetition(const IntermediateResult& left, const syntax::PathPattern& edge,
                                   const syntax::PathPattern::Repeat& r, RowSink sink);
  bool stream_selected(const syntax::PathPattern::Selected& s, RowSink sink);
  // Extends the row (ending at a node m) by each edge of the step at m that passes the
  // descriptor, binding its variable; `cond`, when given, filters the extended rows.
  bool expand(ResultRow& row, Step step, const syntax::Descriptor* d, const syntax::Expr* cond, RowSink sink);
  // Keeps the row when its last node passes the descriptor, binding its variable; `cond`,
  // when given, filters the kept rows (a WHERE inside the node pattern sees the whole row).
  bool concat_with_node(ResultRow& row, const syntax::Descriptor* d, const syntax::Expr* cond, RowSink sink);
  // Extends by one edge pattern (any of the four kinds), rows of every left row for each
  // direction in turn for an any-direction edge; `cond` filters the extended rows.
  bool concat_with_edge(const syntax::PathPattern& left, const syntax::PathPattern& edge, const syntax::Expr* cond,
                        RowSink sink);
  // The any-direction case: the left rows in three passes, memory bounded whatever the left
  // side yields (a long left side is streamed once per pass instead of held).
  bool concat_with_any_edge(const syntax::PathPattern& left, const syntax::Descriptor* d, const syntax::Expr* cond,
                            RowSink sink);
  // Generic concatenation: right rows evaluated alone, joined on the meeting node.
  bool concat_by_hash_join(const syntax::PathPattern& left, const syntax::PathPattern& right, RowSink sink);
  // The number of edges extend() would emit for the row's last node (no sink).
  std::uint64_t count_expansions(NodeId m, Step step, const syntax::Descriptor* d);
  // to[w] += from[m] for every edge m to w taken by `step` that passes `d`.
  // `members`, when given, is the whole edge test: a bitmap over edge ids.
  void spread_counts(std::span<const std::uint64_t> from, Step step, const syntax::Descriptor* d,
                     const std::vector<bool>* members, std::span<std::uint64_t> to);
  // The last step of a count: the sum of from[m] over the same edges whose far end w is in
  // `ends` (every node when null), without a count per far end.
  std::uint64_t sum_counts(std::span<const std::uint64_t> from, Step step, const syntax::Descriptor* d,
                           const std::vector<bool>* members, const std::vector<bool>* ends);
  // The same edges counted per source: out[m] += from[m] for each.
  void counts_per_source(std::span<const std::uint64_t> from, Step step, const syntax::Descriptor* d,
                         const std::vector<bool>* members, const std::vector<bool>* ends,
                         std::span<std::uint64_t> out);
  // The number of rows of a chain (node, edge, node, ...) with one edge or more, carried per
  // node along the chain; none for any other shape.
  std::optional<std::uint64_t> count_chain(const syntax::PathPattern& p);
  // The walks of the chain `elems` from its node at `at` to its end, where cur[x] walks reach
  // node x at `at`. REQUIRES: `at` is a node's position.
  // `given[i]`, where given and not null, is the test of the edge at i in place of its own.
  // `backwards`: toward the chain's start instead, with cur[x] the walks from x to its end.
  std::uint64_t count_on_from(std::span<const syntax::PathPattern* const> elems, std::size_t at,
                              std::vector<std::uint64_t> cur, std::span<const EdgeMembers* const> given = {},
                              bool backwards = false);
  // The number of nodes passing the node pattern `d`; none where the pattern's variable is
  // pinned (its pins decide).
  std::optional<std::uint64_t> count_lone_node(const syntax::Descriptor& d);
  // The number of rows of a chain that names one node variable on the two node patterns at
  // `at`, one or two edges apart, and every other variable once, counted per node like
  // count_chain. REQUIRES: the plan's closed_at of p.
  std::uint64_t count_closed_chain(const syntax::PathPattern& p, planner::ChainSpan at);
  // count_closed_chain's closed walks of two edges, out from each node x and back, weighted by
  // before[x] * after[x], from the stored adjacency tables with each node's far ends ascending;
  // none where those tables are not to be had (pending changes) or an edge is tested otherwise
  // than by a bitmap, or steps both ways.
  std::optional<std::uint64_t> count_two_edge_cycles(const syntax::PathPattern& out, const syntax::PathPattern& back,
                                                     const std::vector<bool>* out_test,
                                                     const std::vector<bool>* back_test,
                                                     std::span<const std::uint64_t> middle,
                                                     std::span<const std::uint64_t> before,
                                                     std::span<const std::uint64_t> after);
  // The number of rows of a chain without repeated variables under WHERE conditions that read
  // one or two of its node variables (and no edge variable): per node, or per pair of nodes
  // joined by walks, the conditions tested once and the walks around counted per node (with
  // `pair_walk`, a one-edge chain's pairs tested edge by edge: count_pairs_over_edge). None
  // for any other shape.
  std::optional<std::uint64_t> count_tested_chain(const syntax::PathPattern& p, bool pair_walk);
  // count_tested_chain over a chain of one edge (`elems`, of p) whose conditions read the edge,
  // through the compiled form; `narrowed`, where given, the edges other conditions leave.
  std::optional<std::uint64_t> count_one_edge_compiled(const syntax::PathPattern& p,
                                                       std::span<const syntax::PathPattern* const> elems,
                                                       std::span<const syntax::Expr* const> conds,
                                                       const EdgeMembers* narrowed);
  // count_tested_chain over a lone node pattern whose conditions the columns decide; none where
  // its variable is pinned.
  std::optional<std::uint64_t> count_tested_lone(const syntax::Descriptor& d,
                                                 std::span<const syntax::Expr* const> conds);
  // count_tested_chain over a chain of one edge whose conditions read both of its end nodes,
  // `x` first and `y` far: the stored adjacency walked edge by edge in place, each pair tested
  // as it is met. None where the walk is not to be had (walk_first_nodes), a variable is
  // pinned or scoped.
  std::optional<std::uint64_t> count_pairs_over_edge(const syntax::PathPattern& chain,
                                                     std::span<const syntax::Expr* const> conds, std::string_view x,
                                                     std::string_view y);
  // The rows of a chain without repeated variables counted per node bound to its node variable
  // `var`: entry n (over every node id) holds the number of rows binding n. Also a lone node
  // pattern of `var`, and a comma join of such parts that share `var` and nothing else. None
  // for any other shape.
  std::optional<std::vector<std::uint64_t>> rows_per_node(const syntax::PathPattern& p, std::string_view var);
  // The count roads' pieces. One past the highest live node id.
  std::size_t node_id_width() const;
  // 1 for each node passing the node pattern `d` (null: every live node), 0 elsewhere.
  std::vector<std::uint64_t> start_counts(const syntax::Descriptor* d, std::size_t width);
  // The same as a byte a node, for a reader that only asks whether a node passes.
  std::vector<std::uint8_t> start_marks(const syntax::Descriptor* d, std::size_t width);
  template <typename T>
  void mark_passing(const syntax::Descriptor* d, std::span<T> cur);
  // Zeroes the counts of the nodes that do not pass `d`.
  void keep_passing(std::vector<std::uint64_t>& counts, const syntax::Descriptor* d);
  // Ones for the nodes that pass `node`'s test (labels, properties), zeros elsewhere; empty when
  // the node pattern tests nothing.
  std::vector<std::uint64_t> middle_passes(const syntax::PathPattern& node, std::size_t width);
  // Counts per node carried along the chain `elems` (node, edge, ..., node) from node position
  // `from` to node position `to`, either way: `counts` holds them at `from` and receives them
  // at `to`, every node pattern met on the way (that of `to` included) applied.
  void carry_counts(std::span<const syntax::PathPattern* const> elems, std::size_t from, std::size_t to,
                    std::vector<std::uint64_t>& counts, std::span<const EdgeMembers* const> given = {});
  // For every edge m to w taken by `step` that passes the edge test and whose w passes `pass`
  // (when given: nonzero by node): to[w] += k, w appended to `reached` when to[w] was 0.
  void spread_from(NodeId m, Step step, const syntax::Descriptor* d, const std::vector<bool>* members,
                   std::uint64_t k, const std::vector<std::uint64_t>* pass, std::span<std::uint64_t> to,
                   std::vector<NodeId>& reached);
  // The sum of from[w] over the same edges m to w, without `pass`.
  std::uint64_t sum_at_far_ends(NodeId m, Step step, const syntax::Descriptor* d, const std::vector<bool>* members,
                                std::span<const std::uint64_t> from);
  // count_by_difference where P is a chain without repeated variables and a and b are two
  // edges apart, at `at`: both counts in one walk from each node bound to the first of them.
  std::optional<std::uint64_t> count_unequal_ends(const syntax::PathPattern& p, planner::ChainSpan at);
  // The number of rows of `P WHERE a <> b` (p) as its plan gives it: the rows of P less those
  // where a and b are one node, which are the rows of P with b written a.
  std::optional<std::uint64_t> count_by_difference(const syntax::PathPattern& p,
                                                   const planner::CountPlan::Difference& plan);
  bool passes(const syntax::Expr& cond, const Assignment& row);

  // Element tests. `labels_known`: the candidate came from the list of the pattern's only
  // label, so the label test is already passed.
  bool filter_element(bool edge, std::uint32_t id, const syntax::Descriptor& d, bool labels_known);
  struct Candidates {
    std::vector<std::uint32_t> ids;
    std::optional<std::string_view> label;  // the label whose list (or index) gave the ids
  };
  Candidates candidate_nodes(const syntax::Descriptor* d);
  Candidates candidate_edges(const syntax::Descriptor* d, bool directed);
  static bool implied_by(const Candidates& c, const syntax::Descriptor* d);
  // The nodes a scan of the node pattern `d` meets, and how each is tested.
  struct LoneNodes {
    std::span<const NodeId> ids;  // in scan order: the label's stored list, or candidates.ids
    Candidates candidates;
    bool labels_known = true;
    bool all_pass = false;             // every node of ids passes
    std::optional<ColumnTests> tests;  // the comparisons the columns decide
  };
  // None where the pattern's variable is pinned.
  std::optional<LoneNodes> lone_nodes(const syntax::Descriptor& d);
  bool labels_match(const typing::LabelType& pattern);
  bool check_props(bool edge, std::uint32_t id, const syntax::Descriptor& d);

  // Slot of a descriptor's variable; none without one.
  std::optional<Slot> slot_of(const syntax::Descriptor* d);
  // Binds `s` to `b` in the row unless it conflicts: true and `bound` set when the slot was
  // free (the caller unbinds it after the sink), true when it already holds the same binding,
  // false when it holds another.
  static bool bind_or_check(Assignment& a, Slot s, Binding b, bool& bound);

  // Expressions (eval.cpp).
  ExprResult lookup_var(const Assignment& row, std::string_view name);
  ExprResult lookup_attr(const Assignment& row, std::string_view var, std::string_view attr);
  ExprResult eval_call(const Assignment& row, const syntax::Expr::Call& call);
  ExprResult eval_list_comprehension(const Assignment& row, const syntax::Expr::ListComprehension& lc);
  ExprResult eval_elementwise_agg(const Assignment& row, const syntax::Aggregator& a);
  ExprResult property_value(bool edge, std::uint32_t id, std::string_view attr);

  // The driver's steps (engine.cpp).
  // RETURN count(*) alone: one row with the number of q's MATCH rows, counted over `counted`,
  // q with its patterns in the form the count roads take, by the roads chosen for them (the
  // plan's CountRows `node`).
  std::vector<ProjectedRow> count_rows(const syntax::Query& q, const planner::PlanNode& node);
  // ExistsCount: the nodes of q's one node scan that pass its WHERE, every conjunct of which is
  // a semi-join of the running plan, counted from the tables without a row (semi_join.cpp);
  // none where the tables may not be read, or the scan's variable is pinned.
  std::optional<std::uint64_t> count_semi_joined(const syntax::Query& q);
  // The MATCH rows of q in ORDER BY order, cut to L (0: none), from ordered indexes and one
  // pinned triejoin run per node taken from them; none when the scan declines
  // (ordered_scan.cpp). REQUIRES: ordered_index_scan_applies(q).
  std::optional<IntermediateResult> try_ordered_index_scan(const syntax::Query& q, std::uint64_t L);
  // The ordered index road of try_ordered_index_scan.
  std::optional<IntermediateResult> index_ordered_rows(const syntax::Query& q, std::uint64_t L);
  // Its road without an index, for one node pattern whose ORDER BY keys are all properties of
  // its variable and 0 < L <= 4096: the best L nodes by keys read from property columns, kept
  // in a heap of L candidates; only the winners become rows. The rows and order of the heap over
  // the streamed rows it replaces. None when it does not apply or TORVEL_DISABLE_COLUMN_TOPK.
  // The nodes of the node pattern `d` in the order the node scan streams them: with
  // `stored_list`, the label's stored list read in place where no equality could pick an index
  // lookup instead (the copy the scan takes is a fresh allocation per query, whose page faults
  // grow with the graph); else the candidates.
  struct ScanOrder {
    Candidates candidates;
    std::span<const NodeId> ids;  // into the store's list or candidates.ids
    bool labels_known = false;
  };
  ScanOrder scan_order(const syntax::Descriptor* d, bool stored_list);
  std::optional<IntermediateResult> column_top_k(const syntax::Query& q, std::uint64_t L);
  // ComputedTopK: for one node pattern whose ORDER BY keys are expressions of its variable's
  // properties and 0 < L <= 4096, the best L nodes by keys evaluated by node id from the
  // property columns, only the winners made rows; the rows and order of the heap over the
  // streamed rows. None where it does not apply (ordered_scan.cpp).
  std::optional<IntermediateResult> computed_top_k(const syntax::Query& q, std::uint64_t L);
  void route_pre_sort(IntermediateResult& rows, const std::vector<syntax::SortSpec>& order_by,
                      const std::vector<syntax::MatchStatement>& matches, std::uint64_t limit);
  std::vector<ProjectedRow> run_aggregated(std::span<const syntax::ReturnItem> items,
                                           const std::optional<std::vector<syntax::Expr>>& group_by,
                                           const IntermediateResult& rows);
  void sort_projected_rows(std::vector<ProjectedRow>& rows, const std::vector<syntax::SortSpec>& specs,
                           std::uint64_t limit);
  std::vector<ProjectedRow> dedup_preserving_order(std::vector<ProjectedRow> rows);
  std::vector<ProjectedRow> project_stream(const syntax::Query& q, std::uint64_t limit);
  // project_stream without DISTINCT, its rows held flat.
  ProjectedTable project_stream_flat(const syntax::Query& q, std::uint64_t limit);

  // Selective searches run per earlier binding (pinned_search.cpp). The rows of `p` with each
  // of `slots` pinned to its list of `nodes` (ascending).
  IntermediateResult run_pinned(const syntax::PathPattern& p, std::span<const Slot> slots,
                                std::span<const std::vector<NodeId>> nodes);
  // The natural join of the left rows with a later MATCH pattern whose selective search ends at
  // names they bind, the pattern run once per distinct binding of those names; none when that
  // road does not apply.
  // With `right_vars` (the pattern's names), the left outer join of an OPTIONAL MATCH instead.
  std::optional<IntermediateResult> pinned_search_step(const IntermediateResult& left, const syntax::PathPattern& right,
                                                       const syntax::VarSet& left_vars,
                                                       const syntax::VarSet* optional_right_vars = nullptr);
  // The same for the comma join of `left` and `right`, the left rows streamed: none when it
  // does not apply (before any row), else whether the sink let it finish.
  std::optional<bool> stream_pinned_join(const syntax::PathPattern& left, const syntax::PathPattern& right,
                                         RowSink sink);

  // The rows of `q` by ListPins (match_chain.cpp): the runs pinned at each node the lookups of
  // `pin`'s constants find, in ascending node order; none where a lookup has no index to ask,
  // the nodes are too many to run one at a time, or a run cannot be pinned.
  std::optional<IntermediateResult> list_pinned_rows(const syntax::Query& q, const planner::ListPin& pin);

  // The OPTIONAL MATCH step of the chain (match_chain.cpp).
  IntermediateResult optional_step(IntermediateResult rows, const syntax::PathPattern& p,
                                   const syntax::VarSet& left_vars, const syntax::VarSet& right_vars);
  // The OPTIONAL step by one triejoin run per left row with the shared variables pinned to the
  // row's nodes; none when that road cannot give exactly the rows of the left outer join.
  // The number of rows of a query whose plain MATCH statements are followed by OPTIONAL ones
  // each pinned by node variables of the plain part only: per row of the plain part, the
  // product of the optional parts' row counts for its pins (one where none match), each
  // found once per distinct pin values. None for any other shape, or where `plan` (the
  // query's count plan) does not take it.
  std::optional<std::uint64_t> count_with_optionals(const syntax::Query& query, const planner::CountPlan& plan);
  // count_with_optionals where the plain part and every optional part are chains without
  // repeated variables (comma joins that chain included, or that meet only at the shared
  // node: rows_per_node) and every optional part shares one
  // and the same node variable with the plain part and nothing else with the parts before it:
  // per node x bound to it, the plain part's rows binding x times, per optional part, its rows
  // binding x (one where none). None for any other shape.
  std::optional<std::uint64_t> count_optional_chains(const syntax::Query& query);
  std::optional<IntermediateResult> optional_pushdown(const IntermediateResult& rows, const syntax::PathPattern& p,
                                                      const syntax::VarSet& left_vars,
                                                      const syntax::VarSet& right_vars);

  // The leapfrog triejoin's rows of a concatenation or comma join; none when it declines
  // (ltj/runtime_seam.cpp). try_ltj_mixed is the road of patterns with any-direction edges.
  std::optional<IntermediateResult> try_ltj_inner(const syntax::PathPattern& p, std::uint64_t limit);
  std::optional<IntermediateResult> try_ltj_mixed(const syntax::PathPattern& p, std::uint64_t limit);
  // The number of rows the triejoin finds, without building them; none when it declines on the
  // data. `tested`: WHERE conditions are tested as the join binds (try_ltj_count_tested), else
  // the rows are counted. REQUIRES: the count plan's triejoin on for p.
  std::optional<std::uint64_t> try_ltj_count(const syntax::PathPattern& p, bool tested);
  // try_ltj_count of a pattern with WHERE conditions that read only node variables the join
  // binds: each condition is tested once its variables are bound, and what lies below is
  // counted without rows; none when it declines. REQUIRES: the count plan's triejoin_tests.
  std::optional<std::uint64_t> try_ltj_count_tested(const syntax::PathPattern& p);
  // The variables of `d` its conditions read, with their slots (each once); false when a
  // condition reads an edge variable of the pattern, which the join binds only at its rows.
  bool condition_node_vars(const ltj::Decomposition& d, std::vector<std::uint8_t>& vars, std::vector<Slot>& slots);
  // The conjuncts of a join's conditions by where the join tests them (ltj_stream): over node
  // variables as they are bound, over one edge variable alone as its edges are met, or on the
  // finished rows.
  struct StagedConditions {
    std::vector<const syntax::Expr*> on_nodes;
    std::vector<std::optional<std::uint8_t>> on_node_var;  // per on_nodes: the one variable it reads
    std::vector<std::uint8_t> node_vars;  // the join's variables on_nodes read, each once
    std::vector<Slot> node_slots;         // their slots
    struct OnEdge {
      std::size_t triple;
      Slot slot;  // the edge variable's
      std::vector<const syntax::Expr*> conds;
    };
    std::vector<OnEdge> on_edges;
    std::vector<const syntax::Expr*> on_rows;
  };
  StagedConditions stage_conditions(const ltj::Decomposition& d);
  // The triejoin's rows of a pattern the planner's rule gives it (planner::triejoin_accepts),
  // handed to the sink as they are found: none when it is not the join's, or the join steps
  // aside on what only the data tells (no index yet), before any row; else whether the sink let
  // it finish. A count whose plan streams by expansion (streams_by_expansion_) keeps its patterns.
  std::optional<bool> try_ltj_stream(const syntax::PathPattern& p, RowSink sink);
  std::optional<bool> ltj_stream(const syntax::PathPattern& p, const TripleIndexPtr& index, bool anydir,
                                 std::span<const std::pair<std::string, NodeId>> pins, RowSink sink);
  std::optional<IntermediateResult> ltj_rows(const syntax::PathPattern& p, const TripleIndexPtr& index, bool anydir,
                                             std::uint64_t limit,
                                             std::span<const std::pair<std::string, NodeId>> pins);
  // Rebases the held indexes on the store's pending edge changes; drops both when the main
  // one cannot be (the next use acquires it afresh).
  void rebase_indexes();

  const store::LazyGraphStore& graph_;
  TripleIndexPtr triple_index_;                        // null until acquired
  TripleIndexPtr anydir_index_;                        // null until built
  bool indexes_stale_ = false;                         // edges changed since they were rebased
  VarTable vars_;                                      // the statement's variables
  syntax::VarSet group_vars_;                          // bound under quantifiers in this query
  std::vector<std::pair<Slot, model::Value>> scoped_;  // list-comprehension bindings, innermost last
  std::vector<Assignment> outer_rows_;                 // rows of enclosing evaluations, innermost last
  bool graph_fixed_ = false;                           // run_query sets it, run clears it
  bool projection_flat_ = false;                       // keep_projection_flat
  // Per descriptor whose comparisons check_props answers: its calls, and once they are many,
  // the comparisons read from the property columns (set only while the graph is fixed).
  struct ColumnTestsOf {
    std::uint32_t calls = 0;
    std::optional<ColumnTests> tests;
  };
  util::FlatHashMap<const syntax::Descriptor*, ColumnTestsOf> column_tests_;
  // The entry of the descriptor check_props asked about last (valid until column_tests_ gains
  // or loses an entry: check_props alone adds, forget_column_tests empties).
  const syntax::Descriptor* last_tests_of_ = nullptr;
  ColumnTestsOf* last_tests_ = nullptr;
  // With them go the run's memos (run_memo), which read the graph the same way.
  void forget_column_tests() {
    column_tests_.clear();
    last_tests_of_ = nullptr;
    run_memos_.clear();
  }
  util::FlatHashMap<const void*, std::shared_ptr<void>> run_memos_;
  static constexpr std::uint32_t kColumnTestsAfter = 256;
  SubqueryMemos subqueries_;                           // emptied at the start of every run
  std::vector<planner::QueryPlan::ExistsTable> exists_tables_;  // the running plan's
  std::vector<planner::QueryPlan::SemiJoin> semi_joins_;  // the running plan's
  std::vector<planner::QueryPlan::ValueBatch> value_batches_;  // the running plan's
  std::vector<planner::QueryPlan::GroupedBatch> grouped_batches_;  // the running plan's
  std::vector<planner::QueryPlan::SearchBatch> search_batches_;  // the running plan's
  std::vector<std::shared_ptr<const planner::SubqueryPlan>> subquery_plans_;  // the running plan's
  // The running plan's EdgeRows: the query whose MATCH rows it lists, and its form; null when
  // the plan has none.
  const syntax::Query* edge_rows_query_ = nullptr;
  const syntax::Query* edge_rows_form_ = nullptr;
  // The running plan's ListPins, where its lookups answered: the query whose MATCH rows they
  // are, and the rows.
  const syntax::Query* list_pins_query_ = nullptr;
  IntermediateResult list_rows_;
  std::vector<EdgeId> edge_rows_parallel_;  // stream_edge_rows: the passing edges to one far node
  Budget budget_;
  // walk_stored_table's far ends of one node, kept so that its pages are touched once.
  std::vector<NodeId> walk_far_;
  std::vector<std::pair<Slot, std::span<const NodeId>>> node_pins_;  // pinned variables, innermost run last
  bool walks_unobserved_ = false;
  FiniteContext finite_;                               // none outside a path prefix
  PathPruning pruning_;                                // nothing left out outside a path prefix
  vsearch::VecCfg vec_cfg_;                            // fixed for the runtime's life
  vsearch::VecStats last_vec_stats_;
  std::optional<Budget::Clock::duration> query_timeout_;  // never set: no operation sets one
  std::vector<std::string_view> label_scratch_;        // label names of the element under test
  // The count plan's choice for the streams of the pattern count_pattern is counting (its
  // by_expansion): the rows are only counted, so the adjacency road is the cheaper one.
  bool streams_by_expansion_ = false;
  // Label tests of one run: after enough tests of a label, a bitmap of its elements from the
  // store's label lists answers the rest (a test otherwise reads the element's record). Emptied
  // at the start of every run and before each data modification.
  struct LabelMembers {
    std::uint32_t tests = 0;
    bool built = false;
    std::vector<bool> bits;
    const std::vector<bool>* stored = nullptr;  // the store's bitmap, when it answers instead
  };
  // Boxed: a bitmap handed out stays where it is while other labels' are added (a label
  // expression holds its labels' bitmaps at once).
  model::TextMap<std::unique_ptr<LabelMembers>> node_label_members_;
  model::TextMap<std::unique_ptr<LabelMembers>> edge_label_members_;
  // The bitmap of `label`'s elements, or null while too few tests have asked for it; `now`
  // makes it at once (for a caller that tests every element). Valid until the run ends or data
  // is modified.
  const std::vector<bool>* label_members(bool edge, std::string_view label, bool now = false);
  // Whether element `id` carries the labels `t` asks for, read from the label lists' bitmaps;
  // none while one of those is not made yet (the element's record answers then).
  std::optional<bool> labels_hold(bool edge, std::uint32_t id, const typing::LabelType& t);
  // A label expression's answer for every element, combined word by word from its labels'
  // bitmaps (made now where not yet), once per statement (by the expression's place in the
  // statement). It spans every element id. Never null.
  const std::vector<bool>* label_expr_bits(bool edge, const typing::LabelType& t);
  // Whether every id up to the last element's holds in label_expr_bits(edge, t): testing the
  // expression then decides nothing.
  bool label_expr_on_all(bool edge, const typing::LabelType& t);
  struct ExprBits {
    std::vector<bool> bits;
    bool every = false;  // every id of bits holds
  };
  util::FlatHashMap<const typing::LabelType*, ExprBits> node_expr_bits_;
  util::FlatHashMap<const typing::LabelType*, ExprBits> edge_expr_bits_;

 public:
  void forget_label_members() {
    node_label_members_.clear();
    edge_label_members_.clear();
    node_expr_bits_.clear();
    edge_expr_bits_.clear();
  }
};

}  // namespace torvel::runtime
