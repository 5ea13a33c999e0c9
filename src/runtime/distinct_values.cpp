#include "runtime/distinct_values.h"

#include <bit>
#include <utility>
#include <vector>

#include "store/stored_columns.h"

namespace torvel::runtime {

using model::Value;
using store::StoredColumns;

DistinctNodeValues::DistinctNodeValues(const store::LazyGraphStore& g, std::string_view prop, bool scanned)
    : g_(g), prop_(prop) {
  if (scanned) scan_ = g.node_prop_scan(prop);
}

bool DistinctNodeValues::take(std::uint32_t group, model::NodeId n) {
  std::uint64_t word = 0;
  const std::uint8_t st = scan_ ? scan_->raw(n, word) : std::uint8_t{StoredColumns::kOther};
  switch (st) {
    case StoredColumns::kAbsent:
      return false;
    case StoredColumns::kInt:
      return cells_.insert(group, KeyCell::of_int(static_cast<std::int64_t>(word)));
    case StoredColumns::kFloat:
      return cells_.insert(group, KeyCell::of_float(std::bit_cast<double>(word)));
    case StoredColumns::kBool:
      return cells_.insert(group, KeyCell{word != 0 ? 1U : 0U, CellKind::Bool});
    case StoredColumns::kString:
      if (const std::optional<std::uint64_t> code = texts_.of_id(static_cast<std::uint32_t>(word))) {
        return cells_.insert(group, KeyCell{*code, CellKind::Text});
      }
      break;
    default:
      break;
  }
  return take_value(group, n, st, word);
}

bool DistinctNodeValues::take_value(std::uint32_t group, model::NodeId n, std::uint8_t state, std::uint64_t word) {
  // A stored text is read once; its later rows are placed by its id.
  if (state == StoredColumns::kString && word <= UINT32_MAX) {
    if (const std::optional<std::string_view> s = g_.strings().find(static_cast<std::uint32_t>(word))) {
      const std::uint64_t code = texts_.of_text(*s);
      texts_.remember_id(static_cast<std::uint32_t>(word), code);
      return cells_.insert(group, KeyCell{code, CellKind::Text});
    }
  }
  std::optional<Value> v = scan_ ? scan_->value(n) : g_.node_prop(n, prop_);
  if (!v || v->is_null()) return false;
  if (const std::optional<KeyCell> cell = cell_of(*v, texts_)) return cells_.insert(group, *cell);
  std::vector<Value> key;
  key.reserve(2);
  key.emplace_back(static_cast<std::int64_t>(group));
  key.push_back(std::move(*v));
  return others_.insert(GroupKey{std::move(key)}).second;
}

}  // namespace torvel::runtime
