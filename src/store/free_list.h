// The free list of a database file as a whole: the pages freed by the blob-chain writers,
// chained through their first four bytes, head in the header's free_list_head.
//
// The pager follows the list one page at a time as it hands pages out and cannot see a list
// that loops back through pages it already gave away; code that allocates in an existing file
// (the catalog save, the upgrade of an older file) walks the whole list first with
// free_list_pages, and a scan that tells pages apart by their type byte skips the pages it
// names (a freed page's first byte is the low byte of the next free page's number).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store {

// The pages of the free list, head first. The walk reads at most as many pages as the file
// holds; a link to page 0 or beyond the file, a page that does not carry the freed image, and
// a list that runs into itself are damage (InvalidData). Page read errors pass through.
std::expected<std::vector<std::uint32_t>, util::IoError> free_list_pages(pager::Pager& pager);

// Which pages below `page_count` are free: a bitmap indexed by page number.
std::vector<bool> free_page_map(const std::vector<std::uint32_t>& free_pages, std::uint32_t page_count);

}  // namespace torvel::store
