#include "model/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "rapidjson/error/en.h"
#include "util/huge_pages.h"

namespace torvel::model {

namespace {

// UTF-8 check with an ASCII fast path: eight bytes at a time until a byte with the high bit set,
// then one sequence by the same rules as util::validate_utf8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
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
      return false;
    }
    if (static_cast<std::size_t>(end - p) < need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < need; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += need;
  }
  return true;
}

}  // namespace

std::expected<std::string, util::IoError> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::IoError::from_errno(errno));
  std::string data;
  struct stat st{};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // Read straight into the string; go on past the size seen, since the file may have grown.
  std::size_t have = 0;
  int err = 0;
  data.resize_and_overwrite(expected, [&](char* buf, std::size_t n) {
    // A large document is read into memory the process has never touched: huge pages make
    // that several times cheaper.
    util::advise_huge_pages(buf, n);
    while (have < n) {
      const ssize_t got = ::read(fd, buf + have, n - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = errno;
        break;
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    return have;
  });
  if (err == 0 && have == expected) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = errno;
        break;
      }
      if (got == 0) break;
      data.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected(util::IoError::from_errno(err));
  if (!is_utf8(data)) {
    return std::unexpected(util::IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return data;
}

std::string with_position(std::string message, std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;  // a continuation byte belongs to the character already counted
    }
  }
  if (!message.empty() && message.back() == '.') message.pop_back();
  message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return message;
}

std::string json_reader_message(int code) {
  return rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code));
}

}  // namespace torvel::model
