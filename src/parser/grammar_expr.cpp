// Value expressions: the operator levels and the primary forms (literals, type expressions,
// variables and property access, parentheses, lists, records). Calls and the keyword forms are
// in grammar_calls.cpp.
//
// Each level parses its first operand into the result it returns and hands any operators that
// follow to an out-of-line fold: a parenthesis nested in the first operand, the usual way deep
// expressions are written, then costs only these small frames.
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

// Out of line: the new node must not take room in the frame that parses the operands.
[[gnu::noinline]] void fold_into(Expr& left, BinOp op, Expr&& right) {
  left = Expr::binop(op, std::move(left), std::move(right));
}

bool is_aggregate_keyword(TokenKind k) {
  return k == TokenKind::Count || k == TokenKind::Sum || k == TokenKind::Avg ||
         k == TokenKind::Min || k == TokenKind::Max || k == TokenKind::CollectList;
}

}  // namespace

// --- Operator levels ---------------------------------------------------------------------------

Parsed<Expr> Grammar::logical_op() {
  Parsed<Expr> r = comparison();
  if (r && (check(TokenKind::And) || check(TokenKind::Or))) absorb(r, fold_logical(*r));
  return r;
}

Parsed<void> Grammar::fold_logical(Expr& left) {
  Chain chain(*this);
  while (check(TokenKind::And) || check(TokenKind::Or)) {
    TORVEL_TRY(chain.grow());
    BinOp op = advance().is(TokenKind::And) ? BinOp::And : BinOp::Or;
    Parsed<Expr> right = comparison();
    if (!right) return std::unexpected(std::move(right).error());
    fold_into(left, op, std::move(*right));
  }
  return {};
}

Parsed<Expr> Grammar::return_comparison() { return comparison(false); }

Parsed<Expr> Grammar::comparison(bool allow_as_in) {
  Parsed<Expr> r = term();
  if (r) {
    TokenKind k = current().kind();
    if (comparison_op(k, allow_as_in) || starts_implicit_type_test(k)) {
      absorb(r, fold_comparison(*r, allow_as_in));
    }
  }
  return r;
}

Parsed<void> Grammar::fold_comparison(Expr& left, bool allow_as_in) {
  Chain chain(*this);
  for (;;) {
    TORVEL_ASSIGN(bool wrapped, try_is_null(left, chain));
    if (wrapped) continue;
    TokenKind k = current().kind();
    std::optional<BinOp> op = comparison_op(k, allow_as_in);
    if (op) {
      TORVEL_TRY(chain.grow());
      advance();
    } else if (starts_implicit_type_test(k)) {
      // The type expression is the right operand itself: nothing is consumed here.
      TORVEL_TRY(chain.grow());
      op = BinOp::Is;
    } else {
      return {};
    }
    Parsed<Expr> right = term();
    if (!right) return std::unexpected(std::move(right).error());
    fold_into(left, *op, std::move(*right));
  }
}

Parsed<bool> Grammar::try_is_null(Expr& left, Chain& chain) {
  if (!check(TokenKind::Typed)) return false;
  const Token* next = peek(1);
  const Token* after = peek(2);
  int length = 0;
  if (next != nullptr && next->is(TokenKind::Null)) {
    length = 2;
  } else if (next != nullptr && next->is(TokenKind::Not) && after != nullptr &&
             after->is(TokenKind::Null)) {
    length = 3;
  } else {
    return false;
  }
  TORVEL_TRY(chain.grow());
  for (int i = 0; i < length; ++i) advance();
  left = Expr::is_null(std::move(left), length == 3);
  return true;
}

Parsed<Expr> Grammar::term() {
  Parsed<Expr> r = factor();
  if (r && (check(TokenKind::Plus) || check(TokenKind::Minus))) absorb(r, fold_term(*r));
  return r;
}

Parsed<void> Grammar::fold_term(Expr& left) {
  Chain chain(*this);
  while (check(TokenKind::Plus) || check(TokenKind::Minus)) {
    TORVEL_TRY(chain.grow());
    BinOp op = advance().is(TokenKind::Plus) ? BinOp::Add : BinOp::Sub;
    Parsed<Expr> right = factor();
    if (!right) return std::unexpected(std::move(right).error());
    fold_into(left, op, std::move(*right));
  }
  return {};
}

Parsed<Expr> Grammar::factor() {
  Parsed<Expr> r = unary();
  if (r && (check(TokenKind::Star) || check(TokenKind::Slash))) absorb(r, fold_factor(*r));
  return r;
}

