/*
 * Checks the on-disk lists that locate records and describe edges: chains of pages holding 32-bit
 * numbers, pairs, record locations or edge topology, and the label index and adjacency lists built
 * from such chains. Tests write a list, compare page counts and raw header fields, then read it
 * back; others overwrite a page and expect a precise error. Page numbers are written out in many
 * cases, so they rely on a fresh file whose first list page is 1 and on the order of the writes.
 * The compact readers are held to the same contents and messages as the plain ones.
 */
#include "store/disk_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "pager/pager.h"
#include "pager/temp_dir.h"

using namespace torvel::store;
using torvel::pager::get_u16;
using torvel::pager::get_u32;
using torvel::pager::Page;
using torvel::pager::Pager;
using torvel::testing::TempDir;
using torvel::util::IoErrorKind;

namespace {

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { pager_.emplace(Pager::create_with_cache(dir_.file("l.gdb"), 2000).value()); }
  Page page(std::uint32_t p) { return pager_->read_page(p).value(); }
  // Values start at 100, so iota(3) is 100, 101, 102 and a value is never equal to its own index.
  std::vector<std::uint32_t> iota(std::size_t n) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), 100);
    return v;
  }

  // Declared before pager_, so the pager is destroyed first, while the directory object still
  // exists.
  TempDir dir_;
  std::optional<Pager> pager_;
};

}  // namespace

TEST_F(ListTest, U32ListsFillPagesOf1022) {
  struct Case { std::size_t n; std::vector<std::size_t> counts; };
  // An 8-byte header leaves 4088 bytes, or 1022 numbers of 4 bytes. 3000 numbers make two full
  // pages and one of 956. An empty list still takes one page, with a count of 0.
  const Case cases[] = {{0, {0}}, {1, {1}}, {1022, {1022}}, {1023, {1022, 1}}, {3000, {1022, 1022, 956}}};
  for (const Case& c : cases) {
    const auto values = iota(c.n);
    const std::uint32_t before = pager_->page_count();
    const std::uint32_t root = write_u32_list(*pager_, values).value();
    ASSERT_NE(root, 0u);
    EXPECT_EQ(pager_->page_count() - before, c.counts.size()) << c.n;
    // Chain order: counts as listed; written last chunk first, so page numbers descend.
    std::uint32_t p = root;
    // List pages share a header: type at byte 0, entry count as 16 bits at 2, next page as 32 bits
    // at 4, where 0 ends the chain.
    for (std::size_t k = 0; k < c.counts.size(); ++k) {
      const Page bytes = page(p);
      EXPECT_EQ(bytes[0], 4);
      EXPECT_EQ(get_u16(bytes, 2), c.counts[k]) << c.n << " page " << k;
      const std::uint32_t next = get_u32(bytes, 4);
      // The tail goes to disk first, so each page can be written once with its successor's number
      // already known. For 3000 numbers the root is the highest page.
      if (k + 1 < c.counts.size()) EXPECT_EQ(next, p - 1);
      else EXPECT_EQ(next, 0u);
      p = next;
    }
    EXPECT_EQ(read_u32_chain(*pager_, root).value(), values) << c.n;
  }
  // Root 0 means that no list was written and reads as empty, unlike a written empty list, whose
  // root is a real page.
  EXPECT_TRUE(read_u32_chain(*pager_, 0).value().empty());
}

