// Every text the type checker reports, in one place: users read these on every mistake, so
// each is kept byte for byte. Constants are complete messages; builders fill in names, types
// and counts (types in their lower-case message forms).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace torvel::typing::checker::msg {

// Concatenates the pieces; the builders below read as the message they make.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  // A first pass adds up the sizes so that the string is allocated once and the appends do not
  // grow it. Sizes are in bytes, which suits the non-ASCII signs in some messages.
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

// ---- Expressions ----

inline std::string var_not_found(std::string_view var) {
  // cat puts nothing between its pieces, so the spaces around a name belong to the literals next
  // to it. This holds for the other builders as well.
  return cat({"Variable ", var, " not found in context"});
}
inline std::string var_bound_to_empty(std::string_view var) {
  // For a variable that is known but has type ⊥; check_attr reports it as a warning, unlike the
  // error for a name that is not found.
  return cat({"Variable ", var, " is bound to empty type"});
}
inline std::string attr_not_found(std::string_view attr, std::string_view var_type) {
  // The type printed is that of the whole variable, not of the attribute. check_attr also uses
  // this text when the attribute's type is Null.
  return cat({"Attribute ", attr, " not found in ", var_type});
}
inline std::string field_not_in_record(std::string_view field, std::string_view record_type) {
  return cat({"Field ", field, " not found in record ", record_type});
}
// "<expr>" is part of the text, not a placeholder.
inline std::string field_on_non_record(std::string_view field, std::string_view base_type) {
  // The base expression itself is not printed: field a on such a base reads "Field access <expr>.a
  // on non-record type", followed by the type.
  return cat({"Field access <expr>.", field, " on non-record type ", base_type});
}
inline std::string binop_undefined(std::string_view op, std::string_view l, std::string_view r) {
  // op is the name from variant_name, not the symbol, so a failed + reads "Binop Add between
  // types". The operand types keep their written order.
  return cat({"Binop ", op, " between types ", l, " and ", r, " is not defined"});
}
inline std::string unop_undefined(std::string_view op, std::string_view t) {
  return cat({"Unop ", op, " on type ", t, " is not defined"});
}
inline std::string case_cond_not_bool(std::string_view t) {
  return cat({"CASE WHEN condition has non-bool type ", t});
}
inline std::string comprehension_where_not_bool(std::string_view t) {
  // check_comprehension uses this when the type has nothing in common with boolean, so a type that
  // may be boolean draws no such warning despite the wording.
  return cat({"list comprehension WHERE has non-bool type ", t});
}
inline std::string comprehension_source_not_list(std::string_view t) {
  return cat({"list comprehension source has non-list type ", t});
}
// A string_view does not convert to std::string implicitly, which is why the checker adds
// constants like this one with emplace_back and builder results with push_back.
inline constexpr std::string_view kValueNoReturn = "VALUE subquery has no RETURN item";
// This text goes into a FatalError and not into the findings. The ≥ takes several bytes, so the
// file's encoding is part of the message.
inline constexpr std::string_view kCoalesceArity = "parser ensures ≥ 2 args";

// ---- Built-in functions ----

inline bool is_path_function(std::string_view name) {
  // check_call accepts these names as path functions and then picks out PATH_LENGTH and
  // CARDINALITY as integers. A name added here alone would get a list of * as its result.
  return name == "NODES" || name == "EDGES" || name == "ELEMENTS" || name == "PATH_LENGTH" ||
         name == "CARDINALITY";
}
inline std::string numeric_arg(std::string_view fn, std::string_view t) {
  // check_call adds one of these for an argument that cannot be numeric, so a call with two bad
  // arguments gives two errors. The text does not say which position is meant.
  return cat({fn, " expects a numeric argument, got ", t});
}
inline std::string path_arg_missing(std::string_view fn) {
  // A missing argument has a text of its own because there is no type to print, as path_arg below
  // needs.
  return cat({fn, " expects one PATH argument, got none"});
}
inline std::string path_arg(std::string_view fn, std::string_view t) {
  return cat({fn, " expects a PATH argument, got ", t});
}
inline std::string temporal_arg(std::string_view fn, std::string_view t) {
  return cat({fn, " expects a string or a field record, got ", t});
}
inline constexpr std::string_view kCastMissingTarget = "CAST is missing its target type";
inline std::string vector_arity(std::size_t n) {
  // The string from to_string is a temporary that lives until the end of the full expression, so
  // the view of it stays valid while cat copies the bytes.
  return cat({"VECTOR expects two arguments (node id, attribute name), got ", std::to_string(n)});
}
inline std::string vector_attr(std::string_view t) {
  return cat({"VECTOR expects a string attribute name, got ", t});
}
inline std::string unknown_function(std::string_view fn) {
  return cat({"unknown built-in function `", fn, "`"});
}

