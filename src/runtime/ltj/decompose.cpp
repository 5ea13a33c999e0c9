#include "runtime/ltj/decompose.h"

#include <algorithm>
#include <string_view>

#include "util/hash_table.h"

namespace torvel::runtime::ltj {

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

class Decomposer {
 public:
  explicit Decomposer(const TripleIndex& index) : index_(index) {}

  bool top(const PathPattern& p) {
    if (const auto* f = p.get_if<PathPattern::Filter>()) {
      // A WHERE over the whole comma join keeps its parts apart.
      if (!top(*f->pattern)) return false;
      out_.conditions.push_back(&f->cond);
      return true;
    }
    if (const auto* j = p.get_if<PathPattern::Join>()) return top(*j->left) && top(*j->right);
    const std::size_t lo = out_.triples.size();
    lone_.reset();
    if (!part(p)) return false;
    Component c{lo, out_.triples.size(), std::nullopt};
    if (c.lo == c.hi) {
      // Only a part that is one node pattern can stand without an edge.
      if (!lone_) return false;
      c.node = lone_;
    }
    out_.components.push_back(c);
    return true;
  }

  std::optional<Decomposition> finish() {
    if (failed_ || out_.triples.empty() || out_.var_names.size() > kMaxVars) return std::nullopt;
    // One part is one path: no parts to tell apart.
    if (out_.components.size() == 1 && !out_.components.front().node) out_.components.clear();
    // A part without an edge is its node's test; the node must be bound by another part's
    // triple, or the rows would be a product the join does not form.
    for (const Component& c : out_.components) {
      if (!c.node) continue;
      const bool bound = std::any_of(out_.triples.begin(), out_.triples.end(), [&](const TriplePattern& t) {
        return (t.terms[0].is_var() && t.terms[0].var_id() == *c.node) ||
               (t.terms[2].is_var() && t.terms[2].var_id() == *c.node);
      });
      if (!bound) return std::nullopt;
    }
    // An edge variable is bound once per edge: used twice, or also naming a node, the rows
    // would have to agree on it, which the join does not check.
    // The join's own fresh names must not meet a name of the pattern.
    for (const std::string& n : names_) {
      if (n.starts_with(kFreshPrefix)) return std::nullopt;
    }
    util::FlatHashSet<std::string> edge_names;
    for (const EdgeRecord& e : out_.edges) {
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
    VarId current = node_var(flat[0].desc);
    std::size_t i = 1;
    while (i < flat.size()) {
      const FlatElement& edge = flat[i];
      if (!edge.is_edge) return false;
      VarId target;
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
    return !failed_ && !out_.triples.empty();
  }

  void add_edge(const FlatElement& edge, VarId current, VarId target) {
    EdgeRecord rec{current, target, std::nullopt, edge.kind, {}, nullptr};
    Term label = Term::constant(kNoLabel);
    const Descriptor* d = edge.desc;
    if (d == nullptr) {
      const VarId v = fresh_var();
      label = Term::var(v);
      rec.req = {EdgeLabelReq::Kind::Free, nullptr, v};
    } else {
      rec.name = d->var;
      const std::vector<std::string_view> required = LabelType::required_labels(d->dtype.label);
      if (required.empty()) {
        const VarId v = fresh_var();
        label = Term::var(v);
        rec.req = {EdgeLabelReq::Kind::Free, label_any(d->dtype.label) ? nullptr : &d->dtype.label, v};
      } else {
        label = Term::constant(rarest_label(required));
        if (d->dtype.label.is(LabelType::Kind::Label)) {
          rec.req = {EdgeLabelReq::Kind::Exact, nullptr, 0};
        } else {
          rec.req = {EdgeLabelReq::Kind::Check, &d->dtype.label, 0};
        }
      }
      const bool labels_tested = rec.req.kind == EdgeLabelReq::Kind::Check || rec.req.labels != nullptr;
      if (labels_tested || !d->value_preds.empty() || !props_unconstrained(d->dtype.props)) rec.test = d;
    }
    if (edge.kind == EdgeKind::Left) {
      out_.triples.emplace_back(Term::var(target), label, Term::var(current));
      rec.src = target;
      rec.tgt = current;
    } else {
      out_.triples.emplace_back(Term::var(current), label, Term::var(target));
    }
    out_.edges.push_back(std::move(rec));
  }

  std::uint32_t rarest_label(const std::vector<std::string_view>& required) {
    // One label has no rival to be weighed against: no count (pinned runs plan once per row).
    if (required.size() == 1) return index_.label_id(required.front()).value_or(kNoLabel);
    std::optional<std::pair<std::uint64_t, std::uint32_t>> best;  // (size, label id)
    for (std::string_view name : required) {
      const std::optional<std::uint32_t> id = index_.label_id(name);
      if (!id) continue;
      // Two distinct throw-away variables around the label: the count of its tuples.
      LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::constant(*id), Term::var(1)), index_);
      const std::uint64_t size = it.subtree_size(SpoPos::S);
      if (!best || size < best->first || (size == best->first && *id < best->second)) best = {size, *id};
    }
    return best ? best->second : kNoLabel;
  }

