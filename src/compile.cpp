/*
 * Two routes lead from syntax to a tree the engine can run. The query overloads funnel into one
 * function that elaborates, type-checks and optimizes, each stage working on the tree the previous
 * one left. Data-modification statements take the other route: their patterns and operation
 * expressions are elaborated together, checked for structure only, then collapsed into a single
 * pattern. Failures travel back as values in std::expected, and the first stage that fails ends
 * the run.
 */
#include "compile.h"

#include <utility>

#include "elaborate/elaborate.h"
#include "optimizer/optimize.h"
#include "optimizer/pushdown.h"
#include "optimizer/unroll_repeat.h"
#include "parser/grammar.h"
#include "typing/checker/checker.h"
#include "typing/checker/structure.h"

namespace torvel {

using syntax::DmOp;
using syntax::DmStatement;
using syntax::Expr;
using syntax::Query;

// With two errors "a" and "b" the text is "Type error: a; b": the separator goes in front of each
// entry but the first. Once Parse is ruled out the variant holds Type, so the std::get below finds
// its alternative.
std::string CompileError::message() const {
  if (const auto* p = std::get_if<Parse>(&node)) return "Parse error: " + p->message;
  std::string out = "Type error: ";
  const auto& errors = std::get<Type>(node).errors;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += "; ";
    out += errors[i];
  }
  return out;
}

std::expected<CompiledQuery, CompileError> compile_query_with_diagnostics_with(
    std::string_view text, const typing::Schema& schema, const util::Switches& switches) {
  auto parsed = parser::parse_query(text, switches);
  // A parse failure returns here, before the schema is consulted, so its message never appears
  // beside type errors.
  if (!parsed) return std::unexpected(CompileError::parse(std::move(parsed).error()));
  return compile_parsed_query_with_diagnostics(std::move(*parsed), schema, switches);
}

std::expected<CompiledQuery, CompileError> compile_query_with_diagnostics_with(std::string_view text,
                                                                               const typing::Schema& schema) {
  return compile_query_with_diagnostics_with(text, schema, util::Switches::from_env());
}

std::expected<CompiledQuery, CompileError> compile_parsed_query_with_diagnostics(syntax::Query parsed,
                                                                                 const typing::Schema& schema) {
  return compile_parsed_query_with_diagnostics(std::move(parsed), schema, util::Switches::from_env());
}

std::expected<CompiledQuery, CompileError> compile_parsed_query_with_diagnostics(syntax::Query parsed,
                                                                                 const typing::Schema& schema,
                                                                                 const util::Switches& switches) {
  // Elaboration has to precede the check: the checker then meets property maps as ordinary
  // conditions, with the types of literal values already in the descriptors.
  syntax::Query q = elaborate::elaborate_query(std::move(parsed));

  typing::checker::Typechecker checker(schema);
  const typing::checker::TypecheckResult r = checker.check_query(q);
  if (!r.ok) return std::unexpected(CompileError::type(std::move(checker.errors)));

  CompiledQuery out;
  // Warnings are handed over on success only; a query that fails the check returns its errors
  // alone. A statically empty query still goes on to the optimizer, so the caller gets a full tree
  // along with the flag.
  out.warnings = std::move(checker.warnings);
  out.statically_empty = r.statically_empty;
  out.query = optimizer::optimize_query(std::move(q), schema, switches);
  return out;
}

namespace {

// The MATCH part and the operation's expressions after elaboration. Both are elaborated as one
// query, so that a fresh name drawn inside a subquery of a SET value never equals one drawn
// for the MATCH part (a subquery would read that name as the outer element).
struct Elaborated {
  std::optional<Query> match;   // absent without MATCH statements
  std::optional<DmOp> op;       // absent when the operation holds no subquery: use the statement's
};

Elaborated elaborate_statement(const DmStatement& statement) {
  Elaborated out;
  bool subqueries = false;
  // The short circuit stops calling contains_subquery after the first hit. Without a subquery no
  // copy of the operation is made here, and out.op stays empty.
  syntax::for_each_op_expr(statement.op, [&](const Expr& e) { subqueries = subqueries || e.contains_subquery(); });
  std::vector<Expr*> slots;
  if (subqueries) {
    // The statement is const, so the expressions are rewritten in a copy. The slots point into
    // that copy, so out.op must not be reassigned while they are in use.
    out.op = statement.op;
    syntax::for_each_op_expr(*out.op, [&](Expr& e) { slots.push_back(&e); });
  }
  if (statement.matches.empty()) {
    // These calls each start their own name counter, so two expressions may both contain
    // "_brisen_elab_0".
    for (Expr* e : slots) *e = elaborate::elaborate_expr(std::move(*e));
    return out;
  }
  Query q = Query::of_matches(statement.matches);
  if (!slots.empty()) {
    // The expressions ride through elaboration as RETURN items without aliases. Elaboration
    // rewrites items in place and neither adds, drops nor reorders them, so item i still belongs
    // to slot i afterwards.
    q.returns.emplace();
    q.returns->reserve(slots.size());
    for (Expr* e : slots) q.returns->push_back(syntax::ReturnItem{std::move(*e), std::nullopt});
  }
  q = elaborate::elaborate_query(std::move(q));
  if (!slots.empty()) {
    for (std::size_t i = 0; i < slots.size(); ++i) *slots[i] = std::move((*q.returns)[i].expr);
    // The borrowed RETURN clause holds moved-from expressions by now and must not stay in the
    // MATCH part.
    q.returns.reset();
  }
  out.match = std::move(q);
  return out;
}

// The structural errors that would make evaluation loop or read past an argument list, in the
// type checker's wording; none when the statement is safe to run.
std::optional<std::string> structural_error(const std::optional<Query>& match, const DmOp& op) {
  std::vector<std::string> errors;
  auto add = [&](std::vector<std::string> more) {
    for (auto& e : more) errors.push_back(std::move(e));
  };
  if (match) {
    for (const auto& m : match->matches) add(typing::checker::check_structure(m.pattern));
  }
  syntax::for_each_op_expr(op, [&](const Expr& e) { add(typing::checker::check_structure(e)); });
  if (errors.empty()) return std::nullopt;
  // Going through CompileError gives the same prefix and separators as a failed type check.
  // Pattern errors come before those of the operation.
  return CompileError::type(std::move(errors)).message();
}

}  // namespace

std::expected<CompiledDm, std::string> compile_dm_statement(const syntax::DmStatement& statement,
                                                             const util::Switches& switches) {
  Elaborated elaborated = elaborate_statement(statement);
  CompiledDm out;
  out.op = elaborated.op ? std::move(*elaborated.op) : statement.op;
  // This runs after out.op has its final expressions, and before the patterns are joined and
  // repetitions unrolled, so errors concern the statements as elaborated.
  if (auto error = structural_error(elaborated.match, out.op)) return std::unexpected(std::move(*error));
  if (elaborated.match) {
    syntax::PathPattern joined = elaborated.match->collapsed_pattern();
    // One OPTIONAL statement or one path-search prefix turns both rewrites off for the whole
    // joined pattern, which is then stored as collapsed. Otherwise unrolling works on the result
    // of the pushdown.
    if (!elaborated.match->has_any_optional() && !joined.has_selected()) {
      joined = optimizer::unroll_repeat::optimize(optimizer::pushdown::rewrite(std::move(joined)), switches);
    }
    out.match = std::move(joined);
  }
  return out;
}

}  // namespace torvel
