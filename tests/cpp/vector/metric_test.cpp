// The three metrics and every road that computes them (one pair, rows by list, rows by range,
// candidate ranking, brute force), bit for bit against the definition summed in index order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vector/metric.h"
#include "vector/store.h"
#include "vector/vector_fixture.h"

using torvel::testing::bits;
using torvel::testing::drain;
using torvel::testing::item_bits;
using torvel::testing::ItemBits;
using torvel::testing::make_set;
using torvel::testing::reference_dist;
using torvel::vector::Metric;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr Metric kMetrics[] = {Metric::L2Squared, Metric::Cosine, Metric::NegativeDot};

}  // namespace

TEST(VectorMetric, KnownValues) {
  struct Case {
    Metric metric;
    std::vector<float> a, b;
    float want;
  };
  const Case cases[] = {
      {Metric::L2Squared, {1, 2}, {3, 5}, 13.0f},
      {Metric::L2Squared, {}, {}, 0.0f},
      {Metric::NegativeDot, {1, 2}, {3, 4}, -11.0f},
      {Metric::NegativeDot, {1, 2}, {-3, -4}, 11.0f},
      {Metric::NegativeDot, {}, {}, -0.0f},
      {Metric::NegativeDot, {-0.0f}, {5}, -0.0f},  // 0 + (-0) is +0, negated
      {Metric::Cosine, {1, 0}, {0, 1}, 1.0f},
      {Metric::Cosine, {1, 0}, {-2, 0}, 2.0f},
      {Metric::Cosine, {3, 4}, {0, 0}, 1.0f},       // a zero norm gives 1.0
      {Metric::Cosine, {0, 0}, {0, 0}, 1.0f},
      {Metric::Cosine, {-0.0f, 0}, {1, 1}, 1.0f},   // -0.0 is a zero norm too
      {Metric::Cosine, {2, 0}, {7, 0}, 0.0f},
      // Only the first min(len) components count.
      {Metric::L2Squared, {1, 2, 3}, {1, 2}, 0.0f},
      // In index order 1e8 + 1 is 1e8 again: the 1 is lost, then -1e8 cancels, then + 1.
      {Metric::NegativeDot, {1e8f, 1, -1e8f, 1}, {1, 1, 1, 1}, -1.0f},
  };
  for (const Case& c : cases) {
    const float na = torvel::vector::norm(c.a), nb = torvel::vector::norm(c.b);
    EXPECT_EQ(bits(torvel::vector::dist(c.metric, c.a, c.b, na, nb)), bits(c.want))
        << static_cast<int>(c.metric) << " " << c.want;
  }
  const std::vector<float> nan_vec = {kNaN, 1}, ones = {1, 1};
  EXPECT_TRUE(std::isnan(torvel::vector::dist(Metric::Cosine, nan_vec, ones, kNaN, 1.0f)));
}

// Vectors chosen so that any other summation order, a fused multiply-add or a lost -0.0 would
// show: cancellation, zero norms, negative dots, infinities and NaN, in dimensions that leave
// every tail of the kernels' blocks (1, 3, 8, 13, 17) and row counts that fill one, two,
// three and four groups of eight rows, partly.
TEST(VectorMetric, EveryRoadMatchesTheDefinition) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
  for (auto [dim, rows] : {std::pair<std::uint32_t, std::uint32_t>{1, 45}, {3, 5}, {8, 21}, {13, 45}, {17, 13},
                           {17, 70}}) {
    std::vector<float> values;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t k = 0; k < dim; ++k) {
        float v = uni(rng);
        switch (r) {
          case 0: v = 0.0f; break;                                  // zero vector
          case 1: v = k % 2 == 0 ? 1e8f : -1e8f; break;             // cancellation
          case 2: v = k % 3 == 0 ? 1e-30f : 3.0f * (k + 1); break;  // tiny and large terms
          case 3: v = -0.0f; break;
          case 4: v = k == 0 ? kInf : 1.0f; break;
          case 5: v = k + 1 == dim ? kNaN : 1.0f; break;
          default: break;
        }
        values.push_back(v);
      }
    }
    std::vector<std::uint32_t> ids(rows);
    for (std::uint32_t r = 0; r < rows; ++r) ids[r] = 3 * r + 2;
    std::vector<std::vector<float>> queries = {std::vector<float>(dim, 0.0f), std::vector<float>(dim, 1e8f)};
    for (int i = 0; i < 3; ++i) {
      std::vector<float> q(dim);
      for (float& v : q) v = uni(rng);
      queries.push_back(q);
    }
    for (Metric metric : kMetrics) {
      const auto set = make_set(metric, dim, ids, values);
      for (const auto& q : queries) {
        std::vector<ItemBits> want;
        for (std::uint32_t r = 0; r < rows; ++r) {
          const float d = reference_dist(metric, q, set.row_values(r));
          want.emplace_back(ids[r], bits(d));
          // One pair at a time.
          const float one = torvel::vector::dist(metric, q, set.row_values(r), set.query_norm(q),
                                                 metric == Metric::Cosine ? set.norms()[r] : 0.0f);
          EXPECT_EQ(bits(one), bits(d)) << "dim " << dim << " row " << r;
        }
        // Rows by range and by list (in a shuffled order).
        const torvel::vector::QueryView qv{metric, q, set.query_norm(q)};
        std::vector<float> by_range(rows);
        torvel::vector::distances_to_range(qv, set.rows_view(), 0, by_range);
        std::vector<std::uint32_t> order(rows);
        for (std::uint32_t r = 0; r < rows; ++r) order[r] = (r * 11 + 3) % rows;  // a permutation: 11 divides no row count
        std::vector<float> by_list(rows);
        torvel::vector::distances_to_rows(qv, set.rows_view(), order, by_list);
        for (std::uint32_t r = 0; r < rows; ++r) {
          EXPECT_EQ(bits(by_range[r]), want[r].second) << "dim " << dim << " row " << r;
          EXPECT_EQ(bits(by_list[r]), want[order[r]].second) << "dim " << dim << " row " << order[r];
        }
        // Rankings: ascending by (distance in total order, node id).
        std::sort(want.begin(), want.end(), [](const ItemBits& a, const ItemBits& b) {
          const auto ka = torvel::vector::total_order_key(std::bit_cast<float>(a.second));
          const auto kb = torvel::vector::total_order_key(std::bit_cast<float>(b.second));
          return ka != kb ? ka < kb : a.first < b.first;
        });
        auto brute = set.brute_force_cursor(q);
        EXPECT_EQ(item_bits(drain(*brute)), want) << "dim " << dim;
        EXPECT_EQ(brute->expanded(), rows);
        EXPECT_EQ(item_bits(set.rank_candidates(q, ids)), want) << "dim " << dim;
      }
    }
  }
}

