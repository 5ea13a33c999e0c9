/*
 * Turns an expression tree into a flat list of nodes and evaluates it on small unboxed values,
 * declining whatever it cannot answer exactly so that the caller can go to Runtime::run_expr
 * instead. Compilation appends operands before the node that uses them, so the root is the last
 * node and the tree walk starts there. That walk takes its property reader as a parameter, which
 * lets one set of rules serve a bound row, a node id or a single column entry. For many rows at
 * once, a float form and two batch forms are derived from the same nodes on first use and run one
 * step at a time over arrays. A false result means "not answered here", which is different from an
 * answer of NULL.
 */
#include "runtime/slot_expr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "runtime/checked_int.h"
#include "runtime/compare.h"
#include "runtime/engine.h"
#include "store/stored_columns.h"

namespace torvel::runtime {

using model::Value;
using model::ValueKind;
using syntax::BinOp;
using syntax::Expr;
using syntax::UnOp;
using Kind = SlotValue::Kind;

namespace {

// Rows read through the store before a property's columns are asked for: a statement over a
// few rows never makes a column over every element.
constexpr std::uint32_t kColumnsAfter = 512;

bool is_number(Kind k) { return k == Kind::Int || k == Kind::Float; }
// Meant for the two number kinds: any kind but Int reads the float field, so callers check for
// Null and Bool first.
double as_double(const SlotValue& v) { return v.kind == Kind::Int ? static_cast<double>(v.i) : v.f; }

// Takes the four kinds a slot can hold. For any other kind, such as a text or a list, it returns
// false and leaves `out` as it was.
bool of_value(const Value& v, SlotValue& out) {
  switch (v.kind()) {
    case ValueKind::Null: out = SlotValue::null(); return true;
    case ValueKind::Int: out = SlotValue::of_int(v.as_int()); return true;
    case ValueKind::Float: out = SlotValue::of_float(v.as_float()); return true;
    case ValueKind::Bool: out = SlotValue::of_bool(v.as_bool()); return true;
    default: return false;
  }
}

// Integers are compared as integers here, without a detour through doubles. Any operator other
// than Lt, Gt and Le is treated as Ge, so the caller must pass one of those four.
bool order_holds(std::int64_t l, BinOp op, std::int64_t r) {
  switch (op) {
    case BinOp::Lt: return l < r;
    case BinOp::Gt: return l > r;
    case BinOp::Le: return l <= r;
    default: return l >= r;
  }
}

}  // namespace

// Computes l op r, or returns false to decline. The order of the checks matters: operand kinds are
// tested before NULL is propagated, so an operand of the wrong kind beside a NULL is declined and
// does not become NULL.
bool slot_arith(BinOp op, const SlotValue& l, const SlotValue& r, SlotValue& out) {
  const bool any_null = l.kind == Kind::Null || r.kind == Kind::Null;
  if (op == BinOp::Mod) {
    // Mod takes integers only: 5.0 % NULL stops here and is declined, while 5 % NULL goes on to
    // give NULL.
    if ((l.kind != Kind::Int && l.kind != Kind::Null) || (r.kind != Kind::Int && r.kind != Kind::Null)) return false;
    if (any_null) {
      out = SlotValue::null();
      return true;
    }
    // Besides division by zero, the smallest integer modulo -1 is kept out: its quotient, 2^63,
    // does not fit in 64 bits, so the C++ operator would be undefined.
    if (r.i == 0 || (r.i == -1 && l.i == std::numeric_limits<std::int64_t>::min())) return false;
    out = SlotValue::of_int(l.i % r.i);
    return true;
  }
  // Comes before the NULL test, so true + NULL is declined where 1 + NULL gives NULL.
  if ((l.kind == Kind::Bool) || (r.kind == Kind::Bool)) return false;
  if (any_null) {
    out = SlotValue::null();
    return true;
  }
  if (l.kind == Kind::Int && r.kind == Kind::Int) {
    std::optional<std::int64_t> v;
    switch (op) {
      case BinOp::Add: v = checked_add(l.i, r.i); break;
      case BinOp::Sub: v = checked_sub(l.i, r.i); break;
      case BinOp::Mul: v = checked_mul(l.i, r.i); break;
      case BinOp::Div:
        // Integer division by zero is declined; a division with a float on either side goes on to
        // the float code below, where x / 0 follows IEEE.
        if (r.i == 0) return false;
        v = checked_div(l.i, r.i);
        break;
      default: return false;
    }
    // An empty result is an overflow: 9223372036854775807 + 1 has no 64-bit value, and it is
    // declined instead of wrapping or turning into a float.
    if (!v) return false;
    out = SlotValue::of_int(*v);
    return true;
  }
  // At least one side is a float here, so both are taken as doubles: 1 + 2.5 becomes 1.0 + 2.5 =
  // 3.5. Nothing is declined for its size, and an infinity or NaN is kept as the result.
  const double a = as_double(l), b = as_double(r);
  switch (op) {
    case BinOp::Add: out = SlotValue::of_float(a + b); return true;
    case BinOp::Sub: out = SlotValue::of_float(a - b); return true;
    case BinOp::Mul: out = SlotValue::of_float(a * b); return true;
    case BinOp::Div: out = SlotValue::of_float(a / b); return true;
    default: return false;
  }
}

// Negates in place. NULL stays NULL; a Bool is declined, and so is the smallest integer, whose
// negation does not fit. A declined value is left unchanged.
bool slot_neg(SlotValue& v) {
  switch (v.kind) {
    case Kind::Null: return true;
    case Kind::Int: {
      const std::optional<std::int64_t> r = checked_neg(v.i);
      if (!r) return false;
      v.i = *r;
      return true;
    }
    case Kind::Float: v.f = -v.f; return true;
    case Kind::Bool: break;
  }
  return false;
}

// Works in place as slot_neg does and declines the same inputs, but differs on floats: an infinity
// or NaN becomes NULL here, where slot_neg keeps it.
bool slot_abs(SlotValue& v) {
  switch (v.kind) {
    case Kind::Null: return true;
    case Kind::Int: {
      const std::optional<std::int64_t> r = checked_abs(v.i);
      if (!r) return false;
      v.i = *r;
      return true;
    }
    case Kind::Float:
      // A float function's NaN or infinite result is NULL.
      v = std::isfinite(v.f) ? SlotValue::of_float(std::fabs(v.f)) : SlotValue::null();
      return true;
    case Kind::Bool: break;
  }
  return false;
}

// A Bool is held in the integer field as 0 or 1, hence the test against zero. NULL becomes a
// default-made Value.
Value SlotValue::to_value() const {
  switch (kind) {
    case Kind::Int: return Value(i);
    case Kind::Float: return Value(f);
    case Kind::Bool: return Value(i != 0);
    case Kind::Null: break;
  }
  return Value();
}

// All or nothing: one part that cannot be compiled makes the whole expression uncompiled, and the
// nodes already added go with the discarded `out`. An expression returned from here has at least
// one node, which eval relies on when it takes the last.
std::optional<SlotExpr> SlotExpr::compile(const Runtime& rt, const Expr& e) {
  SlotExpr out;
  if (!out.add(rt, e)) return std::nullopt;
  return out;
}

// Appends the nodes of `e` and returns the index of its root. For a.x + 1 the list becomes 0:
// Prop, 1: Const, 2: Add with a = 0 and b = 1. Operands stand before their user, and the form
// builders depend on this when they go through the list once from front to back.
std::optional<std::uint32_t> SlotExpr::add(const Runtime& rt, const Expr& e) {
  Node n;
  // Compiles a child and stores its index. Indexes are used because the recursion grows nodes_,
  // which may move its elements; for the same reason `n` is a local that is appended last.
  auto operand = [&](const Expr& x, std::uint32_t& into) {
    const std::optional<std::uint32_t> i = add(rt, x);
    if (i) into = *i;
    return i.has_value();
  };
  if (const auto* c = e.get_if<Expr::Const>()) {
    // A constant the slot cannot hold, such as a text, ends the compilation. The list on the right
    // of IN does not come this way; its branch below reads it directly.
    if (!of_value(c->value, n.constant)) return std::nullopt;
  } else if (const auto* a = e.get_if<Expr::AttrLookup>()) {
    const std::optional<Slot> slot = rt.vars().find(a->var);
    if (!slot) return std::nullopt;
    n.code = Code::Prop;
    n.a = static_cast<std::uint32_t>(props_.size());
    // Each occurrence of a property gets its own entry, even when the same variable and name come
    // twice, so read counts and columns are kept per occurrence.
    props_.push_back(Prop{*slot, a->attr, 0, false, false, false, std::nullopt, std::nullopt});
  } else if (const auto* b = e.get_if<Expr::Binop>(); b != nullptr && b->op == BinOp::In) {
    // A list of integers written in the query: the integer on the left is found among them or
    // not, NULL gives NULL; anything else is the evaluator's.
    const auto* list = b->right->get_if<Expr::Const>();
    const model::ValueList* items = list != nullptr ? list->value.get_if<model::ValueList>() : nullptr;
    // An empty list is left to the evaluator, and so is a list with one item that is not an
    // integer, a NULL included. The membership test can then answer plain true or false.
    if (items == nullptr || items->empty() ||
        !std::all_of(items->begin(), items->end(), [](const Value& v) { return v.kind() == ValueKind::Int; })) {
      return std::nullopt;
    }
    if (!operand(*b->left, n.a)) return std::nullopt;
    std::vector<std::int64_t> ints;
    for (const Value& v : *items) ints.push_back(v.as_int());
    n.code = Code::In;
    // For In, `b` is an index into in_lists_, not into nodes_. Code that follows operands must
    // therefore treat In as having one operand.
    n.b = static_cast<std::uint32_t>(in_lists_.size());
    in_lists_.push_back(std::move(ints));
  } else if (const auto* b = e.get_if<Expr::Binop>()) {
    switch (b->op) {
      case BinOp::Add: n.code = Code::Add; break;
      case BinOp::Sub: n.code = Code::Sub; break;
      case BinOp::Mul: n.code = Code::Mul; break;
      case BinOp::Div: n.code = Code::Div; break;
      case BinOp::Mod: n.code = Code::Mod; break;
      case BinOp::Lt: n.code = Code::Lt; break;
      case BinOp::Gt: n.code = Code::Gt; break;
      case BinOp::Le: n.code = Code::Le; break;
      case BinOp::Ge: n.code = Code::Ge; break;
      case BinOp::Eq: n.code = Code::Eq; break;
      case BinOp::Ne: n.code = Code::Ne; break;
      case BinOp::And: n.code = Code::And; break;
      case BinOp::Or: n.code = Code::Or; break;
      default: return std::nullopt;
    }
    if (!operand(*b->left, n.a) || !operand(*b->right, n.b)) return std::nullopt;
  } else if (const auto* u = e.get_if<Expr::Unop>()) {
    n.code = u->op == UnOp::Not ? Code::Not : Code::Neg;
    if (!operand(*u->operand, n.a)) return std::nullopt;
    // A negative literal (`-1` is the negation of 1) becomes a constant, where negating it
    // cannot fail: a scan evaluating the expression per element does not negate it each time.
    if (const Node& x = nodes_[n.a]; n.code == Code::Neg && x.code == Code::Const) {
      if (x.constant.kind == Kind::Float) {
        n = Node{Code::Const, 0, 0, -1, SlotValue::of_float(-x.constant.f)};
      } else if (const std::optional<std::int64_t> v = checked_neg(x.constant.i); x.constant.kind == Kind::Int && v) {
        n = Node{Code::Const, 0, 0, -1, SlotValue::of_int(*v)};
      }
    }
  } else if (const auto* is = e.get_if<Expr::IsNull>()) {
    n.code = is->negated ? Code::IsNotNull : Code::IsNull;
    if (!operand(*is->operand, n.a)) return std::nullopt;
  } else if (const auto* c = e.get_if<Expr::Case>()) {
    // The indexes are gathered locally and copied to list_ at the end. A nested CASE or COALESCE
    // appends its own run to list_ while its parent is compiled, and writing directly would mix
    // the two runs.
    std::vector<std::uint32_t> parts;
    for (const auto& branch : c->branches) {
      std::uint32_t cond = 0, result = 0;
      if (!operand(branch.cond, cond) || !operand(branch.result, result)) return std::nullopt;
      parts.push_back(cond);
      parts.push_back(result);
    }
    if (c->else_expr) {
      std::uint32_t otherwise = 0;
      if (!operand(**c->else_expr, otherwise)) return std::nullopt;
      // Kept apart from the branch list; a negative value stands for a CASE without ELSE, which
      // gives NULL.
      n.otherwise = static_cast<std::int32_t>(otherwise);
    }
    n.code = Code::Case;
    n.a = static_cast<std::uint32_t>(list_.size());
    // Counts list entries, not branches: two branches make b = 4, laid out as condition, result,
    // condition, result from position a.
    n.b = static_cast<std::uint32_t>(parts.size());
    list_.insert(list_.end(), parts.begin(), parts.end());
  } else if (const auto* c = e.get_if<Expr::Coalesce>()) {
    std::vector<std::uint32_t> parts;
    for (const Expr& arg : c->args) {
      std::uint32_t i = 0;
      if (!operand(arg, i)) return std::nullopt;
      parts.push_back(i);
    }
    n.code = Code::Coalesce;
    n.a = static_cast<std::uint32_t>(list_.size());
    n.b = static_cast<std::uint32_t>(parts.size());
    list_.insert(list_.end(), parts.begin(), parts.end());
  } else {
    return std::nullopt;
  }
  nodes_.push_back(n);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// Evaluates from the root, the last node. When false is returned, `out` may hold a value from a
// part of the expression and must not be used.
bool SlotExpr::eval(Runtime& rt, const Assignment& row, SlotValue& out) {
  return at(static_cast<std::uint32_t>(nodes_.size() - 1), rt, row, out);
}

// Reads one property for the current row, from a column if there is one and otherwise from the
// store. It returns false for a value or binding that a slot cannot stand for, and true with NULL
// for a property the element does not have.
bool SlotExpr::read(Prop& p, Runtime& rt, const Assignment& row, SlotValue& out) {
  using store::StoredColumns;
  // A name a comprehension binds now, or one the row leaves to an outer row, is the
  // evaluator's; so are a null binding and a list or path, on which a property read fails or
  // gives a list.
  if (rt.is_scoped(p.slot)) return false;
  const Binding b = row.binding(p.slot);
  const bool edge = b.is_edge();
  if (!edge && !b.is_node()) return false;
  // Reads are counted only while the graph is fixed. The 512th counted read sets `asked`, and it
  // stays set, so reads 1 to 511 do not cause a column to be made.
  if (!p.asked && rt.graph_fixed() && ++p.reads >= kColumnsAfter) p.asked = true;
  // Nodes and edges have separate columns and flags, since one slot may bind either from row to
  // row. The flag is set whether or not a column comes back, so a refused request is not repeated
  // and the store read below goes on serving it.
  if (p.asked && edge && !p.edges_made) {
    p.edges_made = true;
    p.edges = rt.graph().edge_prop_scan(p.name);
  } else if (p.asked && !edge && !p.nodes_made) {
    p.nodes_made = true;
    p.nodes = rt.graph().node_prop_scan(p.name);
  }
  const std::optional<store::LazyGraphStore::PropScan>& scan = edge ? p.edges : p.nodes;
  // A column can be present before `asked` is set, as use_node_columns and use_edge_columns fill
  // the same fields.
  if (scan) {
    std::uint64_t word = 0;
    switch (scan->raw(b.id, word)) {
      case StoredColumns::kAbsent: out = SlotValue::null(); return true;
      case StoredColumns::kInt: out = SlotValue::of_int(static_cast<std::int64_t>(word)); return true;
      case StoredColumns::kFloat: out = SlotValue::of_float(std::bit_cast<double>(word)); return true;
      case StoredColumns::kBool: out = SlotValue::of_bool(word != 0); return true;
      // A text cannot be held in a slot, so the row is declined without a second read; states not
      // listed here leave the switch and are answered by the store.
      case StoredColumns::kString: return false;
      default: break;
    }
  }
  const std::optional<Value> v = edge ? rt.graph().edge_prop(b.id, p.name) : rt.graph().node_prop(b.id, p.name);
  if (!v) {
    out = SlotValue::null();
    return true;
  }
  return of_value(*v, out);
}

// Ties the tree walk to a row: the properties it meets are read through read().
bool SlotExpr::at(std::uint32_t i, Runtime& rt, const Assignment& row, SlotValue& out) {
  auto read_row = [&](Prop& p, SlotValue& v) { return read(p, rt, row, v); };
  return at_with(i, read_row, out);
}

// Each case gives what Runtime::run_expr and eval_binop give, or declines where they fail:
// operands are admitted, NULLs propagate and numbers combine in the same order of checks.
template <typename Read>
bool SlotExpr::at_with(std::uint32_t i, Read& read_prop, SlotValue& out) {
  // The reader is called with the Prop entry itself, so it can update that entry's counters and
  // columns. The walk leaves nodes_ alone, which keeps this reference valid through the recursion.
  const Node& n = nodes_[i];
  // A constant or a property operand read in place, without a call per leaf.
  auto sub = [&](std::uint32_t k, SlotValue& v) {
    const Node& x = nodes_[k];
    if (x.code == Code::Const) {
      v = x.constant;
      return true;
    }
    if (x.code == Code::Prop) return read_prop(props_[x.a], v);
    return at_with(k, read_prop, v);
  };
  switch (n.code) {
    case Code::Const: out = n.constant; return true;
    case Code::Prop: return read_prop(props_[n.a], out);
    case Code::Not:
    case Code::Neg: {
      if (!sub(n.a, out)) return false;
      // Shared by Not and Neg: NULL passes through before the kind is checked, and `out` already
      // holds it.
      if (out.kind == Kind::Null) return true;
      if (n.code == Code::Not) {
        if (out.kind != Kind::Bool) return false;
        out.i = out.i == 0 ? 1 : 0;
        return true;
      }
      return slot_neg(out);
    }
    case Code::In: {
      SlotValue v;
      if (!sub(n.a, v)) return false;
      if (v.kind == Kind::Null) {
        out = SlotValue::null();
        return true;
      }
      // A float on the left is declined even when it equals a listed integer, so 2.0 IN [1, 2] is
      // the evaluator's to answer.
      if (v.kind != Kind::Int) return false;
      const std::vector<std::int64_t>& ints = in_lists_[n.b];
      out = SlotValue::of_bool(std::find(ints.begin(), ints.end(), v.i) != ints.end());
      return true;
    }
    case Code::IsNull:
    case Code::IsNotNull: {
      SlotValue v;
      if (!sub(n.a, v)) return false;
      // For IS NOT NULL on a NULL value this compares true with false and gives false. The result
      // is a Bool for every value, never NULL.
      out = SlotValue::of_bool((v.kind == Kind::Null) == (n.code == Code::IsNull));
      return true;
    }
    case Code::Case: {
      // Steps over condition and result pairs in order. Only the result of the chosen branch is
      // evaluated, so a later branch that would be declined does no harm. A NULL condition counts
      // as not met, but one that is neither Bool nor NULL declines the whole CASE.
      for (std::uint32_t k = 0; k < n.b; k += 2) {
        SlotValue cond;
        if (!sub(list_[n.a + k], cond)) return false;
        if (cond.kind == Kind::Null) continue;
        if (cond.kind != Kind::Bool) return false;
        if (cond.i != 0) return sub(list_[n.a + k + 1], out);
      }
      if (n.otherwise >= 0) return sub(static_cast<std::uint32_t>(n.otherwise), out);
      out = SlotValue::null();
      return true;
    }
    case Code::Coalesce: {
      // Stops at the first value that is not NULL, leaving later arguments unevaluated. An
      // argument declined before that point declines the whole.
      for (std::uint32_t k = 0; k < n.b; ++k) {
        if (!sub(list_[n.a + k], out)) return false;
        if (out.kind != Kind::Null) return true;
      }
      out = SlotValue::null();
      return true;
    }
    default: break;
  }
  // Binary operators: both operands always, as the evaluator (a failing right operand fails
  // the whole even where the left one decides).
  SlotValue l, r;
  if (!sub(n.a, l) || !sub(n.b, r)) return false;
  const bool any_null = l.kind == Kind::Null || r.kind == Kind::Null;
  switch (n.code) {
    case Code::Add: return slot_arith(BinOp::Add, l, r, out);
    case Code::Sub: return slot_arith(BinOp::Sub, l, r, out);
    case Code::Mul: return slot_arith(BinOp::Mul, l, r, out);
    case Code::Div: return slot_arith(BinOp::Div, l, r, out);
    case Code::Mod: return slot_arith(BinOp::Mod, l, r, out);
    case Code::Lt:
    case Code::Gt:
    case Code::Le:
    case Code::Ge: {
      // NULL is tested before the kinds are, so NULL < true gives NULL although 1 < true is
      // declined.
      if (any_null) {
        out = SlotValue::null();
        return true;
      }
      const BinOp op = n.code == Code::Lt ? BinOp::Lt : n.code == Code::Gt ? BinOp::Gt : n.code == Code::Le ? BinOp::Le : BinOp::Ge;
      // Two integers must not go through doubles: 9007199254740993 > 9007199254740992 is true, but
      // as doubles both are 9007199254740992 and the answer would be false.
      if (l.kind == Kind::Int && r.kind == Kind::Int) {
        out = SlotValue::of_bool(order_holds(l.i, op, r.i));
        return true;
      }
      if (is_number(l.kind) && is_number(r.kind)) {
        // cmp_values orders two numbers as doubles, a NaN failing every order: IEEE's own.
        const double a = as_double(l), b = as_double(r);
        out = SlotValue::of_bool(op == BinOp::Lt ? a < b : op == BinOp::Gt ? a > b : op == BinOp::Le ? a <= b : a >= b);
        return true;
      }
      // Pairs of numbers have returned by now, so what still passes is a pair of Bools; a Bool
      // beside a number is declined.
      const bool orderable = (is_number(l.kind) && is_number(r.kind)) || (l.kind == Kind::Bool && r.kind == Kind::Bool);
      if (!orderable) return false;
      out = SlotValue::of_bool(cmp_values(l.to_value(), op, r.to_value()));
      return true;
    }
    case Code::Eq:
    case Code::Ne: {
      const bool eq = n.code == Code::Eq;
      // The common case, answered without making two Values. Comparing with `eq` serves both
      // operators: for 3 <> 4, l.i == r.i is false and eq is false, which gives true.
      if (l.kind == Kind::Int && r.kind == Kind::Int) {
        out = SlotValue::of_bool((l.i == r.i) == eq);
        return true;
      }
      // A definite verdict is flipped for Ne, but an undetermined one is NULL for both operators.
      // Incomparable operands are declined.
      switch (eq_verdict(l.to_value(), r.to_value())) {
        case Verdict::True: out = SlotValue::of_bool(eq); return true;
        case Verdict::False: out = SlotValue::of_bool(!eq); return true;
        case Verdict::Undetermined: out = SlotValue::null(); return true;
        case Verdict::Incomparable: return false;
      }
      return false;
    }
    case Code::And:
    case Code::Or: {
      // Kinds are checked before any shortcut, so false AND 3 is declined although the left side
      // would settle it.
      if ((l.kind != Kind::Bool && l.kind != Kind::Null) || (r.kind != Kind::Bool && r.kind != Kind::Null)) return false;
      const bool l_null = l.kind == Kind::Null, r_null = r.kind == Kind::Null;
      const bool lb = !l_null && l.i != 0, rb = !r_null && r.i != 0;
      if (n.code == Code::And) {
        // Three-valued logic: one false settles AND even beside a NULL, so false AND NULL is false
        // while true AND NULL is NULL. OR mirrors this below, with true as the settling value.
        if ((!l_null && !lb) || (!r_null && !rb)) {
          out = SlotValue::of_bool(false);
        } else {
          out = l_null || r_null ? SlotValue::null() : SlotValue::of_bool(true);
        }
      } else if (lb || rb) {
        out = SlotValue::of_bool(true);
      } else {
        out = l_null || r_null ? SlotValue::null() : SlotValue::of_bool(false);
      }
      return true;
    }
    default: break;
  }
  return false;
}

bool SlotValue::of(const Value& v, SlotValue& out) { return of_value(v, out); }

// Gives the single variable the properties read. An expression without properties gives the
// caller's `nothing_read`, and one reading two or more variables gives none.
std::optional<Slot> SlotExpr::only_var(Slot nothing_read) const {
  if (props_.empty()) return nothing_read;
  for (const Prop& p : props_) {
    if (p.slot != props_.front().slot) return std::nullopt;
  }
  return props_.front().slot;
}

// Asks for the node columns up front, without waiting for the read count. An entry may still have
// no column afterwards; eval_node then reads the store for it.
void SlotExpr::use_node_columns(const store::LazyGraphStore& g) {
  for (Prop& p : props_) {
    // A property of an edge variable (use_edge_columns) needs no column over the nodes.
    if (p.nodes_made || p.edges_made) continue;
    p.nodes_made = true;
    // Two reads of one name share a column: one_column() tells them apart by it.
    for (const Prop& q : props_) {
      // Only entries already handled, with a column in hand, can be copied from; the first
      // occurrence of a name is the one that asks the store.
      if (&q != &p && q.nodes_made && q.nodes && q.name == p.name) {
        p.nodes = q.nodes;
        break;
      }
    }
    if (!p.nodes) p.nodes = g.node_prop_scan(p.name);
  }
}

namespace {

// The value a column entry in raw() form stands for: 1 taken, 0 declined (a text), -1 the
// store's read must answer (kOther).
int entry_value(std::uint8_t state, std::uint64_t word, SlotValue& out) {
  using store::StoredColumns;
  // Three results are needed because "declined" and "ask the store" differ: a text is known to be
  // unusable, while an unlisted state says nothing yet about the value.
  switch (state) {
    case StoredColumns::kAbsent: out = SlotValue::null(); return 1;
    case StoredColumns::kInt: out = SlotValue::of_int(static_cast<std::int64_t>(word)); return 1;
    case StoredColumns::kFloat: out = SlotValue::of_float(std::bit_cast<double>(word)); return 1;
    case StoredColumns::kBool: out = SlotValue::of_bool(word != 0); return 1;
    case StoredColumns::kString: return 0;
    default: return -1;
  }
}

}  // namespace

// Evaluates for node `n` without a row. The reader does not look at the slot, so every property is
// read from this one node; this fits only expressions in which they all belong to the same node
// variable, which only_var can tell.
bool SlotExpr::eval_node(const store::LazyGraphStore& g, NodeId n, SlotValue& out) {
  // As read() for a node binding once the columns are made.
  auto read_node = [&](Prop& p, SlotValue& v) {
    if (p.nodes) {
      std::uint64_t word = 0;
      const std::uint8_t state = p.nodes->raw(n, word);
      const int taken = entry_value(state, word, v);
      // 1 and 0 are final answers, returned as true and false; -1 falls through to the store.
      if (taken >= 0) return taken == 1;
    }
    const std::optional<Value> stored = g.node_prop(n, p.name);
    if (!stored) {
      v = SlotValue::null();
      return true;
    }
    return of_value(*stored, v);
  };
  return at_with(static_cast<std::uint32_t>(nodes_.size() - 1), read_node, out);
}

// Gives the column when all properties read share one name and the first has its column. Slots are
// not compared, so whether they belong to one variable is a separate question, answered by
// only_var.
const store::LazyGraphStore::PropScan* SlotExpr::one_column() const {
  if (props_.empty() || !props_.front().nodes) return nullptr;
  for (const Prop& p : props_) {
    if (p.name != props_.front().name) return nullptr;
  }
  return &*props_.front().nodes;
}

// The one entry given stands for every property in the expression, so this belongs with a column
// from one_column. Unlike eval_node it has no store to turn to: an entry whose state needs the
// store's read is declined just as a text is.
bool SlotExpr::eval_entry(std::uint8_t state, std::uint64_t word, SlotValue& out) {
  auto read_entry = [&](Prop&, SlotValue& v) { return entry_value(state, word, v) == 1; };
  return at_with(static_cast<std::uint32_t>(nodes_.size() - 1), read_entry, out);
}

void SlotExpr::make_float_form() {
  // Set first, so that each early return below leaves the form refused and has_float_form does not
  // try again.
  float_form_ = FloatForm::None;
  // Per node: its step, or -1 for a part that reads no property, whose value is worked out
  // once here (a float or an integer taken as a double, as slot_arith takes it beside a float).
  std::vector<std::int32_t> step_of(nodes_.size(), -1);
  std::vector<std::uint8_t> number(nodes_.size(), 0);
  std::vector<double> value(nodes_.size(), 0.0);
  std::vector<FloatStep> steps;
  // Passed to the walk for parts that read no property, where it is not called.
  auto read_none = [](Prop&, SlotValue&) { return false; };
  for (std::uint32_t k = 0; k < nodes_.size(); ++k) {
    const Node& n = nodes_[k];
    // In is listed as unary because its `b` points into in_lists_; taken as a node index it would
    // look up an unrelated step.
    const bool unary = n.code == Code::Neg || n.code == Code::Not || n.code == Code::IsNull || n.code == Code::IsNotNull ||
                       n.code == Code::In;
    const bool binary = !unary && n.code != Code::Const && n.code != Code::Prop && n.code != Code::Case &&
                        n.code != Code::Coalesce;
    bool reads = n.code == Code::Prop;
    if (unary || binary) reads = step_of[n.a] >= 0 || (binary && step_of[n.b] >= 0);
    if (n.code == Code::Case || n.code == Code::Coalesce) {
      // A CASE or COALESCE has its operands in list_, so they are looked up there, with ELSE added
      // separately.
      for (std::uint32_t i = 0; i < n.b; ++i) reads = reads || step_of[list_[n.a + i]] >= 0;
      reads = reads || (n.otherwise >= 0 && step_of[static_cast<std::uint32_t>(n.otherwise)] >= 0);
    }
    if (!reads) {
      SlotValue v;
      // In p * (2 + 3) the bracket is worked out here, in integer arithmetic, and kept as 5.0. A
      // part that gives NULL, a Bool or no answer is left unmarked, and a step that needs it then
      // refuses the form.
      if (at_with(k, read_none, v) && (v.kind == Kind::Int || v.kind == Kind::Float)) {
        number[k] = 1;
        value[k] = as_double(v);
      }
      continue;
    }
    FloatStep st;
    st.code = n.code;
    auto operand = [&](std::uint32_t x, std::int32_t& at, double& c) {
      // An operand is either the output of an earlier step (at >= 0) or a constant in `c`. It is
      // usable if it has a step or was marked as a number.
      at = step_of[x];
      c = value[x];
      return at >= 0 || number[x] != 0;
    };
    switch (n.code) {
      case Code::Prop: break;
      case Code::Neg:
        if (!operand(n.a, st.a, st.ca)) return;
        break;
      case Code::Add:
      case Code::Sub:
      case Code::Mul:
      case Code::Div:
        if (!operand(n.a, st.a, st.ca) || !operand(n.b, st.b, st.cb)) return;
        break;
      // Operators outside this short list, when they read a property, leave the expression without
      // a float form.
      default: return;
    }
    step_of[k] = static_cast<std::int32_t>(steps.size());
    steps.push_back(st);
  }
  // The root must be a step. An expression that reads no property ends with -1 here and gets no
  // form.
  if (step_of.empty() || step_of.back() < 0) return;
  float_steps_ = std::move(steps);
  float_form_ = FloatForm::Made;
}

// Builds the form on the first call; later calls only look at the recorded outcome.
bool SlotExpr::has_float_form() {
  if (float_form_ == FloatForm::Unknown) make_float_form();
  return float_form_ == FloatForm::Made;
}

// Evaluates the expression for each value in `xs`. Every property read takes the same `xs`, so the
// caller must make sure that all reads are of one property of one element and that the stored
// values are floats. `out` needs room for xs.size() results.
bool SlotExpr::eval_floats(std::span<const double> xs, std::span<double> out) {
  if (!has_float_form()) return false;
  const std::size_t count = xs.size();
  // Each step owns a stretch of float_cap_ doubles, and the stride stays at the capacity for
  // shorter batches. With 3 steps and a capacity of 1024, step 2 starts at 2048 even for a batch
  // of 10.
  if (count > float_cap_) {
    float_cap_ = count;
    float_regs_.assign(float_steps_.size() * float_cap_, 0.0);
  }
  // Every operand that reads the property is a float, so each operator is the float one of
  // slot_arith, with the operands in their order.
  for (std::size_t s = 0; s < float_steps_.size(); ++s) {
    const FloatStep& st = float_steps_[s];
    double* const o = float_regs_.data() + s * float_cap_;
    const double* const x = st.a >= 0 ? float_regs_.data() + static_cast<std::size_t>(st.a) * float_cap_ : nullptr;
    const double* const y = st.b >= 0 ? float_regs_.data() + static_cast<std::size_t>(st.b) * float_cap_ : nullptr;
    const double ca = st.ca, cb = st.cb;
    auto binary = [&](auto f) {
      // Three shapes suffice: a part with two constant operands reads no property and was folded
      // into a constant, so at least one of x and y is an array.
      if (x != nullptr && y != nullptr) {
        for (std::size_t j = 0; j < count; ++j) o[j] = f(x[j], y[j]);
      } else if (x != nullptr) {
        for (std::size_t j = 0; j < count; ++j) o[j] = f(x[j], cb);
      } else {
        for (std::size_t j = 0; j < count; ++j) o[j] = f(ca, y[j]);
      }
    };
    switch (st.code) {
      case Code::Prop: std::copy(xs.begin(), xs.end(), o); break;
      case Code::Neg:
        for (std::size_t j = 0; j < count; ++j) o[j] = -x[j];
        break;
      case Code::Add: binary([](double l, double r) { return l + r; }); break;
      case Code::Sub: binary([](double l, double r) { return l - r; }); break;
      case Code::Mul: binary([](double l, double r) { return l * r; }); break;
      case Code::Div: binary([](double l, double r) { return l / r; }); break;
      default: return false;
    }
  }
  // The last step is the root, since steps keep the order of the nodes.
  const double* const root = float_regs_.data() + (float_steps_.size() - 1) * float_cap_;
  std::copy(root, root + count, out.begin());
  return true;
}

// Builds the steps for rows whose numbers are all integers (Int) or all floats (Real). Truth
// values share the number registers as 0 and 1, so types are tracked here and a mismatch refuses
// the form. As in make_float_form, the state starts as refused and changes only at the end.
void SlotExpr::make_batch_form(Num num) {
  BatchForm& form = batch_[static_cast<std::size_t>(num)];
  form.state = FloatForm::None;
  const bool real = num == Num::Real;
  enum class Type : std::uint8_t { Number, Bool };
  // Per node: its step, or -1 for a constant, with its type and (a constant's) value.
  std::vector<std::int32_t> step_of(nodes_.size(), -1);
  std::vector<Type> type(nodes_.size(), Type::Number);
  std::vector<std::int64_t> ints(nodes_.size(), 0);
  std::vector<double> reals(nodes_.size(), 0.0);
  std::vector<BatchStep> steps;
  for (std::uint32_t k = 0; k < nodes_.size(); ++k) {
    const Node& n = nodes_[k];
    BatchStep st;
    st.code = n.code;
    // Operand x of type `want` into (at, its constant); false where it is of another type.
    auto operand = [&](std::uint32_t x, Type want, std::int32_t& at, std::int64_t& c, double& f) {
      // Fills both constants, as the run picks the one that fits its register type; they matter
      // only when `at` is negative.
      at = step_of[x];
      c = ints[x];
      f = reals[x];
      return type[x] == want;
    };
    switch (n.code) {
      case Code::Const:
        if (n.constant.kind == Kind::Int) {
          type[k] = Type::Number;
          ints[k] = n.constant.i;
          // Beside a float, an integer is taken as a double, as slot_arith takes it.
          reals[k] = static_cast<double>(n.constant.i);
        } else if (n.constant.kind == Kind::Float && real) {
          type[k] = Type::Number;
          reals[k] = n.constant.f;
        } else if (n.constant.kind == Kind::Bool) {
          type[k] = Type::Bool;
          ints[k] = n.constant.i;
          reals[k] = static_cast<double>(n.constant.i);
        } else {
          // A NULL constant has no place in the registers, and neither has a float constant in the
          // integer form.
          return;
        }
        // A constant takes no step; its users copy the value from these arrays.
        continue;
      // The property counts as a Number. Whether the stored value really is one of the right kind
      // is found out per row in run_batch.
      case Code::Prop: st.prop = n.a; break;
      case Code::Neg:
        // A constant operand is refused because the run reads Neg, Not and In from an array and
        // has no constant variant for them.
        if (!operand(n.a, Type::Number, st.a, st.ca, st.fa) || st.a < 0) return;
        break;
      case Code::Not:
        if (!operand(n.a, Type::Bool, st.a, st.ca, st.fa) || st.a < 0) return;
        type[k] = Type::Bool;
        break;
      case Code::In:
        if (real || !operand(n.a, Type::Number, st.a, st.ca, st.fa) || st.a < 0) return;
        // For In this field holds the index of the integer list, not of a property.
        st.prop = n.b;
        type[k] = Type::Bool;
        break;
      case Code::Div:
      case Code::Eq:
      case Code::Ne:
        // A float division never fails; an integer one may, by zero. Equality of floats is the
        // evaluator's (NaN, -0.0).
        if (real != (n.code == Code::Div)) return;
        [[fallthrough]];
      case Code::Add:
      case Code::Sub:
      case Code::Mul:
      case Code::Lt:
      case Code::Gt:
      case Code::Le:
      case Code::Ge:
      case Code::And:
      case Code::Or: {
        const bool logic = n.code == Code::And || n.code == Code::Or;
        const Type want = logic ? Type::Bool : Type::Number;
        if (!operand(n.a, want, st.a, st.ca, st.fa) || !operand(n.b, want, st.b, st.cb, st.fb)) return;
        // Two constants: a part no row changes, which the tree walk answers as well.
        if (st.a < 0 && st.b < 0) return;
        const bool arith = n.code == Code::Add || n.code == Code::Sub || n.code == Code::Mul || n.code == Code::Div;
        type[k] = arith ? Type::Number : Type::Bool;
        break;
      }
      default: return;
    }
    step_of[k] = static_cast<std::int32_t>(steps.size());
    steps.push_back(st);
  }
  // The root has to be a Bool step, because the run writes truths. An expression such as a.x + 1
  // gets no batch form even though its steps can be built.
  if (step_of.empty() || step_of.back() < 0 || type.back() != Type::Bool) return;
  form.steps = std::move(steps);
  form.state = FloatForm::Made;
}

// Both forms are tried, since the stored kind is not known until rows are read; one is enough for
// batch_truths.
bool SlotExpr::has_batch_form() {
  for (const Num num : {Num::Int, Num::Real}) {
    if (batch_[static_cast<std::size_t>(num)].state == FloatForm::Unknown) make_batch_form(num);
  }
  return batch_[0].state == FloatForm::Made || batch_[1].state == FloatForm::Made;
}

namespace {

// l op r into v for the batch form: a float's IEEE result, or an integer's, true where it
// overflows (the evaluator then answers the row).
template <char Op, class T>
bool batch_arith(T l, T r, T& v) {
  // The float branch reports no failure: an infinity or NaN is a valid result there.
  if constexpr (std::is_same_v<T, double>) {
    v = Op == '+' ? l + r : Op == '-' ? l - r : l * r;
    return false;
  } else if constexpr (Op == '+') {
    return __builtin_add_overflow(l, r, &v);
  } else if constexpr (Op == '-') {
    return __builtin_sub_overflow(l, r, &v);
  } else {
    return __builtin_mul_overflow(l, r, &v);
  }
}

}  // namespace

template <class T>
std::size_t SlotExpr::run_batch(Num num, std::span<const std::size_t> var_of,
                                std::span<const store::LazyGraphStore::PropScan* const> scans,
                                std::span<const std::span<const NodeId>> ids, std::vector<T>& regs,
                                std::span<std::uint8_t> out) {
  using store::StoredColumns;
  // Runs each step over all rows before the next and writes 0 for false, 1 for true or 2 for a row
  // left open. Returns how many rows are open; those need another way of evaluation.
  constexpr bool kReal = std::is_same_v<T, double>;
  const std::vector<BatchStep>& steps = batch_[static_cast<std::size_t>(num)].steps;
  const std::size_t count = ids.front().size();
  const std::size_t cap = batch_cap_;
  // Grows only when too small. Old contents do not matter, since each step writes its registers
  // before a later step reads them.
  if (regs.size() < steps.size() * cap) regs.assign(steps.size() * cap, T{});
  std::uint8_t* const bad = batch_bad_.data();
  // Marks are shared by all steps and only ever added, so they are cleared for each run.
  std::fill(bad, bad + count, 0);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const BatchStep& st = steps[s];
    T* const o = regs.data() + s * cap;
    const T* const x = st.a >= 0 ? regs.data() + static_cast<std::size_t>(st.a) * cap : nullptr;
    const T* const y = st.b >= 0 ? regs.data() + static_cast<std::size_t>(st.b) * cap : nullptr;
    T ca{}, cb{};
    if constexpr (kReal) {
      ca = st.fa;
      cb = st.fb;
    } else {
      ca = st.ca;
      cb = st.cb;
    }
    // f(l, r, o[j]) for each row; a true result marks the row for eval (an overflow).
    auto binary = [&](auto f) {
      if (x != nullptr && y != nullptr) {
        for (std::size_t j = 0; j < count; ++j) bad[j] |= f(x[j], y[j], o[j]);
      } else if (x != nullptr) {
        for (std::size_t j = 0; j < count; ++j) bad[j] |= f(x[j], cb, o[j]);
      } else {
        for (std::size_t j = 0; j < count; ++j) bad[j] |= f(ca, y[j], o[j]);
      }
    };
    switch (st.code) {
      case Code::Prop: {
        const store::LazyGraphStore::PropScan& scan = *scans[st.prop];
        const std::span<const NodeId> at = ids[var_of[st.prop]];
        const std::span<const std::uint8_t> states = scan.states();
        const std::span<const std::uint64_t> words = scan.words();
        const std::uint8_t want = kReal ? StoredColumns::kFloat : StoredColumns::kInt;
        for (std::size_t j = 0; j < count; ++j) {
          const NodeId n = at[j];
          // The state array may be shorter than the node range; an id past its end is treated as
          // not read yet and asked of the column below.
          const std::uint8_t state = n < states.size() ? states[n] : static_cast<std::uint8_t>(StoredColumns::kUnread);
          // Small integers are encoded in the state byte itself, so the word array is not touched:
          // a state of kSmallInt + 5 gives 5. In the float form the same state fails the kind test
          // below and leaves the row open.
          if (!kReal && state >= StoredColumns::kSmallInt) {
            o[j] = static_cast<T>(state - StoredColumns::kSmallInt);
            continue;
          }
          std::uint64_t word = 0;
          std::uint8_t read = state;
          if (state == want) {
            word = words[n];
          } else if (state == StoredColumns::kUnread || state == StoredColumns::kOther) {
            // An entry not read yet, or one pending changes decide, is asked of the column.
            read = scan.raw(n, word);
          }
          if constexpr (kReal) {
            o[j] = std::bit_cast<double>(word);
          } else {
            o[j] = static_cast<std::int64_t>(word);
          }
          // An absent value, a text or a number of the other kind marks the row. Its register
          // still gets some value and later steps compute with it, but the mark makes the final
          // output 2 whatever they produce.
          bad[j] |= read != want;
        }
        break;
      }
      case Code::Neg:
        if constexpr (kReal) {
          for (std::size_t j = 0; j < count; ++j) o[j] = -x[j];
        } else {
          // Subtracting from zero detects the one integer that cannot be negated and marks its
          // row.
          for (std::size_t j = 0; j < count; ++j) bad[j] |= __builtin_sub_overflow(std::int64_t{0}, x[j], &o[j]);
        }
        break;
      case Code::Not:
        for (std::size_t j = 0; j < count; ++j) o[j] = x[j] == T{} ? T{1} : T{};
        break;
      case Code::In: {
        const std::vector<std::int64_t>& listed = in_lists_[st.prop];
        for (std::size_t j = 0; j < count; ++j) {
          o[j] = std::find(listed.begin(), listed.end(), static_cast<std::int64_t>(x[j])) != listed.end() ? T{1} : T{};
        }
        break;
      }
      case Code::Add: binary(batch_arith<'+', T>); break;
      case Code::Sub: binary(batch_arith<'-', T>); break;
      case Code::Mul: binary(batch_arith<'*', T>); break;
      // Present only in the float form, so no integer is divided by zero here.
      case Code::Div: binary([](T l, T r, T& v) { v = l / r; return false; }); break;
      case Code::Lt: binary([](T l, T r, T& v) { v = l < r ? T{1} : T{}; return false; }); break;
      case Code::Gt: binary([](T l, T r, T& v) { v = l > r ? T{1} : T{}; return false; }); break;
      case Code::Le: binary([](T l, T r, T& v) { v = l <= r ? T{1} : T{}; return false; }); break;
      case Code::Ge: binary([](T l, T r, T& v) { v = l >= r ? T{1} : T{}; return false; }); break;
      case Code::Eq: binary([](T l, T r, T& v) { v = l == r ? T{1} : T{}; return false; }); break;
      case Code::Ne: binary([](T l, T r, T& v) { v = l != r ? T{1} : T{}; return false; }); break;
      // Two-valued logic is enough, because a row with a NULL is already marked. Such a row stays
      // open even where false AND NULL would settle it.
      case Code::And: binary([](T l, T r, T& v) { v = (l != T{} && r != T{}) ? T{1} : T{}; return false; }); break;
      case Code::Or: binary([](T l, T r, T& v) { v = (l != T{} || r != T{}) ? T{1} : T{}; return false; }); break;
      default: std::fill(bad, bad + count, 1); break;
    }
  }
  const T* const root = regs.data() + (steps.size() - 1) * cap;
  std::size_t open = 0;
  for (std::size_t j = 0; j < count; ++j) {
    // The mark wins over the computed truth. Each mark is 0 or 1, so adding them up counts the
    // open rows.
    out[j] = bad[j] != 0 ? 2 : static_cast<std::uint8_t>(root[j] != T{});
    open += bad[j];
  }
  return open;
}

// Call this before use_node_columns, which skips entries whose edge column has been asked for; in
// the other order a node column is requested for the edge's properties too.
void SlotExpr::use_edge_columns(const store::LazyGraphStore& g, Slot edge) {
  for (Prop& p : props_) {
    if (p.slot != edge || p.edges_made) continue;
    p.edges_made = true;
    p.edges = g.edge_prop_scan(p.name);
  }
}

// Evaluates a condition for many rows. vars[i] takes its elements from ids[i], the row count is
// that of ids.front(), and the other id lists and `out` must be at least as long. False means
// nothing was written. After true, entries of 2 are still to be answered by the caller. Slots also
// listed in `edges` are read from edge columns.
bool SlotExpr::batch_truths(std::span<const Slot> vars, std::span<const std::span<const NodeId>> ids,
                            std::span<std::uint8_t> out, std::span<const Slot> edges) {
  if (!has_batch_form() || ids.empty()) return false;
  std::vector<std::size_t>& var_of = batch_var_of_;
  std::vector<const store::LazyGraphStore::PropScan*>& scans = batch_scans_;
  var_of.resize(props_.size());
  scans.resize(props_.size());
  for (std::size_t p = 0; p < props_.size(); ++p) {
    const auto at = std::find(vars.begin(), vars.end(), props_[p].slot);
    if (at == vars.end()) return false;
    const bool edge = std::find(edges.begin(), edges.end(), props_[p].slot) != edges.end();
    const std::optional<store::LazyGraphStore::PropScan>& scan = edge ? props_[p].edges : props_[p].nodes;
    // Columns are not made here; use_node_columns or use_edge_columns must have provided them.
    if (!scan) return false;
    var_of[p] = static_cast<std::size_t>(at - vars.begin());
    scans[p] = &*scan;
  }
  const std::size_t count = ids.front().size();
  // The capacity is also the stride of the registers, so both register arrays are emptied when it
  // grows and are laid out again at the new size on their next run.
  if (count > batch_cap_) {
    batch_cap_ = count;
    batch_bad_.assign(batch_cap_, 0);
    int_regs_.clear();
    real_regs_.clear();
  }
  // Switches to the other kind if the current one has no form; has_batch_form has established that
  // at least one exists.
  if (batch_[static_cast<std::size_t>(batch_num_)].state != FloatForm::Made) {
    batch_num_ = batch_num_ == Num::Int ? Num::Real : Num::Int;
  }
  const auto run = [&](Num num, std::span<std::uint8_t> into) {
    return num == Num::Int ? run_batch(num, var_of, scans, ids, int_regs_, into)
                           : run_batch(num, var_of, scans, ids, real_regs_, into);
  };
  const std::size_t open = run(batch_num_, out);
  // Most rows left open: their values may be of the other kind (floats where the first batch
  // met integers), which is tried once.
  const Num other = batch_num_ == Num::Int ? Num::Real : Num::Int;
  // For 1000 rows, 501 open ones trigger the trial and 500 do not. Once made, the trial is not
  // repeated, whatever its outcome, so a property of mixed kinds does not cost two runs on every
  // batch.
  if (2 * open > count && !batch_settled_ && batch_[static_cast<std::size_t>(other)].state == FloatForm::Made) {
    // The trial writes to its own buffer, so the first answers survive if it turns out no better.
    batch_other_.resize(count);
    const std::size_t open_other = run(other, batch_other_);
    batch_settled_ = true;
    // The kind changes only for strictly fewer open rows, and later batches then start with it.
    if (open_other < open) {
      batch_num_ = other;
      std::copy(batch_other_.begin(), batch_other_.begin() + static_cast<std::ptrdiff_t>(count), out.begin());
    }
  }
  return true;
}

SlotExprs::SlotExprs(Runtime& rt) : rt_(rt), on_(!rt.on(util::Switch::DisableCompiledExpr)) {}

// Finds or makes the compiled form, keyed by the address of the expression, which must therefore
// stay alive and in place as long as this object is used. Gives null when compiling is switched
// off or not possible.
SlotExpr* SlotExprs::of(const Expr& e) {
  if (!on_) return nullptr;
  for (auto& [expr, compiled] : made_) {
    if (expr == &e) return compiled.get();
  }
  std::optional<SlotExpr> c = SlotExpr::compile(rt_, e);
  // A failure is stored as a null entry, so an expression that cannot be compiled is tried once.
  // The unique_ptr keeps returned pointers valid while made_ grows.
  made_.emplace_back(&e, c ? std::make_unique<SlotExpr>(std::move(*c)) : nullptr);
  return made_.back().second.get();
}

// True only for a Bool that is true: NULL, other kinds and a failed evaluation all reject the row.
// If the compiled form declines, the whole condition is evaluated again by run_expr, for this row
// only.
bool SlotExprs::passes(const Expr& cond, const Assignment& row) {
  if (SlotExpr* c = of(cond)) {
    SlotValue v;
    if (c->eval(rt_, row, v)) return v.kind == Kind::Bool && v.i != 0;
  }
  const ExprResult v = rt_.run_expr(row, cond);
  return v && v->kind() == ValueKind::Bool && v->as_bool();
}

// Same path as passes, but the value is handed back as it is, and a failure comes from run_expr,
// since the compiled form can only decline.
ExprResult SlotExprs::eval(const Assignment& row, const Expr& e) {
  if (SlotExpr* c = of(e)) {
    SlotValue v;
    if (c->eval(rt_, row, v)) return v.to_value();
  }
  return rt_.run_expr(row, e);
}

}  // namespace torvel::runtime
