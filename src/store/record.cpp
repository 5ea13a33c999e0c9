/*
 * Turns graph nodes and edges into little-endian byte records and back, and packs those records as
 * cells into slotted pages. An edge is a node record with nine bytes behind it, so the edge
 * functions call the node ones in both directions. Decoders share one position that moves forward
 * through a span and is checked against its end. Cells grow down from the page end while their
 * slot offsets grow up from the header, and the page and slot returned on storing lead slot_cell
 * back to the same bytes. A CellWriter needs a flush after its last cell, because its current page
 * is held in memory until then.
 */
#include "store/record.h"

#include <bit>
#include <cstring>
#include <string>

#include "pager/pager.h"

namespace torvel::store {

using pager::get_u16;
using pager::Page;
using util::IoError;

// Lists and records compare element by element through this same operator, so the bitwise rule for
// floats holds at any nesting depth.
bool operator==(const PropValue& a, const PropValue& b) {
  // Equal indexes are what make the std::get<double> on b valid below; on another alternative it
  // would throw.
  if (a.v.index() != b.v.index()) return false;
  if (const double* x = std::get_if<double>(&a.v)) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.v));
  }
  return a.v == b.v;
}

// ---- Encoding ----

namespace {

// The type of the argument fixes the stored width, which is why callers cast counts to u16 or u32
// before passing them.
template <class T>
void append_le(Bytes& out, T v) {
  // Kept as an offset, since the resize may move the buffer and leave an earlier pointer dangling.
  const std::size_t at = out.size();
  out.resize(at + sizeof v);
  pager::store_le(out.data() + at, v);
}

// Runs before a size is narrowed to u32: 4294967296 entries would otherwise be stored as a count
// of 0.
std::expected<void, IoError> check_u32_count(std::size_t n) {
  if (n > UINT32_MAX) {
    return std::unexpected(IoError::other("a list or record of " + std::to_string(n) +
                                          " entries cannot be stored (at most 4294967295)"));
  }
  return {};
}

}  // namespace

// Writes the tag byte, then the payload, calling itself for nested values. On failure the bytes
// appended so far stay in `out`.
std::expected<void, IoError> encode_prop_value(Bytes& out, const PropValue& value) {
  out.push_back(value.tag());
  switch (value.v.index()) {
    // The cast keeps the two's complement bits, so -1 is stored as eight 0xFF bytes and
    // decode_value casts it back.
    case 0: append_le(out, static_cast<std::uint64_t>(std::get<0>(value.v))); break;
    case 1: append_le(out, std::get<1>(value.v).id); break;
    case 2: out.push_back(std::get<2>(value.v) ? 1 : 0); break;
    case 3: append_le(out, std::bit_cast<std::uint64_t>(std::get<3>(value.v))); break;
    // A list of integer 7 and null takes 15 bytes: tag 4, a four-byte count of 2, nine bytes for
    // the integer and one for the null.
    case 4: {
      const auto& xs = std::get<4>(value.v);
      if (auto r = check_u32_count(xs.size()); !r) return r;
      append_le(out, static_cast<std::uint32_t>(xs.size()));
      for (const PropValue& x : xs) {
        if (auto r = encode_prop_value(out, x); !r) return r;
      }
      break;
    }
    case 5: {
      const auto& fs = std::get<5>(value.v);
      if (auto r = check_u32_count(fs.size()); !r) return r;
      append_le(out, static_cast<std::uint32_t>(fs.size()));
      for (const PropField& f : fs) {
        // The key comes before the value's tag, so the smallest field is 5 bytes; decode_value
        // relies on that minimum to reject impossible counts.
        append_le(out, f.key);
        if (auto r = encode_prop_value(out, f.value); !r) return r;
      }
      break;
    }
    default: break;  // null: the tag alone
  }
  return {};
}

