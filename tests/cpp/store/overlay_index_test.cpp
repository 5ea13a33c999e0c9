/*
 * Checks that index lookups give the current graph when stored nodes are overlaid with pending
 * changes. The first two tests drive the overlay index directly; the rest go through a small
 * in-memory store that records each change in a touched list and then syncs the index before a
 * merged lookup. A merged answer joins stored postings, minus nodes that were changed or deleted,
 * with entries made from the nodes' current values. Expected id lists are compared in exact order,
 * so they also pin down the order of the merge. An absent result means the index can't answer,
 * which differs from an empty list of matches.
 */
#include "store/overlay_index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using torvel::model::Value;
using torvel::store::IndexKey;
using torvel::store::IndexKind;
using torvel::store::IndexPair;
using torvel::store::IndexPairSet;
using torvel::store::IndexUse;
using torvel::store::KeyBound;
using torvel::store::NodeId;
using torvel::store::OverlayNodeIndex;
using torvel::store::OverlayState;
using torvel::store::SecondaryIndex;

namespace {

using Ids = std::vector<NodeId>;
using OptIds = std::optional<Ids>;

// A node has no id of its own: its position in the store's vector is its id.
struct Node {
  std::vector<std::string> labels;
  std::map<std::string, Value> props;
};

// A store in miniature: stored nodes, an overlay of changes with its touched list and
// generation, a registry and the overlay node index, answering the merged lookups.
class MiniStore {
 public:
  // The copy into stored_ comes before the move, because members are initialized in declaration
  // order and stored_ is declared first.
  explicit MiniStore(std::vector<Node> stored) : stored_(stored), current_(std::move(stored)) {}

  // ---- mutations ----
  NodeId insert(Node n) {
    // Ids are dense, so with two stored nodes the first added one gets id 2. An id at or above the
    // stored count therefore marks an added node.
    const NodeId id = static_cast<NodeId>(current_.size());
    current_.push_back(std::move(n));
    ++added_;
    touched_.push_back(id);
    return id;
  }
  void set(NodeId n, const std::string& prop, Value v) {
    touched_.push_back(n);
    // Only stored nodes count as modified. An added node already appears in added_, and its later
    // changes show in the touched list alone.
    if (n < stored_.size()) prop_mods_.insert(n);
    current_[n].props[prop] = std::move(v);
  }
  void add_label(NodeId n, const std::string& label) {
    touched_.push_back(n);
    if (n < stored_.size()) label_mods_.insert(n);
    current_[n].labels.push_back(label);
  }
  void remove(NodeId n) {
    touched_.push_back(n);
    // The node stays in current_, so later ids don't shift; node_is_live hides it.
    deleted_.insert(n);
  }
  void rollback() {
    current_ = stored_;
    touched_.clear();
    deleted_.clear();
    prop_mods_.clear();
    label_mods_.clear();
    added_ = 0;
    // The touched list can grow back to its former length after a rollback, so the generation is
    // what tells the new changes from the old ones.
    ++generation_;
  }

