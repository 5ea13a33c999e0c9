#include "typing/path_type.h"

#include <memory>
#include <utility>

#include "util/error.h"
#include "util/hash_table.h"

namespace torvel::typing {

using VK = VariableType::Kind;

NodePathType NodePathType::from_node(const VariableType& t) {
  if (!t.is(VK::Node)) throw util::FatalError("NodePathType::from_node: not a node type");
  return {t.desc().label, t.desc().props};
}

VariableType NodePathType::to_variable() const {
  return VariableType::node(DescriptorType{label, props});
}

std::optional<DescriptorType> node_descriptor(VariableType t) {
  if (!t.is(VK::Node)) return std::nullopt;
  return t.desc();
}

PathType directed_edge_to_path(const VariableType& left, const VariableType& right,
                               std::uint8_t code) {
  if (!left.is(VK::Node) || !right.is(VK::Node)) return PathType::empty();
  NodePathType l = NodePathType::from_node(left);
  NodePathType r = NodePathType::from_node(right);
  switch (code) {
    case direction::kAny:
    case direction::kUndirected: {
      PathType forward = PathType::edge(l, r);
      PathType backward = PathType::edge(std::move(r), std::move(l));
      return PathType::union_(std::move(forward), std::move(backward));
    }
    case direction::kLeft:
      return PathType::edge(std::move(r), std::move(l));
    default:
      return PathType::edge(std::move(l), std::move(r));
  }
}

PathType PathType::from_variable(const VariableType& t, std::uint8_t code) {
  switch (t.kind()) {
    case VK::Node:
      return NodePathType::from_node(t);
    case VK::EdgeDirectional:
      return directed_edge_to_path(t.left(), t.right(), code);
    case VK::EdgeNonDirectional:
      return directed_edge_to_path(t.left(), t.right(), direction::kAny);
    case VK::Union:
      return union_(from_variable(t.left(), code), from_variable(t.right(), code));
    case VK::Group:
    case VK::Null:
    case VK::Path:
    case VK::Scalar:
    case VK::Zero:
      return empty();
  }
  util::unreachable("variable type kind out of range");
}

PathType PathType::cons(PathType p, const VariableType& t) {
  switch (t.kind()) {
    case VK::Node: {
      PathType step = edge(std::move(p), NodePathType::from_node(t));
      return is_unsatisfiable(step) ? empty() : step;
    }
    case VK::Union: {
      PathType copy = p;
      return union_(cons(std::move(copy), t.left()), cons(std::move(p), t.right()));
    }
    case VK::Group:
      return cons(std::move(p), t.element());
    default:
      return empty();
  }
}

namespace {

// Memo of a fold over the union nodes of one path type: a union may be reached along many
// routes once sub-paths are shared.
using EndMemo = util::FlatHashMap<const PathType*, VariableType>;

VariableType first_of(const PathType& p, EndMemo& memo) {
  const PathType* cur = &p;
  // Walk an edge chain iteratively: paths can be long.
  while (const auto* e = cur->get_if<EdgePathType>()) cur = e->rest.get();
  if (const auto* n = cur->get_if<NodePathType>()) return n->to_variable();
  const auto* u = cur->get_if<PathType::Union>();
  if (u == nullptr) return VariableType::zero();
  if (auto it = memo.find(cur); it != memo.end()) return it->second;
  VariableType t = VariableType::join(first_of(*u->left, memo), first_of(*u->right, memo));
  memo.insert_or_assign(cur, t);
  return t;
}

VariableType last_of(const PathType& p, EndMemo& memo) {
  if (const auto* n = p.get_if<NodePathType>()) return n->to_variable();
  if (const auto* e = p.get_if<EdgePathType>()) return e->node.to_variable();
  const auto* u = p.get_if<PathType::Union>();
  if (u == nullptr) return VariableType::zero();
  if (auto it = memo.find(&p); it != memo.end()) return it->second;
  VariableType t = VariableType::join(last_of(*u->left, memo), last_of(*u->right, memo));
  memo.insert_or_assign(&p, t);
  return t;
}

}  // namespace

VariableType PathType::first(const PathType& p) {
  EndMemo memo;
  return first_of(p, memo);
}

VariableType PathType::last(const PathType& p) {
  EndMemo memo;
  return last_of(p, memo);
}

PathType PathType::union_(PathType a, PathType b) {
  if (a.is(Kind::Empty)) return b;
  if (b.is(Kind::Empty) || a == b) return a;
  return union_of(std::move(a), std::move(b));
}

PathType PathType::union_from_list(std::vector<PathType> list) {
  if (list.empty()) return empty();
  PathType acc = std::move(list.front());
  for (std::size_t i = 1; i < list.size(); ++i) acc = union_(std::move(acc), std::move(list[i]));
  return acc;
}

namespace {

// Both sides of a union, kept shared: b when a is Empty; a when b is Empty or equal to a.
PathRef union_refs(PathRef a, PathRef b) {
  if (a->is(PathType::Kind::Empty)) return b;
  if (b->is(PathType::Kind::Empty) || *a == *b) return a;
  return PathType(PathType::Union{std::move(a), std::move(b)});
}

// Both sides of a union after a meet: an unsatisfiable side is dropped.
PathRef combine(PathRef l, PathRef r) {
  if (PathType::is_unsatisfiable(*l)) return r;
  if (PathType::is_unsatisfiable(*r)) return l;
  return union_refs(std::move(l), std::move(r));
}

// The shared node's candidates: the meet of both node types, one per schema node type.
std::vector<NodePathType> shared_node(const Schema& schema, const NodePathType& a,
                                      const NodePathType& b) {
  const VariableType m = VariableType::node(
      DescriptorType{LabelType::meet(a.label, b.label), PropertyType::meet(a.props, b.props)});
  std::vector<NodePathType> out;
  for (VariableType& t : VariableType::refine_to_nodes(schema, m)) {
    if (auto d = node_descriptor(std::move(t))) {
      out.push_back(NodePathType{std::move(d->label), std::move(d->props)});
    }
  }
  return out;
}

// One meet of two path types. Each pair of sub-paths is met once: the result for a pair is
// shared wherever the pair recurs, which keeps the meet of a branching path linear in the
// number of distinct sub-paths instead of in the number of alternatives they spell out. Node
// steps equal in content count as one (the edge types of a schema repeat the same few
// endpoint types).
class Meet {
 public:
  explicit Meet(const Schema& schema) : schema_(schema), empty_(PathType::empty()) {}

