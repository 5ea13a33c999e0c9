// A stand-in for the query compiler's entry, used by Connection.execute until the compile
// pipeline (elaboration, type checking, optimizer passes) is in place. It parses the query and
// does the one elaboration the engine cannot do without: property maps written in MATCH
// patterns become constant predicates of their descriptor, or, when the value is not a
// constant, a WHERE condition around the statement's pattern. It reports no warnings and never
// proves a query empty.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/query.h"
#include "typing/variable_type.h"

namespace torvel {

struct InterimCompiled {
  syntax::Query query;
  std::vector<std::string> warnings;  // in the order they were found
  bool statically_empty = false;      // the MATCH part can match nothing
};

// "Parse error: {}" with the parser's message.
std::expected<InterimCompiled, std::string> interim_compile_query(const typing::Schema& schema, std::string_view text);

}  // namespace torvel
