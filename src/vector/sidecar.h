// Vector sidecar files: discovery, layout and decoding.
//
// Each vector attribute of a database g.gdb lives in its own file g.gdb.vec.<attribute> in
// the database's directory, written by an outside tool from the same graph. This system only
// finds and reads these files. Layout (little-endian):
//
//   0    8  magic "VSCAR1\0\0"
//   8    4  version, 1
//   12   4  dimension d
//   16   4  row count c
//   20   1  metric tag (0 L2 squared, 1 cosine, 2 negative dot)
//   21   1  flags: bit 0 = an HNSW block follows the vectors; other bits ignored
//   22   2  reserved
//   24   8  graph fingerprint (graph_fingerprint)
//   32   4  attribute name length N
//   36   N  attribute name, UTF-8
//        4c node ids, strictly ascending; row i belongs to node ids[i]
//      4cd  vectors, row-major
//           the HNSW block when flag bit 0 is set (vector/hnsw.h); then anything, ignored
//
// A file is read only when it is a regular file. It is mapped read-only and its vectors are read
// where they lie, at any alignment; so are the ids and neighbour lists where they are 4-byte
// aligned in the file (36 + N a multiple of 4), which are otherwise copied out.
// TORVEL_DISABLE_UNALIGNED_SIDECAR_MAP (read per file) reads a file whose arrays are not aligned
// at once into a buffer placed so that they are. A file that is no sidecar of this version, or
// cannot be mapped, is read field by field. Every count is checked against the bytes the file holds before anything is allocated
// or read for it, so a damaged or hostile file costs a warning, never a crash or an allocation
// beyond its size. A mapped file is read for as long as the database is open: a new sidecar
// replaces an old one by a rename, never by rewriting the file in place.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/slab.h"
#include "vector/byte_reader.h"
#include "vector/hnsw.h"

namespace torvel::vector {

// FNV-1a 64 over the stored node count and then the stored edge count, each as u64
// little-endian: what ties a sidecar to the graph it was built from.
std::uint64_t graph_fingerprint(std::uint64_t node_count, std::uint64_t edge_count);

struct Sidecar {
  std::string attr;                  // the attribute name stored in the file
  std::uint32_t dim = 0;
  std::uint8_t metric = 0;           // 0, 1 or 2
  std::uint64_t fingerprint = 0;
  util::Slab<std::uint32_t> ids;     // c node ids, strictly ascending
  util::LooseSlab<float> vectors;    // c x dim values, at any alignment
  std::optional<Hnsw> hnsw;          // present exactly when flag bit 0 is set

  // The sidecars of the database at `db_path`: (attribute, path) for each entry of its
  // directory (the current one when the path has none) named for it, sorted by attribute
  // bytes. An unlistable directory gives none.
  static std::vector<std::pair<std::string, std::string>> discover(const std::string& db_path);
  // The attribute `candidate` holds for the database at `db_path`: the rest of its file name
  // after "<database file name>.vec.", not empty. Invalid UTF-8 in either name reads as U+FFFD.
  static std::optional<std::string> attr_from_path(const std::string& db_path, const std::string& candidate);
  // Reads and decodes the file at `path`. A file that cannot be opened or read, or that is not
  // a regular file, gives the system's error unchanged ("not a regular file" for a FIFO or a
  // device, which are never read); a decoding failure gives "{path}: {message}" of its kind,
  // the path shown as text (invalid UTF-8 as U+FFFD). The file is mapped read-only and decoded
  // in place (decode_in_place); where it cannot be mapped it is read field by field. Without
  // `map_unaligned` a file whose arrays do not start at a multiple of 4 bytes is read into an
  // aligned buffer instead of mapped (TORVEL_DISABLE_UNALIGNED_SIDECAR_MAP).
  static std::expected<Sidecar, util::IoError> read_from_path(const std::string& path, bool map_unaligned = true);
  // Decodes a whole sidecar; errors are InvalidData or the truncation error (UnexpectedEof).
  static std::expected<Sidecar, util::IoError> decode(std::span<const std::uint8_t> bytes);
  // decode, with the same verdicts, for a sidecar that reads its vectors where they lie in
  // `bytes`, and its ids and neighbour lists too where they are aligned for u32 (otherwise
  // copied out at once), and keeps `keeper`, the owner of the bytes, alive.
  static std::expected<Sidecar, util::IoError> decode_in_place(std::span<const std::uint8_t> bytes,
                                                               std::shared_ptr<const void> keeper);
  // Decodes from the reader's position; with `bytes` and a keeper, the reader reads `bytes` from
  // their start and the arrays are taken in place.
  static std::expected<Sidecar, util::IoError> decode_from(ByteReader& reader, std::span<const std::uint8_t> bytes = {},
                                                           std::shared_ptr<const void> keeper = nullptr);
};

}  // namespace torvel::vector
