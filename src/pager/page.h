// The unit of the database file: a 4096-byte page, its type byte, and the little-endian field
// accessors every page format is written and read with.
//
// The accessors take a byte span and an offset; callers check the offset against the span
// first (the `fits` helper), so a damaged count can never move a read outside its page.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace torvel::pager {

inline constexpr std::size_t kPageSize = 4096;
using Page = std::array<std::uint8_t, kPageSize>;

// The first byte of every page but page 0.
enum class PageType : std::uint8_t {
  FileHeader = 0,
  NodeData = 1,
  EdgeData = 2,
  Adjacency = 3,
  LabelIndex = 4,
  StringTable = 5,
  Overflow = 6,
  Free = 7,
  Catalog = 8,
  SecondaryIndex = 9,
  NameTable = 10,
};

// Every byte above 10 reads as Free.
constexpr PageType page_type_from_byte(std::uint8_t b) {
  return b > 10 ? PageType::Free : static_cast<PageType>(b);
}

// "NodeData", "StringTable", ...: the names messages print.
std::string_view page_type_name(PageType t);

// True when `len` bytes starting at `off` lie inside a buffer of `size` bytes (no overflow).
constexpr bool fits(std::size_t size, std::size_t off, std::size_t len) {
  return off <= size && len <= size - off;
}

// ---- Little-endian fields. REQUIRES: fits(bytes.size(), off, sizeof field). ----

template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t off) {
  return load_le<std::uint16_t>(b.data() + off);
}
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t off) {
  return load_le<std::uint32_t>(b.data() + off);
}
inline std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t off) {
  return load_le<std::uint64_t>(b.data() + off);
}
inline void put_u16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
  store_le(b.data() + off, v);
}
inline void put_u32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  store_le(b.data() + off, v);
}
inline void put_u64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) {
  store_le(b.data() + off, v);
}

// The image `allocate_page` gives a page that extends the file: type Free, no entries,
// cell start 4096.
Page fresh_page();

}  // namespace torvel::pager
