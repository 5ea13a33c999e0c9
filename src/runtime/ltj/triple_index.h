// TripleIndex: the edges of a graph as (source, label id, target, edge id) tuples, held in six
// lexicographic orderings so that a trie iterator can fix any one or two of source, label and
// target and enumerate the third in ascending order.
//
// Every live edge becomes one tuple per required label (the label "" when it has none); an
// undirected edge between two distinct nodes is entered in both orientations, an undirected
// self-loop once. The any-direction variant also enters every directed edge reversed, except a
// self-loop, whose reversal is the same match.
//
// Two representations answer the same questions: six sorted tuple arrays (Array) or six
// succinct tries plus one edge-id table (CompactTripleIndex, compact.h). The representation is
// immutable and shared through a shared_ptr, so an index and every index rebased on it (with a
// delta of pending edge changes) hold one copy. A TripleIndex itself is immutable after
// construction and is shared between a connection and its runtimes as
// std::shared_ptr<const TripleIndex>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/graph_access.h"
#include "runtime/ltj/compact.h"
#include "runtime/ltj/tuple.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"
#include "util/switches.h"

namespace torvel::runtime::ltj {

using model::EdgeId;
using model::NodeId;

// A set of edge ids: the store's own kind, so that its pending deletions move in unchanged.
using EdgeIdSet = decltype(model::EdgeMutations::deleted);

// Six tuple sequences, one per ordering of kOrders, each sorted ascending by all four columns,
// each tuple with its first three fields permuted into the ordering's columns. All six hold the
// same tuples.
using TupleArrays = std::array<std::vector<Tuple>, 6>;

// The two interchangeable representations.
using IndexRepr = std::variant<TupleArrays, CompactTripleIndex>;

// Where each key starts in the first column of the three ordering pairs (S, P, O first), so
// that binding a first position costs one look-up instead of a search over every tuple.
// starts[p][k] is the number of first-column entries below k: tuples of ordering 2p in the
// array form, distinct level-0 keys of trie 2p in the compact form; the last entry holds them
// all. Derived from a representation when it is built or loaded, never persisted. A pair whose
// keys are too sparse for a table (or an index too large for 32-bit counts) has none.
// Key tables of the compact representation (see CompactLtjIterator::KeyTable) by trie and
// constant: a table depends on the representation alone, so the first iterator that fills one
// leaves it to every later one, in this query and the next. Thread-safe; holds at most
// kMaxBytes, past which tables stay with the iterators that filled them.
class KeyTableCache {
 public:
  using Table = std::shared_ptr<const std::vector<std::uint32_t>>;
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  // The table kept for (trie, constant); null when none is.
  Table find(int trie, std::uint32_t constant) const;
  // Keeps `table` for (trie, constant) when none is kept yet and there is room; gives the one
  // kept then (an earlier one wins), else `table`.
  Table keep(int trie, std::uint32_t constant, Table table);
  // The representation's ReversedEids, made by the first caller (which `index` must be) and
  // then kept; null when the tries refuse it.
  std::shared_ptr<const ReversedEids> reversed_eids(const CompactTripleIndex& index);
  // The one made so far, if any.
  std::shared_ptr<const ReversedEids> find_reversed_eids() const;

 private:
  struct Entry {
    int trie;
    std::uint32_t constant;
    Table table;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // few: one per label and position asked
  std::size_t bytes_ = 0;
  std::shared_ptr<const ReversedEids> reversed_;
  bool reversed_refused_ = false;
};

struct KeyDirectory {
  std::array<std::vector<std::uint32_t>, 3> starts;
  // Not derived from `starts`: shared by the indexes that share this directory.
  std::shared_ptr<KeyTableCache> tables = std::make_shared<KeyTableCache>();

  bool has(int pair) const { return !starts[static_cast<std::size_t>(pair)].empty(); }
  // The first entry whose key is >= key. REQUIRES: has(pair).
  std::uint64_t lower(int pair, std::uint64_t key) const {
    const std::vector<std::uint32_t>& s = starts[static_cast<std::size_t>(pair)];
    return key < s.size() ? s[key] : s.back();
  }
};

KeyDirectory build_key_directory(const IndexRepr& repr);

// Pending edge changes laid over a built index: inserted tuples in the six orderings (laid out
// as TupleArrays) and the ids of edges deleted since the build. Empty for an index built from
// the graph or decoded from a sidecar.
struct TripleDelta {
  TupleArrays inserted;
  EdgeIdSet deleted;

