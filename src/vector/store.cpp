/*
 * Turns the sidecar files of a database into in-memory vector sets and ranks their rows by
 * distance to a query. VectorStore::open decodes each discovered file, checks it against the graph
 * and moves it into a VectorSet, or leaves a warning. Rankings compute distances, then pack each
 * distance with its node id into one integer key whose order is the ranking order; the cursors are
 * built from such keys or walk the HNSW graph. After a save, one staleness test drives both the
 * warnings and the dropping of sets, so the two agree.
 */
#include "vector/store.h"

#include <algorithm>
#include <charconv>

#include "util/utf8.h"

namespace torvel::vector {

namespace {

// Sixteen digits hold any 64-bit value, so to_chars cannot run out of room and its error code
// needs no check. It writes no terminator, hence the string is cut at r.ptr: 255 gives "0xff".
std::string hex(std::uint64_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return "0x" + std::string(buf, r.ptr);
}

std::string stale_warning(const std::string& path, std::uint64_t file_fp, std::uint64_t graph_fp) {
  return "vector sidecar `" + path + "` was built for a different graph (fingerprint " + hex(file_fp) + " vs " +
         hex(graph_fp) + "); skipping. Rebuild it with marloft.";
}

}  // namespace

// ---- VectorSet ----

VectorSet VectorSet::from_sidecar(Sidecar sidecar) {
  VectorSet set;
  set.name_ = std::move(sidecar.attr);
  set.ids_ = std::move(sidecar.ids);
  set.vectors_ = std::move(sidecar.vectors);
  set.hnsw_ = std::move(sidecar.hnsw);
  // Done while the set can still be changed: cursor() is const and hands the graph on as it is.
  if (set.hnsw_) set.hnsw_->index_layer0();
  set.dim_ = sidecar.dim;
  set.fingerprint_ = sidecar.fingerprint;
  set.metric_ = static_cast<Metric>(sidecar.metric);
  if (set.metric_ == Metric::Cosine) {
    set.norms_.resize(set.ids_.size());
    // One buffer serves every row. Values are copied out because the stored floats may lie at any
    // alignment, so norm() cannot be given a span straight into them.
    std::vector<float> values(set.dim_);
    for (std::uint32_t r = 0; r < set.row_count(); ++r) {
      // dim_ is 64 bits wide, so the product is too and large tables do not wrap. With dim 4, row
      // 3 starts at value 12.
      set.vectors_.copy_out(r * set.dim_, values);
      set.norms_[r] = norm(values);
    }
  }
  return set;
}

// The ranking and cursor methods answer a wrong length with an empty result, so a caller that
// wants an error has to ask here.
std::expected<void, std::string> VectorSet::validate_query(std::span<const float> query) const {
  if (query.size() == dim_) return {};
  return std::unexpected("vector attribute `" + name_ + "` has dimension " + std::to_string(dim_) +
                         ", query vector has " + std::to_string(query.size()));
}

// Binary search, which relies on ids_ being ascending. With ids {2, 5, 9}, node 5 gives row 1;
// node 6 stops at 9, which differs, and gives none.
std::optional<std::uint32_t> VectorSet::row_of(std::uint32_t node) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), node);
  if (it == ids_.end() || *it != node) return std::nullopt;
  return static_cast<std::uint32_t>(it - ids_.begin());
}

std::vector<float> VectorSet::row_values(std::uint32_t r) const {
  std::vector<float> values(dim_);
  vectors_.copy_out(r * dim_, values);
  return values;
}

std::optional<std::vector<float>> VectorSet::row(std::uint32_t node) const {
  std::optional<std::uint32_t> r = row_of(node);
  if (!r) return std::nullopt;
  return row_values(*r);
}

float VectorSet::query_norm(std::span<const float> query) const {
  return metric_ == Metric::Cosine && !query.empty() ? norm(query) : 0.0f;
}

