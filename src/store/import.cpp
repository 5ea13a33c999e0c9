#include "store/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/csv_loader.h"
#include "pager/pager.h"
#include "runtime/catalog.h"
#include "store/blob_chain.h"
#include "store/catalog_io.h"
#include "store/import_source.h"
#include "store/io.h"
#include "store/save.h"
#include "typing/inference.h"
#include "util/interrupt.h"

namespace torvel::store {

namespace {

using model::EdgeId;
using model::NodeId;
using model::PropertyMap;

// Picks the elements of one kind the inference must read, as ImportView does for the compact
// form: in a group whose stored properties each keep one flat type, only the first element of
// each distinct (group, property names); groups with nested values or mixed types whole.
// `group(i)` gives element i's group, `props(i)` its properties (Null-valued ones are not
// stored, so they count as absent).
template <class Group, class Props>
std::vector<std::uint32_t> members_to_read(std::size_t count, Group&& group, Props&& props) {
  constexpr std::uint8_t kMixed = 0xFE;
  auto flat = [](const model::Value& v) {
    const model::ValueKind k = v.kind();
    return k == model::ValueKind::Int || k == model::ValueKind::Float || k == model::ValueKind::Bool ||
           k == model::ValueKind::Str;
  };
  std::vector<std::map<std::string, std::uint8_t, std::less<>>> kinds;  // per group, per key
  std::vector<char> whole;                                              // per group
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < count; ++i) {
    poll();
    const std::size_t gid = group(i);
    if (whole.size() <= gid) {
      whole.resize(gid + 1, 0);
      kinds.resize(gid + 1);
    }
    if (whole[gid]) continue;
    for (const auto& [key, value] : props(i)) {
      if (value.is_null()) continue;
      if (!flat(value)) {
        whole[gid] = 1;
        break;
      }
      const auto now = static_cast<std::uint8_t>(value.kind());
      auto it = kinds[gid].find(std::string_view(key));
      if (it == kinds[gid].end()) it = kinds[gid].emplace(key, now).first;
      if (it->second != now) it->second = kMixed;
      if (it->second == kMixed) {
        whole[gid] = 1;
        break;
      }
    }
  }
  std::vector<std::uint32_t> out;
  std::set<std::pair<std::size_t, std::vector<std::string>>> seen;
  std::vector<std::string_view> names, last_names;
  std::size_t last_gid = SIZE_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    poll();
    const std::size_t gid = group(i);
    if (whole[gid]) {
      out.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    names.clear();
    for (const auto& [key, value] : props(i)) {
      if (!value.is_null()) names.emplace_back(key);
    }
    std::sort(names.begin(), names.end());
    if (gid == last_gid && names == last_names) continue;
    last_gid = gid;
    last_names = names;
    if (seen.emplace(gid, std::vector<std::string>(names.begin(), names.end())).second) {
      out.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return out;
}

// Groups of label types by their sorted label lists; consecutive elements mostly carry equal
// label types, and then reuse the group.
class LabelGroups {
 public:
  std::uint32_t of(const model::LabelType& t) {
    if (last_ != nullptr && (last_ == &t || *last_ == t)) return last_group_;
    last_group_ = lists_.try_emplace(typing::sorted_label_strings(t), static_cast<std::uint32_t>(lists_.size()))
                      .first->second;
    last_ = &t;
    return last_group_;
  }

 private:
  std::map<typing::LabelList, std::uint32_t> lists_;
  const model::LabelType* last_ = nullptr;
  std::uint32_t last_group_ = 0;
};

// The graph being imported as the inference reads it, showing what the file will hold: a
// Null-valued property is not stored, so it is not seen here either. Inferring from this
// gives the schema a reading of the written file would give, without reading it. Elements
// that cannot change the result are left out (see members_to_read).
class ImportedGraph {
 public:
  explicit ImportedGraph(const model::MemoryGraphStore& g) : g_(g) {
    LabelGroups lists;
    std::vector<std::uint32_t> node_group(g.node_count());
    util::InterruptPoll poll;
    for (std::size_t n = 0; n < node_group.size(); ++n) {
      poll();
      node_group[n] = lists.of(g.node_labels()[n]);
    }
    nodes_ = members_to_read(
        g.node_count(), [&](std::size_t n) { return node_group[n]; },
        [&](std::size_t n) -> const PropertyMap& { return g.node_props()[n]; });
    LabelGroups edge_lists;
    std::map<std::array<std::uint32_t, 4>, std::uint32_t> groups;
    std::array<std::uint32_t, 4> last_key{};
    std::uint32_t last_group = 0;
    bool any = false;
    auto edge_group = [&](std::size_t e) -> std::size_t {
      const std::array<std::uint32_t, 4> key{edge_lists.of(g.edge_labels()[e]), node_group[g.src()[e]],
                                             node_group[g.tgt()[e]], g.directed()[e] ? 1u : 0u};
      if (any && key == last_key) return last_group;
      last_group = groups.try_emplace(key, static_cast<std::uint32_t>(groups.size())).first->second;
      last_key = key;
      any = true;
      return last_group;
    };
    edges_ = members_to_read(g.edge_count(), edge_group,
                              [&](std::size_t e) -> const PropertyMap& { return g.edge_props()[e]; });
  }

  std::vector<NodeId> nodes() const { return nodes_; }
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
    for (EdgeId e : edges_) {
      if (g_.directed()[e] == directed) out.push_back(e);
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
  std::vector<NodeId> nodes_;  // the nodes the inference reads, ascending
  std::vector<EdgeId> edges_;  // the edges the inference reads, ascending
  mutable PropertyMap scratch_;  // the properties last asked for, without their Null ones
};

}  // namespace

namespace {

// Writes the elements of `source` with the catalog holding `schema` as DEFAULT, made active as a
// reopened store would, as one new file that appears at `db_path` only once it is complete.
// The steps fail in this order, each with its own message: a graph that cannot be stored
// reports its own failure even when its graph type could not be stored either. `release` drops
// the graph in memory once the file is written, before it is linked in: past that point the
// import must end at once, so that Ctrl-C never finds it done yet still running.
std::expected<void, std::string> write_import(SaveSource& source, typing::Schema schema, const std::string& db_path,
                                              const std::function<void()>& release) {
  runtime::GraphTypeCatalog catalog;
  catalog.activate_default_lazily();
  catalog.install_default(std::move(schema));
  const std::expected<std::string, util::IoError> text = encode_catalog(catalog);
  const std::optional<std::string> active = catalog.active();

  auto io = [](const util::IoError& e) { return std::unexpected("save: I/O error: " + e.message); };
  // Unnamed while it is written (ReplacementFile): a killed import leaves nothing at `db_path`.
  auto file = ReplacementFile::create(db_path);
  if (!file) return io(file.error());
  // A file already there is refused before the work, as it is at the end.
  struct stat st {};
  if (::lstat(db_path.c_str(), &st) == 0) return io(util::IoError::from_errno(EEXIST));

  bool catalog_failed = false;
  auto finish = [&](pager::Pager& pager) -> std::expected<void, util::IoError> {
    catalog_failed = true;
    if (!text) return std::unexpected(text.error());
    auto root = write_blob_chain(pager, *text, pager::PageType::Catalog);
    if (!root) return std::unexpected(std::move(root.error()));
    pager.header().catalog_root = *root;
    pager.header().active_graph_type = active;
    catalog_failed = false;
    return {};
  };
  if (auto written = save_source_to(source, file->fd(), finish); !written) {
    if (catalog_failed) return std::unexpected("persist catalog: " + written.error().message);
    return io(written.error());
  }
  release();
  // The last moment Ctrl-C stops the import: past it, the file is there.
  util::interrupt_check();
  if (auto linked = file->install_new(db_path); !linked) return io(linked.error());
  return {};
}

}  // namespace

std::expected<void, std::string> save_with_default(model::MemoryGraphStore&& graph, const std::string& db_path) {
  // The DEFAULT graph type is inferred from the graph in memory, as the written file will hold
  // it, so that the file need not be read back for it.
  typing::Schema schema = typing::infer_simple_schema(ImportedGraph(graph));
  std::optional<model::MemoryGraphStore> g(std::move(graph));
  std::optional<StoreSource> source(std::in_place, *g);
  return write_import(*source, std::move(schema), db_path, [&] {
    source.reset();
    g.reset();
  });
}

std::expected<void, std::string> save_import(model::ImportGraph&& graph, const std::string& db_path) {
  typing::Schema schema = typing::infer_simple_schema(ImportView(graph));
  std::optional<model::ImportGraph> g(std::move(graph));
  std::optional<ImportSource> source(std::in_place, *g);
  return write_import(*source, std::move(schema), db_path, [&] {
    source.reset();
    g.reset();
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
