/*
 * Builds a query from MATCH statements, answers questions that span all of them, and writes sort
 * keys and subquery patterns as text. Questions about a single pattern are passed on to
 * PathPattern.
 */
#include "syntax/query.h"

#include "util/error.h"

namespace torvel::syntax {

// The list is not checked here; an empty one makes collapsed_pattern throw later.
Query Query::of_matches(std::vector<MatchStatement> matches) {
  Query q;
  q.matches = std::move(matches);
  return q;
}

PathPattern Query::collapsed_pattern() const {
  if (matches.empty()) {
    throw util::FatalError("Query::matches must contain at least one match statement");
  }
  PathPattern out = matches.front().pattern;
  for (std::size_t i = 1; i < matches.size(); ++i) {
    // Moving the accumulated tree into the new Join avoids a deep copy of it on every round. Only
    // the next statement's pattern is copied, as the query is const and keeps its own.
    out = PathPattern::join(std::move(out), matches[i].pattern);
  }
  return out;
}

bool Query::has_any_optional() const {
  for (const auto& m : matches) {
    if (m.is_optional()) return true;
  }
  return false;
}

bool Query::has_any_selected() const {
  for (const auto& m : matches) {
    if (m.pattern.has_selected()) return true;
  }
  return false;
}

// Column numbers are written as stored, counting from 0. A field path adds one dot before each
// name, so an empty path prints just the column.
void append_text(std::string& out, const SortKey& k) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr>) {
          append_text(out, n);
        } else if constexpr (std::is_same_v<N, SortKey::Column>) {
          out += '#';
          out += std::to_string(n.col);
        } else if constexpr (std::is_same_v<N, SortKey::ColumnCast>) {
          out += "CAST(#";
          out += std::to_string(n.col);
          out += " AS ";
          typing::append_text(out, n.ty);
          out += ')';
        } else if constexpr (std::is_same_v<N, SortKey::ColumnField>) {
          out += '#';
          out += std::to_string(n.col);
          for (const auto& f : n.path) {
            out += '.';
            out += f;
          }
        }
      },
      k.node);
}

std::string to_string(const SortKey& k) {
  std::string out;
  append_text(out, k);
  return out;
}

void append_display_subquery(std::string& out, std::span<const MatchStatement> matches) {
  bool first = true;
  for (const auto& m : matches) {
    if (!first) out += ' ';
    if (m.is_optional()) {
      // The keyword is written even for the first statement, as dropping it would make the pattern
      // read as a plain match. Simple p, simple q and optional r give p MATCH q OPTIONAL MATCH r.
      out += "OPTIONAL MATCH ";
    } else if (!first) {
      out += "MATCH ";
    }
    first = false;
    append_text(out, m.pattern);
  }
}

std::string display_subquery(std::span<const MatchStatement> matches) {
  std::string out;
  append_display_subquery(out, matches);
  return out;
}

}  // namespace torvel::syntax
