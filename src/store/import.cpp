#include "store/import.h"

#include <optional>
#include <utility>
#include <vector>

#include "model/csv_loader.h"
#include "pager/pager.h"
#include "runtime/catalog.h"
#include "store/catalog_io.h"
#include "store/created_file.h"
#include "store/import_source.h"
#include "typing/inference.h"

namespace torvel::store {

namespace {

using model::EdgeId;
using model::NodeId;
using model::PropertyMap;

// The graph being imported as the inference reads it, showing what the file will hold: a
// Null-valued property is not stored, so it is not seen here either. Inferring from this
// gives the schema a reading of the written file would give, without reading it.
class ImportedGraph {
 public:
  explicit ImportedGraph(const model::MemoryGraphStore& g) : g_(g) {}

  std::vector<NodeId> nodes() const {
    std::vector<NodeId> out(g_.node_count());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<NodeId>(i);
    return out;
  }
  std::vector<EdgeId> edges_directed() const { return edges(true); }
  std::vector<EdgeId> edges_undirected() const { return edges(false); }
  NodeId src(EdgeId e) const { return g_.src()[e]; }
  NodeId tgt(EdgeId e) const { return g_.tgt()[e]; }
  bool is_directed(EdgeId e) const { return g_.directed()[e]; }
  const model::LabelType& node_labels(NodeId n) const { return g_.node_labels()[n]; }
  const model::LabelType& edge_labels(EdgeId e) const { return g_.edge_labels()[e]; }
  // Valid until the next call.
  const PropertyMap& node_props(NodeId n) const { return stored(g_.node_props()[n]); }
  const PropertyMap& edge_props(EdgeId e) const { return stored(g_.edge_props()[e]); }

 private:
  std::vector<EdgeId> edges(bool directed) const {
    std::vector<EdgeId> out;
    for (std::size_t e = 0; e < g_.edge_count(); ++e) {
      if (g_.directed()[e] == directed) out.push_back(static_cast<EdgeId>(e));
    }
    return out;
  }
  const PropertyMap& stored(const PropertyMap& props) const {
    bool has_null = false;
    for (const auto& [key, value] : props) has_null |= value.is_null();
    if (!has_null) return props;
    scratch_.clear();
    for (const auto& [key, value] : props) {
      if (!value.is_null()) scratch_.emplace(key, value);
    }
    return scratch_;
  }

  const model::MemoryGraphStore& g_;
  mutable PropertyMap scratch_;  // the properties last asked for, without their Null ones
};

}  // namespace

namespace {

// The catalog a new import installs: DEFAULT as inferred, made active as a reopened store
// would, and encoded.
struct DefaultCatalog {
  std::string text;
  std::optional<std::string> active;
};

std::expected<DefaultCatalog, std::string> default_catalog(typing::Schema schema) {
  runtime::GraphTypeCatalog catalog;
  catalog.activate_default_lazily();
  catalog.install_default(std::move(schema));
  auto encoded = encode_catalog(catalog);
  if (!encoded) return std::unexpected("persist catalog: " + encoded.error().message);
  return DefaultCatalog{std::move(*encoded), catalog.active()};
}

// Writes the graph through `save` (which removes what it created when it fails itself), then
// the catalog into the new file.
template <class Save>
std::expected<void, std::string> save_and_publish(const std::string& db_path, const DefaultCatalog& catalog,
                                                  Save&& save) {
  // Copied before the file exists: nothing may fail between the save and the guard.
  std::string guarded_path = db_path;
  if (auto saved = save(); !saved) return std::unexpected("save: " + saved.error());
  // From here the file is this import's: any failure, returned or thrown, removes it. Declared
  // before the pager, so the file is closed first.
  CreatedFile created(std::move(guarded_path));
  auto pager = pager::Pager::open_with_cache(db_path, pager::kDefaultCachePages);
  if (!pager) return std::unexpected("reopen to install DEFAULT: " + pager.error().message);
  if (auto root = publish_catalog(*pager, catalog.text, catalog.active); !root) {
    return std::unexpected("persist catalog: " + root.error().message);
  }
  created.keep();
  return {};
}

}  // namespace

std::expected<void, std::string> save_with_default(model::MemoryGraphStore&& graph, const std::string& db_path) {
  // Everything that can be decided before the file exists is: the DEFAULT graph type inferred
  // from the graph in memory, and the catalog encoded.
  auto catalog = default_catalog(typing::infer_simple_schema(ImportedGraph(graph)));
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Scoped so the in-memory graph is released before the catalog is written.
  std::optional<model::MemoryGraphStore> g(std::move(graph));
  return save_and_publish(db_path, *catalog, [&]() -> std::expected<void, std::string> {
    auto saved = g->save(db_path);
    g.reset();
    if (!saved) return std::unexpected(saved.error().text());
    return {};
  });
}

std::expected<void, std::string> save_import(model::ImportGraph&& graph, const std::string& db_path) {
  auto catalog = default_catalog(typing::infer_simple_schema(ImportView(graph)));
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  std::optional<model::ImportGraph> g(std::move(graph));
  return save_and_publish(db_path, *catalog, [&]() -> std::expected<void, std::string> {
    std::expected<void, util::IoError> saved;
    {
      ImportSource source(*g);
      saved = save_source_with(source, db_path, {});
    }
    g.reset();
    if (!saved) return std::unexpected("I/O error: " + saved.error().message);
    return {};
  });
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
  auto graph = model::load_csv_import(csv_dir);
  if (!graph) return std::unexpected("load csv: " + graph.error().message);
  return save_import(std::move(*graph), db_path);
}

}  // namespace torvel::store
