/*
 * Keeps secondary indexes from (label, property) pairs to node ids, answers equality, range and
 * ordered reads from them, and collects automatic indexes while nodes are fed in. Hash and B-tree
 * slots live in separate maps beside a list of specs; a B-tree slot may hold only an unsorted
 * source until its first ordered read sorts it. Lookups return nullopt when no usable index can
 * answer and an empty result when one did but found nothing. The builders gather one table per
 * pair through add_node and abandon a pair at its first repeated key; assemble then turns the
 * qualifying maps into a SecondaryIndex.
 */
#include "store/secondary_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/interrupt.h"

namespace torvel::store {

std::string_view index_kind_name(IndexKind k) { return k == IndexKind::Hash ? "Hash" : "BTree"; }

// The 7 is the longest addition: one underscore plus the six characters of "_btree". Automatic
// indexes add "_auto_hash" or "_auto_btree" instead, so the two schemes give different names for
// the same pair and kind.
std::string default_index_name(std::string_view label, std::string_view prop, IndexKind k) {
  std::string name;
  name.reserve(label.size() + prop.size() + 7);
  name.append(label).append("_").append(prop).append(k == IndexKind::Hash ? "_hash" : "_btree");
  return name;
}

// An Unbounded kind ignores `v`. For the other kinds nullopt means the value has no index key, so
// a bound that is not Unbounded leaves here with its key set, which is_empty_interval relies on
// when it dereferences the keys.
std::optional<KeyBound> key_bound(KeyBound::Kind kind, const model::Value& v) {
  if (kind == KeyBound::Kind::Unbounded) return KeyBound::unbounded();
  std::optional<IndexKey> key = IndexKey::from_value(v);
  if (!key) return std::nullopt;
  return KeyBound{kind, std::move(key)};
}

namespace {

// Groups values that compare with each other: integers and floats share Number. comparison_keys
// uses it to spot bounds of different kinds and to close an open side at the edge of the kind.
enum class ComparedKind : std::uint8_t { Number, Str, Bool };

// Below 2^53 every integer converts to a double exactly, so an integer and a float compare
// as their exact values do; at and above it the comparison rounds the integer.
constexpr double kTwo53 = 9007199254740992.0;

struct ComparedBound {
  ComparedKind kind;
  IndexKey key;
};

// The kind and key of a bound's value; none when an index cannot stand for a comparison with it
// (see comparison_keys). nan is set for a NaN, which no value compares with.
std::optional<ComparedBound> compared_bound(const model::Value& v, bool& nan) {
  switch (v.kind()) {
    case model::ValueKind::Int: {
      const std::int64_t i = v.as_int();
      // Both signs are refused from 2^53 on: 9007199254740991 is accepted and 9007199254740992 is
      // not. The test runs on integers, since converting `i` to a double first would round the
      // very values it must tell apart.
      if (i >= static_cast<std::int64_t>(kTwo53) || i <= -static_cast<std::int64_t>(kTwo53)) return std::nullopt;
      return ComparedBound{ComparedKind::Number, IndexKey::of_int(i)};
    }
    case model::ValueKind::Float: {
      const double x = v.as_float();
      if (std::isnan(x)) {
        // The flag separates this case from a declined one: both return nullopt, but a NaN settles
        // the comparison as matching nothing, while a declined bound means the index cannot
        // answer.
        nan = true;
        return std::nullopt;
      }
      // Infinities pass although they exceed the limit, because they compare exactly with every
      // number; only finite values of 2^53 or more are declined.
      if (std::isfinite(x) && std::fabs(x) >= kTwo53) return std::nullopt;
      return ComparedBound{ComparedKind::Number, IndexKey::of_float(x)};
    }
    case model::ValueKind::Str: return ComparedBound{ComparedKind::Str, IndexKey::of_str(v.as_str())};
    case model::ValueKind::Bool: return ComparedBound{ComparedKind::Bool, IndexKey::of_bool(v.as_bool())};
    default: return std::nullopt;
  }
}

// The first and last keys of a kind, in the key order numbers < texts < booleans (NaN, after
// +inf, is left out).
KeyBound kind_start(ComparedKind k) {
  switch (k) {
    case ComparedKind::Number: return KeyBound::included(IndexKey::of_float(-std::numeric_limits<double>::infinity()));
    case ComparedKind::Str: return KeyBound::included(IndexKey::of_str(""));
    case ComparedKind::Bool: return KeyBound::included(IndexKey::of_bool(false));
  }
  return KeyBound::unbounded();
}

// The last bound of a kind, used when a comparison has no upper side. With kind_start it keeps an
// open comparison within its own kind, so `> 5` ends at +inf and does not run on into the texts.
KeyBound kind_end(ComparedKind k) {
  switch (k) {
    case ComparedKind::Number: return KeyBound::included(IndexKey::of_float(std::numeric_limits<double>::infinity()));
    // Texts have no greatest key: the block ends where the booleans begin.
    case ComparedKind::Str: return KeyBound::excluded(IndexKey::of_bool(false));
    case ComparedKind::Bool: return KeyBound::included(IndexKey::of_bool(true));
  }
  return KeyBound::unbounded();
}

// An Unbounded kind would come out as Excluded, so this is called only for a side whose bound
// produced a key.
KeyBound::Kind key_bound_kind(model::RangeBound::Kind k) {
  return k == model::RangeBound::Kind::Included ? KeyBound::Kind::Included : KeyBound::Kind::Excluded;
}

}  // namespace

// Turns a comparison into a key interval that stays within one kind. A lower bound of 5 included
// and no upper gives 5 to +inf, both included; an upper bound "m" excluded and no lower gives the
// texts before "m". Returns nullopt when neither side is bounded or when a bound's value cannot be
// stood for by a key.
std::optional<ComparisonKeys> comparison_keys(const model::RangeBound& lower, const model::RangeBound& upper) {
  const bool has_lower = lower.kind != model::RangeBound::Kind::Unbounded;
  const bool has_upper = upper.kind != model::RangeBound::Kind::Unbounded;
  if (!has_lower && !has_upper) return std::nullopt;
  bool nan = false;
  std::optional<ComparedBound> lo;
  std::optional<ComparedBound> hi;
  bool declined = false;
  if (has_lower) {
    lo = compared_bound(lower.value, nan);
    declined = declined || (!lo && !nan);
  }
  if (has_upper) {
    hi = compared_bound(upper.value, nan);
    declined = declined || (!hi && !nan);
  }
  // A NaN bound makes the comparison false for every value, whatever the other bound is.
  ComparisonKeys out;
  // Tested before `declined`, so a NaN on one side decides the result even if the other side was
  // declined. Bounds of two kinds, such as `> 3` with `< "a"`, also match nothing, as no value
  // compares with both.
  if (nan || (!declined && lo && hi && lo->kind != hi->kind)) {
    // The same key excluded at both ends is an interval is_empty_interval reports as empty, so a
    // caller that passes these bounds to lookup_range without looking at `none` still gets no ids.
    out.lower = KeyBound::excluded(IndexKey::of_int(0));
    out.upper = KeyBound::excluded(IndexKey::of_int(0));
    out.none = true;
    return out;
  }
  if (declined) return std::nullopt;
  // At least one side was bounded and none was declined or NaN, so `hi` holds a value whenever
  // `lo` does not. When both are set their kinds are equal here.
  const ComparedKind kind = lo ? lo->kind : hi->kind;
  out.lower = lo ? KeyBound{key_bound_kind(lower.kind), std::move(lo->key)} : kind_start(kind);
  out.upper = hi ? KeyBound{key_bound_kind(upper.kind), std::move(hi->key)} : kind_end(kind);
  return out;
}

// An interval open on one side is not called empty, even if no stored key falls in it. With two
// keys, 7 to 3 is empty, 5 to 5 is empty unless both ends are included, and 3 to 7 is not,
// whatever the ends.
bool is_empty_interval(const KeyBound& lower, const KeyBound& upper) {
  if (lower.kind == KeyBound::Kind::Unbounded || upper.kind == KeyBound::Kind::Unbounded) return false;
  const auto c = *lower.key <=> *upper.key;
  if (c > 0) return true;
  if (c == 0) return lower.kind == KeyBound::Kind::Excluded || upper.kind == KeyBound::Kind::Excluded;
  return false;
}

// Appends the spec and moves version_ on by one, so a pair registered with both kinds moves it by
// two. The slot is put in place before this is called.
void SecondaryIndex::add_spec(IndexSpec spec) {
  specs_.push_back(std::move(spec));
  ++version_;
}

// `entries` is taken from the caller and not checked against the map. The name and the IndexPair
// copy label and prop first, because the spec takes the strings over in the last line. A slot
// already held for the pair, such as an unusable one from register_unbuilt, is replaced.
void SecondaryIndex::insert_prebuilt(std::string label, std::string prop, std::uint64_t entries,
                                     HashPostingMap map) {
  std::string name = label + "_" + prop + "_auto_hash";
  HashSlot slot;
  slot.set(std::move(map));
  hash_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
  add_spec({std::move(name), std::move(label), std::move(prop), IndexKind::Hash, true, entries});
}

void SecondaryIndex::insert_prebuilt(std::string label, std::string prop, std::uint64_t entries,
                                     BTreePostingMap map) {
  std::string name = label + "_" + prop + "_auto_btree";
  BTreeSlot slot;
  slot.set(std::move(map));
  btree_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
  add_spec({std::move(name), std::move(label), std::move(prop), IndexKind::BTree, true, entries});
}

// Registers one map under either or both kinds without copying its entries. Both slots share the
// map; the B-tree slot keeps it as a source to be sorted by BTreeSlot::get. With neither flag set
// the map is simply dropped.
void SecondaryIndex::insert_prebuilt_kinds(std::string label, std::string prop, HashPostingMap map, bool btree,
                                           bool hash) {
  // Read before the map is moved from on the next line.
  const std::uint64_t entries = map.size();
  auto shared = std::make_shared<const HashPostingMap>(std::move(map));
  if (btree) {
    BTreeSlot slot;
    slot.source = shared;
    btree_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
    // Label and prop are copied here since the hash branch may still need them; that branch comes
    // last and can move them.
    add_spec({label + "_" + prop + "_auto_btree", label, prop, IndexKind::BTree, true, entries});
  }
  if (hash) {
    HashSlot slot;
    slot.map = std::move(shared);
    hash_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
    std::string name = label + "_" + prop + "_auto_hash";
    add_spec({std::move(name), std::move(label), std::move(prop), IndexKind::Hash, true, entries});
  }
}

// The same arrangement for a table whose keys each belong to a single node: the hash slot answers
// from `unique` and the B-tree slot sorts from `unique_source`.
void SecondaryIndex::insert_prebuilt_kinds(std::string label, std::string prop, UniqueKeyIndex table, bool btree,
                                           bool hash) {
  const std::uint64_t entries = table.size();
  auto shared = std::make_shared<const UniqueKeyIndex>(std::move(table));
  if (btree) {
    BTreeSlot slot;
    slot.unique_source = shared;
    btree_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
    add_spec({label + "_" + prop + "_auto_btree", label, prop, IndexKind::BTree, true, entries});
  }
  if (hash) {
    HashSlot slot;
    slot.unique = std::move(shared);
    hash_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
    std::string name = label + "_" + prop + "_auto_hash";
    add_spec({std::move(name), std::move(label), std::move(prop), IndexKind::Hash, true, entries});
  }
}

// Returns the sorted map, building it on the first call from whichever source the slot has and
// keeping it for later calls. A slot must have a map or a source: one marked unusable by
// register_unbuilt has neither, so callers test `unusable` first.
const BTreePostingMap& SecondaryIndex::BTreeSlot::get() const {
  // Made by the first ordered read, inside its statement: the map is set only once complete,
  // so that Ctrl-C on the way leaves the slot as it was.
  util::InterruptPoll poll;
  if (!map && unique_source) {
    // The keys are distinct: each is one entry with a single id. They are made owned keys
    // first, then sorted and moved in at the end of the B-tree.
    std::vector<std::pair<IndexKey, NodeId>> keyed;
    keyed.reserve(unique_source->size());
    for (std::size_t i = 0; i < unique_source->size(); ++i) {
      poll();
      keyed.emplace_back(unique_source->key_at(i).to_key(), unique_source->node_at(i));
    }
    // A table that reports itself ordered skips the sort. Either way the keys are ascending from
    // here on, which makes the end of the tree the right insertion hint in the loop below.
    if (!unique_source->ordered()) {
      std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        poll();
        return (a.first <=> b.first) < 0;
      });
    }
    BTreePostingMap ordered;
    for (auto& [key, node] : keyed) {
      poll();
      ordered.try_emplace(ordered.end(), std::move(key), Posting::one(node));
    }
    map = std::move(ordered);
    // Released only after the map is set, because equality lookups fall back on the source while
    // there is no map. If a hash slot shares the table, it keeps it alive.
    unique_source.reset();
  }
  // Reached with no map only when the source is a HashPostingMap, as the branch above has set the
  // map otherwise.
  if (!map) {
    // Sort pointers to the entries, then copy each entry once, in order, to the end of the
    // B-tree, where an insertion costs amortised constant time.
    std::vector<const HashPostingMap::value_type*> sorted;
    sorted.reserve(source->size());
    for (const auto& entry : *source) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [&](const auto* a, const auto* b) {
      poll();
      return (a->first <=> b->first) < 0;
    });
    // Each entry is copied before it is inserted, and moved in (moves do not throw): a copy
    // that runs out of memory inside the B-tree's insertion would leave a node it never frees.
    BTreePostingMap ordered;
    for (const auto* entry : sorted) {
      poll();
      IndexKey key = entry->first;
      Posting posting = entry->second;
      ordered.try_emplace(ordered.end(), std::move(key), std::move(posting));
    }
    map = std::move(ordered);
    source.reset();
  }
  return *map;
}

