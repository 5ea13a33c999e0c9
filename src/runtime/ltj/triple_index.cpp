/*
 * Turns collected edge tuples into an immutable index that serves six column orders, as sorted
 * arrays or as a compact form, and derives further indexes from a finished one. Edges pass through
 * the collector, which assigns label ids, then through from_tuples, which picks the
 * representation, and from_parts, which adds the first-column directory and the label map. Rebased
 * indexes share representation, directory and key tables with their base, while an any-direction
 * index gets its own. Queries choose an order with choose_order, then narrow ranges inside it.
 * After construction the key table cache is the state that still changes, and a mutex guards it.
 */
#include "runtime/ltj/triple_index.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "runtime/ltj/radix_sort.h"
#include "util/error.h"
#include "util/switches.h"

namespace torvel::runtime::ltj {

namespace {

// The six sorted arrays. Every sort is stable and starts from edge-id order, so the edge id
// ends up as the last key without passes of its own. SPO, SOP and OPS are sorted on three
// columns; PSO, OSP and POS then need one column more each, as they lead with the second column
// of SPO, SOP and OPS and keep the order of the rest.
TupleArrays build_arrays(std::vector<Tuple> tuples) {
  TupleArrays out;
  // Sorting moves tuples but changes no field, so widths measured once serve the sorts on the
  // canonical layout below.
  const std::array<int, 4> widths = field_widths(tuples);
  std::vector<Tuple> scratch;
  // Edge ids can step back in collected input, because all directed edges come before the
  // undirected ones. The stable sorts below would then leave equal triples out of edge-id order.
  if (!sorted_by_edge(tuples)) {
    const int edge[] = {3};
    radix_sort_tuples_in_place(tuples, scratch, edge, widths);
  }
  // The three full sorts read this same sequence, so it must stay unchanged until they are done.
  const std::span<const Tuple> base = tuples;
  auto columns = [](int k) {
    const auto& cols = kOrders[static_cast<std::size_t>(k)].columns;
    return ColumnPerm{static_cast<int>(cols[0]), static_cast<int>(cols[1]), static_cast<int>(cols[2])};
  };
  for (int k : {0, 1, 5}) {
    const ColumnPerm cols = columns(k);
    // The column list is passed twice: once as the sort keys, once as the layout in which the
    // tuples are written out.
    radix_sort_tuples(base, out[static_cast<std::size_t>(k)], scratch, cols, widths, cols);
  }
  struct Derived {
    int order, from;
  };
  for (const Derived d : {Derived{3, 0}, Derived{4, 1}, Derived{2, 5}}) {
    const ColumnPerm from = columns(d.from);
    // The source array is already permuted, so the widths must be permuted with it. For PSO made
    // from SPO, column 1 holds the label and needs the label's width.
    const std::array<int, 4> layout = {widths[static_cast<std::size_t>(from[0])], widths[static_cast<std::size_t>(from[1])],
                                       widths[static_cast<std::size_t>(from[2])], widths[3]};
    const int second[] = {1};
    // SPO rows (1,5,2), (1,6,0), (2,5,1) sorted stably on column 1 and with the first two columns
    // swapped give PSO rows (5,1,2), (5,2,1), (6,1,0). Rows with equal labels keep their S, O and
    // edge order from the source.
    radix_sort_tuples(out[static_cast<std::size_t>(d.from)], out[static_cast<std::size_t>(d.order)], scratch, second,
                      layout, ColumnPerm{1, 0, 2});
  }
  return out;
}

}  // namespace

char pos_letter(SpoPos p) {
  switch (p) {
    case SpoPos::S: return 'S';
    case SpoPos::P: return 'P';
    case SpoPos::O: return 'O';
  }
  return '?';
}

// Gives the order whose leading columns are the fixed positions, in the sequence they were fixed,
// followed by the queried one. Fixing O and asking for S gives 4, which is OSP.
int choose_order(std::span<const SpoPos> fixed, SpoPos querying) {
  using enum SpoPos;
  // With nothing fixed the queried position leads. The results 0, 2 and 4 are the orders for which
  // build_key_directory makes its tables.
  if (fixed.empty()) {
    switch (querying) {
      case S: return 0;
      case P: return 2;
      case O: return 4;
    }
  }
  const SpoPos f0 = fixed[0];
  if (fixed.size() == 1) {
    if (f0 == querying) {
      util::unreachable(std::string("fixed=") + pos_letter(f0) + " querying=" + pos_letter(querying));
    }
    switch (f0) {
      case S: return querying == P ? 0 : 1;
      case P: return querying == O ? 2 : 3;
      case O: return querying == S ? 4 : 5;
    }
  }
  // Two fixed positions leave one for the last column, so querying is not read from here on. S
  // then O gives 1 and O then S gives 4; both end in P.
  const SpoPos f1 = fixed[1];
  if (f0 == f1) util::unreachable(std::string("f0=") + pos_letter(f0) + " f1=" + pos_letter(f1));
  switch (f0) {
    case S: return f1 == P ? 0 : 1;
    case P: return f1 == O ? 2 : 3;
    case O: return f1 == S ? 4 : 5;
  }
  util::unreachable("no ordering");
}

namespace {

// A table is kept while it costs at most a few entries per key present.
bool dense_enough(std::uint64_t max_key, std::uint64_t entries) {
  // The entry limit lets every position, the end included, fit in 32 bits. With 1000 entries the
  // largest key may be 69535.
  return entries < std::numeric_limits<std::uint32_t>::max() && max_key < 4 * entries + 65536;
}

// starts[k] for k in 0..=max + 1 over `n` keys read by `key_at`; none unless they ascend (a
// decoded representation is only as sound as its file: a table must never hide a key that a
// search would find).
template <class KeyAt>
std::vector<std::uint32_t> starts_of(std::uint64_t n, KeyAt key_at) {
  if (n == 0) return {};
  const std::uint64_t max_key = key_at(n - 1);
  if (!dense_enough(max_key, n)) return {};
  // One slot per key up to the largest, plus one for the end. Keys 0, 0, 2 give {0, 2, 2, 3}: key
  // 0 covers [0, 2), the absent key 1 is empty, and key 2 covers [2, 3).
  std::vector<std::uint32_t> out(max_key + 2);
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t key = key_at(i);
    // The table is sized from the last key, so a larger key earlier on would write past its end.
    if (key > max_key || (i > 0 && key < key_at(i - 1))) return {};
    while (k <= key) out[k++] = static_cast<std::uint32_t>(i);
  }
  while (k < out.size()) out[k++] = static_cast<std::uint32_t>(n);
  return out;
}

}  // namespace

