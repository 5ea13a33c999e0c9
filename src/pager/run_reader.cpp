#include "pager/run_reader.h"

#include <algorithm>
#include <span>

namespace torvel::pager {

std::expected<const Page*, util::IoError> RunReader::page(std::uint32_t no) {
  const std::uint32_t prev = last_;
  last_ = no;
  if (no >= first_ && no - first_ < count_) return &buf_[no - first_];
  const std::uint32_t bound = pager_.page_bound();
  if (no == 0 || no >= bound) {
    // The header page, or one the file does not hold: the pager's own read and error.
    auto v = pager_.view_page(no);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v;
  }
  // A walk that keeps to one direction reads ever longer runs; a jump starts small again.
  const bool descending = prev != 0 && no + 1 == prev;
  const bool ascending = prev != 0 && prev + 1 == no;
  run_ = ascending || descending ? std::min(run_ * 2, kMaxRun) : kMinRun;
  std::uint32_t from, n;
  if (descending) {
    from = no >= run_ ? std::max<std::uint32_t>(no - run_ + 1, 1) : 1;
    n = no - from + 1;
  } else {
    from = no;
    n = std::min(run_, bound - no);
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<Page[]>(kMaxRun);
  count_ = 0;
  if (auto r = pager_.read_run(from, n, std::span<std::uint8_t>(buf_[0].data(), std::size_t{n} * kPageSize)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  first_ = from;
  count_ = n;
  return &buf_[no - first_];
}

}  // namespace torvel::pager
