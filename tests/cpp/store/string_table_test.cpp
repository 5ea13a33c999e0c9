/*
 * Checks how a string table gives texts their ids and lays them out in 4096-byte pages, down to
 * exact byte offsets. Texts go in through intern or the append calls, which write through a pager;
 * the tests then read the raw pages or load a second table from the same pager and compare. A
 * table page has a 10-byte header with the entry count at offset 8, followed by entries that start
 * with a two-byte length. A text too long for that form gets a marker, its full length and a chain
 * of overflow pages. A table that holds its current page in memory must be flushed before its
 * pages are read.
 */
#include "store/string_table.h"

#include <gtest/gtest.h>

#include "pager/pager.h"
#include "pager/temp_dir.h"

using namespace torvel::store;
using torvel::pager::get_u16;
using torvel::pager::get_u32;
using torvel::pager::Page;
using torvel::pager::PageType;
using torvel::pager::Pager;
using torvel::testing::TempDir;
using torvel::util::IoErrorKind;

namespace {

// Cycles through 26 characters from `seed`, so with the same seed a shorter text is a prefix of a
// longer one. The seeds used here stay within ASCII, which keeps one byte per character and valid
// UTF-8 wherever a text is cut.
std::string text_of(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 26);
  return s;
}

class StringTableTest : public ::testing::Test {
 protected:
  // Also called by hand to start over within a test: files_ gives each call a new file name, and
  // emplace replaces the earlier pager and table.
  void SetUp() override {
    pager_.emplace(Pager::create_with_cache(dir_.file("t" + std::to_string(files_++)), 2000).value());
    table_.emplace(StringTable::create(*pager_, PageType::StringTable).value());
  }
  // A failed intern is reported without ending the test, and UINT32_MAX then fails the caller's
  // comparison of ids as well.
  std::uint32_t intern(std::string_view s) {
    auto id = table_->intern(s, *pager_);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    return id.value_or(UINT32_MAX);
  }
  Page page(std::uint32_t p) { return pager_->read_page(p).value(); }
  // Builds a second table from what the pager holds, leaving table_ as it was; the file is not
  // closed in between.
  StringTable reload() { return StringTable::load(table_->pages(), *pager_).value(); }

  TempDir dir_;
  int files_ = 0;
  std::optional<Pager> pager_;
  std::optional<StringTable> table_;
};

}  // namespace

TEST_F(StringTableTest, NewTableIsOneEmptyPage) {
  EXPECT_EQ(table_->pages(), std::vector<std::uint32_t>{1});
  const Page p = page(1);
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(get_u16(p, 4), 4096);
  EXPECT_EQ(get_u16(p, 8), 0);
  EXPECT_EQ(table_->current_offset(), 10u);
}

TEST_F(StringTableTest, IdsInFirstInternOrderAndRepeatsWriteNothing) {
  EXPECT_EQ(intern("Person"), 0u);
  EXPECT_EQ(intern(""), 1u);
  EXPECT_EQ(intern("name"), 2u);
  // A copy of the page, so the later comparison shows whether a repeated intern changed any byte.
  const Page before = page(1);
  const std::uint32_t pages_before = pager_->page_count();
  EXPECT_EQ(intern("Person"), 0u);
  EXPECT_EQ(intern(""), 1u);
  EXPECT_EQ(page(1), before);
  EXPECT_EQ(pager_->page_count(), pages_before);
  EXPECT_EQ(get_u16(before, 8), 3);
  EXPECT_EQ(get_u16(before, 10), 6);   // "Person"
  EXPECT_EQ(get_u16(before, 18), 0);   // the empty text: a two-byte entry
  EXPECT_EQ(get_u16(before, 20), 4);   // "name"
  // Each entry takes 2 bytes plus its text: 10 + 8 = 18, then 18 + 2 = 20, then 20 + 6 = 26.
  EXPECT_EQ(table_->current_offset(), 26u);
}

