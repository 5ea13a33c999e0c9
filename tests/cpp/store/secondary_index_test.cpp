/*
 * Answers equality and range queries on (label, property) pairs from in-memory hash and B-tree
 * maps. A SecondaryIndex gets its maps from declared builds over a node list, from prebuilt
 * posting maps, or from a builder that finds pairs whose values are unique. Lookups return no
 * value when no index can answer, and an empty list when an index knows that no node matches; the
 * tests keep these two apart throughout. The closing tests run a second, flat builder beside the
 * map builder on the same graphs and compare what the two registries answer, then check the key
 * table UniqueKeyIndex directly.
 */
#include "store/secondary_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using torvel::model::Value;
using torvel::store::AutoIndexBuilder;
using torvel::store::AutoIndexKinds;
using torvel::store::BTreePostingMap;
using torvel::store::file_posting;
using torvel::store::HashPostingMap;
using torvel::store::IndexKey;
using torvel::store::IndexKind;
using torvel::store::IndexSpec;
using torvel::store::KeyBound;
using torvel::store::NodeId;
using torvel::store::SecondaryIndex;

namespace {

using Ids = std::vector<NodeId>;
using OptIds = std::optional<Ids>;

// A node list for declared builds: label names and properties per node id.
struct Graph {
  // A node's id is its position in the nodes vector, so nodes must be appended in the order the
  // expected ids assume.
  struct Node {
    std::vector<std::string> labels;
    std::map<std::string, Value> props;
  };
  std::vector<Node> nodes;

  // The callable keeps a pointer to this graph and its own copy of the label, so the graph must
  // outlive it, and it sees later edits to the nodes. Ids come out ascending.
  auto collect(const std::string& label) const {
    return [this, label] {
      Ids out;
      for (NodeId n = 0; n < nodes.size(); ++n) {
        for (const auto& l : nodes[n].labels) {
          if (l == label) {
            out.push_back(n);
            // A node that carries the label twice is still listed once.
            break;
          }
        }
      }
      return out;
    };
  }
  // No value comes back in two cases: the node lacks the property, or its value has no index key,
  // as with a null or a list. Either way the node stays out of the index.
  auto key_of(const std::string& prop) const {
    return [this, prop](NodeId n) -> std::optional<IndexKey> {
      auto it = nodes[n].props.find(prop);
      if (it == nodes[n].props.end()) return std::nullopt;
      return IndexKey::from_value(it->second);
    };
  }
};

std::expected<IndexSpec, std::string> declare(SecondaryIndex& reg, const Graph& g, std::string name,
                                              const std::string& label, const std::string& prop,
                                              IndexKind kind) {
  return reg.build_declared(std::move(name), label, prop, kind, g.collect(label), g.key_of(prop));
}

// Node i of the list gets value values[i] under (L, p).
Graph graph_of(const std::vector<Value>& values) {
  Graph g;
  for (const Value& v : values) g.nodes.push_back({{"L"}, {{"p", v}}});
  return g;
}

// The result is dereferenced unchecked, so these two helpers take only values that have a key; a
// list or a record would give an empty optional.
KeyBound incl(const Value& v) { return *torvel::store::key_bound(KeyBound::Kind::Included, v); }
KeyBound excl(const Value& v) { return *torvel::store::key_bound(KeyBound::Kind::Excluded, v); }
KeyBound open_end() { return KeyBound::unbounded(); }

// The names keep the registry's order, which several tests rely on to see what was registered
// first.
std::vector<std::string> names(const SecondaryIndex& reg) {
  std::vector<std::string> out;
  for (const auto& s : reg.specs()) out.push_back(s.name);
  return out;
}

}  // namespace

TEST(SecondaryIndexLookup, EmptyRegistryAnswersNone) {
  SecondaryIndex reg;
  EXPECT_EQ(reg.lookup_eq("L", "p", Value(1)), std::nullopt);
  EXPECT_EQ(reg.lookup_range("L", "p", open_end(), open_end()), std::nullopt);
  EXPECT_EQ(reg.ordered_entries("L", "p"), std::nullopt);
  EXPECT_FALSE(reg.drop_named("anything"));
  EXPECT_TRUE(reg.indexed_pairs().empty());
}

