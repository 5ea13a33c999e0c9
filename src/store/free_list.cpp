/*
 * Follows the links of freed pages from the header's head into a vector, and turns such a vector
 * into a bitmap for lookup by page number. Damage or a failed read ends the walk with an error,
 * without a partial list.
 */
#include "store/free_list.h"

#include <string>

#include "pager/page.h"
#include "pager/pager.h"

namespace torvel::store {

using util::IoError;

namespace {

IoError damaged_list(const std::string& what) {
  return IoError::invalid_data("damaged database file: free list " + what);
}

}  // namespace

std::expected<std::vector<std::uint32_t>, IoError> free_list_pages(pager::Pager& pager) {
  const std::uint32_t bound = pager.page_bound();
  std::vector<std::uint32_t> pages;
  // One bit per page of the file: the walk is bounded by the file, and a repeat is a loop.
  std::vector<bool> seen;
  for (std::uint32_t p = pager.header().free_list_head; p != 0;) {
    // Must precede the use of seen[p], which has bound entries: with a bound of 8, page 7 passes
    // and 8 is refused.
    if (p >= bound) {
      return std::unexpected(damaged_list("names page " + std::to_string(p) + " of a file of " +
                                          std::to_string(bound) + " pages"));
    }
    // Allocated at the first page, so an empty list (head 0) allocates nothing.
    if (seen.empty()) seen.assign(bound, false);
    if (seen[p]) return std::unexpected(damaged_list("runs into itself at page " + std::to_string(p)));
    seen[p] = true;
    auto view = pager.view_page(p);
    if (!view) return std::unexpected(std::move(view.error()));
    const pager::Page& page = **view;
    // Checked before the link in bytes 0 to 3 is followed, so other content is not taken for a
    // page number.
    if (page[4] != 0 || page[5] != 0x10) {
      return std::unexpected(damaged_list("reaches page " + std::to_string(p) + ", which is not a freed page"));
    }
    pages.push_back(p);
    p = pager::get_u32(page, 0);
  }
  return pages;
}

std::vector<bool> free_page_map(const std::vector<std::uint32_t>& free_pages, std::uint32_t page_count) {
  std::vector<bool> map(page_count, false);
  for (std::uint32_t p : free_pages) {
    // Larger numbers are skipped, not written out of range: {2, 7} with page_count 4 marks only
    // page 2.
    if (p < page_count) map[p] = true;
  }
  return map;
}

}  // namespace torvel::store
