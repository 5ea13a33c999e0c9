/*
 * Feeds short texts to Lexer::tokenize and compares the tokens, printed in debug form, or the
 * error message, with tables of expected strings. Most tests pass their rows to run_table, which
 * calls lex; lex tokenizes the text once per reading and gives a normal result only when both
 * agree, so such a row checks both readings at once. A few tests call tokenize directly for what
 * the printed form hides, such as the final Eof or the exact payload. The TokenText tests build
 * tokens by hand and check the printed form, kind names and equality, on which the tables rely.
 */
#include "parser/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using torvel::parser::kind_name;
using torvel::parser::Lexer;
using torvel::parser::Token;
using torvel::parser::TokenKind;

namespace {

// The token list in debug form, blank-separated, without the final Eof; or "error: {text}".
std::string lex_as(std::string_view text, Lexer::Reading reading) {
  auto r = Lexer::tokenize(text, reading);
  if (!r) return "error: " + r.error();
  std::string out;
  // Writing the bound as `i + 1 < size` leaves out the last token and avoids the wrap-around that
  // `size - 1` would have on an empty list. The dropped token is not checked here;
  // EveryListEndsWithOneEof does that.
  for (std::size_t i = 0; i + 1 < r->size(); ++i) {
    if (!out.empty()) out += ' ';
    out += (*r)[i].debug_text();
  }
  return out;
}

// What both readings give, so that every table below holds for each; a difference between
// them shows as itself.
std::string lex(std::string_view text) {
  const std::string bytes = lex_as(text, Lexer::Reading::Bytes);
  const std::string scalars = lex_as(text, Lexer::Reading::Scalars);
  // The combined text equals no expected string, so the row fails and its message shows both
  // results side by side.
  if (bytes != scalars) return "readings differ: bytes [" + bytes + "] scalars [" + scalars + "]";
  return bytes;
}

// The text is a C string, so a row cannot contain a zero byte: the input would end there.
struct Case {
  const char* text;
  const char* tokens;
};

// A mismatch does not stop the loop, so one run reports every failing row together with its input.
void run_table(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(lex(c->text), c->tokens) << "input: " << c->text;
}

// Takes the length from the array type, so rows can be added to a table without keeping a count.
template <std::size_t N>
void run_table(const Case (&cases)[N]) {
  run_table(cases, cases + N);
}

}  // namespace

TEST(Lexer, EveryListEndsWithOneEof) {
  // Four of these texts hold nothing but blanks or comments, or nothing at all; they must still
  // give a list with its Eof, never an empty one.
  for (const char* text : {"", "  \t\n", "-- only a comment", "/* block */ \u00a0", "MATCH (n)"}) {
    auto r = Lexer::tokenize(text);
    ASSERT_TRUE(r) << text;
    ASSERT_FALSE(r->empty());
    EXPECT_TRUE(r->back().is(TokenKind::Eof)) << text;
    // Together with the check on the last token, this proves that there is exactly one Eof. A
    // parser can therefore stop at the first one it meets.
    for (std::size_t i = 0; i + 1 < r->size(); ++i) EXPECT_FALSE((*r)[i].is(TokenKind::Eof));
  }
  EXPECT_EQ(lex(""), "");
}

