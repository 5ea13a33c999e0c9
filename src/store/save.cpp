#include "store/save.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "pager/pager.h"
#include "store/blob_chain.h"
#include "store/catalog_io.h"
#include "store/io.h"
#include "store/secondary_index_io.h"

namespace torvel::store {

using util::IoError;

namespace {

// Names that are all taken after this many random draws mean something other than chance is
// at work; the last refusal is returned.
constexpr int kNameAttempts = 64;

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(10, ' ');
  for (char& c : out) c = kAlphabet[pick(rd)];
  return out;
}

}  // namespace

std::expected<std::string, IoError> write_temporary(
    const std::string& path, const std::function<std::expected<void, IoError>(const std::string&)>& write) {
  IoError last = IoError::from_errno(EEXIST);
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = path + ".tmp-" + random_suffix();
    auto r = write(name);
    if (r) return name;
    if (r.error().kind != util::IoErrorKind::AlreadyExists) return std::unexpected(std::move(r.error()));
    last = std::move(r.error());
  }
  return std::unexpected(std::move(last));
}

std::expected<void, IoError> write_database_file(const model::MemoryGraphStore& graph,
                                                 const runtime::GraphTypeCatalog& catalog,
                                                 std::span<const IndexSpec> specs, const std::string& path) {
  MemorySource source(graph);
  return write_database_file(source, catalog, specs, path);
}

std::expected<void, IoError> write_database_file(SaveSource& source, const runtime::GraphTypeCatalog& catalog,
                                                 std::span<const IndexSpec> specs, const std::string& path) {
  // Encoded before the file exists: a catalog that cannot be stored fails the save without
  // creating anything.
  auto text = encode_catalog(catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  return save_source_with(source, path, [&](pager::Pager& pager) -> std::expected<void, IoError> {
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
  auto tmp = write_temporary(
      path, [&](const std::string& name) { return write_database_file(graph, catalog, specs, name); });
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  return replace_file(*tmp, path);
}

std::string index_sidecar_path(const std::string& path) { return path + ".ltj"; }

std::expected<void, IoError> remove_index_sidecar(const std::string& path) {
  const std::string sidecar = index_sidecar_path(path);
  if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace torvel::store
