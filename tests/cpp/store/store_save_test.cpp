// Saving an open store: the live graph written as a new file, renamed over the database, and
// the store moved onto what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include "lazy_fixture.h"
#include "model/graph.h"
#include "pager/pager.h"
#include "store/lazy.h"
#include "store/save.h"
#include "store/secondary_index_io.h"
#include "support/scoped_env.h"
#include "support/stop_at.h"

namespace torvel::store {
namespace {

using model::Value;
using testing::TempDir;
using Names = std::vector<std::string>;

// Stored edge order: an undirected edge before directed ones.
constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["Person"], "props": {"name": "Ann", "age": 30}},
  {"id": "b", "labels": ["Person"], "props": {"name": "Bob"}},
  {"id": "c", "labels": ["City"], "props": {"name": "Oslo"}}],
 "edges": [
  {"id": "knows", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "~~"},
  {"id": "lives", "labels": ["LIVES_IN"], "endpoints": ["a", "c"], "directionality": "->"},
  {"id": "visits", "labels": ["VISITS"], "endpoints": ["b", "c"], "directionality": "->"}]})";

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Names node_names(const LazyGraphStore& s) {
  Names out;
  for (NodeId n : s.nodes()) out.push_back(s.node_name(n));
  return out;
}

// Edge names by id, directed edges then undirected ones.
Names edge_names(const LazyGraphStore& s) {
  Names out;
  for (EdgeId e : s.edges_directed()) out.push_back(s.edge_name(e));
  for (EdgeId e : s.edges_undirected()) out.push_back(s.edge_name(e));
  return out;
}

class StoreSave : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("g.gdb");
    testing::save_json_graph(kGraph, path_);
    store_.emplace(testing::open_store(path_));
  }
  LazyGraphStore& s() { return *store_; }

  TempDir dir_;
  std::string path_;
  std::optional<LazyGraphStore> store_;
};

TEST_F(StoreSave, UnchangedGraphKeepsNodeIdsAndNumbersDirectedEdgesFirst) {
  const std::uint64_t old_id = s().graph_id();
  testing::write_file(path_ + ".ltj", {1, 2, 3});
  ASSERT_TRUE(s().save(path_));
  EXPECT_EQ(testing::temporaries_of(path_), Names{});
  EXPECT_FALSE(exists(path_ + ".ltj"));

  LazyGraphStore reopened = testing::open_store(path_);
  EXPECT_NE(reopened.graph_id(), old_id);
  EXPECT_NE(reopened.graph_id(), 0u);
  EXPECT_EQ(node_names(reopened), (Names{"a", "b", "c"}));
  // The undirected edge, stored first, now comes after the directed ones.
  ASSERT_EQ(reopened.edge_count(), 3u);
  EXPECT_EQ(reopened.edge_name(0), "lives");
  EXPECT_EQ(reopened.edge_name(1), "visits");
  EXPECT_EQ(reopened.edge_name(2), "knows");
  EXPECT_TRUE(reopened.is_directed(0));
  EXPECT_FALSE(reopened.is_directed(2));
  EXPECT_EQ(reopened.src(2), 0u);
  EXPECT_EQ(reopened.tgt(2), 1u);
  // The catalog went with it, DEFAULT included although nothing asked for it before.
  ASSERT_NE(reopened.catalog()->find("DEFAULT"), nullptr);
  EXPECT_EQ(reopened.catalog()->active(), "DEFAULT");
  EXPECT_FALSE(reopened.catalog()->default_dirty());
}

