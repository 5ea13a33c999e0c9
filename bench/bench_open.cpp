// Opening a database and its hot reads: writes a synthetic social graph (Person nodes with
// name and age, directed KNOWS edges with since, a tenth of the nodes as hubs) when the file
// is not there yet, opens it with LazyGraphStore::open, and prints the open time, what the
// loaded topology holds per node and per edge, and the time of adjacency, endpoint and
// property reads over the whole graph.
//
//   bench_open NODES EDGES DB_PATH
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model/graph.h"
#include "store/io.h"
#include "store/lazy.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvel::model::LabelSet;
using torvel::model::PropertyMap;
using torvel::model::Value;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A /proc/self/status field in kB.
long status_kb(const char* field) {
  // The file holds one field per line, and the value is found by a prefix match on the field name.
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the match exact, so a field whose name merely begins with the requested one is
  // passed over.
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    // atol skips the padding after the colon and stops at the unit, so "VmRSS:   5120 kB" gives
    // 5120.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  // Reached when the file cannot be read or has no such field; a real size is not negative, so -1
  // stands apart.
  return -1;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_open: %s\n", msg.c_str());
  std::exit(1);
}

// Fills parallel vectors, one slot per node (n) or per edge (m), then moves them all into an
// in-memory store and saves that to `path`. Index i means the same element in each vector of its
// group, so a new attribute needs a vector of the same length. Edges need n to be at least 1,
// because endpoints are drawn modulo n.
void write_social(std::size_t n, std::size_t m, const std::string& path) {
  static const char* first[] = {"Ann", "Bob", "Cem", "Dana", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun", "Kai", "Lea"};
  static const char* last[] = {"Berg", "Costa", "Diaz", "Eko", "Fox", "Gale", "Holm", "Ito", "Jovic", "Kim", "Lund"};
  // The fixed seed keeps the graph repeatable for a given build and sizes; adding or reordering
  // draws changes everything generated after them.
  std::mt19937_64 rng(42);
  std::vector<std::string> node_names(n), edge_names(m);
  std::vector<LabelSet> node_labels(n, LabelSet{"Person"}), edge_labels(m, LabelSet{"KNOWS"});
  std::vector<PropertyMap> node_props(n), edge_props(m);
  std::vector<std::uint32_t> src(m), tgt(m);
  std::vector<bool> directed(m, true);
  for (std::size_t i = 0; i < n; ++i) {
    node_names[i] = std::to_string(i);
    node_props[i].emplace("name", Value(std::string(first[rng() % 12]) + " " + last[rng() % 11] + " " +
                                        std::to_string(i)));
    // Ages run from 18 to 90, as the remainder is 0 to 72.
    node_props[i].emplace("age", Value(static_cast<std::int64_t>(18 + rng() % 73)));
  }
  // Hubs are the lowest-numbered nodes. The minimum of 1 matters below ten nodes: n = 7 gives 7 /
  // 10 = 0, and the source draw takes a remainder by this number.
  const std::size_t hubs = std::max<std::size_t>(1, n / 10);
  for (std::size_t k = 0; k < m; ++k) {
    edge_names[k] = std::to_string(k);
    // A coin flip picks the pool: half of the sources come from the hubs, half from all nodes.
    // With n = 1000 and 100 hubs, a source is a hub with probability 0.5 + 0.5 * 0.1 = 0.55.
    // Targets are uniform, so self-loops and parallel edges can occur.
    src[k] = static_cast<std::uint32_t>(rng() % 2 ? rng() % hubs : rng() % n);
    tgt[k] = static_cast<std::uint32_t>(rng() % n);
    edge_props[k].emplace("since", Value(static_cast<std::int64_t>(1990 + rng() % 35)));
  }
  auto g = torvel::model::MemoryGraphStore::from_raw(std::move(node_names), std::move(node_labels),
                                                     std::move(node_props), std::move(edge_names),
                                                     std::move(edge_labels), std::move(edge_props), std::move(src),
                                                     std::move(tgt), std::move(directed));
  if (!g) die(g.error().message);
  if (auto r = torvel::store::save_graph(*g, path); !r) die(r.error().message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: bench_open NODES EDGES DB_PATH");
  const std::size_t n = std::strtoull(argv[1], nullptr, 10), m = std::strtoull(argv[2], nullptr, 10);
  const std::string path = argv[3];
  struct stat st {};
  // The sizes on the command line matter only when the file has to be written; an existing
  // database is opened as it is, and the figures below use the counts the store reports.
  if (::stat(path.c_str(), &st) != 0) {
    std::printf("writing %zu nodes, %zu edges to %s\n", n, m, path.c_str());
    auto t0 = Clock::now();
    write_social(n, m, path);
    std::printf("  written in %.1f s\n", seconds_since(t0));
    ::stat(path.c_str(), &st);
  }

  // Opening fills fresh memory with the topology; on some virtual machines the first touch of
  // a page costs more than reading the file. This figure puts the open time in proportion.
  double touch_s;
  {
    auto t = Clock::now();
    // Constructing the vector writes all 104,857,600 bytes, so every page of it is touched within
    // the timed span.
    std::vector<std::uint8_t> probe(std::size_t{100} << 20, 1);
    touch_s = seconds_since(t);
    // Reading an element back gives the fill a visible use. The block then ends and frees the
    // buffer before the resident size is sampled.
    if (probe[12345] != 1) die("probe");
  }

  const long rss_before = status_kb("VmRSS");
  auto t0 = Clock::now();
  auto store = torvel::store::LazyGraphStore::open(path);
  // Taken before the error check and the second memory sample, so neither counts as open time.
  const double open_s = seconds_since(t0);
  if (!store) die(store.error().message);
  const long rss_after = status_kb("VmRSS");
  // Held as double so that the per-element divisions below keep their fractions.
  const double nodes = store->node_count(), edges = store->edge_count();
  const auto b = store->topology_bytes();

  std::printf("file: %.0f MB, %u nodes, %u edges\n", static_cast<double>(st.st_size) / 1048576.0,
              store->node_count(), store->edge_count());
  std::printf("open: %.3f s (this machine fills 100 MB of fresh memory in %.3f s)\n", open_s, touch_s);
  std::printf("memory per node: %.2f bytes (locations %.2f, adjacency offsets %.2f)\n",
              (b.node_locs + b.csr_offsets) / nodes, b.node_locs / nodes, b.csr_offsets / nodes);
  std::printf("memory per edge: %.2f bytes (locations %.2f, endpoints and direction %.2f, adjacency %.2f)\n",
              (b.edge_locs + b.endpoints + b.csr_edges) / edges, b.edge_locs / edges, b.endpoints / edges,
              b.csr_edges / edges);
  std::printf("label indexes: %.1f MB (4 bytes per label of an element)\n", b.label_indexes / 1048576.0);
  // The topology total is in bytes and the resident sizes are in kB, hence the different divisors:
  // a growth of 51200 kB prints as 50.0 MB.
  std::printf("topology total: %.1f MB; resident growth at open: %.1f MB (strings, page cache and allocator "
              "included)\n",
              b.total() / 1048576.0, (rss_after - rss_before) / 1024.0);

  // Hot reads.
  t0 = Clock::now();
  // Each pass below restarts t0 and prints what it accumulated, which keeps the reads from being
  // optimised away.
  std::size_t degree = 0;
  for (torvel::model::NodeId v = 0; v < store->node_count(); ++v) degree += store->outgoing_edges(v).size();
  std::printf("outgoing_edges of every node: %.3f s (%zu edges)\n", seconds_since(t0), degree);
  t0 = Clock::now();
  std::uint64_t sum = 0;
  for (torvel::model::EdgeId e = 0; e < store->edge_count(); ++e) sum += store->src(e) + store->tgt(e);
  std::printf("src + tgt of every edge: %.3f s (checksum %llu)\n", seconds_since(t0),
              static_cast<unsigned long long>(sum));
  t0 = Clock::now();
  std::int64_t ages = 0;
  for (torvel::model::NodeId v = 0; v < store->node_count(); ++v) {
    // Nodes without the property add nothing to the sum.
    if (auto a = store->node_prop(v, "age")) ages += a->as_int();
  }
  std::printf("node_prop(age) of every node: %.3f s (sum %lld)\n", seconds_since(t0), static_cast<long long>(ages));
  t0 = Clock::now();
  std::size_t props = 0;
  // Unlike the pass before, this one asks for the whole property map of each node instead of a
  // single key.
  for (torvel::model::NodeId v = 0; v < store->node_count(); ++v) props += store->node_props(v).size();
  std::printf("node_props of every node: %.3f s (%zu properties)\n", seconds_since(t0), props);
  t0 = Clock::now();
  auto people = store->nodes_with_label("Person");
  // The lookup result is tested before it is dereferenced; without one, the count prints as 0.
  std::printf("nodes_with_label(Person): %.3f s (%zu nodes)\n", seconds_since(t0), people ? people->size() : 0);
  return 0;
}
