#include "optimizer/unroll_repeat.h"

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/walk.h"
#include "util/utf8.h"

namespace torvel::optimizer::unroll_repeat {

using syntax::PathPattern;
using syntax::PatternKind;

namespace {

bool is_edge(const PathPattern& p) {
  switch (p.kind()) {
    case PatternKind::EdgeRight:
    case PatternKind::EdgeLeft:
    case PatternKind::EdgeUndirected:
    case PatternKind::EdgeAnyDirection: return true;
    default: return false;
  }
}

// Counts saturate just above the cap: only "within the cap or not" matters.
constexpr std::uint64_t kOver = kMaxAlternatives + 1;
std::uint64_t cap_add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kOver); }
std::uint64_t cap_mul(std::uint64_t a, std::uint64_t b) { return std::min(a * b, kOver); }

std::uint64_t alternatives_of(const PathPattern::Repeat& r) { return *r.ub - r.lb + 1; }

// ---- Unrolling, one distribution scope at a time ----
//
// A scope is a maximal tree of Concat and Union nodes; distribution multiplies alternatives
// across it and stops at every other node. Each scope chooses its own repetitions.

void collect_candidates(const PathPattern& p, std::vector<const PathPattern::Repeat*>& out) {
  if (const auto* c = p.get_if<PathPattern::Concat>()) {
    collect_candidates(*c->left, out);
    collect_candidates(*c->right, out);
  } else if (const auto* u = p.get_if<PathPattern::Union>()) {
    collect_candidates(*u->left, out);
    collect_candidates(*u->right, out);
  } else if (const auto* r = p.get_if<PathPattern::Repeat>(); r != nullptr && qualifies(*r)) {
    out.push_back(r);
  }
}

// The alternatives distribution would make of the scope with the chosen repetitions unrolled.
std::uint64_t scope_alternatives(const PathPattern& p, const std::vector<bool>& chosen,
                                 std::size_t& next) {
  if (const auto* c = p.get_if<PathPattern::Concat>()) {
    const std::uint64_t l = scope_alternatives(*c->left, chosen, next);
    return cap_mul(l, scope_alternatives(*c->right, chosen, next));
  }
  if (const auto* u = p.get_if<PathPattern::Union>()) {
    const std::uint64_t l = scope_alternatives(*u->left, chosen, next);
    return cap_add(l, scope_alternatives(*u->right, chosen, next));
  }
  if (const auto* r = p.get_if<PathPattern::Repeat>(); r != nullptr && qualifies(*r)) {
    return chosen[next++] ? alternatives_of(*r) : 1;
  }
  return 1;
}

PathPattern unroll(const PathPattern::Repeat& r) {
  const PathPattern& e = *r.pattern;
  PathPattern out = repeat_concat(e, r.lb);
  for (std::uint64_t k = r.lb + 1; k <= *r.ub; ++k) {
    out = PathPattern::union_of(std::move(out), repeat_concat(e, k));
  }
  return out;
}

PathPattern transform_scope(PathPattern p, const std::vector<bool>& chosen, std::size_t& next) {
  if (auto* c = p.get_if<PathPattern::Concat>()) {
    *c->left = transform_scope(std::move(*c->left), chosen, next);
    *c->right = transform_scope(std::move(*c->right), chosen, next);
    return p;
  }
  if (auto* u = p.get_if<PathPattern::Union>()) {
    *u->left = transform_scope(std::move(*u->left), chosen, next);
    *u->right = transform_scope(std::move(*u->right), chosen, next);
    return p;
  }
  if (auto* r = p.get_if<PathPattern::Repeat>(); r != nullptr && qualifies(*r)) {
    if (chosen[next++]) return unroll(*r);
    return p;  // its body is a lone edge: nothing inside to rewrite
  }
  return rewrite(std::move(p));
}

PathPattern rewrite_scope(PathPattern p) {
  std::vector<const PathPattern::Repeat*> candidates;
  collect_candidates(p, candidates);
  // Left to right, each repetition is unrolled when the scope stays within the cap.
  std::vector<bool> chosen(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    chosen[i] = true;
    std::size_t next = 0;
    if (scope_alternatives(p, chosen, next) > kMaxAlternatives) chosen[i] = false;
  }
  std::size_t next = 0;
  return transform_scope(std::move(p), chosen, next);
}

