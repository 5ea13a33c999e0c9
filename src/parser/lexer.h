// Tokens of the statement language and the lexer that produces them.
//
// Everything decided by the characters of a statement is decided here: which words are
// keywords (in which letter case), which words need a following "(" or "{", which two words
// form one keyword, and which character pairs form one symbol. The grammar reads only the
// token list and never looks at characters again.
//
// Tokens carry no source position. The lexer's own errors count characters (Unicode scalar
// values, from 0); the parser's errors count tokens (see parser/cursor.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace torvel::parser {

// The 104 token kinds, in their declared order. Name, Number, FloatLit and StringLit carry a
// payload (see Token); the others carry nothing.
enum class TokenKind : std::uint8_t {
  Name, Number, FloatLit, StringLit,
  True, False, Null, Where, And, Or, Not, As, In,
  Int, Float, Bool, Str,
  Match, Optional, Exists, Return, Distinct, All, Any, Limit,
  OrderBy, Asc, Desc, Ascending, Descending, NullsFirst, NullsLast, Typed,
  Create, Use, Drop, Graph, TypeKw, Default, Show, Current, Types, Validate,
  Index, Indexes, On, Using, Hash, BTree,
  Insert, Set, Remove, Delete, Detach, NoDetach, List, GroupBy,
  Count, Sum, Avg, Min, Max, CollectList, Coalesce, Duration, Floor, Cast, Record, Value,
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon, DoubleColon, Comma, Dot,
  Star, Slash, Plus, Minus, Bang, Eq, Ne, Lt, Gt, Le, Ge, Tilde, Question, Pipe, Amp, Semicolon,
  RightArrow, LeftArrow, DashLB, RBDashGt, RBDash, LtDashLB, TildeLB, RBTilde,
  Eof,
};

inline constexpr std::size_t kTokenKindCount = static_cast<std::size_t>(TokenKind::Eof) + 1;

// The kind's name as declared above ("LParen", "OrderBy", "Eof").
std::string_view kind_name(TokenKind kind);

// One token: a kind and, for four kinds, a payload.
//   Name      -> text()    the identifier exactly as written
//   StringLit -> text()    the characters between the quotes, unchanged
//   Number    -> number()  a signed 64-bit integer
//   FloatLit  -> float_value()
// A kind converts implicitly to a payload-less Token, so `parser.expect(TokenKind::RParen)`
// reads naturally; payload tokens are built with the named constructors.
class Token {
 public:
  Token(TokenKind kind = TokenKind::Eof) : kind_(kind) {}  // NOLINT: implicit on purpose

  static Token name(std::string text) { return Token(TokenKind::Name, std::move(text)); }
  static Token string_lit(std::string text) { return Token(TokenKind::StringLit, std::move(text)); }
  static Token number(std::int64_t v) {
    Token t(TokenKind::Number);
    t.num_.i = v;
    return t;
  }
  static Token float_lit(double v) {
    Token t(TokenKind::FloatLit);
    t.num_.f = v;
    return t;
  }

  TokenKind kind() const { return kind_; }
  bool is(TokenKind k) const { return kind_ == k; }

  // REQUIRES: kind() is Name or StringLit (empty text otherwise).
  const std::string& text() const { return text_; }
  // REQUIRES: kind() is Number.
  std::int64_t number() const { return kind_ == TokenKind::Number ? num_.i : 0; }
  // REQUIRES: kind() is FloatLit.
  double float_value() const { return kind_ == TokenKind::FloatLit ? num_.f : 0.0; }

  // Same kind and, for payload kinds, an equal payload (texts byte for byte, numbers by value).
  bool operator==(const Token& o) const;

  // The debug form used in every parser message: the kind's name, then for payload kinds the
  // payload in parentheses: Eof, Name("x"), Number(5), FloatLit(2.5), StringLit("a\"b").
  std::string debug_text() const;

 private:
  Token(TokenKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  TokenKind kind_;
  union {
    std::int64_t i;
    double f;
  } num_{.i = 0};       // Number / FloatLit payload
  std::string text_;  // Name / StringLit payload
};

// Debug quoting of a text, as token texts show a Name or StringLit payload.
using util::append_quoted_debug;

// The lexer of one statement.
class Lexer {
 public:
  // The two readings of a statement, which give the same tokens and messages: Bytes walks the
  // UTF-8 text where it lies; Scalars first decodes it into scalar values (the older reading,
  // kept for comparison).
  enum class Reading : std::uint8_t { Bytes, Scalars };

  // The whole token list, always ending with exactly one Eof, or one error text:
  //   "unexpected character: '{c}' at position {i}"
  //   "unterminated string literal at position {i}"   (i: the opening quote)
  //   "unterminated comment at position {i}"          (i: the "/*")
  //   "integer literal out of range: {digits} at position {i}"
  // or the UTF-8 validation error when `text` is not valid UTF-8. Positions count Unicode
  // scalar values from 0. The one-argument form reads Bytes.
  static std::expected<std::vector<Token>, std::string> tokenize(std::string_view text);
  static std::expected<std::vector<Token>, std::string> tokenize(std::string_view text, Reading reading);
};

}  // namespace torvel::parser