  VarId node_var(const Descriptor* d) {
    const VarId v = d == nullptr || !d->var ? fresh_var() : get_or_create(*d->var);
    if (d == nullptr) return v;
    if (d->var) names_.insert(*d->var);
    for (std::string_view label : LabelType::required_labels(d->dtype.label)) {
      FilterKind f{FilterKind::Kind::Label, v, std::string(label), {}, {}, syntax::BinOp::Eq, nullptr, nullptr};
      out_.filters.push_back(std::move(f));
    }
    for (const auto& pred : d->value_preds) {
      FilterKind f{FilterKind::Kind::Compare, v, {}, pred.prop, pred.value, pred.op, nullptr, nullptr};
      out_.filters.push_back(std::move(f));
    }
    if (!labels_are_required_only(d->dtype.label) || !props_unconstrained(d->dtype.props)) {
      FilterKind f{FilterKind::Kind::Element, v, {}, {}, {}, syntax::BinOp::Eq, nullptr, d};
      out_.filters.push_back(std::move(f));
    }
    return v;
  }

  VarId fresh_var() {
    std::string name = std::string(kFreshPrefix) + std::to_string(fresh_counter_++);
    const VarId v = get_or_create(name);
    out_.anon_vars.push_back(v);
    return v;
  }

  VarId get_or_create(const std::string& name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    const std::size_t id = out_.var_names.size();
    // Past the id range the decomposition is declined; ids keep being handed out (wrapped) so
    // that the walk finishes without special cases.
    if (id >= kMaxVars) failed_ = true;
    out_.var_names.push_back(name);
    ids_.emplace(name, static_cast<VarId>(id));
    return static_cast<VarId>(id);
  }

  const TripleIndex& index_;
  Decomposition out_;
  util::FlatHashMap<std::string, VarId> ids_;
  util::FlatHashSet<std::string> names_;  // the node variables the pattern names
  std::uint64_t fresh_counter_ = 0;
  bool failed_ = false;
  std::optional<VarId> lone_;  // the variable of the part just read when it is one node pattern
};

}  // namespace

std::optional<Decomposition> decompose(const PathPattern& pattern, const TripleIndex& index) {
  Decomposer d(index);
  if (!d.top(pattern)) return std::nullopt;
  return d.finish();
}

bool has_any_direction(const PathPattern& p) {
  if (p.kind() == PatternKind::EdgeAnyDirection) return true;
  return std::visit(
      [](const auto& n) {
        if constexpr (requires { n.left; }) {
          return has_any_direction(*n.left) || has_any_direction(*n.right);
        } else if constexpr (requires { n.pattern; }) {
          return has_any_direction(*n.pattern);
        } else {
          return false;
        }
      },
      p.node);
}

}  // namespace torvel::runtime::ltj
