// Files written while memory runs out: whichever allocation fails, an import leaves either a
// database that opens or no file at all, and a save over a database leaves either the new file
// or the old one byte for byte, never a stray temporary; the store that failed to save goes on
// working; an open that upgrades an older file either succeeds or leaves the file as it was.
// (A pager whose cache could not be allocated used to leave its freshly created file
// and descriptor behind. A save that dropped the vector sets its changes made stale built their
// warnings after the file was replaced, and reported the replaced file as a failed save.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "pager/pager.h"
#include "pager/temp_dir.h"
#include "store/import.h"
#include "store/lazy.h"
#include "support/alloc_fault.h"
#include "vector/sidecar.h"
#include "vector/sidecar_writer.h"

namespace {

using torvel::store::LazyGraphStore;
using torvel::testing::TempDir;

constexpr const char* kGraph =
    R"({"nodes":[{"id":"a","labels":["Person"],"props":{"name":"Ann","age":30}},)"
    R"({"id":"b","labels":["Person","Admin"],"props":{"name":"Bo","tags":["x","y"]}},)"
    R"({"id":"c","labels":["City"],"props":{"name":"Oslo"}}],)"
    R"("edges":[{"id":"e1","labels":["KNOWS"],"endpoints":["a","b"],"directionality":"->","props":{"since":2020}},)"
    R"({"id":"e2","labels":["LIVES_IN"],"endpoints":["a","c"],"directionality":"->","props":{}}]})";

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `run` with allocation 0, 1, 2, ... failing until a run sees no failure, calling
// `check(ok)` after each (ok: the run returned success). Returns the failures made.
std::uint64_t each_failing_allocation(const std::function<bool()>& run, const std::function<void(bool)>& check) {
  for (std::uint64_t k = 0;; ++k) {
    torvel::fuzz::fail_allocation(k);
    bool ok = false;
    try {
      ok = run();
    } catch (const std::bad_alloc&) {
    }
    const bool failed = torvel::fuzz::allocation_failed();
    torvel::fuzz::stop_allocation_faults();
    SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
    check(ok);
    if (::testing::Test::HasFailure()) return k;
    if (!failed) {
      EXPECT_TRUE(ok) << "the run with no allocation failing failed";
      return k;
    }
  }
}

TEST(FileCleanupOnOutOfMemory, ImportLeavesADatabaseOrNothing) {
  TempDir dir;
  const std::string db = dir.file("g.gdb");
  const std::uint64_t failures = each_failing_allocation(
      [&] { return torvel::store::import_json_text(db, kGraph).has_value(); },
      [&](bool ok) {
        if (!ok) {
          EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
          return;
        }
        auto store = LazyGraphStore::open(db);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        EXPECT_EQ(store->node_count(), 3u);
        EXPECT_EQ(store->edge_count(), 2u);
        std::filesystem::remove(db);
      });
  EXPECT_GT(failures, 50u);
}

TEST(FileCleanupOnOutOfMemory, SaveKeepsTheOldFileOrWritesTheNewOne) {
  TempDir dir;
  const std::string db = dir.file("g.gdb");
  ASSERT_TRUE(torvel::store::import_json_text(db, kGraph).has_value());
  const std::vector<std::string> before_names = names_in(dir.path());
  std::vector<unsigned char> before = torvel::testing::read_file(db);
  auto store = LazyGraphStore::open(db);
  ASSERT_TRUE(store.has_value());
  const std::uint64_t failures = each_failing_allocation(
      [&] { return store->save(db).has_value(); },
      [&](bool ok) {
        EXPECT_EQ(names_in(dir.path()), before_names);
        if (!ok) {
          EXPECT_EQ(torvel::testing::read_file(db), before);
        }
        before = torvel::testing::read_file(db);
        if (ok) {
          auto reopened = LazyGraphStore::open(db);
          ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
          EXPECT_EQ(reopened->node_count(), 3u);
        }
        // The store that failed still reads its graph and saves.
        EXPECT_EQ(store->node_count(), 3u);
      });
  EXPECT_GT(failures, 20u);
  auto saved = store->save(db);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  auto reopened = LazyGraphStore::open(db);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->edge_count(), 2u);
}

