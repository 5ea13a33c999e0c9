// Path prefixes: the finite-making context around the prefixed pattern, the path-mode filter
// and the path searches.
#include "runtime/path_select.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "runtime/engine.h"
#include "runtime/shortest.h"
#include "util/hash_table.h"

namespace torvel::runtime {

using syntax::PathMode;
using syntax::PathSearchKind;

namespace {

// Whether an id of `ids` repeats; `closed` lets the last equal the first. Short paths are
// checked pairwise, long ones through a set.
bool repeats(std::span<const std::uint32_t> ids, bool closed) {
  // For a closed check the last id is left out when it equals the first: 4,7,4 is tested as 4,7
  // and has no repeat, while 4,7,4,4 is tested as 4,7,4 and has one. The size test keeps a lone id
  // from counting as its own closing end and front() from being called on an empty span.
  const std::size_t n = closed && ids.size() >= 2 && ids.front() == ids.back() ? ids.size() - 1 : ids.size();
  // At most 120 comparisons for 16 ids, with no hash set to build.
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (ids[i] == ids[j]) return true;
      }
    }
    return false;
  }
  util::FlatHashSet<std::uint32_t> seen;
  seen.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen.insert(ids[i]).second) return true;
  }
  return false;
}

// (start, end) of a row: the first node of its first path and the last node of its last path.
struct PartitionKey {
  // An absent end equals another absent end, so rows without a path share one partition.
  std::optional<NodeId> start;
  std::optional<NodeId> end;
  bool operator==(const PartitionKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const PartitionKey& k) {
    return H::combine(std::move(h), k.start, k.end);
  }
};

PartitionKey partition_of(const ResultRow& r) {
  PartitionKey k;
  if (!r.has_path()) return k;
  const auto first = r.path(0);
  if (!first.empty() && first.front().is_node()) k.start = first.front().id;
  const Binding last = r.last_element();
  if (last.is_node()) k.end = last.id;
  return k;
}

std::uint64_t row_length(const ResultRow& r) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < r.path_count(); ++i) n += path_edge_len(r.path(i));
  return n;
}

// `marked` holds one flag per row position. Survivors are moved out in ascending position, which
// is what keeps input order for every selection, however it chose its rows.
IntermediateResult keep_marked(IntermediateResult rows, const std::vector<bool>& marked) {
  IntermediateResult out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (marked[i]) out.push_back(std::move(rows[i]));
  }
  return out;
}

// Row positions by partition, each group in row order, groups in order of first appearance.
std::vector<std::vector<std::uint32_t>> partitions(const IntermediateResult& rows) {
  util::FlatHashMap<PartitionKey, std::uint32_t> group_of;
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    // The size is read before the new group is appended, so a fresh key maps to the index its
    // group is about to take.
    auto [it, fresh] = group_of.try_emplace(partition_of(rows[i]), static_cast<std::uint32_t>(groups.size()));
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

}  // namespace

std::uint32_t path_edge_len(std::span<const Binding> path) {
  std::uint32_t n = 0;
  for (Binding b : path) n += b.is_edge() ? 1 : 0;
  return n;
}

bool path_satisfies_mode(std::span<const Binding> path, PathMode mode) {
  if (mode == PathMode::Walk) return true;
  // Asked of every row a prefixed pattern grows: a short path's ids stay on the stack.
  absl::InlinedVector<std::uint32_t, 32> ids;
  // A path of 5 elements that alternates from node to node has 3 nodes and 2 edges, so 5 / 2 + 1 =
  // 3 places suffice.
  ids.reserve(path.size() / 2 + 1);
  const bool edges = mode == PathMode::Trail;
  for (Binding b : path) {
    if (edges ? b.is_edge() : b.is_node()) ids.push_back(b.id);
  }
  return !repeats(ids, mode == PathMode::Simple);
}

IntermediateResult select_any(IntermediateResult rows, std::uint64_t k) {
  util::FlatHashMap<PartitionKey, std::uint64_t> taken;
  std::vector<bool> marked(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A partition met for the first time starts at zero. The reference is used only before the
    // next lookup, which may move the table's entries.
    std::uint64_t& n = taken[partition_of(rows[i])];
    if (n < k) {
      ++n;
      marked[i] = true;
    }
  }
  return keep_marked(std::move(rows), marked);
}

IntermediateResult select_shortest_paths(IntermediateResult rows, std::uint64_t k) {
  std::vector<std::uint64_t> len(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) len[i] = row_length(rows[i]);
  std::vector<bool> marked(rows.size(), false);
  for (auto& group : partitions(rows)) {
    // Positions enter in row order and the sort is stable, so the earlier of two equally long rows
    // comes first. With lengths 3,1,2,1 in one partition and k = 2, rows 1 and 3 are marked.
    std::stable_sort(group.begin(), group.end(), [&](std::uint32_t a, std::uint32_t b) { return len[a] < len[b]; });
    for (std::size_t j = 0; j < group.size() && j < k; ++j) marked[group[j]] = true;
  }
  return keep_marked(std::move(rows), marked);
}

