#include "runtime/ltj/iterator.h"

#include <algorithm>
#include <limits>
#include <new>
#include <tuple>
#include <utility>

#include "util/error.h"
#include "util/huge_pages.h"
#include "util/interrupt.h"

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

ArrayLtjIterator::ArrayLtjIterator(const TriplePattern& pattern, const TupleArrays& arrays,
                                   const KeyDirectory* directory)
    : arrays_(&arrays), directory_(directory) {
  levels_[0] = Level{0, arrays[0].size(), 0};
  for (SpoPos pos : {SpoPos::S, SpoPos::P, SpoPos::O}) {
    const Term& t = pattern.at(pos);
    if (t.is_var()) continue;
    constants_[constant_count_++] = Binding{pos, t.constant_value()};
    bind(pos, t.constant_value());
  }
  path_.reserve(3);
}

std::pair<std::size_t, std::size_t> ArrayLtjIterator::first_range(int pair, std::uint32_t key) const {
  if (directory_ != nullptr && directory_->has(pair)) {
    return {directory_->lower(pair, key), directory_->lower(pair, std::uint64_t{key} + 1)};
  }
  const std::vector<Tuple>& v = (*arrays_)[static_cast<std::size_t>(2 * pair)];
  return range_for_key(v, 0, v.size(), 0, key);
}

ArrayLtjIterator::Level ArrayLtjIterator::narrow(std::size_t d, SpoPos pos, std::uint32_t key) const {
  const Level& prev = levels_[d];
  Level next;
  if (d == 0) {
    const int pair = static_cast<int>(pos);
    std::tie(next.lo, next.hi) = first_range(pair, key);
    next.order = static_cast<std::uint8_t>(2 * pair);
  } else if (d == 1) {
    const Binding& first = bound(0);
    const auto [lo, hi] = first_range(static_cast<int>(pos), key);
    if (hi - lo < prev.hi - prev.lo) {
      // The new key has fewer tuples than the first one: find the first key among them.
      const SpoPos fixed_new[1] = {pos};
      const int order = choose_order(fixed_new, first.pos);
      std::tie(next.lo, next.hi) = range_for_key((*arrays_)[static_cast<std::size_t>(order)], lo, hi, 1, first.key);
      next.order = static_cast<std::uint8_t>(order);
    } else {
      const SpoPos fixed_first[1] = {first.pos};
      const int order = choose_order(fixed_first, pos);
      std::tie(next.lo, next.hi) = range_for_key((*arrays_)[static_cast<std::size_t>(order)], prev.lo, prev.hi, 1, key);
      next.order = static_cast<std::uint8_t>(order);
    }
  } else {
    next.order = prev.order;
    std::tie(next.lo, next.hi) = range_for_key((*arrays_)[prev.order], prev.lo, prev.hi, column_of(prev.order, pos), key);
  }
  return next;
}

void ArrayLtjIterator::bind(SpoPos pos, std::uint32_t key) {
  const std::size_t d = bound_count() - 1;  // the binding already counted
  const std::optional<Probe> probe = std::exchange(probe_, std::nullopt);
  if (d >= kMaxDepth) return;
  if (probe && probe->depth == d && probe->pos == pos && probe->key == key) {
    levels_[d + 1] = probe->level;
  } else {
    levels_[d + 1] = narrow(d, pos, key);
  }
  cursors_[d + 1].valid = false;
}

void ArrayLtjIterator::prefetch(SpoPos pos, std::uint32_t key) const {
  // Binding a second position reads the new key's own tuples (see narrow).
  const int pair = static_cast<int>(pos);
  if (depth() != 1 || directory_ == nullptr || !directory_->has(pair) || bound(0).pos == pos) return;
  const SpoPos fixed_new[1] = {pos};
  const auto order = static_cast<std::size_t>(choose_order(fixed_new, bound(0).pos));
  const std::vector<Tuple>& v = (*arrays_)[order];
  const std::uint64_t lo = directory_->lower(pair, key);
  const std::uint64_t hi = std::min<std::uint64_t>(directory_->lower(pair, std::uint64_t{key} + 1), v.size());
  // A few cache lines of the key's tuples: enough for a sparse graph's lists.
  constexpr std::uint64_t kLines = 8, kPerLine = 64 / sizeof(Tuple);
  for (std::uint64_t at = lo; at < hi && at < lo + kLines * kPerLine; at += kPerLine) __builtin_prefetch(v.data() + at);
}

