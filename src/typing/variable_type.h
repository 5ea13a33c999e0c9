// VariableType: the static type of what a pattern variable binds (a node, an edge, a group of
// bindings, a path, a plain value, the absent binding, or nothing); also one element type of a
// graph type. Schema: a graph type, the node-type list and the edge-type list.
//
// A VariableType is an owned tree with structural, order-sensitive equality; nothing is
// normalised. The lattice operations are pure and never fail: an impossible combination gives
// Zero, and emptiness is asked separately. A Schema shares its two immutable lists: copying a
// Schema is cheap and never copies the types.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "typing/descriptor_type.h"
#include "typing/simple_type.h"

namespace torvel::typing {

class Schema;

class VariableType {
 public:
  // The order is the variant number: never reorder.
  enum class Kind : std::uint8_t {
    Node, EdgeDirectional, EdgeNonDirectional, Union, Group, Null, Path, Scalar, Zero,
  };

  // Zero.
  VariableType() = default;
  // Copying, comparing and destroying walk a left-nested chain of unions without recursing
  // per level: refining against a schema of thousands of types builds a union that deep.
  VariableType(const VariableType& o);
  VariableType(VariableType&&) noexcept = default;
  VariableType& operator=(const VariableType& o);
  VariableType& operator=(VariableType&&) noexcept = default;
  ~VariableType();

  static VariableType node(DescriptorType desc);
  // Node with the any-element descriptor: admits every node.
  static VariableType any_node() { return node(DescriptorType::any()); }
  // An edge with the any-node type at both ends.
  static VariableType edge_directional(DescriptorType desc);
  static VariableType edge_non_directional(DescriptorType desc);
  // An edge with the given endpoints (meant to be Node types; nothing checks it).
  static VariableType edge_directional(DescriptorType desc, VariableType left, VariableType right);
  static VariableType edge_non_directional(DescriptorType desc, VariableType left,
                                           VariableType right);
  // The Union variant itself, exactly as given (see join for the lattice operation).
  static VariableType union_of(VariableType a, VariableType b);
  static VariableType group(VariableType element, std::uint64_t min_count);
  static VariableType null() { return VariableType(Kind::Null); }
  static VariableType path() { return VariableType(Kind::Path); }
  static VariableType scalar(SimpleType s);
  static VariableType zero() { return VariableType(Kind::Zero); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_edge() const { return kind_ == Kind::EdgeDirectional || kind_ == Kind::EdgeNonDirectional; }
  // REQUIRES: Node or an edge kind (FatalError otherwise). For an edge, the edge's own.
  const DescriptorType& desc() const;
  // REQUIRES: an edge kind (the endpoints) or Union (the branches).
  const VariableType& left() const;
  const VariableType& right() const;
  // REQUIRES: Group.
  const VariableType& element() const;
  std::uint64_t min_count() const;
  // REQUIRES: Scalar.
  const SimpleType& scalar_type() const;

  static bool is_subtype(const VariableType& p, const VariableType& q);
  static VariableType meet(const VariableType& a, const VariableType& b);
  // a when b is Zero or equal to a; b when a is Zero; else Union(a, b). Consumes both.
  static VariableType join(VariableType a, VariableType b);
  // The meet of two directed edge types given by parts; Zero when an endpoint is not a Node.
  static VariableType meet_edge_directional(const DescriptorType& ad, const VariableType& al,
                                            const VariableType& ar, const DescriptorType& bd,
                                            const VariableType& bl, const VariableType& br);
  // t narrowed to the schema's element types that fit it: the join, in list order, of
  // meet(entry, t) over every entry that is a subtype of t, empty meets dropped.
  static VariableType refine(const Schema& schema, const VariableType& t);
  // The Node leaves of refine(schema, t), left to right.
  static std::vector<VariableType> refine_to_nodes(const Schema& schema, const VariableType& t);
  static bool is_empty(const VariableType& t);
  // The type of property `name` read through t.
  static SimpleType get_attribute(const VariableType& t, std::string_view name);

  // JSON form: {"Node":desc}, {"EdgeDirectional":{"desc":..,"left":..,"right":..}},
  // {"Union":[a,b]}, {"Group":[t,n]}, "Null", "Path", {"Scalar":s}, "Zero".
  static std::expected<VariableType, std::string> from_json(const util::Json& j);

  friend bool operator==(const VariableType& a, const VariableType& b);

 private:
  explicit VariableType(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Zero;
  DescriptorType desc_;              // Node, edges
  std::vector<VariableType> kids_;   // edges: left, right; Union: a, b; Group: the element
  std::uint64_t count_ = 0;          // Group: the least number of iterations
  SimpleType scalar_;                // Scalar
};

// Text form: "⸨desc⸩", "L-[d]->R", "L-[d]-R", "a + b", "group<t>", "group<t>[n..]", "Null",
// "path", the simple type's text, "⊥".
void append_text(std::string& out, const VariableType& t);
std::string to_string(const VariableType& t);

void write_json(util::JsonWriter& w, const VariableType& t);
std::string to_json(const VariableType& t);

using TypeList = std::vector<VariableType>;

// A graph type: node types and edge types in definition order, each list shared and immutable.
// Nothing checks that `nodes` holds only Node types or `edges` only edge types.
class Schema {
 public:
  // Both lists empty.
  Schema();
  static Schema from_parts(TypeList nodes, TypeList edges);
  // The permissive schema: the any-node type; a directed then an undirected edge type with the
  // any-element descriptor.
  static Schema star();

  const TypeList& nodes() const { return *nodes_; }
  const TypeList& edges() const { return *edges_; }
  const std::shared_ptr<const TypeList>& shared_nodes() const { return nodes_; }
  const std::shared_ptr<const TypeList>& shared_edges() const { return edges_; }

  // JSON form {"nodes":[...],"edges":[...]}; members in any order, others skipped; also the
  // array [nodes, edges].
  static std::expected<Schema, std::string> from_json(const util::Json& j);

  // Compares the lists entry by entry.
  friend bool operator==(const Schema& a, const Schema& b);

 private:
  Schema(std::shared_ptr<const TypeList> nodes, std::shared_ptr<const TypeList> edges)
      : nodes_(std::move(nodes)), edges_(std::move(edges)) {}
  std::shared_ptr<const TypeList> nodes_;  // never null
  std::shared_ptr<const TypeList> edges_;  // never null
};

void write_json(util::JsonWriter& w, const Schema& s);
std::string to_json(const Schema& s);

}  // namespace torvel::typing