TEST_F(ListTest, EveryKindRoundTripsAndIsOnePageWhenEmpty) {
  // The extreme values are not valid places in this file; the plain readers hand them back as
  // stored and leave the judging to their callers.
  const std::vector<RecordLoc> locs = {{1, 0}, {7, 2043}, {UINT32_MAX, 65535}};
  const std::vector<U32Pair> pairs = {{1, 2}, {3, 4}, {UINT32_MAX, 0}};
  for (bool empty : {true, false}) {
    const std::uint32_t before = pager_->page_count();
    const auto l = empty ? std::span<const RecordLoc>() : std::span(locs);
    const auto pr = empty ? std::span<const U32Pair>() : std::span(pairs);
    const std::uint32_t locs_root = write_node_locs(*pager_, l).value();
    const std::uint32_t pairs_root = write_pair_list(*pager_, pr).value();
    EXPECT_EQ(pager_->page_count() - before, 2u);
    EXPECT_EQ(read_node_locs(*pager_, locs_root, UINT32_MAX).value(), std::vector(l.begin(), l.end()));
    EXPECT_EQ(read_pair_list(*pager_, pairs_root).value(), std::vector(pr.begin(), pr.end()));
  }
}

TEST_F(ListTest, CapacitiesOfLocationAndPairPages) {
  struct Case { std::size_t n; std::size_t pages; bool locs; };
  // The same 4088 bytes hold 681 locations of 6 bytes (2 bytes are left over) or exactly 511 pairs
  // of 8, so one entry more needs a second page.
  const Case cases[] = {{681, 1, true}, {682, 2, true}, {511, 1, false}, {512, 2, false}};
  for (const Case& c : cases) {
    const std::uint32_t before = pager_->page_count();
    std::uint32_t root;
    if (c.locs) {
      root = write_node_locs(*pager_, std::vector<RecordLoc>(c.n, RecordLoc{3, 4})).value();
      // The last argument is 0 here and the whole list still comes back: it does not limit the
      // result.
      EXPECT_EQ(read_node_locs(*pager_, root, 0).value().size(), c.n);
    } else {
      root = write_pair_list(*pager_, std::vector<U32Pair>(c.n, U32Pair{3, 4})).value();
      EXPECT_EQ(read_pair_list(*pager_, root).value().size(), c.n);
    }
    EXPECT_EQ(pager_->page_count() - before, c.pages) << c.n;
  }
}

TEST_F(ListTest, EdgeTopologyPagesHold272AndAscend) {
  for (std::size_t n : {0u, 1u, 272u, 273u}) {
    std::vector<RecordLoc> locs(n);
    std::vector<std::uint32_t> src(n), tgt(n);
    std::vector<std::uint8_t> directed(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The slot, the two ends and the direction all follow different patterns, so columns swapped
      // or shifted on disk would show up. An entry takes 15 bytes: 6 for the location, 4 for each
      // end and 1 for the direction.
      locs[i] = RecordLoc{static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(i % 7)};
      src[i] = static_cast<std::uint32_t>(i * 3);
      tgt[i] = static_cast<std::uint32_t>(i * 5);
      directed[i] = i % 2;
    }
    const std::uint32_t before = pager_->page_count();
    const std::uint32_t root = write_edge_topo(*pager_, locs, src, tgt, directed).value();
    const std::size_t pages = n <= 272 ? 1 : 2;
    EXPECT_EQ(pager_->page_count() - before, pages);
    // Edge topology is written front to back, the reverse of the other lists: the root is the
    // first new page and its successor is root + 1.
    EXPECT_EQ(root, before);
    const Page first = page(root);
    EXPECT_EQ(get_u16(first, 2), std::min<std::size_t>(n, 272));
    EXPECT_EQ(get_u32(first, 4), pages == 2 ? root + 1 : 0u);
    // 272 entries of 15 bytes end at byte 4088. The rest of the page must be zero, not leftover
    // memory.
    if (n == 272) {
      for (std::size_t i = 8 + 272 * 15; i < 4096; ++i) EXPECT_EQ(first[i], 0);  // 8 bytes spare
    }
    const EdgeTopology t = read_edge_topo(*pager_, root, static_cast<std::uint32_t>(n)).value();
    EXPECT_EQ(t.locs, locs);
    EXPECT_EQ(t.src, src);
    EXPECT_EQ(t.tgt, tgt);
    EXPECT_EQ(t.directed, directed);
  }
  const std::vector<RecordLoc> one(1);
  // One location with no ends breaks the rule that the four columns have equal length. That is a
  // caller's mistake, so it throws instead of returning an I/O error.
  EXPECT_THROW((void)write_edge_topo(*pager_, one, {}, {}, {}), torvel::util::FatalError);
}

