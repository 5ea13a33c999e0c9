// The triple index: build time, memory and seek cost of one representation over one database.
//
//   bench_ltj_index DB_PATH compact|array [RUNS]
//
// Opens the database, builds the index RUNS times and prints the best time, split into reading
// the edges and labels from the store and sorting into the structures; then the bytes per tuple
// and the nanoseconds per leap at each trie level: the root (S unbound), below a bound source (O
// with S bound, the SOP ordering) and below a bound source and label (O with S and P bound).
// Times are the thread's CPU time (the wall time of the build is shown too).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/ltj/iterator.h"
#include "runtime/ltj/triple_index.h"
#include "store/lazy.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace torvel::runtime::ltj;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_ltj_index: %s\n", msg.c_str());
  std::exit(1);
}

// Every canonical tuple of an index, through an iterator.
std::vector<Tuple> collect(const TripleIndex& index) {
  std::vector<Tuple> out;
  out.reserve(index.tuple_count());
  LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::var(1), Term::var(2)), index);
  std::vector<std::uint32_t> ss, ps, os, es;
  it.seek_all_into(SpoPos::S, ss);
  for (std::uint32_t s : ss) {
    it.down(SpoPos::S, s);
    it.seek_all_into(SpoPos::P, ps);
    for (std::uint32_t p : ps) {
      it.down(SpoPos::P, p);
      it.seek_all_into(SpoPos::O, os);
      for (std::uint32_t o : os) {
        it.down(SpoPos::O, o);
        it.current_eids_into(es);
        for (std::uint32_t e : es) out.push_back(Tuple{{s, p, o, e}});
        it.up();
      }
      it.up();
    }
    it.up();
  }
  return out;
}

// CPU time of this thread: the machine may be shared, and waiting for a core is not work.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Nanoseconds per leap at `level` (0: S at the root; 1: O below a bound S; 2: O below bound S
// and P). Each prefix is bound once and asked kLeaps leaps to random targets; the cost of
// binding alone is measured in a separate pass and taken off.
constexpr int kLeaps = 8;

struct Prefix {
  std::uint32_t s, p;
};

double ns_per_leap(const TripleIndex& index, const std::vector<Prefix>& prefixes,
                   const std::vector<std::uint32_t>& targets, int level) {
  LtjIterator it = LtjIterator::make(TriplePattern(Term::var(0), Term::var(1), Term::var(2)), index);
  const SpoPos asked = level == 0 ? SpoPos::S : SpoPos::O;
  std::uint64_t sink = 0;
  auto pass = [&](bool leaps) {
    std::size_t t = 0;
    const double t0 = cpu_seconds();
    for (const Prefix& q : prefixes) {
      if (level >= 1) it.down(SpoPos::S, q.s);
      if (level >= 2) it.down(SpoPos::P, q.p);
      if (leaps) {
        for (int j = 0; j < kLeaps; ++j) {
          if (auto v = it.leap(asked, targets[t++ % targets.size()])) sink += *v;
        }
      } else {
        sink += it.in_last_level();
      }
      if (level >= 2) it.up();
      if (level >= 1) it.up();
    }
    return cpu_seconds() - t0;
  };
  const double positioning = pass(false);
  const double all = pass(true);
  if (sink == 42) std::printf(" ");
  return (all - positioning) * 1e9 / (static_cast<double>(prefixes.size()) * kLeaps);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_ltj_index DB_PATH compact|array [RUNS]");
  const std::string path = argv[1];
  const std::string repr = argv[2];
  if (repr != "compact" && repr != "array") die("representation must be compact or array");
  const bool compact = repr == "compact";
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  auto store = torvel::store::LazyGraphStore::open(path);
  if (!store) die(store.error().message);

  double build_wall = 1e300, build_cpu = 1e300, read_cpu = 1e300, structure_cpu = 1e300;
  TripleIndex index = TripleIndex::from_graph_with(*store, false, BuildOptions{compact});
  for (int r = 0; r < runs; ++r) {
    const auto w0 = Clock::now();
    const double c0 = cpu_seconds();
    index = TripleIndex::from_graph_with(*store, false, BuildOptions{compact});
    build_cpu = std::min(build_cpu, cpu_seconds() - c0);
    build_wall = std::min(build_wall, seconds_since(w0));
  }
  if (index.is_compact() != compact) die("the build chose the other representation");
  for (int r = 0; r < runs; ++r) {
    double c0 = cpu_seconds();
    CollectedTuples collected = collect_tuples(*store, false);
    read_cpu = std::min(read_cpu, cpu_seconds() - c0);
    c0 = cpu_seconds();
    TripleIndex again = TripleIndex::from_tuples(std::move(collected.tuples), std::move(collected.labels),
                                                 BuildOptions{compact});
    structure_cpu = std::min(structure_cpu, cpu_seconds() - c0);
    if (again.tuple_count() != index.tuple_count()) die("rebuild differs");
  }
  const double n = static_cast<double>(index.tuple_count());
  std::printf("%-7s %llu tuples: build %.3f s cpu (%.3f s wall) = edges read from the store %.3f s + sorting "
              "and structures %.3f s; %.1f bytes/tuple (%.1f MB)\n",
              repr.c_str(), static_cast<unsigned long long>(index.tuple_count()), build_cpu, build_wall, read_cpu,
              structure_cpu, static_cast<double>(index.repr_bytes()) / n,
              static_cast<double>(index.repr_bytes()) / 1048576.0);

  // Prefixes from random tuples; targets uniform over the node ids in use.
  const std::vector<Tuple> tuples = collect(index);
  std::uint32_t max_node = 0;
  for (const Tuple& t : tuples) max_node = std::max({max_node, t.c[0], t.c[2]});
  std::mt19937_64 rng(1);
  std::vector<Prefix> prefixes(200'000);
  for (Prefix& q : prefixes) {
    const Tuple& t = tuples[rng() % tuples.size()];
    q = Prefix{t.c[0], t.c[1]};
  }
  std::vector<std::uint32_t> targets(1 << 16);
  for (std::uint32_t& t : targets) t = static_cast<std::uint32_t>(rng() % (std::uint64_t{max_node} + 1));
  std::printf("%-7s ns per leap (cpu): root %.0f, below S %.0f, below S,P %.0f\n", repr.c_str(),
              ns_per_leap(index, prefixes, targets, 0), ns_per_leap(index, prefixes, targets, 1),
              ns_per_leap(index, prefixes, targets, 2));
  return 0;
}
