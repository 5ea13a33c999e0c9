// The read interface of LazyGraphStore: every call merges the stored base with the overlay as
// it is at that moment.
#include <algorithm>
#include <string>
#include <utility>

#include "model/graph.h"
#include "store/lazy.h"
#include "util/huge_pages.h"

namespace torvel::store {

using util::IoError;

namespace {

// Turns the error of a failed read into a thrown ReadError and hands back the value otherwise. The
// plain readers such as node_labels() and edge_prop() are their try_ twins passed through it, so a
// change to how they read belongs in the twin.
template <class T>
T or_throw(std::expected<T, IoError> r) {
  if (!r) throw ReadError(std::move(r.error()));
  return std::move(*r);
}

}  // namespace

// ---- Enumeration ----

std::vector<NodeId> LazyGraphStore::nodes() const {
  // Node ids run without gaps from 0 to node_id_end() and a deleted node leaves its id unused, so
  // the answer is that range minus the deleted set, in ascending order.
  auto o = overlay_.borrow();
  const IdSet& deleted = o->deleted_nodes();
  const std::uint64_t end = o->node_id_end();
  std::vector<NodeId> out;
  // The min() keeps the unsigned subtraction from wrapping if the deleted set were larger than the
  // id range. With 10 ids and 2 deleted, room for 8 is reserved.
  out.reserve(end - std::min<std::uint64_t>(deleted.size(), end));
  if (deleted.empty()) {
    for (std::uint64_t n = 0; n < end; ++n) out.push_back(static_cast<NodeId>(n));
  } else {
    for (std::uint64_t n = 0; n < end; ++n) {
      if (!deleted.contains(static_cast<NodeId>(n))) out.push_back(static_cast<NodeId>(n));
    }
  }
  return out;
}

// Stored edges come first and overlay edges after them, so the ids ascend. edge_directed_ is
// indexed by stored edge id and must not be read before ensure_edge_topology() has run.
std::vector<EdgeId> LazyGraphStore::edges_directed() const {
  ensure_edge_topology();
  auto o = overlay_.borrow();
  const IdSet& deleted = o->deleted_edges();
  std::vector<EdgeId> out;
  // An upper bound: deleted edges and undirected additions are still counted in, so the loops
  // below do not outgrow it.
  out.reserve(directed_count_ + o->added_edges().size());
  for (EdgeId e = 0; e < edge_count_; ++e) {
    if (edge_directed_[e] && (deleted.empty() || !deleted.contains(e))) out.push_back(e);
  }
  // An overlay edge's id is edge_count_ plus its position in the list: with 100 stored edges, the
  // third addition is edge 102. So e has to move on past deleted and undirected entries too, or
  // the ids after them would shift.
  EdgeId e = edge_count_;
  for (const OverlayEdge& a : o->added_edges()) {
    if (a.directed && !deleted.contains(e)) out.push_back(e);
    ++e;
  }
  return out;
}

// The mirror of edges_directed(). The two share the rule for overlay ids and must change together,
// so that a live edge appears in exactly one of the lists.
std::vector<EdgeId> LazyGraphStore::edges_undirected() const {
  ensure_edge_topology();
  auto o = overlay_.borrow();
  const IdSet& deleted = o->deleted_edges();
  std::vector<EdgeId> out;
  out.reserve(edge_count_ - directed_count_ + o->added_edges().size());
  for (EdgeId e = 0; e < edge_count_; ++e) {
    if (!edge_directed_[e] && (deleted.empty() || !deleted.contains(e))) out.push_back(e);
  }
  EdgeId e = edge_count_;
  for (const OverlayEdge& a : o->added_edges()) {
    if (!a.directed && !deleted.contains(e)) out.push_back(e);
    ++e;
  }
  return out;
}

// ---- Topology ----

bool LazyGraphStore::is_directed(EdgeId e) const {
  // Ids below edge_count_ belong to the stored base and the rest to the overlay. The deleted set
  // is not consulted, so a stored edge that has been deleted still reports its direction.
  if (e < edge_count_) {
    overlay_.check_readable();
    // Most graphs hold directed edges only: then the answer needs no read of a byte per edge.
    if (directed_count_ == edge_count_) return true;
    ensure_edge_topology();
    return edge_directed_[e] != 0;
  }
  auto o = overlay_.borrow();
  const OverlayEdge* a = o->added_edge(e);
  // never_issued_edge() throws, so the line below is reached only with a real overlay edge.
  if (a == nullptr) never_issued_edge(e);
  return a->directed;
}

PathValue LazyGraphStore::edge_path_value(EdgeId e) const {
  return is_directed(e) ? PathValue::directed_edge(e) : PathValue::undirected_edge(e);
}

// ---- Adjacency ----

std::vector<EdgeId> LazyGraphStore::adjacent(NodeId n, Direction d) const {
  // Stored edges come before added ones and deleted ones are left out of both parts. The result is
  // a copy, so it stays usable when the overlay changes later.
  auto o = overlay_.borrow();
  const AdjCsr& csr = stored_csr(d);
  const AdjacencyMap& added = d == Direction::Out  ? o->out_adjacency()
                              : d == Direction::In ? o->in_adjacency()
                                                   : o->undirected_adjacency();
  const IdSet& deleted = o->deleted_edges();
  std::span<const EdgeId> stored = csr.of(n);
  // The iterator is end() both when nothing was added in this direction and when n gained nothing,
  // so one test covers the two cases. A nonzero extra_size then guards the later uses of
  // extra->second.
  auto extra = added.empty() ? added.end() : added.find(n);
  const std::size_t extra_size = extra == added.end() ? 0 : extra->second.size();
  std::vector<EdgeId> out;
  out.reserve(stored.size() + extra_size);
  // Without deletions both runs are copied whole. Otherwise each id is tested, and the room
  // reserved above may be more than is used.
  if (deleted.empty()) {
    out.insert(out.end(), stored.begin(), stored.end());
    if (extra_size) out.insert(out.end(), extra->second.begin(), extra->second.end());
    return out;
  }
  for (EdgeId e : stored) {
    if (!deleted.contains(e)) out.push_back(e);
  }
  if (extra_size) {
    for (EdgeId e : extra->second) {
      if (!deleted.contains(e)) out.push_back(e);
    }
  }
  return out;
}

// Lends the stored run without a copy, which works only if that run is already the whole answer.
// One deleted edge anywhere refuses the view for all nodes, while an added edge refuses it only
// for a node that gained an edge in direction d. A nullopt means that the caller must merge, as
// adjacent() does; it does not mean that there are no edges.
std::optional<std::span<const EdgeId>> LazyGraphStore::adjacency_view(NodeId n, Direction d) const {
  auto o = overlay_.borrow();
  if (!o->deleted_edges().empty()) return std::nullopt;
  const AdjacencyMap& added = d == Direction::Out  ? o->out_adjacency()
                              : d == Direction::In ? o->in_adjacency()
                                                   : o->undirected_adjacency();
  if (!added.empty() && added.contains(n)) return std::nullopt;
  const AdjCsr& csr = stored_csr(d);
  return csr.of(n);
}

// Builds an array parallel to csr.edges, in which far[i] is the node at the other end of
// csr.edges[i]. The matching size is the only sign that it has been built, so whatever replaces
// the CSR must empty this array as well. With no edges both sizes are 0 and nothing is built.
const std::vector<NodeId>& LazyGraphStore::gathered_far_ends(Direction d) const {
  const auto which = static_cast<std::size_t>(d);
  const AdjCsr& csr = stored_csr(d);
  if (far_ends_.borrow()->at(which).size() != csr.edges.size()) {
    ensure_edge_topology();
    // The mutable borrow has to end with this block, because the return statement borrows
    // far_ends_ again.
    auto ends = far_ends_.borrow_mut();
    std::vector<NodeId>& far = (*ends)[which];
    // Searches read these ends at random, a few per node: backed by 2 MiB pages, a read of a
    // large graph's array no longer misses the address cache as well as the data cache. The
    // hint only takes on memory not yet written, so it is given on a fresh reservation.
    std::vector<NodeId> fresh;
    util::reserve_huge(fresh, csr.edges.size());
    fresh.resize(csr.edges.size());
    far.swap(fresh);
    // One more than the greatest far end, or 0 without edges: far ends 3, 9 and 4 give 10. It is
    // counted in 64 bits so that adding 1 to the largest 32-bit id does not wrap.
    std::uint64_t bound = 0;
    // Written as m + 1 < size() because size() - 1 would wrap to a huge number for an empty
    // offsets array.
    for (NodeId m = 0; m + 1 < csr.offsets.size(); ++m) {
      for (std::uint32_t i = csr.offsets[m]; i < csr.offsets[m + 1]; ++i) {
        const EdgeId e = csr.edges[i];
        // An undirected edge is listed under both of its ends, so its far end is whichever one is
        // not m. A self-loop has m at both ends and gives m itself.
        far[i] = d == Direction::Out ? edge_tgt_[e] : d == Direction::In ? edge_src_[e] : edge_src_[e] == m ? edge_tgt_[e] : edge_src_[e];
        bound = std::max(bound, std::uint64_t{far[i]} + 1);
      }
    }
    far_bounds_[which] = bound;
  }
  return far_ends_.borrow()->at(which);
}

// Refuses in the same cases as adjacency_view(). An empty run returns before gathered_far_ends(),
// so a node without edges does not set off a pass over the whole direction.
std::optional<LazyGraphStore::AdjacencyRun> LazyGraphStore::adjacency_run(NodeId n, Direction d) const {
  auto view = adjacency_view(n, d);
  if (!view) return std::nullopt;
  if (view->empty()) return AdjacencyRun{};
  const AdjCsr& csr = d == Direction::Out ? out_csr_ : d == Direction::In ? in_csr_ : undirected_csr_;
  const std::vector<NodeId>& far = gathered_far_ends(d);
  // The far ends share the indexes of csr.edges, so one offset serves both: with offsets[n] at 6
  // and a view of 3 edges, they are far[6] to far[8].
  return AdjacencyRun{*view, std::span<const NodeId>(far.data() + csr.offsets[n], view->size())};
}

// Stricter than adjacency_view(): the table speaks for all nodes at once, so a single edge added
// in this direction refuses it. An addition in another direction does not.
std::optional<LazyGraphStore::AdjacencyTable> LazyGraphStore::adjacency_table(Direction d) const {
  {
    auto o = overlay_.borrow();
    const AdjacencyMap& added = d == Direction::Out  ? o->out_adjacency()
                                : d == Direction::In ? o->in_adjacency()
                                                     : o->undirected_adjacency();
    if (!o->deleted_edges().empty() || !added.empty()) return std::nullopt;
  }
  // This only binds the reference. gathered_far_ends() goes through stored_csr(d) and sets
  // far_bounds_, so it must run before the return statement reads the arrays and the bound.
  const AdjCsr& csr = d == Direction::Out ? out_csr_ : d == Direction::In ? in_csr_ : undirected_csr_;
  const std::vector<NodeId>& far = gathered_far_ends(d);
  return AdjacencyTable{csr.offsets, csr.edges, far, far_bounds_[static_cast<std::size_t>(d)]};
}

// Gives the same table with each node's run ordered by far end. The order changes only inside a
// run, so the offsets of the stored table still hold, and so does its bound.
std::optional<LazyGraphStore::AdjacencyTable> LazyGraphStore::ascending_adjacency_table(Direction d) const {
  const std::optional<AdjacencyTable> table = adjacency_table(d);
  if (!table) return std::nullopt;
  const auto which = static_cast<std::size_t>(d);
  {
    auto all = ascending_runs_.borrow_mut();
    AscendingRuns& runs = (*all)[which];
    // With no edges the sizes agree before anything has been made, so the flag is needed to tell
    // the two states apart. The size test catches a table whose length has changed since.
    if (!runs.sorted || runs.far.size() != table->far.size()) {
      runs.edges.assign(table->edges.begin(), table->edges.end());
      runs.far.assign(table->far.begin(), table->far.end());
      // A far end and its edge in one word, so that one sort of integers orders both.
      std::vector<std::uint64_t> keyed;
      for (std::size_t m = 0; m + 1 < table->offsets.size(); ++m) {
        const std::uint32_t lo = table->offsets[m], hi = table->offsets[m + 1];
        // A run that is too short or already ascending is left alone, so edges to the same far end
        // keep their stored order there. In a run sorted below, such edges come out by edge id.
        if (hi - lo < 2 || std::is_sorted(runs.far.begin() + lo, runs.far.begin() + hi)) continue;
        keyed.clear();
        // The far end fills the high 32 bits and so decides the order first. Far end 7 by edge 3
        // and far end 2 by edge 9 sort to 2 with 9, then 7 with 3, and the casts below split the
        // halves again.
        for (std::uint32_t i = lo; i < hi; ++i) keyed.push_back(std::uint64_t{runs.far[i]} << 32 | runs.edges[i]);
        std::sort(keyed.begin(), keyed.end());
        for (std::uint32_t i = lo; i < hi; ++i) {
          runs.far[i] = static_cast<NodeId>(keyed[i - lo] >> 32);
          runs.edges[i] = static_cast<EdgeId>(keyed[i - lo]);
        }
      }
      runs.sorted = true;
    }
  }
  auto all = ascending_runs_.borrow();
  const AscendingRuns& runs = (*all)[which];
  return AdjacencyTable{table->offsets, runs.edges, runs.far, table->far_bound};
}

std::optional<LazyGraphStore::AdjacencyTable> LazyGraphStore::label_adjacency_table(Direction d,
                                                                                    std::string_view label,
                                                                                    bool ascending) const {
  // A null answer means that label bits are switched off or that the overlay has changed edges,
  // and then there is no table. A label that no edge carries gives empty bits, and so a table with
  // no edges.
  const std::vector<bool>* bits = stored_label_bits(true, label, true);
  if (bits == nullptr) return std::nullopt;
  return kept_label_table(d, label, false, *bits, ascending);
}

std::optional<LazyGraphStore::AdjacencyTable> LazyGraphStore::expression_adjacency_table(
    Direction d, std::string_view key, const std::vector<bool>& bits, bool ascending) const {
  // The expression flag keeps this key from matching the table of a label with the same text.
  return kept_label_table(d, key, true, bits, ascending);
}

// A kept table is found by direction, order, kind and key, and the marks are not compared. A
// caller must therefore use one key for one set of marks, or it is given the table made from the
// earlier marks.
std::optional<LazyGraphStore::AdjacencyTable> LazyGraphStore::kept_label_table(Direction d, std::string_view key,
                                                                               bool expression,
                                                                               const std::vector<bool>& marks,
                                                                               bool ascending) const {
  // Asked for even when a filtered table is already kept: the overlay check inside this call is
  // what stops a kept table from being used once edges have been added in this direction or
  // deleted.
  const std::optional<AdjacencyTable> table = ascending ? ascending_adjacency_table(d) : adjacency_table(d);
  if (!table) return std::nullopt;
  const std::vector<bool>* bits = &marks;
  const auto as_table = [](const LabelTable& t) {
    return AdjacencyTable{t.offsets, t.edges, t.far, t.far_bound};
  };
  {
    auto all = label_tables_.borrow();
    for (const std::unique_ptr<const LabelTable>& t : *all) {
      if (t->direction == d && t->ascending == ascending && t->expression == expression && t->label == key) {
        return as_table(*t);
      }
    }
  }
  auto made = std::make_unique<LabelTable>();
  made->direction = d;
  made->ascending = ascending;
  made->expression = expression;
  made->label = std::string(key);
  const std::size_t rows = table->offsets.size();
  made->offsets.resize(rows);
  for (std::size_t m = 0; m + 1 < rows; ++m) {
    // The offsets are rewritten for the shorter runs. Old offsets 0, 2, 3 over edges 5, 8, 9, with
    // marks on 8 and 9 only, become 0, 1, 2.
    made->offsets[m] = static_cast<std::uint32_t>(made->edges.size());
    for (std::uint32_t i = table->offsets[m]; i < table->offsets[m + 1]; ++i) {
      const EdgeId e = table->edges[i];
      // An id past the end of the marks counts as unmarked, since stored_label_bits() ends its
      // vector at the highest id that has the label.
      if (e >= bits->size() || !(*bits)[e]) continue;
      made->edges.push_back(e);
      made->far.push_back(table->far[i]);
      made->far_bound = std::max(made->far_bound, std::uint64_t{table->far[i]} + 1);
    }
  }
  // The loop sets one offset per node. This is the closing one, which ends the last run; an empty
  // offsets array has none.
  if (rows != 0) made->offsets[rows - 1] = static_cast<std::uint32_t>(made->edges.size());
  auto all = label_tables_.borrow_mut();
  all->push_back(std::move(made));
  return as_table(*all->back());
}

std::vector<EdgeId> LazyGraphStore::outgoing_edges(NodeId n) const { return adjacent(n, Direction::Out); }
std::vector<EdgeId> LazyGraphStore::incoming_edges(NodeId n) const { return adjacent(n, Direction::In); }
std::vector<EdgeId> LazyGraphStore::undirected_edges_of(NodeId n) const { return adjacent(n, Direction::Undirected); }

// ---- Label lookups ----

// Gained ids are reported in ascending id order (the order is otherwise free), so that
// answers do not depend on hash-table layout.
std::optional<std::span<const NodeId>> LazyGraphStore::stored_nodes_with_label(std::string_view label) const {
  // Here nullopt means that the overlay has touched nodes or their labels, so the stored list may
  // not be the answer. A label missing from the index gives an empty span instead, unlike in
  // nodes_with_label().
  auto o = overlay_.borrow();
  if (!o->added_nodes().empty() || !o->deleted_nodes().empty() || !o->node_label_mods().empty()) return std::nullopt;
  auto found = node_label_index_.find(label);
  if (found == node_label_index_.end()) return std::span<const NodeId>();
  return std::span<const NodeId>(found->second);
}

// Ids 1 and 4 give five bits, 0 1 0 0 1, so a reader must test the size before the bit. The answer
// is null if the overlay changed this kind of record, or if the bits do not exist yet and build is
// false. An unknown label gives an empty vector, not null.
const std::vector<bool>* LazyGraphStore::stored_label_bits(bool edge, std::string_view label, bool build) const {
  if (switches_.on(util::Switch::DisableLabelBits)) return nullptr;
  {
    auto o = overlay_.borrow();
    const bool changed = edge ? !o->added_edges().empty() || !o->deleted_edges().empty() || !o->edge_label_mods().empty()
                              : !o->added_nodes().empty() || !o->deleted_nodes().empty() || !o->node_label_mods().empty();
    if (changed) return nullptr;
  }
  auto all = stored_label_bits_.borrow_mut();
  LabelBits& kind = (*all)[edge ? 1 : 0];
  for (const auto& [name, bits] : kind) {
    if (name == label) return bits.get();
  }
  if (!build) return nullptr;
  // Held by pointer, so the vector keeps its address when the list grows. stored_label_on_all()
  // uses that address as the key of its own cache.
  auto bits = std::make_unique<std::vector<bool>>();
  if (edge) ensure_edge_labels();
  const StoredLabelIndex& index = edge ? edge_label_index_ : node_label_index_;
  if (auto found = index.find(label); found != index.end() && !found->second.empty()) {
    const std::vector<std::uint32_t>& ids = found->second;
    bits->resize(std::size_t{*std::max_element(ids.begin(), ids.end())} + 1);
    for (std::uint32_t id : ids) (*bits)[id] = true;
  }
  kind.emplace_back(std::string(label), std::move(bits));
  return kind.back().second.get();
}

// True is a firm answer, but false can also mean that no bits were to be had, so it does not prove
// that some record lacks the label.
bool LazyGraphStore::stored_label_on_all(bool edge, std::string_view label, bool build) const {
  const std::vector<bool>* bits = stored_label_bits(edge, label, build);
  if (bits == nullptr) return false;
  {
    // Answers are kept by the address of the bits. If stored_label_bits_ is ever emptied, this
    // list has to go with it, or a new vector at an old address would be given the old answer.
    auto known = label_on_all_.borrow();
    for (const auto& [of, all] : *known) {
      if (of == bits) return all;
    }
  }
  // The vector ends at the highest labelled id, so the size matters as much as the bits: a label
  // on nodes 0 and 1 of 4 has no false bit, but its size is 2. With no records at all both tests
  // pass.
  const bool all = bits->size() == (edge ? edge_count_ : node_count_) &&
                   std::find(bits->begin(), bits->end(), false) == bits->end();
  label_on_all_.borrow_mut()->emplace_back(bits, all);
  return all;
}

// A nullopt means that neither the index nor a live node knows the label. A stored label whose
// nodes have all lost it gives an empty list. The order is stored nodes, then nodes that gained
// the label, then added nodes.
std::optional<std::vector<NodeId>> LazyGraphStore::nodes_with_label(std::string_view label) const {
  auto o = overlay_.borrow();
  auto found = node_label_index_.find(label);
  const std::vector<NodeId>* stored = found == node_label_index_.end() ? nullptr : &found->second;
  const IdSet& deleted = o->deleted_nodes();
  const auto& mods = o->node_label_mods();
  if (o->added_nodes().empty() && deleted.empty() && mods.empty()) {
    if (stored == nullptr) return std::nullopt;
    return *stored;
  }
  std::vector<NodeId> out;
  if (stored != nullptr) {
    out.reserve(stored->size());
    for (NodeId n : *stored) {
      if (deleted.contains(n)) continue;
      auto m = mods.find(n);
      if (m != mods.end() && m->second.removes(label)) continue;
      out.push_back(n);
    }
  }
  std::vector<NodeId> gained;
  for (const auto& [n, m] : mods) {
    if (m.adds(label) && !deleted.contains(n)) gained.push_back(n);
  }
  if (!gained.empty()) {
    std::sort(gained.begin(), gained.end());
    // A pending change may add a label that the node already had in the base. Such a node is in
    // the list already, and the set keeps it from being listed twice.
    IdSet listed(out.begin(), out.end());
    for (NodeId n : gained) {
      if (listed.insert(n).second) out.push_back(n);
    }
  }
  // As with edges, the id is the position past the stored count, so it advances over deleted
  // entries too. Added nodes hold their labels themselves.
  NodeId id = node_count_;
  for (const OverlayNode& a : o->added_nodes()) {
    if (!deleted.contains(id) && a.labels.contains(label)) out.push_back(id);
    ++id;
  }
  if (stored == nullptr && out.empty()) return std::nullopt;
  return out;
}

// Tells whether the label's stored edges form one unbroken range of ids: 4, 5, 6 give first id 4
// and count 3, while 4, 6 give nullopt. Both outcomes are kept, so the ids are scanned once per
// label. The overlay is not consulted, so the answer covers the base alone.
std::optional<std::pair<EdgeId, std::uint32_t>> LazyGraphStore::stored_edge_label_run(std::string_view label) const {
  for (const auto& [name, run] : edge_label_runs_) {
    if (name == label) return run;
  }
  const StoredLabelIndex& index = edge_label_index();
  const auto found = index.find(label);
  std::optional<std::pair<EdgeId, std::uint32_t>> run;
  if (found != index.end() && !found->second.empty()) {
    const std::vector<EdgeId>& ids = found->second;
    bool on = true;
    for (std::size_t i = 1; i < ids.size() && on; ++i) on = std::size_t{ids[i]} == std::size_t{ids[0]} + i;
    if (on) run.emplace(ids[0], static_cast<std::uint32_t>(ids.size()));
  }
  edge_label_runs_.emplace_back(std::string(label), run);
  return run;
}

// Takes the same steps as nodes_with_label(), with a filter on direction. A label stored only on
// edges of the other direction gives an empty list, not nullopt.
std::optional<std::vector<EdgeId>> LazyGraphStore::edges_with_label(std::string_view label, bool directed) const {
  ensure_edge_topology();
  ensure_edge_labels();
  auto o = overlay_.borrow();
  auto found = edge_label_index_.find(label);
  const std::vector<EdgeId>* stored = found == edge_label_index_.end() ? nullptr : &found->second;
  const IdSet& deleted = o->deleted_edges();
  const auto& mods = o->edge_label_mods();
  const std::uint8_t want = directed ? 1 : 0;
  std::vector<EdgeId> out;
  if (o->added_edges().empty() && deleted.empty() && mods.empty()) {
    if (stored == nullptr) return std::nullopt;
    for (EdgeId e : *stored) {
      if (edge_directed_[e] == want) out.push_back(e);
    }
    return out;
  }
  if (stored != nullptr) {
    for (EdgeId e : *stored) {
      if (edge_directed_[e] != want || deleted.contains(e)) continue;
      auto m = mods.find(e);
      if (m != mods.end() && m->second.removes(label)) continue;
      out.push_back(e);
    }
  }
  std::vector<EdgeId> gained;
  for (const auto& [e, m] : mods) {
    // The range test must come first, because edge_directed_ covers stored edges only. Added edges
    // are matched by their own labels in the last loop.
    if (e < edge_count_ && m.adds(label) && edge_directed_[e] == want && !deleted.contains(e)) gained.push_back(e);
  }
  if (!gained.empty()) {
    std::sort(gained.begin(), gained.end());
    IdSet listed(out.begin(), out.end());
    for (EdgeId e : gained) {
      if (listed.insert(e).second) out.push_back(e);
    }
  }
  EdgeId id = edge_count_;
  for (const OverlayEdge& a : o->added_edges()) {
    if (a.directed == directed && !deleted.contains(id) && a.labels.contains(label)) out.push_back(id);
    ++id;
  }
  if (stored == nullptr && out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<EdgeId>> LazyGraphStore::directed_edges_with_label(std::string_view label) const {
  return edges_with_label(label, true);
}

std::optional<std::vector<EdgeId>> LazyGraphStore::undirected_edges_with_label(std::string_view label) const {
  return edges_with_label(label, false);
}

// ---- Content ----

std::expected<LabelSet, IoError> LazyGraphStore::try_node_labels(NodeId n) const {
  // An added node holds its complete labels. For other nodes stored_labels() gets a pointer to the
  // pending changes, or null without any; it points into the overlay, so the borrow must last
  // until that call returns.
  auto o = overlay_.borrow();
  if (const OverlayNode* a = o->added_node(n)) return a->labels;
  auto m = o->node_label_mods().find(n);
  return stored_labels(false, n, m == o->node_label_mods().end() ? nullptr : &m->second);
}

std::expected<LabelSet, IoError> LazyGraphStore::try_edge_labels(EdgeId e) const {
  auto o = overlay_.borrow();
  if (const OverlayEdge* a = o->added_edge(e)) return a->labels;
  auto m = o->edge_label_mods().find(e);
  return stored_labels(true, e, m == o->edge_label_mods().end() ? nullptr : &m->second);
}

std::expected<PropertyMap, IoError> LazyGraphStore::try_node_props(NodeId n) const {
  auto o = overlay_.borrow();
  if (const OverlayNode* a = o->added_node(n)) return a->props;
  auto m = o->node_prop_mods().find(n);
  return stored_props(false, n, m == o->node_prop_mods().end() ? nullptr : &m->second);
}

std::expected<PropertyMap, IoError> LazyGraphStore::try_edge_props(EdgeId e) const {
  auto o = overlay_.borrow();
  if (const OverlayEdge* a = o->added_edge(e)) return a->props;
  auto m = o->edge_prop_mods().find(e);
  return stored_props(true, e, m == o->edge_prop_mods().end() ? nullptr : &m->second);
}

namespace {

// The answer the pending changes give for one property, if they decide it.
std::optional<std::optional<Value>> pending_prop(const PropMods* mods, std::string_view key) {
  // The outer optional says whether the pending changes decide the property, the inner one whether
  // it has a value. Searching changes before cleared lets a new value survive a replacement:
  // cleared with age set to 5 gives 5 for age and a decided absence for other keys.
  if (mods == nullptr) return std::nullopt;
  auto c = mods->changes.find(key);
  if (c != mods->changes.end()) return c->second;
  if (mods->cleared) return std::optional<Value>();
  return std::nullopt;
}

std::optional<Value> find_prop(const PropertyMap& props, std::string_view key) {
  auto p = props.find(key);
  return p == props.end() ? std::nullopt : std::optional<Value>(p->second);
}

}  // namespace

// Asks the added node first, then the pending changes, then the record. A property that a pending
// change removes is answered as absent here, so its stored value cannot show through.
std::expected<std::optional<Value>, IoError> LazyGraphStore::try_node_prop(NodeId n, std::string_view key) const {
  auto o = overlay_.borrow();
  if (const OverlayNode* a = o->added_node(n)) return find_prop(a->props, key);
  auto m = o->node_prop_mods().find(n);
  if (auto p = pending_prop(m == o->node_prop_mods().end() ? nullptr : &m->second, key)) return std::move(*p);
  return stored_prop(false, n, key);
}

std::expected<std::optional<Value>, IoError> LazyGraphStore::try_edge_prop(EdgeId e, std::string_view key) const {
  auto o = overlay_.borrow();
  if (const OverlayEdge* a = o->added_edge(e)) return find_prop(a->props, key);
  auto m = o->edge_prop_mods().find(e);
  if (auto p = pending_prop(m == o->edge_prop_mods().end() ? nullptr : &m->second, key)) return std::move(*p);
  return stored_prop(true, e, key);
}

std::expected<std::string, IoError> LazyGraphStore::try_node_name(NodeId n) const {
  // An id past the base has no stored name and gets one made from the id alone: with 100 stored
  // nodes, node 100 is "auto-n-100".
  if (n < node_count_) {
    overlay_.check_readable();
    return stored_name(false, n);
  }
  return "auto-n-" + std::to_string(n);
}

std::expected<std::string, IoError> LazyGraphStore::try_edge_name(EdgeId e) const {
  if (e < edge_count_) {
    overlay_.check_readable();
    return stored_name(true, e);
  }
  return "auto-e-" + std::to_string(e);
}

LabelSet LazyGraphStore::node_labels(NodeId n) const { return or_throw(try_node_labels(n)); }
LabelSet LazyGraphStore::edge_labels(EdgeId e) const { return or_throw(try_edge_labels(e)); }
PropertyMap LazyGraphStore::node_props(NodeId n) const { return or_throw(try_node_props(n)); }
PropertyMap LazyGraphStore::edge_props(EdgeId e) const { return or_throw(try_edge_props(e)); }
std::string LazyGraphStore::node_name(NodeId n) const { return or_throw(try_node_name(n)); }
std::string LazyGraphStore::edge_name(EdgeId e) const { return or_throw(try_edge_name(e)); }
std::optional<Value> LazyGraphStore::node_prop(NodeId n, std::string_view key) const {
  return or_throw(try_node_prop(n, key));
}
std::optional<Value> LazyGraphStore::edge_prop(EdgeId e, std::string_view key) const {
  return or_throw(try_edge_prop(e, key));
}

void LazyGraphStore::node_label_names(NodeId n, std::vector<std::string_view>& out) const {
  auto o = overlay_.borrow();
  if (const OverlayNode* a = o->added_node(n)) {
    // Only this branch clears the list, as stored_label_names() does it for itself. If that call
    // fails, the list may hold some of the names when the error is thrown.
    out.clear();
    a->labels.append_to(out);
    return;
  }
  auto m = o->node_label_mods().find(n);
  auto r = stored_label_names(false, n, m == o->node_label_mods().end() ? nullptr : &m->second, out);
  if (!r) throw ReadError(std::move(r.error()));
}

void LazyGraphStore::edge_label_names(EdgeId e, std::vector<std::string_view>& out) const {
  auto o = overlay_.borrow();
  if (const OverlayEdge* a = o->added_edge(e)) {
    out.clear();
    a->labels.append_to(out);
    return;
  }
  auto m = o->edge_label_mods().find(e);
  auto r = stored_label_names(true, e, m == o->edge_label_mods().end() ? nullptr : &m->second, out);
  if (!r) throw ReadError(std::move(r.error()));
}

// ---- Triple-index and vector hooks ----

std::optional<model::EdgeMutations> LazyGraphStore::edge_mutations() const {
  auto o = overlay_.borrow();
  // The result carries only inserted and deleted edges, so a changed edge label cannot be told
  // through it.
  if (!o->edge_label_mods().empty()) return std::nullopt;
  model::EdgeMutations m;
  const IdSet& deleted = o->deleted_edges();
  m.inserted.reserve(o->added_edges().size());
  EdgeId id = o->base_edge_count();
  for (const OverlayEdge& a : o->added_edges()) {
    // An edge that was added and then deleted is not reported as inserted, though its id is still
    // among the deleted ones.
    if (!deleted.contains(id)) m.inserted.push_back(model::InsertedEdge{id, a.directed});
    ++id;
  }
  m.deleted.insert(deleted.begin(), deleted.end());
  // The end of the id range, not the number of live edges.
  m.edge_count = static_cast<std::uint32_t>(o->edge_id_end());
  return m;
}

std::optional<model::SidecarKey> LazyGraphStore::index_sidecar_key() const {
  auto o = overlay_.borrow();
  // Changes to node labels or to properties do not withhold the key; changes to the sets of nodes
  // and edges or to edge labels do.
  if (!o->added_nodes().empty() || !o->added_edges().empty() || !o->deleted_nodes().empty() ||
      !o->deleted_edges().empty() || !o->edge_label_mods().empty()) {
    return std::nullopt;
  }
  return model::SidecarKey{path_, node_count_, edge_count_, graph_id_};
}

std::optional<std::span<const std::uint8_t>> LazyGraphStore::index_sidecar_bytes() const {
  overlay_.check_readable();
  return std::nullopt;
}

const vector::VectorSet* LazyGraphStore::vectors(std::string_view attr) const {
  {
    auto o = overlay_.borrow();
    // One added or deleted node withholds the vectors of all attributes.
    if (!o->added_nodes().empty() || !o->deleted_nodes().empty()) return nullptr;
  }
  return vector_store_.find(attr);
}

}  // namespace torvel::store
