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

// Most words of a path prefix (SHORTEST, WALK, TRAIL, GROUP, PATHS) arrive as ordinary Name
// tokens, so they are recognised by spelling, in any letter case, only where the grammar asks for
// them.
bool name_is(const Token& t, std::string_view word) {
  return t.is(TokenKind::Name) && ascii_iequals(t.text(), word);
}

// Must agree with path_factor(): LParen plus the kinds that edge_factor() has a case for. A kind
// missing here would end a concatenation early; a kind added only here would make fold_concat()
// call a factor that fails.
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

// Element patterns without a descriptor: "()", "->", "-[]-", ... Out of line, like the
// builders below: their temporaries must not take room in the frames of a nesting level.
[[gnu::noinline]] Parsed<PathPattern> bare_edge(syntax::PatternKind kind) {
  switch (kind) {
    case syntax::PatternKind::EdgeRight: return PathPattern::edge_right(std::nullopt);
    case syntax::PatternKind::EdgeLeft: return PathPattern::edge_left(std::nullopt);
    case syntax::PatternKind::EdgeUndirected: return PathPattern::edge_undirected(std::nullopt);
    // The default stands for EdgeAnyDirection, so any other kind passed in, Node included, would
    // silently become an any-direction edge.
    default: return PathPattern::edge_any_direction(std::nullopt);
  }
}

[[gnu::noinline]] Parsed<PathPattern> empty_node() { return PathPattern::node_pattern(std::nullopt); }

// An element pattern of the given kind, wrapped in a Filter when its filler had a WHERE.
[[gnu::noinline]] PathPattern element_of(syntax::PatternKind kind, Descriptor&& desc,
                                         std::optional<Expr>&& cond) {
  // The descriptor is engaged even when nothing was written in it: `(WHERE c)` yields a node with
  // an empty descriptor under a Filter, while `()` goes through empty_node() and has none.
  std::optional<Descriptor> d(std::move(desc));
  PathPattern p = [&] {
    switch (kind) {
      case syntax::PatternKind::Node: return PathPattern::node_pattern(std::move(d));
      case syntax::PatternKind::EdgeRight: return PathPattern::edge_right(std::move(d));
      case syntax::PatternKind::EdgeLeft: return PathPattern::edge_left(std::move(d));
      case syntax::PatternKind::EdgeUndirected: return PathPattern::edge_undirected(std::move(d));
      default: return PathPattern::edge_any_direction(std::move(d));
    }
  }();
  if (!cond) return p;
  return PathPattern::filter(std::move(p), std::move(*cond));
}

[[gnu::noinline]] util::Box<PathPattern> boxed_node(Grammar::Filler&& f) {
  return util::Box<PathPattern>(
      element_of(syntax::PatternKind::Node, std::move(f.desc), std::move(f.cond)));
}

// Replaces left with a node that owns both the old left and right, which makes chains lean to the
// left. Any kind but Union concatenates.
[[gnu::noinline]] void combine_into(PathPattern& left, PathPattern&& right,
                                    syntax::PatternKind kind) {
  left = kind == syntax::PatternKind::Union ? PathPattern::union_of(std::move(left), std::move(right))
                                            : PathPattern::concat(std::move(left), std::move(right));
}

}  // namespace

// --- Operand: path variable and prefix ---------------------------------------------------------

Parsed<PathPattern> Grammar::path_pattern_operand() {
  Parsed<OperandHead> head = operand_head();
  if (!head) return std::unexpected(std::move(head).error());
  Parsed<PathPattern> r = path_pattern();
  // Without a variable or a kept prefix the pattern is returned as parsed, with no wrapper node
  // around it.
  if (r && (head->path_var || head->prefix)) wrap_operand(*r, std::move(*head));
  return r;
}

Parsed<Grammar::OperandHead> Grammar::operand_head() {
  OperandHead head;
  const Token* next = peek(1);
  // The lookahead for `=` decides before the prefix is tried. In `shortest = (a)` the word is
  // therefore a path variable, while in `SHORTEST 2 (a)` no `=` follows and the Name is left for
  // parse_path_prefix().
  if (check_kind(TokenKind::Name) && next != nullptr && next->is(TokenKind::Eq)) {
    head.path_var = advance().text();
    advance();
  }
  TORVEL_ASSIGN(head.prefix, parse_path_prefix());
  return head;
}

