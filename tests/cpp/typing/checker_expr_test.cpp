// Expression typing: the type of each expression and exactly which errors and warnings it
// records, in the environment of a small pattern over the social graph type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "typing/checker/checker.h"
#include "typing/checker_support.h"
#include "util/error.h"

using namespace torvel;
using namespace torvel::typing;
using namespace torvel::typing::checker;
using namespace torvel::typing::checker::testing;
using syntax::Expr;

namespace {

// n, m: Person; e: KNOWS; t: Thing (open); p: a path; r: a group of KNOWS edges; z: a node
// that matches nothing (no Robot in the schema).
constexpr std::string_view kMatch =
    "MATCH (n:Person)-[e:KNOWS]->(m:Person), (t:Thing), "
    "p = ((a:Person)-[r:KNOWS]->(b:Person)){1,3}, (z:Robot)";

// Types are held as printed text, so a comparison also pins the order of union members: `str |
// int` and `int | str` are different results here. Errors and warnings stay in the order the
// checker recorded them.
struct Typed {
  std::string type;
  Texts errors;
  Texts warnings;
};

// Types one expression in the environment of kMatch. The pattern is checked first because its
// result supplies the environment. A new checker for each call keeps the findings of one case out
// of the next.
Typed type_in_match(const Expr& e) {
  Typechecker tc(social());
  const TypecheckResult r = tc.check_path_pattern(parse(std::string(kMatch)).collapsed_pattern());
  // The pattern leaves findings of its own: (z:Robot) draws the warning that its label is not in
  // the schema. Without this reset that warning would head the list of every case, so the lists
  // must be emptied after the pattern check and before check_expr.
  tc.errors.clear();
  tc.warnings.clear();
  const SimpleType t = tc.check_expr(e, r.env);
  return {to_string(t), tc.errors, tc.warnings};
}

// Wraps the text in a throwaway query and keeps only the first RETURN item. The `(x)` of that
// query is dropped with it and never reaches the environment of kMatch, which is why x can serve
// in the cases below as the unknown variable.
Expr expr(std::string_view text) {
  syntax::Query q = parse("MATCH (x) RETURN " + std::string(text));
  if (!q.returns || q.returns->empty()) return Expr::var("<unparsed>");
  return q.returns->front().expr;
}

// The last three fields follow the order of Typed, and the cases fill them by position: swapping
// errors and warnings would still compile, since both are Texts.
struct Case {
  std::string_view text;
  std::string_view type;
  Texts errors;
  Texts warnings;
};

// Takes expression texts, unlike the helper for whole queries that the pattern tests call by the
// same name. The checks do not stop at the first mismatch, and each prints the expression it
// belongs to.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const Typed got = type_in_match(expr(c.text));
    EXPECT_EQ(got.type, c.type) << c.text;
    EXPECT_EQ(got.errors, c.errors) << c.text;
    EXPECT_EQ(got.warnings, c.warnings) << c.text;
  }
}

}  // namespace

// Separates the two kinds of finding: an unknown variable is an error, while a read through an
// empty type or of an unlisted property is only a warning. Both x and z.name come out as ⊥, but
// n.nick is null, and t.anything is * with no finding because t is open.
TEST(CheckExpr, VariablesAndProperties) {
  expect_cases({
      {"n.age", "int", {}, {}},
      {"e.since", "int", {}, {}},
      {"t.anything", "*", {}, {}},
      {"n", "node", {}, {}},
      {"e", "edge", {}, {}},
      {"p", "path", {}, {}},
      // A group variable is * in expressions; its properties are groups of the element's.
      {"r", "*", {}, {}},
      {"r.since", "group<int>", {}, {}},
      {"x", "⊥", {"Variable x not found in context"}, {}},
      {"x.k", "⊥", {"Variable x not found in context"}, {}},
      {"z.name", "⊥", {}, {"Variable z is bound to empty type"}},
      // A closed record reads an unlisted property as null.
      {"n.nick", "null", {}, {"Attribute nick not found in ⸨Person {age:int,name:str}⸩"}},
      {"x + 1",
       "⊥",
       {"Variable x not found in context"},
       {"Binop Add between types ⊥ and int is not defined"}},
  });
}

