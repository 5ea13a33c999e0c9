#include "vector/metric.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvel::vector {

namespace {

// Component i of a row: rows of a matrix may lie at any address, and are read as bytes.
using RowBytes = const unsigned char*;
inline float at(const float* x, std::size_t i) { return x[i]; }
inline float at(RowBytes x, std::size_t i) {
  float v;
  std::memcpy(&v, x + i * sizeof(float), sizeof v);
  return v;
}

// The sum behind every metric: squared differences (L2) or products (the dot metrics), over
// x[from .. n), continuing from `acc`.
template <class Row>
inline float raw_sum(bool l2, const float* q, Row x, std::size_t from, std::size_t n, float acc) {
  if (l2) {
    for (std::size_t i = from; i < n; ++i) {
      const float t = q[i] - at(x, i);
      acc = acc + t * t;
    }
  } else {
    for (std::size_t i = from; i < n; ++i) acc = acc + q[i] * at(x, i);
  }
  return acc;
}

inline float finish(Metric metric, float sum, float qn, float rn) {
  switch (metric) {
    case Metric::L2Squared: return sum;
    case Metric::NegativeDot: return -sum;
    case Metric::Cosine: return qn == 0.0f || rn == 0.0f ? 1.0f : 1.0f - sum / (qn * rn);
  }
  return sum;
}

// Rows are reached through two small functors: the row's values and its index (for norms).
struct ListedRows {
  RowBytes values;
  std::size_t row_bytes;
  const std::uint32_t* rows;
  RowBytes ptr(std::size_t i) const { return values + std::size_t{rows[i]} * row_bytes; }
  std::size_t index(std::size_t i) const { return rows[i]; }
};
struct RangeRows {
  RowBytes values;
  std::size_t row_bytes;
  std::size_t first;
  RowBytes ptr(std::size_t i) const { return values + (first + i) * row_bytes; }
  std::size_t index(std::size_t i) const { return first + i; }
};

template <class Rows>
void scalar_sums(bool l2, const float* q, std::size_t dim, const Rows& rows, std::size_t from, std::size_t count,
                 float* sums) {
  for (std::size_t i = from; i < count; ++i) sums[i] = raw_sum(l2, q, rows.ptr(i), 0, dim, 0.0f);
}

#if defined(__x86_64__)

// Eight rows side by side: eight values of each row are loaded and transposed, so that lane j
// of col[t] holds component k + t of row j; each lane then adds its terms in index order. The
// 128-bit halves of rows j and j + 4 are loaded into one register (the insert reads memory and
// spares the shuffle unit), which leaves two 4 x 4 transposes done in both halves at once.
// Four floats at any address (the copy is one unaligned load).
__attribute__((target("avx"), always_inline)) inline __m128 avx_load4(RowBytes p) {
  __m128 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("avx"), always_inline)) inline __m256 avx_halves(RowBytes low, RowBytes high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(avx_load4(low)), avx_load4(high), 1);
}

template <bool L2>
__attribute__((target("avx"), always_inline)) inline __m256 avx_step(const float* q, std::size_t k,
                                                                     const RowBytes* r, __m256 acc) {
  const std::size_t lo = k * sizeof(float), hi = lo + 4 * sizeof(float);
  const __m256 lo0 = avx_halves(r[0] + lo, r[4] + lo), lo1 = avx_halves(r[1] + lo, r[5] + lo);
  const __m256 lo2 = avx_halves(r[2] + lo, r[6] + lo), lo3 = avx_halves(r[3] + lo, r[7] + lo);
  const __m256 hi0 = avx_halves(r[0] + hi, r[4] + hi), hi1 = avx_halves(r[1] + hi, r[5] + hi);
  const __m256 hi2 = avx_halves(r[2] + hi, r[6] + hi), hi3 = avx_halves(r[3] + hi, r[7] + hi);
  const __m256 a0 = _mm256_unpacklo_ps(lo0, lo1), a1 = _mm256_unpacklo_ps(lo2, lo3);
  const __m256 a2 = _mm256_unpackhi_ps(lo0, lo1), a3 = _mm256_unpackhi_ps(lo2, lo3);
  const __m256 b0 = _mm256_unpacklo_ps(hi0, hi1), b1 = _mm256_unpacklo_ps(hi2, hi3);
  const __m256 b2 = _mm256_unpackhi_ps(hi0, hi1), b3 = _mm256_unpackhi_ps(hi2, hi3);
  const __m256 col[8] = {
      _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 2, 3, 2)),
      _mm256_shuffle_ps(a2, a3, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(a2, a3, _MM_SHUFFLE(3, 2, 3, 2)),
      _mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 2, 3, 2)),
      _mm256_shuffle_ps(b2, b3, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(b2, b3, _MM_SHUFFLE(3, 2, 3, 2)),
  };
  for (int t = 0; t < 8; ++t) {
    if constexpr (L2) {
      const __m256 diff = _mm256_sub_ps(_mm256_set1_ps(q[k + t]), col[t]);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    } else {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[k + t]), col[t]));
    }
  }
  return acc;
}

