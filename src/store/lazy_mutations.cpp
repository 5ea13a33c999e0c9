// The mutation interface of LazyGraphStore: every change goes to the overlay; the stored base
// is never written.
#include <utility>

#include "store/lazy.h"

namespace torvel::store {

namespace {

// A NULL top-level property is an absent one: the file never holds one, and the graph in memory
// must read as the file will after a save (and never infer a property typed ⊥ from it).
PropertyMap without_nulls(PropertyMap props) {
  // The loop header has no increment because the body picks the step: `it++` moves on before its
  // old entry is erased, so the loop never advances from an erased iterator. For {a: 1, b: null,
  // c: 2} it keeps a, erases b while already standing on c, and keeps c.
  for (auto it = props.begin(); it != props.end();) {
    if (it->second.is_null()) {
      props.erase(it++);
    } else {
      ++it;
    }
  }
  return props;
}

}  // namespace

// Nulls are dropped before the overlay sees the map. The indexes are not told of the change here:
// index_use reads the overlay's counts at the next lookup and synchronises then.
NodeId LazyGraphStore::insert_node(LabelSet labels, PropertyMap props) {
  return overlay_.borrow_mut()->insert_node(std::move(labels), without_nulls(std::move(props)));
}

EdgeId LazyGraphStore::insert_edge(NodeId src, NodeId tgt, bool directed, LabelSet labels, PropertyMap props) {
  return overlay_.borrow_mut()->insert_edge(src, tgt, directed, std::move(labels), without_nulls(std::move(props)));
}

void LazyGraphStore::delete_edge(EdgeId e) { overlay_.borrow_mut()->delete_edge(e); }

// The three lists are joined in the order outgoing, incoming, undirected, without removing
// repeats, so an edge held by two of them appears twice. Callers must not take the size as a count
// of distinct edges.
std::vector<EdgeId> LazyGraphStore::incident_edges(NodeId n) const {
  std::vector<EdgeId> edges = outgoing_edges(n);
  std::vector<EdgeId> in = incoming_edges(n);
  std::vector<EdgeId> und = undirected_edges_of(n);
  edges.reserve(edges.size() + in.size() + und.size());
  edges.insert(edges.end(), in.begin(), in.end());
  edges.insert(edges.end(), und.begin(), und.end());
  return edges;
}

void LazyGraphStore::detach_delete_node(NodeId n) {
  // Read before the overlay is taken for writing; a self-loop listed twice is deleted once.
  std::vector<EdgeId> edges = incident_edges(n);
  // One exclusive borrow covers the whole removal, edges first and the node last, so no other
  // borrower meets the node gone with its edges still present.
  auto o = overlay_.borrow_mut();
  for (EdgeId e : edges) o->delete_edge(e);
  o->delete_node(n);
}

std::expected<void, model::NodeDeleteRefusal> LazyGraphStore::delete_node_no_detach(NodeId n) {
  // The list is both the test and the refusal's content: a single incident edge is enough to
  // refuse, and the overlay is then left unchanged.
  std::vector<EdgeId> edges = incident_edges(n);
  if (!edges.empty()) return std::unexpected(model::NodeDeleteRefusal{std::move(edges), n});
  overlay_.borrow_mut()->delete_node(n);
  return {};
}

bool LazyGraphStore::is_node_alive(NodeId n) const { return overlay_.borrow()->is_node_alive(n); }

// Setting null means removing, the same rule without_nulls applies to whole maps. The test comes
// before the borrow, since remove_node_prop takes its own.
void LazyGraphStore::set_node_prop(NodeId n, std::string_view name, Value value) {
  if (value.is_null()) return remove_node_prop(n, name);
  overlay_.borrow_mut()->set_prop(ElementKind::Node, n, name, std::move(value));
}
void LazyGraphStore::set_edge_prop(EdgeId e, std::string_view name, Value value) {
  if (value.is_null()) return remove_edge_prop(e, name);
  overlay_.borrow_mut()->set_prop(ElementKind::Edge, e, name, std::move(value));
}
void LazyGraphStore::remove_node_prop(NodeId n, std::string_view name) {
  overlay_.borrow_mut()->remove_prop(ElementKind::Node, n, name);
}
void LazyGraphStore::remove_edge_prop(EdgeId e, std::string_view name) {
  overlay_.borrow_mut()->remove_prop(ElementKind::Edge, e, name);
}
void LazyGraphStore::replace_node_props(NodeId n, PropertyMap props) {
  overlay_.borrow_mut()->replace_props(ElementKind::Node, n, without_nulls(std::move(props)));
}
void LazyGraphStore::replace_edge_props(EdgeId e, PropertyMap props) {
  overlay_.borrow_mut()->replace_props(ElementKind::Edge, e, without_nulls(std::move(props)));
}
void LazyGraphStore::add_node_label(NodeId n, std::string_view name) {
  overlay_.borrow_mut()->add_label(ElementKind::Node, n, name);
}
void LazyGraphStore::add_edge_label(EdgeId e, std::string_view name) {
  overlay_.borrow_mut()->add_label(ElementKind::Edge, e, name);
}
void LazyGraphStore::remove_node_label(NodeId n, std::string_view name) {
  overlay_.borrow_mut()->remove_label(ElementKind::Node, n, name);
}
void LazyGraphStore::remove_edge_label(EdgeId e, std::string_view name) {
  overlay_.borrow_mut()->remove_label(ElementKind::Edge, e, name);
}

// The counts passed are those of the stored base, without the session's additions. The base itself
// needs no undoing, as changes only ever reach the overlay.
void LazyGraphStore::rollback_session() { overlay_.borrow_mut()->clear(node_count_, edge_count_); }

Savepoint LazyGraphStore::savepoint() { return overlay_.borrow_mut()->savepoint(); }
void LazyGraphStore::rollback_to_savepoint(const Savepoint& sp) { overlay_.borrow_mut()->rollback_to(sp); }
void LazyGraphStore::release_savepoint(const Savepoint& sp) { overlay_.borrow_mut()->release(sp); }

}  // namespace torvel::store
