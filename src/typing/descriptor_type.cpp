/*
 * Handles a descriptor as a pair: subtyping, text and JSON each treat the label first and the
 * properties second, by calling the same operation on the two parts. Text has one special case,
 * where is_any() replaces both parts with a single star.
 */
#include "typing/descriptor_type.h"

#include <array>

#include "util/json.h"

namespace torvel::typing {

namespace {
// The positions here are the indexes that from_json passes to require(): 0 for label, 1 for props.
constexpr std::array<std::string_view, 2> kFields{"label", "props"};
}  // namespace

bool DescriptorType::is_any() const {
  // An open property type with even one entry is not the any-element descriptor, so both tests on
  // props are needed.
  return label.is(LabelType::Kind::Star) && props.is(PropertyType::Kind::Open) &&
         props.fields().empty();
}

bool DescriptorType::is_subtype(const DescriptorType& a, const DescriptorType& b) {
  return LabelType::is_subtype(a.label, b.label) && PropertyType::is_subtype(a.props, b.props);
}

void append_text(std::string& out, const DescriptorType& d) {
  if (d.is_any()) {
    out += "*";
    return;
  }
  append_text(out, d.label);
  out += ' ';
  append_text(out, d.props);
}

std::string to_string(const DescriptorType& d) {
  std::string s;
  append_text(s, d);
  return s;
}

void write_json(util::JsonWriter& w, const DescriptorType& d) {
  w.begin_object();
  w.key("label");
  write_json(w, d.label);
  w.key("props");
  write_json(w, d.props);
  w.end_object();
}

std::string to_json(const DescriptorType& d) {
  util::JsonWriter w;
  write_json(w, d);
  return w.take();
}

std::expected<DescriptorType, std::string> DescriptorType::from_json(const util::Json& j) {
  auto st = util::JsonStruct::read(j, "DescriptorType", kFields);
  if (!st) return std::unexpected(std::move(st.error()));
  // Both members are fetched before either is parsed, so a missing props is reported ahead of a
  // malformed label. The first failure ends the read.
  auto lj = st->require(0);
  if (!lj) return std::unexpected(std::move(lj.error()));
  auto pj = st->require(1);
  if (!pj) return std::unexpected(std::move(pj.error()));
  auto label = LabelType::from_json(**lj);
  if (!label) return std::unexpected(std::move(label.error()));
  auto props = PropertyType::from_json(**pj);
  if (!props) return std::unexpected(std::move(props.error()));
  return DescriptorType{std::move(*label), std::move(*props)};
}

}  // namespace torvel::typing
