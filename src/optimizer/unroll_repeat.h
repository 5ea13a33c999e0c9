// Repetition unrolling: a short bounded repetition of one anonymous edge, such as -[:KNOWS]->
// {1,3}, becomes the alternatives it stands for (e, e () e, e () e () e, joined by unions),
// and every union inside a concatenation is then distributed, so that the pattern becomes a
// union of fixed-length concatenations that the engine matches without iterating.
//
// Both rewrites are bounded. A repetition is unrolled only when its lower bound is at most
// kMaxLowerBound and the union that distribution makes of its concatenation keeps at most
// kMaxAlternatives alternatives (repetitions are considered left to right; one that would
// exceed the cap stays a repetition). Distribution makes no union of more than
// kMaxAlternatives alternatives and copies at most kMaxAlternatives times the pattern's size in
// all; a concatenation past either bound keeps its unions in place, which matches the same
// paths. So a quantifier like {100000,100000}, or ten {1,8} in a row, compiles in bounded time
// and memory.
//
// The result's concatenations nest to the left: the engine extends the rows of a left side one
// element at a time, while a right side that is itself a concatenation is matched alone over
// the whole graph first, however selective the left side is (an unrolled e () e after a bound
// node would walk every two-edge path of the graph).
//
// TORVEL_DISABLE_REPEAT_UNROLL (present with any value) turns off all three rewrites.
#pragma once

#include <cstdint>

#include "syntax/path_pattern.h"
#include "util/switches.h"

namespace torvel::optimizer::unroll_repeat {

inline constexpr std::uint64_t kMaxLowerBound = 8;
inline constexpr std::uint64_t kMaxAlternatives = 64;

// left_deep(distribute_union_over_concat(rewrite(p))), or p itself under
// TORVEL_DISABLE_REPEAT_UNROLL.
syntax::PathPattern optimize(syntax::PathPattern p, const util::Switches& switches);

// Replaces the repetitions that qualify and fit the alternative cap; nothing inside a named
// path is touched.
syntax::PathPattern rewrite(syntax::PathPattern p);

// Whether a repetition may be unrolled at all: bounded, 1 <= lb <= kMaxLowerBound,
// ub - lb <= 7, and a body that is a single edge binding no variable.
bool qualifies(const syntax::PathPattern::Repeat& r);

// n copies of e with an anonymous node between neighbours, nesting to the left:
// ((e () e) () e) for n = 3. n = 0 gives one copy.
syntax::PathPattern repeat_concat(const syntax::PathPattern& e, std::uint64_t n);

// Every concatenation re-associated to nest to the left, the operands in their order: a (b c)
// becomes (a b) c. Inside unions, joins, filters, repetitions, `?` and path searches as well;
// named paths are left whole.
syntax::PathPattern left_deep(syntax::PathPattern p);

// Pushes unions out of concatenations: (A | B) C becomes (A C) | (B C), the left operand split
// first. Not through joins, filters, repetitions, `?`, path searches or named paths.
syntax::PathPattern distribute_union_over_concat(syntax::PathPattern p);

}  // namespace torvel::optimizer::unroll_repeat
