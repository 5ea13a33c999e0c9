// Expressions: operator levels, primary forms, built-in calls, keyword forms and subqueries.
#include <gtest/gtest.h>

#include "parser/grammar_helpers.h"

using namespace torvel::syntax;
using namespace torvel::syntax::build;
using namespace torvel::parser::testing;
using torvel::model::Value;
using torvel::model::ValueList;
using torvel::model::ValueRecord;
using torvel::typing::SimpleType;

namespace {

// Holding the tree text and the error in one string lets accepted and refused inputs share a
// table. Rules that the text form cannot show are checked on the tree itself with parsed().
struct TextCase {
  const char* text;
  const char* expected;  // text form of the tree, or "ERR: " and the message
};

// expr_text requires the rule to use every token, so a row can also expect "unexpected token" for
// input left over after a valid expression.
void check_texts(std::span<const TextCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(expr_text(c.text), c.expected) << c.text;
}

// For inputs that must parse. On an error it records a failure and returns a placeholder variable,
// so the caller's comparison still has a tree to work on. Two failed parses would compare equal,
// but the recorded failures still fail the test.
Expr parsed(std::string_view text) {
  auto e = parse_expr(text);
  if (!e) {
    ADD_FAILURE() << text << ": " << e.error();
    return v("<error>");
  }
  return std::move(*e);
}

Expr constant(Value value) { return Expr::constant(std::move(value)); }

}  // namespace

// The parentheses in the expected text show the grouping. AND and OR share one level and group
// from the left, so "a OR b AND c" becomes ((a or b) and c). Comparisons, IN, AS, IS NULL and type
// tests form one tighter level, also left to right, and arithmetic binds tighter still: "x + 1
// INT" tests the type of the sum.
TEST(GrammarExpr, Precedence) {
  // The word IS is optional before a type, and so is TYPED, but the two cannot be combined. A name
  // before a parenthesis that is no known function is read as a variable, which leaves the
  // parenthesis over at position 1. CASE followed by anything but WHEN is treated the same way.
  const TextCase cases[] = {
      {"a OR b AND c", "((a or b) and c)"},
      {"a AND b OR c", "((a and b) or c)"},
      {"a = b = c", "((a = b) = c)"},
      {"a < b <= c > d >= e <> f != g", "((((((a < b) <= c) > d) >= e) != f) != g)"},
      {"a < b IS NULL", "((a < b) IS NULL)"},
      {"x IS NULL IS NULL", "((x IS NULL) IS NULL)"},
      {"x IS NOT NULL", "(x IS NOT NULL)"},
      {"x IS INT", "(x TYPED int)"},
      {"x TYPED INT", "(x TYPED int)"},
      {"x INT", "(x TYPED int)"},
      {"x IS NOT INT", "(x TYPED not int)"},
      {"x [INT]", "(x TYPED [int])"},
      {"x ANY", "(x TYPED *)"},
      {"x STRING = y", "((x TYPED str) = y)"},
      {"x + 1 INT", "((x + 1) TYPED int)"},
      {"x IS NOT NULL AND y IS NULL", "((x IS NOT NULL) and (y IS NULL))"},
      {"x AS FLOAT", "(x as float)"},
      {"x IN [1, 2]", "(x in [1, 2])"},
      {"1 + 2 * 3 - 4 / 5", "((1 + (2 * 3)) - (4 / 5))"},
      {"(1 + 2) * 3", "((1 + 2) * 3)"},
      {"a + b = c * d AND e", "(((a + b) = (c * d)) and e)"},
      {"- - 5", "- - 5"},
      {"NOT NOT a", "not not a"},
      {"x IS TYPED INT", "ERR: expected expression, got Typed"},
      {"a +", "ERR: expected expression, got Eof"},
      {"(a", "ERR: expected RParen, got Eof"},
      {"a.b.c", "a.b.c"},
      {"a.", "ERR: expected attribute name after '.', got Eof"},
      {"a.b.", "ERR: expected field name after '.', got Eof"},
      {"a.b.5", "ERR: expected field name after '.', got Number(5)"},
      {"foo(1)", "ERR: unexpected token LParen at position 1"},
      {"CASE x WHEN 1 THEN 2 END", "ERR: unexpected token Name(\"x\") at position 1"},
  };
  check_texts(cases);

  // NOT binds tighter than a comparison, so this is (NOT a) = b and not NOT (a = b). The same
  // holds for IS NULL in the next check.
  EXPECT_EQ(parsed("NOT a = b"), bin(BinOp::Eq, Expr::unop(UnOp::Not, v("a")), v("b")));
  EXPECT_EQ(parsed("NOT x IS NULL"), Expr::is_null(Expr::unop(UnOp::Not, v("x")), false));
  // The negation sits on the type, not around the whole test: the right operand of Is becomes Not
  // applied to int.
  EXPECT_EQ(parsed("x IS NOT INT"),
            bin(BinOp::Is, v("x"), Expr::unop(UnOp::Not, Expr::type(SimpleType::z()))));
  // Outside a list literal a minus sign stays an operator and is not folded into the number.
  EXPECT_EQ(parsed("-5"), Expr::unop(UnOp::Neg, lit(5)));
  // The first dot builds an attribute access on a variable name, and later dots build field
  // accesses on that result. This is why the errors above speak of an attribute name after the
  // first dot and a field name after the next.
  EXPECT_EQ(parsed("a.b.c"), Expr::field(Expr::attr("a", "b"), "c"));
  EXPECT_EQ(parsed("x"), v("x"));
}

