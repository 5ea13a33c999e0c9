/*
 * Writes a whole graph into a new page file. A source hands over its nodes and then its edges, one
 * at a time, to a sink that turns names, labels and property texts into table ids; the saver
 * encodes each element as a record, stores it in a cell and remembers its location and labels.
 * Once the last element is in, the tables and cells are flushed, the label indexes, adjacency and
 * location lists are written, and the header receives their roots. An optional finish step runs
 * next, and publishing comes last. Saving to a path also guards the created file and syncs its
 * directory.
 */
#include "store/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "util/hash_table.h"
#include "util/interrupt.h"
#include "pager/pager.h"
#include "store/created_file.h"
#include "store/disk_index.h"
#include "store/string_table.h"

namespace torvel::store {

using model::Value;
using model::ValueKind;
using pager::PageType;
using pager::Pager;
using util::IoError;

namespace {

// Pages the writer's cache holds. The file is written front to back, each page finished before
// the next of its kind starts, so a small cache loses nothing; its dirty pages go out in runs
// of this many when it fills.
constexpr std::size_t kWriterCachePages = 256;

// A value nested this deep cannot fit in a cell (each level takes at least 5 bytes); the
// limit keeps the conversion from recursing without end on a hostile value.
constexpr int kMaxValueDepth = 1024;

// Recurses through lists and records, interning each text as it is met. One value that cannot be
// stored fails the whole conversion, however deep it sits: a list holding 1 and a date gives an
// error, not a shorter list. Texts interned before the failure stay in the table.
std::expected<PropValue, IoError> convert(const Value& v, StringTable& strings, Pager& pager, int depth) {
  // Callers start at depth 0, so 1024 levels of nesting below the top value pass and the next one
  // is refused.
  if (depth > kMaxValueDepth) return std::unexpected(IoError::other("cell too large for page"));
  switch (v.kind()) {
    case ValueKind::Null: return PropValue::null();
    case ValueKind::Int: return PropValue::integer(v.as_int());
    case ValueKind::Float: return PropValue::floating(v.as_float());
    case ValueKind::Bool: return PropValue::boolean(v.as_bool());
    case ValueKind::Str: {
      auto id = strings.intern(v.as_str(), pager);
      if (!id) return std::unexpected(std::move(id.error()));
      return PropValue::string(*id);
    }
    case ValueKind::List: {
      PropValue::List xs;
      xs.reserve(v.as_list().size());
      for (const Value& x : v.as_list()) {
        auto p = convert(x, strings, pager, depth + 1);
        if (!p) return std::unexpected(std::move(p.error()));
        xs.push_back(std::move(*p));
      }
      return PropValue::list(std::move(xs));
    }
    case ValueKind::Record: {
      PropValue::Record fs;
      fs.reserve(v.as_record().size());
      for (const auto& [name, x] : v.as_record()) {  // the map keeps names in ascending order
        // Field names go into the same string table as text values, property names and labels, so
        // they share one id space.
        auto key = strings.intern(name, pager);
        if (!key) return std::unexpected(std::move(key.error()));
        auto p = convert(x, strings, pager, depth + 1);
        if (!p) return std::unexpected(std::move(p.error()));
        fs.push_back(PropField{*key, std::move(*p)});
      }
      return PropValue::record(std::move(fs));
    }
    case ValueKind::Node:
    case ValueKind::Edge:
    case ValueKind::Path:
      return std::unexpected(IoError::invalid_data("node / edge reference values cannot be stored as properties"));
    case ValueKind::Date:
    case ValueKind::LocalDatetime:
      return std::unexpected(IoError::invalid_data("temporal values cannot be stored as properties yet"));
  }
  // Each case above returns, so only a kind outside the listed ones gets here.
  return std::unexpected(IoError::invalid_data("node / edge reference values cannot be stored as properties"));
}

using PropEntry = model::PropertyMap::value_type;

// encode_props with the caller's scratch lists, reused from element to element.
std::expected<void, IoError> encode_props_into(const model::PropertyMap& props, StringTable& strings, Pager& pager,
                                               std::vector<const PropEntry*>& order, std::vector<PropField>& out) {
  // Both lists are emptied here, so the caller may pass them as the last element left them. The
  // pointers in order refer into props and are used only during this call.
  order.clear();
  out.clear();
  for (const PropEntry& e : props) {
    // A null property is left out, so it is stored just like an absent one: b = 1, a = null, c = 2
    // yields fields for b and c only.
    if (!e.second.is_null()) order.push_back(&e);
  }
  // Sorting by name makes the order of interning, and so the ids handed out, independent of the
  // order in which the map is walked. The fields end up in name order, which need not be id order.
  std::sort(order.begin(), order.end(), [](const PropEntry* a, const PropEntry* b) { return a->first < b->first; });
  for (const PropEntry* e : order) {
    auto key = strings.intern(e->first, pager);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = convert(e->second, strings, pager, 0);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(PropField{*key, std::move(*value)});
  }
  return {};
}

// Makes the new directory entry durable. A file system that cannot sync directories says
// EINVAL; the file itself is durable then all the same.
std::expected<void, IoError> sync_parent_dir(const std::string& path) {
  // Runs after a rename has replaced a file, where running out of memory would report a
  // replaced file as a failed save: the directory's name is built without allocating.
  char dir[PATH_MAX];
  // The directory is whatever precedes the last slash: "graph.db" gives ".", "/graph.db" gives
  // "/", and "data/graph.db" gives "data".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    std::memcpy(dir, ".", 2);
  } else if (slash == 0) {
    std::memcpy(dir, "/", 2);
  } else if (slash < sizeof dir) {
    // Here slash is at most PATH_MAX - 1, which leaves room for the terminator after the copied
    // bytes.
    std::memcpy(dir, path.data(), slash);
    dir[slash] = '\0';
  } else {
    return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  }
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int rc;
  // A sync interrupted by a signal is started again; any other failure ends the loop with rc
  // nonzero.
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // Taken before close, which may overwrite errno. It means something only when rc is nonzero.
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
  return {};
}

// Element ids per label id, labels in order of first appearance.
class LabelLists {
 public:
  // Saver adds the elements in ascending id order, with all labels of one element before the next,
  // so each list comes out ascending. Adding labels 7, 7, 4, 7 makes two entries, 7 at position 0
  // and 4 at position 1, and last_ goes 0, 0, 1, 0.
  void add(std::uint32_t label, std::uint32_t id) {
    // Elements come in runs of one label (an import file, a label's elements in a save): the
    // entry of the label before is checked first.
    if (entries_.empty() || entries_[last_].label != label) {
      // The size before the push is the position the new entry will take. For a label already
      // present, try_emplace keeps the old position and it->second returns that one.
      auto [it, inserted] = index_.try_emplace(label, entries_.size());
      if (inserted) entries_.push_back(LabelEntry{label, {}});
      last_ = it->second;
    }
    // Comparing with the last id is enough to catch a repeat: while one element's labels are being
    // added, no other id can have entered the list.
    auto& ids = entries_[last_].ids;
    // A label named twice in one element's label set lists the element once.
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  const std::vector<LabelEntry>& entries() const { return entries_; }

 private:
  std::vector<LabelEntry> entries_;
  // Label to position in entries_. A position stays valid when the vector grows and moves its
  // entries, where a pointer would not.
  util::FlatHashMap<std::uint32_t, std::size_t> index_;
  std::size_t last_ = 0;  // entry of the label last added
};

// Counting sort of (node, edge) pairs into offsets and edges; pairs come in edge-id order.
struct CsrBuilder {
  // After prefix(), the edges of node v stand in edges from offsets[v] up to but not including
  // offsets[v + 1]. The extra last offset is the total, and it exists even when there are no
  // nodes.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> edges;
  // The next free slot of each node, advanced by place().
  std::vector<std::uint32_t> cursor;
  explicit CsrBuilder(std::size_t nodes) : offsets(nodes + 1, 0) {}
  // Counted one slot to the right, so that the running sum in prefix() turns counts into start
  // positions. The node is widened first so that adding 1 cannot wrap at 32 bits.
  void count(std::uint32_t node) { ++offsets[std::size_t{node} + 1]; }
  // Call once, after all counting and before any placing. With three nodes and edges counted at
  // nodes 0, 2 and 0, offsets go from 0, 2, 0, 1 to 0, 2, 2, 3, edges gets 3 slots and cursor
  // starts at 0, 2, 2.
  void prefix() {
    for (std::size_t v = 0; v + 1 < offsets.size(); ++v) offsets[v + 1] += offsets[v];
    edges.resize(offsets.back());
    cursor.assign(offsets.begin(), offsets.end() - 1);
  }
  // Each pair placed must have been counted before, or the cursor runs into the next node's slots
  // or past the end. Edges of one node keep the order in which they are placed.
  void place(std::uint32_t node, std::uint32_t edge) { edges[cursor[node]++] = edge; }
};

// Carries one save from the first element to the header fields. It borrows the source and the
// pager, and leaves publishing to the caller.
class Saver {
 public:
  Saver(SaveSource& source, Pager& pager) : source_(source), pager_(pager) {}

