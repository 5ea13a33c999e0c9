// SecondaryIndex: the registry of property indexes over the nodes of one open database.
//
// Each index covers one (label, property) pair and is a hash index (equality) or a B-tree index
// (equality, ranges and key order). Automatic indexes are built over the stored nodes when the
// store first needs its registry (AutoIndexBuilder below); declared ones come from CREATE INDEX
// or from the index-specification document read at open, replayed with them. The registry is never updated by data modification: the store's
// indexed lookups filter its answers and add the overlay node index's hits.
//
// A pair holds at most one map of each kind. A declared spec replayed onto a pair whose map of
// its kind already exists (an automatic index built at the same moment, or an earlier spec of
// the document) is skipped: it leaves the registry, so the next save does not write it again.
// A map lives while at least one spec names it.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "util/hash_table.h"
#include "absl/hash/hash.h"
#include "model/graph_access.h"
#include "model/value.h"
#include "store/index_key.h"
#include "store/unique_key_index.h"
#include "syntax/statement.h"  // IndexKind
#include "util/switches.h"

namespace torvel::store {

using syntax::IndexKind;

// "Hash" or "BTree", as messages name the kinds.
std::string_view index_kind_name(IndexKind k);
// The name CREATE INDEX gives an index it is not told to name: "{label}_{prop}_hash" or
// "{label}_{prop}_btree".
std::string default_index_name(std::string_view label, std::string_view prop, IndexKind k);

struct IndexSpec {
  std::string name;
  std::string label;
  std::string prop;
  IndexKind kind = IndexKind::Hash;
  bool is_auto = false;       // built from the stored nodes, never persisted
  std::uint64_t entries = 0;  // distinct keys when built; never updated
  bool operator==(const IndexSpec&) const = default;
};

// A (label, property) pair; maps keyed by it are looked up with string views.
struct IndexPair {
  std::string label;
  std::string prop;
  bool operator==(const IndexPair&) const = default;
};
struct IndexPairView {
  std::string_view label;
  std::string_view prop;
};
struct IndexPairHash {
  using is_transparent = void;
  std::size_t operator()(IndexPairView p) const { return absl::HashOf(p.label, p.prop); }
  std::size_t operator()(const IndexPair& p) const {
    return absl::HashOf(std::string_view(p.label), std::string_view(p.prop));
  }
};
struct IndexPairEq {
  using is_transparent = void;
  static IndexPairView view(const IndexPair& p) { return {p.label, p.prop}; }
  static IndexPairView view(IndexPairView p) { return p; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    IndexPairView x = view(a), y = view(b);
    return x.label == y.label && x.prop == y.prop;
  }
};
template <class V>
using IndexPairMap = util::FlatHashMap<IndexPair, V, IndexPairHash, IndexPairEq>;
using IndexPairSet = util::FlatHashSet<IndexPair, IndexPairHash, IndexPairEq>;

// One end of a range over keys.
struct KeyBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::optional<IndexKey> key;  // present unless Unbounded

  static KeyBound included(IndexKey k) { return {Kind::Included, std::move(k)}; }
  static KeyBound excluded(IndexKey k) { return {Kind::Excluded, std::move(k)}; }
  static KeyBound unbounded() { return {}; }
};

// The same bound over the key of v; none when v has no key.
std::optional<KeyBound> key_bound(KeyBound::Kind kind, const model::Value& v);

// The keys that stand for a comparison of property values with constants: `v >= 5`, `v < 'k'`,
// `v = TRUE`, or two such bounds at once. A comparison holds only between values of one kind
// (numbers with numbers, texts with texts, booleans with booleans) and never for NaN, while the
// key order runs across kinds and files NaN above +inf, so an open end stops at the end of the
// bound's kind and NaN is never inside.
struct ComparisonKeys {
  KeyBound lower;
  KeyBound upper;
  bool none = false;  // no value satisfies the comparison (a NaN bound, bounds of two kinds);
                      // the bounds are then an empty interval
};

