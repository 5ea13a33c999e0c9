// Helpers for grammar tests: single rules run over a whole text, and error extraction.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "parser/grammar.h"
#include "parser/grammar_rules.h"
#include "syntax/builders.h"

namespace torvel::syntax {

inline void PrintTo(const Query& q, std::ostream* os) {
  *os << "Query{";
  for (const MatchStatement& m : q.matches) {
    *os << (m.is_optional() ? " OPTIONAL MATCH " : " MATCH ") << to_string(m.pattern);
  }
  if (q.returns) {
    *os << " RETURN";
    for (const ReturnItem& r : *q.returns) {
      *os << " " << to_string(r.expr);
      if (r.alias) *os << " AS " << *r.alias;
    }
  }
  if (q.order_by) {
    *os << " ORDER BY";
    for (const SortSpec& s : *q.order_by) *os << " " << to_string(s.key);
  }
  if (q.limit) *os << " LIMIT " << *q.limit;
  *os << " }";
}

}  // namespace torvel::syntax

namespace torvel::parser::testing {

// Runs `rule` on the tokens of `text` and requires it to use every token.
template <class Rule>
auto run_rule(std::string_view text, Rule rule) -> decltype(rule(std::declval<Grammar&>())) {
  auto tokens = Lexer::tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  Grammar g(std::move(*tokens));
  auto r = rule(g);
  if (r && !g.at_eof()) {
    return std::unexpected("unexpected token " + g.current().debug_text() + " at position " +
                           std::to_string(g.position()));
  }
  return r;
}

inline std::expected<syntax::Expr, std::string> parse_expr(std::string_view text) {
  return run_rule(text, [](Grammar& g) { return g.logical_op(); });
}

inline std::expected<syntax::PathPattern, std::string> parse_pattern(std::string_view text) {
  return run_rule(text, [](Grammar& g) { return g.path_pattern_operand(); });
}

// The text form of the parsed expression, or "ERR: " and the message.
inline std::string expr_text(std::string_view text) {
  auto e = parse_expr(text);
  return e ? syntax::to_string(*e) : "ERR: " + e.error();
}

inline std::string pattern_text(std::string_view text) {
  auto p = parse_pattern(text);
  return p ? syntax::to_string(*p) : "ERR: " + p.error();
}

// The error text of a statement that must fail, or a marker when it parses.
inline std::string statement_error(std::string_view text) {
  auto s = parse_statement(text);
  return s ? std::string("<parsed>") : s.error();
}

inline std::string query_error(std::string_view text) {
  auto q = parse_query(text);
  return q ? std::string("<parsed>") : q.error();
}

// The query of a statement that must parse as Statement::Query through both entry points, to
// the same tree.
inline syntax::Query both_entries(std::string_view text) {
  auto q = parse_query(text);
  auto s = parse_statement(text);
  if (!q) {
    ADD_FAILURE() << text << ": parse_query: " << q.error();
    return syntax::Query{};
  }
  if (!s) {
    ADD_FAILURE() << text << ": parse_statement: " << s.error();
    return std::move(*q);
  }
  const auto* sq = s->get_if<syntax::Query>();
  if (sq == nullptr) {
    ADD_FAILURE() << text << ": parse_statement gave no query";
  } else {
    EXPECT_EQ(*sq, *q) << text;
  }
  return std::move(*q);
}

}  // namespace torvel::parser::testing