TEST_F(StoreSave, PendingChangesAreWrittenWithDenseIds) {
  // A new node and edges to and from it, a deleted stored node with its edges, changed
  // properties and labels.
  const NodeId d = s().insert_node(model::LabelSet{"Person"}, {{"name", Value("Dan")}});
  const EdgeId de = s().insert_edge(d, 2, true, model::LabelSet{"LIVES_IN"}, {{"since", Value(2020)}});
  const EdgeId du = s().insert_edge(d, 0, false, model::LabelSet{"KNOWS"}, {});
  s().detach_delete_node(1);  // Bob: "knows" and "visits" go with him
  s().set_node_prop(0, "age", Value(31));
  s().remove_node_prop(2, "name");
  s().add_node_label(2, "Capital");
  s().remove_edge_label(1, "LIVES_IN");
  // Not every Person has an age: no automatic index there.
  ASSERT_TRUE(s().build_declared("by_age", "Person", "age", IndexKind::Hash));

  ASSERT_TRUE(s().save(path_));
  for (const LazyGraphStore* store : {static_cast<const LazyGraphStore*>(&s()), static_cast<const LazyGraphStore*>(nullptr)}) {
    std::optional<LazyGraphStore> reopened;
    if (store == nullptr) {
      reopened.emplace(testing::open_store(path_));
      store = &*reopened;
    }
    // Nodes: a, c, then the added node under its old id's name.
    EXPECT_EQ(node_names(*store), (Names{"a", "c", "auto-n-" + std::to_string(d)}));
    EXPECT_EQ(store->base_node_count(), 3u);
    EXPECT_EQ(store->base_edge_count(), 3u);
    EXPECT_EQ(edge_names(*store), (Names{"lives", "auto-e-" + std::to_string(de), "auto-e-" + std::to_string(du)}));
    EXPECT_EQ(store->node_prop(0, "age"), Value(31));
    EXPECT_EQ(store->node_prop(1, "name"), std::nullopt);
    EXPECT_EQ(store->node_labels(1).names(), (Names{"City", "Capital"}));
    EXPECT_TRUE(store->edge_labels(0).names().empty());
    // Endpoints renumbered: the added node is 2 now.
    EXPECT_EQ(store->src(1), 2u);
    EXPECT_EQ(store->tgt(1), 1u);
    EXPECT_EQ(store->edge_prop(1, "since"), Value(2020));
    EXPECT_EQ(store->src(2), 2u);
    EXPECT_EQ(store->tgt(2), 0u);
    EXPECT_FALSE(store->is_directed(2));
    // The declared index was stored and rebuilt over the new ids.
    auto hits = store->lookup_node_eq("Person", "age", Value(31));
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(*hits, (std::vector<NodeId>{0}));
    bool declared = false;
    for (const IndexSpec& spec : store->secondary_indexes()->specs()) declared |= spec.name == "by_age" && !spec.is_auto;
    EXPECT_TRUE(declared);
  }
  auto p = pager::Pager::open_with_cache(path_, 8).value();
  auto specs = secondary_index_io::read_specs(p, p.header().index_spec_root).value();
  EXPECT_EQ(specs, (std::vector<secondary_index_io::DeclaredSpec>{{"by_age", "Person", "age", IndexKind::Hash}}));
}

TEST_F(StoreSave, EdgesOfDeadNodesAreLeftOut) {
  // Deleting through the overlay alone leaves the edges live with a dead endpoint.
  s().overlay().borrow_mut()->delete_node(2);
  ASSERT_TRUE(s().save(path_));
  EXPECT_EQ(node_names(s()), (Names{"a", "b"}));
  EXPECT_EQ(edge_names(s()), (Names{"knows"}));

  s().overlay().borrow_mut()->delete_node(0);
  s().overlay().borrow_mut()->delete_node(1);
  ASSERT_TRUE(s().save(path_));
  LazyGraphStore reopened = testing::open_store(path_);
  EXPECT_EQ(reopened.node_count(), 0u);
  EXPECT_EQ(reopened.edge_count(), 0u);
}

