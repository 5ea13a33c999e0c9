/*
 * Finds structural errors with two separate recursions over a pattern. structure_of_pattern and
 * structure_of_expr call each other and gather lap and call errors on the way back up, while
 * check_unbounded_in goes from the outside in and carries the prefix state down. The pattern
 * overload of check_structure runs both into one vector, the prefix walk second. Subquery bodies
 * enter both walks again through structure_of_body.
 */
#include "typing/checker/structure.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "syntax/query.h"
#include "syntax/walk.h"
#include "typing/checker/messages.h"

namespace torvel::typing::checker {

using syntax::Expr;
using syntax::PathPattern;

// Search and mode are read independently: ANY with TRAIL gives AllOrAny and restrictive = true,
// and the flag alone is then enough for check_unbounded_in.
PrefixState PrefixState::of(const syntax::PathPrefix& prefix) {
  PrefixState s;
  switch (prefix.search.kind()) {
    case syntax::PathSearchKind::All:
    case syntax::PathSearchKind::Any: s.search = Search::AllOrAny; break;
    case syntax::PathSearchKind::ShortestPaths:
    case syntax::PathSearchKind::ShortestGroups: s.search = Search::Shortest; break;
  }
  s.restrictive = prefix.mode != syntax::PathMode::Walk;
  return s;
}

// The state is passed by value, so a nested prefix changes it for its own subtree and the siblings
// keep the outer one.
void check_unbounded_in(const PathPattern& pattern, PrefixState state,
                        std::vector<std::string>& errors) {
  if (const auto* s = pattern.get_if<PathPattern::Selected>()) {
    // An inner prefix replaces the outer one.
    check_unbounded_in(*s->pattern, PrefixState::of(s->prefix), errors);
    // Without this return the descent below would visit the inner pattern again under the outer
    // state and could report a repetition that its own prefix makes finite.
    return;
  }
  if (const auto* r = pattern.get_if<PathPattern::Repeat>()) {
    // A restrictive mode accepts an unbounded repetition whatever the search is. Without one,
    // SHORTEST accepts lower bounds 0 and 1, so {1,} passes and {2,} draws
    // kShortestUnboundedFrom2; the other states refuse both.
    if (!r->ub && !state.restrictive) {
      if (state.search != PrefixState::Search::Shortest) {
        errors.emplace_back(msg::kUnboundedNeedsPrefix);
      } else if (r->lb >= 2) {
        errors.emplace_back(msg::kShortestUnboundedFrom2);
      }
    }
  }
  // This also descends into a repetition just judged, so an unbounded one nested in another gets
  // an error of its own.
  syntax::for_each_subpattern(pattern,
                         [&](const PathPattern& sub) { check_unbounded_in(sub, state, errors); });
}

std::optional<std::string> lap_length_error(const PathPattern& inner, std::uint64_t lb,
                                            std::optional<std::uint64_t> ub) {
  // With a minimum length of 0, {1,3} gives kLapNeverCompletes, {0,} gives kUnboundedEmptyLap and
  // {0,3} passes. {1,} fits both tests and reports the first.
  const std::uint64_t m = inner.min_len();
  if (lb >= 1 && m == 0) return std::string(msg::kLapNeverCompletes);
  if (!ub && m == 0) return std::string(msg::kUnboundedEmptyLap);
  return std::nullopt;
}

std::optional<std::string> call_shape_error(const Expr::Call& call) {
  const std::string_view name = call.name;
  if (msg::is_path_function(name)) {
    // Only a missing argument is an error here; the number and kind of further ones are not looked
    // at.
    if (call.args.empty()) return msg::path_arg_missing(name);
    return std::nullopt;
  }
  if (name == "CAST") {
    // The size test must come first, since args[1] exists only from two arguments on. A second
    // argument that is an ordinary expression gets the same error as a missing one.
    if (call.args.size() >= 2 && call.args[1].kind() == syntax::ExprKind::Type) return std::nullopt;
    return std::string(msg::kCastMissingTarget);
  }
  if (name == "VECTOR" && call.args.size() != 2) return msg::vector_arity(call.args.size());
  return std::nullopt;
}

namespace {

// Declared ahead because the recursion is mutual: patterns hold expressions, and expressions hold
// subqueries with patterns.
void structure_of_pattern(const PathPattern& pattern, std::vector<std::string>& errors);
void structure_of_expr(const Expr& e, std::vector<std::string>& errors);

// The patterns of a subquery body and the expressions the type checker types in it: the
// first RETURN item of a VALUE body. Each pattern starts outside any prefix.
void structure_of_body(const syntax::Query& body, bool value, std::vector<std::string>& errors) {
  for (const auto& m : body.matches) {
    // Errors stay grouped by MATCH: the lap and call errors of one pattern, then its unbounded
    // repetitions, before the next pattern starts.
    structure_of_pattern(m.pattern, errors);
    check_unbounded_in(m.pattern, PrefixState::outside(), errors);
  }
  // The list of RETURN items may be absent or empty, and front() needs neither to be the case.
  if (value && body.returns && !body.returns->empty()) {
    structure_of_expr(body.returns->front().expr, errors);
  }
}

void structure_of_expr(const Expr& e, std::vector<std::string>& errors) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          structure_of_expr(*n.base, errors);
        } else if constexpr (std::is_same_v<N, Expr::Binop>) {
          structure_of_expr(*n.left, errors);
          structure_of_expr(*n.right, errors);
        } else if constexpr (std::is_same_v<N, Expr::Unop> || std::is_same_v<N, Expr::IsNull>) {
          structure_of_expr(*n.operand, errors);
        } else if constexpr (std::is_same_v<N, Expr::Coalesce>) {
          for (const auto& a : n.args) structure_of_expr(a, errors);
        } else if constexpr (std::is_same_v<N, Expr::Call>) {
          // Arguments first: the checker types them before it judges the call.
          for (const auto& a : n.args) structure_of_expr(a, errors);
          if (auto err = call_shape_error(n)) errors.push_back(std::move(*err));
        } else if constexpr (std::is_same_v<N, Expr::Record>) {
          for (const auto& f : n.fields) structure_of_expr(f.value, errors);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          for (const auto& b : n.branches) {
            structure_of_expr(b.cond, errors);
            structure_of_expr(b.result, errors);
          }
          if (n.else_expr) structure_of_expr(**n.else_expr, errors);
        } else if constexpr (std::is_same_v<N, Expr::ListComprehension>) {
          structure_of_expr(*n.source, errors);
          if (n.filter) structure_of_expr(**n.filter, errors);
          structure_of_expr(*n.body, errors);
        } else if constexpr (std::is_same_v<N, Expr::ValueSubquery>) {
          structure_of_body(*n.body, true, errors);
        } else if constexpr (std::is_same_v<N, Expr::Exists> ||
                             std::is_same_v<N, Expr::NotExists>) {
          structure_of_body(*n.body, false, errors);
        } else if constexpr (std::is_same_v<N, Expr::Agg>) {
          // An aggregate for which general() gives null adds no error.
          if (const auto* g = n.agg->general()) structure_of_expr(g->expr, errors);
        }
        // Constants, variables, property lookups and type literals hold nothing to check.
      },
      e.node);
}

