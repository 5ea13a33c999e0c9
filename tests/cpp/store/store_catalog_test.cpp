// The catalog of an open store: what opening makes of it, the lazy DEFAULT, and save_catalog.
#include <gtest/gtest.h>

#include <string>

#include "lazy_fixture.h"
#include "pager/pager.h"
#include "store/catalog_io.h"
#include "store/free_list.h"
#include "store/lazy.h"

namespace torvel::store {
namespace {

using typing::GraphTypeCatalog;
using testing::TempDir;
using typing::Schema;
using util::IoErrorKind;

// Saves a three-node graph to a temporary file, opens it as a LazyGraphStore and follows its graph
// type catalog from memory to disk and back. The tests change the catalog through catalog_mut, and
// nothing of that reaches the file until save_catalog. Persistence is checked by ending one store
// in an inner block, reading the raw file header, and opening the path again. DEFAULT is a special
// case: opening only marks it as pending, and active_schema infers and stores it, so a test has to
// call active_schema before it can find the type.
constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["Person"], "props": {"name": "Ann"}},
  {"id": "b", "labels": ["Person"], "props": {"name": "Bob", "age": 3}},
  {"id": "c", "labels": ["City"]}],
 "edges": [
  {"id": "e", "labels": ["LIVES_IN"], "endpoints": ["a", "c"], "directionality": "->"}]})";

// Equal labels give equal schemas, so a test compares what it read back with a second call instead
// of keeping the first object.
Schema one_type(const char* label) {
  return Schema::from_parts(
      {typing::VariableType::node(typing::DescriptorType{typing::LabelType::label(label), typing::PropertyType::open()})},
      {});
}

// Reads the file through a pager of its own, so it shows what is on disk and not what an open
// store holds in memory. The header is returned by value because the pager ends with this
// expression.
pager::FileHeader header_of(const std::string& path) { return pager::Pager::open_with_cache(path, 8).value().header(); }

class StoreCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("g.gdb");
    testing::save_json_graph(kGraph, path_);
  }
  LazyGraphStore open() { return testing::open_store(path_); }

  TempDir dir_;
  std::string path_;
};

TEST_F(StoreCatalog, FileWithoutCatalogActivatesDefaultLazily) {
  LazyGraphStore s = open();
  {
    auto c = s.catalog();
    EXPECT_EQ(c->active(), "DEFAULT");
    EXPECT_TRUE(c->default_dirty());
    EXPECT_TRUE(c->types().empty());
  }
  // Nodes a and b share the label Person and c has City, so three nodes give two node types. The
  // same call stores the result as DEFAULT and clears the pending flag.
  const Schema schema = s.active_schema();
  EXPECT_EQ(schema.nodes().size(), 2u);  // Person and City
  auto c = s.catalog();
  EXPECT_FALSE(c->default_dirty());
  ASSERT_NE(c->find("DEFAULT"), nullptr);
  EXPECT_EQ(*c->find("DEFAULT"), schema);
}

TEST_F(StoreCatalog, OpenOrCreateOnAMissingPath) {
  const std::string fresh = dir_.file("new.gdb");
  auto s = LazyGraphStore::open_or_create(fresh);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->catalog()->active(), "DEFAULT");
  EXPECT_TRUE(s->catalog()->default_dirty());
  EXPECT_EQ(s->active_schema(), Schema::from_parts({}, {}));
}

TEST_F(StoreCatalog, SaveCatalogPersistsIntoTheOpenFile) {
  {
    LazyGraphStore s = open();
    ASSERT_TRUE(s.catalog_mut()->register_("G", one_type("Person")));
    ASSERT_TRUE(s.catalog_mut()->set_active("G"));
    s.catalog_mut()->record_validation("G", typing::ValidationStatus{3, 1, 0, 42});
    ASSERT_TRUE(s.save_catalog());
    EXPECT_NE(s.catalog_root(), 0u);
    // Compared while the store is still open: the save itself has to write the header, not the
    // closing of the store.
    EXPECT_EQ(header_of(path_).catalog_root, s.catalog_root());
  }
  EXPECT_EQ(header_of(path_).active_graph_type, "G");
  LazyGraphStore again = open();
  auto c = again.catalog();
  EXPECT_EQ(c->active(), "G");
  ASSERT_NE(c->find("G"), nullptr);
  EXPECT_EQ(*c->find("G"), one_type("Person"));
  EXPECT_EQ(c->validation_for("G"), (typing::ValidationStatus{3, 1, 0, 42}));
  // active_schema was not called before the save, so no DEFAULT was ever inferred for this file.
  EXPECT_EQ(c->find("DEFAULT"), nullptr);
  EXPECT_FALSE(c->default_dirty()) << "an active type other than DEFAULT is kept as it is";
}