// Type names are expressions in their own right, so the type tests can use them as a right
// operand. ANY and * give the same type.
TEST(GrammarExpr, LiteralsAndTypeExpressions) {
  EXPECT_EQ(parsed("42"), lit(42));
  EXPECT_EQ(parsed("1.5"), constant(Value(1.5)));
  EXPECT_EQ(parsed("'it'"), constant(Value("it")));
  EXPECT_EQ(parsed("true"), constant(Value(true)));
  EXPECT_EQ(parsed("false"), constant(Value(false)));
  EXPECT_EQ(parsed("NULL"), constant(Value::null()));
  EXPECT_EQ(parsed("null"), constant(Value::null()));
  EXPECT_EQ(parsed("INTEGER"), Expr::type(SimpleType::z()));
  EXPECT_EQ(parsed("FLOAT"), Expr::type(SimpleType::f()));
  EXPECT_EQ(parsed("BOOLEAN"), Expr::type(SimpleType::b()));
  EXPECT_EQ(parsed("STRING"), Expr::type(SimpleType::s()));
  EXPECT_EQ(parsed("ANY"), Expr::type(SimpleType::star()));
  EXPECT_EQ(parsed("*"), Expr::type(SimpleType::star()));
  // "TRUE" is no keyword: a variable.
  EXPECT_EQ(parsed("TRUE"), v("TRUE"));
}

