/*
 * Pins down how the parser's token cursor moves and what it reports: which calls consume a token,
 * which leave the position alone on failure, and the exact wording of the errors. Most tests lex a
 * short text with parser_for and then drive one Parser through it; a few hand over a token list
 * directly. The cursor keeps its place between calls, so the checks in a test depend on the ones
 * before them and cannot be reordered freely.
 */
#include "parser/cursor.h"

#include <gtest/gtest.h>

#include <string>

using torvel::parser::Lexer;
using torvel::parser::Parser;
using torvel::parser::Token;
using torvel::parser::TokenKind;

namespace {

// A text that does not lex is recorded as a test failure and yields a parser over an empty list,
// which behaves as if it stood at Eof, so the calling test can run on.
Parser parser_for(std::string_view text) {
  auto tokens = Lexer::tokenize(text);
  // ADD_FAILURE rather than an ASSERT macro, because those return without a value and this
  // function must return a Parser.
  if (!tokens) ADD_FAILURE() << "lexing failed: " << tokens.error();
  return Parser(tokens ? std::move(*tokens) : std::vector<Token>{});
}

}  // namespace

TEST(ParserCursor, CheckComparesKindAndPayload) {
  Parser p = parser_for("n 5 2.5 'n'");
  EXPECT_TRUE(p.check(Token::name("n")));
  EXPECT_FALSE(p.check(Token::name("N")));
  // The name n and the string 'n' carry the same letters but differ in kind, so they are not
  // equal.
  EXPECT_FALSE(p.check(Token::string_lit("n")));
  EXPECT_TRUE(p.check_kind(TokenKind::Name));
  // Neither check nor check_kind consumes anything, whether it matches or not.
  EXPECT_EQ(p.position(), 0u);

  EXPECT_TRUE(p.eat(Token::name("n")));
  // A failed eat leaves the 5 in place, which is why the next eat can still take it.
  EXPECT_FALSE(p.eat(Token::number(6)));
  EXPECT_TRUE(p.eat(Token::number(5)));
  EXPECT_TRUE(p.eat(Token::float_lit(2.5)));
  EXPECT_TRUE(p.eat(Token::string_lit("n")));
  EXPECT_TRUE(p.at_eof());
  EXPECT_EQ(p.position(), 4u);
}

TEST(ParserCursor, ExpectErrorTexts) {
  struct Case {
    const char* text;
    Token expected;
    const char* error;  // nullptr: succeeds
  };
  const Case cases[] = {
      {")", TokenKind::RParen, nullptr},
      {"x", TokenKind::RParen, "expected RParen, got Name(\"x\")"},
      {"", TokenKind::RParen, "expected RParen, got Eof"},
      {"5", Token::name("x"), "expected Name(\"x\"), got Number(5)"},
      {"2.5", TokenKind::Comma, "expected Comma, got FloatLit(2.5)"},
      {"'a\"b'", TokenKind::Colon, "expected Colon, got StringLit(\"a\\\"b\")"},
      {"1e400", TokenKind::Colon, "expected Colon, got FloatLit(inf)"},
      {"ORDER BY", TokenKind::GroupBy, "expected GroupBy, got OrderBy"},
  };
  for (const auto& c : cases) {
    Parser p = parser_for(c.text);
    // The message names both tokens in debug form: a payload is shown in parentheses, and quotes
    // inside a string are escaped.
    auto r = p.expect(c.expected);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.text;
      EXPECT_EQ(p.position(), 1u);
    } else {
      // ASSERT, so that error() is not read from a result that succeeded.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(p.position(), 0u) << "a failed expect does not move";
    }
  }
}

// Unlike expect, expect_number consumes the token even when it is not a number.
TEST(ParserCursor, ExpectNumberAlwaysMoves) {
  Parser p = parser_for("42 x 1.5");
  EXPECT_EQ(p.expect_number(), 42);
  auto r = p.expect_number();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "expected number, got Name(\"x\")");
  EXPECT_EQ(p.position(), 2u);
  // The error now names 1.5, not x again, which shows that the failed call stepped over x. A float
  // is not converted.
  r = p.expect_number();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "expected number, got FloatLit(1.5)");
  r = p.expect_number();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "expected number, got Eof");
}

