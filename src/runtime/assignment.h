// Assignment: the variable bindings of one row, as a flat array indexed by variable slot.
//
// A slot holds an element binding: a node, a directed or an undirected edge (the id inline),
// the null binding of an unmatched OPTIONAL or union variable, or, out of line, the list of
// bindings of a group variable or the walk of a named path. Scalar bindings (the NEAREST
// distance, for instance) are kept apart and only where they occur; a name may be bound in
// both, and the two are read separately (get reads elements, get_scalar scalars).
//
// The names behind the slots live in the statement's VarTable (variables.h). A slot beyond
// the array, or marked Unbound, has no element binding. Copies are deep; a row of nodes and
// edges only costs no allocation up to six slots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "model/value.h"
#include "runtime/variables.h"

namespace torvel::runtime {

using model::EdgeId;
using model::NodeId;

// The kinds of model::PathValue in their order, then the mark of an unbound slot.
enum class BindingKind : std::uint8_t { Node, DirectedEdge, UndirectedEdge, Null, List, Path, Unbound };

// One slot of an Assignment, and one element of a row's path (then only Node or an edge kind).
struct Binding {
  std::uint32_t id = 0;  // element id; for List and Path the position of the out-of-line value
  BindingKind kind = BindingKind::Unbound;

  static Binding node(NodeId n) { return {n, BindingKind::Node}; }
  static Binding directed_edge(EdgeId e) { return {e, BindingKind::DirectedEdge}; }
  static Binding undirected_edge(EdgeId e) { return {e, BindingKind::UndirectedEdge}; }
  static Binding edge(EdgeId e, bool directed) { return directed ? directed_edge(e) : undirected_edge(e); }
  static Binding null() { return {0, BindingKind::Null}; }

  bool is_node() const { return kind == BindingKind::Node; }
  bool is_edge() const { return kind == BindingKind::DirectedEdge || kind == BindingKind::UndirectedEdge; }
  // Inline kinds compare by kind and id; List and Path are compared through their Assignment.
  bool operator==(const Binding&) const = default;
};

// The PathValue of an inline binding (node, edge or null). REQUIRES: not List, Path or Unbound.
model::PathValue to_path_value(Binding b);

class Assignment {
 public:
  Assignment() = default;
  Assignment(const Assignment& o);
  Assignment& operator=(const Assignment& o);
  Assignment(Assignment&&) noexcept = default;
  Assignment& operator=(Assignment&&) noexcept = default;
  ~Assignment() = default;

  // The assignment binding `slot` to `v`, or the empty one when there is no slot.
  static Assignment from_optional(std::optional<Slot> slot, model::PathValue v);

  // ---- Element bindings ----
  BindingKind kind(Slot s) const { return s < slots_.size() ? slots_[s].kind : BindingKind::Unbound; }
  bool has(Slot s) const { return kind(s) != BindingKind::Unbound; }
  // The raw slot: an Unbound binding beyond the array.
  Binding binding(Slot s) const { return s < slots_.size() ? slots_[s] : Binding{}; }
  // REQUIRES: kind(s) is List or Path.
  const model::PathValue& heavy(Slot s) const { return extra_->heavy[slots_[s].id]; }
  // A copy of the element binding; none when unbound.
  std::optional<model::PathValue> get(Slot s) const;
  // Binds s to v, replacing an earlier element binding.
  void extend(Slot s, model::PathValue v);
  // Binds s to an inline binding. REQUIRES: b is a node, an edge or null.
  void set(Slot s, Binding b) {
    if (s >= slots_.size()) slots_.resize(s + 1);
    release_heavy(s);
    slots_[s] = b;
  }
  // Removes the element binding of s.
  void unbind(Slot s) {
    if (s >= slots_.size()) return;
    release_heavy(s);
    slots_[s] = Binding{};
  }
  // One past the highest slot the array covers (bound or not).
  std::size_t width() const { return slots_.size(); }

  // ---- Scalar bindings ----
  const model::Value* get_scalar(Slot s) const;
  void set_scalar(Slot s, model::Value v);
  bool has_scalars() const { return extra_ && !extra_->scalars.empty(); }
  // The scalar bindings, by slot in the order they were first set.
  std::span<const std::pair<Slot, model::Value>> scalars() const;

  // ---- Combining ----
  // Whether the two agree on every name both bind: element bindings of one kind and id (lists
  // and paths element by element, two nulls agree), scalars by strict Value equality (an Int
  // never equals a Float, NaN never equals anything). A name that is an element on one side
  // and a scalar on the other is not compared.
  bool can_unify(const Assignment& o) const;
  // This assignment with every binding of `o` added, o's winning where both bind a name.
  Assignment unify(const Assignment& o) const;
  void unify_from(const Assignment& o);
  // Binds each unbound slot of `slots` to null / to an empty list.
  void fill_nones(std::span<const Slot> slots);
  void fill_empty_list(std::span<const Slot> slots);
  // Replaces every element binding v by the one-element list [v]; scalars unchanged.
  void to_group();
  // a's element bindings, each list that b also binds to a list followed by b's list; names
  // only b binds, and all scalars, are dropped.
  static Assignment concat_group(const Assignment& a, const Assignment& b);
  // Every slot bound as an element or a scalar, ascending.
  std::vector<Slot> keys() const;

  // Same element bindings (lists and paths by value) and same scalars; slot array lengths and
  // the storage of out-of-line values do not matter.
  friend bool operator==(const Assignment& a, const Assignment& b);

 private:
  struct Extra {
    std::vector<model::PathValue> heavy;                  // List and Path values by position
    std::vector<std::pair<Slot, model::Value>> scalars;   // in order of first setting
  };
  Extra& extra();
  // Before a slot holding a List or Path is overwritten: forget its value when it is the last.
  void release_heavy(Slot s) {
    const BindingKind k = slots_[s].kind;
    if ((k == BindingKind::List || k == BindingKind::Path) && slots_[s].id + 1 == extra_->heavy.size()) {
      extra_->heavy.pop_back();
    }
  }
  bool same_element(Slot s, const Assignment& o) const;

  absl::InlinedVector<Binding, 6> slots_;  // by slot; Unbound where nothing is bound
  std::unique_ptr<Extra> extra_;           // null until a List, Path or scalar is bound
};

}  // namespace torvel::runtime
