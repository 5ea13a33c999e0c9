/*
 * Stores one byte string across linked pages, reads it back and releases its pages. The writer
 * puts the total length on the root page alone, and the reader uses it to decide how many bytes to
 * take from each page, since no page records its own share. Reading, writing and freeing all rely
 * on the next-page number sitting at offset 8 of every page, with 0 ending the chain. No state is
 * kept between calls; everything goes through the pager.
 */
#include "store/blob_chain.h"

#include <algorithm>
#include <vector>

#include "util/hash_table.h"
#include "pager/pager.h"

namespace torvel::store {

using util::IoError;

namespace {

void put_header(pager::Page& p, pager::PageType type, std::uint32_t next) {
  p[0] = static_cast<std::uint8_t>(type);
  p[1] = 0;
  pager::put_u16(p, 2, 0);
  pager::put_u16(p, 4, static_cast<std::uint16_t>(pager::kPageSize));
  pager::put_u16(p, 6, 0);
  pager::put_u32(p, 8, next);
}

}  // namespace

std::size_t blob_page_count(std::size_t length) {
  if (length <= kBlobFirstBytes) return 1;
  // Rounds the bytes beyond the first page up to whole pages: 8164 bytes give 1 + (4084 + 4083) /
  // 4084 = 2 pages, and 8165 give 3.
  return 1 + (length - kBlobFirstBytes + kBlobNextBytes - 1) / kBlobNextBytes;
}

std::expected<std::string, IoError> read_blob_chain(pager::Pager& pager, std::uint32_t root,
                                                    pager::PageType type, std::string_view what) {
  std::string text;
  if (root == 0) return text;
  auto first = pager.view_page(root);
  if (!first) return std::unexpected(std::move(first.error()));
  const pager::Page& p = **first;
  const pager::PageType found = pager::page_type_from_byte(p[0]);
  if (found != type) {
    return std::unexpected(IoError::invalid_data(
        std::string(what) + " root page " + std::to_string(root) + " has type " +
        std::string(pager::page_type_name(found)) + ", expected " + std::string(pager::page_type_name(type))));
  }
  const std::size_t length = pager::get_u32(p, 12);
  std::uint32_t next = pager::get_u32(p, 8);
  // The stored length may exceed one page, so the copy is capped at what the root page holds after
  // its 16 header bytes.
  const std::size_t take = std::min(length, kBlobFirstBytes);
  text.assign(reinterpret_cast<const char*>(p.data() + 16), take);
  // Each further page adds 4084 bytes; never walk more pages than the file has.
  std::size_t pages_left = pager.page_bound();
  while (text.size() < length && next != 0 && pages_left-- > 0) {
    auto page = pager.view_page(next);
    if (!page) return std::unexpected(std::move(page.error()));
    const pager::Page& q = **page;
    // Capping at the bytes still missing keeps the zero padding of the last page out of the text.
    const std::size_t n = std::min(length - text.size(), kBlobNextBytes);
    text.append(reinterpret_cast<const char*>(q.data() + 12), n);
    next = pager::get_u32(q, 8);
  }
  return text;
}

std::expected<std::uint32_t, IoError> write_blob_chain(pager::Pager& pager, std::string_view text,
                                                       pager::PageType type) {
  // The length field is 32 bits wide, so a longer text could not be recorded.
  if (text.empty() || text.size() > UINT32_MAX) {
    return std::unexpected(IoError::other("a document of " + std::to_string(text.size()) +
                                          " bytes cannot be stored as a page chain"));
  }
  const std::size_t count = blob_page_count(text.size());
  std::vector<std::uint32_t> pages;
  pages.reserve(count);
  // All page numbers are needed before the first write, because each page stores the number of its
  // successor.
  for (std::size_t i = 0; i < count; ++i) {
    auto page = pager.allocate_page();
    if (!page) return std::unexpected(std::move(page.error()));
    pages.push_back(*page);
  }
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Starting from a zeroed page leaves the bytes after the text zero.
    pager::Page p{};
    put_header(p, type, i + 1 < count ? pages[i + 1] : 0);
    std::size_t n;
    if (i == 0) {
      pager::put_u32(p, 12, static_cast<std::uint32_t>(text.size()));
      // A text of 5000 bytes puts 4080 here and the other 920 on the second page.
      n = std::min(text.size(), kBlobFirstBytes);
      std::copy_n(text.data(), n, p.data() + 16);
    } else {
      n = std::min(text.size() - pos, kBlobNextBytes);
      std::copy_n(text.data() + pos, n, p.data() + 12);
    }
    pos += n;
    if (auto w = pager.write_page(pages[i], p); !w) return std::unexpected(std::move(w.error()));
  }
  return pages[0];
}

std::expected<void, IoError> free_blob_chain(pager::Pager& pager, std::uint32_t root) {
  std::vector<std::uint32_t> chain;
  util::FlatHashSet<std::uint32_t> seen;
  for (std::uint32_t r = root; r != 0;) {
    // A chain 5, 7, 5 stops here at the second 5, which also guarantees that the walk ends.
    if (!seen.insert(r).second) {
      return std::unexpected(IoError::invalid_data("page chain from page " + std::to_string(root) +
                                                   " runs into itself at page " + std::to_string(r)));
    }
    auto page = pager.view_page(r);
    if (!page) return std::unexpected(std::move(page.error()));
    chain.push_back(r);
    r = pager::get_u32(**page, 8);
  }
  for (std::uint32_t r : chain) {
    if (auto f = pager.free_page(r); !f) return std::unexpected(std::move(f.error()));
  }
  return {};
}

}  // namespace torvel::store
