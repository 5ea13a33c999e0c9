/*
 * Turns a file of the older layout into in-memory tables and then into pages appended behind the
 * old content. scan_string_pages finds the string pages, scan_older_layout walks the record pages
 * against a string table that must exist by then, and upgrade_file writes both results through a
 * second pager. Page order and slot order decide the ids, so the label lists, edge arrays and
 * adjacency agree only because one pass builds them together. The PendingUpgrade returned owns the
 * appended pages: until commit succeeds, destroying it cuts them off again.
 */
#include "store/upgrade.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "util/hash_table.h"
#include "pager/page.h"
#include "pager/pager.h"
#include "store/string_table.h"

namespace torvel::store {

using util::IoError;

namespace {

IoError damaged(std::string what) { return IoError::invalid_data("damaged database file: " + std::move(what)); }

bool is_free_page(const std::vector<bool>& is_free, std::uint32_t p) { return p < is_free.size() && is_free[p]; }

// Element ids per label name. A name may sit in the string table more than once; its elements
// are kept under the first id met, so that the written label index names each label once.
class LabelCollector {
 public:
  explicit LabelCollector(const StringTable& strings) : strings_(strings) {}

  // Looks the id up first and falls back to the name only on a miss. If strings 3 and 7 both read
  // Person, id 3 creates entry 0; id 7 misses by_id_, finds the name at entry 0 and is cached as 7
  // to 0, so the elements of both collect under label 3.
  std::expected<void, IoError> add(std::uint32_t label, std::uint32_t id, const char* kind) {
    auto cached = by_id_.find(label);
    std::size_t entry;
    if (cached != by_id_.end()) {
      entry = cached->second;
    } else {
      // Has to come before strings_.get. Only ids that pass are cached, so a hit in by_id_ needs
      // no check.
      if (label >= strings_.size()) {
        return std::unexpected(damaged(std::string(kind) + " " + std::to_string(id) + " carries label string " +
                                       std::to_string(label) + " of a table of " + std::to_string(strings_.size())));
      }
      // The size passed here is the index that push_back fills on the next line when the name is
      // new; for a known name it is ignored and the stored index is used.
      auto [it, inserted] = by_name_.try_emplace(strings_.get(label), entries_.size());
      if (inserted) entries_.push_back(LabelEntry{label, {}});
      entry = it->second;
      by_id_.emplace(label, entry);
    }
    // Comparing with the last id alone is enough because the scan adds all labels of one element
    // before going on to the next, higher id. Element 5 carrying both 3 and 7 from the example
    // above finds 5 at the back the second time and is not added again.
    std::vector<std::uint32_t>& ids = entries_[entry].ids;
    // A label named twice by one record lists the element once.
    if (ids.empty() || ids.back() != id) ids.push_back(id);
    return {};
  }

  // Leaves the two maps pointing at entries that are gone, so the collector must not be used
  // afterwards.
  std::vector<LabelEntry> take() { return std::move(entries_); }

