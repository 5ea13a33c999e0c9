#include "planner/edge_walk.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planner/reads.h"
#include "planner/shape.h"

namespace torvel::planner {

using syntax::Expr;
using syntax::GeneralSetKind;
using syntax::PathPattern;
using syntax::PatternKind;
using syntax::Query;
using util::Switch;

std::optional<AggSpec> walked_aggregate(const Expr& e, const Expr::AttrLookup*& arg) {
  arg = nullptr;
  const auto* ag = e.get_if<Expr::Agg>();
  if (ag == nullptr) return std::nullopt;
  AggSpec spec{AggKind::CountStar, End::A, {}, 0};
  const syntax::Aggregator::GeneralSet* g = ag->agg->general();
  if (g == nullptr) return spec;
  const bool distinct = g->quantifier == syntax::SetQuantifier::Distinct;
  switch (g->kind) {
    case GeneralSetKind::Count:
      spec.kind = AggKind::Count;
      spec.distinct = distinct;
      break;
    case GeneralSetKind::Sum:
    case GeneralSetKind::Avg:
      if (distinct) return std::nullopt;
      spec.kind = g->kind == GeneralSetKind::Sum ? AggKind::Sum : AggKind::Avg;
      break;
    case GeneralSetKind::Min: spec.kind = AggKind::Min; break;
    case GeneralSetKind::Max: spec.kind = AggKind::Max; break;
    default: return std::nullopt;
  }
  arg = g->expr.get_if<Expr::AttrLookup>();
  if (arg == nullptr) return std::nullopt;
  spec.prop = arg->attr;
  spec.arg = &g->expr;
  return spec;
}

namespace {

// The aggregate `e` whose argument is an expression computed from a, b and the edge k (where
// given) alone, other than a lone property or variable: End::Pair. A DISTINCT count, sum or average keeps values the walk of pairs
// does not; MIN and MAX are the same without it.
std::optional<AggSpec> pair_aggregate(const Expr& e, const std::string& a, const std::string& b,
                                      const std::string* k) {
  const auto* ag = e.get_if<Expr::Agg>();
  if (ag == nullptr) return std::nullopt;
  const syntax::Aggregator::GeneralSet* g = ag->agg->general();
  if (g == nullptr || g->expr.get_if<Expr::AttrLookup>() != nullptr || g->expr.get_if<Expr::Var>() != nullptr ||
      g->expr.contains_agg() ||
      g->expr.contains_subquery()) {
    return std::nullopt;
  }
  AggSpec spec{AggKind::CountStar, End::Pair, {}, 0};
  switch (g->kind) {
    case GeneralSetKind::Count: spec.kind = AggKind::Count; break;
    case GeneralSetKind::Sum: spec.kind = AggKind::Sum; break;
    case GeneralSetKind::Avg: spec.kind = AggKind::Avg; break;
    case GeneralSetKind::Min: spec.kind = AggKind::Min; break;
    case GeneralSetKind::Max: spec.kind = AggKind::Max; break;
    default: return std::nullopt;
  }
  if (g->quantifier == syntax::SetQuantifier::Distinct && spec.kind != AggKind::Min && spec.kind != AggKind::Max) {
    return std::nullopt;
  }
  syntax::VarSet vars;
  g->expr.referenced_vars(vars);
  if (vars.empty() || std::any_of(vars.begin(), vars.end(), [&](const std::string& v) { return v != a && v != b && (k == nullptr || v != *k); })) {
    return std::nullopt;
  }
  spec.arg = &g->expr;
  return spec;
}

// COUNT(DISTINCT v) of one of the walk's variables `v` itself (a node or the edge): its end,
// or none for any other aggregate.
std::optional<AggSpec> element_count(const Expr& e, const std::string& a, const std::optional<std::string>& b,
                                     const std::string* k) {
  const auto* ag = e.get_if<Expr::Agg>();
  if (ag == nullptr) return std::nullopt;
  const syntax::Aggregator::GeneralSet* g = ag->agg->general();
  if (g == nullptr || g->kind != GeneralSetKind::Count || g->quantifier != syntax::SetQuantifier::Distinct) {
    return std::nullopt;
  }
  const auto* v = g->expr.get_if<Expr::Var>();
  if (v == nullptr) return std::nullopt;
  AggSpec spec{AggKind::Count, End::A, {}, 0};
  spec.distinct = true;
  spec.element = true;
  if (v->name == a) {
    spec.end = End::A;
  } else if (b && v->name == *b) {
    spec.end = End::B;
  } else if (k != nullptr && v->name == *k) {
    spec.end = End::Edge;
  } else {
    return std::nullopt;
  }
  return spec;
}

}  // namespace

std::optional<SortedItems> sort_items(const std::vector<syntax::ReturnItem>& items, const std::string& a,
                                      const std::optional<std::string>& b, const std::string* k, bool plain_b,
                                      bool elements, bool plain_both) {
  SortedItems out;
  out.item_agg.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Expr& e = items[i].expr;
    if (computed_from(e, a) || (plain_b && b && computed_from(e, *b)) ||
        (plain_both && b && computed_from_ends(e, a, *b))) {
      out.plain_items = true;
      continue;
    }
    const Expr::AttrLookup* arg = nullptr;
    std::optional<AggSpec> spec = walked_aggregate(e, arg);
    if (!spec && elements) spec = element_count(e, a, b, k);
    if (!spec && b) {
      spec = pair_aggregate(e, a, *b, k);
      out.pairs = out.pairs || spec;
    }
    if (!spec) return std::nullopt;
    if (arg != nullptr) {
      if (arg->var == a) {
        spec->end = End::A;
      } else if (b && arg->var == *b) {
        spec->end = End::B;
      } else if (k != nullptr && arg->var == *k) {
        spec->end = End::Edge;
      } else {
        return std::nullopt;
      }
    }
    out.item_agg[i] = static_cast<std::uint32_t>(out.aggs.size());
    out.aggs.push_back(*spec);
  }
  return out;
}

