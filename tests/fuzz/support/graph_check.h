// Graph comparisons for the fuzz targets that import or reopen graphs: a listing of
// everything a graph holds, in an order of its own, so that a graph read from JSON or CSV and
// the database file written from it (or a file and its saved copy) can be compared whole.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph.h"
#include "model/label_set.h"
#include "model/value.h"
#include "store/import.h"
#include "store/lazy.h"
#include "support/harness.h"

namespace torvel::fuzz {

// "name [labels sorted] {key=value, ...}" with the keys sorted. A property whose value is null
// is no property: a file does not store it.
inline std::string element_line(std::string_view name, const model::LabelSet& labels,
                                const model::PropertyMap& props) {
  std::string out(name);
  std::vector<std::string_view> names(labels.begin(), labels.end());
  std::sort(names.begin(), names.end());
  out += " [";
  for (std::string_view l : names) {
    out += l;
    out += ',';
  }
  out += "] {";
  std::vector<std::string> cells;
  for (const auto& [k, v] : props) {
    if (!v.is_null()) cells.push_back(k + "=" + model::to_string(v));
  }
  std::sort(cells.begin(), cells.end());
  for (const auto& c : cells) out += c + ", ";
  out += "}";
  return out;
}

inline std::string edge_line(std::string line, std::string_view src, std::string_view tgt, bool directed) {
  line += directed ? " -> " : " ~ ";
  line += src;
  line += " ";
  line += tgt;
  return line;
}

inline std::string listing(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline std::string list_graph(const model::MemoryGraphStore& g) {
  std::vector<std::string> lines;
  for (std::size_t n = 0; n < g.node_count(); ++n) {
    lines.push_back("node " + element_line(g.node_names()[n], g.node_labels()[n], g.node_props()[n]));
  }
  for (std::size_t e = 0; e < g.edge_count(); ++e) {
    lines.push_back(edge_line("edge " + element_line(g.edge_names()[e], g.edge_labels()[e], g.edge_props()[e]),
                              g.node_names()[g.src()[e]], g.node_names()[g.tgt()[e]], g.directed()[e]));
  }
  return listing(std::move(lines));
}

// Reads every element through the store's own reads (a damaged record throws ReadError).
inline std::string list_graph(const store::LazyGraphStore& s) {
  std::vector<std::string> lines;
  for (model::NodeId n : s.nodes()) {
    lines.push_back("node " + element_line(s.node_name(n), s.node_labels(n), s.node_props(n)));
  }
  for (const auto& ids : {s.edges_directed(), s.edges_undirected()}) {
    for (model::EdgeId e : ids) {
      lines.push_back(edge_line("edge " + element_line(s.edge_name(e), s.edge_labels(e), s.edge_props(e)),
                                s.node_name(s.src(e)), s.node_name(s.tgt(e)), s.is_directed(e)));
    }
  }
  return listing(std::move(lines));
}

// The graph and the names of the graph types of an open store. (The DEFAULT type is inferred
// when it is needed, so the catalog's documents are compared by the types' names only.)
inline std::string store_contents(const store::LazyGraphStore& s) {
  std::string out = list_graph(s);
  for (const auto& [name, active] : s.catalog()->list()) {
    if (name != "DEFAULT") out += "graph type " + name + "\n";
  }
  return out;
}

// Errors name the file: the name is left out so that two copies of a file compare equal.
inline std::string without_name(std::string text, const std::string& path) {
  for (std::size_t at = 0; (at = text.find(path, at)) != std::string::npos;) text.replace(at, path.size(), "FILE");
  return text;
}

// What opening and reading the file at `path` gives with all memory: the contents, or the error.
inline std::string open_and_read(const std::string& path) {
  NoAllocationFaults quiet;
  auto s = store::LazyGraphStore::open(path);
  if (!s) return "open error: " + without_name(s.error().message, path);
  try {
    return store_contents(*s);
  } catch (const store::ReadError& e) {
    return without_name(std::string("read error: ") + e.what(), path);
  }
}

// The last step of an import as the module runs it, then the checks: a failed import leaves
// no file; a finished one reopens to the same graph with DEFAULT active.
inline void check_import(model::MemoryGraphStore&& graph) {
  auto expected = guarded([&] { return list_graph(graph); });
  if (!expected) return;
  const std::string db = scratch_path("import.gdb");
  auto done = guarded([&] { return store::save_with_default(std::move(graph), db); });
  if (!done || !*done) {
    const std::string left = stray_files({"csv"});
    require(left.empty(), "a failed import left files: " + left);
    return;
  }
  NoAllocationFaults quiet;
  const std::string left = stray_files({"csv", "import.gdb"});
  require(left.empty(), "an import left files: " + left);
  auto reopened = store::LazyGraphStore::open(db);
  require(reopened.has_value(), "an imported file does not open");
  require(list_graph(*reopened) == *expected, "an imported file holds another graph");
  const auto catalog = reopened->catalog();
  require(catalog->find("DEFAULT") != nullptr, "an imported file has no DEFAULT graph type");
}

}  // namespace torvel::fuzz
