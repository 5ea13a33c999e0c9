/*
 * Runs the pager against real files in a scratch directory and compares three views of the same
 * data: what the pager returns, what its header says, and the bytes a separate read of the file
 * finds. Pages are allocated, written, freed and read through one pager, and the file is then
 * inspected or opened by another. Ordinary pagers are expected to put changes on disk at once,
 * while unpublished and appending ones hold back until publish. Cache tests tell a cached page
 * from a reread one by changing the file behind the pager.
 */
#include "pager/pager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pager/temp_dir.h"

using namespace torvel::pager;
using torvel::testing::read_file;
using torvel::testing::TempDir;
using torvel::testing::write_file;
using torvel::util::IoErrorKind;

namespace {

// A page of one repeated byte can be compared whole, so a partial write or a read from the wrong
// page shows up.
Page filled(std::uint8_t b) {
  Page p;
  p.fill(b);
  return p;
}

// Overwrites one page of the file through a separate descriptor, behind the pager's back.
void poke_page(const std::string& path, std::uint32_t page, std::uint8_t b) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const Page p = filled(b);
  ASSERT_EQ(::pwrite(fd, p.data(), p.size(), static_cast<off_t>(page) * 4096), 4096);
  ::close(fd);
}

// The header goes through to_page, so the magic and the length are right and only the version or
// the page size can decide whether the file opens.
std::vector<unsigned char> header_bytes(std::uint16_t version, std::uint32_t page_size = 4096) {
  FileHeader h;
  h.version = version;
  h.page_size = page_size;
  const Page p = to_page(h);
  return {p.begin(), p.end()};
}

}  // namespace

TEST(PagerCreate, NewFileIsOneHeaderPageAndReopens) {
  TempDir dir;
  const std::string path = dir.file("a.gdb");
  {
    // The inner scope destroys this pager before the file is measured and reopened, so the second
    // pager has only the file to go by.
    auto pager = Pager::create_with_cache(path, kDefaultCachePages);
    ASSERT_TRUE(pager.has_value()) << pager.error().message;
    EXPECT_EQ(pager->page_count(), 1u);
  }
  EXPECT_EQ(read_file(path).size(), 4096u);
  auto pager = Pager::open_with_cache(path, kDefaultCachePages);
  ASSERT_TRUE(pager.has_value());
  EXPECT_EQ(pager->header().page_count, 1u);
  EXPECT_EQ(pager->header().version, 2);
  EXPECT_EQ(pager->header().graph_id, 0u);
  EXPECT_EQ(pager->header().free_list_head, 0u);
}

TEST(PagerCreate, ExistingFileIsRefusedAndUntouched) {
  TempDir dir;
  const std::string path = dir.file("taken");
  const std::vector<unsigned char> original = {'k', 'e', 'e', 'p'};
  write_file(path, original);
  // Both ways of creating a file must refuse a taken name. The contents are compared after each
  // attempt, so a creator that truncates first and fails later is caught.
  for (auto create : {&Pager::create_with_cache, &Pager::create_unpublished}) {
    auto pager = create(path, kDefaultCachePages);
    ASSERT_FALSE(pager.has_value());
    EXPECT_EQ(pager.error().message, "File exists (os error 17)");
    EXPECT_EQ(pager.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(path), original);
  }
}