// Arithmetic on numbers gives `int | float` even for n.age + 1. Null joins the result when an
// operand may be null: t.v is *, so t.v + 1 adds it, and so does comparing with NULL. A refused
// operator gives ⊥ with a warning and no error.
TEST(CheckExpr, Operators) {
  expect_cases({
      {"1 + 2.5", "int | float", {}, {}},
      {"n.age + 1", "int | float", {}, {}},
      {"t.v + 1", "int | float | null", {}, {}},
      // A logical operator is refused only when neither side can be a boolean.
      {"1 AND true", "bool", {}, {}},
      {"1 AND 2", "⊥", {}, {"Binop And between types int and int is not defined"}},
      {"'a' OR 1", "⊥", {}, {"Binop Or between types str and int is not defined"}},
      {"n.age > 'x'", "⊥", {}, {"Binop Gt between types int and str is not defined"}},
      {"n.age = n.name", "⊥", {}, {"Binop Eq between types int and str is not defined"}},
      {"n.age = NULL", "bool | null", {}, {}},
      {"MOD(n.age, 2.5)", "⊥", {}, {"Binop Mod between types int and float is not defined"}},
      {"-'a'", "⊥", {}, {"Unop Neg on type str is not defined"}},
      {"NOT 1", "⊥", {}, {"Unop Not on type int is not defined"}},
      {"-n.age", "int | float", {}, {}},
      {"n.name IS INT", "bool", {}, {}},
      {"x IS NULL", "bool", {"Variable x not found in context"}, {}},
      // ⊥ flows upward and draws each parent's warning.
      {"-(1 AND 2)",
       "⊥",
       {},
       {"Binop And between types int and int is not defined", "Unop Neg on type ⊥ is not defined"}},
  });
}

// Branch types are joined in the order written, and a CASE without ELSE adds no null: `WHEN true
// THEN 1 WHEN n.age > 1 THEN 2` is plain int. Record fields print sorted by name, and the last of
// two equal names wins, so {a: n.age, a: n.name} is {a str}.
TEST(CheckExpr, CaseCoalesceRecordsFields) {
  expect_cases({
      {"CASE WHEN 1 THEN 'a' ELSE 2 END",
       "str | int",
       {},
       {"CASE WHEN condition has non-bool type int"}},
      {"CASE WHEN true THEN 1 WHEN n.age > 1 THEN 2 END", "int", {}, {}},
      // Only equal neighbours collapse: a union is kept as built.
      {"CASE WHEN true THEN 1 WHEN false THEN 'a' ELSE 1 END", "int | str | int", {}, {}},
      {"COALESCE(1, 1, 'a')", "int | str", {}, {}},
      {"COALESCE(NULL, n.age)", "null | int", {}, {}},
      {"{a: n.age, a: n.name}", "{a str}", {}, {}},
      {"{b: n.age, a: {c: n.name}}", "{a {c str}, b int}", {}, {}},
  });
}

