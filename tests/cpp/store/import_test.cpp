// The three imports under failure: every write, sync and rename of an import made to fail in
// turn, the catalog step included. A failed import leaves no file behind, so the same call
// succeeds when tried again.
#include "store/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "lazy_fixture.h"
#include "runtime/catalog.h"
#include "store/lazy.h"
#include "support/fault_injection.h"
#include "typing/inference.h"

namespace torvel::store {
namespace {

namespace faults = testing::faults;
using testing::TempDir;

constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["Person"], "props": {"name": "Ann"}},
  {"id": "b", "labels": ["Person"], "props": {"name": "Bob"}}],
 "edges": [{"id": "e", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->"}]})";

using Import = std::function<std::expected<void, std::string>(const std::string& db_path)>;

struct ImportCase {
  const char* name;
  Import run;
};

class ImportFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    json_path_ = source_.write("g.json", kGraph);
    source_.write("spanner_import_config.json",
                  R"({"files": [{"path": "Person.csv", "columns": {"vid": "STRING", "name": "STRING"}},
                                {"path": "Person_KNOWS_Person.csv", "columns": {"src_id": "STRING", "dst_id": "STRING"}}]})");
    source_.write("Person.csv", "vid,name\na,Ann\nb,Bob\n");
    source_.write("Person_KNOWS_Person.csv", "src_id,dst_id\na,b\n");
    db_ = target_.file("g.gdb");
  }

  std::vector<ImportCase> cases() const {
    return {
        {"import_json_file", [this](const std::string& db) { return import_json_file(db, json_path_); }},
        {"import_json_text", [](const std::string& db) { return import_json_text(db, kGraph); }},
        {"import_csv_dir", [this](const std::string& db) { return import_csv_dir(db, source_.str()); }},
    };
  }

  // What the destination directory holds.
  std::set<std::string> target_files() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(target_.path())) out.insert(e.path().filename());
    return out;
  }

  // The imported database: its graph, and DEFAULT stored and active.
  void expect_imported() const {
    LazyGraphStore s = testing::open_store(db_);
    EXPECT_EQ(s.node_count(), 2u);
    EXPECT_EQ(s.edge_count(), 1u);
    auto catalog = s.catalog();
    EXPECT_NE(catalog->find(runtime::GraphTypeCatalog::kDefaultName), nullptr);
    EXPECT_EQ(catalog->active(), std::optional<std::string>("DEFAULT"));
    EXPECT_FALSE(catalog->default_dirty());
  }

  TempDir source_, target_;
  std::string json_path_, db_;
};

TEST_F(ImportFailures, EveryFailureLeavesNoFileAndTheImportCanBeRetried) {
  for (const ImportCase& c : cases()) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    {
      faults::Guard guard;
      faults::record();
      auto r = c.run(db_);
      total = faults::count();
      faults::disarm();
      ASSERT_TRUE(r) << r.error();
    }
    expect_imported();
    ASSERT_EQ(::unlink(db_.c_str()), 0);

    std::set<std::string> steps;  // the prefixes of the failures seen
    for (std::size_t i = 0; i < total; ++i) {
      SCOPED_TRACE("operation " + std::to_string(i) + " of " + std::to_string(total) + " fails");
      std::expected<void, std::string> r;
      {
        faults::Guard guard;
        faults::fail_at(i, EIO);
        r = c.run(db_);
      }
      ASSERT_FALSE(r) << "every operation of an import is needed";
      steps.insert(r.error().substr(0, r.error().find(": ")));
      EXPECT_EQ(target_files(), std::set<std::string>{}) << r.error();
      auto again = c.run(db_);
      ASSERT_TRUE(again) << again.error();
      expect_imported();
      ASSERT_EQ(::unlink(db_.c_str()), 0);
    }
    EXPECT_EQ(steps, (std::set<std::string>{"save", "persist catalog"}));
  }
}

// A failed import never removes a file it did not create.
TEST_F(ImportFailures, AnExistingFileIsRefusedAndKept) {
  for (const ImportCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string kept = target_.write("g.gdb", "precious");
    auto r = c.run(db_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "save: I/O error: File exists (os error 17)");
    EXPECT_EQ(testing::read_file(kept), (std::vector<unsigned char>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    ASSERT_EQ(::unlink(kept.c_str()), 0);
  }
}

// The DEFAULT graph type an import installs is inferred before the file is written: it must be
// the one inferred from the written file, which leaves Null-valued properties out and keeps
// nested Nulls, repeated labels, empty label lists and both kinds of edges.
TEST(ImportedDefault, IsWhatTheWrittenFileInfersTo) {
  const std::string_view docs[] = {
      kGraph,
      R"({"nodes": [
        {"id": "a", "labels": ["P", "Q"], "props": {"x": null, "y": 1, "r": {"n": null, "l": [1, "s", null]}}},
        {"id": "b", "labels": ["Q", "P", "P"], "props": {"x": 2.5, "y": null}},
        {"id": "c", "labels": [], "props": {"x": "t"}},
        {"id": "d", "labels": ["P", "Q"], "props": {}}],
       "edges": [
        {"id": "u", "labels": ["U"], "endpoints": ["a", "b"], "directionality": "~~", "props": {"w": null}},
        {"id": "v", "labels": ["V"], "endpoints": ["b", "c"], "directionality": "->", "props": {"w": [[]]}},
        {"id": "w", "labels": [], "endpoints": ["c", "a"], "directionality": "->"},
        {"id": "x", "labels": ["U"], "endpoints": ["d", "d"], "directionality": "~~", "props": {"w": 1}}]})",
  };
  for (std::string_view doc : docs) {
    SCOPED_TRACE(std::string(doc));
    TempDir dir;
    const std::string db = dir.file("g.gdb");
    ASSERT_TRUE(import_json_text(db, doc));
    LazyGraphStore s = testing::open_store(db);
    ASSERT_EQ(s.catalog()->active(), std::optional<std::string>("DEFAULT"));
    const typing::Schema* installed = s.catalog()->find("DEFAULT");
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(*installed, typing::infer_simple_schema(s));
  }
}

}  // namespace
}  // namespace torvel::store