// An opening bracket can start three things: a constant list, a list type or a comprehension. What
// follows decides between them, and an empty pair of brackets is a constant list.
TEST(GrammarExpr, Lists) {
  EXPECT_EQ(parsed("[]"), constant(Value(ValueList{})));
  // List elements must be constants, so signs are folded here: -5 becomes the value -5, and in the
  // next check - -5 becomes 5.
  EXPECT_EQ(parsed("[-5]"), constant(Value(ValueList{Value(-5)})));
  EXPECT_EQ(parsed("[- -5, -1.5]"), constant(Value(ValueList{Value(5), Value(-1.5)})));
  EXPECT_EQ(parsed("[[1], [2]]"),
            constant(Value(ValueList{Value(ValueList{Value(1)}), Value(ValueList{Value(2)})})));
  EXPECT_EQ(parsed("[{a: 1}]"), constant(Value(ValueList{Value(ValueRecord{{"a", Value(1)}})})));
  EXPECT_EQ(parsed("[INT]"), Expr::type(SimpleType::list(SimpleType::z())));
  EXPECT_EQ(parsed("[[STRING]]"),
            Expr::type(SimpleType::list(SimpleType::list(SimpleType::s()))));
  // The tree holds the variable, the source, the optional filter and the result expression, in
  // that order. Without WHERE the filter is nullopt.
  EXPECT_EQ(parsed("[x IN xs | x + 1]"),
            Expr::list_comprehension("x", v("xs"), std::nullopt, bin(BinOp::Add, v("x"), lit(1))));
  EXPECT_EQ(parsed("[x IN xs WHERE x > 1 | x]"),
            Expr::list_comprehension("x", v("xs"), bin(BinOp::Gt, v("x"), lit(1)), v("x")));
  // The source is a full expression.
  EXPECT_EQ(parsed("[x IN a AND b | x]"),
            Expr::list_comprehension("x", bin(BinOp::And, v("a"), v("b")), std::nullopt, v("x")));

  // Without WHERE or a pipe, "x IN xs" is read again as an ordinary element and then refused as
  // not constant. After WHERE there is no such way back, so the missing pipe is the error. Syntax
  // errors win over the constant rule: "[x IN xs, ]" complains about the missing element. TRUE is
  // a variable, so -TRUE cannot be folded.
  const TextCase cases[] = {
      {"[-TRUE]", "ERR: non-constant list literal elements are not supported yet"},
      {"[x]", "ERR: non-constant list literal elements are not supported yet"},
      {"[{a: x}]", "ERR: non-constant list literal elements are not supported yet"},
      {"[1, x]", "ERR: non-constant list literal elements are not supported yet"},
      {"[x IN xs]", "ERR: non-constant list literal elements are not supported yet"},
      {"[x IN xs, 1]", "ERR: non-constant list literal elements are not supported yet"},
      {"[x IN xs, ]", "ERR: expected expression, got RBracket"},
      {"[x IN xs 1]", "ERR: expected RBracket, got Number(1)"},
      {"[x IN xs WHERE p]", "ERR: expected Pipe, got RBracket"},
      {"[x IN xs | x", "ERR: expected RBracket, got Eof"},
      {"[x IN ]", "ERR: expected expression, got RBracket"},
      {"[INT", "ERR: expected RBracket, got Eof"},
      {"[1, 2", "ERR: expected RBracket, got Eof"},
      {"[INT | 1]", "ERR: expected RBracket, got Pipe"},
  };
  check_texts(cases);
}

