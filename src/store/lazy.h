// LazyGraphStore: the graph of an open database file, and the one implementation of
// model::GraphAccess and model::GraphAccessMut.
//
// What every query needs on almost every step is loaded once at open into flat lists: the
// string table, each stored element's record location, the edge topology (source, target,
// direction), the label indexes and the adjacency in CSR form. The records themselves
// (labels, properties, name ids) stay in the file and are read on each access through the
// pager's page cache; the name table is loaded on first use. Every read merges that stored
// base with the MutationOverlay at the moment of the call and caches nothing; mutations write
// only the overlay.
//
// The graph-type catalog read at open lives in the store too; graph-type statements change it
// and persist it into the open file (save_catalog). Saving writes the live graph as a new file
// that replaces the old one, and the store then reads that file (save).
//
// Ownership: the store owns its pager (and so the open file), its tables and its overlay.
// State that changes behind const reads (pager cache, name table, overlay) sits in Cells with
// run-time borrow checks; a read made while the overlay is borrowed for writing throws
// util::FatalError.
//
// Damaged files: every cross-reference read at open is checked before it is trusted, and a
// file that fails is refused with an InvalidData error. A record that cannot be read later
// (a damaged cell, a string id out of range, an unloadable name table) is an error of the
// operation that needed it: the try_* reads return it, and the GraphAccess reads, which have
// no error channel, throw ReadError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/graph.h"
#include "model/graph_access.h"
#include "model/value.h"
#include "pager/pager.h"
#include "typing/catalog.h"
#include "store/cell.h"
#include "store/io.h"
#include "store/overlay.h"
#include "store/overlay_index.h"
#include "store/record.h"
#include "store/secondary_index.h"
#include "store/stored_columns.h"
#include "store/string_table.h"
#include "store/topology.h"
#include "util/error.h"
#include "util/switches.h"
#include "vector/store.h"

namespace torvel::store {

using model::PathValue;

// Thrown by a GraphAccess read that met a stored record it cannot read. Carries the storage
// error; the statement that made the read fails with it.
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(util::IoError error) : std::runtime_error(error.message), error_(std::move(error)) {}
  const util::IoError& error() const { return error_; }

 private:
  util::IoError error_;
};

// Stored label index: label name -> ids of the stored elements carrying it, as stored.
using StoredLabelIndex = model::TextMap<std::vector<std::uint32_t>>;

// What opening reads of the stored base before the store is built (store/loaded_base.h).
struct LoadedBase;

class LazyGraphStore {
 public:
  LazyGraphStore(LazyGraphStore&&) = default;
  LazyGraphStore& operator=(LazyGraphStore&&) = default;
  LazyGraphStore(const LazyGraphStore&) = delete;
  LazyGraphStore& operator=(const LazyGraphStore&) = delete;
  ~LazyGraphStore();

  // ---- Opening ----
  // open_with_cache with pager::kDefaultCachePages.
  static std::expected<LazyGraphStore, util::IoError> open(const std::string& path);
  // Opens the existing file at `path` with a page cache of `cache_pages` pages. A graph-type
  // change that another connection writes into the file meanwhile is seen whole or not at all:
  // an open that a write overlapped is made again.
  static std::expected<LazyGraphStore, util::IoError> open_with_cache(const std::string& path,
                                                                      std::size_t cache_pages);
  // When the metadata of `path` cannot be read, first writes an empty database there
  // (exclusively); then opens it under its resolved name (absolute, symbolic links resolved),
  // which path() returns and saves should be given.
  static std::expected<LazyGraphStore, util::IoError> open_or_create(const std::string& path);
  // Loads a store from an open pager; `path` names the file (empty when absent).
  static std::expected<LazyGraphStore, util::IoError> from_pager(pager::Pager pager,
                                                                 std::optional<std::string> path);

  // ---- The stored base ----
  std::uint32_t node_count() const { return node_count_; }  // stored nodes, fixed at open
  std::uint32_t edge_count() const { return edge_count_; }  // stored edges, fixed at open
  std::uint32_t base_node_count() const { return node_count_; }
  std::uint32_t base_edge_count() const { return edge_count_; }
  std::uint64_t graph_id() const { return graph_id_; }
  const std::string& path() const { return path_; }
  // The connection's switches, read from the environment once when the store was opened.
  const util::Switches& switches() const { return switches_; }
  // Reads the switches from the environment again (for tests that change them between
  // statements of one connection).
  void reread_switches() { switches_ = util::Switches::from_env(); }
  const StringTable& strings() const { return strings_; }
  const StoredLabelIndex& node_label_index() const { return node_label_index_; }
  const StoredLabelIndex& edge_label_index() const {
    ensure_edge_labels();
    return edge_label_index_;
  }
  // Where the stored edges of `label` are one run of ids, first to first + count - 1 (an import
  // files a label's edges together): first and count. Worked out once per label.
  std::optional<std::pair<EdgeId, std::uint32_t>> stored_edge_label_run(std::string_view label) const;
  const AdjCsr& out_csr() const { return stored_csr(Direction::Out); }
  const AdjCsr& in_csr() const { return stored_csr(Direction::In); }
  const AdjCsr& undirected_csr() const { return stored_csr(Direction::Undirected); }
  // Catalog root as last persisted (at open, or by save_catalog); index-specification root as
  // the header named it at open.
  std::uint32_t catalog_root() const { return catalog_root_; }
  std::uint32_t index_spec_root() const { return index_spec_root_; }
  // Bytes held by the in-memory topology, by part; strings and the overlay not included.
  struct TopologyBytes {
    std::size_t node_locs = 0;
    std::size_t edge_locs = 0;
    std::size_t endpoints = 0;    // source, target and direction of every stored edge
    std::size_t csr_offsets = 0;  // three offsets per node
    std::size_t csr_edges = 0;    // two entries per edge
    std::size_t label_indexes = 0;
    std::size_t total() const {
      return node_locs + edge_locs + endpoints + csr_offsets + csr_edges + label_indexes;
    }
  };
  TopologyBytes topology_bytes() const;

