/*
 * Implements record types over property maps: an Open map constrains the names it lists and leaves
 * others unconstrained, a Closed map lists exactly the names present, and Zero stands for no
 * record. Subtyping and meet first settle Zero, then branch on which sides are Open, and hand each
 * shared name to SimpleType. A meet gives Zero only for a Zero operand or clashing names; clashing
 * field types stay inside the resulting map, where is_empty finds them. The JSON reader and writer
 * share one variant table.
 */
#include "typing/property_type.h"

#include <array>

#include "util/error.h"
#include "util/json.h"

namespace torvel::typing {

namespace {

using Kind = PropertyType::Kind;
using Fields = PropertyType::Fields;

// Indexed by Kind when writing and cast back to Kind when reading, so the order must match the
// enum. The flag marks the variants that carry a payload.
constexpr std::array<util::JsonVariantSpec, 3> kVariants{{
    {"Open", true},
    {"Closed", true},
    {"Zero", false},
}};

// Every name of `walked` is present in `other` and fits, the walked side's type first when
// walked_first, else second.
bool all_present_and_fit(const Fields& walked, const Fields& other, bool walked_first) {
  for (const auto& [name, ty] : walked) {
    auto it = other.find(name);
    if (it == other.end()) return false;
    if (walked_first ? !SimpleType::is_subtype(ty, it->second)
                     : !SimpleType::is_subtype(it->second, ty))
      return false;
  }
  return true;
}

bool all_names_in(const Fields& names, const Fields& in) {
  for (const auto& entry : names)
    if (!in.contains(entry.first)) return false;
  return true;
}

// Walks both maps in step, so it relies on them iterating in the same key order; the size check
// keeps ib from running past the end of b.
bool same_names(const Fields& a, const Fields& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first) return false;
  return true;
}

// The Closed result of an open and a closed map: the closed map's names, each met with the open
// side's type first where the open map lists it.
Fields meet_open_closed(const Fields& open, const Fields& closed) {
  Fields out;
  for (const auto& [name, ty] : closed) {
    auto it = open.find(name);
    // The closed map is walked in key order, so each new entry belongs at the end and the hint
    // avoids a search.
    out.emplace_hint(out.end(), name, it == open.end() ? ty : SimpleType::meet(it->second, ty));
  }
  return out;
}

}  // namespace

PropertyType PropertyType::open(Fields fields) { return PropertyType(Kind::Open, std::move(fields)); }

PropertyType PropertyType::closed(Fields fields) {
  return PropertyType(Kind::Closed, std::move(fields));
}

PropertyType PropertyType::zero() { return PropertyType(Kind::Zero, {}); }

SimpleType PropertyType::get(const PropertyType& p, std::string_view name) {
  switch (p.kind_) {
    case Kind::Open:
    case Kind::Closed: {
      auto it = p.fields_.find(name);
      if (it != p.fields_.end()) return it->second;
      // An unlisted name can hold anything in an Open record but is known to be absent from a
      // Closed one, hence null.
      return p.kind_ == Kind::Open ? SimpleType::star() : SimpleType::null();
    }
    case Kind::Zero:
      return SimpleType::zero();
  }
  util::unreachable("PropertyType kind");
}

bool PropertyType::is_subtype(const PropertyType& a, const PropertyType& b) {
  if (a.kind_ == Kind::Zero) return true;
  if (b.kind_ == Kind::Zero) return false;
  const Fields& A = a.fields_;
  const Fields& B = b.fields_;
  if (a.kind_ == Kind::Open && b.kind_ == Kind::Open) {
    // Only names listed on both sides can conflict: {a:T,*} fits {b:U,*} whatever T and U are,
    // because a leaves b unconstrained.
    for (const auto& [name, ty] : A) {
      auto it = B.find(name);
      if (it != B.end() && !SimpleType::is_subtype(ty, it->second)) return false;
    }
    return true;
  }
  // Names found only in B pass, since an Open a may still have them; a name found only in A fails.
  if (a.kind_ == Kind::Open) return all_present_and_fit(A, B, true);              // Closed b
  // Walks B because each name it lists must exist in A; the flag keeps A's type on the subtype
  // side.
  if (b.kind_ == Kind::Open) return all_present_and_fit(B, A, false);             // Closed a
  // Equal sizes plus every name of A found in B means the name sets are identical.
  return A.size() == B.size() && all_present_and_fit(A, B, true);                 // both Closed
}

