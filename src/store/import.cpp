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
#include "parser/names.h"
#include "pager/pager.h"
#include "store/blob_chain.h"
#include "typing/catalog.h"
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

// Groups of label sets by their sorted label lists; consecutive elements mostly carry equal
// label sets, and then reuse the group.
class LabelGroups {
 public:
  std::uint32_t of(const model::LabelSet& t) {
    if (last_ != nullptr && (last_ == &t || *last_ == t)) return last_group_;
    last_group_ = lists_.try_emplace(typing::sorted_label_strings(t), static_cast<std::uint32_t>(lists_.size()))
                      .first->second;
    last_ = &t;
    return last_group_;
  }

 private:
  std::map<typing::LabelList, std::uint32_t> lists_;
  const model::LabelSet* last_ = nullptr;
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
  const model::LabelSet& node_labels(NodeId n) const { return g_.node_labels()[n]; }
  const model::LabelSet& edge_labels(EdgeId e) const { return g_.edge_labels()[e]; }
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
  typing::GraphTypeCatalog catalog;
  catalog.activate_default_lazily();
  catalog.install_default(std::move(schema));
  const std::expected<std::string, util::IoError> text = encode_catalog(catalog);
  const std::optional<std::string> active = catalog.active();

  auto io = [](const util::IoError& e) { return std::unexpected("save: I/O error: " + e.message); };
  // Unnamed while it is written (ReplacementFile): a killed import leaves nothing at `db_path`.
  auto file = ReplacementFile::create(db_path, util::Switches::from_env());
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

namespace {

using Loss = model::SourceReport::Loss;

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Where the first of a kind stands: " (line 4)", " (first at nodes[3])".
std::string first_place(const model::SourceReport& r, const model::SourceReport::Tally& t) {
  const std::string at =
      r.by_element ? "nodes[" + std::to_string(t.first) + "]" : "line " + std::to_string(t.first);
  return t.count == 1 ? " (" + at + ")" : " (first at " + at + ")";
}

// A few names are enough to find the rest.
constexpr std::size_t kNamesShown = 10;

// The source's label and property names that no query can write, quoted.
std::vector<std::string> unwritable_names(const model::SourceReport& r) {
  std::vector<std::string> out;
  for (const std::string& name : r.labels) {
    if (!parser::label_writable(name)) out.push_back("'" + name + "' (label)");
  }
  for (const std::string& name : r.keys) {
    if (!parser::property_writable(name)) out.push_back("'" + name + "' (property)");
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

void pass_warnings(const model::ImportReport& report, std::string_view step, const ImportWarn& warn) {
  std::vector<std::string> texts = import_warnings(report, step);
  if (!texts.empty()) warn(texts);
}

}  // namespace

std::vector<std::string> import_warnings(const model::ImportReport& report, std::string_view step) {
  struct Phrase {
    Loss loss;
    std::string_view one, many;
  };
  static constexpr Phrase kDropped[] = {
      {Loss::NodeWithoutId, "node row without an id", "node rows without an id"},
      {Loss::RepeatedNodeId, "row repeating an earlier node's id", "rows repeating an earlier node's id"},
      {Loss::UnknownEndpoint, "edge row whose source or target is not a node",
       "edge rows whose source or target is not a node"},
      {Loss::UnfitCell, "cell that does not fit its column's type", "cells that do not fit their column's type"},
  };
  std::vector<std::string> out;
  for (const model::SourceReport& r : report) {
    std::vector<std::string> parts;
    if (r.tally(Loss::OneFieldHeader).count != 0) {
      std::string header = "the header has one field (fields are separated by commas)";
      if (r.skipped) header += ", so the file was skipped";
      parts.push_back(std::move(header));
    }
    std::vector<std::string> dropped;
    for (const Phrase& p : kDropped) {
      const model::SourceReport::Tally& t = r.tally(p.loss);
      if (t.count == 0) continue;
      if (r.by_element && p.loss == Loss::RepeatedNodeId) {
        // Nothing is dropped there: both nodes stay, and the id names the later one.
        parts.push_back(counted(t.count, "node reuses an earlier node's id", "nodes reuse an earlier node's id") +
                        first_place(r, t) + ", and edges attach to the last node of an id");
        continue;
      }
      dropped.push_back(counted(t.count, p.one, p.many) + first_place(r, t));
    }
    if (!dropped.empty()) parts.push_back("dropped " + joined(dropped, ", "));
    std::vector<std::string> names = unwritable_names(r);
    if (!names.empty()) {
      const std::size_t more = names.size() > kNamesShown ? names.size() - kNamesShown : 0;
      names.resize(names.size() - more);
      std::string text = "names no query can write: " + joined(names, ", ");
      if (more != 0) text += " and " + std::to_string(more) + " more";
      parts.push_back(std::move(text));
    }
    if (parts.empty()) continue;
    std::string text(step);
    text += ": ";
    if (!r.source.empty()) text += r.source + ": ";
    out.push_back(text + joined(parts, "; "));
  }
  return out;
}

std::expected<void, std::string> import_json_file(const std::string& db_path, const std::string& json_path,
                                                  const ImportWarn& warn) {
  model::ImportReport report(1);
  auto graph = model::MemoryGraphStore::from_file(json_path, warn ? &report.front() : nullptr);
  if (!graph) return std::unexpected("load json: " + graph.error().text());
  if (warn) pass_warnings(report, "load json", warn);
  return save_with_default(std::move(*graph), db_path);
}

std::expected<void, std::string> import_json_text(const std::string& db_path, std::string_view json,
                                                  const ImportWarn& warn) {
  model::ImportReport report(1);
  auto graph = model::MemoryGraphStore::from_json_str(json, warn ? &report.front() : nullptr);
  if (!graph) return std::unexpected("load json: " + graph.error().text());
  if (warn) pass_warnings(report, "load json", warn);
  return save_with_default(std::move(*graph), db_path);
}

std::expected<void, std::string> import_csv_dir(const std::string& db_path, const std::string& csv_dir,
                                                const ImportWarn& warn) {
  model::ImportReport report;
  auto graph = model::load_csv_import(csv_dir, warn ? &report : nullptr);
  if (!graph) return std::unexpected("load csv: " + graph.error().message);
  if (warn) pass_warnings(report, "load csv", warn);
  return save_import(std::move(*graph), db_path);
}

}  // namespace torvel::store