  // ---- the indexed lookups ----
  IndexUse sync() {
    // One snapshot serves both calls, so the declared maps and the overlay index are brought up to
    // date against the same state.
    const OverlayState now = overlay_state();
    torvel::store::rebuild_declared_maps(reg_, *this, now);
    // The test double reads the switch on every lookup, as its tests change it as they go.
    return torvel::store::sync_overlay_index(
        idx_, reg_, *this, now, torvel::util::Switches::from_env().on(torvel::util::Switch::DisableOverlayIndex));
  }
  OptIds eq(const std::string& label, const std::string& prop, const Value& v) {
    // The sync has to run before reg_ and idx_ are read, since changes made after the previous
    // lookup aren't in them yet. The other lookups follow the same order.
    const IndexUse use = sync();
    return merged_lookup_eq(use, reg_, idx_, deleted_, base(), label, prop, v);
  }
  OptIds range(const std::string& label, const std::string& prop, const KeyBound& lo, const KeyBound& hi) {
    const IndexUse use = sync();
    return merged_lookup_range(use, reg_, idx_, deleted_, base(), label, prop, lo, hi);
  }
  OptIds ordered(const std::string& label, const std::string& prop, bool asc) {
    const IndexUse use = sync();
    return merged_lookup_ordered(use, reg_, idx_, deleted_, base(), label, prop, asc);
  }
  // The ordered list and where each key's ids begin.
  std::pair<OptIds, std::vector<std::uint32_t>> ordered_runs(const std::string& label, const std::string& prop,
                                                             bool asc) {
    const IndexUse use = sync();
    std::vector<std::uint32_t> starts{99};  // replaced, not appended to
    OptIds ids = merged_lookup_ordered(use, reg_, idx_, deleted_, base(), label, prop, asc, &starts);
    return {std::move(ids), std::move(starts)};
  }
  // CREATE INDEX over the graph as it reads now.
  std::expected<torvel::store::IndexSpec, std::string> create(const std::string& label, const std::string& prop,
                                                              IndexKind kind) {
    const OverlayState s = overlay_state();
    // Labels and keys are read from the current state, pending changes included. The generation is
    // handed over when node changes exist; otherwise the build sees plain stored nodes and gets no
    // generation.
    return reg_.build_declared(
        label + "_" + prop, label, prop, kind, [&] { return label_nodes(label); },
        [&](NodeId n) { return prop_key(n, prop); },
        s.has_node_changes() ? std::optional<std::uint64_t>(s.generation) : std::nullopt);
  }

  SecondaryIndex& reg() { return reg_; }
  OverlayNodeIndex& idx() { return idx_; }

  // ---- what sync_overlay_index reads ----
  OverlayState overlay_state() const {
    // The values are positional and must follow the field order of OverlayState; several are plain
    // counts, so a swap could compile unnoticed.
    return {generation_, touched_.size(), added_, deleted_.size(), prop_mods_.size(), label_mods_.size()};
  }
  // Requires from to be no larger than the touched list. After a rollback has shortened the list,
  // an older position may lie past its end.
  Ids touched_since(std::size_t from) const { return Ids(touched_.begin() + from, touched_.end()); }
  std::uint32_t base_node_count() const { return base(); }
  bool node_is_live(NodeId n) const { return !deleted_.contains(n) && n < current_.size(); }
  const std::vector<std::string>& labels_of(NodeId n) const { return current_[n].labels; }
  const std::map<std::string, Value>& props_of(NodeId n) const { return current_[n].props; }
  // Gives live nodes in ascending id order. The break keeps a node that carries the label twice
  // from being listed twice.
  Ids label_nodes(std::string_view label) const {
    Ids out;
    for (NodeId n = 0; n < current_.size(); ++n) {
      if (!node_is_live(n)) continue;
      for (const auto& l : current_[n].labels) {
        if (l == label) {
          out.push_back(n);
          break;
        }
      }
    }
    return out;
  }
  // A missing property gives no key. For a present one the decision is left to from_value, so a
  // value that can't be indexed is treated like a missing one.
  std::optional<IndexKey> prop_key(NodeId n, std::string_view prop) const {
    auto it = current_[n].props.find(std::string(prop));
    if (it == current_[n].props.end()) return std::nullopt;
    return IndexKey::from_value(it->second);
  }

 private:
  std::uint32_t base() const { return static_cast<std::uint32_t>(stored_.size()); }