// The four nodes give three keys: 1 for node 0, 2 for nodes 1 and 2, and "x" for node 3. Both
// kinds must agree on equality, while ranges and ordered entries are left to the B-tree.
TEST(SecondaryIndexLookup, WhatEachKindAnswers) {
  const Graph g = graph_of({Value(1), Value(2), Value(2.0), Value("x")});
  for (IndexKind kind : {IndexKind::Hash, IndexKind::BTree}) {
    SecondaryIndex reg;
    ASSERT_TRUE(declare(reg, g, "i", "L", "p", kind));
    EXPECT_EQ(reg.specs()[0].entries, 3u) << "2 and 2.0 share a key";
    EXPECT_EQ(reg.lookup_eq("L", "p", Value(2.0)), OptIds(Ids{1, 2}));
    EXPECT_EQ(reg.lookup_eq("L", "p", Value(1.0)), OptIds(Ids{0}));
    EXPECT_EQ(reg.lookup_eq("L", "p", Value(7)), OptIds(Ids{})) << "absent key: empty, not none";
    EXPECT_EQ(reg.lookup_eq("L", "q", Value(1)), std::nullopt);
    EXPECT_EQ(reg.lookup_eq("M", "p", Value(1)), std::nullopt);
    // Null, a list and a date have no key here, so the index declines and the caller has to
    // compare the values itself. An empty list would wrongly say that no node matches.
    for (const Value& v : {Value(), Value(torvel::model::ValueList{Value(1)}), Value(torvel::model::Date{1})}) {
      EXPECT_EQ(reg.lookup_eq("L", "p", v), std::nullopt) << torvel::model::to_string(v);
    }
    if (kind == IndexKind::Hash) {
      EXPECT_EQ(reg.lookup_range("L", "p", open_end(), open_end()), std::nullopt);
      EXPECT_EQ(reg.ordered_entries("L", "p"), std::nullopt);
    } else {
      EXPECT_EQ(reg.lookup_range("L", "p", open_end(), open_end()), OptIds(Ids{0, 1, 2, 3}));
      auto entries = reg.ordered_entries("L", "p");
      ASSERT_TRUE(entries);
      ASSERT_EQ(entries->size(), 3u);
      EXPECT_EQ((*entries)[1].first, IndexKey::of_int(2));
      EXPECT_EQ((*entries)[1].second, (Ids{1, 2}));
    }
  }
}

