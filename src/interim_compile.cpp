/*
 * Rewrites the parsed query in place, one MATCH statement at a time. Elaborator walks a pattern
 * and empties its property maps, gathering non-constant entries in conds, which the entry function
 * then joins into one filter around that pattern. conds is cleared per statement, while fresh runs
 * on so that generated names stay distinct across statements.
 */
#include "interim_compile.h"

#include <utility>
#include <variant>

#include "parser/grammar.h"

namespace torvel {

using syntax::BinOp;
using syntax::Expr;
using syntax::PathPattern;

namespace {

struct Elaborator {
  int fresh = 0;
  std::vector<Expr> conds;  // conditions of the statement being elaborated

  void pattern(PathPattern& p) {
    std::visit(
        [&](auto& n) {
          if constexpr (requires { n.desc; }) {
            if (n.desc) descriptor(*n.desc);
          } else if constexpr (requires { n.left; }) {
            pattern(*n.left);
            pattern(*n.right);
          } else if constexpr (requires { n.pattern; }) {
            pattern(*n.pattern);
          }
        },
        p.node);
  }

  void descriptor(syntax::Descriptor& d) {
    for (auto& f : d.value_filters) {
      if (const auto* c = f.expr.get_if<Expr::Const>()) {
        d.value_preds.push_back(syntax::ValuePred{f.prop, BinOp::Eq, c->value});
        continue;
      }
      // The condition needs a name to refer to: an unnamed descriptor with {a: x.b} becomes
      // _interim_0, giving _interim_0.a = x.b, and its later entries reuse that name.
      if (!d.var) d.var = "_interim_" + std::to_string(fresh++);
      conds.push_back(Expr::binop(BinOp::Eq, Expr::attr(*d.var, f.prop), std::move(f.expr)));
    }
    d.value_filters.clear();
  }
};

}  // namespace

std::expected<InterimCompiled, std::string> interim_compile_query(const typing::Schema&, std::string_view text) {
  auto parsed = parser::parse_query(text);
  if (!parsed) return std::unexpected("Parse error: " + parsed.error());
  InterimCompiled out;
  out.query = std::move(*parsed);
  Elaborator e;
  for (auto& m : out.query.matches) {
    e.conds.clear();
    e.pattern(m.pattern);
    if (e.conds.empty()) continue;
    Expr all = std::move(e.conds.front());
    // Folds to the left in walk order: c0, c1, c2 become (c0 AND c1) AND c2.
    for (std::size_t i = 1; i < e.conds.size(); ++i) all = Expr::binop(BinOp::And, std::move(all), std::move(e.conds[i]));
    m.pattern = PathPattern::filter(std::move(m.pattern), std::move(all));
  }
  return out;
}

}  // namespace torvel
