// The statement parser: any text is parsed to a statement or refused with a message; a parsed
// statement copies to an equal tree.
#include "parser/grammar.h"
#include "support/harness.h"

using namespace torvel;

TORVEL_FUZZ_TARGET(input) {
  auto parsed = fuzz::guarded([&] { return parser::parse_statement(input); });
  if (!parsed || !*parsed) return;
  auto copy = fuzz::guarded([&] { return syntax::Statement(**parsed); });
  if (!copy) return;
  fuzz::NoAllocationFaults quiet;
  fuzz::require(*copy == **parsed, "a copied statement differs from the original");
}
