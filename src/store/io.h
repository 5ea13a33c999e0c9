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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/graph.h"
#include "model/graph_access.h"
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

// What a whole-graph save writes: the elements in the order of their new ids, each produced
// on demand, so that a save never holds the whole graph as values. The writer asks for node 0
// to node_count() - 1, then edge 0 to edge_count() - 1, each exactly once.
class ElementSink;
class SaveSource {
 public:
  virtual ~SaveSource() = default;
  virtual std::size_t node_count() const = 0;
  virtual std::size_t edge_count() const = 0;
  // Total bytes of the element names, when known (sizes the name table up front; 0 is fine).
  virtual std::size_t name_bytes() const = 0;
  // True when the source knows that no two of its elements share a name: the writer then
  // appends each name without a look-up and keeps no copy of it.
  virtual bool names_distinct() const { return false; }
  // Per edge, by new id: the new ids of its endpoints, and 1 directed / 0 undirected.
  virtual std::span<const std::uint32_t> sources() const = 0;
  virtual std::span<const std::uint32_t> targets() const = 0;
  virtual std::span<const std::uint8_t> directed() const = 0;
  // Gives the name, labels and properties of node `i` (edge `e`) to `out`.
  virtual std::expected<void, util::IoError> node(std::size_t i, ElementSink& out) = 0;
  virtual std::expected<void, util::IoError> edge(std::size_t e, ElementSink& out) = 0;
};

// One element as it goes into the new file. The texts are interned as they are given, and the
// order of the calls fixes the string ids: the name, the labels in order, then per property
// its key and the texts of its value. The new file is byte for byte the same whichever way an
// element is given, as long as the texts come in that order.
class ElementSink {
 public:
  ElementSink(StringTable& strings, StringTable& names, pager::Pager& pager)
      : strings_(strings), names_(names), pager_(pager) {}

  // The whole element from values: properties in ascending key order, Null-valued ones left out.
  std::expected<void, util::IoError> from_values(std::string_view name, const model::LabelSet& labels,
                                                 const model::PropertyMap& props);
  // from_values without the name, for a caller that gave the name already.
  std::expected<void, util::IoError> add_values(const model::LabelSet& labels, const model::PropertyMap& props);
  // The element piece by piece: set_name, then add_label per label, then the properties in
  // ascending key order into props(), their texts interned through intern().
  std::expected<void, util::IoError> set_name(std::string_view name);
  // From now on set_name appends each name unkept (append_name(name, false)), for a writer whose
  // source gives every name once. REQUIRES: no name was given yet.
  void names_are_distinct() { distinct_names_ = true; }
  // The name by its id in the name table: an id set_name or append_name handed out before.
  void set_name_id(std::uint32_t id) { name_id_ = id; }
  // The name, which the caller knows the name table does not hold yet, appended without a
  // look-up (StringTable::append_new); its id is the element's name and is returned. Without
  // `keep_text` the table keeps no copy of it (StringTable::append_unkept) until
  // keep_name_texts gives the texts back.
  std::expected<std::uint32_t, util::IoError> append_name(std::string_view name, bool keep_text = true);
  void keep_name_texts(const std::function<std::string_view(std::uint32_t)>& text);
  std::expected<void, util::IoError> add_label(std::string_view label);
  // A label whose text was interned already (through intern) as `id`.
  void add_label_id(std::uint32_t id) { label_ids_.push_back(id); }
  std::expected<std::uint32_t, util::IoError> intern(std::string_view text);
  std::vector<PropField>& props() { return props_; }

  std::uint32_t name_id() const { return name_id_; }
  std::span<const std::uint32_t> label_ids() const { return label_ids_; }
  // Forgets the previous element.
  void clear() {
    label_ids_.clear();
    props_.clear();
    name_id_ = 0;
  }

 private:
  StringTable& strings_;
  StringTable& names_;
  pager::Pager& pager_;
  std::uint32_t name_id_ = 0;
  bool distinct_names_ = false;
  std::vector<std::uint32_t> label_ids_;
  std::vector<PropField> props_;
  // Scratch reused from element to element.
  std::vector<std::string_view> label_names_;
  std::vector<const model::PropertyMap::value_type*> order_;
};

// The elements of an in-memory graph, as they are.
class MemorySource : public SaveSource {
 public:
  explicit MemorySource(const model::MemoryGraphStore& g);
  std::size_t node_count() const override { return g_.node_count(); }
  std::size_t edge_count() const override { return g_.edge_count(); }
  std::size_t name_bytes() const override;
  std::span<const std::uint32_t> sources() const override { return g_.src(); }
  std::span<const std::uint32_t> targets() const override { return g_.tgt(); }
  std::span<const std::uint8_t> directed() const override { return directed_; }
  std::expected<void, util::IoError> node(std::size_t i, ElementSink& out) override;
  std::expected<void, util::IoError> edge(std::size_t e, ElementSink& out) override;

 protected:
  const model::MemoryGraphStore& g_;
  std::vector<std::uint8_t> directed_;  // g_'s directions as bytes
};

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

// save_graph_with for the elements of `source`.
std::expected<void, util::IoError> save_source_with(SaveSource& source, const std::string& path,
                                                    const SaveFinish& finish);

// save_source_with into the empty file open as `fd`, which stays open and the caller's: nothing
// is created, named or removed here.
std::expected<void, util::IoError> save_source_to(SaveSource& source, int fd, const SaveFinish& finish);

// fsync of the directory holding `path`, so that a file just created or renamed there keeps
// its name after a crash. A file system that cannot sync directories is not an error.
std::expected<void, util::IoError> sync_parent_directory(const std::string& path);

}  // namespace torvel::store
