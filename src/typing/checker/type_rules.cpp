/*
 * Turns constants and variable types into value types and answers questions about the members of a
 * value type. The predicates all rest on find_member: some_member searches for a member that
 * passes, every_member for one that fails, and the named predicates test a member's kind against a
 * bit mask. Converting a union variable type and writing its short text follow one scheme, a loop
 * down the left operands with recursion on the right ones.
 */
#include "typing/checker/type_rules.h"

#include <cstdint>
#include <vector>

#include "typing/label_type.h"
#include "typing/property_type.h"
#include "util/error.h"

namespace torvel::typing::checker {

using SK = SimpleType::Kind;
using VK = VariableType::Kind;

namespace {

// The first member, in left-to-right order, for which pred(member) == wanted; null if none.
const SimpleType* find_member(const SimpleType& t, bool wanted,
                              absl::FunctionRef<bool(const SimpleType&)> pred) {
  // The stack holds pointers into t's own tree, and the result is one of them, so it must not
  // outlive t.
  std::vector<const SimpleType*> stack{&t};
  while (!stack.empty()) {
    const SimpleType* cur = stack.back();
    stack.pop_back();
    if (cur->is(SK::Union)) {
      // Right is pushed first so that left is popped first: (a | b) | c is visited as a, b, c.
      stack.push_back(&cur->right());
      stack.push_back(&cur->left());
    } else if (pred(*cur) == wanted) {
      return cur;
    }
  }
  return nullptr;
}

bool in_mask(SK k, std::uint16_t mask) { return (mask >> static_cast<unsigned>(k)) & 1u; }

// The enumerator's value is the bit position. A mask has 16 bits, so a kind numbered 16 or higher
// would be cut off to 0 here and match nothing.
constexpr std::uint16_t bit(SK k) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(k));
}

constexpr std::uint16_t kAdmitsNull = bit(SK::Star) | bit(SK::Null);
constexpr std::uint16_t kNumeric = bit(SK::Z) | bit(SK::F) | bit(SK::Star) | bit(SK::Zero);
constexpr std::uint16_t kOrderable = bit(SK::Z) | bit(SK::F) | bit(SK::B) | bit(SK::S) |
                                     bit(SK::Star) | bit(SK::Null) | bit(SK::Date) |
                                     bit(SK::LocalDatetime);
// Ties the masks to the numbering of SimpleType::Kind: 0x53 is bits 0, 1, 4 and 6, and 0xC03F is
// bits 0 to 5, 14 and 15. Renumbering that moves one of these bits stops the build.
static_assert(kNumeric == 0x53 && kOrderable == 0xC03F);

// Takes anything but a union, which would leave the switch and end in unreachable; the caller
// peels unions off first.
SimpleType leaf_to_simple_type(const VariableType& t) {
  switch (t.kind()) {
    case VK::Node: return SimpleType::node();
    case VK::EdgeDirectional:
    case VK::EdgeNonDirectional: return SimpleType::edge();
    case VK::Group:
    case VK::Null: return SimpleType::star();
    case VK::Path: return SimpleType::path();
    case VK::Scalar: return t.scalar_type();
    case VK::Zero: return SimpleType::zero();
    case VK::Union: break;
  }
  util::unreachable("variable type kind out of range");
}

}  // namespace

SimpleType simple_type_of_value(const model::Value& v) {
  using VaK = model::ValueKind;
  switch (v.kind()) {
    case VaK::Int: return SimpleType::z();
    case VaK::Float: return SimpleType::f();
    case VaK::Str: return SimpleType::s();
    case VaK::Bool: return SimpleType::b();
    case VaK::List: return SimpleType::list(SimpleType::star());
    case VaK::Record: return SimpleType::star();
    case VaK::Node: return SimpleType::node();
    case VaK::Edge: return SimpleType::edge();
    case VaK::Path: return SimpleType::path();
    case VaK::Date: return SimpleType::date();
    case VaK::LocalDatetime: return SimpleType::local_datetime();
    case VaK::Null: return SimpleType::null();
  }
  util::unreachable("value kind out of range");
}

