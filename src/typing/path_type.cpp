#include "typing/path_type.h"

#include "util/error.h"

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

VariableType PathType::first(const PathType& p) {
  const PathType* cur = &p;
  while (const auto* e = cur->get_if<EdgePathType>()) cur = e->rest.get();
  switch (cur->kind()) {
    case Kind::Node: return std::get<NodePathType>(cur->node_).to_variable();
    case Kind::Union: {
      const auto& u = std::get<Union>(cur->node_);
      return VariableType::join(first(*u.left), first(*u.right));
    }
    case Kind::Edge:
    case Kind::Empty: break;
  }
  return VariableType::zero();
}

VariableType PathType::last(const PathType& p) {
  switch (p.kind()) {
    case Kind::Node: return std::get<NodePathType>(p.node_).to_variable();
    case Kind::Edge: return std::get<EdgePathType>(p.node_).node.to_variable();
    case Kind::Union: {
      const auto& u = std::get<Union>(p.node_);
      return VariableType::join(last(*u.left), last(*u.right));
    }
    case Kind::Empty: break;
  }
  return VariableType::zero();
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

bool PathType::is_unsatisfiable(const PathType& p) {
  const PathType* cur = &p;
  // Walk an edge chain iteratively: paths can be long.
  while (const auto* e = cur->get_if<EdgePathType>()) {
    if (PropertyType::is_empty(e->node.props)) return true;
    cur = e->rest.get();
  }
  switch (cur->kind()) {
    case Kind::Node: return PropertyType::is_empty(std::get<NodePathType>(cur->node_).props);
    case Kind::Union: {
      const auto& u = std::get<Union>(cur->node_);
      return is_unsatisfiable(*u.left) && is_unsatisfiable(*u.right);
    }
    case Kind::Edge:
    case Kind::Empty: break;
  }
  return true;
}

namespace {

// Both sides of a union after a meet: an unsatisfiable side is dropped.
PathType combine(PathType l, PathType r) {
  if (PathType::is_unsatisfiable(l)) return r;
  if (PathType::is_unsatisfiable(r)) return l;
  return PathType::union_(std::move(l), std::move(r));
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

}  // namespace

PathType PathType::meet(const Schema& schema, const PathType& a, const PathType& b) {
  if (a.is(Kind::Empty)) return empty();
  switch (b.kind()) {
    case Kind::Empty:
      return empty();
    case Kind::Node: {
      const auto& nb = std::get<NodePathType>(b.node_);
      switch (a.kind()) {
        case Kind::Node: {
          std::vector<PathType> steps;
          for (NodePathType& n : shared_node(schema, std::get<NodePathType>(a.node_), nb)) {
            steps.emplace_back(std::move(n));
          }
          return union_from_list(std::move(steps));
        }
        case Kind::Edge: {
          const auto& ea = std::get<EdgePathType>(a.node_);
          std::vector<PathType> steps;
          for (NodePathType& n : shared_node(schema, ea.node, nb)) {
            steps.push_back(edge(*ea.rest, std::move(n)));
          }
          return union_from_list(std::move(steps));
        }
        case Kind::Union: {
          const auto& u = std::get<Union>(a.node_);
          return combine(meet(schema, *u.left, b), meet(schema, *u.right, b));
        }
        case Kind::Empty:
          return empty();
      }
      break;
    }
    case Kind::Edge: {
      const auto& eb = std::get<EdgePathType>(b.node_);
      PathType step = edge(meet(schema, a, *eb.rest), eb.node);
      return is_unsatisfiable(step) ? empty() : step;
    }
    case Kind::Union: {
      const auto& u = std::get<Union>(b.node_);
      return combine(meet(schema, a, *u.left), meet(schema, a, *u.right));
    }
  }
  util::unreachable("path type kind out of range");
}

}  // namespace torvel::typing
