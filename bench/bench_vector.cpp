// Vector search: brute force and the HNSW cursor over a generated sidecar.
//
// The sidecar holds N low-rank float32 vectors of dimension D (a rank-16 latent mixture plus a
// little noise, metric L2) with an HNSW block made by the small builder below (M 16, 32 links
// at layer 0, construction ef 128, the usual neighbour-selection heuristic). It is written once
// to SIDECAR and reused. The bench loads it as the store would, then for Q queries from the
// same distribution prints per-query time of brute force (all N distances and the first 10
// items) and of the HNSW cursor at several ef leads, with recall@10 against brute force, and
// the machine's read bandwidth over the same bytes and the kernel's cost over rows in cache for
// reference.
//
//   bench_vector N D Q SIDECAR
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "vector/hnsw.h"
#include "vector/metric.h"
#include "vector/sidecar.h"
#include "vector/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvel::vector::Metric;
namespace vec = torvel::vector;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of this thread: on a busy machine it says what the work costs when wall time also
// counts the waits for a core.
double cpu_seconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- Data ----

struct LowRank {
  std::vector<float> basis;  // 16 x dim
  std::size_t dim;
  std::mt19937_64 rng;
  std::normal_distribution<float> gauss{0.0f, 1.0f};
  LowRank(std::size_t d, std::uint64_t seed) : dim(d), rng(seed) {
    std::mt19937_64 basis_rng(12345);
    basis.resize(16 * d);
    for (float& b : basis) b = gauss(basis_rng);
  }
  void sample(float* out) {
    float z[16];
    for (float& v : z) v = gauss(rng);
    for (std::size_t k = 0; k < dim; ++k) {
      float s = 0.0f;
      for (int j = 0; j < 16; ++j) s += z[j] * basis[j * dim + k];
      out[k] = s + 0.05f * gauss(rng);
    }
  }
};

// ---- A small HNSW builder ----

class Builder {
 public:
  Builder(const std::vector<float>& data, std::size_t dim) : data_(data), dim_(dim), n_(data.size() / dim) {
    links_.resize(n_);
  }

  void build() {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    const double ml = 1.0 / std::log(static_cast<double>(kM));
    for (std::uint32_t q = 0; q < n_; ++q) {
      const auto level = static_cast<std::uint32_t>(-std::log(1.0 - uni(rng)) * ml);
      links_[q].resize(level + 1);
      if (q == 0) {
        entry_ = 0;
        top_ = level;
        continue;
      }
      std::uint32_t ep = entry_;
      float ep_d = dist(q, ep);
      for (std::uint32_t lc = top_; lc > level; --lc) greedy(q, lc, ep, ep_d);
      std::vector<std::pair<float, std::uint32_t>> start = {{ep_d, ep}};
      for (std::uint32_t lc = std::min(level, top_) + 1; lc-- > 0;) {
        auto found = search(q, start, kEfConstruction, lc);
        auto chosen = select(found, kM);
        links_[q][lc].clear();
        for (auto [d, r] : chosen) links_[q][lc].push_back(r);
        for (auto [d, r] : chosen) connect(r, q, lc);
        start = std::move(found);
      }
      if (level > top_) {
        top_ = level;
        entry_ = q;
      }
      if (q % 20000 == 0) std::fprintf(stderr, "  built %u rows\n", q);
    }
  }

  std::string block() const {
    std::string out;
    auto put = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    put(kM);
    put(2 * kM);
    put(kEfConstruction);
    put(entry_);
    put(static_cast<std::uint32_t>(n_));
    for (const auto& layers : links_) {
      put(static_cast<std::uint32_t>(layers.size()));
      for (const auto& list : layers) {
        put(static_cast<std::uint32_t>(list.size()));
        for (std::uint32_t r : list) put(r);
      }
    }
    return out;
  }

 private:
  static constexpr std::uint32_t kM = 16;
  static constexpr std::uint32_t kEfConstruction = 128;

  float dist(std::uint32_t a, std::uint32_t b) const {
    return vec::dist(Metric::L2Squared, {&data_[a * dim_], dim_}, {&data_[b * dim_], dim_}, 0, 0);
  }
  void dists(std::uint32_t q, const std::vector<std::uint32_t>& rows, std::vector<float>& out) const {
    out.resize(rows.size());
    vec::distances_to_rows(vec::QueryView{Metric::L2Squared, {&data_[q * dim_], dim_}, 0.0f},
                           vec::RowsView{data_.data(), dim_, {}}, rows, out);
  }

  void greedy(std::uint32_t q, std::uint32_t lc, std::uint32_t& ep, float& ep_d) const {
    std::vector<float> d;
    for (bool moved = true; moved;) {
      moved = false;
      if (links_[ep].size() <= lc) return;
      const auto nbs = links_[ep][lc];
      dists(q, nbs, d);
      for (std::size_t i = 0; i < nbs.size(); ++i) {
        if (d[i] < ep_d) {
          ep_d = d[i];
          ep = nbs[i];
          moved = true;
        }
      }
    }
  }