std::vector<NnItem> VectorSet::rank_candidates(std::span<const float> query,
                                               std::span<const std::uint32_t> candidates) const {
  std::vector<NnItem> ranked;
  if (query.size() != dim_) return ranked;
  std::vector<std::uint32_t> rows;
  rows.reserve(candidates.size());
  for (std::uint32_t node : candidates) {
    // Nodes without a vector drop out here. Duplicates are not removed: a node listed twice is
    // ranked twice.
    if (std::optional<std::uint32_t> r = row_of(node)) rows.push_back(*r);
  }
  std::vector<float> dists(rows.size());
  distances_to_rows(QueryView{metric_, query, query_norm(query)}, rows_view(), rows, dists);
  std::vector<std::uint64_t> keys(rows.size());
  // dists[i] belongs to rows[i], so the key must be made before sorting, which breaks that
  // pairing. Afterwards the node id and distance are read back from the key alone.
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = rank_key(dists[i], ids_[rows[i]]);
  std::sort(keys.begin(), keys.end());
  ranked.reserve(keys.size());
  for (std::uint64_t key : keys) ranked.push_back(NnItem{rank_key_tie(key), rank_key_dist(key)});
  return ranked;
}

// Computes every distance up front but leaves the keys in row order; unlike rank_candidates,
// nothing is sorted here. The cursor gets only the keys and the row count, so it keeps no hold on
// the query.
std::unique_ptr<BruteForceCursor> VectorSet::brute_force_cursor(std::span<const float> query) const {
  if (query.size() != dim_) return std::make_unique<BruteForceCursor>(std::vector<std::uint64_t>{}, 0);
  const std::size_t n = ids_.size();
  std::vector<std::uint64_t> keys(n);
  // Distances in blocks that stay in cache, turned into keys right away.
  constexpr std::size_t kBlock = 1024;
  float dists[kBlock];
  const QueryView q{metric_, query, query_norm(query)};
  const RowsView m = rows_view();
  for (std::size_t first = 0; first < n; first += kBlock) {
    // The last block may be short: 2500 rows go as 1024, 1024 and 452. An empty set never enters
    // the loop.
    const std::size_t len = std::min(kBlock, n - first);
    distances_to_range(q, m, first, std::span<float>(dists, len));
    for (std::size_t i = 0; i < len; ++i) keys[first + i] = rank_key(dists[i], ids_[first + i]);
  }
  return std::make_unique<BruteForceCursor>(std::move(keys), n);
}

std::unique_ptr<NnCursor> VectorSet::cursor(std::span<const float> query, bool hnsw_wanted, HnswSteps steps) const {
  if (query.size() != dim_) return std::make_unique<EmptyCursor>();
  // Wanting HNSW is only a preference: a set without a graph falls through to brute force. The
  // HNSW cursor gets its own copy of the query, as the caller's span may end before it does, but
  // it refers to this set and its graph, which must outlive it.
  if (hnsw_wanted && hnsw_) {
    return std::make_unique<HnswCursor>(
        HnswCursor::with_ef(*this, *hnsw_, std::vector<float>(query.begin(), query.end()), kDefaultEf, steps));
  }
  return brute_force_cursor(query);
}

std::unique_ptr<NnCursor> VectorSet::cursor_owned(std::vector<float> query, bool hnsw_wanted,
                                                  HnswSteps steps) const {
  if (query.size() != dim_) return std::make_unique<EmptyCursor>();
  if (hnsw_wanted && hnsw_) {
    return std::make_unique<HnswCursor>(HnswCursor::with_ef(*this, *hnsw_, std::move(query), kDefaultEf, steps));
  }
  // Passing the local query is fine, since its distances are all computed before this returns.
  return brute_force_cursor(query);
}

std::unique_ptr<NnCursor> VectorSet::cursor_over(std::span<const float> query,
                                                 std::span<const std::uint32_t> candidates) const {
  if (query.size() != dim_) return std::make_unique<EmptyCursor>();
  std::vector<NnItem> ranked = rank_candidates(query, candidates);
  std::vector<std::uint64_t> keys(ranked.size());
  // Packs the ranked pairs into keys again, already in ascending order. The count passed below is
  // that of the ranked pairs, so candidates without a vector are not in it.
  for (std::size_t i = 0; i < ranked.size(); ++i) keys[i] = rank_key(ranked[i].dist, ranked[i].node);
  return std::make_unique<BruteForceCursor>(std::move(keys), ranked.size());
}

