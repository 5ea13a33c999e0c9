#include "store/save.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pager/pager.h"
#include "store/blob_chain.h"
#include "store/catalog_io.h"
#include "store/io.h"
#include "store/secondary_index_io.h"

namespace torvel::store {

using util::IoError;

std::string temporary_path(const std::string& path) { return path + ".tmp"; }

std::expected<void, IoError> write_database_file(const model::MemoryGraphStore& graph,
                                                 const runtime::GraphTypeCatalog& catalog,
                                                 std::span<const IndexSpec> specs, const std::string& path) {
  // Encoded before the file exists: a catalog that cannot be stored fails the save without
  // creating anything.
  auto text = encode_catalog(catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  return save_graph_with(graph, path, [&](pager::Pager& pager) -> std::expected<void, IoError> {
    auto catalog_root = write_blob_chain(pager, *text, pager::PageType::Catalog);
    if (!catalog_root) return std::unexpected(std::move(catalog_root.error()));
    auto spec_root = secondary_index_io::write_specs(pager, specs, 0);
    if (!spec_root) return std::unexpected(std::move(spec_root.error()));
    pager.header().catalog_root = *catalog_root;
    pager.header().index_spec_root = *spec_root;
    return {};
  });
}

std::expected<void, IoError> replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(from.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return sync_parent_directory(to);
}

std::expected<void, IoError> save_graph_with_catalog_and_indexes_atomic(const model::MemoryGraphStore& graph,
                                                                        const runtime::GraphTypeCatalog& catalog,
                                                                        std::span<const IndexSpec> specs,
                                                                        const std::string& path) {
  const std::string tmp = temporary_path(path);
  if (auto w = write_database_file(graph, catalog, specs, tmp); !w) return w;
  return replace_file(tmp, path);
}

std::expected<void, IoError> remove_index_sidecar(const std::string& path) {
  const std::string sidecar = path + ".ltj";
  if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace torvel::store
