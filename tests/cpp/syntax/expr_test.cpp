/*
 * Checks expression trees from four sides: their text form, copying and equality, the typing rules
 * of operators and values, and the walks that collect variables, aggregates and subqueries. Most
 * tests are tables: each row holds an input and its expected outcome, and one loop at the end runs
 * them all with EXPECT, so a failing row does not hide later ones. Trees come from the short
 * builders, and the text form or a row name identifies the row that failed. The cases share no
 * mutable state, so their order does not matter.
 */
#include "syntax/expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/builders.h"
#include "syntax/query.h"

using namespace torvel::syntax;
using namespace torvel::syntax::build;
using torvel::model::Value;
using torvel::model::ValueList;
using torvel::model::ValueRecord;
using torvel::typing::SimpleType;

namespace {

// A cast is an ordinary call named CAST whose second argument is a type expression; the printer's
// special form depends on exactly this shape.
Expr cast(Expr x, SimpleType t) {
  std::vector<Expr> args;
  args.push_back(std::move(x));
  args.push_back(Expr::type(std::move(t)));
  return Expr::call("CAST", std::move(args));
}

// Leaves kind and quantifier open, where the sum builder fixes both.
Expr agg(GeneralSetKind k, SetQuantifier q, Expr arg) {
  return Expr::agg(Aggregator::general_set(k, q, std::move(arg)));
}

// Gives the argument lists an explicit vector type, so a braced list can be written inline in the
// tables.
std::vector<Expr> list(std::initializer_list<Expr> xs) { return std::vector<Expr>(xs); }

}  // namespace