  bool empty() const { return inserted[0].empty() && deleted.empty(); }
};

// Where the any-direction variant of an index can be had without merging it: the section of
// the sidecar the index was loaded from that holds it, not yet checked (its bytes and their
// owner), or its representation already made (by the process that wrote that sidecar).
struct StoredVariant {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> keeper;
  std::uint64_t node_bound = 0, edge_bound = 0;  // the graph's, as the sidecar's key gave them
  std::shared_ptr<const IndexRepr> repr;
};

// How a build chooses its representation.
struct BuildOptions {
  bool compact = true;
  // Longest bit vector the compact form may hold; a larger one makes the build choose the
  // array form. Tests lower it to reach that road with a small graph.
  std::uint64_t max_compact_bits = SelectBitVec::kMaxBits;
};

class TripleIndex {
 public:
  // The index of the live edges of `store`, in the representation compact_selected() chooses.
  // Cannot fail; a store read that throws (a damaged record) passes through.
  template <model::GraphAccess G>
  static TripleIndex from_graph_impl(const G& store, bool any_direction, const util::Switches& switches);
  // The same with an explicit choice of representation.
  template <model::GraphAccess G>
  static TripleIndex from_graph_with(const G& store, bool any_direction, const BuildOptions& options);
  // from_graph_with with `labels` holding ids 0.. in that order, other names after them: an
  // index whose label ids agree with another index's.
  template <model::GraphAccess G>
  static TripleIndex from_graph_with_labels(const G& store, bool any_direction, std::span<const std::string> labels,
                                            const BuildOptions& options);

  // From tuples already collected (canonical (s, l, t, e) form, any order) and their label
  // names (label id i names labels[i]). `tuples` is consumed.
  static TripleIndex from_tuples(std::vector<Tuple> tuples, std::vector<std::string> labels,
                                 const BuildOptions& options);

  // A decoded representation and label list: empty delta, nothing deleted at build, edge-id
  // bound 0, not the any-direction variant.
  static TripleIndex from_parts(std::shared_ptr<const IndexRepr> repr, std::vector<std::string> labels);

  // The any-direction variant of `main` (an index that is not one itself), merged from its
  // representation instead of built from the graph: the same tuples, orderings and edge ids
  // a build gives, in main's representation, with main's labels and build state. A delta
  // main carries is not in it: rebase the result (delta::refresh) when main has one. Nothing
  // when the compact form cannot hold it or main's tries do not walk as they should.
  static std::optional<TripleIndex> with_reversals(const TripleIndex& main);
  // The any-direction variant of `main` over `repr` (which must hold it): main's labels and
  // build state, as with_reversals gives them.
  static TripleIndex any_direction_over(std::shared_ptr<const IndexRepr> repr, const TripleIndex& main);

  // A new index over the same representation (shared, not copied) with `delta` and the given
  // label dictionary; built_deleted, built_edge_count and any_direction come from `base`.
  static TripleIndex rebased(const TripleIndex& base, TripleDelta delta, model::TextMap<std::uint32_t> label_ids,
                             std::vector<std::string> labels);

  // True for the compact representation: TORVEL_LTJ_REPR exactly "compact" or "array" decides;
  // otherwise TORVEL_LTJ_COMPACT exactly "0" selects array; otherwise compact.
  static bool compact_selected(const util::Switches& switches);

  // The id of `name`, appending it with the next id when it is new.
  static std::uint32_t get_or_insert_label(model::TextMap<std::uint32_t>& label_ids, std::vector<std::string>& labels,
                                           std::string_view name);

