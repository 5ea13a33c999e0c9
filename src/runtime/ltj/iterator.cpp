#include "runtime/ltj/iterator.h"

#include <algorithm>
#include <limits>

#include "util/error.h"

namespace torvel::runtime::ltj {

namespace {

constexpr std::uint64_t kMaxKey = std::numeric_limits<std::uint32_t>::max();

// The even ordering of the pair that leads with `pos`: its first column is the same in both.
int pair_order(SpoPos pos) { return 2 * static_cast<int>(pos == SpoPos::S ? 0 : pos == SpoPos::P ? 1 : 2); }

// The keys of S, P and O when each is bound (first binding of each position).
template <class Bound>
std::optional<std::array<std::uint32_t, 3>> full_triple(std::size_t count, Bound bound) {
  std::array<std::uint32_t, 3> keys{};
  std::array<bool, 3> seen{};
  for (std::size_t i = 0; i < count; ++i) {
    const Binding& b = bound(i);
    const auto p = static_cast<std::size_t>(b.pos);
    if (!seen[p]) {
      seen[p] = true;
      keys[p] = b.key;
    }
  }
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return keys;
}

}  // namespace

// ---- ArrayLtjIterator ----

ArrayLtjIterator::ArrayLtjIterator(const TriplePattern& pattern, const TupleArrays& arrays) : arrays_(&arrays) {
  for (SpoPos pos : {SpoPos::S, SpoPos::P, SpoPos::O}) {
    const Term& t = pattern.at(pos);
    if (!t.is_var()) constants_[constant_count_++] = Binding{pos, t.constant_value()};
  }
  path_.reserve(3);
  ranges_.reserve(4);
  ranges_.push_back(Range{0, arrays[0].size()});
}

void ArrayLtjIterator::down(SpoPos pos, std::uint32_t key) { path_.push_back(Binding{pos, key}); }

void ArrayLtjIterator::up() {
  if (path_.empty()) return;
  path_.pop_back();
  if (ranges_.size() > bound_count() + 1) ranges_.resize(bound_count() + 1);
}

int ArrayLtjIterator::order_for(SpoPos pos) const {
  const std::size_t n = bound_count();
  if (n == 0) return choose_order({}, pos);
  const SpoPos fixed[2] = {bound(0).pos, n > 1 ? bound(1).pos : pos};
  return choose_order(std::span<const SpoPos>(fixed, n > 1 ? 2 : 1), pos);
}

// Range d + 1 narrows range d by binding d. The first binding narrows column 0, whose ranges
// agree in both orderings of its pair; from the second on, the ordering is the one the first
// two bound positions choose, so every cached range is valid for every question at its depth.
const ArrayLtjIterator::Range& ArrayLtjIterator::current_range() const {
  const std::size_t want = bound_count();
  while (ranges_.size() <= want) {
    const std::size_t d = ranges_.size() - 1;
    const Binding& b = bound(d);
    int order;
    if (d == 0) {
      order = pair_order(b.pos);
    } else {
      const SpoPos fixed[2] = {bound(0).pos, bound(1).pos};
      order = choose_order(fixed, b.pos);
    }
    const Range r = ranges_.back();
    const auto [lo, hi] =
        range_for_key((*arrays_)[static_cast<std::size_t>(order)], r.lo, r.hi, column_of(order, b.pos), b.key);
    ranges_.push_back(Range{lo, hi});
  }
  return ranges_[want];
}

std::optional<std::uint32_t> ArrayLtjIterator::leap(SpoPos pos, std::uint64_t target) const {
  const int order = order_for(pos);
  const Range& r = current_range();
  if (target > kMaxKey) return std::nullopt;
  const auto col = static_cast<std::size_t>(column_of(order, pos));
  const auto key = static_cast<std::uint32_t>(target);
  const Tuple* base = (*arrays_)[static_cast<std::size_t>(order)].data();
  const Tuple* at = std::partition_point(base + r.lo, base + r.hi, [col, key](const Tuple& t) { return t.c[col] < key; });
  if (at == base + r.hi) return std::nullopt;
  return at->c[col];
}

void ArrayLtjIterator::seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const {
  out.clear();
  const int order = order_for(pos);
  const Range& r = current_range();
  const auto col = static_cast<std::size_t>(column_of(order, pos));
  const std::vector<Tuple>& v = (*arrays_)[static_cast<std::size_t>(order)];
  for (std::size_t i = r.lo; i < r.hi; ++i) {
    const std::uint32_t k = v[i].c[col];
    if (out.empty() || out.back() != k) out.push_back(k);
  }
}

std::uint64_t ArrayLtjIterator::subtree_size(SpoPos pos) const {
  if (bound_count() == 0) return kNoEstimate;
  order_for(pos);
  const Range& r = current_range();
  return r.hi - r.lo;
}

void ArrayLtjIterator::current_eids_into(std::vector<std::uint32_t>& out) const {
  out.clear();
  const std::size_t n = bound_count();
  const auto keys = full_triple(n, [this](std::size_t i) -> const Binding& { return bound(i); });
  if (!keys) return;
  std::size_t order = 0;
  Range r{0, 0};
  if (n == 3) {
    // Three distinct positions: the cached range holds exactly the tuples of the triple.
    const SpoPos fixed[2] = {bound(0).pos, bound(1).pos};
    order = static_cast<std::size_t>(choose_order(fixed, bound(2).pos));
    r = current_range();
  } else {
    const std::vector<Tuple>& spo = (*arrays_)[0];
    r = Range{0, spo.size()};
    for (int col = 0; col < 3; ++col) {
      const auto [lo, hi] = range_for_key(spo, r.lo, r.hi, col, (*keys)[static_cast<std::size_t>(col)]);
      r = Range{lo, hi};
    }
  }
  const std::vector<Tuple>& v = (*arrays_)[order];
  out.reserve(r.hi - r.lo);
  for (std::size_t i = r.lo; i < r.hi; ++i) out.push_back(v[i].c[3]);
}

// ---- CompactLtjIterator ----

CompactLtjIterator::CompactLtjIterator(const TriplePattern& pattern, const CompactTripleIndex& index)
    : index_(&index) {
  path_.reserve(3);
  dead_ = index.trie(0).empty();
  for (SpoPos pos : {SpoPos::S, SpoPos::P, SpoPos::O}) {
    const Term& t = pattern.at(pos);
    if (t.is_var() || dead_) continue;
    down(pos, t.constant_value());
    if (failed_at_ != 0) dead_ = true;
  }
}

std::optional<CompactLtjIterator::Block> CompactLtjIterator::child_block(SpoPos pos) const {
  if (dead_ || failed()) return std::nullopt;
  int trie;
  std::uint64_t start;
  if (path_.empty()) {
    trie = choose_order({}, pos);
    start = 0;
  } else if (path_.size() == 1) {
    const SpoPos fixed[1] = {path_[0].pos};
    trie = choose_order(fixed, pos);
    start = first_level_child_starts_[static_cast<std::size_t>(trie % 2)];
  } else {
    const SpoPos fixed[2] = {path_[0].pos, path_[1].pos};
    trie = choose_order(fixed, pos);
    start = second_level_child_start_;
  }
  const CompactTrie& t = index_->trie(trie);
  const std::uint64_t end = t.block_end(start);
  if (end <= start) return std::nullopt;
  return Block{trie, start, end - 1};
}

void CompactLtjIterator::down(SpoPos pos, std::uint32_t key) {
  // The last level is never looked up here: current_eids does that.
  if (path_.size() >= 2 || dead_ || failed()) {
    path_.push_back(Binding{pos, key});
    return;
  }
  const std::optional<Block> block = child_block(pos);
  std::optional<std::pair<std::uint32_t, std::uint64_t>> found;
  if (block) found = index_->trie(block->trie).seek(key, block->first, block->last);
  if (!found || found->first != key) {
    path_.push_back(Binding{pos, key});
    failed_at_ = path_.size();
    return;
  }
  const int trie = block->trie;
  const std::uint64_t e = found->second;
  if (path_.empty()) {
    // The tries of a pair share their first level: e is the same position in both.
    first_level_child_starts_[0] = index_->trie(trie).child_start(e);
    first_level_child_starts_[1] = index_->trie(trie + 1).child_start(e);
  } else {
    second_level_child_start_ = index_->trie(trie).child_start(e);
    second_level_trie_ = trie;
  }
  path_.push_back(Binding{pos, key});
}

void CompactLtjIterator::up() {
  if (path_.empty()) return;
  path_.pop_back();
  if (failed_at_ != 0 && path_.size() < failed_at_) failed_at_ = 0;
}

std::optional<std::uint32_t> CompactLtjIterator::leap(SpoPos pos, std::uint64_t target) const {
  const std::optional<Block> block = child_block(pos);
  if (!block) return std::nullopt;
  const auto found = index_->trie(block->trie).seek(target, block->first, block->last);
  if (!found) return std::nullopt;
  return found->first;
}

void CompactLtjIterator::seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const {
  out.clear();
  const std::optional<Block> block = child_block(pos);
  if (!block) return;
  const IntSeq& values = index_->trie(block->trie).values();
  if (values.size() == 0) return;
  const std::uint64_t last = std::min(block->last, values.size() - 1);
  if (block->first > last) return;
  out.reserve(last - block->first + 1);
  for (std::uint64_t i = block->first; i <= last; ++i) out.push_back(values.get(i));
}

std::uint64_t CompactLtjIterator::subtree_size(SpoPos pos) const {
  if (path_.empty()) return kNoEstimate;
  const std::optional<Block> block = child_block(pos);
  if (!block) return 0;
  if (path_.size() >= 2) return block->last - block->first + 1;
  // One binding: the third-level keys below every key of the block.
  const CompactTrie& t = index_->trie(block->trie);
  const std::uint64_t from = t.child_start(block->first);
  const std::uint64_t to = t.block_end(t.child_start(block->last));
  return to > from ? to - from : 0;
}

void CompactLtjIterator::current_eids_into(std::vector<std::uint32_t>& out) const {
  out.clear();
  const auto keys = full_triple(path_.size(), [this](std::size_t i) -> const Binding& { return path_[i]; });
  if (!keys) return;
  std::span<const std::uint32_t> eids;
  if (dead_ || failed()) return;
  if (second_level_trie_ == 0 && path_[0].pos == SpoPos::S && path_[1].pos == SpoPos::P) {
    // Source and label were found in the SPO trie on the way down: only the target is left.
    const CompactTrie& t = index_->trie(0);
    const std::uint64_t end = t.block_end(second_level_child_start_);
    if (end <= second_level_child_start_) return;
    const auto found = t.seek((*keys)[2], second_level_child_start_, end - 1);
    if (!found || found->first != (*keys)[2]) return;
    eids = index_->eids_at(found->second);
  } else {
    eids = index_->eids_for((*keys)[0], (*keys)[1], (*keys)[2]);
  }
  out.assign(eids.begin(), eids.end());
}

// ---- LtjIterator ----

LtjIterator LtjIterator::make(const TriplePattern& pattern, const TripleIndex& index) {
  if (!index.delta().empty()) {
    if (index.is_compact()) {
      return LtjIterator(DeltaLtjIterator(CompactLtjIterator(pattern, index.compact()), pattern, index.delta()));
    }
    return LtjIterator(DeltaLtjIterator(ArrayLtjIterator(pattern, index.arrays()), pattern, index.delta()));
  }
  if (index.is_compact()) return LtjIterator(CompactLtjIterator(pattern, index.compact()));
  return LtjIterator(ArrayLtjIterator(pattern, index.arrays()));
}

}  // namespace torvel::runtime::ltj
