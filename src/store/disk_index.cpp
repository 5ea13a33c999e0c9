#include "store/disk_index.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "pager/pager.h"
#include "util/interrupt.h"

namespace torvel::store {

using pager::get_u16;
using pager::get_u32;
using pager::Page;
using pager::PageType;
using pager::put_u16;
using pager::put_u32;
using util::IoError;

namespace {

// Pages written or read between two looks at Ctrl-C (util/interrupt.h).
constexpr std::uint32_t kPagesBetweenPolls = 256;

// The fields of a page's entries, one every `Stride` bytes, as a random-access range: a list
// extended from it (vector::insert) is sized once and written once, never zero-filled first.
// Flag reads a byte as 0 or 1. The stride is a constant, so that the copy is vectorised.
template <class T, std::size_t Stride, bool Flag = false>
struct LeFields {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  static constexpr difference_type kStride = static_cast<difference_type>(Stride);
  const std::uint8_t* at = nullptr;

  T operator*() const {
    if constexpr (Flag) {
      return *at != 0 ? 1 : 0;
    } else {
      return pager::load_le<T>(at);
    }
  }
  T operator[](difference_type k) const { return *(*this + k); }
  LeFields& operator++() { at += kStride; return *this; }
  LeFields operator++(int) { LeFields o = *this; at += kStride; return o; }
  LeFields& operator--() { at -= kStride; return *this; }
  LeFields operator--(int) { LeFields o = *this; at -= kStride; return o; }
  LeFields& operator+=(difference_type k) { at += k * kStride; return *this; }
  LeFields& operator-=(difference_type k) { at -= k * kStride; return *this; }
  friend LeFields operator+(LeFields a, difference_type k) { return a += k; }
  friend LeFields operator+(difference_type k, LeFields a) { return a += k; }
  friend LeFields operator-(LeFields a, difference_type k) { return a -= k; }
  friend difference_type operator-(const LeFields& a, const LeFields& b) {
    return (a.at - b.at) / kStride;
  }
  friend bool operator==(const LeFields& a, const LeFields& b) { return a.at == b.at; }
  friend auto operator<=>(const LeFields& a, const LeFields& b) { return a.at <=> b.at; }
};

// Appends `count` fields starting at `first`, one every `Stride` bytes.
template <class T, std::size_t Stride, bool Flag = false>
void append_fields(std::vector<T>& out, const std::uint8_t* first, std::size_t count) {
  const LeFields<T, Stride, Flag> from{first};
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(count));
}

Page list_page(std::size_t count, std::uint32_t next) {
  Page p{};
  p[0] = static_cast<std::uint8_t>(PageType::LabelIndex);
  put_u16(p, 2, static_cast<std::uint16_t>(count));
  put_u32(p, 4, next);
  return p;
}

// The writers below only ever fill a file not yet published (a new file, or an upgrade's pages
// that its header names only once complete): Ctrl-C may stop them at any page.
// Writes n entries of `entry` bytes, `per_page` to a page, last chunk first; put(dst, i)
// encodes entry i.
template <class Put>
std::expected<std::uint32_t, IoError> write_list(pager::Pager& pager, std::size_t n, std::size_t entry,
                                                 std::size_t per_page, Put&& put) {
  const std::size_t chunks = n == 0 ? 1 : (n + per_page - 1) / per_page;
  std::uint32_t next = 0;
  util::InterruptPoll poll(kPagesBetweenPolls);
  for (std::size_t c = chunks; c-- > 0;) {
    poll();
    const std::size_t from = c * per_page;
    const std::size_t count = std::min(per_page, n - from);
    auto page = pager.allocate_page();
    if (!page) return std::unexpected(std::move(page.error()));
    Page p = list_page(count, next);
    for (std::size_t k = 0; k < count; ++k) put(p.data() + kListHeader + k * entry, from + k);
    if (auto r = pager.write_page(*page, p); !r) return std::unexpected(std::move(r.error()));
    next = *page;
  }
  return next;
}

// The pages of list chains, read ahead in runs. Every writer here allocates a list's pages
// consecutively (ascending, or descending for the lists written last chunk first), so once two
// pages of a walk are adjacent the next ones are read in one call, in that direction, in runs
// that double up to kMaxRun pages. A guess that misses costs one read; a run that cannot be
// read falls back to the single page, which gives that page's own error. The bytes are checked
// as they are used, whichever way they were read.
class ChainPages {
 public:
  explicit ChainPages(pager::Pager& pager) : pager_(pager) {}

