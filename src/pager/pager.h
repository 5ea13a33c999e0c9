// One database file as an array of 4096-byte pages, with the file header, the free list and a
// least-recently-used cache of page copies.
//
// A Pager owns its file descriptor and its header copy; dropping it closes the file and writes
// nothing. Page 0 (the header) never enters the cache. Page I/O is pread/pwrite at page
// offsets.
//
// Two modes:
// - Published (open_with_cache, create_with_cache): every page write goes to the file at once
//   (write-through), and allocate_page/free_page write page 0 each time, so the page count and
//   the free list are on disk when they return.
// - Unpublished (create_unpublished), for building a new file: page 0 stays all zero, so the
//   file is not a database until publish(); page writes stay in the cache until evicted or
//   published, and allocate_page/free_page change only the header in memory. publish() writes
//   every page, syncs, writes the header and syncs again.
//
// Not thread-safe: reads change the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pager/header.h"
#include "pager/page.h"
#include "pager/page_cache.h"
#include "util/error.h"

namespace torvel::pager {

// The page cache size every caller in the system uses.
inline constexpr std::size_t kDefaultCachePages = 2000;

class Pager {
 public:
  Pager(Pager&& o) noexcept;
  Pager& operator=(Pager&& o) noexcept;
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  ~Pager();

  // Opens an existing database file for reading and writing (never creates it) and checks
  // page 0: magic, then version 1..2. Errors: the system's open error; "{path} is not a torvel
  // database ({why})" (InvalidData) for an empty file, one shorter than a page, or a wrong
  // magic; the two version messages, which start with `path` as given.
  static std::expected<Pager, util::IoError> open_with_cache(const std::string& path, std::size_t capacity);

  // open_with_cache for a file already open as `fd` (read-write), which the pager owns from
  // here on, closed on failure too. `path` names the file in the version messages.
  static std::expected<Pager, util::IoError> open_descriptor(int fd, const std::string& path, std::size_t capacity);

  // Creates a new file exclusively (an existing one gives "File exists (os error 17)" and is
  // left untouched) and writes a fresh header as page 0: a valid empty file of one page.
  static std::expected<Pager, util::IoError> create_with_cache(const std::string& path, std::size_t capacity);

  // Creates a new file exclusively in the unpublished mode described above. Until publish()
  // succeeds nothing in the file opens as a database.
  static std::expected<Pager, util::IoError> create_unpublished(const std::string& path, std::size_t capacity);

  // The unpublished mode on an empty file already open as `fd` (read-write), which the pager
  // owns from here on (closed when it cannot be built, too).
  static Pager create_unpublished_on(int fd, std::size_t capacity);

  // A second pager on the file of `base`, in the unpublished mode, for adding pages to a file
  // in use without changing a byte of it before publish(): it has its own descriptor and cache,
  // numbers its pages from the end of the file (or of base's page_count, when that is further)
  // and takes none from the free list. Its header is a copy of base's, which publish() writes
  // with whatever the caller changed in it. Until then, cutting the file back to the length it
  // had here (appended_from()) undoes every write.
  static std::expected<Pager, util::IoError> append_to(const Pager& base, std::size_t capacity);

  // Takes the header and the file length from a pager appending to the same file once it
  // has published (after append_to). Allocates nothing.
  void adopt_published(Pager& appender) noexcept;

  // A copy of the page. Fails with "page {} out of range (total: {})" (InvalidInput) when
  // `page` is not below page_count, or with the read error of the file.
  std::expected<Page, util::IoError> read_page(std::uint32_t page);

  // The page's bytes without a copy: valid until the next call on this pager. Same checks and
  // cache effect as read_page.
  std::expected<const Page*, util::IoError> view_page(std::uint32_t page);

  // Reads pages first .. first + out.size() - 1 into `out` straight from the file, in as few
  // calls as the system allows, leaving the cache as it is: for walks over long runs of pages
  // (the lists an open reads once) that a cache of single pages would only copy and evict.
  // REQUIRES: a published pager, whose cache never holds a page the file lacks (FatalError
  // otherwise). Fails like read_page for a page not below page_count or page 0.
  std::expected<void, util::IoError> read_run(std::uint32_t first, std::span<Page> out);

  // Writes the page, then brings the cache up to date. Does not check `page` against
  // page_count: callers write only pages they allocated. On a failed write the page leaves
  // the cache, so the cache never disagrees with the file.
  std::expected<void, util::IoError> write_page(std::uint32_t page, const Page& bytes);