// ---- VectorStore ----

VectorStore VectorStore::open(const std::string& db_path, std::uint64_t fingerprint, bool map_unaligned) {
  VectorStore store;
  for (auto& [attr, file] : Sidecar::discover(db_path)) {
    // Messages show the path as text; the file is opened by its own bytes.
    const std::string path = util::to_utf8_lossy(file);
    auto sidecar = Sidecar::read_from_path(file, map_unaligned);
    if (!sidecar) {
      store.warnings_.push_back("vector sidecar `" + path + "`: " + sidecar.error().message);
      continue;
    }
    // Checked before the name, so a file that fails both tests leaves only the fingerprint
    // warning.
    if (sidecar->fingerprint != fingerprint) {
      store.warnings_.push_back(stale_warning(path, sidecar->fingerprint, fingerprint));
      continue;
    }
    // find() looks sets up by the file's attribute while VectorSet::name() gives the declared one;
    // this check keeps the two equal.
    if (sidecar->attr != attr) {
      store.warnings_.push_back("vector sidecar `" + path + "` declares attribute `" + sidecar->attr +
                                "` but is named for `" + attr + "`; skipping.");
      continue;
    }
    store.sets_.insert_or_assign(attr, Attached{VectorSet::from_sidecar(std::move(*sidecar)), path});
  }
  // Set even when no sidecar was kept, unlike in a default-constructed store.
  store.enabled_ = true;
  return store;
}

std::vector<std::string> VectorStore::attrs() const {
  std::vector<std::string> names;
  names.reserve(sets_.size());
  for (const auto& [name, attached] : sets_) names.push_back(name);
  return names;
}

// The pointer leads into the map's own node. It stays valid while other entries are erased, but
// not once drop_stale or retain_for removes this one.
const VectorSet* VectorStore::find(std::string_view attr) const {
  if (!enabled_) return nullptr;
  auto it = sets_.find(attr);
  return it == sets_.end() ? nullptr : &it->second.set;
}

namespace {

// Whether a set no longer describes the saved file, and why.
enum class Staleness : std::uint8_t { Current, OtherGraph, Renumbered };

// The fingerprint goes first, so a set that fails on both counts is reported as OtherGraph. A
// matching fingerprint is not enough: once nodes are renumbered, row_of would find another node's
// vector under the same id.
Staleness staleness(const VectorSet& set, std::uint64_t fingerprint, bool node_ids_changed) {
  if (set.fingerprint() != fingerprint) return Staleness::OtherGraph;
  return node_ids_changed ? Staleness::Renumbered : Staleness::Current;
}

}  // namespace

// Changes nothing in the store, so running out of memory while building the strings leaves every
// set in place.
std::vector<std::string> VectorStore::stale_warnings(std::uint64_t fingerprint, bool node_ids_changed) const {
  std::vector<std::string> warnings;
  for (const auto& [name, a] : sets_) {
    switch (staleness(a.set, fingerprint, node_ids_changed)) {
      case Staleness::Current: break;
      case Staleness::OtherGraph: warnings.push_back(stale_warning(a.path, a.set.fingerprint(), fingerprint)); break;
      case Staleness::Renumbered:
        warnings.push_back("vector sidecar `" + a.path +
                           "` was built before nodes were deleted and the others renumbered; skipping. Rebuild it "
                           "with marloft.");
        break;
    }
  }
  return warnings;
}

void VectorStore::drop_stale(std::uint64_t fingerprint, bool node_ids_changed) noexcept {
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (staleness(it->second.set, fingerprint, node_ids_changed) == Staleness::Current) {
      ++it;
    } else {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = sets_.erase(it);
    }
  }
}

std::vector<std::string> VectorStore::retain_for(std::uint64_t fingerprint, bool node_ids_changed) {
  // Has to come before the drop, because the messages are made from the path and fingerprint of
  // the sets about to be destroyed.
  std::vector<std::string> warnings = stale_warnings(fingerprint, node_ids_changed);
  drop_stale(fingerprint, node_ids_changed);
  return warnings;
}

}  // namespace torvel::vector