TEST(Lexer, KeywordFormsAreExactWithoutCaseFolding) {
  // Keywords match listed spellings only, and the list differs from word to word: `match` and
  // `MATCH` are keywords but `Match` is a name, `true` works only in lower case, and ANY only in
  // upper case. A word is read whole before it is looked up, so MATCHES is not MATCH plus a rest.
  // IS and TYPED share one kind, so `IS TYPED` gives two Typed tokens. BY, FIRST and LAST on their
  // own are names.
  const Case cases[] = {
      {"match MATCH Match", "Match Match Name(\"Match\")"},
      {"true TRUE True false FALSE", "True Name(\"TRUE\") Name(\"True\") False Name(\"FALSE\")"},
      {"null NULL Null", "Null Null Name(\"Null\")"},
      {"where WHERE and AND or OR not NOT as AS in IN", "Where Where And And Or Or Not Not As As In In"},
      {"int INT INTEGER integer Int", "Int Int Int Name(\"integer\") Name(\"Int\")"},
      {"float FLOAT bool BOOL BOOLEAN boolean", "Float Float Bool Bool Bool Name(\"boolean\")"},
      {"str STRING STR string", "Str Str Name(\"STR\") Name(\"string\")"},
      {"optional OPTIONAL exists EXISTS return RETURN", "Optional Optional Exists Exists Return Return"},
      {"distinct DISTINCT all ALL ANY any", "Distinct Distinct All All Any Name(\"any\")"},
      {"limit LIMIT asc ASC desc DESC", "Limit Limit Asc Asc Desc Desc"},
      {"ascending ASCENDING descending DESCENDING", "Ascending Ascending Descending Descending"},
      {"is IS typed TYPED IS TYPED", "Typed Typed Typed Typed Typed Typed"},
      {"CREATE create USE use DROP GRAPH graph",
       "Create Name(\"create\") Use Name(\"use\") Drop Graph Name(\"graph\")"},
      {"TYPE type DEFAULT SHOW CURRENT TYPES VALIDATE",
       "TypeKw Name(\"type\") Default Show Current Types Validate"},
      {"INDEX INDEXES ON on USING HASH BTREE BTree",
       "Index Indexes On Name(\"on\") Using Hash BTree Name(\"BTree\")"},
      {"INSERT SET REMOVE DELETE DETACH NODETACH LIST list",
       "Insert Set Remove Delete Detach NoDetach List Name(\"list\")"},
      {"BY FIRST LAST by", "Name(\"BY\") Name(\"FIRST\") Name(\"LAST\") Name(\"by\")"},
      {"_x x_1 MATCHES matc", "Name(\"_x\") Name(\"x_1\") Name(\"MATCHES\") Name(\"matc\")"},
      {"a b c", "Name(\"a\") Name(\"b\") Name(\"c\")"},
  };
  run_table(cases);
}

TEST(Lexer, BracketConditionedKeywords) {
  // These words are keywords only when the next character after any white space is the right
  // bracket: `(` for the functions, `{` for RECORD and VALUE. Otherwise they stay usable as names,
  // as in `count + 1`. The lexer only looks ahead at the bracket, which still comes out as its own
  // token. Spellings are exact here too, so `Collect(` is a name.
  const Case cases[] = {
      {"count(x)", "Count LParen Name(\"x\") RParen"},
      {"count (x)", "Count LParen Name(\"x\") RParen"},
      {"count\u3000\n(x)", "Count LParen Name(\"x\") RParen"},
      // A comment between the word and the bracket is not white space.
      {"count /* c */ (x)", "Name(\"count\") LParen Name(\"x\") RParen"},
      {"count", "Name(\"count\")"},
      {"count + 1", "Name(\"count\") Plus Number(1)"},
      {"COUNT(*) SUM(x) avg(x) MIN(x) max(x)",
       "Count LParen Star RParen Sum LParen Name(\"x\") RParen Avg LParen Name(\"x\") RParen "
       "Min LParen Name(\"x\") RParen Max LParen Name(\"x\") RParen"},
      {"collect( COLLECT( collect_list( COLLECT_LIST( array_agg( ARRAY_AGG( Collect(",
       "CollectList LParen CollectList LParen CollectList LParen CollectList LParen CollectList "
       "LParen CollectList LParen Name(\"Collect\") LParen"},
      {"coalesce( DURATION( floor( CAST( cast", "Coalesce LParen Duration LParen Floor LParen Cast LParen Name(\"cast\")"},
      {"RECORD {", "Record LBrace"},
      {"RECORD (", "Name(\"RECORD\") LParen"},
      {"value{ VALUE ( value", "Value LBrace Name(\"VALUE\") LParen Name(\"value\")"},
  };
  run_table(cases);
}