// Braces hold either values, written with a colon, or field types. Values that are all constants
// fold into one constant record; otherwise a record expression is built.
TEST(GrammarExpr, Records) {
  EXPECT_EQ(parsed("{}"), constant(Value(ValueRecord{})));
  EXPECT_EQ(parsed("RECORD {}"), constant(Value(ValueRecord{})));
  // In a constant record the last duplicate wins, so only a = 2 remains.
  EXPECT_EQ(parsed("{a: 1, a: 2}"), constant(Value(ValueRecord{{"a", Value(2)}})));
  // The order in which fields are written makes no difference to a constant record.
  EXPECT_EQ(parsed("{b: 1, a: 'x'}"),
            constant(Value(ValueRecord{{"a", Value("x")}, {"b", Value(1)}})));
  EXPECT_EQ(parsed("RECORD {a: 1}"), parsed("{a: 1}"));
  // One value that is not constant keeps the whole record as an expression. Its fields stay in
  // written order and duplicates are kept, unlike in the constant form.
  EXPECT_EQ(parsed("{a: x, a: 2}"),
            Expr::record({Expr::RecordField{"a", v("x")}, Expr::RecordField{"a", lit(2)}}));
  // Record values are not folded: a negative number stays an operator.
  EXPECT_EQ(parsed("{a: -1}"),
            Expr::record({Expr::RecordField{"a", Expr::unop(UnOp::Neg, lit(1))}}));
  // In a record type the name and type may be separated by nothing, by :: or by TYPED. A repeated
  // field takes its last type, so a ends up as bool and not int.
  EXPECT_EQ(parsed("{a INT, b :: STRING, c TYPED [FLOAT], a BOOL}"),
            Expr::type(SimpleType::record({{"a", SimpleType::b()},
                                           {"b", SimpleType::s()},
                                           {"c", SimpleType::list(SimpleType::f())}})));
  EXPECT_EQ(parsed("x IS {a INT}"),
            bin(BinOp::Is, v("x"), Expr::type(SimpleType::record({{"a", SimpleType::z()}}))));

  // A trailing comma is refused in both forms. A name with no colon after it must be followed by a
  // type, hence the long message for "{a}". RECORD without a brace is read as a variable, leaving
  // the parenthesis over.
  const TextCase cases[] = {
      {"{1}", "ERR: expected field name, got Number(1)"},
      {"{a: 1,}", "ERR: expected field name, got RBrace"},
      {"{a: 1 b: 2}", "ERR: expected RBrace, got Name(\"b\")"},
      {"{a INT,}", "ERR: expected field name, got RBrace"},
      {"{a}", "ERR: expected type (int/float/bool/str/*/[T]/{k T}), got RBrace"},
      {"RECORD (1)", "ERR: unexpected token LParen at position 1"},
  };
  check_texts(cases);
}

// Function names match in any ASCII case and come out under one upper-case name, with aliases
// merged: ceiling gives CEIL and power gives POW.
TEST(GrammarCalls, NamedFunctions) {
  // Wrong argument counts surface in two ways. SQRT, LOG, POW and ROUND read the whole list and
  // then report the count, while date, nodes, floor and vector read a fixed shape and stop at a
  // surplus comma. MOD also insists on its comma. No function here but date accepts an empty
  // argument list.
  const TextCase cases[] = {
      {"sqrt(4)", "SQRT(4)"},
      {"Sqrt(4)", "SQRT(4)"},
      {"ceiling(1.5)", "CEIL(1.5)"},
      {"power(2, 3)", "POW(2, 3)"},
      {"LOG(2, 8)", "LOG(2, 8)"},
      {"abs(-x)", "ABS(- x)"},
      {"date()", "DATE()"},
      {"local_datetime(s)", "LOCAL_DATETIME(s)"},
      {"nodes(p)", "NODES(p)"},
      {"Path_Length(p)", "PATH_LENGTH(p)"},
      {"floor(x)", "FLOOR(x)"},
      {"MOD(a, b)", "MOD(a, b)"},
      {"mod (7, 2) + 1", "(MOD(7, 2) + 1)"},
      {"ROUND(1.5, 1)", "ERR: ROUND takes 1 argument, got 2"},
      {"LOG(8)", "ERR: LOG takes 2 arguments, got 1"},
      {"pow(1, 2, 3)", "ERR: POW takes 2 arguments, got 3"},
      {"SQRT()", "ERR: expected expression, got RParen"},
      {"date(x, y)", "ERR: expected RParen, got Comma"},
      {"nodes()", "ERR: expected expression, got RParen"},
      {"nodes(p, q)", "ERR: expected RParen, got Comma"},
      {"vector(x)", "ERR: VECTOR expects two arguments: VECTOR(<node id>, '<attribute>')"},
      {"vector(a, b, c)", "ERR: expected RParen, got Comma"},
      {"mod(a b)", "ERR: expected Comma, got Name(\"b\")"},
      {"floor(x, y)", "ERR: expected RParen, got Comma"},
      // Not a function: a variable, and the parenthesis is left over.
      {"mod", "mod"},
      {"upper(x)", "ERR: unexpected token LParen at position 1"},
  };
  check_texts(cases);
  EXPECT_EQ(parsed("date()"), Expr::call("DATE", {}));
  // The attribute is kept as a constant string argument next to the node variable.
  EXPECT_EQ(parsed("Vector(n, 'emb')"), Expr::call("VECTOR", {v("n"), constant(Value("emb"))}));
  // MOD becomes a binary operator, not a call. The text form looks like a call, so only this
  // comparison of trees shows the difference.
  EXPECT_EQ(parsed("MOD(a, b)"), bin(BinOp::Mod, v("a"), v("b")));
}

