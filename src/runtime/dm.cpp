// Data-modification statements: the MATCH part, SET, REMOVE and DELETE, the graph-type checks,
// and the statement's savepoint. INSERT is in insert.cpp.
#include "runtime/dm.h"

#include <algorithm>
#include <utility>

#include "runtime/insert.h"
#include "syntax/dm.h"
#include "typing/catalog.h"
#include "typing/validate.h"

namespace torvel::runtime {

using model::Value;
using syntax::DmOp;
using syntax::DmStatement;
using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;

namespace {

// SET and REMOVE: the element a variable of the row binds.
std::expected<Binding, std::string> target_of(const char* op, const std::string& var, const Runtime& rt,
                                              const Assignment& row) {
  const std::optional<Slot> slot = rt.vars().find(var);
  const Binding b = slot ? row.binding(*slot) : Binding{};
  if (b.kind == BindingKind::Unbound) {
    return std::unexpected(std::string(op) + ": variable " + var + " is not bound — needs a preceding MATCH");
  }
  // Past this check a binding that is not a node is an edge. The two-way branches in the SET and
  // REMOVE code, check_element and count_modified rely on that.
  if (!b.is_node() && !b.is_edge()) {
    return std::unexpected(std::string(op) + ": variable " + var + " is not a node or edge reference");
  }
  return b;
}

// After a SET or REMOVE item: the changed element must still fit the graph type.
std::expected<void, std::string> check_element(const store::LazyGraphStore& store, Binding b,
                                               const typing::Schema* schema) {
  if (schema == nullptr) return {};
  // Labels and properties are read back from the store, so this must run after the change it
  // checks.
  if (b.is_node()) return typing::validate_node_against_schema(store.node_labels(b.id), store.node_props(b.id), *schema);
  return typing::validate_edge_against_schema(store, b.id, *schema);
}

// Counts items applied, not distinct elements: SET n.a = 1, n.b = 2 on one row adds two to
// nodes_modified.
void count_modified(Binding b, DmExecution& out) {
  ++(b.is_node() ? out.nodes_modified : out.edges_modified);
}

// The live edges at a node, each once: a directed self-loop is both outgoing and incoming, and
// an undirected one sits twice in the node's undirected list.
std::uint64_t distinct_edges(std::vector<model::EdgeId> edges) {
  // unique only drops neighbours, hence the sort: edges 7, 9, 7 become 7, 7, 9 and count as two.
  // The list is taken by value, so the caller's order is untouched.
  std::sort(edges.begin(), edges.end());
  return static_cast<std::uint64_t>(std::unique(edges.begin(), edges.end()) - edges.begin());
}

// Applies one operation to one row at a time; a single instance serves all rows of the statement,
// so an INSERT is set up once. It keeps references to the store, the runtime and the operation,
// which must all outlive it.
class Applier {
 public:
  Applier(store::LazyGraphStore& store, Runtime& rt, const DmOp& op, const typing::Schema* schema)
      : store_(store), rt_(rt), op_(op), schema_(schema) {
    if (const auto* ins = op.get_if<DmOp::Insert>()) insert_.emplace(ins->patterns);
  }

  std::expected<void, std::string> apply(Assignment& row, DmExecution& out) {
    if (insert_) return insert_->apply(store_, rt_, row, schema_, out);
    if (const auto* del = op_.get_if<DmOp::Delete>()) return apply_delete(*del, row, out);
    if (const auto* set = op_.get_if<DmOp::Set>()) return apply_set(*set, row, out);
    // Reached only when the operation is none of the three above, and the pointer is not tested. A
    // new kind of operation needs its own branch before this line.
    return apply_remove(*op_.get_if<DmOp::Remove>(), row, out);
  }

 private:
  std::expected<void, std::string> apply_delete(const DmOp::Delete& del, const Assignment& row, DmExecution& out) {
    for (const Expr& target : del.targets) {
      // Targets are evaluated and deleted one after another, so their order matters: DELETE e, n
      // can remove a node whose last edge is e, while DELETE n, e without DETACH is refused
      // because e still exists. A target that is NULL or fails to evaluate is skipped.
      ExprResult v = rt_.run_expr(row, target);
      if (!v || v->is_null()) continue;
      if (const auto* n = v->get_if<model::NodeRef>()) {
        if (del.detach) {
          // Counted before the node goes, because its edges are deleted with it and could not be
          // listed afterwards.
          out.edges_deleted += distinct_edges(incident(n->id));
          store_.detach_delete_node(n->id);
        } else if (auto refused = store_.delete_node_no_detach(n->id); !refused) {
          // The error ends the statement, and run_dm_with_index then undoes what earlier targets
          // and rows deleted.
          return std::unexpected("DELETE (NODETACH) on node id " + std::to_string(n->id) +
                                 ": G1001 dependent object error — " +
                                 std::to_string(distinct_edges(std::move(refused.error().edges))) +
                                 " edges still exist; use DETACH DELETE");
        }
        // The flag tells whether edges may have changed. A node deleted without DETACH had none,
        // so only the detaching form passes true.
        rt_.graph_changed(del.detach);
        ++out.nodes_deleted;
      } else if (const auto* e = v->get_if<model::EdgeRef>()) {
        store_.delete_edge(e->id);
        rt_.graph_changed(true);
        ++out.edges_deleted;
      } else {
        return std::unexpected("DELETE: target expression evaluated to " + model::debug_text(*v) +
                               ", expected a node or edge reference");
      }
    }
    return {};
  }

