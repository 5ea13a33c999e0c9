// The type checker: decides, before a query is optimized and run, whether an elaborated query
// (property maps already turned into filters, WHERE conditions already Filter sub-patterns) is
// well typed against a graph type, collects warnings about parts that can never match, and
// tells whether the MATCH part is statically empty (matches nothing in any conforming graph).
//
// A Typechecker is owned by one compilation. It shares the schema's immutable type lists and
// never changes them. Findings go to two public lists that the caller reads afterwards:
// `errors` (the compile fails; every one is kept, in the order found) and `warnings` (the
// query still runs; check_query removes repeated texts, keeping first occurrences). No
// operation stops at a finding: typing goes on with the empty type, so one pass reports all.
//
// The structural checks that need no types (unbounded repetitions, laps that traverse no edge,
// malformed built-in calls) are also available alone: typing/checker/structure.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "syntax/descriptor.h"
#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"
#include "typing/checker/structure.h"
#include "typing/checker/type_rules.h"
#include "typing/path_type.h"
#include "typing/simple_type.h"
#include "typing/type_environment.h"
#include "typing/variable_type.h"

namespace torvel::typing::checker {

// What checking a query, a pattern or a subquery body gives.
struct TypecheckResult {
  PathType path_type;             // of the checked pattern (for a query: of its MATCH part)
  TypeEnvironment env;            // the variables bound, each with its type
  bool ok = true;                 // false when checking a whole query recorded an error
  bool statically_empty = false;  // the MATCH part can match nothing under the schema
};

class Typechecker {
 public:
  // A checker over `schema` (its lists are shared, not copied), with no findings.
  explicit Typechecker(Schema schema);

  // Checks one elaborated query: its MATCH part, unbounded repetitions, selective isolation,
  // NEAREST, GROUP BY and RETURN consistency, ORDER BY keys. Empties both lists first and
  // leaves exactly this query's findings in them, warnings deduplicated. `ok` is false exactly
  // when an error was recorded. May be called again on the same checker.
  // REQUIRES: q.matches is not empty (FatalError otherwise; the grammar never builds one).
  TypecheckResult check_query(const syntax::Query& q);

  // Types one pattern against the schema. The result's `ok` is always true and
  // `statically_empty` false; problems go to the lists only.
  TypecheckResult check_path_pattern(const syntax::PathPattern& pattern);
  // One edge pattern; `code` is a direction (typing/path_type.h: right, left, any, undirected).
  TypecheckResult check_edge(std::uint8_t code, const std::optional<syntax::Descriptor>& desc);
  // A repetition {lb, ub} (ub absent: unbounded) of `inner`, whose typing `r` was.
  TypecheckResult check_repetition(const syntax::PathPattern& inner, TypecheckResult r,
                                   std::uint64_t lb, std::optional<std::uint64_t> ub);
  // k laps of a path type: the empty path's node for 0, p for 1, p met with k-1 laps after.
  PathType pow_path_type(const PathType& p, std::uint64_t k) const;
  // Records an error per unbounded repetition that `state` does not make finite.
  void check_unbounded_in(const syntax::PathPattern& pattern, PrefixState state);

  // Types the MATCH statements of an EXISTS, NOT EXISTS or VALUE body inside the environment
  // of the expression that holds it; the result's env holds the outer variables besides the
  // body's own.
  TypecheckResult check_subquery_body(const syntax::Query& body, const TypeEnvironment& outer);
  // After two environments were combined into `merged`: a warning per variable that became
  // empty although neither side said it was.
  void warn_for_collapsed_bindings(const TypeEnvironment& merged, const TypeEnvironment& left,
                                   const TypeEnvironment& right);

  // The value type of an expression in `env`; findings are recorded.
  SimpleType check_expr(const syntax::Expr& e, const TypeEnvironment& env);
  // The type of an ORDER BY key: a constant by const_order_type, a group variable as
  // group<*>, anything else by check_expr.
  SimpleType order_key_type(const syntax::Expr& e, const TypeEnvironment& env);

  // Removes every warning equal to an earlier one; the first occurrences keep their order.
  void dedup_warnings();

  const Schema& schema() const { return schema_; }

  std::vector<std::string> errors;    // in the order found; never deduplicated
  std::vector<std::string> warnings;  // in the order found

 private:
  // Expression typing, one function per kind of expression.
  SimpleType check_var(const std::string& name, const TypeEnvironment& env);
  SimpleType check_attr(const syntax::Expr::AttrLookup& a, const TypeEnvironment& env);
  SimpleType check_field(const syntax::Expr::FieldAccess& f, const TypeEnvironment& env);
  SimpleType check_binop(const syntax::Expr::Binop& b, const TypeEnvironment& env);
  SimpleType check_unop(const syntax::Expr::Unop& u, const TypeEnvironment& env);
  SimpleType check_case(const syntax::Expr::Case& c, const TypeEnvironment& env);
  SimpleType check_comprehension(const syntax::Expr::ListComprehension& lc,
                                 const TypeEnvironment& env);
  SimpleType check_value_subquery(const syntax::Query& body, const TypeEnvironment& env);
  SimpleType check_agg(const syntax::Aggregator& a, const TypeEnvironment& env);
  SimpleType check_call(const syntax::Expr::Call& c, const TypeEnvironment& env);
  bool is_star_name(std::string_view name) const;
  // Whether a MATCH part with this path type and these bindings can match nothing.
  static bool matches_nothing(const PathType& path_type, const TypeEnvironment& env);

  // Pattern typing helpers.
  TypecheckResult check_node(const std::optional<syntax::Descriptor>& desc);
  DescriptorType pattern_descriptor(const std::optional<syntax::Descriptor>& desc);
  void diagnose_node_mismatch(const DescriptorType& d);
  void diagnose_edge_mismatch(std::uint8_t code, const DescriptorType& d);
  TypecheckResult check_combination(const syntax::PathPattern& left,
                                    const syntax::PathPattern& right, bool is_join);
  TypecheckResult check_filter(const syntax::PathPattern::Filter& f);

  // Query-level steps.
  TypecheckResult check_match_part(const syntax::Query& q);
  void check_selective_isolation(const syntax::Query& q);
  void check_nearest(const syntax::NearestClause& n, TypeEnvironment& env);
  void check_returns_match_group_by(const syntax::Query& q);
  bool item_has_row_aggregate(const syntax::Expr& item) const;
  void check_order_by(const syntax::Query& q, const TypeEnvironment& env);

  std::vector<std::string> star_names_;  // variables of the list comprehensions being typed
  std::vector<TypeEnvironment> scopes_;  // environments of the enclosing scopes; top = back
  Schema schema_;                        // the graph type checked against
  syntax::VarSet group_vars_;            // variables bound inside quantified sub-patterns
};

}  // namespace torvel::typing::checker
