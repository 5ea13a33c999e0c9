// The graph-type catalog inside a database file: one JSON document (the catalog's own
// document, typing::GraphTypeCatalog::to_json) in a blob chain of Catalog pages whose root is
// the header's catalog_root (0: the file holds no catalog).
//
// Errors: a root page of another type, "catalog root page {} has type {}, expected Catalog";
// a document that does not read, "catalog: {}" (both InvalidData); a catalog that cannot be
// written as a readable document, "catalog encode: {}" (Other). Page errors pass through.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "typing/catalog.h"
#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store {

// The catalog of a document: white space around it allowed, anything else after it refused.
// The result is not DEFAULT-pending.
std::expected<typing::GraphTypeCatalog, util::IoError> decode_catalog(std::string_view text);

// The compact document. A catalog whose document would not read back (a graph type nested
// deeper than the reader takes) is refused here, before anything is written, rather than
// stored in a file that would then fail to open.
std::expected<std::string, util::IoError> encode_catalog(const typing::GraphTypeCatalog& catalog);

// The catalog of the chain at `root`: the default catalog for root 0 or a document of length
// 0. A stored length larger than the file's pages could hold is refused as damage.
std::expected<typing::GraphTypeCatalog, util::IoError> read_catalog(pager::Pager& pager, std::uint32_t root);

// Writes the catalog as a new chain, then frees the chain at `old_root` (0: none), and returns
// the new root, which the caller records in the header. The new chain never reuses a page of
// the old one, so a failure leaves the old chain whole. Between the free and the caller's
// header write the file's header names freed pages: a caller rewriting the catalog of a live
// file passes old root 0 and frees the old chain only once the new header is durable
// (LazyGraphStore::save_catalog).
std::expected<std::uint32_t, util::IoError> write_catalog(pager::Pager& pager,
                                                          const typing::GraphTypeCatalog& catalog,
                                                          std::uint32_t old_root);

// Makes the encoded catalog `text` the catalog of the published file behind `pager`, with
// `active` as the header's active name: the new chain is written and synced, then the header
// naming it is written and synced. A free list that loops or leaves the file is refused before
// anything is written. On failure the header copy is restored and the file still names its
// previous chain. Returns the new root; freeing the previous chain is the caller's business,
// once this has returned. `graph_id`, when given, is stamped by the same header write.
std::expected<std::uint32_t, util::IoError> publish_catalog(pager::Pager& pager, std::string_view text,
                                                            const std::optional<std::string>& active,
                                                            std::optional<std::uint64_t> graph_id = std::nullopt);

}  // namespace torvel::store
