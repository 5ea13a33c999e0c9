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
  auto root = publish_catalog(*pager, *text, catalog->active());
  if (!root) return std::unexpected(std::move(root.error()));
  const std::uint32_t old_root = catalog_root_;
  catalog_root_ = *root;

  // Only now the old chain goes to the free list; every free rewrites the header, which
  // already names the new chain.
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
