// Trie iterators: one triple pattern over a TripleIndex seen as a trie whose levels are the
// pattern's positions in the order the join binds them.
//
// The join keeps one iterator per triple pattern. It binds positions with down(pos, key) and
// releases them with up() (always paired), and asks about an unbound position: the least key not
// below a target (leap), all keys (seek_all), an estimate of the work below (subtree_size), and
// at the leaf the edge ids of the fully bound triple (current_eids). For each question the
// iterator uses the ordering whose leading columns are the positions bound so far and whose next
// column is the position asked about (choose_order). The constants of the pattern are bound
// first, in the order S, P, O.
//
// An iterator borrows its index: the index must outlive it. Not thread-safe (questions update
// a small cache).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/ltj/compact.h"
#include "runtime/ltj/triple_index.h"
#include "runtime/ltj/tuple.h"

namespace torvel::runtime::ltj {

// One position of a triple pattern: a variable (8-bit id) or a constant (a node id at S and O, a
// label id at P).
class Term {
 public:
  static Term var(std::uint8_t id) { return Term(true, id); }
  static Term constant(std::uint32_t value) { return Term(false, value); }

  bool is_var() const { return is_var_; }
  // REQUIRES: is_var() / !is_var().
  std::uint8_t var_id() const { return static_cast<std::uint8_t>(value_); }
  std::uint32_t constant_value() const { return value_; }

  friend bool operator==(const Term&, const Term&) = default;

 private:
  Term(bool is_var, std::uint32_t value) : is_var_(is_var), value_(value) {}
  bool is_var_;
  std::uint32_t value_;
};

// Three terms in the order source, label, target.
struct TriplePattern {
  std::array<Term, 3> terms;

  TriplePattern(Term s, Term p, Term o) : terms{s, p, o} {}
  const Term& at(SpoPos pos) const { return terms[static_cast<std::size_t>(pos)]; }
  friend bool operator==(const TriplePattern&, const TriplePattern&) = default;
};

// A bound position.
struct Binding {
  SpoPos pos;
  std::uint32_t key;
};

// The keys of one position under the current bindings, read in place: ascending, a key
// repeated in the array form (once per tuple), each once in the compact form.
struct KeyView {
  const Tuple* tuples = nullptr;  // the array form: keys in column `col`
  std::size_t col = 0;
  const IntSeq* seq = nullptr;    // the compact form
  std::uint64_t lo = 0, hi = 0;   // entries [lo, hi)
  std::int8_t trie = -1;          // the compact form: the trie of `seq`
  bool single = false;            // the compact form, two positions bound: one edge id per key

