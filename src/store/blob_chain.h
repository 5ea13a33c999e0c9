// Blob chains: one document (JSON text) stored in a chain of pages of one page type, the
// catalog on Catalog pages and the declared index specifications on SecondaryIndex pages.
//
// First page: 8 header bytes (type, 0, u16 0, u16 4096, u16 0), u32 next page (0: last),
// u32 total length L, then up to 4080 bytes of the document. Each further page: the same 8
// header bytes, u32 next, then up to 4084 bytes. Integers little-endian; the rest of a page is
// zero. The root page number lives in the file header; 0 means no document.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pager/page.h"
#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store {

inline constexpr std::size_t kBlobFirstBytes = 4080;
inline constexpr std::size_t kBlobNextBytes = 4084;

// Pages a document of `length` bytes takes (at least 1).
std::size_t blob_page_count(std::size_t length);

// The document of the chain at `root` (empty for root 0 or L = 0). The root page must be of
// `type`, else InvalidData "{what} root page {} has type {}, expected {type name}"; later
// pages are not checked. A chain that ends before L bytes gives the shorter text, and the walk
// never reads more pages than the file holds, whatever L and the next pointers say.
std::expected<std::string, util::IoError> read_blob_chain(pager::Pager& pager, std::uint32_t root,
                                                          pager::PageType type, std::string_view what);

// Writes `text` (not empty) as a new chain of `type` on pages allocated one after another
// (freed pages first) and returns its root. A text longer than 2^32 - 1 bytes is refused.
std::expected<std::uint32_t, util::IoError> write_blob_chain(pager::Pager& pager, std::string_view text,
                                                             pager::PageType type);

// Frees the chain at `root` (0: nothing), page by page in chain order. The chain is walked
// first, so a chain that runs into itself or past the file is refused (InvalidData) before
// any page is freed.
std::expected<void, util::IoError> free_blob_chain(pager::Pager& pager, std::uint32_t root);

}  // namespace torvel::store
