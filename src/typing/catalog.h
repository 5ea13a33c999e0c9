// GraphTypeCatalog: the named graph types of one database, the name of the active one, and the
// last validation of each, with the JSON document in which the database file keeps them.
//
// Plain data: it infers, validates and persists nothing itself. The storage engine's store owns
// the one catalog of an open database; the statements of the Python module change it through
// the operations below. The name DEFAULT is reserved for the graph type inferred from the data:
// no statement creates or drops it.
//
// Names compare as exact byte strings everywhere except in the reserved-name test of register_
// and drop, which matches "default" in any ASCII letter case (exactly seven bytes).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "typing/variable_type.h"

namespace torvel::util {
class Json;
class JsonWriter;
}  // namespace torvel::util

namespace torvel::typing {
struct ValidationReport;
}  // namespace torvel::typing

namespace torvel::typing {

// The outcome of one VALIDATE GRAPH TYPE, as the catalog keeps it.
struct ValidationStatus {
  std::uint32_t against_node_count = 0;  // nodes checked
  std::uint32_t against_edge_count = 0;  // edges checked
  std::uint32_t violations = 0;          // node violations plus edge violations
  std::uint64_t validated_at_unix = 0;   // wall clock, whole seconds since the epoch

  // The counts of a report; the violation sum saturates at the u32 maximum.
  static ValidationStatus from_report(const typing::ValidationReport& report,
                                      std::uint64_t validated_at_unix);

  friend bool operator==(const ValidationStatus&, const ValidationStatus&) = default;
};

// Whole seconds since 1970-01-01T00:00:00 UTC by the wall clock; 0 when the clock reads earlier.
std::uint64_t unix_seconds_now();

class GraphTypeCatalog {
 public:
  static constexpr std::string_view kDefaultName = "DEFAULT";
  using TypeMap = std::map<std::string, typing::Schema, std::less<>>;
  using ValidationMap = std::map<std::string, ValidationStatus, std::less<>>;

  // Version 1, no types, no active name, no validations, not dirty: the catalog of a database
  // that holds none.
  GraphTypeCatalog() = default;

  // CREATE GRAPH TYPE. Refuses the reserved name; otherwise stores the schema under the name,
  // replacing any type of that name, and removes the name's validation record. The active name
  // is left alone. (`register` is a reserved word of C++.)
  std::expected<void, std::string> register_(std::string name, typing::Schema schema);
  // DROP GRAPH TYPE. Refuses the reserved name and a name without an entry; otherwise removes
  // the type and its validation record, and clears the active name when it is this name.
  std::expected<void, std::string> drop(std::string_view name);
  // USE GRAPH TYPE of a user type: only an existing entry of exactly this name is accepted
  // (DEFAULT too is taken only when stored and written so).
  std::expected<void, std::string> set_active(std::string_view name);
  // One pair per graph type, in name order: (name, is the active one).
  std::vector<std::pair<std::string, bool>> list() const;
  // Stores the inferred schema under DEFAULT (dropping its validation record), makes DEFAULT
  // active and clears default_dirty.
  void install_default(typing::Schema schema);
  // Makes DEFAULT active; marks it for inference when none is stored.
  void activate_default_lazily();
  // The storage engine's refresh: DEFAULT replaced (its validation record dropped) and
  // default_dirty cleared; unlike install_default the active name is left alone.
  void replace_default(typing::Schema schema);
  // Stores the record under the name, replacing any; the name need not have a type.
  void record_validation(std::string name, ValidationStatus status);
  // The record stored under exactly this name.
  std::optional<ValidationStatus> validation_for(std::string_view name) const;

  // The type stored under exactly this name, or nullptr.
  const typing::Schema* find(std::string_view name) const;
  // The schema of the active name; Schema::star() when there is none or it names no entry.
  typing::Schema active_schema() const;

  std::uint32_t version() const { return version_; }
  const TypeMap& types() const { return types_; }
  const std::optional<std::string>& active() const { return active_; }
  const ValidationMap& validations() const { return validations_; }
  bool default_dirty() const { return default_dirty_; }
  // Set after a successful data modification; cleared by whoever infers DEFAULT anew.
  void set_default_dirty(bool dirty) { default_dirty_ = dirty; }

  // The catalog document, compact: {"version":..,"types":{..},"active":..,"validations":{..}}.
  // default_dirty is never written.
  std::string to_json() const;
  void write_json(util::JsonWriter& w) const;
  // Reads a catalog document: members in any order (others skipped) or the array
  // [version, types, active(, validations)]; "types" is required. Refuses malformed JSON,
  // trailing text, a member given twice, wrong JSON types, out-of-range numbers and schemas
  // that do not read. The result is not dirty.
  static std::expected<GraphTypeCatalog, std::string> from_json(std::string_view text);
  static std::expected<GraphTypeCatalog, std::string> from_json(const util::Json& j);

  friend bool operator==(const GraphTypeCatalog&, const GraphTypeCatalog&) = default;

 private:
  std::uint32_t version_ = 1;          // document format version; kept as read
  TypeMap types_;                      // name -> graph type (shared, immutable)
  std::optional<std::string> active_;  // need not name an entry of types_
  ValidationMap validations_;          // name -> last validation
  bool default_dirty_ = false;         // DEFAULT must be inferred before its next use
};

// "graph type '{name}' not found", the name as the statement wrote it.
std::string graph_type_not_found(std::string_view name);

// True for a name of exactly seven bytes that spells "default" ignoring ASCII letter case.
bool is_reserved_default_name(std::string_view name);

}  // namespace torvel::typing