TEST(PagerOpen, RefusalsCarryTheirTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string message;  // "{path}" is replaced by the file's path
  };
  // Only the sixth magic byte is wrong here. The length is a full page and the version is 2, so
  // the refusal can come from nothing but the magic.
  std::vector<unsigned char> rader1(4096, 0);
  std::memcpy(rader1.data(), "RADER\1", 6);
  rader1[6] = 2;
  // The 100-byte file is all zeros and so has a bad magic too, yet the expected text speaks of its
  // length: the size is judged before the contents. Versions 0 and 3 sit just outside the accepted
  // range of 1 to 2, and 65535 is the largest value the 16-bit field can hold.
  const Case cases[] = {
      {"short", std::vector<unsigned char>(100, 0),
       "{path} is not a torvel database (a file of 100 bytes, shorter than the 4096-byte header)"},
      {"empty", {}, "{path} is not a torvel database (an empty file)"},
      {"rader1", rader1, "{path} is not a torvel database (bad magic)"},
      {"v0", header_bytes(0), "{path}: database format version 0 is older than this build supports (min 1)."},
      {"v3", header_bytes(3),
       "{path}: database format version 3 is newer than this build supports (max 2). Upgrade torvel, or re-save "
       "the database with a build that can read it."},
      {"v65535", header_bytes(65535),
       "{path}: database format version 65535 is newer than this build supports (max 2). Upgrade torvel, or "
       "re-save the database with a build that can read it."},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    write_file(path, c.bytes);
    auto pager = Pager::open_with_cache(path, kDefaultCachePages);
    ASSERT_FALSE(pager.has_value()) << c.name;
    std::string expected = c.message;
    // The directory is known only at run time, so the path is put in here; 6 is the length of the
    // placeholder.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(pager.error().message, expected) << c.name;
  }
  auto missing = Pager::open_with_cache(dir.file("missing"), kDefaultCachePages);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(PagerOpen, VersionsOneAndTwoOpenAndPageSizeIsIgnored) {
  TempDir dir;
  // The stored page sizes 512 and 0 do not match the real 4096-byte pages, and the file must open
  // all the same.
  const struct { std::uint16_t version; std::uint32_t page_size; } cases[] = {{1, 4096}, {2, 4096}, {2, 512}, {1, 0}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("v" + std::to_string(i++));
    write_file(path, header_bytes(c.version, c.page_size));
    auto pager = Pager::open_with_cache(path, kDefaultCachePages);
    ASSERT_TRUE(pager.has_value()) << pager.error().message;
    EXPECT_EQ(pager->header().version, c.version);
  }
}

TEST(PagerPages, OutOfRangeNamesThePageAndTheTotal) {
  TempDir dir;
  auto pager = Pager::create_with_cache(dir.file("a"), kDefaultCachePages);
  ASSERT_TRUE(pager.has_value());
  // A new file has only page 0, so page 1 is the first one out of range. UINT32_MAX would wrap to
  // 0 in a check that adds one to the page number.
  for (std::uint32_t page : {1u, 7u, UINT32_MAX}) {
    auto r = pager->read_page(page);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "page " + std::to_string(page) + " out of range (total: 1)");
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  ASSERT_TRUE(pager->allocate_page().has_value());
  EXPECT_EQ(pager->read_page(2).error().message, "page 2 out of range (total: 2)");
}

TEST(PagerPages, AllocateExtendsTheFileWithAFreshPage) {
  TempDir dir;
  const std::string path = dir.file("a");
  auto pager = Pager::create_with_cache(path, kDefaultCachePages);
  ASSERT_TRUE(pager.has_value());
  // Page n starts at byte 4096 * n, so after page 2 is allocated the file holds three pages, 12288
  // bytes.
  for (std::uint32_t expected = 1; expected <= 3; ++expected) {
    auto page = pager->allocate_page();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, expected);
    const auto bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 4096u * (expected + 1));
    EXPECT_EQ(bytes[4096 * expected], 7);             // Free
    // The cell start is a little-endian 16-bit value in bytes 4 and 5: 4096 is 0x1000, so byte 4
    // is 0x00 and byte 5 is 0x10.
    EXPECT_EQ(bytes[4096 * expected + 5], 0x10);      // cell start 4096
    EXPECT_EQ(get_u32(to_page(pager->header()), 12), expected + 1);
    // The page count is on disk as soon as allocate_page returns.
    Page disk;
    std::memcpy(disk.data(), bytes.data(), 4096);
    EXPECT_EQ(from_page(disk)->page_count, expected + 1);
  }
  EXPECT_EQ(pager->read_page(2).value(), fresh_page());
}

