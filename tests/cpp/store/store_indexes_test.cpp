// Secondary indexes of an open store: the automatic build and the declared replay at open,
// CREATE INDEX, and the indexed lookups over stored nodes and pending changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "model/graph.h"
#include "pager/pager.h"
#include "store/blob_chain.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store/secondary_index_io.h"
#include "pager/temp_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using torvel::model::LabelSet;
using torvel::model::PropertyMap;
using torvel::model::RangeBound;
using torvel::model::Value;
using torvel::store::IndexKind;
using torvel::store::IndexSpec;
using torvel::store::LazyGraphStore;
using torvel::store::NodeId;
using torvel::testing::ScopedEnv;
using torvel::testing::TempDir;
namespace io = torvel::store::secondary_index_io;

namespace {

using Ids = std::vector<NodeId>;
using OptIds = std::optional<Ids>;

// Checks which nodes the indexed lookups return, for stored nodes, for pending changes and for
// damaged records. write_db turns a list of N into a database file in which an entry's position is
// its NodeId, so expected ids can be read off the test data, and put_spec_document adds declared
// indexes before the store opens. A lookup has two kinds of negative result: nullopt means that no
// index can answer and the caller has to read the nodes, while an empty list means that an index
// answered and found nothing. The registry is built at its first need and may print then, so
// stderr capture and environment switches must be in place before that call. Several tests run the
// same steps along two build roads and compare the outcomes.
struct N {
  std::vector<std::string> labels;
  PropertyMap props;
};

// Names, labels and properties go into parallel vectors, joined only by their common index, so the
// loop has to push to all three for each node.
std::string write_db(const TempDir& dir, const std::vector<N>& nodes, const char* name = "db.gdb") {
  std::vector<std::string> names;
  std::vector<LabelSet> labels;
  std::vector<PropertyMap> props;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    names.push_back("n" + std::to_string(i));
    labels.push_back(torvel::model::LabelSet::of(nodes[i].labels));
    props.push_back(nodes[i].props);
  }
  auto g = torvel::model::MemoryGraphStore::from_raw(std::move(names), std::move(labels), std::move(props), {}, {},
                                                     {}, {}, {}, {});
  const std::string path = (dir.path() / name).string();
  // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(torvel::store::save_graph(g.value(), path));
  return path;
}

// Puts an index-specification document into a closed database file.
void put_spec_document(const std::string& path, const std::string& text) {
  auto pager = torvel::pager::Pager::open_with_cache(path, 16).value();
  auto root = torvel::store::write_blob_chain(pager, text, torvel::pager::PageType::SecondaryIndex);
  ASSERT_TRUE(root);
  // The chain is written first, but nothing leads to it until the header names its root, and that
  // change in turn reaches the file only with write_header.
  pager.header().index_spec_root = *root;
  ASSERT_TRUE(pager.write_header());
}

// Asking for the registry builds it if it is not there yet, so this call can print the listing or
// warnings. The names keep the order of the registry, automatic indexes before declared ones.
std::vector<std::string> spec_names(const LazyGraphStore& s) {
  std::vector<std::string> out;
  for (const IndexSpec& spec : s.secondary_indexes()->specs()) out.push_back(spec.name);
  return out;
}

// The emails are distinct while age 5 occurs twice. An automatic index needs distinct values, so
// only email gets one, and age stays free for the declared indexes of the tests.
std::vector<N> people_with_emails() {
  return {{{"Person"}, {{"email", Value("a")}, {"age", Value(5)}}},
          {{"Person"}, {{"email", Value("b")}, {"age", Value(5)}}},
          {{"Person"}, {{"email", Value("c")}, {"age", Value(7)}}}};
}

}  // namespace

TEST(StoreAutoIndexes, BuiltOnFirstNeedAndListed) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  // Turns on the listing that the test compares below. It has to be set before the registry is
  // built.
  ScopedEnv debug("TORVEL_DEBUG_INDEXES", "");
  ::testing::internal::CaptureStderr();
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store) << store.error().message;
  // This is the first call that needs the registry, so it must come before the captured stderr is
  // collected.
  EXPECT_EQ(spec_names(*store), (std::vector<std::string>{"Person_email_auto_btree", "Person_email_auto_hash"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const IndexSpec& s : store->secondary_indexes()->specs()) EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(err,
            "auto-built 2 secondary indexes:\n"
            "  Person_email_auto_btree on (:Person {email}) \u2014 3 entries\n"
            "  Person_email_auto_hash on (:Person {email}) \u2014 3 entries\n");
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("b")), OptIds(Ids{1}));
  // Two nodes have age 5, so no automatic index exists for the pair and the answer is nullopt, not
  // an empty list.
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), std::nullopt);
  EXPECT_EQ(store->lookup_node_ordered("Person", "email", false), OptIds(Ids{2, 1, 0}));
  // The excluded bound drops node 0 with its email of "a" and leaves "b" and "c".
  EXPECT_EQ(store->lookup_node_range("Person", "email", RangeBound::excluded(Value("a")), RangeBound::unbounded()),
            OptIds(Ids{1, 2}));
  // A default-constructed Value is not accepted as a bound: the index declines to answer instead
  // of returning an empty range.
  EXPECT_EQ(store->lookup_node_range("Person", "email", RangeBound::included(Value()), RangeBound::unbounded()),
            std::nullopt);
}

