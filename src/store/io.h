// Whole-graph save: a MemoryGraphStore written as a complete new database file.
//
// The file is built in a fixed page order (string table, name table, node records, edge
// records, label indexes, adjacency, table page lists, node locations, edge topology) and made
// valid only at the very end: every page is written and synced before the header that makes
// the file a database, so a failure or a crash never leaves a file that opens as an empty or
// partial database. A failed save removes the file it created.
//
// Property values are converted to PropValue with their texts interned in the string table;
// the converters are exposed for the atomic save of an open store, which writes through the
// same path.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph.h"
#include "model/value.h"
#include "store/record.h"
#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store {

class StringTable;

// The stored form of a property value, interning its texts. Refused (InvalidData):
// Node, Edge and Path values, "node / edge reference values cannot be stored as properties";
// Date and LocalDatetime, "temporal values cannot be stored as properties yet". Record fields
// are converted in ascending name order. Nesting deeper than any cell can hold fails with
// "cell too large for page".
std::expected<PropValue, util::IoError> value_to_prop(const model::Value& value, StringTable& strings,
                                                      pager::Pager& pager);

// The element's properties as (key id, value), Null-valued ones skipped. Keys are taken in
// ascending byte order, so the string ids a save hands out do not depend on hash order.
std::expected<std::vector<PropField>, util::IoError> encode_props(const model::PropertyMap& props,
                                                                  StringTable& strings, pager::Pager& pager);

// Interns the names in order and returns their ids.
std::expected<std::vector<std::uint32_t>, util::IoError> intern_strings(std::span<const std::string_view> names,
                                                                        StringTable& strings, pager::Pager& pager);

// Writes `graph` as a new database file at `path`, which must not exist: an existing file
// gives the system's "File exists (os error 17)" and is left untouched. Any later failure
// removes the file this call created and returns the first error.
std::expected<void, util::IoError> save_graph(const model::MemoryGraphStore& graph, const std::string& path);

// save_graph, with `finish` run on the new file's pager once the graph is written and before
// the file is made a database: the pages it writes and the header fields it sets become part
// of the new file in the same final step (written, synced, header written, synced). An error
// of `finish` fails the save like any other, and the file is removed.
using SaveFinish = std::function<std::expected<void, util::IoError>(pager::Pager&)>;
std::expected<void, util::IoError> save_graph_with(const model::MemoryGraphStore& graph, const std::string& path,
                                                   const SaveFinish& finish);

// fsync of the directory holding `path`, so that a file just created or renamed there keeps
// its name after a crash. A file system that cannot sync directories is not an error.
std::expected<void, util::IoError> sync_parent_directory(const std::string& path);

}  // namespace torvel::store
