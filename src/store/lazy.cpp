// Opening a database: the loading sequence of LazyGraphStore and the checks that let the rest
// of the store trust what it loaded.
#include "store/lazy.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "model/graph.h"
#include "pager/page.h"
#include "store/disk_index.h"
#include "store/io.h"
#include "util/utf8.h"

namespace torvel::store {

using util::IoError;

namespace {

// TORVEL_TRACE_OPEN: any value that is valid UTF-8, the empty one included.
bool trace_open() {
  const char* v = std::getenv("TORVEL_TRACE_OPEN");
  return v != nullptr && util::validate_utf8(v).has_value();
}

using Clock = std::chrono::steady_clock;

// "{label}{seconds with three decimals}s{suffix}\n" on standard error.
void trace_line(bool on, const char* label, Clock::time_point since, const std::string& suffix = {}) {
  if (!on) return;
  double secs = std::chrono::duration<double>(Clock::now() - since).count();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed, 3);
  std::string line = label;
  line.append(buf, r.ptr);
  line += "s";
  line += suffix;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

IoError damaged(std::string what) { return IoError::invalid_data("damaged database file: " + std::move(what)); }

std::string num(std::uint64_t v) { return std::to_string(v); }

// Record locations must name a record page of the file and a slot a page can hold.
std::expected<void, IoError> check_locs(std::span<const RecordLoc> locs, std::uint32_t page_bound, const char* what) {
  for (std::size_t i = 0; i < locs.size(); ++i) {
    const RecordLoc& l = locs[i];
    if (l.page == 0 || l.page >= page_bound || l.slot >= kMaxSlots) {
      return std::unexpected(damaged(std::string(what) + " " + num(i) + " located at page " + num(l.page) + " slot " +
                                     num(l.slot) + ", outside the file's " + num(page_bound) + " pages"));
    }
  }
  return {};
}

// Table pages must be pages of the file other than the header.
std::expected<void, IoError> check_pages(std::span<const std::uint32_t> pages, std::uint32_t page_bound,
                                         const char* what) {
  for (std::uint32_t p : pages) {
    if (p == 0 || p >= page_bound) {
      return std::unexpected(damaged(std::string(what) + " page " + num(p) + " is outside the file's " +
                                     num(page_bound) + " pages"));
    }
  }
  return {};
}

// Label index entries: the label must be a string of the table, the ids elements of the file.
std::expected<StoredLabelIndex, IoError> load_label_index(pager::Pager& pager, std::uint32_t root,
                                                          const StringTable& strings, std::uint32_t id_bound,
                                                          const char* what) {
  StoredLabelIndex index;
  if (root == 0) return index;
  auto entries = read_label_index(pager, root);
  if (!entries) return std::unexpected(std::move(entries.error()));
  index.reserve(entries->size());
  for (LabelEntry& e : *entries) {
    if (e.label >= strings.size()) {
      return std::unexpected(damaged(std::string(what) + " label index names string " + num(e.label) +
                                     " of a table of " + num(strings.size())));
    }
    for (std::uint32_t id : e.ids) {
      if (id >= id_bound) {
        return std::unexpected(damaged(std::string(what) + " label index lists " + what + " " + num(id) + " of " +
                                       num(id_bound)));
      }
    }
    // A later entry of the same name replaces the earlier list.
    index.insert_or_assign(std::string(strings.get(e.label)), std::move(e.ids));
  }
  return index;
}

std::expected<AdjCsr, IoError> checked_csr(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> edges,
                                           std::uint32_t node_count, std::uint32_t edge_count, const char* what) {
  if (auto ok = check_csr(offsets, edges, node_count, edge_count, what); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  AdjCsr csr;
  csr.offsets = std::move(offsets);
  csr.edges = std::move(edges);
  return csr;
}

}  // namespace

LazyGraphStore::LazyGraphStore(pager::Pager pager, StringTable strings, std::string path)
    : strings_(std::move(strings)), path_(std::move(path)), pager_(std::move(pager)) {}

LazyGraphStore::~LazyGraphStore() = default;

std::expected<LazyGraphStore, IoError> LazyGraphStore::open(const std::string& path) {
  return open_with_cache(path, pager::kDefaultCachePages);
}

std::expected<LazyGraphStore, IoError> LazyGraphStore::open_with_cache(const std::string& path,
                                                                       std::size_t cache_pages) {
  const bool trace = trace_open();
  auto t0 = Clock::now();
  auto pager = pager::Pager::open_with_cache(path, cache_pages);
  if (!pager) return std::unexpected(std::move(pager.error()));
  trace_line(trace, "  pager open:           ", t0);
  return from_pager(std::move(*pager), path);
}

std::expected<LazyGraphStore, IoError> LazyGraphStore::open_or_create(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing readable at the path: write an empty database there. The save creates its file
    // exclusively, so one that appeared meanwhile is never overwritten.
    if (auto saved = save_graph(model::MemoryGraphStore(), path); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return open_with_cache(path, pager::kDefaultCachePages);
}

std::expected<LazyGraphStore, IoError> LazyGraphStore::from_pager(pager::Pager pager,
                                                                  std::optional<std::string> path) {
  const bool trace = trace_open();
  const pager::FileHeader h = pager.header();

  // Only the current layout is read here; files of the older layout need an upgrade first.
  if (h.string_table_root == 0 || h.node_locs_root == 0 || h.edge_topo_root == 0) {
    return std::unexpected(IoError::invalid_data(
        "database file of the older layout (no string-page list, node locations or edge topology): "
        "opening it is not supported by this build"));
  }

  // String table and the pages of the name table.
  auto t = Clock::now();
  const std::uint32_t page_bound = pager.page_bound();
  auto string_pages = read_u32_chain(pager, h.string_table_root);
  if (!string_pages) return std::unexpected(std::move(string_pages.error()));
  if (auto ok = check_pages(*string_pages, page_bound, "string table"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto strings = StringTable::load(*string_pages, pager);
  if (!strings) return std::unexpected(std::move(strings.error()));
  std::optional<std::vector<std::uint32_t>> name_pages;
  if (h.name_table_root != 0) {
    auto pages = read_u32_chain(pager, h.name_table_root);
    if (!pages) return std::unexpected(std::move(pages.error()));
    if (auto ok = check_pages(*pages, page_bound, "name table"); !ok) return std::unexpected(std::move(ok.error()));
    name_pages = std::move(*pages);
  }
  trace_line(trace, "  string table load:    ", t);

  // Topology and label indexes.
  t = Clock::now();
  auto locs = read_node_locs(pager, h.node_locs_root, h.node_count);
  if (!locs) return std::unexpected(std::move(locs.error()));
  if (locs->size() > UINT32_MAX) return std::unexpected(damaged("more than 2^32 - 1 node locations"));
  if (auto ok = check_locs(*locs, page_bound, "node"); !ok) return std::unexpected(std::move(ok.error()));
  const auto node_count = static_cast<std::uint32_t>(locs->size());

  auto topo = read_edge_topo(pager, h.edge_topo_root, h.edge_count);
  if (!topo) return std::unexpected(std::move(topo.error()));
  if (topo->locs.size() > UINT32_MAX) return std::unexpected(damaged("more than 2^32 - 1 edges"));
  if (auto ok = check_locs(topo->locs, page_bound, "edge"); !ok) return std::unexpected(std::move(ok.error()));
  const auto edge_count = static_cast<std::uint32_t>(topo->locs.size());
  for (std::size_t e = 0; e < edge_count; ++e) {
    if (topo->src[e] >= node_count || topo->tgt[e] >= node_count) {
      return std::unexpected(damaged("edge " + num(e) + " joins nodes " + num(topo->src[e]) + " and " +
                                     num(topo->tgt[e]) + " of " + num(node_count)));
    }
  }

  auto node_labels = load_label_index(pager, h.node_label_index_root, *strings, node_count, "node");
  if (!node_labels) return std::unexpected(std::move(node_labels.error()));
  auto edge_labels = load_label_index(pager, h.edge_label_index_root, *strings, edge_count, "edge");
  if (!edge_labels) return std::unexpected(std::move(edge_labels.error()));

  AdjCsr out_csr, in_csr, undirected_csr;
  if (h.csr_root != 0) {
    auto csr = read_adjacency_csr(pager, h.csr_root);
    if (!csr) return std::unexpected(std::move(csr.error()));
    auto o = checked_csr(std::move(csr->out_offsets), std::move(csr->out_edges), node_count, edge_count, "out");
    if (!o) return std::unexpected(std::move(o.error()));
    auto i = checked_csr(std::move(csr->in_offsets), std::move(csr->in_edges), node_count, edge_count, "in");
    if (!i) return std::unexpected(std::move(i.error()));
    auto u = checked_csr(std::move(csr->undirected_offsets), std::move(csr->undirected_edges), node_count,
                         edge_count, "undirected");
    if (!u) return std::unexpected(std::move(u.error()));
    out_csr = std::move(*o);
    in_csr = std::move(*i);
    undirected_csr = std::move(*u);
  } else if (h.legacy_adjacency_root == 0) {
    out_csr = AdjCsr::empty(node_count);
    in_csr = AdjCsr::empty(node_count);
    undirected_csr = AdjCsr::empty(node_count);
  } else {
    auto chains = read_pair_list(pager, h.legacy_adjacency_root);
    if (!chains) return std::unexpected(std::move(chains.error()));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out_pairs, in_pairs, undirected_pairs;
    for (const auto& [node, root] : *chains) {
      if (node >= node_count) {
        return std::unexpected(damaged("adjacency chain of node " + num(node) + " of " + num(node_count)));
      }
      auto entries = read_triple_chain(pager, root);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (const Triple& tr : *entries) {
        if (tr.kind > 2) continue;
        if (tr.edge >= edge_count) {
          return std::unexpected(damaged("adjacency of node " + num(node) + " lists edge " + num(tr.edge) + " of " +
                                         num(edge_count)));
        }
        (tr.kind == 0 ? out_pairs : tr.kind == 1 ? in_pairs : undirected_pairs).emplace_back(node, tr.edge);
      }
    }
    out_csr = build_csr(node_count, out_pairs);
    in_csr = build_csr(node_count, in_pairs);
    undirected_csr = build_csr(node_count, undirected_pairs);
  }
  trace_line(trace, "  topology + indexes:   ", t,
             "  (" + num(node_count) + " nodes, " + num(edge_count) + " edges)");

  LazyGraphStore store(std::move(pager), std::move(*strings), path.value_or(std::string()));
  store.node_locs_ = RecordLocs(*locs);
  locs->clear();
  locs->shrink_to_fit();
  store.edge_locs_ = RecordLocs(topo->locs);
  topo->locs.clear();
  topo->locs.shrink_to_fit();
  store.edge_src_ = std::move(topo->src);
  store.edge_tgt_ = std::move(topo->tgt);
  store.edge_directed_ = std::move(topo->directed);
  store.directed_count_ = static_cast<std::uint32_t>(
      std::count(store.edge_directed_.begin(), store.edge_directed_.end(), std::uint8_t{1}));
  store.edge_src_.shrink_to_fit();
  store.edge_tgt_.shrink_to_fit();
  store.edge_directed_.shrink_to_fit();
  store.out_csr_ = std::move(out_csr);
  store.in_csr_ = std::move(in_csr);
  store.undirected_csr_ = std::move(undirected_csr);
  store.name_pages_ = std::move(name_pages);
  store.node_label_index_ = std::move(*node_labels);
  store.edge_label_index_ = std::move(*edge_labels);
  store.graph_id_ = h.graph_id;
  store.node_count_ = node_count;
  store.edge_count_ = edge_count;
  store.catalog_root_ = h.catalog_root;
  store.index_spec_root_ = h.index_spec_root;
  *store.overlay_.borrow_mut() = MutationOverlay(node_count, edge_count);
  if (auto ok = store.load_indexes(trace); !ok) return std::unexpected(std::move(ok.error()));
  return store;
}

LazyGraphStore::TopologyBytes LazyGraphStore::topology_bytes() const {
  auto labels = [](const StoredLabelIndex& index) {
    std::size_t bytes = index.capacity() * (sizeof(std::string) + sizeof(std::vector<std::uint32_t>) + 1);
    for (const auto& [name, ids] : index) bytes += name.capacity() + ids.capacity() * sizeof(std::uint32_t);
    return bytes;
  };
  TopologyBytes b;
  b.node_locs = node_locs_.memory_bytes();
  b.edge_locs = edge_locs_.memory_bytes();
  b.endpoints = edge_src_.capacity() * sizeof(NodeId) + edge_tgt_.capacity() * sizeof(NodeId) + edge_directed_.capacity();
  for (const AdjCsr* csr : {&out_csr_, &in_csr_, &undirected_csr_}) {
    b.csr_offsets += csr->offsets.capacity() * sizeof(std::uint32_t);
    b.csr_edges += csr->edges.capacity() * sizeof(EdgeId);
  }
  b.label_indexes = labels(node_label_index_) + labels(edge_label_index_);
  return b;
}

}  // namespace torvel::store
