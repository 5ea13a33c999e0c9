// Whole-graph save timings: the graph of a JSON graph document (or a synthetic social graph of
// the same shape) written with save_graph, then read back as opening a database reads it
// (string table, locations, topology, label index, adjacency). Prints wall and CPU times (CPU
// is not inflated by other work on a shared machine), the bytes written, and the save's peak
// memory above the graph it reads. Each time is the best of --runs runs (default 3).
//
//   bench_save (--json FILE | --synthetic NODES EDGES) --out DIR [--runs N]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "model/graph.h"
#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/io.h"
#include "store/string_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvel::model::LabelSet;
using torvel::model::MemoryGraphStore;
using torvel::model::PropertyMap;
using torvel::model::Value;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Adds user and system time of the whole process, all threads included, so the result can exceed
// the wall time.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds both become milliseconds: 2 s and 500000 us give 2000 + 500 = 2500.
  auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A /proc/self/status field in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    // The match must start at column 0, and the colon in the key keeps a longer field name from
    // matching. atol skips the blanks before the number and stops at the unit.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  // Reached when the file can't be read or has no such field.
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
void reset_peak() {
  // The stream is flushed and closed on return, so the reset has been asked for before the caller
  // goes on. A failed write is not reported, and VmHWM then keeps its earlier peak.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_save: %s\n", msg.c_str());
  std::exit(1);
}

