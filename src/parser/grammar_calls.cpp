// The expression forms that begin with a keyword or a function name: aggregates, MOD, CASE,
// the named functions, COALESCE, CAST, FLOOR, DURATION, and the EXISTS and VALUE subqueries.
#include <array>

#include "parser/grammar_rules.h"

namespace torvel::parser {

using syntax::Aggregator;
using syntax::BinOp;
using syntax::Expr;
using syntax::GeneralSetKind;
using syntax::MatchStatement;
using syntax::Query;
using syntax::SetQuantifier;

namespace {

// One row of a function table. `name` is compared without regard to ASCII case, and `canonical` is
// the spelling that goes into the tree, so two rows may share one: CEILING and CEIL both give
// "CEIL".
struct NameEntry {
  std::string_view name;
  std::string_view canonical;
  int arity;  // math functions only
};

constexpr std::array<NameEntry, 5> kPathFunctions{{
    {"NODES", "NODES", 1},
    {"EDGES", "EDGES", 1},
    {"PATH_LENGTH", "PATH_LENGTH", 1},
    {"CARDINALITY", "CARDINALITY", 1},
    {"ELEMENTS", "ELEMENTS", 1},
}};

constexpr std::array<NameEntry, 2> kTemporalFunctions{{
    {"DATE", "DATE", 0},
    {"LOCAL_DATETIME", "LOCAL_DATETIME", 0},
}};

// FLOOR and MOD have no row here because other rules parse them: FLOOR has a token kind of its
// own, and name_expr picks out MOD before it looks at these tables. The array size must match the
// rows; a size too large would add rows with an empty name.
constexpr std::array<NameEntry, 16> kMathFunctions{{
    {"LN", "LN", 1},           {"ABS", "ABS", 1},         {"SIN", "SIN", 1},
    {"COS", "COS", 1},         {"TAN", "TAN", 1},         {"EXP", "EXP", 1},
    {"SQRT", "SQRT", 1},       {"CEIL", "CEIL", 1},       {"SIGN", "SIGN", 1},
    {"ROUND", "ROUND", 1},     {"RADIANS", "RADIANS", 1}, {"DEGREES", "DEGREES", 1},
    {"CEILING", "CEIL", 1},    {"POW", "POW", 2},         {"LOG", "LOG", 2},
    {"POWER", "POW", 2},
}};

// Linear scan that returns the first match, or null. The pointer goes into a constexpr table at
// namespace scope, so it stays valid for the whole run.
template <std::size_t N>
const NameEntry* lookup(const std::array<NameEntry, N>& table, std::string_view name) {
  for (const NameEntry& e : table) {
    if (ascii_iequals(e.name, name)) return &e;
  }
  return nullptr;
}

// The canonical upper-case name of a path function (one argument), or nothing.
std::optional<std::string_view> path_function_name(std::string_view name) {
  const NameEntry* e = lookup(kPathFunctions, name);
  return e ? std::optional(e->canonical) : std::nullopt;
}

// The canonical name of a temporal function (no argument or one), or nothing.
std::optional<std::string_view> temporal_function_name(std::string_view name) {
  const NameEntry* e = lookup(kTemporalFunctions, name);
  return e ? std::optional(e->canonical) : std::nullopt;
}

// The canonical name and the arity of a math function, or nothing.
std::optional<std::pair<std::string_view, int>> math_function_name(std::string_view name) {
  const NameEntry* e = lookup(kMathFunctions, name);
  return e ? std::optional(std::pair(e->canonical, e->arity)) : std::nullopt;
}

// A DURATION unit and its length in milliseconds. Names must be lower case here: duration_expr
// lowers the unit it reads and then compares exactly.
struct DurationUnit {
  std::string_view name;
  std::int64_t millis;
};

// Units of fixed length only, for example a week is 7 * 86400000 = 604800000. Singular and plural
// are separate rows because nothing strips an "s".
constexpr std::array<DurationUnit, 13> kDurationUnits{{
    {"week", 604800000},
    {"weeks", 604800000},
    {"day", 86400000},
    {"days", 86400000},
    {"hour", 3600000},
    {"hours", 3600000},
    {"minute", 60000},
    {"minutes", 60000},
    {"second", 1000},
    {"seconds", 1000},
    {"millis", 1},
    {"millisecond", 1},
    {"milliseconds", 1},
}};

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// non-ASCII characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Out of line: the Query it builds must not take room in the frame that parses the body.
[[gnu::noinline]] Expr exists_of(std::vector<MatchStatement> matches, bool negated) {
  Query body = Query::of_matches(std::move(matches));
  return negated ? Expr::not_exists(std::move(body)) : Expr::exists(std::move(body));
}

// Every kind not listed falls to CollectList, so the caller must already know that the token is an
// aggregate keyword.
GeneralSetKind set_kind_of(TokenKind k) {
  switch (k) {
    case TokenKind::Count: return GeneralSetKind::Count;
    case TokenKind::Sum: return GeneralSetKind::Sum;
    case TokenKind::Avg: return GeneralSetKind::Avg;
    case TokenKind::Min: return GeneralSetKind::Min;
    case TokenKind::Max: return GeneralSetKind::Max;
    default: return GeneralSetKind::CollectList;
  }
}

}  // namespace

// Takes the keyword without checking it: agg_expr comes here only after primary_expr has seen an
// aggregate keyword followed by "(".
Parsed<Aggregator> Grammar::aggregate_function() {
  TORVEL_ASSIGN(Level level, nest());
  TokenKind keyword = advance().kind();
  TORVEL_TRY(expect(TokenKind::LParen));
  // Must come before the argument is parsed: primary_expr reads a lone "*" as a type expression,
  // so COUNT(*) would otherwise become a count over that type.
  if (keyword == TokenKind::Count && eat(TokenKind::Star)) {
    TORVEL_TRY(expect(TokenKind::RParen));
    return Aggregator::count_star();
  }
  SetQuantifier quantifier = SetQuantifier::All;
  if (eat(TokenKind::Distinct)) {
    quantifier = SetQuantifier::Distinct;
  } else {
    // ALL is already the default, so the word is consumed if present and changes nothing.
    eat(TokenKind::All);
  }
  TORVEL_ASSIGN(Expr arg, logical_op());
  TORVEL_TRY(expect(TokenKind::RParen));
  return Aggregator::general_set(set_kind_of(keyword), quantifier, std::move(arg));
}

// MOD(a, b) becomes a binary operator node, not a call. MOD is an ordinary name to the lexer, so
// name_expr comes here only when "(" follows; otherwise it stays usable as a variable.
Parsed<Expr> Grammar::mod_expr() {
  TORVEL_ASSIGN(Level level, nest());
  TORVEL_TRY(expect_name_keyword("MOD"));
  TORVEL_TRY(expect(TokenKind::LParen));
  std::vector<Expr> args;
  TORVEL_TRY(push_expr(args));
  TORVEL_TRY(expect(TokenKind::Comma));
  TORVEL_TRY(push_expr(args));
  TORVEL_TRY(expect(TokenKind::RParen));
  return Expr::binop(BinOp::Mod, std::move(args[0]), std::move(args[1]));
}

// Only the form with a condition in each WHEN is read. name_expr requires WHEN right after CASE,
// so in CASE x WHEN ... the word CASE is taken as a variable instead.
Parsed<Expr> Grammar::case_expr() {
  TORVEL_ASSIGN(Level level, nest());
  TORVEL_TRY(expect_name_keyword("CASE"));
  std::vector<Expr::CaseBranch> branches;
  while (eat_name_keyword("WHEN")) TORVEL_TRY(case_branch(branches));
  if (branches.empty()) return std::unexpected("CASE requires at least one WHEN branch");
  // Holds no expression or one. Without ELSE it stays empty and the node gets no `otherwise`.
  std::vector<Expr> else_expr;
  if (eat_name_keyword("ELSE")) TORVEL_TRY(push_expr(else_expr));
  TORVEL_TRY(expect_name_keyword("END"));
  std::optional<Expr> otherwise;
  if (!else_expr.empty()) otherwise = std::move(else_expr[0]);
  return Expr::case_(std::move(branches), std::move(otherwise));
}

// Reads what follows a WHEN that is already consumed. The condition ends at THEN by itself,
// because THEN is a name token and no operator level continues on a name. Nothing is appended when
// either part fails.
Parsed<void> Grammar::case_branch(std::vector<Expr::CaseBranch>& out) {
  TORVEL_ASSIGN(Expr cond, logical_op());
  TORVEL_TRY(expect_name_keyword("THEN"));
  TORVEL_ASSIGN(Expr result, logical_op());
  out.push_back(Expr::CaseBranch{std::move(cond), std::move(result)});
  return {};
}

// Must accept exactly the names builtin_call can handle. That function treats whatever is in none
// of the three tables as VECTOR, so a name added only here would be parsed as a VECTOR call.
bool Grammar::is_builtin_function(std::string_view name) {
  return path_function_name(name) || temporal_function_name(name) || math_function_name(name) ||
         ascii_iequals(name, "VECTOR");
}

// Expects "(" as the current token and a name that is_builtin_function accepts. Each branch stores
// the canonical name, so later stages need not compare spellings.
Parsed<Expr> Grammar::builtin_call(std::string_view name) {
  TORVEL_ASSIGN(Level level, nest());
  advance();  // "("
  std::vector<Expr> args;
  if (auto canonical = path_function_name(name)) {
    TORVEL_TRY(push_expr(args));
    TORVEL_TRY(expect(TokenKind::RParen));
    return Expr::call(std::string(*canonical), std::move(args));
  }
  if (auto canonical = temporal_function_name(name)) {
    // The argument is optional: DATE() gives a call with an empty argument list, DATE(x) one with
    // a single argument.
    if (!check(TokenKind::RParen)) TORVEL_TRY(push_expr(args));
    TORVEL_TRY(expect(TokenKind::RParen));
    return Expr::call(std::string(*canonical), std::move(args));
  }
  if (auto math = math_function_name(name)) {
    const auto [canonical, arity] = *math;
    // All arguments are read before they are counted, so the message can give the real number:
    // POWER(2) yields "POW takes 2 arguments, got 1". An empty list such as ABS() fails earlier,
    // in push_expr, for want of an expression.
    do {
      TORVEL_TRY(push_expr(args));
    } while (eat(TokenKind::Comma));
    TORVEL_TRY(expect(TokenKind::RParen));
    if (args.size() != static_cast<std::size_t>(arity)) {
      return std::unexpected(std::string(canonical) + " takes " + std::to_string(arity) +
                             " argument" + (arity == 1 ? "" : "s") + ", got " +
                             std::to_string(args.size()));
    }
    return Expr::call(std::string(canonical), std::move(args));
  }
  // VECTOR(<node id>, '<attribute>')
  TORVEL_TRY(push_expr(args));
  if (!eat(TokenKind::Comma)) {
    return std::unexpected("VECTOR expects two arguments: VECTOR(<node id>, '<attribute>')");
  }
  TORVEL_TRY(push_expr(args));
  TORVEL_TRY(expect(TokenKind::RParen));
  return Expr::call("VECTOR", std::move(args));
}

// The count is judged after ")", so a syntax error inside the list is reported ahead of a missing
// second argument.
Parsed<Expr> Grammar::coalesce_expr() {
  TORVEL_ASSIGN(Level level, nest());
  advance();
  TORVEL_TRY(expect(TokenKind::LParen));
  std::vector<Expr> args;
  do {
    TORVEL_TRY(push_expr(args));
  } while (eat(TokenKind::Comma));
  TORVEL_TRY(expect(TokenKind::RParen));
  if (args.size() < 2) return std::unexpected("COALESCE requires at least two arguments per ISO §20.7");
  return Expr::coalesce(std::move(args));
}

// CAST(x AS INT) becomes the call CAST with two arguments, the operand and then a type expression.
// The operand is read below the level of AND and OR and without AS or IN, so an operand that uses
// one of these needs its own parentheses.
Parsed<Expr> Grammar::cast_expr() {
  TORVEL_ASSIGN(Level level, nest());
  advance();
  TORVEL_TRY(expect(TokenKind::LParen));
  // The operand stops in front of AS, which introduces the target type.
  TORVEL_ASSIGN(Expr operand, return_comparison());
  TORVEL_TRY(expect(TokenKind::As));
  TORVEL_ASSIGN(typing::SimpleType target, simple_type());
  if (!target.is(typing::SimpleType::Kind::Z) && !target.is(typing::SimpleType::Kind::F)) {
    return std::unexpected("CAST target must be INTEGER or FLOAT, got " + typing::to_string(target));
  }
  TORVEL_TRY(expect(TokenKind::RParen));
  std::vector<Expr> args;
  args.push_back(std::move(operand));
  args.push_back(Expr::type(std::move(target)));
  return Expr::call("CAST", std::move(args));
}

// FLOOR arrives as a keyword token and so bypasses the math table, but it builds the same kind of
// call with exactly one argument.
Parsed<Expr> Grammar::floor_expr() {
  TORVEL_ASSIGN(Level level, nest());
  advance();
  TORVEL_TRY(expect(TokenKind::LParen));
  std::vector<Expr> args;
  TORVEL_TRY(push_expr(args));
  TORVEL_TRY(expect(TokenKind::RParen));
  return Expr::call("FLOOR", std::move(args));
}

// Rewrites the units as plain arithmetic in milliseconds, with no node of its own.
// DURATION({hours: 1, minutes: 30}) becomes 1 * 3600000 + 30 * 60000, which is 5400000. Each
// amount may be any expression, not just a literal.
Parsed<Expr> Grammar::duration_expr() {
  TORVEL_ASSIGN(Level level, nest());
  advance();
  TORVEL_TRY(expect(TokenKind::LParen));
  TORVEL_TRY(expect(TokenKind::LBrace));
  std::optional<Expr> result;
  Chain chain(*this);
  for (;;) {
    const Token& unit_token = advance();
    // This also refuses DURATION({}) and a trailing comma, since "}" is not a name.
    if (!unit_token.is(TokenKind::Name)) {
      return std::unexpected("expected duration unit name, got " + unit_token.debug_text());
    }
    std::string unit = ascii_lower(unit_token.text());
    const DurationUnit* found = nullptr;
    for (const DurationUnit& u : kDurationUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) {
      return std::unexpected("unsupported DURATION unit '" + unit +
                             "' (use weeks/days/hours/minutes/seconds/milliseconds)");
    }
    TORVEL_TRY(expect(TokenKind::Colon));
    TORVEL_ASSIGN(Expr amount, logical_op());
    Expr product = Expr::binop(BinOp::Mul, std::move(amount),
                               Expr::constant(model::Value(found->millis)));
    // The sum leans to the left, and every unit after the first adds one level to the tree, which
    // chain.grow() has to allow. Units may come in any order and may repeat: {hours: 1, hours: 2}
    // adds up to three hours.
    if (!result) {
      result = std::move(product);
    } else {
      TORVEL_TRY(chain.grow());
      result = Expr::binop(BinOp::Add, std::move(*result), std::move(product));
    }
    if (!eat(TokenKind::Comma)) break;
  }
  TORVEL_TRY(expect(TokenKind::RBrace));
  TORVEL_TRY(expect(TokenKind::RParen));
  // Always set here: the loop is left without an error only after a first product has been stored.
  return std::move(*result);
}

// --- Subqueries --------------------------------------------------------------------------------

Parsed<Expr> Grammar::value_subquery() {
  TORVEL_ASSIGN(Level level, nest());
  advance();
  TORVEL_TRY(expect(TokenKind::LBrace));
  TORVEL_ASSIGN(std::vector<MatchStatement> matches, match_chain());
  constexpr std::string_view kGroupBy = "VALUE subquery body cannot contain GROUP BY";
  // GROUP BY can stand in place of RETURN or after its list, so it is tested at both points to
  // give the same message.
  if (check(TokenKind::GroupBy)) return std::unexpected(std::string(kGroupBy));
  if (!eat(TokenKind::Return)) {
    return std::unexpected("VALUE subquery body requires a RETURN clause");
  }
  if (eat(TokenKind::Distinct)) return std::unexpected("VALUE subquery body cannot use DISTINCT");
  TORVEL_ASSIGN(std::vector<syntax::ReturnItem> returns, return_list());
  if (returns.size() != 1) {
    return std::unexpected("VALUE subquery must project exactly one item, got " +
                           std::to_string(returns.size()));
  }
  if (check(TokenKind::GroupBy)) return std::unexpected(std::string(kGroupBy));
  return finish_value_subquery(std::move(matches), std::move(returns));
}

// Reads the tail of the body, in the fixed order ORDER BY, LIMIT, "}", and only then assembles the
// query.
Parsed<Expr> Grammar::finish_value_subquery(std::vector<MatchStatement> matches,
                                            std::vector<syntax::ReturnItem> returns) {
  Query body = Query::of_matches(std::move(matches));
  TORVEL_ASSIGN(body.order_by, parse_optional_order_by(&returns));
  TORVEL_ASSIGN(body.limit, parse_optional_limit());
  TORVEL_TRY(expect(TokenKind::RBrace));
  // Moved last, because ORDER BY was parsed with a pointer to these items and needed them in
  // place.
  body.returns = std::move(returns);
  return Expr::value_subquery(std::move(body));
}

// EXISTS, and NOT before it if negated, is already consumed. prefixed() also holds the nesting
// level for the whole body, so none is taken here.
Parsed<Expr> Grammar::exists_expr(bool negated) {
  TORVEL_ASSIGN(std::vector<MatchStatement> matches, parse_exists_body());
  return exists_of(std::move(matches), negated);
}

Parsed<std::vector<MatchStatement>> Grammar::parse_exists_body() {
  TORVEL_TRY(expect(TokenKind::LBrace));
  Parsed<std::vector<MatchStatement>> matches = match_chain();
  if (!matches) return matches;
  // These clauses would fail at the missing "}" anyway; the switch only gives each a message that
  // names it.
  switch (current().kind()) {
    case TokenKind::Return:
      return std::unexpected("EXISTS body cannot contain RETURN");
    case TokenKind::GroupBy:
      return std::unexpected("EXISTS body cannot contain GROUP BY");
    case TokenKind::OrderBy:
      return std::unexpected("EXISTS body cannot contain ORDER BY");
    case TokenKind::Limit:
      return std::unexpected("EXISTS body cannot contain LIMIT");
    default:
      break;
  }
  absorb(matches, expect(TokenKind::RBrace));
  return matches;
}

}  // namespace torvel::parser
