// Data modification: INSERT, SET, REMOVE and [DETACH | NODETACH] DELETE after the MATCH
// statements, with an optional RETURN and LIMIT; and the shape rules of INSERT patterns.
#include "parser/grammar.h"
#include "parser/grammar_rules.h"

namespace torvel::parser {

using syntax::DmOp;
using syntax::DmStatement;
using syntax::Expr;
using syntax::PathPattern;
using syntax::RemoveItem;
using syntax::SetItem;

namespace {

// Builds the operation in place: moving a finished DmOp into the result trips a false
// "may be used uninitialized" warning in g++ 12 (the padding after Delete's flag).
template <class Op>
Parsed<DmOp> op_of(Op&& op) {
  return Parsed<DmOp>(std::in_place, std::forward<Op>(op));
}

}  // namespace

std::expected<void, std::string> validate_insert_pattern(const PathPattern& pattern) {
  const PathPattern* p = &pattern;
  // Concatenations nest to the left, so the recursion is as deep as the chain is long; the
  // parser's tree-height limit bounds it.
  while (const auto* c = p->get_if<PathPattern::Concat>()) {
    TORVEL_TRY(validate_insert_pattern(*c->left));
    p = c->right.get();
  }
  switch (p->kind()) {
    case syntax::PatternKind::Node:
    case syntax::PatternKind::EdgeRight:
    case syntax::PatternKind::EdgeLeft:
    case syntax::PatternKind::EdgeUndirected:
      return {};
    case syntax::PatternKind::EdgeAnyDirection:
      return std::unexpected(
          "INSERT patterns cannot use any-direction edges (-[]-); pick a direction (§16.5)");
    case syntax::PatternKind::Union:
      return std::unexpected("INSERT patterns cannot use | union (§16.5)");
    case syntax::PatternKind::Filter:
      return std::unexpected("INSERT patterns cannot have WHERE filters (§16.5)");
    case syntax::PatternKind::Repeat:
      return std::unexpected("INSERT patterns cannot use {n,m} repetition (§16.5)");
    case syntax::PatternKind::Questioned:
      return std::unexpected("INSERT patterns cannot use ? optional (§16.5)");
    case syntax::PatternKind::Join:
      return std::unexpected(
          "INSERT path patterns inside one statement use comma at the top level only (§13.2)");
    case syntax::PatternKind::Selected:
      return std::unexpected(
          "INSERT patterns cannot carry a path pattern prefix "
          "(WALK/TRAIL/SIMPLE/ACYCLIC/ALL/ANY/SHORTEST) (§16.5)");
    case syntax::PatternKind::Named:
      return std::unexpected(
          "INSERT patterns cannot bind a path variable (`p = ...`) (§16.5)");
    case syntax::PatternKind::Concat:
      break;
  }
  return {};
}

// g++ 12 follows the moves of `op` (a variant) into alternatives it does not hold and warns of
// reading them uninitialized: a false alarm, silenced for this function only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Parsed<DmStatement> Grammar::parse_dm_after_matches(std::vector<syntax::MatchStatement> matches) {
  TORVEL_ASSIGN(DmOp op, dm_operation());
  std::optional<std::vector<syntax::ReturnItem>> returns;
  if (eat(TokenKind::Return)) {
    // A DmStatement has no DISTINCT flag: the word is accepted and has no effect.
    eat(TokenKind::Distinct);
    TORVEL_ASSIGN(returns, return_list());
  }
  TORVEL_ASSIGN(std::optional<std::uint32_t> limit, parse_optional_limit());
  return DmStatement{std::move(matches), std::move(op), std::move(returns), limit};
}
#pragma GCC diagnostic pop

