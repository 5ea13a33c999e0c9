// ORDER BY, DISTINCT and top-k over rows decorated with their sort keys.
//
// Every row's keys are computed once (decoration), then the rows are either sorted whole or
// the best k are selected with a bounded heap. Both roads give the same rows in the same
// order: the sort is stable and the heap breaks ties on input position, so the output is
// always the first k rows of the stable order. Key comparison is not transitive when a column
// mixes kinds (1 and 'a' compare equal, 'a' and 0 too, yet 0 < 1); the sort is a merge sort
// of our own that neither fails nor loops on such input (std::sort may do either).
//
// A key is a model::Value; a Null key is a missing key, which stands for NULL and for a key
// that failed to compute.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/value.h"
#include "runtime/budget.h"
#include "runtime/group_value.h"
#include "syntax/query.h"
#include "util/error.h"
#include "util/huge_pages.h"
#include "util/switches.h"

namespace torvel::runtime {

// Direction and NULL placement of one sort key, resolved once per sort.
struct KeyOrder {
  bool desc = false;
  bool nulls_first = false;  // NULLS FIRST written; otherwise missing keys go last
};
std::vector<KeyOrder> key_orders(std::span<const syntax::SortSpec> specs);

// Compares two rows' key lists position by position: two missing keys are equal; one missing
// key is less under NULLS FIRST, else greater, whatever the direction; present keys by
// value_cmp, unordered counting as equal, reversed under DESC. The first unequal key decides.
// REQUIRES: a.size() == b.size() == orders.size().
std::weak_ordering compare_sort_keys(std::span<const model::Value> a, std::span<const model::Value> b,
                                     std::span<const KeyOrder> orders);
std::weak_ordering compare_sort_keys(std::span<const model::Value> a, std::span<const model::Value> b,
                                     std::span<const syntax::SortSpec> specs);

// The road a sort of n rows with limit k (0 = none) takes: `forced` whenever 0 < k < n (the
// heap) or always (the full sort); unforced, the heap only when 0 < 2k < n. The road never
// changes the result.
enum class SortRoad : std::uint8_t { Heap, FullSort };
using ForcedSort = std::optional<SortRoad>;
SortRoad choose_sort_road(std::size_t n, std::size_t k, ForcedSort forced);
// The road TORVEL_ORDERBY_FORCE forces, compared exactly: "topk" the heap, "pdqsort" and
// "driftsort" the full sort, anything else none.
ForcedSort forced_sort(const util::Switches& switches);

// Keys of n rows, row-major, `orders.size()` keys per row. Returns row positions in output
// order: the first min(k, n) of the stable order (all n when k is 0).
// REQUIRES: keys.size() == n * orders.size().
std::vector<std::uint32_t> order_rows(std::size_t n, std::span<const model::Value> keys,
                                      std::span<const KeyOrder> orders, std::size_t k, ForcedSort forced);

// The best k rows of a stream, by their keys: a max-heap of at most k entries whose root is
// the worst row kept. A later row replaces the root only when its keys are strictly less, so
// among rows tied with the k-th best the earlier ones stay; only kept rows' keys are stored.
class TopK {
 public:
  // REQUIRES: k > 0.
  TopK(std::span<const KeyOrder> orders, std::size_t k);
  // What offer answers for a row it does not keep.
  static constexpr std::uint32_t kRejected = UINT32_MAX;
  // Offers the next row (rows are numbered by the caller in input order) with its keys, one per
  // order; the keys are moved from when the row is kept. Returns the slot (below k) the row
  // now holds, replacing the row that held it, or kRejected. A caller that keeps rows of its
  // own keeps them by slot.
  std::uint32_t offer(std::span<model::Value> keys, std::uint32_t row);
  // Whether a row with these keys would be kept, without offering it.
  bool would_keep(std::span<const model::Value> keys) const;
  // The keys of the worst row kept once k rows are held (the row a new one must beat,
  // strictly); empty before. Valid until the next offer.
  std::span<const model::Value> worst_keys() const;
  // The kept rows in output order: by keys, ties by row number. The collector is spent.
  std::vector<std::uint32_t> take_order();
  // The same order as slots.
  std::vector<std::uint32_t> take_slot_order();

 private:
  bool worse(std::uint32_t slot_a, std::uint32_t slot_b) const;
  std::weak_ordering compare_slot(std::span<const model::Value> keys, std::uint32_t slot) const;
  bool full() const { return rows_.size() >= k_; }
  void sift_down(std::size_t at);

