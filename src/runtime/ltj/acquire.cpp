#include "runtime/ltj/acquire.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/utf8.h"

namespace torvel::runtime::ltj {

bool trace_open_enabled() {
  const char* v = std::getenv("TORVEL_TRACE_OPEN");
  return v != nullptr && util::validate_utf8(v).has_value();
}

void trace_succ_tables(std::uint64_t nanos) {
  char buf[64];
  const double ms = static_cast<double>(nanos) / 1'000'000.0;
  const auto r = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 0);
  std::string line = "  LTJ succ0 tables: ";
  line.append(buf, r.ptr);
  line += " ms\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace torvel::runtime::ltj
