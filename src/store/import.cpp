#include "store/import.h"

#include <optional>
#include <utility>
#include <vector>

#include "model/csv_loader.h"
#include "store/created_file.h"
#include "store/lazy.h"
#include "typing/inference.h"

namespace torvel::store {

namespace {

// The imported graph as the schema inference reads it, with the ids the written file gives
// its elements (the save keeps them). The file drops a property whose value is null, so a
// graph holding one is inferred from the file instead.
class WrittenGraphView {
 public:
  explicit WrittenGraphView(const model::MemoryGraphStore& g) : g_(g) {}

  static bool holds_null_property(const model::MemoryGraphStore& g) {
    auto any_null = [](const std::vector<model::PropertyMap>& all) {
      for (const model::PropertyMap& props : all) {
        for (const auto& [name, value] : props) {
          if (value.is_null()) return true;
        }
      }
      return false;
    };
    return any_null(g.node_props()) || any_null(g.edge_props());
  }

  std::vector<model::NodeId> nodes() const {
    std::vector<model::NodeId> ids(g_.node_count());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<model::NodeId>(i);
    return ids;
  }
  std::vector<model::EdgeId> edges_directed() const { return edges(true); }
  std::vector<model::EdgeId> edges_undirected() const { return edges(false); }
  const model::LabelType& node_labels(model::NodeId n) const { return g_.node_labels()[n]; }
  const model::PropertyMap& node_props(model::NodeId n) const { return g_.node_props()[n]; }
  const model::LabelType& edge_labels(model::EdgeId e) const { return g_.edge_labels()[e]; }
  const model::PropertyMap& edge_props(model::EdgeId e) const { return g_.edge_props()[e]; }
  model::NodeId src(model::EdgeId e) const { return g_.src()[e]; }
  model::NodeId tgt(model::EdgeId e) const { return g_.tgt()[e]; }
  bool is_directed(model::EdgeId e) const { return g_.directed()[e]; }

 private:
  std::vector<model::EdgeId> edges(bool directed) const {
    std::vector<model::EdgeId> ids;
    const std::vector<bool>& d = g_.directed();
    for (std::size_t e = 0; e < d.size(); ++e) {
      if (d[e] == directed) ids.push_back(static_cast<model::EdgeId>(e));
    }
    return ids;
  }

  const model::MemoryGraphStore& g_;
};

}  // namespace

std::expected<void, std::string> save_with_default(model::MemoryGraphStore&& graph, const std::string& db_path) {
  std::optional<typing::Schema> schema;
  // Copied before the file exists: nothing may fail between the save and the guard.
  std::string guarded_path = db_path;
  {
    // Scoped so the in-memory graph is released before the file is reopened.
    const model::MemoryGraphStore g = std::move(graph);
    // The save removes what it created when it fails itself.
    if (auto saved = g.save(db_path); !saved) return std::unexpected("save: " + saved.error().text());
    // What the file holds is what the graph in hand holds: no need to read it back.
    if (!WrittenGraphView::holds_null_property(g)) schema = typing::infer_schema_of(WrittenGraphView(g));
  }
  // From here the file is this import's: any failure, returned or thrown, removes it. Declared
  // before the store, so the store's file is closed first.
  CreatedFile created(std::move(guarded_path));
  auto store = LazyGraphStore::open(db_path);
  if (!store) return std::unexpected("reopen to install DEFAULT: " + store.error().message);
  if (!schema) schema = typing::infer_simple_schema(*store);
  store->catalog_mut()->install_default(std::move(*schema));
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