// Opening reads no node record for the indexes: the registry is built, and listed, by the
// first read that needs it, once.
TEST(StoreAutoIndexes, OpenDefersTheBuildToItsFirstNeed) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  // Gives age a B-tree index, which the range case below needs, as age gets no automatic index.
  put_spec_document(path, R"([{"name":"a","label":"Person","prop":"age","kind":1}])");
  ScopedEnv debug("TORVEL_DEBUG_INDEXES", "");
  // The listing names the automatic indexes only; the declared index on age does not appear in it.
  const std::string listing =
      "auto-built 2 secondary indexes:\n"
      "  Person_email_auto_btree on (:Person {email}) \u2014 3 entries\n"
      "  Person_email_auto_hash on (:Person {email}) \u2014 3 entries\n";
  struct Case {
    const char* what;
    void (*use)(LazyGraphStore&);
  };
  // The different ways to reach the registry. Each runs on a newly opened store, because a store
  // builds its registry once and a second case would find it there.
  const Case cases[] = {
      {"equality lookup", [](LazyGraphStore& s) { s.lookup_node_eq("Person", "email", Value("a")); }},
      {"range lookup",
       [](LazyGraphStore& s) {
         s.lookup_node_range("Person", "age", RangeBound::included(Value(6)), RangeBound::unbounded());
       }},
      {"ordered lookup", [](LazyGraphStore& s) { s.lookup_node_ordered("Person", "email", true); }},
      {"ordered runs", [](LazyGraphStore& s) { s.lookup_node_ordered_runs("Person", "email", false); }},
      {"listing", [](LazyGraphStore& s) { s.secondary_indexes(); }},
      {"drop", [](LazyGraphStore& s) { s.secondary_indexes_mut()->drop_named("none"); }},
      {"create", [](LazyGraphStore& s) { (void)s.build_declared("x", "Person", "age", IndexKind::Hash); }},
      {"overlay index", [](LazyGraphStore& s) { s.sync_overlay_index(); }},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto store = LazyGraphStore::open(path);
    ASSERT_TRUE(store) << store.error().message;
    // Reads and changes that need no index.
    EXPECT_EQ(store->nodes_with_label("Person"), OptIds(Ids{0, 1, 2}));
    EXPECT_EQ(store->node_prop(1, "email"), Value("b"));
    // Leaves a pending change before the build. Nodes 0 and 1 now share the email "b", yet the
    // automatic index still arises, because it is chosen from the stored values.
    store->set_node_prop(0, "email", Value("b"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    ::testing::internal::CaptureStderr();
    c.use(*store);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), listing) << c.what;
    ::testing::internal::CaptureStderr();
    // A second use must print nothing more. In the create case it asks for an index that the first
    // use already made, and the result is ignored on purpose.
    c.use(*store);
    // Node 1 comes from the stored index and node 0 from the pending change, and stored matches
    // are listed first.
    EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("b")), OptIds(Ids{1, 0})) << c.what;
    EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(7)), OptIds(Ids{2})) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
  }
}

// A registry built after changes are pending is the one open would have built: it describes
// the stored nodes, and the lookups add the changes to it.
TEST(StoreAutoIndexes, BuiltAfterChangesAnswersAsBuiltAtOpen) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  // The second specification is covered by the automatic hash index on email, so the comparison of
  // the specifications also covers the skipping of such an entry.
  put_spec_document(path, R"([{"name":"a","label":"Person","prop":"age","kind":1},)"
                          R"({"name":"m","label":"Person","prop":"email","kind":0}])");
  struct Case {
    const char* what;
    void (*change)(LazyGraphStore&);
  };
  const Case cases[] = {
      {"key changed", [](LazyGraphStore& s) { s.set_node_prop(0, "email", Value("z")); }},
      {"key removed", [](LazyGraphStore& s) { s.remove_node_prop(1, "age"); }},
      {"node added",
       [](LazyGraphStore& s) {
         s.insert_node(LabelSet{"Person"}, PropertyMap{{"email", Value("a")}, {"age", Value(7)}});
       }},
      {"node deleted", [](LazyGraphStore& s) { s.detach_delete_node(1); }},
      {"label removed", [](LazyGraphStore& s) { s.remove_node_label(2, "Person"); }},
      {"label added", [](LazyGraphStore& s) { s.add_node_label(0, "Other"); }},
      {"props replaced", [](LazyGraphStore& s) { s.replace_node_props(2, PropertyMap{{"age", Value(5)}}); }},
      {"rolled back",
       [](LazyGraphStore& s) {
         // Changed and then undone: neither store may answer for "c" with node 0.
         s.set_node_prop(0, "email", Value("c"));
         s.rollback_session();
       }},
  };
  // Asks equality for values that are stored, changed and absent, then both sort directions and a
  // range, and returns the answers in a fixed order so that two stores can be compared as a whole.
  auto answers = [](const LazyGraphStore& s) {
    std::vector<OptIds> out;
    for (const char* v : {"a", "b", "c", "z"}) out.push_back(s.lookup_node_eq("Person", "email", Value(v)));
    for (int v : {5, 7}) out.push_back(s.lookup_node_eq("Person", "age", Value(v)));
    out.push_back(s.lookup_node_ordered("Person", "email", false));
    out.push_back(s.lookup_node_ordered("Person", "age", true));
    out.push_back(s.lookup_node_range("Person", "age", RangeBound::excluded(Value(5)), RangeBound::unbounded()));
    return out;
  };
  for (const Case& c : cases) {
    auto early = LazyGraphStore::open(path);
    auto late = LazyGraphStore::open(path);
    ASSERT_TRUE(early && late);
    // Builds the registry of the early store before any change. The late store must not be asked
    // for anything here, or both would take the same road.
    const std::vector<IndexSpec> at_open = early->secondary_indexes()->specs();
    c.change(*early);
    c.change(*late);
    // These lookups are the first need of the late store, so its registry is built with the change
    // already pending.
    EXPECT_EQ(answers(*late), answers(*early)) << c.what;
    // The comparison includes the entry counts, so a pending change must not alter the count of an
    // index built from the stored nodes.
    EXPECT_EQ(late->secondary_indexes()->specs(), at_open) << c.what;
  }
}

