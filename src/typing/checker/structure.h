// The structural checks of a MATCH pattern: the rules whose violation would make the engine
// loop, never finish a lap, or read past a call's argument list. They need no schema and no
// types, so the data-modification road, which skips the type checker, runs them on its own
// MATCH statements (check_structure), and the type checker uses the same pieces for queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/path_prefix.h"

namespace torvel::typing::checker {

// Where a pattern stands with respect to the path-search prefixes around it: an unbounded
// repetition is only finite under a SHORTEST-family search or a restrictive path mode.
struct PrefixState {
  enum class Search : std::uint8_t { Outside, AllOrAny, Shortest };
  Search search = Search::Outside;
  bool restrictive = false;  // the prefix's mode is TRAIL, SIMPLE or ACYCLIC

  static PrefixState outside() { return {}; }
  // The state inside a Selected node: its own prefix replaces any outer one.
  static PrefixState of(const syntax::PathPrefix& prefix);
};

// Appends one error per unbounded repetition in `pattern` that `state` (and the prefixes met
// inside the pattern) does not make finite. Bounded repetitions never draw one.
void check_unbounded_in(const syntax::PathPattern& pattern, PrefixState state,
                        std::vector<std::string>& errors);

// The error of a repetition (or "?", which is {0,1}) whose laps may traverse no edge: a lap
// that cannot advance either never completes or never ends. None when the laps are sound.
std::optional<std::string> lap_length_error(const syntax::PathPattern& inner, std::uint64_t lb,
                                            std::optional<std::uint64_t> ub);

// The error of a built-in call whose arguments the engine cannot read: a path function
// without its argument, VECTOR without exactly two, CAST without a type target. None
// otherwise (numeric functions and unknown names are judged by the type checker).
std::optional<std::string> call_shape_error(const syntax::Expr::Call& call);

// Every structural error of a MATCH pattern, in the order the type checker would report them:
// repetitions whose laps may traverse no edge (inner repetitions first), malformed built-in
// calls in its conditions and property maps, and then unbounded repetitions outside a
// finite-making prefix. Subquery bodies inside the conditions are checked the same way, each
// of their MATCH patterns starting outside any prefix (the engine evaluates a subquery with
// no prefix in force). An empty list means the pattern is safe to evaluate.
std::vector<std::string> check_structure(const syntax::PathPattern& pattern);
// The same for one expression (an INSERT or SET value, a DELETE target): malformed calls, and
// the MATCH patterns of the subqueries inside it.
std::vector<std::string> check_structure(const syntax::Expr& expr);

}  // namespace torvel::typing::checker
