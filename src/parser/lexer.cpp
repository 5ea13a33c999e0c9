#include "parser/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <system_error>

#include "util/error.h"
#include "util/numtext.h"
#include "util/utf8.h"

namespace torvel::parser {

namespace {

constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Name", "Number", "FloatLit", "StringLit",
    "True", "False", "Null", "Where", "And", "Or", "Not", "As", "In",
    "Int", "Float", "Bool", "Str",
    "Match", "Optional", "Exists", "Return", "Distinct", "All", "Any", "Limit",
    "OrderBy", "Asc", "Desc", "Ascending", "Descending", "NullsFirst", "NullsLast", "Typed",
    "Create", "Use", "Drop", "Graph", "TypeKw", "Default", "Show", "Current", "Types", "Validate",
    "Index", "Indexes", "On", "Using", "Hash", "BTree",
    "Insert", "Set", "Remove", "Delete", "Detach", "NoDetach", "List", "GroupBy",
    "Count", "Sum", "Avg", "Min", "Max", "CollectList", "Coalesce", "Duration", "Floor", "Cast",
    "Record", "Value",
    "LParen", "RParen", "LBracket", "RBracket", "LBrace", "RBrace", "Colon", "DoubleColon",
    "Comma", "Dot", "Star", "Slash", "Plus", "Minus", "Bang", "Eq", "Ne", "Lt", "Gt", "Le", "Ge",
    "Tilde", "Question", "Pipe", "Amp", "Semicolon",
    "RightArrow", "LeftArrow", "DashLB", "RBDashGt", "RBDash", "LtDashLB", "TildeLB", "RBTilde",
    "Eof",
};
static_assert(kTokenKindCount == 104);
static_assert(kKindNames.back() == "Eof");

// What a keyword form needs beyond the word itself.
enum class Condition : std::uint8_t {
  None,
  NextParen,  // the next character that is not white space is "("
  NextBrace,  // ... is "{"
  ByWord,     // followed by the word "by" in any letter case (ORDER BY, GROUP BY)
  NullsWord,  // followed by "first" or "last" in any letter case
};

struct Keyword {
  std::string_view form;
  TokenKind kind;
  Condition cond;
};

using K = TokenKind;
using C = Condition;

// Every accepted written form, exactly: there is no case folding, so a form missing here
// ("Match", "TRUE", "any", "create") is a name.
constexpr Keyword kKeywords[] = {
    {"true", K::True, C::None}, {"false", K::False, C::None},
    {"null", K::Null, C::None}, {"NULL", K::Null, C::None},
    {"where", K::Where, C::None}, {"WHERE", K::Where, C::None},
    {"and", K::And, C::None}, {"AND", K::And, C::None},
    {"or", K::Or, C::None}, {"OR", K::Or, C::None},
    {"not", K::Not, C::None}, {"NOT", K::Not, C::None},
    {"as", K::As, C::None}, {"AS", K::As, C::None},
    {"in", K::In, C::None}, {"IN", K::In, C::None},
    {"int", K::Int, C::None}, {"INT", K::Int, C::None}, {"INTEGER", K::Int, C::None},
    {"float", K::Float, C::None}, {"FLOAT", K::Float, C::None},
    {"bool", K::Bool, C::None}, {"BOOL", K::Bool, C::None}, {"BOOLEAN", K::Bool, C::None},
    {"str", K::Str, C::None}, {"STRING", K::Str, C::None},
    {"match", K::Match, C::None}, {"MATCH", K::Match, C::None},
    {"optional", K::Optional, C::None}, {"OPTIONAL", K::Optional, C::None},
    {"exists", K::Exists, C::None}, {"EXISTS", K::Exists, C::None},
    {"return", K::Return, C::None}, {"RETURN", K::Return, C::None},
    {"distinct", K::Distinct, C::None}, {"DISTINCT", K::Distinct, C::None},
    {"all", K::All, C::None}, {"ALL", K::All, C::None},
    {"ANY", K::Any, C::None},
    {"limit", K::Limit, C::None}, {"LIMIT", K::Limit, C::None},
    {"order", K::OrderBy, C::ByWord}, {"ORDER", K::OrderBy, C::ByWord},
    {"asc", K::Asc, C::None}, {"ASC", K::Asc, C::None},
    {"desc", K::Desc, C::None}, {"DESC", K::Desc, C::None},
    {"ascending", K::Ascending, C::None}, {"ASCENDING", K::Ascending, C::None},
    {"descending", K::Descending, C::None}, {"DESCENDING", K::Descending, C::None},
    {"nulls", K::NullsFirst, C::NullsWord}, {"NULLS", K::NullsFirst, C::NullsWord},
    {"is", K::Typed, C::None}, {"IS", K::Typed, C::None},
    {"typed", K::Typed, C::None}, {"TYPED", K::Typed, C::None},
    {"CREATE", K::Create, C::None}, {"USE", K::Use, C::None}, {"DROP", K::Drop, C::None},
    {"GRAPH", K::Graph, C::None}, {"TYPE", K::TypeKw, C::None},
    {"DEFAULT", K::Default, C::None}, {"SHOW", K::Show, C::None},
    {"CURRENT", K::Current, C::None}, {"TYPES", K::Types, C::None},
    {"VALIDATE", K::Validate, C::None}, {"INDEX", K::Index, C::None},
    {"INDEXES", K::Indexes, C::None}, {"ON", K::On, C::None}, {"USING", K::Using, C::None},
    {"HASH", K::Hash, C::None}, {"BTREE", K::BTree, C::None},
    {"INSERT", K::Insert, C::None}, {"SET", K::Set, C::None}, {"REMOVE", K::Remove, C::None},
    {"DELETE", K::Delete, C::None}, {"DETACH", K::Detach, C::None},
    {"NODETACH", K::NoDetach, C::None}, {"LIST", K::List, C::None},
    {"group", K::GroupBy, C::ByWord}, {"GROUP", K::GroupBy, C::ByWord},
    {"count", K::Count, C::NextParen}, {"COUNT", K::Count, C::NextParen},
    {"sum", K::Sum, C::NextParen}, {"SUM", K::Sum, C::NextParen},
    {"avg", K::Avg, C::NextParen}, {"AVG", K::Avg, C::NextParen},
    {"min", K::Min, C::NextParen}, {"MIN", K::Min, C::NextParen},
    {"max", K::Max, C::NextParen}, {"MAX", K::Max, C::NextParen},
    {"collect", K::CollectList, C::NextParen}, {"COLLECT", K::CollectList, C::NextParen},
    {"collect_list", K::CollectList, C::NextParen},
    {"COLLECT_LIST", K::CollectList, C::NextParen},
    {"array_agg", K::CollectList, C::NextParen}, {"ARRAY_AGG", K::CollectList, C::NextParen},
    {"coalesce", K::Coalesce, C::NextParen}, {"COALESCE", K::Coalesce, C::NextParen},
    {"duration", K::Duration, C::NextParen}, {"DURATION", K::Duration, C::NextParen},
    {"floor", K::Floor, C::NextParen}, {"FLOOR", K::Floor, C::NextParen},
    {"cast", K::Cast, C::NextParen}, {"CAST", K::Cast, C::NextParen},
    {"record", K::Record, C::NextBrace}, {"RECORD", K::Record, C::NextBrace},
    {"value", K::Value, C::NextBrace}, {"VALUE", K::Value, C::NextBrace},
};

constexpr std::size_t kKeywordCount = std::size(kKeywords);
constexpr std::size_t kMaxFormLength = 12;

// The forms grouped by length, so that a word is compared only with forms as long as itself.
constexpr auto kByLength = [] {
  std::array<Keyword, kKeywordCount> a{};
  std::copy(std::begin(kKeywords), std::end(kKeywords), a.begin());
  // Insertion sort: stable and usable at compile time.
  for (std::size_t i = 1; i < a.size(); ++i) {
    for (std::size_t j = i; j > 0 && a[j - 1].form.size() > a[j].form.size(); --j) {
      std::swap(a[j - 1], a[j]);
    }
  }
  return a;
}();

// kLengthStart[n] .. kLengthStart[n + 1]: the forms of length n in kByLength.
constexpr auto kLengthStart = [] {
  std::array<std::size_t, kMaxFormLength + 2> start{};
  std::size_t i = 0;
  for (std::size_t n = 0; n <= kMaxFormLength + 1; ++n) {
    while (i < kKeywordCount && kByLength[i].form.size() < n) ++i;
    start[n] = i;
  }
  return start;
}();

static_assert(kByLength.front().form.size() == 2 && kByLength.back().form.size() == kMaxFormLength);

const Keyword* find_keyword(std::string_view word) {
  if (word.size() < 2 || word.size() > kMaxFormLength) return nullptr;
  for (std::size_t i = kLengthStart[word.size()]; i < kLengthStart[word.size() + 1]; ++i) {
    if (kByLength[i].form == word) return &kByLength[i];
  }
  return nullptr;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_'; }

}  // namespace

std::string_view kind_name(TokenKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  if (i >= kKindNames.size()) util::unreachable("token kind out of range");
  return kKindNames[i];
}

bool Token::operator==(const Token& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case TokenKind::Name:
    case TokenKind::StringLit:
      return text_ == o.text_;
    case TokenKind::Number:
      return num_.i == o.num_.i;
    case TokenKind::FloatLit:
      return num_.f == o.num_.f;
    default:
      return true;
  }
}