// A save before anything needed the registry writes the declared specifications as the file
// held them, without building the automatic indexes: the same file as a save after the build
// (no specification is covered by an automatic index, which the build would skip: ages repeat).
TEST(StoreDeclaredIndexes, SaveBeforeTheBuildWritesTheSameFile) {
  TempDir dir;
  // Two kinds on one pair, and the name "a" used twice for different pairs. All three are kept,
  // because an entry is skipped for its pair and kind and not for its name.
  const std::string doc = R"([{"name":"a","label":"Person","prop":"age","kind":1},)"
                          R"({"name":"m","label":"Person","prop":"age","kind":0},)"
                          R"({"name":"a","label":"Nobody","prop":"p","kind":0}])";
  const std::string lazy_path = write_db(dir, people_with_emails(), "lazy.gdb");
  const std::string built_path = write_db(dir, people_with_emails(), "built.gdb");
  put_spec_document(lazy_path, doc);
  put_spec_document(built_path, doc);
  {
    auto store = LazyGraphStore::open(built_path);
    ASSERT_TRUE(store);
    // Called for its effect alone: it builds the registry, so this save writes the specifications
    // from the built indexes.
    store->secondary_indexes();
    store->set_node_prop(1, "age", Value(7));
    ASSERT_TRUE(store->save(built_path));
  }
  {
    ScopedEnv debug("TORVEL_DEBUG_INDEXES", "");
    ::testing::internal::CaptureStderr();
    auto store = LazyGraphStore::open(lazy_path);
    ASSERT_TRUE(store);
    // The same change as in the other store, so that the two files can be compared byte for byte.
    store->set_node_prop(1, "age", Value(7));
    ASSERT_TRUE(store->save(lazy_path));
    // With the listing turned on, an empty stderr shows that neither the change nor the save built
    // the automatic indexes.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // Blanks bytes 108 to 115, the graph id, which may differ between two databases created apart.
  // The parameter is a copy, and the size check keeps the fill inside a shorter file.
  auto without_graph_id = [](std::vector<unsigned char> bytes) {
    if (bytes.size() >= 116) std::fill(bytes.begin() + 108, bytes.begin() + 116, 0);
    return bytes;
  };
  EXPECT_EQ(without_graph_id(torvel::testing::read_file(lazy_path)),
            without_graph_id(torvel::testing::read_file(built_path)));
  auto store = LazyGraphStore::open(lazy_path);
  ASSERT_TRUE(store);
  // The registry also holds the two automatic email indexes by now. encode_specs leaves them out,
  // so the text equals the original document.
  EXPECT_EQ(io::encode_specs(store->secondary_indexes()->specs()), doc);
}

TEST(StoreAutoIndexes, DisabledBuildsNothingAndPrintsNothing) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  ScopedEnv off("TORVEL_DISABLE_AUTO_INDEXES", "");
  // The listing is asked for as well, to show that the disabling switch also silences it.
  ScopedEnv debug("TORVEL_DEBUG_INDEXES", "1");
  ScopedEnv trace("TORVEL_TRACE_OPEN", "");
  ::testing::internal::CaptureStderr();
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->secondary_indexes()->specs().empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("auto-built"), std::string::npos);
  // The trace still reports both phases with a count of 0. The elapsed time stands between the two
  // parts that are searched for, so it is not compared.
  EXPECT_NE(err.find("  secondary index auto-build: "), std::string::npos);
  EXPECT_NE(err.find("s  (0 indexes)\n"), std::string::npos);
  EXPECT_NE(err.find("  secondary index DDL replay:  "), std::string::npos);
  EXPECT_NE(err.find("s  (0 indexes total)\n"), std::string::npos);
}

TEST(StoreAutoIndexes, EmptyDatabase) {
  TempDir dir;
  const std::string path = write_db(dir, {});
  ScopedEnv debug("TORVEL_DEBUG_INDEXES", "");
  ::testing::internal::CaptureStderr();
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->secondary_indexes()->specs().empty());
  // The heading is printed even for a count of 0, with no index lines after it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "auto-built 0 secondary indexes:\n");
}

