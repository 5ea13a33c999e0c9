// The last step of every import: a graph read from JSON or CSV becomes a database file with
// its inferred DEFAULT graph type installed and persisted.
#pragma once

#include <expected>
#include <string>

#include "model/graph.h"

namespace torvel::store {

// Writes `graph` as a new database file at `db_path`, reopens it, installs the DEFAULT graph
// type inferred from it and persists the catalog. Errors are the texts the module raises:
// "save: ...", "reopen to install DEFAULT: ...", "persist catalog: ...". An import that fails
// after the file was written (an error, or an exception such as std::bad_alloc, which is
// rethrown) removes that file again, so that a failed import leaves no file.
std::expected<void, std::string> write_imported_graph(model::MemoryGraphStore&& graph,
                                                      const std::string& db_path);

}  // namespace torvel::store