// A missing quantifier means All. Aggregates are primary forms, so they can be operands, as in
// count(x) + 1.
TEST(GrammarCalls, Aggregates) {
  auto general = [](GeneralSetKind k, SetQuantifier q, Expr e) {
    return Expr::agg(Aggregator::general_set(k, q, std::move(e)));
  };
  // COUNT(*) has a tree of its own. With DISTINCT, or under SUM, the star is instead an ordinary
  // operand, the * type expression, inside a general set function.
  EXPECT_EQ(parsed("COUNT(*)"), count_star());
  EXPECT_EQ(parsed("count(x)"), general(GeneralSetKind::Count, SetQuantifier::All, v("x")));
  EXPECT_EQ(parsed("COUNT(ALL x)"), general(GeneralSetKind::Count, SetQuantifier::All, v("x")));
  EXPECT_EQ(parsed("COUNT(DISTINCT x)"),
            general(GeneralSetKind::Count, SetQuantifier::Distinct, v("x")));
  EXPECT_EQ(parsed("COUNT(DISTINCT *)"),
            general(GeneralSetKind::Count, SetQuantifier::Distinct, Expr::type(SimpleType::star())));
  EXPECT_EQ(parsed("SUM(*)"),
            general(GeneralSetKind::Sum, SetQuantifier::All, Expr::type(SimpleType::star())));
  EXPECT_EQ(parsed("avg(x)"), general(GeneralSetKind::Avg, SetQuantifier::All, v("x")));
  EXPECT_EQ(parsed("MIN(x)"), general(GeneralSetKind::Min, SetQuantifier::All, v("x")));
  EXPECT_EQ(parsed("max(x)"), general(GeneralSetKind::Max, SetQuantifier::All, v("x")));
  // COLLECT and array_agg are two spellings of the same aggregate and must give equal trees.
  EXPECT_EQ(parsed("array_agg(x)"), parsed("COLLECT(x)"));
  EXPECT_EQ(parsed("collect_list(x)"),
            general(GeneralSetKind::CollectList, SetQuantifier::All, v("x")));
  EXPECT_EQ(parsed("count(x) + 1"),
            bin(BinOp::Add, general(GeneralSetKind::Count, SetQuantifier::All, v("x")), lit(1)));
  // After DISTINCT an operand is still required. Without a parenthesis, count is a plain variable
  // name.
  const TextCase cases[] = {
      {"SUM(DISTINCT)", "ERR: expected expression, got RParen"},
      {"count(x", "ERR: expected RParen, got Eof"},
      {"count", "count"},
  };
  check_texts(cases);
}

