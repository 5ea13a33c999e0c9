// Saving an open store: the live graph materialised with dense ids, written as a new file
// beside the database, renamed over it, and the store moved onto the file it wrote.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "absl/hash/hash.h"
#include "pager/pager.h"
#include "store/file_claim.h"
#include "store/io.h"
#include "store/lazy.h"
#include "store/save.h"
#include "util/interrupt.h"

namespace torvel::store {

using util::IoError;

namespace {

// The new file replaces the database under its name, so it must not be readable by anyone the
// old one kept out: it takes the old file's permission bits (a file created fresh has those of
// the process's mask). Where nothing is at the path any more, the new file puts back the one
// the store opened (`opened_fd`) and takes its bits.
std::expected<void, IoError> keep_permissions(int fd, const std::string& path, int opened_fd) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && ::fstat(opened_fd, &st) != 0) return {};
  if (::fchmod(fd, st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoError in_element(bool edge, std::uint32_t id, const IoError& e) {
  return IoError{e.kind, std::string("reading ") + (edge ? "edge " : "node ") + std::to_string(id) + ": " + e.message};
}

constexpr std::uint32_t kUnmapped = std::numeric_limits<std::uint32_t>::max();

// A stored value the copy can take as it is: every string id within the table, and the
// fields of every nested record in ascending key order without repeats (the order the values'
// encoding writes them in; a repeated key would lose all but its last value there).
bool copyable(const PropValue& v, const StringTable& strings);

// A record's fields the copy can take: keys within the table, ascending, no repeats.
bool copyable_fields(std::span<const PropField> fields, const StringTable& strings) {
  std::string_view prev;
  bool first = true;
  for (const PropField& f : fields) {
    if (f.key >= strings.size()) return false;
    const std::string_view key = strings.get(f.key);
    if (!first && !(prev < key)) return false;
    prev = key;
    first = false;
    if (!copyable(f.value, strings)) return false;
  }
  return true;
}

bool copyable(const PropValue& v, const StringTable& strings) {
  switch (v.v.index()) {
    case 1: return std::get<1>(v.v).id < strings.size();
    case 4:
      for (const PropValue& x : std::get<4>(v.v)) {
        if (!copyable(x, strings)) return false;
      }
      return true;
    case 5: return copyable_fields(std::get<5>(v.v), strings);
    default: return true;
  }
}

// The new id of old string `id`, interning its text on first use.
std::expected<std::uint32_t, IoError> mapped(std::uint32_t id, const StringTable& strings,
                                             std::vector<std::uint32_t>& remap, ElementSink& out) {
  if (remap[id] != kUnmapped) return remap[id];
  auto fresh = out.intern(strings.get(id));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  remap[id] = *fresh;
  return *fresh;
}

// Rewrites the string ids of `v` to the new table's, in the order the encoding of its value
// interns them. REQUIRES: copyable(v).
std::expected<void, IoError> remap_value(PropValue& v, const StringTable& strings, std::vector<std::uint32_t>& remap,
                                         ElementSink& out) {
  switch (v.v.index()) {
    case 1: {
      auto id = mapped(std::get<1>(v.v).id, strings, remap, out);
      if (!id) return std::unexpected(std::move(id.error()));
      std::get<1>(v.v).id = *id;
      return {};
    }
    case 4:
      for (PropValue& x : std::get<4>(v.v)) {
        if (auto r = remap_value(x, strings, remap, out); !r) return r;
      }
      return {};
    case 5:
      for (PropField& f : std::get<5>(v.v)) {
        auto key = mapped(f.key, strings, remap, out);
        if (!key) return std::unexpected(std::move(key.error()));
        f.key = *key;
        if (auto r = remap_value(f.value, strings, remap, out); !r) return r;
      }
      return {};
    default: return {};
  }
}

// Sorts 64-bit values, radix by radix (a few linear passes where a comparison sort would take
// seconds' worth of branches on millions of hashes).
void radix_sort(std::vector<std::uint64_t>& xs) {
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::uint64_t> tmp(xs.size());
  std::vector<std::size_t> start(kBuckets);
  for (int shift = 0; shift < 64; shift += kBits) {
    // A pass over millions of hashes is tens of milliseconds: Ctrl-C is looked at between.
    util::interrupt_check();
    std::fill(start.begin(), start.end(), 0);
    for (std::uint64_t x : xs) ++start[(x >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    for (std::size_t& c : start) sum += std::exchange(c, sum);
    for (std::uint64_t x : xs) tmp[start[(x >> shift) & (kBuckets - 1)]++] = x;
    xs.swap(tmp);
  }
}

std::uint64_t text_hash(std::string_view text) { return absl::Hash<std::string_view>{}(text); }

// The hashes of the texts of `table`, sorted, when no two are equal. None when two are: a text
// stored twice, or two texts whose hashes collide (nothing is known about the table then).
std::optional<std::vector<std::uint64_t>> distinct_text_hashes(const StringTable& table) {
  std::vector<std::uint64_t> hashes(table.size());
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    poll();
    hashes[i] = text_hash(table.get(static_cast<std::uint32_t>(i)));
  }
  radix_sort(hashes);
  if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) return std::nullopt;
  return hashes;
}

}  // namespace

// The live graph in the order try_materialize_to_graph numbers it: nodes in enumeration order,
// then the directed and the undirected edges, an edge with a deleted endpoint left out. Names
// of added elements are "auto-n-{old id}" / "auto-e-{old id}".
//
// Element names take their new ids in order of first use, as interning them gives. When the
// store's name table holds no text twice, a name read by its old id needs no look-up: the
// first use of an old id is the first use of its text, so the text is appended to the new
// table as it is. A name given as text may be one the old table holds under an id not met yet:
// the empty name of an id beyond the table, or an added element's name whose hash the old
// table's hashes contain (checked for all of them up front). From the first such name on,
// every name is interned.
class LiveGraphSource final : public SaveSource {
 public:
  explicit LiveGraphSource(const LazyGraphStore& store) : store_(store), remap_(store.strings_.size(), kUnmapped) {
    nodes_ = store.nodes();
    if (stored_topology_kept()) {
      // Every stored edge in id order: the new file numbers the elements as the old one does,
      // and the store's own endpoint lists serve as they are.
      same_edge_ids_ = true;
      src_view_ = store.edge_src_;
      tgt_view_ = store.edge_tgt_;
      directed_view_ = store.edge_directed_;
      load_old_names({});
      return;
    }
    // Each list below is tens of milliseconds on a graph of millions: Ctrl-C is looked at
    // between them.
    util::interrupt_check();
    const std::vector<EdgeId> directed = store.edges_directed();
    util::interrupt_check();
    const std::vector<EdgeId> undirected = store.edges_undirected();
    util::interrupt_check();
    // Old node id -> new id; ids are dense up to the last one issued, so a flat list serves.
    constexpr NodeId kGone = std::numeric_limits<NodeId>::max();
    std::vector<NodeId> new_id(nodes_.empty() ? 0 : std::size_t{nodes_.back()} + 1, kGone);
    for (std::size_t i = 0; i < nodes_.size(); ++i) new_id[nodes_[i]] = static_cast<NodeId>(i);
    util::interrupt_check();
    auto endpoint = [&](NodeId old) { return old < new_id.size() ? new_id[old] : kGone; };
    const std::size_t edges = directed.size() + undirected.size();
    edges_.reserve(edges);
    src_.reserve(edges);
    tgt_.reserve(edges);
    directed_.reserve(edges);
    // The hashes of the names the added elements take.
    std::vector<std::uint64_t> added;
    for (NodeId n : nodes_) {
      if (n >= store.node_count_) added.push_back(text_hash("auto-n-" + std::to_string(n)));
    }
    util::InterruptPoll poll;
    for (const std::vector<EdgeId>* list : {&directed, &undirected}) {
      const std::uint8_t dir = list == &directed ? 1 : 0;
      for (EdgeId e : *list) {
        poll();
        const NodeId s = endpoint(store.src(e)), t = endpoint(store.tgt(e));
        if (s == kGone || t == kGone) continue;
        edges_.push_back(e);
        src_.push_back(s);
        tgt_.push_back(t);
        directed_.push_back(dir);
        if (e >= store.edge_count_) added.push_back(text_hash("auto-e-" + std::to_string(e)));
      }
    }
    src_view_ = src_;
    tgt_view_ = tgt_;
    directed_view_ = directed_;
    std::sort(added.begin(), added.end());
    load_old_names(added);
  }

  // Before each attempt at writing: the string ids handed out belong to the file written.
  void restart() {
    std::fill(remap_.begin(), remap_.end(), kUnmapped);
    name_remap_ = {};
    names_in_order_ = append_names_ = distinct_old_names_;
    names_given_ = 0;
  }

  std::size_t node_count() const override { return nodes_.size(); }
  std::size_t edge_count() const override { return src_view_.size(); }
  std::size_t name_bytes() const override { return old_names_ == nullptr ? 0 : old_names_->text_bytes(); }
  std::span<const std::uint32_t> sources() const override { return src_view_; }
  std::span<const std::uint32_t> targets() const override { return tgt_view_; }
  std::span<const std::uint8_t> directed() const override { return directed_view_; }

  std::expected<void, IoError> node(std::size_t i, ElementSink& out) override {
    return element(false, nodes_[i], out);
  }
  std::expected<void, IoError> edge(std::size_t e, ElementSink& out) override {
    return element(true, same_edge_ids_ ? static_cast<EdgeId>(e) : edges_[e], out);
  }

 private:
  // No node or edge added or deleted, and the stored directed edges all before the undirected
  // ones (as every file this writer wrote has them).
  bool stored_topology_kept() const {
    auto o = store_.overlay_.borrow();
    if (!o->deleted_nodes().empty() || !o->deleted_edges().empty() || !o->added_edges().empty() ||
        o->node_id_end() != store_.node_count_) {
      return false;
    }
    const std::vector<std::uint8_t>& directed = store_.edge_directed_;
    if (directed.size() != store_.edge_count_ || store_.edge_src_.size() != directed.size() ||
        store_.edge_tgt_.size() != directed.size()) {
      return false;
    }
    const auto first_undirected = std::find(directed.begin(), directed.end(), std::uint8_t{0});
    return std::all_of(directed.begin(), first_undirected, [](std::uint8_t d) { return d == 1; }) &&
           std::all_of(first_undirected, directed.end(), [](std::uint8_t d) { return d == 0; });
  }

  // The store's name table, loaded now if it was not, and whether it holds every text once.
  // A table that cannot be read leaves the names to the reads of each element, which report
  // the failure where reading the element through values does.
  // `added`: the sorted hashes of the added elements' names.
  void load_old_names(std::span<const std::uint64_t> added) {
    util::interrupt_check();
    if (!store_.name_pages_ || !store_.resolve_name(0)) return;
    {
      // Once loaded, the table stays in place for the store's life: the pointer outlives the
      // borrow, and this source lives only inside the store's save.
      auto table = store_.name_table_.borrow();
      if (!table->has_value()) return;
      old_names_ = &**table;
    }
    auto hashes = distinct_text_hashes(*old_names_);
    if (!hashes) return;
    distinct_old_names_ = names_in_order_ = append_names_ = true;
    // Only a name given as text is looked up among them.
    // An added element's name the old table may hold sends the names to interning as soon as
    // the first added element comes.
    added_name_may_clash_ = std::any_of(added.begin(), added.end(), [&](std::uint64_t h) {
      return std::binary_search(hashes->begin(), hashes->end(), h);
    });
  }

  // The name of a stored element, by the name id of its record. REQUIRES: old_names_.
  std::expected<void, IoError> stored_name(std::uint32_t name_id, ElementSink& out) {
    // An id beyond the table reads as the empty name.
    if (name_id >= old_names_->size()) return text_name("", /*maybe_old=*/true, out);
    if (!distinct_old_names_) return out.set_name(old_names_->get(name_id));
    if (names_in_order_) {
      if (name_id < names_given_) {
        out.set_name_id(name_id);
        return {};
      }
      if (name_id == names_given_) {
        // The old table holds the text: the new one need not keep a copy while the order lasts.
        auto id = out.append_name(old_names_->get(name_id), /*keep_text=*/false);
        if (!id) return std::unexpected(std::move(id.error()));
        ++names_given_;
        return {};
      }
      leave_name_order(out);
    }
    std::uint32_t& fresh = name_remap_[name_id];
    if (fresh != kUnmapped) {
      out.set_name_id(fresh);
      return {};
    }
    const std::string_view text = old_names_->get(name_id);
    if (append_names_) {
      auto id = out.append_name(text);
      if (!id) return std::unexpected(std::move(id.error()));
      fresh = *id;
      return {};
    }
    if (auto r = out.set_name(text); !r) return r;
    fresh = out.name_id();
    return {};
  }

  // From here on the old name ids go through name_remap_: the ones met so far keep their ids,
  // and the new table takes their texts back.
  void leave_name_order(ElementSink& out) {
    out.keep_name_texts([&](std::uint32_t id) { return old_names_->get(id); });
    name_remap_.assign(old_names_->size(), kUnmapped);
    for (std::uint32_t k = 0; k < names_given_; ++k) name_remap_[k] = k;
    names_in_order_ = false;
  }

  // A name given as text. `maybe_old`: it may be in the old table whatever the hashes say.
  std::expected<void, IoError> text_name(std::string_view text, bool maybe_old, ElementSink& out) {
    // The text takes the next new id, which an old id met later would otherwise take.
    if (names_in_order_) leave_name_order(out);
    if (append_names_ &&
        (maybe_old || added_name_may_clash_)) {
      append_names_ = false;
    }
    if (append_names_) {
      auto id = out.append_name(text);
      if (!id) return std::unexpected(std::move(id.error()));
      return {};
    }
    return out.set_name(text);
  }

  std::expected<void, IoError> element(bool edge, std::uint32_t id, ElementSink& out) {
    const std::uint32_t stored = edge ? store_.edge_count_ : store_.node_count_;
    if (id < stored) {
      bool changed;
      {
        auto o = store_.overlay_.borrow();
        changed = edge ? o->edge_label_mods().contains(id) || o->edge_prop_mods().contains(id)
                       : o->node_label_mods().contains(id) || o->node_prop_mods().contains(id);
      }
      if (!changed) {
        auto copied = copy_stored(edge, id, out);
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (*copied) return {};
      }
      auto c = store_.stored_content(edge, id, /*with_name=*/old_names_ == nullptr);
      if (!c) return std::unexpected(std::move(c.error()));
      if (old_names_ == nullptr) return out.from_values(c->name, c->labels, c->props);
      if (auto r = stored_name(c->name_id, out); !r) return r;
      return out.add_values(c->labels, c->props);
    }
    auto o = store_.overlay_.borrow();
    if (edge) {
      const OverlayEdge* a = o->added_edge(id);
      if (a == nullptr) util::unreachable("a live edge beyond the added ones");
      if (auto r = text_name("auto-e-" + std::to_string(id), false, out); !r) return r;
      return out.add_values(a->labels, a->props);
    }
    const OverlayNode* a = o->added_node(id);
    if (a == nullptr) util::unreachable("a live node beyond the added ones");
    if (auto r = text_name("auto-n-" + std::to_string(id), false, out); !r) return r;
    return out.add_values(a->labels, a->props);
  }

  // A stored element the overlay leaves alone, given to `out` straight from its record, its
  // string ids mapped to the new table's. False, with nothing given, when the record needs the
  // reading through values (properties out of key order, a string id out of range, a name
  // that cannot be read).
  std::expected<bool, IoError> copy_stored(bool edge, std::uint32_t id, ElementSink& out) {
    const StringTable& strings = store_.strings_;
    std::expected<DecodedNode, IoError> rec = [&]() -> std::expected<DecodedNode, IoError> {
      if (auto fast = read_in_run(edge, id)) return std::move(*fast);
      if (!edge) return store_.read_node_record(id);
      auto e = store_.read_edge_record(id);
      if (!e) return std::unexpected(std::move(e.error()));
      return std::move(e->node);
    }();
    if (!rec) return std::unexpected(std::move(rec.error()));
    for (std::uint32_t l : rec->labels) {
      if (l >= strings.size()) return false;
    }
    if (!copyable_fields(rec->props, strings)) return false;
    // Nothing is given to `out` before the name, so a false up to here leaves it untouched.
    if (old_names_ != nullptr) {
      if (auto r = stored_name(rec->name_id, out); !r) return std::unexpected(std::move(r.error()));
    } else {
      auto name = store_.resolve_name(rec->name_id);
      if (!name) return false;
      if (auto r = out.set_name(*name); !r) return std::unexpected(std::move(r.error()));
    }
    for (std::uint32_t l : rec->labels) {
      auto label = mapped(l, strings, remap_, out);
      if (!label) return std::unexpected(std::move(label.error()));
      out.add_label_id(*label);
    }
    for (PropField& f : rec->props) {
      // The values' encoding leaves Null-valued properties out.
      if (f.value.v.index() == 6) continue;
      auto key = mapped(f.key, strings, remap_, out);
      if (!key) return std::unexpected(std::move(key.error()));
      if (auto r = remap_value(f.value, strings, remap_, out); !r) return std::unexpected(std::move(r.error()));
      out.props().push_back(PropField{*key, std::move(f.value)});
    }
    return true;
  }

  // The record of stored element `id` from the pages read in runs straight from the file,
  // past the store's page cache: a save reads every record once, in file order for the most
  // part, where the cache would only copy each page in and evict it again. None on any
  // trouble: the store's own read then gives the record or its exact error.
  std::optional<DecodedNode> read_in_run(bool edge, std::uint32_t id) {
    const RecordLocs& locs = edge ? store_.edge_locs_ : store_.node_locs_;
    if (id >= locs.size()) return std::nullopt;
    const RecordLoc loc = locs.at(id);
    if (loc.page < run_first_ || loc.page - run_first_ >= run_count_) {
      auto pager = store_.pager_.borrow_mut();
      if (!pager->published() || loc.page == 0 || loc.page >= pager->page_bound()) return std::nullopt;
      if (run_.empty()) run_.resize(kRunPages);
      const std::uint32_t n = std::min<std::uint32_t>(kRunPages, pager->page_bound() - loc.page);
      run_count_ = 0;
      if (!pager->read_run(loc.page, std::span(run_.data(), n))) return std::nullopt;
      run_first_ = loc.page;
      run_count_ = n;
    }
    auto cell = slot_cell(run_[loc.page - run_first_], loc.page, loc.slot);
    if (!cell) return std::nullopt;
    if (!edge) {
      auto n = decode_node(*cell);
      if (!n) return std::nullopt;
      return std::move(n->first);
    }
    auto e = decode_edge(*cell);
    if (!e) return std::nullopt;
    return std::move(e->node);
  }

  static constexpr std::uint32_t kRunPages = 32;

  const LazyGraphStore& store_;
  std::vector<pager::Page> run_;       // pages run_first_ .. run_first_ + run_count_ - 1
  std::uint32_t run_first_ = 0;
  std::uint32_t run_count_ = 0;
  std::vector<NodeId> nodes_;          // old id of each new node
  std::vector<EdgeId> edges_;          // old id of each new edge
  std::vector<std::uint32_t> src_, tgt_;  // new endpoint ids per new edge
  std::vector<std::uint8_t> directed_;   // per new edge: 1 directed, 0 undirected
  bool same_edge_ids_ = false;           // new edge e is stored edge e (edges_ left empty)
  // The endpoint lists the writer takes: src_, tgt_, directed_, or the store's own.
  std::span<const std::uint32_t> src_view_, tgt_view_;
  std::span<const std::uint8_t> directed_view_;
  std::vector<std::uint32_t> remap_;     // old string id -> new one; kUnmapped until met
  const StringTable* old_names_ = nullptr;  // the store's name table, when it has one it can read
  bool distinct_old_names_ = false;         // old_names_ holds every text once
  bool append_names_ = false;               // this attempt still appends names unlooked-up
  // While the stored elements name old ids 0, 1, 2, ... in that order of first use, each keeps
  // its id and nothing is mapped: names_given_ ids are handed out so far.
  bool names_in_order_ = false;
  std::uint32_t names_given_ = 0;
  std::vector<std::uint32_t> name_remap_;   // old name id -> new one, kUnmapped until met (after the order breaks)
  bool added_name_may_clash_ = false;       // an added element's name may be in old_names_
};

std::expected<LazyGraphStore::ElementContent, IoError> LazyGraphStore::stored_content(bool edge, std::uint32_t id,
                                                                                      bool with_name) const {
  std::expected<DecodedNode, IoError> rec = [&]() -> std::expected<DecodedNode, IoError> {
    if (!edge) return read_node_record(id);
    auto e = read_edge_record(id);
    if (!e) return std::unexpected(std::move(e.error()));
    return std::move(e->node);
  }();
  if (!rec) return std::unexpected(std::move(rec.error()));

  auto o = overlay_.borrow();
  const auto& label_mods = edge ? o->edge_label_mods() : o->node_label_mods();
  const auto& prop_mods = edge ? o->edge_prop_mods() : o->node_prop_mods();
  auto lm = label_mods.find(id);
  auto pm = prop_mods.find(id);
  const PropMods* props_changed = pm == prop_mods.end() ? nullptr : &pm->second;

  ElementContent out;
  out.name_id = rec->name_id;
  std::vector<std::string_view> names;
  names.reserve(rec->labels.size());
  for (std::uint32_t l : rec->labels) {
    auto name = string_at(l);
    if (!name) return std::unexpected(in_element(edge, id, name.error()));
    names.push_back(*name);
  }
  apply_label_mods(names, lm == label_mods.end() ? nullptr : &lm->second);
  out.labels = LabelSet::of(std::span<const std::string_view>(names));

  // A replacement hides every stored property.
  if (props_changed == nullptr || !props_changed->cleared) {
    auto props = decode_props_from_record(rec->props);
    if (!props) return std::unexpected(in_element(edge, id, props.error()));
    out.props = std::move(*props);
  }
  if (props_changed != nullptr) {
    for (const auto& [name, change] : props_changed->changes) {
      if (change) {
        out.props.insert_or_assign(name, *change);
      } else {
        out.props.erase(name);
      }
    }
  }

  if (!with_name) return out;
  auto name = resolve_name(rec->name_id);
  if (!name) return std::unexpected(in_element(edge, id, name.error()));
  out.name = std::move(*name);
  return out;
}

std::expected<std::pair<LabelSet, PropertyMap>, IoError> LazyGraphStore::try_labels_and_props(
    bool edge, std::uint32_t id) const {
  if (id < (edge ? edge_count_ : node_count_)) {
    auto c = stored_content(edge, id, /*with_name=*/false);
    if (c) return std::pair{std::move(c->labels), std::move(c->props)};
    // The two reads on their own, for exactly their errors.
  }
  auto labels = edge ? try_edge_labels(id) : try_node_labels(id);
  if (!labels) return std::unexpected(std::move(labels.error()));
  auto props = edge ? try_edge_props(id) : try_node_props(id);
  if (!props) return std::unexpected(std::move(props.error()));
  return std::pair{std::move(*labels), std::move(*props)};
}

std::expected<model::MemoryGraphStore, IoError> LazyGraphStore::try_materialize_to_graph() const {
  const std::vector<NodeId> live_nodes = nodes();
  const std::vector<EdgeId> directed = edges_directed();
  const std::vector<EdgeId> undirected = edges_undirected();

  std::vector<std::string> node_names, edge_names;
  std::vector<LabelSet> node_labels, edge_labels;
  std::vector<PropertyMap> node_props, edge_props;
  std::vector<NodeId> sources, targets;
  std::vector<bool> is_directed;
  node_names.reserve(live_nodes.size());
  node_labels.reserve(live_nodes.size());
  node_props.reserve(live_nodes.size());
  const std::size_t edges = directed.size() + undirected.size();
  edge_names.reserve(edges);
  edge_labels.reserve(edges);
  edge_props.reserve(edges);
  sources.reserve(edges);
  targets.reserve(edges);
  is_directed.reserve(edges);

  // Old node id -> new id; ids are dense up to the last one issued, so a flat list serves.
  constexpr NodeId kGone = std::numeric_limits<NodeId>::max();
  std::vector<NodeId> new_id(live_nodes.empty() ? 0 : std::size_t{live_nodes.back()} + 1, kGone);

  for (NodeId n : live_nodes) {
    new_id[n] = static_cast<NodeId>(node_names.size());
    if (n < node_count_) {
      auto c = stored_content(false, n);
      if (!c) return std::unexpected(std::move(c.error()));
      node_names.push_back(std::move(c->name));
      node_labels.push_back(std::move(c->labels));
      node_props.push_back(std::move(c->props));
      continue;
    }
    auto o = overlay_.borrow();
    const OverlayNode* a = o->added_node(n);
    if (a == nullptr) util::unreachable("a live node beyond the added ones");
    node_names.push_back("auto-n-" + std::to_string(n));
    node_labels.push_back(a->labels);
    node_props.push_back(a->props);
  }

  auto endpoint = [&](NodeId old) { return old < new_id.size() ? new_id[old] : kGone; };
  // Directed edges first, then undirected ones: the new file numbers them in that order.
  for (const std::vector<EdgeId>* list : {&directed, &undirected}) {
    const bool dir = list == &directed;
    for (EdgeId e : *list) {
      const NodeId s = endpoint(src(e)), t = endpoint(tgt(e));
      // An edge whose endpoint is gone does not reach the new file.
      if (s == kGone || t == kGone) continue;
      if (e < edge_count_) {
        auto c = stored_content(true, e);
        if (!c) return std::unexpected(std::move(c.error()));
        edge_names.push_back(std::move(c->name));
        edge_labels.push_back(std::move(c->labels));
        edge_props.push_back(std::move(c->props));
      } else {
        auto o = overlay_.borrow();
        const OverlayEdge* a = o->added_edge(e);
        if (a == nullptr) util::unreachable("a live edge beyond the added ones");
        edge_names.push_back("auto-e-" + std::to_string(e));
        edge_labels.push_back(a->labels);
        edge_props.push_back(a->props);
      }
      sources.push_back(s);
      targets.push_back(t);
      is_directed.push_back(dir);
    }
  }

  auto graph = model::MemoryGraphStore::from_raw(std::move(node_names), std::move(node_labels), std::move(node_props),
                                                 std::move(edge_names), std::move(edge_labels), std::move(edge_props),
                                                 std::move(sources), std::move(targets), std::move(is_directed));
  if (!graph) return std::unexpected(IoError::other("materialising the graph: " + graph.error().text()));
  return std::move(*graph);
}

model::MemoryGraphStore LazyGraphStore::materialize_to_graph() const {
  auto graph = try_materialize_to_graph();
  if (!graph) throw ReadError(std::move(graph.error()));
  return std::move(*graph);
}

std::expected<void, IoError> LazyGraphStore::save(const std::string& path) {
  try {
    // The save reads the store's own edge lists.
    ensure_edge_topology();
  } catch (const ReadError& e) {
    return std::unexpected(e.error());
  }
  auto claim = claim_for_save(path, pager_.borrow()->fd(), graph_id_, unsettled_graph_id_);
  if (!claim) return std::unexpected(std::move(claim.error()));
  // Nothing at the path (the file was removed): the whole database goes there, as long as
  // the path stays vacant until the new file is named.
  const bool vacant = !claim->has_value();
  if (!vacant) {
    graph_id_ = (*claim)->graph_id();
    unsettled_graph_id_.reset();
  }
  try {
    refresh_default_if_dirty();
  } catch (const ReadError& e) {
    return std::unexpected(e.error());
  }
  typing::GraphTypeCatalog catalog = *type_catalog_.borrow();
  const std::vector<IndexSpec> specs = specs_to_save();

  // Until it is renamed over `path`, a failure (an exception too, such as running out of
  // memory) drops the new file and leaves everything as it was.
  auto new_file = ReplacementFile::create(path, switches_);
  if (!new_file) return std::unexpected(std::move(new_file.error()));
  {
    // Streamed from the stored base and the overlay, never held whole as values.
    LiveGraphSource source(*this);
    if (auto written = write_database_file(source, catalog, specs, new_file->fd()); !written) return written;
  }
  // The name table the write loaded is a cache that the store reading the new file does not
  // share: it goes before that store is opened (should the save still fail, the next name
  // look-up loads it again).
  name_table_.borrow_mut()->reset();

  // The store that will read the new file is opened before the file replaces the old one, so
  // that nothing which can fail is left once the rename has happened.
  const int reader_fd = ::fcntl(new_file->fd(), F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto pager = pager::Pager::open_descriptor(reader_fd, path, pager::kDefaultCachePages);
  if (!pager) return std::unexpected(std::move(pager.error()));
  if (auto kept = keep_permissions(pager->fd(), path, pager_.borrow()->fd()); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  auto fresh = load(std::move(*pager), path, /*attach_vectors=*/false, switches_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  // Everything the store needs once the file is replaced is prepared here, while a failure can
  // still leave everything as it was: nothing after the rename may allocate, as a save that
  // replaced the file must not report a failure. The sidecar describes the file being replaced.
  const std::string sidecar = index_sidecar_path(path);
  // The catalog is kept exactly as it was held (the reopen would activate DEFAULT where none
  // was active).
  *fresh->type_catalog_.borrow_mut() = std::move(catalog);
  // The vector sidecars are not read again: the sets already held serve the saved file as long
  // as it numbers the stored nodes as before and has the counts they were built for.
  bool stored_node_deleted = false;
  {
    auto o = overlay_.borrow();
    for (NodeId n : o->deleted_nodes()) stored_node_deleted |= n < node_count_;
  }
  const std::uint64_t fingerprint = vector::graph_fingerprint(fresh->node_count_, fresh->edge_count_);
  std::string dropped;
  for (const std::string& w : vector_store_.stale_warnings(fingerprint, stored_node_deleted)) {
    dropped += "warning: " + w + "\n";
  }

  // The last moment Ctrl-C stops the save, which then leaves the file and the pending changes
  // as they were; past it, the file is replaced.
  util::interrupt_check();
  // Named only now that it is complete: a process killed before leaves nothing behind.
  if (auto named = new_file->name_beside(path); !named) return named;
  if (vacant) {
    // A file that appeared at the path meanwhile is some other connection's or process's.
    if (auto placed = new_file->rename_to_vacant(path); !placed) {
      if (placed.error().kind == util::IoErrorKind::AlreadyExists) return std::unexpected(changed_since_opened(path));
      return placed;
    }
  } else if (auto renamed = new_file->rename_over(path); !renamed) {
    return renamed;
  }
  auto synced = sync_parent_directory(path);
  // A stale sidecar would only be rebuilt, so its removal never fails the save.
  ::unlink(sidecar.c_str());

  // From here on the store reads the saved file, with an empty overlay: a later failed
  // statement, catalog save or save cannot bring back the replaced file's state.
  fresh->vector_store_ = std::move(vector_store_);
  fresh->vector_store_.drop_stale(fingerprint, stored_node_deleted);
  std::fwrite(dropped.data(), 1, dropped.size(), stderr);
  *this = std::move(*fresh);
  return synced;
}

}  // namespace torvel::store
