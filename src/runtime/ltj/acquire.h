// How a runtime obtains its triple index on first use.
//
// The engine's Runtime::triple_index calls acquire_triple_index once and keeps the result for
// the runtime's life; the connection shares it with later runtimes. The any-direction variant
// is always built (TripleIndex::from_graph_impl(store, true)), never traced or persisted.
#pragma once

#include <cstdint>
#include <memory>

#include "model/graph_access.h"
#include "runtime/ltj/compact.h"
#include "runtime/ltj/triple_index.h"

namespace torvel::runtime::ltj {

// TORVEL_TRACE_OPEN present with a value that is valid UTF-8 (the empty one included).
bool trace_open_enabled();

// Writes "  LTJ succ0 tables: {} ms\n" to standard error: `nanos` in whole milliseconds.
void trace_succ_tables(std::uint64_t nanos);

// The triple index of `store`: built from its live edges, and with TORVEL_TRACE_OPEN set the
// time spent on successor tables meanwhile is traced. Cannot fail; a store read that throws
// passes through.
template <model::GraphAccess G>
std::shared_ptr<const TripleIndex> acquire_triple_index(const G& store) {
  const std::uint64_t before = succ_table_nanos();
  // The sidecar sources (the bytes loaded with the store, then the sidecar file) are tried
  // here, before building, once the sidecar format exists.
  auto index = std::make_shared<const TripleIndex>(TripleIndex::from_graph_impl(store, false));
  if (trace_open_enabled()) trace_succ_tables(succ_table_nanos() - before);
  return index;
}

}  // namespace torvel::runtime::ltj
