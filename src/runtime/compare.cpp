/*
 * Compares two runtime values in two ways: cmp_values answers an operator with a plain bool, while
 * eq_verdict gives an equality verdict that can also be undetermined or incomparable. Scalars in
 * cmp_values are reduced to an ordering that apply_order turns into the bool. Lists and records go
 * through eq_verdict, which recurses into their elements, and the verdict is then folded back to a
 * bool.
 */
#include "runtime/compare.h"

#include <cmath>
#include <compare>

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::BinOp;

namespace {

bool apply_order(std::partial_ordering o, BinOp op) {
  // An unordered pair (a NaN operand) answers like IEEE: only != holds.
  if (o == std::partial_ordering::unordered) return op == BinOp::Ne;
  switch (op) {
    case BinOp::Lt: return o < 0;
    case BinOp::Gt: return o > 0;
    case BinOp::Le: return o <= 0;
    case BinOp::Ge: return o >= 0;
    case BinOp::Eq: return o == 0;
    case BinOp::Ne: return o != 0;
    default: return false;
  }
}

bool is_number(ValueKind k) { return k == ValueKind::Int || k == ValueKind::Float; }

// Precondition: v is Int or Float, since any kind other than Int is read as a float.
double as_double(const Value& v) {
  return v.kind() == ValueKind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// A definite mismatch outranks an unknown, so the loop keeps going after an undetermined pair:
// [null, 1] against [5, 2] is False, but [null, 1] against [5, 1] is Undetermined. An incomparable
// pair also makes the whole sequence False.
Verdict sequence_verdict(const model::ValueList& a, const model::ValueList& b) {
  if (a.size() != b.size()) return Verdict::False;
  bool undetermined = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Verdict v = eq_verdict(a[i], b[i]);
    if (v == Verdict::False || v == Verdict::Incomparable) return Verdict::False;
    if (v == Verdict::Undetermined) undetermined = true;
  }
  return undetermined ? Verdict::Undetermined : Verdict::True;
}

const model::ValueList& sequence_of(const Value& v) {
  return v.kind() == ValueKind::List ? v.as_list() : v.get_if<model::PathVals>()->items;
}

}  // namespace

bool cmp_values(const Value& left, BinOp op, const Value& right) {
  const ValueKind lk = left.kind();
  const ValueKind rk = right.kind();
  // Null fails every operator, Ne included.
  if (lk == ValueKind::Null || rk == ValueKind::Null) return false;
  // Int pairs are handled before the mixed numeric case so they never pass through double, which
  // would merge neighbours such as 9007199254740992 and 9007199254740993.
  if (lk == ValueKind::Int && rk == ValueKind::Int) return apply_order(left.as_int() <=> right.as_int(), op);
  if (is_number(lk) && is_number(rk)) return apply_order(as_double(left) <=> as_double(right), op);
  if (lk == ValueKind::Str && rk == ValueKind::Str) {
    // std::string compares its bytes as unsigned char: bytewise UTF-8 order.
    const int c = left.as_str().compare(right.as_str());
    return apply_order(c <=> 0, op);
  }
  if (lk == ValueKind::Bool && rk == ValueKind::Bool) return apply_order(left.as_bool() <=> right.as_bool(), op);
  if (lk == ValueKind::Date && rk == ValueKind::Date) {
    return apply_order(left.get_if<model::Date>()->days <=> right.get_if<model::Date>()->days, op);
  }
  if (lk == ValueKind::LocalDatetime && rk == ValueKind::LocalDatetime) {
    return apply_order(left.get_if<model::LocalDatetime>()->ms <=> right.get_if<model::LocalDatetime>()->ms, op);
  }
  if ((lk == ValueKind::List && rk == ValueKind::List) || (lk == ValueKind::Record && rk == ValueKind::Record)) {
    const Verdict v = eq_verdict(left, right);
    if (op == BinOp::Eq) return v == Verdict::True;
    // Ne is not the negation of Eq here: [1, null] against [1, 2] is Undetermined, so both
    // operators return false.
    if (op == BinOp::Ne) return v == Verdict::False || v == Verdict::Incomparable;
    return false;
  }
  const bool l_elem = lk == ValueKind::Node || lk == ValueKind::Edge;
  const bool r_elem = rk == ValueKind::Node || rk == ValueKind::Edge;
  if (l_elem && r_elem) {
    if (op == BinOp::Eq) return left == right;
    if (op == BinOp::Ne) return !(left == right);
    return false;
  }
  return false;
}

Verdict eq_verdict(const Value& left, const Value& right) {
  const ValueKind lk = left.kind();
  const ValueKind rk = right.kind();
  if (lk == ValueKind::Null || rk == ValueKind::Null) return Verdict::Undetermined;
  // Must precede the kind check below, or Int 1 against Float 1.0 would come out Incomparable
  // instead of True.
  if ((lk == ValueKind::Int && rk == ValueKind::Float) || (lk == ValueKind::Float && rk == ValueKind::Int)) {
    return as_double(left) == as_double(right) ? Verdict::True : Verdict::False;
  }
  if ((lk == ValueKind::Node && rk == ValueKind::Edge) || (lk == ValueKind::Edge && rk == ValueKind::Node)) {
    return Verdict::False;
  }
  if (lk != rk) return Verdict::Incomparable;
  switch (lk) {
    case ValueKind::List:
    case ValueKind::Path:
      return sequence_verdict(sequence_of(left), sequence_of(right));
    case ValueKind::Record: {
      const model::ValueRecord& a = left.as_record();
      const model::ValueRecord& b = right.as_record();
      if (a.size() != b.size()) return Verdict::False;
      // Keys are matched by position, and all of them before any value. Otherwise {a: null}
      // against {b: 1} would end as Undetermined rather than False.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return Verdict::False;
      }
      return eq_fold(a, b);
    }
    default:
      return left == right ? Verdict::True : Verdict::False;
  }
}

// Compares values pairwise by position without looking at keys, and stops at the shorter record,
// so callers must establish equal sizes and keys first. Two empty records give True.
Verdict eq_fold(const model::ValueRecord& left, const model::ValueRecord& right) {
  bool undetermined = false;
  for (auto ia = left.begin(), ib = right.begin(); ia != left.end() && ib != right.end(); ++ia, ++ib) {
    const Verdict v = eq_verdict(ia->second, ib->second);
    if (v == Verdict::False || v == Verdict::Incomparable) return Verdict::False;
    if (v == Verdict::Undetermined) undetermined = true;
  }
  return undetermined ? Verdict::Undetermined : Verdict::True;
}

}  // namespace torvel::runtime
