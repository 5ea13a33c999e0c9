// Import timings: the JSON reader alone over a graph document (with the reader flags of the
// conventions, and with numbers handed over as text, as the import runs it), the full JSON
// import, and the CSV directory import. Each figure is the best CPU time of --runs runs
// (default 3); the first run is shown apart, since it alone pays the page faults of memory the
// process has never touched (later runs reuse what the allocator kept from the dropped store).
//
//   bench_import [--runs N] [--json FILE] [--csv DIR]
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/csv_loader.h"
#include "model/graph.h"
#include "model/text_file.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace {

// CPU time of this process: on a shared machine it moves far less than wall time.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_ms();
    f();
    const double ms = cpu_ms() - t0;
    if (ms < best) best = ms;
  }
  return best;
}

// Counts events, so that the reader cannot skip work.
struct CountingHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountingHandler> {
  std::size_t events = 0;
  bool Default() {
    ++events;
    return true;
  }
};

// Bytes the allocator has handed out and not taken back.
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// CPU time to touch `bytes` of memory the process has never used, one write per 4 KiB page: the
// floor under any first run that builds that much.
double fresh_memory_ms(std::size_t bytes) {
  if (bytes == 0) return 0;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  const double ms = best_ms(1, [&] {
    auto* c = static_cast<volatile char*>(p);
    for (std::size_t i = 0; i < bytes; i += 4096) c[i] = 1;
  });
  ::munmap(p, bytes);
  return ms;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_import: %s\n", msg.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string json_path, csv_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else if (a == "--csv" && i + 1 < argc) {
      csv_dir = argv[++i];
    } else {
      die("usage: bench_import [--runs N] [--json FILE] [--csv DIR]");
    }
  }
  if (runs < 1) runs = 1;

  if (!json_path.empty()) {
    std::string text;
    const double read_ms = best_ms(1, [&] {
      auto t = torvel::model::read_text_file(json_path);
      if (!t) die(json_path + ": " + t.error().message);
      text = std::move(*t);
    });
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                                rapidjson::kParseFullPrecisionFlag |
                                rapidjson::kParseValidateEncodingFlag;
    std::size_t events = 0;
    const double parse_ms = best_ms(runs, [&] {
      CountingHandler h;
      rapidjson::Reader reader;
      rapidjson::MemoryStream ms(text.data(), text.size());
      if (!reader.Parse<kFlags>(ms, h)) die("reader refused the document");
      events = h.events;
    });
    const double raw_parse_ms = best_ms(runs, [&] {
      CountingHandler h;
      rapidjson::Reader reader;
      rapidjson::MemoryStream ms(text.data(), text.size());
      if (!reader.Parse<kFlags | rapidjson::kParseNumbersAsStringsFlag>(ms, h)) {
        die("reader refused the document");
      }
    });
    std::size_t nodes = 0, edges = 0;
    double drop_ms = 1e300, import_ms = 1e300, first_ms = 0;
    std::size_t store_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      // Building and dropping the store are timed apart: freeing millions of maps is not import.
      std::optional<torvel::model::MemoryGraphStore> kept;
      const std::size_t before = heap_in_use();
      const double ms = best_ms(1, [&] {
        auto g = torvel::model::MemoryGraphStore::from_json_str(text);
        if (!g) die(g.error().text());
        nodes = g->node_count();
        edges = g->edge_count();
        kept = std::move(*g);
      });
      if (i == 0) {
        first_ms = ms;
        store_bytes = heap_in_use() - before;
      }
      import_ms = std::min(import_ms, ms);
      drop_ms = std::min(drop_ms, best_ms(1, [&] { kept.reset(); }));
    }
    std::printf("json  %.1f MB, %zu nodes, %zu edges (%zu reader events)\n",
                static_cast<double>(text.size()) / 1e6, nodes, edges, events);
    std::printf("json  read file + UTF-8 check  %9.1f ms\n", read_ms);
    std::printf("json  reader only (SAX)        %9.1f ms\n", parse_ms);
    std::printf("json  reader, numbers as text  %9.1f ms\n", raw_parse_ms);
    std::printf("json  import (from_json_str)   %9.1f ms   = %.2f x reader\n", import_ms,
                import_ms / parse_ms);
    std::printf("json  import, first run        %9.1f ms   = %.2f x reader\n", first_ms,
                first_ms / parse_ms);
    std::printf("json  dropping the store       %9.1f ms\n", drop_ms);
    std::printf("json  store: %.0f MB; first touch of as much fresh memory: %.1f ms\n",
                static_cast<double>(store_bytes) / 1e6, fresh_memory_ms(store_bytes));
  }

  if (!csv_dir.empty()) {
    std::size_t nodes = 0, edges = 0;
    double csv_ms = 1e300, first_ms = 0;
    for (int i = 0; i < runs; ++i) {
      std::optional<torvel::model::MemoryGraphStore> kept;
      const double ms = best_ms(1, [&] {
        auto g = torvel::model::load_from_csv_dir(csv_dir);
        if (!g) die(g.error().message);
        nodes = g->node_count();
        edges = g->edge_count();
        kept = std::move(*g);
      });
      if (i == 0) first_ms = ms;
      csv_ms = std::min(csv_ms, ms);
    }
    std::printf("csv   %zu nodes, %zu edges\n", nodes, edges);
    std::printf("csv   import (load_from_csv_dir) %7.1f ms\n", csv_ms);
    std::printf("csv   import, first run          %7.1f ms\n", first_ms);
  }
  return 0;
}