SimpleType const_order_type(const model::Value& v) {
  // The recursion follows record fields only. {a: {b: 1}} becomes a record whose field a is a
  // record with b as int, while a record inside a list stays hidden behind [*].
  if (v.kind() != model::ValueKind::Record) return simple_type_of_value(v);
  SimpleType::Fields fields;
  for (const auto& [name, x] : v.as_record()) fields.emplace(name, const_order_type(x));
  return SimpleType::record(std::move(fields));
}

SimpleType variable_type_to_simple_type(const VariableType& t) {
  if (!t.is(VK::Union)) return leaf_to_simple_type(t);
  // union(conv(l), conv(r)) at every level; the left spine (where joins grow) is walked
  // without recursion, right operands recursively.
  std::vector<const VariableType*> spine;
  const VariableType* cur = &t;
  while (cur->is(VK::Union)) {
    spine.push_back(cur);
    cur = &cur->left();
  }
  SimpleType acc = leaf_to_simple_type(*cur);
  // The spine was filled from the root down, so reading it backwards rebuilds the union from the
  // inside out: for (A | B) | C, acc starts as A, then takes in B, then C.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    acc = SimpleType::union_(std::move(acc), variable_type_to_simple_type((*it)->right()));
  }
  return acc;
}

bool some_member(const SimpleType& t, absl::FunctionRef<bool(const SimpleType&)> pred) {
  return find_member(t, true, pred) != nullptr;
}

bool every_member(const SimpleType& t, absl::FunctionRef<bool(const SimpleType&)> pred) {
  return find_member(t, false, pred) == nullptr;
}

bool type_admits_null(const SimpleType& t) {
  return some_member(t, [](const SimpleType& m) { return in_mask(m.kind(), kAdmitsNull); });
}

bool has_numeric_branch(const SimpleType& t) {
  // One fitting member is enough, so a union of int and str passes.
  return some_member(t, [](const SimpleType& m) { return in_mask(m.kind(), kNumeric); });
}

bool is_orderable_per_iso_22_14(const SimpleType& t) {
  // One unfitting member is enough to refuse, so a union of int and node gives false. ⊥ gives
  // false too, unlike in has_numeric_branch.
  return every_member(t, [](const SimpleType& m) { return in_mask(m.kind(), kOrderable); });
}

std::string short_var_type(const VariableType& t) {
  // Edge endpoints and all properties are left out, so different types can give the same text.
  // warn_for_collapsed_bindings relies on comparing the two texts and falls back to the full form
  // when they are equal.
  switch (t.kind()) {
    case VK::Node: return "(:" + to_string(t.desc().label) + ")";
    case VK::EdgeDirectional: return "-[:" + to_string(t.desc().label) + "]->";
    case VK::EdgeNonDirectional: return "~[:" + to_string(t.desc().label) + "]~";
    case VK::Union: {
      // Left spine iteratively, as above.
      std::vector<const VariableType*> spine;
      const VariableType* cur = &t;
      while (cur->is(VK::Union)) {
        spine.push_back(cur);
        cur = &cur->left();
      }
      std::string out = short_var_type(*cur);
      // Operands get no parentheses, so unions nested on either side flatten into one chain such
      // as "a or b or c".
      for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        out += " or ";
        out += short_var_type((*it)->right());
      }
      return out;
    }
    case VK::Group: return "group<" + short_var_type(t.element()) + ">";
    case VK::Null: return "Null";
    case VK::Path: return "path";
    case VK::Scalar: return to_string(t.scalar_type());
    case VK::Zero: return "⊥";
  }
  util::unreachable("variable type kind out of range");
}

std::string describe_property_alternatives(std::span<const DescriptorType> candidates) {
  // No candidates give an empty string, and equal property types are written as often as they
  // occur.
  std::string out;
  bool first = true;
  for (const auto& c : candidates) {
    if (!first) out += " or ";
    first = false;
    append_text(out, c.props);
  }
  return out;
}

}  // namespace torvel::typing::checker
