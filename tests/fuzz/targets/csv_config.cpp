// The CSV import's configuration document, over a fixed directory of CSV files, through to the
// database file the import writes.
#include <array>
#include <utility>

#include "model/csv_loader.h"
#include "support/graph_check.h"

using namespace torvel;

namespace {

// Rows a configuration can trip over: age x is no number, "Eve, Jr" holds a quoted comma, and edge
// k3 ends at p9, which Person.csv lacks.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFiles = {{
    {"Person.csv", "vid,age,name,tags\np1,30,Ann,\"[1,2]\"\np2,x,Bob,{\"a\":1}\np3,41,\"Eve, Jr\",\n"},
    {"City.csv", "city_id,name,pop\nc1,Oslo,700000\nc2,Rome,2800000\n"},
    {"Person_KNOWS_Person.csv", "src_id,dst_id,since,vid\np1,p2,2001,k1\np2,p3,2010,k2\np3,p9,1999,k3\n"},
    {"Person_LIVES_IN_City.csv", "SRC_ID,DST_ID\np1,c1\np2,c2\np3,c1\n"},
    {"edges.csv", "a,b\np1,c1\nc2,p2\n"},
}};

}  // namespace

TORVEL_FUZZ_TARGET(input) {
  const std::string dir = fuzz::scratch_path("csv");
  {
    // No guarded call surrounds this setup to catch a bad_alloc; the scope closes before the
    // import so that allocations there can still fail.
    fuzz::NoAllocationFaults quiet;
    std::filesystem::create_directory(dir);
    fuzz::write_file(dir + "/spanner_import_config.json", input);
    for (const auto& [name, text] : kFiles) fuzz::write_file(dir + "/" + std::string(name), text);
  }
  auto graph = fuzz::guarded([&] { return model::load_from_csv_dir(dir); });
  // An empty outer optional means memory ran out or a record was damaged; an empty inner result is
  // a refused import.
  if (!graph || !*graph) return;
  fuzz::check_import(std::move(**graph));
}
