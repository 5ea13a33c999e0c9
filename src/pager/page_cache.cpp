/*
 * Finds pages through a hash map and orders them by recency on a list linked by slot index, so the
 * links survive growth of the slot array. A hit is find followed by touch. On a miss the caller
 * first erases the lru entry if the cache is full, then inserts, because insert itself checks no
 * limit.
 */
#include "pager/page_cache.h"

#include "util/error.h"

namespace torvel::pager {

PageCache::PageCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

PageCache::Entry* PageCache::find(std::uint32_t page) {
  auto it = map_.find(page);
  return it == map_.end() ? nullptr : &slots_[it->second];
}

const PageCache::Entry* PageCache::find(std::uint32_t page) const {
  auto it = map_.find(page);
  return it == map_.end() ? nullptr : &slots_[it->second];
}

void PageCache::unlink(std::uint32_t slot) {
  Entry& e = slots_[slot];
  // With no neighbour on a side, that end of the list moves instead; removing the sole entry
  // leaves both ends kNil.
  if (e.prev != kNil) slots_[e.prev].next = e.next; else head_ = e.next;
  if (e.next != kNil) slots_[e.next].prev = e.prev; else tail_ = e.prev;
  e.prev = e.next = kNil;
}

void PageCache::push_front(std::uint32_t slot) {
  Entry& e = slots_[slot];
  e.prev = kNil;
  e.next = head_;
  if (head_ != kNil) slots_[head_].prev = slot;
  head_ = slot;
  if (tail_ == kNil) tail_ = slot;
}

void PageCache::touch(Entry& e, std::uint64_t clock) {
  e.last_used = clock;
  // The index comes from the address, so e must be an element of slots_.
  const auto slot = static_cast<std::uint32_t>(&e - slots_.data());
  if (head_ == slot) return;
  unlink(slot);
  push_front(slot);
}

PageCache::Entry& PageCache::lru() {
  if (tail_ == kNil) util::unreachable("lru of an empty page cache");
  return slots_[tail_];
}

PageCache::Entry& PageCache::insert(std::uint32_t page, std::uint64_t clock) {
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    // Growth may move every Entry, so earlier Entry pointers die here, while the page buffers stay
    // put.
    slots_.emplace_back();
    slots_.back().data = std::make_unique<Page>();
  }
  Entry& e = slots_[slot];
  e.page = page;
  e.last_used = clock;
  e.dirty = false;
  map_.emplace(page, slot);
  push_front(slot);
  return e;
}

void PageCache::erase(std::uint32_t page) {
  auto it = map_.find(page);
  if (it == map_.end()) return;
  const std::uint32_t slot = it->second;
  map_.erase(it);
  unlink(slot);
  // Unwritten bytes are dropped here, so a caller that needs them writes them first.
  slots_[slot].dirty = false;
  free_slots_.push_back(slot);
}

}  // namespace torvel::pager
