// The atomic whole-file write behind saving an open store: a new database file with the
// catalog and the declared index specifications, built complete under a temporary name and
// renamed over the database.
//
// Order of durability: every page of the new file is written and synced, then its header,
// synced again; then the rename, then an fsync of the directory. A crash at any point leaves
// the path naming either the old file or the complete new one. A failure removes the temporary
// file this write created; one that existed before makes the write fail at once
// ("File exists (os error 17)") without touching it or the database.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "model/graph.h"
#include "runtime/catalog.h"
#include "store/secondary_index.h"
#include "util/error.h"

namespace torvel::store {

// `path` with ".tmp" appended to its text.
std::string temporary_path(const std::string& path);

// Writes `graph` as a new file at `path` (which must not exist) with the catalog as a new
// chain and the declared specs of `specs` (none written, root 0, when no spec is declared).
// The header keeps the graph id the graph's save stamped and no active graph type name.
std::expected<void, util::IoError> write_database_file(const model::MemoryGraphStore& graph,
                                                       const runtime::GraphTypeCatalog& catalog,
                                                       std::span<const IndexSpec> specs, const std::string& path);

// Renames `from` over `to` and syncs the directory. When the rename fails, `from` is removed
// and the error returned; `to` is untouched. A failed directory sync is returned after the
// rename took place.
std::expected<void, util::IoError> replace_file(const std::string& from, const std::string& to);

// write_database_file under temporary_path(path), then replace_file onto `path`.
std::expected<void, util::IoError> save_graph_with_catalog_and_indexes_atomic(const model::MemoryGraphStore& graph,
                                                                              const runtime::GraphTypeCatalog& catalog,
                                                                              std::span<const IndexSpec> specs,
                                                                              const std::string& path);

// Removes the triple-index sidecar of the database at `path` (`path` + ".ltj"), which
// describes a file that a save has replaced. A sidecar that is not there counts as removed.
std::expected<void, util::IoError> remove_index_sidecar(const std::string& path);

}  // namespace torvel::store
