// Vector sidecars of an open store: attached at open with their warnings on standard error,
// TORVEL_DISABLE_VECTORS, the trace line, what pending changes hide, and what a save keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "store/lazy.h"
#include "store/lazy_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vector/sidecar.h"
#include "vector/sidecar_writer.h"

using torvel::model::Value;
using torvel::store::LazyGraphStore;
using torvel::testing::encode_sidecar;
using torvel::testing::ScopedEnv;
using torvel::testing::TempDir;
using torvel::model::LabelSet;

namespace {

// Three nodes; node 1 has no edge, so it can be deleted without changing the edge count.
constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["P"]}, {"id": "b", "labels": ["P"]}, {"id": "c", "labels": ["P"]}],
 "edges": [{"id": "e", "labels": ["K"], "endpoints": ["a", "c"], "directionality": "->"}]})";

// Depends on the two counts alone, 3 nodes and 1 edge, so it must change together with kGraph.
const std::uint64_t kPrint = torvel::vector::graph_fingerprint(3, 1);

// Bytes of a sidecar for `attr` with two vectors, (1, 2) for node 0 and (3, 4) for node 2; node 1
// has none. Another fingerprint makes it a sidecar of a different graph.
std::string sidecar(const std::string& attr, std::uint64_t fingerprint = kPrint) {
  return encode_sidecar(torvel::testing::two_rows(attr, fingerprint));
}

struct Opened {
  LazyGraphStore store;
  std::string err;  // standard error of the open
};

Opened open_capturing(const std::string& path) {
  ::testing::internal::CaptureStderr();
  auto s = LazyGraphStore::open(path);
  // The capture ends before the result is checked: gtest allows one stderr capture at a time, so a
  // throw with it still running would break the next one.
  std::string err = ::testing::internal::GetCapturedStderr();
  if (!s) throw std::runtime_error(s.error().message);
  return {std::move(*s), std::move(err)};
}

// The path a warning shows for sidecar `name`: in the directory of the database as opened.
std::string shown(const LazyGraphStore& s, const std::string& name) {
  return (std::filesystem::path(s.path()).parent_path() / name).string();
}

// A missing set and a node without a vector both give an empty result, so a test that must tell
// them apart asks vectors() directly.
std::vector<float> row(const LazyGraphStore& s, const char* attr, std::uint32_t node) {
  const auto* set = s.vectors(attr);
  if (set == nullptr) return {};
  auto r = set->row(node);
  return r ? std::vector<float>(r->begin(), r->end()) : std::vector<float>{};
}

class StoreVectors : public ::testing::Test {
 protected:
  // Leaves each test with a saved graph and one matching sidecar beside it, named after the
  // database file, then `.vec.` and the attribute.
  void SetUp() override {
    path_ = dir_.file("g.gdb");
    torvel::testing::save_json_graph(kGraph, path_);
    dir_.write("g.gdb.vec.emb", sidecar("emb"));
  }
  TempDir dir_;
  std::string path_;
};

}  // namespace

TEST_F(StoreVectors, AttachedAtOpenWithWarnings) {
  dir_.write("g.gdb.vec.old", sidecar("old", 0x77));
  // Opening a FIFO for reading normally blocks until a writer comes, so a store that simply opened
  // it would hang here.
  ASSERT_EQ(::mkfifo(dir_.file("g.gdb.vec.pipe").c_str(), 0666), 0);
  Opened o = open_capturing(path_);
  char hex[17];
  // to_chars writes no terminator, so the digits stop at `end`; a 64-bit value needs at most 16 of
  // them.
  const auto end = std::to_chars(hex, hex + sizeof hex, kPrint, 16).ptr;
  // Comparing the whole output also fixes the order, `old` before `pipe`, and shows that the
  // matching `emb` prints nothing.
  EXPECT_EQ(o.err, "warning: vector sidecar `" + shown(o.store, "g.gdb.vec.old") +
                       "` was built for a different graph (fingerprint 0x77 vs 0x" + std::string(hex, end) +
                       "); skipping. Rebuild it with marloft.\n" + "warning: vector sidecar `" +
                       shown(o.store, "g.gdb.vec.pipe") + "`: not a regular file\n");
  EXPECT_EQ(row(o.store, "emb", 0), (std::vector<float>{1, 2}));
  EXPECT_EQ(row(o.store, "emb", 2), (std::vector<float>{3, 4}));
  EXPECT_NE(o.store.vectors("emb"), nullptr);
  EXPECT_EQ(o.store.vectors("emb")->row(1), std::nullopt);  // a node without a vector
  EXPECT_EQ(o.store.vectors("old"), nullptr);
  EXPECT_EQ(o.store.vectors("pipe"), nullptr);
}

