/*
 * Checks how property values and node and edge records turn into bytes and back, and how such byte
 * cells are placed on slotted pages. The codec tests go from exact bytes and round trips to
 * damaged, truncated and deeply nested input, which must come back as an error value. The page
 * tests store cells through a pager and read the page's own offsets to confirm the layout. The
 * last test runs the same cells through store_cell and CellWriter, which have to agree on pages,
 * locations and errors.
 */
#include "store/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pager/pager.h"
#include "pager/temp_dir.h"

using namespace torvel::store;
using torvel::pager::Page;
using torvel::pager::PageType;
using torvel::pager::Pager;
using torvel::testing::TempDir;
using torvel::util::IoErrorKind;

namespace {

// A failed encoding marks the test as failed but does not stop it, so the caller still gets
// whatever bytes were written.
Bytes encoded(const PropValue& v) {
  Bytes out;
  EXPECT_TRUE(encode_prop_value(out, v).has_value());
  return out;
}

}  // namespace

TEST(PropValueCodec, ListOfOneAndNullHasTheDocumentedBytes) {
  const Bytes expected = {0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x06};
  // Comparing with literal bytes pins the stored format. A round trip alone would still pass if
  // encoder and decoder changed together, and existing files would then be unreadable.
  EXPECT_EQ(encoded(PropValue::list({PropValue::integer(1), PropValue::null()})), expected);
}

TEST(PropValueCodec, RoundTrips) {
  // The cases include both ends of awkward input: the smallest integer, negative zero, infinity,
  // empty containers and nesting. With a NaN among them, the comparison below holds only because
  // equality of PropValue counts it as equal to itself, unlike plain doubles.
  const PropValue cases[] = {
      PropValue::integer(0),
      PropValue::integer(std::numeric_limits<std::int64_t>::min()),
      PropValue::integer(-1),
      PropValue::string(0xDEADBEEF),
      PropValue::boolean(true),
      PropValue::boolean(false),
      PropValue::floating(-0.0),
      PropValue::floating(std::nan("")),
      PropValue::floating(std::numeric_limits<double>::infinity()),
      PropValue::null(),
      PropValue::list({}),
      PropValue::record({}),
      PropValue::record({{3, PropValue::list({PropValue::record({{4, PropValue::floating(2.5)}})})},
                         {1, PropValue::null()}}),
  };
  for (const PropValue& v : cases) {
    const Bytes b = encoded(v);
    std::size_t pos = 0;
    auto back = decode_prop_value(b, pos);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, v);
    // The decoder must stop right behind the value. In a record the next field starts there, so
    // being off by one byte would garble everything after it.
    EXPECT_EQ(pos, b.size());
  }
}

TEST(PropValueCodec, AnyNonZeroBooleanByteIsTrue) {
  const Bytes b = {0x02, 0x02};
  std::size_t pos = 0;
  EXPECT_EQ(decode_prop_value(b, pos).value(), PropValue::boolean(true));
}

TEST(PropValueCodec, DamageIsAnErrorNeverARead) {
  // Where the message is null only the kind of error is checked.
  struct Case { Bytes bytes; const char* message; };
  const Case cases[] = {
      {{0x07}, "unknown property value type: 7"},
      {{0xFF}, "unknown property value type: 255"},
      {{0x04, 0x01, 0x00, 0x00, 0x00, 0x09}, "unknown property value type: 9"},
      {{0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x06}, nullptr},  // count beyond the bytes
      {{0x05, 0xFF, 0xFF, 0xFF, 0x7F}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    std::size_t pos = 0;
    auto v = decode_prop_value(c.bytes, pos);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, IoErrorKind::InvalidData);
    if (c.message != nullptr) {
      EXPECT_EQ(v.error().message, c.message);
    }
  }
}

TEST(PropValueCodec, DeepNestingIsRefusedNotRecursedInto) {
  Bytes b;
  // Each round appends five bytes that open a list of one value, which makes a million bytes and
  // 200000 levels. One call per level could exhaust the stack, so the decoder has to give up at
  // some depth.
  for (int i = 0; i < 200000; ++i) b.insert(b.end(), {0x04, 0x01, 0x00, 0x00, 0x00});
  b.push_back(0x06);
  std::size_t pos = 0;
  auto v = decode_prop_value(b, pos);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, IoErrorKind::InvalidData);
}