// The batch kernels work on blocks of rows and finish a partial block with fewer groups: every
// row count through two whole blocks must have each of its rows computed, by range and by list.
TEST(VectorMetric, EveryBatchSizeComputesEveryRow) {
  constexpr std::uint32_t kDim = 9, kMaxRows = 70;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
  std::vector<float> values(kDim * kMaxRows), q(kDim);
  for (float& v : values) v = uni(rng);
  for (float& v : q) v = uni(rng);
  const torvel::vector::RowsView m{values.data(), kDim, {}};
  for (Metric metric : {Metric::L2Squared, Metric::NegativeDot}) {
    const torvel::vector::QueryView qv{metric, q, 0.0f};
    for (std::uint32_t count = 1; count <= kMaxRows; ++count) {
      std::vector<std::uint32_t> rows(count);
      for (std::uint32_t i = 0; i < count; ++i) rows[i] = kMaxRows - 1 - i;
      // NaN filled: a row the kernel skips keeps it and fails the comparison.
      std::vector<float> by_range(count, kNaN), by_list(count, kNaN);
      torvel::vector::distances_to_range(qv, m, kMaxRows - count, by_range);
      torvel::vector::distances_to_rows(qv, m, rows, by_list);
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto row = [&](std::uint32_t r) { return std::span<const float>(values.data() + r * kDim, kDim); };
        EXPECT_EQ(bits(by_range[i]), bits(reference_dist(metric, q, row(kMaxRows - count + i))))
            << "count " << count << " row " << i;
        EXPECT_EQ(bits(by_list[i]), bits(reference_dist(metric, q, row(rows[i])))) << "count " << count << " row " << i;
      }
    }
  }
}

// A sidecar read where it lies may place the matrix at any byte offset: rows at every
// misalignment give the same bits as the definition, by range and by list, under every metric.
TEST(VectorMetric, RowsAtAnyAddress) {
  constexpr std::uint32_t kRows = 37;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-3.0f, 3.0f);
  for (std::uint32_t dim : {1u, 7u, 8u, 13u, 128u}) {
    std::vector<float> values(dim * kRows), q(dim), norms(kRows);
    for (float& v : values) v = uni(rng);
    for (float& v : q) v = uni(rng);
    const auto row = [&](std::uint32_t r) { return std::span<const float>(values.data() + r * dim, dim); };
    for (std::uint32_t r = 0; r < kRows; ++r) norms[r] = torvel::vector::norm(row(r));
    std::vector<std::uint32_t> rows(kRows);
    for (std::uint32_t i = 0; i < kRows; ++i) rows[i] = (i * 5 + 2) % kRows;
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::vector<unsigned char> bytes(offset + values.size() * sizeof(float));
      std::memcpy(bytes.data() + offset, values.data(), values.size() * sizeof(float));
      const torvel::vector::RowsView m{bytes.data() + offset, dim, norms};
      for (Metric metric : kMetrics) {
        const torvel::vector::QueryView qv{metric, q, metric == Metric::Cosine ? torvel::vector::norm(q) : 0.0f};
        std::vector<float> by_range(kRows, kNaN), by_list(kRows, kNaN);
        torvel::vector::distances_to_range(qv, m, 0, by_range);
        torvel::vector::distances_to_rows(qv, m, rows, by_list);
        for (std::uint32_t i = 0; i < kRows; ++i) {
          const float want = torvel::vector::dist(metric, q, row(i), qv.norm, norms[i]);
          EXPECT_EQ(bits(by_range[i]), bits(want)) << "dim " << dim << " offset " << offset << " row " << i;
          EXPECT_EQ(bits(by_list[i]), bits(torvel::vector::dist(metric, q, row(rows[i]), qv.norm, norms[rows[i]])))
              << "dim " << dim << " offset " << offset << " row " << rows[i];
        }
      }
    }
  }
}

TEST(VectorMetric, TotalOrder) {
  const float ordered[] = {-kNaN, -kInf, -1.0f, -1e-45f, -0.0f, 0.0f, 1e-45f, 1.0f, kInf, kNaN};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(torvel::vector::total_order_key(ordered[i]), torvel::vector::total_order_key(ordered[i + 1])) << i;
  }
  for (float f : ordered) {
    EXPECT_EQ(bits(torvel::vector::from_total_order_key(torvel::vector::total_order_key(f))), bits(f));
  }
}
