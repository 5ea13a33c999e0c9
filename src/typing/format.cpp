/*
 * Renders types and whole schemas as text. The append helpers recurse over a type and write into
 * one output string, and the public format functions mostly wrap them with a fresh one.
 * format_schema has NodeTypeNames::of give the node types short names, prints each beside its
 * descriptor, and lets edge lines refer to endpoints by name. A name is looked up by the
 * descriptor's text, so storing and finding it must both use format_node_descriptor.
 */
#include "typing/format.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <string_view>

#include "util/hash_table.h"
#include "util/error.h"
#include "util/utf8.h"

namespace torvel::typing {

namespace {

using SK = SimpleType::Kind;
using LK = LabelType::Kind;
using PK = PropertyType::Kind;
using VK = VariableType::Kind;

constexpr std::string_view kBottom = "\u22A5";   // ⊥
constexpr std::string_view kEpsilon = "\u03B5";  // ε

// Numbers count beside letters, including ones outside the decimal digits such as ², so they
// survive in a name instead of becoming "_".
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The full lower-case mapping of one character (İ gives two characters). The character is
// mapped on its own and under the root locale, so neither a neighbour (final sigma) nor the
// process locale (Turkish i) changes the result.
void append_lower(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t src_len = 0;
  // The macro checks no bounds; two units are enough because a code point takes at most two in
  // UTF-16.
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &err);
  // When the mapping fails or needs more than 8 units, the character is kept as it was rather than
  // dropped.
  if (U_FAILURE(err) || len > 8) {
    util::append_utf8(out, static_cast<char32_t>(c));
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 d;
    // U16_NEXT moves i itself, by two for a surrogate pair, which is why the loop has no
    // increment. U8_NEXT does the same below.
    U16_NEXT(dst, i, len, d);
    util::append_utf8(out, static_cast<char32_t>(d));
  }
}

// Works one character at a time and never merges symbols: "Work-Item 2" becomes "work_item_2", and
// two symbols in a row give two underscores.
void append_name_part(std::string& out, std::string_view label) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
  const auto len = static_cast<int32_t>(label.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    // A byte that is not UTF-8 reads as c < 0 and, like any other symbol, becomes "_".
    if (c >= 0 && is_alphanumeric(c)) {
      append_lower(out, c);
    } else {
      out += '_';
    }
  }
}

void append_simple(std::string& out, const SimpleType& t);

// Writes no braces, so each caller closes the list its own way: a record with "}", an open
// property type with ", *}".
void append_fields(std::string& out, const SimpleType::Fields& fields) {
  bool first = true;
  for (const auto& [name, type] : fields) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ' ';
    append_simple(out, type);
  }
}

// Parentheses keep the shape of the tree visible: (INT | FLOAT) | STRING and INT | (FLOAT |
// STRING) are different types and read differently.
void append_union_operand(std::string& out, const SimpleType& t) {
  if (t.is(SK::Union)) {
    out += '(';
    append_simple(out, t);
    out += ')';
  } else {
    append_simple(out, t);
  }
}

void append_simple(std::string& out, const SimpleType& t) {
  switch (t.kind()) {
    case SK::Z: out += "INT"; return;
    case SK::F: out += "FLOAT"; return;
    case SK::B: out += "BOOL"; return;
    case SK::S: out += "STRING"; return;
    case SK::Star: out += "ANY"; return;
    case SK::Null: out += "NULL"; return;
    case SK::Zero: out += kBottom; return;
    case SK::Union:
      append_union_operand(out, t.left());
      out += " | ";
      append_union_operand(out, t.right());
      return;
    case SK::Group:
      out += "group<";
      append_simple(out, t.inner());
      out += '>';
      return;
    case SK::List:
      out += "LIST<";
      append_simple(out, t.inner());
      out += '>';
      return;
    case SK::Record:
      out += '{';
      append_fields(out, t.fields());
      out += '}';
      return;
    case SK::Node: out += "NODE"; return;
    case SK::Edge: out += "EDGE"; return;
    case SK::Path: out += "PATH"; return;
    case SK::Date: out += "DATE"; return;
    case SK::LocalDatetime: out += "LOCAL DATETIME"; return;
  }
  util::unreachable("SimpleType kind in format_simple_type");
}

void append_label(std::string& out, const LabelType& t);

void append_label_operand(std::string& out, const LabelType& t) {
  // Nested & and | get parentheses whatever the outer operator is, so the text never leans on
  // precedence: A&(B|C), (A&B)&C, !(A|B). A negated operand stays bare, as in !A&B.
  if (t.is(LK::And) || t.is(LK::Or)) {
    out += '(';
    append_label(out, t);
    out += ')';
  } else {
    append_label(out, t);
  }
}