  std::vector<Node> stored_;
  std::vector<Node> current_;  // stored nodes as changed, then added nodes
  std::size_t added_ = 0;
  Ids touched_;
  torvel::util::FlatHashSet<NodeId> deleted_;
  torvel::util::FlatHashSet<NodeId> prop_mods_;
  torvel::util::FlatHashSet<NodeId> label_mods_;
  std::uint64_t generation_ = 0;
  SecondaryIndex reg_;
  OverlayNodeIndex idx_;
};

// Node i gets ages[i], so the ids expected in the tests are positions in this list.
std::vector<Node> people(const std::vector<Value>& ages) {
  std::vector<Node> out;
  for (const Value& a : ages) out.push_back({{"Person"}, {{"age", a}}});
  return out;
}

// Dereferences without a check, so v must be a value that can form a key, not null or a list.
KeyBound incl(const Value& v) { return *torvel::store::key_bound(KeyBound::Kind::Included, v); }

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because setenv may invalidate the pointer from getenv.
    // An empty saved_ means the variable was unset, which the destructor restores as unset rather
    // than as an empty string.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds just the pointer, so the name must outlive the scope; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST(OverlayNodeIndexUnit, ReindexRetractAndLookups) {
  OverlayNodeIndex idx;
  const IndexPairSet pairs = {IndexPair{"Person", "age"}, IndexPair{"Person", "name"}};
  const std::vector<std::string> labels = {"Person", "Person"};
  // The second argument is the stored node count: with 10, node 3 is a stored node, while 11 and
  // 12 are added ones. Property x belongs to no indexed pair and so makes no entry.
  idx.reindex(pairs, 10, 3, labels, std::map<std::string, Value>{{"age", Value(5)}, {"x", Value(1)}});
  idx.reindex(pairs, 10, 12, labels, std::map<std::string, Value>{{"age", Value(5.0)}, {"name", Value()}});
  idx.reindex(pairs, 10, 11, labels, std::map<std::string, Value>{{"age", Value("old")}});
  EXPECT_EQ(idx.lookup_eq("Person", "age", Value(5.0)), (Ids{3, 12})) << "a repeated label counts once";
  EXPECT_EQ(idx.entry_count(3), 1u);
  EXPECT_EQ(idx.entry_count(12), 1u) << "null is not indexed";
  EXPECT_TRUE(idx.stale_base().contains(3));
  EXPECT_FALSE(idx.stale_base().contains(12)) << "added nodes never enter stale_base";

  // Three touches index once per key, and keep the order of the last indexing.
  for (int i = 0; i < 3; ++i) {
    idx.reindex(pairs, 10, 3, labels, std::map<std::string, Value>{{"age", Value(5)}});
  }
  // Reindexing drops the node's entry and appends it again, so node 3 has moved behind 12.
  EXPECT_EQ(idx.lookup_eq("Person", "age", Value(5)), (Ids{12, 3}));
  EXPECT_EQ(idx.lookup_range("Person", "age", KeyBound::unbounded(), KeyBound::unbounded()), (Ids{12, 3, 11}));
  // Strings sort after numbers, so a range with only a lower bound of 6 leaves out key 5 but still
  // reaches "old".
  EXPECT_EQ(idx.lookup_range("Person", "age", incl(Value(6)), KeyBound::unbounded()), (Ids{11}));
  const auto entries = idx.ordered_entries("Person", "age");
  // 5 and 5.0 share one key, so three nodes give two entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, IndexKey::of_int(5));
  EXPECT_EQ(entries[1].first, IndexKey::of_str("old"));

  idx.retract(3);
  EXPECT_EQ(idx.entry_count(3), 0u);
  EXPECT_TRUE(idx.stale_base().contains(3)) << "retract leaves stale_base";
  EXPECT_EQ(idx.lookup_eq("Person", "age", Value(5)), (Ids{12}));
  EXPECT_TRUE(idx.lookup_eq("Person", "nope", Value(5)).empty());
  EXPECT_TRUE(idx.lookup_eq("Person", "age", Value(torvel::model::ValueList{})).empty());

  idx.clear();
  EXPECT_TRUE(idx.stale_base().empty());
  EXPECT_TRUE(idx.ordered_entries("Person", "age").empty());
}

TEST(OverlayNodeIndexUnit, ManyNodesUnderOneKeyRetractCheaply) {
  // Re-touching every node of a shared key must not cost a scan of the key's list each.
  OverlayNodeIndex idx;
  const IndexPairSet pairs = {IndexPair{"L", "p"}};
  const std::vector<std::string> labels = {"L"};
  const std::map<std::string, Value> props = {{"p", Value(1)}};
  constexpr NodeId kNodes = 50000;
  // The second round has to take each node out of a list of 50000 ids before adding it back. A
  // stored count of 0 makes them all added nodes.
  for (int round = 0; round < 2; ++round) {
    for (NodeId n = 0; n < kNodes; ++n) idx.reindex(pairs, 0, n, labels, props);
  }
  EXPECT_EQ(idx.lookup_eq("L", "p", Value(1)).size(), kNodes);
}

