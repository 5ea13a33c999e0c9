/*
 * Appends the optional variable prefix and the type text to one caller-owned string, which
 * to_string starts empty.
 */
#include "syntax/descriptor.h"

namespace torvel::syntax {

void append_text(std::string& out, const Descriptor& d) {
  if (d.var) {
    out += *d.var;
    out += ": ";
  }
  typing::append_text(out, d.dtype);
}

std::string to_string(const Descriptor& d) {
  std::string out;
  append_text(out, d);
  return out;
}

}  // namespace torvel::syntax
