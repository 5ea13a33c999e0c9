// StoredColumns: stored property values of nodes (or, in a second set, of edges) by key, one
// column per key that reads asked for often enough, indexed by element id and filled on first
// touch.
//
// A query that reads a property once per row reads the same nodes many times (a group-by over
// edges reads each endpoint's property once per incident edge), and a warm query reads what
// the last one read. Through the record each read locates the cell, checks its head and walks
// its properties comparing keys; a column answers a repeated read with one array access.
//
// Only the stored base is kept, which never changes while the file is open: the overlay's
// pending changes are applied above it by every read (LazyGraphStore::try_node_prop), so no
// change has to drop a column. A save replaces the store, and with it the columns.
// Integers, floats, booleans, texts (as their string id) and absence are kept; lists, records
// and stored nulls are read from the record every time.
//
// Owned by one LazyGraphStore, inside a Cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::store {

class StoredColumns {
 public:
  // kSmallInt + v stands for the integer v (0 <= v < 240) with no word: ages, counts, small
  // codes are read from the state array alone, a byte per node, which stays in the cache where
  // the words of a large graph do not.
  enum State : std::uint8_t { kUnread = 0, kAbsent, kInt, kFloat, kBool, kString, kOther, kSmallInt = 16 };
  static constexpr std::uint64_t kSmallIntEnd = 256 - kSmallInt;
  struct Column {
    std::string key;
    std::uint32_t reads = 0;           // reads counted while `state` is empty
    std::vector<std::uint8_t> state;   // per stored node: one of the states above, or kSmallInt + v
    std::vector<std::uint64_t> words;  // per stored node: the integer, float bits, boolean or string id
    // Whether every stored node holds an integer, no two the same: -1 not yet worked out.
    std::int8_t distinct_ints = -1;
    // Reads of entries still unread once `state` is made, until the rest is filled in id order.
    std::uint32_t misses = 0;
    bool filled = false;  // the fill in id order has run (or is running)
    // Where the column's integers all lie within kNarrowSpan of the least and some of them need a
    // word (years, codes past the state byte's): per stored element its integer less
    // `narrow_base` as a byte, kNarrowOther where the state and the word must answer. A count
    // or a group over a million edges then reads a byte of each instead of nine. Made once,
    // over the column read through; narrow_made: -1 not yet worked out, 0 none, 1 made.
    std::vector<std::uint8_t> narrow;
    std::int64_t narrow_base = 0;
    std::int8_t narrow_made = -1;
  };
  static constexpr std::uint8_t kNarrowOther = 255;
  static constexpr std::int64_t kNarrowSpan = kNarrowOther - 1;

  // Works out `c`'s narrow form once (see Column::narrow); entries still unread are kNarrowOther.
  static void make_narrow(Column& c);
  // The column of `key` if made, without counting a read.
  Column* find(std::string_view key);

  // The column of `key` over `node_count` stored nodes, counting this read; null until the key
  // has been read often enough (a point lookup never pays for a column over every node) or
  // when TORVEL_DISABLE_PROP_COLUMNS was set when the column would have been made.
  Column* column_for(std::string_view key, std::uint32_t node_count, bool enabled);
  // The column of `key`, made now whatever the read count: for a scan that reads the key of
  // every node of a label. Null when TORVEL_DISABLE_PROP_COLUMNS is set.
  Column* column_now(std::string_view key, std::uint32_t node_count, bool enabled);

  // Whether this read of an unread entry of `c` is the one after which the rest of the column
  // is filled in id order. Rows meet elements in the join's order, and over a large graph each
  // such read finds its record on a page the cache no longer holds (a file read per edge of a
  // million, several seconds); in id order the records come page by page, a read per page.
  // A point lookup's few reads never get there.
  static bool fill_now(Column& c) {
    if (c.filled || ++c.misses <= c.state.size() / kFillAfterPart + kColumnAfter) return false;
    c.filled = true;
    return true;
  }

 private:
  static constexpr std::uint32_t kColumnAfter = 512;
  static constexpr std::size_t kFillAfterPart = 64;

  std::vector<Column> columns_;  // few: the keys queries read per row
};

}  // namespace torvel::store