std::string Token::debug_text() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case TokenKind::Name:
    case TokenKind::StringLit:
      out.push_back('(');
      append_quoted_debug(out, text_);
      out.push_back(')');
      break;
    case TokenKind::Number:
      out += '(' + std::to_string(num_.i) + ')';
      break;
    case TokenKind::FloatLit:
      out += '(' + util::format_float_debug(num_.f) + ')';
      break;
    default:
      break;
  }
  return out;
}

namespace {

// The statement decoded into scalar values, one unit each.
class ScalarText {
 public:
  explicit ScalarText(std::string_view text) {
    units_.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        units_.push_back(b);
        ++i;
      } else {
        units_.push_back(util::decode_utf8(text, i));
      }
    }
  }
  std::size_t size() const { return units_.size(); }
  char32_t unit(std::size_t i) const { return units_[i]; }
  // REQUIRES: i < size(). The units of the white space character at i, or 0.
  std::size_t space_at(std::size_t i) const { return util::is_white_space(units_[i]) ? 1 : 0; }
  char32_t scalar_at(std::size_t i) const { return units_[i]; }
  std::size_t position(std::size_t i) const { return i; }
  std::string utf8(std::size_t begin, std::size_t end) const {
    std::string s;
    s.reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) util::append_utf8(s, units_[k]);
    return s;
  }
  // REQUIRES: the units are ASCII. Narrowed into `scratch`.
  std::string_view ascii(std::size_t begin, std::size_t end, std::string& scratch) const {
    scratch.clear();
    for (std::size_t k = begin; k < end; ++k) scratch.push_back(static_cast<char>(units_[k]));
    return scratch;
  }

 private:
  std::u32string units_;
};

