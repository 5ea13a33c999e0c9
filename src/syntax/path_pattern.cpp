/*
 * Answers structural questions about a path-pattern tree and renders the tree as text. Variable
 * collection and the kind tests descend through for_each_subpattern, while the minimum length and
 * the text form handle each kind of node themselves. The collectors and text writers add to a
 * caller's object as they recurse, so one set or string serves the whole walk. The queries are
 * const and keep no cached result, so each call walks the tree again.
 */
#include "syntax/path_pattern.h"

#include <limits>

#include "syntax/query.h"
#include "syntax/walk.h"
#include "util/error.h"

namespace torvel::syntax {

namespace {

constexpr std::uint64_t kMaxLen = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, because kMaxLen - b cannot wrap while a + b can. With a = kMaxLen - 1
// and b = 3, a exceeds kMaxLen - 3 and the result is kMaxLen.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxLen - b ? kMaxLen : a + b;
}

// The builtin reports whether the product wrapped, and r is used only when it did not. A zero
// factor still gives 0, even against an operand that is already saturated.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMaxLen : r;
}

// Tests the node itself before its children and recurses with the same predicate.
template <class P>
bool any_node(const PathPattern& p, const P& hit) {
  if (hit(p)) return true;
  bool found = false;
  for_each_subpattern(p, [&](const PathPattern& c) {
    // The walk still calls this for the remaining children after a hit. The check on found skips
    // their subtrees and keeps a later miss from overwriting true.
    if (!found) found = any_node(c, hit);
  });
  return found;
}

void collect_freevars(const PathPattern& p, VarSet& out) {
  if (const Descriptor* d = p.element_descriptor()) {
    if (d->var) out.insert(*d->var);
    // Element patterns are leaves, so nothing below them is left to collect.
    return;
  }
  for_each_subpattern(p, [&](const PathPattern& c) { collect_freevars(c, out); });
}

// Looks for the outermost Repeat on each branch and hands its body to collect_freevars. For (a)
// followed by a repeated -[e]->(b), the result holds e and b but not a.
void collect_group_vars(const PathPattern& p, VarSet& out) {
  if (const auto* r = p.get_if<PathPattern::Repeat>()) {
    // Everything bound under a repetition is bound once per iteration, nested ones included.
    collect_freevars(*r->pattern, out);
    // The whole body has been collected already, so descending again would only revisit it.
    return;
  }
  for_each_subpattern(p, [&](const PathPattern& c) { collect_group_vars(c, out); });
}

}  // namespace

// The pointer refers into this pattern's own node, so it must not outlive the pattern or a
// reassignment of node.
const Descriptor* PathPattern::element_descriptor() const {
  return std::visit(
      [](const auto& n) -> const Descriptor* {
        // Decided at compile time for each variant struct: one without a desc member takes the
        // null branch, so a new element struct must also call its member desc to be seen here.
        if constexpr (requires { n.desc; }) {
          return n.desc ? &*n.desc : nullptr;
        } else {
          return nullptr;
        }
      },
      node);
}

VarSet PathPattern::freevars() const {
  VarSet out;
  collect_freevars(*this, out);
  return out;
}

VarSet PathPattern::group_vars() const {
  VarSet out;
  collect_group_vars(*this, out);
  return out;
}

// Searches the whole tree instead of just the root, since a Named node may stand above the
// Selected one.
bool PathPattern::has_selected() const {
  return any_node(*this, [](const PathPattern& p) { return p.kind() == PatternKind::Selected; });
}

bool PathPattern::has_residual_filter() const {
  return any_node(*this, [](const PathPattern& p) { return p.kind() == PatternKind::Filter; });
}

bool PathPattern::has_undirected_edge() const {
  return any_node(*this,
                  [](const PathPattern& p) { return p.kind() == PatternKind::EdgeUndirected; });
}

