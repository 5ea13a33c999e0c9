// Database files for the LazyGraphStore tests: graphs written by the whole-graph save, and a
// hand writer for files that save never produces (repeated property keys, no name table,
// records that name strings the table lacks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph.h"
#include "pager/header.h"
#include "pager/pager.h"
#include "pager/temp_dir.h"
#include "store/disk_index.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store/record.h"
#include "store/string_table.h"
#include "util/error.h"

namespace torvel::testing {

// Writes the JSON graph document as a database file at `path`.
inline void save_json_graph(std::string_view doc, const std::string& path) {
  auto g = model::MemoryGraphStore::from_json_str(doc);
  if (!g) throw util::FatalError("fixture graph: " + g.error().text());
  auto saved = store::save_graph(*g, path);
  if (!saved) throw util::FatalError("fixture save: " + saved.error().message);
}

inline store::LazyGraphStore open_store(const std::string& path) {
  auto s = store::LazyGraphStore::open(path);
  if (!s) throw util::FatalError("fixture open: " + s.error().message);
  return std::move(*s);
}

// One hand-written record: ids into the string (and name) table as they will be interned.
struct RawRecord {
  std::uint32_t name_id = 0;
  std::vector<std::uint32_t> labels;
  std::vector<store::PropField> props;
  std::uint32_t src = 0, tgt = 0;  // edges only
  bool directed = true;
};

struct RawFile {
  std::vector<std::string> strings;
  std::vector<std::string> names;  // no name table when empty and `name_table` is false
  bool name_table = true;
  bool names_verbatim = false;  // names stored as listed, a repeated text twice
  std::vector<RawRecord> nodes;
  std::vector<RawRecord> edges;
};

// Writes `f` with the current layout: tables, records, label indexes and adjacency derived
// from the records, page lists, locations, topology, header.
inline void write_raw_file(const RawFile& f, const std::string& path) {
  using store::PropField;
  auto pager = pager::Pager::create_with_cache(path, 2000).value();
  auto strings = store::StringTable::create(pager, pager::PageType::StringTable).value();
  for (const auto& s : f.strings) strings.intern(s, pager).value();
  std::optional<store::StringTable> names;
  if (f.name_table) {
    names.emplace(store::StringTable::create(pager, pager::PageType::NameTable).value());
    for (const auto& s : f.names) {
      if (f.names_verbatim) {
        names->append_new(s, pager).value();
      } else {
        names->intern(s, pager).value();
      }
    }
  }
  std::vector<std::uint32_t> node_pages, edge_pages;
  std::vector<store::RecordLoc> node_locs, edge_locs;
  std::vector<std::uint32_t> src, tgt;
  std::vector<std::uint8_t> dir;
  for (const auto& n : f.nodes) {
    auto cell = store::encode_node(n.name_id, n.labels, n.props).value();
    node_locs.push_back(store::store_cell(pager, pager::PageType::NodeData, cell, node_pages).value());
  }
  for (const auto& e : f.edges) {
    auto cell = store::encode_edge(e.name_id, e.labels, e.props, e.src, e.tgt, e.directed).value();
    edge_locs.push_back(store::store_cell(pager, pager::PageType::EdgeData, cell, edge_pages).value());
    src.push_back(e.src);
    tgt.push_back(e.tgt);
    dir.push_back(e.directed ? 1 : 0);
  }
  auto label_index = [&](const std::vector<RawRecord>& recs) {
    std::vector<store::LabelEntry> entries;
    for (std::uint32_t id = 0; id < recs.size(); ++id) {
      for (std::uint32_t l : recs[id].labels) {
        if (l >= f.strings.size()) continue;  // a damaged record; the index stays sound
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.label == l; });
        if (it == entries.end()) it = entries.insert(entries.end(), store::LabelEntry{l, {}});
        it->ids.push_back(id);
      }
    }
    return store::write_label_index(pager, entries).value();
  };
  const std::uint32_t node_index = label_index(f.nodes);
  const std::uint32_t edge_index = label_index(f.edges);
  const std::size_t n = f.nodes.size();
  auto csr_of = [&](auto pick) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t e = 0; e < f.edges.size(); ++e) pick(e, f.edges[e], pairs);
    return store::build_csr(static_cast<std::uint32_t>(n), pairs);
  };
  auto out = csr_of([](std::uint32_t e, const RawRecord& r, auto& p) { if (r.directed) p.emplace_back(r.src, e); });
  auto in = csr_of([](std::uint32_t e, const RawRecord& r, auto& p) { if (r.directed) p.emplace_back(r.tgt, e); });
  auto und = csr_of([](std::uint32_t e, const RawRecord& r, auto& p) {
    if (!r.directed) {
      p.emplace_back(r.src, e);
      p.emplace_back(r.tgt, e);
    }
  });
  store::CsrLists lists{out.offsets, out.edges, in.offsets, in.edges, und.offsets, und.edges};
  const std::uint32_t csr = store::write_adjacency_csr(pager, lists).value();
  const std::uint32_t string_root = store::write_u32_list(pager, strings.pages()).value();
  const std::uint32_t name_root = names ? store::write_u32_list(pager, names->pages()).value() : 0;
  const std::uint32_t locs_root = store::write_node_locs(pager, node_locs).value();
  const std::uint32_t topo_root = store::write_edge_topo(pager, edge_locs, src, tgt, dir).value();
  pager::FileHeader& h = pager.header();
  h.node_count = static_cast<std::uint32_t>(f.nodes.size());
  h.edge_count = static_cast<std::uint32_t>(f.edges.size());
  h.node_label_index_root = node_index;
  h.edge_label_index_root = edge_index;
  h.csr_root = csr;
  h.string_table_root = string_root;
  h.name_table_root = name_root;
  h.node_locs_root = locs_root;
  h.edge_topo_root = topo_root;
  h.graph_id = 77;
  pager.write_header().value();
}

}  // namespace torvel::testing