// These forms have their own syntax instead of a plain argument list, and their words match in any
// ASCII case.
TEST(GrammarCalls, KeywordForms) {
  // DURATION has no node of its own: it becomes a sum of products in milliseconds. For {days: 1,
  // hours: 2} that is 1 * 86400000 + 2 * 3600000 = 93600000. Repeated units add up instead of
  // replacing each other, and the factor 1 for milliseconds is kept. The operand of CAST is read
  // below the AND/OR level, so "a AND b" stops at AND unless it is put in parentheses.
  const TextCase cases[] = {
      {"COALESCE(a, b, 1)", "COALESCE(a, b, 1)"},
      {"COALESCE(x)", "ERR: COALESCE requires at least two arguments per ISO §20.7"},
      {"COALESCE()", "ERR: expected expression, got RParen"},
      {"CAST(x AS FLOAT)", "CAST(x AS float)"},
      {"cast(x + 1 AS INTEGER)", "CAST((x + 1) AS int)"},
      {"CAST(x AS STRING)", "ERR: CAST target must be INTEGER or FLOAT, got str"},
      {"CAST(x AS [INT])", "ERR: CAST target must be INTEGER or FLOAT, got [int]"},
      {"CAST(a AND b AS INT)", "ERR: expected As, got And"},
      {"CAST(x AS INT", "ERR: expected RParen, got Eof"},
      {"DURATION({days: 1, hours: 2})", "((1 * 86400000) + (2 * 3600000))"},
      {"DURATION({Days: 1})", "(1 * 86400000)"},
      {"duration({week: 1, WEEKS: 2, millis: x})",
       "(((1 * 604800000) + (2 * 604800000)) + (x * 1))"},
      {"DURATION({minute: 1, minutes: 1, second: 1, seconds: 1, millisecond: 1, "
       "milliseconds: 1, day: 1, hour: 1})",
       "((((((((1 * 60000) + (1 * 60000)) + (1 * 1000)) + (1 * 1000)) + (1 * 1)) + (1 * 1)) + "
       "(1 * 86400000)) + (1 * 3600000))"},
      {"DURATION({})", "ERR: expected duration unit name, got RBrace"},
      {"DURATION({years: 1})",
       "ERR: unsupported DURATION unit 'years' (use weeks/days/hours/minutes/seconds/milliseconds)"},
      {"DURATION({YEARS: 1})",
       "ERR: unsupported DURATION unit 'years' (use weeks/days/hours/minutes/seconds/milliseconds)"},
      {"DURATION({days 1})", "ERR: expected Colon, got Number(1)"},
      {"DURATION({days: 1,})", "ERR: expected duration unit name, got RBrace"},
      {"DURATION(1)", "ERR: expected LBrace, got Number(1)"},
      {"CASE WHEN a THEN 1 WHEN b THEN 2 END", "CASE WHEN a THEN 1 WHEN b THEN 2 END"},
      {"case when a then 1 else 0 end", "CASE WHEN a THEN 1 ELSE 0 END"},
      {"CASE WHEN a 1 END", "ERR: expected THEN, got Number(1)"},
      {"CASE WHEN a THEN 1", "ERR: expected END, got Eof"},
  };
  check_texts(cases);
  // The target type is passed as a second argument holding a type expression.
  EXPECT_EQ(parsed("CAST(x AS FLOAT)"), Expr::call("CAST", {v("x"), Expr::type(SimpleType::f())}));
  Expr c = parsed("CASE WHEN a THEN 1 WHEN b THEN 2 END");
  ASSERT_NE(c.get_if<Expr::Case>(), nullptr);
  EXPECT_EQ(c.get_if<Expr::Case>()->branches.size(), 2u);
  // A missing ELSE stays absent in the tree; no NULL constant is put in its place.
  EXPECT_FALSE(c.get_if<Expr::Case>()->else_expr.has_value());
}