// The keys of exactly the values v with `lower <= v <= upper` (each end included, excluded or
// open) as the query's comparisons decide it. None when an index cannot stand for the
// comparison: a bound without a key, no bound at all, or a whole number of magnitude 2^53 or
// more, which the comparison meets through a rounding conversion (an integer against a float)
// that the exact key order does not follow, and which a key cannot tell apart anyway (the
// integer 2^53 and the float 2^53 share one).
std::optional<ComparisonKeys> comparison_keys(const model::RangeBound& lower, const model::RangeBound& upper);

// True when no key can lie between lower and upper (lower above upper, or one key excluded).
bool is_empty_interval(const KeyBound& lower, const KeyBound& upper);

// The iterators [first, last) of an ordered map keyed by IndexKey between the two bounds.
// REQUIRES: !is_empty_interval(lower, upper).
template <class OrderedMap>
auto key_range(const OrderedMap& map, const KeyBound& lower, const KeyBound& upper) {
  auto first = map.begin();
  if (lower.kind == KeyBound::Kind::Included) first = map.lower_bound(*lower.key);
  if (lower.kind == KeyBound::Kind::Excluded) first = map.upper_bound(*lower.key);
  auto last = map.end();
  if (upper.kind == KeyBound::Kind::Included) last = map.upper_bound(*upper.key);
  if (upper.kind == KeyBound::Kind::Excluded) last = map.lower_bound(*upper.key);
  return std::pair{first, last};
}

// Entries of an ordered listing: a key and its ids in filing order.
using KeyEntry = std::pair<IndexKey, std::vector<NodeId>>;

class SecondaryIndex {
 public:
  SecondaryIndex() = default;
  SecondaryIndex(SecondaryIndex&&) = default;
  SecondaryIndex& operator=(SecondaryIndex&&) = default;

  // Installs an automatic index named "{label}_{prop}_auto_hash" / "_auto_btree", replacing a
  // map of that kind already on the pair, and appends its spec.
  void insert_prebuilt(std::string label, std::string prop, std::uint64_t entries, HashPostingMap map);
  void insert_prebuilt(std::string label, std::string prop, std::uint64_t entries, BTreePostingMap map);
  // Both kinds (or either) over one map: the B-tree index is registered first and sorted from
  // the map on first use.
  void insert_prebuilt_kinds(std::string label, std::string prop, HashPostingMap map, bool btree, bool hash);
  // The same over a table of distinct keys (FlatAutoIndexBuilder's).
  void insert_prebuilt_kinds(std::string label, std::string prop, UniqueKeyIndex table, bool btree, bool hash);

  // Every pair with an index of either kind (copies).
  IndexPairSet indexed_pairs() const;
  bool has_index(std::string_view label, std::string_view prop, IndexKind kind) const;

  // Ids under the key of value: the hash index first, else the B-tree index. None when the
  // pair has no index or the value has no key; empty when no node carries the key.
  std::optional<std::vector<NodeId>> lookup_eq(std::string_view label, std::string_view prop,
                                               const model::Value& value) const;
  std::optional<std::vector<NodeId>> lookup_eq_key(std::string_view label, std::string_view prop,
                                                   const IndexKey& key) const;
  // Ids of every key between the bounds in key order (across kinds: numbers, texts,
  // booleans). None without a B-tree index on the pair; empty for an inverted interval.
  std::optional<std::vector<NodeId>> lookup_range(std::string_view label, std::string_view prop,
                                                  const KeyBound& lower, const KeyBound& upper) const;
  // Every (key, ids) of the pair's B-tree index, ascending; none without one.
  std::optional<std::vector<KeyEntry>> ordered_entries(std::string_view label,
                                                       std::string_view prop) const;
  // Calls f(ids) on the ids of each key of the pair's B-tree index in key order, ascending or
  // descending, without a copy of the keys; false, calling nothing, without one.
  bool each_ordered(std::string_view label, std::string_view prop, bool ascending,
                    absl::FunctionRef<void(std::span<const NodeId>)> f) const;

  // Removes the first spec with exactly this name, and its map unless another spec shares it.
  bool drop_named(std::string_view name);

