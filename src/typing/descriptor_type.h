// DescriptorType: the type of one element, its label type and its property type.
//
// The payload of node and edge types, the filler of node and edge patterns, and what a stored
// element is matched against (the element's descriptor is the left operand of is_subtype).
#pragma once

#include <expected>
#include <string>

#include "typing/label_type.h"
#include "typing/property_type.h"

namespace torvel::typing {

struct DescriptorType {
  LabelType label;     // the labels of the element
  PropertyType props;  // the properties of the element

  // The any-element descriptor: label Star, props Open with no entries. Every descriptor fits
  // it; its text form is "*".
  static DescriptorType any() { return {}; }
  bool is_any() const;

  // Label types first; the property types are compared only when the labels fit.
  static bool is_subtype(const DescriptorType& a, const DescriptorType& b);

  // JSON form {"label":...,"props":...}; members in any order, others skipped; also the array
  // [label, props].
  static std::expected<DescriptorType, std::string> from_json(const util::Json& j);

  friend bool operator==(const DescriptorType&, const DescriptorType&) = default;
};

// "*" for the any-element descriptor, else the label's text, a space and the props' text.
void append_text(std::string& out, const DescriptorType& d);
std::string to_string(const DescriptorType& d);

void write_json(util::JsonWriter& w, const DescriptorType& d);
std::string to_json(const DescriptorType& d);

}  // namespace torvel::typing
