/*
 * Pins the byte layout of the database header page: it encodes a FileHeader with to_page, checks
 * raw bytes at fixed offsets and decodes the page again with from_page. The offsets are written
 * out by hand, so a field moved in both directions at once still fails. Some tests edit an encoded
 * page to reach states the encoder does not produce.
 */
#include "pager/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace torvel::pager;

TEST(FileHeaderCodec, FreshHeaderIsMagicVersionPageSizeAndCountOnly) {
  const Page p = to_page(FileHeader{});
  Page expected{};
  // The sixth magic byte is a NUL, so the copy counts six bytes. The version follows as a
  // little-endian 16-bit value, which puts its 2 in byte 6.
  std::memcpy(expected.data(), "RADER\0", 6);
  expected[6] = 2;
  put_u32(expected, 8, 4096);
  put_u32(expected, 12, 1);
  EXPECT_EQ(p, expected);
}

TEST(FileHeaderCodec, EveryFieldAtItsOffset) {
  FileHeader h;
  h.version = 0x0102;
  h.page_size = 0x11;
  h.page_count = 0x12;
  h.free_list_head = 0x13;
  h.node_count = 0x14;
  h.edge_count = 0x15;
  h.string_table_root = 0x16;
  h.reserved_32 = 0x17;
  h.reserved_36 = 0x18;
  h.node_label_index_root = 0x19;
  h.legacy_adjacency_root = 0x1a;
  h.edge_label_index_root = 0x1b;
  h.node_locs_root = 0x1c;
  h.edge_topo_root = 0x1d;
  h.catalog_root = 0x1e;
  h.active_graph_type = "Social";
  h.csr_root = 0x1f;
  h.index_spec_root = 0x20;
  h.name_table_root = 0x21;
  h.graph_id = 0x0123456789abcdefULL;
  const Page p = to_page(h);
  struct Field { std::size_t off; std::uint32_t value; };
  // Every value is different, so two swapped fields cannot pass. The gap between 60 and 96 holds
  // the name, in bytes 64 to 95.
  const Field fields[] = {{8, 0x11},  {12, 0x12}, {16, 0x13}, {20, 0x14}, {24, 0x15}, {28, 0x16},
                          {32, 0x17}, {36, 0x18}, {40, 0x19}, {44, 0x1a}, {48, 0x1b}, {52, 0x1c},
                          {56, 0x1d}, {60, 0x1e}, {96, 0x1f}, {100, 0x20}, {104, 0x21}};
  for (const Field& f : fields) EXPECT_EQ(get_u32(p, f.off), f.value) << "offset " << f.off;
  EXPECT_EQ(get_u16(p, 6), 0x0102);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 64)), "Social");
  EXPECT_EQ(get_u64(p, 108), 0x0123456789abcdefULL);
  for (std::size_t i = 116; i < kPageSize; ++i) ASSERT_EQ(p[i], 0) << i;
  auto back = from_page(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
}

TEST(FileHeaderCodec, ActiveNameCutToThirtyOneBytes) {
  struct Case { std::string stored; std::optional<std::string> read; };
  const Case cases[] = {
      {std::string(31, 'a'), std::string(31, 'a')},
      {std::string(32, 'b'), std::string(31, 'b')},
      {std::string(40, 'c'), std::string(31, 'c')},
      {"", std::nullopt},  // an empty name leaves byte 64 zero: no name
  };
  for (const Case& c : cases) {
    FileHeader h;
    h.active_graph_type = c.stored;
    const Page p = to_page(h);
    // Byte 95 is the last of the name field and stays zero as a terminator, which is why a 32-byte
    // name loses one byte.
    EXPECT_EQ(p[95], 0);
    EXPECT_EQ(from_page(p)->active_graph_type, c.read) << c.stored.size();
  }
  // 30 ASCII bytes and a two-byte character: the cut at 31 splits it, and the rest is not
  // UTF-8, so the name reads as none.
  FileHeader h;
  h.active_graph_type = std::string(30, 'x') + "\xC3\xA9";
  EXPECT_EQ(from_page(to_page(h))->active_graph_type, std::nullopt);
}

TEST(FileHeaderCodec, StoredNameFillingAllThirtyTwoBytes) {
  Page p = to_page(FileHeader{});
  // This leaves no terminator in the field, so the reader has to stop at byte 95 by itself and
  // return all 32 characters.
  std::memset(p.data() + 64, 'z', 32);
  EXPECT_EQ(from_page(p)->active_graph_type, std::string(32, 'z'));
  p[64] = 0xFF;
  EXPECT_EQ(from_page(p)->active_graph_type, std::nullopt);
}

TEST(FileHeaderCodec, BadMagic) {
  const char* magics[] = {"RADER\1", "radEr\0", "\0\0\0\0\0\0", "RADE\0\0"};
  for (const char* m : magics) {
    Page p = to_page(FileHeader{});
    std::memcpy(p.data(), m, 6);
    auto h = from_page(p);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message, "not a GQL database file (bad magic)");
    EXPECT_EQ(h.error().kind, torvel::util::IoErrorKind::InvalidData);
  }
}

TEST(GraphId, OddNonZeroAndDistinctInQuickSuccession) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t id = new_graph_id();
    // An odd id is never zero, so it differs from the 0 that a fresh header holds.
    EXPECT_EQ(id & 1, 1u);
    EXPECT_TRUE(seen.insert(id).second) << "repeated id after " << i << " calls";
  }
}
