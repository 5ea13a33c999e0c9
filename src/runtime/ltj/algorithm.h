// The leapfrog triejoin proper: a depth-first search binding one variable per level in the
// order a Veo gives, intersecting the variable's iterators by leaping, testing node filters as
// soon as their variable is bound, and expanding each full binding at the leaf into one result
// per combination of matching edge ids (the first triple varying fastest).
//
// The algorithm borrows the store, the index's label dictionary, the decomposition's
// descriptors and the element tests for its life; it owns its iterators and its order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "runtime/budget.h"
#include "runtime/ltj/decompose.h"
#include "runtime/ltj/iterator.h"
#include "runtime/ltj/veo.h"
#include "store/lazy.h"

namespace torvel::runtime::ltj {

struct VecCtx;

// The engine's own element filter, for what the triples and the planner's node tests cannot
// say: label expressions against actual label sets, property types, property values of edges.
class ElementTests {
 public:
  virtual bool node(NodeId n, const syntax::Descriptor& d) = 0;
  virtual bool edge(EdgeId e, const syntax::Descriptor& d) = 0;
  // A bitmap by node id of the nodes that carry `label`, where the caller keeps one over many
  // searches (none: the search reads and remembers labels itself).
  virtual const std::vector<bool>* node_label_bits(std::string_view /*label*/) { return nullptr; }

 protected:
  ~ElementTests() = default;
};

// The results of a run, flat: result i holds the value of every variable (node ids, label ids;
// pinned ones included) and the edge id of every triple.
struct ResultTuples {
  std::size_t var_count = 0;
  std::size_t triple_count = 0;
  std::vector<std::uint32_t> values;    // stride var_count
  std::vector<std::uint32_t> edge_ids;  // stride triple_count
  std::uint64_t count = 0;              // results found (also when not kept)

  std::span<const std::uint32_t> values_of(std::size_t i) const { return {values.data() + i * var_count, var_count}; }
  std::span<const std::uint32_t> edges_of(std::size_t i) const {
    return {edge_ids.data() + i * triple_count, triple_count};
  }
};

// Receives each result as it is found: the value of every variable and the edge id of every
// triple, lent for the call. Returning false stops the search.
using ResultSink = absl::FunctionRef<bool(std::span<const std::uint32_t> values, std::span<const std::uint32_t> edges)>;

// A test of the values of some variables (node ids, by variable), run once all of them are
// bound; false drops every result below that binding.
using ValueTest = absl::FunctionRef<bool(std::span<const std::uint32_t> values)>;

// A test of one edge of a triple, by its id, run as the edge is met; false drops it.
using EdgeTest = absl::FunctionRef<bool(EdgeId e)>;

class LtjAlgorithm : private SizeSource {
 public:
  struct Setup {
    std::vector<LtjIterator> iterators;                 // one per triple
    std::vector<std::vector<std::uint32_t>> var_iters;  // per variable: its iterators
    std::vector<std::vector<SpoPos>> var_pos;           // parallel: its position in each
    std::vector<std::vector<FilterKind>> var_filters;   // per variable: tested when it is bound
    std::vector<std::pair<VarId, NodeId>> pins;
    std::size_t var_count = 0;
    std::vector<EdgeKind> edge_kinds;                   // per triple
    std::vector<EdgeLabelReq> edge_reqs;                // per triple
    std::vector<const syntax::Descriptor*> edge_tests;  // per triple: EdgeRecord::test
  };

  // `order` is chosen by the caller over the iterators of `setup` (sizes() answers for them).
  LtjAlgorithm(Setup setup, const store::LazyGraphStore& store, const TripleIndex& index, ElementTests& tests);

  // The size view of the iterators in their current state, for choosing the order.
  const SizeSource& sizes() const { return *this; }
  void set_order(Veo order) { veo_ = std::move(order); }

  // Runs the search: results are kept unless `count_only`; stops at `limit` results (0: none)
  // or when the budget expires, with what was found so far.
  ResultTuples run(std::uint64_t limit, Budget& budget, bool count_only);
  // Runs the search handing each result to `sink` instead of keeping it; the number of results.
  std::uint64_t run_streaming(Budget& budget, ResultSink sink);