// Field access and the type assertions, which the grammar builds only in other contexts.
TEST(CheckExpr, FieldsAndTypeAssertions) {
  // Has no errors field, because the loop below requires that these cases record none: bad field
  // access and bad operands are warnings.
  struct Built {
    Expr e;
    std::string_view type;
    Texts warnings;
  };
  const auto field = [](Expr base, const char* f) { return Expr::field(std::move(base), f); };
  const auto bin = [](syntax::BinOp op, Expr l, Expr r) {
    return Expr::binop(op, std::move(l), std::move(r));
  };
  // An assertion narrows the left type to what both sides share: * as float is float, int as `int
  // | null` is int, and str as int is ⊥ without a warning. The constant record shows the cost of
  // typing as *: field c is missing from {a: 1} but goes unnoticed, while the same read on {a:
  // n.age} warns.
  const std::vector<Built> cases = {
      {field(expr("{a: n.age, b: n.name}"), "b"), "str", {}},
      {field(expr("{a: n.age}"), "c"), "⊥", {"Field c not found in record {a int}"}},
      {field(expr("n.age"), "c"), "⊥", {"Field access <expr>.c on non-record type int"}},
      {field(field(expr("{a: {b: n.age}}"), "a"), "b"), "int", {}},
      // A constant record types as *: its fields are not looked into.
      {field(expr("{a: 1}"), "c"), "*", {}},
      {field(expr("z.k"), "c"), "⊥", {"Variable z is bound to empty type"}},
      // The type test and the assertion do not type their right side.
      {bin(syntax::BinOp::Is, expr("n.name"), Expr::type(Z())), "bool", {}},
      {bin(syntax::BinOp::As, expr("t.v"), Expr::type(F())), "float", {}},
      {bin(syntax::BinOp::As, expr("n.name"), Expr::type(Z())), "⊥", {}},
      {bin(syntax::BinOp::As, expr("n.age"), Expr::type(U(Z(), Null()))), "int", {}},
      {bin(syntax::BinOp::In, expr("n.age"), expr("[1]")), "bool | null", {}},
      {bin(syntax::BinOp::In, expr("n.age"), expr("1")),
       "⊥",
       {"Binop In between types int and int is not defined"}},
      // Without a type literal on the right they are ordinary operators.
      {bin(syntax::BinOp::Is, expr("n.name"), expr("1")), "bool", {}},
  };
  for (const auto& c : cases) {
    const Typed got = type_in_match(c.e);
    EXPECT_EQ(got.type, c.type) << syntax::to_string(c.e);
    EXPECT_TRUE(got.errors.empty()) << syntax::to_string(c.e);
    EXPECT_EQ(got.warnings, c.warnings) << syntax::to_string(c.e);
  }
}

// The result is [*] whatever the body yields, even when the source or the WHERE draws a warning.
// Scope shows in the last case: n in the source is still the outer Person, so n.nick warns there,
// while n.nick in the body reads the list element and adds no second warning.
TEST(CheckExpr, ListComprehensions) {
  expect_cases({
      {"[x IN [1, 2] WHERE x > 1 | x.k]", "[*]", {}, {}},
      {"[x IN [1] WHERE 1 | x]", "[*]", {}, {"list comprehension WHERE has non-bool type int"}},
      {"[x IN 5 | x]", "[*]", {}, {"list comprehension source has non-list type int"}},
      {"[x IN NULL | x]", "[*]", {}, {"list comprehension source has non-list type null"}},
      {"[x IN r.since | x]", "[*]", {}, {}},
      {"[x IN t.v | x]", "[*]", {}, {}},
      // The comprehension's variable hides an outer n inside it only.
      {"{a: [n IN [1] | n.nick], b: n.age}", "{a [*], b int}", {}, {}},
      {"[n IN COALESCE(n.nick, []) | n.nick]",
       "[*]",
       {},
       {"Attribute nick not found in ⸨Person {age:int,name:str}⸩"}},
  });
}

// The argument's own findings are kept, but the aggregate still gives its usual type: SUM(x)
// reports x and remains `int | float`. SUM('a') draws no finding at all. Collecting a group gives
// a list of its elements, so group<int> becomes [int] and not a list of groups.
TEST(CheckExpr, Aggregates) {
  expect_cases({
      {"COUNT(*)", "int", {}, {}},
      {"COUNT(n.name)", "int", {}, {}},
      {"SUM('a')", "int | float", {}, {}},
      {"AVG(n.age)", "float", {}, {}},
      {"MIN(n.name)", "str", {}, {}},
      {"MAX(DISTINCT n.age)", "int", {}, {}},
      {"COLLECT_LIST(r.since)", "[int]", {}, {}},
      {"COLLECT_LIST(n.name)", "[str]", {}, {}},
      {"SUM(x)", "int | float", {"Variable x not found in context"}, {}},
  });
}

