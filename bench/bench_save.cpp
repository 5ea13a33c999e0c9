// Whole-graph save timing: builds a synthetic social graph in memory (Person nodes with name
// and age, directed KNOWS edges with since, the shape of gen_social.py), writes it with
// save_graph, and reads the lists back as opening a database does. Prints wall times, the
// bytes written, and the save's peak memory above the graph it reads.
//
//   bench_save NODES EDGES OUT_DIR [RUNS]     (each save figure is the best of RUNS, default 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/graph.h"
#include "pager/pager.h"
#include "store/disk_index.h"
#include "store/io.h"
#include "store/string_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvel::model::LabelType;
using torvel::model::PropertyMap;
using torvel::model::Value;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User plus system CPU seconds of this process so far: unlike wall time, not inflated by
// other work on a shared machine.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A /proc/self/status field in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_save: %s\n", msg.c_str());
  std::exit(1);
}

torvel::model::MemoryGraphStore social(std::size_t n, std::size_t m) {
  static const char* first[] = {"Ann", "Bob", "Cem", "Dana", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun", "Kai", "Lea"};
  static const char* last[] = {"Berg", "Costa", "Diaz", "Eko", "Fox", "Gale", "Holm", "Ito", "Jovic", "Kim", "Lund"};
  std::mt19937_64 rng(42);
  std::vector<std::string> node_names(n), edge_names(m);
  std::vector<LabelType> node_labels(n, LabelType::label("Person")), edge_labels(m, LabelType::label("KNOWS"));
  std::vector<PropertyMap> node_props(n), edge_props(m);
  std::vector<std::uint32_t> src(m), tgt(m);
  std::vector<bool> directed(m, true);
  for (std::size_t i = 0; i < n; ++i) {
    node_names[i] = std::to_string(i);
    node_props[i].emplace("name", Value(std::string(first[rng() % 12]) + " " + last[rng() % 11] + " " +
                                        std::to_string(i)));
    node_props[i].emplace("age", Value(static_cast<std::int64_t>(18 + rng() % 73)));
  }
  const std::size_t hubs = std::max<std::size_t>(1, n / 10);
  for (std::size_t k = 0; k < m; ++k) {
    edge_names[k] = std::to_string(k);
    src[k] = static_cast<std::uint32_t>(rng() % 2 ? rng() % hubs : rng() % n);
    tgt[k] = static_cast<std::uint32_t>(rng() % n);
    edge_props[k].emplace("since", Value(static_cast<std::int64_t>(1990 + rng() % 35)));
  }
  auto g = torvel::model::MemoryGraphStore::from_raw(std::move(node_names), std::move(node_labels),
                                                     std::move(node_props), std::move(edge_names),
                                                     std::move(edge_labels), std::move(edge_props), std::move(src),
                                                     std::move(tgt), std::move(directed));
  if (!g) die(g.error().message);
  return std::move(*g);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) die("usage: bench_save NODES EDGES OUT_DIR [RUNS]");
  const int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::size_t n = std::strtoull(argv[1], nullptr, 10), m = std::strtoull(argv[2], nullptr, 10);
  const std::string path = std::string(argv[3]) + "/bench_save.gdb";
  ::unlink(path.c_str());

  auto t0 = Clock::now();
  const auto graph = social(n, m);
  const double build_s = seconds_since(t0);
  const long graph_kb = status_kb("VmRSS");

  double save_s = 1e300, save_cpu = 1e300;
  long peak_kb = 0;
  for (int run = 0; run < runs; ++run) {
    ::unlink(path.c_str());
    reset_peak();
    const double cpu0 = cpu_seconds();
    t0 = Clock::now();
    if (auto r = torvel::store::save_graph(graph, path); !r) die(r.error().message);
    save_s = std::min(save_s, seconds_since(t0));
    save_cpu = std::min(save_cpu, cpu_seconds() - cpu0);
    peak_kb = std::max(peak_kb, status_kb("VmHWM"));
  }

  struct stat st {};
  ::stat(path.c_str(), &st);
  const double mb = static_cast<double>(st.st_size) / (1024.0 * 1024.0);

  // What opening reads eagerly: string table, locations, topology, label indexes, adjacency.
  t0 = Clock::now();
  const double cpu1 = cpu_seconds();
  auto pager = torvel::pager::Pager::open_with_cache(path, torvel::pager::kDefaultCachePages);
  if (!pager) die(pager.error().message);
  const auto h = pager->header();
  auto pages = torvel::store::read_u32_chain(*pager, h.string_table_root);
  if (!pages) die(pages.error().message);
  auto strings = torvel::store::StringTable::load(*pages, *pager);
  auto locs = torvel::store::read_node_locs(*pager, h.node_locs_root, h.node_count);
  auto topo = torvel::store::read_edge_topo(*pager, h.edge_topo_root, h.edge_count);
  auto labels = torvel::store::read_label_index(*pager, h.node_label_index_root);
  auto csr = torvel::store::read_adjacency_csr(*pager, h.csr_root);
  if (!strings || !locs || !topo || !labels || !csr) die("reading back failed");
  const double read_s = seconds_since(t0);
  const double read_cpu = cpu_seconds() - cpu1;

  std::printf("graph: %zu nodes, %zu edges (built in %.2f s, %.0f MB resident)\n", n, m, build_s, graph_kb / 1024.0);
  std::printf("save_graph: %.2f s wall, %.2f s cpu, %.1f MB written (%u pages), %.0f MB/s\n", save_s, save_cpu, mb,
              h.page_count, mb / save_s);
  std::printf("save_graph peak memory: %.0f MB above the graph (peak resident %.0f MB)\n",
              (peak_kb - graph_kb) / 1024.0, peak_kb / 1024.0);
  std::printf("read back (string table, locations, topology, label index, adjacency): %.2f s wall, %.2f s cpu\n",
              read_s, read_cpu);
  ::unlink(path.c_str());
  return 0;
}