// Files a killed save left beside the database, under the old fixed name or a random one,
// neither block a save nor are touched by it.
TEST_F(StoreSave, LeftoverTemporaryFilesNeitherBlockNorAreTouched) {
  const std::vector<unsigned char> keep = {'k', 'e', 'e', 'p'};
  const Names leftovers = {"g.gdb.tmp", "g.gdb.tmp-AAAAAAAAAA", "g.gdb.tmp-zzzzzzzzzz"};
  for (const std::string& name : leftovers) testing::write_file(dir_.file(name), keep);
  for (int round = 0; round < 3; ++round) {
    s().insert_node(model::LabelSet(), {});
    auto saved = s().save(path_);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  EXPECT_EQ(testing::open_store(path_).node_count(), 6u);
  EXPECT_EQ(testing::temporaries_of(path_), leftovers);
  for (const std::string& name : leftovers) EXPECT_EQ(testing::read_file(dir_.file(name)), keep) << name;
}

// The saved file replaces the database with the database's permission bits, not those a new
// file gets from the process's mask.
TEST_F(StoreSave, KeepsThePermissionBits) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0666}}) {
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    s().insert_node(model::LabelSet(), {});
    ASSERT_TRUE(s().save(path_));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

TEST_F(StoreSave, FailedSaveRemovesItsTemporaryFileAndChangesNothing) {
  const auto before = testing::read_file(path_);
  s().set_node_prop(0, "born", Value(model::Date{100}));
  auto saved = s().save(path_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "temporal values cannot be stored as properties yet");
  EXPECT_EQ(testing::temporaries_of(path_), Names{});
  EXPECT_EQ(testing::read_file(path_), before);
  EXPECT_EQ(s().node_prop(0, "born"), Value(model::Date{100}));

  // The rename fails onto a directory: the new file is removed again.
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
  s().set_node_prop(0, "born", Value(1990));
  auto onto_dir = s().save(sub);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(testing::temporaries_of(sub), Names{});

  // Nothing left behind stops the next save.
  ASSERT_TRUE(s().save(path_));
  EXPECT_EQ(testing::open_store(path_).node_prop(0, "born"), Value(1990));
}

// After a save the store reads the saved file: a later failure, rollback or catalog save can
// no longer bring back the state the file had before.
TEST_F(StoreSave, StoreMovesOntoTheSavedFile) {
  s().detach_delete_node(0);
  const NodeId added = s().insert_node(model::LabelSet{"City"}, {{"name", Value("Rome")}});
  ASSERT_TRUE(s().save(path_));
  EXPECT_EQ(s().base_node_count(), 3u);
  EXPECT_TRUE(s().overlay().borrow()->empty());
  EXPECT_EQ(s().path(), path_);
  const Names saved = node_names(s());
  EXPECT_EQ(saved, (Names{"b", "c", "auto-n-" + std::to_string(added)}));

  // A failed statement discards the overlay: the saved state stays.
  const Savepoint sp = s().savepoint();
  s().insert_node(model::LabelSet(), {});
  s().rollback_to_savepoint(sp);
  s().rollback_session();
  EXPECT_EQ(node_names(s()), saved);

  // A graph-type statement persists into the file now at the path.
  ASSERT_TRUE(s().catalog_mut()->register_("G", typing::Schema::from_parts({}, {})));
  ASSERT_TRUE(s().save_catalog());
  {
    LazyGraphStore reopened = testing::open_store(path_);
    EXPECT_NE(reopened.catalog()->find("G"), nullptr);
    EXPECT_EQ(node_names(reopened), saved);
  }

  // And a second save keeps everything.
  s().insert_node(model::LabelSet(), {});
  ASSERT_TRUE(s().save(path_));
  LazyGraphStore reopened = testing::open_store(path_);
  EXPECT_EQ(reopened.node_count(), 4u);
  EXPECT_NE(reopened.catalog()->find("G"), nullptr);
}

TEST_F(StoreSave, CatalogIsKeptAsHeld) {
  ASSERT_TRUE(s().catalog_mut()->register_("G", typing::Schema::from_parts({}, {})));
  ASSERT_TRUE(s().catalog_mut()->set_active("G"));
  ASSERT_TRUE(s().catalog_mut()->drop("G"));  // no active type now
  ASSERT_TRUE(s().save(path_));
  EXPECT_FALSE(s().catalog()->active().has_value());
  ASSERT_NE(s().catalog()->find("DEFAULT"), nullptr);
  EXPECT_FALSE(s().catalog()->default_dirty());
  auto p = pager::Pager::open_with_cache(path_, 8).value();
  EXPECT_EQ(p.header().active_graph_type, std::nullopt);
}

TEST(AtomicSave, WritesCatalogAndSpecsAndReplacesTheFile) {
  TempDir dir;
  const std::string path = dir.file("db.gdb");
  testing::save_json_graph(kGraph, path);
  auto graph = model::MemoryGraphStore::from_json_str(kGraph).value();
  typing::GraphTypeCatalog catalog;
  catalog.install_default(typing::Schema::from_parts({}, {}));
  const std::vector<IndexSpec> specs = {{"auto", "Person", "name", IndexKind::Hash, true, 2},
                                        {"mine", "City", "name", IndexKind::BTree, false, 1}};
  ASSERT_TRUE(save_graph_with_catalog_and_indexes_atomic(graph, catalog, specs, path));
  EXPECT_EQ(testing::temporaries_of(path), Names{});
  auto p = pager::Pager::open_with_cache(path, 8).value();
  EXPECT_EQ(p.header().active_graph_type, std::nullopt);
  EXPECT_EQ(secondary_index_io::read_specs(p, p.header().index_spec_root).value(),
            (std::vector<secondary_index_io::DeclaredSpec>{{"mine", "City", "name", IndexKind::BTree}}));
  LazyGraphStore s = testing::open_store(path);
  EXPECT_EQ(*s.catalog(), catalog);

  // Only automatic specs: no chain at all.
  ASSERT_TRUE(save_graph_with_catalog_and_indexes_atomic(graph, catalog, std::span(specs).first(1), path));
  EXPECT_EQ(pager::Pager::open_with_cache(path, 8).value().header().index_spec_root, 0u);
}

// ---- Saving over a file another store saved meanwhile ----

// The file at the path is no longer the one the store reads, or holds another graph id: the
// save is refused before anything is written, and the store keeps its pending changes.
TEST_F(StoreSave, ASaveOverAFileChangedSinceItWasOpenedIsRefused) {
  const std::vector<std::function<void()>> changes = {
      // Another store of the same file saved.
      [&] {
        LazyGraphStore other = testing::open_store(path_);
        other.insert_node(model::LabelSet{"Other"}, {});
        ASSERT_TRUE(other.save(path_));
      },
      // The same file rewritten in place with another graph id.
      [&] {
        auto bytes = testing::read_file(path_);
        ASSERT_GE(bytes.size(), 116u);
        bytes[108] ^= 0x02;
        testing::write_file(path_, bytes);
      },
      // Gone, and another database made at the path.
      [&] {
        ASSERT_EQ(::unlink(path_.c_str()), 0);
        testing::save_json_graph(kGraph, path_);
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    testing::save_json_graph(kGraph, dir_.file("fresh.gdb"));
    ASSERT_EQ(::rename(dir_.file("fresh.gdb").c_str(), path_.c_str()), 0);
    store_.emplace(testing::open_store(path_));
    const NodeId added = s().insert_node(model::LabelSet{"Mine"}, {});
    changes[i]();
    const auto before = exists(path_) ? testing::read_file(path_) : std::vector<unsigned char>{};
    auto saved = s().save(path_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message,
              path_ + ": the file was changed since it was opened (another connection or process saved or replaced "
                      "it); nothing was written and the pending changes are kept");
    EXPECT_EQ(exists(path_) ? testing::read_file(path_) : std::vector<unsigned char>{}, before);
    EXPECT_EQ(testing::temporaries_of(path_), Names{});
    EXPECT_TRUE(s().is_node_alive(added));
    EXPECT_EQ(s().node_labels(added).names(), Names{"Mine"});
  }
}

// Nothing at the path (the file was removed): nobody's work is there to lose, so the whole
// database is written there, and the store goes on with that file.
TEST_F(StoreSave, ASaveWhereNothingIsAtThePathWritesThere) {
  const std::uint32_t nodes = s().node_count();
  s().insert_node(model::LabelSet{"Mine"}, {});
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto saved = s().save(path_);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(testing::temporaries_of(path_), Names{});
  EXPECT_EQ(testing::open_store(path_).node_count(), nodes + 1);
  s().insert_node(model::LabelSet{"Mine"}, {});
  ASSERT_TRUE(s().save(path_));
  EXPECT_EQ(testing::open_store(path_).node_count(), nodes + 2);
}

// ---- The new file: unnamed until complete, or named where the file system has no unnamed files ----

TEST(TemporaryName, FitsTheLimitOnTheLengthOfAName) {
  struct Case {
    std::string path;
    std::size_t name_max;
    std::string prefix;  // before the ten random letters and digits
  };
  const std::string base250(250, 'b');
  const std::vector<Case> cases = {
      {"/d/g.gdb", 255, "/d/g.gdb.tmp-"},
      {"g.gdb", 255, "g.gdb.tmp-"},
      {"/d/" + base250, 255, "/d/" + std::string(240, 'b') + ".tmp-"},
      {"/d/" + std::string(240, 'b'), 255, "/d/" + std::string(240, 'b') + ".tmp-"},
      {"/d/" + std::string(241, 'b'), 255, "/d/" + std::string(240, 'b') + ".tmp-"},
      {"/dir.with.dots/abcdefghij", 20, "/dir.with.dots/abcde.tmp-"},
      {"/d/abc", 10, "/d/.tmp-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string name = temporary_name(c.path, c.name_max);
    ASSERT_EQ(name.size(), c.prefix.size() + 10);
    EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(std::all_of(name.end() - 10, name.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
  }
  // Two draws differ.
  EXPECT_NE(temporary_name("/d/g.gdb", 255), temporary_name("/d/g.gdb", 255));
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplacementFile, UnnamedUntilInstalled) {
  TempDir dir;
  const std::string path = dir.file("db.gdb");
  testing::write_file(path, {'o', 'l', 'd'});
  {
    auto file = ReplacementFile::create(path, util::Switches::from_env());
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->unnamed());
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
  }
  EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"}) << "dropped before installed: nothing to remove";
  auto file = ReplacementFile::create(path, util::Switches::from_env());
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file->fd(), "new", 3), 3);
  ASSERT_TRUE(file->install(path));
  EXPECT_EQ(testing::read_file(path), (std::vector<unsigned char>{'n', 'e', 'w'}));
  EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
  // Nothing at the path yet: linked in there directly, never under a temporary name.
  const std::string vacant = dir.file("db.gdb.ltj");
  auto fresh = ReplacementFile::create(vacant, util::Switches::from_env());
  ASSERT_TRUE(fresh);
  ASSERT_EQ(::write(fresh->fd(), "ltj", 3), 3);
  ASSERT_TRUE(fresh->install(vacant));
  EXPECT_TRUE(fresh->unnamed());
  EXPECT_EQ(testing::read_file(vacant), (std::vector<unsigned char>{'l', 't', 'j'}));
  EXPECT_EQ(listing(dir.file("")), (Names{"db.gdb", "db.gdb.ltj"}));
}

// The road of file systems without unnamed files (also taken under TORVEL_DISABLE_TMPFILE): a
// name of its own from the start, removed when the file is dropped before it replaced the
// database, unless that name denotes another file by then.
TEST(ReplacementFile, NamedWhereUnnamedFilesAreRefused) {
  TempDir dir;
  const std::string path = dir.file("db.gdb");
  testing::write_file(path, {'o', 'l', 'd'});
  for (const bool by_switch : {false, true}) {
    SCOPED_TRACE(by_switch ? "switch" : "create_named");
    testing::ScopedEnv road("TORVEL_DISABLE_TMPFILE", by_switch ? "" : nullptr);
    auto make = [&] { return by_switch ? ReplacementFile::create(path, util::Switches::from_env()) : ReplacementFile::create_named(path); };
    {
      auto file = make();
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_FALSE(file->unnamed());
      EXPECT_TRUE(file->name().starts_with(path + ".tmp-")) << file->name();
      EXPECT_EQ(testing::temporaries_of(path).size(), 1u);
    }
    EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
    {
      auto file = make();
      ASSERT_TRUE(file);
      const std::string name = file->name();
      // Another file under its name: left alone.
      ASSERT_EQ(::unlink(name.c_str()), 0);
      testing::write_file(name, {'x'});
      auto moved = std::move(*file);
    }
    ASSERT_EQ(testing::temporaries_of(path).size(), 1u);
    ::unlink(dir.file(testing::temporaries_of(path)[0]).c_str());
    auto file = make();
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    ASSERT_TRUE(file->install(path));
    EXPECT_EQ(testing::read_file(path), (std::vector<unsigned char>{'n', 'e', 'w'}));
    EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
    testing::write_file(path, {'o', 'l', 'd'});
  }
}

// Where the database's file was removed the new one is put at the path only while nothing is
// there: a file or a link that appeared meanwhile is left as it is, and the new file keeps its
// temporary name until dropped.
TEST(ReplacementFile, RenameToVacantPathNeverReplaces) {
  TempDir dir;
  const std::string path = dir.file("db.gdb");
  for (const char* taken : {"file", "dangling link"}) {
    SCOPED_TRACE(taken);
    if (std::string(taken) == "file") {
      testing::write_file(path, {'o', 'l', 'd'});
    } else {
      ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
    }
    {
      auto file = ReplacementFile::create(path, util::Switches::from_env());
      ASSERT_TRUE(file) << file.error().message;
      ASSERT_TRUE(file->name_beside(path));
      auto placed = file->rename_to_vacant(path);
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().kind, torvel::util::IoErrorKind::AlreadyExists);
      EXPECT_EQ(testing::temporaries_of(path).size(), 1u);
    }
    EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  auto file = ReplacementFile::create(path, util::Switches::from_env());
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file->fd(), "new", 3), 3);
  ASSERT_TRUE(file->name_beside(path));
  ASSERT_TRUE(file->rename_to_vacant(path));
  EXPECT_EQ(testing::read_file(path), (std::vector<unsigned char>{'n', 'e', 'w'}));
  EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
}