TEST(Lexer, TwoWordKeywords) {
  // The two words become one token. The first must be all lower or all upper case, while the
  // second may be in any case: `order bY` is accepted, `Order BY` is not. The second must also be
  // a whole word, so `ORDER BYx` fails to join. Without a match the first word is a plain name and
  // the second is lexed by itself. White space, including line breaks, may separate them, but a
  // comment may not.
  const Case cases[] = {
      {"ORDER BY n", "OrderBy Name(\"n\")"},
      {"order\n  By n", "OrderBy Name(\"n\")"},
      {"order bY", "OrderBy"},
      {"ORDER n", "Name(\"ORDER\") Name(\"n\")"},
      {"ORDER", "Name(\"ORDER\")"},
      {"ORDER BYx", "Name(\"ORDER\") Name(\"BYx\")"},
      {"ORDER /* c */ BY", "Name(\"ORDER\") Name(\"BY\")"},
      {"Order BY", "Name(\"Order\") Name(\"BY\")"},
      {"GROUP BY x group by y", "GroupBy Name(\"x\") GroupBy Name(\"y\")"},
      {"NULLS FIRST", "NullsFirst"},
      {"nulls Last", "NullsLast"},
      {"NULLS Last", "NullsLast"},
      {"NULLS LATER", "Name(\"NULLS\") Name(\"LATER\")"},
      {"NULLS", "Name(\"NULLS\")"},
  };
  run_table(cases);
}

TEST(Lexer, SymbolsTakeTheLongestForm) {
  // Edge brackets are joined with their dashes, so `-[` and `]->` are single tokens for the
  // grammar, but `]- ]` shows that a blank ends the match. Scanning is greedy from the left: `<->`
  // gives LeftArrow and then Gt, because `<-` is taken first. Short and long arrows share a kind,
  // as do `!=` and `<>`. There is no token for `==`, which gives two Eq. A minus sign is never
  // part of a number: `-5` is Minus, Number(5).
  const Case cases[] = {
      {"( ) [ ] { } , . * / + = ? | & ;",
       "LParen RParen LBracket RBracket LBrace RBrace Comma Dot Star Slash Plus Eq Question Pipe "
       "Amp Semicolon"},
      {": :: ! != <> < > <= >= ~", "Colon DoubleColon Bang Ne Ne Lt Gt Le Ge Tilde"},
      {"(a)-[e]->(b)",
       "LParen Name(\"a\") RParen DashLB Name(\"e\") RBDashGt LParen Name(\"b\") RParen"},
      {"(a)<-[e]-(b)",
       "LParen Name(\"a\") RParen LtDashLB Name(\"e\") RBDash LParen Name(\"b\") RParen"},
      {"(a)~[e]~(b)",
       "LParen Name(\"a\") RParen TildeLB Name(\"e\") RBTilde LParen Name(\"b\") RParen"},
      {"(a)-->(b)", "LParen Name(\"a\") RParen RightArrow LParen Name(\"b\") RParen"},
      {"(a)->(b)", "LParen Name(\"a\") RParen RightArrow LParen Name(\"b\") RParen"},
      {"(a)<--(b)", "LParen Name(\"a\") RParen LeftArrow LParen Name(\"b\") RParen"},
      {"(a)<-(b)", "LParen Name(\"a\") RParen LeftArrow LParen Name(\"b\") RParen"},
      {"-->", "RightArrow"},
      {"<--", "LeftArrow"},
      {"<->", "LeftArrow Gt"},
      {"<-", "LeftArrow"},
      {"x == y", "Name(\"x\") Eq Eq Name(\"y\")"},
      {"x <> y x != y", "Name(\"x\") Ne Name(\"y\") Name(\"x\") Ne Name(\"y\")"},
      {"~> <~ ~", "Tilde Gt Lt Tilde Tilde"},
      {"a // b", "Name(\"a\") Slash Slash Name(\"b\")"},
      {"]- ]", "RBDash RBracket"},
      {"-", "Minus"},
      {"-5", "Minus Number(5)"},
  };
  run_table(cases);
}

TEST(Lexer, Comments) {
  const Case cases[] = {
      {"a--b\nc", "Name(\"a\") Name(\"c\")"},
      {"a--b", "Name(\"a\")"},
      {"a---b\nc", "Name(\"a\") Name(\"c\")"},
      {"a--->b", "Name(\"a\")"},
      {"a-->b", "Name(\"a\") RightArrow Name(\"b\")"},
      {"a /* x */ b", "Name(\"a\") Name(\"b\")"},
      {"a /* x /* y */ b", "Name(\"a\") Name(\"b\")"},
      {"a /*/ x */ b", "Name(\"a\") Name(\"b\")"},
      {"/**/a", "Name(\"a\")"},
  };
  run_table(cases);
}