  // Tests `test` on the values of `vars` at the level where the last of them is bound, so that
  // a count with a condition over bound variables still counts the levels below without
  // binding them. `test` must outlive the runs. REQUIRES: every variable of `vars` is pinned
  // or in the order.
  void set_value_test(std::span<const VarId> vars, const ValueTest* test);
  // Tests `test` on each edge of triple `t` beside what the pattern asks of it. `test` must
  // outlive the runs.
  void set_edge_test(std::size_t t, const EdgeTest* test);

  // Whether every filter of a pinned variable holds for its node.
  bool pins_pass();

  // Ranked search (ranked.cpp): the level of `ranked` binds its candidates in the order of the
  // context's ranking, cut by its threshold; every result's ranked distance goes to ctx.dists.
  // REQUIRES: `ranked` is in the order; with ctx.has_anchor, the anchor precedes it.
  ResultTuples run_nearest(VarId ranked, VecCtx& ctx, Budget& budget);

  std::uint64_t visits() const { return visits_; }

  // Whether each search writes its line (TORVEL_DEBUG_VEO).

  bool debug_veo() const { return debug_veo_; }
  const Veo& order() const { return veo_; }

 private:
  std::uint64_t min_size(VarId var) const override;
  bool search(std::size_t level);
  bool visit(std::size_t level, VarId var, std::uint32_t key);
  bool leaf();
  std::optional<std::uint32_t> seek(VarId var, std::uint64_t from);
  // Whether listing the keys of the variable's shortest run and checking them against the
  // other iterators is cheaper than leaping (it chooses how for intersect_all); intersect_all
  // then gives the keys they share, ascending.
  bool listable(VarId var);
  // Where a merge of two runs found each shared key, so that binding it needs no search.
  struct MergeHints {
    bool kept = false;
    std::array<std::size_t, 2> iters{};  // the two iterators' indexes among the variable's
    std::array<KeyView, 2> views{};
    std::vector<std::uint64_t> at;       // per key: the entry in each view
  };
  // With `hints` and two iterators, also records where each key was found.
  void intersect_all(VarId var, std::vector<std::uint32_t>& keys, MergeHints* hints = nullptr);
  // Whether the last level of a count can be summed without binding: each iterator of `var`
  // has two positions bound and none is met twice.
  bool countable_last(VarId var) const;
  // Adds the results below every key of `var` to the count; false when the budget ran out.
  bool count_last_level(VarId var);
  // Multiplies what was counted since `before` by the edge counts of the triples that neither
  // x nor y completes.
  void scale_since(std::uint64_t before, VarId x, VarId y);
  // count_last_level over views_ (one per iterator of `var`, in its order), every other
  // triple's edge count multiplied into `fixed`.
  bool count_views(VarId var, std::uint64_t fixed);
  // Whether the last two levels of a count, `x` then `y`, can be counted together: binding
  // both completes every triple of either, no triple is met twice by one of them, every other
  // triple is complete, and each iterator of either reads its keys in place.
  bool fusable(VarId x, VarId y) const;
  // Which of the two variables of fused levels leads them (count_two_levels' x): `chosen`, the
  // order's choice, or the other one of fused_pairs_[pair].
  VarId fused_lead(std::size_t pair, VarId chosen);
  // The entry of fused_pairs_ for the variables x and y, made on first use.
  std::size_t fused_pair(VarId x, VarId y);
  struct FusedPair;
  std::size_t push_pair(FusedPair pair);
  // Whether the key tables the pair's joint triple reads for either lead hold more than
  // kept_lead_bytes_ together (known once one is filled; once it holds, it holds for the run).
  bool tables_large(FusedPair& pair);
  // Whether the level after `level` will count the last two variables together (the
  // adaptive order's two left, when they fuse).
  bool fused_below(std::size_t level);
  // Whether the count's shortcuts may bind variables without visiting them: only once the
  // value test has run.
  bool summable() const {
    return count_only_ && all_plain_ && limit_ == 0 && vec_ == nullptr && untested_ == 0;
  }
  // Counts the last two levels together: per key of `x` its iterators share, the joint
  // iterators bind it and the last level is summed at once, without the levels' machinery.
  // False when the budget ran out.
  bool count_two_levels(VarId x, VarId y);
  // count_two_levels with y read through one joint iterator and one of its own: the keys of
  // its own iterator (views_[own]) are marked in marks_ with their edge counts; false (nothing
  // marked) when a key or a count is too large for the table.
  bool mark_keys(VarId y, std::size_t own);
  // The loop of count_two_levels over the keys of x, led by its lead-th iterator; with
  // marked_joint naming one of y's iterators, y is counted through the marks.
  bool count_x_keys(VarId x, VarId y, std::size_t lead, std::uint64_t fixed, std::size_t marked_joint);
  void unmark_keys(std::size_t own);
  // count_x_keys in its commonest form, a sparse graph's cycle: x led by a run of its own
  // (one edge each), one joint iterator whose key table gives y's keys below each key of x,
  // and y's own keys marked as bits. Reads the table, the packed keys and the bits in place.
  bool count_tabled(VarId x, VarId y, const KeyView& lead, const CompactLtjIterator::TableView& table,
                    std::uint64_t product);
  // Adds the results below the keys of the joint iterator (views_[joint]) the marks hold.
  bool count_marked(VarId y, std::uint64_t fixed, std::size_t joint);
  // Fewer keys of x than this are merged with y's own run rather than marked.
  static constexpr std::uint64_t kMinMarkedLead = 4;
  // Keys past this are not marked (the join merges instead).
  static constexpr std::size_t kMaxMarkedKey = std::size_t{1} << 24;
  // count_last_level over the first one or two views, of comparable length and one form.
  bool count_two_runs(VarId var, std::uint64_t fixed, std::size_t n);
  template <class RunsA, class RunsB>
  bool count_runs(VarId var, std::uint64_t fixed, const RunsA& a, const RunsB* b);
  // Whether every iterator of `var` but its lead-th one takes `key`.
  bool others_contain(VarId var, std::size_t lead, std::uint32_t key) const;
  // Runs up to this length are listed rather than leapt over.
  static constexpr std::uint64_t kShortRun = 64;
  bool check_filters(VarId var, std::uint32_t value);
  // Starts loading what check_filters(var, value) will read of the label memos.
  void prefetch_filters(VarId var, std::uint32_t value) const;
  bool eval_filter(const FilterKind& f, NodeId n);
  // Whether node n carries `label`, remembered in label_memos_[memo].
  bool label_holds(std::uint32_t memo, std::string_view label, NodeId n);
  // Node ids past this are tested without a memo.
  static constexpr std::size_t kMaxMemoNodes = std::size_t{1} << 26;
  // Marks the memo of `label` from the store's list of the nodes carrying it; false when the
  // store has no such list now (pending node changes).
  bool fill_label_memo(std::uint32_t memo, std::string_view label);
  bool keep_edge(std::size_t t, EdgeId e);
  bool free_label_admits(EdgeId e, std::uint32_t bound_label);
  // The ranked level and the memo's replay (ranked.cpp).
  bool ranked_level(std::size_t level, VarId var);
  void walk_ranking(VarId var);
  void ranked_leaf(std::uint64_t results);
  void collect_candidates(VarId var, std::vector<std::uint32_t>& out);

