#include "planner/count_plan.h"

#include <variant>
#include <vector>

#include "planner/shape.h"
#include "util/hash_table.h"

namespace torvel::planner {

using syntax::Expr;
using syntax::PathPattern;
using syntax::PatternKind;
using util::Switch;

namespace {

using Uses = util::FlatHashMap<std::string, int>;

// The variables that occur as pattern or path variables, with the number of times each does:
// binding one named twice constrains the row, so counting cannot skip it.
void count_binders(const PathPattern& p, Uses& uses) {
  if (const syntax::Descriptor* d = p.element_descriptor()) {
    if (d->var) ++uses[*d->var];
    return;
  }
  if (const auto* n = p.get_if<PathPattern::Named>()) ++uses[n->var];
  std::visit(
      [&](const auto& n) {
        if constexpr (requires { n.left; }) {
          count_binders(*n.left, uses);
          count_binders(*n.right, uses);
        } else if constexpr (requires { n.pattern; }) {
          count_binders(*n.pattern, uses);
        }
      },
      p.node);
}

bool binds_freely(const syntax::Descriptor* d, const Uses& uses) {
  if (d == nullptr || !d->var) return true;
  auto it = uses.find(*d->var);
  return it != uses.end() && it->second == 1;
}

// Writes every node pattern's variable `from` as `to`.
void rename_node_var(PathPattern& p, const std::string& from, const std::string& to) {
  if (auto* n = p.get_if<PathPattern::Node>()) {
    if (n->desc && n->desc->var == from) n->desc->var = to;
    return;
  }
  std::visit(
      [&](auto& n) {
        if constexpr (requires { n.left; }) {
          rename_node_var(*n.left, from, to);
          rename_node_var(*n.right, from, to);
        } else if constexpr (requires { n.pattern; }) {
          rename_node_var(*n.pattern, from, to);
        }
      },
      p.node);
}

// The places of a and b in a chain without repeated variables, two edges apart.
std::optional<ChainSpan> unequal_ends_at(const PathPattern& p, std::string_view a, std::string_view b) {
  std::vector<const PathPattern*> elems;
  if (!strict_chain(p, elems)) return std::nullopt;
  util::FlatHashMap<std::string_view, std::size_t> position;
  for (std::size_t k = 0; k < elems.size(); ++k) {
    const syntax::Descriptor* d = elems[k]->element_descriptor();
    if (d != nullptr && d->var && !position.try_emplace(*d->var, k).second) return std::nullopt;
  }
  const auto at_a = position.find(a);
  const auto at_b = position.find(b);
  if (at_a == position.end() || at_b == position.end()) return std::nullopt;
  const std::size_t i = std::min(at_a->second, at_b->second);
  const std::size_t j = std::max(at_a->second, at_b->second);
  if (i % 2 != 0 || j - i != 4) return std::nullopt;
  return ChainSpan{i, j};
}

std::shared_ptr<const CountPlan::Difference> difference_plan(const PathPattern& p, const util::Switches& switches) {
  const auto* f = p.get_if<PathPattern::Filter>();
  if (f == nullptr || switches.on(Switch::DisableCountDifference)) return nullptr;
  const auto* ne = f->cond.get_if<Expr::Binop>();
  if (ne == nullptr || ne->op != syntax::BinOp::Ne) return nullptr;
  const auto* a = ne->left->get_if<Expr::Var>();
  const auto* b = ne->right->get_if<Expr::Var>();
  if (a == nullptr || b == nullptr || a->name == b->name) return nullptr;
  const PathPattern& inner = *f->pattern;
  syntax::VarSet node_vars;
  if (!pattern_is_plain(inner, node_vars) || pattern_has_kind(inner, PatternKind::Filter)) return nullptr;
  if (!node_vars.contains(a->name) || !node_vars.contains(b->name)) return nullptr;
  // A repeated edge variable is left to the rows.
  Uses uses;
  count_binders(inner, uses);
  for (const auto& [name, n] : uses) {
    if (!node_vars.contains(name) && n > 1) return nullptr;
  }
  std::optional<ChainSpan> unequal;
  if (!switches.on(Switch::DisableCountPairDifference)) unequal = unequal_ends_at(inner, a->name, b->name);
  PathPattern same = inner;
  rename_node_var(same, b->name, a->name);
  CountPlan all = count_plan(inner, switches);
  CountPlan equal = count_plan(same, switches);
  return std::make_shared<const CountPlan::Difference>(CountPlan::Difference{
      a->name, b->name, unequal, std::move(same), std::move(all), std::move(equal)});
}

// One name on two node patterns one or two edges apart and every other name once.
std::optional<ChainSpan> closed_at(const PathPattern& p) {
  std::vector<const PathPattern*> elems;
  if (!strict_chain(p, elems)) return std::nullopt;
  std::optional<ChainSpan> twice;
  util::FlatHashMap<std::string_view, std::size_t> first_at;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const syntax::Descriptor* d = elems[i]->element_descriptor();
    if (d == nullptr || !d->var) continue;
    auto [it, fresh] = first_at.try_emplace(*d->var, i);
    if (fresh) continue;
    if (twice || i % 2 != 0 || it->second % 2 != 0 || i - it->second > 4) return std::nullopt;
    twice.emplace(it->second, i);
  }
  return twice;
}

}  // namespace