TEST(Lexer, Numbers) {
  // A dot belongs to a number only when a digit follows, so `1..3` gives Number, Dot, Dot, Number,
  // and `.5` is Dot, Number(5). Letters end a number without an error, as in `12abc`. Floats too
  // large become inf and those too small become 0.0, without an error. The printed form is the
  // shortest one that reads back to the same double, which is why 4.9e-324 shows as 5e-324.
  const Case cases[] = {
      {"1.5", "FloatLit(1.5)"},
      {"2E3", "FloatLit(2000.0)"},
      {"1e-2", "FloatLit(0.01)"},
      {"1E+2", "FloatLit(100.0)"},
      {"1.", "Number(1) Dot"},
      {"1..3", "Number(1) Dot Dot Number(3)"},
      {"1.e5", "Number(1) Dot Name(\"e5\")"},
      {".5", "Dot Number(5)"},
      {"007", "Number(7)"},
      {"12abc", "Number(12) Name(\"abc\")"},
      {"9223372036854775807", "Number(9223372036854775807)"},
      {"1e400", "FloatLit(inf)"},
      {"1e-400", "FloatLit(0.0)"},
      {"1e16", "FloatLit(1e16)"},
      {"0.00000025", "FloatLit(2.5e-7)"},
      {"2.5", "FloatLit(2.5)"},
      // At the ends of the range, and a rounding that needs every digit.
      {"4.9e-324", "FloatLit(5e-324)"},
      {"1.7976931348623157e308", "FloatLit(1.7976931348623157e308)"},
      {"2e308", "FloatLit(inf)"},
      {"0.30000000000000004", "FloatLit(0.30000000000000004)"},
      {"0.1000000000000000055511151231257827021181583404541015625000000000000001", "FloatLit(0.1)"},
      // An exponent marker without digits is not part of the literal.
      {"1e", "Number(1) Name(\"e\")"},
      {"2E+", "Number(2) Name(\"E\") Plus"},
      {"1ELSE", "Number(1) Name(\"ELSE\")"},
      {"1.5e-x", "FloatLit(1.5) Name(\"e\") Minus Name(\"x\")"},
  };
  run_table(cases);

  // The table compares printed text only; these checks read the stored values. INT64_MAX is the
  // largest integer accepted, and one more is an error, as a later table shows.
  auto r = Lexer::tokenize("1e400");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].float_value(), std::numeric_limits<double>::infinity());
  r = Lexer::tokenize("9223372036854775807");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].number(), INT64_MAX);
}

TEST(Lexer, StringsHaveNoEscapes) {
  // A doubled quote is not an escape: the first closes one literal and the second opens another,
  // so `'it''s'` is two tokens. A backslash is ordinary content, and a line break may stand inside
  // a literal. The extra backslashes in the expected strings come from the debug form, not from
  // the lexer.
  const Case cases[] = {
      {"'it''s'", "StringLit(\"it\") StringLit(\"s\")"},
      {"'a\\b'", "StringLit(\"a\\\\b\")"},
      {"'a\"b'", "StringLit(\"a\\\"b\")"},
      {"'line\nbreak'", "StringLit(\"line\\nbreak\")"},
      {"''", "StringLit(\"\")"},
      {"'\u00e9t\u00e9'", "StringLit(\"\u00e9t\u00e9\")"},
  };
  run_table(cases);
  auto r = Lexer::tokenize("'a\\b'");
  ASSERT_TRUE(r);
  // The content is `a`, one backslash and `b`. This shows that the doubled backslash in the table
  // exists only in the printed form.
  EXPECT_EQ((*r)[0].text().size(), 3u);
}

TEST(Lexer, WhiteSpaceIsTheUnicodeSet) {
  const Case cases[] = {
      {"a\u00a0b", "Name(\"a\") Name(\"b\")"},
      {"a\u3000b", "Name(\"a\") Name(\"b\")"},
      {"a\u2028b\u0085c\u000bd", "Name(\"a\") Name(\"b\") Name(\"c\") Name(\"d\")"},
  };
  run_table(cases);
  // A byte-order mark is not white space.
  EXPECT_EQ(lex("\ufeffa"), "error: unexpected character: '\ufeff' at position 0");
}