Parsed<void> Grammar::fold_factor(Expr& left) {
  Chain chain(*this);
  while (check(TokenKind::Star) || check(TokenKind::Slash)) {
    TORVEL_TRY(chain.grow());
    BinOp op = advance().is(TokenKind::Star) ? BinOp::Mul : BinOp::Div;
    Parsed<Expr> right = unary();
    if (!right) return std::unexpected(std::move(right).error());
    fold_into(left, op, std::move(*right));
  }
  return {};
}

Parsed<Expr> Grammar::unary() {
  switch (current().kind()) {
    case TokenKind::Minus:
    case TokenKind::Not:
    case TokenKind::Exists:
      return prefixed();
    default:
      return primary_expr();
  }
}

Parsed<Expr> Grammar::prefixed() {
  TORVEL_ASSIGN(Level level, nest());
  const TokenKind k = advance().kind();
  if (k == TokenKind::Exists) return exists_expr(false);
  if (k == TokenKind::Not && eat(TokenKind::Exists)) return exists_expr(true);
  Parsed<Expr> r = unary();
  if (r) *r = Expr::unop(k == TokenKind::Minus ? UnOp::Neg : UnOp::Not, std::move(*r));
  return r;
}

// --- Primary forms -----------------------------------------------------------------------------

Parsed<Expr> Grammar::primary_expr() {
  const Token& t = current();
  const Token* next = peek(1);
  if (is_aggregate_keyword(t.kind()) && next != nullptr && next->is(TokenKind::LParen)) {
    return agg_expr();
  }
  switch (t.kind()) {
    case TokenKind::Number:
    case TokenKind::FloatLit:
    case TokenKind::StringLit:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Null:
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Bool:
    case TokenKind::Str:
    case TokenKind::Any:
    case TokenKind::Star:
      return literal();
    case TokenKind::Name:
      return name_expr();
    case TokenKind::LParen:
      return paren_expr();
    case TokenKind::LBracket:
      return list_expr();
    case TokenKind::LBrace:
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

Parsed<Expr> Grammar::literal() {
  const Token& t = advance();
  switch (t.kind()) {
    case TokenKind::Number: return Expr::constant(model::Value(t.number()));
    case TokenKind::FloatLit: return Expr::constant(model::Value(t.float_value()));
    case TokenKind::StringLit: return Expr::constant(model::Value(t.text()));
    case TokenKind::True: return Expr::constant(model::Value(true));
    case TokenKind::False: return Expr::constant(model::Value(false));
    case TokenKind::Null: return Expr::constant(model::Value::null());
    case TokenKind::Int: return Expr::type(SimpleType::z());
    case TokenKind::Float: return Expr::type(SimpleType::f());
    case TokenKind::Bool: return Expr::type(SimpleType::b());
    case TokenKind::Str: return Expr::type(SimpleType::s());
    default: return Expr::type(SimpleType::star());  // Any, Star
  }
}

Parsed<Expr> Grammar::paren_expr() {
  TORVEL_ASSIGN(Level level, nest());
  advance();
  Parsed<Expr> inner = logical_op();
  if (inner) absorb(inner, expect(TokenKind::RParen));
  return inner;
}

Parsed<Expr> Grammar::agg_expr() {
  TORVEL_ASSIGN(syntax::Aggregator agg, aggregate_function());
  return Expr::agg(std::move(agg));
}

Parsed<Expr> Grammar::name_expr() {
  const Token& t = current();
  const Token* next = peek(1);
  if (ascii_iequals(t.text(), "MOD") && next != nullptr && next->is(TokenKind::LParen)) {
    return mod_expr();
  }
  if (ascii_iequals(t.text(), "CASE") && peek_name_keyword("WHEN")) return case_expr();

  const std::string& name = advance().text();
  // A name outside the function tables stays a variable, and the "(" is left to the caller.
  if (check(TokenKind::LParen) && is_builtin_function(name)) return builtin_call(name);
  return name_rest(name);
}

Parsed<Expr> Grammar::name_rest(const std::string& name) {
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

Parsed<void> Grammar::push_expr(std::vector<Expr>& out) {
  TORVEL_ASSIGN(Expr e, logical_op());
  out.push_back(std::move(e));
  return {};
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
    // x IN source again, over the very same terms, and could never be constant: going on from
    // where the source ended gives the same outcome without reading the source twice.
    return finish_nonconstant_list();
  }

  // [INT] is a list type; anything else here is a list literal.
  Parsed<void> depth_error;
  if (std::optional<Expr> type = try_list_type(depth_error)) return std::move(*type);
  if (!depth_error) return std::unexpected(std::move(depth_error).error());
  rewind(start);
  return list_literal();
}

std::optional<Expr> Grammar::try_list_type(Parsed<void>& depth_error) {
  // A token that starts no type fails the attempt at once, without nesting: its message, which
  // would be thrown away, is not built (a vector literal would otherwise format its first
  // number on every parse).
  switch (current().kind()) {
    case TokenKind::LBracket: case TokenKind::LBrace: case TokenKind::Int: case TokenKind::Float:
    case TokenKind::Bool: case TokenKind::Str: case TokenKind::Any: case TokenKind::Star:
      break;
    default:
      return std::nullopt;
  }
  auto type = simple_type();
  if (type && eat(TokenKind::RBracket)) return Expr::type(SimpleType::list(std::move(*type)));
  // A failed attempt only means that a list literal follows, unless it failed on depth.
  if (!type && depth_failed()) depth_error = std::unexpected(std::move(type).error());
  return std::nullopt;
}

Parsed<Expr> Grammar::list_literal() {
  if (number_lists_) {
    if (std::optional<Expr> numbers = number_list()) return std::move(*numbers);
  }
  std::vector<Expr> elements;
  do {
    TORVEL_TRY(push_expr(elements));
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

std::optional<Expr> Grammar::number_list() {
  // The values are those const_of gives for the elements' expressions: a sign negates (an
  // integer wrapping). An element the general road could read otherwise, or refuse (a sign it
  // cannot nest), sends the whole list back to it. The tokens are read in place: a vector
  // literal has hundreds of them.
  const std::size_t start = position();
  const std::span<const Token> tokens = rest();
  // Sized once from the tokens up to the first that no element of such a list can hold,
  // rather than regrown as the values are read.
  std::size_t elements = 1;
  for (const Token& t : tokens) {
    if (t.is(TokenKind::Comma)) {
      ++elements;
    } else if (!t.is(TokenKind::Number) && !t.is(TokenKind::FloatLit) && !t.is(TokenKind::Minus)) {
      break;
    }
  }
  model::ValueList values;
  values.reserve(elements);
  // The final Eof stops every loop below before the end of the span.
  std::size_t i = 0;
  for (;;) {
    bool negate = false;
    if (tokens[i].is(TokenKind::Minus)) {
      // The sign nests as it would on the general road, which refuses it past the depth limit.
      if (!nest()) break;
      negate = true;
      ++i;
    }
    const Token& t = tokens[i];
    if (t.is(TokenKind::Number)) {
      const std::uint64_t v = static_cast<std::uint64_t>(t.number());
      values.emplace_back(static_cast<std::int64_t>(negate ? 0u - v : v));
    } else if (t.is(TokenKind::FloatLit)) {
      values.emplace_back(negate ? -t.float_value() : t.float_value());
    } else {
      break;
    }
    ++i;
    if (tokens[i].is(TokenKind::Comma)) {
      ++i;
      continue;
    }
    if (!tokens[i].is(TokenKind::RBracket)) break;
    rewind(start + i + 1);
    return Expr::constant(model::Value(std::move(values)));
  }
  rewind(start);
  return std::nullopt;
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
  do {
    TORVEL_TRY(record_field(fields));
  } while (eat(TokenKind::Comma));
  TORVEL_TRY(expect(TokenKind::RBrace));
  for (const Expr::RecordField& f : fields) {
    if (f.value.get_if<Expr::Const>() == nullptr) return Expr::record(std::move(fields));
  }
  model::ValueRecord record;
  for (Expr::RecordField& f : fields) {
    record.insert_or_assign(std::move(f.name), std::move(f.value.get_if<Expr::Const>()->value));
  }
  return Expr::constant(model::Value(std::move(record)));
}

Parsed<void> Grammar::record_field(std::vector<Expr::RecordField>& out) {
  const Token& name = advance();
  if (!name.is(TokenKind::Name)) {
    return std::unexpected("expected field name, got " + name.debug_text());
  }
  TORVEL_TRY(expect(TokenKind::Colon));
  TORVEL_ASSIGN(Expr value, logical_op());
  out.push_back(Expr::RecordField{name.text(), std::move(value)});
  return {};
}

}  // namespace torvel::parser
