// TypeEnvironment: the variable types the type checker has recorded so far for one query,
// one per variable name.
//
// Every operation but `set` builds a new environment and leaves its operands alone; a binding
// that passes through unchanged is shared (the same VariableType object), never copied.
// Bindings are immutable once made. Names iterate in bytewise order, so every result, the
// choice of variable in the reconcile error included, is the same from run to run.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/btree_map.h>

#include "typing/variable_type.h"

namespace torvel::typing {

class TypeEnvironment {
 public:
  using Binding = std::shared_ptr<const VariableType>;
  using Map = absl::btree_map<std::string, Binding, std::less<>>;

  // No bindings.
  TypeEnvironment() = default;

  // The environment of one node or edge pattern: `var` (the pattern descriptor's variable)
  // bound to t, or nothing for an anonymous pattern.
  static TypeEnvironment create_context(const std::optional<std::string>& var, VariableType t);
  // The same from a pattern descriptor (anything with an optional `var`), so that this layer
  // need not include the syntax tree.
  template <class Descriptor>
    requires requires(const Descriptor& d) {
      { d.var } -> std::convertible_to<const std::optional<std::string>&>;
    }
  static TypeEnvironment create_context(const Descriptor& d, VariableType t) {
    return create_context(d.var, std::move(t));
  }

  // Binds name to t, replacing any earlier binding of the name.
  void set(std::string name, VariableType t);

  // Two patterns matched together: left's bindings, with each variable bound on both sides
  // narrowed to the refinement of the meet of its two types. Fails with "Cannot reconcile
  // types for variable {}: {} and {}" (name, left type, right type) when two non-empty types
  // meet to exactly Zero; with several such variables the bytewise smallest name is named.
  static std::expected<TypeEnvironment, std::string> meet(const Schema& schema,
                                                          const TypeEnvironment& left,
                                                          const TypeEnvironment& right);
  // The two branches of an alternation: every name of either side, joined; a side lacking
  // a name contributes Null on its own side. (Named union_ because `union` is a keyword.)
  static TypeEnvironment union_(const TypeEnvironment& left, const TypeEnvironment& right);
  // An OPTIONAL MATCH (right) after the patterns so far (left). Never fails.
  static TypeEnvironment outer_join(const Schema& schema, const TypeEnvironment& left,
                                    const TypeEnvironment& right);
  // A quantified pattern with lower bound `count`: every binding wrapped as Group(t, count).
  static TypeEnvironment to_group(const TypeEnvironment& env, std::uint64_t count);

  // The type bound to name, or null.
  const VariableType* get(std::string_view name) const;
  // The shared binding of name, or null (to tell shared bindings from copies).
  const Binding* binding(std::string_view name) const;
  const Map& bindings() const { return map_; }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;  // variable name -> its type, never a null pointer
};

}  // namespace torvel::typing