// Person nodes (name, age) and directed KNOWS edges (since), half of the sources drawn from
// the first tenth of the nodes: the shape of gen_social.py.
MemoryGraphStore synthetic(std::size_t n, std::size_t m) {
  static const char* first[] = {"Ann", "Bob", "Cem", "Dana", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun", "Kai", "Lea"};
  static const char* last[] = {"Berg", "Costa", "Diaz", "Eko", "Fox", "Gale", "Holm", "Ito", "Jovic", "Kim", "Lund"};
  std::mt19937_64 rng(42);
  std::vector<std::string> node_names(n), edge_names(m);
  std::vector<LabelSet> node_labels(n, LabelSet{"Person"}), edge_labels(m, LabelSet{"KNOWS"});
  std::vector<PropertyMap> node_props(n), edge_props(m);
  std::vector<std::uint32_t> src(m), tgt(m);
  std::vector<bool> directed(m, true);
  for (std::size_t i = 0; i < n; ++i) {
    node_names[i] = std::to_string(i);
    // The moduli 12 and 11 are the lengths of the two name arrays and must change with them. The
    // node number at the end makes each name distinct.
    node_props[i].emplace("name", Value(std::string(first[rng() % 12]) + " " + last[rng() % 11] + " " +
                                        std::to_string(i)));
    node_props[i].emplace("age", Value(static_cast<std::int64_t>(18 + rng() % 73)));
  }
  // The lower bound of 1 keeps the modulo below valid for small graphs: n = 5 would otherwise give
  // 0 hubs.
  const std::size_t hubs = std::max<std::size_t>(1, n / 10);
  for (std::size_t k = 0; k < m; ++k) {
    edge_names[k] = std::to_string(k);
    // The uniform half can land on a hub too, so with n = 1000 the 100 hubs get about 0.5 + 0.5 *
    // 0.1 = 55% of the edges. Source and target are drawn independently, so loops and parallel
    // edges can occur.
    src[k] = static_cast<std::uint32_t>(rng() % 2 ? rng() % hubs : rng() % n);
    tgt[k] = static_cast<std::uint32_t>(rng() % n);
    edge_props[k].emplace("since", Value(static_cast<std::int64_t>(1990 + rng() % 35)));
  }
  auto g = MemoryGraphStore::from_raw(std::move(node_names), std::move(node_labels), std::move(node_props),
                                      std::move(edge_names), std::move(edge_labels), std::move(edge_props),
                                      std::move(src), std::move(tgt), std::move(directed));
  if (!g) die(g.error().message);
  return std::move(*g);
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path, out_dir;
  std::size_t n = 0, m = 0;
  bool synth = false;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // The bounds test makes an option without its value fall through to the usage message instead
    // of reading past argv.
    if (a == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (a == "--synthetic" && i + 2 < argc) {
      synth = true;
      n = std::strtoull(argv[++i], nullptr, 10);
      m = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is no number; at least one run is needed to replace the 1e300
      // starting values below.
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      die("usage: bench_save (--json FILE | --synthetic NODES EDGES) --out DIR [--runs N]");
    }
  }
  // The two sides are equal when both sources are given (true, true) or neither is (false, false),
  // so exactly one source passes.
  if (out_dir.empty() || synth == !json_path.empty()) die("give one graph source and --out");
  const std::string path = out_dir + "/bench_save.gdb";

  auto t0 = Clock::now();
  std::optional<MemoryGraphStore> graph;
  if (synth) {
    graph = synthetic(n, m);
  } else {
    auto g = MemoryGraphStore::from_file(json_path);
    if (!g) die(g.error().text());
    graph = std::move(*g);
  }
  const double load_ms = ms_since(t0);
  // Read once the graph is in memory and before the first save: the baseline that the peak is
  // compared with.
  const long graph_kb = status_kb("VmRSS");

  double save_ms = 1e300, save_cpu = 1e300;
  long peak_kb = 0;
  for (int run = 0; run < runs; ++run) {
    ::unlink(path.c_str());
    // Done before each save, so that the peak doesn't include loading the graph or an earlier
    // run's higher mark.
    reset_peak();
    const double cpu0 = cpu_ms();
    t0 = Clock::now();
    if (auto r = torvel::store::save_graph(*graph, path); !r) die(r.error().message);
    // Wall and CPU minima are kept separately and may come from different runs. The peak below
    // keeps the largest run instead.
    save_ms = std::min(save_ms, ms_since(t0));
    save_cpu = std::min(save_cpu, cpu_ms() - cpu0);
    peak_kb = std::max(peak_kb, status_kb("VmHWM"));
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  const double mb = static_cast<double>(st.st_size) / 1e6;

  double read_ms = 1e300, read_cpu = 1e300;
  for (int run = 0; run < runs; ++run) {
    const double cpu0 = cpu_ms();
    t0 = Clock::now();
    // Each run opens a new pager, and the open counts in the time. Nothing here drops the system's
    // file cache, so pages left there by the save may be served from memory.
    auto pager = torvel::pager::Pager::open_with_cache(path, torvel::pager::kDefaultCachePages);
    if (!pager) die(pager.error().message);
    const auto h = pager->header();
    // The string table needs its page list first, so this result is checked at once because the
    // next step dereferences it. The five later results are independent of each other and are
    // checked together.
    auto pages = torvel::store::read_u32_chain(*pager, h.string_table_root);
    if (!pages) die(pages.error().message);
    auto strings = torvel::store::StringTable::load(*pages, *pager);
    auto locs = torvel::store::read_node_locs(*pager, h.node_locs_root, h.node_count);
    auto topo = torvel::store::read_edge_topo(*pager, h.edge_topo_root, h.edge_count);
    auto labels = torvel::store::read_label_index(*pager, h.node_label_index_root);
    auto csr = torvel::store::read_adjacency_csr(*pager, h.csr_root);
    if (!strings || !locs || !topo || !labels || !csr) die("reading back failed");
    read_ms = std::min(read_ms, ms_since(t0));
    read_cpu = std::min(read_cpu, cpu_ms() - cpu0);
  }
  ::unlink(path.c_str());

  std::printf("save  %zu nodes, %zu edges (graph loaded in %.1f ms, %.0f MB resident)\n", graph->node_count(),
              graph->edge_count(), load_ms, graph_kb / 1024.0);
  // Here MB means 10^6 bytes, while the memory figures divide kB by 1024. 50 MB saved in 250 ms
  // prints as 200 MB/s.
  std::printf("save  save_graph                 %9.1f ms wall %9.1f ms cpu   %.1f MB written, %.0f MB/s\n",
              save_ms, save_cpu, mb, mb / (save_ms / 1e3));
  std::printf("save  peak memory above the graph %8.0f MB (peak resident %.0f MB)\n", (peak_kb - graph_kb) / 1024.0,
              peak_kb / 1024.0);
  std::printf("save  read back (open's lists)   %9.1f ms wall %9.1f ms cpu\n", read_ms, read_cpu);
  return 0;
}
