// The per-query memos of EXISTS and VALUE subqueries, held by the Runtime.
//
// A subquery is evaluated once per distinct binding of the outer variables it depends on:
// its shared variables (pattern variables the outer row already binds) and its parameters
// (outer variables its expressions read without binding them). Those bindings form the key.
// A batch evaluation (the body run once without the shared variables bound) answers every key
// of one parameter binding at once; the memo then records that parameter binding as complete,
// so a key missing from it has no rows.
//
// Entries are found by the address of the subquery's Query node, which is stable for one run
// of a compiled query; the memos are emptied at the start of every run, and their answers
// whenever a data-modifying statement changes the graph between two of its rows. Each
// subquery's state is boxed so that nested subqueries adding entries never move the state of
// the one that runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "model/value.h"
#include "planner/planner.h"
#include "planner/search_pin.h"
#include "syntax/path_pattern.h"
#include "runtime/variables.h"
#include "util/hash_table.h"

namespace torvel::syntax {
struct Query;
}  // namespace torvel::syntax

namespace torvel::runtime {

// The outer bindings one evaluation of a subquery depends on: the shared variables' element
// bindings in name order, then the parameters' in name order. A parameter the outer rows do
// not bind as an element (bound only as a scalar, which the body cannot see) has bit i of
// `absent` set and no entry in `bindings`.
struct SubqueryKey {
  absl::InlinedVector<model::PathValue, 2> bindings;
  std::uint64_t absent = 0;

  bool operator==(const SubqueryKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const SubqueryKey& k) {
    return H::combine(std::move(h), k.bindings, k.absent);
  }
};

// What a subquery's text says about its correlation, computed once per run.
// A body's join prepared once for its pinned runs (ltj/runtime_seam.cpp).
struct PinnedJoinCache;

// A body made of a chain of one or two directed edges between node patterns, WHERE conditions
// anywhere in it: EXISTS answers it by walking adjacency from a pinned end. Points into
// SubqueryShape::collapsed.
struct EdgeProbe {
  struct Step {
    const syntax::Descriptor* edge = nullptr;  // the edge pattern (null: "->")
    bool right = true;                         // "->" (else "<-"), as written left to right
    std::optional<Slot> slot;                  // its variable
  };
  std::vector<const syntax::Descriptor*> nodes;  // the node patterns, left to right (null: "()")
  std::vector<std::optional<Slot>> node_slots;   // their variables (a name may come twice)
  std::vector<Step> steps;                       // steps[i] joins nodes[i] and nodes[i + 1]
  std::vector<const syntax::Expr*> conds;        // every WHERE in the pattern, tested on the whole row
};

struct SubqueryShape {
  std::vector<Slot> pattern_vars;  // query_freevars, in byte-wise name order
  std::vector<Slot> reads;         // names read outside its own patterns, nested bodies included, name order
  bool aggregated = false;         // GROUP BY, or an aggregate in a RETURN item
  // The statement's plan of the body (null: none). The body can be pinned where it has a
  // collapsed pattern (SubqueryPlan::collapsed, with whether its rows are plain).
  const planner::SubqueryPlan* plan = nullptr;
  bool pinnable() const { return plan != nullptr && plan->collapsed != nullptr; }
  // When pinnable: the collapsed pattern's prepared join, made by the first pinned run.
  std::shared_ptr<PinnedJoinCache> pinned_join;
  // When pinnable and the collapsed pattern is a chain of one or two directed edges.
  std::optional<EdgeProbe> probe;
  // The body searches for paths and its answer for a binding does not show which end a search
  // starts from: it runs per binding with the shared nodes pinned (planner::search_pin), unless
  // a shared variable is among `search_chosen`.
  bool search_pinned = false;
  bool search_pinned_value = false;  // a VALUE body too, not only an EXISTS
  std::vector<Slot> search_chosen;
  // The ends of each search with a lower bound above 1 (none: an end without a variable), one
  // of which must be shared for the body to run pinned (planner::SearchPin::layered_ends).
  std::vector<std::pair<std::optional<Slot>, std::optional<Slot>>> search_layered_ends;
  // Switches read once per run of the statement: they are asked for every outer row.
  bool exists_pin_off = false;  // TORVEL_DISABLE_EXISTS_PIN
  bool probe_off = false;       // TORVEL_DISABLE_EDGE_PROBE
};

struct ExistsCache {
  util::FlatHashMap<SubqueryKey, bool> answers;  // by key: single runs and pinned runs
  util::FlatHashSet<SubqueryKey> found;          // keys a batch run found rows for
  util::FlatHashSet<SubqueryKey> complete;       // parameter keys whose batch run is in `found`
};

struct ValueSubqueryCache {
  util::FlatHashMap<SubqueryKey, model::Value> values;     // by key
  util::FlatHashMap<SubqueryKey, model::Value> complete;   // parameter key -> value over no rows
  std::uint64_t pinned = 0;                                // aggregated: bindings answered by pinned runs
  // Once a batch grouped on one node variable has answered every binding: that variable, each
  // node's value by id where it has rows, and the value over no rows for the others.
  std::optional<Slot> by_node_slot;
  std::vector<model::Value> by_node;
  std::vector<bool> by_node_set;
  model::Value by_node_none;
};

// A body answered from its rows counted per node (planner::SubqueryTablePlan), for one run.
struct SubqueryTable {
  bool planned = false;                             // the plan was read
  const planner::SubqueryTablePlan* plan = nullptr;  // the table it gives, for this kind of body
  Slot anchor = 0;                                  // the bound node's variable, when it did
  const syntax::Descriptor* anchor_test = nullptr;  // its node pattern, in the plan's chain
  std::uint64_t walked = 0;                         // bindings answered another way first
  bool at_once = false;                             // made at the first binding (the plan's choice)
  bool from_bound = false;                          // EXISTS: walked from the bound node (the plan's choice)
  bool scanned_only = false;                        // EXISTS: made for the scan's nodes alone (the plan's choice)
  bool rows_of_scan = false;                        // rows made so: of no use to a binding found otherwise
  std::optional<std::vector<std::uint64_t>> rows;   // the rows per node id, once made
};

struct SubqueryState {
  SubqueryShape shape;
  ExistsCache exists;
  ValueSubqueryCache value;
  SubqueryTable table;
};

class SubqueryMemos {
 public:
  void clear() { states_.clear(); }
  // Drops every remembered answer and keeps the shapes: the graph changed, the texts did not.
  void forget_answers() {
    for (auto& [query, state] : states_) {
      state->exists = ExistsCache{};
      state->value = ValueSubqueryCache{};
      state->table.rows.reset();
      state->table.rows_of_scan = false;
      state->table.walked = 0;
    }
  }
  // The state of `q`, or null when it has none yet.
  SubqueryState* find(const syntax::Query* q) {
    auto it = states_.find(q);
    return it == states_.end() ? nullptr : it->second.get();
  }
  SubqueryState& add(const syntax::Query* q, std::unique_ptr<SubqueryState> s) {
    return *states_.try_emplace(q, std::move(s)).first->second;
  }

 private:
  util::FlatHashMap<const syntax::Query*, std::unique_ptr<SubqueryState>> states_;
};

}  // namespace torvel::runtime