  // ---- The representation ----
  bool is_compact() const { return std::holds_alternative<CompactTripleIndex>(*repr_); }
  // REQUIRES: !is_compact() / is_compact().
  const TupleArrays& arrays() const { return std::get<TupleArrays>(*repr_); }
  const CompactTripleIndex& compact() const { return std::get<CompactTripleIndex>(*repr_); }
  const std::shared_ptr<const IndexRepr>& repr() const { return repr_; }
  // The first-column directory of the representation (shared like it).
  const KeyDirectory& directory() const { return *directory_; }
  // Tuples of the representation, one per edge, label and orientation (a delta not included).
  std::uint64_t tuple_count() const;
  // Bytes held by the representation (tuples or tries and edge ids), the label dictionary not
  // included.
  std::size_t repr_bytes() const;

  // ---- Labels ----
  const std::vector<std::string>& labels() const { return labels_; }
  const model::TextMap<std::uint32_t>& label_ids() const { return label_ids_; }
  std::optional<std::uint32_t> label_id(std::string_view name) const;

  // ---- Build state ----
  const TripleDelta& delta() const { return delta_; }
  // Edges already deleted in the store's overlay when the index was built (left out of it).
  const EdgeIdSet& built_deleted() const { return built_deleted_; }
  // The store's edge-id bound at build: edges with smaller ids are in the index already.
  std::uint32_t built_edge_count() const { return built_edge_count_; }
  bool any_direction() const { return any_direction_; }
  // True when the index was built from a graph without undirected edges (false when not
  // known, as for a decoded index whose loader has not said): every tuple is then a directed
  // edge.
  bool directed_only() const { return directed_only_; }
  // Records whether the graph a decoded index describes has no undirected edge (a sidecar
  // does not say).
  void set_directed_only(bool directed_only) { directed_only_ = directed_only; }
  // Where the any-direction variant can be had without merging it; null when nowhere. Kept by
  // the indexes rebased on this one.
  const std::shared_ptr<const StoredVariant>& stored_variant() const { return stored_variant_; }
  void set_stored_variant(std::shared_ptr<const StoredVariant> v) { stored_variant_ = std::move(v); }
  // Records the store's pending edge mutations at the time the index was built or loaded.
  void set_build_state(EdgeIdSet deleted, std::uint32_t edge_count) {
    built_deleted_ = std::move(deleted);
    built_edge_count_ = edge_count;
  }

 private:
  TripleIndex() = default;

  std::shared_ptr<const IndexRepr> repr_;
  std::shared_ptr<const KeyDirectory> directory_;  // derived from repr_
  std::vector<std::string> labels_;              // name of label id i at position i
  model::TextMap<std::uint32_t> label_ids_;      // inverse of labels_
  TripleDelta delta_;                            // pending changes laid over repr_
  EdgeIdSet built_deleted_;                      // deleted in the overlay before the build
  std::uint32_t built_edge_count_ = 0;           // store's edge-id bound at build
  bool any_direction_ = false;                   // directed edges also entered reversed
  bool directed_only_ = false;                   // built without undirected edges
  std::shared_ptr<const StoredVariant> stored_variant_;
};

// Within the sorted range [lo, hi) of one ordering's tuples, the sub-range whose `column` (0..3)
// equals `key`; an absent key gives an empty range at its insertion point.
std::pair<std::size_t, std::size_t> range_for_key(std::span<const Tuple> tuples, std::size_t lo, std::size_t hi,
                                                  int column, std::uint32_t key);

// The distinct values of `column` over tuples[lo, hi), in the order met, equal neighbours
// collapsed (ascending on the ranges the iterators use it on).
std::vector<std::uint32_t> all_values(std::span<const Tuple> tuples, std::size_t lo, std::size_t hi, int column);

// ---- Building from a graph ----

namespace detail {

// Collects tuples and label ids while the edges of a graph are walked.
class TupleCollector {
 public:
  explicit TupleCollector(bool any_direction) : any_direction_(any_direction) {}

  // Gives `names` the first ids, in order. REQUIRES: nothing collected yet.
  void seed_labels(std::span<const std::string> names) {
    for (const std::string& n : names) TripleIndex::get_or_insert_label(label_ids_, labels_, n);
  }