// G groups of eight rows from row i on. Each group's sum is one chain of dependent additions;
// interleaving G chains keeps the adder busy while each waits on its previous addition. Rows
// past `count` repeat the last row and their sums are dropped.
template <bool L2, int G, class Rows>
__attribute__((target("avx"))) void avx_groups(const float* q, std::size_t dim, const Rows& rows, std::size_t i,
                                               std::size_t count, float* sums) {
  RowBytes r[G][8];
  for (int g = 0; g < G; ++g) {
    for (int j = 0; j < 8; ++j) {
      const std::size_t row = i + 8 * g + j;
      r[g][j] = rows.ptr(row < count ? row : count - 1);
    }
  }
  __m256 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 8 <= dim; k += 8) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = avx_step<L2>(q, k, r[g], acc[g]);
  }
  for (int g = 0; g < G; ++g) {
    alignas(32) float lane[8];
    _mm256_store_ps(lane, acc[g]);
    for (int j = 0; j < 8 && i + 8 * g + j < count; ++j) {
      sums[i + 8 * g + j] = raw_sum(L2, q, r[g][j], k, dim, lane[j]);
    }
  }
}

template <bool L2, class Rows>
void avx_sums(const float* q, std::size_t dim, const Rows& rows, std::size_t count, float* sums) {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) avx_groups<L2, 4>(q, dim, rows, i, count, sums);
  if (count - i > 24) {
    avx_groups<L2, 4>(q, dim, rows, i, count, sums);
  } else if (count - i > 16) {
    avx_groups<L2, 3>(q, dim, rows, i, count, sums);
  } else if (count - i > 8) {
    avx_groups<L2, 2>(q, dim, rows, i, count, sums);
  } else if (count - i > 0) {
    avx_groups<L2, 1>(q, dim, rows, i, count, sums);
  }
}

bool has_avx() {
  static const bool yes = __builtin_cpu_supports("avx");
  return yes;
}

#endif

template <class Rows>
void distances(const QueryView& query, const RowsView& m, const Rows& rows, std::span<float> out) {
  const bool l2 = query.metric == Metric::L2Squared;
  const float* q = query.values.data();
  const std::size_t count = out.size();
#if defined(__x86_64__)
  if (has_avx()) {
    if (l2) {
      avx_sums<true>(q, m.dim, rows, count, out.data());
    } else {
      avx_sums<false>(q, m.dim, rows, count, out.data());
    }
  } else {
    scalar_sums(l2, q, m.dim, rows, 0, count, out.data());
  }
#else
  scalar_sums(l2, q, m.dim, rows, 0, count, out.data());
#endif
  if (query.metric == Metric::L2Squared) return;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = rows.index(i);
    const float rn = r < m.norms.size() ? m.norms[r] : 0.0f;
    out[i] = finish(query.metric, out[i], query.norm, rn);
  }
}

}  // namespace

float dist(Metric metric, std::span<const float> a, std::span<const float> b, float na, float nb) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  return finish(metric, raw_sum(metric == Metric::L2Squared, a.data(), b.data(), 0, n, 0.0f), na, nb);
}

float norm(std::span<const float> v) { return std::sqrt(raw_sum(false, v.data(), v.data(), 0, v.size(), 0.0f)); }

void distances_to_rows(const QueryView& query, const RowsView& m, std::span<const std::uint32_t> rows,
                       std::span<float> out) {
  distances(query, m, ListedRows{static_cast<RowBytes>(m.values), m.dim * sizeof(float), rows.data()}, out);
}

void distances_to_range(const QueryView& query, const RowsView& m, std::size_t first, std::span<float> out) {
  distances(query, m, RangeRows{static_cast<RowBytes>(m.values), m.dim * sizeof(float), first}, out);
}

}  // namespace torvel::vector