// Computes the bound bottom-up from the children's bounds, with saturating arithmetic so that a
// huge pattern cannot wrap round to a small minimum.
std::uint64_t PathPattern::min_len() const {
  switch (kind()) {
    case PatternKind::Node: return 0;
    case PatternKind::EdgeRight:
    case PatternKind::EdgeLeft:
    case PatternKind::EdgeUndirected:
    case PatternKind::EdgeAnyDirection: return 1;
    case PatternKind::Concat: {
      const auto& c = std::get<Concat>(node);
      return saturating_add(c.left->min_len(), c.right->min_len());
    }
    case PatternKind::Union: {
      const auto& u = std::get<Union>(node);
      // A match takes just one branch, so the shorter one sets the bound: branches of 1 and 3
      // edges give 1.
      return std::min(u.left->min_len(), u.right->min_len());
    }
    case PatternKind::Join: {
      const auto& j = std::get<Join>(node);
      return std::min(j.left->min_len(), j.right->min_len());
    }
    case PatternKind::Filter: return std::get<Filter>(node).pattern->min_len();
    case PatternKind::Repeat: {
      const auto& r = std::get<Repeat>(node);
      // Only the lower bound matters. A body of at least 2 edges with lb 3 gives 6, and lb 0 gives
      // 0 because the body may be skipped.
      return saturating_mul(r.pattern->min_len(), r.lb);
    }
    // The pattern may match zero times, whatever its body needs.
    case PatternKind::Questioned: return 0;
    case PatternKind::Selected: return std::get<Selected>(node).pattern->min_len();
    case PatternKind::Named: return std::get<Named>(node).pattern->min_len();
  }
  util::unreachable("path pattern kind out of range");
}

// ---- Text form ----

namespace {

// An absent descriptor selects the bare form; a present one is written between open and close, so
// an edge to the right gives --> or -[...]->.
void append_element(std::string& out, const std::optional<Descriptor>& d, std::string_view bare,
                    std::string_view open, std::string_view close) {
  if (!d) {
    out += bare;
    return;
  }
  out += open;
  append_text(out, *d);
  out += close;
}

}  // namespace

void append_text(std::string& out, const PathPattern& p) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        using PP = PathPattern;
        if constexpr (std::is_same_v<N, PP::Node>) {
          append_element(out, n.desc, "()", "(", ")");
        } else if constexpr (std::is_same_v<N, PP::EdgeRight>) {
          append_element(out, n.desc, "-->", "-[", "]->");
        } else if constexpr (std::is_same_v<N, PP::EdgeLeft>) {
          append_element(out, n.desc, "<--", "<-[", "]-");
        } else if constexpr (std::is_same_v<N, PP::EdgeUndirected>) {
          append_element(out, n.desc, "~~", "~[", "]~");
        } else if constexpr (std::is_same_v<N, PP::EdgeAnyDirection>) {
          append_element(out, n.desc, "--", "-[", "]-");
        } else if constexpr (std::is_same_v<N, PP::Concat>) {
          append_text(out, *n.left);
          out += ' ';
          append_text(out, *n.right);
        } else if constexpr (std::is_same_v<N, PP::Union>) {
          // The parentheses keep the alternatives together when the union stands inside a larger
          // pattern.
          out += '(';
          append_text(out, *n.left);
          out += " | ";
          append_text(out, *n.right);
          out += ')';
        } else if constexpr (std::is_same_v<N, PP::Filter>) {
          append_text(out, *n.pattern);
          out += " WHERE ";
          append_text(out, n.cond);
        } else if constexpr (std::is_same_v<N, PP::Repeat>) {
          out += '(';
          append_text(out, *n.pattern);
          out += "){";
          out += std::to_string(n.lb);
          out += ',';
          // Without an upper bound nothing follows the comma, so lb 2 prints {2,} and bounds 2 and
          // 5 print {2,5}.
          if (n.ub) out += std::to_string(*n.ub);
          out += '}';
        } else if constexpr (std::is_same_v<N, PP::Questioned>) {
          out += '(';
          append_text(out, *n.pattern);
          out += ")?";
        } else if constexpr (std::is_same_v<N, PP::Join>) {
          // No parentheses are added, so a left-nested chain of three patterns prints flat as p1,
          // p2, p3.
          append_text(out, *n.left);
          out += ", ";
          append_text(out, *n.right);
        } else if constexpr (std::is_same_v<N, PP::Selected>) {
          append_text(out, n.prefix);
          out += ' ';
          append_text(out, *n.pattern);
        } else if constexpr (std::is_same_v<N, PP::Named>) {
          out += n.var;
          out += " = ";
          append_text(out, *n.pattern);
        }
      },
      p.node);
}

std::string to_string(const PathPattern& p) {
  std::string out;
  append_text(out, p);
  return out;
}

}  // namespace torvel::syntax
