// The CSV import's reading of file text, under a fixed configuration: two node files and an
// edge file whose texts are the input's parts, split at 0xFF bytes (which no UTF-8 text
// holds), through to the database file the import writes.
#include <array>

#include "model/csv_loader.h"
#include "support/graph_check.h"

using namespace torvel;

namespace {

constexpr std::string_view kConfig = R"({"files":[
 {"path":"Person.csv","columns":{"vid":"STRING","age":"INT64","score":"FLOAT64","ok":"BOOL","tags":"STRING"}},
 {"path":"City.csv","columns":{"city_id":"STRING","pop":"INT64","Name":"STRING"}},
 {"path":"Person_LIVES_IN_City.csv","columns":{"src_id":"STRING","dst_id":"STRING","since":"INT64","vid":"STRING"}}
]})";

constexpr std::array<std::string_view, 3> kFiles = {"Person.csv", "City.csv", "Person_LIVES_IN_City.csv"};

}  // namespace

TORVEL_FUZZ_TARGET(input) {
  const std::string dir = fuzz::scratch_path("csv");
  {
    fuzz::NoAllocationFaults quiet;
    std::filesystem::create_directory(dir);
    fuzz::write_file(dir + "/spanner_import_config.json", kConfig);
    std::string_view rest = input;
    for (std::string_view name : kFiles) {
      const std::size_t cut = rest.find('\xff');
      fuzz::write_file(dir + "/" + std::string(name), rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }
  auto graph = fuzz::guarded([&] { return model::load_from_csv_dir(dir); });
  if (!graph || !*graph) return;
  fuzz::check_import(std::move(**graph));
}
