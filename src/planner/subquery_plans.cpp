// The plans of a statement's correlated subqueries (plan.h, SubqueryPlan), made with the
// statement's own plan so that nothing of a body is weighed again while its bindings run.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elaborate/walk.h"
#include "planner/planner.h"
#include "planner/reads.h"
#include "planner/search_pin.h"
#include "planner/shape.h"
#include "syntax/path_pattern.h"

namespace torvel::planner {

using syntax::Expr;
using syntax::PathPattern;
using syntax::Query;
using syntax::VarSet;
using util::Switch;
using SubqueryPlans = std::vector<std::shared_ptr<const SubqueryPlan>>;

namespace {

void plan_body(const Expr& e, const Query& body, const VarSet& scope, const util::Switches& switches,
               SubqueryPlans& out);

// The subqueries an expression holds outside their bodies, each bound around by `scope`.
void plan_in_expr(const Expr& e, const VarSet& scope, const util::Switches& switches, SubqueryPlans& out) {
  auto visit = [&](auto& self, const Expr& x) -> void {
    if (const Query* body = elaborate::subquery_body(x)) {
      plan_body(x, *body, scope, switches, out);
      return;
    }
    elaborate::for_each_subexpr(x, [&](const Expr& sub) { self(self, sub); });
  };
  visit(visit, e);
}

void plan_body(const Expr& e, const Query& body, const VarSet& scope, const util::Switches& switches,
               SubqueryPlans& out) {
  auto plan = std::make_shared<SubqueryPlan>();
  plan->body = &body;
  plan->exists = e.get_if<Expr::ValueSubquery>() == nullptr;
  const VarSet own = query_freevars(body);
  if (!body.has_any_optional() && !body.has_any_selected()) {
    PathPattern collapsed = body.collapsed_pattern();
    if (!collapsed.has_undirected_edge()) {
      plan->plain = pattern_is_plain(collapsed, plan->node_vars);
      plan->collapsed = std::make_shared<const PathPattern>(std::move(collapsed));
    }
  }
  if (!switches.on(Switch::DisableSubquerySearchPin)) plan->search_pin = search_pin(body);
  // The table answers a body that shares one node with the rows around it; which one the rows
  // bind is known here, as the body's variables that the patterns around it name.
  std::vector<std::string> shared;
  for (const std::string& v : own) {
    if (scope.contains(v)) shared.push_back(v);
  }
  if (shared.size() == 1) plan->table = subquery_table_plan(body, plan->exists, shared.front(), switches);
  plan->top_k = !plan->exists && body.order_by && top_k_applies(body, 1, switches);
  out.push_back(std::move(plan));
  VarSet inner = scope;
  for (const std::string& v : own) inner.insert(v);
  elaborate::for_each_query_expr(body, [&](const Expr& x) { plan_in_expr(x, inner, switches, out); });
}

}  // namespace

SubqueryPlans plan_subqueries(const Query& q, const util::Switches& switches) {
  SubqueryPlans out;
  const VarSet scope = query_freevars(q);
  elaborate::for_each_query_expr(q, [&](const Expr& e) { plan_in_expr(e, scope, switches, out); });
  return out;
}

void plan_subqueries(const PathPattern& p, const VarSet& scope, const util::Switches& switches, SubqueryPlans& out) {
  elaborate::for_each_pattern_expr(p, [&](const Expr& e) { plan_in_expr(e, scope, switches, out); });
}

void plan_subqueries(const Expr& e, const VarSet& scope, const util::Switches& switches, SubqueryPlans& out) {
  plan_in_expr(e, scope, switches, out);
}

}  // namespace torvel::planner
