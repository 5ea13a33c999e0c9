// The triple-index sidecar: a built TripleIndex saved next to its database as `<db>.ltj`, so
// that a later open loads it instead of walking every edge.
//
// A sidecar belongs to one state of the stored graph: the fingerprint of the store's sidecar
// key (graph id, stored node and edge counts) is written into its header and compared on load;
// the store removes the file when it saves a new database file. Integers are in the writer's
// byte order (an endianness mark lets a reader of the other order refuse the file) and every
// section starts at a multiple of 8:
//
//   header (40 bytes)  "LTJSIDE1", u32 version 2, u32 word size 64, u64 mark 0x0102030405060708,
//                      u64 fingerprint, u8 representation (1 compact, 0 array), 7 zero bytes
//   labels             u64 count, then per label: u64 length, the bytes, zero fill
//   array body         per ordering (SPO SOP POS PSO OSP OPS): u64 count, 16-byte tuples
//   compact body       u64 raw_len, u32 array leaf_offsets, u32 array leaf_eids, then per trie:
//                      u64 bit length, u64 zero count, u64 array words, u32 array samples,
//                      u64 width, u64 value count, u64 array packed values, u64 leaf base
//
//   any-direction      optional, after a compact body only: "LTJANYD1", then a compact body of
//   section            the index's any-direction variant holding its SPO, SOP and POS tries
//                      (its OPS, OSP and PSO tries are the same ones with source and target
//                      exchanged); its label ids are the index's
//
// (a u32 array is a u64 count, the values and zero fill; a u64 array a u64 count and the
// values). A reader that does not know the section ignores it, as any bytes after the body;
// a reader that does checks it only when the variant is first wanted. The delta and the build
// state are not written; successor tables are rebuilt on load.
//
// Nothing read from a sidecar is trusted: every count is bounded by the bytes that remain,
// every product is checked, and the decoded structure is validated (block layout, ascending
// keys, node, label and edge ids within the graph) before it is used, so a damaged or hostile
// file is refused, never followed out of bounds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph_access.h"
#include "runtime/ltj/triple_index.h"
#include "util/error.h"
#include "util/switches.h"

namespace torvel::runtime::ltj::persist {

inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 40;

// Why a sidecar is not used.
struct Reject {
  enum class Kind {
    NoSidecar,    // the file is not there
    TooShort,     // fewer bytes than a header
    BadMagic,
    Version,      // a: the stored version
    WordSize,     // a: the stored word size
    Endianness,
    Fingerprint,  // a: expected, b: stored
    Repr,         // a: wanted (1 compact), b: stored
    Truncated,    // what: the field being read
    Io,           // what: the error's text
    Damaged,      // what: the inconsistency found
  };
  Kind kind;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::string what = {};

  // The text shown on the open trace.
  std::string text() const;
  friend bool operator==(const Reject&, const Reject&) = default;
};

// `db_path` with ".ltj" appended.
std::string path_for(std::string_view db_path);

// The graph fingerprint of a key: graph id, node count and edge count folded word by word.
std::uint64_t fingerprint(const model::SidecarKey& key);

// The whole file for `index` under `key`, with the section of `variant` (its any-direction
// variant) when it is given and both are compact.
std::vector<std::uint8_t> encode(const TripleIndex& index, const model::SidecarKey& key,
                                 const TripleIndex* variant = nullptr);

// Writes the file at `sidecar_path` as a save writes a database (store::ReplacementFile): unnamed
// in the same directory, synced, then named and renamed over the path, so that a killed process
// leaves nothing behind; where the file system refuses unnamed files, under a fresh name beside
// it from the start (created exclusively, so nothing already there, a symbolic link included, is
// followed or blocks the write). The new file is dropped on failure. Ctrl-C, seen through the
// interrupt hook while the file is written, throws util::Interrupted and leaves no file.
// `switches` say whether unnamed files may be tried (TORVEL_DISABLE_TMPFILE).
std::expected<void, util::IoError> write_to_path(const TripleIndex& index, const std::string& sidecar_path,
                                                 const model::SidecarKey& key, const util::Switches& switches,
                                                 const TripleIndex* variant = nullptr);
// write_to_path at path_for(key.path).
std::expected<void, util::IoError> write_for(const TripleIndex& index, const model::SidecarKey& key,
                                             const util::Switches& switches, const TripleIndex* variant = nullptr);

// The index held by `bytes`, when they were written for `key` in the wanted representation and
// hold a sound structure. Bytes after the body are ignored. The index copies what it keeps.
// How a sidecar is read; each field is a road the tests compare with the plainer one.
struct ReadRoads {
  bool fast_checks = true;  // word-at-a-time structure checks, else one entry at a time
  bool mapped = true;       // the file mapped, else read into a buffer
  bool variant = true;      // the any-direction section read (and written), else ignored
  static ReadRoads of(const util::Switches& switches);
};

std::expected<TripleIndex, Reject> decode(std::span<const std::uint8_t> bytes, const model::SidecarKey& key,
                                          bool want_compact, ReadRoads roads = {});
// decode, with the same verdicts, for an index that reads the compact arrays where they lie in
// `bytes` (those aligned for their elements) and keeps `keeper`, the owner of the bytes, alive.
std::expected<TripleIndex, Reject> decode_in_place(std::span<const std::uint8_t> bytes,
                                                   std::shared_ptr<const void> keeper, const model::SidecarKey& key,
                                                   bool want_compact, ReadRoads roads = {});

// decode_in_place of the sidecar file of `key`, mapped read-only (read into a buffer where it
// cannot be mapped, or when `roads` says so). NoSidecar when its metadata cannot be read; a file
// that is not a regular file is Io.
std::expected<TripleIndex, Reject> read_for(const model::SidecarKey& key, bool want_compact, ReadRoads roads = {});

// TORVEL_DISABLE_ANYDIR_SIDECAR present: the any-direction section is neither written nor read.
inline bool variant_sidecar_disabled(const util::Switches& switches) { return !ReadRoads::of(switches).variant; }

// The any-direction variant of `main` from where its stored_variant() says: the section of
// its sidecar, checked as the body is (the section's tries and edge ids), or the
// representation already made. NoSidecar when there is none; a damaged section is refused as
// a damaged body is.
std::expected<TripleIndex, Reject> decode_variant(const TripleIndex& main, ReadRoads roads = {});

// Deletes the sidecar of the database at `db_path`; a missing file counts as success.
std::expected<void, util::IoError> remove_for(std::string_view db_path);

}  // namespace torvel::runtime::ltj::persist