// ---- Patterns ----

// `var_debug` is the optional variable in debug notation: None, or Some("n").
inline std::string value_filters_left(std::string_view var_debug) {
  // var_debug arrives already formatted, so no quotes are added here. A descriptor without a
  // variable reads "Descriptor for None still carries".
  return cat({"Descriptor for ", var_debug,
              " still carries value_filters at typecheck time (elaboration bug)"});
}
inline std::string node_props_differ(std::string_view label, std::string_view props,
                                     std::string_view expected) {
  // This is for a label the schema does have. expected describes the properties of the node types
  // that fit the label, so the user sees what would have matched.
  return cat({"node pattern (:", label, " ", props,
              ") does not match the schema — properties differ (schema expects ", expected, ")"});
}
inline std::string node_label_not_in_schema(std::string_view label) {
  return cat({"node pattern (:", label,
              ") does not match any node type in the active schema (label not in schema)"});
}
inline std::string edge_no_directionality(std::string_view open, std::string_view label,
                                          std::string_view close) {
  // open and close come from edge_text and already hold the brackets, the arrow and the colon: for
  // a right edge with a label printed as Knows, the pattern reads -[:Knows]->.
  return cat({"edge pattern ", open, label, close,
              " does not match any edge type (no schema edges with this directionality)"});
}
inline std::string edge_label_not_in_schema(std::string_view open, std::string_view label,
                                            std::string_view close) {
  return cat(
      {"edge pattern ", open, label, close, " does not match any edge type (label not in schema)"});
}
inline std::string edge_endpoints_differ(std::string_view open, std::string_view label,
                                         std::string_view close) {
  // The cause left over when direction, label and properties have a match in the schema, hence no
  // expected value to print.
  return cat({"edge pattern ", open, label, close,
              " does not match the schema — endpoint types do not match"});
}
inline std::string edge_props_differ(std::string_view open, std::string_view label,
                                     std::string_view props, std::string_view close,
                                     std::string_view expected) {
  // The properties stand between the label and the closing bracket, with a space added before
  // them, so the pattern reads as it would in a query.
  return cat({"edge pattern ", open, label, " ", props, close,
              " does not match the schema — properties differ (schema expects ", expected, ")"});
}
inline std::string concat_failed(std::string_view why) {
  return cat({"Concatenation of contexts failed: ", why});
}
inline std::string filter_not_bool(std::string_view t) {
  return cat({"Filter expression has type ", t, ", which is not a boolean"});
}
// The adjacent literals are joined as they stand, so the space between two words must be kept at
// the end of a line. The same goes for the longer texts below.
inline constexpr std::string_view kLapNeverCompletes =
    "Repetition with a lower bound of 1 or more requires an inner pattern that traverses at "
    "least one edge; an inner that matches only the empty path can never complete a lap, so the "
    "repetition matches nothing in any graph.";
// This differs from the text above in its condition: there the inner pattern matches nothing but
// the empty path and the lower bound matters; here it is enough that it can match the empty path,
// and the missing upper bound matters.
inline constexpr std::string_view kUnboundedEmptyLap =
    "Unbounded repetition (`*`, `+`, `{n,}`) requires an inner pattern of length > 0; an inner "
    "that can match the empty path makes the repetition non-terminating.";
inline constexpr std::string_view kUnboundedNeedsPrefix =
    "Unbounded repetition (`*`, `+`, `{n,}`) is only supported under a SHORTEST-family path "
    "search prefix (`ANY SHORTEST`, `ALL SHORTEST`, `SHORTEST n [PATHS]`, `SHORTEST n GROUPS`) "
    "or a restrictive path mode (`ACYCLIC`, `SIMPLE`, `TRAIL`). Bounded repetition `{n,m}` "
    "works without any prefix.";
