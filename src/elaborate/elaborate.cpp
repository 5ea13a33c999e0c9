/*
 * Rewrites a query tree so that property maps in patterns become filter conditions. A first walk
 * gathers the names bound anywhere in the tree and seeds the name generator; a second rewrites
 * patterns, then the clauses that read them, and ends with hoisting. Patterns and expressions
 * recurse into each other, and a subquery body met on the way is treated as a query of its own.
 * Its generator is separate but shares one counter with the outer one, which keeps generated names
 * distinct across the tree.
 */
#include "elaborate/elaborate.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "elaborate/hoist.h"
#include "elaborate/walk.h"
#include "typing/property_type.h"
#include "util/error.h"

namespace torvel::elaborate {

using syntax::Descriptor;
using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using typing::PropertyType;
using typing::SimpleType;

// ---- Fresh names ----

FreshVars::FreshVars(NameSet used) : shared_(std::make_shared<Shared>()) {
  shared_->used = std::move(used);
}

// The counter advances on skipped names too, so no number is tried twice and drawn names need not
// be added to the used set. If "_brisen_elab_1" is taken, the first two draws give 0 and 2. The
// used set is finite, so the loop ends.
std::string FreshVars::draw() {
  for (;;) {
    std::string name = "_brisen_elab_" + std::to_string(shared_->counter++);
    if (!shared_->used.contains(name)) return name;
  }
}

std::string FreshVars::next() {
  if (handed_out_ == reserved_.size()) return draw();
  // The string is moved out, so a reserved slot can be read once; handed_out_ only grows.
  return std::move(reserved_[handed_out_++]);
}

void FreshVars::reserve(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) reserved_.push_back(draw());
}

FreshVars FreshVars::nested() const { return FreshVars(shared_); }

namespace {

// ---- Names of a whole query tree ----

void collect_tree_names(const Query& q, NameSet& out);

// The names bound by the patterns of every subquery body inside `e`, at any depth.
void collect_expr_tree_names(const Expr& e, NameSet& out) {
  if (const Query* body = subquery_body(e)) {
    collect_tree_names(*body, out);
    // collect_tree_names has already gone through the expressions of the body, including deeper
    // subqueries.
    return;
  }
  for_each_subexpr(e, [&](const Expr& c) { collect_expr_tree_names(c, out); });
}

void collect_tree_names(const Query& q, NameSet& out) {
  for (const auto& m : q.matches) elaborate::visit(m.pattern, out);
  for_each_query_expr(q, [&](const Expr& e) { collect_expr_tree_names(e, out); });
}

// Anonymous elements carrying a property map, which each take one fresh name.
std::size_t count_names_needed(const PathPattern& p) {
  // This test must agree with the one that makes elaborate_element draw a name. For (:A {x: 1})-[e
  // {w: 2}]->({y: 3}) the count is 2, since e has its own variable. A count too low would let
  // subquery names slip in between those of the elements.
  if (const Descriptor* d = p.element_descriptor()) {
    return !d->var && !d->value_filters.empty() ? 1 : 0;
  }
  std::size_t n = 0;
  syntax::for_each_subpattern(p, [&](const PathPattern& c) { n += count_names_needed(c); });
  return n;
}

// ---- Expressions ----

Query elaborate_body(Query q, FreshVars& fresh);

Expr elaborate_expr_with(Expr e, const FreshVars& outer) {
  if (Query* body = subquery_body(e)) {
    // The nested generator starts without reservations, so the body cannot use up names set aside
    // for the enclosing query's elements.
    FreshVars sub = outer.nested();
    *body = elaborate_body(std::move(*body), sub);
    return e;
  }
  for_each_subexpr(e, [&](Expr& c) { c = elaborate_expr_with(std::move(c), outer); });
  return e;
}

// ---- Patterns ----

PropertyType with_field(const PropertyType& p, const std::string& name, SimpleType t) {
  PropertyType::Fields fields = p.fields();
  // A type already present for the key is replaced, so for a key listed twice the later literal
  // decides. Kinds other than Open come out closed, which is why the caller keeps the Zero kind
  // away.
  fields.insert_or_assign(name, std::move(t));
  return p.is(PropertyType::Kind::Open) ? PropertyType::open(std::move(fields))
                                        : PropertyType::closed(std::move(fields));
}

// Turns the property map of an element into a Filter over the element.
template <class Element>
PathPattern elaborate_element(Element el, FreshVars& fresh) {
  // Callers must pass an element with a descriptor and at least one filter; elaborate_pattern
  // checks both. The variable is settled first because the condition built below refers to the
  // element by it.
  Descriptor& d = *el.desc;
  if (!d.var) d.var = fresh.next();
  // The empty property type admits nothing already; it takes no entries.
  if (!d.dtype.props.is(PropertyType::Kind::Zero)) {
    for (const auto& vf : d.value_filters) {
      // Only literals contribute a type: {age: 30} adds int | float for age, while {age: x} leaves
      // the descriptor type alone. Both still become conditions.
      if (auto t = literal_property_type(vf.expr)) {
        d.dtype.props = with_field(d.dtype.props, vf.prop, std::move(*t));
      }
    }
  }
  for (auto& vf : d.value_filters) vf.expr = elaborate_expr_with(std::move(vf.expr), fresh);
  Expr cond = filters_to_expr(*d.var, std::move(d.value_filters));
  // The list was moved from, which leaves its content unspecified. Clearing it makes the element
  // count as having no map if it is looked at again.
  d.value_filters.clear();
  return PathPattern::filter(PathPattern(std::move(el)), std::move(cond));
}

// ---- Queries ----

// GROUP BY keys: a bare name that no pattern binds but a RETURN alias names stands for that
// item's expression, unless the item aggregates.
Expr resolve_group_key(Expr key, const NameSet& bound, const Query& q, const FreshVars& fresh) {
  const auto* v = key.get_if<Expr::Var>();
  if (v == nullptr) return elaborate_expr_with(std::move(key), fresh);
  // A name bound by a pattern wins over an alias of the same spelling.
  if (bound.contains(v->name) || !q.returns) return key;
  for (const auto& item : *q.returns) {
    if (item.alias && *item.alias == v->name) {
      // The item's expression was elaborated before the keys, so the copy is used as it is. With
      // RETURN n.age AS a, the key a becomes n.age; with RETURN count(n) AS a it stays a.
      return item.expr.contains_agg() ? key : item.expr;
    }
  }
  return key;
}

Query elaborate_body(Query q, FreshVars& fresh) {
  std::size_t needed = 0;
  for (const auto& m : q.matches) needed += count_names_needed(m.pattern);
  // Suppose two anonymous elements need names and the map of the first holds a subquery that needs
  // one. The outer query reserves 0 and 1 here, so the subquery draws 2, although it is elaborated
  // before the second element takes 1.
  fresh.reserve(needed);

  for (auto& m : q.matches) m.pattern = elaborate_pattern(std::move(m.pattern), fresh);
  if (q.returns) {
    for (auto& item : *q.returns) item.expr = elaborate_expr_with(std::move(item.expr), fresh);
  }
  if (q.order_by) {
    for (auto& spec : *q.order_by) {
      if (Expr* key = spec.key.get_if<Expr>()) *key = elaborate_expr_with(std::move(*key), fresh);
    }
  }
  // This step relies on the RETURN items being elaborated already, since a key may be replaced by
  // a copy of one.
  if (q.group_by) {
    NameSet bound;
    for (const auto& m : q.matches) elaborate::visit(m.pattern, bound);
    for (auto& key : *q.group_by) key = resolve_group_key(std::move(key), bound, q, fresh);
  }
  if (q.nearest) q.nearest->query = elaborate_expr_with(std::move(q.nearest->query), fresh);
  // Hoisting comes last because it also has to place the conditions that elaboration just made
  // from property maps.
  return hoist_query(std::move(q));
}

}  // namespace

