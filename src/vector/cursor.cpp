/*
 * Hands out nearest items lazily: packed keys are sorted batch by batch on demand, and a stream
 * keeps what it pulled so that earlier items can be reread.
 */
#include "vector/cursor.h"

#include <algorithm>

#include "vector/metric.h"

namespace torvel::vector {

BruteForceCursor::BruteForceCursor(std::vector<std::uint64_t> keys, std::uint64_t expanded)
    : items_(std::move(keys)), expanded_(expanded) {}

std::optional<NnItem> BruteForceCursor::next() {
  if (pos_ == items_.size()) return std::nullopt;
  if (pos_ == sorted_) {
    const auto begin = items_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    const std::size_t take = std::min(batch_, items_.size() - sorted_);
    const auto mid = begin + static_cast<std::ptrdiff_t>(take);
    // Since pos_ is below the size, take is at least 1 and mid - 1 is valid. 100 keys refill as
    // 32, 64 and 4; the last skips this, as the sort covers the whole rest.
    if (mid != items_.end()) std::nth_element(begin, mid - 1, items_.end());
    std::sort(begin, mid);
    sorted_ += take;
    batch_ *= 2;
  }
  const std::uint64_t key = items_[pos_++];
  return NnItem{rank_key_tie(key), rank_key_dist(key)};
}

std::optional<NnItem> NnStream::at(std::uint64_t i) {
  while (buffer_.size() <= i && !exhausted_) {
    std::optional<NnItem> item = cursor_->next();
    if (!item) {
      exhausted_ = true;
      break;
    }
    // Only distances are compared, so a tie with a lower node id is no inversion.
    if (!buffer_.empty() && total_order_key(buffer_.back().dist) > total_order_key(item->dist)) ++inversions_;
    buffer_.push_back(*item);
    ++pulls_;
  }
  if (buffer_.size() <= i) return std::nullopt;
  ++reads_;
  return buffer_[i];
}

}  // namespace torvel::vector