// A bad argument is an error, yet the call keeps its result type, so SQRT('a') is still float and
// an enclosing expression is not handed ⊥. ABS and SIGN keep int, whereas FLOOR gives float even
// for 3. An argument that may be null, such as t.v, adds null to the result. Each bad argument is
// reported, hence the two equal errors for POW.
TEST(CheckExpr, BuiltInFunctions) {
  expect_cases({
      {"ABS(3)", "int", {}, {}},
      {"SIGN(n.age)", "int", {}, {}},
      {"ABS(3.5)", "float", {}, {}},
      {"FLOOR(3)", "float", {}, {}},
      {"ROUND(t.v)", "float | null", {}, {}},
      {"LN(NULL)", "float | null", {}, {}},
      {"SQRT('a')", "float", {"SQRT expects a numeric argument, got str"}, {}},
      {"POW('a', n.name)",
       "float",
       {"POW expects a numeric argument, got str", "POW expects a numeric argument, got str"},
       {}},
      // ⊥ has had its finding: no second one.
      {"EXP(x)", "float", {"Variable x not found in context"}, {}},
      {"PATH_LENGTH(p)", "int", {}, {}},
      {"NODES(p)", "[*]", {}, {}},
      {"EDGES(t.v)", "[*]", {}, {}},
      {"CARDINALITY([1])", "int", {"CARDINALITY expects a PATH argument, got [*]"}, {}},
      {"ELEMENTS(n)", "[*]", {"ELEMENTS expects a PATH argument, got node"}, {}},
      {"DATE()", "date", {}, {}},
      {"DATE('2024-01-01')", "date", {}, {}},
      {"DATE({year: n.age})", "date", {}, {}},
      {"DATE(1)", "date", {"DATE expects a string or a field record, got int"}, {}},
      {"LOCAL_DATETIME(n.age)",
       "local datetime",
       {"LOCAL_DATETIME expects a string or a field record, got int"},
       {}},
      {"CAST(n.age AS FLOAT)", "float", {}, {}},
      {"VECTOR(n, 'emb')", "[float]", {}, {}},
      {"VECTOR(n, 3)", "[float]", {"VECTOR expects a string attribute name, got int"}, {}},
  });
}

// Calls the grammar never builds: the checker still judges them rather than trusting the shape.
TEST(CheckExpr, MalformedCalls) {
  // The reverse of the struct in the field test: these cases record errors, and the loop requires
  // that there are no warnings.
  struct Built {
    Expr e;
    std::string_view type;
    Texts errors;
  };
  // Arguments are typed before the name is judged, so FOO(x) reports x first and the unknown
  // function second. Names are case-sensitive: abs is unknown although ABS exists. A wrong count
  // does not stop the check in VECTOR, whose second argument is still examined, and POW with one
  // argument draws no error. A constant in CAST's second place does not count as a target type.
  const std::vector<Built> cases = {
      {Expr::call("NODES", {}), "[*]", {"NODES expects one PATH argument, got none"}},
      {Expr::call("PATH_LENGTH", {}), "int", {"PATH_LENGTH expects one PATH argument, got none"}},
      {Expr::call("POW", {Expr::constant(2)}), "float", {}},
      {Expr::call("VECTOR", {Expr::var("n")}),
       "[float]",
       {"VECTOR expects two arguments (node id, attribute name), got 1"}},
      {Expr::call("VECTOR", {Expr::var("n"), Expr::constant(1), Expr::constant("a")}),
       "[float]",
       {"VECTOR expects two arguments (node id, attribute name), got 3",
        "VECTOR expects a string attribute name, got int"}},
      {Expr::call("CAST", {Expr::constant(1), Expr::constant(2)}),
       "⊥",
       {"CAST is missing its target type"}},
      {Expr::call("CAST", {Expr::constant(1)}), "⊥", {"CAST is missing its target type"}},
      {Expr::call("FOO", {Expr::var("x")}),
       "⊥",
       {"Variable x not found in context", "unknown built-in function `FOO`"}},
      {Expr::call("abs", {Expr::constant(1)}), "⊥", {"unknown built-in function `abs`"}},
  };
  for (const auto& c : cases) {
    const Typed got = type_in_match(c.e);
    EXPECT_EQ(got.type, c.type) << syntax::to_string(c.e);
    EXPECT_EQ(got.errors, c.errors) << syntax::to_string(c.e);
    EXPECT_TRUE(got.warnings.empty()) << syntax::to_string(c.e);
  }
}