  // Changes a page in place: `edit(Page&)` runs on the cached copy, which is then written
  // like write_page. Saves the two 4096-byte copies of a read_page/write_page pair.
  // REQUIRES: `page` below page_count.
  template <class F>
  std::expected<void, util::IoError> update_page(std::uint32_t page, F&& edit) {
    auto p = begin_update(page);
    if (!p) return std::unexpected(std::move(p.error()));
    edit(**p);
    return end_update(page);
  }

  // A page the caller now owns: the head of the free list, or a fresh page appended to the
  // file. Fails when the free list is damaged or page numbers are exhausted.
  std::expected<std::uint32_t, util::IoError> allocate_page();

  // Returns `page` to the free list. Page 0 fails with "cannot free page 0 (file header)";
  // a page not below page_count with the out-of-range message.
  std::expected<void, util::IoError> free_page(std::uint32_t page);

  // Encodes `header()` and writes it as page 0, bypassing the cache. On an unpublished pager
  // this makes the file a database at once, whatever its pages hold: use publish() there.
  std::expected<void, util::IoError> write_header();

  // Unpublished mode: writes every pending page, syncs the file, writes the header, syncs
  // again, and switches to the published mode. A no-op on a published pager except for the
  // header write and syncs.
  std::expected<void, util::IoError> publish();

  // fsync of the file.
  std::expected<void, util::IoError> sync();

  // The bytes of page 0 as this pager last read or wrote them (on open: the header it decoded).
  const Page& header_page() const { return page0_; }
  // The authoritative header copy; changes reach the file with write_header().
  FileHeader& header() { return header_; }
  const FileHeader& header() const { return header_; }
  std::uint32_t page_count() const { return header_.page_count; }
  // What a chain walk or a count read from the file is measured against: page_count, limited
  // by the pages the file really holds (as of the open and the writes since), because a
  // damaged header may claim more.
  std::uint32_t page_bound() const;

  bool published() const { return published_; }
  // For a pager from append_to: the file's length in bytes when it was made.
  std::uint64_t appended_from() const { return appended_from_; }
  int fd() const { return fd_; }
  std::uint64_t clock() const { return clock_; }
  std::size_t cached_pages() const { return cache_.size(); }
  bool is_cached(std::uint32_t page) const { return cache_.find(page) != nullptr; }

 private:
  Pager(int fd, FileHeader header, std::size_t capacity, bool published);

  static std::expected<int, util::IoError> create_file(const std::string& path);
  std::expected<void, util::IoError> pread_page(std::uint32_t page, Page& out) const;
  std::expected<void, util::IoError> pwrite_page(std::uint32_t page, const Page& bytes) const;
  std::expected<void, util::IoError> check_range(std::uint32_t page) const;
  // Makes room for one more entry, writing a dirty victim first.
  std::expected<void, util::IoError> make_room();
  // The cached entry of `page`, reading it on a miss; touched with a new clock value.
  std::expected<PageCache::Entry*, util::IoError> fetch(std::uint32_t page);
  std::expected<Page*, util::IoError> begin_update(std::uint32_t page);
  std::expected<void, util::IoError> end_update(std::uint32_t page);
  std::expected<void, util::IoError> store(std::uint32_t page, const Page& bytes, bool write_through);
  std::expected<void, util::IoError> flush_dirty();
  // Writes consecutive pages starting at `first` with as few calls as the system allows.
  std::expected<void, util::IoError> write_run(std::uint32_t first, std::span<const Page* const> pages);
  void close_file();

  int fd_ = -1;
  FileHeader header_;
  PageCache cache_;
  std::uint64_t clock_ = 0;  // advanced by one on every page read and write
  bool published_ = true;    // false while a new file is being built
  std::uint64_t file_pages_ = 0;  // pages the file holds: its length at open, raised by writes
  // Unpublished mode: pages allocated and not yet written. They read as the fresh image and
  // cost no I/O until their owner writes them, so each page of a new file is written once.
  std::vector<bool> unwritten_;
  bool appending_ = false;             // append_to: the free list is not this pager's to use
  std::uint64_t appended_from_ = 0;    // append_to: the file's length in bytes
  Page page0_{};             // scratch for page 0, which never enters the cache
};

}  // namespace torvel::pager
