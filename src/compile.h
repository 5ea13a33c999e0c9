// The compile entry: query text in, the tree the engine interprets out.
//
// Four stages in a fixed order: parse, elaborate, type-check against a graph type, optimize.
// The result is the optimized syntax tree with the checker's warnings and its verdict that the
// MATCH part can match nothing (the caller may then skip running it). Each call starts from
// scratch: compiling the same text twice gives equal trees.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "syntax/dm.h"
#include "syntax/query.h"
#include "typing/variable_type.h"
#include "util/switches.h"

namespace torvel {

// Why a query did not compile: the parser's message, or the type checker's errors in the
// order recorded (never empty). The two never mix.
class CompileError {
 public:
  struct Parse {
    std::string message;
    bool operator==(const Parse&) const = default;
  };
  struct Type {
    std::vector<std::string> errors;
    bool operator==(const Type&) const = default;
  };

  static CompileError parse(std::string message) { return {Parse{std::move(message)}}; }
  static CompileError type(std::vector<std::string> errors) { return {Type{std::move(errors)}}; }

  // "Parse error: {}" with the parser's text, or "Type error: {}" with the errors joined by
  // "; ".
  std::string message() const;

  std::variant<Parse, Type> node;
  bool operator==(const CompileError&) const = default;
};

struct CompiledQuery {
  syntax::Query query;                // elaborated, checked and optimized
  std::vector<std::string> warnings;  // each text once, in order of first occurrence
  bool statically_empty = false;      // the MATCH part matches nothing under the schema
};

// Compiles one query against `schema` (Schema::star() when no graph type is active) under the
// connection's `switches`; keeps no state between calls.
std::expected<CompiledQuery, CompileError> compile_query_with_diagnostics_with(
    std::string_view text, const typing::Schema& schema, const util::Switches& switches);
// The same for a query already parsed (as parse_query gives it, or as the Query of a statement
// that parse_statement gave): what the call above does after parsing.
std::expected<CompiledQuery, CompileError> compile_parsed_query_with_diagnostics(syntax::Query parsed,
                                                                                 const typing::Schema& schema,
                                                                                 const util::Switches& switches);
// The two above under the switches the environment holds now (for callers without a
// connection).
std::expected<CompiledQuery, CompileError> compile_query_with_diagnostics_with(std::string_view text,
                                                                               const typing::Schema& schema);
std::expected<CompiledQuery, CompileError> compile_parsed_query_with_diagnostics(syntax::Query parsed,
                                                                                 const typing::Schema& schema);

// A data-modification statement ready to run: its MATCH part as the one pattern the runtime
// evaluates, and its operation with the expressions elaborated.
struct CompiledDm {
  // The MATCH statements joined; when none is OPTIONAL and none holds a path-search prefix,
  // with filters pushed down and short repetitions unrolled (OPTIONAL binds like MATCH here: a
  // row without a match is dropped). Absent without MATCH statements.
  std::optional<syntax::PathPattern> match;
  syntax::DmOp op;
};

// Elaborates a data-modification statement and checks its structure (unbounded repetition
// without a finite-making prefix, zero-length laps, built-in arity) in the type checker's
// words, "Type error: ..."; runs no type check against a graph type.
std::expected<CompiledDm, std::string> compile_dm_statement(const syntax::DmStatement& statement,
                                                             const util::Switches& switches);

}  // namespace torvel