  // REQUIRES: a and b (and so every sub-path met) outlive this object: pairs are keyed by
  // address.
  PathRef run(const PathType& a, const PathType& b) {
    if (a.is(PathType::Kind::Empty) || b.is(PathType::Kind::Empty)) return empty_;
    const std::pair<const PathType*, const PathType*> key{&a, canonical(b)};
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    PathRef out = compute(a, b);
    memo_.insert_or_assign(key, out);
    return out;
  }

 private:
  // Past this many distinct node steps, new ones are keyed by address: the linear search for
  // an equal one would cost more than the recomputation it saves.
  static constexpr std::size_t kMaxRepresentatives = 32;

  const PathType* canonical(const PathType& b) {
    const auto* nb = b.get_if<NodePathType>();
    if (nb == nullptr) return &b;
    if (auto it = canon_.find(&b); it != canon_.end()) return it->second;
    const PathType* rep = &b;
    for (const PathType* r : reps_) {
      if (*r->get_if<NodePathType>() == *nb) {
        rep = r;
        break;
      }
    }
    if (rep == &b && reps_.size() < kMaxRepresentatives) reps_.push_back(&b);
    canon_.insert_or_assign(&b, rep);
    return rep;
  }

  PathRef compute(const PathType& a, const PathType& b) {
    using Kind = PathType::Kind;
    switch (b.kind()) {
      case Kind::Empty:
        return empty_;
      case Kind::Node: {
        const auto& nb = *b.get_if<NodePathType>();
        switch (a.kind()) {
          case Kind::Node: {
            PathRef acc = empty_;
            for (NodePathType& n : shared_node(schema_, *a.get_if<NodePathType>(), nb)) {
              acc = union_refs(std::move(acc), PathType(std::move(n)));
            }
            return acc;
          }
          case Kind::Edge: {
            const auto& ea = *a.get_if<EdgePathType>();
            PathRef acc = empty_;
            for (NodePathType& n : shared_node(schema_, ea.node, nb)) {
              acc = union_refs(std::move(acc), PathType(EdgePathType{ea.rest, std::move(n)}));
            }
            return acc;
          }
          case Kind::Union: {
            const auto& u = *a.get_if<PathType::Union>();
            return combine(run(*u.left, b), run(*u.right, b));
          }
          case Kind::Empty:
            return empty_;
        }
        break;
      }
      case Kind::Edge: {
        const auto& eb = *b.get_if<EdgePathType>();
        PathType step(EdgePathType{run(a, *eb.rest), eb.node});
        return PathType::is_unsatisfiable(step) ? empty_ : PathRef(std::move(step));
      }
      case Kind::Union: {
        const auto& u = *b.get_if<PathType::Union>();
        return combine(run(a, *u.left), run(a, *u.right));
      }
    }
    util::unreachable("path type kind out of range");
  }