  // Joins the three lists without removing repeats; a count must go through distinct_edges.
  std::vector<model::EdgeId> incident(model::NodeId n) const {
    std::vector<model::EdgeId> edges = store_.outgoing_edges(n);
    const std::vector<model::EdgeId> in = store_.incoming_edges(n);
    const std::vector<model::EdgeId> und = store_.undirected_edges_of(n);
    edges.insert(edges.end(), in.begin(), in.end());
    edges.insert(edges.end(), und.begin(), und.end());
    return edges;
  }

  // Handles the items in order, and each is written to the store before the next one's value is
  // evaluated. Every item follows the same steps: find the target, change it, tell the runtime,
  // count, then check the graph type.
  std::expected<void, std::string> apply_set(const DmOp::Set& set, const Assignment& row, DmExecution& out) {
    for (const syntax::SetItem& item : set.items) {
      std::expected<Binding, std::string> b;
      bool edge_labels = false;  // the triple index holds edge labels, no node labels nor properties
      if (const auto* p = item.get_if<syntax::SetItem::Property>()) {
        b = target_of("SET", p->var, rt_, row);
        if (!b) return std::unexpected(std::move(b).error());
        Value v = value_or_null(row, p->value);
        if (b->is_node()) {
          store_.set_node_prop(b->id, p->key, std::move(v));
        } else {
          store_.set_edge_prop(b->id, p->key, std::move(v));
        }
      } else if (const auto* a = item.get_if<syntax::SetItem::AllProperties>()) {
        b = target_of("SET", a->var, rt_, row);
        if (!b) return std::unexpected(std::move(b).error());
        // The new map is complete before the store is touched, so all entries are evaluated
        // against the old properties: SET n = {a: n.b, b: n.a} swaps the two. When a key is
        // repeated the last entry wins, so {a: 1, a: 2} gives 2.
        model::PropertyMap props;
        for (const auto& entry : a->entries) props.insert_or_assign(entry.key, value_or_null(row, entry.value));
        if (b->is_node()) {
          store_.replace_node_props(b->id, std::move(props));
        } else {
          store_.replace_edge_props(b->id, std::move(props));
        }
      } else {
        // The only alternative left, so the pointer is not tested.
        const auto& l = *item.get_if<syntax::SetItem::Label>();
        b = target_of("SET", l.var, rt_, row);
        if (!b) return std::unexpected(std::move(b).error());
        if (b->is_node()) {
          store_.add_node_label(b->id, l.label);
        } else {
          store_.add_edge_label(b->id, l.label);
          edge_labels = true;
        }
      }
      rt_.graph_changed(edge_labels);
      count_modified(*b, out);
      // Checked after every item, not once at the end: an element that would fit only after a
      // later item of the same SET is already refused here.
      if (auto ok = check_element(store_, *b, schema_); !ok) return ok;
    }
    return {};
  }

  // Follows the same steps as apply_set, with nothing to evaluate. The count does not depend on
  // whether something was there to remove: REMOVE n.x on a node without x still adds one to
  // nodes_modified.
  std::expected<void, std::string> apply_remove(const DmOp::Remove& remove, const Assignment& row,
                                                DmExecution& out) {
    for (const syntax::RemoveItem& item : remove.items) {
      std::expected<Binding, std::string> b;
      bool edge_labels = false;
      if (const auto* p = item.get_if<syntax::RemoveItem::Property>()) {
        b = target_of("REMOVE", p->var, rt_, row);
        if (!b) return std::unexpected(std::move(b).error());
        if (b->is_node()) {
          store_.remove_node_prop(b->id, p->key);
        } else {
          store_.remove_edge_prop(b->id, p->key);
        }
      } else {
        const auto& l = *item.get_if<syntax::RemoveItem::Label>();
        b = target_of("REMOVE", l.var, rt_, row);
        if (!b) return std::unexpected(std::move(b).error());
        if (b->is_node()) {
          store_.remove_node_label(b->id, l.label);
        } else {
          store_.remove_edge_label(b->id, l.label);
          edge_labels = true;
        }
      }
      rt_.graph_changed(edge_labels);
      count_modified(*b, out);
      if (auto ok = check_element(store_, *b, schema_); !ok) return ok;
    }
    return {};
  }

  // A value that fails to evaluate is NULL, which the store keeps as no property: expression
  // errors never end a statement.
  Value value_or_null(const Assignment& row, const Expr& e) {
    ExprResult v = rt_.run_expr(row, e);
    return v ? std::move(*v) : Value();
  }

