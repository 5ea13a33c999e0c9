// Expression typing: the value type of every expression in the environment where it stands,
// with its findings. A sub-expression that cannot be typed gets ⊥, which flows into its parent
// (and may draw the parent's own finding there).
#include <algorithm>
#include <string_view>

#include "syntax/query.h"
#include "typing/checker/checker.h"
#include "typing/checker/messages.h"
#include "util/error.h"

namespace torvel::typing::checker {

using syntax::Expr;
using syntax::ExprKind;
using SK = SimpleType::Kind;

namespace {

// The variant names that operator warnings print.
std::string_view variant_name(syntax::BinOp op) {
  using syntax::BinOp;
  // There is no default case, so a value without a case of its own falls out of the switch into
  // the unreachable call. A new operator needs its printed name added here.
  switch (op) {
    case BinOp::Add: return "Add";
    case BinOp::Sub: return "Sub";
    case BinOp::Mul: return "Mul";
    case BinOp::Div: return "Div";
    case BinOp::Mod: return "Mod";
    case BinOp::Lt: return "Lt";
    case BinOp::Gt: return "Gt";
    case BinOp::Le: return "Le";
    case BinOp::Ge: return "Ge";
    case BinOp::Eq: return "Eq";
    case BinOp::Ne: return "Ne";
    case BinOp::And: return "And";
    case BinOp::Or: return "Or";
    case BinOp::Is: return "Is";
    case BinOp::As: return "As";
    case BinOp::In: return "In";
  }
  util::unreachable("binary operator out of range");
}

std::string_view variant_name(syntax::UnOp op) {
  switch (op) {
    case syntax::UnOp::Neg: return "Neg";
    case syntax::UnOp::Not: return "Not";
  }
  util::unreachable("unary operator out of range");
}

// Compares the kind of the meet with Zero. check_binop, check_unop, check_case and
// check_comprehension use it to ask whether an operand could have the wanted type at all, so a
// type that only partly fits passes.
bool meets_to_zero(const SimpleType& a, const SimpleType& b) {
  return SimpleType::meet(a, b).is(SK::Zero);
}

// The match is exact and case-sensitive, so names must arrive in upper case. A name missing from
// this table goes on to the later branches of check_call and ends as an unknown function if none
// takes it.
bool is_numeric_function(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "LN",   "ABS",  "SIN",  "COS",   "TAN",   "EXP",     "POW",     "LOG",
      "CEIL", "SQRT", "SIGN", "FLOOR", "ROUND", "RADIANS", "DEGREES",
  };
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

// Whether a list comprehension may iterate over a value of type t: a list, a group (its laps),
// or anything that may be one (*). Null, scalars, records and elements never are.
bool may_be_list(const SimpleType& t) {
  return some_member(
      t, [](const SimpleType& m) { return m.is(SK::List) || m.is(SK::Group) || m.is(SK::Star); });
}

}  // namespace

// star_names_ works as a stack that check_comprehension pushes and pops. Nested comprehensions may
// put the same name in it twice, which does no harm to a search for one occurrence.
bool Typechecker::is_star_name(std::string_view name) const {
  return std::find(star_names_.begin(), star_names_.end(), name) != star_names_.end();
}

// The kind decides which get_if result is dereferenced, with no null test, so a case must name the
// alternative that belongs to its kind. Findings go to the errors and warnings members while the
// type is returned, so a bad sub-expression does not stop its siblings from being checked.
SimpleType Typechecker::check_expr(const Expr& e, const TypeEnvironment& env) {
  switch (e.kind()) {
    case ExprKind::Const: return simple_type_of_value(e.get_if<Expr::Const>()->value);
    case ExprKind::Var: return check_var(e.get_if<Expr::Var>()->name, env);
    case ExprKind::AttrLookup: return check_attr(*e.get_if<Expr::AttrLookup>(), env);
    case ExprKind::FieldAccess: return check_field(*e.get_if<Expr::FieldAccess>(), env);
    case ExprKind::Binop: return check_binop(*e.get_if<Expr::Binop>(), env);
    case ExprKind::Unop: return check_unop(*e.get_if<Expr::Unop>(), env);
    case ExprKind::IsNull:
      // The operand is typed for its findings alone. Its type is dropped, and the test is boolean
      // even over ⊥.
      check_expr(*e.get_if<Expr::IsNull>()->operand, env);
      return SimpleType::b();
    case ExprKind::Coalesce: {
      const auto& args = e.get_if<Expr::Coalesce>()->args;
      // An empty argument list is a malformed tree, not a user's mistake, so it is thrown as a
      // fatal error and not added to the findings.
      if (args.empty()) throw util::FatalError(std::string(msg::kCoalesceArity));
      SimpleType t = SimpleType::zero();
      for (const auto& a : args) t = SimpleType::union_(std::move(t), check_expr(a, env));
      return t;
    }
    case ExprKind::Call: return check_call(*e.get_if<Expr::Call>(), env);
    case ExprKind::Record: {
      SimpleType::Fields fields;
      for (const auto& f : e.get_if<Expr::Record>()->fields) {
        // A repeated field name keeps the type of its last value, while the earlier values are
        // still checked for findings: {a: 1, a: 'x'} types a from 'x' alone.
        fields.insert_or_assign(f.name, check_expr(f.value, env));
      }
      return SimpleType::record(std::move(fields));
    }
    case ExprKind::ValueSubquery:
      return check_value_subquery(*e.get_if<Expr::ValueSubquery>()->body, env);
    case ExprKind::Case: return check_case(*e.get_if<Expr::Case>(), env);
    case ExprKind::ListComprehension:
      return check_comprehension(*e.get_if<Expr::ListComprehension>(), env);
    // check_call types its arguments through check_expr before it looks at the name, so the target
    // type of a CAST passes through here and draws no finding.
    case ExprKind::Type: return e.get_if<Expr::Type>()->type;
    case ExprKind::Exists:
      // The body is checked for its findings and its result is dropped, since the test has a
      // boolean value whatever the body yields.
      check_subquery_body(*e.get_if<Expr::Exists>()->body, env);
      return SimpleType::b();
    case ExprKind::NotExists:
      check_subquery_body(*e.get_if<Expr::NotExists>()->body, env);
      return SimpleType::b();
    case ExprKind::Agg: return check_agg(*e.get_if<Expr::Agg>()->agg, env);
  }
  util::unreachable("expression kind out of range");
}

SimpleType Typechecker::check_var(const std::string& name, const TypeEnvironment& env) {
  // Comprehension variables are looked up before the environment, so they shadow a binding of the
  // same name: inside the body of [n IN xs | n], n is * even where the pattern binds a node n.
  if (is_star_name(name)) return SimpleType::star();
  if (const VariableType* t = env.get(name)) return variable_type_to_simple_type(*t);
  errors.push_back(msg::var_not_found(name));
  return SimpleType::zero();
}

SimpleType Typechecker::check_attr(const Expr::AttrLookup& a, const TypeEnvironment& env) {
  if (is_star_name(a.var)) return SimpleType::star();
  const VariableType* vt = env.get(a.var);
  if (!vt) {
    errors.push_back(msg::var_not_found(a.var));
    return SimpleType::zero();
  }
  // The variable exists but its type is ⊥, so this is a warning, where an unknown name is an
  // error. Returning before the attribute lookup keeps a second warning about the attribute from
  // following.
  if (vt->is(VariableType::Kind::Zero)) {
    warnings.push_back(msg::var_bound_to_empty(a.var));
    return SimpleType::zero();
  }
  SimpleType t = VariableType::get_attribute(*vt, a.attr);
  // A missing attribute may come back as ⊥ or as Null, and both draw the warning. The type is
  // returned unchanged, so a parent still sees Null as Null and not as ⊥.
  if (SimpleType::is_empty(t) || t.is(SK::Null)) {
    warnings.push_back(msg::attr_not_found(a.attr, to_string(*vt)));
  }
  return t;
}

SimpleType Typechecker::check_field(const Expr::FieldAccess& f, const TypeEnvironment& env) {
  SimpleType base = check_expr(*f.base, env);
  // * stays * because nothing is known about its fields, and ⊥ is passed up without another
  // warning from this access.
  if (base.is(SK::Star) || base.is(SK::Zero)) return base;
  if (base.is(SK::Record)) {
    const auto& fields = base.fields();
    if (auto it = fields.find(f.field); it != fields.end()) return it->second;
    warnings.push_back(msg::field_not_in_record(f.field, to_string(base)));
    return SimpleType::zero();
  }
  warnings.push_back(msg::field_on_non_record(f.field, to_string(base)));
  return SimpleType::zero();
}

SimpleType Typechecker::check_binop(const Expr::Binop& b, const TypeEnvironment& env) {
  using syntax::BinOp;
  SimpleType l = check_expr(*b.left, env);
  // A type on the right of IS or AS is read straight from the syntax and not typed as an operand.
  // IS gives a boolean whatever the left side is; AS narrows the left type to what it shares with
  // the written one, and adds no warning if that is ⊥. Other operators fall through and treat the
  // type as an ordinary operand.
  if (const auto* ty = b.right->get_if<Expr::Type>()) {
    if (b.op == BinOp::Is) return SimpleType::b();
    if (b.op == BinOp::As) return SimpleType::meet(ty->type, l);
  }
  SimpleType r = check_expr(*b.right, env);
  // delta supplies the type wanted on either side and the result for these two operand types. An
  // operand is off when it shares nothing with the type wanted for it.
  syntax::BinOpDelta d = syntax::delta(b.op, l, r);
  const bool left_off = meets_to_zero(l, d.left);
  const bool right_off = meets_to_zero(r, d.right);
  // A logical operator still makes sense while one side may be a boolean.
  const bool logical = b.op == BinOp::And || b.op == BinOp::Or;
  // With a boolean on the left and a string on the right, only right_off is set: AND is accepted,
  // while an operator such as < is rejected.
  bool rejected = logical ? (left_off && right_off) : (left_off || right_off);
  // An empty result rejects the operator even when both operands pass on their own, so ⊥ does not
  // leave this function without a warning.
  if (SimpleType::is_empty(d.result)) rejected = true;
  if (rejected) {
    warnings.push_back(msg::binop_undefined(variant_name(b.op), to_string(l), to_string(r)));
    return SimpleType::zero();
  }
  // The result is a member of d, which a plain return would copy, hence the explicit move.
  return std::move(d.result);
}

SimpleType Typechecker::check_unop(const Expr::Unop& u, const TypeEnvironment& env) {
  SimpleType t = check_expr(*u.operand, env);
  // This delta depends on the operator alone, so an accepted operand has no influence on the
  // result type.
  syntax::UnOpDelta d = syntax::delta(u.op);
  if (meets_to_zero(t, d.operand)) {
    warnings.push_back(msg::unop_undefined(variant_name(u.op), to_string(t)));
    return SimpleType::zero();
  }
  return std::move(d.result);
}

SimpleType Typechecker::check_case(const Expr::Case& c, const TypeEnvironment& env) {
  SimpleType t = SimpleType::zero();
  for (const auto& br : c.branches) {
    SimpleType cond = check_expr(br.cond, env);
    // A condition that cannot be boolean draws a warning, but its branch still adds its result
    // type to the union below.
    if (meets_to_zero(cond, SimpleType::b()))
      warnings.push_back(msg::case_cond_not_bool(to_string(cond)));
    t = SimpleType::union_(std::move(t), check_expr(br.result, env));
  }
  if (c.else_expr) t = SimpleType::union_(std::move(t), check_expr(**c.else_expr, env));
  return t;
}

SimpleType Typechecker::check_comprehension(const Expr::ListComprehension& lc,
                                            const TypeEnvironment& env) {
  // The source is typed before the variable is pushed, so a name in it keeps its outer meaning: in
  // [x IN x | x] the second x is the enclosing one.
  SimpleType source = check_expr(*lc.source, env);
  // ⊥ has had its finding already.
  if (!SimpleType::is_empty(source) && !may_be_list(source)) {
    warnings.push_back(msg::comprehension_source_not_list(to_string(source)));
  }
  // The name must be on the stack for the filter and the body and off it again afterwards. A
  // return added between this push and the pop would leave the name typed as * in the rest of the
  // query.
  star_names_.push_back(lc.var);
  if (lc.filter) {
    SimpleType cond = check_expr(**lc.filter, env);
    if (meets_to_zero(cond, SimpleType::b())) {
      warnings.push_back(msg::comprehension_where_not_bool(to_string(cond)));
    }
  }
  SimpleType body = check_expr(*lc.body, env);
  star_names_.pop_back();
  return SimpleType::list(std::move(body));
}

SimpleType Typechecker::check_value_subquery(const syntax::Query& body,
                                             const TypeEnvironment& env) {
  TypecheckResult r = check_subquery_body(body, env);
  // This test follows the body check, so a body without a RETURN item still has its own findings
  // reported. An absent list and an empty one count the same.
  if (!body.returns || body.returns->empty()) {
    errors.emplace_back(msg::kValueNoReturn);
    return SimpleType::zero();
  }
  // The item is typed in the environment the body produced, so it sees the variables bound there.
  // The first item alone gives the subquery its type.
  return check_expr(body.returns->front().expr, r.env);
}

SimpleType Typechecker::check_agg(const syntax::Aggregator& a, const TypeEnvironment& env) {
  const auto* g = a.general();
  if (!g) return SimpleType::z();
  // The argument is typed even for a count, whose result does not depend on it, so that mistakes
  // inside it are reported.
  SimpleType t = check_expr(g->expr, env);
  // An aggregate over a group variable's values sees one lap's values at a time.
  if (t.is(SK::Group)) t = SimpleType(t.inner());
  switch (g->kind) {
    case syntax::GeneralSetKind::Count: return SimpleType::z();
    case syntax::GeneralSetKind::Sum: return SimpleType::union_of(SimpleType::z(), SimpleType::f());
    case syntax::GeneralSetKind::Avg: return SimpleType::f();
    case syntax::GeneralSetKind::Min:
    case syntax::GeneralSetKind::Max: return t;
    case syntax::GeneralSetKind::CollectList: return SimpleType::list(std::move(t));
  }
  util::unreachable("aggregate kind out of range");
}

SimpleType Typechecker::check_call(const Expr::Call& c, const TypeEnvironment& env) {
  std::vector<SimpleType> args;
  args.reserve(c.args.size());
  // Arguments are typed once, in order and before the name is examined, so a call to an unknown
  // function still reports what is wrong inside its arguments.
  for (const auto& a : c.args) args.push_back(check_expr(a, env));
  const std::string_view name = c.name;

  if (is_numeric_function(name)) {
    bool nullable = false;
    for (const auto& t : args) {
      // A plain Null argument is accepted here and makes the result nullable instead: LN(null)
      // gives no error and has the type float or null.
      if (!t.is(SK::Null) && !has_numeric_branch(t))
        errors.push_back(msg::numeric_arg(name, to_string(t)));
      nullable = nullable || type_admits_null(t);
    }
    // SIGN and ABS keep an integer an integer, where the other numeric functions give a float: ABS
    // of an integer is z, SQRT of one is f. The empty test must come first, as front() on an empty
    // vector is undefined.
    if (!args.empty() && args.front().is(SK::Z) && (name == "SIGN" || name == "ABS")) {
      return SimpleType::z();
    }
    return nullable ? SimpleType::union_of(SimpleType::f(), SimpleType::null()) : SimpleType::f();
  }
  if (msg::is_path_function(name)) {
    if (args.empty()) {
      errors.push_back(msg::path_arg_missing(name));
    } else if (SimpleType::is_empty(SimpleType::meet(args.front(), SimpleType::path()))) {
      errors.push_back(msg::path_arg(name, to_string(args.front())));
    }
    // The result type is given even after an argument error, so the parent works with a real type
    // and not with ⊥.
    if (name == "PATH_LENGTH" || name == "CARDINALITY") return SimpleType::z();
    return SimpleType::list(SimpleType::star());
  }
  if (name == "DATE" || name == "LOCAL_DATETIME") {
    if (!args.empty()) {
      const SimpleType& t = args.front();
      // * and records are let through by kind, as the meet with string tests for the other
      // accepted form only. A call without arguments skips the test.
      if (!t.is(SK::Star) && !t.is(SK::Record) &&
          SimpleType::is_empty(SimpleType::meet(t, SimpleType::s()))) {
        errors.push_back(msg::temporal_arg(name, to_string(t)));
      }
    }
    return name == "DATE" ? SimpleType::date() : SimpleType::local_datetime();
  }
  if (name == "CAST") {
    // This reads the syntax in c.args, not the types in args, because the target must be written
    // as a type. The result is that type, whatever the type of the first argument.
    if (c.args.size() >= 2) {
      if (const auto* ty = c.args[1].get_if<Expr::Type>()) return ty->type;
    }
    errors.emplace_back(msg::kCastMissingTarget);
    return SimpleType::zero();
  }
  if (name == "VECTOR") {
    // The two tests are independent: three arguments with a wrong second one give two errors,
    // while a single argument gives the arity error alone.
    if (args.size() != 2) errors.push_back(msg::vector_arity(args.size()));
    if (args.size() >= 2 && SimpleType::is_empty(SimpleType::meet(args[1], SimpleType::s()))) {
      errors.push_back(msg::vector_attr(to_string(args[1])));
    }
    return SimpleType::list(SimpleType::f());
  }
  // A call gets here when no branch above has returned, so a new built-in needs its branch before
  // this point.
  errors.push_back(msg::unknown_function(name));
  return SimpleType::zero();
}

SimpleType Typechecker::order_key_type(const Expr& e, const TypeEnvironment& env) {
  // A constant sort key takes its type from const_order_type, not from simple_type_of_value as it
  // would in check_expr.
  if (const auto* c = e.get_if<Expr::Const>()) return const_order_type(c->value);
  if (const auto* v = e.get_if<Expr::Var>()) {
    // A group variable types as * in expressions, but a list of bindings is no sort key.
    const VariableType* t = env.get(v->name);
    // The group type is returned as such so that the caller can tell it from an ordinary *. An
    // unbound name fails this test and goes to check_expr, which reports it.
    if (t && t->is(VariableType::Kind::Group)) return SimpleType::group(SimpleType::star());
  }
  return check_expr(e, env);
}

}  // namespace torvel::typing::checker