  Setup s_;
  const store::LazyGraphStore& store_;
  const TripleIndex& index_;
  ElementTests& tests_;
  Veo veo_;
  bool single_label_;                       // the index holds at most one label: no edge repeats
  bool all_plain_ = false;                  // keep_edge holds for every edge of every triple
  bool directed_only_ = false;              // the main index holds directed edges only
  std::vector<std::uint8_t> plain_;         // per triple: keep_edge holds for every edge
  std::vector<std::uint32_t> value_;        // per variable: its binding while bound
  std::vector<std::vector<std::uint32_t>> level_keys_;  // per level: keys of a seek_all
  std::vector<MergeHints> level_hints_;                 // per level: where intersect_all found its keys
  std::vector<std::vector<std::uint32_t>> eids_;        // per triple: edge ids at the leaf
  std::vector<KeyView> views_;                          // count_last_level: keys per iterator
  std::vector<std::uint64_t> view_at_;                  // count_last_level: position per iterator
  std::uint64_t view_next_ = 0;                         // count_last_level: the lead past its key
  std::vector<KeyView> x_views_;                        // count_two_levels: keys per iterator of x
  std::vector<std::int32_t> y_slot_;                    // count_two_levels: per iterator of x, its slot in y's, or -1
  std::vector<std::uint64_t> x_at_;                     // count_two_levels: position per iterator of x
  std::vector<std::uint8_t> y_peek_;                    // count_two_levels: per iterator of x, read by keys_after
  std::vector<std::uint32_t> marks_;                    // count_marked: by key, its edge count; 0 elsewhere
  std::vector<std::uint64_t> mark_bits_;                // count_marked: by key, a bit when every count is 1
  bool marked_bits_ = false;                            // mark_keys: the keys are in mark_bits_
  // count_x_keys: how far its hints have run along the lead's trie keys (for the next call).
  struct ReadAhead {
    const IntSeq* seq = nullptr;
    VarId x = 0;
    std::uint64_t early = 0, late = 0;  // next entry to hint early / late
  };
  ReadAhead ahead_;
  bool read_ahead_ = true;                              // TORVEL_DISABLE_LTJ_READ_AHEAD absent
  bool kept_lead_ = true;                               // TORVEL_DISABLE_LTJ_KEPT_LEAD absent
  bool debug_veo_ = false;                              // TORVEL_DEBUG_VEO: a line per search
  // Key tables larger than this together are taken not to fit in the caches
  // (TORVEL_LTJ_KEPT_LEAD_BYTES sets it: 0 keeps the lead on any graph).
  std::uint64_t kept_lead_bytes_ = std::uint64_t{32} << 20;
  // Per pair of variables met as the count's last two in this run: whether they fuse, and for
  // fused_lead the sizes of each summed over its bindings so far and which one leads.
  struct FusedPair {
    VarId a = 0, b = 0;  // a < b
    double sum_a = 0, sum_b = 0;
    bool lead_a = true;
    bool fusable = false;
    bool large = false;       // tables_large, once it held
    bool small = false;       // tables_large will never hold: both tables are filled
    std::int32_t joint = -1;  // the one triple of both, or -1
    SpoPos pos_a = SpoPos::S, pos_b = SpoPos::S;  // their positions in it
  };
  std::vector<FusedPair> fused_pairs_;
  bool any_large_ = false;  // tables_large held for some pair of this run
  std::size_t shortest_ = 0;                            // listable: which iterator to list
  bool merge_ = false;                                  // listable: merge (else look up each key)
  std::vector<std::string_view> names_;     // label names of an element under test
  // free_label_admits' bitmaps of the stored edges by label id (null for the empty label), made
  // on its first call; none where pending changes relabel edges (their records answer then).
  std::optional<std::vector<const std::vector<bool>*>> free_label_bits_;
  bool free_label_bits_made_ = false;
  std::vector<std::vector<std::uint32_t>> label_memo_of_;  // per variable and filter: memo of a Label test
  std::vector<std::vector<std::uint8_t>> label_memos_;     // per label: by node, 0 unknown, 1 holds, 2 not
  std::vector<std::uint64_t> label_reads_;                 // per label: nodes read one by one
  std::vector<const std::vector<bool>*> label_bits_;       // per label: the caller's bitmap, once it has one
  ResultTuples* out_ = nullptr;
  const ResultSink* sink_ = nullptr;
  std::vector<std::uint32_t> combo_;        // the edge ids of one result, for the sink
  std::uint64_t limit_ = 0;
  Budget* budget_ = nullptr;
  bool count_only_ = false;
  std::uint64_t visits_ = 0;
  const ValueTest* value_test_ = nullptr;   // set_value_test: the test
  std::vector<std::uint8_t> tested_;        // set_value_test: per variable, whether the test reads it
  std::size_t untested_ = 0;                // set_value_test: variables the test reads not bound yet
  std::vector<const EdgeTest*> edge_value_tests_;  // set_edge_test: per triple, its test (or none)
  VecCtx* vec_ = nullptr;                   // set while a ranking drives the search
  VarId ranked_var_ = 0;
};

}  // namespace torvel::runtime::ltj
