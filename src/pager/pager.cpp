#include "pager/pager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace torvel::pager {

using util::IoError;

namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::from_errno(errno)); }

off_t page_offset(std::uint32_t page) { return static_cast<off_t>(page) * static_cast<off_t>(kPageSize); }

}  // namespace

Pager::Pager(int fd, FileHeader header, std::size_t capacity, bool published) try
    : fd_(fd), header_(std::move(header)), cache_(capacity), published_(published) {
} catch (...) {
  // The descriptor is the pager's from the start: one that cannot be built (its cache does not
  // fit in memory) closes it.
  ::close(fd);
}

Pager::Pager(Pager&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      header_(std::move(o.header_)),
      cache_(std::move(o.cache_)),
      clock_(o.clock_),
      published_(o.published_),
      file_pages_(o.file_pages_),
      unwritten_(std::move(o.unwritten_)),
      appending_(o.appending_),
      appended_from_(o.appended_from_),
      page0_(o.page0_) {}

Pager& Pager::operator=(Pager&& o) noexcept {
  if (this != &o) {
    close_file();
    fd_ = std::exchange(o.fd_, -1);
    header_ = std::move(o.header_);
    cache_ = std::move(o.cache_);
    clock_ = o.clock_;
    published_ = o.published_;
    file_pages_ = o.file_pages_;
    unwritten_ = std::move(o.unwritten_);
    appending_ = o.appending_;
    appended_from_ = o.appended_from_;
    page0_ = o.page0_;
  }
  return *this;
}

Pager::~Pager() { close_file(); }

void Pager::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, IoError> Pager::pread_page(std::uint32_t page, Page& out) const {
  std::size_t done = 0;
  while (done < kPageSize) {
    const ssize_t n = ::pread(fd_, out.data() + done, kPageSize - done, page_offset(page) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> Pager::pwrite_page(std::uint32_t page, const Page& bytes) const {
  std::size_t done = 0;
  while (done < kPageSize) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, kPageSize - done, page_offset(page) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<int, IoError> Pager::create_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error();
  return fd;
}

std::expected<Pager, IoError> Pager::open_with_cache(const std::string& path, std::size_t capacity) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return os_error();
  return open_descriptor(fd, path, capacity);
}

std::expected<Pager, IoError> Pager::open_descriptor(int fd, const std::string& path, std::size_t capacity) {
  Pager pager(fd, FileHeader{}, capacity, true);
  // A file too short for its header, or without the magic, is some other file: the message
  // names it, as the version messages do.
  const auto not_a_database = [&](const std::string& why) {
    return std::unexpected(IoError::invalid_data(path + " is not a torvel database (" + why + ")"));
  };
  if (auto r = pager.pread_page(0, pager.page0_); !r) {
    if (r.error().kind != util::IoErrorKind::UnexpectedEof) return std::unexpected(std::move(r.error()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error();
    if (st.st_size == 0) return not_a_database("an empty file");
    return not_a_database("a file of " + std::to_string(st.st_size) + " bytes, shorter than the " +
                          std::to_string(kPageSize) + "-byte header");
  }
  auto header = from_page(pager.page0_);
  if (!header) return not_a_database("bad magic");
  if (header->version > kFormatVersion) {
    return std::unexpected(IoError::invalid_data(
        path + ": database format version " + std::to_string(header->version) +
        " is newer than this build supports (max " + std::to_string(kFormatVersion) +
        "). Upgrade torvel, or re-save the database with a build that can read it."));
  }
  if (header->version < kMinFormatVersion) {
    return std::unexpected(IoError::invalid_data(
        path + ": database format version " + std::to_string(header->version) +
        " is older than this build supports (min " + std::to_string(kMinFormatVersion) + ")."));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  pager.file_pages_ = static_cast<std::uint64_t>(st.st_size) / kPageSize;
  pager.header_ = std::move(*header);
  return pager;
}

std::expected<Pager, IoError> Pager::create_with_cache(const std::string& path, std::size_t capacity) {
  auto fd = create_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Pager pager(*fd, FileHeader{}, capacity, true);
  if (auto r = pager.write_header(); !r) return std::unexpected(std::move(r.error()));
  return pager;
}

std::expected<Pager, IoError> Pager::create_unpublished(const std::string& path, std::size_t capacity) {
  auto fd = create_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  try {
    return create_unpublished_on(*fd, capacity);
  } catch (...) {
    // The file was created here, exclusively: a pager that cannot be built leaves none.
    ::unlink(path.c_str());
    throw;
  }
}

Pager Pager::create_unpublished_on(int fd, std::size_t capacity) {
  // Page 0 is left as a hole of zeros: a crash at any point before publish() leaves a file
  // whose magic is wrong, never one that opens as an empty or partial database.
  return Pager(fd, FileHeader{}, capacity, false);
}

std::expected<Pager, IoError> Pager::append_to(const Pager& base, std::size_t capacity) {
  if (!base.published_) throw util::FatalError("append_to on a pager that is not published");
  FileHeader header = base.header_;  // copied before the descriptor exists, which the pager owns
  const int fd = ::fcntl(base.fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error();
  Pager pager(fd, std::move(header), capacity, false);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  // Past the end of the file and past every page the header claims: a header that claims
  // fewer pages than the file holds must not have the pages beyond its count overwritten.
  const std::uint64_t end = std::max<std::uint64_t>(pager.header_.page_count, (bytes + kPageSize - 1) / kPageSize);
  if (end > UINT32_MAX) return std::unexpected(IoError::other("database file is full: no page number left"));
  pager.header_.page_count = static_cast<std::uint32_t>(end);
  pager.file_pages_ = bytes / kPageSize;
  pager.appending_ = true;
  pager.appended_from_ = bytes;
  return pager;
}

void Pager::adopt_published(Pager& appender) noexcept {
  header_ = std::move(appender.header_);
  file_pages_ = std::max(file_pages_, appender.file_pages_);
}

std::uint32_t Pager::page_bound() const {
  if (!published_) return header_.page_count;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(header_.page_count, file_pages_));
}

std::expected<void, IoError> Pager::check_range(std::uint32_t page) const {
  if (page >= header_.page_count) {
    return std::unexpected(IoError::invalid_input("page " + std::to_string(page) + " out of range (total: " +
                                                  std::to_string(header_.page_count) + ")"));
  }
  return {};
}

std::expected<void, IoError> Pager::make_room() {
  if (!cache_.full()) return {};
  // A dirty victim means the cache is full of pages not yet in the file: write them all in
  // page order, in runs, rather than one page per eviction. The later victims are then clean.
  if (cache_.lru().dirty) {
    if (auto r = flush_dirty(); !r) return r;
  }
  cache_.erase(cache_.lru().page);
  return {};
}

std::expected<void, IoError> Pager::write_run(std::uint32_t first, std::span<const Page* const> pages) {
  constexpr std::size_t kBatch = 256;
  std::size_t i = 0;
  while (i < pages.size()) {
    const std::size_t n = std::min(kBatch, pages.size() - i);
    iovec iov[kBatch];
    for (std::size_t k = 0; k < n; ++k) iov[k] = {const_cast<std::uint8_t*>(pages[i + k]->data()), kPageSize};
    const ssize_t w = ::pwritev(fd_, iov, static_cast<int>(n), page_offset(first + static_cast<std::uint32_t>(i)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    std::size_t whole = static_cast<std::size_t>(w) / kPageSize;
    if (whole == 0) {
      // Less than a page went out: finish this page alone, which reports a write that stalls.
      if (auto r = pwrite_page(first + static_cast<std::uint32_t>(i), *pages[i]); !r) return r;
      whole = 1;
    }
    i += whole;  // a page cut short is written again from its start
  }
  file_pages_ = std::max<std::uint64_t>(file_pages_, std::uint64_t{first} + pages.size());
  if (!published_) {
    // A new file is synced whole before it is published: its pages start out for the disk as
    // they are written, so that the sync waits for the last ones only (it cannot be
    // interrupted, and would otherwise write the whole file). Only a hint: nothing fails here.
    ::sync_file_range(fd_, page_offset(first), static_cast<off_t>(pages.size() * kPageSize), SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

std::expected<PageCache::Entry*, IoError> Pager::fetch(std::uint32_t page) {
  if (auto r = check_range(page); !r) return std::unexpected(std::move(r.error()));
  ++clock_;
  if (PageCache::Entry* e = cache_.find(page)) {
    cache_.touch(*e, clock_);
    return e;
  }
  if (auto r = make_room(); !r) return std::unexpected(std::move(r.error()));
  PageCache::Entry& e = cache_.insert(page, clock_);
  if (page < unwritten_.size() && unwritten_[page]) {
    *e.data = fresh_page();
    e.dirty = true;
    unwritten_[page] = false;
    return &e;
  }
  if (auto r = pread_page(page, *e.data); !r) {
    cache_.erase(page);
    return std::unexpected(std::move(r.error()));
  }
  return &e;
}

std::expected<Page, IoError> Pager::read_page(std::uint32_t page) {
  auto v = view_page(page);
  if (!v) return std::unexpected(std::move(v.error()));
  return **v;
}

std::expected<const Page*, IoError> Pager::view_page(std::uint32_t page) {
  if (page == 0) {
    if (auto r = check_range(0); !r) return std::unexpected(std::move(r.error()));
    ++clock_;
    if (auto r = pread_page(0, page0_); !r) return std::unexpected(std::move(r.error()));
    return &page0_;
  }
  auto e = fetch(page);
  if (!e) return std::unexpected(std::move(e.error()));
  return (*e)->data.get();
}

std::expected<void, IoError> Pager::read_run(std::uint32_t first, std::span<Page> out) {
  if (!published_) throw util::FatalError("read_run on a pager whose pages are not all in the file");
  if (out.empty()) return {};
  if (first == 0) return std::unexpected(IoError::invalid_input("page 0 is the header, not a run page"));
  if (auto r = check_range(first); !r) return r;
  if (auto r = check_range(static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::uint64_t{first} + out.size() - 1, UINT32_MAX)));
      !r) {
    return r;
  }
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  const std::size_t total = out.size() * kPageSize;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = ::pread(fd_, bytes + done, total - done, page_offset(first) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  clock_ += out.size();
  return {};
}

std::expected<void, IoError> Pager::store(std::uint32_t page, const Page& bytes, bool write_through) {
  if (page == 0) {
    ++clock_;
    if (auto r = pwrite_page(0, bytes); !r) return r;
    file_pages_ = std::max<std::uint64_t>(file_pages_, 1);
    return {};
  }
  if (write_through) {
    if (auto r = pwrite_page(page, bytes); !r) {
      cache_.erase(page);
      return r;
    }
    file_pages_ = std::max<std::uint64_t>(file_pages_, std::uint64_t{page} + 1);
  }
  ++clock_;
  if (page < unwritten_.size()) unwritten_[page] = false;
  PageCache::Entry* e = cache_.find(page);
  if (e) {
    cache_.touch(*e, clock_);
  } else {
    if (auto r = make_room(); !r) return r;
    e = &cache_.insert(page, clock_);
  }
  if (e->data.get() != &bytes) *e->data = bytes;
  e->dirty = !write_through;
  return {};
}

std::expected<void, IoError> Pager::write_page(std::uint32_t page, const Page& bytes) {
  return store(page, bytes, published_);
}

std::expected<Page*, IoError> Pager::begin_update(std::uint32_t page) {
  if (page == 0) {
    auto v = view_page(0);
    if (!v) return std::unexpected(std::move(v.error()));
    return &page0_;
  }
  auto e = fetch(page);
  if (!e) return std::unexpected(std::move(e.error()));
  return (*e)->data.get();
}

std::expected<void, IoError> Pager::end_update(std::uint32_t page) {
  if (page == 0) return store(0, page0_, true);
  PageCache::Entry* e = cache_.find(page);
  if (e == nullptr) util::unreachable("page left the cache during update_page");
  return store(page, *e->data, published_);
}

std::expected<std::uint32_t, IoError> Pager::allocate_page() {
  const std::uint32_t head = appending_ ? 0 : header_.free_list_head;
  if (head != 0) {
    auto e = fetch(head);
    if (!e) return std::unexpected(std::move(e.error()));
    const Page& p = *(*e)->data;
    const std::uint32_t next = get_u32(p, 0);
    // A page that does not carry the freed image, or a link that leaves the file or points
    // back at itself, would hand out a page that is in use: refuse rather than corrupt.
    if (p[4] != 0 || p[5] != 0x10 || next == head || next >= header_.page_count) {
      return std::unexpected(IoError::invalid_data("free list is damaged at page " + std::to_string(head)));
    }
    header_.free_list_head = next;
    if (published_) {
      if (auto r = write_header(); !r) return std::unexpected(std::move(r.error()));
    }
    return head;
  }
  if (header_.page_count == UINT32_MAX) {
    return std::unexpected(IoError::other("database file is full: no page number left"));
  }
  if (header_.page_count == 0) {
    // Page 0 is the header; handing it out would overwrite it.
    return std::unexpected(IoError::invalid_data("damaged header: page count 0"));
  }
  const std::uint32_t n = header_.page_count;
  ++header_.page_count;
  if (!published_) {
    unwritten_.resize(header_.page_count);
    unwritten_[n] = true;
    return n;
  }
  if (auto r = store(n, fresh_page(), true); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_header(); !r) return std::unexpected(std::move(r.error()));
  return n;
}

std::expected<void, IoError> Pager::free_page(std::uint32_t page) {
  if (page == 0) return std::unexpected(IoError::invalid_input("cannot free page 0 (file header)"));
  if (auto r = check_range(page); !r) return r;
  Page freed{};
  put_u32(freed, 0, header_.free_list_head);
  freed[5] = 0x10;
  if (auto r = store(page, freed, published_); !r) return r;
  header_.free_list_head = page;
  if (published_) {
    if (auto r = write_header(); !r) return r;
    cache_.erase(page);
  }
  return {};
}

std::expected<void, IoError> Pager::write_header() {
  page0_ = to_page(header_);
  return store(0, page0_, true);
}

std::expected<void, IoError> Pager::flush_dirty() {
  const Page fresh = fresh_page();
  for (std::uint32_t p = 0; p < unwritten_.size(); ++p) {
    if (!unwritten_[p]) continue;
    if (auto r = pwrite_page(p, fresh); !r) return r;
    unwritten_[p] = false;
  }
  std::vector<PageCache::Entry*> dirty;
  cache_.for_each([&](PageCache::Entry& e) {
    if (e.dirty) dirty.push_back(&e);
  });
  // Ascending page order turns the flush into one sequential pass over the file, and runs of
  // consecutive pages go out in one call.
  std::sort(dirty.begin(), dirty.end(), [](const auto* a, const auto* b) { return a->page < b->page; });
  std::vector<const Page*> run;
  for (std::size_t i = 0; i < dirty.size();) {
    std::size_t j = i;
    run.clear();
    while (j < dirty.size() && dirty[j]->page == dirty[i]->page + (j - i)) run.push_back(dirty[j++]->data.get());
    if (auto r = write_run(dirty[i]->page, run); !r) return r;
    for (std::size_t k = i; k < j; ++k) dirty[k]->dirty = false;
    i = j;
  }
  return {};
}

std::expected<void, IoError> Pager::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

std::expected<void, IoError> Pager::publish() {
  if (!published_) {
    if (auto r = flush_dirty(); !r) return r;
    // Every allocated page has been written by now; this only makes the length exact.
    if (::ftruncate(fd_, page_offset(header_.page_count)) != 0) return os_error();
    file_pages_ = header_.page_count;
    if (auto r = sync(); !r) return r;
  }
  if (auto r = write_header(); !r) return r;
  if (auto r = sync(); !r) return r;
  published_ = true;
  return {};
}

}  // namespace torvel::pager
