// LoadedBase: the stored base of a database file as opening reads it, before the store that
// will own it exists. Both layouts fill it: the current one from its lists, the older one from
// a scan of every page (store/upgrade.h). Internal to the opening code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/disk_index.h"
#include "store/lazy.h"
#include "store/record.h"
#include "store/string_table.h"
#include "store/topology.h"

namespace torvel::store {

struct LoadedBase {
  std::optional<StringTable> strings;                     // always set once loaded
  std::optional<std::vector<std::uint32_t>> name_pages;   // absent: names live in strings
  RecordLocs node_locs;                                   // entry i: node i's record
  StoredEdgeTopology topo;                                // entry i: edge i
  StoredLabelIndex node_labels;
  StoredLabelIndex edge_labels;
  AdjCsr out_csr;
  AdjCsr in_csr;
  AdjCsr undirected_csr;
  std::uint32_t deferred_csr_root = 0;  // the lists above left in the file, checked
  std::uint32_t deferred_topo_root = 0;  // topo's lists left in the file, checked
  std::uint32_t deferred_edge_count = 0;  // with deferred_topo_root: the edges checked
  std::uint32_t deferred_edge_labels_root = 0;  // edge_labels left in the file, checked
  std::uint64_t directed_count = 0;       // with deferred_topo_root: edges marked directed
};

}  // namespace torvel::store
