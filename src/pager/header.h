// Page 0 of a database file: magic, format version, the pager's page bookkeeping, element
// counts, the roots of every stored structure, the active graph type's name and the file's
// identity. FileHeader is the decoded form; the Pager owns the authoritative copy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "pager/page.h"
#include "util/error.h"

namespace torvel::pager {

// "RADER" and a zero byte.
inline constexpr std::uint8_t kMagic[6] = {'R', 'A', 'D', 'E', 'R', 0};
inline constexpr std::uint16_t kFormatVersion = 2;     // written into every new file
inline constexpr std::uint16_t kMinFormatVersion = 1;  // oldest layout still opened
// Room for the active graph type's name, its terminating zero byte included.
inline constexpr std::size_t kActiveNameBytes = 32;

struct FileHeader {
  std::uint16_t version = kFormatVersion;
  std::uint32_t page_size = kPageSize;  // written, never trusted
  std::uint32_t page_count = 1;         // page 0 included
  std::uint32_t free_list_head = 0;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t string_table_root = 0;
  std::uint32_t reserved_32 = 0;  // kept as read, so a rewrite preserves it
  std::uint32_t reserved_36 = 0;
  std::uint32_t node_label_index_root = 0;
  std::uint32_t legacy_adjacency_root = 0;
  std::uint32_t edge_label_index_root = 0;
  std::uint32_t node_locs_root = 0;
  std::uint32_t edge_topo_root = 0;
  std::uint32_t catalog_root = 0;
  std::optional<std::string> active_graph_type;
  std::uint32_t csr_root = 0;
  std::uint32_t index_spec_root = 0;
  std::uint32_t name_table_root = 0;
  std::uint64_t graph_id = 0;  // 0: a file no whole-graph save has stamped

  bool operator==(const FileHeader&) const = default;
};

// The page image of `h`. The active name is cut to its first 31 bytes (possibly inside a
// multi-byte character) so that a zero byte always ends the field.
Page to_page(const FileHeader& h);

// Decodes page 0. Fails only on a wrong magic: "not a GQL database file (bad magic)"
// (InvalidData); the version range is the pager's business. A name that is not UTF-8 reads
// as none.
std::expected<FileHeader, util::IoError> from_page(const Page& bytes);

// A fresh file identity: keyed SipHash-1-3 over the wall clock, the process id, a process-wide
// counter and fresh random bits, with bit 0 forced to 1. Never 0; two calls never repeat in
// practice, however close together.
std::uint64_t new_graph_id();

}  // namespace torvel::pager
