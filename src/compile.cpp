#include "compile.h"

#include <utility>

#include "elaborate/elaborate.h"
#include "optimizer/optimize.h"
#include "parser/grammar.h"
#include "typing/checker/checker.h"

namespace torvel {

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
  syntax::Query q = elaborate::elaborate_query(std::move(parsed));

  typing::checker::Typechecker checker(schema);
  const typing::checker::TypecheckResult r = checker.check_query(q);
  if (!r.ok) return std::unexpected(CompileError::type(std::move(checker.errors)));

  CompiledQuery out;
  out.warnings = std::move(checker.warnings);
  out.statically_empty = r.statically_empty;
  out.query = optimizer::optimize_query(std::move(q), schema, switches);
  return out;
}

}  // namespace torvel