// The statement as its UTF-8 bytes, one unit each. Every character the grammar of tokens
// names is ASCII, and no byte of a longer sequence is below 0x80, so comparing bytes with
// ASCII characters reads as comparing scalar values; only white space beyond ASCII, a
// character refused, and positions in messages need decoding.
class ByteText {
 public:
  explicit ByteText(std::string_view text) : bytes_(text) {}
  std::size_t size() const { return bytes_.size(); }
  char32_t unit(std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }
  std::size_t space_at(std::size_t i) const {
    const auto b = static_cast<unsigned char>(bytes_[i]);
    if (b < 0x80) return util::is_white_space(b) ? 1 : 0;
    std::size_t next = i;
    return util::is_white_space(util::decode_utf8(bytes_, next)) ? next - i : 0;
  }
  char32_t scalar_at(std::size_t i) const {
    std::size_t next = i;
    return util::decode_utf8(bytes_, next);
  }
  std::size_t position(std::size_t i) const { return util::utf8_length(bytes_.substr(0, i)); }
  std::string utf8(std::size_t begin, std::size_t end) const {
    return std::string(bytes_.substr(begin, end - begin));
  }
  std::string_view ascii(std::size_t begin, std::size_t end, std::string&) const {
    return bytes_.substr(begin, end - begin);
  }

