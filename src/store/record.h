// Node and edge records, the stored property value, and the slotted pages that hold records.
//
// A record is written once, as one cell of a slotted page of type NodeData or EdgeData, and
// read back through its RecordLoc. Text inside a record is always a string-table id.
//
// Every decoder here takes the bytes it may look at as a span and never reads outside it: a
// truncated record, an unknown value tag or a count larger than the bytes that follow gives
// an InvalidData error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "pager/page.h"
#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store {

using Bytes = std::vector<std::uint8_t>;

// Slotted page layout: 8-byte page header, u16 slot offsets from byte 8, cells packed down
// from the end of the page.
inline constexpr std::size_t kSlottedHeader = 8;
inline constexpr std::size_t kMaxCell = pager::kPageSize - kSlottedHeader - 2;  // 4086
inline constexpr std::size_t kMaxSlots = (pager::kPageSize - kSlottedHeader) / 2;  // 2044
// The u16 label and property counts of a record.
inline constexpr std::size_t kMaxRecordCount = 65535;

struct RecordLoc {
  std::uint32_t page = 0;
  std::uint16_t slot = 0;
  bool operator==(const RecordLoc&) const = default;
};

struct PropField;

// The stored form of a property value. The variant index is the tag byte of the encoding:
// 0 integer, 1 string id, 2 boolean, 3 float, 4 list, 5 record, 6 null.
struct PropValue {
  struct Str {
    std::uint32_t id;  // string-table id
    bool operator==(const Str&) const = default;
  };
  using List = std::vector<PropValue>;
  using Record = std::vector<PropField>;  // fields in stored order
  using Variant = std::variant<std::int64_t, Str, bool, double, List, Record, std::monostate>;
  Variant v;

  // Defined below PropField: a variant over a vector of an incomplete type must not be built
  // before that type is complete.
  PropValue();
  explicit PropValue(Variant x);
  static PropValue integer(std::int64_t i);
  static PropValue string(std::uint32_t id);
  static PropValue boolean(bool b);
  static PropValue floating(double d);
  static PropValue list(List xs);
  static PropValue record(Record fs);
  static PropValue null();

  std::uint8_t tag() const { return static_cast<std::uint8_t>(v.index()); }
  // Floats compare by bits, so NaN equals itself and 0.0 differs from -0.0.
  friend bool operator==(const PropValue& a, const PropValue& b);
};

struct PropField {
  std::uint32_t key;  // string-table id of the property or field name
  PropValue value;
  bool operator==(const PropField&) const = default;
};

inline PropValue::PropValue() : v(std::monostate{}) {}
inline PropValue::PropValue(Variant x) : v(std::move(x)) {}
inline PropValue PropValue::integer(std::int64_t i) { return PropValue(Variant(std::in_place_index<0>, i)); }
inline PropValue PropValue::string(std::uint32_t id) { return PropValue(Variant(std::in_place_index<1>, Str{id})); }
inline PropValue PropValue::boolean(bool b) { return PropValue(Variant(std::in_place_index<2>, b)); }
inline PropValue PropValue::floating(double d) { return PropValue(Variant(std::in_place_index<3>, d)); }
inline PropValue PropValue::list(List xs) { return PropValue(Variant(std::in_place_index<4>, std::move(xs))); }
inline PropValue PropValue::record(Record fs) { return PropValue(Variant(std::in_place_index<5>, std::move(fs))); }
inline PropValue PropValue::null() { return PropValue(); }

struct DecodedNode {
  std::vector<std::uint32_t> labels;  // string-table ids, record order
  std::vector<PropField> props;       // record order
  std::uint32_t name_id = 0;          // name-table id
  bool operator==(const DecodedNode&) const = default;
};

struct DecodedEdge {
  DecodedNode node;
  std::uint32_t src = 0;
  std::uint32_t tgt = 0;
  bool directed = true;
  bool operator==(const DecodedEdge&) const = default;
};

// ---- Encoding ----

