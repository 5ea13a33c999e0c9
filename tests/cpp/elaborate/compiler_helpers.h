// Helpers for the compiler tests: query texts in, trees and short views of them out.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parser/grammar.h"
#include "parser/grammar_helpers.h"
#include "syntax/builders.h"
#include "syntax/query.h"
#include "syntax/walk.h"

namespace torvel::compiler_testing {

// The parsed query; a parse failure fails the test.
inline syntax::Query parsed(std::string_view text) {
  auto q = parser::parse_query(text);
  if (!q) throw std::runtime_error(std::string(text) + ": " + q.error());
  return std::move(*q);
}

inline syntax::Expr expr(std::string_view text) {
  auto e = parser::testing::parse_expr(text);
  if (!e) throw std::runtime_error(std::string(text) + ": " + e.error());
  return std::move(*e);
}

// The element variables of a pattern, left to right (anonymous elements give "()").
inline void element_vars(const syntax::PathPattern& p, std::vector<std::string>& out) {
  if (p.kind() <= syntax::PatternKind::EdgeAnyDirection) {
    const syntax::Descriptor* d = p.element_descriptor();
    out.push_back(d && d->var ? *d->var : "()");
    return;
  }
  syntax::for_each_subpattern(p, [&](const syntax::PathPattern& c) { element_vars(c, out); });
}

inline std::vector<std::string> element_vars(const syntax::PathPattern& p) {
  std::vector<std::string> out;
  element_vars(p, out);
  return out;
}

// The first descriptor in the pattern that binds `var`; null when none does.
inline const syntax::Descriptor* descriptor_of(const syntax::PathPattern& p,
                                               std::string_view var) {
  if (const syntax::Descriptor* d = p.element_descriptor()) {
    return d->var && *d->var == var ? d : nullptr;
  }
  const syntax::Descriptor* found = nullptr;
  syntax::for_each_subpattern(p, [&](const syntax::PathPattern& c) {
    if (found == nullptr) found = descriptor_of(c, var);
  });
  return found;
}

// The text form of each MATCH statement, "OPTIONAL " in front of optional ones.
inline std::vector<std::string> match_texts(const syntax::Query& q) {
  std::vector<std::string> out;
  for (const auto& m : q.matches) {
    out.push_back((m.is_optional() ? "OPTIONAL " : "") + syntax::to_string(m.pattern));
  }
  return out;
}

}  // namespace torvel::compiler_testing
