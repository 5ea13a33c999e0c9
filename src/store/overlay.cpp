/*
 * Keeps changes to nodes and edges in memory on top of a base with fixed element counts. Ids below
 * the base counts are changed through modification maps keyed by id, while higher ids index the
 * added elements, which are changed in place. Deleting only marks an id, so ids and positions stay
 * aligned. While a savepoint is open, changes that truncation cannot take back leave their former
 * state in undo_; rollback_to plays that log backwards, then cuts off newer additions. Savepoints
 * nest as a stack, and clear drops everything and makes earlier savepoints stale.
 */
#include "store/overlay.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/error.h"

namespace torvel::store {

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A name that is not in the list leaves it unchanged, so callers need not check first.
void erase_name(std::vector<std::string>& names, std::string_view name) {
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

// Drops the last entry of `node`'s list, which must be `id`: the lists are in creation order
// and edges are forgotten newest first.
void pop_adjacency(AdjacencyMap& map, NodeId node, EdgeId id) {
  auto it = map.find(node);
  if (it == map.end() || it->second.empty() || it->second.back() != id) {
    throw util::FatalError("overlay adjacency out of step with its added edges");
  }
  // The map key goes with the last entry, so rolling back a node's only added edge leaves no empty
  // list behind.
  it->second.pop_back();
  if (it->second.empty()) map.erase(it);
}

}  // namespace

bool LabelMods::adds(std::string_view name) const { return contains(added, name); }
bool LabelMods::removes(std::string_view name) const { return contains(removed, name); }

// The base count is subtracted to get the position: with 10 base nodes, id 12 is added_nodes_[2].
// A deleted node is still returned, since deletion is recorded only in deleted_nodes_. The pointer
// must not be kept across a rollback or clear that drops the node.
const OverlayNode* MutationOverlay::added_node(NodeId id) const {
  if (id < base_node_count_) return nullptr;
  std::size_t i = id - base_node_count_;
  return i < added_nodes_.size() ? &added_nodes_[i] : nullptr;
}

const OverlayEdge* MutationOverlay::added_edge(EdgeId id) const {
  if (id < base_edge_count_) return nullptr;
  std::size_t i = id - base_edge_count_;
  return i < added_edges_.size() ? &added_edges_[i] : nullptr;
}

bool MutationOverlay::is_node_alive(NodeId id) const {
  if (deleted_nodes_.contains(id)) return false;
  return id < node_id_end();
}

// The adjacency maps are not tested because their entries stand for edges in added_edges_. Adding
// a node and then deleting it does not make the overlay empty again: both the node and its
// deletion mark remain.
bool MutationOverlay::empty() const {
  return added_nodes_.empty() && added_edges_.empty() && touched_nodes_.empty() &&
         deleted_nodes_.empty() && deleted_edges_.empty() && node_prop_mods_.empty() &&
         edge_prop_mods_.empty() && node_label_mods_.empty() && edge_label_mods_.empty();
}

// Decides how an id is changed. With 10 base nodes and 3 added ones, ids 0 to 9 are Stored, 10 to
// 12 Added, and 13 upwards Beyond, which the property and label setters ignore.
MutationOverlay::Range MutationOverlay::range_of(ElementKind kind, std::uint32_t id) const {
  std::uint32_t base = kind == ElementKind::Node ? base_node_count_ : base_edge_count_;
  // The end needs 64 bits: once the last 32-bit id is in use it is 4294967296, which would wrap to
  // 0 in the id type.
  std::uint64_t end = kind == ElementKind::Node ? node_id_end() : edge_id_end();
  if (id < base) return Range::Stored;
  return id < end ? Range::Added : Range::Beyond;
}

// An added element needs undo entries only if it existed when the innermost savepoint was opened;
// a newer one vanishes whole on rollback. If that savepoint recorded 5 added nodes, a change to
// index 4 is logged and one to index 5 is not.
bool MutationOverlay::logs_added(ElementKind kind, std::size_t index) const {
  if (open_.empty()) return false;
  const Savepoint& inner = open_.back();
  return index < (kind == ElementKind::Node ? inner.added_nodes : inner.added_edges);
}

PropertyMap& MutationOverlay::added_props(ElementKind kind, std::size_t index) {
  return kind == ElementKind::Node ? added_nodes_[index].props : added_edges_[index].props;
}

LabelSet& MutationOverlay::added_labels(ElementKind kind, std::size_t index) {
  return kind == ElementKind::Node ? added_nodes_[index].labels : added_edges_[index].labels;
}

util::FlatHashMap<std::uint32_t, PropMods>& MutationOverlay::prop_mods(ElementKind kind) {
  return kind == ElementKind::Node ? node_prop_mods_ : edge_prop_mods_;
}

util::FlatHashMap<std::uint32_t, LabelMods>& MutationOverlay::label_mods(ElementKind kind) {
  return kind == ElementKind::Node ? node_label_mods_ : edge_label_mods_;
}

// Entries are appended without checking for duplicates, so a savepoint need only remember the
// list's length and a rollback can cut back to it.
void MutationOverlay::touch(ElementKind kind, std::uint32_t id) {
  if (kind == ElementKind::Node) touched_nodes_.push_back(id);
}

NodeId MutationOverlay::insert_node(LabelSet labels, PropertyMap props) {
  // The highest 32-bit id may still be handed out; only the insertion after it fails. Nothing has
  // been changed when this throws.
  if (node_id_end() > std::numeric_limits<NodeId>::max()) {
    throw util::FatalError("node ids exhausted: no 32-bit id is left for a new node");
  }
  auto id = static_cast<NodeId>(node_id_end());
  added_nodes_.push_back(OverlayNode{std::move(labels), std::move(props)});
  touched_nodes_.push_back(id);
  return id;
}

// No undo entry is written: the savepoint's count of added edges is enough for
// truncate_added_edges to find and remove newer ones.
EdgeId MutationOverlay::insert_edge(NodeId src, NodeId tgt, bool directed, LabelSet labels,
                                    PropertyMap props) {
  if (edge_id_end() > std::numeric_limits<EdgeId>::max()) {
    throw util::FatalError("edge ids exhausted: no 32-bit id is left for a new edge");
  }
  auto id = static_cast<EdgeId>(edge_id_end());
  // The adjacency lists first, each addition taken back when a later step runs out of memory:
  // an edge is in all of its lists or in none, so a rollback that forgets it finds it there.
  // (Lists are found again for the undo: adding to a map may have moved them.)
  AdjacencyMap& at_src = directed ? out_adjacency_ : undirected_adjacency_;
  AdjacencyMap& at_tgt = directed ? in_adjacency_ : undirected_adjacency_;
  const bool second = directed || tgt != src;  // an undirected self-loop is listed once
  // For an undirected edge both references name the same map, so an edge between nodes 3 and 7
  // enters both their lists there. A directed self-loop is listed once in each of the two directed
  // maps.
  at_src[src].push_back(id);
  try {
    if (second) at_tgt[tgt].push_back(id);
  } catch (...) {
    at_src.find(src)->second.pop_back();
    throw;
  }
  try {
    added_edges_.push_back(OverlayEdge{std::move(labels), std::move(props), src, tgt, directed});
  } catch (...) {
    if (second) at_tgt.find(tgt)->second.pop_back();
    at_src.find(src)->second.pop_back();
    throw;
  }
  return id;
}

void MutationOverlay::delete_edge(EdgeId id) {
  // Only the first deletion is logged. An edge deleted before a savepoint and again after it must
  // stay deleted on rollback, so the repeat leaves no entry. The edge also stays in its adjacency
  // lists.
  if (deleted_edges_.insert(id).second && logging()) {
    undo_.push_back(UndoDelete{ElementKind::Edge, id});
  }
}

// Marks the node alone; its edges are not marked here.
void MutationOverlay::delete_node(NodeId id) {
  if (deleted_nodes_.insert(id).second && logging()) {
    undo_.push_back(UndoDelete{ElementKind::Node, id});
  }
  touched_nodes_.push_back(id);
}

void MutationOverlay::set_prop(ElementKind kind, std::uint32_t id, std::string_view name, Value value) {
  touch(kind, id);
  switch (range_of(kind, id)) {
    case Range::Stored: {
      auto& mods = prop_mods(kind);
      auto it = mods.find(id);
      if (it == mods.end()) {
        // An absent previous value tells undo to erase the whole entry, which did not exist before
        // this call.
        if (logging()) undo_.push_back(UndoPropMods{kind, id, std::nullopt});
        it = mods.try_emplace(id).first;
      } else if (logging()) {
        auto c = it->second.changes.find(name);
        // The nested optional keeps three former states apart: outer empty means the name had no
        // change recorded, inner empty means it was recorded as removed, and otherwise it holds
        // the earlier value.
        undo_.push_back(UndoPropChange{kind, id, std::string(name),
                                       c == it->second.changes.end()
                                           ? std::nullopt
                                           : std::optional<std::optional<Value>>(c->second)});
      }
      it->second.changes.insert_or_assign(std::string(name), std::optional<Value>(std::move(value)));
      return;
    }
    case Range::Added: {
      std::size_t index = id - (kind == ElementKind::Node ? base_node_count_ : base_edge_count_);
      PropertyMap& props = added_props(kind, index);
      if (logs_added(kind, index)) {
        auto p = props.find(name);
        undo_.push_back(UndoAddedProp{kind, index, std::string(name),
                                      p == props.end() ? std::nullopt : std::optional<Value>(p->second)});
      }
      props.insert_or_assign(std::string(name), std::move(value));
      return;
    }
    case Range::Beyond:
      return;
  }
}

void MutationOverlay::remove_prop(ElementKind kind, std::uint32_t id, std::string_view name) {
  touch(kind, id);
  switch (range_of(kind, id)) {
    case Range::Stored: {
      auto& mods = prop_mods(kind);
      auto it = mods.find(id);
      if (it == mods.end()) {
        if (logging()) undo_.push_back(UndoPropMods{kind, id, std::nullopt});
        it = mods.try_emplace(id).first;
      } else if (logging()) {
        auto c = it->second.changes.find(name);
        undo_.push_back(UndoPropChange{kind, id, std::string(name),
                                       c == it->second.changes.end()
                                           ? std::nullopt
                                           : std::optional<std::optional<Value>>(c->second)});
      }
      // The removal is recorded as an empty value rather than by erasing the change, since an
      // absent change says nothing about the property in the base.
      it->second.changes.insert_or_assign(std::string(name), std::optional<Value>());
      return;
    }
    case Range::Added: {
      std::size_t index = id - (kind == ElementKind::Node ? base_node_count_ : base_edge_count_);
      PropertyMap& props = added_props(kind, index);
      auto p = props.find(name);
      if (p == props.end()) return;
      if (logs_added(kind, index)) {
        // The value can be moved into the log because its entry is erased straight afterwards.
        undo_.push_back(UndoAddedProp{kind, index, std::string(name), std::move(p->second)});
      }
      props.erase(p);
      return;
    }
    case Range::Beyond:
      return;
  }
}

void MutationOverlay::replace_props(ElementKind kind, std::uint32_t id, PropertyMap props) {
  touch(kind, id);
  switch (range_of(kind, id)) {
    case Range::Stored: {
      PropMods fresh;
      // Later set_prop and remove_prop calls edit only the changes map, so this flag stays set
      // until the entry is undone or cleared.
      fresh.cleared = true;
      fresh.changes.reserve(props.size());
      for (auto& [name, value] : props) fresh.changes.emplace(name, std::move(value));
      auto& mods = prop_mods(kind);
      auto it = mods.find(id);
      if (it == mods.end()) {
        if (logging()) undo_.push_back(UndoPropMods{kind, id, std::nullopt});
        mods.emplace(id, std::move(fresh));
      } else {
        // The earlier modifications are logged whole, so a single undo entry restores the flag and
        // all the changes together.
        if (logging()) undo_.push_back(UndoPropMods{kind, id, std::move(it->second)});
        it->second = std::move(fresh);
      }
      return;
    }
    case Range::Added: {
      std::size_t index = id - (kind == ElementKind::Node ? base_node_count_ : base_edge_count_);
      PropertyMap& target = added_props(kind, index);
      if (logs_added(kind, index)) undo_.push_back(UndoAddedProps{kind, index, std::move(target)});
      target = std::move(props);
      return;
    }
    case Range::Beyond:
      return;
  }
}

void MutationOverlay::add_label(ElementKind kind, std::uint32_t id, std::string_view name) {
  touch(kind, id);
  switch (range_of(kind, id)) {
    case Range::Stored: {
      auto& mods = label_mods(kind);
      auto it = mods.find(id);
      if (logging()) {
        // The whole modification record is copied before either list is edited, because one call
        // can alter both.
        undo_.push_back(UndoLabelMods{kind, id,
                                      it == mods.end() ? std::nullopt : std::optional<LabelMods>(it->second)});
      }
      if (it == mods.end()) it = mods.try_emplace(id).first;
      // A name is kept in at most one of the two lists, so the latest call wins: removing a label
      // and then adding it leaves it only in added.
      erase_name(it->second.removed, name);
      if (!contains(it->second.added, name)) it->second.added.emplace_back(name);
      return;
    }
    case Range::Added: {
      std::size_t index = id - (kind == ElementKind::Node ? base_node_count_ : base_edge_count_);
      LabelSet& labels = added_labels(kind, index);
      // The edit is made on a copy, leaving the old set intact to be moved into the log.
      LabelSet next = labels;
      next.add(name);
      if (logs_added(kind, index)) undo_.push_back(UndoAddedLabels{kind, index, std::move(labels)});
      labels = std::move(next);
      return;
    }
    case Range::Beyond:
      return;
  }
}

void MutationOverlay::remove_label(ElementKind kind, std::uint32_t id, std::string_view name) {
  touch(kind, id);
  switch (range_of(kind, id)) {
    case Range::Stored: {
      auto& mods = label_mods(kind);
      auto it = mods.find(id);
      if (logging()) {
        undo_.push_back(UndoLabelMods{kind, id,
                                      it == mods.end() ? std::nullopt : std::optional<LabelMods>(it->second)});
      }
      if (it == mods.end()) it = mods.try_emplace(id).first;
      // The mirror of add_label: a label added earlier is also listed as removed, since the base
      // element may carry it too.
      erase_name(it->second.added, name);
      if (!contains(it->second.removed, name)) it->second.removed.emplace_back(name);
      return;
    }
    case Range::Added: {
      std::size_t index = id - (kind == ElementKind::Node ? base_node_count_ : base_edge_count_);
      LabelSet& labels = added_labels(kind, index);
      LabelSet next = labels;
      next.remove(name);
      if (logs_added(kind, index)) undo_.push_back(UndoAddedLabels{kind, index, std::move(labels)});
      labels = std::move(next);
      return;
    }
    case Range::Beyond:
      return;
  }
}

void MutationOverlay::clear(std::uint32_t base_node_count, std::uint32_t base_edge_count) {
  added_nodes_.clear();
  added_edges_.clear();
  touched_nodes_.clear();
  deleted_nodes_.clear();
  deleted_edges_.clear();
  node_prop_mods_.clear();
  edge_prop_mods_.clear();
  node_label_mods_.clear();
  edge_label_mods_.clear();
  out_adjacency_.clear();
  in_adjacency_.clear();
  undirected_adjacency_.clear();
  base_node_count_ = base_node_count;
  base_edge_count_ = base_edge_count;
  undo_.clear();
  open_.clear();
  // Savepoints taken before this carry the old epoch, so rollback_to and release return quietly
  // for them instead of throwing.
  ++epoch_;
  // Advanced here and in rollback_to, where changes are thrown away, but not in release, which
  // keeps them.
  ++discards_;
}

Savepoint MutationOverlay::savepoint() {
  // The depth is taken before the push, so it is this savepoint's own index in open_. The sizes
  // are the marks that a rollback cuts back to.
  Savepoint sp{open_.size(), added_nodes_.size(), added_edges_.size(), touched_nodes_.size(),
               undo_.size(), epoch_};
  open_.push_back(sp);
  return sp;
}

// Moves the saved state out of the entry, so an entry can be applied only once and must be popped
// afterwards.
void MutationOverlay::undo(Undo& u) {
  std::visit(
      [this](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, UndoDelete>) {
          (x.kind == ElementKind::Node ? deleted_nodes_ : deleted_edges_).erase(x.id);
        } else if constexpr (std::is_same_v<T, UndoPropMods>) {
          auto& mods = prop_mods(x.kind);
          if (x.prev) {
            mods.insert_or_assign(x.id, std::move(*x.prev));
          } else {
            mods.erase(x.id);
          }
        } else if constexpr (std::is_same_v<T, UndoPropChange>) {
          // This entry kind is logged only when the id already had modifications, and undoing
          // newer entries first brings that record back if it was replaced.
          auto& changes = prop_mods(x.kind)[x.id].changes;
          if (x.prev) {
            changes.insert_or_assign(std::move(x.name), std::move(*x.prev));
          } else {
            changes.erase(x.name);
          }
        } else if constexpr (std::is_same_v<T, UndoLabelMods>) {
          auto& mods = label_mods(x.kind);
          if (x.prev) {
            mods.insert_or_assign(x.id, std::move(*x.prev));
          } else {
            mods.erase(x.id);
          }
        } else if constexpr (std::is_same_v<T, UndoAddedProp>) {
          PropertyMap& props = added_props(x.kind, x.index);
          if (x.prev) {
            props.insert_or_assign(std::move(x.name), std::move(*x.prev));
          } else {
            props.erase(x.name);
          }
        } else if constexpr (std::is_same_v<T, UndoAddedProps>) {
          added_props(x.kind, x.index) = std::move(x.prev);
        } else {
          // Takes the one remaining alternative, the added labels; a new kind of undo entry needs
          // its own branch above.
          added_labels(x.kind, x.index) = std::move(x.prev);
        }
      },
      u);
}