// Includes pairs whose slot is unusable. A pair with both kinds appears once, so the reserved size
// is an upper limit.
IndexPairSet SecondaryIndex::indexed_pairs() const {
  IndexPairSet out;
  out.reserve(hash_indexes_.size() + btree_indexes_.size());
  for (const auto& [pair, slot] : hash_indexes_) out.insert(pair);
  for (const auto& [pair, slot] : btree_indexes_) out.insert(pair);
  return out;
}

// Tells whether a slot is registered, not whether it can answer: an unusable slot counts here
// while the lookups decline it.
bool SecondaryIndex::has_index(std::string_view label, std::string_view prop, IndexKind kind) const {
  const IndexPairView view{label, prop};
  return kind == IndexKind::Hash ? hash_indexes_.contains(view) : btree_indexes_.contains(view);
}

// A key that is absent gives an empty vector, which lookup_eq_key passes on as an answer, distinct
// from its nullopt for "no usable index".
template <class Map>
std::vector<NodeId> SecondaryIndex::ids_of(const Map& map, const IndexKey& key) {
  std::vector<NodeId> out;
  if (auto it = map.find(key); it != map.end()) it->second.append_to(out);
  return out;
}

std::vector<NodeId> SecondaryIndex::ids_of(const UniqueKeyIndex& table, const IndexKey& key) {
  std::vector<NodeId> out;
  if (std::optional<NodeId> n = table.find(key)) out.push_back(*n);
  return out;
}

