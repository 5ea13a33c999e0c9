// Value expressions: the operator levels and the primary forms (literals, type expressions,
// variables and property access, parentheses, lists, records). Calls and the keyword forms are
// in grammar_calls.cpp.
#include "parser/grammar_rules.h"

#include "util/error.h"

namespace torvel::parser {

using syntax::BinOp;
using syntax::Expr;
using syntax::UnOp;
using typing::SimpleType;

namespace {

std::optional<BinOp> comparison_op(TokenKind k, bool allow_as_in) {
  switch (k) {
    case TokenKind::Eq: return BinOp::Eq;
    case TokenKind::Ne: return BinOp::Ne;
    case TokenKind::Lt: return BinOp::Lt;
    case TokenKind::Gt: return BinOp::Gt;
    case TokenKind::Le: return BinOp::Le;
    case TokenKind::Ge: return BinOp::Ge;
    case TokenKind::Typed: return BinOp::Is;
    case TokenKind::As: return allow_as_in ? std::optional(BinOp::As) : std::nullopt;
    case TokenKind::In: return allow_as_in ? std::optional(BinOp::In) : std::nullopt;
    default: return std::nullopt;
  }
}

// Tokens that begin a type expression right after an operand: x INT means x IS INT.
bool starts_implicit_type_test(TokenKind k) {
  switch (k) {
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Bool:
    case TokenKind::Str:
    case TokenKind::Any:
    case TokenKind::LBracket:
    case TokenKind::LBrace:
      return true;
    default:
      return false;
  }
}

bool is_aggregate_keyword(TokenKind k) {
  return k == TokenKind::Count || k == TokenKind::Sum || k == TokenKind::Avg ||
         k == TokenKind::Min || k == TokenKind::Max || k == TokenKind::CollectList;
}

}  // namespace

// --- Operator levels ---------------------------------------------------------------------------

Parsed<Expr> Grammar::logical_op() {
  TORVEL_ASSIGN(Expr left, comparison());
  Chain chain(*this);
  while (check(TokenKind::And) || check(TokenKind::Or)) {
    TORVEL_TRY(chain.grow());
    BinOp op = advance().is(TokenKind::And) ? BinOp::And : BinOp::Or;
    TORVEL_ASSIGN(Expr right, comparison());
    left = Expr::binop(op, std::move(left), std::move(right));
  }
  return left;
}

Parsed<Expr> Grammar::return_comparison() { return comparison(false); }

Parsed<Expr> Grammar::comparison(bool allow_as_in) {
  TORVEL_ASSIGN(Expr left, term());
  Chain chain(*this);
  for (;;) {
    // IS [NOT] NULL
    if (check(TokenKind::Typed)) {
      const Token* next = peek(1);
      const Token* after = peek(2);
      int consumed = 0;
      bool negated = false;
      if (next != nullptr && next->is(TokenKind::Null)) {
        consumed = 2;
      } else if (next != nullptr && next->is(TokenKind::Not) && after != nullptr &&
                 after->is(TokenKind::Null)) {
        consumed = 3;
        negated = true;
      }
      if (consumed != 0) {
        TORVEL_TRY(chain.grow());
        for (int i = 0; i < consumed; ++i) advance();
        left = Expr::is_null(std::move(left), negated);
        continue;
      }
    }
    TokenKind k = current().kind();
    if (auto op = comparison_op(k, allow_as_in)) {
      TORVEL_TRY(chain.grow());
      advance();
      TORVEL_ASSIGN(Expr right, term());
      left = Expr::binop(*op, std::move(left), std::move(right));
    } else if (starts_implicit_type_test(k)) {
      TORVEL_TRY(chain.grow());
      TORVEL_ASSIGN(Expr right, term());
      left = Expr::binop(BinOp::Is, std::move(left), std::move(right));
    } else {
      return left;
    }
  }
}

Parsed<Expr> Grammar::term() {
  TORVEL_ASSIGN(Expr left, factor());
  Chain chain(*this);
  while (check(TokenKind::Plus) || check(TokenKind::Minus)) {
    TORVEL_TRY(chain.grow());
    BinOp op = advance().is(TokenKind::Plus) ? BinOp::Add : BinOp::Sub;
    TORVEL_ASSIGN(Expr right, factor());
    left = Expr::binop(op, std::move(left), std::move(right));
  }
  return left;
}

Parsed<Expr> Grammar::factor() {
  TORVEL_ASSIGN(Expr left, unary());
  Chain chain(*this);
  while (check(TokenKind::Star) || check(TokenKind::Slash)) {
    TORVEL_TRY(chain.grow());
    BinOp op = advance().is(TokenKind::Star) ? BinOp::Mul : BinOp::Div;
    TORVEL_ASSIGN(Expr right, unary());
    left = Expr::binop(op, std::move(left), std::move(right));
  }
  return left;
}

Parsed<Expr> Grammar::unary() {
  switch (current().kind()) {
    case TokenKind::Minus: {
      TORVEL_ASSIGN(Level level, nest());
      advance();
      TORVEL_ASSIGN(Expr operand, unary());
      return Expr::unop(UnOp::Neg, std::move(operand));
    }
    case TokenKind::Not: {
      TORVEL_ASSIGN(Level level, nest());
      advance();
      if (eat(TokenKind::Exists)) {
        TORVEL_ASSIGN(syntax::Query body, parse_exists_body());
        return Expr::not_exists(std::move(body));
      }
      TORVEL_ASSIGN(Expr operand, unary());
      return Expr::unop(UnOp::Not, std::move(operand));
    }
    case TokenKind::Exists: {
      TORVEL_ASSIGN(Level level, nest());
      advance();
      TORVEL_ASSIGN(syntax::Query body, parse_exists_body());
      return Expr::exists(std::move(body));
    }
    default:
      return primary_expr();
  }
}

// --- Primary forms -----------------------------------------------------------------------------

Parsed<Expr> Grammar::primary_expr() {
  const Token& t = current();
  const Token* next = peek(1);
  if (is_aggregate_keyword(t.kind()) && next != nullptr && next->is(TokenKind::LParen)) {
    TORVEL_ASSIGN(syntax::Aggregator agg, aggregate_function());
    return Expr::agg(std::move(agg));
  }
  switch (t.kind()) {
    case TokenKind::Number:
      return Expr::constant(model::Value(advance().number()));
    case TokenKind::FloatLit:
      return Expr::constant(model::Value(advance().float_value()));
    case TokenKind::StringLit:
      return Expr::constant(model::Value(advance().text()));
    case TokenKind::True:
      advance();
      return Expr::constant(model::Value(true));
    case TokenKind::False:
      advance();
      return Expr::constant(model::Value(false));
    case TokenKind::Null:
      advance();
      return Expr::constant(model::Value::null());
    case TokenKind::Int:
      advance();
      return Expr::type(SimpleType::z());
    case TokenKind::Float:
      advance();
      return Expr::type(SimpleType::f());
    case TokenKind::Bool:
      advance();
      return Expr::type(SimpleType::b());
    case TokenKind::Str:
      advance();
      return Expr::type(SimpleType::s());
    case TokenKind::Any:
    case TokenKind::Star:
      advance();
      return Expr::type(SimpleType::star());
    case TokenKind::Name:
      return name_expr();
    case TokenKind::LParen: {
      TORVEL_ASSIGN(Level level, nest());
      advance();
      TORVEL_ASSIGN(Expr inner, logical_op());
      TORVEL_TRY(expect(TokenKind::RParen));
      return inner;
    }
    case TokenKind::LBracket:
      return list_expr();
    case TokenKind::LBrace:
      return record_expr();
    case TokenKind::Record:
      return record_expr();
    case TokenKind::Value:
      return value_subquery();
    case TokenKind::Coalesce:
      return coalesce_expr();
    case TokenKind::Cast:
      return cast_expr();
    case TokenKind::Floor:
      return floor_expr();
    case TokenKind::Duration:
      return duration_expr();
    default:
      return std::unexpected("expected expression, got " + t.debug_text());
  }
}

Parsed<Expr> Grammar::name_expr() {
  const Token& t = current();
  const Token* next = peek(1);
  if (ascii_iequals(t.text(), "MOD") && next != nullptr && next->is(TokenKind::LParen)) {
    return mod_expr();
  }
  if (ascii_iequals(t.text(), "CASE") && peek_name_keyword("WHEN")) return case_expr();

  const std::string& name = advance().text();
  if (check(TokenKind::LParen)) {
    TORVEL_ASSIGN(std::optional<Expr> call, builtin_call(name));
    if (call) return std::move(*call);
    // Not a known function: the name is a variable, and the "(" is left to the caller.
  }
  if (!eat(TokenKind::Dot)) return Expr::var(name);
  const Token& attr = advance();
  if (!attr.is(TokenKind::Name)) {
    return std::unexpected("expected attribute name after '.', got " + attr.debug_text());
  }
  Expr result = Expr::attr(name, attr.text());
  Chain chain(*this);
  while (check(TokenKind::Dot)) {
    TORVEL_TRY(chain.grow());
    advance();
    const Token& field = advance();
    if (!field.is(TokenKind::Name)) {
      return std::unexpected("expected field name after '.', got " + field.debug_text());
    }
    result = Expr::field(std::move(result), field.text());
  }
  return result;
}

// --- Lists -------------------------------------------------------------------------------------

Parsed<Expr> Grammar::list_expr() {
  TORVEL_ASSIGN(Level level, nest());
  advance();  // "["
  if (eat(TokenKind::RBracket)) return Expr::constant(model::Value(model::ValueList{}));
  const std::size_t start = position();

  const Token* next = peek(1);
  if (check_kind(TokenKind::Name) && next != nullptr && next->is(TokenKind::In)) {
    TORVEL_ASSIGN(std::optional<Expr> comprehension, try_list_comprehension());
    if (comprehension) return std::move(*comprehension);
    if (position() == start) util::unreachable("list comprehension attempt consumed nothing");
    // [x IN source] without a bar. Read as a list literal, its first element would be
    // x IN source again, over the very same terms, and could never be constant; going on from
    // where the source ended spares reading it twice, which nested lists would make
    // exponential.
    return finish_nonconstant_list();
  }

  // [INT] is a list type; anything else here is a list literal.
  {
    auto type = simple_type();
    if (type && eat(TokenKind::RBracket)) return Expr::type(SimpleType::list(std::move(*type)));
    if (!type && depth_failed()) return std::unexpected(std::move(type).error());
    rewind(start);
  }

  std::vector<Expr> elements;
  do {
    TORVEL_ASSIGN(Expr e, logical_op());
    elements.push_back(std::move(e));
  } while (eat(TokenKind::Comma));
  TORVEL_TRY(expect(TokenKind::RBracket));
  model::ValueList values;
  values.reserve(elements.size());
  for (const Expr& e : elements) {
    std::optional<model::Value> v = const_of(e);
    if (!v) return std::unexpected("non-constant list literal elements are not supported yet");
    values.push_back(std::move(*v));
  }
  return Expr::constant(model::Value(std::move(values)));
}

Parsed<Expr> Grammar::finish_nonconstant_list() {
  while (eat(TokenKind::Comma)) {
    TORVEL_TRY(logical_op());
  }
  TORVEL_TRY(expect(TokenKind::RBracket));
  return std::unexpected("non-constant list literal elements are not supported yet");
}

Parsed<std::optional<Expr>> Grammar::try_list_comprehension() {
  if (!check_kind(TokenKind::Name)) return std::optional<Expr>();
  std::string var = current().text();
  const Token* next = peek(1);
  if (next == nullptr || !next->is(TokenKind::In)) return std::optional<Expr>();
  advance();
  advance();
  TORVEL_ASSIGN(Expr source, logical_op());
  std::optional<Expr> filter;
  if (eat(TokenKind::Where)) {
    TORVEL_ASSIGN(filter, logical_op());
    TORVEL_TRY(expect(TokenKind::Pipe));
  } else if (!eat(TokenKind::Pipe)) {
    return std::optional<Expr>();
  }
  TORVEL_ASSIGN(Expr body, logical_op());
  TORVEL_TRY(expect(TokenKind::RBracket));
  return std::optional<Expr>(Expr::list_comprehension(std::move(var), std::move(source),
                                                      std::move(filter), std::move(body)));
}

std::optional<model::Value> Grammar::const_of(const Expr& e) {
  if (const auto* c = e.get_if<Expr::Const>()) return c->value;
  const auto* u = e.get_if<Expr::Unop>();
  if (u == nullptr || u->op != UnOp::Neg) return std::nullopt;
  std::optional<model::Value> inner = const_of(*u->operand);
  if (!inner) return std::nullopt;
  if (const auto* i = inner->get_if<std::int64_t>()) {
    // Wrapping negation: literals never reach INT64_MIN, but the arithmetic stays defined.
    return model::Value(static_cast<std::int64_t>(0u - static_cast<std::uint64_t>(*i)));
  }
  if (const auto* f = inner->get_if<double>()) return model::Value(-*f);
  return std::nullopt;
}

// --- Records -----------------------------------------------------------------------------------

Parsed<Expr> Grammar::record_expr() {
  TORVEL_ASSIGN(Level level, nest());
  eat(TokenKind::Record);
  TORVEL_TRY(expect(TokenKind::LBrace));
  if (eat(TokenKind::RBrace)) return Expr::constant(model::Value(model::ValueRecord{}));

  const Token* next = peek(1);
  if (!(check_kind(TokenKind::Name) && next != nullptr && next->is(TokenKind::Colon))) {
    TORVEL_ASSIGN(SimpleType type, record_type_fields(false));
    return Expr::type(std::move(type));
  }

  std::vector<Expr::RecordField> fields;
  bool all_const = true;
  for (;;) {
    const Token& name = advance();
    if (!name.is(TokenKind::Name)) {
      return std::unexpected("expected field name, got " + name.debug_text());
    }
    TORVEL_TRY(expect(TokenKind::Colon));
    TORVEL_ASSIGN(Expr value, logical_op());
    all_const = all_const && value.get_if<Expr::Const>() != nullptr;
    fields.push_back(Expr::RecordField{name.text(), std::move(value)});
    if (eat(TokenKind::Comma)) continue;
    TORVEL_TRY(expect(TokenKind::RBrace));
    break;
  }
  if (!all_const) return Expr::record(std::move(fields));
  model::ValueRecord record;
  for (Expr::RecordField& f : fields) {
    record.insert_or_assign(std::move(f.name), std::move(f.value.get_if<Expr::Const>()->value));
  }
  return Expr::constant(model::Value(std::move(record)));
}

}  // namespace torvel::parser