TEST_F(StringTableTest, ShortAndLongEntriesAndTheirOverflowPages) {
  struct Case {
    std::size_t len;
    bool long_entry;
    std::size_t overflow_pages;
  };
  // Each case starts on a fresh page (offset 10): a long entry keeps 4076 bytes inline.
  const Case cases[] = {
      {4084, false, 0}, {4085, true, 1}, {4076 + 4084, true, 1}, {4076 + 4084 + 1, true, 2}, {30000, true, 7},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    SetUp();
    const std::string text = text_of(c.len);
    const std::uint32_t before = pager_->page_count();
    EXPECT_EQ(intern(text), 0u);
    EXPECT_EQ(pager_->page_count() - before, c.overflow_pages) << c.len;
    const Page p = page(1);
    EXPECT_EQ(get_u16(p, 8), 1);
    if (!c.long_entry) {
      EXPECT_EQ(get_u16(p, 10), c.len);
      continue;
    }
    // The head of a long entry: the marker 0xFFFF in place of a length, the full length in four
    // bytes, then the number of the first overflow page. The inline text starts at 20.
    EXPECT_EQ(get_u16(p, 10), 0xFFFF);
    EXPECT_EQ(get_u32(p, 12), c.len);
    EXPECT_EQ(get_u32(p, 16), 2u);  // overflow pages follow the table page
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p.data() + 20), 4076), text.substr(0, 4076));
    // The overflow pages were allocated one after another from page 2, so the last is 1 + n; its
    // zero link at offset 8 ends the chain.
    const Page last = page(1 + c.overflow_pages);
    EXPECT_EQ(last[0], 6);
    EXPECT_EQ(get_u32(last, 8), 0u);
    EXPECT_EQ(reload().get(0), text);
  }
}

TEST_F(StringTableTest, LongEntryAtTheLastHeadOffsetHasNoInlineBytes) {
  intern(text_of(4074));  // 2 + 4074 bytes from offset 10: the next entry starts at 4086
  EXPECT_EQ(table_->current_offset(), 4086u);
  const std::string big = text_of(4085, 'A');
  EXPECT_EQ(intern(big), 1u);
  const Page p = page(1);
  // The 10-byte head ends exactly at 4096, so 4086 is the last offset where one fits and the whole
  // text goes to overflow pages.
  EXPECT_EQ(get_u16(p, 4086), 0xFFFF);
  EXPECT_EQ(get_u32(p, 4088), 4085u);
  EXPECT_EQ(table_->pages().size(), 1u);
  EXPECT_EQ(pager_->page_count(), 4u);  // two overflow pages: 4084 + 1
  EXPECT_EQ(reload().get(1), big);
  // The page is full: the next entry, however short, starts a new page.
  EXPECT_EQ(intern("x"), 2u);
  EXPECT_EQ(table_->pages().size(), 2u);
}