TEST(ExprText, Forms) {
  struct Case {
    Expr e;
    std::string text;
  };
  // Binary forms carry their own parentheses, so nesting stays unambiguous without precedence
  // rules, while the unary operators print bare. The float constant 2.0 keeps its fraction, which
  // separates it from the integer 2, and a record keeps duplicate keys in the order written.
  const std::vector<Case> cases = {
      {bin(BinOp::Mul, bin(BinOp::Add, v("a"), v("b")), v("c")), "((a + b) * c)"},
      {Expr::unop(UnOp::Neg, v("x")), "- x"},
      {Expr::unop(UnOp::Not, v("x")), "not x"},
      {Expr::is_null(v("x"), false), "(x IS NULL)"},
      {Expr::is_null(v("x"), true), "(x IS NOT NULL)"},
      {cast(v("x"), SimpleType::z()), "CAST(x AS int)"},
      {bin(BinOp::Mod, v("a"), v("b")), "MOD(a, b)"},
      {lit(3), "3"},
      {Expr::constant(Value(2.0)), "2.0"},
      {Expr::attr("n", "name"), "n.name"},
      {Expr::field(Expr::field(v("r"), "a"), "b"), "r.a.b"},
      {Expr::coalesce(list({v("a"), lit(1)})), "COALESCE(a, 1)"},
      {Expr::call("ABS", list({v("x")})), "ABS(x)"},
      {Expr::call("PI", {}), "PI()"},
      // CAST shows as CAST only with exactly two arguments.
      {Expr::call("CAST", list({v("x")})), "CAST(x)"},
      {Expr::record({{"a", lit(1)}, {"b", v("x")}, {"a", lit(2)}}), "RECORD { a: 1, b: x, a: 2 }"},
      {Expr::case_({{bin(BinOp::Gt, v("x"), lit(0)), lit(1)}, {v("y"), lit(2)}}, lit(3)),
       "CASE WHEN (x > 0) THEN 1 WHEN y THEN 2 ELSE 3 END"},
      {Expr::case_({{v("c"), lit(1)}}, std::nullopt), "CASE WHEN c THEN 1 END"},
      {Expr::list_comprehension("x", v("xs"), bin(BinOp::Gt, v("x"), lit(1)),
                                bin(BinOp::Mul, v("x"), lit(2))),
       "[x IN xs WHERE (x > 1) | (x * 2)]"},
      {Expr::list_comprehension("x", v("xs"), std::nullopt, v("x")), "[x IN xs | x]"},
      {Expr::type(SimpleType::union_of(SimpleType::z(), SimpleType::null())), "int | null"},
      {count_star(), "COUNT(*)"},
      {agg(GeneralSetKind::Count, SetQuantifier::Distinct, v("x")), "COUNT(DISTINCT x)"},
      {agg(GeneralSetKind::Count, SetQuantifier::All, v("x")), "COUNT(x)"},
      {agg(GeneralSetKind::CollectList, SetQuantifier::All, v("x")), "COLLECT_LIST(x)"},
      {bin(BinOp::Add, agg(GeneralSetKind::Avg, SetQuantifier::All, Expr::attr("n", "x")), lit(1)),
       "(AVG(n.x) + 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.e), c.text);
}

TEST(ExprText, EveryOperator) {
  struct Case {
    BinOp op;
    const char* text;
  };
  const Case cases[] = {
      {BinOp::Add, "(a + b)"},     {BinOp::Sub, "(a - b)"},  {BinOp::Mul, "(a * b)"},
      {BinOp::Div, "(a / b)"},     {BinOp::Mod, "MOD(a, b)"}, {BinOp::Lt, "(a < b)"},
      {BinOp::Gt, "(a > b)"},      {BinOp::Le, "(a <= b)"},  {BinOp::Ge, "(a >= b)"},
      {BinOp::Eq, "(a = b)"},      {BinOp::Ne, "(a != b)"},  {BinOp::And, "(a and b)"},
      {BinOp::Or, "(a or b)"},     {BinOp::Is, "(a TYPED b)"}, {BinOp::As, "(a as b)"},
      {BinOp::In, "(a in b)"},
  };
  // The operands stay the same throughout, so only the operator can change the text. Mod is the
  // one printed as a function, and Is prints as TYPED.
  for (const auto& c : cases) EXPECT_EQ(to_string(bin(c.op, v("a"), v("b"))), c.text);
  // The position of each operator is the comparison code other stages pass on.
  EXPECT_EQ(static_cast<int>(BinOp::Lt), 5);
  // Counting from Add at 0 in the table above, Lt is 5, Ne is 10 and In is 15. An operator
  // inserted or moved before one of these shifts its number and fails here.
  EXPECT_EQ(static_cast<int>(BinOp::Ne), 10);
  EXPECT_EQ(static_cast<int>(BinOp::In), 15);
}

TEST(ExprText, Subqueries) {
  const Query one = query_of({node("n")});
  const Query two = query_of({node("a"), node("b")});
  // The index 1 leaves the first pattern required and makes the second optional.
  const Query opt = query_of({node("a"), node("b")}, 1);
  const Query opt_first = query_of({node("a"), node("b")}, 0);
  Query with_return = query_of({node("n")});
  // query_of sets only the matches, so the return list is filled in afterwards.
  with_return.returns = std::vector<ReturnItem>{ReturnItem{v("n"), std::nullopt}};

  EXPECT_EQ(to_string(Expr::exists(one)), "EXISTS { (n: *) }");
  // A plain first MATCH keyword is dropped and later ones are written out. OPTIONAL MATCH is
  // printed even in first place, as opt_first shows, because otherwise it would read as a required
  // match.
  EXPECT_EQ(to_string(Expr::exists(two)), "EXISTS { (a: *) MATCH (b: *) }");
  EXPECT_EQ(to_string(Expr::not_exists(opt)), "NOT EXISTS { (a: *) OPTIONAL MATCH (b: *) }");
  EXPECT_EQ(to_string(Expr::exists(opt_first)),
            "EXISTS { OPTIONAL MATCH (a: *) OPTIONAL MATCH (b: *) }");
  // The RETURN part of a VALUE subquery is not shown.
  EXPECT_EQ(to_string(Expr::value_subquery(with_return)), "VALUE { (n: *) }");
}

TEST(ExprTree, DeepCopyAndEquality) {
  // The subquery sits on the right so that the copy has to reach through an operand, a query body
  // and its match list.
  const Expr original = bin(BinOp::Add, v("a"), Expr::exists(query_of({node("n")})));
  Expr copy = original;
  EXPECT_EQ(copy, original);
  // Changing the copy's subquery leaves the original alone: nothing is shared.
  auto& b = *copy.get_if<Expr::Binop>();
  // Edits the innermost pattern in place through the copy. If any level between were shared, the
  // original would change as well and the two checks below would fail.
  b.right->get_if<Expr::Exists>()->body->matches.front().pattern = node("m");
  EXPECT_NE(copy, original);
  EXPECT_EQ(to_string(original), "(a + EXISTS { (n: *) })");

  // Same shape, different variant or payload.
  EXPECT_NE(Expr::exists(query_of({node("n")})), Expr::not_exists(query_of({node("n")})));
  // Equality compares the kind of constant too: integer 1 and float 1.0 are different trees
  // although they are numerically equal.
  EXPECT_NE(lit(1), Expr::constant(Value(1.0)));
  EXPECT_NE(Expr::is_null(v("x"), false), Expr::is_null(v("x"), true));
  // A missing ELSE differs from an ELSE that is present.
  EXPECT_NE(Expr::case_({{v("c"), lit(1)}}, std::nullopt), Expr::case_({{v("c"), lit(1)}}, lit(1)));
  EXPECT_EQ(agg(GeneralSetKind::Sum, SetQuantifier::All, v("x")), sum(v("x")));
  EXPECT_NE(agg(GeneralSetKind::Sum, SetQuantifier::Distinct, v("x")), sum(v("x")));
}

TEST(ExprTree, KindFollowsTagOrder) {
  EXPECT_EQ(lit(1).kind(), ExprKind::Const);
  // The numbers pin positions in the kind enumeration: the type expression is at 13 and the
  // aggregate at 16, so reordering the kinds is caught here.
  EXPECT_EQ(static_cast<int>(Expr::type(SimpleType::z()).kind()), 13);
  EXPECT_EQ(static_cast<int>(count_star().kind()), 16);
}

// For an operator and two operand types, delta gives the type expected on each side and the type
// of the result. The result zero marks a comparison of types that can never meet; no value
// conforms to it.
TEST(OperatorTyping, BinOpDelta) {
  const SimpleType Z = SimpleType::z(), F = SimpleType::f(), S = SimpleType::s(),
                   B = SimpleType::b(), N = SimpleType::null(), star = SimpleType::star(),
                   zero = SimpleType::zero();
  const auto u = [](SimpleType a, SimpleType b) { return SimpleType::union_(a, b); };
  // The result of adding two ints is int or float, not int; mod by contrast stays int.
  const SimpleType num = u(Z, F);
  const SimpleType list_z = SimpleType::list(Z);
  struct Case {
    const char* name;
    BinOp op;
    SimpleType l, r;
    SimpleType expect_l, expect_r, result;
  };
  // Null in an operand carries over to the result: int + int gives int|float, while int + int|null
  // gives int|float|null. Ordering and equality part ways on lists: list < list is zero, but list
  // = list is a boolean. A star operand might be null, so star < int is boolean or null.
  const std::vector<Case> cases = {
      {"int+int is numeric", BinOp::Add, Z, Z, u(num, N), u(num, N), num},
      {"int+int? is numeric?", BinOp::Add, Z, u(Z, N), u(num, N), u(num, N), u(num, N)},
      {"mod", BinOp::Mod, Z, Z, u(Z, N), u(Z, N), Z},
      {"mod nullable", BinOp::Mod, Z, star, u(Z, N), u(Z, N), u(Z, N)},
      {"int<str", BinOp::Lt, Z, S, star, star, zero},
      {"list<list", BinOp::Lt, list_z, list_z, star, star, zero},
      {"null<str", BinOp::Lt, N, S, star, star, u(B, N)},
      {"star<int", BinOp::Lt, star, Z, star, star, u(B, N)},
      {"int<=int", BinOp::Le, Z, Z, star, star, B},
      // A union holding null is not "exactly null": the meet decides.
      {"int?<str", BinOp::Ge, u(Z, N), S, star, star, zero},
      {"node=edge", BinOp::Eq, SimpleType::node(), SimpleType::edge(), star, star, zero},
      {"null=node", BinOp::Eq, N, SimpleType::node(), star, star, u(B, N)},
      {"int!=float", BinOp::Ne, Z, F, star, star, zero},
      {"list=list", BinOp::Eq, list_z, list_z, star, star, B},
      {"and", BinOp::And, B, B, u(B, N), u(B, N), B},
      {"or nullable", BinOp::Or, B, N, u(B, N), u(B, N), u(B, N)},
      {"is", BinOp::Is, star, N, star, star, B},
      {"as", BinOp::As, Z, S, star, star, B},
      {"in", BinOp::In, Z, list_z, star, SimpleType::list(star), B},
      {"in nullable", BinOp::In, star, list_z, star, SimpleType::list(star), u(B, N)},
  };
  for (const auto& c : cases) {
    // Both expected operand types are checked beside the result, because they are rules of the
    // operator: int + int still expects int|float|null on each side.
    const BinOpDelta d = delta(c.op, c.l, c.r);
    EXPECT_EQ(d.left, c.expect_l) << c.name;
    EXPECT_EQ(d.right, c.expect_r) << c.name;
    EXPECT_EQ(d.result, c.result) << c.name << ": " << torvel::typing::to_string(d.result);
  }
}

TEST(OperatorTyping, UnOpDelta) {
  const SimpleType num = SimpleType::union_(SimpleType::z(), SimpleType::f());
  // The unary form takes no operand type, so its answer is fixed for each operator. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(delta(UnOp::Not), (UnOpDelta{SimpleType::b(), SimpleType::b()}));
  EXPECT_EQ(delta(UnOp::Neg), (UnOpDelta{num, num}));
}

TEST(OperatorTyping, Orderable) {
  const auto u = [](SimpleType a, SimpleType b) { return SimpleType::union_of(a, b); };
  struct Case {
    SimpleType t;
    bool orderable;
  };
  // A union is orderable only if its members are: int|string passes, while int|list fails because
  // of the list. Star passes although it also covers types that are refused on their own.
  const std::vector<Case> cases = {
      {SimpleType::z(), true},
      {SimpleType::s(), true},
      {SimpleType::star(), true},
      {SimpleType::null(), true},
      {SimpleType::date(), true},
      {SimpleType::local_datetime(), true},
      {SimpleType::zero(), false},
      {SimpleType::node(), false},
      {SimpleType::path(), false},
      {SimpleType::group(SimpleType::z()), false},
      {SimpleType::record({}), false},
      {u(SimpleType::z(), SimpleType::list(SimpleType::z())), false},
      {u(SimpleType::z(), SimpleType::s()), true},
  };
  for (const auto& c : cases) EXPECT_EQ(orderable(c.t), c.orderable) << torvel::typing::to_string(c.t);
}

TEST(OperatorTyping, ValueIsType) {
  using torvel::model::Date;
  const SimpleType Z = SimpleType::z();
  // Two record types over the same one-field value separate "has the fields named" from "lacks one
  // of them": {a: 1} conforms to {a} but not to {a, b}.
  SimpleType::Fields ab;
  ab.emplace("a", Z);
  ab.emplace("b", Z);
  SimpleType::Fields a_only;
  a_only.emplace("a", Z);
  ValueRecord rec_a;
  rec_a.emplace("a", Value(1));
  ValueRecord rec_a_str;
  rec_a_str.emplace("a", Value("x"));
  struct Case {
    const char* name;
    Value v;
    SimpleType t;
    bool conforms;
  };
  // No numeric widening takes place: 1 is not a float and 1.5 is not an int. An empty list
  // conforms to a list of int since no element contradicts it, yet not to a group of int. Null
  // needs star or a union that names null.
  const std::vector<Case> cases = {
      {"empty list, list of int", Value(ValueList{}), SimpleType::list(Z), true},
      {"list of ints", Value(ValueList{Value(1), Value(2)}), SimpleType::list(Z), true},
      {"list with a str", Value(ValueList{Value(1), Value("x")}), SimpleType::list(Z), false},
      {"list, group", Value(ValueList{}), SimpleType::group(Z), false},
      {"int, float", Value(1), SimpleType::f(), false},
      {"float, int", Value(1.5), Z, false},
      {"record, more fields", Value(rec_a), SimpleType::record(ab), false},
      {"record, same fields", Value(rec_a), SimpleType::record(a_only), true},
      {"record, wrong field type", Value(rec_a_str), SimpleType::record(a_only), false},
      {"null, int or null", Value(), SimpleType::union_of(Z, SimpleType::null()), true},
      {"null, int", Value(), Z, false},
      {"null, star", Value(), SimpleType::star(), true},
      {"int, zero", Value(1), SimpleType::zero(), false},
      {"null, zero", Value(), SimpleType::zero(), false},
      {"str, str or int (right member)", Value("x"), SimpleType::union_of(Z, SimpleType::s()), true},
      {"node", Value::node(3), SimpleType::node(), true},
      {"edge, node", Value::edge(3), SimpleType::node(), false},
      {"path", Value::path({}), SimpleType::path(), true},
      {"date, star", Value(Date{5}), SimpleType::star(), true},
      {"date, int", Value(Date{5}), Z, false},
      {"bool", Value(true), SimpleType::b(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Expr::value_is_type(c.v, c.t), c.conforms) << c.name;
}

TEST(ExprWalks, ReferencedVars) {
  struct Case {
    Expr e;
    VarSet vars;
  };
  // A comprehension hides its variable in the filter and the result but not in the source, so [x
  // IN x | x] still refers to x. Aggregate arguments and subquery bodies are skipped: COUNT(n) + m
  // gives only m, and the q inside EXISTS is not reported.
  const std::vector<Case> cases = {
      {Expr::list_comprehension("x", v("xs"), std::nullopt, bin(BinOp::Add, v("x"), v("y"))),
       {"xs", "y"}},
      // The source is outside the comprehension's scope.
      {Expr::list_comprehension("x", v("x"), std::nullopt, v("x")), {"x"}},
      {Expr::list_comprehension("x", v("xs"), bin(BinOp::Gt, Expr::attr("x", "w"), v("z")),
                                v("x")),
       {"xs", "z"}},
      {bin(BinOp::Add, agg(GeneralSetKind::Count, SetQuantifier::All, v("n")), v("m")), {"m"}},
      {bin(BinOp::And, Expr::exists(query_of({node("q")})), Expr::attr("n", "x")), {"n"}},
      {Expr::case_({{v("c"), Expr::field(v("r"), "f")}}, v("d")), {"c", "d", "r"}},
      {Expr::record({{"k", v("a")}}), {"a"}},
      {Expr::call("F", list({v("b"), v("a")})), {"a", "b"}},
      {lit(1), {}},
  };
  for (const auto& c : cases) {
    // A fresh set for each row keeps the names of one expression out of the next comparison.
    VarSet out;
    c.e.referenced_vars(out);
    EXPECT_EQ(out, c.vars) << to_string(c.e);
  }
}

TEST(ExprWalks, ContainsAggAndSubquery) {
  const Query q = query_of({node("n")});
  struct Case {
    Expr e;
    bool agg;
    bool subquery;
  };
  // The search for subqueries does not enter an aggregate: SUM over a VALUE subquery reports an
  // aggregate but no subquery. An aggregate in a comprehension's result does count.
  const std::vector<Case> cases = {
      {bin(BinOp::Add, count_star(), lit(1)), true, false},
      {Expr::coalesce(list({sum(v("x")), lit(0)})), true, false},
      {sum(Expr::value_subquery(q)), true, false},
      {bin(BinOp::Add, v("x"), Expr::exists(q)), false, true},
      {Expr::unop(UnOp::Not, Expr::not_exists(q)), false, true},
      {Expr::list_comprehension("x", v("xs"), std::nullopt, count_star()), true, false},
      {Expr::case_({{v("c"), lit(1)}}, Expr::value_subquery(q)), false, true},
      {Expr::is_null(v("x"), false), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.contains_agg(), c.agg) << to_string(c.e);
    EXPECT_EQ(c.e.contains_subquery(), c.subquery) << to_string(c.e);
  }
  // A subquery's own aggregates are not the outer expression's.
  Query inner = query_of({node("n")});
  // The count is placed in the subquery's return list, where a walk that entered the body would
  // find it and wrongly report it for the outer expression.
  inner.returns = std::vector<ReturnItem>{ReturnItem{count_star(), std::nullopt}};
  EXPECT_FALSE(Expr::value_subquery(inner).contains_agg());
}

TEST(ExprWalks, WalkAggsVisitsInOrderAndNotInside) {
  // SUM(a) + CASE WHEN COUNT(*) > 0 THEN MAX(b + COUNT(*)) END
  const Expr e = bin(
      BinOp::Add, sum(v("a")),
      Expr::case_({{bin(BinOp::Gt, count_star(), lit(0)),
                    agg(GeneralSetKind::Max, SetQuantifier::All, bin(BinOp::Add, v("b"), count_star()))}},
                  std::nullopt));
  // Text is recorded instead of nodes, so one comparison covers both the identity and the order of
  // the visits.
  std::vector<std::string> seen;
  e.walk_aggs([&](const Aggregator& a) { seen.push_back(to_string(a)); });
  // Operands are visited from left to right, and a CASE condition before its value. The COUNT(*)
  // inside MAX appears only as part of its parent's text: a fourth entry would mean the walk had
  // gone into an aggregate's argument.
  EXPECT_EQ(seen, (std::vector<std::string>{"SUM(a)", "COUNT(*)", "MAX((b + COUNT(*)))"}));
}

TEST(ExprWalks, RowAggregateTest) {
  struct Case {
    const char* name;
    Expr e;
    VarSet group_vars;
    bool row_aggregate;
  };
  // One group variable in the argument is enough to make an aggregate element-wise, so SUM(e.w +
  // n.x) with group variable e is no row aggregate. COUNT(*) has no argument and is always one,
  // which decides SUM(e.w) + COUNT(*) as well.
  const std::vector<Case> cases = {
      {"sum over a group variable", sum(Expr::attr("e", "w")), {"e"}, false},
      {"sum over a plain variable", sum(Expr::attr("n", "w")), {"e"}, true},
      {"no group variables at all", sum(Expr::attr("e", "w")), {}, true},
      {"count star never element-wise", count_star(), {"e"}, true},
      {"one of two aggregates is a row aggregate",
       bin(BinOp::Add, sum(Expr::attr("e", "w")), count_star()), {"e"}, true},
      {"argument mixes group and plain variables",
       sum(bin(BinOp::Add, Expr::attr("e", "w"), Expr::attr("n", "x"))), {"e"}, false},
      {"no aggregate", v("e"), {"e"}, false},
  };
  for (const auto& c : cases) {
    const auto is_group = [&](std::string_view name) { return c.group_vars.contains(name); };
    bool row = false;
    // Derives the answer by hand from walk_aggs and is_elementwise, then compares it and
    // has_row_aggregate with the same expected value, so the shortcut cannot drift from the two
    // parts it stands for. With no aggregate the callback never runs and row stays false.
    c.e.walk_aggs([&](const Aggregator& a) {
      if (!a.is_elementwise(is_group)) row = true;
    });
    EXPECT_EQ(row, c.row_aggregate) << c.name;
    EXPECT_EQ(c.e.has_row_aggregate(is_group), c.row_aggregate) << c.name;
  }
}
