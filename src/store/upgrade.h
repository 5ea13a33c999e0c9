// Files of the older layout: a header without the string-page list, the node locations or the
// edge topology. Opening such a file scans every page and decodes every record
// (scan_older_layout); with a path, upgrade_file then writes what the current layout reads
// (page list, locations, topology, label indexes and adjacency) into the file, and once the
// open has succeeded the header names them, so that the next open takes the fast path with the
// same ids, labels and adjacency.
//
// Pages are told apart by their type byte. A freed page carries no type byte (its first byte
// is the low byte of the next free page's number), so the scans skip the pages on the free
// list, which the caller has walked first (store/free_list.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "pager/page.h"
#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/record.h"
#include "store/topology.h"
#include "util/error.h"

namespace torvel::store {

class StringTable;

// What the scan finds. Ids follow page order, then slot order. Label entries are keyed by the
// first label id met for each label name, in order of first appearance; their element ids
// ascend, each element once per label.
struct OlderLayoutScan {
  std::vector<RecordLoc> node_locs;
  EdgeTopology topo;
  std::vector<LabelEntry> node_labels;
  std::vector<LabelEntry> edge_labels;
  AdjCsr out_csr;         // directed edges at their source
  AdjCsr in_csr;          // directed edges at their target
  AdjCsr undirected_csr;  // undirected edges at both endpoints (a self-loop twice)
};

// The pages of type StringTable, ascending, free pages skipped. `is_free` is indexed by page
// number (shorter: the pages beyond are not free).
std::expected<std::vector<std::uint32_t>, util::IoError> scan_string_pages(pager::Pager& pager,
                                                                           const std::vector<bool>& is_free);

// Reads pages 1 .. page_count - 1 and decodes the records of every NodeData and EdgeData page
// that is not free. Damage is InvalidData: a slot directory or cell outside its page, a record
// that does not decode, a label id not in `strings`, an endpoint that is not a scanned node,
// more than 2^32 - 1 records of a kind. Page read errors pass through.
std::expected<OlderLayoutScan, util::IoError> scan_older_layout(pager::Pager& pager, const StringTable& strings,
                                                                const std::vector<bool>& is_free);

// An upgrade written into the file but not yet in force: its pages lie past the end the file
// had, and page 0 is still the old header, so the file reads exactly as before. commit() makes
// it the file's layout; an upgrade dropped uncommitted (an error or running out of memory later
// in the open) cuts the file back to its old length, so a failed open leaves the file byte for
// byte as it was.
class PendingUpgrade {
 public:
  PendingUpgrade(PendingUpgrade&& o) noexcept;
  PendingUpgrade& operator=(PendingUpgrade&&) = delete;
  PendingUpgrade(const PendingUpgrade&) = delete;
  ~PendingUpgrade();

  // Syncs the new pages, then points the header at them (the element counts set to the scanned
  // ones, the page count past the new pages, every other field as it was), writes it and syncs
  // again; `pager`, the store's pager on the same file, takes the new header. On an error the
  // file is put back as it was (page 0 included) and `pager` keeps the old header.
  std::expected<void, util::IoError> commit(pager::Pager& pager);

 private:
  friend std::expected<PendingUpgrade, util::IoError> upgrade_file(pager::Pager&, std::span<const std::uint32_t>,
                                                                   const OlderLayoutScan&);
  PendingUpgrade(pager::Pager writer, const pager::Page& old_header);
  void roll_back() noexcept;

  pager::Pager writer_;  // a second pager on the file, appending (pager::Pager::append_to)
  std::unique_ptr<pager::Page> old_header_;  // page 0 as it was, put back when a commit fails
  bool header_written_ = false;  // a commit tried to write page 0
  bool done_ = false;            // committed, or moved from
};

// Writes the string-page list, the node locations, the edge topology, both label indexes and
// the adjacency into pages appended to the file behind `pager` (through a second pager; the
// free list is left alone) and returns them as an upgrade to commit. Nothing the file held
// changes; an error leaves the file as it was.
std::expected<PendingUpgrade, util::IoError> upgrade_file(pager::Pager& pager,
                                                          std::span<const std::uint32_t> string_pages,
                                                          const OlderLayoutScan& scan);

}  // namespace torvel::store
