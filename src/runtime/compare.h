// How query values compare when a query compares them: the comparison operators of
// expressions, the constant comparisons of node and edge filters and of the triejoin's node
// tests.
//
// Not the grouping equality and sort order (group_value.h): here an Int equals the Float of the
// same value, NULL compares as false or undetermined, and a NaN operand follows IEEE: every
// ordering comparison and = are false, != is true.
#pragma once

#include <cstdint>

#include "model/value.h"
#include "syntax/expr.h"

namespace torvel::runtime {

// The three-valued equality of two values, plus "the kinds cannot be compared".
enum class Verdict : std::uint8_t { False = 0, True = 1, Undetermined = 2, Incomparable = 3 };

// One comparison operator (Lt, Gt, Le, Ge, Eq, Ne) as a plain truth value; false for every
// other operator, for a NULL operand and for kinds that do not compare (text with a number, a
// path with anything, a date with a datetime). Lists and records answer only Eq and Ne (by
// eq_verdict; undetermined makes both false); nodes and edges only Eq and Ne, by identity.
bool cmp_values(const model::Value& left, syntax::BinOp op, const model::Value& right);

// NULL on either side: Undetermined. Int with Float: by value (NaN never equal). Lists and
// paths element by element (a False or Incomparable element decides at once, an Undetermined
// one is remembered); records by size, key set, then eq_fold; other pairs of one kind by
// structural equality; pairs of different kinds: Incomparable (a node with an edge: False).
Verdict eq_verdict(const model::Value& left, const model::Value& right);

// eq_verdict over the values of two records walked in key order, as many pairs as the shorter
// has: True for none; a False or Incomparable pair gives False; else Undetermined when some
// pair was, else True.
Verdict eq_fold(const model::ValueRecord& left, const model::ValueRecord& right);

}  // namespace torvel::runtime
