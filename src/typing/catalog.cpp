/*
 * Keeps named schemas in an ordered map beside a map of their last validation results, and turns
 * the whole into a JSON document and back. The two maps and the optional active name move
 * together: storing or removing a type also erases the validation recorded under its name, because
 * that result described the earlier schema. Operations that can refuse a name test it before they
 * change anything, so a refused call leaves the catalog as it was. Reading fills a fresh catalog
 * and hands it out only after the parts it looks at have been accepted; the first failure is
 * returned as text.
 */
#include "typing/catalog.h"

#include <array>
#include <chrono>
#include <limits>

#include "typing/validate.h"
#include "util/json.h"

namespace torvel::typing {

namespace {

using typing::Schema;

// from_json() addresses these by position (0 version, 1 types, 2 active, 3 validations), so the
// order here must agree with its indices as well as with the array form.
constexpr std::array<std::string_view, 4> kCatalogFields{"version", "types", "active",
                                                         "validations"};
// The order is tied to read_status(): positions 0 to 2 go into its three 32-bit counters, position
// 3 into the 64-bit time.
constexpr std::array<std::string_view, 4> kStatusFields{"against_node_count", "against_edge_count",
                                                        "violations", "validated_at_unix"};

std::string reserved_create_message() {
  return std::string(GraphTypeCatalog::kDefaultName) +
         " is a reserved graph type name and cannot be created with CREATE GRAPH TYPE";
}

std::string reserved_drop_message() {
  return std::string(GraphTypeCatalog::kDefaultName) +
         " is a reserved graph type and cannot be dropped";
}

// Prefixes a nested reader error with where it happened.
std::string in_context(std::string_view where, std::string_view name, const std::string& error) {
  // For example "graph type", "Person" and the error "bad kind" give: graph type `Person`: bad
  // kind.
  return std::string(where) + " `" + std::string(name) + "`: " + error;
}

std::expected<ValidationStatus, std::string> read_status(const util::Json& j) {
  auto st = util::JsonStruct::read(j, "ValidationStatus", kStatusFields);
  if (!st) return std::unexpected(std::move(st.error()));
  ValidationStatus out;
  // Targets in the order of kStatusFields, so that one loop can read them. The time is read apart
  // because it is 64 bits wide.
  std::uint32_t* const counts[3] = {&out.against_node_count, &out.against_edge_count,
                                    &out.violations};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = st->require(i);
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = util::read_u32(**v);
    if (!n) return std::unexpected(std::move(n.error()));
    *counts[i] = *n;
  }
  auto at = st->require(3);
  if (!at) return std::unexpected(std::move(at.error()));
  auto secs = util::read_u64(**at);
  if (!secs) return std::unexpected(std::move(secs.error()));
  out.validated_at_unix = *secs;
  return out;
}

// The keys are spelled out again here and must stay equal to kStatusFields, or a written record
// would not read back.
void write_status(util::JsonWriter& w, const ValidationStatus& s) {
  w.begin_object();
  w.key("against_node_count");
  w.unsigned_integer(s.against_node_count);
  w.key("against_edge_count");
  w.unsigned_integer(s.against_edge_count);
  w.key("violations");
  w.unsigned_integer(s.violations);
  w.key("validated_at_unix");
  w.unsigned_integer(s.validated_at_unix);
  w.end_object();
}

}  // namespace

std::string graph_type_not_found(std::string_view name) {
  return "graph type '" + std::string(name) + "' not found";
}

bool is_reserved_default_name(std::string_view name) {
  constexpr std::string_view kLower = "default";
  // Equal length also keeps kLower[i] in range below. A longer name such as "defaults" (8 bytes)
  // is refused here, before its matching prefix is compared.
  if (name.size() != kLower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Folds only A to Z by arithmetic, so the locale plays no part: 'D' is 68, and 68 - 65 + 97 is
    // 100, which is 'd'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLower[i]) return false;
  }
  return true;
}

