// Stored record access: locating a record's cell, reading its labels, properties and name
// without decoding more than the caller asked for, and resolving names.
#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "pager/page.h"
#include "store/lazy.h"
#include "util/interrupt.h"

namespace torvel::store {

using util::IoError;

namespace {

const char* kind_name(bool edge) { return edge ? "edge" : "node"; }

// Keeps the error's kind and puts the record in front of its message, as in "reading edge 12: ".
// with_record() does this for its callbacks, so they return their errors bare.
IoError in_record(bool edge, std::uint32_t id, const IoError& e) {
  return IoError{e.kind, "reading " + std::string(kind_name(edge)) + " " + std::to_string(id) + ": " + e.message};
}

IoError truncated_record() { return IoError::invalid_data("record ends before its fields do"); }

// The fixed part of a node record (an edge record starts the same way).
struct RecordHead {
  std::uint32_t name_id = 0;
  std::uint16_t label_count = 0;
  std::uint16_t prop_count = 0;
  std::size_t labels_at = 0;  // label i is the u32 at labels_at + 4i
  std::size_t props_at = 0;   // first (key, value) pair
};

// The name id is at byte 0, the label count at 4 and the labels from 6, followed by the property
// count. Three labels put that count at 6 + 12 = 18 and the first property at 20. The properties
// themselves are not checked here.
std::expected<RecordHead, IoError> parse_head(std::span<const std::uint8_t> b) {
  RecordHead h;
  if (!pager::fits(b.size(), 0, 6)) return std::unexpected(truncated_record());
  h.name_id = pager::get_u32(b, 0);
  h.label_count = pager::get_u16(b, 4);
  h.labels_at = 6;
  const std::size_t count_at = h.labels_at + std::size_t{h.label_count} * 4;
  // The labels end where this count begins, so the check covers them too, and stored_label_names()
  // can read them without one of its own.
  if (!pager::fits(b.size(), count_at, 2)) return std::unexpected(truncated_record());
  h.prop_count = pager::get_u16(b, count_at);
  h.props_at = count_at + 2;
  return h;
}

// Moves `pos` past one encoded value without building it. Nesting is bounded by the cell
// (every level takes at least five bytes).
std::expected<void, IoError> skip_value(std::span<const std::uint8_t> b, std::size_t& pos) {
  if (!pager::fits(b.size(), pos, 1)) return std::unexpected(truncated_record());
  const std::uint8_t tag = b[pos++];
  std::size_t payload = 0;
  switch (tag) {
    case 0:
    case 3:
      payload = 8;
      break;
    case 1:
      payload = 4;
      break;
    case 2:
      payload = 1;
      break;
    case 6:
      return {};
    case 4:
    // Both tags hold a count and then that many values, and tag 5 has a 4-byte key before each. A
    // tag 4 with two values of tag 2 takes 1 + 4 + 2 * 2 = 9 bytes. A count too large for the cell
    // ends in the truncation error.
    case 5: {
      if (!pager::fits(b.size(), pos, 4)) return std::unexpected(truncated_record());
      const std::uint32_t count = pager::get_u32(b, pos);
      pos += 4;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (tag == 5) {
          if (!pager::fits(b.size(), pos, 4)) return std::unexpected(truncated_record());
          pos += 4;
        }
        if (auto r = skip_value(b, pos); !r) return r;
      }
      return {};
    }
    // The length of an unknown value is unknown too, so nothing after it in the record could be
    // found.
    default:
      return std::unexpected(IoError::invalid_data("unknown property value type: " + std::to_string(tag)));
  }
  if (!pager::fits(b.size(), pos, payload)) return std::unexpected(truncated_record());
  pos += payload;
  return {};
}

}  // namespace

void LazyGraphStore::never_issued_edge(EdgeId e) {
  throw util::FatalError("edge id " + std::to_string(e) + " was never issued by this store");
}

