/*
 * Turns property values into types and folds them, element by element, into the statistics from
 * which node and edge types are built. A property map passes through props_to_simple into
 * Group::update, where widen_type merges each type into the one already held under that name;
 * property_types then reads the types, the counters and the member count together. Edge types copy
 * the node groups' property types into their endpoints, so the nodes must all have been added
 * before edge_variable_type runs. The limits on union size and nesting are applied while values
 * are taken in, not when the finished type is built.
 */
#include "typing/inference.h"

#include <algorithm>

#include "util/error.h"

namespace torvel::typing {

namespace {

using SK = SimpleType::Kind;

// How many JSON arrays and objects the stored form of t nests: {"Union":[l,r]} and
// {"Record":{..}} take two levels, {"List":x} and {"Group":x} one, a bare name none.
std::size_t json_depth(const SimpleType& t) {
  // The deepest path decides, so a Union takes the larger of its sides: LIST<INT | STRING> is 1 +
  // (2 + 0) = 3.
  switch (t.kind()) {
    case SK::Union: return 2 + std::max(json_depth(t.left()), json_depth(t.right()));
    case SK::Group:
    case SK::List: return 1 + json_depth(t.inner());
    case SK::Record: {
      std::size_t deepest = 0;
      for (const auto& [name, type] : t.fields()) deepest = std::max(deepest, json_depth(type));
      return 2 + deepest;
    }
    default: return 0;
  }
}

SimpleType raw_value_type(const model::Value& value) {
  using VK = model::ValueKind;
  switch (value.kind()) {
    case VK::Null: return SimpleType::zero();
    case VK::Int: return SimpleType::z();
    case VK::Float: return SimpleType::f();
    case VK::Str: return SimpleType::s();
    case VK::Bool: return SimpleType::b();
    case VK::List: {
      const model::ValueList& items = value.as_list();
      if (items.empty()) return SimpleType::list(SimpleType::star());
      // The fold starts from the first element's type, and nulls vanish in it because widen_type
      // returns the other side when one is Zero: [1, null, "a"] gives LIST<INT | STRING>.
      SimpleType elem = raw_value_type(items.front());
      for (std::size_t i = 1; i < items.size(); ++i)
        elem = widen_type(std::move(elem), raw_value_type(items[i]));
      return SimpleType::list(std::move(elem));
    }
    case VK::Record: {
      SimpleType::Fields fields;
      for (const auto& [name, v] : value.as_record()) fields.emplace(name, raw_value_type(v));
      return SimpleType::record(std::move(fields));
    }
    case VK::Node:
    case VK::Edge:
    case VK::Path: return SimpleType::star();
    case VK::Date: return SimpleType::date();
    case VK::LocalDatetime: return SimpleType::local_datetime();
  }
  util::unreachable("Value kind in value_to_simple_type");
}

// Follows the left-nested shape that widen_type builds: for (INT | STRING) | FLOAT it compares
// FLOAT, then STRING, then the leftmost INT. A Union standing as a right operand is compared as
// one member and not opened.
bool is_member_of(const SimpleType& t, const SimpleType& union_spine) {
  const SimpleType* cur = &union_spine;
  while (cur->is(SK::Union)) {
    if (cur->right() == t) return true;
    cur = &cur->left();
  }
  return *cur == t;
}

}  // namespace

SimpleType widen_type(SimpleType acc, const SimpleType& next) {
  if (acc.is(SK::Zero)) return next;
  if (next.is(SK::Zero) || acc == next) return acc;
  // Starts at 1 for the leftmost operand and adds one per Union link, so a 16th member is still
  // appended and the next one meets the cap. Below the cap a repeat is not looked for among the
  // members: INT, STRING, INT gives (INT | STRING) | INT.
  std::size_t members = 1;
  for (const SimpleType* cur = &acc; cur->is(SK::Union); cur = &cur->left()) ++members;
  if (members < kMaxUnionMembers) return SimpleType::union_of(std::move(acc), next);
  if (is_member_of(next, acc)) return acc;
  return SimpleType::star();
}

SimpleType value_to_simple_type(const model::Value& value) {
  SimpleType t = raw_value_type(value);
  // Measured once on the complete type, so a value over the limit becomes Star as a whole, not
  // just in its deepest part: an INT inside 48 lists keeps its type, inside 49 it is Star.
  if (json_depth(t) > kMaxValueTypeDepth) return SimpleType::star();
  return t;
}

SimpleType::Fields props_to_simple(const model::PropertyMap& props) {
  SimpleType::Fields out;
  for (const auto& [name, value] : props) out.emplace(name, value_to_simple_type(value));
  return out;
}

LabelList sorted_label_strings(const model::LabelSet& labels) {
  LabelList names = labels.names();
  std::stable_sort(names.begin(), names.end());
  return names;
}

LabelType label_type_of(std::span<const std::string> sorted_labels) {
  if (sorted_labels.empty()) return LabelType::star();
  return LabelType::from_list(sorted_labels);
}

void Group::update(SimpleType::Fields props) {
  // Rises for an element without properties too, which is how property_types notices absence. A
  // map holds a name once, so no counter in prop_counts can pass count.
  ++count;
  for (auto& [name, type] : props) {
    auto counted = prop_counts.find(name);
    if (counted == prop_counts.end()) {
      prop_counts.emplace(name, 1);
    } else {
      ++counted->second;
    }
    auto seen = prop_types.find(name);
    if (seen == prop_types.end()) {
      prop_types.emplace(name, std::move(type));
    } else {
      seen->second = widen_type(std::move(seen->second), type);
    }
  }
}

SimpleType::Fields Group::property_types() const {
  SimpleType::Fields out;
  for (const auto& [name, type] : prop_types) {
    auto counted = prop_counts.find(name);
    const std::uint64_t carried = counted == prop_counts.end() ? 0 : counted->second;
    // With count 3 and a name carried by 2 members, INT becomes INT | Null; carried by all 3 it
    // stays INT.
    out.emplace(name, carried < count ? SimpleType::union_(type, SimpleType::null()) : type);
  }
  return out;
}

VariableType node_variable_type(const LabelList& labels, const Group& group) {
  return VariableType::node(
      DescriptorType{label_type_of(labels), PropertyType::closed(group.property_types())});
}

VariableType edge_variable_type(const EdgeKey& key, const Group& group,
                                const NodeGroups& node_groups) {
  auto endpoint = [&](const LabelList& labels) {
    if (auto it = node_groups.find(labels); it != node_groups.end())
      return node_variable_type(labels, it->second);
    return VariableType::node(DescriptorType{label_type_of(labels), PropertyType::open()});
  };
  DescriptorType desc{label_type_of(key.labels), PropertyType::closed(group.property_types())};
  if (key.directed)
    return VariableType::edge_directional(std::move(desc), endpoint(key.src_labels),
                                          endpoint(key.tgt_labels));
  return VariableType::edge_non_directional(std::move(desc), endpoint(key.src_labels),
                                            endpoint(key.tgt_labels));
}

}  // namespace torvel::typing