// An opened store reads the location lists straight into runs: the same location for every
// id, runs exactly where the locations continue a page's slots, and the first location outside
// the file found by its index.
TEST_F(ListTest, CompactReadersKeepEveryLocationAndFindTheFirstOutsideTheFile) {
  (void)write_u32_list(*pager_, iota(3000)).value();  // pages 1 to 3: locations to point at
  using Locs = std::vector<RecordLoc>;
  struct Case {
    const char* what;
    Locs locs;
    std::size_t runs;
    std::optional<std::size_t> bad;  // index of the first location outside the file
  };
  // A run goes on only while the page stays the same and the slot grows by exactly one. In the
  // third case {2,2}, {2,3} is the one pair that joins, so seven locations make six runs. Slot
  // 2043 is the highest accepted. A bad location may still join a run: {3,2043}, {3,2044} is one
  // run although its second entry is refused.
  const Case cases[] = {
      {"empty", {}, 0, std::nullopt},
      {"one run", {{1, 0}, {1, 1}, {1, 2}}, 1, std::nullopt},
      {"gaps, repeats and descents", {{1, 0}, {1, 2}, {1, 2}, {1, 1}, {2, 2}, {2, 3}, {1, 4}}, 6, std::nullopt},
      {"a page change with the next slot", {{1, 5}, {2, 6}, {2, 7}}, 2, std::nullopt},
      {"the last slots", {{1, 2042}, {1, 2043}, {2, 0}}, 2, std::nullopt},
      {"page 0", {{1, 0}, {0, 1}, {1, 2}}, 3, 1},
      {"page beyond the file", {{1, 0}, {1, 1}, {1000, 2}, {0, 0}}, 3, 2},
      {"slot no page holds", {{3, 2043}, {3, 2044}, {3, 65535}, {3, 0}}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends and directions are all 1, because only the locations matter here.
    const std::vector<std::uint32_t> ends(c.locs.size(), 1);
    const std::vector<std::uint8_t> directed(c.locs.size(), 1);
    const std::uint32_t node_root = write_node_locs(*pager_, c.locs).value();
    const std::uint32_t edge_root = write_edge_topo(*pager_, c.locs, ends, ends, directed).value();
    std::optional<BadLoc> node_bad, edge_bad;
    // A location outside the file does not fail the read: value() succeeds and the fault comes
    // back through the last argument, so the caller can word its own error with the index.
    const RecordLocs nodes = read_node_locs_compact(*pager_, node_root, 0, node_bad).value();
    const StoredEdgeTopology edges = read_edge_topo_compact(*pager_, edge_root, UINT32_MAX, edge_bad).value();
    ASSERT_EQ(nodes.size(), c.locs.size());
    ASSERT_EQ(edges.locs.size(), c.locs.size());
    for (std::uint32_t i = 0; i < c.locs.size(); ++i) {
      EXPECT_EQ(nodes.at(i), c.locs[i]) << i;
      EXPECT_EQ(edges.locs.at(i), c.locs[i]) << i;
    }
    EXPECT_EQ(nodes.runs(), c.runs);
    // Runs built from a finished vector must match those built page by page, so page boundaries in
    // the list cannot split a run.
    EXPECT_EQ(RecordLocs(c.locs).runs(), c.runs);
    EXPECT_EQ(edges.src, ends);
    EXPECT_EQ(edges.directed, directed);
    for (const auto* bad : {&node_bad, &edge_bad}) {
      ASSERT_EQ(bad->has_value(), c.bad.has_value());
      if (c.bad) {
        // Only the first bad location is kept. In "page beyond the file" both index 2 and index 3
        // are bad, and 2 is reported.
        EXPECT_EQ((*bad)->index, *c.bad);
        EXPECT_EQ((*bad)->loc, c.locs[*c.bad]);
      }
    }
  }
}

TEST_F(ListTest, LabelIndexAndCsrRoundTrip) {
  // Labels are out of order and one has no ids; both must survive. The last list needs two pages,
  // since 2000 exceeds 1022.
  const std::vector<LabelEntry> labels = {{5, {0, 2, 4}}, {1, {}}, {9, iota(2000)}};
  const std::uint32_t label_root = write_label_index(*pager_, labels).value();
  EXPECT_EQ(read_label_index(*pager_, label_root).value(), labels);
  EXPECT_TRUE(read_label_index(*pager_, 0).value().empty());
  // The element count only sizes the long lists: a bound above, at or below a list's length
  // (a list naming more elements than there are, which the caller refuses) reads it whole.
  for (std::uint32_t bound : {1u, 3u, 1999u, 2000u, 2001u, 1000000u}) {
    const auto read = read_label_index(*pager_, label_root, bound).value();
    EXPECT_EQ(read, labels) << bound;
    // No spare capacity may remain, whether the bound was too small or far too large, as these
    // lists stay in memory.
    for (const LabelEntry& e : read) EXPECT_EQ(e.ids.capacity(), e.ids.size()) << bound;
  }

  // Three pairs of offsets and edge ids for two nodes. Node i owns the entries from offsets[i] up
  // to offsets[i + 1]: with {0, 2, 2}, node 0 has both entries and node 1 has none.
  CsrLists csr{{0, 1, 1}, {0}, {0, 0, 1}, {0}, {0, 2, 2}, {1, 1}};
  const std::uint32_t root = write_adjacency_csr(*pager_, csr).value();
  EXPECT_EQ(read_adjacency_csr(*pager_, root).value(), csr);
  // The root is itself a plain list of six numbers, the roots of the six lists.
  EXPECT_EQ(read_u32_chain(*pager_, root).value().size(), 6u);
  EXPECT_TRUE(check_csr(csr.undirected_offsets, csr.undirected_edges, 2, 2, "undirected").has_value());

  // The numbers 100 and up are not pages of this small file, yet the message speaks of the count,
  // so the count is checked before any of them is followed.
  for (std::size_t n : {0u, 5u, 7u}) {
    const std::uint32_t bad = write_u32_list(*pager_, iota(n)).value();
    auto r = read_adjacency_csr(*pager_, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "CSR adjacency root expected 6 sub-chains, got " + std::to_string(n));
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }
}

TEST(CsrCheck, RefusesListsThatDoNotDescribeTheNodes) {
  struct Case { std::vector<std::uint32_t> offsets, edges; bool ok; };
  // Two nodes need three offsets, which start at 0, never decrease and stay within the edge list;
  // edge ids must be below the edge count of 2.
  const Case cases[] = {
      {{0, 1, 2}, {0, 1}, true},
      {{0, 1}, {0}, false},        // too few offsets for two nodes
      {{1, 1, 2}, {0, 1}, false},  // does not start at 0
      {{0, 2, 1}, {0, 1}, false},  // decreases
      {{0, 1, 3}, {0, 1}, false},  // ends past the edges
      {{0, 1, 2}, {0, 9}, false},  // edge id beyond the edges
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_csr(c.offsets, c.edges, 2, 2, "out").has_value(), c.ok);
  }
}

