// Reads a saved database file through every reader of the storage layer, as an opening store
// would: header, string and name tables, node locations, edge topology, label indexes,
// adjacency, and every record decoded with its ids resolved. Used to check what a save wrote
// and that damaged files give errors rather than crashes.
#pragma once

#include <string>
#include <vector>

#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/record.h"
#include "store/string_table.h"

namespace torvel::testing {

// Holds everything by value, so it stays usable after the pager is gone. Node i was decoded from
// node_locs[i] and edge i from topo.locs[i], so positions in these lists are the element ids.
struct StoredGraph {
  pager::FileHeader header;
  std::vector<std::string> strings;
  std::vector<std::string> names;
  std::vector<store::RecordLoc> node_locs;
  store::EdgeTopology topo;
  std::vector<store::LabelEntry> node_labels;
  std::vector<store::LabelEntry> edge_labels;
  store::CsrLists csr;
  std::vector<store::DecodedNode> nodes;
  std::vector<store::DecodedEdge> edges;
};

// Walks a decoded value and fails if a string id in it is not below the number of strings; with
// three strings, 2 is the last good id. Lists and records are searched recursively, and values of
// other kinds hold no ids and pass.
inline std::expected<void, util::IoError> check_ids(const store::PropValue& v, std::size_t strings) {
  auto bad = [] { return std::unexpected(util::IoError::invalid_data("string id out of range")); };
  if (const auto* s = std::get_if<store::PropValue::Str>(&v.v)) {
    if (s->id >= strings) return bad();
  } else if (const auto* xs = std::get_if<store::PropValue::List>(&v.v)) {
    for (const auto& x : *xs) {
      if (auto r = check_ids(x, strings); !r) return r;
    }
  } else if (const auto* fs = std::get_if<store::PropValue::Record>(&v.v)) {
    for (const auto& f : *fs) {
      // The key of a record field is a string id too, so it is checked along with the value beside
      // it.
      if (f.key >= strings) return bad();
      if (auto r = check_ids(f.value, strings); !r) return r;
    }
  }
  return {};
}

// Returns at the first error, so a caller gets either a complete graph or the reason for the
// failure, never a partly filled one. The string table is read early because the record checks
// need its size.
inline std::expected<StoredGraph, util::IoError> read_all(const std::string& path) {
  using std::unexpected;
  auto pager = pager::Pager::open_with_cache(path, pager::kDefaultCachePages);
  if (!pager) return unexpected(pager.error());
  StoredGraph g;
  g.header = pager->header();
  const auto& h = g.header;
  // The root leads to a chain of numbers, which are the pages of the table itself, hence two reads
  // per table. Both tables have the same layout and share this code.
  auto table = [&](std::uint32_t root, std::vector<std::string>& out) -> std::expected<void, util::IoError> {
    auto pages = store::read_u32_chain(*pager, root);
    if (!pages) return unexpected(pages.error());
    auto t = store::StringTable::load(*pages, *pager);
    if (!t) return unexpected(t.error());
    // The texts become strings of their own, since the loaded table ends with this call.
    for (std::uint32_t i = 0; i < t->size(); ++i) out.emplace_back(t->get(i));
    return {};
  };
  if (auto r = table(h.string_table_root, g.strings); !r) return unexpected(r.error());
  if (auto r = table(h.name_table_root, g.names); !r) return unexpected(r.error());
  auto locs = store::read_node_locs(*pager, h.node_locs_root, h.node_count);
  if (!locs) return unexpected(locs.error());
  g.node_locs = std::move(*locs);
  auto topo = store::read_edge_topo(*pager, h.edge_topo_root, h.edge_count);
  if (!topo) return unexpected(topo.error());
  g.topo = std::move(*topo);
  auto nl = store::read_label_index(*pager, h.node_label_index_root);
  if (!nl) return unexpected(nl.error());
  g.node_labels = std::move(*nl);
  auto el = store::read_label_index(*pager, h.edge_label_index_root);
  if (!el) return unexpected(el.error());
  g.edge_labels = std::move(*el);
  auto csr = store::read_adjacency_csr(*pager, h.csr_root);
  if (!csr) return unexpected(csr.error());
  g.csr = std::move(*csr);
  // The limits for the adjacency check come from the lists actually read, so an offset or edge id
  // is compared with elements that are really there.
  const auto n = static_cast<std::uint32_t>(g.node_locs.size());
  const auto m = static_cast<std::uint32_t>(g.topo.locs.size());
  const std::pair<const std::vector<std::uint32_t>*, const std::vector<std::uint32_t>*> lists[] = {
      {&g.csr.out_offsets, &g.csr.out_edges}, {&g.csr.in_offsets, &g.csr.in_edges},
      {&g.csr.undirected_offsets, &g.csr.undirected_edges}};
  // The three lists are checked alike: their offsets against the node count and their edge ids
  // against the edge count. This comes before the records are decoded.
  for (const auto& [offsets, edges] : lists) {
    if (auto r = store::check_csr(*offsets, *edges, n, m, "stored"); !r) return unexpected(r.error());
  }
  // Follows a location to its page and then to its slot. The bytes are copied out, so the result
  // does not depend on the page view, which ends with the call.
  auto cell = [&](store::RecordLoc loc) -> std::expected<std::vector<std::uint8_t>, util::IoError> {
    auto page = pager->view_page(loc.page);
    if (!page) return unexpected(page.error());
    auto c = store::slot_cell(**page, loc.page, loc.slot);
    if (!c) return unexpected(c.error());
    return std::vector<std::uint8_t>(c->begin(), c->end());
  };
  // Labels, property keys and string values all index the one string table, so a single size
  // bounds them. Edges pass their node part, which has the same fields.
  auto check_record = [&](const store::DecodedNode& d) -> std::expected<void, util::IoError> {
    for (std::uint32_t l : d.labels) {
      if (l >= g.strings.size()) return unexpected(util::IoError::invalid_data("label id out of range"));
    }
    for (const auto& p : d.props) {
      if (p.key >= g.strings.size()) return unexpected(util::IoError::invalid_data("key id out of range"));
      if (auto r = check_ids(p.value, g.strings.size()); !r) return r;
    }
    return {};
  };
  for (store::RecordLoc loc : g.node_locs) {
    auto bytes = cell(loc);
    if (!bytes) return unexpected(bytes.error());
    auto d = store::decode_node(*bytes);
    if (!d) return unexpected(d.error());
    if (auto r = check_record(d->first); !r) return unexpected(r.error());
    // The second half of the decoded pair is the number of bytes used, which is not needed here.
    g.nodes.push_back(std::move(d->first));
  }
  for (store::RecordLoc loc : g.topo.locs) {
    auto bytes = cell(loc);
    if (!bytes) return unexpected(bytes.error());
    auto d = store::decode_edge(*bytes);
    if (!d) return unexpected(d.error());
    if (auto r = check_record(d->node); !r) return unexpected(r.error());
    // Appending in the order of the locations keeps the position of each edge equal to its id.
    g.edges.push_back(std::move(*d));
  }
  return g;
}

}  // namespace torvel::testing
