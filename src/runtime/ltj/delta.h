// The delta layer: the store's pending edge changes laid over a built triple index, so that a
// data-modifying statement does not cost a pass over every edge.
//
// refresh computes the whole difference between the store and the state the index's
// representation was built from (edges created since, ids deleted since) and returns a new
// index that shares the representation and carries that difference as a TripleDelta; the
// iterators merge it into every answer. When no delta can be made (switched off, edge labels
// changed in the overlay, too many inserted tuples) it returns nothing and the caller drops the
// index, so the next query builds a fresh one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph_access.h"
#include "runtime/ltj/triple_index.h"

namespace torvel::runtime::ltj::delta {

// Inserted tuples (counted in one ordering) above which no delta is made: every answer of the
// join pays for merging them.
inline constexpr std::size_t kMaxTuples = 200'000;

// TORVEL_DISABLE_LTJ_DELTA exactly "1".
bool delta_disabled(const util::Switches& switches);

// A copy of an index's label dictionary, extended while a delta is built.
struct LabelDict {
  model::TextMap<std::uint32_t> ids;
  std::vector<std::string> names;  // name of label id i at position i

  // The id of `name`, appended with the next id when new.
  std::uint32_t id_for(std::string_view name) { return TripleIndex::get_or_insert_label(ids, names, name); }
};

// The six orderings of `tuples` (canonical form), each sorted by all four columns.
TupleArrays orderings_of(std::span<const Tuple> tuples);

// `index` rebased on the edge changes pending in `store` since it was built, or nothing (see
// the file comment). A delta the index already carries is replaced, not extended; only the
// label names it added keep their ids.
template <model::GraphAccess G>
std::optional<TripleIndex> refresh(const TripleIndex& index, const G& store, const util::Switches& switches) {
  if (delta_disabled(switches)) return std::nullopt;
  std::optional<model::EdgeMutations> m = store.edge_mutations();
  if (!m) return std::nullopt;
  LabelDict dict{index.label_ids(), index.labels()};
  std::vector<Tuple> tuples;
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> ids;
  for (const model::InsertedEdge& ins : m->inserted) {
    const EdgeId e = ins.id;
    // Edges below the bound were live at the build and are in the representation already.
    if (e < index.built_edge_count()) continue;
    model::LabelSet labels;
    if constexpr (requires { store.edge_label_names(e, names); }) {
      store.edge_label_names(e, names);
    } else {
      labels = store.edge_labels(e);
      names.clear();
      labels.append_to(names);
    }
    ids.clear();
    if (names.empty()) ids.push_back(dict.id_for(""));
    for (std::string_view name : names) {
      const std::uint32_t id = dict.id_for(name);
      // A name repeated on one edge would enter the edge twice under one label.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    const NodeId s = store.src(e);
    const NodeId t = store.tgt(e);
    // The build's rule: a reversed copy for an undirected edge, and for a directed one in the
    // any-direction variant, but never of a self-loop (its reversal is the same match).
    const bool reversed = s != t && (!ins.directed || index.any_direction());
    for (std::uint32_t l : ids) {
      tuples.push_back(Tuple{{s, l, t, e}});
      if (reversed) tuples.push_back(Tuple{{t, l, s, e}});
    }
    if (tuples.size() > kMaxTuples) return std::nullopt;
  }
  TripleDelta d;
  d.inserted = orderings_of(tuples);
  for (EdgeId e : m->deleted) {
    // Edges deleted before the build were left out of it.
    if (!index.built_deleted().contains(e)) d.deleted.insert(e);
  }
  return TripleIndex::rebased(index, std::move(d), std::move(dict.ids), std::move(dict.names));
}

// A connection's or a runtime's pair of indexes, `main` and its any-direction variant, rebased
// on the edge changes pending in `store`. Both are refreshed with the same edges in the same
// order, so new label names get the same ids in both; when `main` is null or cannot be
// refreshed both become null (the next use builds afresh, and the variant with it).
template <model::GraphAccess G>
void refresh_pair(std::shared_ptr<const TripleIndex>& main, std::shared_ptr<const TripleIndex>& anydir,
                  const G& store, const util::Switches& switches) {
  auto refreshed = [&](const std::shared_ptr<const TripleIndex>& index) -> std::shared_ptr<const TripleIndex> {
    if (!index) return nullptr;
    std::optional<TripleIndex> r = refresh(*index, store, switches);
    return r ? std::make_shared<const TripleIndex>(std::move(*r)) : nullptr;
  };
  main = refreshed(main);
  anydir = main ? refreshed(anydir) : nullptr;
}

}  // namespace torvel::runtime::ltj::delta