// The first fault of a list is the one named, wherever the others lie.
TEST(CsrCheck, NamesTheFirstFault) {
  struct Case { std::vector<std::uint32_t> offsets, edges; const char* message; };
  // Node i is at fault when offsets[i] is greater than offsets[i + 1]. In the first case 3 is
  // followed by 1 at node 1, and the later drop from 2 to 0 at node 3 goes unnamed. In the third
  // case id 7 is named and 9 is not. The last case puts the smallest refused id, 4, in the last
  // place.
  const Case cases[] = {
      {{0, 3, 1, 2, 0}, {0, 1, 2, 3}, "offsets decrease at node 1"},
      {{0, 1, 2, 3, 2}, {0, 1}, "offsets decrease at node 3"},
      {{0, 1, 2, 3, 5}, {0, 7, 1, 9, 2}, "edge id 7 is not below 4"},
      {{0, 1, 2, 3, 5}, {0, 1, 2, 3, 4}, "edge id 4 is not below 4"},
  };
  for (const Case& c : cases) {
    auto r = check_csr(c.offsets, c.edges, 4, 4, "in");
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, std::string("in adjacency is damaged: ") + c.message);
  }
}

TEST_F(ListTest, DamagedChainsAreErrorsNotHangs) {
  const std::uint32_t root = write_u32_list(*pager_, iota(3000)).value();  // pages 3, 2, 1
  const Page good = page(root);
  struct Case { const char* what; std::function<void(Page&)> damage; const char* message; };
  // The file has four pages, 0 to 3. A chain cannot visit more pages than the file has, and that
  // bound is what ends the loop to itself.
  const Case cases[] = {
      {"count above capacity", [](Page& p) { torvel::pager::put_u16(p, 2, 1023); },
       "list page 3 claims 1023 entries, more than the 1022 it can hold"},
      {"loop to itself", [](Page& p) { torvel::pager::put_u32(p, 4, 3); },
       "list chain from page 3 does not end within the file's 4 pages"},
      {"not a list page", [](Page& p) { p[0] = 1; }, "list page 3 has type NodeData"},
      {"next beyond the file", [](Page& p) { torvel::pager::put_u32(p, 4, 1000); },
       "page 1000 out of range (total: 4)"},
  };
  for (const Case& c : cases) {
    // Each case starts from the good page, so the previous damage is overwritten and does not need
    // undoing.
    Page bad = good;
    c.damage(bad);
    ASSERT_TRUE(pager_->write_page(root, bad).has_value());
    auto r = read_u32_chain(*pager_, root);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(read_pair_list(*pager_, root).has_value()) << c.what;
    EXPECT_FALSE(read_edge_topo(*pager_, root, UINT32_MAX).has_value()) << c.what;
    std::optional<BadLoc> first_bad;
    auto locs = read_node_locs_compact(*pager_, root, UINT32_MAX, first_bad);
    ASSERT_FALSE(locs.has_value()) << c.what;
    // The compact readers must report damage in the same words as the plain ones, so a caller can
    // switch between them unnoticed.
    EXPECT_EQ(locs.error().message, read_node_locs(*pager_, root, UINT32_MAX).error().message);
    auto topo = read_edge_topo_compact(*pager_, root, UINT32_MAX, first_bad);
    ASSERT_FALSE(topo.has_value()) << c.what;
    EXPECT_EQ(topo.error().message, read_edge_topo(*pager_, root, UINT32_MAX).error().message);
  }
}