 private:
  std::string_view bytes_;
};

// The lexer proper over either text. Holds the tokens so far and the index of the current
// unit for the length of one tokenize call.
template <class Text>
class TokenReader {
 public:
  explicit TokenReader(const Text& text) : text_(text) {
    // Roughly one token per five characters of typical query text.
    tokens_.reserve(text_.size() / 5 + 1);
  }

  std::expected<std::vector<Token>, std::string> tokens() && {
    if (auto ok = run(); !ok) return std::unexpected(std::move(ok.error()));
    tokens_.emplace_back(TokenKind::Eof);
    return std::move(tokens_);
  }

 private:
  struct NextWord {
    std::string lower;  // the word, ASCII letters lower-cased
    std::size_t end;    // index just past it
  };

  // Appends tokens until the text is used up; nothing or the error text.
  std::expected<void, std::string> run();
  // From the current index, skips white space (not comments) and takes the longest run of
  // ASCII letters, digits and "_". Nothing at the end of the text or when the run is empty.
  std::optional<NextWord> peek_next_word() const;
  // From the current index, skips white space (not comments); the first other unit.
  std::optional<char32_t> peek_non_space() const;
  // Skips white space and comments; an error for an unclosed block comment.
  std::expected<void, std::string> skip_trivia();
  void lex_symbol();
  std::expected<void, std::string> lex_string();
  std::expected<void, std::string> lex_number();
  void lex_word();

  std::size_t skip_space(std::size_t i) const {
    while (has(i)) {
      const std::size_t w = text_.space_at(i);
      if (w == 0) break;
      i += w;
    }
    return i;
  }
  char32_t at(std::size_t i) const { return i < text_.size() ? text_.unit(i) : U'\0'; }
  bool has(std::size_t i) const { return i < text_.size(); }
  std::string at_position(std::size_t i) const { return " at position " + std::to_string(text_.position(i)); }

  const Text& text_;
  std::vector<Token> tokens_;  // produced so far
  std::string scratch_;        // the ASCII run being read, where the text cannot lend it
  std::size_t pos_ = 0;        // current index into text_
};

template <class Text>
std::expected<void, std::string> TokenReader<Text>::run() {
  while (true) {
    if (auto ok = skip_trivia(); !ok) return ok;
    if (!has(pos_)) return {};
    const char32_t c = text_.unit(pos_);
    switch (c) {
      case U'(': case U')': case U'[': case U'{': case U'}': case U',': case U'.':
      case U'*': case U'/': case U'+': case U'=': case U'?': case U'|': case U'&': case U';':
      case U'!': case U'-': case U'<': case U'>': case U':': case U']': case U'~':
        lex_symbol();
        continue;
      case U'\'':
        if (auto ok = lex_string(); !ok) return ok;
        continue;
      default:
        break;
    }
    if (is_ascii_digit(c)) {
      if (auto ok = lex_number(); !ok) return ok;
      continue;
    }
    if (is_ascii_letter(c) || c == U'_') {
      lex_word();
      continue;
    }
    std::string ch;
    util::append_utf8(ch, text_.scalar_at(pos_));
    return std::unexpected("unexpected character: '" + ch + "'" + at_position(pos_));
  }
}

template <class Text>
std::expected<void, std::string> TokenReader<Text>::skip_trivia() {
  while (has(pos_)) {
    const char32_t c = text_.unit(pos_);
    if (const std::size_t w = text_.space_at(pos_); w != 0) {
      pos_ += w;
    } else if (c == U'-' && at(pos_ + 1) == U'-' && at(pos_ + 2) != U'>') {
      // "-->" is an arrow; any other "--" (including "---") starts a line comment.
      pos_ += 2;
      while (has(pos_) && text_.unit(pos_) != U'\n') ++pos_;
      if (has(pos_)) ++pos_;
    } else if (c == U'/' && at(pos_ + 1) == U'*') {
      const std::size_t start = pos_;
      // The closing "*/" must start after the opening one, so "/*/" does not close itself.
      std::size_t i = pos_ + 2;
      while (i + 1 < text_.size() && !(text_.unit(i) == U'*' && text_.unit(i + 1) == U'/')) ++i;
      if (i + 1 >= text_.size()) return std::unexpected("unterminated comment" + at_position(start));
      pos_ = i + 2;
    } else {
      break;
    }
  }
  return {};
}