 private:
  // Held by reference, so the table must outlive the collector and its texts must stay in place.
  const StringTable& strings_;
  std::vector<LabelEntry> entries_;
  util::FlatHashMap<std::uint32_t, std::size_t> by_id_;
  util::FlatHashMap<std::string_view, std::size_t> by_name_;  // views into strings_
};

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

}  // namespace

std::expected<std::vector<std::uint32_t>, IoError> scan_string_pages(pager::Pager& pager,
                                                                     const std::vector<bool>& is_free) {
  std::vector<std::uint32_t> pages;
  const std::uint32_t count = pager.page_count();
  for (std::uint32_t p = 1; p < count; ++p) {
    if (is_free_page(is_free, p)) continue;
    auto view = pager.view_page(p);
    if (!view) return std::unexpected(std::move(view.error()));
    if ((**view)[0] == static_cast<std::uint8_t>(pager::PageType::StringTable)) pages.push_back(p);
  }
  return pages;
}

std::expected<OlderLayoutScan, IoError> scan_older_layout(pager::Pager& pager, const StringTable& strings,
                                                          const std::vector<bool>& is_free) {
  OlderLayoutScan scan;
  LabelCollector node_labels(strings), edge_labels(strings);
  Pairs out_pairs, in_pairs, undirected_pairs;
  const std::uint32_t count = pager.page_count();
  constexpr std::uint64_t kMaxIds = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t p = 1; p < count; ++p) {
    if (is_free_page(is_free, p)) continue;
    auto view = pager.view_page(p);
    if (!view) return std::unexpected(std::move(view.error()));
    const pager::Page& page = **view;
    const auto type = pager::page_type_from_byte(page[0]);
    if (type != pager::PageType::NodeData && type != pager::PageType::EdgeData) continue;
    const bool edge = type == pager::PageType::EdgeData;
    const std::uint16_t slots = slot_count(page);
    for (std::uint32_t k = 0; k < slots; ++k) {
      auto cell = slot_cell(page, p, k);
      if (!cell) return std::unexpected(std::move(cell.error()));
      // The cast loses nothing: k is below slots, a 16-bit count, so it is at most 65534.
      const RecordLoc loc{p, static_cast<std::uint16_t>(k)};
      if (!edge) {
        // Checked before the id is taken: with 4294967294 records held, one more gets id
        // 4294967294, and the next is refused. The final count therefore still fits the 32-bit
        // node_count below.
        if (scan.node_locs.size() >= kMaxIds) return std::unexpected(damaged("more than 2^32 - 1 node records"));
        const auto id = static_cast<std::uint32_t>(scan.node_locs.size());
        auto rec = decode_node(*cell);
        if (!rec) return std::unexpected(damaged("node record at page " + std::to_string(p) + " slot " +
                                                 std::to_string(k) + ": " + rec.error().message));
        for (std::uint32_t l : rec->first.labels) {
          if (auto r = node_labels.add(l, id, "node"); !r) return std::unexpected(std::move(r.error()));
        }
        scan.node_locs.push_back(loc);
        continue;
      }
      if (scan.topo.locs.size() >= kMaxIds) return std::unexpected(damaged("more than 2^32 - 1 edge records"));
      const auto id = static_cast<std::uint32_t>(scan.topo.locs.size());
      auto rec = decode_edge(*cell);
      if (!rec) return std::unexpected(damaged("edge record at page " + std::to_string(p) + " slot " +
                                               std::to_string(k) + ": " + rec.error().message));
      for (std::uint32_t l : rec->node.labels) {
        if (auto r = edge_labels.add(l, id, "edge"); !r) return std::unexpected(std::move(r.error()));
      }
      // Directed edge 4 from node 2 to node 9 gives (2, 4) to out_pairs and (9, 4) to in_pairs;
      // undirected, it gives both pairs to undirected_pairs. Pairs are added in ascending edge id,
      // and the stable sort in build_csr keeps that order within each node.
      if (rec->directed) {
        out_pairs.emplace_back(rec->src, id);
        in_pairs.emplace_back(rec->tgt, id);
      } else {
        undirected_pairs.emplace_back(rec->src, id);
        undirected_pairs.emplace_back(rec->tgt, id);
      }
      // These four arrays grow together, one position per edge id; an early exit between them
      // would shift later edges.
      scan.topo.locs.push_back(loc);
      scan.topo.src.push_back(rec->src);
      scan.topo.tgt.push_back(rec->tgt);
      scan.topo.directed.push_back(rec->directed ? 1 : 0);
    }
  }
  const auto node_count = static_cast<std::uint32_t>(scan.node_locs.size());
  // Waits until the pass is over because an edge page may come before the pages of the nodes it
  // joins. It must also precede build_csr, which requires nodes below node_count.
  for (std::size_t e = 0; e < scan.topo.locs.size(); ++e) {
    if (scan.topo.src[e] >= node_count || scan.topo.tgt[e] >= node_count) {
      return std::unexpected(damaged("edge " + std::to_string(e) + " joins nodes " + std::to_string(scan.topo.src[e]) +
                                     " and " + std::to_string(scan.topo.tgt[e]) + " of " + std::to_string(node_count)));
    }
  }
  // Only this list can outgrow the limit, as it takes two pairs per edge: 2^31 - 1 undirected
  // edges make 4294967294 pairs and fit, one more makes 2^32 and does not.
  if (undirected_pairs.size() > kMaxIds) return std::unexpected(damaged("too many undirected edges"));
  scan.node_labels = node_labels.take();
  scan.edge_labels = edge_labels.take();
  scan.out_csr = build_csr(node_count, out_pairs);
  scan.in_csr = build_csr(node_count, in_pairs);
  scan.undirected_csr = build_csr(node_count, undirected_pairs);
  return scan;
}

namespace {

// The cache of the upgrade's own pager: the lists are written once, front to back, so a few
// pages suffice; the rest go to the file as the cache evicts them.
constexpr std::size_t kUpgradeCachePages = 64;

}  // namespace

// The header is copied up front so that roll_back can restore page 0 without reading or
// allocating.
PendingUpgrade::PendingUpgrade(pager::Pager writer, const pager::Page& old_header)
    : writer_(std::move(writer)), old_header_(std::make_unique<pager::Page>(old_header)) {}