// ---- The save streams the live graph; the file must be the one the graph as values gives ----

constexpr std::string_view kRichGraph = R"({"nodes": [
  {"id": "a", "labels": ["Person", "Admin"], "props": {"name": "Ann", "tags": ["x", "Person", 2],
   "addr": {"zip": 1, "city": "Oslo", "inner": {"b": null, "a": [1.5, true]}}, "gone": null}},
  {"id": "b", "labels": ["Person"], "props": {"name": "Bob", "score": -0.0}},
  {"id": "c", "labels": ["City"], "props": {"name": "Oslo", "x": "Ann"}},
  {"id": "d", "labels": [], "props": {}}],
 "edges": [
  {"id": "k", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "~~", "props": {"w": "x"}},
  {"id": "l", "labels": ["LIVES_IN"], "endpoints": ["a", "c"], "directionality": "->"},
  {"id": "v", "labels": ["VISITS", "VISITS"], "endpoints": ["b", "c"], "directionality": "->", "props": {"n": 3}},
  {"id": "s", "labels": ["SELF"], "endpoints": ["d", "d"], "directionality": "->"}]})";

// Records a save never writes: keys out of order and repeated, a nested record out of order,
// Null properties, a repeated label, a name beyond the table, no name table.
// Strings: 0 A, 1 k, 2 r, 3 f, 4 name, 5 text, 6 b
testing::RawFile unusual_records_file() {
  testing::RawFile f;
  f.strings = {"A", "k", "r", "f", "name", "text", "b"};
  f.name_table = false;
  testing::RawRecord n0;
  n0.name_id = 4;
  n0.labels = {0};
  n0.props = {{2, PropValue::record({{3, PropValue::string(5)}, {6, PropValue::integer(1)}})},
              {1, PropValue::integer(1)},
              {1, PropValue::integer(2)}};
  testing::RawRecord n1;
  n1.name_id = 99;
  n1.labels = {0, 0};
  n1.props = {{3, PropValue::list({PropValue::null(), PropValue::string(6)})}, {1, PropValue::null()}};
  testing::RawRecord n2;
  n2.name_id = 5;
  n2.props = {{6, PropValue::string(4)}, {1, PropValue::string(5)}};
  testing::RawRecord n3;  // only the order of its keys is unusual
  n3.name_id = 2;
  n3.props = {{1, PropValue::integer(5)}, {3, PropValue::string(6)}};
  testing::RawRecord n4;  // only a repeated key
  n4.name_id = 1;
  n4.props = {{3, PropValue::integer(1)}, {3, PropValue::integer(2)}};
  testing::RawRecord n5;  // only a nested record out of order
  n5.name_id = 0;
  n5.props = {{2, PropValue::record({{3, PropValue::integer(1)}, {6, PropValue::integer(2)}, {0, PropValue::null()}})}};
  f.nodes = {n0, n1, n2, n3, n4, n5};
  testing::RawRecord e0;
  e0.name_id = 3;
  e0.labels = {5};
  e0.props = {{3, PropValue::integer(7)}, {2, PropValue::null()}};
  e0.src = 2;
  e0.tgt = 0;
  f.edges = {e0};
  return f;
}

