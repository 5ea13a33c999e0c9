// The triple-index sidecar: what loading it costs next to building the index it holds.
//
//   bench_ltj_sidecar DB_PATH compact|array [RUNS]
//
// Opens the database, then, best of RUNS: the build from the store's edges, the encoding, the
// write (temporary file, fsync, rename) and the load (read, checks, successor tables), and the
// load of bytes already in memory (decode alone). The sidecar is written next to the database.
// The file holds the index of undirected and any-direction matches too (compact only); then that
// index, next to the load: built over the store's edges, merged from the loaded index, and read
// from the file's section.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime/ltj/persist.h"
#include "runtime/ltj/triple_index.h"
#include "store/lazy.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace torvel::runtime::ltj;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_ltj_sidecar: %s\n", msg.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_ltj_sidecar DB_PATH compact|array [RUNS]");
  const std::string path = argv[1];
  const bool compact = std::string(argv[2]) == "compact";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  auto store = torvel::store::LazyGraphStore::open(path);
  if (!store) die("open: " + store.error().message);
  const auto key = store->index_sidecar_key();
  if (!key) die("the store has pending changes");

  double build = 1e300, encode = 1e300, write = 1e300, load = 1e300, decode = 1e300;
  std::size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    const TripleIndex index = TripleIndex::from_graph_with(*store, false, BuildOptions{compact});
    build = std::min(build, ms_since(t0));
    // The any-direction variant goes into the file beside the index, as a first query writes it.
    const bool with_variant = compact && !persist::variant_sidecar_disabled(torvel::util::Switches::from_env());
    const std::optional<TripleIndex> variant = with_variant ? TripleIndex::with_reversals(index) : std::nullopt;
    t0 = Clock::now();
    const std::vector<std::uint8_t> encoded = persist::encode(index, *key, variant ? &*variant : nullptr);
    encode = std::min(encode, ms_since(t0));
    bytes = encoded.size();
    t0 = Clock::now();
    const torvel::util::Switches defaults;
    if (auto w = persist::write_for(index, *key, defaults, variant ? &*variant : nullptr); !w) {
      die("write: " + w.error().message);
    }
    write = std::min(write, ms_since(t0));
    t0 = Clock::now();
    auto loaded = persist::read_for(*key, compact);
    load = std::min(load, ms_since(t0));
    if (!loaded) die("load: " + loaded.error().text());
    t0 = Clock::now();
    auto decoded = persist::decode(encoded, *key, compact);
    decode = std::min(decode, ms_since(t0));
    if (!decoded) die("decode: " + decoded.error().text());
  }
  // The any-direction variant of the loaded index: built over the edges, merged from it, or read
  // from the file's section.
  auto main_index = persist::read_for(*key, compact);
  if (!main_index) die("load: " + main_index.error().text());
  const bool stored = main_index->stored_variant() != nullptr;
  double any_build = 1e300, any_merge = 1e300, any_read = stored ? 1e300 : 0;
  for (int r = 0; r < runs; ++r) {
    if (stored) {
      auto t1 = Clock::now();
      const auto read = persist::decode_variant(*main_index);
      any_read = std::min(any_read, ms_since(t1));
      if (!read) die("any-direction section: " + read.error().text());
    }
    auto t0 = Clock::now();
    const TripleIndex built = TripleIndex::from_graph_with_labels(*store, true, main_index->labels(), BuildOptions{compact});
    any_build = std::min(any_build, ms_since(t0));
    t0 = Clock::now();
    const std::optional<TripleIndex> merged = TripleIndex::with_reversals(*main_index);
    any_merge = std::min(any_merge, ms_since(t0));
    if (!merged || merged->tuple_count() != built.tuple_count()) die("the merged any-direction index differs");
  }
  std::printf("%-7s %zu tuples, sidecar %.1f MB: build %.1f ms, encode %.1f ms, write %.1f ms, "
              "load %.1f ms (decode alone %.1f ms); any-direction index: built %.1f ms, merged %.1f ms, "
              "read from the sidecar %.1f ms\n",
              compact ? "compact" : "array", static_cast<std::size_t>(key->edge_count), bytes / 1048576.0, build,
              encode, write, load, decode, any_build, any_merge, any_read);
  return 0;
}
