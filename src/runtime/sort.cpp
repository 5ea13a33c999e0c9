#include "runtime/sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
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

ForcedSort forced_sort(const util::Switches& switches) {
  const std::optional<std::string_view> force = switches.text(util::Switch::OrderbyForce);
  if (force == "topk") return SortRoad::Heap;
  if (force == "pdqsort" || force == "driftsort") return SortRoad::FullSort;
  return std::nullopt;
}

SortRoad choose_sort_road(std::size_t n, std::size_t k, ForcedSort forced) {
  const bool limited = k > 0 && k < n;
  if (!limited) return SortRoad::FullSort;
  if (forced) return *forced;
  // A heap of more than half the rows saves nothing over sorting them all.
  return k < n - k ? SortRoad::Heap : SortRoad::FullSort;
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

 private:
  std::span<const Value> keys_;
  std::span<const KeyOrder> orders_;
  std::size_t width_;
};

}  // namespace

TopK::TopK(std::span<const KeyOrder> orders, std::size_t k) : orders_(orders.begin(), orders.end()), k_(k) {
  keys_.reserve(k * orders.size());
  rows_.reserve(k);
  heap_.reserve(k);
}

std::weak_ordering TopK::compare_slot(std::span<const Value> keys, std::uint32_t slot) const {
  const std::size_t width = orders_.size();
  return compare_sort_keys(keys, std::span(keys_).subspan(slot * width, width), orders_);
}

// Keys first, then row number: a strict total order wherever the keys are transitive.
bool TopK::worse(std::uint32_t a, std::uint32_t b) const {
  const std::size_t width = orders_.size();
  const std::weak_ordering c = compare_slot(std::span(keys_).subspan(a * width, width), b);
  return c > 0 || (c == 0 && rows_[a] > rows_[b]);
}

void TopK::sift_down(std::size_t at) {
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t worst = at;
    const std::size_t left = 2 * at + 1;
    const std::size_t right = left + 1;
    if (left < n && worse(heap_[left], heap_[worst])) worst = left;
    if (right < n && worse(heap_[right], heap_[worst])) worst = right;
    if (worst == at) return;
    std::swap(heap_[at], heap_[worst]);
    at = worst;
  }
}

std::uint32_t TopK::offer(std::span<Value> keys, std::uint32_t row) {
  const std::size_t width = orders_.size();
  if (!full()) {
    const auto slot = static_cast<std::uint32_t>(rows_.size());
    for (Value& v : keys) keys_.push_back(std::move(v));
    rows_.push_back(row);
    heap_.push_back(slot);
    if (heap_.size() == k_) {
      for (std::size_t i = k_ / 2; i-- > 0;) sift_down(i);
    }
    return slot;
  }
  if (!would_keep(keys)) return kRejected;
  const std::uint32_t root = heap_[0];
  std::move(keys.begin(), keys.end(), keys_.begin() + static_cast<std::ptrdiff_t>(root * width));
  rows_[root] = row;
  sift_down(0);
  return root;
}

bool TopK::would_keep(std::span<const Value> keys) const {
  // Rows arrive in input order, so a tie with the root never replaces it.
  return !full() || compare_slot(keys, heap_[0]) < 0;
}

std::span<const Value> TopK::worst_keys() const {
  if (!full()) return {};
  const std::size_t width = orders_.size();
  return std::span(keys_).subspan(heap_[0] * width, width);
}

std::vector<std::uint32_t> TopK::take_slot_order() {
  // Slots in row order first, so that the stable sort by keys breaks ties on row number.
  std::vector<std::uint32_t> slots(rows_.size());
  for (std::uint32_t s = 0; s < slots.size(); ++s) slots[s] = s;
  std::sort(slots.begin(), slots.end(), [&](std::uint32_t a, std::uint32_t b) { return rows_[a] < rows_[b]; });
  const std::size_t width = orders_.size();
  const std::vector<std::uint32_t> by_key = stable_order(slots.size(), [&](std::uint32_t a, std::uint32_t b) {
    return compare_slot(std::span(keys_).subspan(slots[a] * width, width), slots[b]) < 0;
  });
  std::vector<std::uint32_t> out;
  out.reserve(by_key.size());
  for (std::uint32_t i : by_key) out.push_back(slots[i]);
  return out;
}