// ---- Left-deep concatenation ----

// The operands of a concatenation spine, left to right, each made left-deep itself.
void flatten_concat(PathPattern p, std::vector<PathPattern>& out) {
  if (auto* c = p.get_if<PathPattern::Concat>()) {
    flatten_concat(std::move(*c->left), out);
    flatten_concat(std::move(*c->right), out);
    return;
  }
  out.push_back(left_deep(std::move(p)));
}

// ---- Distribution ----

std::uint64_t size_of(const PathPattern& p) {
  std::uint64_t n = 1;
  syntax::for_each_subpattern(p, [&](const PathPattern& c) { n += size_of(c); });
  return n;
}

// A distributed pattern with its node count and its number of top-level union leaves.
struct Dist {
  PathPattern p;
  std::uint64_t size;
  std::uint64_t alts;
};

Dist leaf(PathPattern p) {
  const std::uint64_t size = size_of(p);
  return {std::move(p), size, 1};
}

Dist make_union(Dist l, Dist r) {
  return {PathPattern::union_of(std::move(l.p), std::move(r.p)), l.size + r.size + 1,
          l.alts + r.alts};
}

// a concatenated with every union leaf of r, r's union tree kept.
Dist over_right(const PathPattern& a, const PathPattern& r) {
  if (const auto* u = r.get_if<PathPattern::Union>()) {
    return make_union(over_right(a, *u->left), over_right(a, *u->right));
  }
  return leaf(PathPattern::concat(a, r));
}

// Every union leaf of l concatenated with r, l's union tree kept, each leaf split over r.
Dist over_left(const PathPattern& l, const PathPattern& r) {
  if (const auto* u = l.get_if<PathPattern::Union>()) {
    return make_union(over_left(*u->left, r), over_left(*u->right, r));
  }
  return over_right(l, r);
}

class Distributor {
 public:
  explicit Distributor(std::uint64_t budget) : budget_(budget) {}

  Dist run(PathPattern p) {
    return std::visit(
        [&](auto&& n) -> Dist {
          using N = std::remove_cvref_t<decltype(n)>;
          if constexpr (std::is_same_v<N, PathPattern::Concat>) {
            return concat(run(std::move(*n.left)), run(std::move(*n.right)));
          } else if constexpr (std::is_same_v<N, PathPattern::Union>) {
            Dist l = run(std::move(*n.left));
            return make_union(std::move(l), run(std::move(*n.right)));
          } else if constexpr (std::is_same_v<N, PathPattern::Join>) {
            Dist l = run(std::move(*n.left));
            Dist r = run(std::move(*n.right));
            return {PathPattern::join(std::move(l.p), std::move(r.p)), l.size + r.size + 1, 1};
          } else if constexpr (requires { n.pattern; } &&
                               !std::is_same_v<N, PathPattern::Named>) {
            Dist inner = run(std::move(*n.pattern));
            *n.pattern = std::move(inner.p);
            return {PathPattern(std::move(n)), inner.size + 1, 1};
          } else {
            return leaf(PathPattern(std::move(n)));
          }
        },
        std::move(p.node));
  }

 private:
  Dist concat(Dist l, Dist r) {
    const bool split = l.p.kind() == PatternKind::Union || r.p.kind() == PatternKind::Union;
    if (split && l.alts * r.alts <= kMaxAlternatives) {
      // Each of the l.alts * r.alts alternatives holds one leaf of each side: an upper bound.
      const std::uint64_t result = r.alts * l.size + l.alts * r.size + 2 * l.alts * r.alts;
      const std::uint64_t growth = result - std::min(result, l.size + r.size + 1);
      if (growth <= budget_) {
        budget_ -= growth;
        return over_left(l.p, r.p);
      }
    }
    return {PathPattern::concat(std::move(l.p), std::move(r.p)), l.size + r.size + 1, 1};
  }

  std::uint64_t budget_;  // nodes that distribution may still add
};

}  // namespace