TEST(RecordCodec, NodeAndEdgeLayouts) {
  // Without labels and properties a record is eight bytes: four for the name id and two for each
  // of the two counts.
  const Bytes bare = encode_node(7, {}, {}).value();
  EXPECT_EQ(bare, (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  const std::uint32_t labels[] = {1, 2};
  const PropField props[] = {{3, PropValue::integer(5)}, {4, PropValue::string(1)}};
  const Bytes node = encode_node(9, labels, props).value();
  for (bool directed : {true, false}) {
    const Bytes edge = encode_edge(9, labels, props, 10, 11, directed).value();
    // An edge record is the node record followed by nine bytes: four for the source, four for the
    // target and one for the direction.
    ASSERT_EQ(edge.size(), node.size() + 9);
    EXPECT_TRUE(std::equal(node.begin(), node.end(), edge.begin()));
    // The last byte is 0 for a directed edge and 1 for an undirected one. The edge topology list
    // uses the opposite sense, with 1 for directed, so the two must not be mixed up.
    EXPECT_EQ(edge.back(), directed ? 0 : 1);
    auto back = decode_edge(edge);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->node, (DecodedNode{{1, 2}, {props[0], props[1]}, 9}));
    EXPECT_EQ(back->src, 10u);
    EXPECT_EQ(back->tgt, 11u);
    EXPECT_EQ(back->directed, directed);
  }
  auto n = decode_node(node);
  ASSERT_TRUE(n.has_value());
  // The second value is how many bytes the record took, here all of them.
  EXPECT_EQ(n->second, node.size());
}

TEST(RecordCodec, EveryTruncationIsAnError) {
  const std::uint32_t labels[] = {1, 2, 3};
  const PropField props[] = {{3, PropValue::list({PropValue::integer(5), PropValue::record({{1, PropValue::null()}})})},
                             {4, PropValue::floating(1.5)}};
  const Bytes edge = encode_edge(9, labels, props, 10, 11, true).value();
  // Cuts at each length from zero up to one byte short. The nested list and record make some cuts
  // fall inside a count, a number or a key, and the last ones fall in the edge's own nine bytes.
  for (std::size_t len = 0; len < edge.size(); ++len) {
    const std::span<const std::uint8_t> cut(edge.data(), len);
    auto e = decode_edge(cut);
    ASSERT_FALSE(e.has_value()) << len;
    EXPECT_EQ(e.error().kind, IoErrorKind::InvalidData);
  }
  // The uncut record decodes, so the failures above come from the missing bytes and not from the
  // record.
  EXPECT_TRUE(decode_edge(edge).has_value());
}

TEST(RecordCodec, CountsBeyondSixteenBitsAreRefused) {
  // The counts are stored in sixteen bits, so 65536 would wrap to 0 and the record would read back
  // as having none.
  const std::vector<std::uint32_t> many_labels(65536, 1);
  const std::vector<PropField> many_props(65536, PropField{1, PropValue::null()});
  auto a = encode_node(0, many_labels, {});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "an element with 65536 labels cannot be stored (at most 65535)");
  auto b = encode_edge(0, {}, many_props, 0, 0, true);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "an element with 65536 properties cannot be stored (at most 65535)");
  // The largest count that fits is still accepted.
  EXPECT_TRUE(encode_node(0, std::span(many_labels).first(65535), {}).has_value());
}

// Keeps one pager and one page list for a whole test, so successive cells continue on the page
// where the last one went. The directory is declared before the pager, and members are destroyed
// in reverse, so the pager goes first.
class SlottedPageTest : public ::testing::Test {
 protected:
  void SetUp() override { pager_.emplace(Pager::create_with_cache(dir_.file("s.gdb"), 2000).value()); }
  RecordLoc store(std::size_t len, std::uint8_t fill = 0xAA) {
    const Bytes cell(len, fill);
    auto loc = store_cell(*pager_, PageType::NodeData, cell, pages_);
    EXPECT_TRUE(loc.has_value()) << loc.error().message;
    // After a failure the test goes on with a default location, and the comparison in the caller
    // is likely to fail as well.
    return loc.value_or(RecordLoc{});
  }
  Page page(std::uint32_t p) { return pager_->read_page(p).value(); }

  TempDir dir_;
  std::optional<Pager> pager_;
  std::vector<std::uint32_t> pages_;
};

TEST_F(SlottedPageTest, LargestCellFillsANewPage) {
  const RecordLoc loc = store(kMaxCell);
  EXPECT_EQ(loc, (RecordLoc{1, 0}));
  const Page p = page(1);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(slot_count(p), 1);
  // The directory starts at byte 8 and one slot takes two bytes, so the cell may begin at 10 at
  // the lowest. It then fills the rest of the page: 4096 - 10 = 4086 bytes.
  EXPECT_EQ(torvel::pager::get_u16(p, 4), 10);
  EXPECT_EQ(torvel::pager::get_u16(p, 8), 10);
  EXPECT_EQ(slot_cell(p, 1, 0).value().size(), kMaxCell);

  const Bytes too_big(kMaxCell + 1, 0);
  auto r = store_cell(*pager_, PageType::NodeData, too_big, pages_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "cell too large for page");
  // An oversized cell is the caller's doing and reports Other, while damaged pages report
  // InvalidData.
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
}

