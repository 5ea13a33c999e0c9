// Saving an open store: writes a synthetic social graph (Person nodes with name and age,
// directed KNOWS edges with since), copies it, opens the copy, makes pending changes (1% of
// the nodes added with an edge each, 1% deleted with their edges, 1% with a changed age), and
// prints the time of the DEFAULT inference, of materialising the live graph, and of the whole
// save (materialise, write, sync, rename, reopen of the new file), with the peak memory.
//
//   bench_store_save NODES EDGES DIR
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Gives the field's value in kB, or -1 when the file can't be read or the field is absent.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_store_save: %s\n", msg.c_str());
  std::exit(1);
}

// Node vectors are parallel by node number and edge vectors by edge number; src and tgt hold node
// numbers. Unlike the hub-heavy graph of bench_save, both ends are drawn uniformly from all nodes.
void write_social(std::size_t n, std::size_t m, const std::string& path) {
  std::mt19937_64 rng(42);
  std::vector<std::string> node_names(n), edge_names(m);
  std::vector<LabelSet> node_labels(n, LabelSet{"Person"}), edge_labels(m, LabelSet{"KNOWS"});
  std::vector<PropertyMap> node_props(n), edge_props(m);
  std::vector<std::uint32_t> src(m), tgt(m);
  std::vector<bool> directed(m, true);
  for (std::size_t i = 0; i < n; ++i) {
    node_names[i] = std::to_string(i);
    node_props[i].emplace("name", Value("person " + std::to_string(i)));
    node_props[i].emplace("age", Value(static_cast<std::int64_t>(18 + rng() % 73)));
  }
  for (std::size_t k = 0; k < m; ++k) {
    edge_names[k] = std::to_string(k);
    src[k] = static_cast<std::uint32_t>(rng() % n);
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
  if (argc != 4) die("usage: bench_store_save NODES EDGES DIR");
  const std::size_t n = std::strtoull(argv[1], nullptr, 10), m = std::strtoull(argv[2], nullptr, 10);
  const std::string dir = argv[3];
  // Both sizes are in the name, so each pair of sizes gets its own source file, which later runs
  // reuse: 1000 and 5000 give store-save-1000-5000.gdb.
  const std::string source = dir + "/store-save-" + std::to_string(n) + "-" + std::to_string(m) + ".gdb";
  const std::string path = dir + "/store-save-work.gdb";
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    std::printf("writing %zu nodes, %zu edges to %s\n", n, m, source.c_str());
    write_social(n, m, source);
  }
  // The changes and the save go to this copy, so the source stays as generated for the next run.
  // Without an error_code argument, copy_file throws when it fails.
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);

  auto store = torvel::store::LazyGraphStore::open(path);
  if (!store) die(store.error().message);
  std::mt19937_64 rng(7);
  // One percent by integer division, but at least one: n = 1000 gives 10, while n = 50 would give
  // 0 and is raised to 1.
  const std::size_t changes = std::max<std::size_t>(1, n / 100);
  for (std::size_t i = 0; i < changes; ++i) {
    // The returned id is the source of the new edge, so the node has to be inserted first.
    const auto v = store->insert_node(LabelSet{"Person"}, {{"name", Value("new")}});
    store->insert_edge(v, static_cast<std::uint32_t>(rng() % n), true, LabelSet{"KNOWS"}, {});
    // Targets are drawn from the n original node numbers with repeats possible, so fewer distinct
    // nodes than `changes` may be deleted or updated.
    store->detach_delete_node(static_cast<std::uint32_t>(rng() % n));
    // Generated ages run from 18 to 90, so 99 differs from whatever the file holds and is a real
    // change.
    store->set_node_prop(static_cast<std::uint32_t>(rng() % n), "age", Value(std::int64_t{99}));
  }
  std::printf("graph: %u stored nodes, %u stored edges, %zu of each change pending\n", store->node_count(),
              store->edge_count(), changes);

  auto t0 = Clock::now();
  // Run on its own before the other two steps, so that its cost shows as a separate figure.
  store->refresh_default_if_dirty();
  std::printf("DEFAULT inference: %.3f s\n", seconds_since(t0));
  t0 = Clock::now();
  {
    // The block frees this graph before the save is timed; otherwise it would stay in memory next
    // to whatever the save builds for itself.
    auto g = store->try_materialize_to_graph();
    if (!g) die(g.error().message);
    std::printf("materialise: %.3f s (%zu nodes, %zu edges)\n", seconds_since(t0), g->node_count(), g->edge_count());
  }
  t0 = Clock::now();
  // Saves to the path the store was opened from, so the file is replaced while the store is in
  // use. The store is used again below for the new counts.
  if (auto r = store->save(path); !r) die(r.error().message);
  // Taken before the stat call and the printing, so only the save is measured. The stat call then
  // refreshes st, which until now described the source file.
  const double save_s = seconds_since(t0);
  ::stat(path.c_str(), &st);
  std::printf("save: %.3f s, %.0f MB written; now %u nodes, %u edges\n", save_s,
              static_cast<double>(st.st_size) / 1048576.0, store->node_count(), store->edge_count());
  // The peak is never reset here, so it covers the process from its start: the materialised graph,
  // and also write_social when the source file was generated in this run. For a figure of the save
  // steps alone, run again with the source already there.
  std::printf("peak resident memory: %.0f MB\n", status_kb("VmHWM") / 1024.0);
  return 0;
}