// Has two ways to write the same layout: a presized one for flat values and an appending one once
// a list or record occurs. decode_node reads both alike, so a format change must be made in each.
// The count checks come first and leave `out` untouched when they refuse.
std::expected<void, IoError> encode_node_into(Bytes& out, std::uint32_t name_id, std::span<const std::uint32_t> labels,
                                              std::span<const PropField> props) {
  // Without this, 65536 labels would be narrowed to a count of 0 while the labels still followed.
  if (labels.size() > kMaxRecordCount) {
    return std::unexpected(IoError::other("an element with " + std::to_string(labels.size()) +
                                          " labels cannot be stored (at most 65535)"));
  }
  if (props.size() > kMaxRecordCount) {
    return std::unexpected(IoError::other("an element with " + std::to_string(props.size()) +
                                          " properties cannot be stored (at most 65535)"));
  }
  // Elements whose values are all flat (every imported column, most stored elements) are
  // sized up front and written through a pointer: one resize instead of one per field.
  std::size_t bytes = 4 + 2 + 4 * labels.size() + 2;
  bool flat = true;
  for (const PropField& p : props) {
    // Payload bytes by tag, not counting the tag itself. The entries for 4 and 5 are not read,
    // because the loop stops at those tags first.
    static constexpr std::uint8_t kFlatSize[] = {8, 4, 1, 8, 0, 0, 0};
    const std::uint8_t tag = p.value.tag();
    if (tag == 4 || tag == 5) {
      flat = false;
      break;
    }
    // Key, tag and payload. One label and one boolean property give 4 + 2 + 4 + 2 = 12, plus 4 + 1
    // + 1 = 6, so 18 bytes.
    bytes += 4 + 1 + kFlatSize[tag];
  }
  if (flat) {
    const std::size_t at = out.size();
    out.resize(at + bytes);
    // This pointer stays good because nothing below resizes `out`. The writes carry no bounds
    // check: they must add up to exactly the size computed above.
    std::uint8_t* w = out.data() + at;
    auto put = [&w](auto v) {
      pager::store_le(w, v);
      w += sizeof v;
    };
    put(name_id);
    put(static_cast<std::uint16_t>(labels.size()));
    for (std::uint32_t l : labels) put(l);
    put(static_cast<std::uint16_t>(props.size()));
    for (const PropField& p : props) {
      put(p.key);
      *w++ = p.value.tag();
      switch (p.value.v.index()) {
        case 0: put(static_cast<std::uint64_t>(std::get<0>(p.value.v))); break;
        case 1: put(std::get<1>(p.value.v).id); break;
        case 2: *w++ = std::get<2>(p.value.v) ? 1 : 0; break;
        case 3: put(std::bit_cast<std::uint64_t>(std::get<3>(p.value.v))); break;
        default: break;  // null: the tag alone
      }
    }
    return {};
  }
  // A nested value's size is not known without walking it, so this path lets the buffer grow field
  // by field.
  append_le(out, name_id);
  append_le(out, static_cast<std::uint16_t>(labels.size()));
  for (std::uint32_t l : labels) append_le(out, l);
  append_le(out, static_cast<std::uint16_t>(props.size()));
  for (const PropField& p : props) {
    append_le(out, p.key);
    if (auto r = encode_prop_value(out, p.value); !r) return r;
  }
  return {};
}