  // The overlay and the pager, for the store's own later pieces (catalog, save, indexes).
  const Cell<MutationOverlay>& overlay() const { return overlay_; }
  const Cell<pager::Pager>& pager() const { return pager_; }

  // ---- Stored records. REQUIRES: id below node_count() / edge_count() (FatalError). ----
  std::expected<DecodedNode, util::IoError> read_node_record(NodeId id) const;
  std::expected<DecodedEdge, util::IoError> read_edge_record(EdgeId id) const;
  // Properties in record order into a map; a repeated key keeps its last value.
  std::expected<PropertyMap, util::IoError> decode_props_from_record(std::span<const PropField> props) const;
  // InvalidData for a string id not in the string table.
  std::expected<Value, util::IoError> prop_to_value(const PropValue& v) const;
  // A stored element's name: from the name table (loaded on first use), or from the string
  // table when the file has none. An id beyond the table gives the empty text; a name table
  // that cannot be loaded is an error (and is tried again next time).
  std::expected<std::string, util::IoError> resolve_name(std::uint32_t name_id) const;

  // ---- GraphAccess: enumeration, topology, adjacency ----
  std::vector<NodeId> nodes() const;
  std::vector<EdgeId> edges_directed() const;
  std::vector<EdgeId> edges_undirected() const;
  // REQUIRES: an issued edge id (FatalError otherwise). Deleted edges still answer.
  NodeId src(EdgeId e) const { return stored_or_added_edge(e, &LazyGraphStore::edge_src_, &OverlayEdge::src); }
  NodeId tgt(EdgeId e) const { return stored_or_added_edge(e, &LazyGraphStore::edge_tgt_, &OverlayEdge::tgt); }
  // The stored edges' sources and targets by edge id, for a walk over many stored edges (an
  // added edge is not among them: src() and tgt() answer for it).
  std::span<const NodeId> stored_sources() const {
    overlay_.check_readable();
    ensure_edge_topology();
    return edge_src_;
  }
  std::span<const NodeId> stored_targets() const {
    overlay_.check_readable();
    ensure_edge_topology();
    return edge_tgt_;
  }
  bool is_directed(EdgeId e) const;
  PathValue edge_path_value(EdgeId e) const;
  // Live edges at any node id: stored ones in stored order, then added ones in creation order.
  std::vector<EdgeId> outgoing_edges(NodeId n) const;
  std::vector<EdgeId> incoming_edges(NodeId n) const;
  std::vector<EdgeId> undirected_edges_of(NodeId n) const;