IntermediateResult select_shortest_groups(IntermediateResult rows, std::uint64_t k) {
  std::vector<std::uint64_t> len(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) len[i] = row_length(rows[i]);
  std::vector<bool> marked(rows.size(), false);
  for (const auto& group : partitions(rows)) {
    std::vector<std::uint64_t> lengths;
    for (std::uint32_t i : group) lengths.push_back(len[i]);
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    // With lengths 3,1,2,1 and k = 2 the distinct lengths 1,2,3 are cut to 1,2, so rows 1, 2 and 3
    // stay: ties can keep more than k rows. A partition with no more than k distinct lengths keeps
    // all its rows.
    if (lengths.size() > k) lengths.resize(k);
    for (std::uint32_t i : group) {
      marked[i] = std::binary_search(lengths.begin(), lengths.end(), len[i]);
    }
  }
  return keep_marked(std::move(rows), marked);
}

IntermediateResult apply_path_prefix(IntermediateResult rows, const syntax::PathPrefix& prefix) {
  const PathSearchKind search = prefix.search.kind();
  if (prefix.mode == PathMode::Walk && search == PathSearchKind::All) return rows;
  // The mode filter has to run before the search; otherwise a short row that breaks the mode could
  // use up one of the k places of its partition.
  if (prefix.mode != PathMode::Walk) {
    IntermediateResult kept;
    for (ResultRow& r : rows) {
      bool ok = true;
      for (std::size_t i = 0; ok && i < r.path_count(); ++i) ok = path_satisfies_mode(r.path(i), prefix.mode);
      if (ok) kept.push_back(std::move(r));
    }
    rows = std::move(kept);
  }
  // Only the three selecting searches read k; a 0 reaching them would keep no row.
  const std::uint64_t k = prefix.search.count().value_or(0);
  switch (search) {
    case PathSearchKind::All: return rows;
    case PathSearchKind::Any: return select_any(std::move(rows), k);
    case PathSearchKind::ShortestPaths: return select_shortest_paths(std::move(rows), k);
    case PathSearchKind::ShortestGroups: return select_shortest_groups(std::move(rows), k);
  }
  return rows;
}

// The outer context and pruning are saved in the same step that installs the new ones, so scopes
// nest: an inner prefix replaces the outer state, and the destructor puts it back, also when an
// exception unwinds the evaluation.
Runtime::PrefixScope::PrefixScope(Runtime& rt, FiniteContext finite, PathPruning pruning)
    : rt_(rt), finite_(std::exchange(rt.finite_, finite)), pruning_(std::exchange(rt.pruning_, std::move(pruning))) {}

Runtime::PrefixScope::PrefixScope(Runtime& rt) : PrefixScope(rt, FiniteContext(), PathPruning()) {}

Runtime::PrefixScope::~PrefixScope() {
  rt_.finite_ = finite_;
  rt_.pruning_ = std::move(pruning_);
}

bool Runtime::stream_selected(const syntax::PathPattern::Selected& s, RowSink sink) {
  // An empty answer means the general evaluation below has to run; otherwise the result is passed
  // on as it is.
  if (std::optional<bool> by_bfs = stream_shortest_bfs(*this, s, sink)) return *by_bfs;

  FiniteContext ctx;
  const PathSearchKind search = s.prefix.search.kind();
  // A restrictive mode takes precedence over the search here: TRAIL with a shortest search gets
  // the PathMode context, and the search is applied only to the finished rows. WALK with ANY or
  // ALL leaves the context at its default.
  if (s.prefix.mode != PathMode::Walk) {
    ctx.kind = FiniteContext::Kind::PathMode;
    ctx.mode = s.prefix.mode;
  } else if (search == PathSearchKind::ShortestPaths || search == PathSearchKind::ShortestGroups) {
    ctx.kind = FiniteContext::Kind::Shortest;
    ctx.groups = search == PathSearchKind::ShortestGroups;
    ctx.count = s.prefix.search.count().value_or(0);
  }
  IntermediateResult rows;
  {
    std::uint64_t nodes = graph_.node_count(), edges = graph_.edge_count();
    {
      // The borrow ends with this block, before the evaluation, which borrows the overlay itself.
      const auto o = graph_.overlay().borrow();
      nodes += o->added_nodes().size();
      edges += o->added_edges().size();
    }
    // The scope covers only the making of the rows. It ends before they reach the sink, so
    // whatever the sink evaluates runs under the enclosing prefix's state again.
    const PrefixScope scope(*this, ctx, PathPruning::of(s.prefix, *s.pattern, vars_, nodes, edges, on(util::Switch::DisablePathPruning)));
    // Limit 0 lists every row: a shorter one may come last, so the search can't decide on a part
    // of them.
    rows = run_path_pattern(*s.pattern, 0);
  }
  // Pruning only leaves rows out early; the full filter and selection still run and decide what
  // remains.
  rows = apply_path_prefix(std::move(rows), s.prefix);
  return stream_rows(rows, sink);
}

}  // namespace torvel::runtime