std::expected<Bytes, IoError> encode_node(std::uint32_t name_id, std::span<const std::uint32_t> labels,
                                          std::span<const PropField> props) {
  Bytes out;
  if (auto r = encode_node_into(out, name_id, labels, props); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, IoError> encode_edge_into(Bytes& out, std::uint32_t name_id, std::span<const std::uint32_t> labels,
                                              std::span<const PropField> props, std::uint32_t src,
                                              std::uint32_t tgt, bool directed) {
  if (auto r = encode_node_into(out, name_id, labels, props); !r) return r;
  const std::size_t at = out.size();
  // Four bytes of source, four of target and one for the direction.
  out.resize(at + 9);
  pager::store_le(out.data() + at, src);
  pager::store_le(out.data() + at + 4, tgt);
  // Note the inversion: a directed edge is stored as 0.
  out[at + 8] = directed ? 0 : 1;
  return {};
}

std::expected<Bytes, IoError> encode_edge(std::uint32_t name_id, std::span<const std::uint32_t> labels,
                                          std::span<const PropField> props, std::uint32_t src, std::uint32_t tgt,
                                          bool directed) {
  Bytes out;
  if (auto r = encode_edge_into(out, name_id, labels, props, src, tgt, directed); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// ---- Decoding ----

namespace {

// The result converts to the return type of any decoder here. `pos` should be the start of the
// field that did not fit, which holds after a failed take because that leaves the position alone.
std::unexpected<IoError> truncated(std::size_t pos, std::size_t need, std::size_t size) {
  return std::unexpected(IoError::invalid_data("damaged record: " + std::to_string(need) + " bytes needed at byte " +
                                               std::to_string(pos) + " of a " + std::to_string(size) +
                                               "-byte record"));
}

// Reads a fixed-size field at `pos` and advances it; false when the bytes end first.
template <class T>
bool take(std::span<const std::uint8_t> b, std::size_t& pos, T& out) {
  if (!pager::fits(b.size(), pos, sizeof(T))) return false;
  out = pager::load_le<T>(b.data() + pos);
  pos += sizeof(T);
  return true;
}

// Values nested deeper than this cannot fit in a cell (each level takes at least 5 bytes), so
// the limit only stops a hostile buffer from exhausting the stack.
constexpr int kMaxDepth = 1024;

std::expected<PropValue, IoError> decode_value(std::span<const std::uint8_t> b, std::size_t& pos, int depth) {
  // The outermost value has depth 0, so a value inside 1024 containers still decodes and one
  // inside 1025 is refused.
  if (depth > kMaxDepth) return std::unexpected(IoError::invalid_data("damaged record: values nested too deeply"));
  std::uint8_t tag;
  if (!take(b, pos, tag)) return truncated(pos, 1, b.size());
  switch (tag) {
    case 0: {
      std::uint64_t x;
      if (!take(b, pos, x)) return truncated(pos, 8, b.size());
      return PropValue::integer(static_cast<std::int64_t>(x));
    }
    case 1: {
      std::uint32_t id;
      if (!take(b, pos, id)) return truncated(pos, 4, b.size());
      return PropValue::string(id);
    }
    case 2: {
      std::uint8_t x;
      if (!take(b, pos, x)) return truncated(pos, 1, b.size());
      // Any nonzero byte reads as true, although the encoder writes only 0 or 1.
      return PropValue::boolean(x != 0);
    }
    case 3: {
      std::uint64_t x;
      if (!take(b, pos, x)) return truncated(pos, 8, b.size());
      return PropValue::floating(std::bit_cast<double>(x));
    }
    case 4: {
      std::uint32_t n;
      if (!take(b, pos, n)) return truncated(pos, 4, b.size());
      // Every element takes at least its tag byte: a count beyond the remaining bytes is
      // damage, caught before anything is reserved from it.
      if (n > b.size() - pos) return truncated(pos, n, b.size());
      PropValue::List xs;
      xs.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto x = decode_value(b, pos, depth + 1);
        if (!x) return std::unexpected(std::move(x.error()));
        xs.push_back(std::move(*x));
      }
      return PropValue::list(std::move(xs));
    }
    case 5: {
      std::uint32_t n;
      if (!take(b, pos, n)) return truncated(pos, 4, b.size());
      // A field needs at least a 4-byte key and a 1-byte tag, so 12 remaining bytes allow at most
      // 2 fields. Dividing avoids the overflow that n * 5 could have with a 32-bit size_t.
      if (n > (b.size() - pos) / 5) return truncated(pos, std::size_t{n} * 5, b.size());
      PropValue::Record fs;
      fs.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t key;
        if (!take(b, pos, key)) return truncated(pos, 4, b.size());
        auto x = decode_value(b, pos, depth + 1);
        if (!x) return std::unexpected(std::move(x.error()));
        fs.push_back(PropField{key, std::move(*x)});
      }
      return PropValue::record(std::move(fs));
    }
    case 6: return PropValue::null();
    default:
      return std::unexpected(IoError::invalid_data("unknown property value type: " + std::to_string(tag)));
  }
}

}  // namespace

std::expected<PropValue, IoError> decode_prop_value(std::span<const std::uint8_t> b, std::size_t& pos) {
  return decode_value(b, pos, 0);
}

// Bytes after the last property are not an error here; the returned position lets decode_edge go
// on from there.
std::expected<std::pair<DecodedNode, std::size_t>, IoError> decode_node(std::span<const std::uint8_t> b) {
  DecodedNode node;
  std::size_t pos = 0;
  std::uint16_t nlabels;
  if (!take(b, pos, node.name_id)) return truncated(pos, 4, b.size());
  if (!take(b, pos, nlabels)) return truncated(pos, 2, b.size());
  // Covers the whole label array at once, which is why the loop below can ignore the result of
  // take.
  if (!pager::fits(b.size(), pos, std::size_t{nlabels} * 4)) return truncated(pos, std::size_t{nlabels} * 4, b.size());
  node.labels.resize(nlabels);
  for (std::uint16_t i = 0; i < nlabels; ++i) take(b, pos, node.labels[i]);
  std::uint16_t nprops;
  if (!take(b, pos, nprops)) return truncated(pos, 2, b.size());
  // Only a lower bound, to limit the reserve: each property's real length is checked as it is
  // read.
  if (std::size_t{nprops} * 5 > b.size() - pos) return truncated(pos, std::size_t{nprops} * 5, b.size());
  node.props.reserve(nprops);
  for (std::uint16_t i = 0; i < nprops; ++i) {
    std::uint32_t key;
    if (!take(b, pos, key)) return truncated(pos, 4, b.size());
    auto v = decode_prop_value(b, pos);
    if (!v) return std::unexpected(std::move(v.error()));
    node.props.push_back(PropField{key, std::move(*v)});
  }
  return std::pair{std::move(node), pos};
}

std::expected<DecodedEdge, IoError> decode_edge(std::span<const std::uint8_t> b) {
  auto n = decode_node(b);
  if (!n) return std::unexpected(std::move(n.error()));
  DecodedEdge e;
  e.node = std::move(n->first);
  std::size_t pos = n->second;
  std::uint8_t dir;
  // A failed read may come after `pos` has already moved, so the error reports the start of the
  // nine-byte tail instead.
  if (!take(b, pos, e.src) || !take(b, pos, e.tgt) || !take(b, pos, dir)) return truncated(n->second, 9, b.size());
  e.directed = dir == 0;
  return e;
}

// ---- Slotted pages ----

std::expected<std::span<const std::uint8_t>, IoError> slot_cell(const Page& page, std::uint32_t page_no,
                                                                std::uint32_t slot) {
  const std::size_t count = slot_count(page);
  // Bounding the count first keeps the slot reads inside the page: 2044 slots end at 8 + 4088 =
  // 4096.
  if (count > kMaxSlots) {
    return std::unexpected(IoError::invalid_data("page " + std::to_string(page_no) + ": slot count " +
                                                 std::to_string(count) + " exceeds " + std::to_string(kMaxSlots)));
  }
  if (slot >= count) {
    return std::unexpected(IoError::invalid_data("page " + std::to_string(page_no) + ": slot " + std::to_string(slot) +
                                                 " not below the slot count " + std::to_string(count)));
  }
  const std::size_t dir_end = kSlottedHeader + 2 * count;
  const std::size_t start = get_u16(page, kSlottedHeader + 2 * std::size_t{slot});
  // No cell length is stored: a cell ends where the previous slot's cell starts, and slot 0 ends
  // at the page end. With offsets 4000 and 3900, slot 0 is 4000..4096 and slot 1 is 3900..4000.
  // Cells must therefore lie in slot order without gaps.
  const std::size_t end = slot == 0 ? pager::kPageSize : get_u16(page, kSlottedHeader + 2 * (std::size_t{slot} - 1));
  if (start < dir_end || end > pager::kPageSize || end < start) {
    return std::unexpected(IoError::invalid_data("page " + std::to_string(page_no) + ": cell of slot " +
                                                 std::to_string(slot) + " has damaged bounds " +
                                                 std::to_string(start) + ".." + std::to_string(end)));
  }
  // The span points into `page` and is valid only as long as that page's bytes are.
  return std::span<const std::uint8_t>(page.data() + start, end - start);
}

// Only the last listed page is tried, so space left on earlier pages is not filled later.
std::expected<RecordLoc, IoError> store_cell(pager::Pager& pager, pager::PageType type,
                                             std::span<const std::uint8_t> cell, std::vector<std::uint32_t>& pages) {
  const std::size_t len = cell.size();
  if (!pages.empty()) {
    const std::uint32_t last = pages.back();
    auto view = pager.view_page(last);
    if (!view) return std::unexpected(std::move(view.error()));
    const std::size_t count = slot_count(**view);
    // Bytes 4 and 5 hold the lowest cell start. The clamp keeps the copy below from running past
    // the page end.
    const std::size_t start = std::min<std::size_t>(get_u16(**view, 4), pager::kPageSize);
    const std::size_t used = kSlottedHeader + 2 * count;
    // Guards against unsigned wraparound when the directory reaches or passes the cell start.
    const std::size_t free = start > used ? start - used : 0;
    // The extra 2 bytes are for the new slot offset. After one 96-byte cell, start is 4000 and
    // used is 10, so 3990 bytes are free and a cell of up to 3988 fits.
    if (free >= len + 2) {
      const std::size_t at = start - len;
      auto r = pager.update_page(last, [&](Page& p) {
        // An empty span may have a null data pointer, which memcpy does not accept even for zero
        // bytes.
        if (len != 0) std::memcpy(p.data() + at, cell.data(), len);
        pager::put_u16(p, 4, static_cast<std::uint16_t>(at));
        pager::put_u16(p, kSlottedHeader + 2 * count, static_cast<std::uint16_t>(at));
        pager::put_u16(p, 2, static_cast<std::uint16_t>(count + 1));
      });
      if (!r) return std::unexpected(std::move(r.error()));
      // Slots count from 0, so the old count is the new cell's slot.
      return RecordLoc{last, static_cast<std::uint16_t>(count)};
    }
  }
  auto page_no = pager.allocate_page();
  if (!page_no) return std::unexpected(std::move(page_no.error()));
  if (len > kMaxCell) return std::unexpected(IoError::other("cell too large for page"));
  Page p{};
  // The first cell ends at the page end; an empty one gives 4096, which still fits the u16 offset.
  const std::size_t at = pager::kPageSize - len;
  p[0] = static_cast<std::uint8_t>(type);
  pager::put_u16(p, 2, 1);
  pager::put_u16(p, 4, static_cast<std::uint16_t>(at));
  pager::put_u16(p, kSlottedHeader, static_cast<std::uint16_t>(at));
  if (len != 0) std::memcpy(p.data() + at, cell.data(), len);
  if (auto r = pager.write_page(*page_no, p); !r) return std::unexpected(std::move(r.error()));
  // Listed only after the write succeeded, so a failed write leaves `pages` as it was.
  pages.push_back(*page_no);
  return RecordLoc{*page_no, 0};
}

// Places cells by the same arithmetic as store_cell, but in held_, so adding to the current page
// needs no pager call.
std::expected<RecordLoc, IoError> CellWriter::store(pager::Pager& pager, std::span<const std::uint8_t> cell) {
  const std::size_t len = cell.size();
  if (!pages_.empty()) {
    Page& p = held_;
    const std::size_t count = slot_count(p);
    const std::size_t start = std::min<std::size_t>(get_u16(p, 4), pager::kPageSize);
    const std::size_t used = kSlottedHeader + 2 * count;
    const std::size_t free = start > used ? start - used : 0;
    if (free >= len + 2) {
      const std::size_t at = start - len;
      if (len != 0) std::memcpy(p.data() + at, cell.data(), len);
      pager::put_u16(p, 4, static_cast<std::uint16_t>(at));
      pager::put_u16(p, kSlottedHeader + 2 * count, static_cast<std::uint16_t>(at));
      pager::put_u16(p, 2, static_cast<std::uint16_t>(count + 1));
      return RecordLoc{pages_.back(), static_cast<std::uint16_t>(count)};
    }
  }
  // Must come before the new number is listed and held_ is cleared: flush writes held_ to the last
  // listed page.
  if (auto r = flush(pager); !r) return std::unexpected(std::move(r.error()));
  auto page_no = pager.allocate_page();
  if (!page_no) return std::unexpected(std::move(page_no.error()));
  if (len > kMaxCell) return std::unexpected(IoError::other("cell too large for page"));
  // Listed first: the held page changes only once the page is in the list.
  pages_.push_back(*page_no);
  Page& p = held_;
  // Clears the previous page's cells, which would otherwise be written out again as leftover bytes
  // in this one.
  p.fill(0);
  const std::size_t at = pager::kPageSize - len;
  p[0] = static_cast<std::uint8_t>(type_);
  pager::put_u16(p, 2, 1);
  pager::put_u16(p, 4, static_cast<std::uint16_t>(at));
  pager::put_u16(p, kSlottedHeader, static_cast<std::uint16_t>(at));
  if (len != 0) std::memcpy(p.data() + at, cell.data(), len);
  return RecordLoc{*page_no, 0};
}

// Keeps held_ and the page list, so later cells can still join the same page; another flush then
// writes that page again with them included.
std::expected<void, IoError> CellWriter::flush(pager::Pager& pager) {
  if (pages_.empty()) return {};
  return pager.write_page(pages_.back(), held_);
}

}  // namespace torvel::store