void append_label(std::string& out, const LabelType& t) {
  switch (t.kind()) {
    case LK::Label: out += t.name(); return;
    case LK::Star:
    // Both write nothing. The descriptor writers take an empty label text as the sign to leave out
    // the colon.
    case LK::Top: return;
    case LK::Empty: out += kEpsilon; return;
    case LK::And:
      append_label_operand(out, t.left());
      out += '&';
      append_label_operand(out, t.right());
      return;
    case LK::Or:
      append_label_operand(out, t.left());
      out += '|';
      append_label_operand(out, t.right());
      return;
    case LK::Neg:
      out += '!';
      append_label_operand(out, t.inner());
      return;
  }
  util::unreachable("LabelType kind in format_label");
}

void append_property_record(std::string& out, const PropertyType& p) {
  switch (p.kind()) {
    case PK::Open:
      // An open type without entries writes nothing, while a closed one without fields writes {}.
      // The two must stay apart, since the second allows no properties.
      if (p.fields().empty()) return;
      out += '{';
      append_fields(out, p.fields());
      out += ", *}";
      return;
    case PK::Closed:
      out += '{';
      append_fields(out, p.fields());
      out += '}';
      return;
    case PK::Zero: out += kBottom; return;
  }
  util::unreachable("PropertyType kind in format_property_record");
}

void append_node_descriptor(std::string& out, const DescriptorType& d) {
  // Both parts are built before anything is written, because the space belongs only between two
  // non-empty ones: (:Person {age INT}), (:Person), ({age INT}), and () when both are empty.
  const std::string label = format_label(d.label);
  std::string record;
  append_property_record(record, d.props);
  out += '(';
  if (!label.empty()) {
    out += ':';
    out += label;
    if (!record.empty()) out += ' ';
  }
  out += record;
  out += ')';
}

// Declared ahead because an edge prints its endpoints, and an endpoint that is no node is printed
// as a whole variable type.
void append_variable(std::string& out, const VariableType& t, const NodeTypeNames* names);

void append_endpoint(std::string& out, const VariableType& t, const NodeTypeNames* names) {
  if (t.is(VK::Node)) {
    // Without a table, or for a node type the table lacks, the endpoint falls back to its full
    // descriptor.
    if (names) {
      if (auto name = names->get(t.desc())) {
        out += '(';
        out += *name;
        out += ')';
        return;
      }
    }
    append_node_descriptor(out, t.desc());
    return;
  }
  out += '(';
  // Names are not passed on, so a union endpoint spells out its members: for labels A and B it
  // reads (((:A)) | ((:B))).
  append_variable(out, t, nullptr);
  out += ')';
}

void append_variable(std::string& out, const VariableType& t, const NodeTypeNames* names) {
  switch (t.kind()) {
    // The table is ignored for a node on its own; it serves the endpoints of an edge.
    // format_schema writes the name in front of a node line itself.
    case VK::Node: append_node_descriptor(out, t.desc()); return;
    case VK::EdgeDirectional:
      append_endpoint(out, t.left(), names);
      out += "-[";
      out += format_edge_descriptor(t.desc());
      out += "]->";
      append_endpoint(out, t.right(), names);
      return;
    case VK::EdgeNonDirectional:
      append_endpoint(out, t.left(), names);
      out += "~[";
      out += format_edge_descriptor(t.desc());
      out += "]~";
      append_endpoint(out, t.right(), names);
      return;
    case VK::Union:
      out += '(';
      append_variable(out, t.left(), nullptr);
      out += ") | (";
      append_variable(out, t.right(), nullptr);
      out += ')';
      return;
    case VK::Group:
      out += "group<";
      append_variable(out, t.element(), nullptr);
      out += '>';
      return;
    case VK::Null: out += "Null"; return;
    case VK::Path: out += "PATH"; return;
    case VK::Scalar: append_simple(out, t.scalar_type()); return;
    case VK::Zero: out += kBottom; return;
  }
  util::unreachable("VariableType kind in format_variable_with");
}

}  // namespace

