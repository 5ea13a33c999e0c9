#include "runtime/ltj/acquire.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "util/env.h"

namespace torvel::runtime::ltj {

bool trace_open_enabled() { return util::env_present("TORVEL_TRACE_OPEN"); }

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