TEST_F(StoreVectors, DisabledStillReadsAndWarns) {
  dir_.write("g.gdb.vec.old", sidecar("old", 0x77));
  ScopedEnv off("TORVEL_DISABLE_VECTORS", "");
  Opened o = open_capturing(path_);
  EXPECT_NE(o.err.find("g.gdb.vec.old` was built for a different graph"), std::string::npos) << o.err;
  // The variable hides the set from vectors(), yet the sidecar was loaded, as the attribute list
  // below shows.
  EXPECT_EQ(o.store.vectors("emb"), nullptr);
  EXPECT_EQ(o.store.vector_store().attrs(), (std::vector<std::string>{"emb"}));
}

TEST_F(StoreVectors, TraceLine) {
  // The attribute is everything after `.vec.`, so it may itself contain a dot.
  dir_.write("g.gdb.vec.b.c", sidecar("b.c"));
  ScopedEnv trace("TORVEL_TRACE_OPEN", "");
  Opened o = open_capturing(path_);
  // The last line of the open's trace.
  const std::regex last("\n  vector sidecars:      [0-9]+\\.[0-9]{3}s  \\(2 attributes: b\\.c, emb\\)\n$");
  EXPECT_TRUE(std::regex_search(o.err, last)) << o.err;

  // No attribute loaded: no line.
  std::filesystem::remove(dir_.file("g.gdb.vec.b.c"));
  std::filesystem::remove(dir_.file("g.gdb.vec.emb"));
  // TORVEL_TRACE_OPEN is still set here, so the line is absent because no sidecar is left.
  Opened none = open_capturing(path_);
  EXPECT_EQ(none.err.find("vector sidecars"), std::string::npos) << none.err;
}

// The sidecars number the stored nodes: while nodes are added or deleted, no set answers.
TEST_F(StoreVectors, PendingNodeChangesHideVectors) {
  struct Case {
    const char* what;
    void (*change)(LazyGraphStore&);
    bool visible;
  };
  // A pending edge leaves the sets visible although it changes the edge count: the rows are found
  // by node number, which an edge does not touch.
  const Case cases[] = {
      {"a property set", [](LazyGraphStore& s) { s.set_node_prop(0, "x", Value(1)); }, true},
      {"an edge added", [](LazyGraphStore& s) { s.insert_edge(0, 1, true, LabelSet{"K"}, {}); }, true},
      {"a node added", [](LazyGraphStore& s) { s.insert_node(LabelSet{"P"}, {}); }, false},
      {"a node deleted", [](LazyGraphStore& s) { s.detach_delete_node(1); }, false},
  };
  for (const Case& c : cases) {
    Opened o = open_capturing(path_);
    c.change(o.store);
    EXPECT_EQ(o.store.vectors("emb") != nullptr, c.visible) << c.what;
    // The sets come back in the same store, without a new open.
    o.store.rollback_session();
    EXPECT_NE(o.store.vectors("emb"), nullptr) << c.what;
  }
}

// After a save the store reads the new file: the sets stay only where they still describe it.
TEST_F(StoreVectors, SaveKeepsOnlyWhatStillFits) {
  struct Case {
    const char* what;
    void (*change)(LazyGraphStore&);
    std::string warning;  // after "vector sidecar `{path}`"; empty: kept, nothing printed
  };
  // An added edge makes 3 nodes and 2 edges, which no longer gives kPrint. The last case ends at 3
  // and 1 again, so the fingerprint still matches and the renumbering has to be noticed in another
  // way.
  const Case cases[] = {
      {"a property set", [](LazyGraphStore& s) { s.set_node_prop(0, "x", Value(1)); }, ""},
      {"an edge added", [](LazyGraphStore& s) { s.insert_edge(0, 1, true, LabelSet{"K"}, {}); },
       "` was built for a different graph"},
      {"a node deleted and one added: same counts, other ids",
       [](LazyGraphStore& s) {
         s.detach_delete_node(1);
         s.insert_node(LabelSet{"P"}, {});
       },
       "` was built before nodes were deleted and the others renumbered; skipping. Rebuild it with marloft.\n"},
  };
  for (const Case& c : cases) {
    // The case before saved its change over path_, so the original graph is put back; the sidecar
    // from SetUp serves every case.
    torvel::testing::save_json_graph(kGraph, dir_.file("fresh.gdb"));
    std::filesystem::rename(dir_.file("fresh.gdb"), path_);
    Opened o = open_capturing(path_);
    c.change(o.store);
    ::testing::internal::CaptureStderr();
    auto saved = o.store.save(path_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.has_value()) << c.what << ": " << saved.error().message;
    if (c.warning.empty()) {
      EXPECT_EQ(err, "") << c.what;
      EXPECT_EQ(row(o.store, "emb", 2), (std::vector<float>{3, 4})) << c.what;
    } else {
      // rfind from position 0 matches only at the start, so a case may give just the beginning of
      // what follows the path.
      EXPECT_EQ(err.rfind("warning: vector sidecar `" + shown(o.store, "g.gdb.vec.emb") + c.warning, 0), 0u)
          << c.what << ": " << err;
      EXPECT_EQ(o.store.vectors("emb"), nullptr) << c.what;
    }
  }
}
