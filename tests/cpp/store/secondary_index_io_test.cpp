/*
 * Stores text across linked pager pages and keeps the list of declared secondary indexes as such a
 * text. The chain tests write, read back and free text through one pager and watch its page count
 * and free list to see whether pages are reused. The document tests turn index specs into JSON and
 * back, first in memory and then through a chain of type SecondaryIndex. A root page number, with
 * 0 for no document, is what links a write to the later read, rewrite or free.
 */
#include "store/secondary_index_io.h"

#include <gtest/gtest.h>

#include "pager/pager.h"
#include "store/blob_chain.h"
#include "support/temp_dir.h"

using torvel::pager::Pager;
using torvel::pager::PageType;
using torvel::store::IndexKind;
using torvel::store::IndexSpec;
using torvel::store::secondary_index_io::DeclaredSpec;
using torvel::testing::TempDir;
using torvel::util::IoErrorKind;
namespace io = torvel::store::secondary_index_io;
namespace store = torvel::store;

namespace {

// Callers declare the TempDir before the pager, so the pager is destroyed first and the directory
// outlives the file inside it.
Pager fresh_pager(const TempDir& dir, const char* name = "db.gdb") {
  return Pager::create_with_cache((dir.path() / name).string(), 64).value();
}

}  // namespace

// The root page holds 4080 bytes of text and a later page 4084, so two pages end at 4080 + 4084 =
// 8164 and byte 8165 needs a third. Each length here sits on one side of such a boundary.
TEST(BlobChain, PageCounts) {
  struct Case { std::size_t length, pages; };
  for (Case c : {Case{1, 1}, Case{4080, 1}, Case{4081, 2}, Case{8164, 2}, Case{8165, 3}}) {
    EXPECT_EQ(store::blob_page_count(c.length), c.pages) << c.length;
  }
}

TEST(BlobChain, RoundTripAcrossPageSizes) {
  TempDir dir;
  Pager pager = fresh_pager(dir);
  for (std::size_t length : {1u, 4080u, 4081u, 8164u, 8165u, 20000u}) {
    std::string text(length, 'x');
    // The 26-letter cycle does not line up with the page sizes: the second page starts at byte
    // 4080 with 'y' and the third at byte 8164 with 'a'. Swapped pages or dropped bytes would
    // therefore change the text read back.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    // The growth equals the chain length only while no free pages are waiting. The second write at
    // the end of each round takes up the pages just freed, so the next round starts with none. For
    // 20000 bytes the growth is five pages.
    const std::uint32_t before = pager.page_count();
    auto root = store::write_blob_chain(pager, text, PageType::SecondaryIndex);
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(pager.page_count() - before, store::blob_page_count(length));
    auto back = store::read_blob_chain(pager, *root, PageType::SecondaryIndex, "secondary-index");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
    // Freeing returns every page for reuse: a second write of the same size grows nothing.
    ASSERT_TRUE(store::free_blob_chain(pager, *root));
    const std::uint32_t after_free = pager.page_count();
    ASSERT_TRUE(store::write_blob_chain(pager, text, PageType::Catalog));
    EXPECT_EQ(pager.page_count(), after_free);
  }
}

// A damaged chain: a huge length whose next pointer loops back to the root. The walk stops
// after as many pages as the file holds, and freeing refuses before touching anything.
TEST(BlobChain, LoopingChainIsBounded) {
  TempDir dir;
  Pager pager = fresh_pager(dir);
  auto root = store::write_blob_chain(pager, "[]", PageType::SecondaryIndex);
  ASSERT_TRUE(root);
  // Offset 8 of the root holds the next page number and offset 12 the text length. Both are
  // overwritten in place, so the two-byte chain now claims about 4 GB and points at itself.
  ASSERT_TRUE(pager.update_page(*root, [&](torvel::pager::Page& p) {
    torvel::pager::put_u32(p, 8, *root);
    torvel::pager::put_u32(p, 12, 0xFFFFFFFFu);
  }));
  auto text = store::read_blob_chain(pager, *root, PageType::SecondaryIndex, "secondary-index");
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), 4080u + pager.page_bound() * 4084u);
  const std::uint32_t free_head = pager.header().free_list_head;
  auto freed = store::free_blob_chain(pager, *root);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(pager.header().free_list_head, free_head);
}

TEST(IndexSpecDocument, EncodesDeclaredSpecsCompactly) {
  const std::vector<IndexSpec> specs = {
      {"Person_email_auto_hash", "Person", "email", IndexKind::Hash, true, 3},
      {"by \"age\"", "Person", "age", IndexKind::BTree, false, 2},
      {"h", "L\xc3\xa9", "p", IndexKind::Hash, false, 0},
  };
  // Only the declared specs appear, in their given order. The flag and the entry count are not
  // stored, quotes are escaped, the UTF-8 label passes through as raw bytes, and the kind becomes
  // 0 for Hash or 1 for BTree.
  EXPECT_EQ(io::encode_specs(specs),
            "[{\"name\":\"by \\\"age\\\"\",\"label\":\"Person\",\"prop\":\"age\",\"kind\":1},"
            "{\"name\":\"h\",\"label\":\"L\xc3\xa9\",\"prop\":\"p\",\"kind\":0}]");
  EXPECT_EQ(io::encode_specs(std::span(specs).first(1)), "");
}

