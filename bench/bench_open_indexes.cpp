// Opening with and without automatic secondary indexes: writes N Person nodes with three
// properties (id: distinct integers, email: distinct texts, age: 73 repeating integers) when
// the file is not there yet, then opens it several times with TORVEL_DISABLE_AUTO_INDEXES set
// and unset and prints the best time of each, their ratio, the indexes built, and the cost of
// equality and range lookups through the store.
//
//   bench_open_indexes NODES DB_PATH [RUNS]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvel::model::LabelSet;
using torvel::model::PropertyMap;
using torvel::model::Value;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Marked noreturn, so code after a failed check can dereference its result without an else branch.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_open_indexes: %s\n", msg.c_str());
  std::exit(1);
}

// The vectors run in parallel: entry i of names, labels and props describes node i. The six empty
// arguments to from_raw leave the graph without edges. The fixed seed makes the same n give the
// same ages on each call.
void write_people(std::size_t n, const std::string& path) {
  std::mt19937_64 rng(7);
  std::vector<std::string> names(n);
  std::vector<LabelSet> labels(n, LabelSet{"Person"});
  std::vector<PropertyMap> props(n);
  for (std::size_t i = 0; i < n; ++i) {
    names[i] = std::to_string(i);
    // Since 1000003 is prime and no multiple of 7919, ids stay distinct while n is at most
    // 1000003, yet come out of order: node 1 gets 7919, node 126 gets 997794 and node 127 wraps
    // round to 5710.
    props[i].emplace("id", Value(static_cast<std::int64_t>(i * 7919 % 1000003)));
    props[i].emplace("email", Value("user" + std::to_string(i) + "@example.org"));
    props[i].emplace("age", Value(static_cast<std::int64_t>(18 + rng() % 73)));
  }
  auto g = torvel::model::MemoryGraphStore::from_raw(std::move(names), std::move(labels), std::move(props), {}, {},
                                                     {}, {}, {}, {});
  if (!g) die(g.error().message);
  if (auto r = torvel::store::save_graph(*g, path); !r) die(r.error().message);
}

// Sets the variable for the whole process and leaves it that way on return, so the last call
// decides how later opens behave. The index count is overwritten on each run.
double best_open(const std::string& path, int runs, bool auto_indexes, std::size_t* indexes) {
  if (auto_indexes) {
    ::unsetenv("TORVEL_DISABLE_AUTO_INDEXES");
  } else {
    ::setenv("TORVEL_DISABLE_AUTO_INDEXES", "", 1);
  }
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto store = torvel::store::LazyGraphStore::open(path);
    // Taken before the error check and the index count, so neither they nor the closing of the
    // store at the end of the loop body are timed.
    const double s = seconds_since(t0);
    if (!store) die(store.error().message);
    *indexes = store->secondary_indexes()->specs().size();
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_open_indexes NODES DB_PATH [RUNS]");
  const std::size_t n = std::strtoull(argv[1], nullptr, 10);
  const std::string path = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  struct stat st {};
  // An existing file is reused whatever its size, so NODES should be the number it was written
  // with: the email lookups below draw from 0 to n - 1.
  if (::stat(path.c_str(), &st) != 0) {
    std::printf("writing %zu nodes to %s\n", n, path.c_str());
    auto t0 = Clock::now();
    write_people(n, path);
    std::printf("  written in %.1f s\n", seconds_since(t0));
  }
  ::unsetenv("TORVEL_DEBUG_INDEXES");
  std::size_t none = 0, built = 0;
  best_open(path, 1, false, &none);  // warm the file system cache
  const double without = best_open(path, runs, false, &none);
  const double with = best_open(path, runs, true, &built);
  std::printf("open without automatic indexes: %.3f s (%zu indexes)\n", without, none);
  std::printf("open with automatic indexes:    %.3f s (%zu indexes)\n", with, built);
  std::printf("ratio: %.2fx\n", with / without);

  // The last best_open call left the disabling variable unset, so this store opens with automatic
  // indexes, as the lookups below need.
  auto store = torvel::store::LazyGraphStore::open(path);
  if (!store) die(store.error().message);
  for (const auto& s : store->secondary_indexes()->specs()) {
    std::printf("  %s: %llu entries\n", s.name.c_str(), static_cast<unsigned long long>(s.entries));
  }
  const int lookups = 100000;
  std::mt19937_64 rng(1);
  auto t0 = Clock::now();
  std::size_t hits = 0;
  for (int i = 0; i < lookups; ++i) {
    auto r = store->lookup_node_eq("Person", "email", Value("user" + std::to_string(rng() % n) + "@example.org"));
    // A failed lookup counts as no hits instead of ending the run. As emails are distinct, one hit
    // per lookup is the expected total.
    hits += r ? r->size() : 0;
  }
  std::printf("lookup_node_eq(email): %.2f us each (%zu hits)\n", seconds_since(t0) * 1e6 / lookups, hits);
  t0 = Clock::now();
  hits = 0;
  for (int i = 0; i < lookups; ++i) {
    // Ids lie in 0 to 1000002, and the range is half open: lo = 5 covers 5 to 14. With 100000
    // nodes a lookup finds about one on average.
    const auto lo = static_cast<std::int64_t>(rng() % 1000003);
    auto r = store->lookup_node_range("Person", "id", torvel::model::RangeBound::included(Value(lo)),
                                      torvel::model::RangeBound::excluded(Value(lo + 10)));
    hits += r ? r->size() : 0;
  }
  std::printf("lookup_node_range(id, 10 wide): %.2f us each (%zu hits)\n", seconds_since(t0) * 1e6 / lookups, hits);
  return 0;
}