// The returned pointer shares ownership, so the table can be used after the lock is released.
KeyTableCache::Table KeyTableCache::find(int trie, std::uint32_t constant) const {
  const std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.trie == trie && e.constant == constant) return e.table;
  }
  return nullptr;
}

KeyTableCache::Table KeyTableCache::keep(int trie, std::uint32_t constant, Table table) {
  const std::lock_guard<std::mutex> lock(mu_);
  // Looked up again under this lock, because another thread may have kept a table since the
  // caller's find returned null.
  for (const Entry& e : entries_) {
    if (e.trie == trie && e.constant == constant) return e.table;
  }
  const std::size_t bytes = table->size() * sizeof(std::uint32_t);
  // The subtraction cannot wrap, since bytes_ never passes kMaxBytes. A table that does not fit is
  // handed back unkept, and a smaller one may still be kept later.
  if (bytes > kMaxBytes - bytes_) return table;
  bytes_ += bytes;
  entries_.push_back(Entry{trie, constant, table});
  return table;
}

std::shared_ptr<const ReversedEids> KeyTableCache::reversed_eids(const CompactTripleIndex& index) {
  // The lock is held while the table is made, so concurrent callers wait and share one result.
  // Calls to find and keep wait as well.
  const std::lock_guard<std::mutex> lock(mu_);
  if (reversed_ || reversed_refused_) return reversed_;
  std::optional<ReversedEids> made;
  try {
    made = index.reversed_eids();
  } catch (const std::bad_alloc&) {
    // The walk finds its leaves' edges the slower way.
  }
  if (!made) {
    // A refusal is remembered, whether the index declined or memory ran out, so later calls return
    // null without repeating the work.
    reversed_refused_ = true;
    return nullptr;
  }
  reversed_ = std::make_shared<const ReversedEids>(std::move(*made));
  return reversed_;
}

