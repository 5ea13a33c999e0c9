#include "store/import.h"

#include <unistd.h>

#include <utility>

#include "store/lazy.h"
#include "typing/inference.h"

namespace torvel::store {

namespace {

std::expected<void, std::string> install_default(const std::string& db_path) {
  auto store = LazyGraphStore::open(db_path);
  if (!store) return std::unexpected("reopen to install DEFAULT: " + store.error().message);
  auto schema = typing::infer_simple_schema(*store);
  store->catalog_mut()->install_default(std::move(schema));
  auto persisted = store->save_catalog();
  if (!persisted) return std::unexpected("persist catalog: " + persisted.error().message);
  return {};
}

}  // namespace

std::expected<void, std::string> write_imported_graph(model::MemoryGraphStore&& graph,
                                                      const std::string& db_path) {
  {
    // Scoped so the in-memory graph is released before the file is reopened.
    const model::MemoryGraphStore g = std::move(graph);
    auto saved = g.save(db_path);
    if (!saved) return std::unexpected("save: " + saved.error().text());
  }
  // From here on the file is this import's own.
  std::expected<void, std::string> done;
  try {
    done = install_default(db_path);
  } catch (...) {
    ::unlink(db_path.c_str());
    throw;
  }
  if (!done) ::unlink(db_path.c_str());
  return done;
}

}  // namespace torvel::store