// advance returns the token it leaves. The text "a" gives two tokens, so the position stops at 1,
// the index of Eof, however often advance is called.
TEST(ParserCursor, AdvanceNeverPassesEof) {
  Parser p = parser_for("a");
  EXPECT_EQ(p.advance(), Token::name("a"));
  EXPECT_TRUE(p.advance().is(TokenKind::Eof));
  EXPECT_TRUE(p.advance().is(TokenKind::Eof));
  EXPECT_TRUE(p.current().is(TokenKind::Eof));
  EXPECT_EQ(p.position(), 1u);
  EXPECT_EQ(p.peek(1), nullptr);

  // A list without its Eof still gets one.
  Parser bare(std::vector<Token>{Token::name("x")});
  bare.advance();
  EXPECT_TRUE(bare.at_eof());
  Parser empty(std::vector<Token>{});
  EXPECT_TRUE(empty.at_eof());
  EXPECT_EQ(empty.expect(TokenKind::Comma).error(), "expected Comma, got Eof");
}

TEST(ParserCursor, RewindReturnsToAMark) {
  Parser p = parser_for("a b c");
  p.advance();
  // The mark is 1, the index of b. Two more steps reach Eof at 3, and rewind must restore both the
  // current token and the lookahead.
  const std::size_t mark = p.position();
  p.advance();
  p.advance();
  p.rewind(mark);
  EXPECT_EQ(p.current(), Token::name("b"));
  ASSERT_NE(p.peek(1), nullptr);
  EXPECT_EQ(*p.peek(1), Token::name("c"));
}

TEST(ParserCursor, NameKeywordsIgnoreAsciiCase) {
  Parser p = parser_for("Nearest tO x");
  EXPECT_FALSE(p.eat_name_keyword("rows"));
  EXPECT_TRUE(p.peek_name_keyword("TO"));
  EXPECT_FALSE(p.peek_name_keyword("nearest"));
  EXPECT_TRUE(p.eat_name_keyword("NEAREST"));
  EXPECT_TRUE(p.expect_name_keyword("to"));
  EXPECT_FALSE(p.peek_name_keyword("x")) << "peek looks one past the current token";
  // The whole word must match, not just its beginning.
  EXPECT_FALSE(p.eat_name_keyword("xx"));
  EXPECT_TRUE(p.eat_name_keyword("X"));
  // The cursor is at Eof here, so the lookahead is past the end and simply does not match.
  EXPECT_FALSE(p.peek_name_keyword("eof"));

  // Only Name tokens qualify: a string or a keyword with the same letters does not.
  Parser q = parser_for("'case' CASE MATCH");
  EXPECT_FALSE(q.eat_name_keyword("case"));
  q.advance();
  EXPECT_TRUE(q.eat_name_keyword("case"));
  // CASE is lexed as a Name, while MATCH has its own token kind and so never matches as a name.
  EXPECT_FALSE(q.eat_name_keyword("match"));
  EXPECT_EQ(q.position(), 2u);

  // Non-ASCII letters are compared as they are.
  Parser r = parser_for("'x'");
  r = Parser(std::vector<Token>{Token::name("\u00c9T\u00c9")});
  // Only the T could be folded; the accented letters differ in their bytes, so the words differ.
  // In the next check those letters agree and T matches t.
  EXPECT_FALSE(r.eat_name_keyword("\u00e9t\u00e9"));
  EXPECT_TRUE(r.eat_name_keyword("\u00c9t\u00c9"));
}

// The message repeats the wanted word exactly as the caller spelled it, so "mod" stays in lower
// case. A failure leaves the position at 0.
TEST(ParserCursor, ExpectNameKeywordErrorTexts) {
  struct Case {
    const char* text;
    const char* word;
    const char* error;
  };
  const Case cases[] = {
      {"WHEN", "THEN", "expected THEN, got Name(\"WHEN\")"},
      {"", "END", "expected END, got Eof"},
      {"7", "mod", "expected mod, got Number(7)"},
      {"(", "CASE", "expected CASE, got LParen"},
  };
  for (const auto& c : cases) {
    Parser p = parser_for(c.text);
    auto r = p.expect_name_keyword(c.word);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(p.position(), 0u);
  }
}

TEST(ParserCursor, ExpectVarName) {
  Parser p = parser_for("n.x = 1");
  // The argument is only the prefix of the error text; it is not matched against the tokens.
  EXPECT_EQ(p.expect_var_name("SET"), "n");
  auto r = p.expect_var_name("SET");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "SET: expected variable name, got Dot (Feature GD04 'simple expression support' is "
            "not enabled in this MVP)");
  EXPECT_EQ(p.position(), 2u) << "expect_var_name moves even on failure";

  Parser q = parser_for("'n'");
  r = q.expect_var_name("REMOVE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "REMOVE: expected variable name, got StringLit(\"n\") (Feature GD04 'simple "
            "expression support' is not enabled in this MVP)");
}