inline constexpr std::string_view kShortestUnboundedFrom2 =
    "SHORTEST over unbounded repetition supports `*` and `+` only; `{n,}` with n >= 2 needs a "
    "restrictive path mode (`ACYCLIC` / `SIMPLE` / `TRAIL`) instead.";

// ---- Subquery bodies and bindings ----

inline std::string body_concat_failed(std::string_view why) {
  return cat({"EXISTS body: concatenation of contexts failed: ", why});
}
inline std::string cannot_be_both(std::string_view var, std::string_view a, std::string_view b) {
  // Takes two conflicting types for one variable, while collapses below names a single type that
  // leaves nothing.
  return cat({"variable ", var, " cannot be both ", a, " and ", b, " under the active schema"});
}
inline std::string collapses(std::string_view var, std::string_view t) {
  return cat({"variable ", var, " bound to ", t, " collapses to empty under the active schema"});
}

// ---- Queries ----

inline std::string selective_shares_interior(std::string_view vars_joined) {
  // One pair of backticks encloses the whole of vars_joined, so the names must come already
  // joined: "a, b" prints as `a, b`.
  return cat({"Selective path pattern (a SHORTEST/ANY pattern) shares interior variable(s) `",
              vars_joined,
              "` with the rest of the query. ISO §16.6 SR 7 requires a selective pattern to be "
              "evaluable in isolation: only its boundary (endpoint) variables may join other "
              "patterns. Rename the interior variable(s), or restructure so the shared variable "
              "is an endpoint."});
}
inline std::string nearest_unbound(std::string_view var) {
  return cat({"NEAREST refers to `", var, "`, which is not bound by the pattern"});
}
inline std::string nearest_not_node(std::string_view var, std::string_view t) {
  return cat({"NEAREST expects `", var, "` to be a node variable, but it is ", t});
}
inline std::string nearest_not_vector(std::string_view t) {
  return cat({"NEAREST ... TO expects a vector (a list of numbers), got ", t});
}
inline constexpr std::string_view kNearestZero = "NEAREST 0 always produces an empty result";
inline std::string nearest_shadows(std::string_view var) {
  // The name is printed twice, once as the alias being introduced and once as the existing
  // binding, since the two are the same word.
  return cat(
      {"NEAREST ... AS ", var, " would shadow `", var, "`, which the pattern already binds"});
}
// The example query is split across two literals inside its backticks, so the space after COUNT(*)
// is part of the example.
inline constexpr std::string_view kReturnMixesAggregates =
    "RETURN mixes aggregate and non-aggregate items but no GROUP BY clause is present. Add "
    "`GROUP BY <variable or expression>` after the RETURN list, e.g. `RETURN p.name, COUNT(*) "
    "GROUP BY p`.";
inline std::string not_determined_by_group(std::string_view item) {
  return cat({"RETURN item `", item,
              "` is not functionally determined by the GROUP BY keys; a non-aggregate "
              "projection must match a grouping key or depend only on grouped binding "
              "variables."});
}
inline constexpr std::string_view kOrderByMixesKeys =
    "ORDER BY mixes RETURN-alias references and free expressions; either use only aliases (each "
    "sort target with `AS <name>` in RETURN) or only free expressions over the binding table.";
inline std::string order_column_out_of_bounds(std::uint64_t col, std::size_t n) {
  // Both numbers are printed as passed in: column 5 of a RETURN with 3 items gives "#5" and "only
  // 3 item(s) projected". The "(s)" avoids a separate text for one item.
  return cat({"ORDER BY column reference #", std::to_string(col),
              " is out of bounds for the RETURN clause (only ", std::to_string(n),
              " item(s) projected)"});
}
inline std::string order_field_on_non_record(std::string_view field, std::string_view t) {
  // The dot before the field is part of the text, so the field name is passed without it.
  return cat({"ORDER BY field `.", field, "` accesses a non-record type ", t});
}
inline std::string order_key_not_comparable(std::string_view key, std::string_view t) {
  // key names the sort key in the query and t is its type; the user needs both to find the key
  // when several are given.
  return cat({"ORDER BY sort key `", key, "` has type ", t,
              " which is not a comparable value type per ISO §22.14 Conformance Rule 1; "
              "expected a scalar (Int, Float, Bool, Str) — brisen does not implement Feature "
              "GA04 'Universal comparison'."});
}

}  // namespace torvel::typing::checker::msg