void ArrayLtjIterator::hint(SpoPos pos, const KeyView& view, std::uint64_t at) const {
  const std::size_t d = depth();
  if (d >= kMaxDepth || view.tuples == nullptr || at >= view.hi) return;
  const std::uint32_t key = view.tuples[at].c[view.col];
  std::uint64_t end = at + 1;
  while (end < view.hi && view.tuples[end].c[view.col] == key) ++end;
  probe_ = Probe{d, pos, key, Level{at, end, static_cast<std::uint8_t>(question(pos).first)}};
}

void ArrayLtjIterator::prefetch_early(SpoPos pos, std::uint32_t key) const {
  const int pair = static_cast<int>(pos);
  if (depth() != 1 || directory_ == nullptr || !directory_->has(pair)) return;
  const std::vector<std::uint32_t>& starts = directory_->starts[static_cast<std::size_t>(pair)];
  if (key < starts.size()) __builtin_prefetch(starts.data() + key);
}

bool ArrayLtjIterator::contains(SpoPos pos, std::uint32_t key) const {
  const std::size_t d = depth();
  const Level l = narrow(d, pos, key);
  probe_ = Probe{d, pos, key, l};
  return l.hi > l.lo;
}

void ArrayLtjIterator::down(SpoPos pos, std::uint32_t key) {
  path_.push_back(Binding{pos, key});
  bind(pos, key);
}

void ArrayLtjIterator::up() {
  probe_.reset();
  if (path_.empty()) return;
  path_.pop_back();
}

std::pair<int, int> ArrayLtjIterator::question(SpoPos pos) const {
  const std::size_t d = depth();
  if (d == 0) return {pair_order(pos), 0};
  if (d == 1) {
    const SpoPos fixed[1] = {bound(0).pos};
    return {choose_order(fixed, pos), 1};
  }
  const int order = levels_[d].order;
  return {order, column_of(order, pos)};
}

std::optional<std::uint32_t> ArrayLtjIterator::leap(SpoPos pos, std::uint64_t target) const {
  if (target > kMaxKey) return std::nullopt;
  const std::size_t d = depth();
  const auto [order, column] = question(pos);
  const Level& r = levels_[d];
  Cursor& cur = cursors_[d];
  const auto col = static_cast<std::size_t>(column);
  const auto key = static_cast<std::uint32_t>(target);
  const Tuple* base = (*arrays_)[static_cast<std::size_t>(order)].data();
  // Targets of one enumeration only grow: start where the last leap of this depth stopped.
  std::size_t from = r.lo;
  if (cur.valid && cur.order == order && target >= cur.target) from = cur.at;
  std::size_t at = from;
  if (at < r.hi && base[at].c[col] < key) {
    // Gallop: probes at growing distances, then a binary search of the last gap.
    std::size_t step = 1;
    std::size_t below = at;  // a tuple known to be below the key
    while (below + step < r.hi && base[below + step].c[col] < key) {
      below += step;
      step *= 2;
    }
    const std::size_t end = std::min(below + step, r.hi);
    at = static_cast<std::size_t>(
        std::partition_point(base + below + 1, base + end, [col, key](const Tuple& t) { return t.c[col] < key; }) - base);
  }
  cur = Cursor{target, at, static_cast<std::uint8_t>(order), true};
  if (at == r.hi) return std::nullopt;
  return base[at].c[col];
}

KeyView ArrayLtjIterator::keys(SpoPos pos) const {
  const auto [order, column] = question(pos);
  const Level& r = levels_[depth()];
  return KeyView{(*arrays_)[static_cast<std::size_t>(order)].data(), static_cast<std::size_t>(column), nullptr, r.lo,
                 r.hi};
}

