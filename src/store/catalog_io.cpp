#include "store/catalog_io.h"

#include <utility>

#include "pager/page.h"
#include "pager/pager.h"
#include "store/blob_chain.h"
#include "store/free_list.h"

namespace torvel::store {

using typing::GraphTypeCatalog;
using util::IoError;

std::expected<GraphTypeCatalog, IoError> decode_catalog(std::string_view text) {
  auto catalog = GraphTypeCatalog::from_json(text);
  if (!catalog) return std::unexpected(IoError::invalid_data("catalog: " + catalog.error()));
  return std::move(*catalog);
}

std::expected<std::string, IoError> encode_catalog(const GraphTypeCatalog& catalog) {
  std::string text = catalog.to_json();
  // The reader is stricter than the writer (nesting depth): a document it refuses would make
  // the database unopenable once stored.
  if (auto back = GraphTypeCatalog::from_json(text); !back) {
    return std::unexpected(IoError::other("catalog encode: the document would not read back: " + back.error()));
  }
  return text;
}

std::expected<GraphTypeCatalog, IoError> read_catalog(pager::Pager& pager, std::uint32_t root) {
  auto text = read_blob_chain(pager, root, pager::PageType::Catalog, "catalog");
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return GraphTypeCatalog();
  // The root page was just read, so this view comes from the cache.
  auto first = pager.view_page(root);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint64_t length = pager::get_u32(**first, 12);
  const std::uint32_t bound = pager.page_bound();
  const std::uint64_t room = kBlobFirstBytes + std::uint64_t{bound > 2 ? bound - 2 : 0} * kBlobNextBytes;
  if (length > room) {
    return std::unexpected(IoError::invalid_data("catalog: the document's length of " + std::to_string(length) +
                                                 " bytes is more than the file's " + std::to_string(bound) +
                                                 " pages can hold"));
  }
  return decode_catalog(*text);
}

std::expected<std::uint32_t, IoError> write_catalog(pager::Pager& pager, const GraphTypeCatalog& catalog,
                                                    std::uint32_t old_root) {
  auto text = encode_catalog(catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  // New chain first: until it is complete the old one is untouched, and its pages are not on
  // the free list, so they cannot be handed out for the new one.
  auto root = write_blob_chain(pager, *text, pager::PageType::Catalog);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto freed = free_blob_chain(pager, old_root); !freed) return std::unexpected(std::move(freed.error()));
  return *root;
}

std::expected<std::uint32_t, IoError> publish_catalog(pager::Pager& pager, std::string_view text,
                                                      const std::optional<std::string>& active,
                                                      std::optional<std::uint64_t> graph_id) {
  // The pager takes pages off the free list one at a time and cannot see a list that loops
  // back to a page it already handed out; such a list would give one page to two chains.
  if (auto free_pages = free_list_pages(pager); !free_pages) return std::unexpected(std::move(free_pages.error()));

  // 1. The new chain, on pages no live structure uses, made durable.
  auto root = write_blob_chain(pager, text, pager::PageType::Catalog);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto r = pager.sync(); !r) return std::unexpected(std::move(r.error()));

  // 2. The header naming it. Until this write is durable the file names the old chain, which
  //    is still whole.
  pager::FileHeader& h = pager.header();
  const std::uint32_t old_header_root = h.catalog_root;
  std::optional<std::string> old_active = h.active_graph_type;
  const std::uint64_t old_graph_id = h.graph_id;
  h.catalog_root = *root;
  h.active_graph_type = active;
  if (graph_id) h.graph_id = *graph_id;
  auto written = pager.write_header();
  if (written) written = pager.sync();
  if (!written) {
    h.catalog_root = old_header_root;
    h.active_graph_type = std::move(old_active);
    h.graph_id = old_graph_id;
    return std::unexpected(std::move(written.error()));
  }
  return *root;
}

}  // namespace torvel::store
