// LabelType: a label expression used as a type (which labels a node or edge carries).
//
// An owned tree with structural, order-sensitive equality; label names compare bytewise. The
// graph holds an element's labels as names (model::LabelSet); checked against a graph type they
// are described as a LabelType: Star for no label, Label for one, a right-nested And of the
// sorted names for several (from_list). The described labels are the left operand of is_subtype
// and the expression they must fit the right one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::util {
class Json;
class JsonWriter;
}  // namespace torvel::util

namespace torvel::typing {

class LabelType {
 public:
  // The order is the variant number (and the JSON variant index): never reorder.
  enum class Kind : std::uint8_t { Label, Star, Top, Empty, And, Or, Neg };

  // Star.
  LabelType() = default;
  // Copying, comparing and destroying walk a right-nested chain of And or Or without
  // recursing per level: the type of an element with very many labels is that deep.
  LabelType(const LabelType& o);
  LabelType(LabelType&&) noexcept = default;
  LabelType& operator=(const LabelType& o);
  LabelType& operator=(LabelType&&) noexcept = default;
  ~LabelType();

  static LabelType label(std::string name);
  static LabelType star() { return LabelType(Kind::Star); }
  static LabelType top() { return LabelType(Kind::Top); }
  static LabelType empty() { return LabelType(Kind::Empty); }
  static LabelType and_of(LabelType left, LabelType right);
  static LabelType or_of(LabelType left, LabelType right);
  static LabelType neg(LabelType inner);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // REQUIRES: kind() is Label (FatalError otherwise).
  const std::string& name() const;
  // REQUIRES: kind() is And or Or.
  const LabelType& left() const;
  const LabelType& right() const;
  // REQUIRES: kind() is Neg.
  const LabelType& inner() const;

  // a fits b; Star on the left fits everything, an And or Or on the left fits when either
  // operand does, a Neg on the right is the negation of the test against its operand.
  static bool is_subtype(const LabelType& a, const LabelType& b);
  // The conjunction: Top is neutral; otherwise the conjuncts of a then b, duplicates removed
  // (first occurrence kept), as a right-nested And (or the single conjunct).
  static LabelType meet(const LabelType& a, const LabelType& b);
  // One name: Label; several: And(Label(x1), from_list(rest)). An empty list is a broken
  // invariant: FatalError "label list must be non-empty" (callers give such elements Star).
  static LabelType from_list(std::span<const std::string> names);
  static LabelType from_list(std::span<const std::string_view> names);
  // Appends t's conjuncts (a tree of And flattened left to right) to out; the pointers refer
  // into t.
  static void push_conjuncts(const LabelType& t, std::vector<const LabelType*>& out);
  // Labels every element of t must carry: Label gives itself, And concatenates, all else
  // nothing. Duplicates stay. The views refer into t.
  static std::vector<std::string_view> required_labels(const LabelType& t);
  // Labels of a disjunction made only of plain labels, in order with duplicates; nullopt for
  // anything else. The views refer into t.
  static std::optional<std::vector<std::string_view>> or_candidate_labels(const LabelType& t);

  // JSON form: "Star", {"Label":"A"}, {"And":[l,r]}, {"Neg":x}.
  static std::expected<LabelType, std::string> from_json(const util::Json& j);

  friend bool operator==(const LabelType& a, const LabelType& b);

 private:
  explicit LabelType(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Star;
  std::string name_;             // Label only
  std::vector<LabelType> kids_;  // And, Or: left, right; Neg: the inner type
};

// Text form: the name, "*", "⊤", "ε", "(l & r)", "(l | r)", "!(x)".
void append_text(std::string& out, const LabelType& t);
std::string to_string(const LabelType& t);

void write_json(util::JsonWriter& w, const LabelType& t);
std::string to_json(const LabelType& t);

}  // namespace torvel::typing