  [[gnu::always_inline]] std::uint32_t at(std::uint64_t i) const {
    return tuples != nullptr ? tuples[i].c[col] : seq->get(i);
  }
};

// The allocating forms of the questions, over the *_into forms of the iterator.
template <class Derived>
class AllocatingAnswers {
 public:
  // The distinct keys of `pos` among the matching tuples, ascending.
  std::vector<std::uint32_t> seek_all(SpoPos pos) const {
    std::vector<std::uint32_t> out;
    self().seek_all_into(pos, out);
    return out;
  }
  // Edge ids of the tuples matching S, P and O all bound, ascending; empty otherwise.
  std::vector<std::uint32_t> current_eids_all() const {
    std::vector<std::uint32_t> out;
    self().current_eids_into(out);
    return out;
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// Over six sorted tuple arrays (the Array representation, or a delta's inserted tuples).
// Subtree sizes count tuples, edge-id multiplicity included.
//
// Each binding narrows a range of tuples that every question at its depth reads: after one
// binding the range of its key in the pair leading with its position (both orderings of a
// pair agree on it), after two the range of both keys in an ordering that leads with the two
// positions (either one: the third column runs the same in both, so the cheaper to find is
// taken), after three the tuples of the triple. Leaps of one level only move forward, so each
// depth keeps a cursor and gallops from it.
class ArrayLtjIterator : public AllocatingAnswers<ArrayLtjIterator> {
 public:
  // `directory` (optional) locates first-column keys without a search; it must describe
  // `arrays` and outlive the iterator.
  ArrayLtjIterator(const TriplePattern& pattern, const TupleArrays& arrays, const KeyDirectory* directory = nullptr);

  // Binds the next position without looking at the data.
  void down(SpoPos pos, std::uint32_t key);
  // Undoes the last down (nothing when none is left).
  void up();

  // The least key >= target that `pos` takes among the tuples matching the bound positions. A
  // target above 4294967295 finds nothing, so a caller may ask for v + 1 in 64 bits.
  std::optional<std::uint32_t> leap(SpoPos pos, std::uint64_t target) const;
  // The distinct keys of `pos` among the matching tuples, ascending (seek_all allocates).
  void seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const;
  // The keys seek_all_into lists, in place.
  KeyView keys(SpoPos pos) const;
  // Matching tuples in the ordering chosen for `pos`; kNoEstimate when nothing is bound.
  std::uint64_t subtree_size(SpoPos pos) const;
  // Whether `pos` takes `key` among the matching tuples (leap(pos, key) == key). What it finds
  // is kept for a down(pos, key) that follows at once.
  bool contains(SpoPos pos, std::uint32_t key) const;
  // Entries seek_all_into(pos) reads (tuples of the current range).
  std::uint64_t run_length(SpoPos) const {
    const Level& r = levels_[depth()];
    return r.hi - r.lo;
  }
  // Tells the next down(pos, key) where its key is: the first entry `at` of the key in
  // keys(pos), read at the current depth (down finds it there instead of searching).
  void hint(SpoPos pos, const KeyView& view, std::uint64_t at) const;
  // A hint that down(pos, key) may follow soon: starts loading the tuples it will read. The
  // early hint, given sooner, loads only where they are (the directory entry).
  void prefetch(SpoPos pos, std::uint32_t key) const;
  void prefetch_early(SpoPos pos, std::uint32_t key) const;
  // More than one position bound.
  bool in_last_level() const { return bound_count() > 1; }
  // Edge ids of the tuples matching S, P and O all bound, ascending; empty otherwise
  // (current_eids_all allocates).
  void current_eids_into(std::vector<std::uint32_t>& out) const;
  // How many edge ids current_eids_into gives.
  std::uint64_t current_eid_count() const;

  std::size_t bound_count() const { return constant_count_ + path_.size(); }
  // The i-th bound position: the constants, then the path.
  const Binding& bound(std::size_t i) const {
    return i < constant_count_ ? constants_[i] : path_[i - constant_count_];
  }

 private:
  struct Level {
    std::size_t lo = 0, hi = 0;  // the tuples matching the bindings so far
    std::uint8_t order = 0;      // ordering of the range (after one binding: the even one of its pair)
  };
  // Where the last leap of a depth landed: the first tuple of the range whose key is >= target.
  struct Cursor {
    std::uint64_t target = 0;
    std::size_t at = 0;
    std::uint8_t order = 0;
    bool valid = false;
  };
  static constexpr std::size_t kMaxDepth = 3;

  // The ordering and column a question about `pos` reads at the current depth.
  std::pair<int, int> question(SpoPos pos) const;
  // The level after binding `pos` to `key` at depth d. REQUIRES: d < kMaxDepth.
  Level narrow(std::size_t d, SpoPos pos, std::uint32_t key) const;
  // Pushes the level of one more binding (the deepest level repeats past three).
  void bind(SpoPos pos, std::uint32_t key);
  // The range of `key` in the first column of pair `pair`.
  std::pair<std::size_t, std::size_t> first_range(int pair, std::uint32_t key) const;
  std::size_t depth() const { return std::min(bound_count(), kMaxDepth); }

  const TupleArrays* arrays_;
  const KeyDirectory* directory_;
  std::array<Binding, 3> constants_{};
  std::size_t constant_count_ = 0;
  std::vector<Binding> path_;                 // bindings added by down
  std::array<Level, kMaxDepth + 1> levels_{};  // levels_[d]: after the first d bindings
  mutable std::array<Cursor, kMaxDepth + 1> cursors_{};
  // The level the last contains found, until the next down or up.
  struct Probe {
    std::size_t depth;
    SpoPos pos;
    std::uint32_t key;
    Level level;
  };
  mutable std::optional<Probe> probe_;
};

// Over the compact representation. Subtree sizes count distinct keys, not edge ids.
class CompactLtjIterator : public AllocatingAnswers<CompactLtjIterator> {
 public:
  // `directory` (optional) locates level-0 keys without a search; it must describe `index` and
  // outlive the iterator.
  CompactLtjIterator(const TriplePattern& pattern, const CompactTripleIndex& index,
                     const KeyDirectory* directory = nullptr, bool key_tables = true);

  void down(SpoPos pos, std::uint32_t key);
  void up();

  std::optional<std::uint32_t> leap(SpoPos pos, std::uint64_t target) const;
  void seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const;
  KeyView keys(SpoPos pos) const;
  // kNoEstimate with an empty path; 0 without a child block; else distinct third-level keys.
  std::uint64_t subtree_size(SpoPos pos) const;
  bool contains(SpoPos pos, std::uint32_t key) const;
  // Entries seek_all_into(pos) reads (keys of the child block).
  std::uint64_t run_length(SpoPos pos) const;
  bool in_last_level() const { return path_.size() > 1; }
  // As ArrayLtjIterator::hint; heeded with one binding made.
  void hint(SpoPos pos, const KeyView& view, std::uint64_t at) const;
  // Whether keys_after answers without binding: one binding made, the pattern's constant, and
  // one edge id per triple (so the keys' edge counts need no state either).
  bool peeks_after() const { return constant_count_ == 1 && path_.size() == 1 && !dead_ && index_->one_eid_each(); }
  // What down(bind, key) then keys(ask) would give, left unbound. REQUIRES: peeks_after().
  KeyView keys_after(SpoPos bind, std::uint32_t key, SpoPos ask);
  // The key table of `bind` once filled (see KeyTable), read in place: what keys_after(bind,
  // k, ...) gives is entries [bounds[2 k], bounds[2 k + 1]) of `values` for k < keys, and
  // nothing for a key past them.
  struct TableView {
    const std::uint32_t* bounds = nullptr;  // null while the table is not filled
    std::uint64_t keys = 0;
    const IntSeq* values = nullptr;
  };
  TableView key_table(SpoPos bind) const {
    const KeyTable& t = key_tables_[static_cast<std::size_t>(bind)];
    if (t.trie < 0) return {};
    return TableView{t.bounds, t.keys, &index_->trie(t.trie).values()};
  }
  // A hint that down(pos, key) may follow soon: starts loading the block it found before. The
  // early hint loads what it remembers of the key.
  void prefetch(SpoPos pos, std::uint32_t key) const;
  void prefetch_early(SpoPos pos, std::uint32_t key) const;
  void current_eids_into(std::vector<std::uint32_t>& out) const;
  std::uint64_t current_eid_count() const;

  // True when the index holds no tuple or a constant of the pattern is absent.
  bool dead() const { return dead_; }
  const std::vector<Binding>& path() const { return path_; }

 private:
  struct Block {
    int trie;
    std::uint64_t first, last;  // inclusive
  };
  // A key found one level below the bindings: its trie and position.
  struct Found {
    int trie;
    std::uint64_t at;
  };
  bool failed() const { return failed_at_ != 0 && path_.size() >= failed_at_; }
  std::optional<Block> child_block(SpoPos pos) const;
  // Position of `key` in level 0 of the pair leading with `pos` (the same in both its tries).
  std::optional<std::uint64_t> level0_position(SpoPos pos, std::uint32_t key) const;
  // With one binding: where `key` of `pos` sits below it, in a trie that leads with the two
  // positions (either order: the keys below them are the same).
  std::optional<Found> second_level(SpoPos pos, std::uint32_t key) const;
  // The edge ids of the bound triple (empty unless S, P and O are bound).
  std::span<const std::uint32_t> current_eids() const;

 public:
  // With two positions bound: how many edge ids the triple has once `pos` is bound to `key`,
  // the key at entry `at` of keys(pos).
  std::uint64_t eid_count_below(SpoPos pos, std::uint32_t key, std::uint64_t at) const;
  std::size_t bound_count() const { return path_.size(); }

 private:
  // The edge ids of a full triple.
  std::span<const std::uint32_t> eids_of(std::uint32_t s, std::uint32_t p, std::uint32_t o) const;
  // The index's map from OPS leaves to edge ids once this walk has read enough of those leaves
  // to repay the pass that makes it (or another walk made it); null until then.
  const ReversedEids* reversed_leaves() const;
  mutable std::shared_ptr<const ReversedEids> reversed_;
  mutable std::uint64_t reversed_reads_ = 0;
  mutable std::uint64_t reversed_wanted_ = 0;  // 0 until the first read; past any count once refused
  // CompactTrie::child_start, stepping from the last one asked when `x` lies just past it:
  // blocks follow each other, so the next one starts where the last one ends.
  std::uint64_t child_start_near(int trie, std::uint64_t x);
  struct LastChild {
    int trie = -1;
    std::uint64_t x = 0, start = 0;
  };
  LastChild last_child_;

  // What the last contains found with fewer than two bindings, until the next down or up.
  struct Probe {
    std::size_t depth;
    SpoPos pos;
    std::uint32_t key;
    std::optional<Found> found;  // at depth 0, `at` is the level-0 position
  };

  // What binding a second position found, by position and key, when the first binding is the
  // pattern's one constant (so it never changes): a key is met again under other bindings of
  // the join's upper levels, and finding its block costs a chain of scattered reads.
  struct SecondMemo {
    std::uint32_t start = 0, end = 0;  // the child block
    std::int8_t trie = 0;
    std::uint8_t state = 0;            // 0 unknown, 1 found, 2 absent
  };
  // Keys past this are not remembered.
  static constexpr std::size_t kMaxMemoKeys = std::size_t{1} << 20;
  // Keys are remembered from this many asks at a position on: the memo is as long as the
  // largest key asked (zeroed pages of up to 12 MiB), which a join pinned at a node that asks
  // for a handful of keys would pay for nothing.
  static constexpr std::uint32_t kMemoAfterAsks = 1024;
  // The memo entry of `key` at `pos`, grown to hold it; null when keys of `pos` are not
  // remembered (yet).
  SecondMemo* second_memo(SpoPos pos, std::uint32_t key);

  // Where binding a position below the pattern's one constant leads, for every key at once:
  // key k's child block is [bounds[2 k], bounds[2 k + 1]) in trie `trie` (empty when k is
  // absent), the block down(pos, k) finds. Finding one key's block costs a chain of scattered
  // reads (level 0, a select, a search below it, a second select) that a large graph pays in
  // cache misses, and a node met under many bindings pays it again wherever the memo cannot
  // hold it; one pass along the trie's blocks, which follow each other, finds them all at a
  // few nanoseconds each. Filled once enough keys were looked up one by one to repay the pass.
  struct KeyTable {
    std::shared_ptr<const std::vector<std::uint32_t>> owner;  // shared through the directory's cache
    const std::uint32_t* bounds = nullptr;                     // owner's data
    std::uint64_t keys = 0;                                    // owner's size / 2
    int trie = -1;              // -1 until filled
    std::uint64_t lookups = 0;  // keys looked up one by one meanwhile
    std::uint64_t wanted = 0;   // lookups that repay the pass; 0 until the first lookup
    bool refused = false;       // never filled (switched off, too many keys, or a damaged trie)
  };
  // Keys past this are not tabled (eight bytes each).
  static constexpr std::uint64_t kMaxTableKeys = std::uint64_t{1} << 24;
  // Counts a lookup of `bind` made one by one and fills its table once they repay it.
  void note_lookup(SpoPos bind);
  // Fills the table of `bind`; refuses it (leaving the memo to answer) when the walk finds the
  // trie out of order.
  void fill_key_table(SpoPos bind);
  // Makes `owner` the table of `bind`.
  void adopt_key_table(SpoPos bind, int trie, std::shared_ptr<const std::vector<std::uint32_t>> owner);
  // The child block of `key` from a filled table: false when the key is absent.
  static bool table_block(const KeyTable& table, std::uint32_t key, std::uint64_t& start, std::uint64_t& end) {
    if (key >= table.keys) return false;
    start = table.bounds[2 * std::size_t{key}];
    end = table.bounds[2 * std::size_t{key} + 1];
    return end > start;
  }
  std::array<KeyTable, 3> key_tables_;  // by position
  bool key_tables_allowed_ = false;     // TORVEL_DISABLE_LTJ_KEY_TABLE absent, one constant

  // subtree_size's last answer with one binding, by the position asked.
  struct SizeMemo {
    std::uint64_t size = 0;
    std::uint32_t bound_key = 0;
    SpoPos bound_pos = SpoPos::S;
    bool valid = false;
  };

  const CompactTripleIndex* index_;
  const KeyDirectory* directory_;
  mutable std::optional<Probe> probe_;
  mutable std::array<SizeMemo, 3> size_memo_{};
  std::size_t constant_count_ = 0;                      // bound by the constructor
  std::array<std::vector<SecondMemo>, 3> second_memo_;  // by position, then key
  std::array<std::uint32_t, 3> second_memo_asks_{};     // by position, up to kMemoAfterAsks
  std::uint64_t second_level_child_end_ = 0;            // end of the block at second_level_child_start_
  std::vector<Binding> path_;                           // every binding, the constants first
  std::size_t failed_at_ = 0;                           // 0: none; else path length after a missing key
  std::array<std::uint64_t, 2> first_level_child_starts_{};  // in tries 2k and 2k + 1
  std::uint64_t second_level_child_start_ = 0;
  int second_level_trie_ = -1;                          // the trie of second_level_child_start_
  bool dead_ = false;
};

// Over an index that carries a delta: the representation's iterator (`Base`) and an array
// iterator over the inserted tuples answer together; deleted edges are dropped from edge-id
// answers only, so a key reached only through deleted edges is still offered and the search
// learns of the deletion when the full triple's edge ids come back empty.
template <class Base>
class DeltaLtjIterator : public AllocatingAnswers<DeltaLtjIterator<Base>> {
 public:
  // REQUIRES: `delta` outlives the iterator.
  DeltaLtjIterator(Base base, const TriplePattern& pattern, const TripleDelta& delta)
      : base_(std::move(base)), inserted_(pattern, delta.inserted), deleted_(&delta.deleted) {}

  void down(SpoPos pos, std::uint32_t key) {
    base_.down(pos, key);
    inserted_.down(pos, key);
  }
  void up() {
    base_.up();
    inserted_.up();
  }
  std::optional<std::uint32_t> leap(SpoPos pos, std::uint64_t target) const {
    const std::optional<std::uint32_t> b = base_.leap(pos, target);
    const std::optional<std::uint32_t> i = inserted_.leap(pos, target);
    if (b && i) return std::min(*b, *i);
    return b ? b : i;
  }
  void seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const;
  std::uint64_t subtree_size(SpoPos pos) const {
    const std::uint64_t b = base_.subtree_size(pos);
    if (b == kNoEstimate || inserted_.bound_count() == 0) return b;
    const std::uint64_t i = inserted_.subtree_size(pos);
    return i >= kNoEstimate - b ? kNoEstimate : b + i;
  }
  bool in_last_level() const { return base_.in_last_level(); }
  void current_eids_into(std::vector<std::uint32_t>& out) const;
  std::size_t bound_count() const { return base_.bound_count(); }
  std::uint64_t current_eid_count() const {
    current_eids_into(counted_);
    return counted_.size();
  }
  bool contains(SpoPos pos, std::uint32_t key) const {
    const std::optional<std::uint32_t> at = leap(pos, key);
    return at && *at == key;
  }
  const Base& base() const { return base_; }
  // The listing questions are not asked of a delta (LtjIterator::has_views): no run is short
  // and there are no keys in place.
  std::uint64_t run_length(SpoPos) const { return kNoEstimate; }
  KeyView keys(SpoPos) const { return {}; }

 private:
  Base base_;
  ArrayLtjIterator inserted_;
  const EdgeIdSet* deleted_;
  mutable std::vector<std::uint32_t> scratch_;  // the inserted side's answer
  mutable std::vector<std::uint32_t> counted_;  // current_eid_count's list
};

// One of the representations' iterators.
class LtjIterator : public AllocatingAnswers<LtjIterator> {
 public:
  // An iterator of the index's representation, over its delta when it carries one. Without
  // `key_tables` the compact iterator looks a node's edges up one node at a time
  // (TORVEL_DISABLE_LTJ_KEY_TABLE).
  static LtjIterator make(const TriplePattern& pattern, const TripleIndex& index, bool key_tables = true);

  void down(SpoPos pos, std::uint32_t key) {
    std::visit([&](auto& it) { it.down(pos, key); }, it_);
  }
  void up() {
    std::visit([](auto& it) { it.up(); }, it_);
  }
  std::optional<std::uint32_t> leap(SpoPos pos, std::uint64_t target) const {
    return std::visit([&](const auto& it) { return it.leap(pos, target); }, it_);
  }
  void seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const {
    std::visit([&](const auto& it) { it.seek_all_into(pos, out); }, it_);
  }
  std::uint64_t subtree_size(SpoPos pos) const {
    return std::visit([&](const auto& it) { return it.subtree_size(pos); }, it_);
  }
  KeyView keys(SpoPos pos) const {
    return std::visit([&](const auto& it) { return it.keys(pos); }, it_);
  }
  bool contains(SpoPos pos, std::uint32_t key) const {
    return std::visit([&](const auto& it) { return it.contains(pos, key); }, it_);
  }
  std::uint64_t run_length(SpoPos pos) const {
    return std::visit([&](const auto& it) { return it.run_length(pos); }, it_);
  }
  bool in_last_level() const {
    return std::visit([](const auto& it) { return it.in_last_level(); }, it_);
  }
  // CompactLtjIterator::peeks_after / keys_after; never for the other forms.
  bool peeks_after() const {
    const auto* c = std::get_if<CompactLtjIterator>(&it_);
    return c != nullptr && c->peeks_after();
  }
  KeyView keys_after(SpoPos bind, std::uint32_t key, SpoPos ask) {
    return std::get<CompactLtjIterator>(it_).keys_after(bind, key, ask);
  }
  // Tells the next down(pos, key) that its key is at the first entry `at` of its run in
  // `view`, which keys(pos) gave at the current depth. Ignored over a delta.
  void hint(SpoPos pos, const KeyView& view, std::uint64_t at) const {
    if (const auto* a = std::get_if<ArrayLtjIterator>(&it_)) {
      a->hint(pos, view, at);
    } else if (const auto* c = std::get_if<CompactLtjIterator>(&it_)) {
      c->hint(pos, view, at);
    }
  }
  // A hint that down(pos, key) may follow soon: starts loading what it will read. The early
  // hint, a few keys sooner, loads what the hint itself will read.
  void prefetch(SpoPos pos, std::uint32_t key) const {
    if (const auto* a = std::get_if<ArrayLtjIterator>(&it_)) {
      a->prefetch(pos, key);
    } else if (const auto* c = std::get_if<CompactLtjIterator>(&it_)) {
      c->prefetch(pos, key);
    }
  }
  void prefetch_early(SpoPos pos, std::uint32_t key) const {
    if (const auto* a = std::get_if<ArrayLtjIterator>(&it_)) {
      a->prefetch_early(pos, key);
    } else if (const auto* c = std::get_if<CompactLtjIterator>(&it_)) {
      c->prefetch_early(pos, key);
    }
  }
  void current_eids_into(std::vector<std::uint32_t>& out) const {
    std::visit([&](const auto& it) { it.current_eids_into(out); }, it_);
  }
  std::uint64_t current_eid_count() const {
    return std::visit([](const auto& it) { return it.current_eid_count(); }, it_);
  }
  // Positions bound, constants included.
  std::size_t bound_count() const {
    return std::visit([](const auto& it) { return it.bound_count(); }, it_);
  }
  // With two positions bound: the edge ids the triple has once `pos` is bound to the key at
  // entry `at` of keys(pos); `next` is set past that key's entries.
  std::uint64_t eid_count_at(SpoPos pos, const KeyView& view, std::uint64_t at, std::uint64_t& next) const {
    if (view.tuples != nullptr) {
      // One tuple per edge id: the run of the key.
      const std::uint32_t key = view.tuples[at].c[view.col];
      next = at + 1;
      while (next < view.hi && view.tuples[next].c[view.col] == key) ++next;
      return next - at;
    }
    next = at + 1;
    if (view.single) return 1;
    return std::get<CompactLtjIterator>(it_).eid_count_below(pos, view.at(at), at);
  }

  // The distinct keys of the unbound `pos` under the current bindings, for estimates: exact
  // over the compact form, over the array form counted in at most kKeyCountPrefix entries and
  // scaled, a delta's base alone; kNoEstimate when nothing is bound.
  std::uint64_t key_count(SpoPos pos) const {
    if (bound_count() == 0) return kNoEstimate;
    return std::visit(
        [&](const auto& it) -> std::uint64_t {
          using It = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<It, CompactLtjIterator>) {
            return it.run_length(pos);
          } else if constexpr (std::is_same_v<It, DeltaLtjIterator<CompactLtjIterator>>) {
            return it.base().run_length(pos);
          } else if constexpr (std::is_same_v<It, ArrayLtjIterator>) {
            return array_key_count(it.keys(pos));
          } else {
            return array_key_count(it.base().keys(pos));
          }
        },
        it_);
  }
  static constexpr std::uint64_t kKeyCountPrefix = std::uint64_t{1} << 12;

  bool is_compact() const {
    return std::holds_alternative<CompactLtjIterator>(it_) ||
           std::holds_alternative<DeltaLtjIterator<CompactLtjIterator>>(it_);
  }
  // The compact iterator, or null for the array form and over a delta.
  const CompactLtjIterator* compact_if() const { return std::get_if<CompactLtjIterator>(&it_); }
  // Whether keys() reads the representation in place; over a delta the keys are merged from
  // two sides and only the leapfrog questions answer.
  bool has_views() const {
    return std::holds_alternative<ArrayLtjIterator>(it_) || std::holds_alternative<CompactLtjIterator>(it_);
  }

 private:
  template <class It>
  explicit LtjIterator(It it) : it_(std::move(it)) {}
  static std::uint64_t array_key_count(const KeyView& v) {
    if (v.tuples == nullptr || v.hi <= v.lo) return 0;
    const std::uint64_t end = std::min(v.hi, v.lo + kKeyCountPrefix);
    std::uint64_t n = 1;
    for (std::uint64_t i = v.lo + 1; i < end; ++i) n += v.at(i) != v.at(i - 1) ? 1 : 0;
    return end == v.hi ? n : n * ((v.hi - v.lo) / (end - v.lo));
  }

  std::variant<ArrayLtjIterator, CompactLtjIterator, DeltaLtjIterator<ArrayLtjIterator>,
               DeltaLtjIterator<CompactLtjIterator>>
      it_;
};

// The prefetches sit in the search's innermost loops: defined here, they are inlined there
// whichever unit compiles the search.
inline void CompactLtjIterator::prefetch(SpoPos pos, std::uint32_t key) const {
  if (constant_count_ != 1 || path_.size() != 1) return;
  if (const KeyTable& table = key_tables_[static_cast<std::size_t>(pos)]; table.trie >= 0) {
    std::uint64_t start = 0, end = 0;
    if (!table_block(table, key, start, end)) return;
    const IntSeq& values = index_->trie(table.trie).values();
    const std::uint64_t word = (start * values.width()) >> 6;
    if (word < values.data().size()) __builtin_prefetch(values.data().data() + word);
    return;
  }
  const std::vector<SecondMemo>& memo = second_memo_[static_cast<std::size_t>(pos)];
  if (key >= memo.size()) return;
  const SecondMemo& m = memo[key];
  if (m.state != 1) return;
  const IntSeq& values = index_->trie(m.trie).values();
  const std::uint64_t word = (std::uint64_t{m.start} * values.width()) >> 6;
  if (word < values.data().size()) __builtin_prefetch(values.data().data() + word);
}

inline void CompactLtjIterator::prefetch_early(SpoPos pos, std::uint32_t key) const {
  if (constant_count_ != 1 || path_.size() != 1) return;
  if (const KeyTable& table = key_tables_[static_cast<std::size_t>(pos)]; table.trie >= 0) {
    if (key < table.keys) __builtin_prefetch(table.bounds + 2 * std::size_t{key});
    return;
  }
  const std::vector<SecondMemo>& memo = second_memo_[static_cast<std::size_t>(pos)];
  if (key < memo.size()) __builtin_prefetch(memo.data() + key);
}

}  // namespace torvel::runtime::ltj