template <class Text>
void TokenReader<Text>::lex_symbol() {
  const char32_t c = text_.unit(pos_);
  const char32_t n1 = at(pos_ + 1), n2 = at(pos_ + 2);
  const bool h1 = has(pos_ + 1), h2 = has(pos_ + 2);
  TokenKind kind;
  std::size_t len = 1;
  switch (c) {
    case U'(': kind = K::LParen; break;
    case U')': kind = K::RParen; break;
    case U'[': kind = K::LBracket; break;
    case U'{': kind = K::LBrace; break;
    case U'}': kind = K::RBrace; break;
    case U',': kind = K::Comma; break;
    case U'.': kind = K::Dot; break;
    case U'*': kind = K::Star; break;
    case U'/': kind = K::Slash; break;
    case U'+': kind = K::Plus; break;
    case U'=': kind = K::Eq; break;
    case U'?': kind = K::Question; break;
    case U'|': kind = K::Pipe; break;
    case U'&': kind = K::Amp; break;
    case U';': kind = K::Semicolon; break;
    case U'!':
      if (h1 && n1 == U'=') kind = K::Ne, len = 2;
      else kind = K::Bang;
      break;
    case U'-':
      if (h1 && n1 == U'>') kind = K::RightArrow, len = 2;
      else if (h2 && n1 == U'-' && n2 == U'>') kind = K::RightArrow, len = 3;
      else if (h1 && n1 == U'[') kind = K::DashLB, len = 2;
      else kind = K::Minus;
      break;
    case U'<':
      if (h1 && n1 == U'=') kind = K::Le, len = 2;
      else if (h1 && n1 == U'>') kind = K::Ne, len = 2;
      else if (h2 && n1 == U'-' && n2 == U'[') kind = K::LtDashLB, len = 3;
      else if (h2 && n1 == U'-' && n2 == U'-') kind = K::LeftArrow, len = 3;
      else if (h1 && n1 == U'-') kind = K::LeftArrow, len = 2;
      else kind = K::Lt;
      break;
    case U'>':
      if (h1 && n1 == U'=') kind = K::Ge, len = 2;
      else kind = K::Gt;
      break;
    case U':':
      if (h1 && n1 == U':') kind = K::DoubleColon, len = 2;
      else kind = K::Colon;
      break;
    case U']':
      if (h2 && n1 == U'-' && n2 == U'>') kind = K::RBDashGt, len = 3;
      else if (h1 && n1 == U'-') kind = K::RBDash, len = 2;
      else if (h1 && n1 == U'~') kind = K::RBTilde, len = 2;
      else kind = K::RBracket;
      break;
    case U'~':
      if (h1 && n1 == U'[') kind = K::TildeLB, len = 2;
      else kind = K::Tilde;
      break;
    default:
      util::unreachable("lex_symbol called on a non-symbol character");
  }
  tokens_.emplace_back(kind);
  pos_ += len;
}

template <class Text>
std::expected<void, std::string> TokenReader<Text>::lex_string() {
  const std::size_t start = pos_;
  std::size_t end = start + 1;
  while (has(end) && text_.unit(end) != U'\'') ++end;
  // An unclosed quote would otherwise swallow the rest of the statement as literal text.
  if (!has(end)) return std::unexpected("unterminated string literal" + at_position(start));
  tokens_.push_back(Token::string_lit(text_.utf8(start + 1, end)));
  pos_ = end + 1;
  return {};
}

