// Short builders for syntax trees in tests, and GoogleTest printers by text form.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"

namespace torvel::syntax {

// GoogleTest finds these by argument-dependent lookup, so they must stay in the namespace of Expr
// and PathPattern. Failed comparisons then show the text form.
inline void PrintTo(const Expr& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const PathPattern& p, std::ostream* os) { *os << to_string(p); }

namespace build {

inline Expr v(std::string name) { return Expr::var(std::move(name)); }
inline Expr lit(std::int64_t i) { return Expr::constant(model::Value(i)); }
inline Expr bin(BinOp op, Expr l, Expr r) { return Expr::binop(op, std::move(l), std::move(r)); }
// Fixes the quantifier to All; a DISTINCT sum has to be built by hand.
inline Expr sum(Expr arg) {
  return Expr::agg(Aggregator::general_set(GeneralSetKind::Sum, SetQuantifier::All, std::move(arg)));
}
inline Expr count_star() { return Expr::agg(Aggregator::count_star()); }

// A descriptor with the any-element type, named or anonymous.
inline Descriptor desc(std::optional<std::string> var) {
  return Descriptor{std::move(var), typing::DescriptorType::any(), {}, {}};
}
inline PathPattern node(std::string var) { return PathPattern::node_pattern(desc(std::move(var))); }
// Passes no descriptor at all, which differs from desc(std::nullopt), a descriptor without a name.
inline PathPattern anon_node() { return PathPattern::node_pattern(std::nullopt); }
inline PathPattern right(std::string var) { return PathPattern::edge_right(desc(std::move(var))); }
inline PathPattern anon_right() { return PathPattern::edge_right(std::nullopt); }

// Concatenation of the parts, nested to the left as the grammar builds it.
inline PathPattern chain(std::vector<PathPattern> parts) {
  // Needs at least one part, as front() is taken unconditionally. Parts a, b, c become
  // concat(concat(a, b), c), and a single part is returned without any concat.
  PathPattern out = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out = PathPattern::concat(std::move(out), std::move(parts[i]));
  }
  return out;
}

// Patterns at index optional_from and above become OPTIONAL MATCH. With two patterns, 1 makes only
// the second optional, 0 makes both, and the default makes none.
inline Query query_of(std::vector<PathPattern> patterns, std::size_t optional_from = SIZE_MAX) {
  std::vector<MatchStatement> ms;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    ms.push_back(i >= optional_from ? MatchStatement::optional(std::move(patterns[i]))
                                    : MatchStatement::simple(std::move(patterns[i])));
  }
  return Query::of_matches(std::move(ms));
}

}  // namespace build
}  // namespace torvel::syntax
