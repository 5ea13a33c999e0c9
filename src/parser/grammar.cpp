// Entry points, statement dispatch and the query grammar: the MATCH chain, NEAREST, GROUP BY,
// RETURN, ORDER BY and LIMIT.
#include "parser/grammar.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "parser/grammar_rules.h"

namespace torvel::parser {

using syntax::Expr;
using syntax::MatchStatement;
using syntax::Query;
using syntax::ReturnItem;
using syntax::SortKey;
using syntax::SortSpec;
using syntax::Statement;

namespace {

// Signed 64-bit, so a parsed number is compared with it before narrowing, without any sign
// conversion.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::string unexpected_token(const Parser& p) {
  return "unexpected token " + p.current().debug_text() + " at position " +
         std::to_string(p.position());
}

// Tells sort_spec that a sort key may be a direct aggregate; the caller also requires a left
// parenthesis after the keyword.
bool is_aggregate_keyword(TokenKind k) {
  switch (k) {
    case TokenKind::Count:
    case TokenKind::Sum:
    case TokenKind::Avg:
    case TokenKind::Min:
    case TokenKind::Max:
    case TokenKind::CollectList:
      return true;
    default:
      return false;
  }
}

// Asked by statement() once the MATCH chain is parsed: these tokens turn the statement into a data
// modification, any other continues it as a query.
bool starts_dm_operation(TokenKind k) {
  switch (k) {
    case TokenKind::Insert:
    case TokenKind::Set:
    case TokenKind::Remove:
    case TokenKind::Delete:
    case TokenKind::Detach:
    case TokenKind::NoDetach:
      return true;
    default:
      return false;
  }
}

// Out of line: the statement it builds must not take room in the frame that parses the
// pattern.
[[gnu::noinline]] void push_match(std::vector<MatchStatement>& out, bool optional,
                                  syntax::PathPattern&& pattern) {
  out.push_back(optional ? MatchStatement::optional(std::move(pattern))
                         : MatchStatement::simple(std::move(pattern)));
}

// Kept out of line like push_match, so the temporary pattern does not enlarge the frame of the
// comma loop. The join is complete before it is assigned over the moved-from left side.
[[gnu::noinline]] void join_into(syntax::PathPattern& left, syntax::PathPattern&& right) {
  left = syntax::PathPattern::join(std::move(left), std::move(right));
}

// Replaces the left operand with the combined expression, so repeated calls build a left-deep
// tree: a, then (a AND b), then ((a AND b) OR c).
[[gnu::noinline]] void fold_into(Expr& left, syntax::BinOp op, Expr&& right) {
  left = Expr::binop(op, std::move(left), std::move(right));
}

struct StackFloor {
  std::uintptr_t lowest = 0;   // 0: the bounds of this thread's stack are unknown
  std::uintptr_t reserve = 0;  // bytes that nesting must leave free above `lowest`
};

// The limits of the calling thread's stack, read once per thread. The nesting limit keeps a
// parse within a few megabytes; this is the backstop for threads with smaller stacks, where
// a parse must fail with an error rather than overflow. The reserve leaves room for the
// frames between two nesting checks and for destroying the partial trees on the way out.
const StackFloor& stack_floor() {
  // If either pthread query fails, lowest stays 0 and stack_nearly_full() reports false on this
  // thread, leaving the counted limits in force.
  thread_local const StackFloor floor = [] {
    StackFloor f;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return f;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      f.lowest = reinterpret_cast<std::uintptr_t>(addr);
      // An 8 MiB stack reserves 512 KiB, while a 1 MiB stack reserves a quarter, 256 KiB. The
      // quarter keeps the reserve from swallowing most of a small stack.
      f.reserve = std::min<std::size_t>(512 * 1024, size / 4);
    }
    pthread_attr_destroy(&attr);
    return f;
  }();
  return floor;
}

// Whether the stack, which grows downward, has less than the reserve left.
bool stack_nearly_full() {
  const StackFloor& f = stack_floor();
  if (f.lowest == 0) return false;
  // The frame address of this call stands for the current stack depth, close enough given the size
  // of the reserve.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < f.lowest + f.reserve;
}

}  // namespace

// --- Depth -------------------------------------------------------------------------------------