// Long chains are read ahead in runs of consecutive pages: a chain that leaves its run, a page
// damaged inside a run and a run that would pass the end of the file must read as they would
// page by page.
TEST_F(ListTest, LongChainsReadAheadAsTheyWouldPageByPage) {
  const auto tail_values = iota(3000);
  const std::uint32_t tail = write_u32_list(*pager_, tail_values).value();   // pages 3, 2, 1
  const auto long_values = iota(100 * 1022);
  const std::uint32_t root = write_u32_list(*pager_, long_values).value();  // pages 103 down to 4
  // 100 full pages were written tail first into pages 4 to 103, so the root is the last page of
  // the file.
  ASSERT_EQ(root, 103u);
  EXPECT_EQ(read_u32_chain(*pager_, root).value(), long_values);

  struct Case {
    const char* what;
    std::uint32_t page;  // of the long chain
    std::function<void(Page&)> damage;
    const char* message;  // empty: the chain reads, ending in the short list
  };
  // Page numbers fall along the chain, so page 60 is in its middle and page 4 at its end. Page 104
  // is the first number outside a file of 104 pages. A reader that trusted a run it had fetched
  // ahead would miss the jump and go on to page 59.
  const Case cases[] = {
      {"jump out of the run to another list", 60, [&](Page& p) { torvel::pager::put_u32(p, 4, tail); }, ""},
      {"damaged inside a run", 60, [](Page& p) { p[0] = 1; }, "list page 60 has type NodeData"},
      {"count above capacity at the run's end", 4, [](Page& p) { torvel::pager::put_u16(p, 2, 1023); },
       "list page 4 claims 1023 entries, more than the 1022 it can hold"},
      {"next beyond the file after a run", 80, [](Page& p) { torvel::pager::put_u32(p, 4, 104); },
       "page 104 out of range (total: 104)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Page good = page(c.page);
    Page bad = good;
    c.damage(bad);
    ASSERT_TRUE(pager_->write_page(c.page, bad).has_value());
    auto r = read_u32_chain(*pager_, root);
    if (*c.message == '\0') {
      // Pages 103 down to 60 are 44 pages, or 44968 numbers. Page 60 is included because only its
      // link was changed, and the 3000 numbers of the short list follow.
      std::vector<std::uint32_t> expected(long_values.begin(), long_values.begin() + (root - c.page + 1) * 1022);
      expected.insert(expected.end(), tail_values.begin(), tail_values.end());
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    }
    // Later cases need the long chain whole again.
    ASSERT_TRUE(pager_->write_page(c.page, good).has_value());
  }

  // Ascending chains: the edge topology.
  const std::size_t n = 300 * 272;
  // 300 full pages, long enough to be read ahead in the upward direction.
  std::vector<RecordLoc> locs(n);
  std::vector<std::uint32_t> src(n), tgt(n);
  std::vector<std::uint8_t> directed(n, 1);
  for (std::size_t i = 0; i < n; ++i) src[i] = tgt[i] = static_cast<std::uint32_t>(i);
  const std::uint32_t topo = write_edge_topo(*pager_, locs, src, tgt, directed).value();
  EXPECT_EQ(read_edge_topo(*pager_, topo, static_cast<std::uint32_t>(n)).value().src, src);
  // Page 150 of the 300 lies far from both ends, so the damage falls inside the chain and not at
  // its root.
  Page bad = page(topo + 150);
  bad[0] = 2;
  ASSERT_TRUE(pager_->write_page(topo + 150, bad).has_value());
  auto t = read_edge_topo(*pager_, topo, static_cast<std::uint32_t>(n));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "list page " + std::to_string(topo + 150) + " has type EdgeData");
}

TEST_F(ListTest, ListsSharingPagesCannotMultiplyTheFile) {
  const std::uint32_t big = write_u32_list(*pager_, iota(3000)).value();  // three pages
  // Ten entries name the same three-page list. Followed blindly, they would yield 30000 ids from a
  // file of five pages; with more entries a small file could fill memory.
  const std::vector<U32Pair> pairs(10, U32Pair{1, big});
  const std::uint32_t index = write_pair_list(*pager_, pairs).value();
  auto labels = read_label_index(*pager_, index);
  ASSERT_FALSE(labels.has_value());
  EXPECT_EQ(labels.error().kind, IoErrorKind::InvalidData);
  // The same trick with the six adjacency lists, all pointing at one chain.
  const std::uint32_t csr = write_u32_list(*pager_, std::vector<std::uint32_t>(6, big)).value();
  auto lists = read_adjacency_csr(*pager_, csr);
  ASSERT_FALSE(lists.has_value());
  EXPECT_EQ(lists.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(read_u32_chain(*pager_, big).value().size(), 3000u);  // each list alone is fine
}