  const Schema& schema_;
  PathRef empty_;
  util::FlatHashMap<std::pair<const PathType*, const PathType*>, PathRef> memo_;
  util::FlatHashMap<const PathType*, const PathType*> canon_;  // node step -> its representative
  std::vector<const PathType*> reps_;  // node steps of distinct content, first seen first
};

// Structural equality; pairs of distinct sub-paths already found equal are not compared again
// (`proven` is made on the first such pair).
using ProvenPairs = util::FlatHashSet<std::pair<const PathType*, const PathType*>>;

bool equal_paths(const PathType& a, const PathType& b, std::unique_ptr<ProvenPairs>& proven);

bool equal_sub(const PathRef& a, const PathRef& b, std::unique_ptr<ProvenPairs>& proven) {
  if (a.get() == b.get()) return true;
  const std::pair<const PathType*, const PathType*> key{a.get(), b.get()};
  if (proven && proven->contains(key)) return true;
  if (!equal_paths(*a, *b, proven)) return false;
  if (!proven) proven = std::make_unique<ProvenPairs>();
  proven->insert(key);
  return true;
}

bool equal_paths(const PathType& a, const PathType& b, std::unique_ptr<ProvenPairs>& proven) {
  if (&a == &b) return true;
  if (a.kind() != b.kind() || PathType::is_unsatisfiable(a) != PathType::is_unsatisfiable(b)) {
    return false;
  }
  switch (a.kind()) {
    case PathType::Kind::Node:
      return *a.get_if<NodePathType>() == *b.get_if<NodePathType>();
    case PathType::Kind::Edge: {
      const auto& ea = *a.get_if<EdgePathType>();
      const auto& eb = *b.get_if<EdgePathType>();
      // The last nodes first: they are cheap and usually where two alternatives differ.
      return ea.node == eb.node && equal_sub(ea.rest, eb.rest, proven);
    }
    case PathType::Kind::Union: {
      const auto& ua = *a.get_if<PathType::Union>();
      const auto& ub = *b.get_if<PathType::Union>();
      return equal_sub(ua.left, ub.left, proven) && equal_sub(ua.right, ub.right, proven);
    }
    case PathType::Kind::Empty:
      return true;
  }
  util::unreachable("path type kind out of range");
}

}  // namespace

bool operator==(const PathType& a, const PathType& b) {
  std::unique_ptr<ProvenPairs> proven;
  return equal_paths(a, b, proven);
}

bool operator==(const PathRef& a, const PathRef& b) { return *a == *b; }

PathType::PathType(NodePathType n)
    : unsat_(PropertyType::is_empty(n.props)), node_(std::move(n)) {}

PathType::PathType(EdgePathType e)
    : unsat_(PropertyType::is_empty(e.node.props) || e.rest->unsat_), node_(std::move(e)) {}

PathType::PathType(Union u)
    : unsat_(u.left->unsat_ && u.right->unsat_), node_(std::move(u)) {}

PathType PathType::meet(const Schema& schema, const PathType& a, const PathType& b) {
  Meet m(schema);
  return *m.run(a, b);
}

}  // namespace torvel::typing
