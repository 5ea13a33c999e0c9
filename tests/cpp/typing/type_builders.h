// Short builders for type values in tests: U(Z(), Null()) reads like the types it builds.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "typing/descriptor_type.h"
#include "typing/label_type.h"
#include "typing/property_type.h"
#include "typing/simple_type.h"
#include "typing/variable_type.h"
#include "util/json.h"

namespace torvel::typing::testing {

using Field = std::pair<std::string, SimpleType>;

// The builders without arguments return a new value on each call, so the result can be moved into
// a larger type without affecting other uses.
inline SimpleType Z() { return SimpleType::z(); }
inline SimpleType F() { return SimpleType::f(); }
inline SimpleType B() { return SimpleType::b(); }
inline SimpleType S() { return SimpleType::s(); }
inline SimpleType Star() { return SimpleType::star(); }
inline SimpleType Null() { return SimpleType::null(); }
inline SimpleType Zero() { return SimpleType::zero(); }
// Both members are kept as given, so U(Zero(), Z()) stays a two-member union. Use
// SimpleType::union_ where Zero and equal sides should collapse.
inline SimpleType U(SimpleType a, SimpleType b) { return SimpleType::union_of(std::move(a), std::move(b)); }
inline SimpleType G(SimpleType x) { return SimpleType::group(std::move(x)); }
inline SimpleType L(SimpleType x) { return SimpleType::list(std::move(x)); }
// A repeated name keeps its last type, the same rule as in the JSON reader: a given as int and
// then as str ends up as str. The pairs are copied, because the elements of an initializer_list
// are const and cannot be moved from.
inline SimpleType::Fields Fs(std::initializer_list<Field> fs) {
  SimpleType::Fields out;
  for (const auto& f : fs) out.insert_or_assign(f.first, f.second);
  return out;
}
inline SimpleType Rec(std::initializer_list<Field> fs) { return SimpleType::record(Fs(fs)); }

inline LabelType Lb(std::string name) { return LabelType::label(std::move(name)); }
inline LabelType LStar() { return LabelType::star(); }
inline LabelType Top() { return LabelType::top(); }
inline LabelType Eps() { return LabelType::empty(); }
inline LabelType And(LabelType a, LabelType b) { return LabelType::and_of(std::move(a), std::move(b)); }
inline LabelType Or(LabelType a, LabelType b) { return LabelType::or_of(std::move(a), std::move(b)); }
inline LabelType Neg(LabelType a) { return LabelType::neg(std::move(a)); }

// Without arguments this gives {*}, which lists no names but still admits them, while Closed()
// gives {}, which admits none.
inline PropertyType Open(std::initializer_list<Field> fs = {}) { return PropertyType::open(Fs(fs)); }
inline PropertyType Closed(std::initializer_list<Field> fs = {}) { return PropertyType::closed(Fs(fs)); }
inline PropertyType PZero() { return PropertyType::zero(); }

// The braces fill the label first and the properties second, the same order as in the two-element
// JSON array.
inline DescriptorType D(LabelType l, PropertyType p) { return {std::move(l), std::move(p)}; }

// The default leaves the properties open, so N(Lb("A")) restricts the label alone.
inline VariableType N(LabelType l, PropertyType p = PropertyType::open()) {
  return VariableType::node(D(std::move(l), std::move(p)));
}
inline VariableType AnyNode() { return VariableType::any_node(); }
inline VariableType Dir(DescriptorType d, VariableType l, VariableType r) {
  return VariableType::edge_directional(std::move(d), std::move(l), std::move(r));
}
inline VariableType Und(DescriptorType d, VariableType l, VariableType r) {
  return VariableType::edge_non_directional(std::move(d), std::move(l), std::move(r));
}
inline VariableType VU(VariableType a, VariableType b) {
  return VariableType::union_of(std::move(a), std::move(b));
}
// `n` is the lower bound shown after the group: 2 prints as [2..], and 0 prints no suffix.
inline VariableType VG(VariableType e, std::uint64_t n) { return VariableType::group(std::move(e), n); }
inline VariableType VNull() { return VariableType::null(); }
inline VariableType VPath() { return VariableType::path(); }
inline VariableType VZero() { return VariableType::zero(); }
inline VariableType Sc(SimpleType s) { return VariableType::scalar(std::move(s)); }

// Reads a type of class T from JSON text; parse and decode errors come back as the error text.
template <class T>
std::expected<T, std::string> read_json_text(std::string_view text) {
  auto j = util::parse_json(text);
  // The parser's message is passed on unchanged, so a test can match limits that are enforced
  // before any type is decoded, such as the nesting depth.
  if (!j) return std::unexpected(j.error());
  // T needs a static from_json that takes the parsed value and reports failure as a string.
  // Callers must check the result before dereferencing it.
  return T::from_json(*j);
}

}  // namespace torvel::typing::testing