// A file of the older layout (here: no string-page list) is upgraded in place by the open
// that succeeds, and left byte for byte as it was by one that runs out of memory, wherever it
// does; the file then still opens to the same graph.
TEST(FileCleanupOnOutOfMemory, OpenOfAnOlderFileUpgradesItOrLeavesIt) {
  TempDir dir;
  const std::string db = dir.file("g.gdb");
  ASSERT_TRUE(torvel::store::import_json_text(db, kGraph).has_value());
  {
    auto p = torvel::pager::Pager::open_with_cache(db, 8);
    ASSERT_TRUE(p.has_value());
    p->header().string_table_root = 0;
    ASSERT_TRUE(p->write_header().has_value());
  }
  const std::vector<unsigned char> older = torvel::testing::read_file(db);
  const std::uint64_t failures = each_failing_allocation(
      [&] { return LazyGraphStore::open(db).has_value(); },
      [&](bool ok) {
        const bool upgraded = torvel::pager::Pager::open_with_cache(db, 8).value().header().string_table_root != 0;
        EXPECT_EQ(upgraded, ok);
        if (!ok) {
          EXPECT_EQ(torvel::testing::read_file(db), older) << "a failed open changed the file";
        }
        auto reopened = LazyGraphStore::open(db);
        ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
        EXPECT_EQ(reopened->node_count(), 3u);
        EXPECT_EQ(reopened->edge_count(), 2u);
        EXPECT_EQ(reopened->nodes_with_label("Person").value_or(std::vector<std::uint32_t>{}).size(), 2u);
        torvel::testing::write_file(db, older);
      });
  EXPECT_GT(failures, 20u);
}

TEST(FileCleanupOnOutOfMemory, SaveThatDropsStaleVectorsReportsWhatItDid) {
  TempDir dir;
  const std::string db = dir.file("g.gdb");
  ASSERT_TRUE(torvel::store::import_json_text(db, kGraph).has_value());
  torvel::testing::SidecarSpec spec;
  spec.dim = 1;
  spec.fingerprint = torvel::vector::graph_fingerprint(3, 2);
  spec.name = "emb";
  spec.ids = {0, 1, 2};
  spec.vectors = {1.0f, 2.0f, 3.0f};
  const std::string sidecar = torvel::testing::encode_sidecar(spec);
  const std::vector<unsigned char> original = torvel::testing::read_file(db);
  for (std::uint64_t k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
    torvel::testing::write_file(db, original);
    torvel::testing::write_file(db + ".vec.emb", std::vector<unsigned char>(sidecar.begin(), sidecar.end()));
    auto store = LazyGraphStore::open(db);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    ASSERT_NE(store->vector_store().find("emb"), nullptr);
    // One more node: the saved file has other counts than the sidecar was built for.
    store->insert_node(torvel::model::LabelSet{"Person"}, {});
    torvel::fuzz::fail_allocation(k);
    bool ok = false;
    try {
      ok = store->save(db).has_value();
    } catch (const std::bad_alloc&) {
    }
    const bool failed = torvel::fuzz::allocation_failed();
    torvel::fuzz::stop_allocation_faults();
    auto reopened = LazyGraphStore::open(db);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    EXPECT_EQ(reopened->nodes().size(), ok ? 4u : 3u) << (ok ? "a saved file lacks the change" : "a failed save replaced the file");
    EXPECT_EQ(store->nodes().size(), 4u);
    EXPECT_EQ(store->vector_store().find("emb") == nullptr, ok) << "the stale vectors are kept or lost";
    if (::testing::Test::HasFailure()) break;
    if (!failed) {
      EXPECT_TRUE(ok) << "the save with no allocation failing failed";
      break;
    }
  }
}

}  // namespace
