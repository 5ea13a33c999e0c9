// PropertyType: the type of the property map of a node or edge.
//
// Open lists some properties and lets others occur with any type; Closed lists exactly the
// properties there are (an unlisted one reads as null); Zero admits no element. Names are kept
// in bytewise ascending order. Values never change after they are built; operations are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "typing/simple_type.h"

namespace torvel::typing {

class PropertyType {
 public:
  // The order is the variant number (and the JSON variant index): never reorder.
  enum class Kind : std::uint8_t { Open, Closed, Zero };
  using Fields = SimpleType::Fields;

  // Open with no entries.
  PropertyType() = default;

  static PropertyType open(Fields fields = {});
  static PropertyType closed(Fields fields = {});
  static PropertyType zero();

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The listed properties (empty for Zero).
  const Fields& fields() const { return fields_; }

  // The type of one property: the listed type; else Star (Open), Null (Closed), Zero (Zero).
  static SimpleType get(const PropertyType& p, std::string_view name);
  // a fits b, field types compared with SimpleType::is_subtype (a's type first).
  static bool is_subtype(const PropertyType& a, const PropertyType& b);
  // What both admit. Between Open and Closed the open side's field type is the first operand
  // of SimpleType::meet. A field whose meet is Zero stays in the result (see is_empty).
  static PropertyType meet(const PropertyType& a, const PropertyType& b);
  // Zero, or a listed property whose simple type is empty.
  static bool is_empty(const PropertyType& p);

  // JSON form: {"Open":{...}}, {"Closed":{...}}, "Zero".
  static std::expected<PropertyType, std::string> from_json(const util::Json& j);

  friend bool operator==(const PropertyType&, const PropertyType&) = default;

 private:
  PropertyType(Kind k, Fields f) : kind_(k), fields_(std::move(f)) {}
  Kind kind_ = Kind::Open;
  Fields fields_;  // Open, Closed: the listed properties
};

// Text form: "{*}", "{a:int,b:str | null,*}", "{}", "{a:int}", "⊥".
void append_text(std::string& out, const PropertyType& p);
std::string to_string(const PropertyType& p);

void write_json(util::JsonWriter& w, const PropertyType& p);
std::string to_json(const PropertyType& p);

}  // namespace torvel::typing