std::vector<const Expr*> group_keys(const Query& q) {
  std::vector<const Expr*> keys;
  if (q.group_by) {
    for (const Expr& key : *q.group_by) keys.push_back(&key);
  } else {
    for (const syntax::ReturnItem& item : *q.returns) {
      if (!item.is_aggregate()) keys.push_back(&item.expr);
    }
  }
  return keys;
}

std::string_view edge_walk_name(EdgeWalk walk) {
  switch (walk) {
    case EdgeWalk::EdgeKey: return "walking the edge's keys";
    case EdgeWalk::Pairs: return "walking the rows' pairs";
    case EdgeWalk::BothEnds: return "walking pairs of ends";
    case EdgeWalk::WithEdge: return "walking each row's edge";
    case EdgeWalk::FirstNode: return "walking each first node";
  }
  return "";
}

namespace {

// Whether every ORDER BY key of the groups is an item, or reads the groups' first node `a`
// alone (evaluated on each group's first row).
bool ordered_by_items_or(const Query& q, std::string_view a) {
  if (!q.order_by) return true;
  return std::all_of(q.order_by->begin(), q.order_by->end(), [&](const syntax::SortSpec& s) {
    const Expr* e = s.key.get_if<Expr>();
    if (e == nullptr) return true;
    return reads_only(*e, a) || std::any_of(q.returns->begin(), q.returns->end(),
                                             [&](const syntax::ReturnItem& item) { return item.expr == *e; });
  });
}

// The walk of groups keyed on `a`, or none; `k`: the edge's variable where it is neither end.
std::optional<EdgeWalk> walk_keyed_on_a(const Query& q, const std::string& a, const std::optional<std::string>& b,
                                        const std::string* k, PatternKind edge, bool keyed,
                                        const util::Switches& switches) {
  const std::vector<syntax::ReturnItem>& items = *q.returns;
  if (k != nullptr && !switches.on(Switch::DisableEdgeAggregateEdgeProps)) {
    const bool reads_edge = std::any_of(items.begin(), items.end(), [&](const syntax::ReturnItem& item) {
      const Expr::AttrLookup* arg = nullptr;
      return walked_aggregate(item.expr, arg) && arg != nullptr && arg->var == *k;
    });
    if (reads_edge) return EdgeWalk::WithEdge;
  }
  const std::optional<SortedItems> sorted =
      sort_items(items, a, b, k, false, !switches.on(Switch::DisableEdgeAggregateDistinctElements));
  if (!sorted) return std::nullopt;
  const bool directed = edge == PatternKind::EdgeRight || edge == PatternKind::EdgeLeft;
  bool edge_args = false;
  for (const AggSpec& s : sorted->aggs) {
    // COUNT(DISTINCT k) counts the rows of a directed edge; of another, a pair may meet k twice.
    if (s.element && s.end == End::Edge) {
      if (!directed) return std::nullopt;
    } else if (s.end == End::Edge) {
      edge_args = true;
    }
  }
  if (sorted->pairs) {
    if (!b || switches.on(Switch::DisableEdgeAggregatePairArgs)) return std::nullopt;
    return EdgeWalk::Pairs;
  }
  // The edge's own properties are the walk with each row's edge (or the rows').
  if (edge_args) return std::nullopt;
  // Without keys every row falls into one group; an item over a would then read its first row.
  if (!keyed && sorted->plain_items) return std::nullopt;
  if (!ordered_by_items_or(q, a)) return std::nullopt;
  return EdgeWalk::FirstNode;
}

}  // namespace