  // The tables come first because encoding an element needs its ids, and the lists come last
  // because they need every location and label. On an error the function returns at once, before
  // the header fields at the end are set.
  std::expected<void, IoError> run() {
    const std::size_t n = source_.node_count(), m = source_.edge_count();
    if (n > UINT32_MAX || m > UINT32_MAX) return std::unexpected(IoError::other("graph too large: ids are 32-bit"));
    auto strings = StringTable::create(pager_, PageType::StringTable);
    if (!strings) return std::unexpected(std::move(strings.error()));
    strings_.emplace(std::move(*strings));
    auto names = StringTable::create(pager_, PageType::NameTable);
    if (!names) return std::unexpected(std::move(names.error()));
    names_.emplace(std::move(*names));
    // The answer covers node and edge names together, since both go into the one name table. Only
    // when names may repeat is the table sized beforehand, for n + m names.
    const bool distinct = source_.names_distinct();
    if (!distinct) names_->reserve(n + m, source_.name_bytes());
    if (auto r = strings_->hold_current_page(pager_); !r) return r;
    if (auto r = names_->hold_current_page(pager_); !r) return r;
    ElementSink sink(*strings_, *names_, pager_);
    if (distinct) sink.names_are_distinct();

    std::vector<RecordLoc> node_locs, edge_locs;
    node_locs.reserve(n);
    edge_locs.reserve(m);
    LabelLists node_labels, edge_labels;
    // On Ctrl-C the file is dropped unfinished: whoever created it removes it.
    util::InterruptPoll poll;
    for (std::size_t i = 0; i < n; ++i) {
      poll();
      const auto id = static_cast<std::uint32_t>(i);
      sink.clear();
      if (auto r = source_.node(i, sink); !r) return r;
      record_.clear();
      if (auto r = encode_node_into(record_, sink.name_id(), sink.label_ids(), sink.props()); !r) return r;
      auto loc = node_cells_.store(pager_, record_);
      if (!loc) return std::unexpected(std::move(loc.error()));
      // Added in id order, so the position in the list is the node id; edge_locs works the same
      // way for edges.
      node_locs.push_back(*loc);
      for (std::uint32_t l : sink.label_ids()) node_labels.add(l, id);
    }
    const std::span<const std::uint32_t> src = source_.sources(), tgt = source_.targets();
    const std::span<const std::uint8_t> directed = source_.directed();
    // These lists are indexed by edge id below and again in write_csr, so a length that differs
    // from m would read past an end. This stops the save by a throw, unlike the failures returned
    // as errors.
    if (src.size() != m || tgt.size() != m || directed.size() != m) {
      throw util::FatalError("save: edge endpoint lists differ from the edge count");
    }
    for (std::size_t e = 0; e < m; ++e) {
      poll();
      const auto id = static_cast<std::uint32_t>(e);
      sink.clear();
      if (auto r = source_.edge(e, sink); !r) return r;
      record_.clear();
      if (auto r = encode_edge_into(record_, sink.name_id(), sink.label_ids(), sink.props(), src[e], tgt[e],
                                    directed[e] != 0);
          !r) {
        return r;
      }
      auto loc = edge_cells_.store(pager_, record_);
      if (!loc) return std::unexpected(std::move(loc.error()));
      edge_locs.push_back(*loc);
      for (std::uint32_t l : sink.label_ids()) edge_labels.add(l, id);
    }

    if (auto r = strings_->flush(pager_); !r) return r;
    if (auto r = names_->flush(pager_); !r) return r;
    if (auto r = node_cells_.flush(pager_); !r) return r;
    if (auto r = edge_cells_.flush(pager_); !r) return r;
    // Only the tables' page lists are needed from here on: their texts go before the lists
    // below are built.
    const std::vector<std::uint32_t> string_pages_list = strings_->pages();
    // A copy, because the table that owns the list is destroyed just below.
    const std::vector<std::uint32_t> name_pages_list = names_->pages();
    strings_.reset();
    names_.reset();

    pager::FileHeader& h = pager_.header();
    auto node_index = write_label_index(pager_, node_labels.entries());
    if (!node_index) return std::unexpected(std::move(node_index.error()));
    auto edge_index = write_label_index(pager_, edge_labels.entries());
    if (!edge_index) return std::unexpected(std::move(edge_index.error()));
    auto csr = write_csr(n, src, tgt, directed);
    if (!csr) return std::unexpected(std::move(csr.error()));
    auto string_pages = write_u32_list(pager_, string_pages_list);
    if (!string_pages) return std::unexpected(std::move(string_pages.error()));
    auto name_pages = write_u32_list(pager_, name_pages_list);
    if (!name_pages) return std::unexpected(std::move(name_pages.error()));
    auto locs_root = write_node_locs(pager_, node_locs);
    if (!locs_root) return std::unexpected(std::move(locs_root.error()));
    auto topo_root = write_edge_topo(pager_, edge_locs, src, tgt, directed);
    if (!topo_root) return std::unexpected(std::move(topo_root.error()));

    // Set only once every list has been written, so no root is filled in for a save that failed on
    // the way. The casts lose nothing, as both counts were checked against 32 bits at the start.
    h.node_count = static_cast<std::uint32_t>(n);
    h.edge_count = static_cast<std::uint32_t>(m);
    h.node_label_index_root = *node_index;
    h.edge_label_index_root = *edge_index;
    h.legacy_adjacency_root = 0;
    h.csr_root = *csr;
    h.string_table_root = *string_pages;
    h.name_table_root = *name_pages;
    h.node_locs_root = *locs_root;
    h.edge_topo_root = *topo_root;
    h.graph_id = pager::new_graph_id();
    return {};
  }

