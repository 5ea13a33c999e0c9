/*
 * Checks the UTF-8 helpers and the texts of the basic error types. Validation and lossy conversion
 * must agree on how far a broken sequence reaches, since one reports that length and the other
 * replaces the same bytes with a single mark. Trimming and decoding work on whole characters, not
 * bytes. The last tests fix the wording for system errors and for reaching a state that should not
 * occur.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "util/error.h"

namespace torvel::util {
namespace {

// An empty message means valid.
TEST(Utf8Validation, MaximalSubpartMessages) {
  struct Case { std::string bytes; std::string message; };
  // The reported length covers the bytes that could still begin a valid character. E2 82 followed
  // by "a" counts 2, because 82 may follow E2. E0 80 counts 1, because E0 needs a second byte from
  // A0 to BF, so the fault is certain even though the input ends there. A sequence is called
  // incomplete when all its bytes fit and the input simply stops.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {std::string("a\0b", 3), ""},
      {"\xF4\x8F\xBF\xBF", ""},  // U+10FFFF
      {"\xED\x9F\xBF", ""},      // U+D7FF, just below the surrogates
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xBF\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3" "a", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82" "a", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xF0\x9F\x98" "a", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
      // The first fault wins even when the input also ends early.
      {"\x80\xC3", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    const auto r = validate_utf8(c.bytes);
    EXPECT_EQ(r ? std::string() : r.error(), c.message) << c.message;
  }
}

// Each maximal invalid subpart becomes one U+FFFD; valid text is kept as it is.
TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case { std::string bytes; std::string text; };
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82" "a", r + "a"},           // a cut sequence is one subpart
      {"x\xF0\x9F\x98", "x" + r},         // also at the end
      {"\xED\xA0\x80", r + r + r},         // a surrogate: three bytes, three subparts
      {"\xC0\xAF", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Utf8WhiteSpace, Trim) {
  struct Case { std::string text; std::string trimmed; };
  // Several spaces here take two or three bytes, so trimming from the end has to step back over
  // whole characters. White space between other characters stays, as the last row shows.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fx y\t ", "x y"},
      {"\xE3\x80\x80" "abc" "\xE3\x80\x80", "abc"},  // U+3000 ideographic space
      {"\xC2\xA0" "abc" "\xC2\xA0", "abc"},          // U+00A0 no-break space
      {"\xC2\x85" "a\xE2\x80\xA8", "a"},             // U+0085, U+2028
      {"\xE2\x80\x8A" "a" "\xE2\x80\xAF", "a"},      // U+200A, U+202F
      {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},  // a BOM is not white space
      {"abc\xE2\x80\x8B", "abc\xE2\x80\x8B"},        // U+200B zero-width space is not either
      {"\xC3\xA9", "\xC3\xA9"},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  EXPECT_FALSE(is_white_space(0xFEFF));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(is_white_space(0x1680));
  EXPECT_TRUE(is_white_space(0x205F));
}

TEST(Utf8Decoding, RoundTrip) {
  // These values sit on both sides of each change in encoded length: 7F and 80, 7FF and 800, FFFF
  // and 10000, plus the two ends of the Unicode range.
  for (char32_t c : {U'\0', U'a', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    append_utf8(s, c);
    ASSERT_TRUE(validate_utf8(s)) << static_cast<unsigned>(c);
    // decode_utf8 reads at pos and moves it past the character, so for U+0080 it ends at 2. A
    // caller can loop until pos reaches the size.
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(s, pos), c);
    EXPECT_EQ(pos, s.size());
    EXPECT_EQ(utf8_length(s), 1u);
  }
  // The characters take 1, 2, 3 and 4 bytes, so ten bytes count as four.
  EXPECT_EQ(utf8_length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

TEST(IoErrorText, FromErrno) {
  struct Case { int err; IoErrorKind kind; const char* message; };
  // The numbers and wording are those of Linux; the number in brackets is the errno value itself.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EEXIST, IoErrorKind::AlreadyExists, "File exists (os error 17)"},
      {EISDIR, IoErrorKind::IsADirectory, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const IoError e = IoError::from_errno(c.err);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.kind, c.kind) << c.message;
  }
  // A short read sets no errno, so this message has no "(os error N)" part.
  EXPECT_EQ(IoError::unexpected_eof().message, "failed to fill whole buffer");
}

TEST(FatalErrorText, Unreachable) {
  try {
    unreachable("bad state");
    // Runs only if unreachable comes back instead of throwing. Without it, a version that returned
    // would pass the test unnoticed.
    FAIL() << "unreachable returned";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: bad state");
  }
}

}  // namespace
}  // namespace torvel::util
