/*
 * Three recursive walks over a path pattern, each appending to a container that the caller owns,
 * so the results of several calls add up. Two of them reach the whole tree through
 * for_each_subpattern. The third chooses by hand which kinds it descends into, and that choice is
 * what keeps it on the top-level chain.
 */
#include "typing/checker/pattern_walk.h"

#include <type_traits>
#include <variant>

#include "syntax/walk.h"

namespace torvel::typing::checker {

using syntax::PathPattern;

void count_var_occurrences(const PathPattern& pattern, VarCounts& counts) {
  if (const syntax::Descriptor* d = pattern.element_descriptor()) {
    // A name seen for the first time starts at 0, so (a)-[]->(a) ends with a = 2 and the unnamed
    // edge adds nothing.
    if (d->var) ++counts[*d->var];
    return;
  }
  syntax::for_each_subpattern(pattern,
                         [&](const PathPattern& sub) { count_var_occurrences(sub, counts); });
}

void collect_selected(const PathPattern& pattern, std::vector<const PathPattern::Selected*>& out) {
  if (const auto* s = pattern.get_if<PathPattern::Selected>()) out.push_back(s);
  syntax::for_each_subpattern(pattern, [&](const PathPattern& sub) { collect_selected(sub, out); });
}

void collect_top_node_vars(const PathPattern& pattern, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, PathPattern::Node>) {
          if (n.desc && n.desc->var) out.push_back(*n.desc->var);
        } else if constexpr (std::is_same_v<N, PathPattern::Concat>) {
          collect_top_node_vars(*n.left, out);
          collect_top_node_vars(*n.right, out);
        } else if constexpr (std::is_same_v<N, PathPattern::Filter> ||
                             std::is_same_v<N, PathPattern::Named>) {
          collect_top_node_vars(*n.pattern, out);
        }
      },
      pattern.node);
}

}  // namespace torvel::typing::checker
