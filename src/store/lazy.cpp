// Opening a database: the loading sequence of LazyGraphStore and the checks that let the rest
// of the store trust what it loaded.
#include "store/lazy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "model/graph.h"
#include "pager/page.h"
#include "store/catalog_io.h"
#include "store/disk_index.h"
#include "store/free_list.h"
#include "store/io.h"
#include "store/loaded_base.h"
#include "store/upgrade.h"
#include "typing/variable_type.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace torvel::store {

using util::IoError;

namespace {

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

// Opens made again at most, when another connection's catalog writes keep changing the file
// under them.
constexpr int kOpenAttempts = 8;

// What an open gives when the file's header changed while the open read the file.
IoError changed_while_opened() {
  return IoError::other(
      "the file's catalog changed while it was read (another connection kept writing graph types); try again");
}

// Whether page 0, read now through `fd`, still holds `expected` byte for byte. Allocates nothing.
bool header_unchanged(const pager::Page& expected, int fd) {
  pager::Page now{};
  std::size_t done = 0;
  while (done < now.size()) {
    const ssize_t n = ::pread(fd, now.data() + done, now.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return now == expected;
}

// A descriptor closed when it goes out of scope (-1: none).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A shared lock on the file at `path`, held until the descriptor returned is closed (it is the
// only one of its open file). A catalog write of another connection holds the file's lock
// exclusively from its check of the file to its last write, so none happens while this one is
// held. It is waited for a bounded time only, as a whole save holds the lock too (and never
// changes the file being read): past that, or where the file system has no locks, none.
std::optional<Descriptor> wait_for_shared_lock(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= until) return std::nullopt;
    ::usleep(1000);
  }
  return fd;
}

// Record locations must name a record page of the file and a slot a page can hold.
IoError outside_file(const BadLoc& bad, std::uint32_t page_bound, const char* what) {
  return damaged(std::string(what) + " " + num(bad.index) + " located at page " + num(bad.loc.page) + " slot " +
                 num(bad.loc.slot) + ", outside the file's " + num(page_bound) + " pages");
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
  auto entries = read_label_index(pager, root, id_bound);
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
  const util::Switches switches = util::Switches::from_env();
  const bool trace = switches.on(util::Switch::TraceOpen);
  // Another connection may write a graph-type change into the file while it is read here: it
  // writes the new catalog on free pages, switches the header to it, then frees the old one,
  // whose pages this read may still be walking. Page 0 is read again once the catalog is read
  // (and after a failed load); when it changed meanwhile, what was read may mix two states, and
  // the open is made again, from then on under a shared lock that such a write (which holds
  // the file's lock exclusively) waits for.
  for (int attempt = 1;; ++attempt) {
    const std::optional<Descriptor> lock = attempt > 1 ? wait_for_shared_lock(path) : std::nullopt;
    auto t0 = Clock::now();
    auto pager = pager::Pager::open_with_cache(path, cache_pages);
    if (!pager) return std::unexpected(std::move(pager.error()));
    trace_line(trace, "  pager open:           ", t0);
    const pager::Page opened = pager->header_page();
    const Descriptor probe(::fcntl(pager->fd(), F_DUPFD_CLOEXEC, 0));
    if (probe.get() < 0) return std::unexpected(IoError::from_errno(errno));
    auto store = load(std::move(*pager), path, /*attach_vectors=*/true, switches, &opened);
    if (store || attempt == kOpenAttempts) return store;
    // A failure the header's change explains is no verdict on the file.
    if (store.error().message != changed_while_opened().message && header_unchanged(opened, probe.get())) {
      return store;
    }
  }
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
  // A save replaces the file by its name. The name is fixed here, absolute and with every
  // symbolic link resolved, so that neither a later change of directory nor a link in the path
  // (replaced by a regular file on rename) can send a save elsewhere.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return std::unexpected(IoError::from_errno(errno));
  return open_with_cache(resolved.get(), pager::kDefaultCachePages);
}

std::expected<LazyGraphStore, IoError> LazyGraphStore::from_pager(pager::Pager pager,
                                                                  std::optional<std::string> path) {
  return load(std::move(pager), std::move(path), true, util::Switches::from_env());
}

std::expected<LazyGraphStore, IoError> LazyGraphStore::load(pager::Pager pager, std::optional<std::string> path,
                                                            bool attach_vectors, const util::Switches& switches,
                                                            const pager::Page* opened_header) {
  const bool trace = switches.on(util::Switch::TraceOpen);
  const pager::FileHeader h = pager.header();
  // The current layout names its string pages, node locations and edge topology. A file of
  // the older layout lacks one of them: its records are found by scanning every page, which
  // must pass over the free pages (their first byte is not a type byte).
  const bool older_layout = h.string_table_root == 0 || h.node_locs_root == 0 || h.edge_topo_root == 0;
  std::vector<bool> is_free;
  if (older_layout) {
    auto free_pages = free_list_pages(pager);
    if (!free_pages) return std::unexpected(std::move(free_pages.error()));
    is_free = free_page_map(*free_pages, pager.page_bound());
  }

  // String table and the pages of the name table.
  auto t = Clock::now();
  const std::uint32_t page_bound = pager.page_bound();
  auto string_pages = h.string_table_root != 0 ? read_u32_chain(pager, h.string_table_root)
                                               : scan_string_pages(pager, is_free);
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

  LoadedBase base;
  base.name_pages = std::move(name_pages);
  t = Clock::now();
  if (older_layout) {
    auto scan = scan_older_layout(pager, *strings, is_free);
    if (!scan) return std::unexpected(std::move(scan.error()));
    // Without a path the file is only read. With one, the upgrade's pages are written now but
    // named by the header only once everything else has opened: a failed open (a damaged
    // catalog, running out of memory) drops the upgrade, which leaves the file as it was.
    std::optional<PendingUpgrade> upgrade;
    if (path) {
      auto up = upgrade_file(pager, *string_pages, *scan);
      if (!up) return std::unexpected(std::move(up.error()));
      upgrade.emplace(std::move(*up));
    }
    auto label_index = [&](std::vector<LabelEntry>& entries) {
      StoredLabelIndex index;
      index.reserve(entries.size());
      for (LabelEntry& e : entries) index.insert_or_assign(std::string(strings->get(e.label)), std::move(e.ids));
      return index;
    };
    base.node_labels = label_index(scan->node_labels);
    base.edge_labels = label_index(scan->edge_labels);
    base.node_locs = RecordLocs(scan->node_locs);
    base.topo.locs = RecordLocs(scan->topo.locs);
    base.topo.src = std::move(scan->topo.src);
    base.topo.tgt = std::move(scan->topo.tgt);
    base.topo.directed = std::move(scan->topo.directed);
    base.out_csr = std::move(scan->out_csr);
    base.in_csr = std::move(scan->in_csr);
    base.undirected_csr = std::move(scan->undirected_csr);
    base.strings = std::move(*strings);
    trace_line(trace, "  topology + indexes:   ", t,
               "  (" + num(base.node_locs.size()) + " nodes, " + num(base.topo.locs.size()) + " edges)");
    auto store = assemble(std::move(pager), std::move(base), std::move(path), switches, attach_vectors, opened_header);
    if (!store || !upgrade) return store;
    std::expected<void, IoError> committed;
    {
      auto p = store->pager_.borrow_mut();
      committed = upgrade->commit(*p);
    }
    if (!committed) return std::unexpected(std::move(committed.error()));
    return store;
  }

  // Topology and label indexes.
  // The locations are kept run-compressed from the start: a list of every one would only be
  // compressed and dropped.
  // Each structure of a file of millions takes tens of milliseconds to read and check: Ctrl-C
  // is looked at between them (an open, or the reopen that ends a save, then stops).
  util::interrupt_check();
  std::optional<BadLoc> bad;
  auto locs = read_node_locs_compact(pager, h.node_locs_root, h.node_count, bad);
  if (!locs) return std::unexpected(std::move(locs.error()));
  if (locs->size() > UINT32_MAX) return std::unexpected(damaged("more than 2^32 - 1 node locations"));
  if (bad) return std::unexpected(outside_file(*bad, page_bound, "node"));
  const auto node_count = static_cast<std::uint32_t>(locs->size());

  // The edge lists are checked as they are read; unless TORVEL_DISABLE_DEFERRED_EDGES is set
  // they are kept in the file until an edge is needed, with the same verdicts in the same order.
  util::interrupt_check();
  if (!switches.on(util::Switch::DisableDeferredEdges)) {
    auto facts = read_edge_topo_facts(pager, h.edge_topo_root, node_count);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (facts->count > UINT32_MAX) return std::unexpected(damaged("more than 2^32 - 1 edges"));
    if (facts->first_bad) return std::unexpected(outside_file(*facts->first_bad, page_bound, "edge"));
    if (facts->first_stray) {
      return std::unexpected(damaged("edge " + num(*facts->first_stray) + " joins nodes " + num(facts->stray_src) +
                                     " and " + num(facts->stray_tgt) + " of " + num(node_count)));
    }
    base.deferred_topo_root = h.edge_topo_root;
    base.deferred_edge_count = static_cast<std::uint32_t>(facts->count);
    base.directed_count = facts->directed;
  }
  std::expected<StoredEdgeTopology, IoError> topo = StoredEdgeTopology{};
  if (base.deferred_topo_root == 0) topo = read_edge_topo_compact(pager, h.edge_topo_root, h.edge_count, bad);
  if (!topo) return std::unexpected(std::move(topo.error()));
  if (topo->locs.size() > UINT32_MAX) return std::unexpected(damaged("more than 2^32 - 1 edges"));
  if (bad) return std::unexpected(outside_file(*bad, page_bound, "edge"));
  const auto edge_count =
      base.deferred_topo_root != 0 ? base.deferred_edge_count : static_cast<std::uint32_t>(topo->locs.size());
  // The largest endpoint first (a loop the compiler vectorises); the first bad edge only when
  // there is one.
  std::uint32_t top = 0;
  if (base.deferred_topo_root == 0) {
    const std::uint32_t* src = topo->src.data();
    const std::uint32_t* tgt = topo->tgt.data();
    for (std::size_t e = 0; e < edge_count; ++e) top = std::max(top, std::max(src[e], tgt[e]));
  }
  if (base.deferred_topo_root == 0 && edge_count > 0 && top >= node_count) {
    for (std::size_t e = 0; e < edge_count; ++e) {
      if (topo->src[e] >= node_count || topo->tgt[e] >= node_count) {
        return std::unexpected(damaged("edge " + num(e) + " joins nodes " + num(topo->src[e]) + " and " +
                                       num(topo->tgt[e]) + " of " + num(node_count)));
      }
    }
  }

  util::interrupt_check();
  auto node_labels = load_label_index(pager, h.node_label_index_root, *strings, node_count, "node");
  if (!node_labels) return std::unexpected(std::move(node_labels.error()));
  std::expected<StoredLabelIndex, IoError> edge_labels = StoredLabelIndex{};
  if (base.deferred_topo_root != 0 && h.edge_label_index_root != 0) {
    // Checked as load_label_index checks, in the same order, and read when first needed.
    auto facts = read_label_index_facts(pager, h.edge_label_index_root, edge_count);
    if (!facts) return std::unexpected(std::move(facts.error()));
    for (const LabelListFacts& f : *facts) {
      if (f.label >= strings->size()) {
        return std::unexpected(damaged("edge label index names string " + num(f.label) + " of a table of " +
                                       num(strings->size())));
      }
      if (f.first_stray) {
        return std::unexpected(damaged("edge label index lists edge " + num(*f.first_stray) + " of " + num(edge_count)));
      }
    }
    base.deferred_edge_labels_root = h.edge_label_index_root;
  } else {
    edge_labels = load_label_index(pager, h.edge_label_index_root, *strings, edge_count, "edge");
  }
  if (!edge_labels) return std::unexpected(std::move(edge_labels.error()));

  util::interrupt_check();
  AdjCsr out_csr, in_csr, undirected_csr;
  std::uint32_t deferred_csr_root = 0;
  if (h.csr_root != 0 && !switches.on(util::Switch::DisableDeferredAdjacency)) {
    // Checked as they would be read, with the same verdicts in the same order; kept in the
    // file until an edge is walked.
    auto facts = read_adjacency_csr_facts(pager, h.csr_root, h.node_count, edge_count);
    if (!facts) return std::unexpected(std::move(facts.error()));
    for (auto [offsets, edges, what] : {std::tuple(&facts->out_offsets, &facts->out_edges, "out"),
                                        std::tuple(&facts->in_offsets, &facts->in_edges, "in"),
                                        std::tuple(&facts->undirected_offsets, &facts->undirected_edges, "undirected")}) {
      if (auto ok = check_csr_facts(*offsets, *edges, node_count, edge_count, what); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    deferred_csr_root = h.csr_root;
  } else if (h.csr_root != 0) {
    auto csr = read_adjacency_csr(pager, h.csr_root, h.node_count, h.edge_count);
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

  base.strings = std::move(*strings);
  base.node_locs = std::move(*locs);
  base.topo = std::move(*topo);
  base.node_labels = std::move(*node_labels);
  base.edge_labels = std::move(*edge_labels);
  base.out_csr = std::move(out_csr);
  base.in_csr = std::move(in_csr);
  base.undirected_csr = std::move(undirected_csr);
  base.deferred_csr_root = deferred_csr_root;
  return assemble(std::move(pager), std::move(base), std::move(path), switches, attach_vectors, opened_header);
}

std::expected<LazyGraphStore, IoError> LazyGraphStore::assemble(pager::Pager pager, LoadedBase base,
                                                                std::optional<std::string> path,
                                                                const util::Switches& switches, bool attach_vectors,
                                                                const pager::Page* opened_header) {
  const bool trace = switches.on(util::Switch::TraceOpen);
  const pager::FileHeader& h = pager.header();
  const std::uint64_t graph_id = h.graph_id;
  const std::uint32_t catalog_root = h.catalog_root;
  const std::uint32_t index_spec_root = h.index_spec_root;
  const auto node_count = static_cast<std::uint32_t>(base.node_locs.size());
  const auto edge_count =
      base.deferred_topo_root != 0 ? base.deferred_edge_count : static_cast<std::uint32_t>(base.topo.locs.size());

  LazyGraphStore store(std::move(pager), std::move(*base.strings), path.value_or(std::string()));
  store.switches_ = switches;
  store.node_locs_ = std::move(base.node_locs);
  store.edge_locs_ = std::move(base.topo.locs);
  store.edge_src_ = std::move(base.topo.src);
  store.edge_tgt_ = std::move(base.topo.tgt);
  store.edge_directed_ = std::move(base.topo.directed);
  store.directed_count_ = static_cast<std::uint32_t>(
      base.deferred_topo_root != 0
          ? base.directed_count
          : std::count(store.edge_directed_.begin(), store.edge_directed_.end(), std::uint8_t{1}));
  store.deferred_topo_root_ = base.deferred_topo_root;
  store.deferred_edge_labels_root_ = base.deferred_edge_labels_root;
  store.edge_src_.shrink_to_fit();
  store.edge_tgt_.shrink_to_fit();
  store.edge_directed_.shrink_to_fit();
  store.out_csr_ = std::move(base.out_csr);
  store.in_csr_ = std::move(base.in_csr);
  store.undirected_csr_ = std::move(base.undirected_csr);
  store.deferred_csr_root_ = base.deferred_csr_root;
  store.name_pages_ = std::move(base.name_pages);
  store.node_label_index_ = std::move(base.node_labels);
  store.edge_label_index_ = std::move(base.edge_labels);
  store.graph_id_ = graph_id;
  store.node_count_ = node_count;
  store.edge_count_ = edge_count;
  store.catalog_root_ = catalog_root;
  store.index_spec_root_ = index_spec_root;
  *store.overlay_.borrow_mut() = MutationOverlay(node_count, edge_count);

  // The catalog, before the indexes: the active graph type always comes from this document,
  // never from the header's copy of its name.
  auto t = Clock::now();
  if (catalog_root != 0) {
    std::expected<typing::GraphTypeCatalog, IoError> catalog;
    bool settled = true;
    {
      auto p = store.pager_.borrow_mut();
      catalog = read_catalog(*p, catalog_root);
      // Only a catalog write of another connection changes the file in place, and it frees the
      // chain it replaced only after switching the header away from it.
      settled = opened_header == nullptr || header_unchanged(*opened_header, p->fd());
    }
    if (!settled) return std::unexpected(changed_while_opened());
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    *store.type_catalog_.borrow_mut() = std::move(*catalog);
  }
  trace_line(trace, "  catalog load:         ", t);

  if (auto ok = store.prepare_indexes(trace); !ok) return std::unexpected(std::move(ok.error()));
  if (attach_vectors) store.attach_vectors(trace);

  {
    auto catalog = store.type_catalog_.borrow_mut();
    if (!catalog->active()) catalog->activate_default_lazily();
    // A DEFAULT inferred while NULL properties were still kept can hold a type that no element
    // fits (a property typed ⊥), and every element of that kind stopped matching. Inferred from
    // the data no type is empty: it is inferred anew at its next use, and saved so.
    if (const typing::Schema* inferred = catalog->find(typing::GraphTypeCatalog::kDefaultName)) {
      auto empty = [](const typing::TypeList& types) {
        return std::any_of(types.begin(), types.end(), [](const auto& t) { return typing::VariableType::is_empty(t); });
      };
      if (empty(inferred->nodes()) || empty(inferred->edges())) catalog->set_default_dirty(true);
    }
  }
  return store;
}

void LazyGraphStore::print_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) {
    const std::string line = "warning: " + w + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void LazyGraphStore::attach_vectors(bool trace) {
  const auto t = Clock::now();
  // Without a file there is no directory to find sidecars in: the store stays empty and off.
  if (!path_.empty()) {
    vector_store_ = vector::VectorStore::open(path_, vector::graph_fingerprint(node_count_, edge_count_),
                                             !switches_.on(util::Switch::DisableUnalignedSidecarMap));
    print_warnings(vector_store_.warnings());
  }
  // The sidecars are read and their warnings printed all the same.
  if (switches_.on(util::Switch::DisableVectors)) vector_store_.set_enabled(false);
  const std::vector<std::string> attrs = vector_store_.attrs();
  if (!attrs.empty()) {
    std::string names;
    for (const std::string& a : attrs) names += (names.empty() ? "" : ", ") + a;
    trace_line(trace, "  vector sidecars:      ", t,
               "  (" + num(attrs.size()) + " attributes: " + names + ")");
  }
}

void LazyGraphStore::load_edge_labels() const {
  std::expected<StoredLabelIndex, IoError> labels;
  {
    auto p = pager_.borrow_mut();
    labels = load_label_index(*p, deferred_edge_labels_root_, strings_, edge_count_, "edge");
  }
  if (!labels) throw ReadError(std::move(labels.error()));
  edge_label_index_ = std::move(*labels);
  deferred_edge_labels_root_ = 0;
}

void LazyGraphStore::load_edge_topology() const {
  // Read and checked again as the open reads them without deferring, so that bytes changed
  // since (by another process) are never trusted.
  std::optional<BadLoc> bad;
  std::expected<StoredEdgeTopology, IoError> topo;
  std::uint32_t page_bound = 0;
  {
    auto p = pager_.borrow_mut();
    topo = read_edge_topo_compact(*p, deferred_topo_root_, edge_count_, bad);
    page_bound = p->page_bound();
  }
  if (!topo) throw ReadError(std::move(topo.error()));
  if (topo->locs.size() != edge_count_) {
    throw ReadError(damaged("the edge list holds " + num(topo->locs.size()) + " edges, " + num(edge_count_) +
                            " when the file was opened"));
  }
  if (bad) throw ReadError(outside_file(*bad, page_bound, "edge"));
  for (std::size_t e = 0; e < edge_count_; ++e) {
    if (topo->src[e] >= node_count_ || topo->tgt[e] >= node_count_) {
      throw ReadError(damaged("edge " + num(e) + " joins nodes " + num(topo->src[e]) + " and " + num(topo->tgt[e]) +
                              " of " + num(node_count_)));
    }
  }
  if (static_cast<std::uint64_t>(std::count(topo->directed.begin(), topo->directed.end(), std::uint8_t{1})) !=
      directed_count_) {
    throw ReadError(damaged("the edge list's directions changed since the file was opened"));
  }
  edge_locs_ = std::move(topo->locs);
  edge_src_ = std::move(topo->src);
  edge_tgt_ = std::move(topo->tgt);
  edge_directed_ = std::move(topo->directed);
  deferred_topo_root_ = 0;
}

const AdjCsr& LazyGraphStore::stored_csr(Direction d) const {
  if (deferred_csr_root_ != 0) {
    // The lists were checked at open; they are read and checked again as the open reads them
    // without deferring, so that bytes changed since (by another process) are never trusted.
    std::expected<CsrLists, IoError> csr;
    {
      auto p = pager_.borrow_mut();
      csr = read_adjacency_csr(*p, deferred_csr_root_, p->header().node_count, p->header().edge_count);
    }
    if (!csr) throw ReadError(std::move(csr.error()));
    auto o = checked_csr(std::move(csr->out_offsets), std::move(csr->out_edges), node_count_, edge_count_, "out");
    if (!o) throw ReadError(std::move(o.error()));
    auto i = checked_csr(std::move(csr->in_offsets), std::move(csr->in_edges), node_count_, edge_count_, "in");
    if (!i) throw ReadError(std::move(i.error()));
    auto u = checked_csr(std::move(csr->undirected_offsets), std::move(csr->undirected_edges), node_count_,
                         edge_count_, "undirected");
    if (!u) throw ReadError(std::move(u.error()));
    out_csr_ = std::move(*o);
    in_csr_ = std::move(*i);
    undirected_csr_ = std::move(*u);
    deferred_csr_root_ = 0;
  }
  return d == Direction::Out ? out_csr_ : d == Direction::In ? in_csr_ : undirected_csr_;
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