  std::vector<KeyOrder> orders_;
  std::size_t k_;
  std::vector<model::Value> keys_;   // slot s holds keys_[s * width, (s + 1) * width)
  std::vector<std::uint32_t> rows_;  // row number of each slot
  std::vector<std::uint32_t> heap_;  // slots, max-heap by (keys, row)
};

// The stable order of all `count` positions in [0, count) under `less`, by a merge sort that
// terminates for any comparator. Shared by order_rows and callers with their own keys.
template <class Less>
std::vector<std::uint32_t> stable_order(std::size_t count, Less less);

// Moves rows into the order given by `order` (positions into `rows`, each at most once).
template <class Row>
std::vector<Row> take_in_order(std::vector<Row>& rows, std::span<const std::uint32_t> order) {
  std::vector<Row> out;
  util::reserve_huge(out, order.size());
  for (std::uint32_t i : order) {
    if ((out.size() & (Budget::kPollsBetweenChecks - 1)) == 0) Budget::interrupt_check();
    out.push_back(std::move(rows[i]));
  }
  return out;
}

// Decorates every row with its keys, key(row, spec) giving a spec's key (Null when missing),
// then orders them: the first min(k, n) rows of the stable order, all when k is 0. The
// machinery behind sort_projected_rows and the engine's sort before projection.
template <class Row, class KeyFn>
std::vector<Row> sort_by_keys(std::vector<Row> rows, std::span<const syntax::SortSpec> specs,
                              std::size_t k, ForcedSort forced, KeyFn&& key);

// The sort key of a projected row for a column key (Column, ColumnCast, ColumnField, as
// sort_projected_rows reads them); Null when missing. An expression key: FatalError.
model::Value projected_key(const ProjectedRow& row, const syntax::SortSpec& spec);

// ORDER BY over projected rows. Keys: Column i is the row's i-th value; ColumnCast casts it
// (a failed cast is missing); ColumnField follows field names through records (any step that
// finds no record or no field is missing). Out-of-range columns and NULLs are missing.
// Returns the first min(k, n) rows of the order, all when k is 0. An expression key is a
// compiler defect: FatalError.
std::vector<ProjectedRow> sort_projected_rows(std::vector<ProjectedRow> rows,
                                              std::span<const syntax::SortSpec> specs, std::size_t k,
                                              ForcedSort forced);

// The rows without the ones equal (as GroupKeys) to an earlier row; first occurrences stay in
// input order.
std::vector<ProjectedRow> dedup_preserving_order(std::vector<ProjectedRow> rows);

// ---- Template definitions ----

namespace sort_detail {
// Below this many elements a run is sorted by insertion, with a bounds check on every step.
inline constexpr std::size_t kRun = 16;

[[noreturn]] void too_many_rows(std::size_t n);

template <class Less>
void insertion_sort(std::uint32_t* first, std::uint32_t* last, Less& less) {
  for (std::uint32_t* i = first + 1; i < last; ++i) {
    const std::uint32_t x = *i;
    std::uint32_t* j = i;
    while (j > first && less(x, *(j - 1))) {
      *j = *(j - 1);
      --j;
    }
    *j = x;
  }
}

// Merges the sorted runs [a, a_end) and [b, b_end) into out, taking from the left run on ties.
template <class Less>
std::uint32_t* merge(const std::uint32_t* a, const std::uint32_t* a_end, const std::uint32_t* b,
                     const std::uint32_t* b_end, std::uint32_t* out, Less& less) {
  while (a != a_end && b != b_end) *out++ = less(*b, *a) ? *b++ : *a++;
  while (a != a_end) *out++ = *a++;
  while (b != b_end) *out++ = *b++;
  return out;
}
}  // namespace sort_detail

template <class Less>
std::vector<std::uint32_t> stable_order(std::size_t count, Less order) {
  if (count > UINT32_MAX) sort_detail::too_many_rows(count);
  // A long sort stays interruptible: every 4096th comparison asks the interrupt hook.
  std::uint32_t polls = 0;
  auto less = [&](std::uint32_t x, std::uint32_t y) {
    if ((++polls & (Budget::kPollsBetweenChecks - 1)) == 0) Budget::interrupt_check();
    return order(x, y);
  };
  std::vector<std::uint32_t> a;
  util::reserve_huge(a, count);
  a.resize(count);
  for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<std::uint32_t>(i);
  for (std::size_t lo = 0; lo < count; lo += sort_detail::kRun) {
    sort_detail::insertion_sort(a.data() + lo, a.data() + std::min(count, lo + sort_detail::kRun), less);
  }
  if (count <= sort_detail::kRun) return a;
  std::vector<std::uint32_t> b;
  util::reserve_huge(b, count);
  b.resize(count);
  for (std::size_t width = sort_detail::kRun; width < count; width *= 2) {
    for (std::size_t lo = 0; lo < count; lo += 2 * width) {
      const std::size_t mid = std::min(count, lo + width);
      const std::size_t hi = std::min(count, lo + 2 * width);
      sort_detail::merge(a.data() + lo, a.data() + mid, a.data() + mid, a.data() + hi, b.data() + lo, less);
    }
    a.swap(b);
  }
  return a;
}

template <class Row, class KeyFn>
std::vector<Row> sort_by_keys(std::vector<Row> rows, std::span<const syntax::SortSpec> specs,
                              std::size_t k, ForcedSort forced, KeyFn&& key) {
  if (specs.empty()) {
    if (k != 0 && k < rows.size()) rows.resize(k);
    return rows;
  }
  if (rows.size() > UINT32_MAX) sort_detail::too_many_rows(rows.size());
  const std::vector<KeyOrder> orders = key_orders(specs);
  if (choose_sort_road(rows.size(), k, forced) == SortRoad::Heap) {
    // Streams: only the kept rows' keys are stored.
    TopK top(orders, k);
    std::vector<model::Value> scratch(specs.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if ((i & (Budget::kPollsBetweenChecks - 1)) == 0) Budget::interrupt_check();
      for (std::size_t s = 0; s < specs.size(); ++s) scratch[s] = key(rows[i], specs[s]);
      top.offer(scratch, static_cast<std::uint32_t>(i));
    }
    const std::vector<std::uint32_t> order = top.take_order();
    return take_in_order(rows, order);
  }
  std::vector<model::Value> keys;
  util::reserve_huge(keys, rows.size() * specs.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((i & (Budget::kPollsBetweenChecks - 1)) == 0) Budget::interrupt_check();
    for (const syntax::SortSpec& spec : specs) keys.push_back(key(rows[i], spec));
  }
  const std::vector<std::uint32_t> order = order_rows(rows.size(), keys, orders, k, forced);
  return take_in_order(rows, order);
}

}  // namespace torvel::runtime
