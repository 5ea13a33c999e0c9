// Data modification: one INSERT, SET, REMOVE or [DETACH|NODETACH] DELETE statement, applied once
// per row of its MATCH part, into the store's overlay.
//
// A statement is atomic: it runs inside a store savepoint, and any failure (an error message,
// or an exception leaving the engine) rolls the overlay back to that savepoint, so the changes
// of earlier statements stay and the ids the failed statement handed out are given out again.
// Under a user-defined graph type every touched element is checked against it as it changes.
//
// The MATCH part is evaluated completely before the first change: the rows see the graph as it
// was when the statement started, and no change can feed back into the match. The rows are
// then applied one by one, and what a row evaluates (subqueries included, whatever road answers
// them) reads the graph as the rows before it left it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "compile.h"
#include "runtime/assignment.h"
#include "runtime/engine.h"
#include "store/lazy.h"
#include "syntax/dm.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"
#include "typing/variable_type.h"

namespace torvel::runtime {

// A connection's triple index and its any-direction variant; either may be null (not held).
struct TripleIndexes {
  TripleIndexPtr main;
  TripleIndexPtr anydir;
};

// What a successful statement did: the rows it processed and six counters.
struct DmExecution {
  // One per processed row, in row order: the row's bindings after the operation (INSERT adds
  // the variables it created).
  std::vector<Assignment> rows;
  std::uint64_t nodes_inserted = 0;
  std::uint64_t edges_inserted = 0;
  std::uint64_t nodes_deleted = 0;  // node deletions performed (a node deleted twice counts twice)
  std::uint64_t edges_deleted = 0;  // edge deletions, including the incident edges of DETACH DELETE
  std::uint64_t nodes_modified = 0;  // SET and REMOVE items applied to nodes
  std::uint64_t edges_modified = 0;  // SET and REMOVE items applied to edges
  // The indexes the statement's runtime held at its end: those it was given, acquired or built
  // while it ran, possibly rebased on its own changes mid-statement. The caller keeps them for
  // the next statement, refreshed with the pending changes.
  TripleIndexes indexes;
};

// Runs one data-modification statement against `store`. `schema`, when given, is the
// user-defined graph type every inserted or changed element must fit (absent: no checks, as
// under DEFAULT). `indexes` are the connection's triple indexes, handed to the statement's
// runtime.
// On error the overlay is as it was before the call and the message is returned; an exception
// (a damaged record, running out of memory) leaves the overlay the same way and passes through.
std::expected<DmExecution, std::string> run_dm_with_index(store::LazyGraphStore& store,
                                                          const CompiledDm& statement,
                                                          const std::optional<typing::Schema>& schema,
                                                          TripleIndexes indexes);

// The dispatcher's data-modification arm: run_dm_with_index with the active graph type as the
// schema, or none when no type is active or DEFAULT is, and after success DEFAULT marked for
// inference anew, so that the next query or save infers it from the changed data.
std::expected<DmExecution, std::string> execute_dm(store::LazyGraphStore& store, const CompiledDm& statement,
                                                   TripleIndexes indexes);


}  // namespace torvel::runtime
