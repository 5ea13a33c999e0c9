#include "store/import.h"

#include <utility>

#include "model/csv_loader.h"
#include "store/created_file.h"
#include "store/lazy.h"
#include "typing/inference.h"

namespace torvel::store {

std::expected<void, std::string> save_with_default(model::MemoryGraphStore&& graph, const std::string& db_path) {
  // Copied before the file exists: nothing may fail between the save and the guard.
  std::string guarded_path = db_path;
  {
    // Scoped so the in-memory graph is released before the file is reopened.
    const model::MemoryGraphStore g = std::move(graph);
    // The save removes what it created when it fails itself.
    if (auto saved = g.save(db_path); !saved) return std::unexpected("save: " + saved.error().text());
  }
  // From here the file is this import's: any failure, returned or thrown, removes it. Declared
  // before the store, so the store's file is closed first.
  CreatedFile created(std::move(guarded_path));
  auto store = LazyGraphStore::open(db_path);
  if (!store) return std::unexpected("reopen to install DEFAULT: " + store.error().message);
  auto schema = typing::infer_simple_schema(*store);
  store->catalog_mut()->install_default(std::move(schema));
  if (auto persisted = store->save_catalog(); !persisted) {
    return std::unexpected("persist catalog: " + persisted.error().message);
  }
  created.keep();
  return {};
}

std::expected<void, std::string> import_json_file(const std::string& db_path, const std::string& json_path) {
  auto graph = model::MemoryGraphStore::from_file(json_path);
  if (!graph) return std::unexpected("load json: " + graph.error().text());
  return save_with_default(std::move(*graph), db_path);
}

std::expected<void, std::string> import_json_text(const std::string& db_path, std::string_view json) {
  auto graph = model::MemoryGraphStore::from_json_str(json);
  if (!graph) return std::unexpected("load json: " + graph.error().text());
  return save_with_default(std::move(*graph), db_path);
}

std::expected<void, std::string> import_csv_dir(const std::string& db_path, const std::string& csv_dir) {
  auto graph = model::load_from_csv_dir(csv_dir);
  if (!graph) return std::unexpected("load csv: " + graph.error().message);
  return save_with_default(std::move(*graph), db_path);
}

}  // namespace torvel::store
