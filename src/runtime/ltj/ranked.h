// The vector context of a NEAREST ranking that drives the triejoin.
//
// With a ranked variable set, the join binds that variable's candidates in ascending vector
// distance instead of id order, and stops a ranked level as soon as the k-th best distance
// found so far (the threshold) shows that no nearer result can follow (interleave). In memo
// mode it first runs the join above the ranked level once, recording for each candidate every
// prefix of bindings that reaches it, then walks the ranking and replays only the prefixes of
// the nodes the ranking reaches before the cut.
//
// With an anchor variable (bound above the ranked level), each anchor node ranks against its
// own stored vector: the context retargets its stream and empties its threshold whenever the
// join binds a new anchor, so k counts per anchor. A VecCtx serves one NEAREST evaluation; the
// join borrows it for one run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/ltj/decompose.h"
#include "runtime/vsearch/topk.h"
#include "util/hash_table.h"
#include "vector/cursor.h"
#include "vector/store.h"

namespace torvel::runtime::ltj {

// The prefixes recorded for one candidate: prefix i is bindings[ends[i-1] .. ends[i]).
struct Prefixes {
  std::vector<std::pair<VarId, NodeId>> bindings;
  std::vector<std::uint32_t> ends;

  std::size_t count() const { return ends.size(); }
  std::span<const std::pair<VarId, NodeId>> get(std::size_t i) const {
    const std::uint32_t lo = i == 0 ? 0 : ends[i - 1];
    return {bindings.data() + lo, ends[i] - lo};
  }
};

using PrefixMemo = util::FlatHashMap<NodeId, Prefixes>;

// The memo kept flat: every prefix that reached the ranked level is recorded once, and every
// candidate that passed its filters under it as one (node, prefix) entry, in the order the join
// met them. Nothing is allocated per candidate; the walk indexes the entries by node when it
// starts (MemoIndex). TORVEL_DISABLE_FLAT_MEMO keeps a PrefixMemo instead.
struct PrefixTable {
  std::vector<std::pair<VarId, NodeId>> bindings;
  std::vector<std::uint32_t> ends;  // prefix i is bindings[ends[i-1] .. ends[i])

  std::span<const std::pair<VarId, NodeId>> get(std::uint32_t i) const {
    const std::uint32_t lo = i == 0 ? 0 : ends[i - 1];
    return {bindings.data() + lo, ends[i] - lo};
  }
  void clear() {
    bindings.clear();
    ends.clear();
  }
};
using MemoEntries = std::vector<std::pair<NodeId, std::uint32_t>>;  // (candidate, prefix)

// The entries of one walk by node: each node's entries chained in their order. The arrays are
// indexed by node id and kept between walks (a walk leaves them to the next one, which tells
// its own slots from older ones by a stamp), so a walk costs what its entries cost.
class MemoIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Indexes `entries`, which the walk must keep unchanged until it ends.
  void build(const MemoEntries& entries);
  // The first entry of `node`'s chain, which is taken from the index; kNone when the node has
  // no entry left.
  std::uint32_t take(NodeId node);
  // The entry after `entry` in its node's chain, or kNone.
  std::uint32_t next(std::uint32_t entry) const { return next_[entry]; }
  // Nodes with entries not yet taken.
  std::size_t live() const { return live_; }
  // The distinct nodes of the entries, in first-met order.
  const std::vector<NodeId>& nodes() const { return nodes_; }

 private:
  std::vector<std::uint32_t> stamp_;  // per node: == gen_ when head_ and tail_ hold this walk's
  std::vector<std::uint32_t> head_;   // per node: its first entry not yet taken, or kNone
  std::vector<std::uint32_t> tail_;   // per node: its last entry
  std::vector<std::uint32_t> next_;   // per entry: the next of the same node
  std::vector<NodeId> nodes_;
  std::uint32_t gen_ = 0;
  std::size_t live_ = 0;
};

struct VecCtx {
  // `cursor` streams the global query vector (an empty cursor for an anchored or locally
  // sorted ranking). `set` must outlive the context.
  VecCtx(std::unique_ptr<vector::NnCursor> cursor, vsearch::DistThreshold threshold, bool local_sort,
         const vector::VectorSet& set, std::vector<float> query, float tau, bool memo);

  // Makes `anchor` the node whose vector the ranking uses. False when it has no vector: its
  // candidates then get no distance.
  bool retarget(NodeId anchor);
  // The memo slot of `anchor`, made on first use; slots stay in creation order.
  std::size_t anchor_slot(NodeId anchor);
  // Expanded counts of the current cursor and of every cursor it replaced.
  std::uint64_t total_expanded() const;
  // Whether an item at `dist` lies beyond the threshold (with its slack): the walk stops.
  bool beyond(float dist) const;

  vector::NnStream stream;
  std::vector<float> anchor_vec;     // the current anchor's vector; empty when it has none
  std::optional<NodeId> anchor;      // the current anchor node
  vsearch::DistThreshold threshold;
  const vector::VectorSet* set;
  std::vector<float> query;          // the global query vector (no anchor)
  bool local_sort;                   // rank the level's candidates by exact distance
  bool want_hnsw = false;            // the kind of cursor made per anchor
  vector::HnswSteps hnsw_steps;      // the HNSW step of the cursors made per anchor
  bool memo_cuts = true;             // memo: stop the walk once k results are in
  bool memo;
  bool has_anchor = false;
  VarId anchor_var = 0;
  float tau;                         // relative slack of the distance cut

  NodeId cur_node = 0;               // the ranked node being expanded, and its distance
  float cur_dist = 0.0f;

  PrefixMemo prefix_memo;            // memo without anchor, and the slot being walked
  bool flat_memo = true;             // memo kept as prefixes + entries (the others unused)
  bool search_candidates = true;     // interleave: met candidates marked in their sorted list
  PrefixTable prefixes;              // every slot's prefixes
  MemoEntries entries;               // memo without anchor, and the slot being walked
  struct AnchorMemo {
    NodeId anchor = 0;
    PrefixMemo memo = {};
    MemoEntries entries = {};
  };
  std::vector<AnchorMemo> slots;
  util::FlatHashMap<NodeId, std::size_t> slot_of;

  std::vector<float> dists;          // the ranked distance of each result, in result order

  std::uint64_t levels_entered = 0;
  std::uint64_t candidates = 0;      // candidates collected at ranked levels
  std::uint64_t taken = 0;           // items taken from a ranking
  std::uint64_t replayed = 0;        // prefixes replayed
  std::uint64_t retired_expanded = 0;
  std::uint64_t retired_reads = 0;
  std::uint64_t retired_pulls = 0;
};

}  // namespace torvel::runtime::ltj
