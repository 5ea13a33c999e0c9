// Vector sets for the tests, made the way the store makes them: a sidecar is written by the
// test writer, decoded and taken over.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vector/metric.h"
#include "vector/sidecar.h"
#include "vector/sidecar_writer.h"
#include "vector/store.h"

namespace torvel::testing {

inline vector::VectorSet make_set(vector::Metric metric, std::uint32_t dim, std::vector<std::uint32_t> ids,
                                  std::vector<float> values, std::optional<HnswSpec> hnsw = std::nullopt) {
  SidecarSpec s;
  s.name = "emb";
  s.dim = dim;
  s.metric = static_cast<std::uint8_t>(metric);
  s.ids = std::move(ids);
  s.vectors = std::move(values);
  s.hnsw = std::move(hnsw);
  const std::string bytes = encode_sidecar(s);
  auto d = vector::Sidecar::decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!d) throw std::runtime_error("test set: " + d.error().message);
  return vector::VectorSet::from_sidecar(std::move(*d));
}

// The distances as the definition gives them, one term at a time in index order, in 32-bit
// arithmetic: what every kernel must reproduce bit for bit.
inline float reference_dist(vector::Metric metric, const std::vector<float>& q, std::span<const float> x) {
  float sum = 0.0f;
  float qq = 0.0f, xx = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (metric == vector::Metric::L2Squared) {
      const float t = q[i] - x[i];
      sum = sum + t * t;
    } else {
      sum = sum + q[i] * x[i];
    }
    qq = qq + q[i] * q[i];
    xx = xx + x[i] * x[i];
  }
  switch (metric) {
    case vector::Metric::L2Squared: return sum;
    case vector::Metric::NegativeDot: return -sum;
    case vector::Metric::Cosine: {
      const float na = std::sqrt(qq), nb = std::sqrt(xx);
      return na == 0.0f || nb == 0.0f ? 1.0f : 1.0f - sum / (na * nb);
    }
  }
  return sum;
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Items as (node, distance bits), so that -0.0 and +0.0 differ and NaN equals itself.
using ItemBits = std::pair<std::uint32_t, std::uint32_t>;
inline std::vector<ItemBits> item_bits(const std::vector<vector::NnItem>& items) {
  std::vector<ItemBits> out;
  for (const auto& i : items) out.emplace_back(i.node, bits(i.dist));
  return out;
}

// Everything a cursor yields.
inline std::vector<vector::NnItem> drain(vector::NnCursor& c) {
  std::vector<vector::NnItem> out;
  while (auto item = c.next()) out.push_back(*item);
  return out;
}

}  // namespace torvel::testing