// Subquery bodies are full queries, and each form then refuses the clauses it does not allow. The
// word MATCH may be left out before the first pattern.
TEST(GrammarCalls, Subqueries) {
  Expr value = parsed("VALUE {(n) RETURN n.x}");
  const auto* vq = value.get_if<Expr::ValueSubquery>();
  ASSERT_NE(vq, nullptr);
  EXPECT_EQ(vq->body->matches, query_of({node("n")}).matches);
  ASSERT_TRUE(vq->body->returns.has_value());
  EXPECT_EQ(*vq->body->returns, (std::vector<ReturnItem>{{Expr::attr("n", "x"), std::nullopt}}));
  EXPECT_FALSE(vq->body->group_by.has_value());
  EXPECT_FALSE(vq->body->distinct);

  Expr ordered = parsed("VALUE { MATCH (m) RETURN count(*) ORDER BY count(*) LIMIT 1 }");
  const Query& body = *ordered.get_if<Expr::ValueSubquery>()->body;
  ASSERT_TRUE(body.order_by.has_value());
  // The sort expression equals the first returned item, so the key refers to column 0 instead of
  // holding a second copy of count(*).
  EXPECT_EQ((*body.order_by)[0].key, SortKey::column(0));
  EXPECT_EQ(body.limit, 1u);

  Expr exists = parsed("EXISTS {MATCH (a) OPTIONAL MATCH (a)-[e]->(b)}");
  const auto* eq = exists.get_if<Expr::Exists>();
  ASSERT_NE(eq, nullptr);
  ASSERT_EQ(eq->body->matches.size(), 2u);
  EXPECT_TRUE(eq->body->matches[1].is_optional());
  // Rebuilding a query from the matches alone and comparing it with the body shows that no other
  // clause was set.
  EXPECT_EQ(*eq->body, Query::of_matches(eq->body->matches));

  EXPECT_EQ(parsed("EXISTS {(a)-[e]->(b)}").kind(), ExprKind::Exists);
  EXPECT_EQ(parsed("EXISTS {OPTIONAL MATCH (a)}").get_if<Expr::Exists>()->body->matches[0].kind,
            MatchStatement::Kind::Optional);
  // NOT directly before EXISTS gives a single NotExists node. With parentheses in between, the
  // next case keeps a Not operator around an Exists node, so code that looks for negated
  // subqueries meets both shapes.
  EXPECT_EQ(parsed("NOT EXISTS {(a)}").kind(), ExprKind::NotExists);
  Expr wrapped = parsed("NOT (EXISTS {(a)})");
  ASSERT_EQ(wrapped.kind(), ExprKind::Unop);
  EXPECT_EQ(wrapped.get_if<Expr::Unop>()->operand->kind(), ExprKind::Exists);

  // GROUP BY is refused in a VALUE body both before and after RETURN. Each clause that is not
  // allowed in EXISTS is named in its own message. The shorthand without MATCH does not extend to
  // OPTIONAL, which must be followed by MATCH, and an empty EXISTS body still needs a pattern.
  const TextCase cases[] = {
      {"VALUE {MATCH (n) RETURN n.x, n.y}", "ERR: VALUE subquery must project exactly one item, got 2"},
      {"VALUE {MATCH (n) RETURN n.x GROUP BY n.x}", "ERR: VALUE subquery body cannot contain GROUP BY"},
      {"VALUE {MATCH (n) GROUP BY n.x RETURN n.x}", "ERR: VALUE subquery body cannot contain GROUP BY"},
      {"VALUE {MATCH (n)}", "ERR: VALUE subquery body requires a RETURN clause"},
      {"VALUE {MATCH (n) RETURN DISTINCT n.x}", "ERR: VALUE subquery body cannot use DISTINCT"},
      {"VALUE {MATCH (n) RETURN n.x", "ERR: expected RBrace, got Eof"},
      {"VALUE {OPTIONAL (n) RETURN n.x}", "ERR: expected Match, got LParen"},
      {"EXISTS {MATCH (a) RETURN a}", "ERR: EXISTS body cannot contain RETURN"},
      {"EXISTS {MATCH (a) GROUP BY a}", "ERR: EXISTS body cannot contain GROUP BY"},
      {"EXISTS {MATCH (a) ORDER BY a}", "ERR: EXISTS body cannot contain ORDER BY"},
      {"EXISTS {MATCH (a) LIMIT 1}", "ERR: EXISTS body cannot contain LIMIT"},
      {"EXISTS {MATCH (a)", "ERR: expected RBrace, got Eof"},
      {"EXISTS (a)", "ERR: expected LBrace, got LParen"},
      {"EXISTS {}", "ERR: expected path pattern, got RBrace"},
  };
  check_texts(cases);
}
