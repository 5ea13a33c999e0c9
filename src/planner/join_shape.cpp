#include "planner/join_shape.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "util/hash_table.h"

namespace torvel::planner {

using syntax::Descriptor;
using syntax::PathPattern;
using syntax::PatternKind;
using typing::LabelType;

namespace {

constexpr std::string_view kFreshPrefix = "_ltj_";

struct FlatElement {
  bool is_edge;
  EdgeKind kind;
  const Descriptor* desc;
};

bool conjunction_of_labels(const LabelType& t) {
  if (t.is(LabelType::Kind::Label)) return true;
  return t.is(LabelType::Kind::And) && conjunction_of_labels(t.left()) && conjunction_of_labels(t.right());
}

bool label_any(const LabelType& t) { return t.is(LabelType::Kind::Star) || t.is(LabelType::Kind::Top); }

// Whether the element's labels say no more than the list of its required labels: no
// constraint, a single label or a conjunction of labels.
bool labels_are_required_only(const LabelType& t) { return label_any(t) || conjunction_of_labels(t); }

bool props_unconstrained(const typing::PropertyType& p) {
  return p.is(typing::PropertyType::Kind::Open) && p.fields().empty();
}

class ShapeReader {
 public:
  bool top(const PathPattern& p) {
    if (const auto* f = p.get_if<PathPattern::Filter>()) {
      // A WHERE over the whole comma join keeps its parts apart.
      if (!top(*f->pattern)) return false;
      out_.conditions.push_back(&f->cond);
      return true;
    }
    if (const auto* j = p.get_if<PathPattern::Join>()) return top(*j->left) && top(*j->right);
    const std::size_t lo = out_.edges.size();
    lone_.reset();
    if (!part(p)) return false;
    Component c{lo, out_.edges.size(), std::nullopt};
    if (c.lo == c.hi) {
      // Only a part that is one node pattern can stand without an edge.
      if (!lone_) return false;
      c.node = lone_;
    }
    out_.components.push_back(c);
    return true;
  }