template <class Text>
std::expected<void, std::string> TokenReader<Text>::lex_number() {
  const std::size_t start = pos_;
  std::size_t i = pos_;
  while (is_ascii_digit(at(i)) && has(i)) ++i;
  bool is_float = false;
  if (at(i) == U'.' && is_ascii_digit(at(i + 1)) && has(i + 1)) {
    is_float = true;
    i += 1;
    while (is_ascii_digit(at(i)) && has(i)) ++i;
  }
  // An exponent marker counts only with a digit after it (and an optional sign between);
  // otherwise it is left for the next token, like a "." without a digit: 1ELSE is 1, ELSE.
  if (at(i) == U'e' || at(i) == U'E') {
    std::size_t j = i + 1;
    if (at(j) == U'+' || at(j) == U'-') ++j;
    if (has(j) && is_ascii_digit(at(j))) {
      is_float = true;
      i = j;
      while (is_ascii_digit(at(i)) && has(i)) ++i;
    }
  }
  // A vector literal is thousands of digits: the run is read where it lies, or narrowed into
  // one reused buffer, building no text per number.
  const std::string_view text = text_.ascii(start, i, scratch_);
  if (is_float) {
    // The shape is known to be digits, an optional fraction and an optional exponent, which
    // the reader takes whole; only a value out of range needs the general reading's care.
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      const auto v = util::parse_f64(text);
      if (!v) util::unreachable("float literal of a shape the reader refuses");
      d = *v;
    }
    tokens_.push_back(Token::float_lit(d));
  } else {
    const auto v = util::parse_i64(text);
    if (!v) {
      return std::unexpected("integer literal out of range: " + std::string(text) + at_position(start));
    }
    tokens_.push_back(Token::number(*v));
  }
  pos_ = i;
  return {};
}

template <class Text>
std::optional<typename TokenReader<Text>::NextWord> TokenReader<Text>::peek_next_word() const {
  std::size_t i = skip_space(pos_);
  const std::size_t start = i;
  while (has(i) && is_word_char(text_.unit(i))) ++i;
  if (i == start) return std::nullopt;
  NextWord w{std::string(), i};
  w.lower.reserve(i - start);
  for (std::size_t k = start; k < i; ++k) {
    char32_t c = text_.unit(k);
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    w.lower.push_back(static_cast<char>(c));
  }
  return w;
}

template <class Text>
std::optional<char32_t> TokenReader<Text>::peek_non_space() const {
  const std::size_t i = skip_space(pos_);
  if (!has(i)) return std::nullopt;
  return text_.unit(i);
}

template <class Text>
void TokenReader<Text>::lex_word() {
  const std::size_t start = pos_;
  while (has(pos_) && is_word_char(text_.unit(pos_))) ++pos_;
  const std::string_view word = text_.ascii(start, pos_, scratch_);
  const Keyword* kw = find_keyword(word);
  if (kw == nullptr) {
    tokens_.push_back(Token::name(std::string(word)));
    return;
  }
  switch (kw->cond) {
    case Condition::None:
      tokens_.emplace_back(kw->kind);
      return;
    case Condition::NextParen:
    case Condition::NextBrace: {
      const char32_t want = kw->cond == Condition::NextParen ? U'(' : U'{';
      if (peek_non_space() == want) {
        tokens_.emplace_back(kw->kind);
      } else {
        tokens_.push_back(Token::name(std::string(word)));
      }
      return;
    }
    case Condition::ByWord:
    case Condition::NullsWord: {
      std::string written(word);
      const auto next = peek_next_word();
      TokenKind kind = K::Eof;
      if (next && kw->cond == Condition::ByWord && next->lower == "by") kind = kw->kind;
      if (next && kw->cond == Condition::NullsWord) {
        if (next->lower == "first") kind = K::NullsFirst;
        if (next->lower == "last") kind = K::NullsLast;
      }
      if (kind == K::Eof) {
        tokens_.push_back(Token::name(std::move(written)));
      } else {
        tokens_.emplace_back(kind);
        pos_ = next->end;
      }
      return;
    }
  }
}

}  // namespace

std::expected<std::vector<Token>, std::string> Lexer::tokenize(std::string_view text) {
  return tokenize(text, Reading::Bytes);
}

std::expected<std::vector<Token>, std::string> Lexer::tokenize(std::string_view text, Reading reading) {
  if (auto ok = util::validate_utf8(text); !ok) return std::unexpected(std::move(ok.error()));
  if (reading == Reading::Scalars) {
    const ScalarText scalars(text);
    return TokenReader<ScalarText>(scalars).tokens();
  }
  const ByteText bytes(text);
  return TokenReader<ByteText>(bytes).tokens();
}

}  // namespace torvel::parser
