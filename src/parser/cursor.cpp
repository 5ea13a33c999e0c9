/*
 * Walks a token vector with one index, pos_, and turns mismatches into error texts. The testing
 * operations (eat, expect and the keyword forms) look first and move only on a match, so a failure
 * leaves the index in place. advance, expect_number and expect_var_name move first and judge the
 * consumed token afterwards. After construction pos_ changes only in advance and rewind, and both
 * keep it inside the vector, which is what lets current() index without a test.
 */
#include "parser/cursor.h"

#include "util/error.h"

namespace torvel::parser {

namespace {

std::string expected_got(std::string_view expected, const Token& got) {
  std::string msg = "expected ";
  msg += expected;
  msg += ", got ";
  msg += got.debug_text();
  return msg;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  // The empty test comes first because back() needs an element; an empty list becomes a lone Eof.
  if (tokens_.empty() || !tokens_.back().is(TokenKind::Eof)) tokens_.emplace_back(TokenKind::Eof);
}

const Token* Parser::peek(std::size_t ahead) const {
  // The subtraction cannot wrap, since pos_ stays below the size. With 5 tokens and pos_ at 3,
  // ahead 1 gives the last token and ahead 2 gives nullptr.
  if (ahead >= tokens_.size() - pos_) return nullptr;
  return &tokens_[pos_ + ahead];
}

void Parser::rewind(std::size_t pos) {
  if (pos >= tokens_.size()) util::unreachable("parser rewound past the end of its tokens");
  pos_ = pos;
}

bool Parser::eat(const Token& token) {
  if (!check(token)) return false;
  advance();
  return true;
}

std::expected<void, std::string> Parser::expect(const Token& token) {
  if (eat(token)) return {};
  // The failed eat did not move, so current() is still the token that mismatched.
  return std::unexpected(expected_got(token.debug_text(), current()));
}

const Token& Parser::advance() {
  const Token& t = tokens_[pos_];
  // Rules that consume without testing end the parse on Eof; staying on it keeps current()
  // valid should one go on regardless.
  if (pos_ + 1 < tokens_.size()) ++pos_;
  return t;
}

std::expected<std::int64_t, std::string> Parser::expect_number() {
  const Token& t = advance();
  if (t.is(TokenKind::Number)) return t.number();
  return std::unexpected("expected number, got " + t.debug_text());
}

bool Parser::eat_name_keyword(std::string_view word) {
  if (!current().is(TokenKind::Name) || !ascii_iequals(current().text(), word)) return false;
  advance();
  return true;
}

bool Parser::peek_name_keyword(std::string_view word) const {
  const Token* next = peek(1);
  return next != nullptr && next->is(TokenKind::Name) && ascii_iequals(next->text(), word);
}

std::expected<void, std::string> Parser::expect_name_keyword(std::string_view word) {
  if (eat_name_keyword(word)) return {};
  return std::unexpected(expected_got(word, current()));
}

std::expected<std::string, std::string> Parser::expect_var_name(std::string_view context) {
  const Token& t = advance();
  if (t.is(TokenKind::Name)) return t.text();
  std::string msg(context);
  msg += ": expected variable name, got ";
  msg += t.debug_text();
  msg += " (Feature GD04 'simple expression support' is not enabled in this MVP)";
  return std::unexpected(std::move(msg));
}

}  // namespace torvel::parser