 private:
  // Two passes over the edges, one to count and one to place. A directed edge is listed under its
  // source in out and its target in in; an undirected edge is listed under both ends in und. With
  // edge 0 directed from 1 to 2 and edge 1 undirected between 1 and 2, out has 0 under node 1, in
  // has 0 under node 2, and und has 1 under both. An undirected loop appears twice under its node.
  std::expected<std::uint32_t, IoError> write_csr(std::size_t n, std::span<const std::uint32_t> src,
                                                  std::span<const std::uint32_t> tgt,
                                                  std::span<const std::uint8_t> directed) {
    const std::size_t m = src.size();
    std::size_t undirected = 0;
    for (std::size_t e = 0; e < m; ++e) undirected += directed[e] ? 0 : 1;
    // Each undirected edge takes two entries, so 2147483647 of them still fit and one more does
    // not. The directed lists hold at most m entries each, which run() has already bounded.
    if (2 * undirected > UINT32_MAX) {
      return std::unexpected(IoError::other("too many undirected edges for 32-bit adjacency offsets"));
    }
    CsrBuilder out(n), in(n), und(n);
    util::InterruptPoll poll(1u << 16);
    for (std::size_t e = 0; e < m; ++e) {
      poll();
      if (directed[e]) {
        out.count(src[e]);
        in.count(tgt[e]);
      } else {
        und.count(src[e]);
        und.count(tgt[e]);
      }
    }
    out.prefix();
    in.prefix();
    und.prefix();
    // Walks the edges in the same order and with the same test as the counting pass, so every slot
    // is filled and each node's edges come out in ascending id.
    for (std::size_t e = 0; e < m; ++e) {
      poll();
      const auto id = static_cast<std::uint32_t>(e);
      if (directed[e]) {
        out.place(src[e], id);
        in.place(tgt[e], id);
      } else {
        und.place(src[e], id);
        und.place(tgt[e], id);
      }
    }
    CsrLists lists{std::move(out.offsets), std::move(out.edges), std::move(in.offsets),
                   std::move(in.edges),    std::move(und.offsets), std::move(und.edges)};
    return write_adjacency_csr(pager_, lists);
  }

