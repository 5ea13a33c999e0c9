// The index-specification document: the declared secondary indexes of a database file, kept as
// specifications only (name, label, property, kind) and rebuilt from the data at each open.
//
// The document is a compact JSON array, one object per declared index in registry order, keys
// "name", "label", "prop", "kind" (0 hash, 1 B-tree), stored as a blob chain of SecondaryIndex
// pages whose root is the header's index_spec_root (0: no declared index).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/secondary_index.h"
#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store::secondary_index_io {

// A specification as read back from a file.
struct DeclaredSpec {
  std::string name;
  std::string label;
  std::string prop;
  IndexKind kind = IndexKind::Hash;
  bool operator==(const DeclaredSpec&) const = default;
};

// The document of the declared (non-automatic) specs, in order; empty text when there is none.
std::string encode_specs(std::span<const IndexSpec> specs);
// Reads the document: an array of objects (keys in any order, others ignored) or of
// four-element arrays; kind 0 is Hash, any other number up to 255 BTree. Errors are the JSON
// layer's texts ("missing field `kind`", "duplicate field `name`", ...).
std::expected<std::vector<DeclaredSpec>, std::string> decode_specs(std::string_view text);

// Frees the chain at old_root (0: none), then writes the declared specs as a new chain and
// returns its root, or 0 when no spec is declared (nothing is written).
std::expected<std::uint32_t, util::IoError> write_specs(pager::Pager& pager, std::span<const IndexSpec> specs,
                                                        std::uint32_t old_root);
// The specs of the chain at root (none for 0 or an empty document). A root page of another
// type: "secondary-index root page {} has type {}, expected SecondaryIndex"; a document that
// does not decode: "ddl-index: {}" (both InvalidData).
std::expected<std::vector<DeclaredSpec>, util::IoError> read_specs(pager::Pager& pager, std::uint32_t root);

}  // namespace torvel::store::secondary_index_io
