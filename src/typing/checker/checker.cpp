// Query checking: the MATCH part and its statically-empty verdict, then the rules that concern
// the query as a whole (unbounded repetitions, selective isolation, NEAREST, GROUP BY and
// RETURN consistency, ORDER BY keys).
#include "typing/checker/checker.h"

#include <algorithm>
#include <string_view>

#include "util/hash_table.h"

#include "typing/checker/messages.h"
#include "typing/checker/pattern_walk.h"

namespace torvel::typing::checker {

using syntax::Expr;
using SK = SimpleType::Kind;

Typechecker::Typechecker(Schema schema) : schema_(std::move(schema)) {}

// A single variable of empty type is enough, since a row needs a value for every variable. With no
// bindings the path type alone decides.
bool Typechecker::matches_nothing(const PathType& path_type, const TypeEnvironment& env) {
  if (PathType::is_unsatisfiable(path_type)) return true;
  for (const auto& [name, t] : env.bindings()) {
    if (VariableType::is_empty(*t)) return true;
  }
  return false;
}

void Typechecker::dedup_warnings() {
  // The views refer into `warnings`, which is not touched until the set is done with.
  util::FlatHashSet<std::string_view> seen;
  // Marking and compacting are separate passes because the set holds views of the strings: moving
  // one during the first pass could change text that a later lookup still compares with. For the
  // warnings a, b, a the marks are true, true, false.
  seen.reserve(warnings.size());
  std::vector<bool> keep(warnings.size());
  for (std::size_t i = 0; i < warnings.size(); ++i) keep[i] = seen.insert(warnings[i]).second;
  seen.clear();
  // Closes the gaps in place: `out` is the next free slot and never passes i. The test before the
  // move avoids moving a string onto itself, which happens as long as nothing has been dropped.
  std::size_t out = 0;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) warnings[out] = std::move(warnings[i]);
    ++out;
  }
  warnings.resize(out);
}

TypecheckResult Typechecker::check_query(const syntax::Query& q) {
  // Everything an earlier query may have left in the checker is emptied, which is what allows
  // repeated calls.
  errors.clear();
  warnings.clear();
  star_names_.clear();
  scopes_.clear();
  group_vars_.clear();
  // Gathered over all MATCH statements up front, because item_has_row_aggregate() needs the whole
  // set to tell an aggregate across rows from one inside a row.
  for (const auto& m : q.matches) group_vars_.merge(m.pattern.group_vars());

  TypecheckResult result = check_match_part(q);
  // Before NEAREST adds its distance variable.
  result.statically_empty = matches_nothing(result.path_type, result.env);

  // Each pattern starts from the outside state, so a prefix in one MATCH does not make a
  // repetition in another finite.
  for (const auto& m : q.matches) check_unbounded_in(m.pattern, PrefixState::outside());
  check_selective_isolation(q);
  // Has to run before GROUP BY, RETURN and ORDER BY are typed: it adds the distance variable to
  // the environment they are checked in.
  if (q.nearest) check_nearest(*q.nearest, result.env);
  if (q.group_by) {
    for (const auto& key : *q.group_by) check_expr(key, result.env);
  }
  if (q.returns) {
    for (const auto& item : *q.returns) check_expr(item.expr, result.env);
    if (!q.group_by) {
      // Without GROUP BY the items must agree. One item with a row aggregate and one without set
      // both flags and give a single error, however many items there are. An aggregate over a
      // group variable counts as being without.
      bool with_row_agg = false;
      bool without_row_agg = false;
      for (const auto& item : *q.returns) {
        (item_has_row_aggregate(item.expr) ? with_row_agg : without_row_agg) = true;
      }
      if (with_row_agg && without_row_agg) errors.emplace_back(msg::kReturnMixesAggregates);
    } else {
      check_returns_match_group_by(q);
    }
  }
  if (q.order_by) check_order_by(q, result.env);

  // Only errors count here. Warnings leave the result ok, so they can be deduplicated afterwards.
  result.ok = errors.empty();
  dedup_warnings();
  return result;
}