  void reserve(std::size_t more) { util::reserve_huge(tuples_, tuples_.size() + more); }
  // One edge with its required label names (in order; repeats are entered once).
  void add_directed(EdgeId e, NodeId s, NodeId t, std::span<const std::string_view> names);
  void add_undirected(EdgeId e, NodeId s, NodeId t, std::span<const std::string_view> names);

  std::vector<Tuple> take_tuples() { return std::move(tuples_); }
  std::vector<std::string> take_labels() { return std::move(labels_); }

 private:
  // Label ids of `names` in order, repeats dropped; the empty name when there is none.
  std::span<const std::uint32_t> ids_of(std::span<const std::string_view> names);

  bool any_direction_;
  std::vector<Tuple> tuples_;
  std::vector<std::string> labels_;
  model::TextMap<std::uint32_t> label_ids_;
  std::vector<std::uint32_t> ids_;  // scratch for ids_of
  // Consecutive edges mostly carry the same labels: the last list looked up is remembered.
  std::vector<std::string> last_names_;
  std::vector<std::uint32_t> last_ids_;
  bool have_last_ = false;
};

}  // namespace detail

// The tuples of the live edges of `store` (canonical form, in edge order) and their label names.
struct CollectedTuples {
  std::vector<Tuple> tuples;
  std::vector<std::string> labels;  // label id i names labels[i]
  bool directed_only = true;        // no undirected edge was met
};

template <model::GraphAccess G>
CollectedTuples collect_tuples(const G& store, bool any_direction, std::span<const std::string> seed_labels = {}) {
  detail::TupleCollector collect(any_direction);
  collect.seed_labels(seed_labels);
  bool directed_only = true;
  // Label ids follow the first appearance of each name: directed edges first, in store order,
  // then undirected ones.
  for (int pass = 0; pass < 2; ++pass) {
    const bool directed = pass == 0;
    const std::vector<EdgeId> edges = directed ? store.edges_directed() : store.edges_undirected();
    if (!directed && !edges.empty()) directed_only = false;
    collect.reserve(edges.size());
    std::vector<std::string_view> names;
    util::InterruptPoll poll;
    for (EdgeId e : edges) {
      poll();
      // A store that lists the names itself spares a copy of the labels per edge.
      model::LabelSet labels;
      if constexpr (requires { store.edge_label_names(e, names); }) {
        store.edge_label_names(e, names);
      } else {
        labels = store.edge_labels(e);
        names.clear();
        labels.append_to(names);
      }
      if (directed) {
        collect.add_directed(e, store.src(e), store.tgt(e), names);
      } else {
        collect.add_undirected(e, store.src(e), store.tgt(e), names);
      }
    }
  }
  return CollectedTuples{collect.take_tuples(), collect.take_labels(), directed_only};
}

template <model::GraphAccess G>
TripleIndex TripleIndex::from_graph_impl(const G& store, bool any_direction, const util::Switches& switches) {
  return from_graph_with(store, any_direction, BuildOptions{compact_selected(switches)});
}

template <model::GraphAccess G>
TripleIndex TripleIndex::from_graph_with(const G& store, bool any_direction, const BuildOptions& options) {
  CollectedTuples collected = collect_tuples(store, any_direction);
  TripleIndex index = from_tuples(std::move(collected.tuples), std::move(collected.labels), options);
  index.directed_only_ = collected.directed_only;
  if (std::optional<model::EdgeMutations> m = store.edge_mutations()) {
    index.set_build_state(std::move(m->deleted), m->edge_count);
  }
  index.any_direction_ = any_direction;
  return index;
}

template <model::GraphAccess G>
TripleIndex TripleIndex::from_graph_with_labels(const G& store, bool any_direction,
                                                std::span<const std::string> labels, const BuildOptions& options) {
  CollectedTuples collected = collect_tuples(store, any_direction, labels);
  TripleIndex index = from_tuples(std::move(collected.tuples), std::move(collected.labels), options);
  if (std::optional<model::EdgeMutations> m = store.edge_mutations()) {
    index.set_build_state(std::move(m->deleted), m->edge_count);
  }
  index.any_direction_ = any_direction;
  return index;
}

}  // namespace torvel::runtime::ltj