std::optional<EdgeWalkChoice> choose_edge_walk(const Query& as_written, const Query* form, const Expr* filter,
                                               const util::Switches& switches) {
  const Query& q = form != nullptr ? *form : as_written;
  if (q.matches.size() != 1 || !q.returns) return std::nullopt;
  const PathPattern& pattern = q.matches.front().pattern;
  const std::optional<std::array<const PathPattern*, 3>> chain = edge_chain(pattern);
  if (!chain) return std::nullopt;
  const syntax::Descriptor* ad = (*chain)[0]->element_descriptor();
  const syntax::Descriptor* kd = (*chain)[1]->element_descriptor();
  const syntax::Descriptor* bd = (*chain)[2]->element_descriptor();
  if (ad == nullptr || !ad->var) return std::nullopt;
  const std::string& a = *ad->var;
  std::optional<std::string> b;
  if (bd != nullptr && bd->var) b = *bd->var;

  EdgeWalkChoice choice;
  // The rows of the query as written come from its join; where its WHERE was made the edge's
  // tests in `form`, from the join of form's chain written from the same first node, which binds
  // the same rows in the same order.
  const PathPattern* written = &as_written.matches.front().pattern;
  bool far_led = false;  // the join binds the walk's far end first
  if (written->get_if<PathPattern::Filter>() != nullptr) {
    while (const auto* f = written->get_if<PathPattern::Filter>()) written = f->pattern.get();
    std::vector<const PathPattern*> elems;
    if (form == nullptr || !chain_elements(*written, elems) || elems.empty()) return std::nullopt;
    const syntax::Descriptor* first = elems.front()->element_descriptor();
    if (first != nullptr && first->var && *first->var == a) {
      choice.joined = std::make_shared<const PathPattern>(pattern);
    } else {
      std::optional<PathPattern> from_far_end = written_from_far_end(pattern);
      if (!from_far_end) return std::nullopt;
      choice.joined = std::make_shared<const PathPattern>(std::move(*from_far_end));
      far_led = true;
    }
  } else if (const std::optional<std::array<const PathPattern*, 3>> as_chain = edge_chain(*written)) {
    const syntax::Descriptor* first = (*as_chain)[0]->element_descriptor();
    far_led = first == nullptr || !first->var || *first->var != a;
  }

  const std::vector<const Expr*> keys = group_keys(q);
  // The edge's variable where it is neither end.
  const std::string* k = kd != nullptr && kd->var && *kd->var != a && (!b || *kd->var != *b) ? &*kd->var : nullptr;
  // The walk of pairs reads each row's edge only in the order the first node leads.
  const auto reads_k = [&](const Expr& e) { return k != nullptr && expr_reads(e).contains(*k); };
  const bool pairs_read_k = (filter != nullptr && reads_k(*filter)) ||
                            std::any_of(q.returns->begin(), q.returns->end(),
                                        [&](const syntax::ReturnItem& item) { return reads_k(item.expr); });
  auto chosen = [&](EdgeWalk walk) -> std::optional<EdgeWalkChoice> {
    if (walk == EdgeWalk::Pairs && far_led && pairs_read_k) return std::nullopt;
    choice.walk = walk;
    return std::optional<EdgeWalkChoice>(std::move(choice));
  };
  const auto* edge_key = keys.size() == 1 ? keys[0]->get_if<Expr::AttrLookup>() : nullptr;
  // A WHERE over both ends: the walk of pairs tests each row as it folds it; beside a key of the
  // edge, a WHERE of the edge alone is the key's groups counted where it passes.
  if (filter != nullptr) {
    if (!b || switches.on(Switch::DisableEdgeAggregatePairArgs)) return std::nullopt;
    if (k != nullptr && edge_key != nullptr && computed_from(*filter, *k) && reads_only(*keys[0], *k)) {
      return chosen(EdgeWalk::EdgeKey);
    }
    return chosen(EdgeWalk::Pairs);
  }
  // Groups keyed on a property of the edge are counted edge by edge.
  if (keys.size() == 1 && kd != nullptr && kd->var && reads_only(*keys[0], *kd->var)) {
    if (edge_key == nullptr || k == nullptr) return std::nullopt;
    return chosen(EdgeWalk::EdgeKey);
  }
  const bool keyed_on_a = std::all_of(keys.begin(), keys.end(), [&](const Expr* key) { return computed_from(*key, a); });
  if (!keyed_on_a) {
    // Keys over both ends: groups of pairs, walked from whichever end the join binds first.
    const bool both = b && form == nullptr && std::all_of(keys.begin(), keys.end(), [&](const Expr* x) {
      return reads_only(*x, a) || reads_only(*x, *b);
    });
    const bool pair_args = b && !switches.on(Switch::DisableEdgeAggregatePairArgs);
    if (!both) {
      // Keys computed from the pair (a.age + b.age): groups of the rows' values.
      const bool of_pairs = pair_args && form == nullptr && std::all_of(keys.begin(), keys.end(), [&](const Expr* x) {
        return computed_from_ends(*x, a, *b);
      });
      if (!of_pairs) return std::nullopt;
      return chosen(EdgeWalk::Pairs);
    }
    if (pair_args) {
      const std::optional<SortedItems> sorted = sort_items(*q.returns, a, b, nullptr, true);
      if (sorted && sorted->pairs) return chosen(EdgeWalk::Pairs);
    }
    return chosen(EdgeWalk::BothEnds);
  }
  const std::optional<EdgeWalk> walk =
      walk_keyed_on_a(q, a, b, k, (*chain)[1]->kind(), !keys.empty(), switches);
  if (!walk) return std::nullopt;
  return chosen(*walk);
}

}  // namespace torvel::planner