std::string Grammar::too_deep() {
  // The flag records on the parser that depth was the reason, apart from the text, which is an
  // ordinary parse error.
  too_deep_ = true;
  return "nesting too deep at position " + std::to_string(position());
}

// Opens one level of recursion and counts it both as nesting and as tree height. All three limits
// are tested before either counter changes, so a refusal leaves the counts as they were.
Parsed<Grammar::Level> Grammar::nest() {
  if (nesting_ >= kMaxNesting || height_ >= kMaxTreeHeight || stack_nearly_full()) {
    return std::unexpected(too_deep());
  }
  ++nesting_;
  ++height_;
  return Level(*this);
}

// Counts one more tree level for a construct built in a loop. Such a chain makes the tree taller
// without recursing, so height_ rises but nesting_ does not, and the stack is not tested. grown_
// keeps this chain's own share of height_.
Parsed<void> Grammar::Chain::grow() {
  if (g_.height_ >= kMaxTreeHeight) return std::unexpected(g_.too_deep());
  ++g_.height_;
  ++grown_;
  return {};
}

// --- Entry points ------------------------------------------------------------------------------

namespace {

// The switch is negative: with it off the lexer reads bytes, and turning it on selects scalars.
Lexer::Reading reading_of(const util::Switches& switches) {
  return switches.on(util::Switch::DisableUtf8Lexer) ? Lexer::Reading::Scalars : Lexer::Reading::Bytes;
}

}  // namespace

std::expected<Query, std::string> parse_query(std::string_view text, const util::Switches& switches) {
  auto tokens = Lexer::tokenize(text, reading_of(switches));
  if (!tokens) return std::unexpected(std::move(tokens).error());
  // Also inverted: the flag passed to the grammar is true unless DisableNumberList is on.
  Grammar g(std::move(*tokens), !switches.on(util::Switch::DisableNumberList));
  TORVEL_ASSIGN(Query q, g.full_query());
  // The query rule stops at the first token it has no use for. Without this check, leftover tokens
  // would be dropped silently and the parse would succeed.
  TORVEL_TRY(g.expect_statement_end());
  return q;
}

std::expected<Statement, std::string> parse_statement(std::string_view text, const util::Switches& switches) {
  auto tokens = Lexer::tokenize(text, reading_of(switches));
  if (!tokens) return std::unexpected(std::move(tokens).error());
  Grammar g(std::move(*tokens), !switches.on(util::Switch::DisableNumberList));
  // Differs from parse_query in the starting rule: this one also accepts data modification and
  // catalog statements.
  TORVEL_ASSIGN(Statement s, g.statement());
  TORVEL_TRY(g.expect_statement_end());
  return s;
}

std::expected<Query, std::string> parse_query(std::string_view text) {
  return parse_query(text, util::Switches::from_env());
}

std::expected<Statement, std::string> parse_statement(std::string_view text) {
  return parse_statement(text, util::Switches::from_env());
}

Parsed<void> Grammar::expect_statement_end() {
  // The semicolon is optional and at most one is taken, so a second one is reported as an
  // unexpected token.
  eat(TokenKind::Semicolon);
  if (!at_eof()) return std::unexpected(unexpected_token(*this));
  return {};
}

// Chooses the rule from the first token without consuming it, so each rule still sees its own
// keyword. Anything unlisted goes to full_query(), which is how a query that leaves out its first
// MATCH gets parsed.
Parsed<Statement> Grammar::statement() {
  switch (current().kind()) {
    case TokenKind::Match:
    case TokenKind::Optional: {
      // A query and a modification share this prefix, so the chain is parsed first and the token
      // after it decides which of the two takes over the list.
      TORVEL_ASSIGN(auto matches, match_chain());
      if (starts_dm_operation(current().kind())) {
        TORVEL_ASSIGN(syntax::DmStatement dm, parse_dm_after_matches(std::move(matches)));
        return Statement(std::move(dm));
      }
      TORVEL_ASSIGN(Query q, finish_query_after_matches(std::move(matches)));
      return Statement(std::move(q));
    }
    case TokenKind::Insert:
    case TokenKind::Set:
    case TokenKind::Remove: {
      // These operations may stand without MATCH, hence the empty match list.
      TORVEL_ASSIGN(syntax::DmStatement dm, parse_dm_after_matches({}));
      return Statement(std::move(dm));
    }
    case TokenKind::Delete:
    case TokenKind::Detach:
    case TokenKind::NoDetach:
      // Nothing has been consumed yet, so the current token is the offending keyword itself.
      return std::unexpected(current().debug_text() +
                             " requires a preceding MATCH clause (§13.5)");
    case TokenKind::Create:
    case TokenKind::Use:
    case TokenKind::Drop:
    case TokenKind::Show:
    case TokenKind::Validate:
      return catalog_statement();
    default: {
      TORVEL_ASSIGN(Query q, full_query());
      return Statement(std::move(q));
    }
  }
}