std::vector<std::uint32_t> TopK::take_order() {
  std::vector<std::uint32_t> out = take_slot_order();
  for (std::uint32_t& s : out) s = rows_[s];
  return out;
}

namespace {

// ---- One key of simple kinds: ordered as fixed-width codes ----
//
// Most ORDER BY clauses have one key whose values are all numbers, all strings or all of one
// temporal kind. Such a column is totally ordered, and each key reduces to a class (missing
// first, present, missing last) and 64 bits whose unsigned order is the key order, direction
// included (strings: their first eight bytes, the rest compared only on a tie). Sorting these
// small records in place touches memory in order, where comparing Values through positions
// jumps across the whole key array.

struct Coded {
  std::uint64_t bits;
  std::uint32_t row;
  std::uint8_t cls;  // 0 missing (NULLS FIRST), 1 present, 2 missing (NULLS LAST)
};

std::uint64_t int_code(std::int64_t i) { return static_cast<std::uint64_t>(i) ^ (1ULL << 63); }

std::uint64_t float_code(double d) {
  if (d == 0.0) d = 0.0;  // -0.0 ties with 0.0
  const auto u = std::bit_cast<std::uint64_t>(d);
  return (u >> 63) != 0 ? ~u : u | (1ULL << 63);
}

std::uint64_t str_prefix(const std::string& s) {
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    p = (p << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
  }
  return p;
}

// Largest integer magnitude that a double holds exactly: up to it, Ints and Floats mixed in one
// column order the same as doubles as they do under value_cmp.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

enum class CodeKind : std::uint8_t { None, Int, Number, Str, Bool, Date, LocalDatetime };

// The one kind every present key shares, or None when the column needs the general comparison
// (mixed kinds, NaN, lists, records, elements).
CodeKind column_kind(std::span<const Value> keys) {
  CodeKind kind = CodeKind::None;
  bool any = false;
  bool big_int = false;
  bool has_float = false;
  for (const Value& v : keys) {
    CodeKind k;
    switch (v.kind()) {
      case model::ValueKind::Null: continue;
      case model::ValueKind::Int: {
        const std::int64_t i = v.as_int();
        big_int |= i > kExactInDouble || i < -kExactInDouble;
        k = CodeKind::Int;
        break;
      }
      case model::ValueKind::Float:
        if (std::isnan(v.as_float())) return CodeKind::None;
        has_float = true;
        k = CodeKind::Number;
        break;
      case model::ValueKind::Str: k = CodeKind::Str; break;
      case model::ValueKind::Bool: k = CodeKind::Bool; break;
      case model::ValueKind::Date: k = CodeKind::Date; break;
      case model::ValueKind::LocalDatetime: k = CodeKind::LocalDatetime; break;
      default: return CodeKind::None;
    }
    if (!any) {
      kind = k;
      any = true;
    } else if (k != kind) {
      const bool numbers = (k == CodeKind::Int || k == CodeKind::Number) &&
                           (kind == CodeKind::Int || kind == CodeKind::Number);
      if (!numbers) return CodeKind::None;
      kind = CodeKind::Number;
    }
  }
  if (!any) return CodeKind::Int;  // all missing: any kind serves
  if (has_float && big_int) return CodeKind::None;
  return kind;
}

std::uint64_t code_of(const Value& v, CodeKind kind) {
  switch (kind) {
    case CodeKind::Int: return int_code(v.as_int());
    case CodeKind::Number:
      return float_code(v.kind() == model::ValueKind::Int ? static_cast<double>(v.as_int()) : v.as_float());
    case CodeKind::Str: return str_prefix(v.as_str());
    case CodeKind::Bool: return v.as_bool() ? 1 : 0;
    case CodeKind::Date: return int_code(v.get_if<model::Date>()->days);
    case CodeKind::LocalDatetime: return int_code(v.get_if<model::LocalDatetime>()->ms);
    case CodeKind::None: break;
  }
  return 0;
}

// A strict total order on the records: class, code, the rest of two strings, then row.
class CodedLess {
 public:
  CodedLess(std::span<const Value> keys, bool desc, bool strings) : keys_(keys), desc_(desc), strings_(strings) {}