// Marking the source done keeps its destructor from truncating the file under the new owner.
PendingUpgrade::PendingUpgrade(PendingUpgrade&& o) noexcept
    : writer_(std::move(o.writer_)),
      old_header_(std::move(o.old_header_)),
      header_written_(o.header_written_),
      done_(std::exchange(o.done_, true)) {}

PendingUpgrade::~PendingUpgrade() {
  if (!done_) roll_back();
}

void PendingUpgrade::roll_back() noexcept {
  // Best effort, and nothing here allocates: it also runs while an open unwinds from running
  // out of memory. A header that a failed write may have torn is put back first; cutting the
  // file then drops every page the upgrade added.
  const int fd = writer_.fd();
  if (fd < 0) return;
  if (header_written_) {
    std::size_t done = 0;
    while (done < pager::kPageSize) {
      // A short write resumes where it stopped, in the buffer and in the file alike: after 1000
      // bytes the next call starts at 1000. Other errors end the loop, and the truncation below is
      // still tried.
      const ssize_t n = ::pwrite(fd, old_header_->data() + done, pager::kPageSize - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  while (::ftruncate(fd, static_cast<off_t>(writer_.appended_from())) != 0 && errno == EINTR) {
  }
}

// On failure done_ stays false and the destructor does the restoring, so the file is back in its
// old state only once this object is destroyed.
std::expected<void, IoError> PendingUpgrade::commit(pager::Pager& pager) {
  if (done_) throw util::FatalError("an upgrade committed twice");
  // publish() writes the pages, syncs, then writes the header and syncs again: every new page
  // is durable before the header names it.
  header_written_ = true;
  if (auto r = writer_.publish(); !r) return r;
  // Set before the store's pager adopts the header: the file now names the new pages, and a roll
  // back would cut them off.
  done_ = true;
  pager.adopt_published(writer_);
  return {};
}

std::expected<PendingUpgrade, IoError> upgrade_file(pager::Pager& pager, std::span<const std::uint32_t> string_pages,
                                                    const OlderLayoutScan& scan) {
  auto old_header = pager.read_page(0);
  if (!old_header) return std::unexpected(std::move(old_header.error()));
  auto writer = pager::Pager::append_to(pager, kUpgradeCachePages);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // Takes over the writer before the first list is written, so each error return below destroys it
  // and drops the pages appended so far.
  PendingUpgrade up(std::move(*writer), *old_header);
  pager::Pager& w = up.writer_;
  auto string_root = write_u32_list(w, string_pages);
  if (!string_root) return std::unexpected(std::move(string_root.error()));
  auto locs_root = write_node_locs(w, scan.node_locs);
  if (!locs_root) return std::unexpected(std::move(locs_root.error()));
  auto topo_root = write_edge_topo(w, scan.topo.locs, scan.topo.src, scan.topo.tgt, scan.topo.directed);
  if (!topo_root) return std::unexpected(std::move(topo_root.error()));
  // The label indexes and the adjacency too: the older writer's roots may be missing or
  // disagree with the records, and the next open reads these instead of scanning again.
  auto node_index = write_label_index(w, scan.node_labels);
  if (!node_index) return std::unexpected(std::move(node_index.error()));
  auto edge_index = write_label_index(w, scan.edge_labels);
  if (!edge_index) return std::unexpected(std::move(edge_index.error()));
  // Filled by position: out, in, undirected, each with offsets before edges. Swapping out and in
  // would still compile.
  const CsrLists lists{scan.out_csr.offsets,        scan.out_csr.edges,       scan.in_csr.offsets,
                       scan.in_csr.edges,           scan.undirected_csr.offsets, scan.undirected_csr.edges};
  auto csr_root = write_adjacency_csr(w, lists);
  if (!csr_root) return std::unexpected(std::move(csr_root.error()));

  // The roots are set only after all the lists are written, and in the writer's header alone; the
  // store's pager sees them when commit hands them over.
  pager::FileHeader& h = w.header();
  h.string_table_root = *string_root;
  h.node_locs_root = *locs_root;
  h.edge_topo_root = *topo_root;
  h.node_label_index_root = *node_index;
  h.edge_label_index_root = *edge_index;
  h.csr_root = *csr_root;
  h.node_count = static_cast<std::uint32_t>(scan.node_locs.size());
  h.edge_count = static_cast<std::uint32_t>(scan.topo.locs.size());
  return up;
}

}  // namespace torvel::store
