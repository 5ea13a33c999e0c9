// Index lists: chains of LabelIndex pages that hold everything besides records, texts and
// blobs: the page lists of the string and name tables, node locations, edge topology, the
// label indexes and the compressed adjacency.
//
// List page: u8 type 4, u8 0, u16 entry count, u32 next page (0 = last), entries from byte 8.
//
// Writers allocate and write their pages through the pager and return the root (never 0; an
// empty list is one empty page). Readers follow a chain from its root (0 = empty list) and
// check every page: it must be a list page, its count must fit the page, and a chain may not
// visit more pages than the file has (which also ends a chain that loops). Damage gives
// InvalidData; page errors pass through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "store/record.h"
#include "store/topology.h"
#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store {

inline constexpr std::size_t kListHeader = 8;
// Whole entries that fit in the 4088 bytes after the list header.
inline constexpr std::size_t kU32PerPage = 1022;
inline constexpr std::size_t kLocsPerPage = 681;
inline constexpr std::size_t kPairsPerPage = 511;
inline constexpr std::size_t kTopoPerPage = 272;
inline constexpr std::size_t kTriplesPerPage = 454;

using U32Pair = std::pair<std::uint32_t, std::uint32_t>;

// One entry of a legacy adjacency chain: edge id, an unused second value, kind
// (0 leaving, 1 entering, 2 undirected).
struct Triple {
  std::uint32_t edge = 0;
  std::uint32_t second = 0;
  std::uint8_t kind = 0;
  bool operator==(const Triple&) const = default;
};

// The edge topology list as read: entry i describes edge i.
struct EdgeTopology {
  std::vector<RecordLoc> locs;
  std::vector<std::uint32_t> src;
  std::vector<std::uint32_t> tgt;
  std::vector<std::uint8_t> directed;  // 1 directed, 0 undirected
};

// A label with the ids of the elements carrying it (ascending as written).
struct LabelEntry {
  std::uint32_t label = 0;  // string-table id of the label name
  std::vector<std::uint32_t> ids;
  bool operator==(const LabelEntry&) const = default;
};

// The six lists under a CSR root, in stored order. For n nodes each offsets list has n + 1
// entries; node v's edges are edges[offsets[v] .. offsets[v + 1]).
struct CsrLists {
  std::vector<std::uint32_t> out_offsets, out_edges;
  std::vector<std::uint32_t> in_offsets, in_edges;
  std::vector<std::uint32_t> undirected_offsets, undirected_edges;
  bool operator==(const CsrLists&) const = default;
};

// ---- Writers. Chunks are written last to first, so the root is the first chunk's page. ----

std::expected<std::uint32_t, util::IoError> write_u32_list(pager::Pager& pager, std::span<const std::uint32_t> values);
std::expected<std::uint32_t, util::IoError> write_node_locs(pager::Pager& pager, std::span<const RecordLoc> locs);
std::expected<std::uint32_t, util::IoError> write_pair_list(pager::Pager& pager, std::span<const U32Pair> pairs);

// Pages are allocated first, in order, so this list's pages ascend in chain order.
// REQUIRES: the four lists have one length (else FatalError).
std::expected<std::uint32_t, util::IoError> write_edge_topo(pager::Pager& pager, std::span<const RecordLoc> locs,
                                                            std::span<const std::uint32_t> src,
                                                            std::span<const std::uint32_t> tgt,
                                                            std::span<const std::uint8_t> directed);

// Each entry's ids as a u32 list, then the (label, root) pairs as a pair list, in entry order.
std::expected<std::uint32_t, util::IoError> write_label_index(pager::Pager& pager, std::span<const LabelEntry> entries);

// The six lists in this order, then their roots as a u32 list of six.
std::expected<std::uint32_t, util::IoError> write_adjacency_csr(pager::Pager& pager, const CsrLists& csr);

// ---- Readers ----

std::expected<std::vector<std::uint32_t>, util::IoError> read_u32_chain(pager::Pager& pager, std::uint32_t root);
std::expected<std::vector<U32Pair>, util::IoError> read_pair_list(pager::Pager& pager, std::uint32_t root);
std::expected<std::vector<Triple>, util::IoError> read_triple_chain(pager::Pager& pager, std::uint32_t root);

// `expected` (the header's count) only sizes the result, capped by what the file can hold;
// the result has as many entries as the chain.
std::expected<std::vector<RecordLoc>, util::IoError> read_node_locs(pager::Pager& pager, std::uint32_t root,
                                                                    std::uint32_t expected);
std::expected<EdgeTopology, util::IoError> read_edge_topo(pager::Pager& pager, std::uint32_t root,
                                                          std::uint32_t expected);

