// The pager's cache of page copies: at most `capacity` pages, least recently used evicted
// first, every operation O(1).
//
// Entries sit in a slot array threaded on a doubly linked recency list (most recent at the
// head); a hash map finds a page's slot. Page buffers are heap blocks that live as long as
// their slot, so an Entry's `data` pointer stays valid until that entry is erased or evicted.
// The cache does no I/O: the Pager decides what an eviction writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/hash_table.h"
#include "pager/page.h"

namespace torvel::pager {

class PageCache {
 public:
  struct Entry {
    std::unique_ptr<Page> data;
    std::uint32_t page = 0;
    std::uint64_t last_used = 0;  // the pager clock at the entry's last read or write
    bool dirty = false;           // bytes not yet in the file (unpublished files only)
    std::uint32_t prev = kNil;    // towards more recent
    std::uint32_t next = kNil;    // towards less recent
  };

  // A capacity of 0 behaves as 1: the page just read is always kept.
  explicit PageCache(std::size_t capacity);

  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool full() const { return size() >= capacity_; }

  // The entry of `page`, or null. Does not change recency.
  Entry* find(std::uint32_t page);
  const Entry* find(std::uint32_t page) const;
  // Marks `e` most recently used with stamp `clock`.
  void touch(Entry& e, std::uint64_t clock);
  // The least recently used entry (smallest stamp). REQUIRES: size() > 0.
  Entry& lru();
  // Adds `page` as most recently used; its bytes are unspecified until the caller fills them.
  // REQUIRES: !full() and `page` not cached.
  Entry& insert(std::uint32_t page, std::uint64_t clock);
  // Drops `page` if cached.
  void erase(std::uint32_t page);

  // Visits every entry, in no particular order.
  template <class F>
  void for_each(F&& f) {
    for (auto& [page, slot] : map_) f(slots_[slot]);
  }

 private:
  static constexpr std::uint32_t kNil = UINT32_MAX;
  void unlink(std::uint32_t slot);
  void push_front(std::uint32_t slot);

  std::size_t capacity_;
  std::vector<Entry> slots_;
  std::vector<std::uint32_t> free_slots_;  // erased slots, buffers kept for reuse
  util::FlatHashMap<std::uint32_t, std::uint32_t> map_;  // page -> slot
  std::uint32_t head_ = kNil;  // most recently used
  std::uint32_t tail_ = kNil;  // least recently used
};

}  // namespace torvel::pager