  // The page's bytes, valid until the next call.
  std::expected<const Page*, IoError> get(std::uint32_t page) {
    const std::uint32_t last = std::exchange(last_, page);
    if (count_ != 0 && page >= first_ && page - first_ < count_) return &run_[page - first_];
    const bool ascending = last != 0 && page == last + 1;
    const bool descending = last != 0 && page + 1 == last;
    const std::uint32_t bound = pager_.page_bound();
    if (!pager_.published() || (!ascending && !descending) || page == 0 || page >= bound) {
      return pager_.view_page(page);
    }
    const std::size_t want = window_;
    window_ = std::min(window_ * 2, kMaxRun);
    std::size_t count;
    std::uint32_t first;
    if (ascending) {
      count = std::min<std::size_t>(want, bound - page);
      first = page;
    } else {
      count = std::min<std::size_t>(want, page);  // pages 1 .. page
      first = page - static_cast<std::uint32_t>(count) + 1;
    }
    if (run_.size() < count) run_.resize(std::min(kMaxRun, std::max(count, run_.size() * 2)));
    count_ = 0;
    if (auto r = pager_.read_run(first, std::span<Page>(run_.data(), count)); !r) return pager_.view_page(page);
    first_ = first;
    count_ = count;
    return &run_[page - first_];
  }

 private:
  // 128 KiB: small enough for the allocator to reuse the buffer from walk to walk rather than
  // map fresh memory each time.
  static constexpr std::size_t kMaxRun = 32;
  pager::Pager& pager_;
  std::vector<Page> run_;    // pages first_ .. first_ + count_ - 1
  std::uint32_t first_ = 0;
  std::size_t count_ = 0;
  std::uint32_t last_ = 0;   // the page asked for before (0: none yet)
  std::size_t window_ = 8;   // pages of the next run
};

// Follows the chain from `root`, calling on_page(page bytes, entry count) for each page.
// on_page must not call the pager: the bytes are a view into its cache. `budget` is the number
// of pages the walk may still visit; callers that read several lists of one structure share
// it, so lists that share pages cannot multiply a small file into a huge result.
template <class OnPage>
std::expected<void, IoError> walk_list(pager::Pager& pager, ChainPages& pages, std::uint32_t root,
                                       std::size_t per_page, std::uint64_t& budget, OnPage&& on_page) {
  // A chain of a file of millions is read for tens of milliseconds: Ctrl-C may stop the reading
  // at a page (whatever was being filled is dropped by its owner).
  util::InterruptPoll poll(kPagesBetweenPolls);
  for (std::uint32_t page = root; page != 0;) {
    poll();
    if (budget == 0) {
      return std::unexpected(IoError::invalid_data("list chain from page " + std::to_string(root) +
                                                   " does not end within the file's " +
                                                   std::to_string(pager.page_bound()) + " pages"));
    }
    --budget;
    auto view = pages.get(page);
    if (!view) return std::unexpected(std::move(view.error()));
    const Page& p = **view;
    const auto type = pager::page_type_from_byte(p[0]);
    if (type != PageType::LabelIndex) {
      return std::unexpected(IoError::invalid_data("list page " + std::to_string(page) + " has type " +
                                                   std::string(pager::page_type_name(type))));
    }
    const std::size_t count = get_u16(p, 2);
    if (count > per_page) {
      return std::unexpected(IoError::invalid_data("list page " + std::to_string(page) + " claims " +
                                                   std::to_string(count) + " entries, more than the " +
                                                   std::to_string(per_page) + " it can hold"));
    }
    on_page(p, count);
    page = get_u32(p, 4);
  }
  return {};
}

template <class OnPage>
std::expected<void, IoError> walk_list(pager::Pager& pager, std::uint32_t root, std::size_t per_page,
                                       OnPage&& on_page) {
  std::uint64_t budget = pager.page_bound();
  ChainPages pages(pager);
  return walk_list(pager, pages, root, per_page, budget, std::forward<OnPage>(on_page));
}

// `expected` (0: unknown) sizes the result up front, capped by what the file can hold; a list
// that turns out shorter gives the memory back. `longest` (0: unknown), the most entries a
// sound list holds, sizes a list that goes on past its first page instead, so that a long one
// is neither copied nor faulted in twice while it grows.
std::expected<std::vector<std::uint32_t>, IoError> read_u32s(pager::Pager& pager, ChainPages& pages,
                                                             std::uint32_t root, std::uint64_t& budget,
                                                             std::uint64_t expected = 0, std::uint64_t longest = 0) {
  std::vector<std::uint32_t> out;
  const std::uint64_t file_holds = std::uint64_t{pager.page_bound()} * kU32PerPage;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, file_holds)));
  bool sized = expected != 0;
  auto r = walk_list(pager, pages, root, kU32PerPage, budget, [&](const Page& p, std::size_t count) {
    if (!sized && longest != 0 && get_u32(p, 4) != 0) {
      sized = true;
      out.reserve(static_cast<std::size_t>(std::min(longest, file_holds)));
    }
    append_fields<std::uint32_t, 4>(out, p.data() + kListHeader, count);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (out.capacity() > out.size() && sized) out.shrink_to_fit();
  return out;
}

// What a reserve from a header count may ask for: no more entries than the file can hold.
std::size_t capped(std::uint32_t expected, const pager::Pager& pager, std::size_t per_page) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(expected, std::uint64_t{pager.page_bound()} * per_page));
}

}  // namespace