  // Registration order: automatic indexes, then declared ones.
  const std::vector<IndexSpec>& specs() const { return specs_; }

  // Changes whenever the set of maps changes (a map added, replaced or removed), so that the
  // overlay node index can tell that it must be rebuilt.
  std::uint64_t version() const { return version_; }

  // CREATE INDEX: refuses a pair that already has a map of the kind with "a {} index already
  // exists on (:{} {{}}); drop it first"; otherwise files the key of every collected node and
  // registers the declared index. collect() -> std::vector<NodeId> gives the live nodes of the
  // label; key_of(NodeId) -> std::optional<IndexKey> the key of the node's current value.
  // over_generation: when the graph read holds pending node changes, the overlay generation
  // they belong to (see rebuild_over_overlay).
  template <class Collect, class KeyOf>
  std::expected<IndexSpec, std::string> build_declared(
      std::string name, std::string label, std::string prop, IndexKind kind, Collect&& collect,
      KeyOf&& key_of, std::optional<std::uint64_t> over_generation = std::nullopt);

  // Replay of a stored specification when the indexes are built: like build_declared, but a
  // pair that already has a map of the kind skips the index specification silently (none).
  template <class Collect, class KeyOf>
  std::optional<IndexSpec> replay_declared(std::string name, std::string label, std::string prop, IndexKind kind,
                            Collect&& collect, KeyOf&& key_of);

  // Registers a declared spec whose index could not be built (a stored record that cannot be
  // read): the IndexSpec stays listed and is saved again, the (pair, kind) counts as indexed for
  // CREATE INDEX, and lookups that would need it answer none, so callers read the nodes
  // themselves and meet the damage. A pair that already has a map of the kind shares it.
  IndexSpec register_unbuilt(std::string name, std::string label, std::string prop, IndexKind kind);

  // A map built over pending changes describes neither the stored base nor the merged graph
  // once those changes are discarded. True when some map was built over a generation other
  // than the current one.
  bool needs_rebuild(std::uint64_t generation) const;
  // Rebuilds every such map from the graph as it now reads; specs keep their entries.
  // collect(std::string_view label) -> std::vector<NodeId> gives the live nodes of a label,
  // key_of(NodeId, std::string_view prop) -> std::optional<IndexKey> a node's current key;
  // has_node_changes: whether that graph again holds pending node changes (of generation).
  template <class Collect, class KeyOf>
  void rebuild_over_overlay(Collect&& collect, KeyOf&& key_of, std::uint64_t generation,
                            bool has_node_changes);

 private:
  // over_generation: the overlay generation whose pending node changes the content reflects;
  // none when it was built from the stored base alone.
  struct HashSlot {
    std::shared_ptr<const HashPostingMap> map;  // shared with a pending B-tree of the pair
    // An automatic index's distinct keys, in place of `map`; shared likewise.
    std::shared_ptr<const UniqueKeyIndex> unique;
    std::optional<std::uint64_t> over_generation;
    bool unusable = false;  // registered without content: answers nothing
    std::size_t size() const { return map ? map->size() : unique ? unique->size() : 0; }
    void set(HashPostingMap m) {
      map = std::make_shared<const HashPostingMap>(std::move(m));
      unique.reset();
    }
  };
  struct BTreeSlot {
    // The ordered map; or, for an automatic index not used yet, the hash map it is sorted from
    // on first use, so that opening pays for one map per pair and not for the sort.
    mutable std::optional<BTreePostingMap> map;
    mutable std::shared_ptr<const HashPostingMap> source;
    mutable std::shared_ptr<const UniqueKeyIndex> unique_source;  // or this one
    std::optional<std::uint64_t> over_generation;
    bool unusable = false;  // registered without content: answers nothing
    const BTreePostingMap& get() const;
    std::size_t size() const {
      return map ? map->size() : source ? source->size() : unique_source ? unique_source->size() : 0;
    }
    void set(BTreePostingMap m) {
      map = std::move(m);
      source.reset();
      unique_source.reset();
    }
  };

