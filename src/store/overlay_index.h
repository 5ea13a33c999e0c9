// OverlayNodeIndex: the current index keys of the nodes that the mutation overlay touched.
//
// The secondary indexes describe the nodes as they were when each index was built; this index
// covers the difference. For every touched node that is still live it holds the node's keys
// under every indexed (label, property) pair of its current labels and properties, and
// stale_base names the stored nodes whose stored postings must no longer be trusted. It is
// kept lazily: mutations only append to the overlay's touched list, and sync_overlay_index
// processes the new entries at the start of each indexed lookup.
//
// The index never answers from a state older than the overlay: a discard of the overlay bumps
// its generation, and a change of the set of indexes bumps the registry's version; either
// makes the next synchronisation clear the index and process the whole touched list again.
//
// The merged lookups at the end of this header answer the store's indexed node lookups: the
// registry's postings of stored nodes that survive (stored, not deleted, not stale), then this
// index's hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "util/hash_table.h"
#include "model/value.h"
#include "store/index_key.h"
#include "store/secondary_index.h"

namespace torvel::store {

// The overlay counts a synchronisation compares.
struct OverlayState {
  std::uint64_t generation = 0;  // bumped by every discard of the overlay
  std::size_t touched = 0;       // length of touched_nodes
  std::size_t added_nodes = 0;
  std::size_t deleted_nodes = 0;
  std::size_t node_prop_mods = 0;
  std::size_t node_label_mods = 0;

  bool has_node_changes() const {
    return added_nodes != 0 || deleted_nodes != 0 || node_prop_mods != 0 || node_label_mods != 0;
  }
};

class OverlayNodeIndex {
 public:
  OverlayNodeIndex() = default;
  OverlayNodeIndex(OverlayNodeIndex&&) = default;
  OverlayNodeIndex& operator=(OverlayNodeIndex&&) = default;

  // Indexes node id anew: its entries are withdrawn, a stored id (below base_node_count) enters
  // stale_base, and the id is filed under the key of each property whose (label, property) is
  // in pairs. A label listed twice counts once. Labels: a range of string-like names; props: a
  // map from name to model::Value.
  template <class Labels, class Props>
  void reindex(const IndexPairSet& pairs, std::uint32_t base_node_count, NodeId id,
               const Labels& labels, const Props& props);
  // Withdraws every entry of the node; stale_base is unchanged.
  void retract(NodeId id);
  // Empties the index and forgets what was synchronised.
  void clear();
  // Marks a stored node whose stored postings no longer hold.
  void mark_stale(NodeId id) { stale_base_.insert(id); }

  // Ids under the key of value, in indexing order; empty for a value without a key.
  std::vector<NodeId> lookup_eq(std::string_view label, std::string_view prop, const model::Value& value) const;
  std::vector<NodeId> lookup_eq_key(std::string_view label, std::string_view prop, const IndexKey& key) const;
  // Ids of every key between the bounds, ascending by key; empty for an inverted interval.
  std::vector<NodeId> lookup_range(std::string_view label, std::string_view prop,
                                   const KeyBound& lower, const KeyBound& upper) const;
  // Every key of the pair with its ids, ascending.
  std::vector<KeyEntry> ordered_entries(std::string_view label, std::string_view prop) const;

  const util::FlatHashSet<NodeId>& stale_base() const { return stale_base_; }
  // Number of (pair, key) entries of the node (0 when it has none).
  std::size_t entry_count(NodeId id) const;

  // Synchronisation bookkeeping. begin_sync returns the position in touched_nodes from which
  // entries are pending; when the overlay was discarded, the set of indexes changed, or the
  // counts contradict the last synchronisation, the index is cleared first and it returns 0.
  std::size_t begin_sync(const OverlayState& now, std::uint64_t registry_version);
  void end_sync(const OverlayState& now, std::uint64_t registry_version);

 private:
  // Ids under one key, in indexing order (the sequence number of each filing).
  using IdList = absl::btree_map<std::uint64_t, NodeId>;
  using KeyLists = absl::btree_map<IndexKey, IdList, IndexKeyLess>;
  struct Entry {
    KeyLists* lists;  // stable: by_pair_ holds the lists by pointer and entries go before its pairs do
    IndexKey key;
    std::uint64_t seq;
  };

  void file(const IndexPair& pair, IndexKey key, NodeId id, std::vector<Entry>& entries);
  const KeyLists* lists_of(std::string_view label, std::string_view prop) const;
  static void append_ids(const IdList& ids, std::vector<NodeId>& out);

