#include "typing/checker/pattern_walk.h"

#include <type_traits>
#include <variant>

namespace torvel::typing::checker {

using syntax::PathPattern;

void count_var_occurrences(const PathPattern& pattern, VarCounts& counts) {
  if (pattern.kind() <= syntax::PatternKind::EdgeAnyDirection) {
    const syntax::Descriptor* d = pattern.element_descriptor();
    if (d && d->var) ++counts[*d->var];
    return;
  }
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, PathPattern::Concat> ||
                      std::is_same_v<N, PathPattern::Union> ||
                      std::is_same_v<N, PathPattern::Join>) {
          count_var_occurrences(*n.left, counts);
          count_var_occurrences(*n.right, counts);
        } else if constexpr (std::is_same_v<N, PathPattern::Filter> ||
                             std::is_same_v<N, PathPattern::Repeat> ||
                             std::is_same_v<N, PathPattern::Questioned> ||
                             std::is_same_v<N, PathPattern::Selected> ||
                             std::is_same_v<N, PathPattern::Named>) {
          count_var_occurrences(*n.pattern, counts);
        }
      },
      pattern.node);
}

void collect_selected(const PathPattern& pattern,
                      std::vector<const PathPattern::Selected*>& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, PathPattern::Selected>) {
          out.push_back(&n);
          collect_selected(*n.pattern, out);
        } else if constexpr (std::is_same_v<N, PathPattern::Concat> ||
                             std::is_same_v<N, PathPattern::Union> ||
                             std::is_same_v<N, PathPattern::Join>) {
          collect_selected(*n.left, out);
          collect_selected(*n.right, out);
        } else if constexpr (std::is_same_v<N, PathPattern::Filter> ||
                             std::is_same_v<N, PathPattern::Repeat> ||
                             std::is_same_v<N, PathPattern::Questioned> ||
                             std::is_same_v<N, PathPattern::Named>) {
          collect_selected(*n.pattern, out);
        }
      },
      pattern.node);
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