// Appends one encoded value. Fails (Other) only for a list or record of more than 2^32 - 1
// entries, whose u32 count could not say so.
std::expected<void, util::IoError> encode_prop_value(Bytes& out, const PropValue& value);

// Appends the node record: u32 name id, u16 label count, labels, u16 property count,
// (u32 key, value) per property. More than 65535 labels or properties is refused (Other)
// rather than written with a count that disagrees with the entries.
std::expected<void, util::IoError> encode_node_into(Bytes& out, std::uint32_t name_id,
                                                    std::span<const std::uint32_t> labels,
                                                    std::span<const PropField> props);
std::expected<Bytes, util::IoError> encode_node(std::uint32_t name_id, std::span<const std::uint32_t> labels,
                                                std::span<const PropField> props);

// The node record followed by u32 source, u32 target and one byte: 0 directed, 1 undirected.
std::expected<void, util::IoError> encode_edge_into(Bytes& out, std::uint32_t name_id,
                                                    std::span<const std::uint32_t> labels,
                                                    std::span<const PropField> props, std::uint32_t src,
                                                    std::uint32_t tgt, bool directed);
std::expected<Bytes, util::IoError> encode_edge(std::uint32_t name_id, std::span<const std::uint32_t> labels,
                                                std::span<const PropField> props, std::uint32_t src,
                                                std::uint32_t tgt, bool directed);

// ---- Decoding (bounds-checked; InvalidData on damage) ----

// One value at `pos` of `bytes`, advancing `pos`. A tag above 6 gives
// "unknown property value type: {tag}".
std::expected<PropValue, util::IoError> decode_prop_value(std::span<const std::uint8_t> bytes, std::size_t& pos);

// The node record at the start of `bytes`, and the position after its last property.
std::expected<std::pair<DecodedNode, std::size_t>, util::IoError> decode_node(std::span<const std::uint8_t> bytes);

// The edge record: decode_node, then source, target and the direction byte (0 = directed).
std::expected<DecodedEdge, util::IoError> decode_edge(std::span<const std::uint8_t> bytes);

// ---- Slotted pages ----

// The slot count of a slotted page (u16 at byte 2).
inline std::uint16_t slot_count(const pager::Page& page) { return pager::get_u16(page, 2); }

// The bytes of cell `slot` of slotted page `page` (number `page_no`, for messages). Checks the
// slot against the slot count and the slot count against 2044, and that the cell lies between
// the end of the slot directory and the end of the page and does not run backwards.
std::expected<std::span<const std::uint8_t>, util::IoError> slot_cell(const pager::Page& page,
                                                                      std::uint32_t page_no,
                                                                      std::uint32_t slot);

// Appends `cell` to the last page of `pages` when it has room for the cell and one slot,
// otherwise starts a new page of `type` and appends its number to `pages`. A cell longer than
// 4086 bytes fails with "cell too large for page" (Other).
// REQUIRES: `pages` holds only slotted pages this caller wrote through `pager`.
std::expected<RecordLoc, util::IoError> store_cell(pager::Pager& pager, pager::PageType type,
                                                   std::span<const std::uint8_t> cell,
                                                   std::vector<std::uint32_t>& pages);

// store_cell for a writer that fills its pages one after the other: the last page is kept in
// memory, written when the next one starts and by flush(), instead of being read and updated
// in the pager for every cell. Pages, cells and locations come out as store_cell gives them.
class CellWriter {
 public:
  explicit CellWriter(pager::PageType type) : type_(type) {}
  std::expected<RecordLoc, util::IoError> store(pager::Pager& pager, std::span<const std::uint8_t> cell);
  // Writes the held page (nothing before the first cell).
  std::expected<void, util::IoError> flush(pager::Pager& pager);
  const std::vector<std::uint32_t>& pages() const { return pages_; }

 private:
  pager::PageType type_;
  std::vector<std::uint32_t> pages_;
  pager::Page held_{};  // the bytes of pages_.back()
};

}  // namespace torvel::store