TEST(Lexer, ErrorsCountScalarValues) {
  // Positions start at 0 and count characters, not bytes. In the third row two quotes, two
  // accented letters and a blank precede `#`, giving 5, while its byte offset is 7. Double quotes
  // and backticks do not open anything, and letters outside ASCII are not allowed in names, so
  // `caf` is read and the next character is refused.
  const Case cases[] = {
      {"RETURN \"x", "error: unexpected character: '\"' at position 7"},
      {"RETURN \u00e9", "error: unexpected character: '\u00e9' at position 7"},
      {"'\u00e9\u00e9' #", "error: unexpected character: '#' at position 5"},
      {"a `b`", "error: unexpected character: '`' at position 2"},
      {"$x", "error: unexpected character: '$' at position 0"},
      {"caf\u00e9", "error: unexpected character: '\u00e9' at position 3"},
      {"a \x01", "error: unexpected character: '\x01' at position 2"},
  };
  run_table(cases);
}

// Inputs that used to be accepted silently or could not be represented.
TEST(Lexer, UnrepresentableOrUnclosedInputIsAnError) {
  const Case cases[] = {
      {"MATCH (n) WHERE n.name = 'abc RETURN n", "error: unterminated string literal at position 25"},
      {"'abc", "error: unterminated string literal at position 0"},
      {"'\u00e9\u00e9' '", "error: unterminated string literal at position 5"},
      {"RETURN 1 /* no end", "error: unterminated comment at position 9"},
      {"/*/", "error: unterminated comment at position 0"},
      {"\u00e9'x' /* *", "error: unexpected character: '\u00e9' at position 0"},
      {"'\u00e9' /* *", "error: unterminated comment at position 4"},
      {"9223372036854775808", "error: integer literal out of range: 9223372036854775808 at position 0"},
      {"x = 99999999999999999999999", "error: integer literal out of range: 99999999999999999999999 at position 4"},
  };
  run_table(cases);
  // An enormous literal is an error too, and a float of that size is simply a float.
  const std::string huge(5000, '9');
  // `rfind(prefix, 0)` looks at index 0 only, so a result of 0 means that the message starts with
  // this prefix; the rest of the message is not compared.
  EXPECT_EQ(lex(huge).rfind("error: integer literal out of range: ", 0), 0u);
  EXPECT_EQ(lex(huge + ".0"), "FloatLit(inf)");
}

