// VectorStore and VectorSet: the vector attributes of an open database.
//
// Vector attributes are not node properties: each lives in a sidecar file next to the
// database (vector/sidecar.h), written by an outside tool and only read here. Opening a
// database loads every usable sidecar into one VectorSet per attribute; a sidecar that cannot
// be used is skipped with a warning and never stops the open. Everything is read-only after
// open: cursors and rankings borrow a set and never change it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vector/cursor.h"
#include "vector/hnsw.h"
#include "vector/metric.h"
#include "vector/sidecar.h"

namespace torvel::vector {

// One attribute: node ids ascending, their vectors row-major, and optionally an HNSW graph.
class VectorSet {
 public:
  // Takes the decoded sidecar over; computes the row norms when the metric is Cosine and indexes
  // the graph's layer-0 lists.
  // REQUIRES: a sidecar that passed decoding (ids ascending, count x dim values, graph valid).
  static VectorSet from_sidecar(Sidecar sidecar);

  const std::string& name() const { return name_; }  // the attribute the sidecar declares
  std::uint64_t dim() const { return dim_; }
  Metric metric() const { return metric_; }
  std::uint64_t fingerprint() const { return fingerprint_; }
  std::span<const std::uint32_t> ids() const { return ids_; }
  // Row-major, row_count() x dim() values, at any alignment (see util::LooseSlab).
  const util::LooseSlab<float>& vectors() const { return vectors_; }
  std::span<const float> norms() const { return norms_; }  // Cosine only; empty otherwise
  const Hnsw* hnsw() const { return hnsw_ ? &*hnsw_ : nullptr; }
  std::uint32_t row_count() const { return static_cast<std::uint32_t>(ids_.size()); }

  // Fails with "vector attribute `{name}` has dimension {dim}, query vector has {len}".
  std::expected<void, std::string> validate_query(std::span<const float> query) const;
  // The row holding `node`, or none.
  std::optional<std::uint32_t> row_of(std::uint32_t node) const;
  // A copy of the vector of `node` (dim values), or none when the node has none.
  std::optional<std::vector<float>> row(std::uint32_t node) const;
  // A copy of the values of row `r`. REQUIRES: r < row_count().
  std::vector<float> row_values(std::uint32_t r) const;
  // The norm of `query` as rankings use it: Euclidean for Cosine, 0 otherwise (and when empty).
  float query_norm(std::span<const float> query) const;
  // The matrix and the query as the distance kernels take them.
  RowsView rows_view() const { return {vectors_.bytes(), static_cast<std::size_t>(dim_), norms_}; }

  // The candidates that have a vector, with their distances, ascending by (distance in total
  // order, node id); empty when the query's length is not dim().
  std::vector<NnItem> rank_candidates(std::span<const float> query, std::span<const std::uint32_t> candidates) const;
  // Every row, by distance. REQUIRES: query length dim() (the callers check it first).
  std::unique_ptr<BruteForceCursor> brute_force_cursor(std::span<const float> query) const;
  // An empty cursor when the query's length is not dim(); the HNSW cursor (ef 64) when wanted
  // and the set has a graph; brute force otherwise.
  std::unique_ptr<NnCursor> cursor(std::span<const float> query, bool hnsw_wanted, HnswSteps steps = {}) const;
  // cursor() for a query it takes over.
  std::unique_ptr<NnCursor> cursor_owned(std::vector<float> query, bool hnsw_wanted, HnswSteps steps = {}) const;
  // The candidates ranked as by rank_candidates; expanded() is the number of ranked pairs.
  std::unique_ptr<NnCursor> cursor_over(std::span<const float> query, std::span<const std::uint32_t> candidates) const;

 private:
  std::string name_;
  util::Slab<std::uint32_t> ids_;   // strictly ascending; row i belongs to node ids_[i]
  util::LooseSlab<float> vectors_;  // row-major, row_count() x dim_, at any alignment
  std::vector<float> norms_;        // per row, Cosine only
  std::optional<Hnsw> hnsw_;
  std::uint64_t dim_ = 0;
  std::uint64_t fingerprint_ = 0;
  Metric metric_ = Metric::L2Squared;
};

// The HNSW lead of the cursors a set makes.
inline constexpr std::uint64_t kDefaultEf = 64;

// The vector attributes of one database, by the attribute named in each sidecar's file name.
class VectorStore {
 public:
  // An empty store that answers nothing (a database without a file path).
  VectorStore() = default;

  // Reads every sidecar of the database at `db_path`, in attribute order, keeping those built
  // for the graph of `fingerprint` whose declared attribute matches their file name. Never
  // fails: each skipped file leaves one warning. The store is enabled.
  static VectorStore open(const std::string& db_path, std::uint64_t fingerprint, bool map_unaligned = true);

  // The warnings of open, one per skipped sidecar, in discovery order.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Loaded attribute names, ascending byte order (enabled or not).
  std::vector<std::string> attrs() const;
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }

  // The set of `attr`; none when the store is not enabled or has no such attribute.
  const VectorSet* find(std::string_view attr) const;

  // After the database was saved as a new file that the store now reads: keeps the sets that
  // still describe it (built for `fingerprint`, node ids unchanged) and drops the others, with
  // the warning the next open would give. Returns those warnings.
  std::vector<std::string> retain_for(std::uint64_t fingerprint, bool node_ids_changed);
  // retain_for in two steps, for a caller that may not allocate once it has committed: the
  // warnings it would give, then dropping those sets, which allocates nothing.
  std::vector<std::string> stale_warnings(std::uint64_t fingerprint, bool node_ids_changed) const;
  void drop_stale(std::uint64_t fingerprint, bool node_ids_changed) noexcept;

 private:
  struct Attached {
    VectorSet set;
    std::string path;  // the sidecar it came from, for warnings
  };
  std::map<std::string, Attached, std::less<>> sets_;
  std::vector<std::string> warnings_;
  bool enabled_ = false;
};

}  // namespace torvel::vector
