// Expression evaluation: Runtime::run_expr and its kernel eval_binop.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "runtime/aggregate.h"
#include "runtime/builtins.h"
#include "runtime/checked_int.h"
#include "runtime/compare.h"
#include "runtime/engine.h"
#include "runtime/exists.h"
#include "runtime/value_subquery.h"
#include "util/error.h"

namespace torvel::runtime {

using model::PathValue;
using model::PathValueKind;
using model::Value;
using model::ValueKind;
using syntax::BinOp;
using syntax::Expr;
using syntax::UnOp;
using typing::SimpleType;

namespace {

std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }

std::string cannot_cast(const Value& v, const SimpleType& t) {
  return "cannot cast " + model::to_string(v) + " to " + typing::to_string(t);
}

// The operand admission of a binary operator when both operand types are `*`: what
// syntax::delta(op, *, *).left admits, tested without building the type.
bool admitted(BinOp op, const Value& v) {
  const ValueKind k = v.kind();
  if (k == ValueKind::Null) return true;
  switch (op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div: return k == ValueKind::Int || k == ValueKind::Float;
    case BinOp::Mod: return k == ValueKind::Int;
    case BinOp::And:
    case BinOp::Or: return k == ValueKind::Bool;
    default: return true;
  }
}

// Pairs for which run_expr skips the admitted() test. Without this, datetime + 5 would fail there,
// because admitted() takes just Int and Float for Add. Pairs not listed still go through
// admitted(): Int - LocalDatetime gives false here and is then refused for its right operand, and
// so is Date + Int for its left.
bool temporal_binop_applies(BinOp op, ValueKind l, ValueKind r) {
  const bool l_time = l == ValueKind::Date || l == ValueKind::LocalDatetime;
  const bool r_time = r == ValueKind::Date || r == ValueKind::LocalDatetime;
  if (l == ValueKind::Int && r == ValueKind::LocalDatetime) return op == BinOp::Add;
  if (l == ValueKind::LocalDatetime && r == ValueKind::Int) return op == BinOp::Add || op == BinOp::Sub;
  if (l_time && r_time) {
    return op == BinOp::Lt || op == BinOp::Gt || op == BinOp::Le || op == BinOp::Ge || op == BinOp::Eq ||
           op == BinOp::Ne;
  }
  return false;
}

// An integer result, or the overflow error where it is out of range.
ExprResult int_result(std::optional<std::int64_t> r) {
  if (!r) return fail(std::string(kIntegerOverflow));
  return Value(*r);
}
// Clamps to the int64 limits instead of failing. An addition overflows only when both operands
// have the same sign, so the sign of b alone tells which limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
// Subtracting a negative b can only overflow upwards, and subtracting a positive one only
// downwards. For example, -2 minus the int64 maximum overflows with b > 0 and yields the int64
// minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool is_number(ValueKind k) { return k == ValueKind::Int || k == ValueKind::Float; }
// Precondition: v is Int or Float. Large integers are rounded to the nearest double, so
// 9007199254740993 becomes 9007199254740992 once it meets a Float operand.
double as_double(const Value& v) {
  return v.kind() == ValueKind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// The name of an ordering operator in messages.
const char* order_name(BinOp op) {
  switch (op) {
    case BinOp::Lt: return "Lt";
    case BinOp::Gt: return "Gt";
    case BinOp::Le: return "Le";
    default: return "Ge";
  }
}

// Int and Float may be mixed; outside the numbers both kinds must be equal and one of the four
// listed. Lists, records, nodes, edges and paths therefore have no order, and neither does Null,
// which callers must deal with first.
bool orderable_pair(ValueKind l, ValueKind r) {
  if (is_number(l) && is_number(r)) return true;
  return l == r && (l == ValueKind::Str || l == ValueKind::Bool || l == ValueKind::Date ||
                    l == ValueKind::LocalDatetime);
}

// Membership test by eq_verdict over the elements. A True verdict wins at once, even after
// undetermined or incomparable elements; failing that, an incomparable element is an error, then
// an undetermined one gives null, and otherwise the answer is false. Verdicts Undetermined, False,
// True give true, whereas Undetermined, Incomparable give the error.
ExprResult eval_in(const Value& left, const Value& right) {
  if (right.is_null()) return Value();
  const model::ValueList* items = right.get_if<model::ValueList>();
  if (items == nullptr) return fail("'in' requires a list on the right");
  // An empty list gives false even when left is null, as there is nothing to compare it with.
  if (items->empty()) return Value(false);
  bool undetermined = false;
  // Points into the list held by right, so it stays valid for the message below. With several
  // incomparable elements the last one is named.
  const Value* incomparable = nullptr;
  for (const Value& x : *items) {
    switch (eq_verdict(left, x)) {
      case Verdict::True: return Value(true);
      case Verdict::Undetermined: undetermined = true; break;
      case Verdict::Incomparable: incomparable = &x; break;
      case Verdict::False: break;
    }
  }
  if (incomparable != nullptr) {
    return fail("IN is not defined between " + model::to_string(left) + " and " + model::to_string(*incomparable));
  }
  if (undetermined) return Value();
  return Value(false);
}

// AND and OR over admitted operands (Bool or NULL): three-valued.
Value three_valued(BinOp op, const Value& l, const Value& r) {
  const bool l_null = l.is_null(), r_null = r.is_null();
  // as_bool() is read only on operands that are not null. A null leaves lb or rb false, which is
  // why the tests below must consult the null flags to tell it from a real false.
  const bool lb = !l_null && l.as_bool(), rb = !r_null && r.as_bool();
  if (op == BinOp::And) {
    if ((!l_null && !lb) || (!r_null && !rb)) return Value(false);
    if (l_null || r_null) return Value();
    return Value(true);
  }
  if (lb || rb) return Value(true);
  if (l_null || r_null) return Value();
  return Value(false);
}

}  // namespace

// Converts recursively. List and Path items are gathered the same way, nested values included, and
// differ only in the wrapper chosen at the end.
model::Value path_value_to_value(const PathValue& p) {
  switch (p.kind) {
    case PathValueKind::Node: return Value::node(p.id);
    case PathValueKind::DirectedEdge:
    case PathValueKind::UndirectedEdge: return Value::edge(p.id);
    case PathValueKind::Null: return Value();
    case PathValueKind::List:
    case PathValueKind::Path: {
      model::ValueList items;
      items.reserve(p.items.size());
      for (const PathValue& x : p.items) items.push_back(path_value_to_value(x));
      return p.kind == PathValueKind::List ? Value(std::move(items)) : Value::path(std::move(items));
    }
  }
  return Value();
}

namespace {

// Nodes and edges are rebuilt from the id in the binding, while lists and paths are fetched
// through heavy(). Unbound also comes out as null, so a caller that must tell it from a bound null
// has to test has() first, as lookup_var does.
Value binding_value(const Assignment& a, Slot s) {
  const Binding b = a.binding(s);
  switch (b.kind) {
    case BindingKind::Node: return Value::node(b.id);
    case BindingKind::DirectedEdge:
    case BindingKind::UndirectedEdge: return Value::edge(b.id);
    case BindingKind::List:
    case BindingKind::Path: return path_value_to_value(a.heavy(s));
    default: return Value();
  }
}

}  // namespace

// Searches from the back, so the last outer row that binds the slot hides earlier ones. An empty
// optional means that no outer row binds it, which differs from a found PathValue of kind Null.
std::optional<PathValue> Runtime::correlation_lookup(Slot s) const {
  for (auto it = outer_rows_.rbegin(); it != outer_rows_.rend(); ++it) {
    if (it->has(s)) return it->get(s);
  }
  return std::nullopt;
}

// Resolves a name in a fixed order: comprehension variables in scoped_, scalars of the row, other
// bindings of the row, then outer rows. Changing the order changes which binding hides which. A
// name with no slot in vars_ cannot be bound anywhere, so it fails at once.
ExprResult Runtime::lookup_var(const Assignment& row, std::string_view name) {
  const std::optional<Slot> slot = vars_.find(name);
  if (!slot) return fail("variable '" + std::string(name) + "' not bound");
  // Runs backwards because a nested comprehension can reuse a variable name and thus its slot; the
  // entry pushed last must win.
  for (auto it = scoped_.rbegin(); it != scoped_.rend(); ++it) {
    if (it->first == *slot) return it->second;
  }
  if (const Value* v = row.get_scalar(*slot)) return *v;
  if (row.has(*slot)) return binding_value(row, *slot);
  if (auto outer = correlation_lookup(*slot)) return path_value_to_value(*outer);
  return fail("variable '" + std::string(name) + "' not bound");
}

// The id alone does not say whether it belongs to a node or an edge, so the caller passes that in
// edge. A property that is absent yields null, not an error.
ExprResult Runtime::property_value(bool edge, std::uint32_t id, std::string_view attr) {
  std::optional<Value> v = edge ? graph_.edge_prop(id, attr) : graph_.node_prop(id, attr);
  if (!v) return Value();
  return std::move(*v);
}

// Reads an attribute from a binding. On a list it maps over the elements and returns a list of the
// same length.
ExprResult Runtime::attr_of_pathvalue(const PathValue& binding, std::string_view var, std::string_view attr) {
  switch (binding.kind) {
    case PathValueKind::Node: return property_value(false, binding.id, attr);
    case PathValueKind::DirectedEdge:
    case PathValueKind::UndirectedEdge: return property_value(true, binding.id, attr);
    case PathValueKind::Null:
    case PathValueKind::Path: return fail("variable '" + std::string(var) + "' has no id");
    case PathValueKind::List: {
      model::ValueList out;
      out.reserve(binding.items.size());
      for (const PathValue& x : binding.items) {
        ExprResult r = attr_of_pathvalue(x, var, attr);
        // An element that fails becomes null, which keeps positions aligned: a list of node, Null,
        // node yields three entries with null in the middle. The same Null outside a list is an
        // error.
        out.push_back(r ? std::move(*r) : Value());
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

// Follows the precedence of lookup_var for scoped variables, row and outer rows, but reads the
// attribute directly from the element instead of first building a Value for the variable.
ExprResult Runtime::lookup_attr(const Assignment& row, std::string_view var, std::string_view attr) {
  const std::optional<Slot> slot = vars_.find(var);
  if (!slot) return fail("variable '" + std::string(var) + "' not bound");
  for (auto it = scoped_.rbegin(); it != scoped_.rend(); ++it) {
    // The first scoped entry with this slot settles the lookup: the code after this test always
    // returns, so a comprehension variable never falls through to a row binding of the same name.
    if (it->first != *slot) continue;
    const Value& v = it->second;
    if (const auto* rec = v.get_if<model::ValueRecord>()) {
      auto f = rec->find(attr);
      // A field the record lacks reads as null.
      return f == rec->end() ? Value() : f->second;
    }
    if (const auto* n = v.get_if<model::NodeRef>()) return property_value(false, n->id, attr);
    if (const auto* e = v.get_if<model::EdgeRef>()) return property_value(true, e->id, attr);
    // A null scoped value ends up here too, unlike in FieldAccess, where a null base stays null.
    // Inside a comprehension body that evaluates to this error, the entry becomes null.
    return fail("attribute '" + std::string(attr) + "' access on non-element value: " + model::to_string(v));
  }
  const Binding b = row.binding(*slot);
  switch (b.kind) {
    case BindingKind::Node: return property_value(false, b.id, attr);
    case BindingKind::DirectedEdge:
    case BindingKind::UndirectedEdge: return property_value(true, b.id, attr);
    case BindingKind::Null:
    case BindingKind::Path: return fail("variable '" + std::string(var) + "' has no id");
    case BindingKind::List: return attr_of_pathvalue(row.heavy(*slot), var, attr);
    // Unbound alone leaves the switch and tries the outer rows. A variable bound to Null in this
    // row has already failed above, so it still hides an outer binding.
    case BindingKind::Unbound: break;
  }
  if (auto outer = correlation_lookup(*slot)) return attr_of_pathvalue(*outer, var, attr);
  return fail("variable '" + std::string(var) + "' not bound");
}

// Evaluates a tree recursively, returning failures as values. Operators, field access and CASE
// results pass a failure up, while IsNull, Coalesce, Record fields, CASE conditions and list
// comprehensions absorb it as null, false or an empty list. Keep that split in mind when adding an
// error: some parents will hide it.
ExprResult Runtime::run_expr(const Assignment& row, const Expr& e) {
  switch (e.kind()) {
    case syntax::ExprKind::Const: return e.get_if<Expr::Const>()->value;
    case syntax::ExprKind::Var: return lookup_var(row, e.get_if<Expr::Var>()->name);
    case syntax::ExprKind::AttrLookup: {
      const auto& a = *e.get_if<Expr::AttrLookup>();
      return lookup_attr(row, a.var, a.attr);
    }
    case syntax::ExprKind::FieldAccess: {
      const auto& f = *e.get_if<Expr::FieldAccess>();
      ExprResult base = run_expr(row, *f.base);
      // Returns base for both a failure and a null, so a chain of accesses stops at its first null
      // instead of reporting a non-record.
      if (!base || base->is_null()) return base;
      if (const auto* rec = base->get_if<model::ValueRecord>()) {
        auto it = rec->find(f.field);
        return it == rec->end() ? Value() : it->second;
      }
      return fail("field access on non-record value: " + model::to_string(*base));
    }
    case syntax::ExprKind::Binop: {
      const auto& b = *e.get_if<Expr::Binop>();
      // Is and As are split off before the right side is evaluated, because that side is a type
      // expression and run_expr fails on a bare type.
      if (b.op == BinOp::Is || b.op == BinOp::As) {
        ExprResult left = run_expr(row, *b.left);
        if (!left) return left;
        const auto* type = b.right->get_if<Expr::Type>();
        if (type == nullptr) return fail(b.op == BinOp::Is ? "invalid 'is' operands" : "invalid 'as' operands");
        if (b.op == BinOp::Is) return Value(Expr::value_is_type(*left, type->type));
        // The cast checks and does not convert: a matching value comes back unchanged, and null
        // passes for any type.
        if (left->is_null() || Expr::value_is_type(*left, type->type)) return left;
        return fail(cannot_cast(*left, type->type));
      }
      ExprResult left = run_expr(row, *b.left);
      // Both sides are evaluated before either is tested, so And and Or do not short-circuit:
      // false AND a failing operand is a failure. If both fail, the left error is reported.
      ExprResult right = run_expr(row, *b.right);
      if (!left) return left;
      if (!right) return right;
      if (!temporal_binop_applies(b.op, left->kind(), right->kind())) {
        // The message names the admitted type; it is built only on failure.
        if (!admitted(b.op, *left)) return fail(cannot_cast(*left, syntax::delta(b.op, SimpleType::star(), SimpleType::star()).left));
        if (!admitted(b.op, *right)) {
          return fail(cannot_cast(*right, syntax::delta(b.op, SimpleType::star(), SimpleType::star()).left));
        }
      }
      return eval_binop(b.op, *left, *right);
    }
    case syntax::ExprKind::Unop: {
      const auto& u = *e.get_if<Expr::Unop>();
      ExprResult v = run_expr(row, *u.operand);
      // Null survives both NOT and negation, so the kind checks below see non-null values only.
      if (!v || v->is_null()) return v;
      if (u.op == UnOp::Not) {
        if (v->kind() != ValueKind::Bool) return fail(cannot_cast(*v, syntax::delta(u.op).operand));
        return Value(!v->as_bool());
      }
      // The int64 minimum has no positive counterpart, hence the checked negation and the overflow
      // error where there is no result.
      if (v->kind() == ValueKind::Int) return int_result(checked_neg(v->as_int()));
      if (v->kind() == ValueKind::Float) return Value(-v->as_float());
      return fail(cannot_cast(*v, syntax::delta(u.op).operand));
    }
    case syntax::ExprKind::IsNull: {
      const auto& n = *e.get_if<Expr::IsNull>();
      ExprResult v = run_expr(row, *n.operand);
      // A failing operand counts as null, so IS NULL on it is true and IS NOT NULL is false; this
      // expression itself never fails.
      const bool is_null = !v || v->is_null();
      return Value(n.negated ? !is_null : is_null);
    }
    case syntax::ExprKind::Coalesce: {
      for (const Expr& a : e.get_if<Expr::Coalesce>()->args) {
        ExprResult v = run_expr(row, a);
        // Failures are skipped like nulls. If no argument gives a value the result is null, and
        // the errors are lost. Arguments after the first usable one are not evaluated.
        if (v && !v->is_null()) return v;
      }
      return Value();
    }
    case syntax::ExprKind::Call: return eval_call(row, *e.get_if<Expr::Call>());
    case syntax::ExprKind::Record: {
      model::ValueRecord out;
      for (const auto& f : e.get_if<Expr::Record>()->fields) {
        ExprResult v = run_expr(row, f.value);
        // A repeated field name keeps the last value, and a field whose expression fails is stored
        // as null, so the record still has that key.
        out.insert_or_assign(f.name, v ? std::move(*v) : Value());
      }
      return Value(std::move(out));
    }
    case syntax::ExprKind::ValueSubquery: {
      // The scope object is named so that it lives until the subquery has been evaluated; an
      // unnamed temporary would be destroyed at the end of its own statement.
      const PrefixScope outside(*this);
      return eval_value_subquery(*this, row, *e.get_if<Expr::ValueSubquery>()->body);
    }
    case syntax::ExprKind::Case: {
      const auto& c = *e.get_if<Expr::Case>();
      for (const auto& branch : c.branches) {
        ExprResult cond = run_expr(row, branch.cond);
        // A failing or null condition counts as not matched and the next branch is tried. A
        // condition of another non-bool kind, such as the integer 1, fails the whole CASE instead.
        if (!cond || cond->is_null()) continue;
        if (cond->kind() != ValueKind::Bool) {
          return fail("CASE WHEN condition must be bool, got " + model::to_string(*cond));
        }
        // Only the chosen result is evaluated, and its failure is passed up instead of trying
        // later branches.
        if (cond->as_bool()) return run_expr(row, branch.result);
      }
      if (c.else_expr) return run_expr(row, **c.else_expr);
      return Value();
    }
    case syntax::ExprKind::ListComprehension: return eval_list_comprehension(row, *e.get_if<Expr::ListComprehension>());
    case syntax::ExprKind::Type: return fail("bare type expression");
    // A subquery's patterns are its own: no prefix of the pattern testing it governs them.
    case syntax::ExprKind::Exists: {
      const PrefixScope outside(*this);
      return eval_exists(*this, row, *e.get_if<Expr::Exists>()->body, false);
    }
    case syntax::ExprKind::NotExists: {
      const PrefixScope outside(*this);
      return eval_exists(*this, row, *e.get_if<Expr::NotExists>()->body, true);
    }
    case syntax::ExprKind::Agg: return eval_elementwise_agg(row, *e.get_if<Expr::Agg>()->agg);
  }
  util::unreachable("expression kind");
}

// Evaluates filter and body once per item with the variable pushed on scoped_, where lookup_var
// and lookup_attr find it before anything in the row. For source [1, null, 3] and filter x > 1,
// the null comparison gives null and is dropped, so only 3 reaches the body.
ExprResult Runtime::eval_list_comprehension(const Assignment& row, const Expr::ListComprehension& lc) {
  ExprResult source = run_expr(row, *lc.source);
  // A failing or null source gives an empty list, while a non-null value of another kind is an
  // error.
  if (!source || source->is_null()) return Value(model::ValueList{});
  const auto* items = source->get_if<model::ValueList>();
  if (items == nullptr) return fail("list comprehension source is not a list: " + model::to_string(*source));
  // The slot must exist in vars_ before the filter and body run, since their lookups go from name
  // to slot with find().
  const Slot slot = vars_.intern(lc.var);
  model::ValueList out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    // Each push needs exactly one pop before the next item. An entry left behind would keep hiding
    // row bindings of this slot after the comprehension ends.
    scoped_.emplace_back(slot, item);
    bool keep = true;
    if (lc.filter) {
      ExprResult f = run_expr(row, **lc.filter);
      // Only a true Bool keeps the item; a filter that fails or yields null or a non-bool drops it
      // silently.
      keep = f && f->kind() == ValueKind::Bool && f->as_bool();
    }
    if (keep) {
      ExprResult body = run_expr(row, *lc.body);
      scoped_.pop_back();
      // A failing body leaves a null in the output, so the length equals the number of items kept.
      out.push_back(body ? std::move(*body) : Value());
    } else {
      scoped_.pop_back();
    }
  }
  return Value(std::move(out));
}

bool Runtime::agg_is_elementwise(const syntax::Aggregator& a) const {
  // With no group variables there is nothing to run over element by element, so the aggregate is
  // refused without examining it.
  if (group_vars_.empty()) return false;
  return a.is_elementwise([this](std::string_view name) { return is_group_var(name); });
}

// Reduces the list that the aggregate's argument yields within one row, rather than aggregating
// over several rows.
ExprResult Runtime::eval_elementwise_agg(const Assignment& row, const syntax::Aggregator& a) {
  if (!agg_is_elementwise(a)) return fail("aggregate not valid outside a RETURN projection");
  // The dereference relies on the elementwise check just above, so that check has to stay first.
  const syntax::Aggregator::GeneralSet& g = *a.general();
  ExprResult list = run_expr(row, g.expr);
  if (!list) return list;
  // A null argument is reduced as an empty list, leaving the result for no elements to
  // reduce_elements. A non-null value that is not a list gives null below.
  if (list->is_null()) return reduce_elements(g.kind, g.quantifier, {});
  const model::ValueList* items = list->get_if<model::ValueList>();
  if (items == nullptr) return Value();
  return reduce_elements(g.kind, g.quantifier, *items);
}

// Applies an operator to evaluated operands. Precondition: they passed the admission test in
// run_expr, since several branches read integers, floats or bools without checking the kind again.
// Is and As must not be passed.
ExprResult Runtime::eval_binop(BinOp op, const Value& left, const Value& right) {
  const ValueKind lk = left.kind();
  const ValueKind rk = right.kind();
  const bool any_null = lk == ValueKind::Null || rk == ValueKind::Null;
  switch (op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul: {
      if (any_null) return Value();
      if (lk == ValueKind::Int && rk == ValueKind::Int) {
        const std::int64_t a = left.as_int(), b = right.as_int();
        // Integer arithmetic reports overflow instead of wrapping: the int64 maximum plus 1 is an
        // error. Once one operand is Float, both are computed as doubles with no range check.
        return int_result(op == BinOp::Add ? checked_add(a, b) : op == BinOp::Sub ? checked_sub(a, b) : checked_mul(a, b));
      }
      if (is_number(lk) && is_number(rk)) {
        const double a = as_double(left), b = as_double(right);
        return Value(op == BinOp::Add ? a + b : op == BinOp::Sub ? a - b : a * b);
      }
      // The integer is applied directly to the ms field, and the result clamps at the int64
      // limits, unlike plain integers, which fail. Mul does not get here because admission refuses
      // a datetime for it.
      if (lk == ValueKind::LocalDatetime && rk == ValueKind::Int) {
        const std::int64_t ms = left.get_if<model::LocalDatetime>()->ms;
        return Value(model::LocalDatetime{op == BinOp::Add ? saturating_add(ms, right.as_int())
                                                           : saturating_sub(ms, right.as_int())});
      }
      if (lk == ValueKind::Int && rk == ValueKind::LocalDatetime) {
        // No look at op is needed: with the integer on the left, admission lets through Add alone.
        return Value(model::LocalDatetime{saturating_add(right.get_if<model::LocalDatetime>()->ms, left.as_int())});
      }
      util::unreachable("arithmetic on operands that were not admitted");
    }
    case BinOp::Div: {
      if (any_null) return Value();
      if (lk == ValueKind::Int && rk == ValueKind::Int) {
        const std::int64_t a = left.as_int(), b = right.as_int();
        if (b == 0) return fail("division by zero");
        return int_result(checked_div(a, b));
      }
      // Reached when at least one side is Float. There is no zero test here, so a zero divisor
      // follows double division: under IEEE 754, 1.0 / 0.0 is infinity.
      return Value(as_double(left) / as_double(right));
    }
    case BinOp::Mod: {
      if (any_null) return Value();
      const std::int64_t a = left.as_int(), b = right.as_int();
      if (b == 0) return fail("MOD divisor must not be zero");
      // The one remainder C++ leaves undefined (it traps): its quotient is out of range.
      if (b == -1 && a == std::numeric_limits<std::int64_t>::min()) return fail("MOD result out of range");
      // The remainder takes the sign of the dividend, as C++ defines it: -7 % 3 is -1 and 7 % -3
      // is 1.
      return Value(a % b);
    }
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::Le:
    case BinOp::Ge: {
      // Must precede orderable_pair, which rejects Null and would turn a null comparison into an
      // error.
      if (any_null) return Value();
      if (!orderable_pair(lk, rk)) return fail(std::string(order_name(op)) + " is not defined between these operands");
      return Value(cmp_values(left, op, right));
    }
    case BinOp::Eq:
    case BinOp::Ne: {
      // Nulls are left to eq_verdict, with no early return here. Ne swaps the answers for True and
      // False but shares the other two outcomes, so it is not a plain negation of Eq: an
      // undetermined verdict gives null for both.
      switch (eq_verdict(left, right)) {
        case Verdict::True: return Value(op == BinOp::Eq);
        case Verdict::False: return Value(op == BinOp::Ne);
        case Verdict::Undetermined: return Value();
        case Verdict::Incomparable:
          return fail(std::string(syntax::text_of(op)) + " is not defined between " + model::to_string(left) +
                      " and " + model::to_string(right));
      }
      return Value();
    }
    case BinOp::And:
    case BinOp::Or: return three_valued(op, left, right);
    case BinOp::In: return eval_in(left, right);
    case BinOp::Is:
    case BinOp::As: break;
  }
  util::unreachable("eval_binop on a type operator");
}

// Arguments are handed over unevaluated with a callback, so call_builtin controls whether and when
// each one runs. The callback holds row by reference and must not be kept after the call.
ExprResult Runtime::eval_call(const Assignment& row, const Expr::Call& call) {
  return call_builtin(call.name, call.args, [&](const Expr& a) { return run_expr(row, a); }, BuiltinContext{&graph_});
}

// Derives a type from the value itself, descending into lists and records. Null has the type
// zero().
SimpleType Runtime::value_type(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return SimpleType::zero();
    case ValueKind::Int: return SimpleType::z();
    case ValueKind::Float: return SimpleType::f();
    case ValueKind::Str: return SimpleType::s();
    case ValueKind::Bool: return SimpleType::b();
    case ValueKind::Node: return SimpleType::node();
    case ValueKind::Edge: return SimpleType::edge();
    case ValueKind::Path: return SimpleType::path();
    case ValueKind::Date: return SimpleType::date();
    case ValueKind::LocalDatetime: return SimpleType::local_datetime();
    case ValueKind::List: {
      const auto& items = v.as_list();
      // An empty list offers no element to type, so its element type is star() and not the zero()
      // that the fold below would leave.
      if (items.empty()) return SimpleType::list(SimpleType::star());
      SimpleType t = SimpleType::zero();
      // Folds the element types into one union: for [1, "a", null] it starts from zero() and adds
      // z(), s() and zero() in turn.
      for (const Value& x : items) t = SimpleType::union_(std::move(t), value_type(x));
      return SimpleType::list(std::move(t));
    }
    case ValueKind::Record: {
      SimpleType::Fields fields;
      for (const auto& [k, x] : v.as_record()) fields.emplace(k, value_type(x));
      return SimpleType::record(std::move(fields));
    }
  }
  return SimpleType::star();
}

}  // namespace torvel::runtime
