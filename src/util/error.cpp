/*
 * Turns errno values into a kind plus a text that keeps the number, and throws when an invariant
 * is broken.
 */
#include "util/error.h"

#include <cstring>

namespace torvel::util {

std::string os_error_text(int err) {
  // strerror_r's GNU form returns the text; the buffer is used only for unknown codes.
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  // The text is copied into a string here because s may point into buf, which ends with this call.
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

IoError IoError::unexpected_eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::System;
  switch (err) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EISDIR: kind = IoErrorKind::IsADirectory; break;
    case ENOTDIR: kind = IoErrorKind::NotADirectory; break;
    // Codes without a case, such as ENOSPC, stay System, so only the message tells them apart.
    default: break;
  }
  return {kind, os_error_text(err)};
}

void unreachable(std::string_view what) {
  throw FatalError("internal error: entered unreachable code: " + std::string(what));
}

}  // namespace torvel::util