// Finds the record's cell and runs the callback on it. The pager stays mutably borrowed meanwhile,
// so a callback must not borrow pager_ again. That rules out resolve_name(), which may load pages.
template <class F>
std::invoke_result_t<F&, std::span<const std::uint8_t>> LazyGraphStore::with_record(bool edge, std::uint32_t id,
                                                                                   F&& use) const {
  if (edge) ensure_edge_topology();
  const RecordLocs& locs = edge ? edge_locs_ : node_locs_;
  // An id out of range throws, even under the try_ readers. A failed page, cell or decode comes
  // back as an IoError that names the record.
  if (id >= locs.size()) {
    throw util::FatalError(std::string(kind_name(edge)) + " id " + std::to_string(id) +
                           " has no stored record and was never issued by this store");
  }
  const RecordLoc loc = locs.at(id);
  auto pager = pager_.borrow_mut();
  auto page = pager->view_page(loc.page);
  if (!page) return std::unexpected(in_record(edge, id, page.error()));
  auto cell = slot_cell(**page, loc.page, loc.slot);
  if (!cell) return std::unexpected(in_record(edge, id, cell.error()));
  auto r = use(*cell);
  if (!r) return std::unexpected(in_record(edge, id, r.error()));
  return r;
}

// A missing id is an error here, as a record's labels, keys and string values must resolve.
// resolve_name() is more lenient and gives an empty string.
std::expected<std::string_view, IoError> LazyGraphStore::string_at(std::uint32_t id) const {
  if (id >= strings_.size()) {
    return std::unexpected(IoError::invalid_data("string id " + std::to_string(id) + " is not in the string table (" +
                                                 std::to_string(strings_.size()) + " strings)"));
  }
  return strings_.get(id);
}