TypecheckResult Typechecker::check_match_part(const syntax::Query& q) {
  // With no OPTIONAL the statements are typed as one combined pattern. Otherwise they are typed
  // one by one and their environments combined from left to right, because an optional statement
  // is joined differently from a required one.
  if (!q.has_any_optional()) return check_path_pattern(q.collapsed_pattern());

  TypecheckResult result;
  TypeEnvironment& env = result.env;
  bool first = true;
  for (const auto& m : q.matches) {
    if (first) {
      TypecheckResult r = check_path_pattern(m.pattern);
      // A leading OPTIONAL has no earlier bindings, so an empty environment takes the left side of
      // the join.
      env = m.is_optional() ? TypeEnvironment::outer_join(schema_, TypeEnvironment(), r.env)
                            : std::move(r.env);
      result.path_type = std::move(r.path_type);
      first = false;
    } else if (m.is_optional()) {
      // Evaluated once per earlier row: its filters see the earlier variables.
      scopes_.push_back(env);
      TypecheckResult r = check_path_pattern(m.pattern);
      // Must pair with the push, or later MATCH statements would be typed with this scope still on
      // the stack.
      scopes_.pop_back();
      env = TypeEnvironment::outer_join(schema_, env, r.env);
    } else {
      TypecheckResult r = check_path_pattern(m.pattern);
      if (auto merged = TypeEnvironment::meet(schema_, env, r.env)) {
        // Compares the merged types with both sides, so it must come before `env` is overwritten.
        warn_for_collapsed_bindings(*merged, env, r.env);
        env = std::move(*merged);
      } else {
        // `env` keeps the bindings from before this MATCH, and checking goes on with them.
        errors.push_back(msg::concat_failed(merged.error()));
      }
    }
  }
  return result;
}

// A variable inside a selected pattern may also occur elsewhere in the query only if it is the
// first or last of the top node variables. Occurring elsewhere shows as a total above the inner
// count: once inside and once in another MATCH is 2 against 1 and is reported, while twice inside
// and nowhere else is 2 against 2 and is accepted.
void Typechecker::check_selective_isolation(const syntax::Query& q) {
  VarCounts total;
  std::vector<const syntax::PathPattern::Selected*> selected;
  for (const auto& m : q.matches) {
    // The totals must cover every MATCH before any selected pattern is judged, hence the separate
    // loop below.
    count_var_occurrences(m.pattern, total);
    collect_selected(m.pattern, selected);
  }
  for (const auto* s : selected) {
    if (s->prefix.search.kind() == syntax::PathSearchKind::All) continue;
    std::vector<std::string> top;
    collect_top_node_vars(*s->pattern, top);
    VarCounts inner;
    count_var_occurrences(*s->pattern, inner);
    std::vector<std::string_view> shared;
    for (const auto& [name, count] : inner) {
      // Without top node variables no name is exempt. With just one, it is both front and back.
      if (!top.empty() && (name == top.front() || name == top.back())) continue;
      const auto it = total.find(name);
      if (it != total.end() && it->second > count) shared.push_back(name);
    }
    if (shared.empty()) continue;
    // Makes the message independent of the order in which the counts are iterated.
    std::sort(shared.begin(), shared.end());
    std::string joined;
    for (std::size_t i = 0; i < shared.size(); ++i) {
      // The separator closes one quoted name and opens the next, so the joined text lacks the
      // outermost backticks: a and b become a`, `b.
      if (i > 0) joined += "`, `";
      joined += shared[i];
    }
    errors.push_back(msg::selective_shares_interior(joined));
  }
}

void Typechecker::check_nearest(const syntax::NearestClause& n, TypeEnvironment& env) {
  if (const VariableType* t = env.get(n.var)) {
    if (!t->is(VariableType::Kind::Node) && !t->is(VariableType::Kind::Union)) {
      errors.push_back(msg::nearest_not_node(n.var, to_string(*t)));
    }
  } else {
    errors.push_back(msg::nearest_unbound(n.var));
  }
  // Typed before the distance variable is added, so the query vector cannot refer to the distance
  // it produces. It is refused only when its type has nothing in common with a list.
  const SimpleType qt = check_expr(n.query, env);
  if (SimpleType::is_empty(SimpleType::meet(qt, SimpleType::list(SimpleType::star())))) {
    errors.push_back(msg::nearest_not_vector(to_string(qt)));
  }
  if (n.k == 0) warnings.emplace_back(msg::kNearestZero);
  if (n.dist_var) {
    // On a clash the existing binding keeps its type, so later clauses are checked against the
    // original variable.
    if (env.get(*n.dist_var)) {
      errors.push_back(msg::nearest_shadows(*n.dist_var));
    } else {
      env.set(*n.dist_var, VariableType::scalar(SimpleType::f()));
    }
  }
}