std::optional<std::vector<NodeId>> SecondaryIndex::lookup_eq(std::string_view label,
                                                             std::string_view prop,
                                                             const model::Value& value) const {
  std::optional<IndexKey> key = IndexKey::from_value(value);
  if (!key) return std::nullopt;
  return lookup_eq_key(label, prop, *key);
}

// Prefers the hash slot and falls back to the B-tree when the hash slot is missing or unusable.
// Neither road calls BTreeSlot::get, so an equality lookup does not trigger the sort.
std::optional<std::vector<NodeId>> SecondaryIndex::lookup_eq_key(std::string_view label,
                                                                 std::string_view prop,
                                                                 const IndexKey& key) const {
  const IndexPairView view{label, prop};
  if (auto it = hash_indexes_.find(view); it != hash_indexes_.end() && !it->second.unusable) {
    if (it->second.unique) return ids_of(*it->second.unique, key);
    return ids_of(*it->second.map, key);
  }
  if (auto it = btree_indexes_.find(view); it != btree_indexes_.end() && !it->second.unusable) {
    // A B-tree not sorted yet answers equality from the map it will be sorted from.
    if (!it->second.map && it->second.unique_source) return ids_of(*it->second.unique_source, key);
    if (!it->second.map) return ids_of(*it->second.source, key);
    return ids_of(*it->second.map, key);
  }
  return std::nullopt;
}

