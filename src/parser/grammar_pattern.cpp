// Path patterns: path variable and path-search prefix, unions and concatenation, node and edge
// patterns with their fillers (variable, label expression, property map, WHERE), parenthesised
// sub-patterns and quantifiers.
#include "parser/grammar_rules.h"

namespace torvel::parser {

using syntax::Descriptor;
using syntax::Expr;
using syntax::PathMode;
using syntax::PathPattern;
using syntax::PathPrefix;
using syntax::PathSearch;
using typing::DescriptorType;
using typing::LabelType;
using typing::PropertyType;

namespace {

bool name_is(const Token& t, std::string_view word) {
  return t.is(TokenKind::Name) && ascii_iequals(t.text(), word);
}

bool starts_factor(TokenKind k) {
  switch (k) {
    case TokenKind::LParen:
    case TokenKind::Minus:
    case TokenKind::Tilde:
    case TokenKind::RightArrow:
    case TokenKind::LeftArrow:
    case TokenKind::DashLB:
    case TokenKind::LtDashLB:
    case TokenKind::TildeLB:
      return true;
    default:
      return false;
  }
}

// Tokens after a property-map key that begin its type directly: {age INT}.
bool starts_entry_type(TokenKind k) {
  switch (k) {
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Bool:
    case TokenKind::Str:
    case TokenKind::Any:
    case TokenKind::LBracket:
    case TokenKind::LBrace:
    case TokenKind::Star:
      return true;
    default:
      return false;
  }
}

PathPattern wrap_filter(PathPattern p, std::optional<Expr> cond) {
  if (!cond) return p;
  return PathPattern::filter(std::move(p), std::move(*cond));
}

}  // namespace

// --- Operand: path variable and prefix ---------------------------------------------------------

Parsed<PathPattern> Grammar::path_pattern_operand() {
  std::optional<std::string> path_var;
  const Token* next = peek(1);
  if (check_kind(TokenKind::Name) && next != nullptr && next->is(TokenKind::Eq)) {
    path_var = advance().text();
    advance();
  }
  TORVEL_ASSIGN(std::optional<PathPrefix> prefix, parse_path_prefix());
  TORVEL_ASSIGN(PathPattern pattern, path_pattern());
  if (prefix) pattern = PathPattern::selected(*prefix, std::move(pattern));
  if (path_var) pattern = PathPattern::named(std::move(*path_var), std::move(pattern));
  return pattern;
}

Parsed<std::optional<PathPrefix>> Grammar::parse_path_prefix() {
  PathPrefix prefix;
  if (eat(TokenKind::All)) {
    if (name_is(current(), "SHORTEST")) {
      advance();
      prefix.search = PathSearch::shortest_groups(1);
    } else {
      prefix.search = PathSearch::all();
    }
    prefix.mode = eat_path_mode().value_or(PathMode::Walk);
    eat_path_or_paths();
  } else if (check(TokenKind::Any) || name_is(current(), "any")) {
    advance();
    if (name_is(current(), "SHORTEST")) {
      advance();
      prefix.search = PathSearch::shortest_paths(1);
    } else {
      TORVEL_ASSIGN(std::optional<std::uint64_t> count, eat_path_count());
      prefix.search = PathSearch::any(count.value_or(1));
    }
    prefix.mode = eat_path_mode().value_or(PathMode::Walk);
    eat_path_or_paths();
  } else if (name_is(current(), "SHORTEST")) {
    advance();
    TORVEL_ASSIGN(std::optional<std::uint64_t> count, eat_path_count());
    prefix.mode = eat_path_mode().value_or(PathMode::Walk);
    eat_path_or_paths();
    if (name_is(current(), "GROUP") || name_is(current(), "GROUPS")) {
      advance();
      prefix.search = PathSearch::shortest_groups(count.value_or(1));
    } else if (count) {
      prefix.search = PathSearch::shortest_paths(*count);
    } else {
      return std::unexpected(
          "SHORTEST requires a positive path count (e.g. `SHORTEST 1`) or the GROUP / GROUPS "
          "keyword");
    }
  } else {
    std::optional<PathMode> mode = eat_path_mode();
    if (!mode) return std::optional<PathPrefix>();
    eat_path_or_paths();
    prefix.mode = *mode;
    prefix.search = PathSearch::all();
  }
  // ALL WALK is what a pattern without prefix means: no node for it in the tree.
  if (prefix.mode == PathMode::Walk && prefix.search.kind() == syntax::PathSearchKind::All) {
    return std::optional<PathPrefix>();
  }
  return std::optional<PathPrefix>(prefix);
}

std::optional<PathMode> Grammar::eat_path_mode() {
  const Token& t = current();
  std::optional<PathMode> mode;
  if (name_is(t, "WALK")) {
    mode = PathMode::Walk;
  } else if (name_is(t, "TRAIL")) {
    mode = PathMode::Trail;
  } else if (name_is(t, "SIMPLE")) {
    mode = PathMode::Simple;
  } else if (name_is(t, "ACYCLIC")) {
    mode = PathMode::Acyclic;
  }
  if (mode) advance();
  return mode;
}

void Grammar::eat_path_or_paths() {
  if (name_is(current(), "PATH") || name_is(current(), "PATHS")) advance();
}

Parsed<std::optional<std::uint64_t>> Grammar::eat_path_count() {
  if (!check_kind(TokenKind::Number)) return std::optional<std::uint64_t>();
  std::int64_t n = advance().number();
  if (n <= 0) {
    return std::unexpected("path search count must be a positive integer, got " +
                           std::to_string(n));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

// --- Union, concatenation, factors -------------------------------------------------------------

Parsed<PathPattern> Grammar::path_pattern() {
  TORVEL_ASSIGN(PathPattern left, path_term());
  Chain chain(*this);
  while (check(TokenKind::Pipe)) {
    TORVEL_TRY(chain.grow());
    advance();
    TORVEL_ASSIGN(PathPattern right, path_term());
    left = PathPattern::union_of(std::move(left), std::move(right));
  }
  return left;
}

Parsed<PathPattern> Grammar::path_term() {
  TORVEL_ASSIGN(PathPattern left, path_factor());
  Chain chain(*this);
  while (starts_factor(current().kind())) {
    TORVEL_TRY(chain.grow());
    TORVEL_ASSIGN(PathPattern right, path_factor());
    left = PathPattern::concat(std::move(left), std::move(right));
  }
  return left;
}

Parsed<PathPattern> Grammar::path_factor() {
  std::optional<PathPattern> factor;
  switch (current().kind()) {
    case TokenKind::LParen: {
      TORVEL_ASSIGN(Level level, nest());
      advance();
      TORVEL_ASSIGN(factor, node_or_subpattern());
      break;
    }
    case TokenKind::Minus:
      advance();
      factor = PathPattern::edge_any_direction(std::nullopt);
      break;
    case TokenKind::Tilde:
      advance();
      factor = PathPattern::edge_undirected(std::nullopt);
      break;
    case TokenKind::RightArrow:
      advance();
      factor = PathPattern::edge_right(std::nullopt);
      break;
    case TokenKind::LeftArrow:
      advance();
      factor = PathPattern::edge_left(std::nullopt);
      break;
    case TokenKind::DashLB: {
      advance();
      if (eat(TokenKind::RBDashGt)) {
        factor = PathPattern::edge_right(std::nullopt);
      } else if (eat(TokenKind::RBDash)) {
        factor = PathPattern::edge_any_direction(std::nullopt);
      } else {
        TORVEL_ASSIGN(Filler f, edge_filler());
        if (eat(TokenKind::RBDashGt)) {
          factor = wrap_filter(PathPattern::edge_right(std::move(f.desc)), std::move(f.cond));
        } else if (eat(TokenKind::RBDash)) {
          factor = wrap_filter(PathPattern::edge_any_direction(std::move(f.desc)),
                               std::move(f.cond));
        } else {
          return std::unexpected("expected ]-> or ]-, got " + current().debug_text());
        }
      }
      break;
    }
    case TokenKind::LtDashLB: {
      advance();
      if (eat(TokenKind::RBDash)) {
        factor = PathPattern::edge_left(std::nullopt);
      } else {
        TORVEL_ASSIGN(Filler f, edge_filler());
        TORVEL_TRY(expect(TokenKind::RBDash));
        factor = wrap_filter(PathPattern::edge_left(std::move(f.desc)), std::move(f.cond));
      }
      break;
    }
    case TokenKind::TildeLB: {
      advance();
      if (eat(TokenKind::RBTilde)) {
        factor = PathPattern::edge_undirected(std::nullopt);
      } else {
        TORVEL_ASSIGN(Filler f, edge_filler());
        TORVEL_TRY(expect(TokenKind::RBTilde));
        factor = wrap_filter(PathPattern::edge_undirected(std::move(f.desc)), std::move(f.cond));
      }
      break;
    }
    default:
      return std::unexpected("expected path pattern, got " + current().debug_text());
  }
  return quantifier(std::move(*factor));
}

Parsed<PathPattern> Grammar::quantifier(PathPattern factor) {
  switch (current().kind()) {
    case TokenKind::LBrace: {
      advance();
      TORVEL_ASSIGN(std::int64_t lb, expect_number());
      std::optional<std::uint64_t> ub = static_cast<std::uint64_t>(lb);
      if (eat(TokenKind::Comma)) {
        ub.reset();
        if (check_kind(TokenKind::Number)) ub = static_cast<std::uint64_t>(advance().number());
      }
      TORVEL_TRY(expect(TokenKind::RBrace));
      return PathPattern::repeat(std::move(factor), static_cast<std::uint64_t>(lb), ub);
    }
    case TokenKind::Star:
      advance();
      return PathPattern::repeat(std::move(factor), 0, std::nullopt);
    case TokenKind::Plus:
      advance();
      return PathPattern::repeat(std::move(factor), 1, std::nullopt);
    case TokenKind::Question:
      advance();
      return PathPattern::questioned(std::move(factor));
    default:
      return factor;
  }
}

// --- Node pattern or parenthesised sub-pattern -------------------------------------------------

Parsed<PathPattern> Grammar::node_or_subpattern() {
  if (eat(TokenKind::RParen)) return PathPattern::node_pattern(std::nullopt);
  const std::size_t start = position();

  auto node = node_filler();
  if (node && *node) return std::move(**node);
  if (!node && depth_failed()) return std::unexpected(std::move(node).error());

  // Not a node after all: read the parentheses again as a sub-pattern. Its own errors are
  // the ones reported.
  rewind(start);
  TORVEL_ASSIGN(PathPattern inner, path_pattern());
  std::optional<Expr> cond;
  if (eat(TokenKind::Where)) {
    TORVEL_ASSIGN(cond, logical_op());
  }
  TORVEL_TRY(expect(TokenKind::RParen));
  return wrap_filter(std::move(inner), std::move(cond));
}

Parsed<std::optional<PathPattern>> Grammar::node_filler() {
  using Result = std::optional<PathPattern>;
  std::optional<std::string> var;
  if (check_kind(TokenKind::Name)) {
    const Token* next = peek(1);
    bool variable = next != nullptr &&
                    (next->is(TokenKind::RParen) || next->is(TokenKind::LBrace) ||
                     next->is(TokenKind::Colon) || next->is(TokenKind::Where));
    if (!variable) return Result();
    var = advance().text();
  }
  ElementType type;
  if (eat(TokenKind::Colon) || check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(type, type_schema());
  }
  std::optional<Expr> cond;
  if (eat(TokenKind::Where)) {
    TORVEL_ASSIGN(cond, logical_op());
  }
  if (!eat(TokenKind::RParen)) return Result();
  Descriptor desc{std::move(var), std::move(type.dtype), {}, std::move(type.preds)};
  return Result(wrap_filter(PathPattern::node_pattern(std::move(desc)), std::move(cond)));
}

// --- Fillers -----------------------------------------------------------------------------------

Parsed<Grammar::Filler> Grammar::edge_filler() {
  std::optional<std::string> var;
  if (check_kind(TokenKind::Name)) var = advance().text();
  ElementType type;
  if (eat(TokenKind::Colon) || check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(type, type_schema());
  }
  std::optional<Expr> cond;
  if (eat(TokenKind::Where)) {
    TORVEL_ASSIGN(cond, logical_op());
  }
  return Filler{Descriptor{std::move(var), std::move(type.dtype), {}, std::move(type.preds)},
                std::move(cond)};
}

Parsed<Grammar::ElementType> Grammar::type_schema() {
  ElementType out;
  if (check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(PropertyMap map, record_type());
    out.dtype = DescriptorType{LabelType::star(), std::move(map.props)};
    out.preds = std::move(map.preds);
    return out;
  }
  TORVEL_ASSIGN(LabelType label, label_pattern());
  out.dtype.label = std::move(label);
  if (check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(PropertyMap map, record_type());
    out.dtype.props = std::move(map.props);
    out.preds = std::move(map.preds);
  }
  return out;
}

Parsed<Grammar::PropertyMap> Grammar::record_type() {
  TORVEL_TRY(expect(TokenKind::LBrace));
  const bool closed = eat(TokenKind::LBrace);
  PropertyType::Fields types;
  std::vector<syntax::ValuePred> preds;
  if (!eat(TokenKind::RBrace)) {
    do {
      TORVEL_TRY(record_element(types, preds));
    } while (eat(TokenKind::Comma));
    TORVEL_TRY(expect(TokenKind::RBrace));
  }
  if (closed) TORVEL_TRY(expect(TokenKind::RBrace));
  PropertyType props = closed ? PropertyType::closed(std::move(types))
                              : PropertyType::open(std::move(types));
  return PropertyMap{std::move(props), std::move(preds)};
}

Parsed<void> Grammar::record_element(PropertyType::Fields& types,
                                     std::vector<syntax::ValuePred>& preds) {
  const Token& key = advance();
  if (!key.is(TokenKind::Name)) {
    return std::unexpected("expected attribute name, got " + key.debug_text());
  }
  TokenKind k = current().kind();
  if (starts_entry_type(k) || k == TokenKind::Typed || k == TokenKind::DoubleColon) {
    if (!starts_entry_type(k)) advance();
    TORVEL_ASSIGN(typing::SimpleType t, simple_type());
    types.insert_or_assign(key.text(), std::move(t));
    return {};
  }
  if (k == TokenKind::Colon) {
    advance();
    TORVEL_ASSIGN(Expr value, logical_op());
    preds.push_back(syntax::ValuePred{key.text(), std::move(value)});
    return {};
  }
  return std::unexpected("expected '::', 'TYPED', type, or ':' after record key, got " +
                         current().debug_text());
}

}  // namespace torvel::parser