// Element names a save never writes: a text twice in the name table, an empty name and an id
// beyond the table (read as the empty name), stored names that added elements will take.
// Names: 0 "", 1 auto-n-5, 2 dup, 3 x, 4 dup, 5 auto-e-2
testing::RawFile unusual_names_file() {
  testing::RawFile f;
  f.strings = {"A"};
  f.names = {"", "auto-n-5", "dup", "x", "dup", "auto-e-2"};
  f.names_verbatim = true;
  const std::uint32_t node_names[] = {4, 2, 3, 9, 0};
  for (std::uint32_t name : node_names) {
    testing::RawRecord n;
    n.name_id = name;
    n.labels = {0};
    f.nodes.push_back(n);
  }
  const std::uint32_t edge_names[] = {2, 1};
  for (std::uint32_t name : edge_names) {
    testing::RawRecord e;
    e.name_id = name;
    e.src = 0;
    e.tgt = 1;
    f.edges.push_back(e);
  }
  return f;
}

// Distinct names, one of them the name the first added node takes, met only after it.
// Names: 0 a, 1 b, 2 auto-n-2, 3 c
testing::RawFile added_name_taken_file() {
  testing::RawFile f;
  f.strings = {"A"};
  f.names = {"a", "b", "auto-n-2", "c"};
  for (std::uint32_t name : {0u, 1u}) {
    testing::RawRecord n;
    n.name_id = name;
    f.nodes.push_back(n);
  }
  for (std::uint32_t name : {3u, 2u}) {
    testing::RawRecord e;
    e.name_id = name;
    e.src = 0;
    e.tgt = 1;
    f.edges.push_back(e);
  }
  return f;
}