  // ---- Reads without allocation, for the engine's inner loops ----
  enum class Direction : std::uint8_t { Out, In, Undirected };
  // The live edges at n in one direction as a view of the stored adjacency, when no pending
  // change touches that list (no deleted edge anywhere, no edge created at n in that
  // direction); absent otherwise, and then outgoing_edges & co give the merged list. The view
  // stays valid while the store is open and unchanged.
  std::optional<std::span<const EdgeId>> adjacency_view(NodeId n, Direction d) const;
  // adjacency_view with the node at the far end of each edge, position for position (for an
  // undirected self-loop, n itself). The far ends of a direction are gathered from the edge
  // topology on the first call for it, so that traversals read them without touching each
  // edge's endpoints. Absent exactly when adjacency_view is.
  struct AdjacencyRun {
    std::span<const EdgeId> edges;
    std::span<const NodeId> far;
  };
  std::optional<AdjacencyRun> adjacency_run(NodeId n, Direction d) const;
  // Every stored node's adjacency_run of one direction at once, for loops over many nodes:
  // node n's edges are edges[offsets[n], offsets[n + 1]), their far ends at the same positions
  // of `far`, for n below offsets.size() - 1; other nodes have none. Absent while any pending
  // change touches that direction's lists (a deleted edge, or an edge created in it).
  struct AdjacencyTable {
    std::span<const std::uint32_t> offsets;
    std::span<const EdgeId> edges;
    std::span<const NodeId> far;
    std::uint64_t far_bound = 0;  // one past the greatest far end; 0 when there are none
  };
  std::optional<AdjacencyTable> adjacency_table(Direction d) const;
  // adjacency_table with each node's entries reordered so that their far ends ascend (equal
  // far ends in either order), for walks that meet one node's rows in the order of the far node.
  // The same offsets; the reordered lists are sorted on the first call for a direction and kept
  // like the far ends. Absent exactly when adjacency_table is.
  std::optional<AdjacencyTable> ascending_adjacency_table(Direction d) const;
  // adjacency_table (ascending_adjacency_table where `ascending`) keeping only the edges that
  // carry `label`, in the same order: a walk of one label among several then tests no edge's
  // label. Made on the first call for a direction, order and label from the label's stored
  // bitmap, and kept like the far ends. Absent where that table is, or where the bitmap is not
  // offered (stored_label_bits).
  std::optional<AdjacencyTable> label_adjacency_table(Direction d, std::string_view label, bool ascending) const;
  // The same for a label expression (its text `key`) whose stored edges `bits` marks, made by
  // the caller from the stored bitmaps of its labels (offered while no pending change relabels
  // edges): kept like a label's under the expression's text.
  std::optional<AdjacencyTable> expression_adjacency_table(Direction d, std::string_view key,
                                                           const std::vector<bool>& bits, bool ascending) const;
  // The label names of a node or edge after pending changes, in record order with added
  // labels last, into `out` (cleared first). The views stay valid while the store is open and
  // unchanged. REQUIRES: an issued id; throws ReadError on a damaged record.
  void node_label_names(NodeId n, std::vector<std::string_view>& out) const;
  void edge_label_names(EdgeId e, std::vector<std::string_view>& out) const;

  // A bitmap over the stored elements of one kind (nodes, or edges of both kinds): bit i set
  // when stored element i carries `label`. Null while pending changes add, delete or relabel
  // elements of that kind, and, unless `build`, when no call has built it yet. Built from the
  // stored label list on first need and kept until a save replaces the store: the stored base
  // never changes while the file is open. The bitmap may be shorter than the element count
  // (elements past its end do not carry the label). TORVEL_DISABLE_LABEL_BITS: always null.
  const std::vector<bool>* stored_label_bits(bool edge, std::string_view label, bool build) const;
  // Whether stored_label_bits(edge, label, build) is a bitmap in which every stored element of
  // that kind is set, so that testing the label decides nothing. Worked out once per bitmap.
  bool stored_label_on_all(bool edge, std::string_view label, bool build) const;

  // ---- GraphAccess: label lookups (absent: the label is unknown and nothing carries it) ----
  std::optional<std::vector<NodeId>> nodes_with_label(std::string_view label) const;
  // The stored ascending list of a label's nodes, read in place (empty when no node carries
  // it); none while pending changes add, delete or relabel nodes: then nodes_with_label.
  std::optional<std::span<const NodeId>> stored_nodes_with_label(std::string_view label) const;
  std::optional<std::vector<EdgeId>> directed_edges_with_label(std::string_view label) const;
  std::optional<std::vector<EdgeId>> undirected_edges_with_label(std::string_view label) const;

  // ---- GraphAccess: content. REQUIRES: an issued id. Throw ReadError on a damaged record. ----
  LabelSet node_labels(NodeId n) const;
  LabelSet edge_labels(EdgeId e) const;
  PropertyMap node_props(NodeId n) const;
  PropertyMap edge_props(EdgeId e) const;
  std::string node_name(NodeId n) const;
  std::string edge_name(EdgeId e) const;
  // One property without building the map; none when the element lacks it.
  std::optional<Value> node_prop(NodeId n, std::string_view key) const;
  std::optional<Value> edge_prop(EdgeId e, std::string_view key) const;

  // The labels and the properties together, from one read of a stored record, for readers
  // that need both of every element (the inference). Fails with the error that try_*_labels,
  // then try_*_props would give. REQUIRES: an issued id.
  std::expected<std::pair<LabelSet, PropertyMap>, util::IoError> try_labels_and_props(bool edge,
                                                                                      std::uint32_t id) const;