// Never starts the work itself: null means not made yet or refused.
std::shared_ptr<const ReversedEids> KeyTableCache::find_reversed_eids() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return reversed_;
}

KeyDirectory build_key_directory(const IndexRepr& repr) {
  KeyDirectory dir;
  for (int p = 0; p < 3; ++p) {
    auto& starts = dir.starts[static_cast<std::size_t>(p)];
    if (const auto* arrays = std::get_if<TupleArrays>(&repr)) {
      // Orders 0, 2 and 4 lead with S, P and O, so column 0 ascends by that position's value.
      const std::vector<Tuple>& v = (*arrays)[static_cast<std::size_t>(2 * p)];
      starts = starts_of(v.size(), [&v](std::uint64_t i) { return v[i].c[0]; });
    } else {
      const CompactTrie& t = std::get<CompactTripleIndex>(repr).trie(2 * p);
      if (t.empty()) continue;
      // Level 0 is the first block.
      const std::uint64_t level0 = std::min(t.block_end(0), t.values().size());
      starts = starts_of(level0, [&t](std::uint64_t i) { return t.values().get(i); });
    }
  }
  return dir;
}

// The range must be sorted on `column`, which holds when all earlier columns are constant within
// it.
std::pair<std::size_t, std::size_t> range_for_key(std::span<const Tuple> tuples, std::size_t lo, std::size_t hi,
                                                  int column, std::uint32_t key) {
  const auto col = static_cast<std::size_t>(column);
  const Tuple* base = tuples.data();
  const Tuple* first =
      std::partition_point(base + lo, base + hi, [col, key](const Tuple& t) { return t.c[col] < key; });
  // A run of one key is short next to the range it sits in: gallop over it before the binary
  // search, so the end costs a few probes near `first` rather than another full search.
  const auto rest = static_cast<std::size_t>(base + hi - first);
  std::size_t bound = 1;
  while (bound <= rest && first[bound - 1].c[col] <= key) bound *= 2;
  // The end lies between the last probe that matched and the first that did not. A run of 5 with
  // 100 tuples left probes offsets 0, 1, 3 and 7, then searches [4, 8). For an absent key bound
  // stays 1 and the result is empty.
  const Tuple* last = std::partition_point(first + bound / 2, first + std::min(bound, rest),
                                           [col, key](const Tuple& t) { return t.c[col] <= key; });
  return {static_cast<std::size_t>(first - base), static_cast<std::size_t>(last - base)};
}

std::vector<std::uint32_t> all_values(std::span<const Tuple> tuples, std::size_t lo, std::size_t hi, int column) {
  std::vector<std::uint32_t> out;
  const auto col = static_cast<std::size_t>(column);
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t v = tuples[i].c[col];
    if (out.empty() || out.back() != v) out.push_back(v);
  }
  return out;
}

// ---- TripleIndex ----

bool TripleIndex::compact_selected(const util::Switches& switches) {
  // Any other text here is no error: the choice falls through to the second switch.
  if (auto repr = switches.text(util::Switch::LtjRepr)) {
    if (*repr == "compact") return true;
    if (*repr == "array") return false;
  }
  auto compact = switches.text(util::Switch::LtjCompact);
  return !(compact && *compact == "0");
}