void ArrayLtjIterator::seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const {
  const KeyView v = keys(pos);
  out.resize(v.hi - v.lo);
  std::size_t n = 0;
  for (std::uint64_t i = v.lo; i < v.hi; ++i) {
    const std::uint32_t k = v.tuples[i].c[v.col];
    if (n == 0 || out[n - 1] != k) out[n++] = k;
  }
  out.resize(n);
}

std::uint64_t ArrayLtjIterator::subtree_size(SpoPos) const {
  if (bound_count() == 0) return kNoEstimate;
  const Level& r = levels_[depth()];
  return r.hi - r.lo;
}

void ArrayLtjIterator::current_eids_into(std::vector<std::uint32_t>& out) const {
  out.clear();
  const std::size_t n = bound_count();
  const auto keys = full_triple(n, [this](std::size_t i) -> const Binding& { return bound(i); });
  if (!keys) return;
  struct Range {
    std::size_t lo, hi;
  } r{0, 0};
  const std::vector<Tuple>* v = &(*arrays_)[0];
  if (n == 3) {
    // Three distinct positions: the deepest range holds exactly the tuples of the triple.
    const Level& l = levels_[3];
    r = Range{l.lo, l.hi};
    v = &(*arrays_)[l.order];
  } else {
    const std::vector<Tuple>& spo = (*arrays_)[0];
    r = Range{0, spo.size()};
    for (int col = 0; col < 3; ++col) {
      const auto [lo, hi] = range_for_key(spo, r.lo, r.hi, col, (*keys)[static_cast<std::size_t>(col)]);
      r = Range{lo, hi};
    }
  }
  out.reserve(r.hi - r.lo);
  for (std::size_t i = r.lo; i < r.hi; ++i) out.push_back((*v)[i].c[3]);
}

std::uint64_t ArrayLtjIterator::current_eid_count() const {
  if (bound_count() == 3 && full_triple(3, [this](std::size_t i) -> const Binding& { return bound(i); })) {
    return levels_[3].hi - levels_[3].lo;
  }
  std::vector<std::uint32_t> eids;
  current_eids_into(eids);
  return eids.size();
}

// ---- CompactLtjIterator ----

CompactLtjIterator::CompactLtjIterator(const TriplePattern& pattern, const CompactTripleIndex& index,
                                       const KeyDirectory* directory, bool key_tables)
    : index_(&index), directory_(directory) {
  path_.reserve(3);
  dead_ = index.trie(0).empty();
  for (SpoPos pos : {SpoPos::S, SpoPos::P, SpoPos::O}) {
    const Term& t = pattern.at(pos);
    if (t.is_var() || dead_) continue;
    down(pos, t.constant_value());
    if (failed_at_ != 0) dead_ = true;
  }
  if (!dead_) constant_count_ = path_.size();
  key_tables_allowed_ = constant_count_ == 1 && key_tables;
}

CompactLtjIterator::SecondMemo* CompactLtjIterator::second_memo(SpoPos pos, std::uint32_t key) {
  if (constant_count_ != 1 || path_.size() != 1 || key >= kMaxMemoKeys) return nullptr;
  std::uint32_t& asks = second_memo_asks_[static_cast<std::size_t>(pos)];
  if (asks < kMemoAfterAsks) {
    ++asks;
    return nullptr;
  }
  std::vector<SecondMemo>& memo = second_memo_[static_cast<std::size_t>(pos)];
  if (key >= memo.size()) {
    memo.resize(std::max<std::size_t>(std::size_t{key} + 1, std::min<std::size_t>(2 * memo.size(), kMaxMemoKeys)));
  }
  return &memo[key];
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
    if (second_level_child_end_ <= second_level_child_start_) return std::nullopt;
    return Block{second_level_trie_, second_level_child_start_, second_level_child_end_ - 1};
  }
  const CompactTrie& t = index_->trie(trie);
  const std::uint64_t end = t.block_end(start);
  if (end <= start) return std::nullopt;
  return Block{trie, start, end - 1};
}