// --- MATCH chain -------------------------------------------------------------------------------

Parsed<Query> Grammar::full_query() {
  TORVEL_ASSIGN(auto matches, match_chain());
  return finish_query_after_matches(std::move(matches));
}

// The list is built inside the returned result, and absorb() carries a step's failure into it. The
// result must therefore be tested before *matches is used again.
Parsed<std::vector<MatchStatement>> Grammar::match_chain() {
  Parsed<std::vector<MatchStatement>> matches(std::in_place);
  bool optional = false;
  if (eat(TokenKind::Optional)) {
    absorb(matches, expect(TokenKind::Match));
    if (!matches) return matches;
    optional = true;
  } else {
    // The MATCH keyword of the first statement may be left out: "(n) RETURN n".
    eat(TokenKind::Match);
  }
  absorb(matches, match_statement(optional, *matches));
  // Skipped after a failure, because the result then holds an error and no list to extend.
  if (matches) absorb(matches, continue_match_chain(*matches));
  return matches;
}

Parsed<void> Grammar::match_statement(bool optional, std::vector<MatchStatement>& out) {
  Parsed<syntax::PathPattern> pattern = path_pattern_operand();
  // A plain pattern skips the call; only a comma or WHERE needs the extra work and its Chain.
  if (pattern && (check(TokenKind::Comma) || check(TokenKind::Where))) {
    absorb(pattern, finish_match_statement(*pattern));
  }
  if (!pattern) return std::unexpected(std::move(pattern).error());
  // Appended only once the whole statement has parsed, so the list never receives a half-built
  // pattern.
  push_match(out, optional, std::move(*pattern));
  return {};
}

// Extends the pattern in place. For "a, b, c WHERE x" it builds filter(join(join(a, b), c), x), so
// the condition covers all the joined patterns and not just the last.
Parsed<void> Grammar::finish_match_statement(syntax::PathPattern& pattern) {
  Chain chain(*this);
  while (check(TokenKind::Comma)) {
    // Counted before the comma is consumed, so a depth error cites the position of the comma.
    TORVEL_TRY(chain.grow());
    advance();
    Parsed<syntax::PathPattern> next = path_pattern_operand();
    if (!next) return std::unexpected(std::move(next).error());
    join_into(pattern, std::move(*next));
  }
  if (eat(TokenKind::Where)) {
    TORVEL_ASSIGN(Expr cond, logical_op());
    pattern = syntax::PathPattern::filter(std::move(pattern), std::move(cond));
  }
  return {};
}

Parsed<void> Grammar::continue_match_chain(std::vector<MatchStatement>& list) {
  // Later stages join all MATCH statements into one left-deep pattern: each adds a level.
  Chain chain(*this);
  // The first statement was parsed by match_chain() and is not counted here: three MATCH
  // statements grow the chain twice. The first token that is neither OPTIONAL nor MATCH ends the
  // loop without being consumed.
  for (;;) {
    bool optional;
    if (check(TokenKind::Optional)) {
      TORVEL_TRY(chain.grow());
      advance();
      // OPTIONAL is already consumed at this point, so a missing MATCH is an error, not the end of
      // the chain.
      TORVEL_TRY(expect(TokenKind::Match));
      optional = true;
    } else if (check(TokenKind::Match)) {
      TORVEL_TRY(chain.grow());
      advance();
      optional = false;
    } else {
      return {};
    }
    TORVEL_TRY(match_statement(optional, list));
  }
}

// --- Clauses after the MATCH statements --------------------------------------------------------