// ---- Writers ----

std::expected<std::uint32_t, IoError> write_u32_list(pager::Pager& pager, std::span<const std::uint32_t> values) {
  return write_list(pager, values.size(), 4, kU32PerPage,
                    [&](std::uint8_t* d, std::size_t i) { pager::store_le(d, values[i]); });
}

std::expected<std::uint32_t, IoError> write_node_locs(pager::Pager& pager, std::span<const RecordLoc> locs) {
  return write_list(pager, locs.size(), 6, kLocsPerPage, [&](std::uint8_t* d, std::size_t i) {
    pager::store_le(d, locs[i].page);
    pager::store_le(d + 4, locs[i].slot);
  });
}

std::expected<std::uint32_t, IoError> write_pair_list(pager::Pager& pager, std::span<const U32Pair> pairs) {
  return write_list(pager, pairs.size(), 8, kPairsPerPage, [&](std::uint8_t* d, std::size_t i) {
    pager::store_le(d, pairs[i].first);
    pager::store_le(d + 4, pairs[i].second);
  });
}

std::expected<std::uint32_t, IoError> write_edge_topo(pager::Pager& pager, std::span<const RecordLoc> locs,
                                                      std::span<const std::uint32_t> src,
                                                      std::span<const std::uint32_t> tgt,
                                                      std::span<const std::uint8_t> directed) {
  const std::size_t n = locs.size();
  if (src.size() != n || tgt.size() != n || directed.size() != n) {
    throw util::FatalError("edge topology lists differ in length");
  }
  const std::size_t chunks = n == 0 ? 1 : (n + kTopoPerPage - 1) / kTopoPerPage;
  std::vector<std::uint32_t> pages;
  pages.reserve(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    auto page = pager.allocate_page();
    if (!page) return std::unexpected(std::move(page.error()));
    pages.push_back(*page);
  }
  util::InterruptPoll poll(kPagesBetweenPolls);
  for (std::size_t c = 0; c < chunks; ++c) {
    poll();
    const std::size_t from = c * kTopoPerPage;
    const std::size_t count = std::min(kTopoPerPage, n - from);
    Page p = list_page(count, c + 1 < chunks ? pages[c + 1] : 0);
    for (std::size_t k = 0; k < count; ++k) {
      std::uint8_t* d = p.data() + kListHeader + k * 15;
      const std::size_t i = from + k;
      pager::store_le(d, locs[i].page);
      pager::store_le(d + 4, locs[i].slot);
      pager::store_le(d + 6, src[i]);
      pager::store_le(d + 10, tgt[i]);
      d[14] = directed[i] != 0 ? 1 : 0;
    }
    if (auto r = pager.write_page(pages[c], p); !r) return std::unexpected(std::move(r.error()));
  }
  return pages.front();
}