// Ids come out in ascending key order. nullopt means there is no usable B-tree for the pair; a
// hash index cannot serve a range and is not consulted.
std::optional<std::vector<NodeId>> SecondaryIndex::lookup_range(std::string_view label,
                                                                std::string_view prop,
                                                                const KeyBound& lower,
                                                                const KeyBound& upper) const {
  auto it = btree_indexes_.find(IndexPairView{label, prop});
  if (it == btree_indexes_.end() || it->second.unusable) return std::nullopt;
  std::vector<NodeId> out;
  // Answered before get(), so an empty interval does not cost the first sort.
  if (is_empty_interval(lower, upper)) return out;
  auto [first, last] = key_range(it->second.get(), lower, upper);
  for (; first != last; ++first) first->second.append_to(out);
  return out;
}

// Copies each key and its ids, so the result does not depend on the index staying unchanged.
// each_ordered walks the same entries without building this list.
std::optional<std::vector<KeyEntry>> SecondaryIndex::ordered_entries(std::string_view label,
                                                                     std::string_view prop) const {
  auto it = btree_indexes_.find(IndexPairView{label, prop});
  if (it == btree_indexes_.end() || it->second.unusable) return std::nullopt;
  std::vector<KeyEntry> out;
  const BTreePostingMap& map = it->second.get();
  out.reserve(map.size());
  util::InterruptPoll poll;
  for (const auto& [key, posting] : map) {
    poll();
    auto ids = posting.ids();
    out.emplace_back(key, std::vector<NodeId>(ids.begin(), ids.end()));
  }
  return out;
}