Parsed<Query> Grammar::finish_query_after_matches(std::vector<MatchStatement> matches) {
  // The order of the steps is the clause order of the language: NEAREST, GROUP BY, RETURN, GROUP
  // BY again, ORDER BY, LIMIT. Each may be absent, RETURN included, and a clause out of order is
  // left over for expect_statement_end() to reject.
  Query q;
  q.matches = std::move(matches);
  if (eat_name_keyword("nearest")) {
    TORVEL_ASSIGN(q.nearest, nearest_clause());
  }
  TORVEL_ASSIGN(auto group_before, parse_group_by_clause());
  std::optional<std::vector<Expr>> group_after;
  if (eat(TokenKind::Return)) {
    q.distinct = eat(TokenKind::Distinct);
    TORVEL_ASSIGN(q.returns, return_list());
    // The second place for GROUP BY is looked at only when there is a RETURN.
    TORVEL_ASSIGN(group_after, parse_group_by_clause());
  }
  // Both places are parsed before the conflict is raised, so a syntax error in either clause is
  // reported first.
  if (group_before && group_after) {
    return std::unexpected(
        "GROUP BY appears both before RETURN and inside the RETURN body — specify it only once "
        "(the canonical position is after the return items per ISO §14.11)");
  }
  q.group_by = group_before ? std::move(group_before) : std::move(group_after);
  // Must follow RETURN, since sort keys are resolved against its items. A null pointer says that
  // the query has no RETURN and so no columns to name.
  TORVEL_ASSIGN(q.order_by, parse_optional_order_by(q.returns ? &*q.returns : nullptr));
  TORVEL_ASSIGN(q.limit, parse_optional_limit());
  return q;
}

// Three outcomes: an error, an empty optional when the clause is absent, or a list with at least
// one key.
Parsed<std::optional<std::vector<Expr>>> Grammar::parse_group_by_clause() {
  if (!eat(TokenKind::GroupBy)) return std::optional<std::vector<Expr>>();
  std::vector<Expr> keys;
  do {
    TORVEL_ASSIGN(Expr e, logical_op());
    keys.push_back(std::move(e));
  } while (eat(TokenKind::Comma));
  return std::optional<std::vector<Expr>>(std::move(keys));
}

// Needs at least one item, and a comma commits to another, so a trailing comma fails in
// return_item().
Parsed<std::vector<ReturnItem>> Grammar::return_list() {
  Parsed<std::vector<ReturnItem>> items(std::in_place);
  do {
    Parsed<ReturnItem> item = return_item();
    if (!item) return std::unexpected(std::move(item).error());
    items->push_back(std::move(*item));
  } while (eat(TokenKind::Comma));
  return items;
}

Parsed<ReturnItem> Grammar::return_item() {
  Parsed<Expr> e = return_comparison();
  if (e && (check(TokenKind::And) || check(TokenKind::Or))) absorb(e, fold_return_item(*e));
  if (!e) return std::unexpected(std::move(e).error());
  return finish_return_item(std::move(*e));
}

// AND and OR rank equally in this loop and fold from the left: "a OR b AND c" becomes (a OR b) AND
// c. A new operator needs adding both to these tests and to the one in return_item().
Parsed<void> Grammar::fold_return_item(Expr& left) {
  Chain chain(*this);
  while (check(TokenKind::And) || check(TokenKind::Or)) {
    TORVEL_TRY(chain.grow());
    // The loop condition admits just the two keywords, so whatever is not AND here is OR.
    syntax::BinOp op = advance().is(TokenKind::And) ? syntax::BinOp::And : syntax::BinOp::Or;
    Parsed<Expr> right = return_comparison();
    if (!right) return std::unexpected(std::move(right).error());
    fold_into(left, op, std::move(*right));
  }
  return {};
}

Parsed<ReturnItem> Grammar::finish_return_item(Expr e) {
  ReturnItem item{std::move(e), std::nullopt};
  if (check(TokenKind::As)) {
    // Saved before AS is consumed, so that the rewind below gives back exactly that one token.
    std::size_t as_pos = position();
    advance();
    if (check_kind(TokenKind::Name)) {
      item.alias = advance().text();
    } else {
      // No alias after all: the AS is left for the caller, which reports it.
      rewind(as_pos);
    }
  }
  return item;
}

