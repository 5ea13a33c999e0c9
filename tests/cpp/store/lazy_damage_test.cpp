// Damaged database files opened through LazyGraphStore: every cross-reference is checked at
// open, a damaged record fails the read that needs it, and nothing is read out of bounds
// (this suite runs under AddressSanitizer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pager/page.h"
#include "store/lazy.h"
#include "store/lazy_fixture.h"

namespace torvel::store {
namespace {

using pager::get_u32;
using pager::Page;
using pager::Pager;
using pager::put_u16;
using pager::put_u32;
using testing::TempDir;
using util::IoErrorKind;

// Ids follow the order here: nodes a to d are 0 to 3 and edges e0 to e3 are 0 to 3, so 4 is the
// first id out of range for both. Node c has neither labels nor properties, e2 is a directed
// self-loop and e3 an undirected one.
constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["P", "Q"], "props": {"x": 1, "s": "t", "l": [1, "u", {"k": 2.5}]}},
  {"id": "b", "labels": ["P"], "props": {"x": 2}},
  {"id": "c", "labels": []},
  {"id": "d", "labels": ["R"], "props": {"y": true}}],
 "edges": [
  {"id": "e0", "labels": ["E"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 1}},
  {"id": "e1", "labels": ["U"], "endpoints": ["b", "c"], "directionality": "~~"},
  {"id": "e2", "labels": ["E"], "endpoints": ["d", "d"], "directionality": "->"},
  {"id": "e3", "labels": ["U"], "endpoints": ["c", "c"], "directionality": "~~"}]})";

// Reads everything a query could ask of the store; damaged records may fail their reads, but
// nothing may crash.
void traverse(const LazyGraphStore& s) {
  // Results are discarded, since an error is an acceptable answer here; the ids come from the
  // store itself, so each call is one that a query could make.
  for (NodeId n : s.nodes()) {
    (void)s.try_node_labels(n);
    (void)s.try_node_props(n);
    (void)s.try_node_prop(n, "x");
    (void)s.try_node_name(n);
    (void)s.outgoing_edges(n);
    (void)s.incoming_edges(n);
    (void)s.undirected_edges_of(n);
  }
  std::vector<EdgeId> edges = s.edges_directed();
  std::vector<EdgeId> und = s.edges_undirected();
  edges.insert(edges.end(), und.begin(), und.end());
  for (EdgeId e : edges) {
    (void)s.src(e);
    (void)s.tgt(e);
    (void)s.try_edge_labels(e);
    (void)s.try_edge_props(e);
    (void)s.try_edge_prop(e, "w");
    (void)s.try_edge_name(e);
  }
  for (const auto& [label, ids] : s.node_label_index()) (void)s.nodes_with_label(label);
  for (const auto& [label, ids] : s.edge_label_index()) {
    (void)s.directed_edges_with_label(label);
    (void)s.undirected_edges_with_label(label);
  }
  // The secondary indexes, built on this first need from every node record.
  (void)s.secondary_indexes();
  for (const auto& [label, ids] : s.node_label_index()) (void)s.lookup_node_ordered(label, "x", true);
}

// Holds one sound database file and its bytes. Each case starts from those bytes again, so damage
// from one case never carries into the next.
class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("d.gdb");
    testing::save_json_graph(kGraph, path_);
    pristine_ = testing::read_file(path_);
  }

  // Restores the saved file, applies `damage` through a pager, and opens the result.
  std::expected<LazyGraphStore, util::IoError> open_damaged(const std::function<void(Pager&)>& damage) {
    testing::write_file(path_, pristine_);
    {
      Pager p = Pager::open_with_cache(path_, 10).value();
      damage(p);
    }
    return LazyGraphStore::open(path_);
  }

  // Rewrites one page in place: read whole, changed by f, written back. A failed read or write
  // throws from value(), so a case cannot go on with a file that was never damaged.
  static void edit(Pager& p, std::uint32_t page, const std::function<void(Page&)>& f) {
    Page bytes = p.read_page(page).value();
    f(bytes);
    p.write_page(page, bytes).value();
  }
  // The root chain holds the first page of each adjacency list. Index 0 is the offsets of outgoing
  // edges and index 5 the ids of undirected edges.
  static std::uint32_t csr_list(Pager& p, std::size_t k) {
    return read_u32_chain(p, p.header().csr_root).value().at(k);
  }

  TempDir dir_;
  std::string path_;
  std::vector<unsigned char> pristine_;
};

