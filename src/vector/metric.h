// Metrics of vector attributes and the distance kernels behind every ranking.
//
// Distances are 32-bit floats and must be bit-exact: every sum runs in index order in 32-bit
// arithmetic, starting from +0.0, with separate multiply and add (never fused). The batch
// kernels keep that order for each row and gain their speed from computing several rows side
// by side, one row per vector lane, so that they give exactly what Metric::dist gives.
//
// Smaller is nearer under every metric; distances are ordered by the IEEE total order
// (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN), see total_order_key.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace torvel::vector {

// The tag stored in a sidecar.
enum class Metric : std::uint8_t {
  L2Squared = 0,    // sum of (a[i] - b[i])^2
  Cosine = 1,       // 1 - dot / (norm(a) * norm(b)); 1.0 when either norm is exactly zero
  NegativeDot = 2,  // -(sum of a[i] * b[i])
};

// Distance of `a` and `b` over their first min(len) components; `na` and `nb` are their norms
// (read by Cosine only). Callers pass the query as `a` and the row as `b`.
float dist(Metric metric, std::span<const float> a, std::span<const float> b, float na, float nb);

// The Euclidean norm: square root of the sum of squares, in index order.
float norm(std::span<const float> v);

// A key whose unsigned order is the IEEE total order of the distance.
inline std::uint32_t total_order_key(float d) {
  const auto bits = std::bit_cast<std::uint32_t>(d);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}
inline float from_total_order_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}
// (distance, tie) packed so that comparing the integers compares (distance in total order, tie).
inline std::uint64_t rank_key(float d, std::uint32_t tie) {
  return (std::uint64_t{total_order_key(d)} << 32) | tie;
}
inline float rank_key_dist(std::uint64_t key) { return from_total_order_key(static_cast<std::uint32_t>(key >> 32)); }
inline std::uint32_t rank_key_tie(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// A query fixed for a batch of distances: its components, its norm (0 unless the metric is
// Cosine) and the metric.
struct QueryView {
  Metric metric;
  std::span<const float> values;
  float norm;
};

// A row-major matrix of `dim` columns, with the norm of every row for Cosine (empty otherwise;
// a row without an entry counts as norm 0). The values are floats at any address (a sidecar
// read where it lies may place them at an odd offset): the kernels read them with unaligned
// loads, never through a float*.
struct RowsView {
  const void* values;
  std::size_t dim;
  std::span<const float> norms;
};

// out[i] = distance of the query to row rows[i]. REQUIRES: query.values.size() == m.dim, every
// row index inside the matrix, out.size() == rows.size().
void distances_to_rows(const QueryView& query, const RowsView& m, std::span<const std::uint32_t> rows,
                       std::span<float> out);
// out[i] = distance of the query to row first + i, for i below out.size().
void distances_to_range(const QueryView& query, const RowsView& m, std::size_t first, std::span<float> out);

}  // namespace torvel::vector