  bool operator()(const Coded& a, const Coded& b) const {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.bits != b.bits) return a.bits < b.bits;
    if (strings_ && a.cls == 1) {
      const int c = keys_[a.row].as_str().compare(keys_[b.row].as_str());
      if (c != 0) return desc_ ? c > 0 : c < 0;
    }
    return a.row < b.row;
  }

 private:
  std::span<const Value> keys_;
  bool desc_;
  bool strings_;
};

std::optional<std::vector<std::uint32_t>> order_coded(std::span<const Value> keys, KeyOrder order,
                                                      std::size_t k) {
  const CodeKind kind = column_kind(keys);
  if (kind == CodeKind::None) return std::nullopt;
  const std::size_t n = keys.size();
  std::vector<Coded> coded;
  util::reserve_huge(coded, n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::uint32_t>(i);
    if (keys[i].is_null()) {
      coded.push_back({0, row, static_cast<std::uint8_t>(order.nulls_first ? 0 : 2)});
    } else {
      const std::uint64_t bits = code_of(keys[i], kind);
      coded.push_back({order.desc ? ~bits : bits, row, 1});
    }
  }
  // Rows break every tie, so the order is total and an unstable sort of the records gives
  // exactly the stable order.
  std::uint32_t polls = 0;
  const CodedLess less(keys, order.desc, kind == CodeKind::Str);
  std::sort(coded.begin(), coded.end(), [&](const Coded& a, const Coded& b) {
    if ((++polls & (Budget::kPollsBetweenChecks - 1)) == 0) Budget::interrupt_check();
    return less(a, b);
  });
  if (k != 0 && k < n) coded.resize(k);
  std::vector<std::uint32_t> out;
  util::reserve_huge(out, coded.size());
  for (const Coded& c : coded) out.push_back(c.row);
  return out;
}

}  // namespace

std::vector<std::uint32_t> order_rows(std::size_t n, std::span<const Value> keys,
                                      std::span<const KeyOrder> orders, std::size_t k, ForcedSort forced) {
  if (n > UINT32_MAX) sort_detail::too_many_rows(n);
  if (choose_sort_road(n, k, forced) == SortRoad::Heap) {
    TopK top(orders, k);
    const std::size_t width = orders.size();
    std::vector<Value> scratch(width);
    for (std::size_t i = 0; i < n; ++i) {
      if ((i & (Budget::kPollsBetweenChecks - 1)) == 0) Budget::interrupt_check();
      std::copy_n(keys.begin() + static_cast<std::ptrdiff_t>(i * width), width, scratch.begin());
      top.offer(scratch, static_cast<std::uint32_t>(i));
    }
    return top.take_order();
  }
  if (orders.size() == 1) {
    if (auto order = order_coded(keys, orders[0], k)) return std::move(*order);
  }
  const RowKeys row_keys(keys, orders);
  std::vector<std::uint32_t> order =
      stable_order(n, [&](std::uint32_t a, std::uint32_t b) { return row_keys.less(a, b); });
  if (k != 0 && k < order.size()) order.resize(k);
  return order;
}

namespace {

const Value* column_of(const ProjectedRow& row, std::uint64_t col) {
  return col < row.size() ? &row[col] : nullptr;
}

}  // namespace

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

std::vector<ProjectedRow> sort_projected_rows(std::vector<ProjectedRow> rows,
                                              std::span<const SortSpec> specs, std::size_t k, ForcedSort forced) {
  return sort_by_keys(std::move(rows), specs, k, forced, projected_key);
}

std::vector<ProjectedRow> dedup_preserving_order(std::vector<ProjectedRow> rows) {
  DistinctRows kept;
  kept.reserve(rows.size());
  for (ProjectedRow& row : rows) kept.insert(std::move(row));
  return kept.take();
}

}  // namespace torvel::runtime