TEST(PagerPages, FreedPageIsTheNextOneAllocated) {
  TempDir dir;
  const std::string path = dir.file("a");
  auto pager = Pager::create_with_cache(path, kDefaultCachePages);
  ASSERT_TRUE(pager.has_value());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pager->allocate_page().has_value());
  // Pages 1 to 4 exist now. Freeing 2 and then 3 builds the list 3, 2, end: each freed page stores
  // the previous head in its first four bytes, and the header points to the newest.
  ASSERT_TRUE(pager->free_page(2).has_value());
  ASSERT_TRUE(pager->free_page(3).has_value());
  EXPECT_EQ(pager->header().free_list_head, 3u);
  // The freed image: next free page, then 0x00 0x10, zeros; no page-type byte.
  Page freed3 = pager->read_page(3).value();
  EXPECT_EQ(get_u32(freed3, 0), 2u);
  EXPECT_EQ(freed3[4], 0);
  EXPECT_EQ(freed3[5], 0x10);
  {
    // The first pager is still open and nothing was published, so the new list head must already
    // have been on disk when free_page returned.
    auto reopened = Pager::open_with_cache(path, kDefaultCachePages);
    EXPECT_EQ(reopened->header().free_list_head, 3u);
  }
  EXPECT_EQ(pager->allocate_page().value(), 3u);  // last freed, first reused
  EXPECT_EQ(pager->allocate_page().value(), 2u);
  EXPECT_EQ(pager->allocate_page().value(), 5u);  // list empty: the file grows
  auto zero = pager->free_page(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "cannot free page 0 (file header)");
  EXPECT_EQ(zero.error().kind, IoErrorKind::InvalidInput);
  // Reusing 3 and 2 left the count alone and page 5 raised it to 6, so 6 is the first number past
  // the end.
  EXPECT_EQ(pager->free_page(6).error().message, "page 6 out of range (total: 6)");
}

TEST(PagerPages, DamagedFreeListIsRefusedInsteadOfHandingOutALivePage) {
  TempDir dir;
  auto pager = Pager::create_with_cache(dir.file("a"), kDefaultCachePages);
  ASSERT_TRUE(pager.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pager->allocate_page().has_value());
  struct Case { std::uint32_t head; Page page; };
  // The file has pages 0 to 3. This image has the form of a freed page but names itself as the
  // next one, so following it would hand out page 2 again and again.
  Page self_loop{}; put_u32(self_loop, 0, 2); self_loop[5] = 0x10;
  // A well-formed freed image whose next page, 99, lies past the four pages of the file.
  Page beyond{}; put_u32(beyond, 0, 99); beyond[5] = 0x10;
  Page in_use = filled(1);  // a record page, not a freed image
  for (const Page& p : {self_loop, beyond, in_use}) {
    ASSERT_TRUE(pager->write_page(2, p).has_value());
    // The head is set in memory on every round, so each allocation starts from the damaged page 2
    // whatever the previous attempt did.
    pager->header().free_list_head = 2;
    auto r = pager->allocate_page();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }
  // A header that counts no pages at all would hand out page 0 itself.
  pager->header().free_list_head = 0;
  // With the free list empty, allocation has to grow the file and would take the page count, 0, as
  // the new page's number.
  pager->header().page_count = 0;
  auto zero = pager->allocate_page();
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "damaged header: page count 0");
}

TEST(PagerCache, WrittenPageIsReadFromTheCache) {
  TempDir dir;
  const std::string path = dir.file("a");
  auto pager = Pager::create_with_cache(path, kDefaultCachePages);
  ASSERT_TRUE(pager.has_value());
  const std::uint32_t p = pager->allocate_page().value();
  ASSERT_TRUE(pager->write_page(p, filled(0xAB)).has_value());
  EXPECT_EQ(read_file(path)[4096 * p + 100], 0xAB);  // write-through
  // The file now holds 0xCD and the cache 0xAB, so the next read shows which of the two it used.
  poke_page(path, p, 0xCD);
  EXPECT_EQ(pager->read_page(p).value(), filled(0xAB));
  // The header is kept apart from the page cache: creating the file and allocating a page did not
  // put page 0 in it.
  EXPECT_FALSE(pager->is_cached(0));
}

