/*
 * Decides when a key gets a column of stored values and hands out pointers to it. A column whose
 * state is empty is only a read counter; assigning the state makes it, with entries left unread
 * for the caller to fill. The pointers lead into columns_, so adding another key may invalidate
 * them.
 */
#include "store/stored_columns.h"

#include <algorithm>
#include <limits>
#include <optional>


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
  // The 512th read is the first that can make the column. The count then restarts, so with columns
  // disabled the next attempt comes 512 reads later.
  if (++c->reads < kColumnAfter) return nullptr;
  c->reads = 0;
  if (!enabled) return nullptr;
  c->state.assign(node_count, kUnread);
  c->words.resize(node_count);
  return c;
}

StoredColumns::Column* StoredColumns::column_now(std::string_view key, std::uint32_t node_count, bool enabled) {
  // A column already made is returned even when enabled is false.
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
  // Set before the scan so that an early return leaves 0 and later calls stop at once.
  c.narrow_made = 0;
  // Entry i's integer, where it holds one.
  const auto int_of = [&c](std::size_t i) -> std::optional<std::int64_t> {
    const std::uint8_t st = c.state[i];
    if (st >= kSmallInt) return st - kSmallInt;
    if (st == kInt) return static_cast<std::int64_t>(c.words[i]);
    return std::nullopt;
  };
  // The least and greatest integer; a column whose integers all sit in the state byte gains
  // nothing from a second byte.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  bool worded = false;
  for (std::size_t i = 0; i < c.state.size(); ++i) {
    const std::optional<std::int64_t> v = int_of(i);
    if (!v) continue;
    worded = worded || c.state[i] == kInt;
    lo = std::min(lo, *v);
    hi = std::max(hi, *v);
  }
  // Subtracted unsigned, as hi - lo could overflow signed. With lo 1990, a hi of 2244 gives 254
  // and fits; 2245 would need 255, which is kNarrowOther.
  if (!worded || static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) > kNarrowSpan) return;
  c.narrow.resize(c.state.size());
  for (std::size_t i = 0; i < c.state.size(); ++i) {
    const std::optional<std::int64_t> v = int_of(i);
    c.narrow[i] = v ? static_cast<std::uint8_t>(*v - lo) : kNarrowOther;
  }
  c.narrow_base = lo;
  c.narrow_made = 1;
}

}  // namespace torvel::store
