#include "util/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace torvel::util {

namespace {

// Length of the valid prefix of the sequence at s[i] (0 when the lead byte is invalid), and
// whether the sequence is complete.
struct SeqCheck {
  std::size_t valid;  // bytes of a valid prefix, counting the lead byte when it can start one
  std::size_t need;   // full length the lead byte announces (0: invalid lead)
};

SeqCheck check_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0x80) return {1, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  std::size_t valid = 1;
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {valid, need};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {valid, need};
    ++valid;
  }
  return {valid, need};
}

// Escaped in debug texts: controls, format characters, private use, unassigned, and every
// separator but the plain blank. (ICU's u_isprint counts space separators such as U+00A0 as
// printable, which would make them invisible inside a message.)
bool is_debug_printable(char32_t c) {
  if (c == U' ') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_C_MASK | U_GC_Z_MASK)) == 0;
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  out.push_back('}');
}

}  // namespace

std::expected<void, std::string> validate_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Whole files pass through here: skip plain ASCII eight bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const SeqCheck c = check_sequence(s, i);
    if (c.need != 0 && c.valid == c.need) {
      i += c.need;
      continue;
    }
    // A valid prefix that runs into the end of the input is incomplete; anything else is invalid.
    if (c.need != 0 && i + c.valid == s.size()) {
      return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
    }
    const std::size_t n = c.valid == 0 ? 1 : c.valid;
    // Appended piece by piece: g++ 12 sees a false out-of-bounds copy in a chain of operator+
    // over temporaries, depending on what else shares the compiled unit.
    std::string message = "invalid utf-8 sequence of ";
    message += std::to_string(n);
    message += " bytes from index ";
    message += std::to_string(i);
    return std::unexpected(std::move(message));
  }
  return {};
}

void append_quoted_debug(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = decode_utf8(text, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) ||
            !is_debug_printable(c)) {
          append_hex_escape(out, c);
        } else {
          out.append(text.substr(start, std::min(i, text.size()) - start));
        }
    }
  }
  out.push_back('"');
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const SeqCheck c = check_sequence(s, i);
    if (c.need != 0 && c.valid == c.need) {
      out.append(s.substr(i, c.need));
      i += c.need;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    i += c.valid == 0 ? 1 : c.valid;
  }
  return out;
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n && pos + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  }
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    if (!is_white_space(decode_utf8(text, p))) break;
    begin = p;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_white_space(decode_utf8(text, p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace torvel::util
