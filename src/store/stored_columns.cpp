#include "store/stored_columns.h"

#include <algorithm>
#include <limits>


namespace torvel::store {

StoredColumns::Column* StoredColumns::column_for(std::string_view key, std::uint32_t node_count, bool enabled) {
  Column* c = nullptr;
  for (Column& x : columns_) {
    if (x.key == key) {
      c = &x;
      break;
    }
  }
  if (c == nullptr) {
    c = &columns_.emplace_back();
    c->key = std::string(key);
  }
  if (!c->state.empty()) return c;
  if (++c->reads < kColumnAfter) return nullptr;
  c->reads = 0;
  if (!enabled) return nullptr;
  c->state.assign(node_count, kUnread);
  c->words.resize(node_count);
  return c;
}

StoredColumns::Column* StoredColumns::column_now(std::string_view key, std::uint32_t node_count, bool enabled) {
  for (Column& x : columns_) {
    if (x.key == key && !x.state.empty()) return &x;
  }
  if (!enabled) return nullptr;
  Column* c = nullptr;
  for (Column& x : columns_) {
    if (x.key == key) c = &x;
  }
  if (c == nullptr) {
    c = &columns_.emplace_back();
    c->key = std::string(key);
  }
  c->reads = 0;
  c->state.assign(node_count, kUnread);
  c->words.resize(node_count);
  return c;
}

StoredColumns::Column* StoredColumns::find(std::string_view key) {
  for (Column& x : columns_) {
    if (x.key == key && !x.state.empty()) return &x;
  }
  return nullptr;
}

void StoredColumns::make_narrow(Column& c) {
  if (c.narrow_made >= 0) return;
  c.narrow_made = 0;
  // The least and greatest integer; a column whose integers all sit in the state byte gains
  // nothing from a second byte.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  bool worded = false;
  for (std::size_t i = 0; i < c.state.size(); ++i) {
    const std::uint8_t st = c.state[i];
    std::int64_t v = 0;
    if (st >= kSmallInt) {
      v = st - kSmallInt;
    } else if (st == kInt) {
      v = static_cast<std::int64_t>(c.words[i]);
      worded = true;
    } else {
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!worded || static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) > kNarrowSpan) return;
  c.narrow.resize(c.state.size());
  for (std::size_t i = 0; i < c.state.size(); ++i) {
    const std::uint8_t st = c.state[i];
    std::int64_t v = 0;
    if (st >= kSmallInt) {
      v = st - kSmallInt;
    } else if (st == kInt) {
      v = static_cast<std::int64_t>(c.words[i]);
    } else {
      c.narrow[i] = kNarrowOther;
      continue;
    }
    c.narrow[i] = static_cast<std::uint8_t>(v - lo);
  }
  c.narrow_base = lo;
  c.narrow_made = 1;
}

}  // namespace torvel::store
