// Walks over a path pattern that the selective-isolation check asks of it: how often each
// element variable occurs, where the selective (path-search) sub-patterns are, and which node
// variables lie on a pattern's top-level chain. They report nothing and cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/hash_table.h"

#include "syntax/path_pattern.h"

namespace torvel::typing::checker {

using VarCounts = util::FlatHashMap<std::string, std::uint64_t>;

// Adds 1 per node or edge pattern that names a variable, anywhere in the pattern. Path
// variables and names read by conditions do not count.
void count_var_occurrences(const syntax::PathPattern& pattern, VarCounts& counts);

// Appends every Selected sub-pattern in pre-order (an outer one before those inside it, left
// before right). The pointers refer into `pattern`.
void collect_selected(const syntax::PathPattern& pattern,
                      std::vector<const syntax::PathPattern::Selected*>& out);

// Appends, in order and with repeats, the variables of the node patterns on the top-level
// chain: through concatenations, filters and path names only. For (a)-[]->(m)-[]->(b) that is
// a, m, b; nothing comes from inside a union, a repetition, a join or a nested prefix.
void collect_top_node_vars(const syntax::PathPattern& pattern, std::vector<std::string>& out);

}  // namespace torvel::typing::checker