NodeTypeNames NodeTypeNames::of(const Schema& schema) {
  NodeTypeNames result;
  util::FlatHashMap<std::string, std::uint64_t> used;  // base name -> times given out
  std::uint64_t position = 0;
  for (const VariableType& t : schema.nodes()) {
    // Counted before the skips below, so the number in a name such as t3 is the place in
    // schema.nodes(), whether or not earlier entries received names.
    ++position;
    if (!t.is(VK::Node)) continue;
    std::string text = format_node_descriptor(t.desc());
    // A repeated text keeps its first name. Leaving before the counter is touched means the repeat
    // uses up no suffix.
    if (result.names_.contains(text)) continue;
    // Appended rather than "t" + to_string(...): g++ 12 sees an impossible length in the
    // inlined operator+ and warns of a memcpy past the largest object (-Wstringop-overflow).
    std::optional<std::string> named = name_from_labels(t.desc().label);
    std::string base = named ? std::move(*named) : std::string("t");
    if (!named) base += std::to_string(position);
    // The first use of a base stays bare and later ones carry their count: person, person_2,
    // person_3.
    const std::uint64_t count = ++used[base];
    if (count > 1) {
      base += '_';
      base += std::to_string(count);
    }
    result.names_.emplace(std::move(text), std::move(base));
  }
  return result;
}

std::optional<std::string> NodeTypeNames::get(const DescriptorType& descriptor) const {
  // Descriptors are equal here when their texts are. Labels of kind Star and Top both print as
  // nothing, so with the same properties they share a name.
  auto it = names_.find(format_node_descriptor(descriptor));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::string format_schema(const Schema& schema) {
  const TypeList& nodes = schema.nodes();
  const TypeList& edges = schema.edges();
  if (nodes.empty() && edges.empty()) return "(empty schema)\n";

  std::optional<NodeTypeNames> names;
  // Names exist for the edge lines, so a schema without edges prints its node types bare.
  if (!edges.empty()) {
    names = NodeTypeNames::of(schema);
    if (names->empty()) names.reset();
  }
  // Null switches naming off in everything called below. The pointer refers to the local optional
  // and must not leave this function.
  const NodeTypeNames* named = names ? &*names : nullptr;

  std::string out;
  if (!nodes.empty()) {
    out += "Node types:\n";
    for (const VariableType& t : nodes) {
      out += "    ";
      if (named && t.is(VK::Node)) {
        if (auto name = named->get(t.desc())) {
          // Gives a line such as person = (:Person {age INT}).
          out += *name;
          out += " = ";
        }
      }
      append_variable(out, t, nullptr);
      out += '\n';
    }
  }
  if (!edges.empty()) {
    // The blank line separates two sections, so it is left out when no node types were printed.
    if (!nodes.empty()) out += '\n';
    out += "Edge types:\n";
    for (const VariableType& t : edges) {
      out += "    ";
      // With that name in the table, an edge line reads (person)-[:KNOWS]->(person).
      append_variable(out, t, named);
      out += '\n';
    }
  }
  return out;
}

std::optional<std::string> name_from_labels(const LabelType& label) {
  const auto labels = LabelType::required_labels(label);
  // No name at all is different from an empty one: it tells NodeTypeNames::of to build one from
  // "t" and the position.
  if (labels.empty()) return std::nullopt;
  std::string name;
  for (std::string_view l : labels) {
    // Labels Person and Admin, in that order, give person_admin.
    if (!name.empty()) name += '_';
    append_name_part(name, l);
  }
  return name;
}

std::string format_variable_with(const VariableType& type, const NodeTypeNames* names) {
  std::string out;
  append_variable(out, type, names);
  return out;
}

std::string format_endpoint_with(const VariableType& type, const NodeTypeNames* names) {
  std::string out;
  append_endpoint(out, type, names);
  return out;
}

std::string format_node_descriptor(const DescriptorType& descriptor) {
  std::string out;
  append_node_descriptor(out, descriptor);
  return out;
}

// Laid out like the node form but without brackets, which the edge cases of append_variable add:
// :KNOWS {since INT}. With no label text and no property text the result is empty, and the edge
// reads -[]->.
std::string format_edge_descriptor(const DescriptorType& descriptor) {
  std::string out;
  const std::string label = format_label(descriptor.label);
  std::string record;
  append_property_record(record, descriptor.props);
  if (!label.empty()) {
    out += ':';
    out += label;
    if (!record.empty()) out += ' ';
  }
  out += record;
  return out;
}

std::string format_property_record(const DescriptorType& descriptor) {
  std::string out;
  append_property_record(out, descriptor.props);
  return out;
}

std::string format_field_map(const SimpleType::Fields& fields) {
  std::string out;
  append_fields(out, fields);
  return out;
}

std::string format_label(const LabelType& label) {
  std::string out;
  append_label(out, label);
  return out;
}

std::string format_simple_type(const SimpleType& type) {
  std::string out;
  append_simple(out, type);
  return out;
}

}  // namespace torvel::typing
