// Imports a CSV directory (torvel.import_csv's format) into a new database file, as the
// benchmarks need it: bench_csv_to_db CSV_DIR DB_PATH
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/csv_loader.h"
#include "store/io.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_csv_to_db CSV_DIR DB_PATH\n");
    return 1;
  }
  auto g = torvel::model::load_from_csv_dir(argv[1]);
  if (!g) {
    std::fprintf(stderr, "bench_csv_to_db: %s\n", g.error().message.c_str());
    return 1;
  }
  if (auto r = torvel::store::save_graph(*g, argv[2]); !r) {
    std::fprintf(stderr, "bench_csv_to_db: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
