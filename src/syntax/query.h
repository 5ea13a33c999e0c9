// One query (MATCH ... RETURN ...) and its parts: MATCH statements, RETURN items, ORDER BY
// specifications and the NEAREST clause; with the structural questions later stages ask of it.
//
// Every type owns what it holds: copying copies deeply, == compares field by field.
// Invariant kept by the grammar and required of every stage that builds a Query itself:
// `matches` is never empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "typing/simple_type.h"

namespace torvel::syntax {

struct MatchStatement {
  enum class Kind : std::uint8_t { Simple, Optional };
  Kind kind = Kind::Simple;
  PathPattern pattern;

  static MatchStatement simple(PathPattern p) { return {Kind::Simple, std::move(p)}; }
  static MatchStatement optional(PathPattern p) { return {Kind::Optional, std::move(p)}; }
  bool is_optional() const { return kind == Kind::Optional; }
  bool operator==(const MatchStatement&) const = default;
};

struct ReturnItem {
  Expr expr;
  std::optional<std::string> alias;  // the name after AS

  // Whether the expression holds an aggregate (outside subqueries).
  bool is_aggregate() const { return expr.contains_agg(); }
  bool operator==(const ReturnItem&) const = default;
};

enum class SortKeyKind : std::uint8_t { Expr, Column, ColumnCast, ColumnField };

// What an ORDER BY item sorts on: a free expression, or RETURN item number `col` (0-based),
// cast to a type, or followed into a record by a field path.
struct SortKey {
  struct Column {
    std::uint64_t col;
    bool operator==(const Column&) const = default;
  };
  // CAST(alias AS type)
  struct ColumnCast {
    std::uint64_t col;
    typing::SimpleType ty;
    bool operator==(const ColumnCast&) const = default;
  };
  // alias.f1.f2
  struct ColumnField {
    std::uint64_t col;
    std::vector<std::string> path;
    bool operator==(const ColumnField&) const = default;
  };
  std::variant<syntax::Expr, Column, ColumnCast, ColumnField> node;

  static SortKey expr(syntax::Expr e) { return {std::move(e)}; }
  static SortKey column(std::uint64_t col) { return {Column{col}}; }
  static SortKey column_cast(std::uint64_t col, typing::SimpleType ty) {
    return {ColumnCast{col, std::move(ty)}};
  }
  static SortKey column_field(std::uint64_t col, std::vector<std::string> path) {
    return {ColumnField{col, std::move(path)}};
  }
  SortKeyKind kind() const { return static_cast<SortKeyKind>(node.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  bool operator==(const SortKey&) const = default;
};

enum class SortDir : std::uint8_t { Asc, Desc };
enum class NullsOrder : std::uint8_t { First, Last };

struct SortSpec {
  SortKey key;
  SortDir dir = SortDir::Asc;
  std::optional<NullsOrder> nulls;  // absent unless NULLS FIRST / NULLS LAST was written
  bool operator==(const SortSpec&) const = default;
};

// What the k of NEAREST counts: distinct nodes of the variable (no ROWS), or result rows.
enum class KMode : std::uint8_t { DistinctVar = 0, Rows = 1 };

// NEAREST k [ROWS] var.attr TO query [AS dist_var]
struct NearestClause {
  std::uint32_t k = 0;
  KMode mode = KMode::DistinctVar;
  std::string var;
  std::string attr;
  Expr query;
  std::optional<std::string> dist_var;
  bool operator==(const NearestClause&) const = default;
};

struct Query {
  std::vector<MatchStatement> matches;          // text order; never empty
  std::optional<NearestClause> nearest;
  std::optional<std::vector<Expr>> group_by;    // absent without GROUP BY
  std::optional<std::vector<ReturnItem>> returns;  // absent without RETURN
  bool distinct = false;                        // RETURN DISTINCT
  std::optional<std::vector<SortSpec>> order_by;
  std::optional<std::uint32_t> limit;

  // A query of the given MATCH statements and nothing else.
  static Query of_matches(std::vector<MatchStatement> matches);

  // All MATCH patterns joined left-deep: Join(Join(p1, p2), p3); one statement gives a copy
  // of its pattern. OPTIONAL is ignored (ask has_any_optional first).
  // Throws FatalError when `matches` is empty.
  PathPattern collapsed_pattern() const;
  bool has_any_optional() const;
  // Whether a path-search prefix occurs in some MATCH pattern.
  bool has_any_selected() const;

  bool operator==(const Query&) const = default;
};

// ORDER BY key texts as messages quote them: the expression, "#0", "CAST(#1 AS int)",
// "#2.a.b".
void append_text(std::string& out, const SortKey& k);
std::string to_string(const SortKey& k);

// The MATCH part of a subquery as its text form shows it: the first plain statement without
// keyword, later ones after " MATCH " or " OPTIONAL MATCH ".
void append_display_subquery(std::string& out, std::span<const MatchStatement> matches);
std::string display_subquery(std::span<const MatchStatement> matches);

}  // namespace torvel::syntax