bool Typechecker::item_has_row_aggregate(const Expr& item) const {
  // An aggregate over a group variable's values works inside one row, not across rows.
  return item.has_row_aggregate(
      [&](std::string_view name) { return group_vars_.find(name) != group_vars_.end(); });
}

// An item passes in one of three ways: it contains an aggregate or a subquery, it equals a key as
// an expression, or it reads only variables that are themselves keys. With GROUP BY a, b.x the
// items a.y and b.x pass, but b.z is reported, because the key b.x does not make b a key variable.
void Typechecker::check_returns_match_group_by(const syntax::Query& q) {
  const std::vector<Expr>& keys = *q.group_by;
  syntax::VarSet key_vars;
  for (const auto& k : keys) {
    if (const auto* v = k.get_if<Expr::Var>()) key_vars.insert(v->name);
  }
  for (const auto& item : *q.returns) {
    const Expr& e = item.expr;
    if (e.contains_agg() || e.contains_subquery()) continue;
    if (std::find(keys.begin(), keys.end(), e) != keys.end()) continue;
    syntax::VarSet read;
    e.referenced_vars(read);
    // A constant reads no variable and is not determined by the keys unless it is one.
    const bool determined =
        !read.empty() && std::all_of(read.begin(), read.end(),
                                     [&](const std::string& v) { return key_vars.contains(v); });
    if (!determined) errors.push_back(msg::not_determined_by_group(syntax::to_string(e)));
  }
}

void Typechecker::check_order_by(const syntax::Query& q, const TypeEnvironment& env) {
  const std::vector<syntax::SortSpec>& specs = *q.order_by;
  // Without RETURN this is 0, so every column key is out of bounds and the code below never
  // reaches into an absent list.
  const std::size_t n = q.returns ? q.returns->size() : 0;
  bool any_expr = false;
  bool any_column = false;
  for (const auto& s : specs) {
    (s.key.kind() == syntax::SortKeyKind::Expr ? any_expr : any_column) = true;
  }
  if (any_expr && any_column) errors.emplace_back(msg::kOrderByMixesKeys);

  for (const auto& s : specs) {
    SimpleType t;
    switch (s.key.kind()) {
      case syntax::SortKeyKind::Expr: t = order_key_type(*s.key.get_if<Expr>(), env); break;
      case syntax::SortKeyKind::Column: {
        // Columns count from 0: with two RETURN items, 0 and 1 are accepted and 2 is reported. The
        // `continue` goes to the next sort key, skipping the comparability test.
        const std::uint64_t c = s.key.get_if<syntax::SortKey::Column>()->col;
        if (c >= n) {
          errors.push_back(msg::order_column_out_of_bounds(c, n));
          continue;
        }
        t = order_key_type((*q.returns)[c].expr, env);
        break;
      }
      case syntax::SortKeyKind::ColumnCast: {
        const auto& cc = *s.key.get_if<syntax::SortKey::ColumnCast>();
        if (cc.col >= n) {
          errors.push_back(msg::order_column_out_of_bounds(cc.col, n));
          continue;
        }
        // The type named by the cast decides alone; the column's own expression is not typed here.
        t = cc.ty;
        break;
      }
      case syntax::SortKeyKind::ColumnField: {
        const auto& cf = *s.key.get_if<syntax::SortKey::ColumnField>();
        if (cf.col >= n) {
          errors.push_back(msg::order_column_out_of_bounds(cf.col, n));
          continue;
        }
        t = order_key_type((*q.returns)[cf.col].expr, env);
        // Each step replaces t by the type of the named field. For a record {a: {b: integer}} the
        // path a, b ends at integer. For {a: integer} the step b is an error and t becomes the
        // empty type, which the first test lets through, so the rest of the path adds no further
        // errors.
        for (const auto& field : cf.path) {
          if (t.is(SK::Star) || t.is(SK::Zero)) continue;
          if (t.is(SK::Record)) {
            const auto it = t.fields().find(field);
            // A field the record lacks gives the empty type without an error at this point. The
            // conditional builds its own SimpleType before the assignment, so t is not overwritten
            // while its fields are being read.
            t = it != t.fields().end() ? SimpleType(it->second) : SimpleType::zero();
          } else {
            errors.push_back(msg::order_field_on_non_record(field, to_string(t)));
            t = SimpleType::zero();
          }
        }
        break;
      }
    }
    if (!is_orderable_per_iso_22_14(t)) {
      errors.push_back(msg::order_key_not_comparable(syntax::to_string(s.key), to_string(t)));
    }
  }
}

}  // namespace torvel::typing::checker
