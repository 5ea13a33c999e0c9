// The three imports of a source graph into a new database file: a JSON graph document (from a
// file or from a text) and a CSV import directory.
//
// Each loads its source completely before the destination is touched, infers the DEFAULT graph
// type from the loaded graph (as the written file will hold it), and writes the graph with the
// catalog (DEFAULT installed and active) as one new file. The file is written unnamed, the way
// save() writes (ReplacementFile), and linked in at `db_path` only once complete and synced, so
// a failed, interrupted or killed import leaves nothing at `db_path`. An existing file there is
// refused and left as it was, whether it was there at the start or appeared meanwhile.
//
// Errors are texts with the step that failed in front: "load json: {}", "load csv: {}",
// "save: {}", "persist catalog: {}". Ctrl-C, seen through the interrupt hook (util/interrupt.h)
// while the source loads or the file is written, throws util::Interrupted and writes nothing.
//
// What the source lost on the way (rows the loaders drop by design) and the label and property
// names no query can write are handed to `warn` as texts, once the source is loaded and before
// anything is written: a `warn` that throws leaves no file.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph.h"
#include "model/import_graph.h"
#include "model/import_report.h"

namespace torvel::store {

// Called with the warnings of a loaded source, one text per file (or document) that lost
// anything or holds a name no query can write; never called for a clean source.
using ImportWarn = std::function<void(const std::vector<std::string>&)>;

std::expected<void, std::string> import_json_file(const std::string& db_path, const std::string& json_path,
                                                  const ImportWarn& warn = {});
std::expected<void, std::string> import_json_text(const std::string& db_path, std::string_view json,
                                                  const ImportWarn& warn = {});
std::expected<void, std::string> import_csv_dir(const std::string& db_path, const std::string& csv_dir,
                                                const ImportWarn& warn = {});

// The warning texts of a report, each starting with `step` ("load csv", "load json").
std::vector<std::string> import_warnings(const model::ImportReport& report, std::string_view step);

// The common tail: writes `graph` as a new file at `db_path` with DEFAULT installed, as above.
std::expected<void, std::string> save_with_default(model::MemoryGraphStore&& graph, const std::string& db_path);
// The same for a graph in the importers' compact form (errors as save_with_default's).
std::expected<void, std::string> save_import(model::ImportGraph&& graph, const std::string& db_path);

}  // namespace torvel::store