Query elaborate_query(Query q) {
  NameSet used;
  collect_tree_names(q, used);
  FreshVars fresh(std::move(used));
  return elaborate_body(std::move(q), fresh);
}

PathPattern elaborate_pattern(PathPattern p, FreshVars& fresh) {
  return std::visit(
      [&](auto&& n) -> PathPattern {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (requires { n.desc; }) {
          // Elements without a map, or with an empty one, pass through unchanged and stay
          // anonymous if they were.
          if (!n.desc || n.desc->value_filters.empty()) return PathPattern(std::move(n));
          return elaborate_element(std::move(n), fresh);
        } else if constexpr (std::is_same_v<N, PathPattern::Filter>) {
          *n.pattern = elaborate_pattern(std::move(*n.pattern), fresh);
          n.cond = elaborate_expr_with(std::move(n.cond), fresh);
          return PathPattern(std::move(n));
        } else if constexpr (requires { n.left; }) {
          *n.left = elaborate_pattern(std::move(*n.left), fresh);
          *n.right = elaborate_pattern(std::move(*n.right), fresh);
          return PathPattern(std::move(n));
        } else {
          *n.pattern = elaborate_pattern(std::move(*n.pattern), fresh);
          return PathPattern(std::move(n));
        }
      },
      std::move(p.node));
}

Expr elaborate_expr(Expr e) {
  // The used set covers the subqueries of this one expression, and the counter starts at 0. Names
  // are therefore unique within the result, not across separate calls.
  NameSet used;
  collect_expr_tree_names(e, used);
  return elaborate_expr_with(std::move(e), FreshVars(std::move(used)));
}

Expr filters_to_expr(const std::string& var, std::vector<syntax::ValueFilter> filters) {
  if (filters.empty()) throw util::FatalError("at least one filter");
  Expr chain = eq(var, filters.front().prop, std::move(filters.front().expr));
  for (std::size_t i = 1; i < filters.size(); ++i) {
    chain = Expr::binop(syntax::BinOp::And, std::move(chain),
                        eq(var, filters[i].prop, std::move(filters[i].expr)));
  }
  return chain;
}

Expr eq(const std::string& var, const std::string& key, Expr e) {
  return Expr::binop(syntax::BinOp::Eq, Expr::attr(var, key), std::move(e));
}

std::optional<SimpleType> literal_property_type(const Expr& e) {
  const auto* c = e.get_if<Expr::Const>();
  if (c == nullptr) return std::nullopt;
  switch (c->value.kind()) {
    case model::ValueKind::Int:
    // Both number kinds give the union, so a literal 30 does not exclude a property stored as
    // 30.0.
    case model::ValueKind::Float: return SimpleType::union_of(SimpleType::z(), SimpleType::f());
    case model::ValueKind::Str: return SimpleType::s();
    case model::ValueKind::Bool: return SimpleType::b();
    default: return std::nullopt;
  }
}

void visit(const PathPattern& p, NameSet& used) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (requires { n.desc; }) {
          if (n.desc && n.desc->var) used.insert(*n.desc->var);
        } else if constexpr (requires { n.left; }) {
          elaborate::visit(*n.left, used);
          elaborate::visit(*n.right, used);
        } else {
          // A named path adds its own name and is then descended into like the other nodes with a
          // single child.
          if constexpr (std::is_same_v<N, PathPattern::Named>) used.insert(n.var);
          elaborate::visit(*n.pattern, used);
        }
      },
      p.node);
}

}  // namespace torvel::elaborate