bool qualifies(const PathPattern::Repeat& r) {
  return r.ub && r.lb >= 1 && r.lb <= kMaxLowerBound && r.lb <= *r.ub && *r.ub - r.lb <= 7 &&
         r.pattern->freevars().empty() && is_edge(*r.pattern);
}

PathPattern rewrite(PathPattern p) {
  switch (p.kind()) {
    case PatternKind::Concat:
    case PatternKind::Union: return rewrite_scope(std::move(p));
    case PatternKind::Repeat: {
      auto& r = *p.get_if<PathPattern::Repeat>();
      if (qualifies(r)) return rewrite_scope(std::move(p));
      *r.pattern = rewrite(std::move(*r.pattern));
      return p;
    }
    case PatternKind::Join: {
      auto& j = *p.get_if<PathPattern::Join>();
      *j.left = rewrite(std::move(*j.left));
      *j.right = rewrite(std::move(*j.right));
      return p;
    }
    case PatternKind::Filter:
      *p.get_if<PathPattern::Filter>()->pattern =
          rewrite(std::move(*p.get_if<PathPattern::Filter>()->pattern));
      return p;
    case PatternKind::Questioned:
      *p.get_if<PathPattern::Questioned>()->pattern =
          rewrite(std::move(*p.get_if<PathPattern::Questioned>()->pattern));
      return p;
    case PatternKind::Selected:
      *p.get_if<PathPattern::Selected>()->pattern =
          rewrite(std::move(*p.get_if<PathPattern::Selected>()->pattern));
      return p;
    default: return p;  // elements; named paths are left whole
  }
}

// g++ 12 at -O1 follows the move of an empty descriptor into its payload and warns of reading
// it uninitialized: a false alarm, silenced for this function only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PathPattern repeat_concat(const PathPattern& e, std::uint64_t n) {
  PathPattern acc = e;
  for (std::uint64_t k = 2; k <= n; ++k) {
    acc = PathPattern::concat(
        PathPattern::concat(std::move(acc), PathPattern::node_pattern(std::nullopt)), e);
  }
  return acc;
}
#pragma GCC diagnostic pop

PathPattern left_deep(PathPattern p) {
  switch (p.kind()) {
    case PatternKind::Concat: {
      std::vector<PathPattern> operands;
      flatten_concat(std::move(p), operands);
      PathPattern acc = std::move(operands.front());
      for (std::size_t i = 1; i < operands.size(); ++i) {
        acc = PathPattern::concat(std::move(acc), std::move(operands[i]));
      }
      return acc;
    }
    case PatternKind::Union: {
      auto& u = *p.get_if<PathPattern::Union>();
      *u.left = left_deep(std::move(*u.left));
      *u.right = left_deep(std::move(*u.right));
      return p;
    }
    case PatternKind::Join: {
      auto& j = *p.get_if<PathPattern::Join>();
      *j.left = left_deep(std::move(*j.left));
      *j.right = left_deep(std::move(*j.right));
      return p;
    }
    case PatternKind::Filter: {
      auto& inner = *p.get_if<PathPattern::Filter>()->pattern;
      inner = left_deep(std::move(inner));
      return p;
    }
    case PatternKind::Repeat: {
      auto& inner = *p.get_if<PathPattern::Repeat>()->pattern;
      inner = left_deep(std::move(inner));
      return p;
    }
    case PatternKind::Questioned: {
      auto& inner = *p.get_if<PathPattern::Questioned>()->pattern;
      inner = left_deep(std::move(inner));
      return p;
    }
    case PatternKind::Selected: {
      auto& inner = *p.get_if<PathPattern::Selected>()->pattern;
      inner = left_deep(std::move(inner));
      return p;
    }
    default: return p;  // elements; named paths are left whole
  }
}

PathPattern distribute_union_over_concat(PathPattern p) {
  const std::uint64_t size = size_of(p);
  Distributor d(kMaxAlternatives * size + 4096);
  return d.run(std::move(p)).p;
}

PathPattern optimize(PathPattern p, const util::Switches& switches) {
  if (switches.on(util::Switch::DisableRepeatUnroll)) return p;
  return left_deep(distribute_union_over_concat(rewrite(std::move(p))));
}

}  // namespace torvel::optimizer::unroll_repeat