  // One property read across many nodes, or many edges, by a scan that compares values without
  // building them (an ORDER BY ... LIMIT over a label's members, a test of every edge of a
  // label). Stored values come from the property column of the key, made at once and filled
  // from each record on first touch; elements whose pending changes decide the value, and
  // values the column does not keep, are left to value(). Valid while the store is open and
  // unchanged (one read-only statement).
  class PropScan {
   public:
    // Element n's column entry: its StoredColumns state (kAbsent, kInt, kFloat, kBool, kString)
    // with `word` set, or kOther when value() must answer (an added element, pending property
    // changes, a list, record or stored null, a record that cannot be read).
    std::uint8_t raw(NodeId n, std::uint64_t& word) const {
      // Inline for a filled entry of the stored base: a scan over every element takes this
      // path for nearly all of them.
      if (n < stored_ && pending_.empty()) {
        const std::uint8_t st = state_[n];
        if (st >= StoredColumns::kSmallInt) {
          word = st - StoredColumns::kSmallInt;
          return StoredColumns::kInt;
        }
        if (st != StoredColumns::kUnread) {
          word = words_[n];
          return st;
        }
      }
      return raw_read(n, word);
    }
    // What node_prop(n, key) (edge_prop for an edge scan) gives. Throws ReadError on a damaged
    // record.
    std::optional<Value> value(NodeId n) const;
    // Element n's entry as the column holds it, without filling it: a StoredColumns state
    // (kSmallInt + v included; kUnread not yet read), or kOther where pending changes decide.
    // One byte load for a scan that settles most elements on the state alone; raw() for the rest.
    std::uint8_t state_of(NodeId n) const {
      if (n >= stored_ || (!pending_.empty() && pending_[n])) return StoredColumns::kOther;
      return state_[n];
    }
    std::uint32_t stored() const { return stored_; }
    // Asks the cache for element n's word ahead of raw(n): a scan that knows which ones it will
    // read overlaps their misses.
    void prefetch(NodeId n) const {
      if (n >= stored_) return;
      __builtin_prefetch(state_ + n);
      __builtin_prefetch(words_ + n);
    }
    // The column's state bytes over the stored elements, for a reader that decodes an entry
    // kSmallInt + v (the integer v) in place and asks raw() for every other one; a raw() call
    // may fill entries still unread. Empty while pending changes decide some stored element's value.
    std::span<const std::uint8_t> states() const;
    // The words beside states(): where an entry's state is kInt, kFloat, kBool or kString, its
    // integer, float bits, boolean or string id. Empty when states() is.
    std::span<const std::uint64_t> words() const;
    // The column's narrow form (StoredColumns::Column::narrow) over the stored elements, with
    // its base, made on the first ask over the whole column read through: an entry other than
    // kNarrowOther is the integer base + entry; for any other, raw() answers. Empty while
    // pending changes decide some stored element's value, or where the column has none.
    std::span<const std::uint8_t> narrow(std::int64_t& base) const;

   private:
    friend class LazyGraphStore;
    PropScan(const LazyGraphStore& g, bool edge, std::string key, StoredColumns::Column& column);
    std::uint8_t raw_read(NodeId n, std::uint64_t& word) const;

    const LazyGraphStore* g_;
    bool edge_;
    std::string key_;
    std::uint8_t* state_;                // the column's buffers, which never move once made
    const std::uint64_t* words_;
    std::uint32_t stored_;               // entries of the column: the stored element count
    std::vector<bool> pending_;          // stored elements whose properties have pending changes
  };
  // None when TORVEL_DISABLE_PROP_COLUMNS is set.
  std::optional<PropScan> node_prop_scan(std::string_view key) const;
  std::optional<PropScan> edge_prop_scan(std::string_view key) const;
  // Whether every stored node holds an integer under `key`, no two the same: a group per value
  // is then a group per stored node. Worked out once per key (the stored base never changes
  // while the file is open); false while pending changes touch node properties, and when
  // TORVEL_DISABLE_PROP_COLUMNS is set; a record that cannot be read makes it false.
  bool stored_node_ints_distinct(std::string_view key) const;

  // The same reads with the storage error as a value.
  std::expected<LabelSet, util::IoError> try_node_labels(NodeId n) const;
  std::expected<LabelSet, util::IoError> try_edge_labels(EdgeId e) const;
  std::expected<PropertyMap, util::IoError> try_node_props(NodeId n) const;
  std::expected<PropertyMap, util::IoError> try_edge_props(EdgeId e) const;
  std::expected<std::string, util::IoError> try_node_name(NodeId n) const;
  std::expected<std::string, util::IoError> try_edge_name(EdgeId e) const;
  std::expected<std::optional<Value>, util::IoError> try_node_prop(NodeId n, std::string_view key) const;
  std::expected<std::optional<Value>, util::IoError> try_edge_prop(EdgeId e, std::string_view key) const;

  // ---- GraphAccess: secondary-index lookups ----
  // The registry's answer for the stored nodes that neither were deleted nor changed since
  // open, then the overlay node index's hits for the changed and added ones. Absent when no
  // index serves the request (no index of a suitable kind on the pair, a value or bound
  // without key, or the overlay node index switched off while nodes changed).
  // lookup_node_range stands for the comparisons `lower <(=) prop <(=) upper`: its answer holds
  // exactly the nodes for which they hold (values of the bounds' kind, never NaN; see
  // comparison_keys), or is absent. lookup_node_eq stands for `prop = value` alike, except that
  // for an integer of magnitude 2^53 or more it also holds the nodes whose value is the float
  // that integer rounds to: every node the comparison keeps, and some that the caller's own
  // comparison must drop.
  std::optional<std::vector<NodeId>> lookup_node_eq(std::string_view label, std::string_view prop,
                                                    const Value& value) const;
  std::optional<std::vector<NodeId>> lookup_node_range(std::string_view label, std::string_view prop,
                                                       model::RangeBound lower, model::RangeBound upper) const;
  std::optional<std::vector<NodeId>> lookup_node_ordered(std::string_view label, std::string_view prop,
                                                         bool ascending) const;
  // The same list with the position where each key's ids begin, in list order (ids of one key
  // keep their filing order).
  struct OrderedRuns {
    std::vector<NodeId> ids;
    std::vector<std::uint32_t> run_starts;
  };
  std::optional<OrderedRuns> lookup_node_ordered_runs(std::string_view label, std::string_view prop,
                                                      bool ascending) const;

