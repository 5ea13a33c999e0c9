// Files of the older layout: scanned at open, upgraded in place, and read on the fast path
// from then on.
#include "store/upgrade.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lazy_fixture.h"
#include "pager/pager.h"
#include "store/free_list.h"
#include "store/lazy.h"
#include "support/fault_injection.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace torvel::store {
namespace {

using testing::TempDir;
using model::LabelSet;
using util::IoErrorKind;
using Ids = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;

// Strings of the fixture, in id order: labels, keys, values, and the element names (a file
// without a name table names its elements by string ids).
enum : std::uint32_t { kPerson, kCity, kKnows, kNear, kName, kAnn, kOslo, kA, kB, kC, kE0, kE1, kE2 };
const std::vector<std::string> kStrings = {"Person", "City", "KNOWS", "NEAR", "name", "Ann", "Oslo",
                                           "a",      "b",    "c",     "e0",   "e1",   "e2"};

// How the fixture may be damaged before its header is written.
struct Damage {
  std::function<void(pager::Pager&, std::uint32_t node_page, std::uint32_t edge_page)> edit;
};

// An older-layout file, version 1: a string table (found only by its page type), nodes a and b
// on one page, the edges on a later page, node c on a page after that, no name table and no
// list roots at all. Pages 1, 2, 5 and 9 are on the free list, chained 9 -> 5 -> 2 -> 1, so
// their first bytes are 5, 2, 1 and 0: a scan by type byte alone would take page 9 for a string
// page and pages 5 and 2 for record pages.
void write_older_file(const std::string& path, const Damage& damage = {}) {
  auto pager = pager::Pager::create_with_cache(path, 64).value();
  for (int i = 1; i <= 9; ++i) pager.allocate_page().value();
  auto strings = StringTable::create(pager, pager::PageType::StringTable).value();
  for (const std::string& s : kStrings) strings.intern(s, pager).value();
  std::vector<std::uint32_t> first_nodes, edges, later_nodes;
  auto node = [&](std::uint32_t name, std::vector<std::uint32_t> labels, std::vector<PropField> props,
                  std::vector<std::uint32_t>& pages) {
    auto cell = encode_node(name, labels, props).value();
    store_cell(pager, pager::PageType::NodeData, cell, pages).value();
  };
  auto edge = [&](std::uint32_t name, std::uint32_t label, std::uint32_t s, std::uint32_t t, bool directed) {
    auto cell = encode_edge(name, std::vector<std::uint32_t>{label}, {}, s, t, directed).value();
    store_cell(pager, pager::PageType::EdgeData, cell, edges).value();
  };
  node(kA, {kPerson}, {{kName, PropValue::string(kAnn)}}, first_nodes);
  node(kB, {kPerson, kPerson}, {}, first_nodes);  // a label named twice
  edge(kE0, kKnows, 0, 1, true);
  edge(kE1, kNear, 1, 1, false);  // an undirected self-loop
  edge(kE2, kKnows, 2, 0, true);
  node(kC, {kCity}, {{kName, PropValue::string(kOslo)}}, later_nodes);
  for (std::uint32_t p : {1u, 2u, 5u, 9u}) pager.free_page(p).value();
  if (damage.edit) damage.edit(pager, first_nodes.front(), edges.front());
  pager::FileHeader& h = pager.header();
  h.version = 1;
  h.node_count = 0;  // an older writer's counts are not trusted
  h.edge_count = 0;
  pager.write_header().value();
}

struct Snapshot {
  std::uint32_t nodes = 0, edges = 0;
  Names node_names, edge_names;
  std::vector<Names> node_labels, edge_labels;
  Ids person, city, knows, near;
  std::vector<Ids> out, in, undirected;
  std::vector<std::pair<NodeId, NodeId>> endpoints;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const LazyGraphStore& s) {
  Snapshot out;
  out.nodes = s.node_count();
  out.edges = s.edge_count();
  for (NodeId n : s.nodes()) {
    out.node_names.push_back(s.node_name(n));
    out.node_labels.push_back(s.node_labels(n).names());
    out.out.push_back(s.outgoing_edges(n));
    out.in.push_back(s.incoming_edges(n));
    out.undirected.push_back(s.undirected_edges_of(n));
  }
  for (EdgeId e = 0; e < s.edge_count(); ++e) {
    out.edge_names.push_back(s.edge_name(e));
    out.edge_labels.push_back(s.edge_labels(e).names());
    out.endpoints.emplace_back(s.src(e), s.tgt(e));
  }
  out.person = s.nodes_with_label("Person").value_or(Ids{});
  out.city = s.nodes_with_label("City").value_or(Ids{});
  out.knows = s.directed_edges_with_label("KNOWS").value_or(Ids{});
  out.near = s.undirected_edges_with_label("NEAR").value_or(Ids{});
  return out;
}

const Snapshot& expected_snapshot() {
  static const Snapshot want = [] {
    Snapshot w;
    w.nodes = 3;
    w.edges = 3;
    w.node_names = {"a", "b", "c"};
    w.edge_names = {"e0", "e1", "e2"};
    w.node_labels = {{"Person"}, {"Person", "Person"}, {"City"}};
    w.edge_labels = {{"KNOWS"}, {"NEAR"}, {"KNOWS"}};
    w.person = {0, 1};
    w.city = {2};
    w.knows = {0, 2};
    w.near = {1};
    w.out = {{0}, {}, {2}};
    w.in = {{2}, {0}, {}};
    w.undirected = {{}, {1, 1}, {}};  // the self-loop at both of its ends
    w.endpoints = {{0, 1}, {1, 1}, {2, 0}};
    return w;
  }();
  return want;
}

bool older_layout(const pager::FileHeader& h) {
  return h.string_table_root == 0 || h.node_locs_root == 0 || h.edge_topo_root == 0;
}

pager::FileHeader header_of(const std::string& path) { return pager::Pager::open_with_cache(path, 8).value().header(); }

TEST(OlderLayout, OpensUpgradesAndReopensOnTheFastPath) {
  TempDir dir;
  const std::string path = dir.file("old.gdb");
  write_older_file(path);
  ASSERT_TRUE(older_layout(header_of(path)));
  {
    LazyGraphStore s = testing::open_store(path);
    EXPECT_EQ(snapshot(s), expected_snapshot());
    EXPECT_EQ(s.node_prop(0, "name"), model::Value("Ann"));
    EXPECT_EQ(s.node_prop(2, "name"), model::Value("Oslo"));
  }
  const pager::FileHeader h = header_of(path);
  EXPECT_FALSE(older_layout(h));
  EXPECT_NE(h.node_label_index_root, 0u);
  EXPECT_NE(h.edge_label_index_root, 0u);
  EXPECT_NE(h.csr_root, 0u);
  EXPECT_EQ(h.node_count, 3u);
  EXPECT_EQ(h.edge_count, 3u);

  // The fast path reads what the upgrade wrote: same ids, labels and adjacency.
  LazyGraphStore again = testing::open_store(path);
  EXPECT_EQ(snapshot(again), expected_snapshot());
  // The upgrade wrote nothing over the records.
  EXPECT_EQ(again.node_prop(2, "name"), model::Value("Oslo"));
}

// The store keeps the header the upgrade wrote: a catalog save afterwards allocates after the
// new lists and leaves the upgraded roots in place.
TEST(OlderLayout, CatalogSaveAfterTheUpgradeKeepsTheFileConsistent) {
  TempDir dir;
  const std::string path = dir.file("old.gdb");
  write_older_file(path);
  {
    LazyGraphStore s = testing::open_store(path);
    ASSERT_TRUE(s.catalog_mut()->register_("G", typing::Schema::from_parts({}, {})));
    ASSERT_TRUE(s.save_catalog());
    ASSERT_TRUE(s.save_catalog());
  }
  const pager::FileHeader h = header_of(path);
  EXPECT_FALSE(older_layout(h));
  auto p = pager::Pager::open_with_cache(path, 8).value();
  EXPECT_TRUE(free_list_pages(p).has_value());
  LazyGraphStore again = testing::open_store(path);
  EXPECT_EQ(snapshot(again), expected_snapshot());
  EXPECT_NE(again.catalog()->find("G"), nullptr);
}

TEST(OlderLayout, OnlyTheStringListMissing) {
  TempDir dir;
  const std::string path = dir.file("g.gdb");
  testing::save_json_graph(R"({"nodes": [{"id": "x", "labels": ["L"], "props": {"p": "text"}}], "edges": []})",
                           path);
  {
    auto p = pager::Pager::open_with_cache(path, 8).value();
    p.header().string_table_root = 0;
    p.write_header().value();
  }
  {
    LazyGraphStore s = testing::open_store(path);
    EXPECT_EQ(s.node_prop(0, "p"), model::Value("text"));
  }
  EXPECT_NE(header_of(path).string_table_root, 0u);
  LazyGraphStore again = testing::open_store(path);
  EXPECT_EQ(again.node_prop(0, "p"), model::Value("text"));
  EXPECT_EQ(again.nodes_with_label("L"), Ids{0});
}

TEST(OlderLayout, WithoutAPathNothingIsWritten) {
  TempDir dir;
  const std::string path = dir.file("old.gdb");
  write_older_file(path);
  const auto before = testing::read_file(path);
  auto s = LazyGraphStore::from_pager(pager::Pager::open_with_cache(path, 64).value(), std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(snapshot(*s), expected_snapshot());
  EXPECT_EQ(testing::read_file(path), before);
}

TEST(OlderLayout, DamagedFilesAreRefused) {
  struct Case {
    const char* what;
    Damage damage;
  };
  const Case cases[] = {
      {"slot count beyond a page",
       {[](pager::Pager& p, std::uint32_t node_page, std::uint32_t) {
         p.update_page(node_page, [](pager::Page& page) { pager::put_u16(page, 2, 3000); }).value();
       }}},
      {"cell outside its page",
       {[](pager::Pager& p, std::uint32_t, std::uint32_t edge_page) {
         p.update_page(edge_page, [](pager::Page& page) { pager::put_u16(page, 8, 5000); }).value();
       }}},
      {"label not in the string table",
       {[](pager::Pager& p, std::uint32_t node_page, std::uint32_t) {
         p.update_page(node_page, [](pager::Page& page) {
           const std::uint16_t cell = pager::get_u16(page, 8);
           pager::put_u32(page, cell + 6, 999);  // node a's first label id
         }).value();
       }}},
      {"edge to a node that is not there",
       {[](pager::Pager& p, std::uint32_t, std::uint32_t edge_page) {
         p.update_page(edge_page, [](pager::Page& page) {
           const std::uint16_t cell = pager::get_u16(page, 8);
           // e0: name, one label, no properties, then source and target.
           pager::put_u32(page, cell + 4 + 2 + 4 + 2 + 4, 77);
         }).value();
       }}},
      {"free list running into itself",
       {[](pager::Pager& p, std::uint32_t, std::uint32_t) {
         p.update_page(1, [](pager::Page& page) { pager::put_u32(page, 0, 9); }).value();
       }}},
      {"free list leaving the file",
       {[](pager::Pager& p, std::uint32_t, std::uint32_t) {
         p.update_page(1, [](pager::Page& page) { pager::put_u32(page, 0, 100000); }).value();
       }}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("old.gdb");
    write_older_file(path, c.damage);
    const auto before = testing::read_file(path);
    auto s = LazyGraphStore::open(path);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, IoErrorKind::InvalidData) << c.what << ": " << s.error().message;
    EXPECT_EQ(testing::read_file(path), before) << c.what << ": nothing is written";
  }
}

// The upgrade takes effect only with an open that succeeds: a step after the scan that fails
// (a damaged catalog or index list, whose pages the header names) leaves the file byte for byte
// as it was, still of the older layout. (The upgrade used to be written before those steps, so
// such an open failed and left the file changed.)
TEST(OlderLayout, AFailedOpenLeavesTheFileAsItWas) {
  struct Case {
    const char* what;
    Damage damage;
  };
  const Case cases[] = {
      {"catalog root out of range",
       {[](pager::Pager& p, std::uint32_t, std::uint32_t) { p.header().catalog_root = 0xFFFF0000u; }}},
      {"catalog root at a record page",
       {[](pager::Pager& p, std::uint32_t node_page, std::uint32_t) { p.header().catalog_root = node_page; }}},
      {"index list root out of range",
       {[](pager::Pager& p, std::uint32_t, std::uint32_t) { p.header().index_spec_root = 0xFFFF0000u; }}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("old.gdb");
    write_older_file(path, c.damage);
    const auto before = testing::read_file(path);
    auto s = LazyGraphStore::open(path);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(testing::read_file(path), before) << c.what << ": " << s.error().message;
    EXPECT_TRUE(older_layout(header_of(path))) << c.what;
  }
}

// A header claiming far more pages than the file holds: the scan stops at the first page that
// is not there, and nothing is sized from the claim.
TEST(OlderLayout, HostilePageCountEndsTheScan) {
  TempDir dir;
  const std::string path = dir.file("old.gdb");
  write_older_file(path, {[](pager::Pager& p, std::uint32_t, std::uint32_t) { p.header().page_count = 0xFFFFFFF0u; }});
  const auto before = testing::read_file(path);
  auto s = LazyGraphStore::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to fill whole buffer");
  EXPECT_EQ(testing::read_file(path), before);
}

// The upgrade writes into a file that must keep opening: a write or sync failing at any step
// fails the open and leaves the file as it was; the process ending at any step leaves a file
// that opens (by scanning again, or on the fast path once the header was written) with the same
// graph.
TEST(OlderLayout, UpgradeSurvivesEveryFailureAndKill) {
  namespace faults = testing::faults;
  TempDir dir;
  const std::string path = dir.file("old.gdb");
  write_older_file(path);
  const auto pristine = testing::read_file(path);
  std::size_t total = 0;
  {
    faults::Guard guard;
    faults::record();
    ASSERT_TRUE(LazyGraphStore::open(path));
    total = faults::count();
  }
  ASSERT_GE(total, 4u);
  for (std::size_t i = 0; i < total; ++i) {
    SCOPED_TRACE("operation " + std::to_string(i) + " of " + std::to_string(total));
    testing::write_file(path, pristine);
    {
      faults::Guard guard;
      faults::fail_at(i, EIO);
      auto failed = LazyGraphStore::open(path);
      if (failed) {
        EXPECT_EQ(snapshot(*failed), expected_snapshot());
      } else {
        // The pages already written are cut off again, and a header torn by a failed write
        // is put back.
        EXPECT_EQ(testing::read_file(path), pristine) << failed.error().message;
      }
    }
    auto s = LazyGraphStore::open(path);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(snapshot(*s), expected_snapshot());

    testing::write_file(path, pristine);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      faults::exit_at(i);
      (void)LazyGraphStore::open(path);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto after_kill = LazyGraphStore::open(path);
    ASSERT_TRUE(after_kill) << after_kill.error().message;
    EXPECT_EQ(snapshot(*after_kill), expected_snapshot());
    EXPECT_FALSE(older_layout(header_of(path)));
  }
}

}  // namespace
}  // namespace torvel::store