PropertyType PropertyType::meet(const PropertyType& a, const PropertyType& b) {
  if (a.kind_ == Kind::Zero || b.kind_ == Kind::Zero) return zero();
  const Fields& A = a.fields_;
  const Fields& B = b.fields_;
  if (a.kind_ == Kind::Open && b.kind_ == Kind::Open) {
    Fields out = A;
    for (const auto& [name, ty] : B) {
      auto it = out.find(name);
      if (it == out.end())
        out.emplace(name, ty);
      else
        it->second = SimpleType::meet(it->second, ty);
    }
    return open(std::move(out));
  }
  if (a.kind_ == Kind::Open) {
    // A Closed record cannot gain a property, so an open-side name it lacks leaves nothing in
    // common.
    if (!all_names_in(A, B)) return zero();
    return closed(meet_open_closed(A, B));
  }
  if (b.kind_ == Kind::Open) {
    if (!all_names_in(B, A)) return zero();
    return closed(meet_open_closed(B, A));
  }
  if (!same_names(A, B)) return zero();
  Fields out;
  for (auto ia = A.begin(), ib = B.begin(); ia != A.end(); ++ia, ++ib)
    out.emplace_hint(out.end(), ia->first, SimpleType::meet(ia->second, ib->second));
  return closed(std::move(out));
}

bool PropertyType::is_empty(const PropertyType& p) {
  if (p.kind_ == Kind::Zero) return true;
  // One field without possible values rules out the whole record; a map with no fields is not
  // empty.
  for (const auto& entry : p.fields_)
    if (SimpleType::is_empty(entry.second)) return true;
  return false;
}

void append_text(std::string& out, const PropertyType& p) {
  if (p.is(Kind::Zero)) {
    out += "⊥";
    return;
  }
  out += "{";
  bool first = true;
  for (const auto& [name, ty] : p.fields()) {
    if (!first) out += ",";
    first = false;
    out += name;
    out += ":";
    append_text(out, ty);
  }
  // Open {a:T} prints as {a:T,*} and Open without fields as {*}, which keeps it distinct from the
  // Closed {}.
  if (p.is(Kind::Open)) out += p.fields().empty() ? "*" : ",*";
  out += "}";
}

std::string to_string(const PropertyType& p) {
  std::string s;
  append_text(s, p);
  return s;
}

void write_json(util::JsonWriter& w, const PropertyType& p) {
  const auto name = kVariants[static_cast<std::size_t>(p.kind())].name;
  if (p.is(Kind::Zero)) {
    w.string(name);
    return;
  }
  w.begin_object();
  w.key(name);
  w.begin_object();
  for (const auto& [field, ty] : p.fields()) {
    w.key(field);
    write_json(w, ty);
  }
  w.end_object();
  w.end_object();
}

std::string to_json(const PropertyType& p) {
  util::JsonWriter w;
  write_json(w, p);
  return w.take();
}

std::expected<PropertyType, std::string> PropertyType::from_json(const util::Json& j) {
  auto v = util::read_variant(j, "PropertyType", kVariants);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto kind = static_cast<Kind>(v->index);
  // Must come before the payload is dereferenced, as Zero is a bare name without one.
  if (kind == Kind::Zero) return zero();
  auto obj = util::read_object(*v->payload, "a map of property types");
  if (!obj) return std::unexpected(std::move(obj.error()));
  Fields fields;
  // A repeated name takes the last value.
  for (const auto& m : **obj) {
    auto ty = SimpleType::from_json(m.value);
    if (!ty) return std::unexpected(std::move(ty.error()));
    fields.insert_or_assign(m.name, std::move(*ty));
  }
  return PropertyType(kind, std::move(fields));
}

}  // namespace torvel::typing