  // ---- Secondary indexes ----
  // The registry: automatic indexes, then the declared ones. Both are built on first need
  // (ensure_indexes): by these two, the indexed lookups and CREATE INDEX.
  Cell<SecondaryIndex>::Ref secondary_indexes() const {
    ensure_indexes();
    return indexes_.borrow();
  }
  Cell<SecondaryIndex>::RefMut secondary_indexes_mut() const {
    ensure_indexes();
    return indexes_.borrow_mut();
  }
  // Builds the registry if it is not built yet: the automatic indexes over the stored nodes
  // (TORVEL_DEBUG_INDEXES listing and TORVEL_TRACE_OPEN line as of open), then the declared
  // specifications read at open, replayed over the stored nodes. A record that cannot be read
  // leaves the automatic indexes out with a warning, as at open. An exception (out of memory)
  // leaves the registry unbuilt and the store usable; the next need tries again.
  void ensure_indexes() const;
  // The registry's specifications for a save, which writes only the declared ones: while the
  // registry is not built, the declared ones as the file listed them (nothing is built).
  std::vector<IndexSpec> specs_to_save() const;
  // Automatic indexes over the stored nodes, in one pass over their records: every (label,
  // property) pair whose property every stored node of the label carries with a distinct key.
  // Changes nothing in the store. A record that cannot be read fails the build.
  std::expected<SecondaryIndex, util::IoError> build_auto_indexes_bulk() const;
  // The same indexes, their keys read from the records as views and filed in flat tables
  // (FlatAutoIndexBuilder); the same registry, answers and errors. The road taken unless
  // TORVEL_DISABLE_FLAT_AUTO_INDEX is set when the database is opened.
  std::expected<SecondaryIndex, util::IoError> build_auto_indexes_flat() const;
  // The pass of build_auto_indexes_flat over the stored node records, in id order:
  // on_node(NodeId, std::span<const std::uint32_t> label ids, std::span<const std::pair<
  // std::uint32_t, KeyRef>> keyed properties) for each node with a label. Every record is read
  // and checked as the build reads it; the first one that cannot be read fails the pass.
  template <class OnNode>
  std::expected<void, util::IoError> scan_node_keys(OnNode&& on_node) const;
  // Before the registry is built, a lookup of one (label, property) pair while no node change
  // is pending: the automatic index of that pair alone, built by one pass like the whole
  // build's and kept until the whole build replaces it. False where the registry must be built
  // to answer as before (another pair asked for, declared indexes, the open trace or
  // TORVEL_DEBUG_INDEXES on at open, TORVEL_AUTO_INDEX_KINDS set, a record that cannot be read,
  // names that the string table holds twice), and under TORVEL_DISABLE_SINGLE_PAIR_INDEX.
  bool single_pair_ready(std::string_view label, std::string_view prop) const;
  // CREATE INDEX: builds a declared index over the live graph (pending changes applied) and
  // registers it; refuses a pair that already has an index of the kind.
  std::expected<IndexSpec, std::string> build_declared(std::string name, std::string label, std::string prop,
                                                       IndexKind kind);
  // Brings the overlay node index up to date; false when indexed lookups must answer that no
  // index applies.
  bool sync_overlay_index() const { return index_use() != IndexUse::None; }
  const Cell<OverlayNodeIndex>& overlay_index() const { return overlay_index_; }

  // ---- Graph-type catalog ----
  // The catalog read at open (the default one when the file holds none), with DEFAULT made
  // active when no type was. A caller holding catalog_mut() must not call active_schema,
  // save_catalog or save (FatalError).
  Cell<typing::GraphTypeCatalog>::Ref catalog() const { return type_catalog_.borrow(); }
  Cell<typing::GraphTypeCatalog>::RefMut catalog_mut() const { return type_catalog_.borrow_mut(); }
  // Writes the catalog into the open file: the new chain is written and synced, then the
  // header naming it (and the active name) is written and synced, and only then is the old
  // chain freed. On failure the file still holds the previous catalog and the store's root is
  // unchanged. A free list that loops or leaves the file is refused before anything is written.
  std::expected<void, util::IoError> save_catalog();
  // Infers DEFAULT from the live graph (base and overlay) and stores it, its validation record
  // dropped, when DEFAULT is pending or not stored; the active name is left alone. Throws
  // ReadError on a damaged record.
  void refresh_default_if_dirty() const;
  // The active graph type's schema, or Schema::star() when none is active or the active name
  // is not stored; refreshes DEFAULT first.
  typing::Schema active_schema() const;

