// Subquery bodies, typed inside the environment of the expression that holds them, and the
// warnings for bindings that a combination of two environments left empty.
#include "typing/checker/checker.h"
#include "typing/checker/messages.h"

namespace torvel::typing::checker {

TypecheckResult Typechecker::check_subquery_body(const syntax::Query& body,
                                                 const TypeEnvironment& outer) {
  TypeEnvironment acc = outer;
  // Filters inside the body read outer variables through the scope.
  scopes_.push_back(outer);
  TypecheckResult out;
  bool first = true;
  for (const auto& m : body.matches) {
    // A later OPTIONAL statement is evaluated once per row of the statements before it, so its
    // filters also see the body's own earlier variables.
    const bool correlated = !first && m.is_optional();
    if (correlated) scopes_.push_back(acc);
    TypecheckResult r = check_path_pattern(m.pattern);
    if (correlated) scopes_.pop_back();
    if (first) out.path_type = std::move(r.path_type);
    first = false;
    if (m.is_optional()) {
      acc = TypeEnvironment::outer_join(schema_, acc, r.env);
    } else if (auto merged = TypeEnvironment::meet(schema_, acc, r.env)) {
      acc = std::move(*merged);
    } else {
      errors.push_back(msg::body_concat_failed(merged.error()));
    }
    // The engine evaluates a body with no path-search prefix in force, so an unbounded
    // repetition in it needs a prefix of its own, as at the top of a query.
    check_unbounded_in(m.pattern, PrefixState::outside());
  }
  scopes_.pop_back();

  out.statically_empty = matches_nothing(out.path_type, acc);
  out.env = std::move(acc);
  return out;
}

void Typechecker::warn_for_collapsed_bindings(const TypeEnvironment& merged,
                                              const TypeEnvironment& left,
                                              const TypeEnvironment& right) {
  for (const auto& [name, t] : merged.bindings()) {
    if (!VariableType::is_empty(*t)) continue;
    const VariableType* l = left.get(name);
    const VariableType* r = right.get(name);
    const bool l_live = l && !VariableType::is_empty(*l);
    const bool r_live = r && !VariableType::is_empty(*r);
    if (l && r) {
      if (!l_live || !r_live) continue;
      std::string a = short_var_type(*l);
      std::string b = short_var_type(*r);
      // Equal short forms would read as a contradiction with itself: show the full types.
      if (a == b) {
        a = to_string(*l);
        b = to_string(*r);
      }
      warnings.push_back(msg::cannot_be_both(name, a, b));
    } else if (l_live) {
      warnings.push_back(msg::collapses(name, short_var_type(*l)));
    } else if (r_live) {
      warnings.push_back(msg::collapses(name, short_var_type(*r)));
    }
  }
}

}  // namespace torvel::typing::checker