  store::LazyGraphStore& store_;
  Runtime& rt_;
  const DmOp& op_;
  const typing::Schema* schema_;  // null: no graph-type checks
  std::optional<InsertOp> insert_;
};

// Gives the row variables to everything the operation evaluates: the variables INSERT defines,
// and those of list comprehensions and subqueries in its expressions.
void add_op_vars(const DmOp& op, VarTable& vars) {
  if (const auto* ins = op.get_if<DmOp::Insert>()) {
    for (const PathPattern& p : ins->patterns) vars.add_pattern(p);
    return;
  }
  syntax::for_each_op_expr(op, [&](const Expr& e) { vars.add_expr(e); });
}

// Runs the MATCH to its end and collects its rows before the first change, so the operation does
// not match its own writes: with three matched nodes, MATCH (n) INSERT (:X) applies the insert
// three times and stops. The triple indexes are moved into the runtime and handed back in the
// result; when an error is returned, the caller gets none back.
std::expected<DmExecution, std::string> run_statement(store::LazyGraphStore& store, const CompiledDm& statement,
                                                      const typing::Schema* schema, TripleIndexes indexes) {
  const DmOp& op = statement.op;
  Runtime rt(store, std::move(indexes.main));
  rt.set_anydir_index(std::move(indexes.anydir));
  DmExecution out;
  if (statement.match) {
    IntermediateResult rows = rt.run(*statement.match);
    if (rows.empty()) {
      // With no rows nothing is planned or changed, but the indexes the runtime holds are still
      // returned for later use.
      out.indexes = {rt.held_triple_index(), rt.held_anydir_index()};
      return out;
    }
    out.rows.reserve(rows.size());
    for (ResultRow& r : rows) out.rows.push_back(std::move(r.assignment()));
  } else {
    // Without a MATCH one empty row stands in, so the operation is applied exactly once.
    out.rows.emplace_back();
  }
  add_op_vars(op, rt.vars());
  // The variables bound by the MATCH are what subqueries in the operation can take from outside;
  // without a MATCH there are none.
  const syntax::VarSet scope = statement.match ? statement.match->freevars() : syntax::VarSet{};
  syntax::for_each_op_expr(op, [&](const Expr& e) { rt.plan_subqueries_of(e, scope); });
  Applier applier(store, rt, op, schema);
  // apply receives out while this loop walks out.rows, so it may change the current row but must
  // not add or remove rows, which would invalidate the iteration.
  for (Assignment& row : out.rows) {
    // Polled before each row. Anything thrown here passes through run_dm_with_index, which undoes
    // the rows already applied.
    rt.budget().poll();
    if (auto ok = applier.apply(row, out); !ok) return std::unexpected(std::move(ok).error());
  }
  out.indexes = {rt.held_triple_index(), rt.held_anydir_index()};
  return out;
}

}  // namespace

std::expected<DmExecution, std::string> run_dm_with_index(store::LazyGraphStore& store, const CompiledDm& statement,
                                                          const std::optional<typing::Schema>& schema,
                                                          TripleIndexes indexes) {
  // Only this statement's changes are undone on failure: the earlier statements' stay, and
  // the ids it handed out are given out again.
  const store::Savepoint sp = store.savepoint();
  std::expected<DmExecution, std::string> result;
  try {
    result = run_statement(store, statement, schema ? &*schema : nullptr, std::move(indexes));
  } catch (const UnsupportedFeature& e) {
    // Turned into an ordinary error result, so the rollback below handles it like any other
    // refused statement.
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    // The code after the try is not reached on a rethrow, so the rollback is done here. Every path
    // thus ends the savepoint once, by release or by rollback.
    store.rollback_to_savepoint(sp);
    throw;
  }
  if (result) {
    store.release_savepoint(sp);
  } else {
    store.rollback_to_savepoint(sp);
  }
  return result;
}

}  // namespace torvel::runtime

namespace torvel::runtime {

std::expected<DmExecution, std::string> execute_dm(store::LazyGraphStore& store, const CompiledDm& statement,
                                                   TripleIndexes indexes) {
  // The active type is read from the catalog as stored: a DEFAULT left pending by an earlier
  // statement is not inferred again just to be ignored.
  std::optional<typing::Schema> schema;
  {
    // The schema is copied out and the handle dropped with this block, so no catalog handle is
    // held while the statement runs. With no active type, or with DEFAULT active, schema stays
    // empty and no element is checked.
    auto catalog = store.catalog();
    const auto& active = catalog->active();
    if (active && *active != typing::GraphTypeCatalog::kDefaultName) schema = catalog->active_schema();
  }
  auto result = run_dm_with_index(store, statement, schema, std::move(indexes));
  // Marked after every successful statement, whichever type is active and even if no row matched.
  // A failed one was rolled back, so the data an inferred DEFAULT describes has not moved and the
  // flag is left alone.
  if (result) store.catalog_mut()->set_default_dirty(true);
  return result;
}

}  // namespace torvel::runtime
