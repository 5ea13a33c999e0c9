// The store's graph-type catalog: persisting it into the open file, and the lazy inference of
// the DEFAULT graph type.
#include <utility>

#include "pager/pager.h"
#include "store/blob_chain.h"
#include "store/catalog_io.h"
#include "store/free_list.h"
#include "store/lazy.h"
#include "typing/inference.h"

namespace torvel::store {

using runtime::GraphTypeCatalog;
using util::IoError;

std::expected<void, IoError> LazyGraphStore::save_catalog() {
  auto catalog = type_catalog_.borrow();
  auto text = encode_catalog(*catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  auto pager = pager_.borrow_mut();
  // The pager takes pages off the free list one at a time and cannot see a list that loops
  // back to a page it already handed out; such a list would give one page to two chains.
  if (auto free_pages = free_list_pages(*pager); !free_pages) return std::unexpected(std::move(free_pages.error()));

  // 1. The new chain, on pages no live structure uses, made durable.
  auto root = write_blob_chain(*pager, *text, pager::PageType::Catalog);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto r = pager->sync(); !r) return r;

  // 2. The header naming it. Until this write is durable the file names the old chain, which
  //    is still whole.
  pager::FileHeader& h = pager->header();
  const std::uint32_t old_header_root = h.catalog_root;
  std::optional<std::string> old_active = h.active_graph_type;
  h.catalog_root = *root;
  h.active_graph_type = catalog->active();
  auto written = pager->write_header();
  if (written) written = pager->sync();
  if (!written) {
    h.catalog_root = old_header_root;
    h.active_graph_type = std::move(old_active);
    return written;
  }
  const std::uint32_t old_root = catalog_root_;
  catalog_root_ = *root;

  // 3. Only now the old chain goes to the free list; every free rewrites the header, which
  //    already names the new chain.
  if (old_root != 0 && old_root != *root) return free_blob_chain(*pager, old_root);
  return {};
}

void LazyGraphStore::refresh_default_if_dirty() const {
  {
    auto catalog = type_catalog_.borrow();
    if (!catalog->default_dirty() && catalog->find(GraphTypeCatalog::kDefaultName) != nullptr) return;
  }
  // The inference reads the whole graph (pager and overlay): no catalog borrow is held.
  typing::Schema schema = typing::infer_simple_schema(*this);
  type_catalog_.borrow_mut()->replace_default(std::move(schema));
}

typing::Schema LazyGraphStore::active_schema() const {
  refresh_default_if_dirty();
  return type_catalog_.borrow()->active_schema();
}

}  // namespace torvel::store
