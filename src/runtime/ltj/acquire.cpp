/*
 * Reads the two sidecar switches by exact text comparison, an unset one counting as false, and
 * formats the trace lines sent to standard error.
 */
#include "runtime/ltj/acquire.h"

#include <charconv>
#include <cstdio>
#include <string>

namespace torvel::runtime::ltj {

bool forced_build(const util::Switches& switches) {
  const std::optional<std::string_view> v = switches.text(util::Switch::LtjSource);
  return v && *v == "build";
}

bool persist_disabled(const util::Switches& switches) {
  const std::optional<std::string_view> v = switches.text(util::Switch::LtjPersist);
  return v && *v == "0";
}

void trace_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string whole_ms(std::uint64_t nanos) {
  char buf[64];
  const double ms = static_cast<double>(nanos) / 1'000'000.0;
  // Precision 0 rounds to the nearest integer, so 1,700,000 ns gives "2" and 400,000 ns gives "0".
  const auto r = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 0);
  // to_chars writes no terminator, so the end comes from r.ptr.
  return std::string(buf, r.ptr);
}

void trace_succ_tables(std::uint64_t nanos) {
  std::string line = "  LTJ succ0 tables: " + whole_ms(nanos) + " ms\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace torvel::runtime::ltj
