// PathType: the static type of a path pattern, as the node types along a match under a graph
// type. The type checker builds one per node and edge pattern, combines them along
// concatenations, alternations and quantified patterns, and asks at the end whether the MATCH
// can match anything at all.
//
// A path type is a list of node steps read from the last node backwards: an Edge step holds
// the last node and, in `rest`, the path up to the node before it. Edges are only the links
// between consecutive steps; their own types are not recorded.
//
// Sub-paths are immutable and shared (PathRef): extending or meeting a path links to its
// prefix instead of copying it, so the types of long or cyclic patterns over schemas with many
// element types stay a small graph of shared steps rather than one tree per alternative.
// == is structural all the same. Every operation is pure and never fails: a combination that
// cannot match gives Empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "typing/descriptor_type.h"
#include "typing/label_type.h"
#include "typing/property_type.h"
#include "typing/variable_type.h"

namespace torvel::typing {

class PathType;

// A shared, immutable PathType: copies share the pointee, == compares the pointees
// structurally. Never null.
class PathRef {
 public:
  PathRef(const PathType& p);  // NOLINT: implicit, as a sub-path is given by value
  PathRef(PathType&& p);       // NOLINT
  explicit PathRef(std::shared_ptr<const PathType> p) : p_(std::move(p)) {}

  const PathType& operator*() const { return *p_; }
  const PathType* operator->() const { return p_.get(); }
  const PathType* get() const { return p_.get(); }

  friend bool operator==(const PathRef& a, const PathRef& b);

 private:
  std::shared_ptr<const PathType> p_;  // never null
};

// One node of a path: the same pair as a DescriptorType.
struct NodePathType {
  LabelType label;
  PropertyType props;

  // REQUIRES: t is a Node type (FatalError otherwise).
  static NodePathType from_node(const VariableType& t);
  // The Node variable type with this label type and property type.
  VariableType to_variable() const;
  bool operator==(const NodePathType&) const = default;
};

// A path that ends at `node`, reached by one edge from the last node of `rest`.
struct EdgePathType {
  PathRef rest;
  NodePathType node;
  bool operator==(const EdgePathType&) const = default;
};

// How an edge pattern is oriented, for directional edge types.
namespace direction {
inline constexpr std::uint8_t kRight = 0;      // left endpoint first
inline constexpr std::uint8_t kLeft = 1;       // right endpoint first
inline constexpr std::uint8_t kAny = 2;        // both orientations
inline constexpr std::uint8_t kUndirected = 3; // both orientations
}  // namespace direction

class PathType {
 public:
  enum class Kind : std::uint8_t { Node, Edge, Union, Empty };

  struct Union {
    PathRef left;
    PathRef right;
    bool operator==(const Union&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  using Variant = std::variant<NodePathType, EdgePathType, Union, Empty>;

  // Empty.
  PathType() : unsat_(true), node_(Empty{}) {}
  PathType(NodePathType n);
  PathType(EdgePathType e);
  PathType(Union u);
  PathType(Empty e) : unsat_(true), node_(e) {}

  static PathType empty() { return PathType(); }
  static PathType node(LabelType label, PropertyType props) {
    return NodePathType{std::move(label), std::move(props)};
  }
  static PathType edge(PathType rest, NodePathType last) {
    return EdgePathType{std::move(rest), std::move(last)};
  }
  // The Union variant itself, exactly as given (see union_ for the simplifying form).
  static PathType union_of(PathType a, PathType b) { return Union{std::move(a), std::move(b)}; }

  Kind kind() const { return static_cast<Kind>(node_.index()); }
  bool is(Kind k) const { return kind() == k; }
  const Variant& variant() const { return node_; }
  template <class T> const T* get_if() const { return std::get_if<T>(&node_); }

  // The path type of a variable type: a Node gives one step; an edge type gives its two
  // endpoints in the orientation(s) the direction code selects (a non-directional edge type
  // always gives both); a union distributes; every other kind gives Empty. Codes above 3 act
  // as 0.
  static PathType from_variable(const VariableType& t, std::uint8_t code);
  // p extended by one node of type t at its end; Empty when that cannot match.
  static PathType cons(PathType p, const VariableType& t);
  // The node variable type of the first / last node; Zero for Empty; a union joins its sides.
  static VariableType first(const PathType& p);
  static VariableType last(const PathType& p);
  // b when a is Empty; a when b is Empty or equal to a; else Union(a, b).
  static PathType union_(PathType a, PathType b);
  // union_ folded left over the list; Empty for an empty list.
  static PathType union_from_list(std::vector<PathType> list);
  // a followed by b, the last node of a and the first of b being the same node: that node gets
  // the meet of both node types, narrowed to the schema's node types (one alternative each).
  static PathType meet(const Schema& schema, const PathType& a, const PathType& b);
  // Empty, a step whose property type is empty, an edge whose rest cannot match, or a union of
  // two such. Label types are not consulted. Constant time: known from construction.
  static bool is_unsatisfiable(const PathType& p) { return p.unsat_; }

  // Structural; shared sub-paths are compared once.
  friend bool operator==(const PathType& a, const PathType& b);

 private:
  // Declared before node_: the constructors compute it from their argument before moving it.
  bool unsat_;  // is_unsatisfiable, fixed when the node is built from its (immutable) parts
  Variant node_;
};

inline PathRef::PathRef(const PathType& p) : p_(std::make_shared<const PathType>(p)) {}
inline PathRef::PathRef(PathType&& p) : p_(std::make_shared<const PathType>(std::move(p))) {}

// Two endpoint types as a two-node path in the orientation(s) of `code`; Empty unless both
// are Node types.
PathType directed_edge_to_path(const VariableType& left, const VariableType& right,
                               std::uint8_t code);

// The descriptor of a Node type; none for every other kind.
std::optional<DescriptorType> node_descriptor(VariableType t);

}  // namespace torvel::typing