std::optional<std::uint64_t> CompactLtjIterator::level0_position(SpoPos pos, std::uint32_t key) const {
  const int pair = static_cast<int>(pos);
  const CompactTrie& t = index_->trie(2 * pair);
  if (t.empty()) return std::nullopt;
  if (directory_ != nullptr && directory_->has(pair)) {
    // Level 0 ends where the directory's last entry says; past it lie other levels' keys.
    const std::uint64_t at = directory_->lower(pair, key);
    const std::uint64_t level0 = directory_->starts[static_cast<std::size_t>(pair)].back();
    if (at >= level0 || at >= t.values().size() || t.values().get(at) != key) return std::nullopt;
    return at;
  }
  const std::uint64_t end = t.block_end(0);
  if (end == 0) return std::nullopt;
  const auto found = t.seek(key, 0, end - 1);
  if (!found || found->first != key) return std::nullopt;
  return found->second;
}

std::optional<CompactLtjIterator::Found> CompactLtjIterator::second_level(SpoPos pos, std::uint32_t key) const {
  const std::optional<Block> block = child_block(pos);
  if (!block) return std::nullopt;
  // Past a few keys below the first binding, the new key's own (usually short) block is
  // cheaper to reach: its level-0 place is looked up, then the first key is sought below it.
  constexpr std::uint64_t kDirectAfter = 16;
  if (block->last - block->first + 1 > kDirectAfter && directory_ != nullptr && directory_->has(static_cast<int>(pos))) {
    const std::optional<std::uint64_t> at = level0_position(pos, key);
    if (!at) return std::nullopt;
    const Binding& first = path_[0];
    const SpoPos fixed[1] = {pos};
    const int trie = choose_order(fixed, first.pos);
    const CompactTrie& t = index_->trie(trie);
    const std::uint64_t start = t.child_start(*at);
    const std::uint64_t end = t.block_end(start);
    if (end <= start) return std::nullopt;
    const auto found = t.seek(first.key, start, end - 1);
    if (!found || found->first != first.key) return std::nullopt;
    return Found{trie, found->second};
  }
  const auto found = index_->trie(block->trie).seek(key, block->first, block->last);
  if (!found || found->first != key) return std::nullopt;
  return Found{block->trie, found->second};
}

void CompactLtjIterator::down(SpoPos pos, std::uint32_t key) {
  const std::optional<Probe> probe = std::exchange(probe_, std::nullopt);
  // The last level is never looked up here: current_eids does that.
  if (path_.size() >= 2 || dead_ || failed()) {
    path_.push_back(Binding{pos, key});
    return;
  }
  const bool probed = probe && probe->depth == path_.size() && probe->pos == pos && probe->key == key;
  if (path_.empty()) {
    std::optional<std::uint64_t> at;
    if (!probed) {
      at = level0_position(pos, key);
    } else if (probe->found) {
      at = probe->found->at;
    }
    path_.push_back(Binding{pos, key});
    if (!at) {
      failed_at_ = path_.size();
      return;
    }
    // The tries of a pair share their first level: the key is at the same position in both.
    const int trie = pair_order(pos);
    first_level_child_starts_[0] = index_->trie(trie).child_start(*at);
    first_level_child_starts_[1] = index_->trie(trie + 1).child_start(*at);
    return;
  }
  if (const KeyTable& table = key_tables_[static_cast<std::size_t>(pos)]; table.trie >= 0 && path_.size() == 1) {
    path_.push_back(Binding{pos, key});
    std::uint64_t start = 0, end = 0;
    if (!table_block(table, key, start, end)) {
      failed_at_ = path_.size();
      return;
    }
    second_level_trie_ = table.trie;
    second_level_child_start_ = start;
    second_level_child_end_ = end;
    return;
  }
  SecondMemo* memo = second_memo(pos, key);
  if (memo == nullptr || memo->state == 0) note_lookup(pos);
  if (memo != nullptr && memo->state != 0) {
    path_.push_back(Binding{pos, key});
    if (memo->state == 2) {
      failed_at_ = path_.size();
      return;
    }
    second_level_trie_ = memo->trie;
    second_level_child_start_ = memo->start;
    second_level_child_end_ = memo->end;
    return;
  }
  const std::optional<Found> found = probed ? probe->found : second_level(pos, key);
  path_.push_back(Binding{pos, key});
  if (!found) {
    failed_at_ = path_.size();
    if (memo != nullptr) memo->state = 2;
    return;
  }
  const CompactTrie& t = index_->trie(found->trie);
  second_level_child_start_ = child_start_near(found->trie, found->at);
  second_level_child_end_ = t.block_end(second_level_child_start_);
  second_level_trie_ = found->trie;
  if (memo != nullptr && second_level_child_end_ <= 0xFFFFFFFFu) {
    *memo = SecondMemo{static_cast<std::uint32_t>(second_level_child_start_),
                       static_cast<std::uint32_t>(second_level_child_end_), static_cast<std::int8_t>(found->trie), 1};
  }
}