  util::FlatHashMap<IndexPair, std::unique_ptr<KeyLists>, IndexPairHash, IndexPairEq> by_pair_;
  util::FlatHashMap<NodeId, std::vector<Entry>> by_node_;
  util::FlatHashSet<NodeId> stale_base_;
  std::uint64_t next_seq_ = 0;
  std::size_t synced_touched_ = 0;
  OverlayState seen_;                   // counts at the end of the last synchronisation
  std::uint64_t seen_registry_version_ = 0;
  bool synced_once_ = false;
};

// What the indexed lookups may use after a synchronisation.
enum class IndexUse : std::uint8_t {
  None,        // no index applies: the caller evaluates without one
  StoredOnly,  // the overlay node index is switched off and no node changed: stored postings
  Merged,      // stored postings of surviving nodes, then the overlay node index
};

// Rebuilds the declared maps of reg that were built over pending changes of an overlay
// generation since discarded, from the graph as it reads now. Reader supplies
//   std::vector<NodeId> label_nodes(std::string_view label);  // live nodes of a label
//   std::optional<IndexKey> prop_key(NodeId, std::string_view prop);
template <class Reader>
void rebuild_declared_maps(SecondaryIndex& reg, Reader& reader, const OverlayState& now) {
  if (!reg.needs_rebuild(now.generation)) return;
  reg.rebuild_over_overlay([&](std::string_view label) { return reader.label_nodes(label); },
                           [&](NodeId n, std::string_view prop) { return reader.prop_key(n, prop); },
                           now.generation, now.has_node_changes());
}

// Brings idx up to date with the overlay whose counts are `now` and says what the lookups may
// use. Reader (the store) supplies, each call borrowing what it needs and not idx:
//   std::vector<NodeId> touched_since(std::size_t from);  // copies of touched_nodes[from..]
//   std::uint32_t base_node_count();
//   bool node_is_live(NodeId);     // not deleted, and stored or an existing added node
//   labels_of(NodeId) -> range of names;  props_of(NodeId) -> map name -> model::Value
// With `disabled` (TORVEL_DISABLE_OVERLAY_INDEX) nothing is indexed: the stored postings serve
// while no node changed, and no index otherwise.
template <class Reader>
IndexUse sync_overlay_index(OverlayNodeIndex& idx, const SecondaryIndex& reg, Reader& reader,
                            const OverlayState& now, bool disabled);

// The merged lookups. deleted: the overlay's deleted node ids; base_node_count: ids below it
// are stored. Stored postings of added ids (possible in an index declared over pending
// changes) are left out: the overlay node index answers for every added node.
std::optional<std::vector<NodeId>> merged_lookup_eq(IndexUse use, const SecondaryIndex& reg,
                                                    const OverlayNodeIndex& idx,
                                                    const util::FlatHashSet<NodeId>& deleted,
                                                    std::uint32_t base_node_count,
                                                    std::string_view label, std::string_view prop,
                                                    const model::Value& value);
std::optional<std::vector<NodeId>> merged_lookup_range(IndexUse use, const SecondaryIndex& reg,
                                                       const OverlayNodeIndex& idx,
                                                       const util::FlatHashSet<NodeId>& deleted,
                                                       std::uint32_t base_node_count,
                                                       std::string_view label, std::string_view prop,
                                                       const KeyBound& lower, const KeyBound& upper);
// Merged in key order; for equal keys the stored ids come first when ascending and last when
// descending; ids within one key keep their order. When `run_starts` is given it receives the
// position in the result where each key's ids begin, in result order.
std::optional<std::vector<NodeId>> merged_lookup_ordered(IndexUse use, const SecondaryIndex& reg,
                                                         const OverlayNodeIndex& idx,
                                                         const util::FlatHashSet<NodeId>& deleted,
                                                         std::uint32_t base_node_count,
                                                         std::string_view label,
                                                         std::string_view prop, bool ascending,
                                                         std::vector<std::uint32_t>* run_starts = nullptr);

// ---- Template definitions ----

template <class Labels, class Props>
void OverlayNodeIndex::reindex(const IndexPairSet& pairs, std::uint32_t base_node_count, NodeId id,
                               const Labels& labels, const Props& props) {
  retract(id);
  if (id < base_node_count) stale_base_.insert(id);
  std::vector<Entry> entries;
  std::vector<std::string_view> seen_labels;
  for (const auto& label_ref : labels) {
    const std::string_view label(label_ref);
    bool repeated = false;
    for (std::string_view s : seen_labels) repeated = repeated || s == label;
    if (repeated) continue;
    seen_labels.push_back(label);
    for (const auto& [name, value] : props) {
      auto pair = pairs.find(IndexPairView{label, std::string_view(name)});
      if (pair == pairs.end()) continue;
      std::optional<IndexKey> key = IndexKey::from_value(value);
      if (key) file(*pair, std::move(*key), id, entries);
    }
  }
  if (!entries.empty()) by_node_.insert_or_assign(id, std::move(entries));
}

template <class Reader>
IndexUse sync_overlay_index(OverlayNodeIndex& idx, const SecondaryIndex& reg, Reader& reader,
                            const OverlayState& now, bool disabled) {
  if (disabled) return now.has_node_changes() ? IndexUse::None : IndexUse::StoredOnly;
  const std::uint64_t version = reg.version();
  const std::size_t from = idx.begin_sync(now, version);
  const std::vector<NodeId> pending = reader.touched_since(from);
  if (!pending.empty()) {
    const IndexPairSet pairs = reg.indexed_pairs();
    const std::uint32_t base = reader.base_node_count();
    for (NodeId v : pending) {
      if (!reader.node_is_live(v)) {
        idx.retract(v);
        if (v < base) idx.mark_stale(v);
        continue;
      }
      idx.reindex(pairs, base, v, reader.labels_of(v), reader.props_of(v));
    }
  }
  idx.end_sync(now, version);
  return IndexUse::Merged;
}

}  // namespace torvel::store