std::expected<DecodedNode, IoError> LazyGraphStore::read_node_record(NodeId id) const {
  auto r = with_record(false, id, [](std::span<const std::uint8_t> cell) -> std::expected<DecodedNode, IoError> {
    auto n = decode_node(cell);
    if (!n) return std::unexpected(std::move(n.error()));
    return std::move(n->first);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

std::expected<DecodedEdge, IoError> LazyGraphStore::read_edge_record(EdgeId id) const {
  auto r = with_record(true, id, [](std::span<const std::uint8_t> cell) { return decode_edge(cell); });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Alternatives 0, 2 and 3 carry over as they are, 1 is looked up in the string table, 4 and 5
// convert their items by recursion, and the rest become a default Value. One string id that does
// not resolve, at whatever depth, fails the whole value.
std::expected<Value, IoError> LazyGraphStore::prop_to_value(const PropValue& v) const {
  switch (v.v.index()) {
    case 0:
      return Value(std::get<0>(v.v));
    case 1: {
      auto s = string_at(std::get<1>(v.v).id);
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::string(*s));
    }
    case 2:
      return Value(std::get<2>(v.v));
    case 3:
      return Value(std::get<3>(v.v));
    case 4: {
      const auto& items = std::get<4>(v.v);
      model::ValueList out;
      out.reserve(items.size());
      for (const PropValue& item : items) {
        auto x = prop_to_value(item);
        if (!x) return std::unexpected(std::move(x.error()));
        out.push_back(std::move(*x));
      }
      return Value(std::move(out));
    }
    case 5: {
      model::ValueRecord out;
      for (const PropField& f : std::get<5>(v.v)) {
        auto key = string_at(f.key);
        if (!key) return std::unexpected(std::move(key.error()));
        auto x = prop_to_value(f.value);
        if (!x) return std::unexpected(std::move(x.error()));
        out.insert_or_assign(std::string(*key), std::move(*x));  // a repeated key keeps its last value
      }
      return Value(std::move(out));
    }
    default:
      return Value();
  }
}

// Converts properties that are already decoded, while stored_props() works straight from the cell.
// Both let the last of a repeated key win and must stay alike in this.
std::expected<PropertyMap, IoError> LazyGraphStore::decode_props_from_record(std::span<const PropField> props) const {
  PropertyMap out;
  out.reserve(props.size());
  for (const PropField& f : props) {
    auto key = string_at(f.key);
    if (!key) return std::unexpected(std::move(key.error()));
    auto v = prop_to_value(f.value);
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert_or_assign(std::string(*key), std::move(*v));
  }
  return out;
}

std::expected<std::string, IoError> LazyGraphStore::resolve_name(std::uint32_t name_id) const {
  // Without name_pages_ the names are in the main string table. Otherwise they have a table of
  // their own, loaded when a name is first asked for and then kept. Either way an unknown name id
  // gives an empty string.
  if (!name_pages_) {
    auto s = strings_.find(name_id);
    return s ? std::string(*s) : std::string();
  }
  {
    auto table = name_table_.borrow();
    if (table->has_value()) {
      auto s = (*table)->find(name_id);
      return s ? std::string(*s) : std::string();
    }
  }
  // The load runs while name_table_ is not borrowed, and the lambda lets go of the pager as soon
  // as it is done. It needs the pager mutably, so this method must be called outside
  // with_record().
  std::expected<StringTable, IoError> loaded = [&] {
    auto pager = pager_.borrow_mut();
    return StringTable::load(*name_pages_, *pager);
  }();
  // A failed load is the error of this lookup; the next one tries again.
  if (!loaded) return std::unexpected(IoError{loaded.error().kind, "loading the name table: " + loaded.error().message});
  auto table = name_table_.borrow_mut();
  *table = std::move(*loaded);
  auto s = (*table)->find(name_id);
  return s ? std::string(*s) : std::string();
}

// ---- What the graph reads take from a record ----

std::expected<void, IoError> LazyGraphStore::stored_label_names(bool edge, std::uint32_t id, const LabelMods* mods,
                                                                std::vector<std::string_view>& names) const {
  // The stored names are collected first and the pending changes applied afterwards. The names are
  // views, not copies of the text. After an error the list may hold the names read up to that
  // point.
  names.clear();
  auto read = with_record(edge, id, [&](std::span<const std::uint8_t> cell) -> std::expected<bool, IoError> {
    auto head = parse_head(cell);
    if (!head) return std::unexpected(std::move(head.error()));
    names.reserve(head->label_count + (mods ? mods->added.size() : 0));
    for (std::size_t i = 0; i < head->label_count; ++i) {
      auto name = string_at(pager::get_u32(cell, head->labels_at + 4 * i));
      if (!name) return std::unexpected(std::move(name.error()));
      names.push_back(*name);
    }
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  apply_label_mods(names, mods);
  return {};
}

std::expected<LabelSet, IoError> LazyGraphStore::stored_labels(bool edge, std::uint32_t id,
                                                                const LabelMods* mods) const {
  // The changes are applied to this plain list of views, so the set is built once, from the final
  // names.
  std::vector<std::string_view> names;
  if (auto r = stored_label_names(edge, id, mods, names); !r) return std::unexpected(std::move(r.error()));
  return LabelSet::of(std::span<const std::string_view>(names));
}

std::expected<PropertyMap, IoError> LazyGraphStore::stored_props(bool edge, std::uint32_t id,
                                                                 const PropMods* mods) const {
  PropertyMap out;
  // A replacement hides every stored property: the record need not be read.
  if (mods == nullptr || !mods->cleared) {
    auto read = with_record(edge, id, [&](std::span<const std::uint8_t> cell) -> std::expected<bool, IoError> {
      auto head = parse_head(cell);
      if (!head) return std::unexpected(std::move(head.error()));
      std::size_t pos = head->props_at;
      out.reserve(head->prop_count);
      for (std::size_t i = 0; i < head->prop_count; ++i) {
        if (!pager::fits(cell.size(), pos, 4)) return std::unexpected(truncated_record());
        auto key = string_at(pager::get_u32(cell, pos));
        if (!key) return std::unexpected(std::move(key.error()));
        pos += 4;
        // Must leave pos just past the value, where the next key starts; the loop has no other way
        // to find it.
        auto stored = decode_prop_value(cell, pos);
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto v = prop_to_value(*stored);
        if (!v) return std::unexpected(std::move(v.error()));
        out.insert_or_assign(std::string(*key), std::move(*v));  // a repeated key: the last wins
      }
      return true;
    });
    if (!read) return std::unexpected(std::move(read.error()));
  }
  if (mods != nullptr) {
    // Applied last, so that a pending change wins over the record. A change with a value sets the
    // property and one without removes it: stored age 3 and size 4, with age changed to 5 and size
    // removed, leave only age 5.
    for (const auto& [name, change] : mods->changes) {
      if (change) {
        out.insert_or_assign(name, *change);
      } else {
        out.erase(name);
      }
    }
  }
  return out;
}

// Reads the entries that are still unread and drops the results, since stored_prop() writes them
// into the column as it goes. Those reads pass through fill_now() again, which must not ask for
// another fill while one is running, or the two methods would call each other without end.
void LazyGraphStore::fill_column(bool edge, std::string_view key, const std::uint8_t* state,
                                 std::uint32_t stored_count) const {
  util::InterruptPoll poll;
  for (std::uint32_t i = 0; i < stored_count; ++i) {
    poll();
    // A record that cannot be read leaves its entry unread: the read that needs it reports why.
    if (state[i] == StoredColumns::kUnread) (void)stored_prop(edge, i, key);
  }
}

std::expected<std::optional<Value>, IoError> LazyGraphStore::stored_prop(bool edge, std::uint32_t id,
                                                                         std::string_view key) const {
  // The column's arrays, used below without the borrow: they never move once made (a later
  // column moves the Column records, not their buffers) and only a save replaces them.
  std::uint8_t* state = nullptr;
  std::uint64_t* words = nullptr;
  bool fill = false;
  const std::uint32_t stored_count = edge ? edge_count_ : node_count_;
  // Other ids skip the column and are left to with_record(), which throws for an id without a
  // stored record.
  if (id < stored_count) {
    // Edge properties read per row (a filter or a key over an edge variable) are kept alike:
    // without a column every read finds the edge's record again.
    auto columns = (edge ? stored_edge_columns_ : stored_columns_).borrow_mut();
    // Without a column the state pointer stays null; the record is then read below and nothing is
    // kept.
    if (StoredColumns::Column* column =
            columns->column_for(key, stored_count, !switches_.on(util::Switch::DisablePropColumns))) {
      state = column->state.data();
      words = column->words.data();
      const std::uint8_t st = state[id];
      // A small integer is held in the state byte itself: kSmallInt + 7 stands for 7. Its word is
      // not written, so this test must come before any use of words.
      if (st >= StoredColumns::kSmallInt) {
        return std::optional<Value>(Value(static_cast<std::int64_t>(st - StoredColumns::kSmallInt)));
      }
      // This method writes no word for an absent entry, and an unread one has none yet, so words
      // is not read for either.
      const std::uint64_t w = st == StoredColumns::kAbsent || st == StoredColumns::kUnread ? 0 : words[id];
      switch (st) {
        case StoredColumns::kAbsent: return std::optional<Value>();
        case StoredColumns::kInt: return std::optional<Value>(Value(static_cast<std::int64_t>(w)));
        case StoredColumns::kFloat: return std::optional<Value>(Value(std::bit_cast<double>(w)));
        case StoredColumns::kBool: return std::optional<Value>(Value(w != 0));
        case StoredColumns::kString: {
          auto s = string_at(static_cast<std::uint32_t>(w));
          if (!s) return std::unexpected(in_record(edge, id, s.error()));
          return std::optional<Value>(Value(std::string(*s)));
        }
        // An entry that is unread or of kind kOther goes on to the record below.
        default: break;
      }
      // Only noted here and done after the block, because the reads of a fill borrow the columns
      // themselves.
      fill = st == StoredColumns::kUnread && StoredColumns::fill_now(*column);
    }
  }
  // The fill covers this id as well, but drops its errors. Reading the record again below is what
  // reports an error to this caller.
  if (fill) fill_column(edge, key, state, stored_count);
  auto stored = with_record(edge, id, [&](std::span<const std::uint8_t> cell) -> std::expected<std::optional<PropValue>, IoError> {
    auto head = parse_head(cell);
    if (!head) return std::unexpected(std::move(head.error()));
    std::size_t pos = head->props_at;
    std::optional<std::size_t> found;  // position of the last value stored under `key`
    // The walk does not stop at the first match, so that the last of a repeated key wins, as in
    // stored_props(): age 3, name, age 5 gives 5. Other values are stepped over without being
    // built, and only the one found is decoded.
    for (std::size_t i = 0; i < head->prop_count; ++i) {
      if (!pager::fits(cell.size(), pos, 4)) return std::unexpected(truncated_record());
      auto name = string_at(pager::get_u32(cell, pos));
      if (!name) return std::unexpected(std::move(name.error()));
      pos += 4;
      if (*name == key) found = pos;
      if (auto r = skip_value(cell, pos); !r) return std::unexpected(std::move(r.error()));
    }
    if (!found) return std::optional<PropValue>();
    auto value = decode_prop_value(cell, *found);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<PropValue>(std::move(*value));
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Absence is kept too, so the next read of this entry does not need the record.
  if (!*stored) {
    if (state != nullptr) state[id] = StoredColumns::kAbsent;
    return std::optional<Value>();
  }
  // Converted before the column is written, so a string id that does not resolve leaves the entry
  // as it was and the error comes back on the next read.
  auto v = prop_to_value(**stored);
  if (!v) return std::unexpected(in_record(edge, id, v.error()));
  if (state != nullptr) {
    const PropValue::Variant& p = (*stored)->v;
    // Lists, records and the remaining alternatives stay kOther, which makes later reads go to the
    // record again.
    std::uint8_t kind = StoredColumns::kOther;
    std::uint64_t w = 0;
    switch (p.index()) {
      case 0: kind = StoredColumns::kInt; w = static_cast<std::uint64_t>(std::get<0>(p)); break;
      case 1: kind = StoredColumns::kString; w = std::get<1>(p).id; break;
      case 2: kind = StoredColumns::kBool; w = std::get<2>(p) ? 1 : 0; break;
      case 3: kind = StoredColumns::kFloat; w = std::bit_cast<std::uint64_t>(std::get<3>(p)); break;
      default: break;
    }
    // The comparison is unsigned, so negative numbers fall outside the small range: -1 becomes the
    // largest 64-bit value and goes into words. The state byte alone holds a small one.
    if (kind == StoredColumns::kInt && w < StoredColumns::kSmallIntEnd) {
      state[id] = static_cast<std::uint8_t>(StoredColumns::kSmallInt + w);
    } else {
      state[id] = kind;
      words[id] = w;
    }
  }
  return std::optional<Value>(std::move(*v));
}

// Takes plain pointers to the column's buffers and notes which stored records have pending
// property changes. This happens once, so changes made after the scan was built are not seen by
// raw_read(). A change to whichever property marks the record, not just one to this key.
LazyGraphStore::PropScan::PropScan(const LazyGraphStore& g, bool edge, std::string key, StoredColumns::Column& column)
    : g_(&g),
      edge_(edge),
      key_(std::move(key)),
      state_(column.state.data()),
      words_(column.words.data()),
      stored_(static_cast<std::uint32_t>(column.state.size())) {
  auto o = g.overlay_.borrow();
  const auto& mods = edge ? o->edge_prop_mods() : o->node_prop_mods();
  if (mods.empty()) return;
  pending_.assign(stored_, false);
  for (const auto& entry : mods) {
    if (entry.first < stored_) pending_[entry.first] = true;
  }
}

// Gives the kind of the entry and its word, filling an unread entry first. kOther tells the caller
// to ask value() instead; this covers added records, pending changes and unreadable records, and
// the word may then be left untouched.
std::uint8_t LazyGraphStore::PropScan::raw_read(NodeId n, std::uint64_t& word) const {
  if (n >= stored_ || (!pending_.empty() && pending_[n])) return StoredColumns::kOther;
  if (state_[n] == StoredColumns::kUnread) {
    // Fills the entry; an unreadable record leaves it unread, and value() reports the error.
    if (!g_->stored_prop(edge_, n, key_) || state_[n] == StoredColumns::kUnread) return StoredColumns::kOther;
  }
  const std::uint8_t st = state_[n];
  if (st >= StoredColumns::kSmallInt) {
    // Small integers are turned into plain kInt with their value in the word, so a caller does not
    // meet the packed form.
    word = st - StoredColumns::kSmallInt;
    return StoredColumns::kInt;
  }
  word = words_[n];
  return st;
}

// Takes the full route through overlay and record, so it sees pending changes, and it throws
// ReadError if the record cannot be read.
std::optional<Value> LazyGraphStore::PropScan::value(NodeId n) const {
  return edge_ ? g_->edge_prop(n, key_) : g_->node_prop(n, key_);
}

std::span<const std::uint8_t> LazyGraphStore::PropScan::states() const {
  // The raw array knows nothing of pending changes, so once some exist it is withheld, even if
  // they concern other keys. An array that is given out may still hold unread entries and packed
  // small integers.
  if (!pending_.empty()) return {};
  return {state_, stored_};
}

std::span<const std::uint64_t> LazyGraphStore::PropScan::words() const {
  if (!pending_.empty()) return {};
  return {words_, stored_};
}

std::span<const std::uint8_t> LazyGraphStore::PropScan::narrow(std::int64_t& base) const {
  // An empty span means that there is no narrow form, and base is then left unset.
  if (!pending_.empty() || stored_ == 0 || g_->switches_.on(util::Switch::DisableNarrowColumns)) return {};
  const Cell<StoredColumns>& cell = edge_ ? g_->stored_edge_columns_ : g_->stored_columns_;
  {
    auto columns = cell.borrow_mut();
    const StoredColumns::Column* c = columns->find(key_);
    // A narrow_made of 0 records that the narrow form was refused, 1 that it exists, and other
    // values that it has yet to be tried. A column with different buffers is not the one this scan
    // was built on.
    if (c == nullptr || c->state.data() != state_ || c->narrow_made == 0) return {};
    if (c->narrow_made == 1) {
      base = c->narrow_base;
      return c->narrow;
    }
  }
  // Read through first (outside the borrow: the reads fill entries through it); an entry whose
  // record cannot be read stays unread, and kNarrowOther.
  g_->fill_column(edge_, key_, state_, stored_);
  auto columns = cell.borrow_mut();
  // Looked up again, since the fill ran without the borrow and Column records may have moved
  // meanwhile.
  StoredColumns::Column* c = columns->find(key_);
  if (c == nullptr) return {};
  StoredColumns::make_narrow(*c);
  if (c->narrow_made != 1) return {};
  base = c->narrow_base;
  return c->narrow;
}

std::optional<LazyGraphStore::PropScan> LazyGraphStore::node_prop_scan(std::string_view key) const {
  // Under the switch no scan reads a column, not even one an earlier statement made: the roads
  // it turns off are those that read columns.
  if (switches_.on(util::Switch::DisablePropColumns)) return std::nullopt;
  auto columns = stored_columns_.borrow_mut();
  StoredColumns::Column* column = columns->column_now(key, node_count_, true);
  if (column == nullptr) return std::nullopt;
  // The scan is built while the columns are borrowed and works from the buffers afterwards,
  // without that borrow.
  return PropScan(*this, false, std::string(key), *column);
}

std::optional<LazyGraphStore::PropScan> LazyGraphStore::edge_prop_scan(std::string_view key) const {
  // Under the switch no scan reads a column, not even one an earlier statement made: the roads
  // it turns off are those that read columns.
  if (switches_.on(util::Switch::DisablePropColumns)) return std::nullopt;
  auto columns = stored_edge_columns_.borrow_mut();
  StoredColumns::Column* column = columns->column_now(key, edge_count_, true);
  if (column == nullptr) return std::nullopt;
  return PropScan(*this, true, std::string(key), *column);
}

// True if all stored nodes hold an integer under the key and no two are equal. A node without the
// property makes it false, and so does a pending property change on some node, whatever its key.
bool LazyGraphStore::stored_node_ints_distinct(std::string_view key) const {
  if (!overlay_.borrow()->node_prop_mods().empty()) return false;
  {
    auto columns = stored_columns_.borrow_mut();
    const StoredColumns::Column* column = columns->column_now(key, node_count_, !switches_.on(util::Switch::DisablePropColumns));
    if (column == nullptr) return false;
    // A negative value means not yet worked out; 0 and 1 are kept answers. The borrow ends with
    // this block, because the scan below borrows the columns again.
    if (column->distinct_ints >= 0) return column->distinct_ints == 1;
  }
  std::optional<PropScan> scan = node_prop_scan(key);
  if (!scan) return false;
  std::vector<std::uint64_t> values(node_count_);
  bool distinct = true;
  std::uint64_t most = 0;
  util::InterruptPoll poll;
  for (NodeId n = 0; n < node_count_ && distinct; ++n) {
    poll();
    // Stops at the first entry that is not an integer. Values are compared as unsigned words,
    // which keeps different integers different, and a negative one makes the maximum huge and so
    // leads to the sort.
    distinct = scan->raw(n, values[n]) == StoredColumns::kInt;
    most = std::max(most, values[n]);
  }
  if (distinct) {
    // Ids mostly run from 0 to about the node count: a bit per value then, else a sort.
    if (most / 16 < node_count_) {
      std::vector<bool> seen(most + 1);
      for (std::uint64_t v : values) {
        if (seen[v]) {
          distinct = false;
          break;
        }
        seen[v] = true;
      }
    } else {
      std::sort(values.begin(), values.end());
      distinct = std::adjacent_find(values.begin(), values.end()) == values.end();
    }
  }
  auto columns = stored_columns_.borrow_mut();
  // The column is fetched anew, as the earlier pointer belonged to a borrow that has ended. A
  // false answer is kept as well as a true one.
  if (StoredColumns::Column* column = columns->column_now(key, node_count_, !switches_.on(util::Switch::DisablePropColumns))) column->distinct_ints = distinct ? 1 : 0;
  return distinct;
}

std::expected<std::string, IoError> LazyGraphStore::stored_name(bool edge, std::uint32_t id) const {
  // The callback takes only the name id out of the record. The name is resolved after
  // with_record() has let go of the pager, which resolve_name() may need in order to load the name
  // table.
  auto name_id = with_record(edge, id, [](std::span<const std::uint8_t> cell) -> std::expected<std::uint32_t, IoError> {
    auto head = parse_head(cell);
    if (!head) return std::unexpected(std::move(head.error()));
    return head->name_id;
  });
  if (!name_id) return std::unexpected(std::move(name_id.error()));
  auto name = resolve_name(*name_id);
  if (!name) return std::unexpected(in_record(edge, id, name.error()));
  return name;
}

}  // namespace torvel::store
