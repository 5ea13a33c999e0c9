#include "store/stored_columns.h"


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
    columns_.push_back(Column{std::string(key), 0, {}, {}, -1});
    c = &columns_.back();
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
    columns_.push_back(Column{std::string(key), 0, {}, {}, -1});
    c = &columns_.back();
  }
  c->reads = 0;
  c->state.assign(node_count, kUnread);
  c->words.resize(node_count);
  return c;
}

}  // namespace torvel::store