void MutationOverlay::truncate_added_edges(std::size_t keep) {
  while (added_edges_.size() > keep) {
    const OverlayEdge& e = added_edges_.back();
    // Ids are not stored in the edges but follow from position: with 100 base edges and 3 added,
    // the last one is 102.
    auto id = static_cast<EdgeId>(base_edge_count_ + (added_edges_.size() - 1));
    if (e.directed) {
      pop_adjacency(out_adjacency_, e.src, id);
      pop_adjacency(in_adjacency_, e.tgt, id);
    } else {
      pop_adjacency(undirected_adjacency_, e.src, id);
      // Matches insert_edge, which lists an undirected self-loop once; a second pop would find the
      // wrong entry or none and throw.
      if (e.tgt != e.src) pop_adjacency(undirected_adjacency_, e.tgt, id);
    }
    added_edges_.pop_back();
  }
}

void MutationOverlay::rollback_to(const Savepoint& sp) {
  if (sp.epoch != epoch_) return;  // everything since it was discarded already
  // A depth past the end means the savepoint was closed. Differing marks mean that another
  // savepoint has since taken its slot.
  if (sp.depth >= open_.size() || open_[sp.depth].undo != sp.undo ||
      open_[sp.depth].added_nodes != sp.added_nodes) {
    throw util::FatalError("rollback to a savepoint that is not open");
  }
  // Newest first, so that each entry finds the state it was recorded against. Undo entries of
  // added elements precede their truncation below: they only name elements older than `sp`.
  while (undo_.size() > sp.undo) {
    undo(undo_.back());
    undo_.pop_back();
  }
  truncate_added_edges(sp.added_edges);
  // Nodes have no side lists to keep in step, so a plain resize is enough, unlike for edges.
  added_nodes_.resize(sp.added_nodes);
  touched_nodes_.resize(sp.touched);
  // Closes this savepoint and the ones nested in it, so another rollback to the same point needs a
  // new savepoint.
  open_.resize(sp.depth);
  if (open_.empty()) undo_.clear();
  ++discards_;
}

void MutationOverlay::release(const Savepoint& sp) {
  if (sp.epoch != epoch_) return;
  if (sp.depth >= open_.size() || open_[sp.depth].undo != sp.undo ||
      open_[sp.depth].added_nodes != sp.added_nodes) {
    throw util::FatalError("release of a savepoint that is not open");
  }
  open_.resize(sp.depth);
  // Entries stay while an outer savepoint is open, as it may still need them. If the outer one
  // began at 0 entries and the inner at 3, releasing the inner with 5 logged keeps all 5 for the
  // outer.
  if (open_.empty()) undo_.clear();
}

// Removals come first, then additions are appended unless present: names A and B with A removed
// and B and C added become B and C. The appended views point into the strings of mods, so names
// must not be used after those change or go away.
void apply_label_mods(std::vector<std::string_view>& names, const LabelMods* mods) {
  if (mods == nullptr) return;
  if (!mods->removed.empty()) {
    std::erase_if(names, [&](std::string_view n) { return mods->removes(n); });
  }
  for (const std::string& a : mods->added) {
    if (std::find(names.begin(), names.end(), a) == names.end()) names.emplace_back(a);
  }
}

}  // namespace torvel::store
