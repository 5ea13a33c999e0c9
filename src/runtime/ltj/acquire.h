// How a runtime obtains its triple index on first use.
//
// The engine's Runtime::triple_index calls acquire_triple_index once and keeps the result for
// the runtime's life; the connection shares it with later runtimes. The sources are tried from
// the cheapest: the sidecar bytes the store loaded with the database, then the sidecar file,
// and only then a build over every edge, after which the sidecar is written (unless
// TORVEL_LTJ_PERSIST is "0"). A sidecar is used or written only while the store offers a
// sidecar key, that is while the stored graph is the current graph. Nothing here fails: a
// refused sidecar or a failed write only shows on the TORVEL_TRACE_OPEN trace.
//
// A written sidecar also holds the any-direction variant, merged from the built index
// (TripleIndex::with_reversals), which the index then keeps (stored_variant); a loaded index
// keeps where the file holds it. The runtime takes the variant from there on its first use,
// or merges it, and traces that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "model/graph_access.h"
#include "runtime/ltj/compact.h"
#include "runtime/ltj/persist.h"
#include "runtime/ltj/triple_index.h"
#include "util/switches.h"

namespace torvel::runtime::ltj {

// Writes "  LTJ succ0 tables: {} ms\n" to standard error: `nanos` in whole milliseconds.
void trace_succ_tables(std::uint64_t nanos);

// `nanos` in whole milliseconds, as the trace prints them.
std::string whole_ms(std::uint64_t nanos);

// Writes `prefix`, `text` and a line feed to standard error.
void trace_line(std::string_view prefix, std::string_view text);

// TORVEL_LTJ_SOURCE exactly "build": both sidecar sources are skipped.
bool forced_build(const util::Switches& switches);
// TORVEL_LTJ_PERSIST exactly "0": a built index is not written.
bool persist_disabled(const util::Switches& switches);
// TORVEL_DISABLE_ANYDIR_MERGE on (entry.h).
bool anydir_merge_disabled(const util::Switches& switches);

// Nanoseconds from `start` to now.
inline std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// The triple index of `store`: loaded from its sidecar when that is valid, else built from its
// live edges (and the sidecar written). Cannot fail; a store read that throws passes through.
template <model::GraphAccess G>
std::shared_ptr<const TripleIndex> acquire_triple_index(const G& store, const util::Switches& switches) {
  const bool trace = switches.on(util::Switch::TraceOpen);
  const std::uint64_t before = succ_table_nanos();
  const bool build_only = forced_build(switches);
  const std::optional<model::SidecarKey> key = store.index_sidecar_key();
  const bool want_compact = TripleIndex::compact_selected(switches);
  const persist::ReadRoads roads = persist::ReadRoads::of(switches);
  std::optional<TripleIndex> index;
  if (!build_only && key) {
    if (std::optional<std::span<const std::uint8_t>> bytes = store.index_sidecar_bytes()) {
      auto decoded = persist::decode(*bytes, *key, want_compact, roads);
      if (decoded) {
        index.emplace(std::move(*decoded));
      } else if (trace) {
        trace_line("  LTJ sidecar bytes not used: ", decoded.error().text());
      }
    }
    if (!index) {
      auto read = persist::read_for(*key, want_compact, roads);
      if (read) {
        index.emplace(std::move(*read));
      } else if (read.error().kind != persist::Reject::Kind::NoSidecar && trace) {
        trace_line("  LTJ sidecar not used: ", read.error().text());
      }
    }
    if (index) {
      // A store with a key has no created edge; deletions cannot be pending either, but the
      // build state is taken from the store all the same.
      if (std::optional<model::EdgeMutations> m = store.edge_mutations()) {
        index->set_build_state(std::move(m->deleted), m->edge_count);
      }
      // The sidecar describes the stored graph, which is the current one: its edges tell
      // whether every tuple is a directed edge (counts then skip the per-edge direction test).
      index->set_directed_only(store.edges_undirected().empty());
    }
  }
  if (!index) {
    index.emplace(TripleIndex::from_graph_impl(store, false, switches));
    if (key && !persist_disabled(switches)) {
      const bool tracing = trace;
      std::expected<void, util::IoError> written;
      try {
        // The any-direction variant goes into the file too, so that later processes read it
        // instead of merging it; this one keeps what it wrote.
        std::optional<TripleIndex> variant;
        if (index->is_compact() && roads.variant && !anydir_merge_disabled(switches)) {
          variant = TripleIndex::with_reversals(*index);
        }
        written = persist::write_for(*index, *key, switches, variant ? &*variant : nullptr);
        if (variant) {
          index->set_stored_variant(
              std::make_shared<const StoredVariant>(StoredVariant{{}, nullptr, 0, 0, variant->repr()}));
        }
      } catch (const std::bad_alloc&) {
        // The file is a copy of an index already built: without memory for it, it is skipped.
        written = std::unexpected(util::IoError::other("out of memory"));
      }
      if (tracing) {
        if (written) {
          trace_line("  LTJ sidecar written: ", persist::path_for(key->path));
        } else {
          trace_line("  LTJ sidecar not written: ", written.error().message);
        }
      }
    }
  }
  if (trace) trace_succ_tables(succ_table_nanos() - before);
  return std::make_shared<const TripleIndex>(std::move(*index));
}

}  // namespace torvel::runtime::ltj