std::uint64_t CompactLtjIterator::child_start_near(int trie, std::uint64_t x) {
  const CompactTrie& t = index_->trie(trie);
  constexpr std::uint64_t kSteps = 4;
  std::uint64_t start;
  if (last_child_.trie == trie && x >= last_child_.x && x - last_child_.x <= kSteps) {
    start = last_child_.start;
    for (std::uint64_t k = last_child_.x; k < x; ++k) start = t.block_end(start);
  } else {
    start = t.child_start(x);
  }
  last_child_ = LastChild{trie, x, start};
  return start;
}

void CompactLtjIterator::up() {
  probe_.reset();
  if (path_.empty()) return;
  path_.pop_back();
  if (failed_at_ != 0 && path_.size() < failed_at_) failed_at_ = 0;
}

void CompactLtjIterator::hint(SpoPos pos, const KeyView& view, std::uint64_t at) const {
  if (path_.size() != 1 || dead_ || failed() || view.seq == nullptr || view.trie < 0 || at >= view.hi) return;
  // A filled table answers the binding at once.
  if (key_tables_[static_cast<std::size_t>(pos)].trie >= 0) return;
  probe_ = Probe{1, pos, view.seq->get(at), Found{view.trie, at}};
}

void CompactLtjIterator::note_lookup(SpoPos bind) {
  KeyTable& table = key_tables_[static_cast<std::size_t>(bind)];
  if (table.refused || table.trie >= 0) return;
  if (!key_tables_allowed_) {
    table.refused = true;
    return;
  }
  if (table.wanted == 0) {
    const SpoPos fixed[1] = {bind};
    const int trie = choose_order(fixed, path_[0].pos);
    if (directory_ != nullptr && directory_->tables != nullptr) {
      if (KeyTableCache::Table kept = directory_->tables->find(trie, path_[0].key)) {
        adopt_key_table(bind, trie, std::move(kept));
        return;
      }
    }
    // The pass reads every key of the position once, in order; a lookup one by one costs some
    // hundred times more on a graph past the caches, some ten times more within them.
    constexpr std::uint64_t kPerLookup = 256, kMinLookups = 256;
    table.wanted = std::max(kMinLookups, index_->trie(trie).block_end(0) / kPerLookup);
  }
  if (++table.lookups >= table.wanted) fill_key_table(bind);
}

