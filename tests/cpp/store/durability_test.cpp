// Saving and catalog persistence under failure: every write, sync, truncation and rename made
// to fail in turn, and the process killed before each of them. The database must always open
// as either the old or the new one, never damaged or empty; a failed save leaves no temporary
// file behind, and the next save succeeds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "lazy_fixture.h"
#include "store/lazy.h"
#include "support/fault_injection.h"
#include "support/scoped_env.h"

namespace torvel::store {
namespace {

namespace faults = testing::faults;
using testing::TempDir;

constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["Person"], "props": {"name": "Ann"}},
  {"id": "b", "labels": ["Person"], "props": {"name": "Bob"}},
  {"id": "c", "labels": ["City"]}],
 "edges": [
  {"id": "e", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "~~"},
  {"id": "f", "labels": ["LIVES_IN"], "endpoints": ["a", "c"], "directionality": "->"}]})";

enum class Version { Old, New, Damaged };

// One scenario: a change made to an open store, how to persist it, and how to tell the two
// versions of the file apart.
struct Scenario {
  std::function<void(LazyGraphStore&)> change;
  std::function<std::expected<void, util::IoError>(LazyGraphStore&, const std::string&)> persist;
  std::function<Version(const LazyGraphStore&)> version_of;
};

const Scenario kSave{
    [](LazyGraphStore& s) {
      s.insert_node(model::LabelSet{"City"}, {{"name", model::Value("Rome")}});
      s.detach_delete_node(1);
    },
    [](LazyGraphStore& s, const std::string& path) { return s.save(path); },
    [](const LazyGraphStore& s) {
      if (s.node_count() == 3 && s.edge_count() == 2 && s.node_name(1) == "b") return Version::Old;
      if (s.node_count() == 3 && s.edge_count() == 1 && s.node_name(2) == "auto-n-3") return Version::New;
      return Version::Damaged;
    },
};

const Scenario kSaveCatalog{
    [](LazyGraphStore& s) {
      // Enough types for a chain of several pages.
      for (int i = 0; i < 50; ++i) {
        (void)s.catalog_mut()->register_("Type" + std::to_string(i), typing::Schema::from_parts({}, {}));
      }
    },
    [](LazyGraphStore& s, const std::string&) { return s.save_catalog(); },
    [](const LazyGraphStore& s) {
      const std::size_t types = s.catalog()->types().size();
      if (s.node_count() != 3 || s.edge_count() != 2) return Version::Damaged;
      // The old catalog has one type: the one persisted before the change.
      if (types == 1 && s.catalog()->find("Before") != nullptr) return Version::Old;
      if (types == 51) return Version::New;
      return Version::Damaged;
    },
};

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("g.gdb");
    testing::save_json_graph(kGraph, path_);
    // A catalog already stored, so that catalog saves replace a chain.
    LazyGraphStore s = testing::open_store(path_);
    ASSERT_TRUE(s.catalog_mut()->register_("Before", typing::Schema::from_parts({}, {})));
    ASSERT_TRUE(s.save_catalog());
    pristine_ = testing::read_file(path_);
  }

  void reset() {
    for (const std::string& name : testing::temporaries_of(path_)) ::unlink(dir_.file(name).c_str());
    testing::write_file(path_, pristine_);
  }

  Version version_on_disk(const Scenario& sc) {
    auto s = LazyGraphStore::open(path_);
    if (!s) {
      ADD_FAILURE() << "the database does not open: " << s.error().message;
      return Version::Damaged;
    }
    return sc.version_of(*s);
  }

  // Operations the persisting step performs when nothing fails.
  std::size_t count_operations(const Scenario& sc) {
    reset();
    LazyGraphStore s = testing::open_store(path_);
    sc.change(s);
    faults::Guard guard;
    faults::record();
    EXPECT_TRUE(sc.persist(s, path_));
    const std::size_t n = faults::count();
    faults::disarm();
    EXPECT_EQ(version_on_disk(sc), Version::New);
    return n;
  }

  void every_failure(const Scenario& sc) {
    const std::size_t total = count_operations(sc);
    ASSERT_GE(total, 3u);
    for (std::size_t i = 0; i < total; ++i) {
      SCOPED_TRACE("operation " + std::to_string(i) + " of " + std::to_string(total) + " fails");
      reset();
      LazyGraphStore s = testing::open_store(path_);
      sc.change(s);
      std::expected<void, util::IoError> r;
      {
        faults::Guard guard;
        faults::fail_at(i, EIO);
        r = sc.persist(s, path_);
      }
      const Version v = version_on_disk(sc);
      EXPECT_NE(v, Version::Damaged);
      if (r) {
        EXPECT_EQ(v, Version::New);
      }
      EXPECT_EQ(testing::temporaries_of(path_), std::vector<std::string>{}) << "a failed save removes its temporary file";
      // The store stays usable and the next attempt succeeds.
      auto again = sc.persist(s, path_);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(version_on_disk(sc), Version::New);
    }
  }

  // The process ends (as if killed) just before each operation in turn.
  void every_kill(const Scenario& sc) {
    const std::size_t total = count_operations(sc);
    bool saw_old = false, saw_new = false;
    for (std::size_t i = 0; i <= total; ++i) {
      SCOPED_TRACE("killed before operation " + std::to_string(i) + " of " + std::to_string(total));
      reset();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto s = LazyGraphStore::open(path_);
        if (!s) ::_exit(2);
        sc.change(*s);
        faults::exit_at(i);
        const bool ok = sc.persist(*s, path_).has_value();
        ::_exit(ok ? 3 : 4);  // finished without reaching operation i
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), i < total ? 0 : 3);
      const Version v = version_on_disk(sc);
      EXPECT_NE(v, Version::Damaged);
      saw_old |= v == Version::Old;
      saw_new |= v == Version::New;
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }

  TempDir dir_;
  std::string path_;
  std::vector<unsigned char> pristine_;
};