  // ---- Saving ----
  // Writes the live graph as a new file at `path` (fresh dense ids, the catalog with DEFAULT
  // refreshed, the declared index specifications): built complete as an unnamed file beside
  // `path` (ReplacementFile, named from the start where the file system has no unnamed files),
  // given the permission bits of the file at `path`, synced, named, renamed over `path`, and
  // the directory synced; then the triple-index sidecar `path` + ".ltj" is removed. Refused
  // before anything is written when `path` no longer names the file this store reads, with
  // the graph id it read (another connection saved it meanwhile): "{path}: the file was changed
  // since it was opened ...". A failed save leaves `path` as it was, the overlay as it was, and
  // removes the file it created. After success the store reads the new file: its ids and
  // counts, an empty overlay, indexes rebuilt from it on first need, the same catalog.
  std::expected<void, util::IoError> save(const std::string& path);
  // The live graph with dense ids: nodes in enumeration order, then the directed edges and the
  // undirected edges, each in enumeration order; an edge with a deleted endpoint is left out.
  // Names are kept (added elements keep "auto-n-{old id}" / "auto-e-{old id}"). The try_ form
  // returns a damaged record's error; the other throws ReadError.
  std::expected<model::MemoryGraphStore, util::IoError> try_materialize_to_graph() const;
  model::MemoryGraphStore materialize_to_graph() const;

  // ---- GraphAccess: triple-index and vector hooks ----
  std::optional<model::EdgeMutations> edge_mutations() const;
  std::optional<model::SidecarKey> index_sidecar_key() const;
  std::optional<std::span<const std::uint8_t>> index_sidecar_bytes() const;
  // The vector attribute `attr`: none while the overlay holds added or deleted nodes (the
  // sidecars number the stored nodes only), when vectors are disabled, or when no sidecar
  // gave the attribute.
  const vector::VectorSet* vectors(std::string_view attr) const;
  // The vector sidecars attached at open, enabled or not.
  const vector::VectorStore& vector_store() const { return vector_store_; }

  // ---- GraphAccessMut ----
  // A NULL value is no property: insert and replace leave it out, set removes the property.
  NodeId insert_node(LabelSet labels, PropertyMap props);
  EdgeId insert_edge(NodeId src, NodeId tgt, bool directed, LabelSet labels, PropertyMap props);
  void delete_edge(EdgeId e);
  void detach_delete_node(NodeId n);
  std::expected<void, model::NodeDeleteRefusal> delete_node_no_detach(NodeId n);
  bool is_node_alive(NodeId n) const;
  void set_node_prop(NodeId n, std::string_view name, Value value);
  void set_edge_prop(EdgeId e, std::string_view name, Value value);
  void remove_node_prop(NodeId n, std::string_view name);
  void remove_edge_prop(EdgeId e, std::string_view name);
  void replace_node_props(NodeId n, PropertyMap props);
  void replace_edge_props(EdgeId e, PropertyMap props);
  void add_node_label(NodeId n, std::string_view name);
  void add_edge_label(EdgeId e, std::string_view name);
  void remove_node_label(NodeId n, std::string_view name);
  void remove_edge_label(EdgeId e, std::string_view name);
  // Discards every pending change since open.
  void rollback_session();

  // ---- Statement atomicity ----
  // Taken at the start of a data-modification statement; a failed statement rolls back to it
  // (discarding only its own changes and giving its new ids out again), a successful one
  // releases it. See MutationOverlay::savepoint.
  Savepoint savepoint();
  void rollback_to_savepoint(const Savepoint& sp);
  void release_savepoint(const Savepoint& sp);

 private:
  // The live graph as a save writes it (store/lazy_save.cpp).
  friend class LiveGraphSource;

  LazyGraphStore(pager::Pager pager, StringTable strings, std::string path);

  // from_pager; the vector sidecars are attached only when `attach_vectors` is set (a store
  // that replaces this one after a save keeps this one's). With `opened_header`, the bytes of
  // page 0 the pager was opened with: once the catalog is read, the file's page 0 must still
  // hold them, else the load fails with the open's "changed while it was read" error, before
  // it prints or writes anything.
  static std::expected<LazyGraphStore, util::IoError> load(pager::Pager pager, std::optional<std::string> path,
                                                           bool attach_vectors, const util::Switches& switches,
                                                           const pager::Page* opened_header = nullptr);
  // The store over a loaded base: overlay, catalog, indexes, vector sidecars, DEFAULT activation.
  static std::expected<LazyGraphStore, util::IoError> assemble(pager::Pager pager, LoadedBase base,
                                                               std::optional<std::string> path,
                                                               const util::Switches& switches, bool attach_vectors,
                                                               const pager::Page* opened_header);
  // Opening: reads the sidecars of the database's file, prints their warnings, applies
  // TORVEL_DISABLE_VECTORS.
  void attach_vectors(bool trace);
  // "warning: {}" on standard error, one line each.
  static void print_warnings(const std::vector<std::string>& warnings);
  // A stored element as the graph reads give it, from one read of its record: labels and
  // properties with the overlay's changes applied, and the stored name.
  struct ElementContent {
    LabelSet labels;
    PropertyMap props;
    std::string name;
    std::uint32_t name_id = 0;  // the record's
  };
  // Without `with_name` the name is left empty and the name table untouched.
  std::expected<ElementContent, util::IoError> stored_content(bool edge, std::uint32_t id,
                                                              bool with_name = true) const;