TEST_F(StoreCatalog, StoredCatalogWithoutActiveType) {
  {
    LazyGraphStore s = open();
    s.active_schema();  // DEFAULT inferred and stored
    ASSERT_TRUE(s.catalog_mut()->register_("G", one_type("Person")));
    ASSERT_TRUE(s.catalog_mut()->set_active("G"));
    ASSERT_TRUE(s.catalog_mut()->drop("G"));  // clears the active name
    ASSERT_FALSE(s.catalog()->active().has_value());
    ASSERT_TRUE(s.save_catalog());
  }
  EXPECT_EQ(header_of(path_).active_graph_type, std::nullopt);
  LazyGraphStore again = open();
  // The file names no active type, and opening then falls back to DEFAULT.
  EXPECT_EQ(again.catalog()->active(), "DEFAULT");
  EXPECT_FALSE(again.catalog()->default_dirty()) << "DEFAULT is stored";
}

TEST_F(StoreCatalog, ActiveSchemaInfersMissingDefaultOnceWhateverIsActive) {
  LazyGraphStore s = open();
  ASSERT_TRUE(s.catalog_mut()->register_("G", one_type("City")));
  ASSERT_TRUE(s.catalog_mut()->set_active("G"));
  // Cleared by hand so that only the absence of DEFAULT can cause the inference below.
  s.catalog_mut()->set_default_dirty(false);
  EXPECT_EQ(s.active_schema(), one_type("City"));
  ASSERT_NE(s.catalog()->find("DEFAULT"), nullptr);
  const Schema inferred = *s.catalog()->find("DEFAULT");
  // Stored and not pending: a change to the data does not infer it again...
  s.insert_node(model::LabelSet{"Extra"}, {});
  s.active_schema();
  EXPECT_EQ(*s.catalog()->find("DEFAULT"), inferred);
  // ...until it is marked pending.
  s.catalog_mut()->set_default_dirty(true);
  s.active_schema();
  EXPECT_EQ(s.catalog()->find("DEFAULT")->nodes().size(), 3u);
  EXPECT_EQ(s.catalog()->active(), "G");
}

TEST_F(StoreCatalog, ActiveNameWithoutTypeIsStar) {
  LazyGraphStore s = open();
  ASSERT_TRUE(s.catalog_mut()->register_("G", one_type("City")));
  ASSERT_TRUE(s.catalog_mut()->set_active("G"));
  ASSERT_TRUE(s.catalog_mut()->drop("G"));
  // Replaces the whole catalog by one whose active name matches no type. active_schema then gives
  // the star schema and does not fail.
  auto c = GraphTypeCatalog::from_json(R"({"types":{},"active":"Nowhere"})").value();
  *s.catalog_mut() = c;
  EXPECT_EQ(s.active_schema(), Schema::star());
}

TEST_F(StoreCatalog, RepeatedSavesRecycleTheReplacedChain) {
  LazyGraphStore s = open();
  // Large enough for a chain of several pages.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(s.catalog_mut()->register_("Type" + std::to_string(i), one_type("L")));
  std::uint32_t pages_after_two = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(s.save_catalog());
    const pager::FileHeader h = header_of(path_);
    // After the second save the first chain is free. From round 2 on, a save can take the pages
    // that an earlier save gave up, so the file must not grow past this count.
    if (round == 1) pages_after_two = h.page_count;
    if (round > 1) {
      EXPECT_EQ(h.page_count, pages_after_two);
    }
  }
  LazyGraphStore again = open();
  EXPECT_EQ(again.catalog()->types().size(), 60u);
}

TEST_F(StoreCatalog, LongActiveNameIsCutInTheHeaderOnly) {
  const std::string name(40, 'n');
  {
    LazyGraphStore s = open();
    ASSERT_TRUE(s.catalog_mut()->register_(name, one_type("City")));
    ASSERT_TRUE(s.catalog_mut()->set_active(name));
    ASSERT_TRUE(s.save_catalog());
  }
  // The header field keeps the first 31 of the 40 characters, while the catalog keeps the whole
  // name, and opening takes the active name from there.
  EXPECT_EQ(header_of(path_).active_graph_type, name.substr(0, 31));
  EXPECT_EQ(open().catalog()->active(), name);
}

// A free list that loops would hand one page to two chains: refused before anything is
// written.
TEST_F(StoreCatalog, LoopingFreeListIsRefused) {
  {
    LazyGraphStore s = open();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(s.catalog_mut()->register_("T" + std::to_string(i), one_type("L")));
    ASSERT_TRUE(s.save_catalog());
    ASSERT_TRUE(s.save_catalog());  // the first chain is now on the free list
  }
  {
    auto p = pager::Pager::open_with_cache(path_, 8).value();
    auto free = free_list_pages(p).value();
    // A loop from the last page to the first needs two different pages.
    ASSERT_GE(free.size(), 2u);
    // The last free page links back to the first.
    ASSERT_TRUE(p.update_page(free.back(), [&](pager::Page& page) { pager::put_u32(page, 0, free.front()); }));
  }
  // Taken after the list was bent into a loop, so the comparison at the end covers the refused
  // save alone.
  const auto before = testing::read_file(path_);
  LazyGraphStore s = open();
  ASSERT_TRUE(s.catalog_mut()->register_("more", one_type("L")));
  auto saved = s.save_catalog();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, IoErrorKind::InvalidData);
  EXPECT_NE(saved.error().message.find("free list"), std::string::npos) << saved.error().message;
  EXPECT_EQ(testing::read_file(path_), before);
}

}  // namespace
}  // namespace torvel::store