TEST(OverlayLookups, AddedNodeFoundUnderCurrentValueOnly) {
  MiniStore s(people({Value(5), Value(7)}));
  ASSERT_TRUE(s.create("Person", "age", IndexKind::Hash));
  const NodeId added = s.insert({{"Person"}, {{"age", Value(5)}}});
  // The stored posting comes first, then the overlay entry.
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0, added}));
  EXPECT_EQ(s.eq("Person", "age", Value(5.0)), OptIds(Ids{0, added}));

  s.set(added, "age", Value(6));
  s.set(0, "age", Value(6));
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{})) << "the stored posting for 5 is hidden";
  // The touched list reads added, added, 0, which puts the added node ahead of node 0 despite its
  // higher id.
  EXPECT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{added, 0})) << "both from the overlay, in change order";
  EXPECT_TRUE(s.idx().stale_base().contains(0));

  s.remove(1);
  EXPECT_EQ(s.eq("Person", "age", Value(7)), OptIds(Ids{}));
  // A deleted stored node has no overlay entry, yet must be stale so that its posting for 7 stays
  // hidden.
  EXPECT_EQ(s.idx().entry_count(1), 0u);
  EXPECT_TRUE(s.idx().stale_base().contains(1));
  // Null has no key, so the index gives no answer at all instead of an empty list.
  EXPECT_EQ(s.eq("Person", "age", Value()), std::nullopt);
  EXPECT_EQ(s.eq("Person", "height", Value(1)), std::nullopt) << "no index, though nodes carry values";
}

TEST(OverlayLookups, UnindexedPairStillMakesStoredNodeStale) {
  MiniStore s(people({Value(5)}));
  ASSERT_TRUE(s.create("Person", "age", IndexKind::BTree));
  s.set(0, "height", Value(180));
  // The change to height hides the stored posting for node 0, so its unchanged age must be indexed
  // in the overlay as well or the node would vanish from this lookup.
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0}));
  EXPECT_TRUE(s.idx().stale_base().contains(0));
  EXPECT_EQ(s.idx().entry_count(0), 1u);
  // A list has no key, so the overlay entry goes away while the node stays stale; neither side may
  // return it for 5.
  s.set(0, "age", Value(torvel::model::ValueList{}));
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{}));
  EXPECT_EQ(s.idx().entry_count(0), 0u);
}

TEST(OverlayLookups, OrderedMergeEqualKeysStoredFirstAscending) {
  MiniStore s(people({Value(2), Value(1), Value("x")}));
  ASSERT_TRUE(s.create("Person", "age", IndexKind::BTree));
  const NodeId a = s.insert({{"Person"}, {{"age", Value(2.0)}}});
  const NodeId b = s.insert({{"Person"}, {{"age", Value(1.5)}}});
  const NodeId c = s.insert({{"Person"}, {{"age", Value(true)}}});
  // Keys ascend as 1, 1.5, 2, "x", true: numbers, then strings, then booleans. For the equal keys
  // 2 and 2.0, stored node 0 precedes added node a; descending order swaps them.
  EXPECT_EQ(s.ordered("Person", "age", true), OptIds(Ids{1, b, 0, a, 2, c}));
  EXPECT_EQ(s.ordered("Person", "age", false), OptIds(Ids{c, 2, a, 0, b, 1}));
  // A range isn't merged by key: stored hits 0 and 2 come first, then overlay hits a and c, even
  // though a has key 2 and node 2 has "x".
  EXPECT_EQ(s.range("Person", "age", incl(Value(2)), KeyBound::unbounded()), OptIds(Ids{0, 2, a, c}));

  // Every stored node of the pair deleted: an empty list, not none.
  MiniStore t(people({Value(1)}));
  ASSERT_TRUE(t.create("Person", "age", IndexKind::BTree));
  // Both kinds may exist for one pair. The ordered lookup must still find the BTree index, as a
  // hash index alone can't answer it.
  ASSERT_TRUE(t.create("Person", "age", IndexKind::Hash));
  t.remove(0);
  EXPECT_EQ(t.ordered("Person", "age", true), OptIds(Ids{}));

  MiniStore h(people({Value(1)}));
  ASSERT_TRUE(h.create("Person", "age", IndexKind::Hash));
  EXPECT_EQ(h.ordered("Person", "age", true), std::nullopt);
  EXPECT_EQ(h.range("Person", "age", KeyBound::unbounded(), KeyBound::unbounded()), std::nullopt);
}