// TORVEL_AUTO_INDEX_KINDS is read once per process, so each value is tried in a fresh process.
TEST(StoreAutoIndexes, KindsSettingPerProcess) {
  // In this style the child process starts the test program anew and runs this test up to the
  // death statement, so it reads the setting afresh instead of inheriting a value that was already
  // read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  // The pattern is searched for in the child's stderr, so "^$" demands that nothing was printed,
  // and the bars of the warning have to be escaped.
  struct Case { const char* value; std::vector<std::string> names; const char* stderr_pattern; };
  // Letter case is ignored, as "None" and "HASH" show, but a leading space is not trimmed: " hash"
  // matches no setting, brings the warning and builds both kinds.
  const Case cases[] = {
      {" hash", {"Person_email_auto_btree", "Person_email_auto_hash"},
       "warning: TORVEL_AUTO_INDEX_KINDS=` hash` is not one of both\\|hash\\|btree\\|none; building both"},
      {"None", {}, "^$"},
      {"HASH", {"Person_email_auto_hash"}, "^$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("TORVEL_AUTO_INDEX_KINDS", c.value, 1);
          bool as_expected = false;
          {
            auto store = LazyGraphStore::open(path);  // dropped before exit: no leak reports
            as_expected = store && spec_names(*store) == c.names;
          }
          std::exit(as_expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.stderr_pattern)
        << c.value;
  }
}

TEST(StoreAutoIndexes, WhichPairsQualifyFromStoredRecords) {
  TempDir dir;
  const std::string path = write_db(
      dir, {{{"A", "B"}, {{"id", Value(1)}, {"x", Value(1)}, {"f", Value(1.5)}}},
            {{"A"}, {{"id", Value(1.0)}, {"x", Value("1")}, {"f", Value(-0.0)}}},
            {{"B"}, {{"id", Value(2)}, {"x", Value(torvel::model::ValueList{Value(1)})}, {"f", Value(true)}}}});
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  // A is on nodes 0 and 1, B on nodes 0 and 2. A.id is left out because 1 and 1.0 count as equal,
  // while A.x qualifies because 1 and the text "1" differ. B.x is left out because one of its
  // values is a list. B.f shows that a float and a boolean may share an index.
  EXPECT_EQ(spec_names(*store),
            (std::vector<std::string>{"A_f_auto_btree", "A_f_auto_hash", "A_x_auto_btree", "A_x_auto_hash",
                                      "B_f_auto_btree", "B_f_auto_hash", "B_id_auto_btree", "B_id_auto_hash"}));
  // The integer 0 finds the stored -0.0, so numeric keys are matched by value across types and
  // signs of zero.
  EXPECT_EQ(store->lookup_node_eq("A", "f", Value(0)), OptIds(Ids{1}));
  EXPECT_EQ(store->lookup_node_ordered("A", "f", true), OptIds(Ids{1, 0}));
}

TEST(StoreIndexedLookups, AddedAndChangedNodes) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  // The ages repeat, so without this declared index the age lookups below would return nullopt.
  ASSERT_TRUE(store->build_declared("Person_age_hash", "Person", "age", IndexKind::Hash));
  const NodeId added = store->insert_node(LabelSet{"Person"}, PropertyMap{{"age", Value(5)}});
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), OptIds(Ids{0, 1, added}));
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5.0)), OptIds(Ids{0, 1, added}));

  store->set_node_prop(added, "age", Value(6));
  store->set_node_prop(0, "age", Value(6));
  // Node 0 is still stored with age 5, but its pending value is 6, so only node 1 is left.
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), OptIds(Ids{1}));
  // Both matches come from pending changes and appear in the order in which these were made: the
  // added node was set to 6 before node 0.
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(6)), OptIds(Ids{added, 0}));
  // The stored index is not rewritten. Node 0 is marked as stale instead, which keeps its old key
  // from being returned.
  EXPECT_TRUE(store->overlay_index().borrow()->stale_base().contains(0));

  store->detach_delete_node(1);
  // An empty list and not nullopt: the index still answers for the pair although no node is left
  // under this key.
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), OptIds(Ids{}));
  // Losing the label takes node 2 out of both Person pairs, so its age and its email must stop
  // matching although neither value changed.
  store->remove_node_label(2, "Person");
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(7)), OptIds(Ids{}));
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("c")), OptIds(Ids{}));
  // Only the age of node 0 changed. Its unchanged email must still be found, even though the node
  // as a whole is marked stale.
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("a")), OptIds(Ids{0}));
}

TEST(StoreIndexedLookups, OrderedEqualKeysStoredBeforeOverlay) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  const NodeId x = store->insert_node(LabelSet{"Person"}, PropertyMap{{"email", Value("b")}});
  const NodeId y = store->insert_node(LabelSet{"Person"}, PropertyMap{{"email", Value("a0")}});
  // Ascending keys are "a", "a0", "b", "b", "c". For the shared "b", the stored node 1 comes
  // before the added node x.
  EXPECT_EQ(store->lookup_node_ordered("Person", "email", true), OptIds(Ids{0, y, 1, x, 2}));
  // The exact reverse of the ascending list, so for the shared "b" the added node x now comes
  // before the stored node 1.
  EXPECT_EQ(store->lookup_node_ordered("Person", "email", false), OptIds(Ids{2, x, 1, y, 0}));
}

TEST(StoreIndexedLookups, DisabledOverlayIndex) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  ScopedEnv off("TORVEL_DISABLE_OVERLAY_INDEX", "1");
  // The store was opened before the variable was set and has to be told to read its switches
  // again.
  store->reread_switches();
  // With no change pending, the stored index can answer without the overlay.
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("a")), OptIds(Ids{0}));
  store->set_node_prop(0, "email", Value("z"));
  // Once a change is pending the stored index alone could be wrong, so the lookup returns nullopt
  // and leaves the caller to read the nodes.
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("a")), std::nullopt);
  EXPECT_FALSE(store->sync_overlay_index());
}

// The generation fault: changes, a rollback, more changes, then a lookup shows only the
// current state, for a full rollback and for a statement's savepoint alike.
TEST(StoreIndexedLookups, DiscardThenMoreChanges) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  const auto person = [] { return LabelSet{"Person"}; };

  store->set_node_prop(0, "email", Value("q"));
  const NodeId first = store->insert_node(person(), PropertyMap{{"email", Value("q")}});
  // The lookup is part of the setup: it brings the overlay index up to date with both changes, so
  // that the rollback has something to invalidate.
  ASSERT_EQ(store->lookup_node_eq("Person", "email", Value("q")), OptIds(Ids{0, first}));
  store->rollback_session();
  // Three changes follow the two that were discarded. An overlay that tracked only how many
  // changes it had read would take the first of them as known and keep answering for "q".
  const NodeId again = store->insert_node(person(), PropertyMap{{"email", Value("r")}});
  store->set_node_prop(1, "email", Value("s"));
  store->set_node_prop(2, "email", Value("t"));
  // The rollback frees the node id and the next insert gets it again, so an entry left over from
  // the discarded node would now point at a different node.
  EXPECT_EQ(again, first);
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("q")), OptIds(Ids{}));
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("a")), OptIds(Ids{0}));
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("r")), OptIds(Ids{again}));
  // The keys in order are "a" of node 0, "r" of the added node, "s" of node 1 and "t" of node 2.
  EXPECT_EQ(store->lookup_node_ordered("Person", "email", true), OptIds(Ids{0, again, 1, 2}));

  // A failed statement: its savepoint is rolled back and the next statement changes as much.
  auto sp = store->savepoint();
  const NodeId doomed = store->insert_node(person(), PropertyMap{{"email", Value("d")}});
  store->set_node_prop(0, "email", Value("d"));
  ASSERT_EQ(store->lookup_node_eq("Person", "email", Value("d")), OptIds(Ids{doomed, 0}));
  // Undoes only what came after the savepoint; the changes made before it are still pending.
  store->rollback_to_savepoint(sp);
  // One insert and one property change, just as in the discarded statement, so the number of
  // changes alone cannot reveal the rollback.
  const NodeId next = store->insert_node(person(), PropertyMap{{"email", Value("e")}});
  store->set_node_prop(1, "email", Value("e"));
  EXPECT_EQ(next, doomed);
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("d")), OptIds(Ids{}));
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("e")), OptIds(Ids{next, 1}));
  // Node 0 was given the email "d" after the savepoint and has its stored "a" back.
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("a")), OptIds(Ids{0}));
}

