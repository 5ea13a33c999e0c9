// KeyQueue: the min-queue of rank keys behind an HNSW search's frontier and results.
//
// A search pushes every row it discovers into both queues but pops only a few: the frontier
// once per expanded row, the results once per returned row. A plain binary heap pays a sift
// for every push; most of them are for rows far behind the front that are never popped. The
// split queue keeps a small heap of the keys below a bound and leaves the others unsorted
// beside it: a far key costs an append, and the pile is sorted into the heap only when the
// heap runs dry. Keys are distinct (a row enters a queue once), so the key popped is the
// least one whichever way the queue holds them: both forms pop the same keys in the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace torvel::vector {

class KeyQueue {
 public:
  // Empty. `split`: the heap and the unsorted pile; otherwise one heap of every key.
  void reset(bool split) {
    heap_.clear();
    pile_.clear();
    bound_ = kNoBound;
    heap_max_ = kHeapMax;
    split_ = split;
  }
  bool empty() const { return heap_.empty() && pile_.empty(); }
  std::size_t size() const { return heap_.size() + pile_.size(); }

  void push(std::uint64_t key) {
    if (key >= bound_) {
      pile_.push_back(key);
      return;
    }
    heap_.push_back(key);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    if (split_ && heap_.size() > heap_max_) spill();
  }

  // The least key, removed. REQUIRES: !empty().
  std::uint64_t pop() {
    if (heap_.empty()) refill();
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const std::uint64_t key = heap_.back();
    heap_.pop_back();
    return key;
  }

  // The least key when the heap holds it (the next pop takes it without a refill), else none.
  std::optional<std::uint64_t> peek_heap() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front();
  }

 private:
  static constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();
  // A spill leaves a quarter of the heap's limit in it; a refill moves at least kKeep keys, and
  // an eighth of a large pile, so that a long stream of pops pays a bounded share of a
  // selection over the pile per key. The limit is kept at twice the last refill.
  static constexpr std::size_t kHeapMax = 256;
  static constexpr std::size_t kKeep = 64;

  // Keeps the least keys in the heap and moves the rest to the pile; the bound becomes the
  // least key moved, so that every key in the heap stays below every key in the pile.
  void spill() {
    const std::size_t keep = heap_max_ / 4;
    std::nth_element(heap_.begin(), heap_.begin() + keep, heap_.end());
    bound_ = heap_[keep];
    pile_.insert(pile_.end(), heap_.begin() + keep, heap_.end());
    heap_.resize(keep);
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  // Moves the least keys of the pile (all of it when small) into the empty heap; the bound
  // becomes the least key left in the pile, or none.
  void refill() {
    const std::size_t keep = std::max(kKeep, pile_.size() / 8);
    if (pile_.size() <= keep) {
      heap_.swap(pile_);
      bound_ = kNoBound;
    } else {
      std::nth_element(pile_.begin(), pile_.begin() + keep, pile_.end());
      bound_ = pile_[keep];
      heap_.assign(pile_.begin(), pile_.begin() + keep);
      pile_.erase(pile_.begin(), pile_.begin() + keep);
    }
    heap_max_ = std::max(kHeapMax, 2 * heap_.size());
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  std::vector<std::uint64_t> heap_;  // min-heap of keys below bound_
  std::vector<std::uint64_t> pile_;  // unordered keys at or above bound_
  std::uint64_t bound_ = kNoBound;
  std::size_t heap_max_ = kHeapMax;  // a push past this many keys in the heap spills
  bool split_ = false;
};

}  // namespace torvel::vector