TEST_F(SlottedPageTest, CellsPackDownwardsInSlotOrder) {
  EXPECT_EQ(store(30, 1), (RecordLoc{1, 0}));
  EXPECT_EQ(store(50, 2), (RecordLoc{1, 1}));
  const Page p = page(1);
  // Cells grow down from the end of the page while the slots grow up from byte 8. The first cell
  // begins at 4066 and the second at 4016, and the field at byte 4 repeats the lowest start. A
  // cell ends where the slot before it begins, so no length is stored.
  EXPECT_EQ(torvel::pager::get_u16(p, 8), 4096 - 30);
  EXPECT_EQ(torvel::pager::get_u16(p, 10), 4096 - 80);
  EXPECT_EQ(torvel::pager::get_u16(p, 4), 4096 - 80);
  EXPECT_EQ(slot_cell(p, 1, 0).value().size(), 30u);
  EXPECT_EQ(slot_cell(p, 1, 1).value()[0], 2);
}

TEST_F(SlottedPageTest, ExactFitStaysOneByteLessStartsANewPage) {
  // After one cell of length a the page has 4096 - a - 10 bytes free; a cell of length
  // 4096 - a - 12 fits exactly (with its slot).
  store(1000);
  // The first cell begins at 3096 and a directory of two slots ends at 12, which leaves exactly
  // 3084 bytes.
  EXPECT_EQ(store(4096 - 1000 - 12), (RecordLoc{1, 1}));
  store(1000);  // page 2
  // Page 2 again has room for 3084 bytes, but this cell has 3085 and opens page 3.
  EXPECT_EQ(store(4096 - 1000 - 11), (RecordLoc{3, 0}));
  EXPECT_EQ(pages_, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(SlottedPage, DamagedDirectoryIsRefused) {
  Page ok{};
  ok[0] = 1;
  torvel::pager::put_u16(ok, 2, 2);
  torvel::pager::put_u16(ok, 4, 4000);
  torvel::pager::put_u16(ok, 8, 4050);
  torvel::pager::put_u16(ok, 10, 4000);
  // Slot 1 runs from its own start at 4000 to the start of slot 0 at 4050, hence 50 bytes.
  EXPECT_EQ(slot_cell(ok, 5, 1).value().size(), 50u);
  struct Case { std::size_t off; std::uint16_t value; };
  // Each case changes one field of the good page. In the first, 2045 slots would need 8 + 2 * 2045
  // = 4098 bytes, two more than a page has. In the second, slot 1 would begin at 4000 and end at
  // 3990.
  const Case cases[] = {
      {2, 2045},  // more slots than a page can index
      {8, 3990},  // slot 0 below slot 1: slot 1 runs backwards
      {10, 4},    // inside the slot directory
      {8, 5000},  // beyond the page
  };
  for (const Case& c : cases) {
    Page p = ok;
    torvel::pager::put_u16(p, c.off, c.value);
    auto cell = slot_cell(p, 5, 1);
    ASSERT_FALSE(cell.has_value()) << c.off << "=" << c.value;
    EXPECT_EQ(cell.error().kind, IoErrorKind::InvalidData);
  }
  // Slots count from zero, so an index equal to the count is already one too far.
  EXPECT_EQ(slot_cell(ok, 5, 2).error().message, "page 5: slot 2 not below the slot count 2");
}

// The writer that holds its last page gives the pages, locations and errors of store_cell:
// cells of every size, empty ones, pages that fill on slots or on bytes, a cell too large.
TEST(CellWriter, GivesThePagesOfStoreCell) {
  std::vector<std::size_t> lengths = {0, 1, 30, kMaxCell, 2000, 2000, 86, 0, 4000, 5, kMaxCell - 1};
  // Seven such cells hold 21 bytes and need 14 more for their slots, so about 800 fit on a page
  // and the loop fills several.
  for (int i = 0; i < 3000; ++i) lengths.push_back(i % 7);  // many slots on one page
  // The refused cell is not the last one: the small cell after it shows that both ways carry on
  // normally after the error.
  lengths.push_back(kMaxCell + 1);
  lengths.push_back(12);
  TempDir dir;
  std::vector<std::vector<Page>> files;
  std::vector<std::vector<std::string>> results;
  for (int held = 0; held < 2; ++held) {
    Pager pager = Pager::create_with_cache(dir.file("c" + std::to_string(held)), 2000).value();
    std::vector<std::uint32_t> pages;
    CellWriter writer(PageType::EdgeData);
    std::vector<std::string> out;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      const Bytes cell(lengths[k], static_cast<std::uint8_t>(k));
      // Both ways report a location or an error message as text, so the refusals are compared
      // along with the placements.
      auto loc = held ? writer.store(pager, cell) : store_cell(pager, PageType::EdgeData, cell, pages);
      out.push_back(loc ? std::to_string(loc->page) + ":" + std::to_string(loc->slot) : loc.error().message);
    }
    if (held) {
      // The writer keeps its last page in memory, so it must be flushed before the pages are read
      // back. Otherwise the final page in the pager would lack its newest cells.
      ASSERT_TRUE(writer.flush(pager));
      pages = writer.pages();
    }
    std::vector<Page> bytes;
    for (std::uint32_t p : pages) bytes.push_back(pager.read_page(p).value());
    files.push_back(std::move(bytes));
    results.push_back(std::move(out));
  }
  EXPECT_EQ(results[0][lengths.size() - 2], "cell too large for page");
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(files[1], files[0]);
}
