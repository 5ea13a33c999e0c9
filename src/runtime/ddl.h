// The graph-type and index statements of one open database: what each does to the store's
// catalog and secondary indexes, and what it persists.
//
// Graph-type statements (CREATE, USE, DROP, VALIDATE GRAPH TYPE) change the catalog in memory
// and then write it into the open file at once; when that write fails the change stays in
// memory and the file keeps its previous catalog, whole and readable. Index statements change
// the in-memory registry only: a declared index reaches the file with the next save.
//
// Every function returns plain data; the Python module turns it into dicts. A `Refused` error
// is the user's (a name not found, a reserved name, an index already there); a `Persist` error
// is the file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "typing/catalog.h"
#include "store/lazy.h"
#include "store/secondary_index.h"
#include "syntax/statement.h"
#include "typing/validate.h"

namespace torvel::runtime {

using typing::GraphTypeCatalog;
using typing::ValidationStatus;

struct DdlError {
  enum class Kind : std::uint8_t {
    Refused,  // the statement cannot be done as written; nothing changed
    Persist,  // done in memory, but the catalog write failed ("save catalog: {}")
  };
  Kind kind = Kind::Refused;
  std::string message;
};

template <class T>
using DdlResult = std::expected<T, DdlError>;

// "DEFAULT" for a name of seven bytes spelling "default" in any ASCII letter case; otherwise
// the name unchanged. SHOW and VALIDATE GRAPH TYPE look names up this way; every other
// statement compares names exactly.
std::string_view canonical_graph_type_name(std::string_view name);

// One stored graph type as SHOW GRAPH TYPE and SHOW CURRENT GRAPH TYPE describe it.
struct GraphTypeSummary {
  std::string name;
  bool active = false;  // the catalog's active name is exactly this name
  std::size_t nodes = 0;
  std::size_t edges = 0;
  std::string formatted;                      // the listing of its node and edge types
  std::optional<ValidationStatus> validation;  // the last VALIDATE of it, when there was one
};

// SHOW CURRENT GRAPH TYPE: three shapes. No active name; an active name that names no stored
// type (a DEFAULT still waiting for its inference); an active stored type.
struct CurrentGraphType {
  std::optional<std::string> active;
  std::optional<GraphTypeSummary> stored;  // present only when `active` names a stored type
};

struct ValidationOutcome {
  std::string name;  // canonical
  typing::ValidationReport report;
};

// Each of these returns the statement's message ("GRAPH TYPE 'g' created (1 node types, 1 edge
// types)." and so on). Names are echoed as written.
DdlResult<std::string> create_graph_type(store::LazyGraphStore& store,
                                         const syntax::Statement::CreateGraphType& stmt);
// By name: the stored type of exactly that name becomes active. With the DEFAULT keyword: the
// graph type is inferred from the data now, stored as DEFAULT and made active.
DdlResult<std::string> use_graph_type(store::LazyGraphStore& store,
                                      const syntax::Statement::UseGraphType& stmt);
DdlResult<std::string> drop_graph_type(store::LazyGraphStore& store, std::string_view name);

// Read-only: neither re-infers DEFAULT nor writes anything.
DdlResult<GraphTypeSummary> show_graph_type(const store::LazyGraphStore& store, std::string_view name);
CurrentGraphType current_graph_type(const store::LazyGraphStore& store);

// Checks every live element against the stored type and records the counts in the catalog
// (replacing any earlier record), then persists the catalog. A Persist error means the record
// is kept in memory only.
DdlResult<ValidationOutcome> validate_graph_type(store::LazyGraphStore& store, std::string_view name);

// CREATE INDEX over the live graph; the name defaults to "{label}_{prop}_{hash|btree}".
DdlResult<store::IndexSpec> create_index(store::LazyGraphStore& store,
                                         const syntax::Statement::CreateIndex& stmt);
// Removes the first index of exactly this name, declared or automatic; false when none has it.
bool drop_index(store::LazyGraphStore& store, std::string_view name);
// Automatic indexes first, then declared ones, in registration order.
std::vector<store::IndexSpec> list_indexes(const store::LazyGraphStore& store);

}  // namespace torvel::runtime
