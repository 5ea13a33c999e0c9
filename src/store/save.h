// The atomic whole-file write behind saving an open store: a new database file with the
// catalog and the declared index specifications, built complete under a temporary name and
// renamed over the database.
//
// Order of durability: every page of the new file is written and synced, then its header,
// synced again; then the rename, then an fsync of the directory. A crash at any point leaves
// the path naming either the old file or the complete new one. The temporary file gets a name
// of its own, chosen at random and created exclusively, so a file a killed process left
// behind neither blocks a later write nor is touched by it. A failure removes the temporary
// file this write created.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "model/graph.h"
#include "runtime/catalog.h"
#include "store/io.h"
#include "store/secondary_index.h"
#include "util/error.h"

namespace torvel::store {

// Runs `write` on a name beside `path` that nothing else uses: `path` followed by ".tmp-" and
// random letters and digits. `write` must create its file exclusively; when that creation finds
// the name taken (AlreadyExists), another name is tried. Returns the name written.
std::expected<std::string, util::IoError> write_temporary(
    const std::string& path, const std::function<std::expected<void, util::IoError>(const std::string&)>& write);

// Writes `graph` as a new file at `path` (which must not exist) with the catalog as a new
// chain and the declared specs of `specs` (none written, root 0, when no spec is declared).
// The header keeps the graph id the graph's save stamped and no active graph type name.
std::expected<void, util::IoError> write_database_file(const model::MemoryGraphStore& graph,
                                                       const runtime::GraphTypeCatalog& catalog,
                                                       std::span<const IndexSpec> specs, const std::string& path);

// write_database_file for the elements of `source`.
std::expected<void, util::IoError> write_database_file(SaveSource& source, const runtime::GraphTypeCatalog& catalog,
                                                       std::span<const IndexSpec> specs, const std::string& path);

// Renames `from` over `to` and syncs the directory. When the rename fails, `from` is removed
// and the error returned; `to` is untouched. A failed directory sync is returned after the
// rename took place.
std::expected<void, util::IoError> replace_file(const std::string& from, const std::string& to);

// write_database_file under a name from write_temporary, then replace_file onto `path`.
std::expected<void, util::IoError> save_graph_with_catalog_and_indexes_atomic(const model::MemoryGraphStore& graph,
                                                                              const runtime::GraphTypeCatalog& catalog,
                                                                              std::span<const IndexSpec> specs,
                                                                              const std::string& path);

// The name of the triple-index sidecar of the database at `path`: `path` + ".ltj".
std::string index_sidecar_path(const std::string& path);

// Removes the triple-index sidecar of the database at `path`, which describes a file that a
// save has replaced. A sidecar that is not there counts as removed.
std::expected<void, util::IoError> remove_index_sidecar(const std::string& path);

}  // namespace torvel::store