std::uint32_t TripleIndex::get_or_insert_label(model::TextMap<std::uint32_t>& label_ids,
                                               std::vector<std::string>& labels, std::string_view name) {
  if (auto it = label_ids.find(name); it != label_ids.end()) return it->second;
  // The new id is the list's length before the append, so list and map must grow together for
  // labels[id] to stay the name of id.
  const auto id = static_cast<std::uint32_t>(labels.size());
  labels.emplace_back(name);
  label_ids.emplace(std::string(name), id);
  return id;
}

TripleIndex TripleIndex::from_tuples(std::vector<Tuple> tuples, std::vector<std::string> labels,
                                     const BuildOptions& options) {
  std::shared_ptr<const IndexRepr> repr;
  if (options.compact) {
    auto compact = CompactTripleIndex::from_raw(tuples, options.max_compact_bits);
    // A trie too large for 32-bit positions: the array form holds any size.
    if (compact) repr = std::make_shared<const IndexRepr>(std::in_place_type<CompactTripleIndex>, std::move(*compact));
  }
  // The tuples are given up only here, because this fallback still needs them after a refused
  // compact build.
  if (!repr) repr = std::make_shared<const IndexRepr>(std::in_place_type<TupleArrays>, build_arrays(std::move(tuples)));
  return from_parts(std::move(repr), std::move(labels));
}

TripleIndex TripleIndex::from_parts(std::shared_ptr<const IndexRepr> repr, std::vector<std::string> labels) {
  TripleIndex index;
  // Must come before repr is moved from on the next line.
  index.directory_ = std::make_shared<const KeyDirectory>(build_key_directory(*repr));
  index.repr_ = std::move(repr);
  index.labels_ = std::move(labels);
  index.label_ids_.reserve(index.labels_.size());
  for (std::size_t i = 0; i < index.labels_.size(); ++i) {
    index.label_ids_.emplace(index.labels_[i], static_cast<std::uint32_t>(i));
  }
  return index;
}

TripleIndex TripleIndex::rebased(const TripleIndex& base, TripleDelta delta, model::TextMap<std::uint32_t> label_ids,
                                 std::vector<std::string> labels) {
  TripleIndex index;
  index.repr_ = base.repr_;
  index.directory_ = base.directory_;
  index.labels_ = std::move(labels);
  index.label_ids_ = std::move(label_ids);
  index.delta_ = std::move(delta);
  index.built_deleted_ = base.built_deleted_;
  index.built_edge_count_ = base.built_edge_count_;
  index.any_direction_ = base.any_direction_;
  // An inserted tuple may belong to an undirected edge, so any insertion drops the claim. One
  // ordering is enough to test, as all six hold the same tuples. It reads index.delta_ because the
  // parameter has been moved from.
  index.directed_only_ = base.directed_only_ && index.delta_.inserted[0].empty();
  index.stored_variant_ = base.stored_variant_;
  return index;
}

std::optional<TripleIndex> TripleIndex::with_reversals(const TripleIndex& main) {
  if (main.any_direction_) return std::nullopt;
  std::shared_ptr<const IndexRepr> repr;
  if (main.is_compact()) {
    auto merged = CompactTripleIndex::with_reversals(main.compact());
    if (!merged) return std::nullopt;
    repr = std::make_shared<const IndexRepr>(std::in_place_type<CompactTripleIndex>, std::move(*merged));
  } else {
    // Every ordering reversed is main's ordering with source and target exchanged, tuples laid
    // out alike: the union of the two sorted sequences, a tuple in both kept once.
    constexpr std::array<int, 6> kMirror = {5, 4, 3, 2, 1, 0};
    TupleArrays arrays;
    for (std::size_t k = 0; k < 6; ++k) {
      const std::vector<Tuple>& own = main.arrays()[k];
      const std::vector<Tuple>& other = main.arrays()[static_cast<std::size_t>(kMirror[k])];
      std::vector<Tuple>& out = arrays[k];
      util::reserve_huge(out, own.size() + other.size());
      // Edge 7 from node 1 to node 2 with label 0 is (1,0,2,7) in SPO and (2,0,1,7) in OPS, and
      // the new SPO holds both. Self-loops and undirected edges already have their mirror image in
      // main, so they gain no tuple.
      std::set_union(own.begin(), own.end(), other.begin(), other.end(), std::back_inserter(out));
    }
    repr = std::make_shared<const IndexRepr>(std::in_place_type<TupleArrays>, std::move(arrays));
  }
  return any_direction_over(std::move(repr), main);
}

