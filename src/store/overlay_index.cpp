/*
 * Finds nodes by property key while a graph has pending changes, by joining the registry's
 * postings with keys kept here for changed nodes. A synchronisation calls begin_sync, works
 * through the touched ids still pending, then calls end_sync. Filing and retracting keep two maps
 * in step: by_pair_ leads from a key to its ids for lookups, by_node_ from an id to its entries
 * for removal. The merged lookups filter stored ids against the deleted and stale sets and add
 * this index's hits, so they rely on a synchronisation having run first. From them an empty
 * optional means no index answered, an empty vector that no node matches.
 */
#include "store/overlay_index.h"

#include <cstdlib>
#include <cstring>

#include "util/interrupt.h"

namespace torvel::store {

// Adds the id under one key and appends to `entries` what retract needs to find it again. The
// caller must store `entries` in by_node_ afterwards, or the filing can't be withdrawn by id.
void OverlayNodeIndex::file(const IndexPair& pair, IndexKey key, NodeId id, std::vector<Entry>& entries) {
  std::unique_ptr<KeyLists>& slot = by_pair_[pair];
  if (!slot) slot = std::make_unique<KeyLists>();
  KeyLists& lists = *slot;
  // Sequence numbers only grow, so a new id belongs at the end of its list, which makes the end
  // hint below exact and keeps ids in filing order.
  const std::uint64_t seq = next_seq_++;
  auto it = lists.find(key);
  if (it == lists.end()) {
    // The copy is made outside the tree: a B-tree constructs an element in place after moving
    // its neighbours aside, and a copy that fails there would leave it broken.
    IndexKey copy = key;
    it = lists.try_emplace(std::move(copy), IdList()).first;
  }
  it->second.emplace_hint(it->second.end(), seq, id);
  entries.push_back(Entry{&lists, std::move(key), seq});
}

// Walks the node's own entries instead of searching every pair. A node without entries is left
// alone, so calling this twice is harmless.
void OverlayNodeIndex::retract(NodeId id) {
  auto node = by_node_.find(id);
  if (node == by_node_.end()) return;
  for (const Entry& e : node->second) {
    auto it = e.lists->find(e.key);
    if (it == e.lists->end()) continue;
    it->second.erase(e.seq);
    // A key goes with its last id, so ordered_entries meets no key without ids. The KeyLists
    // itself stays even when empty, because entries of other nodes may still point to it.
    if (it->second.empty()) e.lists->erase(it);
  }
  by_node_.erase(node);
}

// The entries in by_node_ hold raw pointers into by_pair_, so they go first. next_seq_ runs on,
// since only the order of the numbers matters. With synced_once_ false the next begin_sync starts
// from 0 whatever the other counts say.
void OverlayNodeIndex::clear() {
  by_node_.clear();
  by_pair_.clear();
  stale_base_.clear();
  synced_touched_ = 0;
  seen_ = OverlayState{};
  synced_once_ = false;
}

std::size_t OverlayNodeIndex::entry_count(NodeId id) const {
  auto it = by_node_.find(id);
  return it == by_node_.end() ? 0 : it->second.size();
}

// Null when nothing was filed under the pair since the last clear; a pair whose entries were all
// retracted gives an empty map instead. The pointer holds until clear.
const OverlayNodeIndex::KeyLists* OverlayNodeIndex::lists_of(std::string_view label,
                                                             std::string_view prop) const {
  auto it = by_pair_.find(IndexPairView{label, prop});
  return it == by_pair_.end() ? nullptr : it->second.get();
}

void OverlayNodeIndex::append_ids(const IdList& ids, std::vector<NodeId>& out) {
  for (const auto& [seq, id] : ids) out.push_back(id);
}

std::vector<NodeId> OverlayNodeIndex::lookup_eq(std::string_view label, std::string_view prop,
                                                const model::Value& value) const {
  std::optional<IndexKey> key = IndexKey::from_value(value);
  if (!key) return {};
  return lookup_eq_key(label, prop, *key);
}

std::vector<NodeId> OverlayNodeIndex::lookup_eq_key(std::string_view label, std::string_view prop,
                                                    const IndexKey& key) const {
  std::vector<NodeId> out;
  const KeyLists* lists = lists_of(label, prop);
  if (lists == nullptr) return out;
  if (auto it = lists->find(key); it != lists->end()) append_ids(it->second, out);
  return out;
}

std::vector<NodeId> OverlayNodeIndex::lookup_range(std::string_view label, std::string_view prop,
                                                   const KeyBound& lower, const KeyBound& upper) const {
  std::vector<NodeId> out;
  const KeyLists* lists = lists_of(label, prop);
  // The interval is tested before key_range because the loop below ends only when `first` reaches
  // `last`, which an inverted interval could not promise.
  if (lists == nullptr || is_empty_interval(lower, upper)) return out;
  auto [first, last] = key_range(*lists, lower, upper);
  for (; first != last; ++first) append_ids(first->second, out);
  return out;
}

std::vector<KeyEntry> OverlayNodeIndex::ordered_entries(std::string_view label, std::string_view prop) const {
  std::vector<KeyEntry> out;
  const KeyLists* lists = lists_of(label, prop);
  if (lists == nullptr) return out;
  out.reserve(lists->size());
  for (const auto& [key, ids] : *lists) {
    std::vector<NodeId> copy;
    copy.reserve(ids.size());
    append_ids(ids, copy);
    out.emplace_back(key, std::move(copy));
  }
  return out;
}

// Example: with 5 touched entries synchronised and 8 now, it returns 5 and three are pending; with
// 3 now, the list was cut back, so the index is cleared and it returns 0.
std::size_t OverlayNodeIndex::begin_sync(const OverlayState& now, std::uint64_t registry_version) {
  bool rebuild = !synced_once_ || now.generation != seen_.generation ||
                 registry_version != seen_registry_version_ || now.touched < synced_touched_;
  if (!rebuild && now.touched == synced_touched_ && now.touched != 0) {
    // Every node change appends to the touched list, so equal lengths with different counts
    // mean a discard that the generation did not show: never trust the old entries then.
    rebuild = now.added_nodes != seen_.added_nodes || now.deleted_nodes != seen_.deleted_nodes ||
              now.node_prop_mods != seen_.node_prop_mods || now.node_label_mods != seen_.node_label_mods;
  }
  if (!rebuild) return synced_touched_;
  clear();
  return 0;
}

// Must come after the pending entries are processed. If that work is cut short, the old position
// stands and the next synchronisation repeats those entries, which is harmless because reindex
// retracts first.
void OverlayNodeIndex::end_sync(const OverlayState& now, std::uint64_t registry_version) {
  synced_touched_ = now.touched;
  seen_ = now;
  seen_registry_version_ = registry_version;
  synced_once_ = true;
}

namespace {

// Keeps, in order, the stored ids that survive: stored, not deleted and, when the overlay node
// index is in use, not stale.
void keep_surviving(std::vector<NodeId>& ids, IndexUse use, const OverlayNodeIndex& idx,
                    const util::FlatHashSet<NodeId>& deleted, std::uint32_t base_node_count) {
  const auto& stale = idx.stale_base();
  // Without the Merged mode the overlay index was not synchronised, so its stale set says nothing
  // about the current state.
  const bool check_stale = use == IndexUse::Merged && !stale.empty();
  const bool check_deleted = !deleted.empty();
  std::erase_if(ids, [&](NodeId id) {
    return id >= base_node_count || (check_deleted && deleted.contains(id)) ||
           (check_stale && stale.contains(id));
  });
}

}  // namespace

std::optional<std::vector<NodeId>> merged_lookup_eq(IndexUse use, const SecondaryIndex& reg,
                                                    const OverlayNodeIndex& idx,
                                                    const util::FlatHashSet<NodeId>& deleted,
                                                    std::uint32_t base_node_count,
                                                    std::string_view label, std::string_view prop,
                                                    const model::Value& value) {
  if (use == IndexUse::None) return std::nullopt;
  std::optional<IndexKey> key = IndexKey::from_value(value);
  if (!key) return std::nullopt;
  std::optional<std::vector<NodeId>> ids = reg.lookup_eq_key(label, prop, *key);
  if (!ids) return std::nullopt;
  // Filtering before appending prevents duplicates. With base count 10, postings 2, 7, 9 and a
  // touched node 7 that kept its key, 7 is stale and leaves the stored part; the overlay part then
  // gives 7 and perhaps an added 12, for 2, 9, 7, 12.
  keep_surviving(*ids, use, idx, deleted, base_node_count);
  if (use == IndexUse::Merged) {
    std::vector<NodeId> extra = idx.lookup_eq_key(label, prop, *key);
    ids->insert(ids->end(), extra.begin(), extra.end());
  }
  return ids;
}

std::optional<std::vector<NodeId>> merged_lookup_range(IndexUse use, const SecondaryIndex& reg,
                                                       const OverlayNodeIndex& idx,
                                                       const util::FlatHashSet<NodeId>& deleted,
                                                       std::uint32_t base_node_count,
                                                       std::string_view label, std::string_view prop,
                                                       const KeyBound& lower, const KeyBound& upper) {
  if (use == IndexUse::None) return std::nullopt;
  std::optional<std::vector<NodeId>> ids = reg.lookup_range(label, prop, lower, upper);
  if (!ids) return std::nullopt;
  keep_surviving(*ids, use, idx, deleted, base_node_count);
  if (use == IndexUse::Merged) {
    std::vector<NodeId> extra = idx.lookup_range(label, prop, lower, upper);
    // The two parts are joined, not merged by key, so the result as a whole is not in key order;
    // merged_lookup_ordered gives that.
    ids->insert(ids->end(), extra.begin(), extra.end());
  }
  return ids;
}

std::optional<std::vector<NodeId>> merged_lookup_ordered(IndexUse use, const SecondaryIndex& reg,
                                                         const OverlayNodeIndex& idx,
                                                         const util::FlatHashSet<NodeId>& deleted,
                                                         std::uint32_t base_node_count,
                                                         std::string_view label,
                                                         std::string_view prop, bool ascending,
                                                         std::vector<std::uint32_t>* run_starts) {
  if (use == IndexUse::None) return std::nullopt;
  std::vector<KeyEntry> overlay;
  if (use == IndexUse::Merged) overlay = idx.ordered_entries(label, prop);
  if (overlay.empty()) {
    // The stored entries alone, each key a run of its own: read in place, in the order asked,
    // with no copy of a key or of a key's ids.
    const auto& stale = idx.stale_base();
    const bool check_stale = use == IndexUse::Merged && !stale.empty();
    const bool check_deleted = !deleted.empty();
    std::vector<NodeId> out;
    if (run_starts != nullptr) run_starts->clear();
    const bool indexed = reg.each_ordered(label, prop, ascending, [&](std::span<const NodeId> ids) {
      const std::size_t start = out.size();
      for (NodeId id : ids) {
        if (id >= base_node_count || (check_deleted && deleted.contains(id)) || (check_stale && stale.contains(id))) {
          continue;
        }
        out.push_back(id);
      }
      // A run is recorded only if some id of the key survived. Groups {1, 4}, {7}, {2} with 7
      // stale give 1, 4, 2 and run starts 0, 2.
      if (run_starts != nullptr && out.size() != start) run_starts->push_back(static_cast<std::uint32_t>(start));
    });
    if (!indexed) return std::nullopt;
    return out;
  }
  std::optional<std::vector<KeyEntry>> stored = reg.ordered_entries(label, prop);
  if (!stored) return std::nullopt;

  // One list of entries in ascending key order, the stored entry first among equal keys.
  std::vector<std::vector<NodeId>*> merged;
  std::vector<const IndexKey*> keys;  // of each merged entry
  merged.reserve(stored->size() + overlay.size());
  keys.reserve(stored->size() + overlay.size());
  std::size_t s = 0;
  std::size_t o = 0;
  std::size_t total = 0;
  auto take_stored = [&] {
    KeyEntry& e = (*stored)[s++];
    keep_surviving(e.second, use, idx, deleted, base_node_count);
    if (!e.second.empty()) {
      total += e.second.size();
      merged.push_back(&e.second);
      keys.push_back(&e.first);
    }
  };
  auto take_overlay = [&] {
    KeyEntry& e = overlay[o++];
    total += e.second.size();
    merged.push_back(&e.second);
    keys.push_back(&e.first);
  };
  util::InterruptPoll poll;
  while (s < stored->size() || o < overlay.size()) {
    poll();
    if (s == stored->size()) {
      take_overlay();
    } else if (o == overlay.size() || (overlay[o].first <=> (*stored)[s].first) >= 0) {
      take_stored();
    } else {
      take_overlay();
    }
  }
  std::vector<NodeId> out;
  out.reserve(total);
  if (run_starts != nullptr) run_starts->clear();
  // Key of the previous appended entry, null before the first. Ids 1 and 2 stored under keys 3 and
  // 5, with 11 and 12 in the overlay under 5 and 8, give 1, 2, 11, 12 ascending and 12, 11, 2, 1
  // descending, with run starts 0, 1, 3 both ways.
  const IndexKey* last = nullptr;
  auto append = [&](std::size_t i) {
    poll();
    if (merged[i]->empty()) return;
    // A stored and an overlay entry of one key are neighbours: one run.
    if (run_starts != nullptr && (last == nullptr || !(*last == *keys[i]))) {
      run_starts->push_back(static_cast<std::uint32_t>(out.size()));
    }
    last = keys[i];
    out.insert(out.end(), merged[i]->begin(), merged[i]->end());
  };
  if (ascending) {
    for (std::size_t i = 0; i < merged.size(); ++i) append(i);
  } else {
    // Reverses the entries but not the ids inside one, which is why stored ids come last within a
    // key here. The test decrements before the body runs, so the unsigned index reaches 0 and an
    // empty list is skipped.
    for (std::size_t i = merged.size(); i-- > 0;) append(i);
  }
  return out;
}

}  // namespace torvel::store