Parsed<DmOp> Grammar::dm_operation() {
  switch (current().kind()) {
    case TokenKind::Insert: {
      advance();
      std::vector<PathPattern> patterns;
      do {
        // Each pattern is judged before the next is read, so its shape error comes first.
        TORVEL_ASSIGN(PathPattern p, path_pattern());
        TORVEL_TRY(validate_insert_pattern(p));
        patterns.push_back(std::move(p));
      } while (eat(TokenKind::Comma));
      return op_of(DmOp::Insert{std::move(patterns)});
    }
    case TokenKind::Set: {
      advance();
      std::vector<SetItem> items;
      do {
        TORVEL_ASSIGN(SetItem item, parse_set_item());
        items.push_back(std::move(item));
      } while (eat(TokenKind::Comma));
      return op_of(DmOp::Set{std::move(items)});
    }
    case TokenKind::Remove: {
      advance();
      std::vector<RemoveItem> items;
      do {
        TORVEL_ASSIGN(RemoveItem item, parse_remove_item());
        items.push_back(std::move(item));
      } while (eat(TokenKind::Comma));
      return op_of(DmOp::Remove{std::move(items)});
    }
    default: {
      DmOp::Delete del{};
      if (eat(TokenKind::Detach)) {
        del.detach = true;
      } else {
        eat(TokenKind::NoDetach);
      }
      TORVEL_TRY(expect(TokenKind::Delete));
      do {
        TORVEL_TRY(push_expr(del.targets));
      } while (eat(TokenKind::Comma));
      return op_of(std::move(del));
    }
  }
}

Parsed<SetItem> Grammar::parse_set_item() {
  TORVEL_ASSIGN(std::string var, expect_var_name("SET"));
  switch (current().kind()) {
    case TokenKind::Eq: {
      advance();
      TORVEL_TRY(expect(TokenKind::LBrace));
      std::vector<SetItem::Entry> entries;
      if (!eat(TokenKind::RBrace)) {
        for (;;) {
          const Token& key = advance();
          if (!key.is(TokenKind::Name)) {
            return std::unexpected("expected property name, got " + key.debug_text());
          }
          TORVEL_TRY(expect(TokenKind::Colon));
          TORVEL_ASSIGN(Expr value, logical_op());
          entries.push_back(SetItem::Entry{key.text(), std::move(value)});
          if (eat(TokenKind::Comma)) continue;
          TORVEL_TRY(expect(TokenKind::RBrace));
          break;
        }
      }
      return SetItem{SetItem::AllProperties{std::move(var), std::move(entries)}};
    }
    case TokenKind::Dot: {
      advance();
      const Token& key = advance();
      if (!key.is(TokenKind::Name)) {
        return std::unexpected("SET: expected property name after '.', got " + key.debug_text());
      }
      TORVEL_TRY(expect(TokenKind::Eq));
      TORVEL_ASSIGN(Expr value, logical_op());
      return SetItem{SetItem::Property{std::move(var), key.text(), std::move(value)}};
    }
    case TokenKind::Colon:
    case TokenKind::Typed: {
      advance();
      const Token& label = advance();
      if (!label.is(TokenKind::Name)) {
        return std::unexpected("SET: expected label name, got " + label.debug_text());
      }
      return SetItem{SetItem::Label{std::move(var), label.text()}};
    }
    default:
      return std::unexpected("SET: expected '=', '.<prop> = value', ':Label', or 'IS Label' after '" +
                             var + "'");
  }
}

Parsed<RemoveItem> Grammar::parse_remove_item() {
  TORVEL_ASSIGN(std::string var, expect_var_name("REMOVE"));
  switch (current().kind()) {
    case TokenKind::Dot: {
      advance();
      const Token& key = advance();
      if (!key.is(TokenKind::Name)) {
        return std::unexpected("REMOVE: expected property name after '.', got " +
                               key.debug_text());
      }
      return RemoveItem{RemoveItem::Property{std::move(var), key.text()}};
    }
    case TokenKind::Colon:
    case TokenKind::Typed: {
      advance();
      const Token& label = advance();
      if (!label.is(TokenKind::Name)) {
        return std::unexpected("REMOVE: expected label name, got " + label.debug_text());
      }
      return RemoveItem{RemoveItem::Label{std::move(var), label.text()}};
    }
    default:
      return std::unexpected("REMOVE: expected '.<prop>', ':Label', or 'IS Label' after '" + var +
                             "'");
  }
}

}  // namespace torvel::parser