TEST(StoreDeclaredIndexes, CreateWhileChangesPendingThenRollback) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store);
  // One change of each sort before the index exists: a node added with age 5, a stored age changed
  // from 5 to 9, and the only node with age 7 deleted.
  const NodeId added = store->insert_node(LabelSet{"Person"}, PropertyMap{{"age", Value(5)}});
  store->set_node_prop(0, "age", Value(9));
  store->detach_delete_node(2);
  auto spec = store->build_declared("Person_age_btree", "Person", "age", IndexKind::BTree);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->entries, 2u) << "5 (node 1 and the added node) and 9";
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), OptIds(Ids{1, added}));
  // Age 5 lists the stored node 1 before the added node, and node 0 follows under its pending age
  // of 9.
  EXPECT_EQ(store->lookup_node_ordered("Person", "age", true), OptIds(Ids{1, added, 0}));
  store->rollback_session();
  // The index was created during the session but outlives the rollback, and it now answers for the
  // stored nodes: node 0 is back under 5 and node 2 under 7.
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), OptIds(Ids{0, 1}));
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(7)), OptIds(Ids{2}));
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(9)), OptIds(Ids{}));
  // Still two distinct keys, now 5 and 7. The declared index is the last in the registry because
  // it was added last.
  EXPECT_EQ(store->secondary_indexes()->specs().back().entries, 2u);

  // The automatic hash index already holds this pair and kind, so a declared one is refused even
  // under a new name.
  auto dup = store->build_declared("x", "Person", "email", IndexKind::Hash);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "a Hash index already exists on (:Person {email}); drop it first");
  EXPECT_TRUE(store->build_declared("Nobody_p_hash", "Nobody", "p", IndexKind::Hash));
  // An index on a label that no node has is a real index: it answers with an empty list, and the
  // node inserted next is found through it.
  EXPECT_EQ(store->lookup_node_eq("Nobody", "p", Value(1)), OptIds(Ids{}));
  const NodeId late = store->insert_node(LabelSet{"Nobody"}, PropertyMap{{"p", Value(1)}});
  EXPECT_EQ(store->lookup_node_eq("Nobody", "p", Value(1)), OptIds(Ids{late}));
}

TEST(StoreDeclaredIndexes, ReplayedFromTheSpecificationDocument) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  {
    auto store = LazyGraphStore::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->build_declared("by_age", "Person", "age", IndexKind::BTree));
    ASSERT_TRUE(store->build_declared("age_h", "Person", "age", IndexKind::Hash));
    // Automatic indexes are not encoded, so the document holds just the two indexes created above,
    // in the order of their creation.
    put_spec_document(path, io::encode_specs(store->secondary_indexes()->specs()));
  }
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store) << store.error().message;
  // Automatic indexes come first, then the declared ones in the order of the document and not by
  // name.
  EXPECT_EQ(spec_names(*store),
            (std::vector<std::string>{"Person_email_auto_btree", "Person_email_auto_hash", "by_age", "age_h"}));
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), OptIds(Ids{0, 1}));
  // The keys descend, but the two stored nodes with age 5 keep the order 0, 1: the ids within one
  // stored key are not reversed.
  EXPECT_EQ(store->lookup_node_ordered("Person", "age", false), OptIds(Ids{2, 0, 1}));
}

// A declared spec whose pair an automatic index of its kind already covers, and a repeated
// spec of the document, are skipped when the indexes are built (so the next save does not write
// them again); a kind other than 0 reads as a B-tree index.
TEST(StoreDeclaredIndexes, ReplaySkipsCoveredSpecs) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  put_spec_document(path,
                    R"([{"name":"mail","label":"Person","prop":"email","kind":0},)"
                    R"({"name":"a","label":"Person","prop":"age","kind":7},)"
                    R"({"name":"a2","label":"Person","prop":"age","kind":1}])"
                    "\n");
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(spec_names(*store),
            (std::vector<std::string>{"Person_email_auto_btree", "Person_email_auto_hash", "a"}));
  const auto& specs = store->secondary_indexes()->specs();
  // The count of 2 is that of the distinct keys: three nodes with the ages 5, 5 and 7.
  EXPECT_EQ(specs[2], (IndexSpec{"a", "Person", "age", IndexKind::BTree, false, 2}));
  // The kind was read from 7 and is written back as 1, so the original number is not kept.
  EXPECT_EQ(io::encode_specs(specs), R"([{"name":"a","label":"Person","prop":"age","kind":1}])");
  // Dropping the automatic hash index leaves the email without one: the declared spec is gone.
  EXPECT_TRUE(store->secondary_indexes_mut()->drop_named("Person_email_auto_hash"));
  // Both have to go, because a B-tree index answers equality lookups as well as a hash index does.
  EXPECT_TRUE(store->secondary_indexes_mut()->drop_named("Person_email_auto_btree"));
  EXPECT_EQ(store->lookup_node_eq("Person", "email", Value("c")), std::nullopt);
}