// A stored and an overlay entry of one key form one run; a key whose ids are all deleted
// forms none; descending order reverses the keys, not the ids within a key's entry.
TEST(OverlayLookups, OrderedRunsStartAtEachKey) {
  MiniStore s(people({Value(2), Value(1), Value(2), Value(3)}));
  ASSERT_TRUE(s.create("Person", "age", IndexKind::BTree));
  const NodeId a = s.insert({{"Person"}, {{"age", Value(2.0)}}});
  const NodeId b = s.insert({{"Person"}, {{"age", Value(1.5)}}});
  s.remove(3);
  using Runs = std::vector<std::uint32_t>;
  struct Case {
    bool asc;
    Ids ids;
    Runs starts;
  };
  // Ascending, the runs are 1, then b, then 0 2 a, starting at 0, 1 and 2. Descending, they are a
  // 0 2, then b, then 1, starting at 0, 3 and 4. The overlay id moves to the front of its run, but
  // stored ids 0 and 2 keep their order. Key 3 has no live node and so no start.
  for (const Case& c : {Case{true, {1, b, 0, 2, a}, {0, 1, 2}}, Case{false, {a, 0, 2, b, 1}, {0, 3, 4}}}) {
    const auto [ids, starts] = s.ordered_runs("Person", "age", c.asc);
    EXPECT_EQ(ids, OptIds(c.ids)) << c.asc;
    EXPECT_EQ(starts, c.starts) << c.asc;
  }
  MiniStore t(people({Value(1)}));
  ASSERT_TRUE(t.create("Person", "age", IndexKind::BTree));
  t.remove(0);
  // With no runs left, the 99 that ordered_runs puts in beforehand must be gone too.
  EXPECT_EQ(t.ordered_runs("Person", "age", true).second, Runs{});
}

// Changes, a rollback, more changes, then a lookup: only the current state shows, however many
// changes follow the rollback.
TEST(OverlayLookups, RollbackNeverLeavesOldStateBehind) {
  // With 3 new changes the touched list is as long as before the rollback, so its length alone
  // shows nothing new. With 4, reading on from position 3 would miss the first three.
  for (int after : {0, 1, 2, 3, 4}) {
    MiniStore s(people({Value(5), Value(6)}));
    ASSERT_TRUE(s.create("Person", "age", IndexKind::BTree));
    const NodeId added = s.insert({{"Person"}, {{"age", Value(5)}}});
    s.set(0, "age", Value(9));
    s.remove(1);
    ASSERT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{added})) << after;
    s.rollback();
    // Fewer, as many, and more node changes than the index had processed (3).
    std::vector<NodeId> fresh;
    // The first fresh node reuses the id that added had, so a leftover entry would show up as that
    // id under 5.
    for (int i = 0; i < after; ++i) fresh.push_back(s.insert({{"Person"}, {{"age", Value(8)}}}));
    EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0})) << after;
    EXPECT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{1})) << after;
    EXPECT_EQ(s.eq("Person", "age", Value(9)), OptIds(Ids{})) << after;
    EXPECT_EQ(s.eq("Person", "age", Value(8)), OptIds(fresh)) << after;
    EXPECT_EQ(s.ordered("Person", "age", true), OptIds([&] {
                Ids want = {0, 1};
                want.insert(want.end(), fresh.begin(), fresh.end());
                return want;
              }()))
        << after;
    if (after == 0) {
      // With no changes left, a stale mark on node 0 or 1 would hide a valid stored posting.
      EXPECT_TRUE(s.idx().stale_base().empty());
    }
  }
}