  template <class Map, class Collect, class KeyOf>
  static Map build_map(Collect& collect, KeyOf& key_of);
  template <class Map>
  static std::vector<NodeId> ids_of(const Map& map, const IndexKey& key);
  static std::vector<NodeId> ids_of(const UniqueKeyIndex& table, const IndexKey& key);
  void add_spec(IndexSpec spec);

  std::vector<IndexSpec> specs_;
  IndexPairMap<HashSlot> hash_indexes_;
  IndexPairMap<BTreeSlot> btree_indexes_;
  std::uint64_t version_ = 0;
};

// ---- Automatic indexes ----

struct AutoIndexKinds {
  bool hash = true;
  bool btree = true;
  bool operator==(const AutoIndexKinds&) const = default;
};

// The kinds a TORVEL_AUTO_INDEX_KINDS value selects (none: unset or not UTF-8): "", "both",
// "all", "hash", "btree", "none" in any ASCII case, no trimming. Any other value gives both and
// sets *warning to the line to print, without its line feed.
AutoIndexKinds parse_auto_index_kinds(std::optional<std::string_view> value, std::string* warning);
// The kinds of a TORVEL_AUTO_INDEX_KINDS value, the warning line, if any, written to err.
AutoIndexKinds read_auto_index_kinds(std::optional<std::string_view> value, std::FILE* err);
// The process-wide setting: read_auto_index_kinds(value, stderr) on the first call, with the
// value the first caller's switches hold, then fixed.
AutoIndexKinds auto_index_kinds(const util::Switches& switches);

// The working state of the automatic build: one pass over the stored node records, in id
// order, then finish(). A pair qualifies when every stored node of the label has a keyed value
// for the property and no two share a key. A pair is given up as soon as a key repeats, so
// properties that cannot qualify stop costing memory and inserts.
class AutoIndexBuilder {
 public:
  // size_hint(label id), when given, is the number of stored nodes carrying the label: the
  // posting maps of its pairs are sized for it once instead of growing step by step.
  explicit AutoIndexBuilder(std::function<std::size_t(std::uint32_t)> size_hint = {})
      : size_hint_(std::move(size_hint)) {}

  // One stored node: the label ids of its record (record order) and the (property key id, key)
  // of each property whose value has a key (record order); keys are moved from.
  void add_node(NodeId n, std::span<const std::uint32_t> label_ids,
                std::span<std::pair<std::uint32_t, IndexKey>> props);

  // Registers every qualifying pair, the B-tree index before the hash index, pairs in ascending
  // (label, property) name order. name_of(u32) -> std::optional<std::string_view> resolves a
  // string id (none: out of range, a damaged file); kinds_of() -> AutoIndexKinds is asked on
  // the first qualifying pair. An unresolvable id of a qualifying pair gives its message.
  template <class NameOf, class KindsOf>
  std::expected<SecondaryIndex, std::string> finish(NameOf&& name_of, KindsOf&& kinds_of) &&;

 private:
  struct PairState {
    HashPostingMap map;
    std::uint64_t ids = 0;
    bool dead = false;  // a key repeated: can never qualify
  };
  static std::uint64_t pair_id(std::uint32_t label, std::uint32_t key) {
    return (std::uint64_t{label} << 32) | key;
  }
  static std::expected<SecondaryIndex, std::string> assemble(
      std::vector<std::pair<IndexPair, HashPostingMap>> qualifying, AutoIndexKinds kinds);

  std::function<std::size_t(std::uint32_t)> size_hint_;
  util::FlatHashMap<std::uint32_t, std::uint64_t> label_counts_;
  util::FlatHashMap<std::uint64_t, PairState> pairs_;
};

// AutoIndexBuilder's pass with keys as views and each pair's keys appended to a UniqueKeyIndex
// sized once from the label's node count: no key is copied to the heap on its own, and whether
// the keys repeat is decided once, at the end (or as soon as one of the first few thousand
// repeats). Which pairs qualify, the order they are registered in, and every answer of the
// registry are AutoIndexBuilder's.
class FlatAutoIndexBuilder {
 public:
  explicit FlatAutoIndexBuilder(std::function<std::size_t(std::uint32_t)> size_hint = {})
      : size_hint_(std::move(size_hint)) {}