// A record location that names no record page of the file (page 0 or at or beyond the page
// bound) or a slot no page can hold, and the index of its entry.
struct BadLoc {
  std::uint64_t index = 0;
  RecordLoc loc;
};
// The edge topology as an opened store keeps it, the locations run-compressed.
struct StoredEdgeTopology {
  RecordLocs locs;
  std::vector<std::uint32_t> src;
  std::vector<std::uint32_t> tgt;
  std::vector<std::uint8_t> directed;  // 1 directed, 0 undirected
};
// The same two lists read for an opened store: the locations go into RecordLocs as they are
// read, never held one by one, and the first one outside the file is left in *first_bad (the
// list is still read to its end, so a damaged chain gives its own error first). Values and
// errors otherwise as read_node_locs and read_edge_topo.
std::expected<RecordLocs, util::IoError> read_node_locs_compact(pager::Pager& pager, std::uint32_t root,
                                                                std::uint32_t expected,
                                                                std::optional<BadLoc>& first_bad);
std::expected<StoredEdgeTopology, util::IoError> read_edge_topo_compact(pager::Pager& pager, std::uint32_t root,
                                                                        std::uint32_t expected,
                                                                        std::optional<BadLoc>& first_bad);

// The edge topology as read_edge_topo_compact walks it, with the same errors, measured instead
// of kept: for checking it at open without holding it.
struct EdgeTopologyFacts {
  std::uint64_t count = 0;
  std::uint64_t directed = 0;                 // edges marked directed
  std::optional<BadLoc> first_bad = {};       // the first location outside the file
  std::optional<std::uint64_t> first_stray = {};  // the first edge with an end not below node_count
  std::uint32_t stray_src = 0, stray_tgt = 0;     // that edge's ends
};
std::expected<EdgeTopologyFacts, util::IoError> read_edge_topo_facts(pager::Pager& pager, std::uint32_t root,
                                                                     std::uint32_t node_count);

// The pair list at `root`, each pair's chain read as its element ids; pairs in stored order
// (which carries no meaning). Label ids are not checked against any table here. All the lists
// together may visit no more pages than the file has, so lists that share pages (never
// written so) cannot blow a small file up into a huge result. `id_bound` (0: unknown), the
// number of elements the ids name, only sizes a long list up front.
std::expected<std::vector<LabelEntry>, util::IoError> read_label_index(pager::Pager& pager, std::uint32_t root,
                                                                      std::uint32_t id_bound = 0);

// The label index at `root` as read_label_index walks it, with the same errors, each list
// measured against `id_bound` instead of kept: its label and its first id not below the bound.
struct LabelListFacts {
  std::uint32_t label = 0;
  std::optional<std::uint32_t> first_stray = {};
};
std::expected<std::vector<LabelListFacts>, util::IoError> read_label_index_facts(pager::Pager& pager,
                                                                                 std::uint32_t root,
                                                                                 std::uint32_t id_bound);

// The six lists under a CSR root. A root list of other than six entries fails with
// "CSR adjacency root expected 6 sub-chains, got {}" (InvalidData). The lists are returned as
// stored; checking them against a node count is the caller's business (see check_csr). The
// seven lists share one page budget, as in read_label_index.
// `node_count` and `edge_count` (the header's, 0: unknown) only size the lists up front.
std::expected<CsrLists, util::IoError> read_adjacency_csr(pager::Pager& pager, std::uint32_t root,
                                                          std::uint32_t node_count = 0, std::uint32_t edge_count = 0);

// Checks one offsets/edges pair for `node_count` nodes: node_count + 1 offsets, the first 0,
// non-decreasing, the last equal to the number of edges, and every edge id below
// `edge_count`. InvalidData naming `what` otherwise.
std::expected<void, util::IoError> check_csr(std::span<const std::uint32_t> offsets,
                                             std::span<const std::uint32_t> edges, std::uint32_t node_count,
                                             std::uint32_t edge_count, const char* what);

// What check_csr needs of an edge list, gathered while the list is read without being kept.
struct EdgeListFacts {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> first_bad = {};  // the first id not below the edge count
};
// The six lists under a CSR root as read_adjacency_csr walks them, with the same errors, the
// offsets kept and the edge lists only measured against `edge_count` (the edges the file
// holds): for checking them without holding them.
struct CsrFacts {
  std::vector<std::uint32_t> out_offsets, in_offsets, undirected_offsets;
  EdgeListFacts out_edges, in_edges, undirected_edges;
};
std::expected<CsrFacts, util::IoError> read_adjacency_csr_facts(pager::Pager& pager, std::uint32_t root,
                                                                std::uint32_t node_count, std::uint32_t edge_count);
// check_csr over a list's facts: the same verdicts and messages.
std::expected<void, util::IoError> check_csr_facts(std::span<const std::uint32_t> offsets, const EdgeListFacts& edges,
                                                   std::uint32_t node_count, std::uint32_t edge_count,
                                                   const char* what);

}  // namespace torvel::store
