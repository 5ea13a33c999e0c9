// INSERT patterns: flattening, the labels of new elements, and the node and edge passes.
#include "runtime/insert.h"

#include <utility>

#include "runtime/dm.h"
#include "typing/validate.h"

namespace torvel::runtime {

using model::PathValue;
using model::Value;
using syntax::PathPattern;
using syntax::PatternKind;
using typing::LabelType;

namespace {

std::string unsupported(const PathPattern& p) {
  return "INSERT path pattern contains an unsupported construct: " + syntax::to_string(p);
}

// The slot of an element's variable, interned when new; kNoSlot for an element without one.
constexpr Slot kNoSlot = ~Slot{0};
Slot slot_of(VarTable& vars, const syntax::Descriptor* d) {
  return d != nullptr && d->var ? vars.intern(*d->var) : kNoSlot;
}

std::string label_refusal(LabelType::Kind k) {
  switch (k) {
    case LabelType::Kind::Or: return "INSERT: label union (A | B) is not allowed in element creation; pick one label";
    case LabelType::Kind::Neg: return "INSERT: negated labels (!:L) are not allowed in element creation";
    default: return "INSERT: empty label set rejected";
  }
}

}  // namespace

std::expected<void, std::string> flatten_into(const PathPattern& pattern, std::vector<FlatEl>& elements) {
  // A long chain nests to the left as deep as it is long: walk it with a stack of our own,
  // left operand first, so the elements come out in text order.
  std::vector<const PathPattern*> pending{&pattern};
  while (!pending.empty()) {
    const PathPattern& p = *pending.back();
    pending.pop_back();
    switch (p.kind()) {
      case PatternKind::Node: elements.push_back({FlatEl::Kind::Node, FlatEl::Dir::Right, p.element_descriptor()}); break;
      case PatternKind::EdgeRight:
        elements.push_back({FlatEl::Kind::Edge, FlatEl::Dir::Right, p.element_descriptor()});
        break;
      case PatternKind::EdgeLeft:
        elements.push_back({FlatEl::Kind::Edge, FlatEl::Dir::Left, p.element_descriptor()});
        break;
      case PatternKind::EdgeUndirected:
        elements.push_back({FlatEl::Kind::Edge, FlatEl::Dir::Undirected, p.element_descriptor()});
        break;
      case PatternKind::Concat: {
        const auto& c = *p.get_if<PathPattern::Concat>();
        pending.push_back(c.right.get());
        pending.push_back(c.left.get());
        break;
      }
      default: return std::unexpected(unsupported(p));
    }
  }
  return {};
}

std::expected<std::vector<FlatEl>, std::string> flatten_insert_pattern(const PathPattern& pattern) {
  std::vector<FlatEl> elements;
  if (auto ok = flatten_into(pattern, elements); !ok) return std::unexpected(std::move(ok).error());
  if (elements.empty()) return std::unexpected("empty INSERT path pattern");
  if (!elements.front().is_node() || !elements.back().is_node()) {
    return std::unexpected("INSERT path pattern must start and end with a node");
  }
  return elements;
}

std::expected<model::LabelSet, std::string> labels_from_dtype(const LabelType& label) {
  switch (label.kind()) {
    case LabelType::Kind::Label: return model::LabelSet{label.name()};
    case LabelType::Kind::Star:
    case LabelType::Kind::Top: return model::LabelSet();
    case LabelType::Kind::And: break;
    default: return std::unexpected(label_refusal(label.kind()));
  }
  // A new element carries a set of plain labels, each once: a disjunction or negation anywhere
  // in the conjunction has no set to give, and "*" adds nothing.
  std::vector<const LabelType*> conjuncts;
  LabelType::push_conjuncts(label, conjuncts);
  std::vector<std::string_view> names;
  for (const LabelType* c : conjuncts) {
    switch (c->kind()) {
      case LabelType::Kind::Label: {
        bool seen = false;
        for (std::string_view n : names) seen = seen || n == c->name();
        if (!seen) names.push_back(c->name());
        break;
      }
      case LabelType::Kind::Star:
      case LabelType::Kind::Top: break;
      default: return std::unexpected(label_refusal(c->kind()));
    }
  }
  return model::LabelSet::of(names);
}

model::PropertyMap eval_props_from_descriptor(std::span<const syntax::ValueFilter> entries, Runtime& runtime,
                                              const Assignment& row) {
  model::PropertyMap props;
  for (const syntax::ValueFilter& f : entries) {
    ExprResult v = runtime.run_expr(row, f.expr);
    // A NULL value (a failing expression included) is no property, and a later entry of the
    // same key still wins over an earlier one.
    if (v && !v->is_null()) {
      props.insert_or_assign(f.prop, std::move(*v));
    } else {
      props.erase(f.prop);
    }
  }
  return props;
}

namespace {

// The labels and properties of a new element; none for an element written without a descriptor.
std::expected<std::pair<model::LabelSet, model::PropertyMap>, std::string> new_content(const syntax::Descriptor* d,
                                                                                 Runtime& runtime,
                                                                                 const Assignment& row) {
  if (d == nullptr) return std::pair<model::LabelSet, model::PropertyMap>{};
  auto labels = labels_from_dtype(d->dtype.label);
  if (!labels) return std::unexpected(std::move(labels).error());
  return std::pair{std::move(*labels), eval_props_from_descriptor(d->value_filters, runtime, row)};
}

}  // namespace

InsertOp::InsertOp(std::span<const PathPattern> patterns) {
  flat_.reserve(patterns.size());
  for (const PathPattern& p : patterns) flat_.push_back(flatten_insert_pattern(p));
}

std::expected<void, std::string> InsertOp::apply(store::LazyGraphStore& store, Runtime& runtime, Assignment& row,
                                                 const typing::Schema* schema, DmExecution& out) {
  VarTable& vars = runtime.vars();
  for (const auto& flat : flat_) {
    if (!flat) return std::unexpected(flat.error());
    nodes_.clear();
    // Node pass: every node of the pattern exists before its first edge is made.
    for (const FlatEl& el : *flat) {
      if (!el.is_node()) continue;
      const syntax::Descriptor* d = el.desc;
      const Slot slot = slot_of(vars, d);
      if (row.has(slot)) {
        if (!d->dtype.label.is(LabelType::Kind::Star) || !d->value_filters.empty()) {
          return std::unexpected("INSERT: variable " + *d->var +
                                 " is already bound; bound IEPs cannot carry labels or property sets (§16.5 GR10 a.iii)");
        }
        const Binding b = row.binding(slot);
        if (!b.is_node()) return std::unexpected("INSERT: variable " + *d->var + " is not a node reference");
        nodes_.push_back(b.id);
        continue;
      }
      auto content = new_content(d, runtime, row);
      if (!content) return std::unexpected(std::move(content).error());
      auto& [labels, props] = *content;
      if (schema != nullptr) {
        if (auto ok = typing::validate_node_against_schema(labels, props, *schema); !ok) {
          return std::unexpected(std::move(ok).error());
        }
      }
      const model::NodeId id = store.insert_node(std::move(labels), std::move(props));
      runtime.graph_changed(false);
      if (slot != kNoSlot) row.set(slot, Binding::node(id));
      ++out.nodes_inserted;
      nodes_.push_back(id);
    }
    // Edge pass: an edge joins the nodes of the node elements on either side of it.
    std::size_t k = 0;  // node elements before the current element
    for (const FlatEl& el : *flat) {
      if (el.is_node()) {
        ++k;
        continue;
      }
      const syntax::Descriptor* d = el.desc;
      const Slot slot = slot_of(vars, d);
      if (row.has(slot)) {
        return std::unexpected("INSERT: edge variable " + *d->var +
                               " is already bound; insert edge patterns are always defining (§16.5 GR10 a.i)");
      }
      const model::NodeId left = nodes_[k - 1];
      const model::NodeId right = nodes_[k];
      for (model::NodeId n : {left, right}) {
        if (!store.is_node_alive(n)) {
          return std::unexpected("INSERT edge: endpoint node id " + std::to_string(n) +
                                 " is not in the current working graph (G1003)");
        }
      }
      auto content = new_content(d, runtime, row);
      if (!content) return std::unexpected(std::move(content).error());
      auto& [labels, props] = *content;
      const bool directed = el.dir != FlatEl::Dir::Undirected;
      const model::NodeId src = el.dir == FlatEl::Dir::Left ? right : left;
      const model::NodeId tgt = el.dir == FlatEl::Dir::Left ? left : right;
      const model::EdgeId id = store.insert_edge(src, tgt, directed, std::move(labels), std::move(props));
      runtime.graph_changed(true);
      ++out.edges_inserted;
      if (schema != nullptr) {
        if (auto ok = typing::validate_edge_against_schema(store, id, *schema); !ok) {
          return std::unexpected(std::move(ok).error());
        }
      }
      if (slot != kNoSlot) row.set(slot, Binding::edge(id, directed));
    }
  }
  return {};
}

}  // namespace torvel::runtime