  // As AutoIndexBuilder::add_node; the texts of Str keys are copied into the tables.
  void add_node(NodeId n, std::span<const std::uint32_t> label_ids,
                std::span<const std::pair<std::uint32_t, KeyRef>> props);

  // As AutoIndexBuilder::finish.
  template <class NameOf, class KindsOf>
  std::expected<SecondaryIndex, std::string> finish(NameOf&& name_of, KindsOf&& kinds_of) &&;

 private:
  struct PairState {
    std::uint64_t id = 0;  // label << 32 | property key
    UniqueKeyIndex table;
    bool dead = false;     // a key repeated: can never qualify
  };
  // The state of a pair, made on first sight.
  PairState& pair(std::uint32_t label, std::uint32_t key);

  std::function<std::size_t(std::uint32_t)> size_hint_;
  util::FlatHashMap<std::uint32_t, std::uint64_t> label_counts_;
  util::FlatHashMap<std::uint64_t, std::uint32_t> pair_at_;  // pair id -> position in pairs_
  std::vector<PairState> pairs_;
  std::size_t last_ = 0;  // position of the pair found last: records of one label repeat their shape
};

// The debug listing of automatic indexes: "auto-built {} secondary indexes:" and one line per
// spec, "  {name} on (:{label} {{prop}}) — {entries} entries", each ended by a line feed.
std::string auto_index_listing(const SecondaryIndex& index);

// ---- Template definitions ----

template <class Map, class Collect, class KeyOf>
Map SecondaryIndex::build_map(Collect& collect, KeyOf& key_of) {
  Map map;
  const std::vector<NodeId> nodes = collect();
  for (NodeId n : nodes) {
    std::optional<IndexKey> key = key_of(n);
    if (key) file_posting(map, std::move(*key), n);
  }
  return map;
}

template <class Collect, class KeyOf>
std::expected<IndexSpec, std::string> SecondaryIndex::build_declared(
    std::string name, std::string label, std::string prop, IndexKind kind, Collect&& collect,
    KeyOf&& key_of, std::optional<std::uint64_t> over_generation) {
  if (has_index(label, prop, kind)) {
    std::string msg = "a ";
    msg += index_kind_name(kind);
    msg += " index already exists on (:" + label + " {" + prop + "}); drop it first";
    return std::unexpected(std::move(msg));
  }
  std::uint64_t entries = 0;
  IndexPair pair{label, prop};
  if (kind == IndexKind::Hash) {
    HashSlot slot;
    slot.set(build_map<HashPostingMap>(collect, key_of));
    slot.over_generation = over_generation;
    entries = slot.size();
    hash_indexes_.insert_or_assign(std::move(pair), std::move(slot));
  } else {
    BTreeSlot slot;
    slot.set(build_map<BTreePostingMap>(collect, key_of));
    slot.over_generation = over_generation;
    entries = slot.size();
    btree_indexes_.insert_or_assign(std::move(pair), std::move(slot));
  }
  ++version_;
  IndexSpec spec{std::move(name), std::move(label), std::move(prop), kind, false, entries};
  specs_.push_back(spec);
  return spec;
}

template <class Collect, class KeyOf>
std::optional<IndexSpec> SecondaryIndex::replay_declared(std::string name, std::string label, std::string prop,
                                                         IndexKind kind, Collect&& collect, KeyOf&& key_of) {
  if (has_index(label, prop, kind)) return std::nullopt;
  return *build_declared(std::move(name), std::move(label), std::move(prop), kind, collect, key_of);
}