void Grammar::wrap_operand(PathPattern& pattern, OperandHead&& head) {
  // A kept prefix wraps the pattern first, so that a path variable stands outermost.
  if (head.prefix) pattern = PathPattern::selected(*head.prefix, std::move(pattern));
  if (head.path_var) pattern = PathPattern::named(std::move(*head.path_var), std::move(pattern));
}

// Reads search words, then an optional mode (Walk if absent), then an optional PATH or PATHS. An
// empty optional means either that no prefix was there and no token was consumed, or that the
// prefix was consumed but adds nothing to the tree.
Parsed<std::optional<PathPrefix>> Grammar::parse_path_prefix() {
  PathPrefix prefix;
  if (eat(TokenKind::All)) {
    if (name_is(current(), "SHORTEST")) {
      advance();
      // ALL SHORTEST is the same search as SHORTEST 1 GROUP: one group of shortest paths.
      prefix.search = PathSearch::shortest_groups(1);
    } else {
      prefix.search = PathSearch::all();
    }
    prefix.mode = eat_path_mode().value_or(PathMode::Walk);
    // ANY may come as its own token kind or as a plain Name, so both are accepted.
    eat_path_or_paths();
  } else if (check(TokenKind::Any) || name_is(current(), "any")) {
    advance();
    if (name_is(current(), "SHORTEST")) {
      advance();
      prefix.search = PathSearch::shortest_paths(1);
    } else {
      TORVEL_ASSIGN(std::optional<std::uint64_t> count, eat_path_count());
      // `ANY 3` gives any(3) and a bare `ANY` gives any(1).
      prefix.search = PathSearch::any(count.value_or(1));
    }
    prefix.mode = eat_path_mode().value_or(PathMode::Walk);
    eat_path_or_paths();
  } else if (name_is(current(), "SHORTEST")) {
    advance();
    // The count is only held here, because the word that gives it its meaning comes last.
    // `SHORTEST 2 TRAIL PATHS GROUPS` becomes shortest_groups(2) with mode Trail, `SHORTEST 2
    // TRAIL PATHS` becomes shortest_paths(2), and `SHORTEST GROUP` falls back to one group. With
    // neither a count nor GROUP the prefix is rejected.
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
    // A mode may stand alone: `TRAIL PATHS` means all paths under Trail. When there is no mode
    // word either, the operand has no prefix and the current token still belongs to the pattern.
    std::optional<PathMode> mode = eat_path_mode();
    if (!mode) return std::optional<PathPrefix>();
    eat_path_or_paths();
    prefix.mode = *mode;
    prefix.search = PathSearch::all();
  }
  // ALL WALK is what a pattern without prefix means: no node for it in the tree.
  if (prefix.mode == PathMode::Walk && prefix.search.kind() == syntax::PathSearchKind::All) {
    // `ALL`, `WALK` and `ALL WALK PATHS` all end here, with their tokens already consumed.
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
  // Advances only on a match, so callers can try for a mode anywhere and fall back with value_or.
  if (mode) advance();
  return mode;
}

void Grammar::eat_path_or_paths() {
  if (name_is(current(), "PATH") || name_is(current(), "PATHS")) advance();
}

Parsed<std::optional<std::uint64_t>> Grammar::eat_path_count() {
  if (!check_kind(TokenKind::Number)) return std::optional<std::uint64_t>();
  std::int64_t n = advance().number();
  // Zero is an error and not an absent count; `SHORTEST 0` fails here. The check also keeps the
  // cast to unsigned below from changing the value.
  if (n <= 0) {
    return std::unexpected("path search count must be a positive integer, got " +
                           std::to_string(n));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

// --- Union, concatenation, factors -------------------------------------------------------------
//
// As with expressions, each level parses its first part into the result it returns and leaves
// the rest of a chain to an out-of-line fold, so that nested parentheses stack small frames.

Parsed<PathPattern> Grammar::path_pattern() {
  // Union binds loosest: `(a)->(b) | (c)` is the union of the whole concatenation and `(c)`. The
  // fold rewrites *r in place and hands back only success or an error, which absorb() merges into
  // r.
  Parsed<PathPattern> r = path_term();
  if (r && check(TokenKind::Pipe)) absorb(r, fold_union(*r));
  return r;
}

Parsed<void> Grammar::fold_union(PathPattern& left) {
  // The loop does not recurse, yet each link makes the tree one level deeper: `a | b | c` becomes
  // union(union(a, b), c). The chain is asked to grow before the operator is consumed, so a
  // refusal stops the fold before another level is built.
  Chain chain(*this);
  while (check(TokenKind::Pipe)) {
    TORVEL_TRY(chain.grow());
    advance();
    Parsed<PathPattern> right = path_term();
    if (!right) return std::unexpected(std::move(right).error());
    combine_into(left, std::move(*right), syntax::PatternKind::Union);
  }
  return {};
}

Parsed<PathPattern> Grammar::path_term() {
  Parsed<PathPattern> r = path_factor();
  if (r && starts_factor(current().kind())) absorb(r, fold_concat(*r));
  return r;
}

Parsed<void> Grammar::fold_concat(PathPattern& left) {
  Chain chain(*this);
  // Concatenation has no operator token, so the next token alone decides whether to go on.
  // `(a)->(b)` folds to concat(concat(a, ->), b), and the first token that cannot start a factor
  // is left for the caller.
  while (starts_factor(current().kind())) {
    TORVEL_TRY(chain.grow());
    Parsed<PathPattern> right = path_factor();
    if (!right) return std::unexpected(std::move(right).error());
    combine_into(left, std::move(*right), syntax::PatternKind::Concat);
  }
  return {};
}

Parsed<PathPattern> Grammar::path_factor() {
  Parsed<PathPattern> r = check(TokenKind::LParen) ? paren_factor() : edge_factor();
  if (r) {
    // At most one quantifier is taken per factor. After `(a)*` a further `+` is not consumed, and
    // since it cannot start a factor it also ends the concatenation.
    switch (current().kind()) {
      case TokenKind::LBrace:
      case TokenKind::Star:
      case TokenKind::Plus:
      case TokenKind::Question:
        absorb(r, quantify(*r));
        break;
      default:
        break;
    }
  }
  return r;
}

Parsed<PathPattern> Grammar::paren_factor() {
  // The level is held in a local until this function returns, so it covers everything parsed
  // inside the parentheses, including both readings tried by node_or_subpattern().
  TORVEL_ASSIGN(Level level, nest());
  advance();
  return node_or_subpattern();
}

Parsed<PathPattern> Grammar::edge_factor() {
  using syntax::PatternKind;
  switch (current().kind()) {
    case TokenKind::Minus:
      advance();
      return bare_edge(PatternKind::EdgeAnyDirection);
    case TokenKind::Tilde:
      advance();
      return bare_edge(PatternKind::EdgeUndirected);
    case TokenKind::RightArrow:
      advance();
      return bare_edge(PatternKind::EdgeRight);
    case TokenKind::LeftArrow:
      advance();
      return bare_edge(PatternKind::EdgeLeft);
    case TokenKind::DashLB:
      advance();
      // An immediate closer means empty brackets, and the edge gets no descriptor at all.
      // Otherwise the opener is already consumed and filled_edge() needs to be told which one it
      // was.
      if (eat(TokenKind::RBDashGt)) return bare_edge(PatternKind::EdgeRight);
      if (eat(TokenKind::RBDash)) return bare_edge(PatternKind::EdgeAnyDirection);
      return filled_edge(TokenKind::DashLB);
    case TokenKind::LtDashLB:
      advance();
      if (eat(TokenKind::RBDash)) return bare_edge(PatternKind::EdgeLeft);
      return filled_edge(TokenKind::LtDashLB);
    case TokenKind::TildeLB:
      advance();
      if (eat(TokenKind::RBTilde)) return bare_edge(PatternKind::EdgeUndirected);
      return filled_edge(TokenKind::TildeLB);
    default:
      return std::unexpected("expected path pattern, got " + current().debug_text());
  }
}

Parsed<PathPattern> Grammar::filled_edge(TokenKind opener) {
  Parsed<Filler> f = edge_filler();
  if (!f) return std::unexpected(std::move(f).error());
  syntax::PatternKind kind;
  // The direction comes from opener and closer together. `-[` is still open between two kinds,
  // with `]->` meaning right and `]-` any direction; `<-[` must end in `]-` and `~[` in `]~`, so
  // `<-[e]->` is refused.
  if (opener == TokenKind::DashLB) {
    if (eat(TokenKind::RBDashGt)) {
      kind = syntax::PatternKind::EdgeRight;
    } else if (eat(TokenKind::RBDash)) {
      kind = syntax::PatternKind::EdgeAnyDirection;
    } else {
      return std::unexpected("expected ]-> or ]-, got " + current().debug_text());
    }
  } else if (opener == TokenKind::LtDashLB) {
    TORVEL_TRY(expect(TokenKind::RBDash));
    kind = syntax::PatternKind::EdgeLeft;
  } else {
    TORVEL_TRY(expect(TokenKind::RBTilde));
    kind = syntax::PatternKind::EdgeUndirected;
  }
  return element_of(kind, std::move(f->desc), std::move(f->cond));
}

Parsed<void> Grammar::quantify(PathPattern& factor) {
  switch (current().kind()) {
    case TokenKind::LBrace: {
      advance();
      TORVEL_ASSIGN(std::int64_t lb, expect_number());
      // The upper bound starts equal to the lower one, so `{3}` repeats exactly 3 times. A comma
      // clears it: `{3,}` has no upper bound and `{3,5}` gets 5. The lower bound is required, so
      // `{,5}` fails at expect_number().
      std::optional<std::uint64_t> ub = static_cast<std::uint64_t>(lb);
      if (eat(TokenKind::Comma)) {
        ub.reset();
        if (check_kind(TokenKind::Number)) ub = static_cast<std::uint64_t>(advance().number());
      }
      TORVEL_TRY(expect(TokenKind::RBrace));
      factor = PathPattern::repeat(std::move(factor), static_cast<std::uint64_t>(lb), ub);
      return {};
    }
    case TokenKind::Star:
      advance();
      factor = PathPattern::repeat(std::move(factor), 0, std::nullopt);
      return {};
    case TokenKind::Plus:
      advance();
      factor = PathPattern::repeat(std::move(factor), 1, std::nullopt);
      return {};
    case TokenKind::Question:
      advance();
      // `?` gets a node of its own and is not turned into a repeat from 0 to 1.
      factor = PathPattern::questioned(std::move(factor));
      return {};
    default:
      return {};
  }
}

// --- Node pattern or parenthesised sub-pattern -------------------------------------------------

Parsed<PathPattern> Grammar::node_or_subpattern() {
  // The caller has consumed the opening parenthesis, and the position saved next lies just after
  // it. The second reading thus starts inside the parentheses, as path_pattern() requires.
  if (eat(TokenKind::RParen)) return empty_node();
  const std::size_t start = position();
  {
    // Boxed: this frame stays small while the sub-pattern reading below recurses.
    Parsed<util::Box<PathPattern>> node = node_reading();
    if (node) return std::move(**node);
    // A depth failure is final. Falling through would drop that error and parse the same tokens
    // once more.
    if (depth_failed()) return std::unexpected(std::move(node).error());
  }
  // Not a node after all: read the parentheses again as a sub-pattern. The node reading's
  // errors are dropped; the sub-pattern's are the ones reported.
  rewind(start);
  Parsed<PathPattern> inner = path_pattern();
  if (inner) absorb(inner, finish_subpattern(*inner));
  return inner;
}

Parsed<void> Grammar::finish_subpattern(PathPattern& inner) {
  // The inner pattern has been read to its end, so this WHERE filters all of it: in `((a) | (b)
  // WHERE c)` the condition applies to the union, not to `(b)` alone.
  if (eat(TokenKind::Where)) {
    TORVEL_ASSIGN(Expr cond, logical_op());
    TORVEL_TRY(expect(TokenKind::RParen));
    inner = PathPattern::filter(std::move(inner), std::move(cond));
    return {};
  }
  return expect(TokenKind::RParen);
}

Parsed<util::Box<PathPattern>> Grammar::node_reading() {
  Filler f;
  if (check_kind(TokenKind::Name)) {
    const Token* next = peek(1);
    // A leading Name is a node variable only before `)`, `{`, `:` or WHERE. Anything else gives up
    // with an empty message, since the caller discards it; for `(a b)` the sub-pattern reading
    // then reports "expected path pattern".
    bool variable = next != nullptr &&
                    (next->is(TokenKind::RParen) || next->is(TokenKind::LBrace) ||
                     next->is(TokenKind::Colon) || next->is(TokenKind::Where));
    if (!variable) return std::unexpected(std::string());
    f.desc.var = advance().text();
  }
  TORVEL_TRY(filler_rest(f));
  // This also turns away real sub-patterns. For `((a)->(b))` the filler reads nothing at the inner
  // parenthesis, no closer follows, and the caller rewinds.
  if (!eat(TokenKind::RParen)) return std::unexpected(std::string());
  return boxed_node(std::move(f));
}

// --- Fillers -----------------------------------------------------------------------------------

Parsed<Grammar::Filler> Grammar::edge_filler() {
  Parsed<Filler> f(std::in_place);
  // No lookahead as in node_reading(): inside edge brackets a Name can only be the variable, and a
  // wrong token after it is reported when filled_edge() looks for the closer.
  if (check_kind(TokenKind::Name)) f->desc.var = advance().text();
  absorb(f, filler_rest(*f));
  return f;
}

Parsed<void> Grammar::filler_rest(Filler& f) {
  // The colon is consumed but the brace only tested, because record_type() expects to read its own
  // opening brace.
  if (eat(TokenKind::Colon) || check(TokenKind::LBrace)) {
    Parsed<ElementType> type = type_schema();
    if (!type) return std::unexpected(std::move(type).error());
    f.desc.dtype = std::move(type->dtype);
    f.desc.value_filters = std::move(type->preds);
  }
  if (eat(TokenKind::Where)) {
    Parsed<Expr> cond = logical_op();
    if (!cond) return std::unexpected(std::move(cond).error());
    f.cond = std::move(*cond);
  }
  return {};
}

Parsed<Grammar::ElementType> Grammar::type_schema() {
  ElementType out;
  if (check(TokenKind::LBrace)) {
    TORVEL_ASSIGN(PropertyMap map, record_type());
    // A map without a label gets the star label. `(n {age INT})` and `(n :{age INT})` both come
    // this way, as the colon is gone by now.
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
  // A second brace marks the record as closed: `{{age INT}}` builds a closed property type and
  // `{age INT}` an open one. The doubled opener must be matched by a second closer below.
  const bool closed = eat(TokenKind::LBrace);
  PropertyType::Fields types;
  std::vector<syntax::ValueFilter> preds;
  // Both `{}` and `{{}}` are accepted with no entries. Once an entry is read, a comma demands
  // another, so `{age INT,}` fails on the missing key.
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
                                     std::vector<syntax::ValueFilter>& preds) {
  // The key is kept by reference and its text is read after later tokens are consumed, which
  // relies on advance() leaving earlier tokens in place.
  const Token& key = advance();
  if (!key.is(TokenKind::Name)) {
    return std::unexpected("expected attribute name, got " + key.debug_text());
  }
  TokenKind k = current().kind();
  if (starts_entry_type(k) || k == TokenKind::Typed || k == TokenKind::DoubleColon) {
    // Only the separators are skipped. In `{age :: INT}` and `{age TYPED INT}` they go, while in
    // `{age INT}` the current token is the type itself and must stay for simple_type().
    if (!starts_entry_type(k)) advance();
    TORVEL_ASSIGN(typing::SimpleType t, simple_type());
    // If a key is typed twice, the later type replaces the earlier one.
    types.insert_or_assign(key.text(), std::move(t));
    return {};
  }
  if (k == TokenKind::Colon) {
    advance();
    TORVEL_ASSIGN(Expr value, logical_op());
    // `{age: 30}` adds a value filter and no type entry. Filters are appended, so a repeated key
    // keeps all its conditions in source order.
    preds.push_back(syntax::ValueFilter{key.text(), std::move(value)});
    return {};
  }
  return std::unexpected("expected '::', 'TYPED', type, or ':' after record key, got " +
                         current().debug_text());
}

}  // namespace torvel::parser
