// Error types shared by every component.
//
// IoError is the one error of the storage layer and the file readers: a kind and a message.
// FatalError is thrown, never returned: it marks a broken internal invariant, and the Python
// module turns it into its own BaseException subclass.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvel::util {

enum class IoErrorKind {
  // Set by the engine itself.
  InvalidInput,
  InvalidData,
  Other,
  // Carried over from the operating system.
  NotFound,
  AlreadyExists,
  PermissionDenied,
  UnexpectedEof,
  IsADirectory,
  NotADirectory,
  System,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError invalid_data(std::string msg) { return {IoErrorKind::InvalidData, std::move(msg)}; }
  static IoError invalid_input(std::string msg) { return {IoErrorKind::InvalidInput, std::move(msg)}; }
  static IoError other(std::string msg) { return {IoErrorKind::Other, std::move(msg)}; }
  // "failed to fill whole buffer": a fixed-size block ended early.
  static IoError unexpected_eof();
  // "{strerror(errno)} (os error {errno})" with the kind the errno maps to.
  static IoError from_errno(int err);

  const std::string& text() const { return message; }
  bool operator==(const IoError&) const = default;
};

// The text of a system error: "No such file or directory (os error 2)".
std::string os_error_text(int err);

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& msg) : std::runtime_error(msg) {}
};

// Throws FatalError("internal error: entered unreachable code: {what}").
[[noreturn]] void unreachable(std::string_view what);

}  // namespace torvel::util
