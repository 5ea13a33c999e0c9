// The token cursor every grammar rule reads through.
//
// The grammar is recursive descent with no error recovery: each rule function takes the
// `Parser`, consumes tokens through the operations below and returns its tree or an error
// text; the first error ends the whole parse and reaches the caller unchanged. Messages show
// tokens in their debug form (Token::debug_text: RParen, Eof, Number(5), Name("x")) and count
// positions in tokens from 0 (`position()`).
//
// A Parser owns its token list and lives for one parse call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parser/lexer.h"

namespace torvel::parser {

class Parser {
 public:
  // Takes the list that Lexer::tokenize produced. A list that does not end with Eof gets one
  // appended, so the current token always exists.
  explicit Parser(std::vector<Token> tokens);

  // The current token; Eof once the list is used up. Never moves.
  const Token& current() const { return tokens_[pos_]; }
  // The token `ahead` places after the current one, or nullptr past the end. Never moves.
  const Token* peek(std::size_t ahead = 1) const;
  // The current token and every one after it (the last is Eof), for a rule that scans a long
  // run of tokens itself and then moves with rewind(). Never moves.
  std::span<const Token> rest() const { return std::span<const Token>(tokens_).subspan(pos_); }
  // Index of the current token, 0-based: the position that parser messages cite.
  std::size_t position() const { return pos_; }
  // Moves back (or forward) to a position obtained from position(), for the grammar's few
  // rewinds. REQUIRES: pos <= the index of the final Eof.
  void rewind(std::size_t pos);
  bool at_eof() const { return current().is(TokenKind::Eof); }

  // True when the current token equals `token`: same kind and, for Name / StringLit / Number /
  // FloatLit, an equal payload. Never moves. A bare kind converts to a payload-less token.
  bool check(const Token& token) const { return current() == token; }
  // True when the current token has kind `kind`, whatever its payload. Never moves.
  bool check_kind(TokenKind kind) const { return current().is(kind); }
  // `check`, and on success moves past the current token.
  bool eat(const Token& token);
  // On a match moves past the current token; otherwise "expected {token}, got {current}"
  // without moving.
  std::expected<void, std::string> expect(const Token& token);
  // Returns the current token and moves past it unconditionally (never past the final Eof).
  // The reference stays valid for the Parser's lifetime.
  const Token& advance();
  // Moves past the current token unconditionally; its value when it is a Number, otherwise
  // "expected number, got {current}".
  std::expected<std::int64_t, std::string> expect_number();

  // Clause words the lexer does not reserve (NEAREST, TO, WHEN, MOD, CASE, ...) arrive as
  // Name tokens and are compared ignoring ASCII letter case.

  // True, and moves on, when the current token is such a Name.
  bool eat_name_keyword(std::string_view word);
  // True when the token after the current one exists and is such a Name. Never moves.
  bool peek_name_keyword(std::string_view word) const;
  // Like eat_name_keyword; a mismatch is "expected {word}, got {current}", `word` exactly as
  // passed, without moving.
  std::expected<void, std::string> expect_name_keyword(std::string_view word);

  // Moves past the current token unconditionally; its text when it is a Name, otherwise
  // "{context}: expected variable name, got {current} (Feature GD04 'simple expression
  // support' is not enabled in this MVP)".
  std::expected<std::string, std::string> expect_var_name(std::string_view context);

 private:
  std::vector<Token> tokens_;  // the whole statement, ending with exactly one Eof
  std::size_t pos_ = 0;        // current token; never past the final Eof
};

// True when `a` equals `b` ignoring ASCII letter case (no locale, no Unicode folding).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace torvel::parser