template <class Collect, class KeyOf>
void SecondaryIndex::rebuild_over_overlay(Collect&& collect, KeyOf&& key_of,
                                          std::uint64_t generation, bool has_node_changes) {
  const std::optional<std::uint64_t> mark =
      has_node_changes ? std::optional<std::uint64_t>(generation) : std::nullopt;
  auto rebuild = [&]<class Map>(const IndexPair& pair, auto& slot) {
    if (!slot.over_generation || *slot.over_generation == generation) return;
    auto c = [&] { return collect(std::string_view(pair.label)); };
    auto k = [&](NodeId n) { return key_of(n, std::string_view(pair.prop)); };
    slot.set(build_map<Map>(c, k));
    slot.over_generation = mark;
    ++version_;
  };
  for (auto& [pair, slot] : hash_indexes_) rebuild.template operator()<HashPostingMap>(pair, slot);
  for (auto& [pair, slot] : btree_indexes_) rebuild.template operator()<BTreePostingMap>(pair, slot);
}

template <class NameOf, class KindsOf>
std::expected<SecondaryIndex, std::string> AutoIndexBuilder::finish(NameOf&& name_of,
                                                                    KindsOf&& kinds_of) && {
  std::vector<std::pair<IndexPair, HashPostingMap>> qualifying;
  for (auto& [id, state] : pairs_) {
    if (state.dead) continue;
    const auto label = static_cast<std::uint32_t>(id >> 32);
    const auto key = static_cast<std::uint32_t>(id);
    auto count = label_counts_.find(label);
    if (count == label_counts_.end() || count->second == 0 || count->second != state.ids) continue;
    std::optional<std::string_view> label_name = name_of(label);
    std::optional<std::string_view> prop_name = name_of(key);
    if (!label_name || !prop_name) {
      return std::unexpected("string id " + std::to_string(label_name ? key : label) +
                             " of an indexed pair is not in the string table");
    }
    qualifying.emplace_back(IndexPair{std::string(*label_name), std::string(*prop_name)},
                            std::move(state.map));
  }
  pairs_.clear();
  label_counts_.clear();
  AutoIndexKinds kinds{false, false};
  if (!qualifying.empty()) kinds = kinds_of();
  return assemble(std::move(qualifying), kinds);
}

template <class NameOf, class KindsOf>
std::expected<SecondaryIndex, std::string> FlatAutoIndexBuilder::finish(NameOf&& name_of,
                                                                        KindsOf&& kinds_of) && {
  std::vector<std::pair<IndexPair, UniqueKeyIndex>> qualifying;
  for (PairState& state : pairs_) {
    if (state.dead) continue;
    const auto label = static_cast<std::uint32_t>(state.id >> 32);
    const auto key = static_cast<std::uint32_t>(state.id);
    auto count = label_counts_.find(label);
    if (count == label_counts_.end() || count->second == 0 || count->second != state.table.size()) continue;
    // The keys are told distinct only now, for the pairs every node of the label fills.
    if (!state.table.seal()) continue;
    std::optional<std::string_view> label_name = name_of(label);
    std::optional<std::string_view> prop_name = name_of(key);
    if (!label_name || !prop_name) {
      return std::unexpected("string id " + std::to_string(label_name ? key : label) +
                             " of an indexed pair is not in the string table");
    }
    qualifying.emplace_back(IndexPair{std::string(*label_name), std::string(*prop_name)}, std::move(state.table));
  }
  pairs_.clear();
  pair_at_.clear();
  label_counts_.clear();
  AutoIndexKinds kinds{false, false};
  if (!qualifying.empty()) kinds = kinds_of();
  // Registered as AutoIndexBuilder registers: by (label, property) name; equal names keep the
  // order of first sight. The positions are sorted rather than the pairs: std::sort allocates
  // nothing, so running out of memory here fails the build instead of slowing the sort.
  std::vector<std::size_t> order(qualifying.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const IndexPair& x = qualifying[a].first;
    const IndexPair& y = qualifying[b].first;
    if (x.label != y.label) return x.label < y.label;
    if (x.prop != y.prop) return x.prop < y.prop;
    return a < b;
  });
  SecondaryIndex index;
  for (std::size_t i : order) {
    auto& [p, table] = qualifying[i];
    index.insert_prebuilt_kinds(std::move(p.label), std::move(p.prop), std::move(table), kinds.btree, kinds.hash);
  }
  return index;
}

}  // namespace torvel::store