// The directory is built afresh with an empty key table cache, since tables of main's
// representation do not fit this one. The delta stays empty and directed_only false.
TripleIndex TripleIndex::any_direction_over(std::shared_ptr<const IndexRepr> repr, const TripleIndex& main) {
  TripleIndex index = from_parts(std::move(repr), main.labels_);
  index.built_deleted_ = main.built_deleted_;
  index.built_edge_count_ = main.built_edge_count_;
  index.any_direction_ = true;
  return index;
}

std::optional<std::uint32_t> TripleIndex::label_id(std::string_view name) const {
  if (auto it = label_ids_.find(name); it != label_ids_.end()) return it->second;
  return std::nullopt;
}

std::uint64_t TripleIndex::tuple_count() const {
  return is_compact() ? compact().raw_len() : arrays()[0].size();
}

// Counts the tuples held, not spare vector capacity.
std::size_t TripleIndex::repr_bytes() const {
  if (is_compact()) return compact().bytes();
  std::size_t n = 0;
  for (const auto& v : arrays()) n += v.size() * sizeof(Tuple);
  return n;
}

// ---- Collecting tuples ----

namespace detail {

// The returned span points into last_ids_ and holds until the next call.
std::span<const std::uint32_t> TupleCollector::ids_of(std::span<const std::string_view> names) {
  // have_last_ tells a remembered empty list from the initial state. Without it, a first edge with
  // no names would match and get no label id, and so no tuple.
  if (have_last_ && names.size() == last_names_.size() &&
      std::equal(names.begin(), names.end(), last_names_.begin())) {
    return last_ids_;
  }
  have_last_ = true;
  last_names_.assign(names.begin(), names.end());
  last_ids_.clear();
  if (names.empty()) {
    last_ids_.push_back(TripleIndex::get_or_insert_label(label_ids_, labels_, ""));
    return last_ids_;
  }
  for (std::string_view name : names) {
    const std::uint32_t id = TripleIndex::get_or_insert_label(label_ids_, labels_, name);
    // A name repeated on one edge would enter the edge twice under one label.
    if (std::find(last_ids_.begin(), last_ids_.end(), id) == last_ids_.end()) last_ids_.push_back(id);
  }
  return last_ids_;
}

// With any_direction_ set, edge 9 from 4 to 6 under labels 0 and 1 enters four tuples: (4,0,6,9),
// (6,0,4,9), (4,1,6,9) and (6,1,4,9).
void TupleCollector::add_directed(EdgeId e, NodeId s, NodeId t, std::span<const std::string_view> names) {
  for (std::uint32_t l : ids_of(names)) {
    tuples_.push_back(Tuple{{s, l, t, e}});
    // A reversed self-loop is the same match: entered once.
    if (any_direction_ && s != t) tuples_.push_back(Tuple{{t, l, s, e}});
  }
}

// Does not look at any_direction_: both orientations are entered in either variant.
void TupleCollector::add_undirected(EdgeId e, NodeId s, NodeId t, std::span<const std::string_view> names) {
  for (std::uint32_t l : ids_of(names)) {
    tuples_.push_back(Tuple{{s, l, t, e}});
    if (s != t) tuples_.push_back(Tuple{{t, l, s, e}});
  }
}

}  // namespace detail

}  // namespace torvel::runtime::ltj