TEST(IndexSpecDocument, Decoding) {
  struct Case { const char* text; std::vector<DeclaredSpec> want; const char* error; };
  // A spec may be an object with its fields in any order, unknown fields being skipped, or an
  // array in the order name, label, prop, kind. Kind 7 still reads as BTree, while 256 and -1 are
  // refused. A null error expects success; a message is compared only when the case gives one.
  const Case cases[] = {
      {R"([{"name":"a","label":"L","prop":"p","kind":7}])", {{"a", "L", "p", IndexKind::BTree}}, nullptr},
      {R"([{"kind":0,"prop":"p","extra":[1],"label":"L","name":"a"}])", {{"a", "L", "p", IndexKind::Hash}}, nullptr},
      {R"([["a","L","p",1]])", {{"a", "L", "p", IndexKind::BTree}}, nullptr},
      {"[]\n", {}, nullptr},
      {" [] \t\r\n", {}, nullptr},
      {R"([{"name":"a","label":"L","prop":"p"}])", {}, "missing field `kind`"},
      {R"([{"name":"a","name":"b","label":"L","prop":"p","kind":0}])", {}, "duplicate field `name`"},
      {R"([{"name":"a","label":"L","prop":"p","kind":256}])", {}, ""},
      {R"([{"name":"a","label":"L","prop":"p","kind":-1}])", {}, ""},
      {R"([{"name":1,"label":"L","prop":"p","kind":0}])", {}, ""},
      {R"([["a","L","p"]])", {}, ""},
      {"[]x", {}, ""},
      {"{}", {}, ""},
  };
  for (const Case& c : cases) {
    auto got = io::decode_specs(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      if (*c.error != '\0') {
        EXPECT_EQ(got.error(), c.error) << c.text;
      }
    }
  }
}

TEST(IndexSpecDocument, WriteAndReadThroughPages) {
  TempDir dir;
  Pager pager = fresh_pager(dir);
  std::vector<IndexSpec> specs = {{"Person_email_auto_btree", "Person", "email", IndexKind::BTree, true, 3}};
  const std::uint32_t pages = pager.page_count();
  // The last argument is the root of the document being replaced, and 0 says there is none yet.
  auto none = io::write_specs(pager, specs, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u) << "only automatic indexes: nothing written";
  EXPECT_EQ(pager.page_count(), pages);
  EXPECT_EQ(io::read_specs(pager, 0).value(), std::vector<DeclaredSpec>{});

  // Enough specs for a chain of several pages.
  for (int i = 0; i < 200; ++i) {
    // The 200 declared specs encode to about 14,500 bytes, which takes four pages.
    specs.push_back({"index_number_" + std::to_string(i), "Label" + std::to_string(i), "property",
                     i % 2 ? IndexKind::BTree : IndexKind::Hash, false, 0});
  }
  auto root = io::write_specs(pager, specs, 0);
  ASSERT_TRUE(root);
  ASSERT_NE(*root, 0u);
  auto back = io::read_specs(pager, *root);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 200u);
  // The automatic spec at the front of the input is not stored, so position 7 holds the spec made
  // with i = 7, which is odd and so BTree.
  EXPECT_EQ((*back)[7], (DeclaredSpec{"index_number_7", "Label7", "property", IndexKind::BTree}));

  // Rewriting frees the old chain first, so its pages are reused.
  const std::uint32_t grown = pager.page_count();
  auto again = io::write_specs(pager, specs, *root);
  ASSERT_TRUE(again);
  EXPECT_EQ(pager.page_count(), grown);
}

TEST(IndexSpecDocument, ReadErrors) {
  TempDir dir;
  Pager pager = fresh_pager(dir);
  auto catalog = store::write_blob_chain(pager, "[]", PageType::Catalog);
  ASSERT_TRUE(catalog);
  // The chain's text would decode, so it is the page type alone that makes this read fail.
  auto wrong = io::read_specs(pager, *catalog);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(wrong.error().message, "secondary-index root page " + std::to_string(*catalog) +
                                       " has type Catalog, expected SecondaryIndex");

  auto missing = store::write_blob_chain(pager, R"([{"name":"a","label":"L","prop":"p"}])",
                                         PageType::SecondaryIndex);
  auto err = io::read_specs(pager, *missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(err.error().message, "ddl-index: missing field `kind`");

  auto stray = store::write_blob_chain(pager, "[]!", PageType::SecondaryIndex);
  auto bad = io::read_specs(pager, *stray);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(bad.error().message.rfind("ddl-index: ", 0), 0u);

  auto out_of_range = io::read_specs(pager, 999);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind, IoErrorKind::InvalidInput);
}