  SaveSource& source_;
  Pager& pager_;
  // Optional because the tables are created inside run(), where creation can fail, and are dropped
  // there before the large lists are built.
  std::optional<StringTable> strings_;
  std::optional<StringTable> names_;
  CellWriter node_cells_{PageType::NodeData};
  CellWriter edge_cells_{PageType::EdgeData};
  Bytes record_;  // scratch reused from element to element
};

}  // namespace

MemorySource::MemorySource(const model::MemoryGraphStore& g) : g_(g) {
  // The flags are copied into bytes once, because the saver reads them as a span of bytes. The
  // copy is as long as the edge count at this moment.
  directed_.resize(g.edge_count());
  for (std::size_t e = 0; e < directed_.size(); ++e) directed_[e] = g.directed()[e] ? 1 : 0;
}

// Adds up every name, repeats included, so it is an upper bound on the distinct text.
std::size_t MemorySource::name_bytes() const {
  std::size_t bytes = 0;
  for (const std::string& s : g_.node_names()) bytes += s.size();
  for (const std::string& s : g_.edge_names()) bytes += s.size();
  return bytes;
}

std::expected<void, IoError> MemorySource::node(std::size_t i, ElementSink& out) {
  return out.from_values(g_.node_names()[i], g_.node_labels()[i], g_.node_props()[i]);
}

std::expected<void, IoError> MemorySource::edge(std::size_t e, ElementSink& out) {
  return out.from_values(g_.edge_names()[e], g_.edge_labels()[e], g_.edge_props()[e]);
}

// The new id replaces the one held for the current element, and is what the saver puts into its
// record.
std::expected<void, IoError> ElementSink::set_name(std::string_view name) {
  auto id = distinct_names_ ? names_.append_unkept(name, pager_) : names_.intern(name, pager_);
  if (!id) return std::unexpected(std::move(id.error()));
  name_id_ = *id;
  return {};
}

// Lets the caller choose for each name whether its text is kept, independently of distinct_names_.
// The id is both returned and made the current element's name.
std::expected<std::uint32_t, IoError> ElementSink::append_name(std::string_view name, bool keep_text) {
  auto id = keep_text ? names_.append_new(name, pager_) : names_.append_unkept(name, pager_);
  if (!id) return std::unexpected(std::move(id.error()));
  name_id_ = *id;
  return *id;
}

void ElementSink::keep_name_texts(const std::function<std::string_view(std::uint32_t)>& text) {
  names_.keep_texts(text);
}

// Ids are kept in the order given and repeats are not removed here; the label index drops those by
// itself.
std::expected<void, IoError> ElementSink::add_label(std::string_view label) {
  auto id = strings_.intern(label, pager_);
  if (!id) return std::unexpected(std::move(id.error()));
  label_ids_.push_back(*id);
  return {};
}

// Only returns the id: nothing is added to the current element, so the caller must place it where
// it belongs.
std::expected<std::uint32_t, IoError> ElementSink::intern(std::string_view text) { return strings_.intern(text, pager_); }

std::expected<void, IoError> ElementSink::from_values(std::string_view name, const model::LabelSet& labels,
                                                      const model::PropertyMap& props) {
  if (auto r = set_name(name); !r) return r;
  return add_values(labels, props);
}

// Labels are appended to those already held, while the properties replace the earlier ones,
// because encode_props_into clears its output. The sink must therefore be cleared between
// elements.
std::expected<void, IoError> ElementSink::add_values(const model::LabelSet& labels, const model::PropertyMap& props) {
  label_names_.clear();
  labels.append_to(label_names_);
  for (std::string_view l : label_names_) {
    if (auto r = add_label(l); !r) return r;
  }
  return encode_props_into(props, strings_, pager_, order_, props_);
}

// A null comes back as a null property value here, whereas encode_props leaves null properties
// out.
std::expected<PropValue, IoError> value_to_prop(const Value& value, StringTable& strings, Pager& pager) {
  return convert(value, strings, pager, 0);
}

std::expected<std::vector<PropField>, IoError> encode_props(const model::PropertyMap& props, StringTable& strings,
                                                            Pager& pager) {
  std::vector<const PropEntry*> order;
  std::vector<PropField> out;
  if (auto r = encode_props_into(props, strings, pager, order, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The id at position i belongs to names[i], repeats included. After a failure the names before it
// remain interned.
std::expected<std::vector<std::uint32_t>, IoError> intern_strings(std::span<const std::string_view> names,
                                                                  StringTable& strings, Pager& pager) {
  std::vector<std::uint32_t> ids;
  ids.reserve(names.size());
  for (std::string_view s : names) {
    auto id = strings.intern(s, pager);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

// The empty finish function makes fill_new_file go straight on to publishing.
std::expected<void, IoError> save_graph(const model::MemoryGraphStore& graph, const std::string& path) {
  return save_graph_with(graph, path, SaveFinish());
}

std::expected<void, IoError> sync_parent_directory(const std::string& path) { return sync_parent_dir(path); }

std::expected<void, IoError> save_graph_with(const model::MemoryGraphStore& graph, const std::string& path,
                                             const SaveFinish& finish) {
  MemorySource source(graph);
  return save_source_with(source, path, finish);
}

namespace {

// Writes the elements of `source` through the unpublished pager `p` of a new file, runs
// `finish`, and publishes; the pager (and its descriptor) is gone when this returns.
std::expected<void, IoError> fill_new_file(SaveSource& source, Pager p, const SaveFinish& finish) {
  // The saver is a temporary, so its buffers are gone before finish runs. By then the header
  // fields are set but the file is still unpublished, and a failing finish keeps it so.
  if (auto r = Saver(source, p).run(); !r) return r;
  if (finish) {
    if (auto r = finish(p); !r) return r;
  }
  // Catches an interrupt that arrived since the last poll, while stopping still means nothing is
  // published.
  util::interrupt_check();
  return p.publish();
}

}  // namespace

std::expected<void, IoError> save_source_with(SaveSource& source, const std::string& path, const SaveFinish& finish) {
  // Copied before the file exists: nothing may fail between its creation and its guard.
  std::string guarded_path = path;
  auto pager = Pager::create_unpublished(path, kWriterCachePages);
  if (!pager) return std::unexpected(std::move(pager.error()));
  // The descriptor is read here, before the pager is moved away below.
  CreatedFile created(std::move(guarded_path), pager->fd());
  // The pager is dropped (its descriptor closed) before a failed file is removed.
  if (auto r = fill_new_file(source, std::move(*pager), finish); !r) return r;
  // A failed directory sync returns before keep(), so it is treated like any other failed save.
  if (auto r = sync_parent_dir(path); !r) return r;
  created.keep();
  return {};
}

// The pager works on its own duplicate of fd, which is closed with it, so the caller's descriptor
// stays open. No guard is set and no directory is synced: removing a failed file and making its
// entry durable are left to the caller.
std::expected<void, IoError> save_source_to(SaveSource& source, int fd, const SaveFinish& finish) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(IoError::from_errno(errno));
  return fill_new_file(source, Pager::create_unpublished_on(own, kWriterCachePages), finish);
}

}  // namespace torvel::store

namespace torvel::model {

// Declared with the in-memory graph; defined here, where the file format lives.
std::expected<void, GraphError> MemoryGraphStore::save(const std::string& path) const {
  // Only the message text is carried over into the graph error.
  if (auto r = store::save_graph(*this, path); !r) return std::unexpected(GraphError::io(std::move(r.error().message)));
  return {};
}

}  // namespace torvel::model