std::expected<std::uint32_t, IoError> write_label_index(pager::Pager& pager, std::span<const LabelEntry> entries) {
  std::vector<U32Pair> roots;
  roots.reserve(entries.size());
  for (const LabelEntry& e : entries) {
    auto root = write_u32_list(pager, e.ids);
    if (!root) return std::unexpected(std::move(root.error()));
    roots.emplace_back(e.label, *root);
  }
  return write_pair_list(pager, roots);
}

std::expected<std::uint32_t, IoError> write_adjacency_csr(pager::Pager& pager, const CsrLists& csr) {
  const std::vector<std::uint32_t>* lists[6] = {&csr.out_offsets,        &csr.out_edges, &csr.in_offsets,
                                                &csr.in_edges,           &csr.undirected_offsets,
                                                &csr.undirected_edges};
  std::vector<std::uint32_t> roots;
  roots.reserve(6);
  for (const auto* list : lists) {
    auto root = write_u32_list(pager, *list);
    if (!root) return std::unexpected(std::move(root.error()));
    roots.push_back(*root);
  }
  return write_u32_list(pager, roots);
}

// ---- Readers ----

std::expected<std::vector<std::uint32_t>, IoError> read_u32_chain(pager::Pager& pager, std::uint32_t root) {
  // One walk: a second walk to size the result first would read every page of a chain longer
  // than the page cache twice.
  std::uint64_t budget = pager.page_bound();
  ChainPages pages(pager);
  return read_u32s(pager, pages, root, budget);
}