  std::optional<JoinShape> finish() {
    if (failed_ || out_.edges.empty() || out_.var_names.size() > kMaxJoinVars) return std::nullopt;
    // One part is one path: no parts to tell apart.
    if (out_.components.size() == 1 && !out_.components.front().node) out_.components.clear();
    // A part without an edge is its node's test; the node must be bound by another part's
    // triple, or the rows would be a product the join does not form.
    for (const Component& c : out_.components) {
      if (!c.node) continue;
      const bool bound = std::any_of(out_.edges.begin(), out_.edges.end(),
                                     [&](const JoinEdge& e) { return e.src == *c.node || e.tgt == *c.node; });
      if (!bound) return std::nullopt;
    }
    // An edge variable is bound once per edge: used twice, or also naming a node, the rows
    // would have to agree on it, which the join does not check.
    // The join's own fresh names must not meet a name of the pattern.
    for (const std::string& n : names_) {
      if (n.starts_with(kFreshPrefix)) return std::nullopt;
    }
    util::FlatHashSet<std::string> edge_names;
    for (const JoinEdge& e : out_.edges) {
      if (!e.name) continue;
      if (!edge_names.insert(*e.name).second || names_.contains(*e.name)) return std::nullopt;
      if (e.name->starts_with(kFreshPrefix)) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  bool part(const PathPattern& p) {
    switch (p.kind()) {
      case PatternKind::Node: lone_ = node_var(p.element_descriptor()); return !failed_;
      case PatternKind::Concat: lone_.reset(); return concat(p);
      case PatternKind::Filter: {
        const auto& f = *p.get_if<PathPattern::Filter>();
        if (!part(*f.pattern)) return false;
        out_.conditions.push_back(&f.cond);
        return true;
      }
      case PatternKind::Join: {
        const auto& j = *p.get_if<PathPattern::Join>();
        // Two parts inside one: neither is a lone node of the outer join.
        const bool ok = part(*j.left) && part(*j.right);
        lone_.reset();
        return ok;
      }
      default: return false;
    }
  }

  // A WHERE inside an element or a parenthesised part is kept with the others: rows are
  // filtered once complete, which is the same as filtering as soon as its variables are bound.
  bool flatten(const PathPattern& p, std::vector<FlatElement>& out) {
    switch (p.kind()) {
      case PatternKind::Filter: {
        const auto& f = *p.get_if<PathPattern::Filter>();
        out_.conditions.push_back(&f.cond);
        return flatten(*f.pattern, out);
      }
      case PatternKind::Concat: {
        const auto& c = *p.get_if<PathPattern::Concat>();
        return flatten(*c.left, out) && flatten(*c.right, out);
      }
      case PatternKind::Node: out.push_back({false, EdgeKind::Right, p.element_descriptor()}); return true;
      case PatternKind::EdgeRight: out.push_back({true, EdgeKind::Right, p.element_descriptor()}); return true;
      case PatternKind::EdgeLeft: out.push_back({true, EdgeKind::Left, p.element_descriptor()}); return true;
      case PatternKind::EdgeUndirected:
        out.push_back({true, EdgeKind::Undirected, p.element_descriptor()});
        return true;
      case PatternKind::EdgeAnyDirection:
        out.push_back({true, EdgeKind::AnyDirection, p.element_descriptor()});
        return true;
      default: return false;
    }
  }

  bool concat(const PathPattern& p) {
    std::vector<FlatElement> flat;
    if (!flatten(p, flat) || flat.empty() || flat[0].is_edge) return false;
    JoinVar current = node_var(flat[0].desc);
    std::size_t i = 1;
    while (i < flat.size()) {
      const FlatElement& edge = flat[i];
      if (!edge.is_edge) return false;
      JoinVar target;
      if (i + 1 < flat.size() && !flat[i + 1].is_edge) {
        target = node_var(flat[i + 1].desc);
        i += 2;
      } else {
        target = fresh_var();
        i += 1;
      }
      add_edge(edge, current, target);
      current = target;
    }
    return !failed_ && !out_.edges.empty();
  }

  void add_edge(const FlatElement& edge, JoinVar current, JoinVar target) {
    JoinEdge rec{current, target, std::nullopt, edge.kind, {}, nullptr, {}};
    const Descriptor* d = edge.desc;
    if (d == nullptr) {
      rec.req = {EdgeLabelReq::Kind::Free, nullptr, fresh_var()};
    } else {
      rec.name = d->var;
      rec.required = LabelType::required_labels(d->dtype.label);
      if (rec.required.empty()) {
        rec.req = {EdgeLabelReq::Kind::Free, label_any(d->dtype.label) ? nullptr : &d->dtype.label, fresh_var()};
      } else if (d->dtype.label.is(LabelType::Kind::Label)) {
        rec.req = {EdgeLabelReq::Kind::Exact, nullptr, 0};
      } else {
        rec.req = {EdgeLabelReq::Kind::Check, &d->dtype.label, 0};
      }
      const bool labels_tested = rec.req.kind == EdgeLabelReq::Kind::Check || rec.req.labels != nullptr;
      if (labels_tested || !d->value_preds.empty() || !props_unconstrained(d->dtype.props)) rec.test = d;
    }
    if (edge.kind == EdgeKind::Left) std::swap(rec.src, rec.tgt);
    out_.edges.push_back(std::move(rec));
  }

  JoinVar node_var(const Descriptor* d) {
    const JoinVar v = d == nullptr || !d->var ? fresh_var() : get_or_create(*d->var);
    if (d == nullptr) return v;
    if (d->var) names_.insert(*d->var);
    for (std::string_view label : LabelType::required_labels(d->dtype.label)) {
      NodeTest f{NodeTest::Kind::Label, v, std::string(label), {}, {}, syntax::BinOp::Eq, nullptr, nullptr};
      out_.filters.push_back(std::move(f));
    }
    for (const auto& pred : d->value_preds) {
      NodeTest f{NodeTest::Kind::Compare, v, {}, pred.prop, pred.value, pred.op, nullptr, nullptr};
      out_.filters.push_back(std::move(f));
    }
    if (!labels_are_required_only(d->dtype.label) || !props_unconstrained(d->dtype.props)) {
      NodeTest f{NodeTest::Kind::Element, v, {}, {}, {}, syntax::BinOp::Eq, nullptr, d};
      out_.filters.push_back(std::move(f));
    }
    return v;
  }

  JoinVar fresh_var() {
    std::string name = std::string(kFreshPrefix) + std::to_string(fresh_counter_++);
    const JoinVar v = get_or_create(name);
    out_.anon_vars.push_back(v);
    return v;
  }

  JoinVar get_or_create(const std::string& name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    const std::size_t id = out_.var_names.size();
    // Past the id range the decomposition is declined; ids keep being handed out (wrapped) so
    // that the walk finishes without special cases.
    if (id >= kMaxJoinVars) failed_ = true;
    out_.var_names.push_back(name);
    ids_.emplace(name, static_cast<JoinVar>(id));
    return static_cast<JoinVar>(id);
  }

  JoinShape out_;
  util::FlatHashMap<std::string, JoinVar> ids_;
  util::FlatHashSet<std::string> names_;  // the node variables the pattern names
  std::uint64_t fresh_counter_ = 0;
  bool failed_ = false;
  std::optional<JoinVar> lone_;  // the variable of the part just read when it is one node pattern
};

}  // namespace

std::optional<JoinShape> join_shape(const PathPattern& pattern) {
  ShapeReader r;
  if (!r.top(pattern)) return std::nullopt;
  return r.finish();
}

}  // namespace torvel::planner
