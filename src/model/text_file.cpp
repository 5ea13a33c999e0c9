#include "model/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "rapidjson/error/en.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace torvel::model {

namespace {

bool is_utf8(std::string_view s) { return util::validate_utf8(s).has_value(); }

// Closes the descriptor however the reading ends (running out of memory included).
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::expected<int, util::IoError> open_for_reading(const std::string& path, FileKind kind) {
  const int flags = O_RDONLY | O_CLOEXEC | (kind == FileKind::Regular ? O_NONBLOCK : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(util::IoError::from_errno(errno));
  if (kind == FileKind::Regular) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::IoError::from_errno(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(util::IoError::invalid_data(path + ": not a regular file"));
    }
  }
  return fd;
}

std::expected<std::string, util::IoError> read_text_file(const std::string& path, FileKind kind) {
  auto opened = open_for_reading(path, kind);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  const FdCloser closer{fd};
  std::string data;
  struct stat st{};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // Read straight into the string; go on past the size seen, since the file may have grown.
  std::size_t have = 0;
  int err = 0;
  // Read in pieces, Ctrl-C looked at between them; it cannot unwind from inside the string's
  // fill, so it is noted and raised once the fill is over.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  bool interrupted = false;
  data.resize_and_overwrite(expected, [&](char* buf, std::size_t n) {
    // A large document is read into memory the process has never touched: huge pages make
    // that several times cheaper.
    util::advise_huge_pages(buf, n);
    while (have < n) {
      try {
        util::interrupt_check();
      } catch (const util::Interrupted&) {
        interrupted = true;
        break;
      }
      const ssize_t got = ::read(fd, buf + have, std::min(n - have, kPiece));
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
  if (interrupted) throw util::Interrupted();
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
  if (err != 0) return std::unexpected(util::IoError::from_errno(err));
  if (!is_utf8(data)) {
    return std::unexpected(util::IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return data;
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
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