// Calls `f` once per key and returns false, without calling it, when no usable B-tree exists.
// Descending order reverses the keys only; ids under one key keep their order. The span does not
// own the ids, so `f` must copy those it wants to keep.
bool SecondaryIndex::each_ordered(std::string_view label, std::string_view prop, bool ascending,
                                  absl::FunctionRef<void(std::span<const NodeId>)> f) const {
  auto it = btree_indexes_.find(IndexPairView{label, prop});
  if (it == btree_indexes_.end() || it->second.unusable) return false;
  const BTreePostingMap& map = it->second.get();
  util::InterruptPoll poll;
  if (ascending) {
    for (const auto& [key, posting] : map) {
      poll();
      f(posting.ids());
    }
  } else {
    for (auto e = map.rbegin(); e != map.rend(); ++e) {
      poll();
      f(e->second.ids());
    }
  }
  return true;
}

// Removes the first spec with this name, then the slot behind it, but only if no other spec has
// the same kind, label and prop. With two names on one B-tree, dropping the first leaves the tree
// for the second.
bool SecondaryIndex::drop_named(std::string_view name) {
  auto it = std::find_if(specs_.begin(), specs_.end(), [&](const IndexSpec& s) { return s.name == name; });
  if (it == specs_.end()) return false;
  // Taken out before the erase, which destroys the element; the comparisons and the view below
  // read from this copy.
  const IndexSpec spec = std::move(*it);
  specs_.erase(it);
  const bool shared = std::any_of(specs_.begin(), specs_.end(), [&](const IndexSpec& s) {
    return s.kind == spec.kind && s.label == spec.label && s.prop == spec.prop;
  });
  if (!shared) {
    const IndexPairView view{spec.label, spec.prop};
    if (spec.kind == IndexKind::BTree) {
      if (auto m = btree_indexes_.find(view); m != btree_indexes_.end()) btree_indexes_.erase(m);
    } else {
      if (auto m = hash_indexes_.find(view); m != hash_indexes_.end()) hash_indexes_.erase(m);
    }
    ++version_;
  }
  return true;
}