// Distinct names with the empty one, which a name id beyond the table reads as too.
testing::RawFile empty_name_file() {
  testing::RawFile f;
  f.strings = {"A"};
  f.names = {"a", ""};
  for (std::uint32_t name : {0u, 7u, 1u}) {
    testing::RawRecord n;
    n.name_id = name;
    f.nodes.push_back(n);
  }
  return f;
}

struct StreamCase {
  const char* name;
  testing::RawFile (*raw)();  // the hand-written file instead of the rich graph, when set
  void (*change)(LazyGraphStore&);
};

const StreamCase kStreamCases[] = {
    {"unchanged", nullptr, [](LazyGraphStore&) {}},
    {"first node deleted: every string renumbered", nullptr, [](LazyGraphStore& s) { s.detach_delete_node(0); }},
    {"changed and added elements among copied ones", nullptr,
     [](LazyGraphStore& s) {
       s.set_node_prop(1, "name", Value("Zed"));
       s.remove_node_label(0, "Admin");
       s.add_edge_label(3, "LOOP");
       const NodeId n = s.insert_node(model::LabelSet{"City"}, {{"name", Value("Ann")}, {"new", Value(1)}});
       s.insert_edge(n, 2, false, model::LabelSet{"NEAR"}, {{"w", Value("y")}});
       s.delete_edge(1);
     }},
    {"unusual records", unusual_records_file, [](LazyGraphStore&) {}},
    {"unusual records, one changed", unusual_records_file,
     [](LazyGraphStore& s) { s.set_node_prop(2, "k", Value("v")); }},
    {"unusual names", unusual_names_file, [](LazyGraphStore&) {}},
    {"unusual names, first node deleted", unusual_names_file, [](LazyGraphStore& s) { s.detach_delete_node(0); }},
    {"unusual names, added elements named as stored ones", unusual_names_file,
     [](LazyGraphStore& s) {
       s.set_node_prop(1, "k", Value(1));
       const NodeId n = s.insert_node(model::LabelSet{"A"}, {});
       s.insert_edge(n, 0, true, model::LabelSet{"A"}, {});
     }},
    {"the empty name, beyond the table first", empty_name_file, [](LazyGraphStore&) {}},
    {"a stored name an added node takes, met after it", added_name_taken_file,
     [](LazyGraphStore& s) { s.insert_node(model::LabelSet{"A"}, {}); }},
    {"a stored name an added node takes, changed", added_name_taken_file,
     [](LazyGraphStore& s) {
       s.insert_node(model::LabelSet{"A"}, {});
       s.add_edge_label(1, "B");
     }},
};