TEST_F(StringTableTest, ShortEntryThatDoesNotFitStartsANewPage) {
  intern(text_of(4000));
  intern(text_of(90, 'b'));  // 10 + 4002 + 92 = 4104 > 4096
  EXPECT_EQ(table_->pages(), (std::vector<std::uint32_t>{1, 2}));
  const Page p = page(1);
  EXPECT_EQ(get_u16(p, 8), 1);
  // A short entry is not split between pages. The first ends at 10 + 2 + 4000 = 4012, and the rest
  // of its page stays zero.
  for (std::size_t i = 4012; i < 4096; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(get_u16(page(2), 8), 1);
}

TEST_F(StringTableTest, LoadGivesTheTextsInIdOrder) {
  std::vector<std::string> texts = {"a", "", text_of(5000), "ü", text_of(4084), "b", text_of(9000, 'c')};
  // The numbered prefix keeps these texts distinct; a repeat would get its earlier id and break
  // the match between id and index.
  for (int round = 0; round < 50; ++round) texts.push_back("t" + std::to_string(round) + text_of(round * 37));
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(intern(texts[i]), i);
  StringTable loaded = reload();
  ASSERT_EQ(loaded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(loaded.get(i), texts[i]) << i;
  // current_page is an index into pages(), not a page number; overflow pages lie between the table
  // pages, so the two differ.
  EXPECT_EQ(loaded.current_page(), table_->pages().size() - 1);
  EXPECT_EQ(loaded.current_offset(), table_->current_offset());
  EXPECT_EQ(loaded.find(texts.size()), std::nullopt);
  EXPECT_EQ(loaded.lookup(texts[3]), 3u);
}

// Enough texts to grow the reverse map many times, with repeats and prefixes of one another
// interleaved: every text keeps its first id, through growth, reserve and a reload.
TEST_F(StringTableTest, ManyTextsKeepTheirIdsAsTheLookUpGrows) {
  std::vector<std::string> texts;
  // Multiples of three are bare numbers and the others carry an `n`, so `n0` and `1` are never
  // added, though they closely resemble texts that are.
  for (int i = 0; i < 6000; ++i) texts.push_back(i % 3 == 0 ? std::to_string(i) : "n" + std::to_string(i));
  texts.push_back("");
  texts.push_back("n");
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(intern(texts[i]), next++) << texts[i];
    // Looks up a text from halfway back; `next` does not advance, so a repeat that took a new id
    // would also fail the following round.
    if (i % 7 == 0) {
      ASSERT_EQ(intern(texts[i / 2]), i / 2) << texts[i / 2];
    }
    if (i == 1000) table_->reserve(10000, 80000);
  }
  EXPECT_EQ(table_->size(), texts.size());
  for (const char* absent : {"6000", "n6000", "n0", "1", " ", "nn"}) EXPECT_EQ(table_->lookup(absent), std::nullopt) << absent;
  StringTable loaded = reload();
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(loaded.lookup(texts[i]), i) << texts[i];
  EXPECT_EQ(loaded.lookup("n0"), std::nullopt);
}

TEST_F(StringTableTest, DuplicateTextInALoadedTableMapsToItsLaterId) {
  intern("dup");
  intern("other");
  // A second "dup" entry written by hand, as a damaged or foreign writer might leave it.
  ASSERT_TRUE(pager_->update_page(1, [](Page& p) {
    // The entries end at 10 + 5 + 7 = 22, so the third has its length there and its text at 24.
    // The count must rise to 3 as well, or load would not reach it. Calling intern could not make
    // this entry, as it returns the first id.
    torvel::pager::put_u16(p, 22, 3);
    std::memcpy(p.data() + 24, "dup", 3);
    torvel::pager::put_u16(p, 8, 3);
  }).has_value());
  StringTable loaded = reload();
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded.lookup("dup"), 2u);
}