// Declares an index without building it. If the pair has a slot of this kind, the new name shares
// it and takes its size; otherwise an unusable slot is put in place with 0 entries, and lookups
// pass over it until it is replaced.
IndexSpec SecondaryIndex::register_unbuilt(std::string name, std::string label, std::string prop, IndexKind kind) {
  // The view points into `label` and `prop`, so they are copied into the slot's key and moved only
  // once the lookups are done.
  const IndexPairView view{label, prop};
  std::uint64_t entries = 0;
  if (kind == IndexKind::Hash) {
    if (auto it = hash_indexes_.find(view); it != hash_indexes_.end()) {
      entries = it->second.size();
    } else {
      HashSlot slot;
      slot.unusable = true;
      hash_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
    }
  } else {
    if (auto it = btree_indexes_.find(view); it != btree_indexes_.end()) {
      entries = it->second.size();
    } else {
      BTreeSlot slot;
      slot.unusable = true;
      btree_indexes_.insert_or_assign(IndexPair{label, prop}, std::move(slot));
    }
  }
  IndexSpec spec{std::move(name), std::move(label), std::move(prop), kind, false, entries};
  add_spec(spec);
  return spec;
}

// Only slots that carry a generation can be stale: one recorded over 4 asks for a rebuild when
// `generation` is 5, while a slot with none set does not.
bool SecondaryIndex::needs_rebuild(std::uint64_t generation) const {
  auto stale = [&](const auto& slot) { return slot.over_generation && *slot.over_generation != generation; };
  for (const auto& [pair, slot] : hash_indexes_) {
    if (stale(slot)) return true;
  }
  for (const auto& [pair, slot] : btree_indexes_) {
    if (stale(slot)) return true;
  }
  return false;
}

// ---- Automatic indexes ----

AutoIndexKinds parse_auto_index_kinds(std::optional<std::string_view> value, std::string* warning) {
  // In the returned pair the first flag is hash and the second B-tree. An unset value, an empty
  // one and an unknown word all give both; only the unknown word also produces a warning, and that
  // only if the caller passed a string for it.
  if (!value) return {true, true};
  std::string lower(*value);
  // Folds ASCII letters by hand, so the result does not depend on the locale. The warning below
  // therefore quotes the lowered text.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty() || lower == "both" || lower == "all") return {true, true};
  if (lower == "hash") return {true, false};
  if (lower == "btree") return {false, true};
  if (lower == "none") return {false, false};
  if (warning != nullptr) {
    *warning = "warning: TORVEL_AUTO_INDEX_KINDS=`" + lower +
               "` is not one of both|hash|btree|none; building both";
  }
  return {true, true};
}

AutoIndexKinds read_auto_index_kinds(std::optional<std::string_view> value, std::FILE* err) {
  std::string warning;
  AutoIndexKinds kinds = parse_auto_index_kinds(value, &warning);
  if (!warning.empty()) {
    // The newline is joined on first so that the whole line goes out in one write.
    warning += '\n';
    std::fwrite(warning.data(), 1, warning.size(), err);
    std::fflush(err);
  }
  return kinds;
}

AutoIndexKinds auto_index_kinds(const util::Switches& switches) {
  // A function-local static: initialised once, safely against concurrent first use.
  static const AutoIndexKinds kinds =
      read_auto_index_kinds(switches.text(util::Switch::AutoIndexKinds), stderr);
  // The first call in the process fixes the answer; later calls return it even when given
  // different switches.
  return kinds;
}

// Enters each property key under each label of the node. The keys in `props` may be moved from, so
// the caller must not use them afterwards. With labels A and B, A's maps get copies and B's take
// the originals.
void AutoIndexBuilder::add_node(NodeId n, std::span<const std::uint32_t> label_ids,
                                std::span<std::pair<std::uint32_t, IndexKey>> props) {
  for (std::size_t l = 0; l < label_ids.size(); ++l) {
    const std::uint32_t label = label_ids[l];
    ++label_counts_[label];
    const bool last_label = l + 1 == label_ids.size();
    for (auto& [key_id, key] : props) {
      auto [slot, fresh] = pairs_.try_emplace(pair_id(label, key_id));
      PairState& state = slot->second;
      // The hint is asked once, when the pair is first seen, to avoid rehashing as the map fills.
      if (fresh && size_hint_) state.map.reserve(size_hint_(label));
      if (state.dead) continue;
      ++state.ids;
      // The key is needed again for the next label; the last label may take it over.
      auto [it, inserted] = last_label ? state.map.try_emplace(std::move(key), Posting::one(n))
                                       : state.map.try_emplace(key, Posting::one(n));
      if (!inserted) {
        // Two nodes share a key (or a label repeats in one record): the pair cannot qualify.
        state.dead = true;
        // Swapping with a temporary frees the memory at once, where clear() may keep it. The
        // pair's entry stays with `dead` set, so later nodes skip it and do not start it afresh.
        HashPostingMap().swap(state.map);
      }
    }
  }
}