TEST_F(Durability, SaveSurvivesEveryFailure) { every_failure(kSave); }
TEST_F(Durability, SaveSurvivesEveryKill) { every_kill(kSave); }
TEST_F(Durability, NamedSaveSurvivesEveryFailure) {
  testing::ScopedEnv road("TORVEL_DISABLE_TMPFILE", "1");
  every_failure(kSave);
}
TEST_F(Durability, NamedSaveSurvivesEveryKill) {
  testing::ScopedEnv road("TORVEL_DISABLE_TMPFILE", "1");
  every_kill(kSave);
}
TEST_F(Durability, CatalogSaveSurvivesEveryFailure) { every_failure(kSaveCatalog); }
TEST_F(Durability, CatalogSaveSurvivesEveryKill) { every_kill(kSaveCatalog); }

// The new file is synced before it is renamed over the database, and the directory after. The
// file is written unnamed and linked in under a temporary name only once complete; on the
// named road (no unnamed files) it has that name from the start.
TEST_F(Durability, SaveSyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  const std::string dir = std::filesystem::canonical(dir_.file("")).string();
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named from the start" : "unnamed until complete");
    testing::ScopedEnv road("TORVEL_DISABLE_TMPFILE", named ? "1" : nullptr);
    reset();
    LazyGraphStore s = testing::open_store(path_);
    kSave.change(s);
    faults::Guard guard;
    faults::record();
    ASSERT_TRUE(s.save(path_));
    const std::vector<faults::Event> ev = faults::events();
    faults::disarm();
    EXPECT_EQ(version_on_disk(kSave), Version::New);
    EXPECT_EQ(testing::temporaries_of(path_), std::vector<std::string>{});
    std::string tmp;  // as the system names the new file
    std::size_t rename_at = ev.size(), link_at = ev.size(), last_write = 0, last_sync = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].op == faults::Op::Rename) {
        rename_at = i;
        EXPECT_TRUE(ev[i].path.starts_with(path_ + ".tmp-")) << ev[i].path;
        EXPECT_EQ(ev[i].target, path_);
        break;
      }
      if (ev[i].op == faults::Op::Link) {
        link_at = i;
        EXPECT_EQ(ev[i].path.rfind("/proc/self/fd/", 0), 0u) << ev[i].path;
        EXPECT_TRUE(ev[i].target.starts_with(path_ + ".tmp-")) << ev[i].target;
      }
      if (ev[i].op == faults::Op::Write) {
        if (tmp.empty()) tmp = ev[i].path;
        EXPECT_EQ(ev[i].path, tmp) << "nothing but the new file is written";
        last_write = i;
      }
      if (ev[i].op == faults::Op::Sync && ev[i].path == tmp) last_sync = i;
    }
    if (named) {
      EXPECT_TRUE(tmp.starts_with(dir + "/g.gdb.tmp-")) << tmp;
      EXPECT_EQ(link_at, ev.size()) << "a named file is not linked again";
    } else {
      // The system shows an unnamed file as "#inode (deleted)" in its directory.
      EXPECT_TRUE(tmp.starts_with(dir + "/#") && tmp.ends_with(" (deleted)")) << tmp;
      EXPECT_LT(last_sync, link_at) << "named only once complete";
      EXPECT_LT(link_at, rename_at);
    }
    ASSERT_LT(rename_at, ev.size());
    EXPECT_LT(last_write, last_sync);
    bool dir_synced = false;
    for (std::size_t i = rename_at + 1; i < ev.size(); ++i) {
      dir_synced |= ev[i].op == faults::Op::Sync && ev[i].path == dir;
    }
    EXPECT_TRUE(dir_synced);
  }
}

