// SimpleType: the static type of a plain value (a property, an expression, a stored value).
//
// An owned tree: copying copies it, equality is structural and order-sensitive, and nothing is
// ever normalised (unions are not flattened, reordered or deduplicated). All lattice operations
// are pure and never fail; an impossible combination gives Zero.
//
// The subtype test is a compatibility test, not a strict order: Star fits and is fitted by
// every type, and a union on the left fits as soon as one member fits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::util {
class Json;
class JsonWriter;
}  // namespace torvel::util

namespace torvel::typing {

class SimpleType {
 public:
  // The order is the variant number (and the JSON variant index): never reorder.
  enum class Kind : std::uint8_t {
    Z, F, B, S, Star, Null, Zero, Union, Group, List, Record, Node, Edge, Path, Date, LocalDatetime,
  };
  // Record fields in bytewise ascending order of their names.
  using Fields = std::map<std::string, SimpleType, std::less<>>;

  // Star.
  SimpleType() = default;
  // A variant without payload. REQUIRES: k is not Union, Group, List or Record (FatalError).
  explicit SimpleType(Kind k);
  // Copying, comparing and destroying walk a chain of unions without recursing per level, so
  // a union as long as a schema (folded by get_attribute) is safe to handle.
  SimpleType(const SimpleType& o);
  SimpleType(SimpleType&&) noexcept = default;
  SimpleType& operator=(const SimpleType& o);
  SimpleType& operator=(SimpleType&&) noexcept = default;
  ~SimpleType();

  static SimpleType z() { return SimpleType(Kind::Z); }
  static SimpleType f() { return SimpleType(Kind::F); }
  static SimpleType b() { return SimpleType(Kind::B); }
  static SimpleType s() { return SimpleType(Kind::S); }
  static SimpleType star() { return SimpleType(Kind::Star); }
  static SimpleType null() { return SimpleType(Kind::Null); }
  static SimpleType zero() { return SimpleType(Kind::Zero); }
  static SimpleType node() { return SimpleType(Kind::Node); }
  static SimpleType edge() { return SimpleType(Kind::Edge); }
  static SimpleType path() { return SimpleType(Kind::Path); }
  static SimpleType date() { return SimpleType(Kind::Date); }
  static SimpleType local_datetime() { return SimpleType(Kind::LocalDatetime); }
  // The Union variant itself, exactly as given (see union_ for the lattice operation).
  static SimpleType union_of(SimpleType left, SimpleType right);
  static SimpleType group(SimpleType inner);
  static SimpleType list(SimpleType inner);
  static SimpleType record(Fields fields);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // REQUIRES: kind() is Union (FatalError otherwise).
  const SimpleType& left() const;
  const SimpleType& right() const;
  // REQUIRES: kind() is Group or List.
  const SimpleType& inner() const;
  // REQUIRES: kind() is Record.
  const Fields& fields() const;

  // a fits b. Rules in order: Star on either side; a union on the left (one member suffices);
  // Zero on the left; a union on the right; Group/List/Record pointwise; else equality.
  static bool is_subtype(const SimpleType& a, const SimpleType& b);
  // What both admit; a left union is distributed first. Never fails: Zero when nothing fits.
  static SimpleType meet(const SimpleType& a, const SimpleType& b);
  // What either admits: b when a is Zero; a when b is Zero or a equals b; else Union(a, b).
  // Operands are taken by value: pass rvalues when folding, so that the growing side moves.
  // (Named union_ because `union` is a C++ keyword.)
  static SimpleType union_(SimpleType a, SimpleType b);
  // Null occurs somewhere in t (Star counts; Zero does not).
  static bool has_null(const SimpleType& t);
  // t admits no value (Zero; a union of empties; a list, group or record over an empty type).
  static bool is_empty(const SimpleType& t);

  // JSON form: the externally tagged variant ("Z", {"Union":[l,r]}, {"Record":{...}}).
  static std::expected<SimpleType, std::string> from_json(const util::Json& j);

  friend bool operator==(const SimpleType& a, const SimpleType& b);

 private:
  Kind kind_ = Kind::Star;
  std::vector<SimpleType> kids_;  // Union: left, right; Group, List: the inner type
  Fields fields_;                 // Record only
};

// Lower-case text form used in messages: "int | str", "group<[int]>", "{a int, b str}", "⊥".
void append_text(std::string& out, const SimpleType& t);
std::string to_string(const SimpleType& t);

void write_json(util::JsonWriter& w, const SimpleType& t);
std::string to_json(const SimpleType& t);

}  // namespace torvel::typing