// Finds or creates the state of a pair, trying the last position, then the one after it, then the
// hash table. The reference holds only until a call that adds a pair, since that may reallocate
// pairs_.
FlatAutoIndexBuilder::PairState& FlatAutoIndexBuilder::pair(std::uint32_t label, std::uint32_t key) {
  // Label in the high 32 bits, key in the low: label 2 with key 5 gives 8589934597, so distinct
  // pairs cannot collide.
  const std::uint64_t id = (std::uint64_t{label} << 32) | key;
  if (last_ < pairs_.size() && pairs_[last_].id == id) return pairs_[last_];
  // The next pair of the last record comes next in this one too, most of the time.
  if (last_ + 1 < pairs_.size() && pairs_[last_ + 1].id == id) return pairs_[++last_];
  if (auto it = pair_at_.find(id); it != pair_at_.end()) return pairs_[last_ = it->second];
  const std::size_t expected = size_hint_ ? size_hint_(label) : 0;
  // Room is made in both containers before either gains an element, so running out of memory at
  // this point leaves pairs_ and pair_at_ in step. Capacity grows 8, 16, 32, which keeps the moves
  // per added pair constant on average.
  if (pairs_.size() == pairs_.capacity()) pairs_.reserve(std::max<std::size_t>(8, pairs_.capacity() * 2));
  pair_at_.reserve(pair_at_.size() + 1);
  pairs_.push_back(PairState{id, UniqueKeyIndex(expected), false});
  pair_at_.try_emplace(id, static_cast<std::uint32_t>(pairs_.size() - 1));
  last_ = pairs_.size() - 1;
  return pairs_.back();
}

// Same rule as AutoIndexBuilder::add_node, but the keys are only read, so one set serves every
// label without copies or moves on this side.
void FlatAutoIndexBuilder::add_node(NodeId n, std::span<const std::uint32_t> label_ids,
                                    std::span<const std::pair<std::uint32_t, KeyRef>> props) {
  for (const std::uint32_t label : label_ids) {
    ++label_counts_[label];
    for (const auto& [key_id, key] : props) {
      PairState& state = pair(label, key_id);
      if (state.dead) continue;
      if (!state.table.append(key, n)) {
        // Two nodes share a key (or a label repeats in one record): the pair cannot qualify.
        state.dead = true;
        // Drops the entries gathered so far; the PairState itself must stay, because pair_at_
        // refers to pairs_ by position.
        state.table = UniqueKeyIndex();
      }
    }
  }
}

std::expected<SecondaryIndex, std::string> AutoIndexBuilder::assemble(
    std::vector<std::pair<IndexPair, HashPostingMap>> qualifying, AutoIndexKinds kinds) {
  // Fixes the order of the specs by label, then prop, whatever order the pairs arrived in. Within
  // a pair insert_prebuilt_kinds adds the B-tree before the hash.
  std::sort(qualifying.begin(), qualifying.end(), [](const auto& a, const auto& b) {
    if (a.first.label != b.first.label) return a.first.label < b.first.label;
    return a.first.prop < b.first.prop;
  });
  SecondaryIndex index;
  for (auto& [pair, map] : qualifying) {
    index.insert_prebuilt_kinds(std::move(pair.label), std::move(pair.prop), std::move(map), kinds.btree, kinds.hash);
  }
  return index;
}

// Counts specs, not pairs: three pairs built with both kinds are announced as 6 indexes, with two
// lines for each pair.
std::string auto_index_listing(const SecondaryIndex& index) {
  std::string out = "auto-built " + std::to_string(index.specs().size()) + " secondary indexes:\n";
  for (const IndexSpec& s : index.specs()) {
    out += "  ";
    out += s.name;
    out += " on (:";
    out += s.label;
    out += " {";
    out += s.prop;
    out += "}) \u2014 ";
    out += std::to_string(s.entries);
    out += " entries\n";
  }
  return out;
}

}  // namespace torvel::store
