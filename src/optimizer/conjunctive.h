// Conjunctive patterns in one written form: a comma join whose parts chain end to end (each
// part starting or ending at a node variable where the chain so far starts or ends, a part
// read backwards where needed) is the same conjunction as the one path that walks them all.
// Counting takes the path's roads (the chain count, the triejoin's count) whatever the form
// the user wrote.
//
// The path carries one path where the join carries one per part, so the rewrite serves only
// where rows are counted, never listed.
#pragma once

#include <optional>

#include "syntax/path_pattern.h"

namespace torvel::optimizer {

// The one path of the comma join `p` (WHERE conditions around or inside its parts kept around
// it), or none when `p` is not a comma join of plain parts (node and edge patterns under
// concatenation) that chain: parts meet at named end nodes (an anonymous end stays an outer end
// of the chain), two descriptors of one junction node must agree or one of them must say nothing
// beyond the variable, and a part that is one named node pattern folds into a node of the chain
// with its variable.
std::optional<syntax::PathPattern> chain_of_join(const syntax::PathPattern& p);

}  // namespace torvel::optimizer
