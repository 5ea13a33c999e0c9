// Sequential reading of page chains whose pages were written next to each other (lists, the
// string table, record pages): each miss reads a run of pages in one call, growing the run
// while the walk keeps going the same way, so a list of thousands of pages costs a few dozen
// reads instead of one read and one cache eviction per page.
//
// The reader holds copies: it is for loading, while nothing writes the file. A page the run
// cannot cover (past the end of the file) is read through the pager, so its error is the
// pager's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "pager/page.h"
#include "pager/pager.h"
#include "util/error.h"

namespace torvel::pager {

class RunReader {
 public:
  explicit RunReader(Pager& pager) : pager_(pager) {}

  // The page's bytes, valid until the next call. Same errors as Pager::view_page.
  std::expected<const Page*, util::IoError> page(std::uint32_t no);

  Pager& pager() { return pager_; }

 private:
  static constexpr std::uint32_t kMinRun = 4;
  static constexpr std::uint32_t kMaxRun = 256;  // 1 MiB

  Pager& pager_;
  std::unique_ptr<Page[]> buf_;
  std::uint32_t first_ = 0;  // pages first_ .. first_ + count_ - 1 are in buf_
  std::uint32_t count_ = 0;
  std::uint32_t last_ = 0;   // the page asked for last
  std::uint32_t run_ = kMinRun;
};

}  // namespace torvel::pager