bool strict_chain(const PathPattern& p, std::vector<const PathPattern*>& elems) {
  if (!chain_elements(p, elems) || elems.size() < 3 || elems.size() % 2 == 0) return false;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if ((elems[i]->kind() == PatternKind::Node) != (i % 2 == 0)) return false;
  }
  return true;
}

CountPlan count_plan(const PathPattern& p, const util::Switches& switches) {
  CountPlan plan;
  plan.difference = difference_plan(p, switches);
  Uses uses;
  count_binders(p, uses);
  // The triejoin pays off where a variable closes a cycle or joins two parts; over a pattern
  // that repeats no variable it would enumerate every row that the adjacency road only counts
  // (a 2-hop count over 1M edges: 10M rows against one degree sum per middle node).
  bool joins = false;
  for (const auto& [name, n] : uses) joins = joins || n > 1;
  const bool subquery = pattern_filters_contain_subquery(p);
  plan.by_expansion = !joins && !subquery;
  std::vector<const PathPattern*> elems;
  plan.chain = plan.by_expansion && !switches.on(Switch::DisableCountChain) && strict_chain(p, elems);
  plan.lone_node = p.kind() == PatternKind::Node && p.element_descriptor() != nullptr &&
                   !switches.on(Switch::DisableCountLoneNode);
  if (joins && !subquery && !switches.on(Switch::DisableCountClosedChain)) plan.closed_at = closed_at(p);
  // The triejoin counts where it is on for the pattern's edges; conditions inside its count
  // unless that is off.
  const bool triejoin = !switches.on(Switch::DisableLtj) &&
                        !(pattern_has_any_direction(p) && switches.on(Switch::DisableAnydirLtj));
  plan.triejoin_tests = triejoin && !switches.on(Switch::DisableLtjCountTest);
  if (p.kind() == PatternKind::Filter) {
    plan.tested_chain = !switches.on(Switch::DisableCountChainTest);
    plan.pair_walk = plan.tested_chain && !switches.on(Switch::DisableCountPairWalk);
    plan.tested_triejoin = plan.triejoin_tests;
  }
  plan.spine_triejoin = joins && triejoin;
  // Along the spine: a final node pattern that constrains nothing keeps the count of its left
  // side, and a final edge adds, per left row, the number of edges that pass its filter.
  const PathPattern* cur = &p;
  while (const auto* c = cur->get_if<PathPattern::Concat>()) {
    const PathPattern& right = *c->right;
    const syntax::Descriptor* d = right.element_descriptor();
    if (right.kind() == PatternKind::Node) {
      const bool unconstrained = d == nullptr || (d->dtype.is_any() && d->value_preds.empty());
      if (!unconstrained || !binds_freely(d, uses)) break;
      ++plan.spine_drops;
      cur = c->left.get();
      continue;
    }
    plan.spine_edge = is_edge_pattern(right) && binds_freely(d, uses);
    break;
  }
  return plan;
}

CountPlan optional_count_plan(const util::Switches& switches) {
  CountPlan plan;
  plan.optionals = !switches.on(Switch::DisableOptionalCount) && !switches.on(Switch::DisableOptionalPushdown);
  plan.optional_chains = plan.optionals && !switches.on(Switch::DisableOptionalChainCount);
  return plan;
}

}  // namespace torvel::planner