// A save killed at any point before its file is complete and linked in leaves nothing beside
// the database; killed between the link and the rename, the one named file it leaves is the
// complete new database.
TEST_F(Durability, AKilledSaveLeavesNoFileUntilItsFileIsComplete) {
  reset();
  std::vector<faults::Event> ev;
  {
    LazyGraphStore s = testing::open_store(path_);
    kSave.change(s);
    faults::Guard guard;
    faults::record();
    ASSERT_TRUE(s.save(path_));
    ev = faults::events();
  }
  std::size_t link_at = ev.size();
  for (std::size_t i = 0; i < ev.size() && link_at == ev.size(); ++i) {
    if (ev[i].op == faults::Op::Link) link_at = i;
  }
  ASSERT_LT(link_at, ev.size());
  ASSERT_GE(link_at, 3u);
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(""))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::size_t i = 0; i <= link_at + 1; ++i) {
    SCOPED_TRACE("killed before operation " + std::to_string(i) + ", the link being " + std::to_string(link_at));
    reset();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = LazyGraphStore::open(path_);
      if (!s) ::_exit(2);
      kSave.change(*s);
      faults::exit_at(i);
      (void)s->save(path_);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(version_on_disk(kSave), Version::Old);
    const std::vector<std::string> left = testing::temporaries_of(path_);
    if (i <= link_at) {
      EXPECT_EQ(listing(), std::vector<std::string>{"g.gdb"});
    } else {
      ASSERT_EQ(left.size(), 1u);
      auto linked = LazyGraphStore::open(dir_.file(left[0]));
      ASSERT_TRUE(linked) << linked.error().message;
      EXPECT_EQ(kSave.version_of(*linked), Version::New);
    }
  }
}

// The catalog's new chain is synced before the header names it, the header is synced, and
// only then are the old chain's pages rewritten as free pages.
TEST_F(Durability, CatalogSaveOrdersChainHeaderAndFrees) {
  LazyGraphStore s = testing::open_store(path_);
  const std::uint32_t old_root = s.catalog_root();
  kSaveCatalog.change(s);
  faults::Guard guard;
  faults::record();
  ASSERT_TRUE(s.save_catalog());
  const std::vector<faults::Event> ev = faults::events();
  faults::disarm();
  const std::uint32_t new_root = s.catalog_root();
  std::size_t header_at = ev.size();
  for (std::size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].op == faults::Op::Write && ev[i].offset == 0 && ev[i].word60 == new_root) {
      header_at = i;
      break;
    }
  }
  ASSERT_LT(header_at, ev.size());
  ASSERT_GT(header_at, 0u);
  EXPECT_EQ(ev[header_at - 1].op, faults::Op::Sync) << "the chain is durable before the header names it";
  ASSERT_LT(header_at + 1, ev.size());
  EXPECT_EQ(ev[header_at + 1].op, faults::Op::Sync) << "the header is durable before anything else";
  for (std::size_t i = 0; i < header_at; ++i) {
    if (ev[i].op != faults::Op::Write) continue;
    EXPECT_NE(ev[i].offset, static_cast<off_t>(old_root) * 4096) << "the old chain is untouched until then";
    if (ev[i].offset == 0) {
      EXPECT_NE(ev[i].word60, new_root);
    }
  }
  bool old_freed = false;
  for (std::size_t i = header_at + 1; i < ev.size(); ++i) {
    old_freed |= ev[i].op == faults::Op::Write && ev[i].offset == static_cast<off_t>(old_root) * 4096;
  }
  EXPECT_TRUE(old_freed);
}

}  // namespace
}  // namespace torvel::store