TEST(PagerCache, LeastRecentlyUsedPageIsEvicted) {
  TempDir dir;
  const std::string path = dir.file("a");
  {
    auto pager = Pager::create_with_cache(path, kDefaultCachePages);
    // This makes pages 1 to 2001, one more than the default cache holds. They are made by a pager
    // of their own, so that the reads below decide what the second pager has cached.
    for (int i = 0; i < 2001; ++i) ASSERT_TRUE(pager->allocate_page().has_value());
  }
  auto pager = Pager::open_with_cache(path, kDefaultCachePages);
  ASSERT_TRUE(pager.has_value());
  // These reads fill the cache exactly, with page 1 as the oldest entry. Without the second read
  // of page 1, page 2001 would push out page 1 and not page 2.
  for (std::uint32_t p = 1; p <= 2000; ++p) ASSERT_TRUE(pager->read_page(p).has_value());
  ASSERT_TRUE(pager->read_page(1).has_value());  // page 1 is now the most recent; 2 the least
  ASSERT_TRUE(pager->read_page(2001).has_value());
  EXPECT_EQ(pager->cached_pages(), 2000u);
  EXPECT_TRUE(pager->is_cached(1));
  EXPECT_FALSE(pager->is_cached(2));
  EXPECT_TRUE(pager->is_cached(3));
  // The evicted page comes from the file again (evicting page 3 in turn); a cached one does not.
  poke_page(path, 2, 0x22);
  // Page 4 is changed on disk too but stays cached, so it must still read as the fresh image,
  // while page 2 shows its new bytes.
  poke_page(path, 4, 0x44);
  EXPECT_EQ(pager->read_page(2).value(), filled(0x22));
  EXPECT_FALSE(pager->is_cached(3));
  EXPECT_EQ(pager->read_page(4).value(), fresh_page());
  EXPECT_EQ(pager->cached_pages(), 2000u);
}

TEST(PagerCache, ZeroCapacityStillKeepsThePageJustRead) {
  TempDir dir;
  auto pager = Pager::create_with_cache(dir.file("a"), 0);
  ASSERT_TRUE(pager.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pager->allocate_page().has_value());
  for (std::uint32_t p = 1; p <= 3; ++p) {
    ASSERT_TRUE(pager->read_page(p).has_value());
    EXPECT_TRUE(pager->is_cached(p));
    // Capacity 0 acts as 1: each page read replaces the one before it, so the count stays at one.
    EXPECT_EQ(pager->cached_pages(), 1u);
  }
}

TEST(PagerUnpublished, NothingOpensUntilPublish) {
  TempDir dir;
  const std::string path = dir.file("new.gdb");
  auto pager = Pager::create_unpublished(path, 4);  // a small cache forces write-back evictions
  ASSERT_TRUE(pager.has_value());
  for (std::uint8_t i = 1; i <= 20; ++i) {
    const std::uint32_t p = pager->allocate_page().value();
    ASSERT_TRUE(pager->write_page(p, filled(i)).has_value());
    // Only byte 0 changes, so page 1 ends as 101 followed by 1s. The different first byte shows
    // later that both the write and the update on top of it survived eviction from the four-page
    // cache.
    ASSERT_TRUE(pager->update_page(p, [&](Page& bytes) { bytes[0] = static_cast<std::uint8_t>(i + 100); }).has_value());
    // The open is tried after every page because evictions may already have written part of the
    // file by then; even so, it must not pass for a database.
    auto open = Pager::open_with_cache(path, kDefaultCachePages);
    ASSERT_FALSE(open.has_value()) << "file opened before publish, after page " << int(i);
  }
  // Allocated and never written: reads as the fresh image and reaches the file as one.
  const std::uint32_t untouched = pager->allocate_page().value();
  EXPECT_EQ(pager->read_page(untouched).value(), fresh_page());
  // This page is neither written nor read before publish, unlike the one above, so publish alone
  // has to make sure its fresh image is in the file.
  const std::uint32_t unread = pager->allocate_page().value();
  // The change is made in memory only and has to reach the file with publish.
  pager->header().node_count = 42;
  ASSERT_TRUE(pager->publish().has_value());
  const auto bytes = read_file(path);
  // One header page, twenty written pages and the two untouched ones, 21 and 22, make 23.
  ASSERT_EQ(bytes.size(), 23u * 4096);
  EXPECT_EQ(bytes[4096 * untouched], 7);
  EXPECT_EQ(bytes[4096 * unread], 7);
  EXPECT_EQ(bytes[4096 * unread + 5], 0x10);
  for (std::uint32_t p = 1; p <= 20; ++p) {
    EXPECT_EQ(bytes[4096 * p], p + 100) << p;
    EXPECT_EQ(bytes[4096 * p + 1], p) << p;
  }
  auto open = Pager::open_with_cache(path, kDefaultCachePages);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->header().page_count, 23u);
  EXPECT_EQ(open->header().node_count, 42u);
}