// The header's graph id (8 bytes at 108) is new in every file.
std::vector<unsigned char> without_graph_id(std::vector<unsigned char> bytes) {
  if (bytes.size() >= 116) std::fill(bytes.begin() + 108, bytes.begin() + 116, 0);
  return bytes;
}

// A new file (an import's): installed only where nothing is, on both roads; a file or link that
// is there, whenever it appeared, is kept, and the new file goes with nothing left behind.
TEST(ReplacementFile, InstalledNewOnlyWhereNothingIs) {
  TempDir dir;
  const std::string path = dir.file("db.gdb");
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    testing::ScopedEnv road("TORVEL_DISABLE_TMPFILE", named ? "" : nullptr);
    struct Case {
      const char* what;
      std::function<void()> occupy;  // puts something at the path after the file was created
    };
    const Case cases[] = {
        {"a file", [&] { testing::write_file(path, {'o', 'l', 'd'}); }},
        {"a dangling link", [&] { ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), path.c_str()), 0); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      {
        auto file = ReplacementFile::create(path, util::Switches::from_env());
        ASSERT_TRUE(file) << file.error().message;
        ASSERT_EQ(::write(file->fd(), "new", 3), 3);
        c.occupy();
        auto installed = file->install_new(path);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind, util::IoErrorKind::AlreadyExists);
      }
      EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    auto file = ReplacementFile::create(path, util::Switches::from_env());
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    EXPECT_EQ(listing(dir.file("")).size(), named ? 1u : 0u);
    ASSERT_TRUE(file->install_new(path));
    EXPECT_EQ(testing::read_file(path), (std::vector<unsigned char>{'n', 'e', 'w'}));
    EXPECT_EQ(listing(dir.file("")), Names{"db.gdb"});
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// Ctrl-C at each point where a save looks for it in turn: the save stops with Interrupted, the
// file keeps its bytes, the changes stay pending and nothing is left beside the file; past the
// last point the save completes, and so does the next save after any stop.
TEST_F(StoreSave, AnInterruptAtEveryPointLeavesTheFileAndTheChanges) {
  const auto before = testing::read_file(path_);
  s().set_node_prop(0, "born", Value(1990));
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE("stopped at question " + std::to_string(n));
    bool interrupted = false;
    {
      testing::StopAt stop(n);
      try {
        auto saved = s().save(path_);
        ASSERT_TRUE(saved) << saved.error().message;
      } catch (const util::Interrupted&) {
        interrupted = true;
      }
    }
    if (!interrupted) {
      ASSERT_GT(n, 3u) << "the save looks for Ctrl-C";
      break;
    }
    EXPECT_EQ(testing::read_file(path_), before);
    EXPECT_EQ(listing(dir_.str()), Names{"g.gdb"});
    EXPECT_EQ(s().node_prop(0, "born"), Value(1990));
  }
  EXPECT_EQ(testing::open_store(path_).node_prop(0, "born"), Value(1990));
  EXPECT_EQ(listing(dir_.str()), Names{"g.gdb"});
}