// An index declared while the overlay holds changes: every live node once, under its current
// value; after a rollback, the stored state.
TEST(OverlayLookups, IndexCreatedOverPendingChanges) {
  MiniStore s(people({Value(5), Value(6), Value(7)}));
  const NodeId added = s.insert({{"Person"}, {{"age", Value(5)}}});
  s.set(0, "age", Value(6));
  s.remove(2);
  // The touched list doesn't grow between this lookup and the one after create, so new touches
  // alone can't be what brings the new pair into the overlay index.
  ASSERT_EQ(s.eq("Person", "age", Value(5)), std::nullopt);  // no index yet; the sync ran
  ASSERT_TRUE(s.create("Person", "age", IndexKind::BTree));
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{added}));
  // Node 1 comes from the stored side and the changed node 0 from the overlay, hence the order 1,
  // 0.
  EXPECT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{1, 0}));
  EXPECT_EQ(s.eq("Person", "age", Value(7)), OptIds(Ids{}));
  EXPECT_EQ(s.ordered("Person", "age", true), OptIds(Ids{added, 1, 0}));

  s.rollback();
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0}));
  EXPECT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{1}));
  EXPECT_EQ(s.eq("Person", "age", Value(7)), OptIds(Ids{2}));
  const NodeId again = s.insert({{"Person"}, {{"age", Value(1)}}});
  EXPECT_EQ(again, added);
  // The reused id must sort by its new key 1, ahead of 0; under its old key 5 it would come after
  // it.
  EXPECT_EQ(s.ordered("Person", "age", true), OptIds(Ids{again, 0, 1, 2}));
}

TEST(OverlayLookups, DisabledOverlayIndex) {
  {
    ScopedEnv env("TORVEL_DISABLE_OVERLAY_INDEX", "1");
    MiniStore s(people({Value(5)}));
    ASSERT_TRUE(s.create("Person", "age", IndexKind::Hash));
    // With no changes pending, the stored index can answer on its own even when the overlay index
    // is off. After the change below it can't, so the lookup gives no answer.
    EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0}));
    s.set(0, "age", Value(6));
    EXPECT_EQ(s.eq("Person", "age", Value(6)), std::nullopt);
    s.rollback();
    EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0}));
  }
  // Only the exact value 1 turns the overlay index off; these leave it on.
  for (const char* value : {"true", "11", "", "0"}) {
    ScopedEnv env("TORVEL_DISABLE_OVERLAY_INDEX", value);
    MiniStore s(people({Value(5)}));
    ASSERT_TRUE(s.create("Person", "age", IndexKind::Hash));
    s.set(0, "age", Value(6));
    EXPECT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{0})) << value;
  }
}

// Switching the overlay index off and on again must not answer from what it held before.
TEST(OverlayLookups, DisabledThenEnabledAfterRollback) {
  MiniStore s(people({Value(5)}));
  ASSERT_TRUE(s.create("Person", "age", IndexKind::Hash));
  s.set(0, "age", Value(6));
  ASSERT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{0}));
  {
    ScopedEnv env("TORVEL_DISABLE_OVERLAY_INDEX", "1");
    s.rollback();
    EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0}));
    EXPECT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{}));
    // The state now has one touch and one modified property, just as when the index last ran with
    // value 6. Only the generation differs, so it has to force a rebuild.
    s.set(0, "age", Value(7));
  }
  EXPECT_EQ(s.eq("Person", "age", Value(7)), OptIds(Ids{0}));
  EXPECT_EQ(s.eq("Person", "age", Value(6)), OptIds(Ids{}));
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{}));
}

TEST(OverlayLookups, LabelAddedLater) {
  MiniStore s({{{"Other"}, {{"age", Value(5)}}}});
  ASSERT_TRUE(s.create("Person", "age", IndexKind::Hash));
  // The index exists but holds no Person node, so the result is empty rather than absent.
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{}));
  // No property changes here; the label alone must bring the node's existing age into the overlay
  // index.
  s.add_label(0, "Person");
  EXPECT_EQ(s.eq("Person", "age", Value(5)), OptIds(Ids{0}));
}