Parsed<std::optional<std::uint32_t>> Grammar::parse_optional_limit() {
  if (!eat(TokenKind::Limit)) return std::optional<std::uint32_t>();
  auto n = expect_number();
  if (!n) return std::unexpected("LIMIT requires a non-negative integer: " + n.error());
  // Checked before the narrowing cast, which would otherwise wrap: 4294967295 is accepted,
  // 4294967296 is refused, and 0 is a valid limit.
  if (*n < 0 || *n > kU32Max) {
    return std::unexpected("LIMIT " + std::to_string(*n) + " exceeds the supported u32 range");
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

// --- ORDER BY ----------------------------------------------------------------------------------

Parsed<std::optional<std::vector<SortSpec>>> Grammar::parse_optional_order_by(
    const std::vector<ReturnItem>* returns) {
  if (!eat(TokenKind::OrderBy)) return std::optional<std::vector<SortSpec>>();
  std::vector<SortSpec> specs;
  do {
    TORVEL_ASSIGN(SortSpec s, sort_spec(returns));
    specs.push_back(std::move(s));
  } while (eat(TokenKind::Comma));
  return std::optional<std::vector<SortSpec>>(std::move(specs));
}

// Tries the readings of a key from the most specific to the most general: alias, direct aggregate,
// then any expression. The first to set the key wins. With a RETURN list the aim is to refer to a
// column by its index where possible.
Parsed<SortSpec> Grammar::sort_spec(const std::vector<ReturnItem>* returns) {
  std::optional<SortKey> key;
  const Token& t = current();
  // Taken before anything moves, because both the alias and the aggregate branch must know what
  // followed the first token.
  const Token* after = peek(1);

  // An alias of a RETURN item, alone or followed by a field path.
  if (returns != nullptr && t.is(TokenKind::Name)) {
    std::optional<std::size_t> col;
    for (std::size_t i = 0; i < returns->size(); ++i) {
      // An item without an alias never equals the text. With duplicate aliases the first wins: for
      // "RETURN a AS x, b AS x ORDER BY x" the key is column 0.
      if ((*returns)[i].alias == t.text()) {
        col = i;
        break;
      }
    }
    if (col) {
      advance();
      if (after != nullptr && after->is(TokenKind::Dot)) {
        std::vector<std::string> path;
        // Collects the whole path: with alias n in column 0, "n.a.b" gives column 0 with the path
        // a, b.
        while (eat(TokenKind::Dot)) {
          const Token& f = advance();
          if (!f.is(TokenKind::Name)) {
            return std::unexpected("expected field name after '.', got " + f.debug_text());
          }
          path.push_back(f.text());
        }
        key = SortKey::column_field(*col, std::move(path));
      } else {
        key = SortKey::column(*col);
      }
    }
  }

  // A direct aggregate must be one of the RETURN items.
  if (!key && returns != nullptr && is_aggregate_keyword(t.kind()) && after != nullptr &&
      after->is(TokenKind::LParen)) {
    // The alias branch did not move, as the first token is not a Name here, so the rule starts on
    // the aggregate keyword.
    TORVEL_ASSIGN(syntax::Aggregator agg, aggregate_function());
    for (std::size_t i = 0; i < returns->size() && !key; ++i) {
      // Matches items that are an aggregate as a whole; one nested inside a larger expression does
      // not count.
      const auto* a = (*returns)[i].expr.get_if<Expr::Agg>();
      if (a != nullptr && *a->agg == agg) key = SortKey::column(i);
    }
    if (!key) {
      return std::unexpected("ORDER BY " + syntax::to_string(agg) +
                             " is not in the RETURN list — direct aggregates in sort keys must "
                             "also appear as a RETURN item (alias optional).");
    }
  }

  if (!key) {
    TORVEL_ASSIGN(Expr e, logical_op());
    // Without RETURN there are no columns, so the expression itself is the key.
    if (returns == nullptr) {
      key = SortKey::expr(std::move(e));
    } else {
      // CAST(alias AS type) sorts the column converted.
      if (const auto* call = e.get_if<Expr::Call>();
          call != nullptr && call->name == "CAST" && call->args.size() == 2) {
        const auto* v = call->args[0].get_if<Expr::Var>();
        const auto* ty = call->args[1].get_if<Expr::Type>();
        if (v != nullptr && ty != nullptr) {
          for (std::size_t i = 0; i < returns->size(); ++i) {
            // If the variable is not an alias, the key stays unset and the CAST is handled like
            // any other expression below.
            if ((*returns)[i].alias == v->name) {
              key = SortKey::column_cast(i, ty->type);
              break;
            }
          }
        }
      }
      if (!key) {
        bool aggregating = false;
        // One aggregate item is enough to make the whole list count as aggregating.
        for (const ReturnItem& item : *returns) aggregating = aggregating || item.is_aggregate();
        if (aggregating) {
          // With grouping a key must be a column: an item written the same way is that column.
          for (std::size_t i = 0; i < returns->size(); ++i) {
            // Compares whole expressions: "RETURN n.city, COUNT(n) ORDER BY n.city" sorts by
            // column 0. Without an aggregate in the list this search is skipped and n.city stays
            // an expression.
            if ((*returns)[i].expr == e) {
              key = SortKey::column(i);
              break;
            }
          }
        }
        // Moved last, since the comparisons above still read the expression.
        if (!key) key = SortKey::expr(std::move(e));
      }
    }
  }

  // Starts ascending, with the placement of nulls left unset so that later code can tell an
  // unstated choice from an explicit one.
  SortSpec spec{std::move(*key), syntax::SortDir::Asc, std::nullopt};
  if (eat(TokenKind::Asc) || eat(TokenKind::Ascending)) {
    spec.dir = syntax::SortDir::Asc;
  } else if (eat(TokenKind::Desc) || eat(TokenKind::Descending)) {
    spec.dir = syntax::SortDir::Desc;
  }
  // Tested after the direction, so NULLS FIRST or NULLS LAST is accepted with or without one, but
  // not before it.
  if (eat(TokenKind::NullsFirst)) {
    spec.nulls = syntax::NullsOrder::First;
  } else if (eat(TokenKind::NullsLast)) {
    spec.nulls = syntax::NullsOrder::Last;
  }
  return spec;
}

// --- NEAREST -----------------------------------------------------------------------------------

Parsed<syntax::NearestClause> Grammar::nearest_clause() {
  // Reads "k [ROWS] var.attr TO query [AS name]", the NEAREST word having been consumed by the
  // caller. No step backs out: once that word is taken, any mismatch ends the parse.
  auto k = expect_number();
  if (!k) return std::unexpected("NEAREST requires a non-negative integer count: " + k.error());
  if (*k < 0 || *k > kU32Max) {
    return std::unexpected("NEAREST " + std::to_string(*k) + " exceeds the supported u32 range");
  }
  // ROWS arrives as a Name, as the variable does, so it must be tested first. A Name spelled that
  // way in any letter case is taken as the mode.
  syntax::KMode mode = eat_name_keyword("rows") ? syntax::KMode::Rows : syntax::KMode::DistinctVar;
  if (!check_kind(TokenKind::Name)) {
    return std::unexpected("NEAREST expects a pattern variable after the count, got " +
                           current().debug_text());
  }
  std::string var = advance().text();
  if (!eat(TokenKind::Dot)) return std::unexpected("NEAREST expects `" + var + ".<vector attribute>`");
  if (!check_kind(TokenKind::Name)) {
    return std::unexpected("NEAREST expects a vector attribute name after `" + var + ".`, got " +
                           current().debug_text());
  }
  std::string attr = advance().text();
  if (!eat_name_keyword("to")) {
    return std::unexpected("NEAREST " + var + "." + attr +
                           " must be followed by TO <query vector>");
  }
  // Uses the same rule as an operand of a RETURN item.
  TORVEL_ASSIGN(Expr query, return_comparison());
  std::optional<std::string> dist_var;
  if (eat(TokenKind::As)) {
    // Unlike AS in a RETURN item, a missing name is an error here and AS is not given back.
    if (!check_kind(TokenKind::Name)) {
      return std::unexpected("NEAREST ... AS expects a variable name for the distance, got " +
                             current().debug_text());
    }
    dist_var = advance().text();
  }
  // The range check above makes the cast exact. The names are moved only now because the error
  // texts on the way still needed them.
  return syntax::NearestClause{static_cast<std::uint32_t>(*k), mode,          std::move(var),
                               std::move(attr),                 std::move(query), std::move(dist_var)};
}

}  // namespace torvel::parser