TEST_F(DamageTest, CrossReferencesAreCheckedAtOpen) {
  struct Case {
    const char* what;
    std::function<void(Pager&)> damage;
  };
  // List pages keep the entry count at byte 2, the next page at byte 4 and entries from byte 8.
  // Plain numbers take 4 bytes, node locations 6 (page, then slot) and edge entries 15 (location,
  // source at 6, target at 10). The outgoing offsets start as 0, 1, 1, 1, 2, one more than there
  // are nodes; writing 3 at index 1 makes them fall from 3 to 1.
  const Case cases[] = {
      {"out offsets decrease",
       [](Pager& p) { edit(p, csr_list(p, 0), [](Page& b) { put_u32(b, 8 + 4 * 1, 3); }); }},
      {"out offsets end past the edge list",
       [](Pager& p) { edit(p, csr_list(p, 0), [](Page& b) { put_u32(b, 8 + 4 * 4, 100); }); }},
      {"out offsets one short",
       [](Pager& p) { edit(p, csr_list(p, 0), [](Page& b) { put_u16(b, 2, 4); }); }},
      {"undirected edge id beyond the edges",
       [](Pager& p) { edit(p, csr_list(p, 5), [](Page& b) { put_u32(b, 8, 4); }); }},
      {"adjacency root of five lists",
       [](Pager& p) { edit(p, p.header().csr_root, [](Page& b) { put_u16(b, 2, 5); }); }},
      {"edge source beyond the nodes",
       [](Pager& p) { edit(p, p.header().edge_topo_root, [](Page& b) { put_u32(b, 8 + 6, 4); }); }},
      {"edge target beyond the nodes",
       [](Pager& p) { edit(p, p.header().edge_topo_root, [](Page& b) { put_u32(b, 8 + 15 + 10, 0xFFFFFFFF); }); }},
      {"node record on page 0",
       [](Pager& p) { edit(p, p.header().node_locs_root, [](Page& b) { put_u32(b, 8, 0); }); }},
      {"node record beyond the file",
       [](Pager& p) { edit(p, p.header().node_locs_root, [](Page& b) { put_u32(b, 8 + 6, 5000); }); }},
      {"node record slot beyond any page",
       [](Pager& p) { edit(p, p.header().node_locs_root, [](Page& b) { put_u16(b, 8 + 4, 2044); }); }},
      {"edge record beyond the file",
       [](Pager& p) { edit(p, p.header().edge_topo_root, [](Page& b) { put_u32(b, 8, 0x7FFFFFFF); }); }},
      {"label index names a string the table lacks",
       [](Pager& p) { edit(p, p.header().node_label_index_root, [](Page& b) { put_u32(b, 8, 1000); }); }},
      {"label index lists a node beyond the nodes",
       [](Pager& p) {
         // A label index entry is a string number at byte 8 followed by the page of its id list at
         // byte 12, so the list has to be looked up before its first id can be set to 4.
         Page idx = p.read_page(p.header().node_label_index_root).value();
         edit(p, get_u32(idx, 12), [](Page& b) { put_u32(b, 8, 4); });
       }},
      {"edge label index lists an edge beyond the edges",
       [](Pager& p) {
         Page idx = p.read_page(p.header().edge_label_index_root).value();
         edit(p, get_u32(idx, 12), [](Page& b) { put_u32(b, 8, 77); });
       }},
      {"string page list leaves the file",
       [](Pager& p) { edit(p, p.header().string_table_root, [](Page& b) { put_u32(b, 8, 9999); }); }},
      {"string page list names a node page",
       [](Pager& p) {
         Page locs = p.read_page(p.header().node_locs_root).value();
         const std::uint32_t record_page = get_u32(locs, 8);
         // The page put in is inside the file, so a range check alone would accept it; it is
         // refused for what it holds.
         edit(p, p.header().string_table_root, [&](Page& b) { put_u32(b, 8, record_page); });
       }},
      {"list chain loops",
       [](Pager& p) {
         const std::uint32_t root = p.header().node_locs_root;
         edit(p, root, [&](Page& b) { put_u32(b, 4, root); });
       }},
      {"list page claims more entries than fit",
       [](Pager& p) { edit(p, p.header().edge_topo_root, [](Page& b) { put_u16(b, 2, 273); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open_damaged(c.damage);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, IoErrorKind::InvalidData) << s.error().message;
  }
}

// A record location outside the file, or an endpoint beyond the nodes, is named by its
// element's id; a damaged chain further along the same list is reported first, as the list
// cannot be read.
TEST_F(DamageTest, LocationsOutsideTheFileAreNamedAtOpen) {
  struct Case {
    const char* what;
    std::function<void(Pager&)> damage;
    const char* message;  // before ", outside the file's {pages} pages"; empty: the chain's error
  };
  const Case cases[] = {
      {"node record on page 0", [](Pager& p) { edit(p, p.header().node_locs_root, [](Page& b) { put_u32(b, 8, 0); }); },
       "damaged database file: node 0 located at page 0 slot "},
      {"second node beyond the file",
       [](Pager& p) { edit(p, p.header().node_locs_root, [](Page& b) { put_u32(b, 8 + 6, 5000); }); },
       "damaged database file: node 1 located at page 5000 slot "},
      {"two nodes: the first is named",
       [](Pager& p) {
         // Node 2 is damaged first and node 1 second, yet node 1 is named: the report follows ids,
         // not the order of the edits.
         edit(p, p.header().node_locs_root, [](Page& b) {
           put_u32(b, 8 + 12, 0);
           // Slots take 2 bytes each from byte 8 of a 4096-byte page, so 2044 is the first slot
           // number that cannot fit.
           put_u16(b, 8 + 6 + 4, 2044);
         });
       },
       "damaged database file: node 1 located at page "},
      {"edge record slot beyond any page",
       [](Pager& p) { edit(p, p.header().edge_topo_root, [](Page& b) { put_u16(b, 8 + 15 * 3 + 4, 2044); }); },
       "damaged database file: edge 3 located at page "},
      {"edge joining a node beyond the nodes, after a sound one",
       [](Pager& p) { edit(p, p.header().edge_topo_root, [](Page& b) { put_u32(b, 8 + 15 * 2 + 10, 4); }); },
       "damaged database file: edge 2 joins nodes 3 and 4 of 4"},
      {"a bad location, then a chain that loops",
       [](Pager& p) {
         const std::uint32_t root = p.header().node_locs_root;
         edit(p, root, [&](Page& b) {
           put_u32(b, 8, 0);
           put_u32(b, 4, root);
         });
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t pages = 0;
    auto s = open_damaged([&](Pager& p) {
      c.damage(p);
      pages = p.page_bound();
    });
    ASSERT_FALSE(s.has_value());
    const std::string& m = s.error().message;
    if (*c.message == '\0') {
      EXPECT_EQ(m.find("located at"), std::string::npos) << m;
      EXPECT_NE(m.find("does not end within the file's"), std::string::npos) << m;
      continue;
    }
    EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
    if (m.find(" joins nodes ") != std::string::npos) {
      EXPECT_EQ(m, c.message);
      continue;
    }
    // Prefix and tail are matched apart, which leaves the slot number between them, and in some
    // cases the page too, unpinned. The size test comes first because the subtraction is unsigned
    // and would wrap on a shorter message.
    const std::string tail = ", outside the file's " + std::to_string(pages) + " pages";
    EXPECT_TRUE(m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) << m;
  }
}

TEST_F(DamageTest, HostileHeaderCountsAllocateNothingFromThem) {
  auto s = open_damaged([](Pager& p) {
    // Counts of 2^32 - 1 in the header must not size anything or bound any id: the store takes
    // both counts from the lengths of its lists, 4 and 4.
    p.header().node_count = 0xFFFFFFFF;
    p.header().edge_count = 0xFFFFFFFF;
    p.write_header().value();
  });
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->node_count(), 4u);  // the lists decide
  EXPECT_EQ(s->edge_count(), 4u);
  traverse(*s);
  auto big = open_damaged([](Pager& p) {
    p.header().page_count = 0xFFFFFFF0;
    p.write_header().value();
  });
  if (big) traverse(*big);
}

TEST_F(DamageTest, DamagedRecordsFailTheirReads) {
  // The cell of node 0 (slot 0 of its page) is cut to nothing and slot 1 points backwards.
  auto s = open_damaged([](Pager& p) {
    Page locs = p.read_page(p.header().node_locs_root).value();
    // Locations stay valid, so the open succeeds and the damage shows only when a record is read.
    // Slot 0 sits at byte 8 and is moved to 4096, the end of the page, which leaves its cell no
    // bytes.
    edit(p, get_u32(locs, 8), [](Page& b) {
      put_u16(b, 8, 4096);
      put_u16(b, 10, 4095);
    });
  });
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_FALSE(s->try_node_props(0).has_value());
  EXPECT_FALSE(s->try_node_labels(0).has_value());
  EXPECT_FALSE(s->try_node_name(0).has_value());
  // The plain accessor throws ReadError where the try_ form returns the error.
  EXPECT_THROW(s->node_props(1), ReadError);
  EXPECT_EQ(s->try_node_props(0).error().kind, IoErrorKind::InvalidData);
  traverse(*s);
}

// Builds a legacy adjacency chain page by hand: (edge, unused, kind) entries of 9 bytes.
std::uint32_t write_triples(Pager& p, const std::vector<std::array<std::uint32_t, 3>>& entries) {
  const std::uint32_t page = p.allocate_page().value();
  // Zeroing the page leaves its next-page link at 0, so the chain ends after this page. Entries
  // are packed without padding: edge at 8 + 9k, unused word 4 bytes on, kind byte 8 bytes on.
  Page b{};
  b[0] = static_cast<std::uint8_t>(pager::PageType::LabelIndex);
  put_u16(b, 2, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    put_u32(b, 8 + 9 * k, entries[k][0]);
    put_u32(b, 8 + 9 * k + 4, entries[k][1]);
    b[8 + 9 * k + 8] = static_cast<std::uint8_t>(entries[k][2]);
  }
  p.write_page(page, b).value();
  return page;
}

TEST_F(DamageTest, LegacyAdjacencyChains) {
  // Node a: e0 leaving (kind 0), a kind-7 entry that is skipped. Node b: e0 entering, e1
  // undirected. Node c: e1 and the self-loop e3 twice.
  auto s = open_damaged([](Pager& p) {
    // The unused field is 9, beyond both nodes and edges, so these entries would be refused if it
    // were checked as an id.
    const std::uint32_t a = write_triples(p, {{0, 9, 0}, {3, 9, 7}});
    const std::uint32_t b = write_triples(p, {{0, 9, 1}, {1, 9, 2}});
    const std::uint32_t c = write_triples(p, {{1, 0, 2}, {3, 0, 2}, {3, 0, 2}});
    const std::uint32_t root = write_pair_list(p, std::vector<U32Pair>{{0, a}, {1, b}, {2, c}}).value();
    // Clearing csr_root makes the store take its adjacency from the legacy root, whose pair list
    // maps each node to the page where its chain starts.
    p.header().csr_root = 0;
    p.header().legacy_adjacency_root = root;
    p.write_header().value();
  });
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->outgoing_edges(0), (std::vector<EdgeId>{0}));
  EXPECT_EQ(s->incoming_edges(1), (std::vector<EdgeId>{0}));
  EXPECT_EQ(s->undirected_edges_of(2), (std::vector<EdgeId>{1, 3, 3}));
  EXPECT_EQ(s->outgoing_edges(3), std::vector<EdgeId>{});  // nothing recorded for d

  auto bad = open_damaged([](Pager& p) {
    const std::uint32_t a = write_triples(p, {{0, 0, 0}});
    p.header().csr_root = 0;
    p.header().legacy_adjacency_root = write_pair_list(p, std::vector<U32Pair>{{4, a}}).value();
    p.write_header().value();
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  auto bad_edge = open_damaged([](Pager& p) {
    const std::uint32_t a = write_triples(p, {{4, 0, 1}});
    p.header().csr_root = 0;
    p.header().legacy_adjacency_root = write_pair_list(p, std::vector<U32Pair>{{0, a}}).value();
    p.write_header().value();
  });
  ASSERT_FALSE(bad_edge.has_value());
  EXPECT_EQ(bad_edge.error().kind, IoErrorKind::InvalidData);
  // With csr_root cleared and no legacy root set by this case, the adjacency is empty yet still
  // well formed: five offsets for four nodes, all 0, so a lookup finds an empty range.
  auto none = open_damaged([](Pager& p) {
    p.header().csr_root = 0;
    p.write_header().value();
  });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->out_csr().offsets, (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(none->outgoing_edges(0).empty());
}

// Random damage anywhere in the file, and every truncation at a page boundary and inside a
// page: the open fails with an error or the store reads what it can; never a crash.
TEST_F(DamageTest, RandomCorpus) {
  std::size_t opened = 0, refused = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    // Seeding from the loop counter lets a failing round be repeated on its own.
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes = pristine_;
    const int flips = 1 + static_cast<int>(rng() % 8);
    // About one position in eight falls in the first 120 bytes; the rest start at page 1. Roughly
    // a quarter of the writes are 0xFF, which tends to produce huge counts and page numbers.
    for (int i = 0; i < flips; ++i) {
      // Mostly past the header: header damage mostly fails the pager's own checks.
      std::size_t at = rng() % 8 == 0 ? rng() % 120 : pager::kPageSize + rng() % (bytes.size() - pager::kPageSize);
      bytes[at] = rng() % 4 == 0 ? 0xFF : static_cast<unsigned char>(rng());
    }
    testing::write_file(path_, bytes);
    auto s = LazyGraphStore::open(path_);
    if (!s) {
      ++refused;
      continue;
    }
    ++opened;
    traverse(*s);
  }
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u);
  // Lengths run 0, 1500, 3000 and on, so the first file is empty and later cuts fall at varying
  // points of a page.
  for (std::size_t len = 0; len < pristine_.size(); len += 1500) {
    std::vector<unsigned char> bytes(pristine_.begin(), pristine_.begin() + static_cast<std::ptrdiff_t>(len));
    testing::write_file(path_, bytes);
    auto s = LazyGraphStore::open(path_);
    if (s) traverse(*s);
  }
}

}  // namespace
}  // namespace torvel::store

namespace torvel::store {
namespace {

// The damaged-file corpus of the storage layer's own readers (a 200-node, 250-edge graph with
// long strings, nested values and both edge kinds; cut at every page, bytes flipped in every
// page header and cell area, random words), opened as a database and read whole.
model::MemoryGraphStore corpus_graph() {
  std::vector<std::string> node_names, edge_names;
  std::vector<LabelSet> node_labels, edge_labels;
  std::vector<PropertyMap> node_props, edge_props;
  std::vector<std::uint32_t> src, tgt;
  std::vector<bool> directed;
  const std::string names[] = {"Person", "City", "Thing"};
  for (int i = 0; i < 200; ++i) {
    node_names.push_back("n" + std::to_string(i));
    node_labels.push_back(LabelSet{names[i % 3]});
    PropertyMap p;
    p["i"] = Value(i);
    p["s"] = Value("text " + std::to_string(i % 17));
    // Nodes 0, 40, 80, 120 and 160 get texts of 5000 to 5160 bytes, more than a 4096-byte page
    // holds.
    if (i % 40 == 0) p["long"] = Value(std::string(5000 + i, 'q'));
    if (i % 7 == 0) {
      model::ValueRecord r;
      r["a"] = Value(model::ValueList{Value(1.5), Value(), Value("x")});
      p["rec"] = Value(std::move(r));
    }
    node_props.push_back(std::move(p));
  }
  for (int e = 0; e < 250; ++e) {
    edge_names.push_back("e" + std::to_string(e));
    edge_labels.push_back(LabelSet{e % 2 ? "KNOWS" : "IN"});
    PropertyMap p;
    p["w"] = Value(e % 5 == 0);
    edge_props.push_back(std::move(p));
    src.push_back(static_cast<std::uint32_t>(e % 200));
    // Source and target coincide when e is a multiple of 50, as for e = 50, where 650 % 200 is 50.
    // Of these five self-loops, 0, 100 and 200 are undirected and 50 and 150 directed.
    tgt.push_back(static_cast<std::uint32_t>((e * 13) % 200));
    directed.push_back(e % 4 != 0);
  }
  return model::MemoryGraphStore::from_raw(std::move(node_names), std::move(node_labels), std::move(node_props),
                                           std::move(edge_names), std::move(edge_labels), std::move(edge_props),
                                           std::move(src), std::move(tgt), std::move(directed))
      .value();
}

// Keeps a sound file in memory and one copy on disk, whose descriptor stays open for the whole
// test. Between calls of with_bytes the copy equals good_, so each damage costs two small writes
// instead of a full rewrite.
class Corpus : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.file("good.gdb");
    ASSERT_TRUE(save_graph(corpus_graph(), path).has_value());
    good_ = testing::read_file(path);
    damaged_ = dir_.file("damaged.gdb");
    testing::write_file(damaged_, good_);
    fd_ = ::open(damaged_.c_str(), O_WRONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // Opens the damaged copy and reads it whole; true when it opened.
  bool open_and_read(const std::string& path) {
    // The store is local, so it is destroyed before the caller restores the bytes beneath it.
    auto s = LazyGraphStore::open(path);
    if (!s) return false;
    traverse(*s);
    return true;
  }
  // Writes n bytes, opens and reads the file, then puts the old bytes back from good_. at + n must
  // not exceed the file size, or the restore would read past good_.
  void with_bytes(std::size_t at, const void* bytes, std::size_t n) {
    ASSERT_EQ(::pwrite(fd_, bytes, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    (void)open_and_read(damaged_);
    ASSERT_EQ(::pwrite(fd_, &good_[at], n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }

  TempDir dir_;
  std::vector<unsigned char> good_;
  std::string damaged_;
  int fd_ = -1;
};

TEST_F(Corpus, TruncatedAtEveryPageIsRefused) {
  // The sound copy has to open first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(open_and_read(damaged_));
  const std::size_t pages = good_.size() / pager::kPageSize;
  for (std::size_t k = 0; k < pages; ++k) {
    for (std::size_t extra : {std::size_t{0}, std::size_t{100}}) {
      const std::string path = dir_.file("cut");
      testing::write_file(path, std::vector<unsigned char>(good_.begin(), good_.begin() + k * pager::kPageSize + extra));
      EXPECT_FALSE(open_and_read(path)) << "cut at page " << k << " + " << extra;
    }
  }
}

TEST_F(Corpus, FlippedBytesInEveryPage) {
  const std::size_t pages = good_.size() / pager::kPageSize;
  const std::uint8_t values[] = {0xFF, 0x00, 0x01, 0x80, 0x7F, 0x10};
  std::size_t n = 0;
  for (std::size_t p = 0; p < pages; ++p) {
    for (std::size_t off = 0; off < pager::kPageSize; ++off) {
      // The first and last 64 bytes of a 4096-byte page are all tried, and between them multiples
      // of 41 from 82 to 4018: 225 positions a page.
      if (off >= 64 && off < 4032 && off % 41 != 0) continue;
      const std::size_t at = p * pager::kPageSize + off;
      std::uint8_t v = values[n++ % std::size(values)];
      // A value equal to the current byte would change nothing, so its complement is used: 0x00
      // becomes 0xFF. n runs on across pages, so an offset does not meet the same value every
      // time.
      if (v == good_[at]) v = static_cast<std::uint8_t>(~v);
      with_bytes(at, &v, 1);
    }
  }
}

TEST_F(Corpus, RandomGarbageWords) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    // Subtracting 4 keeps the whole word inside the file, as with_bytes needs.
    const std::size_t at = rng() % (good_.size() - 4);
    const auto word = static_cast<std::uint32_t>(rng());
    with_bytes(at, &word, 4);
  }
}

}  // namespace
}  // namespace torvel::store