// Post-order, as typing meets them: an inner pattern before the repetition around it, a
// filtered pattern before its condition. ("?" is {0,1}: a lap of length zero neither blocks
// nor repeats it.)
void structure_of_pattern(const PathPattern& pattern, std::vector<std::string>& errors) {
  // A node or edge pattern is a leaf of this walk, and what can be wrong in it are the expressions
  // of its property filters.
  if (const syntax::Descriptor* d = pattern.element_descriptor()) {
    for (const auto& f : d->value_filters) structure_of_expr(f.expr, errors);
    return;
  }
  syntax::for_each_subpattern(pattern,
                         [&](const PathPattern& sub) { structure_of_pattern(sub, errors); });
  if (const auto* f = pattern.get_if<PathPattern::Filter>()) {
    structure_of_expr(f->cond, errors);
  } else if (const auto* r = pattern.get_if<PathPattern::Repeat>()) {
    if (auto err = lap_length_error(*r->pattern, r->lb, r->ub)) errors.push_back(std::move(*err));
  }
}

}  // namespace

std::vector<std::string> check_structure(const PathPattern& pattern) {
  std::vector<std::string> errors;
  structure_of_pattern(pattern, errors);
  check_unbounded_in(pattern, PrefixState::outside(), errors);
  return errors;
}

// The expression itself has no prefix walk; the patterns of its subqueries get theirs in
// structure_of_body.
std::vector<std::string> check_structure(const Expr& expr) {
  std::vector<std::string> errors;
  structure_of_expr(expr, errors);
  return errors;
}

}  // namespace torvel::typing::checker
