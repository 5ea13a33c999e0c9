#include "runtime/sort.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/builtins.h"

namespace torvel::runtime {

using model::Value;
using syntax::SortKey;
using syntax::SortSpec;

namespace sort_detail {
void too_many_rows(std::size_t n) {
  throw util::FatalError("cannot order " + std::to_string(n) + " rows: at most 4294967295");
}
}  // namespace sort_detail

std::vector<KeyOrder> key_orders(std::span<const SortSpec> specs) {
  std::vector<KeyOrder> out;
  out.reserve(specs.size());
  for (const SortSpec& s : specs) {
    out.push_back({s.dir == syntax::SortDir::Desc, s.nulls == syntax::NullsOrder::First});
  }
  return out;
}

std::weak_ordering compare_sort_keys(std::span<const Value> a, std::span<const Value> b,
                                     std::span<const KeyOrder> orders) {
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const bool missing_a = a[i].is_null();
    const bool missing_b = b[i].is_null();
    if (missing_a || missing_b) {
      if (missing_a && missing_b) continue;
      // Direction does not move NULLs: they go last unless NULLS FIRST is written.
      const bool a_first = missing_a == orders[i].nulls_first;
      return a_first ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    const std::partial_ordering o = value_cmp(a[i], b[i]);
    if (o == std::partial_ordering::less) {
      return orders[i].desc ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    if (o == std::partial_ordering::greater) {
      return orders[i].desc ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    // Equal or unordered: the next key decides.
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_sort_keys(std::span<const Value> a, std::span<const Value> b,
                                     std::span<const SortSpec> specs) {
  const std::vector<KeyOrder> orders = key_orders(specs);
  return compare_sort_keys(a, b, orders);
}

SortRoad choose_sort_road(std::size_t n, std::size_t k) {
  const bool limited = k > 0 && k < n;
  if (!limited) return SortRoad::FullSort;
  const char* raw = std::getenv("TORVEL_ORDERBY_FORCE");
  const std::string_view force = raw != nullptr ? raw : "";
  if (force == "topk") return SortRoad::Heap;
  if (force == "pdqsort" || force == "driftsort") return SortRoad::FullSort;
  // A heap of more than half the rows saves nothing over sorting them all.
  return 2 * k < n ? SortRoad::Heap : SortRoad::FullSort;
}

namespace {

// Compares rows by position through their key lists.
class RowKeys {
 public:
  RowKeys(std::span<const Value> keys, std::span<const KeyOrder> orders)
      : keys_(keys), orders_(orders), width_(orders.size()) {}

  std::weak_ordering compare(std::uint32_t a, std::uint32_t b) const {
    return compare_sort_keys(keys_.subspan(a * width_, width_), keys_.subspan(b * width_, width_),
                             orders_);
  }
  bool less(std::uint32_t a, std::uint32_t b) const { return compare(a, b) < 0; }
  // Keys first, then input position: a strict total order wherever the keys are transitive.
  bool worse(std::uint32_t a, std::uint32_t b) const {
    const std::weak_ordering c = compare(a, b);
    return c > 0 || (c == 0 && a > b);
  }

 private:
  std::span<const Value> keys_;
  std::span<const KeyOrder> orders_;
  std::size_t width_;
};

void sift_down(std::vector<std::uint32_t>& heap, std::size_t at, const RowKeys& keys) {
  const std::size_t n = heap.size();
  for (;;) {
    std::size_t worst = at;
    const std::size_t left = 2 * at + 1;
    const std::size_t right = left + 1;
    if (left < n && keys.worse(heap[left], heap[worst])) worst = left;
    if (right < n && keys.worse(heap[right], heap[worst])) worst = right;
    if (worst == at) return;
    std::swap(heap[at], heap[worst]);
    at = worst;
  }
}

// The best k of n rows: a max-heap whose root is the worst row kept. A later row replaces the
// root only when its keys are strictly less, so among rows tied with the k-th best the earlier
// ones stay.
std::vector<std::uint32_t> select_topk(std::size_t n, std::size_t k, const RowKeys& keys) {
  std::vector<std::uint32_t> heap;
  heap.reserve(k);
  for (std::size_t i = 0; i < k; ++i) heap.push_back(static_cast<std::uint32_t>(i));
  for (std::size_t i = k / 2; i-- > 0;) sift_down(heap, i, keys);
  for (std::size_t i = k; i < n; ++i) {
    const auto row = static_cast<std::uint32_t>(i);
    if (keys.less(row, heap[0])) {
      heap[0] = row;
      sift_down(heap, 0, keys);
    }
  }
  // Input order first, so that the stable sort of the kept rows breaks ties on position.
  std::sort(heap.begin(), heap.end());
  const std::vector<std::uint32_t> by_key =
      stable_order(heap.size(), [&](std::uint32_t a, std::uint32_t b) { return keys.less(heap[a], heap[b]); });
  std::vector<std::uint32_t> out;
  out.reserve(by_key.size());
  for (std::uint32_t i : by_key) out.push_back(heap[i]);
  return out;
}

}  // namespace

std::vector<std::uint32_t> order_rows(std::size_t n, std::span<const Value> keys,
                                      std::span<const KeyOrder> orders, std::size_t k) {
  if (n > UINT32_MAX) sort_detail::too_many_rows(n);
  const RowKeys row_keys(keys, orders);
  if (choose_sort_road(n, k) == SortRoad::Heap) return select_topk(n, k, row_keys);
  std::vector<std::uint32_t> order =
      stable_order(n, [&](std::uint32_t a, std::uint32_t b) { return row_keys.less(a, b); });
  if (k != 0 && k < order.size()) order.resize(k);
  return order;
}

namespace {

const Value* column_of(const ProjectedRow& row, std::uint64_t col) {
  return col < row.size() ? &row[col] : nullptr;
}

Value projected_key(const ProjectedRow& row, const SortSpec& spec) {
  switch (spec.key.kind()) {
    case syntax::SortKeyKind::Column: {
      const Value* v = column_of(row, spec.key.get_if<SortKey::Column>()->col);
      return v != nullptr ? *v : Value();
    }
    case syntax::SortKeyKind::ColumnCast: {
      const auto& key = *spec.key.get_if<SortKey::ColumnCast>();
      const Value* v = column_of(row, key.col);
      if (v == nullptr || v->is_null()) return Value();
      ExprResult cast = cast_value_to_type(*v, key.ty);
      return cast ? std::move(*cast) : Value();
    }
    case syntax::SortKeyKind::ColumnField: {
      const auto& key = *spec.key.get_if<SortKey::ColumnField>();
      const Value* v = column_of(row, key.col);
      for (const std::string& name : key.path) {
        if (v == nullptr) break;
        const model::ValueRecord* rec = v->get_if<model::ValueRecord>();
        if (rec == nullptr) return Value();
        auto it = rec->find(name);
        v = it != rec->end() ? &it->second : nullptr;
      }
      return v != nullptr ? *v : Value();
    }
    case syntax::SortKeyKind::Expr:
      break;
  }
  util::unreachable(
      "Expr sort key reached post-projection path — typechecker should have rejected mixed "
      "Expr/Column");
}

}  // namespace

std::vector<ProjectedRow> sort_projected_rows(std::vector<ProjectedRow> rows,
                                              std::span<const SortSpec> specs, std::size_t k) {
  return sort_by_keys(std::move(rows), specs, k, projected_key);
}

std::vector<ProjectedRow> dedup_preserving_order(std::vector<ProjectedRow> rows) {
  DistinctRows kept;
  kept.reserve(rows.size());
  for (ProjectedRow& row : rows) kept.insert(std::move(row));
  return kept.take();
}

}  // namespace torvel::runtime
