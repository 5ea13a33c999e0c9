// Fixtures for the type checker tests: a small social graph type, queries parsed and given the
// two rewrites the checker expects (property maps as filters), and the outcome of one check.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/grammar.h"
#include "syntax/query.h"
#include "typing/checker/checker.h"
#include "typing/type_builders.h"

namespace torvel::typing::checker::testing {

using namespace torvel::typing::testing;

// Person {age int, name str} and City {name str}, closed; Thing, open; KNOWS {since int} from
// Person to Person and LIVES_IN from Person to City, both directed. No undirected edge type.
inline Schema social() {
  const VariableType person = N(Lb("Person"), Closed({{"age", Z()}, {"name", S()}}));
  const VariableType city = N(Lb("City"), Closed({{"name", S()}}));
  const VariableType thing = N(Lb("Thing"), Open());
  return Schema::from_parts({person, city, thing},
                            {Dir(D(Lb("KNOWS"), Closed({{"since", Z()}})), person, person),
                             Dir(D(Lb("LIVES_IN"), Closed()), person, city)});
}

// Property maps turned into filters, as elaboration leaves them: an element with a map gets a
// variable if it has none, the literal types join its property type, and the map becomes a
// Filter of the element with the AND chain of property comparisons. Top-level patterns only.
inline void elaborate_maps(syntax::PathPattern& p, int& fresh);

// The condition of one element's map, or none when it has no map; the map is emptied.
inline std::optional<syntax::Expr> map_condition(std::optional<syntax::Descriptor>& d, int& fresh) {
  if (!d || d->value_filters.empty()) return std::nullopt;
  if (!d->var) d->var = "_fresh_" + std::to_string(fresh++);
  std::optional<syntax::Expr> cond;
  for (auto& f : d->value_filters) {
    std::optional<SimpleType> lit;
    if (const auto* c = f.expr.get_if<syntax::Expr::Const>()) {
      switch (c->value.kind()) {
        case model::ValueKind::Int:
        case model::ValueKind::Float: lit = SimpleType::union_of(Z(), F()); break;
        case model::ValueKind::Str: lit = S(); break;
        case model::ValueKind::Bool: lit = B(); break;
        default: break;
      }
    }
    if (lit && !d->dtype.props.is(PropertyType::Kind::Zero)) {
      auto fields = d->dtype.props.fields();
      fields.insert_or_assign(f.prop, *lit);
      d->dtype.props = d->dtype.props.is(PropertyType::Kind::Open)
                           ? PropertyType::open(std::move(fields))
                           : PropertyType::closed(std::move(fields));
    }
    syntax::Expr eq = syntax::Expr::binop(syntax::BinOp::Eq, syntax::Expr::attr(*d->var, f.prop),
                                          std::move(f.expr));
    cond = cond ? syntax::Expr::binop(syntax::BinOp::And, std::move(*cond), std::move(eq))
                : std::move(eq);
  }
  d->value_filters.clear();
  return cond;
}

inline void elaborate_maps(syntax::PathPattern& p, int& fresh) {
  std::optional<syntax::Expr> cond;
  std::visit(
      [&](auto& n) {
        if constexpr (requires { n.desc; }) {
          cond = map_condition(n.desc, fresh);
        } else if constexpr (requires { n.left; }) {
          elaborate_maps(*n.left, fresh);
          elaborate_maps(*n.right, fresh);
        } else if constexpr (requires { n.pattern; }) {
          elaborate_maps(*n.pattern, fresh);
        }
      },
      p.node);
  if (cond) {
    syntax::PathPattern element = std::move(p);
    p = syntax::PathPattern::filter(std::move(element), std::move(*cond));
  }
}

inline syntax::Query parse(std::string_view text) {
  auto q = parser::parse_query(text);
  if (!q) ADD_FAILURE() << "does not parse: " << text << ": " << q.error();
  if (!q) return syntax::Query{};
  int fresh = 0;
  for (auto& m : q->matches) elaborate_maps(m.pattern, fresh);
  return std::move(*q);
}

// What one check_query reports.
struct Outcome {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool ok = true;
  bool statically_empty = false;
};

inline Outcome check(std::string_view text, const Schema& schema = social()) {
  Typechecker tc(schema);
  TypecheckResult r = tc.check_query(parse(text));
  return {tc.errors, tc.warnings, r.ok, r.statically_empty};
}

using Texts = std::vector<std::string>;

// One query and everything check_query should say about it.
struct QueryCase {
  std::string_view query;
  Texts errors;
  Texts warnings;
  bool statically_empty = false;
};

inline void expect_cases(const std::vector<QueryCase>& cases, const Schema& schema = social()) {
  for (const auto& c : cases) {
    const Outcome got = check(c.query, schema);
    EXPECT_EQ(got.errors, c.errors) << c.query;
    EXPECT_EQ(got.warnings, c.warnings) << c.query;
    EXPECT_EQ(got.ok, c.errors.empty()) << c.query;
    EXPECT_EQ(got.statically_empty, c.statically_empty) << c.query;
  }
}

// Text forms of social() types that messages quote.
inline const std::string kPersonText = "⸨Person {age:int,name:str}⸩";
// A KNOWS edge as a pattern refines it: endpoints are the schema's types met with any node.
inline const std::string kKnowsText =
    "⸨(Person & *) {age:int,name:str}⸩-[KNOWS {since:int}]->⸨(Person & *) {age:int,name:str}⸩";

}  // namespace torvel::typing::checker::testing