TEST(SecondaryIndexLookup, RangesRunAcrossKinds) {
  // Node ids in value order: 5 -> 0, 10 -> 1, 10.5 -> 2, "a" -> 3, true -> 4.
  const Graph g = graph_of({Value(true), Value(10.5), Value("a"), Value(5), Value(10)});
  SecondaryIndex reg;
  ASSERT_TRUE(declare(reg, g, "i", "L", "p", IndexKind::BTree));
  struct Case { KeyBound lo, hi; Ids want; };
  // A bound need not be a stored key: from 10.25 up to but not including false, the first key met
  // is 10.5 and the last is "a", giving nodes 1 and 2. These raw key ranges cross from one kind of
  // value to the next.
  const Case cases[] = {
      {incl(Value(10)), open_end(), {4, 1, 2, 0}},
      {excl(Value(10)), open_end(), {1, 2, 0}},
      {open_end(), incl(Value("a")), {3, 4, 1, 2}},
      {open_end(), excl(Value(10.5)), {3, 4}},
      {incl(Value(5.0)), incl(Value(10.0)), {3, 4}},
      {incl(Value(10.25)), excl(Value(false)), {1, 2}},
      {open_end(), open_end(), {3, 4, 1, 2, 0}},
      // Inverted or empty intervals.
      {incl(Value(11)), incl(Value(10)), {}},
      {excl(Value(10)), incl(Value(10)), {}},
      {incl(Value(10)), excl(Value(10)), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(reg.lookup_range("L", "p", c.lo, c.hi), OptIds(c.want));
  EXPECT_EQ(incl(Value(10)).key, IndexKey::of_int(10));
  // A record has no key, so it cannot serve as an included bound. The unbounded kind accepts the
  // same record, since such a bound has no key to make.
  EXPECT_FALSE(torvel::store::key_bound(KeyBound::Kind::Included, Value(torvel::model::ValueRecord{})));
  EXPECT_TRUE(torvel::store::key_bound(KeyBound::Kind::Unbounded, Value(torvel::model::ValueRecord{})));
}

// The keys standing for a comparison hold the values of the bound's kind that satisfy it, never
// NaN; a bound the key order cannot answer exactly leaves the comparison to its caller.
TEST(SecondaryIndexLookup, ComparisonKeysStayInTheBoundsKind) {
  using torvel::model::RangeBound;
  const double inf = std::numeric_limits<double>::infinity();
  // Key order: -inf 7, 5 3, 10 4, 10.5 1, inf 6, NaN 5, "" 9, "a" 2, false 8, true 0.
  const Graph g = graph_of({Value(true), Value(10.5), Value("a"), Value(5), Value(10), Value(std::nan("")),
                            Value(inf), Value(-inf), Value(false), Value("")});
  SecondaryIndex reg;
  ASSERT_TRUE(declare(reg, g, "i", "L", "p", IndexKind::BTree));
  // These two set only whether the bound itself is included. As a lower bound gt(x) means above x,
  // and as an upper bound it means below x.
  auto ge = [](Value v) { return RangeBound::included(std::move(v)); };
  auto gt = [](Value v) { return RangeBound::excluded(std::move(v)); };
  const RangeBound open = RangeBound::unbounded();
  const double two53 = 9007199254740992.0;
  struct Case { RangeBound lo, hi; OptIds want; };
  // An open side closes at the edge of the other bound's kind: from 10 upwards gives 10, 10.5 and
  // infinity, but not NaN or the texts that follow in key order. An empty Ids means that nothing
  // can satisfy the comparison, while nullopt means that the keys cannot decide it. 2^53 - 1 is
  // the largest whole number tried that is still answered; 2^53 is declined.
  const Case cases[] = {
      {ge(Value(10)), open, Ids{4, 1, 6}},
      {open, gt(Value(10.5)), Ids{7, 3, 4}},
      {open, ge(Value(inf)), Ids{7, 3, 4, 1, 6}},
      {gt(Value(-inf)), open, Ids{3, 4, 1, 6}},
      {gt(Value("")), open, Ids{2}},
      {open, ge(Value("z")), Ids{9, 2}},
      {ge(Value(false)), open, Ids{8, 0}},
      {open, gt(Value(true)), Ids{8}},
      {ge(Value(10)), ge(Value(10.0)), Ids{4}},
      // No value satisfies a NaN bound or bounds of two kinds.
      {gt(Value(std::nan(""))), open, Ids{}},
      {ge(Value(std::nan(""))), ge(Value(std::nan(""))), Ids{}},
      {gt(Value(1)), gt(Value("z")), Ids{}},
      {ge(Value(two53 - 1)), open, Ids{6}},
      // Declined: an integer and a float compare rounded from 2^53 on; no key; no bound.
      {ge(Value(std::int64_t{9007199254740992})), open, std::nullopt},
      {open, gt(Value(-two53)), std::nullopt},
      {ge(Value(torvel::model::ValueRecord{})), open, std::nullopt},
      {open, open, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<torvel::store::ComparisonKeys> keys = torvel::store::comparison_keys(c.lo, c.hi);
    EXPECT_EQ(keys.has_value(), c.want.has_value());
    // Declined bounds yield no keys to look up, so the check above is the whole test for those
    // cases.
    if (keys) {
      EXPECT_EQ(reg.lookup_range("L", "p", keys->lower, keys->upper), c.want);
    }
  }
}

TEST(SecondaryIndexDrop, ByNameFirstOnly) {
  const Graph g = graph_of({Value(1), Value(2)});
  SecondaryIndex reg;
  // The type of the posting map chooses the kind of index, and the registry makes up the name from
  // label, property and kind.
  HashPostingMap auto_map;
  file_posting(auto_map, IndexKey::of_int(1), 0);
  reg.insert_prebuilt("Person", "email", 1, std::move(auto_map));
  BTreePostingMap auto_tree;
  file_posting(auto_tree, IndexKey::of_int(1), 0);
  reg.insert_prebuilt("Person", "email", 1, std::move(auto_tree));
  EXPECT_EQ(names(reg), (std::vector<std::string>{"Person_email_auto_hash", "Person_email_auto_btree"}));
  EXPECT_TRUE(reg.specs()[0].is_auto);

  // After the hash index goes, the B-tree index answers equality.
  EXPECT_TRUE(reg.drop_named("Person_email_auto_hash"));
  EXPECT_FALSE(reg.drop_named("Person_email_auto_hash"));
  EXPECT_EQ(reg.lookup_eq("Person", "email", Value(1)), OptIds(Ids{0}));
  EXPECT_TRUE(reg.drop_named("Person_email_auto_btree"));
  EXPECT_EQ(reg.lookup_eq("Person", "email", Value(1)), std::nullopt);

  // Same name on two pairs: one drop removes the first only.
  ASSERT_TRUE(declare(reg, g, "same", "L", "p", IndexKind::Hash));
  Graph g2 = g;
  for (auto& n : g2.nodes) n.props["q"] = n.props["p"];
  // Two indexes may share a name because what must be unique is the label, property and kind
  // together. Property q copies the values of p, so node 0 answers for 1 under either, and the
  // lookups below show which index was dropped.
  ASSERT_TRUE(declare(reg, g2, "same", "L", "q", IndexKind::Hash));
  EXPECT_TRUE(reg.drop_named("same"));
  EXPECT_EQ(reg.lookup_eq("L", "p", Value(1)), std::nullopt);
  EXPECT_EQ(reg.lookup_eq("L", "q", Value(1)), OptIds(Ids{0}));
  ASSERT_EQ(reg.specs().size(), 1u);
  EXPECT_EQ(reg.specs()[0].prop, "q");
}

TEST(SecondaryIndexDeclared, DuplicateKindIsRefused) {
  Graph g;
  // Under Person only the email "a" has a key: node 1 holds null and node 2 has another label. The
  // declared index therefore reports one entry.
  g.nodes.push_back({{"Person"}, {{"email", Value("a")}, {"tags", Value(torvel::model::ValueList{})}}});
  g.nodes.push_back({{"Person"}, {{"email", Value()}}});
  g.nodes.push_back({{"Other"}, {{"email", Value("b")}}});
  SecondaryIndex reg;
  auto first = declare(reg, g, "Person_email_hash", "Person", "email", IndexKind::Hash);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (IndexSpec{"Person_email_hash", "Person", "email", IndexKind::Hash, false, 1}));
  // The version is taken after the first build, so the comparison below shows that a refused build
  // leaves it as it was.
  const std::uint64_t version = reg.version();

  auto again = declare(reg, g, "other_name", "Person", "email", IndexKind::Hash);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a Hash index already exists on (:Person {email}); drop it first");
  EXPECT_EQ(reg.specs().size(), 1u);
  EXPECT_EQ(reg.version(), version);

  // The refusal is per kind, so a B-tree may join the hash index on the same pair.
  auto tree = declare(reg, g, "t", "Person", "email", IndexKind::BTree);
  ASSERT_TRUE(tree);
  auto tree_again = declare(reg, g, "t2", "Person", "email", IndexKind::BTree);
  EXPECT_EQ(tree_again.error(), "a BTree index already exists on (:Person {email}); drop it first");

  EXPECT_EQ(torvel::store::default_index_name("Person", "age", IndexKind::BTree), "Person_age_btree");
  EXPECT_EQ(torvel::store::default_index_name("Person", "age", IndexKind::Hash), "Person_age_hash");

  // Lists, records and nulls are left out; a label nobody carries gives 0 entries.
  EXPECT_EQ(declare(reg, g, "tags", "Person", "tags", IndexKind::Hash)->entries, 0u);
  // An index over no nodes is still a usable index. The lookup on the next line gets an empty
  // list, not the nullopt that a missing index gives.
  EXPECT_EQ(declare(reg, g, "none", "Nobody", "email", IndexKind::BTree)->entries, 0u);
  EXPECT_EQ(reg.lookup_eq("Nobody", "email", Value("a")), OptIds(Ids{}));
}

// A replayed specification whose (pair, kind) is already served (an automatic index built at
// the same moment, or an earlier specification of the document) is skipped: it is not
// registered, so the next save does not write it again. One of the other kind is built.
TEST(SecondaryIndexDeclared, ReplayOntoExistingMapIsSkipped) {
  const Graph g = graph_of({Value(1), Value(2)});
  SecondaryIndex reg;
  HashPostingMap auto_map;
  file_posting(auto_map, IndexKey::of_int(1), 0);
  file_posting(auto_map, IndexKey::of_int(2), 1);
  reg.insert_prebuilt("L", "p", 2, std::move(auto_map));

  // Unlike build_declared, a replay reports a kind that is already served by returning no spec,
  // not by an error message.
  EXPECT_FALSE(reg.replay_declared("mine", "L", "p", IndexKind::Hash, g.collect("L"), g.key_of("p")));
  std::optional<IndexSpec> tree = reg.replay_declared("t", "L", "p", IndexKind::BTree, g.collect("L"), g.key_of("p"));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, (IndexSpec{"t", "L", "p", IndexKind::BTree, false, 2}));
  EXPECT_FALSE(reg.replay_declared("t2", "L", "p", IndexKind::BTree, g.collect("L"), g.key_of("p")));
  EXPECT_EQ(names(reg), (std::vector<std::string>{"L_p_auto_hash", "t"}));

  EXPECT_TRUE(reg.drop_named("L_p_auto_hash"));
  // Had the skipped spec "mine" left a registration behind, a hash index would still be found
  // after the automatic one is dropped.
  EXPECT_FALSE(reg.has_index("L", "p", IndexKind::Hash));
  // Only the B-tree index is left and answers equality.
  EXPECT_EQ(reg.lookup_eq("L", "p", Value(2)), OptIds(Ids{1}));
}

TEST(SecondaryIndexDeclared, RebuildOfMapBuiltOverPendingChanges) {
  Graph g = graph_of({Value(1), Value(2)});
  SecondaryIndex reg;
  // Built while generation 4 of the overlay held changes.
  ASSERT_TRUE(reg.build_declared("i", "L", "p", IndexKind::BTree, g.collect("L"), g.key_of("p"), 4));
  // A map built over pending changes is good only for the generation it was built from, so 4 is
  // current and 5 asks for a rebuild.
  EXPECT_FALSE(reg.needs_rebuild(4));
  EXPECT_TRUE(reg.needs_rebuild(5));
  g.nodes[0].props["p"] = Value(9);
  const std::uint64_t version = reg.version();
  // The callbacks receive string views while the graph helpers take strings, hence the copies.
  // Each helper returns a callable, which is run at once by the second pair of parentheses.
  reg.rebuild_over_overlay([&](std::string_view l) { return g.collect(std::string(l))(); },
                           [&](NodeId n, std::string_view p) { return g.key_of(std::string(p))(n); }, 5,
                           false);
  EXPECT_NE(reg.version(), version);
  // The last argument of the rebuild was false, and afterwards the map is no longer tied to a
  // generation: even 6, later than the 5 passed in, needs no rebuild.
  EXPECT_FALSE(reg.needs_rebuild(6));
  EXPECT_EQ(reg.lookup_eq("L", "p", Value(9)), OptIds(Ids{0}));
  EXPECT_EQ(reg.lookup_eq("L", "p", Value(1)), OptIds(Ids{}));
  // Node 0 moved from 1 to 9 and node 1 kept 2, so there are still two keys.
  EXPECT_EQ(reg.specs()[0].entries, 2u);
}

// ---- Automatic indexes ----

namespace {

// Labels and property names are held as string ids here, to be turned into text only when a
// builder finishes.
struct StoredNode {
  std::vector<std::uint32_t> labels;
  std::vector<std::pair<std::uint32_t, Value>> props;
};

// String ids: 0 Person, 1 email, 2 age, 3 A, 4 B, 5 id, 6 name.
const std::vector<std::string> kStrings = {"Person", "email", "age", "A", "B", "id", "name"};

// Values without a key are dropped before the builder sees them, so to it a null or a list looks
// like a missing property. Every node is added, even one with no keyed values, because a node that
// lacks the property must be able to rule the pair out.
std::expected<SecondaryIndex, std::string> build_auto(const std::vector<StoredNode>& nodes,
                                                      AutoIndexKinds kinds = {}) {
  AutoIndexBuilder builder;
  for (NodeId n = 0; n < nodes.size(); ++n) {
    std::vector<std::pair<std::uint32_t, IndexKey>> keyed;
    for (const auto& [k, v] : nodes[n].props) {
      if (auto key = IndexKey::from_value(v)) keyed.emplace_back(k, std::move(*key));
    }
    builder.add_node(n, nodes[n].labels, keyed);
  }
  // Finishing consumes the builder. The first callback turns string ids into text and returns
  // nothing for an unknown id; the second says which kinds to register.
  return std::move(builder).finish(
      [](std::uint32_t id) -> std::optional<std::string_view> {
        if (id >= kStrings.size()) return std::nullopt;
        return kStrings[id];
      },
      [&] { return kinds; });
}

}  // namespace

TEST(AutoIndexes, UniqueEmailsGetBothKindsBTreeFirst) {
  auto reg = build_auto({{{0}, {{1, Value("a")}, {2, Value(30)}}},
                         {{0}, {{1, Value("b")}, {2, Value(30)}}},
                         {{0}, {{1, Value("c")}, {2, Value(31)}}}});
  ASSERT_TRUE(reg);
  // Age takes no part because 30 occurs twice. For one pair the B-tree is registered before the
  // hash index.
  ASSERT_EQ(names(*reg), (std::vector<std::string>{"Person_email_auto_btree", "Person_email_auto_hash"}));
  for (const IndexSpec& s : reg->specs()) {
    EXPECT_EQ(s.entries, 3u);
    EXPECT_TRUE(s.is_auto);
  }
  EXPECT_EQ(reg->lookup_eq("Person", "email", Value("b")), OptIds(Ids{1}));
  EXPECT_EQ(reg->lookup_range("Person", "email", incl(Value("b")), open_end()), OptIds(Ids{1, 2}));
  EXPECT_EQ(torvel::store::auto_index_listing(*reg),
            "auto-built 2 secondary indexes:\n"
            "  Person_email_auto_btree on (:Person {email}) \u2014 3 entries\n"
            "  Person_email_auto_hash on (:Person {email}) \u2014 3 entries\n");
}

TEST(AutoIndexes, WhichPairsQualify) {
  struct Case {
    const char* what;
    std::vector<StoredNode> nodes;
    std::vector<std::string> want;
  };
  // A pair qualifies when each node with the label has a keyed value for the property and no two
  // of them share a key. In the labels case, A has ids 1 and 2 and qualifies, while B has 1 twice
  // and does not. 1 and 1.0 are one key, but the text "1" is another.
  const Case cases[] = {
      {"one value missing", {{{0}, {{1, Value("a")}}}, {{0}, {{1, Value("b")}}}, {{0}, {}}}, {}},
      {"a list value", {{{0}, {{1, Value("a")}}}, {{0}, {{1, Value(torvel::model::ValueList{})}}}}, {}},
      {"1 and 1.0 collide", {{{0}, {{1, Value(1)}}}, {{0}, {{1, Value(1.0)}}}}, {}},
      {"1 and \"1\" differ",
       {{{0}, {{1, Value(1)}}}, {{0}, {{1, Value("1")}}}},
       {"Person_email_auto_btree", "Person_email_auto_hash"}},
      {"single node: every keyed property",
       {{{0}, {{1, Value("a")}, {2, Value()}, {6, Value(false)}}}},
       {"Person_email_auto_btree", "Person_email_auto_hash", "Person_name_auto_btree",
        "Person_name_auto_hash"}},
      {"labels judged separately",
       {{{3, 4}, {{5, Value(1)}}}, {{3}, {{5, Value(2)}}}, {{4}, {{5, Value(1)}}}},
       {"A_id_auto_btree", "A_id_auto_hash"}},
      {"a label repeated in a record", {{{0, 0}, {{1, Value("a")}}}}, {}},
      {"no nodes", {}, {}},
  };
  for (const Case& c : cases) {
    auto reg = build_auto(c.nodes);
    ASSERT_TRUE(reg) << c.what;
    EXPECT_EQ(names(*reg), c.want) << c.what;
  }
  auto empty = build_auto({});
  EXPECT_EQ(torvel::store::auto_index_listing(*empty), "auto-built 0 secondary indexes:\n");
}

TEST(AutoIndexes, KindsChooseWhatIsRegistered) {
  const std::vector<StoredNode> nodes = {{{0}, {{1, Value("a")}}}, {{0}, {{1, Value("b")}}}};
  // The first flag of AutoIndexKinds stands for hash and the second for B-tree.
  EXPECT_EQ(names(*build_auto(nodes, {true, false})), (std::vector<std::string>{"Person_email_auto_hash"}));
  EXPECT_EQ(names(*build_auto(nodes, {false, true})), (std::vector<std::string>{"Person_email_auto_btree"}));
  EXPECT_TRUE(build_auto(nodes, {false, false})->specs().empty());
}

TEST(AutoIndexes, KindsAskedOnlyForAQualifyingPair) {
  int asked = 0;
  AutoIndexBuilder builder;
  std::vector<std::pair<std::uint32_t, IndexKey>> keyed;
  keyed.emplace_back(1, IndexKey::of_int(1));
  builder.add_node(0, std::vector<std::uint32_t>{0}, keyed);
  keyed.clear();
  // Both nodes carry key 1 for the same label and property, so the pair fails and the kinds
  // callback must not run at all.
  keyed.emplace_back(1, IndexKey::of_int(1));
  builder.add_node(1, std::vector<std::uint32_t>{0}, keyed);
  auto reg = std::move(builder).finish([](std::uint32_t) { return std::optional<std::string_view>("x"); },
                                       [&] { ++asked; return AutoIndexKinds{}; });
  EXPECT_EQ(asked, 0);
}

TEST(AutoIndexes, DamagedStringIdIsReported) {
  // A single node with one keyed value qualifies, so the builder needs the text of id 42, which
  // lies beyond the seven known strings.
  auto reg = build_auto({{{0}, {{42, Value("a")}}}});
  ASSERT_FALSE(reg);
  EXPECT_NE(reg.error().find("42"), std::string::npos);
}

TEST(AutoIndexKindsSetting, Values) {
  struct Case { std::optional<std::string_view> value; AutoIndexKinds want; const char* warning; };
  // Words match whatever their letter case but are not trimmed, so a leading space makes the value
  // unknown. An unknown value still builds both kinds, and the warning quotes it in lower case.
  const Case cases[] = {
      {std::nullopt, {true, true}, ""},
      {"", {true, true}, ""},
      {"both", {true, true}, ""},
      {"ALL", {true, true}, ""},
      {"HASH", {true, false}, ""},
      {"bTree", {false, true}, ""},
      {"None", {false, false}, ""},
      {" hash", {true, true},
       "warning: TORVEL_AUTO_INDEX_KINDS=` hash` is not one of both|hash|btree|none; building both"},
      {"Bogus", {true, true},
       "warning: TORVEL_AUTO_INDEX_KINDS=`bogus` is not one of both|hash|btree|none; building both"},
  };
  for (const Case& c : cases) {
    std::string warning;
    EXPECT_EQ(torvel::store::parse_auto_index_kinds(c.value, &warning), c.want) << c.value.value_or("<unset>");
    EXPECT_EQ(warning, c.warning);
  }
}

TEST(AutoIndexKindsSetting, ReadsEnvironmentAndWarnsOnStderrLine) {
  const char* old = std::getenv("TORVEL_AUTO_INDEX_KINDS");
  // The text is copied because the setenv calls below may invalidate the pointer from getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  std::FILE* err = std::tmpfile();
  // This is the only check that can leave the test early, and it comes before the environment is
  // touched. The later ones are EXPECTs, so the restore at the end is reached even when one of
  // them fails.
  ASSERT_NE(err, nullptr);

  // The environment is read afresh on each call, so each setenv takes effect in the next read.
  const auto read = [err] {
    return torvel::store::read_auto_index_kinds(
        torvel::util::Switches::from_env().text(torvel::util::Switch::AutoIndexKinds), err);
  };
  ::setenv("TORVEL_AUTO_INDEX_KINDS", " hash", 1);
  EXPECT_EQ(read(), (AutoIndexKinds{true, true}));
  ::setenv("TORVEL_AUTO_INDEX_KINDS", "HASH", 1);
  EXPECT_EQ(read(), (AutoIndexKinds{true, false}));
  ::setenv("TORVEL_AUTO_INDEX_KINDS", "\xff", 1);  // not UTF-8: unset
  EXPECT_EQ(read(), (AutoIndexKinds{true, true}));

  // The stream was written to, and C requires a repositioning before it is read. It also takes the
  // reader back to the first warning.
  std::rewind(err);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  // Three reads leave exactly one line: only " hash" warns, while HASH is valid and the byte that
  // is not UTF-8 counts as unset.
  EXPECT_EQ(std::string(buf, n),
            "warning: TORVEL_AUTO_INDEX_KINDS=` hash` is not one of both|hash|btree|none; building both\n");
  if (saved) {
    ::setenv("TORVEL_AUTO_INDEX_KINDS", saved->c_str(), 1);
  } else {
    ::unsetenv("TORVEL_AUTO_INDEX_KINDS");
  }
}

TEST(SecondaryIndexDeclared, UnbuiltSpecAnswersNoneButStaysListed) {
  const Graph g = graph_of({Value(1), Value(2)});
  SecondaryIndex reg;
  // An unbuilt spec holds its place in the listing without a map. Equality must then answer none,
  // since an empty list would claim that no node has the value.
  EXPECT_EQ(reg.register_unbuilt("u", "L", "p", IndexKind::Hash).entries, 0u);
  EXPECT_TRUE(reg.has_index("L", "p", IndexKind::Hash));
  EXPECT_EQ(reg.lookup_eq("L", "p", Value(1)), std::nullopt);
  // A usable B-tree index of the pair still answers equality.
  ASSERT_TRUE(declare(reg, g, "t", "L", "p", IndexKind::BTree));
  EXPECT_EQ(reg.lookup_eq("L", "p", Value(1)), OptIds(Ids{0}));
  // Unlike build_declared, this accepts a kind that the pair already has; the new name then
  // reports the two entries of the map built for "t".
  EXPECT_EQ(reg.register_unbuilt("t2", "L", "p", IndexKind::BTree).entries, 2u) << "shares the built map";
  EXPECT_EQ(names(reg), (std::vector<std::string>{"u", "t", "t2"}));
  EXPECT_TRUE(reg.drop_named("u"));
  EXPECT_FALSE(reg.has_index("L", "p", IndexKind::Hash));
}

namespace {

std::expected<SecondaryIndex, std::string> build_auto_flat(const std::vector<StoredNode>& nodes,
                                                           AutoIndexKinds kinds = {}) {
  torvel::store::FlatAutoIndexBuilder builder;
  // The texts viewed must outlive the build: the keys are made first, then viewed.
  std::vector<std::vector<std::pair<std::uint32_t, IndexKey>>> owned(nodes.size());
  for (NodeId n = 0; n < nodes.size(); ++n) {
    for (const auto& [k, v] : nodes[n].props) {
      if (auto key = IndexKey::from_value(v)) owned[n].emplace_back(k, std::move(*key));
    }
    // The views are taken only after the node's keys are complete, because a growing vector moves
    // its keys and would leave earlier views dangling. The keys last until this function returns,
    // and the registry it returns is queried after that.
    std::vector<std::pair<std::uint32_t, torvel::store::KeyRef>> keyed;
    for (const auto& [k, key] : owned[n]) keyed.emplace_back(k, torvel::store::KeyRef::of(key));
    builder.add_node(n, nodes[n].labels, keyed);
  }
  return std::move(builder).finish(
      [](std::uint32_t id) -> std::optional<std::string_view> {
        if (id >= kStrings.size()) return std::nullopt;
        return kStrings[id];
      },
      [&] { return kinds; });
}

// Everything a registry answers about the pairs of kStrings, as text: its specs, then for each
// pair the answers to equality on every probe, to ranges between probes, and its ordered
// entries.
std::string registry_answers(const SecondaryIndex& reg, const std::vector<Value>& probes) {
  auto ids = [](const OptIds& o) {
    if (!o) return std::string("none");
    std::string s = "[";
    for (NodeId n : *o) s += std::to_string(n) + ",";
    return s + "]";
  };
  std::string out;
  for (const IndexSpec& s : reg.specs()) out += s.name + "/" + std::to_string(s.entries) + " ";
  out += "\n";
  for (const char* label : {"Person", "A", "B"}) {
    for (const std::string& prop : kStrings) {
      for (const Value& v : probes) out += ids(reg.lookup_eq(label, prop, v)) + " ";
      // Probes three places apart form the ranges, and a pair is skipped when either end has no
      // key. Some run backwards, such as 5.0 to 0.5, so inverted ranges are compared too.
      for (std::size_t i = 0; i + 3 < probes.size(); i += 3) {
        auto lo = torvel::store::key_bound(KeyBound::Kind::Included, probes[i]);
        auto hi = torvel::store::key_bound(KeyBound::Kind::Excluded, probes[i + 3]);
        if (lo && hi) out += ids(reg.lookup_range(label, prop, *lo, *hi)) + " ";
      }
      if (auto entries = reg.ordered_entries(label, prop)) {
        // Reading the first id relies on each ordered entry holding at least one node.
        for (const auto& [key, ns] : *entries) out += std::to_string(ns.size()) + ":" + std::to_string(ns[0]) + " ";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace

// The flat builder registers the same indexes as the map builder and they answer the same,
// over graphs where pairs qualify or fail in every way (a key repeated across kinds, 5 and 5.0,
// a missing value, a list, a label repeated in a record, a property repeated in a record).
TEST(AutoIndexes, FlatBuilderAnswersAsTheMapBuilder) {
  const std::vector<Value> pool = {
      Value(1), Value(2), Value(5), Value(5.0), Value(-0.0), Value(0), Value(0.5), Value(std::nan("")),
      Value(std::numeric_limits<double>::infinity()), Value(-std::numeric_limits<double>::infinity()),
      Value("a"), Value("b"), Value(""), Value("\xC3\xA9"), Value(std::string(5000, 'x')), Value(true), Value(false),
      Value(std::int64_t{1} << 53), Value(static_cast<double>(std::int64_t{1} << 53)), Value(-7),
      Value(torvel::model::ValueList{}), Value()};
  std::vector<Value> probes = pool;
  probes.emplace_back(3);
  probes.emplace_back("c");
  // The fixed seed makes the same graphs on every run, so a reported trial number can be
  // reproduced. The state carries on from trial to trial, so adding or moving a call to next
  // changes all the graphs after it.
  std::uint64_t seed = 12345;
  auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short cycles, so the result is taken from the
    // upper bits.
    return (seed >> 33) % bound;
  };
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<StoredNode> nodes(next(8));
    // The window covers the first 1 to 22 values of the pool. A width of 1 gives all nodes the
    // value 1 and forces collisions, while a wide window lets more pairs qualify.
    const std::uint64_t spread = 1 + next(pool.size());
    for (StoredNode& node : nodes) {
      // Labels 0 (Person), 3 (A), 4 (B); now and then a repeated one.
      for (std::uint32_t l : {0u, 3u, 4u}) {
        if (next(3) != 0) node.labels.push_back(l);
      }
      if (next(20) == 0 && !node.labels.empty()) node.labels.push_back(node.labels[0]);
      // Keys 1 (email), 2 (age), 5 (id), mostly distinct values from a window of the pool.
      for (std::uint32_t k : {1u, 2u, 5u}) {
        // About one property in ten is left out, which rules the pair out for the labels of that
        // node.
        if (next(10) == 0) continue;
        node.props.emplace_back(k, pool[next(spread)]);
        if (next(25) == 0) node.props.emplace_back(k, pool[next(spread)]);
      }
    }
    for (AutoIndexKinds kinds : {AutoIndexKinds{true, true}, AutoIndexKinds{true, false}, AutoIndexKinds{false, true}}) {
      // Both builders get the same nodes and kinds, and the map builder's registry is the
      // reference for the flat one.
      auto old_reg = build_auto(nodes, kinds);
      auto flat_reg = build_auto_flat(nodes, kinds);
      ASSERT_TRUE(old_reg && flat_reg) << trial;
      EXPECT_EQ(registry_answers(*flat_reg, probes), registry_answers(*old_reg, probes)) << "trial " << trial;
    }
  }
}

TEST(AutoIndexes, FlatBuilderReportsADamagedStringIdAsTheMapBuilder) {
  auto flat = build_auto_flat({{{0}, {{42, Value("a")}}}});
  auto old = build_auto({{{0}, {{42, Value("a")}}}});
  ASSERT_FALSE(flat);
  ASSERT_FALSE(old);
  // Comparing the whole text goes further than looking for 42: the two builders must word the
  // error alike.
  EXPECT_EQ(flat.error(), old.error());
}

// Keys appended in ascending order are found by their order, others by their slots; both
// answer every key, and a repeat anywhere (early or late, 17 against 17.0) rules the table out.
TEST(UniqueKeyIndex, SealsOrderedAndUnorderedKeys) {
  using torvel::store::KeyRef;
  using torvel::store::UniqueKeyIndex;
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i) texts.push_back("k" + std::to_string(i));
  struct Case {
    const char* what;
    std::vector<IndexKey> keys;
    bool distinct;
    bool ordered;
  };
  // Makes n integers from a start and a step; a step of -1 gives the descending lists.
  auto ints = [](int from, int n, int step) {
    std::vector<IndexKey> out;
    for (int i = 0; i < n; ++i) out.push_back(IndexKey::of_int(from + i * step));
    return out;
  };
  // Strictly ascending in key order: numbers up to infinity, then NaN, then texts from the empty
  // one, then false and true.
  std::vector<IndexKey> mixed = {IndexKey::of_float(-1e300), IndexKey::of_int(-3), IndexKey::of_float(-2.5),
                                 IndexKey::of_int(0), IndexKey::of_float(0.5), IndexKey::of_int(1),
                                 IndexKey::of_float(std::numeric_limits<double>::infinity()),
                                 IndexKey::of_float(std::nan("")), IndexKey::of_str(""), IndexKey::of_str("a"),
                                 IndexKey::of_str("ab"), IndexKey::of_str("b"), IndexKey::of_bool(false),
                                 IndexKey::of_bool(true)};
  std::vector<IndexKey> text_keys;
  // The texts run in counting order, which is not text order: "k10" follows "k9" here but sorts
  // before "k2". That makes this the unordered text case.
  for (const std::string& t : texts) text_keys.push_back(IndexKey::of_str(t));
  std::vector<IndexKey> late_repeat = ints(0, 6000, 1);
  // 17.0 equals the key 17 appended thousands of places earlier and also breaks the ascending run,
  // so the repeat has to be found without relying on order.
  late_repeat.push_back(IndexKey::of_float(17.0));
  std::vector<IndexKey> late_repeat_unordered = ints(6000, 6000, -1);
  late_repeat_unordered.push_back(IndexKey::of_int(5000));
  std::vector<IndexKey> mixed_reversed(mixed.rbegin(), mixed.rend());
  const Case cases[] = {
      {"ascending integers", ints(-100, 6000, 3), true, true},
      {"descending integers", ints(6000, 6000, -1), true, false},
      {"numbers, texts and booleans ascending", mixed, true, true},
      {"the same descending", mixed_reversed, true, false},
      {"texts in filing order", text_keys, true, false},
      {"a repeat among the first keys", {IndexKey::of_int(17), IndexKey::of_float(17.0)}, false, false},
      {"a repeat after many ascending keys", late_repeat, false, false},
      {"a repeat after many unordered keys", late_repeat_unordered, false, false},
  };
  for (const Case& c : cases) {
    UniqueKeyIndex table(2);
    bool ok = true;
    // A repeat may be reported either by append or by seal. The loop stops at the first refusal,
    // and seal is called only if all keys were accepted.
    for (std::size_t i = 0; i < c.keys.size() && ok; ++i) ok = table.append(KeyRef::of(c.keys[i]), static_cast<NodeId>(i));
    if (ok) ok = table.seal();
    EXPECT_EQ(ok, c.distinct) << c.what;
    // A table that was refused is not queried any further.
    if (!ok) continue;
    EXPECT_EQ(table.ordered(), c.ordered) << c.what;
    EXPECT_EQ(table.size(), c.keys.size()) << c.what;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      // Each key was appended with its position as the node id, so the position is the expected
      // answer.
      EXPECT_EQ(table.find(c.keys[i]), std::optional<NodeId>(i)) << c.what << " " << i;
    }
    // 0.25 falls between stored numbers, while 7777777 and "k6000" lie just outside what the lists
    // hold, so a search that settles for the nearest key would fail.
    for (const IndexKey& absent : {IndexKey::of_int(7777777), IndexKey::of_float(0.25), IndexKey::of_str("zz"),
                                   IndexKey::of_str("k6000")}) {
      EXPECT_EQ(table.find(absent), std::nullopt) << c.what;
    }
  }
}
