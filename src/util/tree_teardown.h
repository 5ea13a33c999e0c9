// Destroys deep trees without recursion and without allocating.
//
// A tree node that owns its children in a std::vector (a type as deep as an element's label
// list, a union folded over a schema) would destroy them recursively, one stack frame per
// level. A work list avoids the recursion but allocates, and a destructor that allocates ends
// the process when memory has run out. tear_down needs neither: it rotates the tree in place
// (a child of the current node takes the node's place, the node becomes that child's last
// child) until the current node has at most one child with children of its own, then frees
// the node and descends. Every rotation moves one node onto the chain of last children, so the
// walk ends after fewer steps than there are nodes.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace torvel::util {

// Destroys the subtrees in `kids`, leaving it empty.
// REQUIRES: T is default-constructible without allocating, and its moves do not throw;
// kids_of(t) is t's own list of children; a T whose children have no children destroys
// without recursing further through kids_of.
template <class T, class KidsOf>
void tear_down(std::vector<T>& kids, KidsOf kids_of) noexcept {
  T cur;
  kids_of(cur) = std::move(kids);
  for (;;) {
    std::vector<T>& ks = kids_of(cur);
    std::size_t deep = 0, first = 0;
    for (std::size_t i = ks.size(); i-- > 0;) {
      if (kids_of(ks[i]).empty()) continue;
      ++deep;
      first = i;
    }
    if (deep == 0) return;
    if (deep == 1) {
      T next = std::move(ks[first]);
      cur = std::move(next);
      continue;
    }
    // Two deep children or more: the first is not the last child, so it is off the chain.
    T k = std::move(ks[first]);
    std::vector<T>& kk = kids_of(k);
    ks[first] = std::move(kk.back());
    kk.back() = std::move(cur);
    cur = std::move(k);
  }
}

}  // namespace torvel::util