TEST_F(StringTableTest, DamagedPagesAreInvalidData) {
  intern("hello");
  intern(text_of(9000));  // overflow pages 2 and 3
  const Page good = page(1);
  struct Case {
    const char* what;
    std::function<void(Page& table, Page& overflow)> damage;
    const char* message;
  };
  // `hello` takes 10 to 17, so the long entry has its marker at 17, its length at 19 and its first
  // overflow page at 23. A length of 4090 from offset 12 would end at 4102, past the page. A null
  // message means that only the error kind is checked.
  const Case cases[] = {
      {"bad utf-8", [](Page& t, Page&) { t[12] = 0xFF; }, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"entry past page", [](Page& t, Page&) { torvel::pager::put_u16(t, 10, 4090); }, nullptr},
      {"count past page", [](Page& t, Page&) { torvel::pager::put_u16(t, 8, 3000); }, nullptr},
      {"not a table page", [](Page& t, Page&) { t[0] = 4; }, nullptr},
      {"length beyond the file", [](Page& t, Page&) { torvel::pager::put_u32(t, 19, 0xFFFFFFF0); }, nullptr},
      {"chain ends early", [](Page&, Page& o) { torvel::pager::put_u32(o, 8, 0); },
       "string table page 1: overflow chain of a long entry ends early"},
      {"chain loops", [](Page&, Page& o) { torvel::pager::put_u32(o, 8, 2); },
       "string table page 1: overflow chain of a long entry loops or reuses page 2"},
      {"chain to another kind", [](Page& t, Page&) { torvel::pager::put_u32(t, 23, 1); }, nullptr},
      {"chain leaves the file", [](Page& t, Page&) { torvel::pager::put_u32(t, 23, 77); }, "page 77 out of range (total: 4)"},
  };
  const Page good_overflow = page(2);
  for (const Case& c : cases) {
    // Every case damages fresh copies and writes both pages back, so no damage carries over from
    // the case before.
    Page t = good, o = good_overflow;
    c.damage(t, o);
    ASSERT_TRUE(pager_->write_page(1, t).has_value());
    ASSERT_TRUE(pager_->write_page(2, o).has_value());
    auto loaded = StringTable::load(table_->pages(), *pager_);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    if (c.message != nullptr) {
      EXPECT_EQ(loaded.error().message, c.message) << c.what;
    }
    // The link to page 77 is checked by its message alone, as its error kind may differ.
    if (std::string_view(c.what) != "chain leaves the file") {
      EXPECT_EQ(loaded.error().kind, IoErrorKind::InvalidData) << c.what;
    }
  }
}

// A table whose current page is held in memory writes, once flushed, the same pages as one
// that updates every entry in the pager; append_new and append_unkept give the ids intern
// would give to new texts, and a later intern finds what they added (the unkept texts once
// given back).
TEST(StringTableHeld, WritesThePagesOfTheUpdatedTable) {
  const std::vector<std::string> texts = {"Person", "", text_of(4084), text_of(5000, 'b'), "x",
                                          text_of(4000, 'c'), text_of(9000, 'd'), "Person", "y", text_of(200)};
  TempDir dir;
  std::vector<std::vector<Page>> files;
  // 0 updated per entry, 1 held, 2 held and appended, 3 the same with the first four unkept
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    Pager pager = Pager::create_with_cache(dir.file("t" + std::to_string(mode)), 2000).value();
    StringTable table = StringTable::create(pager, PageType::StringTable).value();
    // The hold starts before the first text, so all entries of this run pass through the held
    // page.
    if (mode > 0) {
      ASSERT_TRUE(table.hold_current_page(pager));
    }
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Appending is only for texts the table lacks; the repeat goes through intern.
      const bool append = mode >= 2 && i != 7;
      // Must come before index 7, where intern has to find `Person` among the unkept texts. Using
      // the id as an index is right for ids 0 to 6 only: the repeat shifts the rest, so id 7 is
      // `y` at index 8.
      if (mode == 3 && i == 4) table.keep_texts([&](std::uint32_t id) { return std::string_view(texts[id]); });
      auto id = mode == 3 && i < 4 ? table.append_unkept(texts[i], pager)
                : append           ? table.append_new(texts[i], pager)
                                   : table.intern(texts[i], pager);
      ASSERT_TRUE(id.has_value()) << id.error().message;
      ids.push_back(*id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 0, 7, 8}));
    EXPECT_EQ(table.lookup("y"), 7u);
    // Without the flush, the pager could still lack what the held page contains when its pages are
    // read below.
    ASSERT_TRUE(table.flush(pager));
    std::vector<Page> pages;
    // Takes in the overflow pages too, so the runs must agree on the order of allocation as well
    // as on the bytes.
    for (std::uint32_t p = 1; p < pager.page_count(); ++p) pages.push_back(pager.read_page(p).value());
    files.push_back(std::move(pages));
    StringTable loaded = StringTable::load(table.pages(), pager).value();
    ASSERT_EQ(loaded.size(), 9u);
    for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(loaded.get(i), table.get(i));
  }
  // Run 0, which updates the pager for each entry, is the reference for the other three.
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2], files[0]);
  EXPECT_EQ(files[3], files[0]);
}