TEST(StreamedSave, WritesTheFileTheGraphAsValuesWrites) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("g.gdb");
    const std::string expected_path = dir.file("expected.gdb");
    if (c.raw != nullptr) {
      testing::write_raw_file(c.raw(), path);
    } else {
      testing::save_json_graph(kRichGraph, path);
    }
    LazyGraphStore s = testing::open_store(path);
    c.change(s);
    s.refresh_default_if_dirty();
    const typing::GraphTypeCatalog catalog = *s.catalog();
    const std::vector<IndexSpec> specs = s.secondary_indexes()->specs();
    ASSERT_TRUE(write_database_file(s.materialize_to_graph(), catalog, specs, expected_path));
    ASSERT_TRUE(s.save(path));
    EXPECT_EQ(without_graph_id(testing::read_file(path)), without_graph_id(testing::read_file(expected_path)));
  }
}

TEST(StreamedSave, ADamagedRecordFailsTheSaveAsReadingItDoes) {
  testing::RawFile f;
  f.strings = {"A", "k"};
  f.names = {"good", "bad"};
  testing::RawRecord good;
  good.labels = {0};
  testing::RawRecord bad;
  bad.name_id = 1;
  bad.props = {{1, PropValue::list({PropValue::string(42)})}};
  f.nodes = {good, bad};
  TempDir dir;
  const std::string path = dir.file("bad.gdb");
  testing::write_raw_file(f, path);
  const std::vector<unsigned char> before = testing::read_file(path);
  LazyGraphStore s = testing::open_store(path);
  auto materialised = s.try_materialize_to_graph();
  ASSERT_FALSE(materialised.has_value());
  auto saved = s.save(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, materialised.error().message);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(testing::temporaries_of(path), Names{});
}

}  // namespace
}  // namespace torvel::store
