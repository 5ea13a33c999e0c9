// UTF-8 validation and decoding, and the Unicode White_Space test.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace torvel::util {

// Checks that `bytes` is valid UTF-8. The error text follows the maximal-subpart rule:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::expected<void, std::string> validate_utf8(std::string_view bytes);

// Appends `text` in double quotes with debug escaping: `"` `\` tab CR LF NUL as \" \\ \t \r \n
// \0; any non-printable (general category C* or Z* other than U+0020) or grapheme-extending
// character as \u{hex} in lower case without padding. A single quote stays as it is.
// REQUIRES: text is valid UTF-8.
void append_quoted_debug(std::string& out, std::string_view text);

// `bytes` as UTF-8 text, each maximal invalid subpart replaced by U+FFFD (file names that
// must be shown or compared as text).
std::string to_utf8_lossy(std::string_view bytes);

// Decodes one scalar value starting at bytes[pos] and advances pos past it.
// REQUIRES: bytes is valid UTF-8 and pos < bytes.size().
char32_t decode_utf8(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 encoding of scalar value c.
void append_utf8(std::string& out, char32_t c);

// Number of scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view bytes);

// The Unicode White_Space property (a BOM is not white space).
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes leading and trailing White_Space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace torvel::util
