/*
 * Checks nodes and edges about to be inserted against the declared graph types, and words the
 * error when none matches. Labels and properties are first turned into an instance type with a
 * closed property record, which `instance_admitted` tries against each declared type in turn. A
 * type that does not match directly is tried again after absent nullable properties have been
 * filled in as Null. The sample helpers keep a bounded list of violations for nodes and edges
 * separately.
 */
#include "typing/validate.h"

#include <optional>
#include <utility>

namespace torvel::typing {

namespace {

using VK = VariableType::Kind;
using PK = PropertyType::Kind;

bool mutual_subtypes(const VariableType& a, const VariableType& b) {
  // Both directions must hold, yet this is weaker than equality because the underlying test is one
  // of compatibility: for a property, int and int | null fit each other.
  return VariableType::is_subtype(a, b) && VariableType::is_subtype(b, a);
}

// The instance's closed record with every declared property it lacks added as Null, where the
// declared type admits NULL. nullopt when nothing is to be added.
std::optional<PropertyType> fill_nullable(const PropertyType& inst, const PropertyType& decl) {
  if (!inst.is(PK::Closed) || decl.is(PK::Zero)) return std::nullopt;
  const SimpleType null = SimpleType::null();
  std::optional<SimpleType::Fields> fields;
  for (const auto& [name, type] : decl.fields()) {
    // Properties already present are left alone, even with a wrong type, so the later comparison
    // still sees the mismatch. With {a:int} against {a:int,b:str | null,c:str}, b is added as
    // null, but c is not, since null does not fit str.
    if (inst.fields().contains(name) || !SimpleType::is_subtype(null, type)) continue;
    // The instance's fields are copied at the first addition only, so an unset optional doubles as
    // the sign that nothing changed.
    if (!fields) fields = inst.fields();
    fields->emplace(name, null);
  }
  if (!fields) return std::nullopt;
  return PropertyType::closed(std::move(*fields));
}

std::optional<DescriptorType> fill_descriptor(const DescriptorType& inst,
                                              const DescriptorType& decl) {
  auto props = fill_nullable(inst.props, decl.props);
  if (!props) return std::nullopt;
  // Only properties are filled; the label is passed on unchanged and must match by itself.
  return DescriptorType{inst.label, std::move(*props)};
}

std::optional<VariableType> fill_node(const VariableType& inst, const VariableType& decl) {
  if (!inst.is(VK::Node) || !decl.is(VK::Node)) return std::nullopt;
  auto desc = fill_descriptor(inst.desc(), decl.desc());
  if (!desc) return std::nullopt;
  return VariableType::node(std::move(*desc));
}

// The edge instance filled against a declared descriptor and the declared endpoints that its
// left and right endpoint are to meet.
std::optional<VariableType> fill_edge(const VariableType& inst, const DescriptorType& decl_desc,
                                      const VariableType& decl_left,
                                      const VariableType& decl_right) {
  auto desc = fill_descriptor(inst.desc(), decl_desc);
  auto left = fill_node(inst.left(), decl_left);
  auto right = fill_node(inst.right(), decl_right);
  // With no part changed, another comparison would merely repeat the one `admits` has already
  // made, so the caller is told to skip it.
  if (!desc && !left && !right) return std::nullopt;
  // The three parts are filled independently, and any part without additions is copied from the
  // instance.
  DescriptorType d = desc ? std::move(*desc) : inst.desc();
  VariableType l = left ? std::move(*left) : inst.left();
  VariableType r = right ? std::move(*right) : inst.right();
  if (inst.is(VK::EdgeDirectional))
    return VariableType::edge_directional(std::move(d), std::move(l), std::move(r));
  return VariableType::edge_non_directional(std::move(d), std::move(l), std::move(r));
}

bool admits(const VariableType& decl, const VariableType& inst) {
  // The direct comparison comes first, so filled copies are built only for types that fail it.
  if (mutual_subtypes(inst, decl)) return true;
  // Equal kinds are required before the accessors below are used on `decl`, which is checked for
  // being a node or edge only through `inst`.
  if (inst.kind() != decl.kind()) return false;
  if (inst.is(VK::Node)) {
    auto filled = fill_node(inst, decl);
    return filled && mutual_subtypes(*filled, decl);
  }
  if (!inst.is_edge()) return false;
  if (auto straight = fill_edge(inst, decl.desc(), decl.left(), decl.right());
      straight && mutual_subtypes(*straight, decl))
    return true;
  // An undirected edge may meet the declared type with its endpoints crossed.
  if (inst.is(VK::EdgeNonDirectional)) {
    // Only the declared endpoints are swapped. If the instance's left node lacks a nullable
    // property declared on the right endpoint, this attempt fills it where the straight one could
    // not.
    auto crossed = fill_edge(inst, decl.desc(), decl.right(), decl.left());
    return crossed && mutual_subtypes(*crossed, decl);
  }
  return false;
}

std::string joined_sorted_labels(const model::LabelSet& labels) {
  std::string out;
  bool first = true;
  // Sorting makes the message independent of the set's own order: labels B and A give "A,B", and
  // an empty set gives an empty string.
  for (const std::string& name : sorted_label_strings(labels)) {
    if (!first) out += ',';
    first = false;
    out += name;
  }
  return out;
}

}  // namespace

DescriptorType element_descriptor(const model::LabelSet& labels, SimpleType::Fields map) {
  // The record is closed because an instance's properties are fully known; `fill_nullable` relies
  // on this and ignores any other kind.
  return DescriptorType{label_type_of(sorted_label_strings(labels)),
                        PropertyType::closed(std::move(map))};
}

VariableType node_instance_type(const model::LabelSet& labels, const model::PropertyMap& props) {
  return VariableType::node(element_descriptor(labels, props_to_simple(props)));
}

SimpleType::Fields instance_props_map(const VariableType& instance) {
  if (instance.is(VK::Node) || instance.is_edge()) {
    const PropertyType& props = instance.desc().props;
    if (props.is(PK::Open) || props.is(PK::Closed)) return props.fields();
  }
  // Other kinds and a Zero property type give an empty map, which callers cannot tell from an
  // element without properties.
  return {};
}

bool instance_admitted(const VariableType& instance, const TypeList& types) {
  // One matching type is enough, and an empty list admits nothing.
  for (const VariableType& declared : types)
    if (admits(declared, instance)) return true;
  return false;
}

bool sample_room(const std::vector<Violation>& samples, bool is_edge) {
  std::size_t same_kind = 0;
  // Counts only samples of the same sort, so a flood of edge violations cannot crowd out those of
  // nodes.
  for (const Violation& v : samples) same_kind += v.is_edge == is_edge ? 1 : 0;
  return same_kind < kSamplesPerKind;
}

void push_sample(std::vector<Violation>& samples, Violation violation) {
  // Once its sort is full, a violation is dropped silently, so the list keeps the earliest ones in
  // order of arrival.
  if (sample_room(samples, violation.is_edge)) samples.push_back(std::move(violation));
}

std::expected<void, std::string> validate_node_against_schema(const model::LabelSet& labels,
                                                              const model::PropertyMap& props,
                                                              const Schema& schema) {
  if (instance_admitted(node_instance_type(labels, props), schema.nodes())) return {};
  // The message names labels only, so a mismatch caused by a property reads the same as one caused
  // by a label.
  return std::unexpected("G2000 graph type violation: inserted node with labels {" +
                         joined_sorted_labels(labels) +
                         "} does not match any node type in the active GRAPH TYPE");
}

std::string edge_violation_message(const model::LabelSet& labels) {
  // Only builds the text; whether the edge is admitted has to be decided beforehand.
  return "G2000 graph type violation: inserted edge with labels {" + joined_sorted_labels(labels) +
         "} does not match any edge type in the active GRAPH TYPE";
}

}  // namespace torvel::typing
