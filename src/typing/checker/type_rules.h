// The small type rules of the checker that need no checker state: the types of constants and
// of pattern variables read as values, the predicates over value types that built-in calls and
// sort keys are judged by, and the short texts that binding warnings show.
#pragma once

#include <span>
#include <string>

#include <absl/functional/function_ref.h>

#include "model/value.h"
#include "typing/descriptor_type.h"
#include "typing/simple_type.h"
#include "typing/variable_type.h"

namespace torvel::typing::checker {

// The type of a constant: its own kind; a list is [*] and a record * (their contents are not
// looked into); null is null.
SimpleType simple_type_of_value(const model::Value& v);
// The type of a constant sort key: as simple_type_of_value, except that a record gives the
// record type of its fields, so that sorting on a record constant is refused.
SimpleType const_order_type(const model::Value& v);
// The value type of a pattern variable used in an expression: nodes and edges give node and
// edge, a union the union of both sides, a group or the absent binding *, a path path, a
// scalar its type, the empty type ⊥.
SimpleType variable_type_to_simple_type(const VariableType& t);

// Whether `pred` holds for some (every) member of t: the operands of its unions at any depth,
// or t itself when it is no union. Unions as long as a schema are walked without recursion.
bool some_member(const SimpleType& t, absl::FunctionRef<bool(const SimpleType&)> pred);
bool every_member(const SimpleType& t, absl::FunctionRef<bool(const SimpleType&)> pred);

// Each predicate looks through unions: the first two hold when some member does, the third
// when every member does.
// * or null.
bool type_admits_null(const SimpleType& t);
// int, float, * or ⊥ (an argument that is already ⊥ draws no second error).
bool has_numeric_branch(const SimpleType& t);
// int, float, bool, str, *, null, date, local datetime: the types a sort key may have.
bool is_orderable_per_iso_22_14(const SimpleType& t);

// The short form of a variable type in binding warnings: "(:Person)", "-[:KNOWS]->",
// "~[:L]~", "a or b", "group<...>", "Null", "path", a value type's text, "⊥".
std::string short_var_type(const VariableType& t);
// The property record types of the candidates in text form, joined with " or ".
std::string describe_property_alternatives(std::span<const DescriptorType> candidates);

}  // namespace torvel::typing::checker