  // Best-first search at one layer; the ef nearest found, nearest first.
  std::vector<std::pair<float, std::uint32_t>> search(std::uint32_t q,
                                                      const std::vector<std::pair<float, std::uint32_t>>& start,
                                                      std::size_t ef, std::uint32_t lc) {
    ++stamp_;
    if (seen_.size() != n_) seen_.assign(n_, 0);
    std::priority_queue<std::pair<float, std::uint32_t>, std::vector<std::pair<float, std::uint32_t>>, std::greater<>>
        cand;
    std::priority_queue<std::pair<float, std::uint32_t>> best;
    for (auto p : start) {
      seen_[p.second] = stamp_;
      cand.push(p);
      best.push(p);
    }
    while (best.size() > ef) best.pop();
    std::vector<std::uint32_t> fresh;
    std::vector<float> d;
    while (!cand.empty()) {
      auto [cd, c] = cand.top();
      if (best.size() >= ef && cd > best.top().first) break;
      cand.pop();
      if (links_[c].size() <= lc) continue;
      fresh.clear();
      for (std::uint32_t nb : links_[c][lc]) {
        if (seen_[nb] != stamp_) {
          seen_[nb] = stamp_;
          fresh.push_back(nb);
        }
      }
      dists(q, fresh, d);
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (best.size() < ef || d[i] < best.top().first) {
          cand.push({d[i], fresh[i]});
          best.push({d[i], fresh[i]});
          if (best.size() > ef) best.pop();
        }
      }
    }
    std::vector<std::pair<float, std::uint32_t>> out;
    while (!best.empty()) {
      out.push_back(best.top());
      best.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // The heuristic: keep a candidate only when it is nearer to the new row than to any kept one.
  std::vector<std::pair<float, std::uint32_t>> select(const std::vector<std::pair<float, std::uint32_t>>& sorted,
                                                      std::size_t m) const {
    std::vector<std::pair<float, std::uint32_t>> kept;
    for (auto [d, r] : sorted) {
      if (kept.size() >= m) break;
      bool good = true;
      for (auto [kd, k] : kept) {
        if (dist(r, k) < d) {
          good = false;
          break;
        }
      }
      if (good) kept.push_back({d, r});
    }
    return kept;
  }

  void connect(std::uint32_t from, std::uint32_t to, std::uint32_t lc) {
    auto& list = links_[from][lc];
    const std::size_t cap = lc == 0 ? 2 * kM : kM;
    list.push_back(to);
    if (list.size() <= cap) return;
    std::vector<std::pair<float, std::uint32_t>> cands;
    for (std::uint32_t r : list) cands.push_back({dist(from, r), r});
    std::sort(cands.begin(), cands.end());
    auto kept = select(cands, cap);
    list.clear();
    for (auto [d, r] : kept) list.push_back(r);
  }

  const std::vector<float>& data_;
  std::size_t dim_;
  std::size_t n_;
  std::vector<std::vector<std::vector<std::uint32_t>>> links_;  // row -> layer -> neighbours
  std::uint32_t entry_ = 0;
  std::uint32_t top_ = 0;
  std::vector<std::uint32_t> seen_;
  std::uint32_t stamp_ = 0;
};

void write_sidecar(const std::string& path, std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::vector<float> data(n * dim);
  LowRank gen(dim, seed);
  for (std::size_t i = 0; i < n; ++i) gen.sample(&data[i * dim]);
  std::fprintf(stderr, "building HNSW over %zu x %zu\n", n, dim);
  const auto t0 = Clock::now();
  Builder b(data, dim);
  b.build();
  std::fprintf(stderr, "built in %.1f s\n", seconds_since(t0));
  std::string out("VSCAR1\0\0", 8);
  auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put32(1);
  put32(static_cast<std::uint32_t>(dim));
  put32(static_cast<std::uint32_t>(n));
  out.push_back(0);  // L2
  out.push_back(1);  // HNSW block follows
  out.append(2, '\0');
  const std::uint64_t fp = 0;
  out.append(reinterpret_cast<const char*>(&fp), 8);
  put32(3);
  out += "emb";
  for (std::uint32_t i = 0; i < n; ++i) put32(i);
  out.append(reinterpret_cast<const char*>(data.data()), data.size() * 4);
  out += b.block();
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_vector N D Q SIDECAR\n");
    return 2;
  }
  const std::size_t n = std::strtoul(argv[1], nullptr, 10);
  const std::size_t dim = std::strtoul(argv[2], nullptr, 10);
  const std::size_t nq = std::strtoul(argv[3], nullptr, 10);
  const std::string path = argv[4];
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) write_sidecar(path, n, dim, 1);

  auto t0 = Clock::now();
  const double l0 = cpu_seconds();
  auto sidecar = vec::Sidecar::read_from_path(path);
  if (!sidecar) {
    std::fprintf(stderr, "%s\n", sidecar.error().message.c_str());
    return 1;
  }
  const vec::VectorSet set = vec::VectorSet::from_sidecar(std::move(*sidecar));
  std::printf("load sidecar (%u x %llu, HNSW): %.3f s, cpu %.3f s\n", set.row_count(),
              static_cast<unsigned long long>(set.dim()), seconds_since(t0), cpu_seconds() - l0);

  std::vector<std::vector<float>> queries(nq, std::vector<float>(dim));
  LowRank gen(dim, 777);
  for (auto& q : queries) gen.sample(q.data());
  constexpr std::size_t k = 10;

  // Read bandwidth over the same bytes: the floor for a pass over every vector.
  {
    // The vectors may lie at any address (a sidecar read in place): words are read as bytes.
    const std::uint8_t* bytes = set.vectors().bytes();
    const std::size_t words = set.vectors().size_bytes() / 8;
    const auto word = [bytes](std::size_t i) {
      std::uint64_t w;
      std::memcpy(&w, bytes + 8 * i, 8);
      return w;
    };
    std::uint64_t sink = 0;
    const int reps = 20;
    t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      for (std::size_t i = 0; i + 4 <= words; i += 4) {
        a ^= word(i);
        b ^= word(i + 1);
        c ^= word(i + 2);
        d ^= word(i + 3);
      }
      sink += a ^ b ^ c ^ d;
    }
    const double per = seconds_since(t0) / reps;
    std::printf("read pass over %.1f MB: %.2f ms (%.1f GB/s)%s\n", words * 8 / 1e6, per * 1e3,
                words * 8 / per / 1e9, sink == 42 ? " " : "");
  }

  // Brute force: the exact answer, and its time.
  std::vector<std::vector<std::uint32_t>> truth(nq);
  t0 = Clock::now();
  double c0 = cpu_seconds();
  for (std::size_t i = 0; i < nq; ++i) {
    auto c = set.brute_force_cursor(queries[i]);
    for (std::size_t j = 0; j < k; ++j) truth[i].push_back(c->next()->node);
  }
  const double brute = seconds_since(t0) / nq, brute_cpu = (cpu_seconds() - c0) / nq;
  std::printf("brute force, k=10: %.3f ms/query, cpu %.3f ms (%.1f GB/s of vectors)\n", brute * 1e3,
              brute_cpu * 1e3, set.vectors().size_bytes() / brute_cpu / 1e9);
  {
    // The distance pass alone.
    std::vector<float> all(set.row_count());
    c0 = cpu_seconds();
    for (std::size_t i = 0; i < nq; ++i) {
      vec::distances_to_range(vec::QueryView{set.metric(), queries[i], 0.0f}, set.rows_view(), 0, all);
    }
    std::printf("  of which distances: cpu %.3f ms/query\n", (cpu_seconds() - c0) / nq * 1e3);
    // The same kernel over 2048 rows that stay in cache: what it costs without waiting on
    // memory, scaled to the whole set. Below the distance pass, the pass is memory-bound.
    const std::size_t hot = std::min<std::size_t>(2048, set.row_count());
    const int reps = 200;
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
      c0 = cpu_seconds();
      for (int r = 0; r < reps; ++r) {
        vec::distances_to_range(vec::QueryView{set.metric(), queries[r % nq], 0.0f}, set.rows_view(), 0,
                                std::span<float>(all.data(), hot));
      }
      best = std::min(best, (cpu_seconds() - c0) / reps);
    }
    std::printf("  distances in cache, scaled to %u rows: cpu %.3f ms\n", set.row_count(),
                best * static_cast<double>(set.row_count()) / static_cast<double>(hot) * 1e3);
  }

  for (std::uint64_t ef : {8u, 16u, 32u, 64u, 100u, 128u, 200u}) {
    std::size_t hits = 0;
    std::uint64_t expanded = 0;
    t0 = Clock::now();
    const double h0 = cpu_seconds();
    for (std::size_t i = 0; i < nq; ++i) {
      auto c = vec::HnswCursor::with_ef(set, *set.hnsw(), queries[i], ef);
      std::uint32_t got[k];
      std::size_t m = 0;
      while (m < k) {
        auto item = c.next();
        if (!item) break;
        got[m++] = item->node;
      }
      expanded += c.expanded();
      for (std::size_t j = 0; j < m; ++j) hits += std::count(truth[i].begin(), truth[i].end(), got[j]);
    }
    const double per = seconds_since(t0) / nq, per_cpu = (cpu_seconds() - h0) / nq;
    std::printf("hnsw ef=%-3llu k=10: %7.1f us/query, cpu %7.1f us  recall@10 %.4f  (%.0f rows expanded)\n",
                static_cast<unsigned long long>(ef), per * 1e6, per_cpu * 1e6, static_cast<double>(hits) / (nq * k),
                static_cast<double>(expanded) / nq);
  }
  return 0;
}
