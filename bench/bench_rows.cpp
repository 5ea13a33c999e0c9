// The row machinery alone, without the engine: ORDER BY ... LIMIT 10 over 100k integer keys
// (heap), a full sort of 1M keys, DISTINCT over 1M one-column rows holding 1k values, and
// grouping 1M rows into 1k groups with a SUM each. Prints ns per row; the best of 5 runs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "runtime/aggregate.h"
#include "runtime/group_value.h"
#include "runtime/sort.h"

using torvel::model::Value;
using torvel::runtime::ProjectedRow;
namespace rt = torvel::runtime;
namespace syn = torvel::syntax;

namespace {

// The best of `runs` timings of f(fresh copy of rows); the copy is made outside the timing.
double best_ns(int runs, const std::vector<ProjectedRow>& rows,
               const std::function<void(std::vector<ProjectedRow>)>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    std::vector<ProjectedRow> copy = rows;
    const auto t0 = std::chrono::steady_clock::now();
    f(std::move(copy));
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

std::vector<ProjectedRow> int_rows(std::size_t n, std::int64_t distinct, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<ProjectedRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back({Value(static_cast<std::int64_t>(rng() % distinct))});
  return rows;
}

}  // namespace

int main() {
  const syn::SortSpec desc{syn::SortKey::column(0), syn::SortDir::Desc, std::nullopt};
  {
    const auto rows = int_rows(100'000, 100, 1);
    const double ns = best_ns(5, rows, [&](std::vector<ProjectedRow> copy) {
      auto out = rt::sort_projected_rows(std::move(copy), std::span(&desc, 1), 10, std::nullopt);
      if (out.size() != 10) std::abort();
    });
    std::printf("top-10 of 100k int keys (heap):   %8.2f ms  %6.1f ns/row\n", ns / 1e6, ns / 1e5);
  }
  {
    const auto rows = int_rows(1'000'000, 1'000'000, 2);
    const double ns = best_ns(3, rows, [&](std::vector<ProjectedRow> copy) {
      auto out = rt::sort_projected_rows(std::move(copy), std::span(&desc, 1), 0, std::nullopt);
    });
    std::printf("full sort of 1M int keys:         %8.2f ms  %6.1f ns/row\n", ns / 1e6, ns / 1e6);
  }
  {
    const auto rows = int_rows(1'000'000, 1000, 3);
    const double ns = best_ns(3, rows, [&](std::vector<ProjectedRow> copy) {
      auto out = rt::dedup_preserving_order(std::move(copy));
      if (out.size() != 1000) std::abort();
    });
    std::printf("DISTINCT of 1M rows, 1k values:   %8.2f ms  %6.1f ns/row\n", ns / 1e6, ns / 1e6);
  }
  {
    const auto rows = int_rows(1'000'000, 1000, 4);
    const double ns = best_ns(3, {}, [&](std::vector<ProjectedRow>) {
      rt::GroupKeyMap<std::uint32_t> index;
      std::vector<rt::Accumulator> sums;
      for (const ProjectedRow& r : rows) {
        auto it = index.find(std::span(r));
        if (it == index.end()) {
          it = index.emplace(rt::GroupKey{r}, static_cast<std::uint32_t>(sums.size())).first;
          sums.emplace_back(syn::GeneralSetKind::Sum, syn::SetQuantifier::All);
        }
        sums[it->second].add(r[0]);
      }
      if (sums.size() != 1000) std::abort();
    });
    std::printf("GROUP BY 1M rows into 1k, SUM:    %8.2f ms  %6.1f ns/row\n", ns / 1e6, ns / 1e6);
  }
}