// A second pager appending to a file in use: its pages go past the end of the file, even when
// the header claims fewer pages than the file holds, and past any page the header claims; the
// free list is not touched; nothing of the file changes before publish, so cutting it back to
// its old length undoes every write; after publish the first pager takes the new header.
TEST(PagerAppend, WritesOnlyPastTheEndUntilPublished) {
  struct Case {
    const char* what;
    std::uint32_t claimed_pages;  // the header's page count, 0: the file's own
    std::uint32_t first_new;      // the first page the appender hands out
  };
  // The file has five pages, the header and four more. The first new page is the larger of that
  // number and the claimed count: a claim of 3 gives 5, so no existing page is overwritten, and a
  // claim of 9 gives 9.
  const Case cases[] = {{"count as the file", 0, 5}, {"count below the file", 3, 5}, {"count past the file", 9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("db.gdb");
    {
      auto p = Pager::create_with_cache(path, 8).value();
      for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(p.write_page(p.allocate_page().value(), filled(i)).has_value());
      // This puts page 2 on the free list, so an appender that used the list would hand out 2
      // instead of a page past the end.
      ASSERT_TRUE(p.free_page(2).has_value());
      if (c.claimed_pages != 0) {
        p.header().page_count = c.claimed_pages;
        // The false count has to be on disk, because the base pager reads it from there when it
        // opens the file.
        ASSERT_TRUE(p.write_header().has_value());
      }
    }
    const auto before = read_file(path);
    auto base = Pager::open_with_cache(path, 8).value();
    {
      // This first appender is never published; it stands for an append that is given up and
      // undone by truncation.
      auto appender = Pager::append_to(base, 2);  // a small cache forces write-back evictions
      ASSERT_TRUE(appender.has_value());
      // This is the file's length in bytes, 20480, in all three cases, even where the header
      // claims fewer or more pages.
      EXPECT_EQ(appender->appended_from(), before.size());
      for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t p = appender->allocate_page().value();
        EXPECT_EQ(p, c.first_new + i);
        ASSERT_TRUE(appender->write_page(p, filled(0xEE)).has_value());
      }
      const auto during = read_file(path);
      // The comparison below walks the whole of the old contents and reads as many bytes from the
      // new ones, so the file must not have become shorter.
      ASSERT_GE(during.size(), before.size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), during.begin())) << "a byte of the file changed";
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(appender->appended_from())), 0);
      EXPECT_EQ(read_file(path), before);
    }
    // The file is back at its old length, so a new appender starts from the same state as the
    // first and gets the same first page.
    auto appender = Pager::append_to(base, 2).value();
    const std::uint32_t p = appender.allocate_page().value();
    ASSERT_TRUE(appender.write_page(p, filled(0xEE)).has_value());
    appender.header().node_count = 7;
    ASSERT_TRUE(appender.publish().has_value());
    // This has to come after publish and before the reads below. Until then the base pager keeps
    // its old header, and where that counts 5 or 9 pages the new page is out of range.
    base.adopt_published(appender);
    EXPECT_EQ(base.header().node_count, 7u);
    // The published count covers the new page whatever was claimed before: a claim of 3 becomes 6,
    // and a claim of 9 becomes 10.
    EXPECT_EQ(base.header().page_count, p + 1);
    // Page 2 is still the head, so the free list came through the append unused and remains
    // available to the base pager.
    EXPECT_EQ(base.header().free_list_head, 2u);
    EXPECT_EQ(base.read_page(p).value(), filled(0xEE));
    EXPECT_EQ(base.page_bound(), p + 1);
    auto reopened = Pager::open_with_cache(path, 8).value();
    EXPECT_EQ(reopened.header(), base.header());
  }
}