ValidationStatus ValidationStatus::from_report(const typing::ValidationReport& report,
                                               std::uint64_t validated_at_unix) {
  // Widened before adding, so that a sum beyond 32 bits is seen instead of wrapping: 4294967295
  // and 1 give 4294967296, which is stored as 4294967295, while 3 and 2 are stored as 5.
  const std::uint64_t sum =
      std::uint64_t{report.node_violations} + std::uint64_t{report.edge_violations};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Filled by position, so the values must follow the declaration order of the fields. The cast is
  // needed because braces refuse a narrowing conversion.
  return ValidationStatus{report.nodes_checked, report.edges_checked,
                          static_cast<std::uint32_t>(sum > kMax ? kMax : sum), validated_at_unix};
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Without the test a negative count would become a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::expected<void, std::string> GraphTypeCatalog::register_(std::string name, Schema schema) {
  if (is_reserved_default_name(name)) return std::unexpected(reserved_create_message());
  // The lookup has to come before the next line, which moves the name away.
  if (auto it = validations_.find(name); it != validations_.end()) validations_.erase(it);
  types_.insert_or_assign(std::move(name), std::move(schema));
  return {};
}

std::expected<void, std::string> GraphTypeCatalog::drop(std::string_view name) {
  if (is_reserved_default_name(name)) return std::unexpected(reserved_drop_message());
  auto it = types_.find(name);
  if (it == types_.end()) return std::unexpected(graph_type_not_found(name));
  types_.erase(it);
  if (auto v = validations_.find(name); v != validations_.end()) validations_.erase(v);
  // If the name stayed active, a type created later under it would become active without any USE
  // GRAPH TYPE.
  if (active_ && *active_ == name) active_.reset();
  return {};
}

std::expected<void, std::string> GraphTypeCatalog::set_active(std::string_view name) {
  // On a miss the earlier active name stays in force.
  if (!types_.contains(name)) return std::unexpected(graph_type_not_found(name));
  active_ = std::string(name);
  return {};
}

std::vector<std::pair<std::string, bool>> GraphTypeCatalog::list() const {
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(types_.size());
  // At most one pair is true, and none is when the active name has no entry, as after
  // activate_default_lazily() on a catalog that stores no DEFAULT.
  for (const auto& [name, schema] : types_) out.emplace_back(name, active_ && *active_ == name);
  return out;
}

void GraphTypeCatalog::install_default(Schema schema) {
  replace_default(std::move(schema));
  active_ = std::string(kDefaultName);
}

void GraphTypeCatalog::activate_default_lazily() {
  active_ = std::string(kDefaultName);
  // A stored DEFAULT leaves the flag as it is, so a mark set by an earlier data modification is
  // not lost. Until a schema is stored, active_schema() answers Schema::star().
  if (!types_.contains(kDefaultName)) default_dirty_ = true;
}

void GraphTypeCatalog::replace_default(Schema schema) {
  // Works on the maps directly, since register_() would refuse this name.
  if (auto it = validations_.find(kDefaultName); it != validations_.end()) validations_.erase(it);
  types_.insert_or_assign(std::string(kDefaultName), std::move(schema));
  default_dirty_ = false;
}

void GraphTypeCatalog::record_validation(std::string name, ValidationStatus status) {
  validations_.insert_or_assign(std::move(name), status);
}

std::optional<ValidationStatus> GraphTypeCatalog::validation_for(std::string_view name) const {
  auto it = validations_.find(name);
  if (it == validations_.end()) return std::nullopt;
  return it->second;
}

const Schema* GraphTypeCatalog::find(std::string_view name) const {
  auto it = types_.find(name);
  // The pointer leads into the map's own node: adding other names does not disturb it, replacing
  // this type changes what it points to, and dropping the type ends its validity.
  return it == types_.end() ? nullptr : &it->second;
}

Schema GraphTypeCatalog::active_schema() const {
  if (active_) {
    if (const Schema* s = find(*active_)) return *s;
  }
  return Schema::star();
}

void GraphTypeCatalog::write_json(util::JsonWriter& w) const {
  w.begin_object();
  w.key("version");
  w.unsigned_integer(version_);
  w.key("types");
  w.begin_object();
  // The map iterates in name order, so equal catalogs write their members in the same order,
  // however they were built.
  for (const auto& [name, schema] : types_) {
    w.key(name);
    typing::write_json(w, schema);
  }
  w.end_object();
  w.key("active");
  if (active_) {
    w.string(*active_);
  } else {
    // from_json() treats null like an absent member, so having no active name survives a round
    // trip.
    w.null();
  }
  w.key("validations");
  w.begin_object();
  for (const auto& [name, status] : validations_) {
    w.key(name);
    write_status(w, status);
  }
  w.end_object();
  w.end_object();
}

std::string GraphTypeCatalog::to_json() const {
  util::JsonWriter w;
  write_json(w);
  return w.take();
}

std::expected<GraphTypeCatalog, std::string> GraphTypeCatalog::from_json(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return from_json(*j);
}

std::expected<GraphTypeCatalog, std::string> GraphTypeCatalog::from_json(const util::Json& j) {
  // The array form must carry version, types and active; validations may be left off.
  auto st = util::JsonStruct::read(j, "GraphTypeCatalog", kCatalogFields, 3);
  if (!st) return std::unexpected(std::move(st.error()));
  GraphTypeCatalog out;

  // An absent version leaves the default of 1. A number that is present is stored unchanged, and
  // write_json() writes it back.
  if (const util::Json* v = st->get(0)) {
    auto version = util::read_u32(*v);
    if (!version) return std::unexpected(std::move(version.error()));
    out.version_ = *version;
  }

  auto types_json = st->require(1);
  if (!types_json) return std::unexpected(std::move(types_json.error()));
  auto types = util::read_object(**types_json, "a map of graph types");
  if (!types) return std::unexpected(std::move(types.error()));
  for (const util::JsonMember& m : **types) {
    auto schema = Schema::from_json(m.value);
    if (!schema) return std::unexpected(in_context("graph type", m.name, schema.error()));
    // A name given twice would silently lose one of the two types.
    if (!out.types_.emplace(m.name, std::move(*schema)).second)
      return std::unexpected("duplicate graph type `" + m.name + "`");
  }

  // The name is not looked up among the types just read, because an active name without an entry
  // is a valid state.
  if (const util::Json* a = st->get(2); a && !a->is_null()) {
    auto name = util::read_string(*a);
    if (!name) return std::unexpected(std::move(name.error()));
    out.active_ = std::string(*name);
  }

  // Only an absent member means no records; unlike for the active name, null is not singled out
  // here and goes to read_object(). A record's name need not occur among the types.
  if (const util::Json* v = st->get(3)) {
    auto records = util::read_object(*v, "a map of validation records");
    if (!records) return std::unexpected(std::move(records.error()));
    for (const util::JsonMember& m : **records) {
      auto status = read_status(m.value);
      if (!status) return std::unexpected(in_context("validation of", m.name, status.error()));
      if (!out.validations_.emplace(m.name, *status).second)
        return std::unexpected("duplicate validation record `" + m.name + "`");
    }
  }
  return out;
}

}  // namespace torvel::typing