  std::vector<EdgeId> adjacent(NodeId n, Direction d) const;
  // far_ends_ of one direction, gathered first when they are not yet.
  const std::vector<NodeId>& gathered_far_ends(Direction d) const;
  std::optional<std::vector<EdgeId>> edges_with_label(std::string_view label, bool directed) const;
  // The live incident edges: outgoing, incoming, undirected (repeats kept).
  std::vector<EdgeId> incident_edges(NodeId n) const;

  template <class T>
  T stored_or_added_edge(EdgeId e, const std::vector<T> LazyGraphStore::*stored, T OverlayEdge::*added) const {
    if (e < edge_count_) {
      overlay_.check_readable();
      ensure_edge_topology();
      return (this->*stored)[e];
    }
    auto o = overlay_.borrow();
    const OverlayEdge* a = o->added_edge(e);
    if (a == nullptr) never_issued_edge(e);
    return a->*added;
  }
  [[noreturn]] static void never_issued_edge(EdgeId e);

  // The cell of a stored record: the pager is held for as long as `use` runs, which gets the
  // record's bytes (valid only during the call).
  // `use` returns a std::expected<T, util::IoError>; its error gets the record named.
  template <class F>
  std::invoke_result_t<F&, std::span<const std::uint8_t>> with_record(bool edge, std::uint32_t id, F&& use) const;

  std::expected<LabelSet, util::IoError> stored_labels(bool edge, std::uint32_t id, const LabelMods* mods) const;
  std::expected<void, util::IoError> stored_label_names(bool edge, std::uint32_t id, const LabelMods* mods,
                                                        std::vector<std::string_view>& names) const;
  std::expected<PropertyMap, util::IoError> stored_props(bool edge, std::uint32_t id, const PropMods* mods) const;
  // Fills the unread entries of the property column of `key` (state: its state array) in id
  // order, record by record.
  void fill_column(bool edge, std::string_view key, const std::uint8_t* state, std::uint32_t stored_count) const;
  std::expected<std::optional<Value>, util::IoError> stored_prop(bool edge, std::uint32_t id,
                                                                 std::string_view key) const;
  std::expected<std::string, util::IoError> stored_name(bool edge, std::uint32_t id) const;
  std::expected<std::string_view, util::IoError> string_at(std::uint32_t id) const;
  // Reads the stored edge lists when they were left in the file at open. Throws ReadError when
  // they can no longer be read as they were checked.
  void ensure_edge_topology() const {
    if (deferred_topo_root_ != 0) load_edge_topology();
  }
  void load_edge_topology() const;
  void ensure_edge_labels() const {
    if (deferred_edge_labels_root_ != 0) load_edge_labels();
  }
  void load_edge_labels() const;
  // The stored adjacency lists of one direction, read from the file on first use. Throws
  // ReadError when the lists checked at open can no longer be read as they were.
  const AdjCsr& stored_csr(Direction d) const;

  // Opening, after the overlay is in place: reads the index-specification document (a damaged
  // one fails the open) and the settings of the automatic build; ensure_indexes builds.
  std::expected<void, util::IoError> prepare_indexes(bool trace);
  // Synchronises the overlay node index (after rebuilding declared maps that were built over
  // since-discarded changes) and says what the lookups may use.
  IndexUse index_use() const;
  // The live nodes carrying `label`, stored and added, as a declared build collects them.
  std::vector<NodeId> live_nodes_with_label(std::string_view label) const;