namespace {

std::expected<std::vector<U32Pair>, IoError> read_pairs(pager::Pager& pager, ChainPages& pages, std::uint32_t root,
                                                        std::uint64_t& budget) {
  std::vector<U32Pair> out;
  auto r = walk_list(pager, pages, root, kPairsPerPage, budget, [&](const Page& p, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      out.emplace_back(get_u32(p, kListHeader + 8 * k), get_u32(p, kListHeader + 8 * k + 4));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

std::expected<std::vector<U32Pair>, IoError> read_pair_list(pager::Pager& pager, std::uint32_t root) {
  std::uint64_t budget = pager.page_bound();
  ChainPages pages(pager);
  return read_pairs(pager, pages, root, budget);
}

std::expected<std::vector<Triple>, IoError> read_triple_chain(pager::Pager& pager, std::uint32_t root) {
  std::vector<Triple> out;
  auto r = walk_list(pager, root, kTriplesPerPage, [&](const Page& p, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = kListHeader + 9 * k;
      out.push_back(Triple{get_u32(p, at), get_u32(p, at + 4), p[at + 8]});
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::vector<RecordLoc>, IoError> read_node_locs(pager::Pager& pager, std::uint32_t root,
                                                              std::uint32_t expected) {
  std::vector<RecordLoc> out;
  out.reserve(capped(expected, pager, kLocsPerPage));
  auto r = walk_list(pager, root, kLocsPerPage, [&](const Page& p, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t off = kListHeader + 6 * k;
      out[at + k] = RecordLoc{get_u32(p, off), get_u16(p, off + 4)};
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<EdgeTopology, IoError> read_edge_topo(pager::Pager& pager, std::uint32_t root, std::uint32_t expected) {
  EdgeTopology t;
  const std::size_t n = capped(expected, pager, kTopoPerPage);
  t.locs.reserve(n);
  t.src.reserve(n);
  t.tgt.reserve(n);
  t.directed.reserve(n);
  auto r = walk_list(pager, root, kTopoPerPage, [&](const Page& p, std::size_t count) {
    const std::size_t at = t.locs.size();
    t.locs.resize(at + count);
    t.src.resize(at + count);
    t.tgt.resize(at + count);
    t.directed.resize(at + count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t off = kListHeader + 15 * k;
      t.locs[at + k] = RecordLoc{get_u32(p, off), get_u16(p, off + 4)};
      t.src[at + k] = get_u32(p, off + 6);
      t.tgt[at + k] = get_u32(p, off + 10);
      t.directed[at + k] = p[off + 14] != 0 ? 1 : 0;
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return t;
}

namespace {

// Whether a location can name a record of a file of `page_bound` pages.
bool loc_in_file(RecordLoc l, std::uint32_t page_bound) {
  return l.page != 0 && l.page < page_bound && l.slot < kMaxSlots;
}

}  // namespace

std::expected<RecordLocs, IoError> read_node_locs_compact(pager::Pager& pager, std::uint32_t root,
                                                          std::uint32_t expected, std::optional<BadLoc>& first_bad) {
  (void)expected;  // the runs are far fewer than the locations: nothing to size up front
  first_bad.reset();
  const std::uint32_t page_bound = pager.page_bound();
  RecordLocs out;
  auto r = walk_list(pager, root, kLocsPerPage, [&](const Page& p, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t off = kListHeader + 6 * k;
      const RecordLoc l{get_u32(p, off), get_u16(p, off + 4)};
      if (!first_bad && !loc_in_file(l, page_bound)) first_bad = BadLoc{out.size(), l};
      out.push_back(l);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  out.shrink_to_fit();
  return out;
}

std::expected<StoredEdgeTopology, IoError> read_edge_topo_compact(pager::Pager& pager, std::uint32_t root,
                                                                  std::uint32_t expected,
                                                                  std::optional<BadLoc>& first_bad) {
  first_bad.reset();
  const std::uint32_t page_bound = pager.page_bound();
  StoredEdgeTopology t;
  const std::size_t n = capped(expected, pager, kTopoPerPage);
  t.src.reserve(n);
  t.tgt.reserve(n);
  t.directed.reserve(n);
  auto r = walk_list(pager, root, kTopoPerPage, [&](const Page& p, std::size_t count) {
    // A page's entries straight into the lists, each written once; the first location outside
    // the file is looked for only in a page that has one.
    const std::size_t at = t.src.size();
    const std::uint8_t* first = p.data() + kListHeader;
    append_fields<std::uint32_t, 15>(t.src, first + 6, count);
    append_fields<std::uint32_t, 15>(t.tgt, first + 10, count);
    append_fields<std::uint8_t, 15, true>(t.directed, first + 14, count);
    const std::uint8_t* d = first;
    bool all_in = true;
    for (std::size_t k = 0; k < count; ++k, d += 15) {
      const RecordLoc l{pager::load_le<std::uint32_t>(d), pager::load_le<std::uint16_t>(d + 4)};
      all_in &= loc_in_file(l, page_bound);
      t.locs.push_back(l);
    }
    if (!all_in && !first_bad) {
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t off = kListHeader + 15 * k;
        const RecordLoc l{get_u32(p, off), get_u16(p, off + 4)};
        if (!loc_in_file(l, page_bound)) {
          first_bad = BadLoc{at + k, l};
          break;
        }
      }
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  t.locs.shrink_to_fit();
  t.src.shrink_to_fit();
  t.tgt.shrink_to_fit();
  t.directed.shrink_to_fit();
  return t;
}

std::expected<EdgeTopologyFacts, IoError> read_edge_topo_facts(pager::Pager& pager, std::uint32_t root,
                                                               std::uint32_t node_count) {
  const std::uint32_t page_bound = pager.page_bound();
  EdgeTopologyFacts f;
  auto r = walk_list(pager, root, kTopoPerPage, [&](const Page& p, std::size_t count) {
    const std::uint8_t* d = p.data() + kListHeader;
    for (std::size_t k = 0; k < count; ++k, d += 15) {
      const RecordLoc l{pager::load_le<std::uint32_t>(d), pager::load_le<std::uint16_t>(d + 4)};
      if (!f.first_bad && !loc_in_file(l, page_bound)) f.first_bad = BadLoc{f.count + k, l};
      const std::uint32_t src = pager::load_le<std::uint32_t>(d + 6);
      const std::uint32_t tgt = pager::load_le<std::uint32_t>(d + 10);
      if (!f.first_stray && (src >= node_count || tgt >= node_count)) {
        f.first_stray = f.count + k;
        f.stray_src = src;
        f.stray_tgt = tgt;
      }
      f.directed += d[14] != 0 ? 1 : 0;
    }
    f.count += count;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return f;
}

namespace {

// One entry per label of the index, in the pair list's order, each made by `per_list` from the
// label and the root of its id list. The pair list and every id list share one page budget: in
// a sound file no page belongs to two lists, so together they visit at most the file's pages.
template <class Entry, class PerList>
std::expected<std::vector<Entry>, IoError> per_label_list(pager::Pager& pager, std::uint32_t root,
                                                          PerList&& per_list) {
  std::uint64_t budget = pager.page_bound();
  ChainPages pages(pager);
  auto pairs = read_pairs(pager, pages, root, budget);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::vector<Entry> out;
  out.reserve(pairs->size());
  for (const auto& [label, list_root] : *pairs) {
    std::expected<Entry, IoError> entry = per_list(pages, budget, label, list_root);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

std::expected<std::vector<LabelEntry>, IoError> read_label_index(pager::Pager& pager, std::uint32_t root,
                                                                std::uint32_t id_bound) {
  auto entry = [&](ChainPages& pages, std::uint64_t& budget, std::uint32_t label,
                   std::uint32_t list_root) -> std::expected<LabelEntry, IoError> {
    // A sound list names each element once.
    auto ids = read_u32s(pager, pages, list_root, budget, 0, id_bound);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return LabelEntry{label, std::move(*ids)};
  };
  return per_label_list<LabelEntry>(pager, root, entry);
}

std::expected<std::vector<LabelListFacts>, IoError> read_label_index_facts(pager::Pager& pager, std::uint32_t root,
                                                                           std::uint32_t id_bound) {
  auto facts = [&](ChainPages& pages, std::uint64_t& budget, std::uint32_t label,
                   std::uint32_t list_root) -> std::expected<LabelListFacts, IoError> {
    LabelListFacts f{label, std::nullopt};
    auto r = walk_list(pager, pages, list_root, kU32PerPage, budget, [&](const Page& p, std::size_t count) {
      if (f.first_stray) return;
      const std::uint8_t* d = p.data() + kListHeader;
      std::uint32_t top = 0;
      for (std::size_t k = 0; k < count; ++k) top = std::max(top, pager::load_le<std::uint32_t>(d + 4 * k));
      if (top < id_bound) return;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t id = pager::load_le<std::uint32_t>(d + 4 * k);
        if (id >= id_bound) {
          f.first_stray = id;
          break;
        }
      }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return f;
  };
  return per_label_list<LabelListFacts>(pager, root, facts);
}

namespace {

// The roots of the adjacency's six lists: out, in and undirected, each its offsets then its
// edges.
std::expected<std::vector<std::uint32_t>, IoError> read_csr_roots(pager::Pager& pager, ChainPages& pages,
                                                                  std::uint32_t root, std::uint64_t& budget) {
  auto roots = read_u32s(pager, pages, root, budget);
  if (!roots) return std::unexpected(std::move(roots.error()));
  if (roots->size() != 6) {
    return std::unexpected(
        IoError::invalid_data("CSR adjacency root expected 6 sub-chains, got " + std::to_string(roots->size())));
  }
  return roots;
}

}  // namespace

std::expected<CsrLists, IoError> read_adjacency_csr(pager::Pager& pager, std::uint32_t root, std::uint32_t node_count,
                                                    std::uint32_t edge_count) {
  std::uint64_t budget = pager.page_bound();
  ChainPages pages(pager);
  auto roots = read_csr_roots(pager, pages, root, budget);
  if (!roots) return std::unexpected(std::move(roots.error()));
  CsrLists csr;
  std::vector<std::uint32_t>* lists[6] = {&csr.out_offsets, &csr.out_edges, &csr.in_offsets,
                                          &csr.in_edges,    &csr.undirected_offsets, &csr.undirected_edges};
  for (int i = 0; i < 6; ++i) {
    // Offsets lists have a node count + 1 entries; an edge list at most the edges twice.
    const std::uint64_t expected = i % 2 == 0 ? std::uint64_t{node_count} + 1 : std::uint64_t{edge_count} * (i == 5 ? 2 : 1);
    auto list = read_u32s(pager, pages, (*roots)[i], budget, expected);
    if (!list) return std::unexpected(std::move(list.error()));
    *lists[i] = std::move(*list);
  }
  return csr;
}

std::expected<void, IoError> check_csr(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> edges,
                                       std::uint32_t node_count, std::uint32_t edge_count, const char* what) {
  EdgeListFacts facts;
  facts.size = edges.size();
  // The largest id first, in a loop without early exit that the compiler can vectorise; the
  // first one out of range only when there is one.
  std::uint32_t top = 0;
  for (std::uint32_t e : edges) top = std::max(top, e);
  if (!edges.empty() && top >= edge_count) {
    for (std::uint32_t e : edges) {
      if (e >= edge_count) {
        facts.first_bad = e;
        break;
      }
    }
  }
  return check_csr_facts(offsets, facts, node_count, edge_count, what);
}

std::expected<void, IoError> check_csr_facts(std::span<const std::uint32_t> offsets, const EdgeListFacts& edges,
                                             std::uint32_t node_count, std::uint32_t edge_count, const char* what) {
  auto bad = [&](const std::string& why) {
    return std::unexpected(IoError::invalid_data(std::string(what) + " adjacency is damaged: " + why));
  };
  if (offsets.size() != std::size_t{node_count} + 1) {
    return bad(std::to_string(offsets.size()) + " offsets for " + std::to_string(node_count) + " nodes");
  }
  if (offsets.front() != 0) return bad("first offset is not 0");
  // Each list is first checked whole, in a loop without early exit that the compiler can
  // vectorise; only a damaged one is walked again to name the first fault.
  bool ascending = true;
  for (std::size_t v = 0; v < node_count; ++v) ascending &= offsets[v + 1] >= offsets[v];
  if (!ascending) {
    for (std::size_t v = 0; v < node_count; ++v) {
      if (offsets[v + 1] < offsets[v]) return bad("offsets decrease at node " + std::to_string(v));
    }
  }
  if (offsets.back() != edges.size) return bad("last offset differs from the number of edges");
  if (edges.first_bad) {
    return bad("edge id " + std::to_string(*edges.first_bad) + " is not below " + std::to_string(edge_count));
  }
  return {};
}

std::expected<CsrFacts, IoError> read_adjacency_csr_facts(pager::Pager& pager, std::uint32_t root,
                                                          std::uint32_t node_count, std::uint32_t edge_count) {
  // read_adjacency_csr's walk: one budget, the same lists in the same order.
  std::uint64_t budget = pager.page_bound();
  ChainPages pages(pager);
  auto roots = read_csr_roots(pager, pages, root, budget);
  if (!roots) return std::unexpected(std::move(roots.error()));
  CsrFacts facts;
  std::vector<std::uint32_t>* offsets[3] = {&facts.out_offsets, &facts.in_offsets, &facts.undirected_offsets};
  EdgeListFacts* edges[3] = {&facts.out_edges, &facts.in_edges, &facts.undirected_edges};
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      auto list = read_u32s(pager, pages, (*roots)[i], budget, std::uint64_t{node_count} + 1);
      if (!list) return std::unexpected(std::move(list.error()));
      *offsets[i / 2] = std::move(*list);
      continue;
    }
    EdgeListFacts& f = *edges[i / 2];
    auto r = walk_list(pager, pages, (*roots)[i], kU32PerPage, budget, [&](const Page& p, std::size_t count) {
      const std::uint8_t* d = p.data() + kListHeader;
      std::uint32_t top = 0;
      for (std::size_t k = 0; k < count; ++k) top = std::max(top, pager::load_le<std::uint32_t>(d + 4 * k));
      if (top >= edge_count && !f.first_bad) {
        for (std::size_t k = 0; k < count; ++k) {
          const std::uint32_t e = pager::load_le<std::uint32_t>(d + 4 * k);
          if (e >= edge_count) {
            f.first_bad = e;
            break;
          }
        }
      }
      f.size += count;
    });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return facts;
}

}  // namespace torvel::store