// Findings inside a body reach the outer checker: the Robot warning appears although EXISTS itself
// is still bool. In the last case n is a Person outside and a KNOWS edge inside, so the two
// contexts cannot be joined and an error results.
TEST(CheckExpr, Subqueries) {
  expect_cases({
      {"EXISTS { MATCH (n)-[:KNOWS]->(k:Person) }", "bool", {}, {}},
      {"NOT EXISTS { MATCH (k:Robot) }",
       "bool",
       {},
       {"node pattern (:Robot) does not match any node type in the active schema (label not in "
        "schema)"}},
      // The body sees the outer n.
      {"VALUE { MATCH (n)-[:KNOWS]->(k:Person) RETURN k.age }", "int", {}, {}},
      {"VALUE { MATCH (k:Person) RETURN n.name }", "str", {}, {}},
      {"EXISTS { MATCH ()-[n:KNOWS]->() }",
       "bool",
       {"EXISTS body: concatenation of contexts failed: Cannot reconcile types for variable n: " +
        kPersonText + " and " + kKnowsText},
       {}},
  });
  // Only the first RETURN item gives the type (the grammar builds VALUE bodies with one).
  const Typed two = type_in_match(
      Expr::value_subquery(parse("MATCH (n)-[:KNOWS]->(k:Person) RETURN k.age, k.nope")));
  EXPECT_EQ(two.type, "int");
  EXPECT_TRUE(two.errors.empty());
  // This is what proves that the second item was skipped: Person is closed, so typing k.nope would
  // have left a warning that the attribute was not found.
  EXPECT_TRUE(two.warnings.empty());
  const Typed none = type_in_match(Expr::value_subquery(parse("MATCH (k:Person)")));
  EXPECT_EQ(none.type, "⊥");
  EXPECT_EQ(none.errors, Texts{"VALUE subquery has no RETURN item"});
}

// An empty COALESCE throws instead of recording a finding, since it has no argument to take a type
// from. The try block is there to compare the message as well as the exception type; FAIL is
// reached only when nothing is thrown.
TEST(CheckExpr, CoalesceWithoutArgumentsIsAnInternalError) {
  try {
    type_in_match(Expr::coalesce({}));
    FAIL() << "expected FatalError";
  } catch (const util::FatalError& e) {
    EXPECT_STREQ(e.what(), "parser ensures ≥ 2 args");
  }
}

// A sort key is typed more exactly than an ordinary expression. check_expr gives * for the group r
// and for {a: 1}, and * counts as orderable, so both would pass; order_key_type gives group<*> and
// {a int}, which are refused.
TEST(OrderKeyType, GroupsAndRecordsAreNotOrderable) {
  Typechecker tc(social());
  const TypecheckResult r = tc.check_path_pattern(parse(std::string(kMatch)).collapsed_pattern());
  struct Key {
    Expr e;
    std::string_view type;
    bool orderable;
  };
  // A union is orderable only if all its members are: `int | null` passes, while `int | [*]` fails
  // because of the list. The * of t.v passes, since its value may turn out to be a scalar.
  const std::vector<Key> keys = {
      {Expr::var("r"), "group<*>", false},
      {expr("{a: 1}"), "{a int}", false},
      {expr("{a: {b: 'x'}}"), "{a {b str}}", false},
      {expr("'x'"), "str", true},
      {expr("[1]"), "[*]", false},
      {Expr::var("n"), "node", false},
      {expr("n.age"), "int", true},
      {expr("t.v"), "*", true},
      {expr("COALESCE(n.age, NULL)"), "int | null", true},
      {expr("COALESCE(n.age, [1])"), "int | [*]", false},
      {expr("DATE()"), "date", true},
  };
  for (const auto& k : keys) {
    const SimpleType t = tc.order_key_type(k.e, r.env);
    EXPECT_EQ(to_string(t), k.type) << syntax::to_string(k.e);
    EXPECT_EQ(is_orderable_per_iso_22_14(t), k.orderable) << syntax::to_string(k.e);
  }
}