  StringTable strings_;                       // labels, keys, string values (and old names)
  RecordLocs node_locs_;                      // record of each stored node
  // The edge lists are checked at open but read into memory only when first needed (a lookup
  // of nodes never needs them): until then deferred_topo_root_ names them and the four lists
  // are empty. Read after ensure_edge_topology, which fills them once.
  // TORVEL_DISABLE_DEFERRED_EDGES at open reads them there.
  mutable RecordLocs edge_locs_;                     // record of each stored edge
  mutable std::vector<NodeId> edge_src_;             // per stored edge
  mutable std::vector<NodeId> edge_tgt_;             // per stored edge
  mutable std::vector<std::uint8_t> edge_directed_;  // per stored edge: 1 directed, 0 undirected
  mutable std::uint32_t deferred_topo_root_ = 0;
  // The adjacency lists are checked at open but read into memory only when first walked (a
  // lookup of nodes never walks them): until then deferred_csr_root_ names them and the three
  // lists below are empty. Read through stored_csr, which fills them once; a store only reads
  // them afterwards. TORVEL_DISABLE_DEFERRED_ADJACENCY at open reads them there.
  mutable AdjCsr out_csr_;                    // stored directed edges by source
  mutable AdjCsr in_csr_;                     // stored directed edges by target
  mutable AdjCsr undirected_csr_;             // stored undirected edges by each endpoint
  mutable std::uint32_t deferred_csr_root_ = 0;
  // Far ends of the entries of out_csr_, in_csr_, undirected_csr_ (in that order), each
  // gathered on first use by adjacency_run or adjacency_table and unchanged afterwards.
  Cell<std::array<std::vector<NodeId>, 3>> far_ends_;
  mutable std::array<std::uint64_t, 3> far_bounds_{};  // of each: one past its greatest far end
  // ascending_adjacency_table's lists of each direction, empty until first asked for.
  struct AscendingRuns {
    std::vector<EdgeId> edges;
    std::vector<NodeId> far;
    bool sorted = false;
  };
  Cell<std::array<AscendingRuns, 3>> ascending_runs_;
  // label_adjacency_table's tables, by direction, order and label (boxed: a table handed out
  // stays where it is when another is added).
  struct LabelTable {
    Direction direction;
    bool ascending;
    bool expression;    // `label` is a label expression's text, not a label's name
    std::string label;
    std::vector<std::uint32_t> offsets;
    std::vector<EdgeId> edges;
    std::vector<NodeId> far;
    std::uint64_t far_bound = 0;
  };
  Cell<std::vector<std::unique_ptr<const LabelTable>>> label_tables_;
  std::optional<AdjacencyTable> kept_label_table(Direction d, std::string_view key, bool expression,
                                                 const std::vector<bool>& bits, bool ascending) const;
  std::string path_;                          // the file opened; empty when built without one
  util::Switches switches_;                   // read once, when the store was opened
  std::optional<std::vector<std::uint32_t>> name_pages_;  // absent: names live in strings_
  StoredLabelIndex node_label_index_;
  // Like the edge lists: checked at open, read when first needed (ensure_edge_labels).
  mutable StoredLabelIndex edge_label_index_;
  mutable std::uint32_t deferred_edge_labels_root_ = 0;
  // stored_edge_label_run's answers, by label.
  mutable std::vector<std::pair<std::string, std::optional<std::pair<EdgeId, std::uint32_t>>>> edge_label_runs_;
  Cell<pager::Pager> pager_;
  Cell<std::optional<StringTable>> name_table_;  // loaded on first name lookup
  Cell<MutationOverlay> overlay_;
  Cell<SecondaryIndex> indexes_;               // automatic and declared property indexes
  // What building the registry needs, from open until it is built; absent once built.
  struct PendingIndexes {
    enum class Auto : std::uint8_t { Build, NoKinds, Disabled };
    Auto auto_build = Auto::Build;
    bool debug = false;               // TORVEL_DEBUG_INDEXES at open
    bool trace = false;               // TORVEL_TRACE_OPEN at open
    bool flat = true;                 // build_auto_indexes_flat; TORVEL_DISABLE_FLAT_AUTO_INDEX at open
    std::vector<IndexSpec> declared;  // the document's specifications, in order
  };
  Cell<std::optional<PendingIndexes>> pending_indexes_;
  // single_pair_ready's index: the pair and a registry holding its automatic index, or
  // nothing when the pair has none.
  struct SinglePair {
    std::string label;
    std::string prop;
    SecondaryIndex reg;
  };
  Cell<std::optional<SinglePair>> single_pair_;
  Cell<typing::GraphTypeCatalog> type_catalog_;  // named graph types, the active one
  Cell<OverlayNodeIndex> overlay_index_;       // keys of the nodes the overlay touched
  Cell<StoredColumns> stored_columns_;         // stored node properties read per row
  Cell<StoredColumns> stored_edge_columns_;    // stored edge properties read per row
  // Bitmaps of stored_label_bits by label, nodes then edges; each built once (boxed so that a
  // bitmap handed out stays where it is when another is added).
  using LabelBits = std::vector<std::pair<std::string, std::unique_ptr<const std::vector<bool>>>>;
  Cell<std::array<LabelBits, 2>> stored_label_bits_;
  // stored_label_on_all's answers, by bitmap.
  Cell<std::vector<std::pair<const std::vector<bool>*, bool>>> label_on_all_;
  vector::VectorStore vector_store_;           // vector attributes of the sidecars
  std::uint64_t graph_id_ = 0;
  // The graph id a failed graph-type write stamped: whether its header reached the file is
  // unknown, so the next claim of the file accepts it as well as graph_id_.
  std::optional<std::uint64_t> unsettled_graph_id_;
  std::uint32_t node_count_ = 0;
  std::uint32_t edge_count_ = 0;
  std::uint32_t directed_count_ = 0;  // stored edges that are directed
  std::uint32_t catalog_root_ = 0;
  std::uint32_t index_spec_root_ = 0;
};

static_assert(model::GraphAccess<LazyGraphStore>);
static_assert(model::GraphAccessMut<LazyGraphStore>);

}  // namespace torvel::store