void CompactLtjIterator::fill_key_table(SpoPos bind) {
  KeyTable& table = key_tables_[static_cast<std::size_t>(bind)];
  table.refused = true;
  // The trie second_level reads on its direct road: `bind` first, then the constant. Level 0
  // holds every key of `bind`; the constant's place below each is sought in its (short)
  // level-1 block; the level-2 blocks of the level-1 places follow each other in place order.
  const SpoPos fixed[1] = {bind};
  const int trie = choose_order(fixed, path_[0].pos);
  const std::uint32_t constant = path_[0].key;
  // Another iterator of the query may have filled it meanwhile.
  if (directory_ != nullptr && directory_->tables != nullptr) {
    if (KeyTableCache::Table kept = directory_->tables->find(trie, constant)) {
      adopt_key_table(bind, trie, std::move(kept));
      return;
    }
  }
  const CompactTrie& t = index_->trie(trie);
  const IntSeq& values = t.values();
  const std::uint64_t n = values.size();
  if (t.empty()) return;
  const std::uint64_t level0 = t.block_end(0);
  if (level0 == 0 || level0 > n) return;
  const std::uint64_t last_key = values.get(level0 - 1);
  if (last_key >= kMaxTableKeys) return;
  std::vector<std::uint32_t> bounds;
  try {
    util::reserve_huge(bounds, 2 * (last_key + 1));
    bounds.assign(2 * (last_key + 1), 0);
  } catch (const std::bad_alloc&) {
    // The table only saves time: without the memory for it the look-ups go on one by one.
    return;
  }
  std::uint64_t c1 = t.child_start(0);  // the level-1 block of level-0 place x
  std::uint64_t y = c1;                 // a level-1 place, and its level-2 block's start
  std::uint64_t c2 = t.child_start(y);
  // One pass over every key of the level: long on a large graph.
  util::InterruptPoll poll;
  for (std::uint64_t x = 0; x < level0; ++x) {
    poll();
    const std::uint64_t key = values.get(x);
    const std::uint64_t e1 = t.block_end(c1);
    // A loaded index whose checks let a disorder through keeps answering from the memo.
    if ((x > 0 && key <= values.get(x - 1)) || e1 <= c1 || e1 > n) return;
    const auto found = t.seek(constant, c1, e1 - 1);
    if (found && found->first == constant) {
      for (; y < found->second; ++y) c2 = t.block_end(c2);
      const std::uint64_t e2 = t.block_end(c2);
      if (e2 <= c2 || e2 > n) return;
      bounds[2 * key] = static_cast<std::uint32_t>(c2);
      bounds[2 * key + 1] = static_cast<std::uint32_t>(e2);
    }
    c1 = e1;
  }
  KeyTableCache::Table owner;
  try {
    owner = std::make_shared<const std::vector<std::uint32_t>>(std::move(bounds));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (directory_ != nullptr && directory_->tables != nullptr) {
    owner = directory_->tables->keep(trie, path_[0].key, std::move(owner));
  }
  adopt_key_table(bind, trie, std::move(owner));
}

void CompactLtjIterator::adopt_key_table(SpoPos bind, int trie,
                                         std::shared_ptr<const std::vector<std::uint32_t>> owner) {
  KeyTable& table = key_tables_[static_cast<std::size_t>(bind)];
  table.bounds = owner->data();
  table.keys = owner->size() / 2;
  table.owner = std::move(owner);
  table.trie = trie;
  table.refused = false;
}

KeyView CompactLtjIterator::keys_after(SpoPos bind, std::uint32_t key, SpoPos ask) {
  const KeyTable& table = key_tables_[static_cast<std::size_t>(bind)];
  if (table.trie >= 0) {
    std::uint64_t start = 0, end = 0;
    if (!table_block(table, key, start, end)) return KeyView{};
    return KeyView{nullptr, 0, &index_->trie(table.trie).values(), start, end, static_cast<std::int8_t>(table.trie),
                   index_->one_eid_each()};
  }
  const SecondMemo* memo = second_memo(bind, key);
  if (memo == nullptr || memo->state == 0) {
    down(bind, key);
    const KeyView v = keys(ask);
    up();
    return v;
  }
  if (memo->state == 2 || memo->end <= memo->start) return KeyView{};
  const IntSeq& values = index_->trie(memo->trie).values();
  const std::uint64_t end = std::min<std::uint64_t>(memo->end, values.size());
  if (memo->start >= end) return KeyView{};
  return KeyView{nullptr, 0, &values, memo->start, end, memo->trie, index_->one_eid_each()};
}

std::optional<std::uint32_t> CompactLtjIterator::leap(SpoPos pos, std::uint64_t target) const {
  const std::optional<Block> block = child_block(pos);
  if (!block) return std::nullopt;
  const auto found = index_->trie(block->trie).seek(target, block->first, block->last);
  if (!found) return std::nullopt;
  return found->first;
}

KeyView CompactLtjIterator::keys(SpoPos pos) const {
  const std::optional<Block> block = child_block(pos);
  if (!block) return KeyView{};
  const IntSeq& values = index_->trie(block->trie).values();
  const std::uint64_t end = std::min(block->last + 1, values.size());
  if (block->first >= end) return KeyView{};
  // With two positions bound, each key completes a triple: without parallel edges, of one edge.
  const bool single = path_.size() == 2 && index_->one_eid_each();
  return KeyView{nullptr, 0, &values, block->first, end, static_cast<std::int8_t>(block->trie), single};
}

void CompactLtjIterator::seek_all_into(SpoPos pos, std::vector<std::uint32_t>& out) const {
  const KeyView v = keys(pos);
  out.resize(v.hi - v.lo);
  for (std::uint64_t i = v.lo; i < v.hi; ++i) out[i - v.lo] = v.seq->get(i);
}

bool CompactLtjIterator::contains(SpoPos pos, std::uint32_t key) const {
  if (dead_ || failed()) return false;
  if (path_.empty()) {
    const std::optional<std::uint64_t> at = level0_position(pos, key);
    probe_ = Probe{0, pos, key, at ? std::optional<Found>(Found{0, *at}) : std::nullopt};
    return at.has_value();
  }
  if (path_.size() == 1) {
    const std::optional<Found> found = second_level(pos, key);
    probe_ = Probe{1, pos, key, found};
    return found.has_value();
  }
  return leap(pos, key) == key;
}

std::uint64_t CompactLtjIterator::run_length(SpoPos pos) const {
  const std::optional<Block> block = child_block(pos);
  return block ? block->last - block->first + 1 : 0;
}

std::uint64_t CompactLtjIterator::subtree_size(SpoPos pos) const {
  if (path_.empty()) return kNoEstimate;
  if (path_.size() >= 2) {
    const std::optional<Block> block = child_block(pos);
    return block ? block->last - block->first + 1 : 0;
  }
  // One binding: the third-level keys below every key of the block. Two selects a call, and
  // the adaptive order asks after every binding of its first level while this iterator's one
  // binding (often the pattern's constant) stays put: the last answer per position is kept.
  SizeMemo& memo = size_memo_[static_cast<std::size_t>(pos)];
  const Binding& bound = path_[0];
  if (memo.valid && memo.bound_pos == bound.pos && memo.bound_key == bound.key) return memo.size;
  std::uint64_t size = 0;
  if (const std::optional<Block> block = child_block(pos)) {
    const CompactTrie& t = index_->trie(block->trie);
    const std::uint64_t from = t.child_start(block->first);
    const std::uint64_t to = t.block_end(t.child_start(block->last));
    size = to > from ? to - from : 0;
  }
  memo = SizeMemo{size, bound.key, bound.pos, true};
  return size;
}

std::span<const std::uint32_t> CompactLtjIterator::eids_of(std::uint32_t s, std::uint32_t p, std::uint32_t o) const {
  if (directory_ == nullptr || !directory_->has(0)) return index_->eids_for(s, p, o);
  const std::optional<std::uint64_t> at = level0_position(SpoPos::S, s);
  if (!at) return {};
  const CompactTrie& t = index_->trie(0);
  std::uint64_t pos = *at;
  for (const std::uint32_t key : {p, o}) {
    const std::uint64_t start = t.child_start(pos);
    const std::uint64_t end = t.block_end(start);
    if (end <= start) return {};
    const auto found = t.seek(key, start, end - 1);
    if (!found || found->first != key) return {};
    pos = found->second;
  }
  return index_->eids_at(pos);
}

const ReversedEids* CompactLtjIterator::reversed_leaves() const {
  if (reversed_) return reversed_.get();
  if (directory_ == nullptr || directory_->tables == nullptr) return nullptr;
  if (reversed_wanted_ == 0) {
    // The pass costs a few nanoseconds an edge, a descent of the SPO trie some hundreds: it
    // repays itself once a walk has read about a thirtieth of the leaves. A map another walk
    // made is taken at once.
    constexpr std::uint64_t kPerRead = 32, kMinReads = 1024;
    reversed_wanted_ = std::max(kMinReads, index_->leaf_offsets().size() / kPerRead);
    reversed_ = directory_->tables->find_reversed_eids();
    if (reversed_) return reversed_.get();
  }
  if (++reversed_reads_ < reversed_wanted_) return nullptr;
  reversed_ = directory_->tables->reversed_eids(*index_);
  if (!reversed_) reversed_wanted_ = std::numeric_limits<std::uint64_t>::max();
  return reversed_.get();
}

std::span<const std::uint32_t> CompactLtjIterator::current_eids() const {
  const auto keys = full_triple(path_.size(), [this](std::size_t i) -> const Binding& { return path_[i]; });
  if (!keys || dead_ || failed()) return {};
  // Two keys were found on the way down in the SPO trie (source and label) or the OPS trie
  // (target and label): the third is sought in their block.
  const bool spo = second_level_trie_ == 0, ops = second_level_trie_ == 5;
  if ((spo || ops) && path_.size() == 3) {
    const ReversedEids* map = ops ? reversed_leaves() : nullptr;
    if (spo || map != nullptr) {
      const CompactTrie& t = index_->trie(second_level_trie_);
      const std::uint64_t end = t.block_end(second_level_child_start_);
      if (end <= second_level_child_start_) return {};
      const std::uint32_t last = (*keys)[spo ? 2 : 0];
      const auto found = t.seek(last, second_level_child_start_, end - 1);
      if (!found || found->first != last) return {};
      return spo ? index_->eids_at(found->second) : index_->eids_at_reversed(*map, found->second);
    }
  }
  return eids_of((*keys)[0], (*keys)[1], (*keys)[2]);
}

void CompactLtjIterator::current_eids_into(std::vector<std::uint32_t>& out) const {
  const std::span<const std::uint32_t> eids = current_eids();
  out.assign(eids.begin(), eids.end());
}

std::uint64_t CompactLtjIterator::current_eid_count() const { return current_eids().size(); }

std::uint64_t CompactLtjIterator::eid_count_below(SpoPos pos, std::uint32_t key, std::uint64_t at) const {
  if (dead_ || failed() || path_.size() != 2) return 0;
  // The key is in the block, so its triple is there: without parallel edges, with one edge.
  if (index_->one_eid_each()) return 1;
  // Below source and label in the SPO trie, a target's position leads straight to its edges;
  // below target and label in the OPS trie, a source's does through the map.
  if (second_level_trie_ == 0) return index_->eids_at(at).size();
  if (second_level_trie_ == 5) {
    if (const ReversedEids* map = reversed_leaves()) return index_->eids_at_reversed(*map, at).size();
  }
  std::array<std::uint32_t, 3> keys{};
  std::array<bool, 3> seen{};
  for (const Binding& b : {path_[0], path_[1], Binding{pos, key}}) {
    keys[static_cast<std::size_t>(b.pos)] = b.key;
    seen[static_cast<std::size_t>(b.pos)] = true;
  }
  if (!seen[0] || !seen[1] || !seen[2]) return 0;
  return eids_of(keys[0], keys[1], keys[2]).size();
}

// ---- LtjIterator ----

LtjIterator LtjIterator::make(const TriplePattern& pattern, const TripleIndex& index, bool key_tables) {
  if (!index.delta().empty()) {
    if (index.is_compact()) {
      return LtjIterator(DeltaLtjIterator(CompactLtjIterator(pattern, index.compact(), nullptr, key_tables), pattern,
                                          index.delta()));
    }
    return LtjIterator(DeltaLtjIterator(ArrayLtjIterator(pattern, index.arrays()), pattern, index.delta()));
  }
  if (index.is_compact()) {
    return LtjIterator(CompactLtjIterator(pattern, index.compact(), &index.directory(), key_tables));
  }
  return LtjIterator(ArrayLtjIterator(pattern, index.arrays(), &index.directory()));
}

}  // namespace torvel::runtime::ltj