TEST(Lexer, InvalidUtf8IsRefused) {
  // The two messages tell apart a byte that can never occur in UTF-8 (0xff) from a sequence cut
  // off by the end of the text (0xc3 announces a second byte that does not come).
  EXPECT_EQ(lex("a \xff"), "error: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(lex("a \xc3"), "error: incomplete utf-8 byte sequence from index 2");
}

TEST(TokenText, DebugForms) {
  // Rows may name a bare TokenKind, as the first three do; this needs Token to convert implicitly
  // from a kind.
  struct TextCase {
    Token token;
    const char* text;
  };
  const TextCase cases[] = {
      {TokenKind::Eof, "Eof"},
      {TokenKind::RParen, "RParen"},
      {TokenKind::TypeKw, "TypeKw"},
      {Token::name("x"), "Name(\"x\")"},
      {Token::number(5), "Number(5)"},
      {Token::number(-3), "Number(-3)"},
      {Token::float_lit(2.5), "FloatLit(2.5)"},
      {Token::float_lit(3.0), "FloatLit(3.0)"},
      {Token::float_lit(1e16), "FloatLit(1e16)"},
      {Token::float_lit(2.5e-7), "FloatLit(2.5e-7)"},
      {Token::float_lit(std::numeric_limits<double>::infinity()), "FloatLit(inf)"},
      {Token::string_lit("a\"b"), "StringLit(\"a\\\"b\")"},
      {Token::string_lit("it's"), "StringLit(\"it's\")"},
      {Token::string_lit("\\\t\r\n"), "StringLit(\"\\\\\\t\\r\\n\")"},
      {Token::string_lit(std::string("a\0b", 3)), "StringLit(\"a\\0b\")"},
      {Token::string_lit("a\u00a0b"), "StringLit(\"a\\u{a0}b\")"},
      {Token::string_lit("\x01\x7f"), "StringLit(\"\\u{1}\\u{7f}\")"},
      {Token::string_lit("\u3000\u2028\u200b\ufeff"), "StringLit(\"\\u{3000}\\u{2028}\\u{200b}\\u{feff}\")"},
      // Combining marks are escaped; ordinary letters of any script stay.
      {Token::string_lit("e\u0301"), "StringLit(\"e\\u{301}\")"},
      {Token::string_lit("\u00e9\u4e2d\U0001F600 x"), "StringLit(\"\u00e9\u4e2d\U0001F600 x\")"},
      {Token::string_lit("\U0010FFFF"), "StringLit(\"\\u{10ffff}\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.token.debug_text(), c.text);
}

TEST(TokenText, EveryKindHasItsName) {
  EXPECT_EQ(kind_name(TokenKind::Name), "Name");
  EXPECT_EQ(kind_name(TokenKind::NullsLast), "NullsLast");
  EXPECT_EQ(kind_name(TokenKind::Value), "Value");
  EXPECT_EQ(kind_name(TokenKind::LParen), "LParen");
  EXPECT_EQ(kind_name(TokenKind::RBTilde), "RBTilde");
  EXPECT_EQ(kind_name(TokenKind::Eof), "Eof");
  // Pins the numeric value of Eof. In an enum numbered in sequence, adding or removing a kind
  // before it changes this value, so such a change has to be made here as well.
  EXPECT_EQ(static_cast<int>(TokenKind::Eof), 103);
}

TEST(TokenText, EqualityComparesPayloads) {
  EXPECT_EQ(Token::name("x"), Token::name("x"));
  EXPECT_NE(Token::name("x"), Token::name("X"));
  // Equality covers the kind as well as the payload: the same text differs as a name and as a
  // string, and 1 differs from 1.0 although the numbers are equal.
  EXPECT_NE(Token::name("x"), Token::string_lit("x"));
  EXPECT_EQ(Token::number(1), Token::number(1));
  EXPECT_NE(Token::number(1), Token::float_lit(1.0));
  EXPECT_EQ(Token::float_lit(0.5), Token::float_lit(0.5));
  EXPECT_EQ(Token(TokenKind::Comma), Token(TokenKind::Comma));
}

// Inputs where reading bytes in place could part from reading decoded scalar values: non-ASCII
// text around and inside tokens, white space of every width, and messages whose positions
// count characters after multi-byte ones.
TEST(Lexer, ReadingBytesAgreesWithReadingScalars) {
  const Case cases[] = {
      {"MATCH (\u00e9:L)", "error: unexpected character: '\u00e9' at position 7"},
      {"'\u65e5\u672c' x", "StringLit(\"\u65e5\u672c\") Name(\"x\")"},
      {"'\U0001f600\u00e9'", "StringLit(\"\U0001f600\u00e9\")"},
      {"'\U0001f600' 'open", "error: unterminated string literal at position 4"},
      {"'\U0001f600\U0001f600' $", "error: unexpected character: '$' at position 5"},
      {"'\u00e9' 99999999999999999999", "error: integer literal out of range: 99999999999999999999 at position 4"},
      {"'\u2028' /* \u00e9", "error: unterminated comment at position 4"},
      {"/* \u00e9\u00e9 */ 1.5\u3000-2", "FloatLit(1.5) Minus Number(2)"},
      {"-- \u00e9\u00e9\nx", "Name(\"x\")"},
      {"a\u2000\u200ab\u202f\u205fc", "Name(\"a\") Name(\"b\") Name(\"c\")"},
      {"a\u200bb", "error: unexpected character: '\u200b' at position 1"},
      {"count\u00a0(x)", "Count LParen Name(\"x\") RParen"},
      {"count\u00a0x", "Name(\"count\") Name(\"x\")"},
      {"record\u3000{", "Record LBrace"},
      {"ORDER\u2029By x", "OrderBy Name(\"x\")"},
      {"nulls\u0085LAST", "NullsLast"},
      {"group\u00a0\u00e9", "error: unexpected character: '\u00e9' at position 6"},
      {"[1.5,\u00a0-2e3,7]", "LBracket FloatLit(1.5) Comma Minus FloatLit(2000.0) Comma Number(7) RBracket"},
      {"x\u00e9", "error: unexpected character: '\u00e9' at position 1"},
      {"'a'\u0301", "error: unexpected character: '\u0301' at position 3"},
      {"'\u0301'", "StringLit(\"\\u{301}\")"},
  };
  run_table(cases);
}