TEST(StoreDeclaredIndexes, BadDocumentFailsTheOpen) {
  struct Case { const char* doc; const char* message; };
  const Case cases[] = {
      {R"([{"name":"a","label":"L","prop":"p"}])", "ddl-index: missing field `kind`"},
      {R"([{"name":"a","label":"L","prop":"p","kind":0,"kind":1}])", "ddl-index: duplicate field `kind`"},
  };
  for (const Case& c : cases) {
    // A directory for each case, because write_db uses the same file name every time.
    TempDir dir;
    const std::string path = write_db(dir, people_with_emails());
    put_spec_document(path, c.doc);
    auto store = LazyGraphStore::open(path);
    ASSERT_FALSE(store) << c.doc;
    EXPECT_EQ(store.error().kind, torvel::util::IoErrorKind::InvalidData);
    EXPECT_EQ(store.error().message, c.message);
  }
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  put_spec_document(path, "[] x");
  auto store = LazyGraphStore::open(path);
  ASSERT_FALSE(store);
  // Only the prefix is compared, since it marks the error as coming from the index document; the
  // rest of the wording is left open.
  EXPECT_EQ(store.error().message.rfind("ddl-index: ", 0), 0u);
}

// A stored record that cannot be read: the database still opens, without automatic indexes
// and with the declared index listed (and saved again) but answering none, so that queries
// read the nodes themselves and meet the damage.
TEST(StoreDeclaredIndexes, DamagedRecordKeepsSpecWithoutAnswers) {
  TempDir dir;
  const std::string path = write_db(dir, people_with_emails());
  put_spec_document(path, R"([{"name":"a","label":"Person","prop":"age","kind":1}])");
  {
    auto pager = torvel::pager::Pager::open_with_cache(path, 16).value();
    const auto locs = pager.read_page(pager.header().node_locs_root).value();
    // The entries of the location list begin at offset 8, so this is the page that holds the
    // record of node 0.
    const std::uint32_t page = torvel::pager::get_u32(locs, 8);
    // Overwrites two bytes of that page so that node 0 can no longer be read. The block then ends
    // the pager before the store opens the file.
    ASSERT_TRUE(pager.update_page(page, [](torvel::pager::Page& b) { torvel::pager::put_u16(b, 8, 4096); }));
  }
  ::testing::internal::CaptureStderr();
  auto store = LazyGraphStore::open(path);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(spec_names(*store), (std::vector<std::string>{"a"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One warning for the automatic indexes together and one for the declared index, both naming the
  // node that stopped the build.
  EXPECT_NE(err.find("warning: automatic secondary indexes not built: reading node 0: "), std::string::npos) << err;
  EXPECT_NE(err.find("warning: index a on (:Person {age}) not rebuilt: reading node 0: "), std::string::npos) << err;
  // nullopt and not an empty list: an empty answer would claim that no such node exists and hide
  // the damage from the query.
  EXPECT_EQ(store->lookup_node_eq("Person", "age", Value(5)), std::nullopt);
  EXPECT_EQ(store->lookup_node_ordered("Person", "age", true), std::nullopt);
  EXPECT_EQ(io::encode_specs(store->secondary_indexes()->specs()),
            R"([{"name":"a","label":"Person","prop":"age","kind":1}])");
  // An index that cannot answer still holds its pair and kind, so it has to be dropped before
  // another can be declared.
  auto dup = store->build_declared("b", "Person", "age", IndexKind::BTree);
  EXPECT_FALSE(dup);
  EXPECT_TRUE(store->secondary_indexes_mut()->drop_named("a"));
  EXPECT_FALSE(store->build_declared("b", "Person", "age", IndexKind::BTree)) << "node 0 still unreadable";
  // The failed build must leave no half-made entry behind.
  EXPECT_TRUE(store->secondary_indexes()->specs().empty());
}

// Node 0's record damaged in each way the build can meet: both builds of the automatic indexes
// fail with the same error (or succeed alike), and the store's registry warns the same way.
// Damage to node 0's record, each meant to be met by a pass over the records.
struct RecordDamage {
  const char* what;
  // Edits node 0's cell; `props` is the offset of its property count.
  void (*edit)(std::span<std::uint8_t> cell, std::size_t props);
};

// The edits overwrite bytes in place and keep the cell's length. With p as the offset of the
// property count, the first property has its key id at p + 2, its type byte at p + 6 and its value
// from p + 7. The label count is at offset 4 and the first label id at 6. The list is static, so
// the returned reference stays valid.
const std::vector<RecordDamage>& record_damages() {
  static const std::vector<RecordDamage> cases = {
      {"undamaged", [](std::span<std::uint8_t>, std::size_t) {}},
      {"unknown value type", [](std::span<std::uint8_t> c, std::size_t p) { c[p + 6] = 9; }},
      {"a list of more elements than bytes",
       [](std::span<std::uint8_t> c, std::size_t p) {
         c[p + 6] = 4;
         torvel::pager::put_u32(c, p + 7, 1000);
       }},
      {"a record of more fields than bytes",
       [](std::span<std::uint8_t> c, std::size_t p) {
         c[p + 6] = 5;
         torvel::pager::put_u32(c, p + 7, 1000);
       }},
      {"a null", [](std::span<std::uint8_t> c, std::size_t p) { c[p + 6] = 6; }},
      {"more properties than bytes", [](std::span<std::uint8_t> c, std::size_t p) { torvel::pager::put_u16(c, p, 300); }},
      {"more labels than bytes", [](std::span<std::uint8_t> c, std::size_t) { torvel::pager::put_u16(c, 4, 900); }},
      {"a text id out of the table",
       [](std::span<std::uint8_t> c, std::size_t p) {
         // Each property in turn becomes a text of an id no table holds.
         for (std::size_t at = p + 2; at + 5 <= c.size();) {
           const std::uint8_t tag = c[at + 4];
           if (tag == 1) torvel::pager::put_u32(c, at + 5, 0x00FFFFFF);
           // Moves past the key id and type byte, 5 bytes together, and then the value: 4 bytes
           // for a text id, 1 for type 2, otherwise 8. A text property thus takes 9 bytes and an
           // integer 13. This fits the flat values of these graphs; a list would need its own
           // length.
           at += 5 + (tag == 1 ? 4 : tag == 2 ? 1 : 8);
         }
       }},
      {"a float in place of an integer", [](std::span<std::uint8_t> c, std::size_t p) { c[p + 6] = 3; }},
      {"a label id out of the table", [](std::span<std::uint8_t> c, std::size_t) { torvel::pager::put_u32(c, 6, 0x00FFFFFF); }},
      {"a property key id out of the table",
       [](std::span<std::uint8_t> c, std::size_t p) { torvel::pager::put_u32(c, p + 2, 0x00FFFFFF); }},
  };
  return cases;
}

// Two Person nodes (email a, b; age 5, 6) with node 0's record damaged.
std::string damaged_people(const TempDir& dir, const RecordDamage& c) {
  const std::string path = write_db(dir, {{{"Person"}, {{"email", Value("a")}, {"age", Value(5)}}},
                                          {{"Person"}, {{"email", Value("b")}, {"age", Value(6)}}}});
  auto pager = torvel::pager::Pager::open_with_cache(path, 16).value();
  const auto locs = pager.read_page(pager.header().node_locs_root).value();
  const std::uint32_t page = torvel::pager::get_u32(locs, 8);
  // An entry of the location list is 6 bytes long: the page number in four and the slot in two, so
  // the slot of node 0 follows at 8 + 4.
  const std::uint16_t slot = torvel::pager::get_u16(locs, 12);
  EXPECT_TRUE(pager.update_page(page, [&](torvel::pager::Page& b) {
    auto cell = torvel::store::slot_cell(b, page, slot).value();
    // Forms a writable view of the same bytes by taking the cell's distance from the start of the
    // page, so that the edit lands in the page being updated.
    std::span<std::uint8_t> bytes(b.data() + (cell.data() - b.data()), cell.size());
    // The label ids take 4 bytes each after the 6 bytes before them. With the single label Person
    // the property count is at 6 + 4 = 10.
    const std::size_t props = 6 + 4 * std::size_t{torvel::pager::get_u16(bytes, 4)};
    c.edit(bytes, props);
  }));
  return path;
}

// The flat build's index holds the map build's specs and answers alike the lookups of each of
// `values` on Person's age and email.
void expect_same_person_lookups(const torvel::store::SecondaryIndex& flat, const torvel::store::SecondaryIndex& old,
                                std::initializer_list<Value> values, const char* what) {
  EXPECT_EQ(flat.specs(), old.specs()) << what;
  // Every value is tried on both properties, so a number is also looked up among the emails and a
  // text among the ages, where both indexes have to miss alike.
  for (const Value& v : values) {
    EXPECT_EQ(flat.lookup_eq("Person", "age", v), old.lookup_eq("Person", "age", v)) << what;
    EXPECT_EQ(flat.lookup_eq("Person", "email", v), old.lookup_eq("Person", "email", v)) << what;
  }
}

TEST(StoreAutoIndexes, FlatBuildMeetsDamageAsTheMapBuild) {
  for (const RecordDamage& c : record_damages()) {
    TempDir dir;
    const std::string path = damaged_people(dir, c);
    auto store = LazyGraphStore::open(path);
    ASSERT_TRUE(store) << c.what << ": " << store.error().message;
    // Both builds are called directly on one store, so they read the same damaged record, and
    // their errors can be compared before the registry turns such an error into a warning.
    auto old = store->build_auto_indexes_bulk();
    auto flat = store->build_auto_indexes_flat();
    // Has to stop the test on a mismatch, because the lines below read an error or an index from
    // both results.
    ASSERT_EQ(old.has_value(), flat.has_value()) << c.what;
    if (!old) {
      EXPECT_EQ(flat.error().message, old.error().message) << c.what;
      EXPECT_EQ(flat.error().kind, old.error().kind) << c.what;
    } else {
      expect_same_person_lookups(*flat, *old, {Value("a"), Value("b"), Value(5), Value(6), Value(5.0)}, c.what);
    }
    // What the registry warns when it is built, the same on both roads.
    std::string warned[2];
    for (int road = 0; road < 2; ++road) {
      // Empty on road 0, so the switch is set for road 1 only and is undone when the iteration
      // ends. It has to come before the open below.
      std::optional<ScopedEnv> off;
      if (road == 1) off.emplace("TORVEL_DISABLE_FLAT_AUTO_INDEX", "1");
      auto s = LazyGraphStore::open(path);
      ASSERT_TRUE(s);
      ::testing::internal::CaptureStderr();
      const std::vector<std::string> names = spec_names(*s);
      warned[road] = ::testing::internal::GetCapturedStderr();
      // The names are added to the warnings, so one comparison covers both what was printed and
      // which indexes exist.
      for (const std::string& n : names) warned[road] += " " + n;
    }
    EXPECT_EQ(warned[0], warned[1]) << c.what;
  }
}

// A first lookup of one pair builds that pair's index alone; with the whole build instead
// (TORVEL_DISABLE_SINGLE_PAIR_INDEX) every lookup, warning and listing after it is the same,
// on damaged records too.
TEST(StoreAutoIndexes, SinglePairLookupAnswersAsTheWholeBuild) {
  struct Step {
    const char* prop;
    Value value;
  };
  // The first order finds two emails, misses one and then moves to a second pair. The second
  // begins with age and asks for the same number as a float. The third begins with a value of the
  // wrong type and a property that no node has, so the first pair asked for gives no match.
  const std::vector<std::vector<Step>> orders = {
      {{"email", Value("a")}, {"email", Value("b")}, {"email", Value("z")}, {"age", Value(5)}},
      {{"age", Value(6)}, {"age", Value(6.0)}, {"email", Value("b")}},
      {{"email", Value(5)}, {"nothing", Value(1)}, {"email", Value("a")}},
  };
  for (const RecordDamage& c : record_damages()) {
    TempDir dir;
    const std::string path = damaged_people(dir, c);
    for (const std::vector<Step>& order : orders) {
      std::string seen[2];
      for (int road = 0; road < 2; ++road) {
        std::optional<ScopedEnv> off;
        if (road == 1) off.emplace("TORVEL_DISABLE_SINGLE_PAIR_INDEX", "1");
        auto s = LazyGraphStore::open(path);
        if (!s) {
          // A failed open is recorded as an outcome, so that both roads have to fail with the same
          // message.
          seen[road] = "open: " + s.error().message;
          continue;
        }
        ::testing::internal::CaptureStderr();
        for (const Step& step : order) {
          const OptIds ids = s->lookup_node_eq("Person", step.prop, step.value);
          // Writes the answers as text that keeps nullopt apart from an empty list. On the
          // undamaged file the first order reads " email:1,0 email:1,1 email:0 age:1,0", each
          // count being followed by the ids.
          seen[road] += std::string(" ") + step.prop + (ids ? ":" + std::to_string(ids->size()) : ":none");
          if (ids) {
            for (NodeId n : *ids) seen[road] += "," + std::to_string(n);
          }
        }
        // A pending change after the first lookup: the registry answers over it.
        s->set_node_prop(1, "email", Value("q"));
        // Node 1 was the one with the email "b" and now has "q", so an index that answers must
        // leave it out; on the undamaged file this adds " after:0".
        const OptIds after = s->lookup_node_eq("Person", "email", Value("b"));
        seen[road] += after ? " after:" + std::to_string(after->size()) : " after:none";
        // Listing the names needs the whole registry, so it is built here if only single pairs
        // were built so far. This happens before the capture ends, and late warnings are compared
        // too.
        for (const std::string& n : spec_names(*s)) seen[road] += " " + n;
        seen[road] += " | " + ::testing::internal::GetCapturedStderr();
      }
      EXPECT_EQ(seen[0], seen[1]) << c.what;
    }
  }
}

// Records over many pages, read ahead in runs: damage to a record on a later page is met as
// the build that reads page by page meets it, and undamaged pages answer alike.
TEST(StoreAutoIndexes, RecordsReadAheadMeetDamageAsPageByPage) {
  for (const RecordDamage& c : record_damages()) {
    TempDir dir;
    std::vector<N> nodes;
    // Emails and ages are both distinct over the 3000 nodes, so both pairs get automatic indexes,
    // and the records fill many pages.
    for (int i = 0; i < 3000; ++i) {
      nodes.push_back({{"Person"}, {{"email", Value("e" + std::to_string(i))}, {"age", Value(i)}}});
    }
    const std::string path = write_db(dir, nodes);
    const std::uint32_t victim = 2345;
    {
      auto pager = torvel::pager::Pager::open_with_cache(path, 16).value();
      std::uint32_t list = pager.header().node_locs_root;
      std::uint32_t index = victim;
      torvel::pager::Page locs = pager.read_page(list).value();
      // Follows the location list to the page that holds the victim's entry. Each page gives its
      // number of entries at offset 2 and the next page at offset 4. If the pages held 1000
      // entries each, the index would go from 2345 to 1345 to 345 and stop on the third page.
      while (index >= torvel::pager::get_u16(locs, 2)) {
        index -= torvel::pager::get_u16(locs, 2);
        list = torvel::pager::get_u32(locs, 4);
        locs = pager.read_page(list).value();
      }
      const std::uint32_t page = torvel::pager::get_u32(locs, 8 + 6 * index);
      const std::uint16_t slot = torvel::pager::get_u16(locs, 8 + 6 * index + 4);
      // Makes sure that the damaged record lies beyond the first pages of the file, where the
      // reading ahead is already under way.
      ASSERT_GT(page, 10u);
      ASSERT_TRUE(pager.update_page(page, [&](torvel::pager::Page& b) {
        auto cell = torvel::store::slot_cell(b, page, slot).value();
        std::span<std::uint8_t> bytes(b.data() + (cell.data() - b.data()), cell.size());
        c.edit(bytes, 6 + 4 * std::size_t{torvel::pager::get_u16(bytes, 4)});
      }));
    }
    auto store = LazyGraphStore::open(path);
    ASSERT_TRUE(store) << c.what;
    auto old = store->build_auto_indexes_bulk();
    auto flat = store->build_auto_indexes_flat();
    ASSERT_EQ(old.has_value(), flat.has_value()) << c.what;
    if (!old) {
      EXPECT_EQ(flat.error().message, old.error().message) << c.what;
      // The record's own fault, or an id of its that names no string, met when the pairs are named.
      const std::string& m = flat.error().message;
      EXPECT_TRUE(m.find("reading node 2345: ") != std::string::npos ||
                  m.find(" of an indexed pair is not in the string table") != std::string::npos)
          << m;
    } else {
      // Takes the first and last emails, an early age, and both values of the victim itself. Where
      // an edit leaves the record readable but different, the two builds must also agree on the
      // changed value.
      expect_same_person_lookups(*flat, *old, {Value("e0"), Value("e2999"), Value("e2345"), Value(7), Value(2345)},
                                 c.what);
    }
    // The first lookup on both roads, and what it warns.
    std::string seen[2];
    for (int road = 0; road < 2; ++road) {
      std::optional<ScopedEnv> off;
      if (road == 1) off.emplace("TORVEL_DISABLE_SINGLE_PAIR_INDEX", "1");
      auto s = LazyGraphStore::open(path);
      ASSERT_TRUE(s);
      ::testing::internal::CaptureStderr();
      // The first value belongs to an undamaged node at the far end, the second to the damaged
      // one, so the first lookup alone has to get past the damage.
      for (const Value& v : {Value("e2999"), Value("e2345")}) {
        const OptIds ids = s->lookup_node_eq("Person", "email", v);
        seen[road] += ids ? " " + std::to_string(ids->size()) : " none";
      }
      // The warnings are added after the counts, so the roads must agree on what was printed as
      // well as on how many nodes were found.
      seen[road] += " | " + ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(seen[0], seen[1]) << c.what;
  }
}