TEST(TypePredicates, MasksAndUnions) {
  struct Case {
    SimpleType t;
    bool admits_null, numeric, orderable;
  };
  // One suitable member is enough for admits_null and numeric, but orderable needs every member to
  // qualify: `int | [int]` is numeric and not orderable. Zero counts as numeric, in line with
  // EXP(x) reporting only the unknown x. Null does not, although LN(NULL) draws no error above, so
  // this predicate alone does not settle which arguments a numeric function accepts.
  const std::vector<Case> cases = {
      {Z(), false, true, true},
      {F(), false, true, true},
      {B(), false, false, true},
      {S(), false, false, true},
      {Star(), true, true, true},
      {Null(), true, false, true},
      {Zero(), false, true, false},
      {G(Z()), false, false, false},
      {L(Z()), false, false, false},
      {Rec({{"a", Z()}}), false, false, false},
      {SimpleType::node(), false, false, false},
      {SimpleType::path(), false, false, false},
      {SimpleType::date(), false, false, true},
      {SimpleType::local_datetime(), false, false, true},
      {U(S(), Null()), true, false, true},
      {U(S(), Z()), false, true, true},
      {U(Z(), L(Z())), false, true, false},
      {U(U(B(), S()), U(Null(), SimpleType::edge())), true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type_admits_null(c.t), c.admits_null) << to_string(c.t);
    EXPECT_EQ(has_numeric_branch(c.t), c.numeric) << to_string(c.t);
    EXPECT_EQ(is_orderable_per_iso_22_14(c.t), c.orderable) << to_string(c.t);
  }
}

// A variable over a schema of many node types has a union type as long as the schema, and so
// has every property read through it: the predicates, the conversions and the short forms walk
// such unions without recursing per member.
TEST(TypePredicates, UnionsAsLongAsTheSchema) {
  // Large enough that a walk recursing once per union member would go thousands of calls deep.
  constexpr int kTypes = 2000;
  TypeList nodes;
  nodes.reserve(kTypes);
  for (int i = 0; i < kTypes; ++i) {
    // Labels are distinct and the type of v alternates: str for even i, int for odd i. Reading v
    // through the union of all nodes therefore mixes both types and never meets null, because each
    // closed record lists v.
    nodes.push_back(N(Lb("L" + std::to_string(i)), Closed({{"v", i % 2 ? Z() : S()}})));
  }
  const Schema wide = Schema::from_parts(std::move(nodes), {});
  Typechecker tc(wide);
  // Puts the long union through a comparison, a numeric function, a projection and a sort key in
  // one query. None of them may complain: v has int members for `= 1` and ROUND, and both str and
  // int can be ordered.
  const TypecheckResult r =
      tc.check_query(parse("MATCH (n) WHERE n.v = 1 RETURN ROUND(n.v), n.v ORDER BY n.v"));
  EXPECT_TRUE(tc.errors.empty());
  EXPECT_TRUE(tc.warnings.empty());
  EXPECT_FALSE(r.statically_empty);
  const VariableType& n = *r.env.get("n");
  const SimpleType v = VariableType::get_attribute(n, "v");
  EXPECT_TRUE(has_numeric_branch(v));
  EXPECT_FALSE(type_admits_null(v));
  EXPECT_TRUE(is_orderable_per_iso_22_14(v));
  // Adding null to the node union makes the converted value admit null. It is still not orderable,
  // because its other members are nodes.
  const SimpleType as_value = variable_type_to_simple_type(VariableType::union_of(n, VNull()));
  EXPECT_TRUE(type_admits_null(as_value));
  EXPECT_FALSE(is_orderable_per_iso_22_14(as_value));
  // The first 28 characters cover two whole members, the separator between them and the start of
  // the next one. That is enough to check the form and the schema order, L0 before L1, without
  // spelling out 2000 members.
  EXPECT_EQ(short_var_type(n).substr(0, 28), "(:(L0 & *)) or (:(L1 & *)) o");
}
