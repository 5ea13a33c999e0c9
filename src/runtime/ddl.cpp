/*
 * Runs the graph-type and index statements against one open store. A statement that changes the
 * catalog goes through catalog_mut first, then persist_catalog, and only then returns its message;
 * when the catalog refuses the change, the function returns before the write. Catalog handles are
 * kept to one expression or block, because inference, validation and the write must run while none
 * is held. The read-only functions keep theirs until the summary is copied out. Index functions go
 * straight to the store and do not write the catalog.
 */
#include "runtime/ddl.h"

#include <utility>

#include "typing/format.h"
#include "typing/inference.h"

namespace torvel::runtime {

using typing::graph_type_not_found;
using typing::is_reserved_default_name;
using typing::unix_seconds_now;

using store::LazyGraphStore;
using typing::Schema;

namespace {

DdlError refused(std::string message) { return DdlError{DdlError::Kind::Refused, std::move(message)}; }

// Every graph-type change is written at once. The catalog borrow must be released by now: the
// write reads the catalog itself.
DdlResult<void> persist_catalog(LazyGraphStore& store) {
  // The kind is Persist because the change is already in memory here; callers pass this error on
  // and do not undo the change.
  if (auto written = store.save_catalog(); !written) {
    return std::unexpected(DdlError{DdlError::Kind::Persist, "save catalog: " + written.error().message});
  }
  return {};
}

// Appended piece by piece: g++ 12 sees an impossible length in the inlined "(" + std::string
// and warns of a memcpy past the largest object (-Wstringop-overflow).
std::string counts_text(const Schema& schema) {
  std::string text = "(";
  text += std::to_string(schema.nodes().size());
  text += " node types, ";
  text += std::to_string(schema.edges().size());
  text += " edge types)";
  return text;
}

// Copies everything into owned strings and counts, so the result outlives the catalog handle that
// the caller must hold during the call. With no active name the comparison gives false, as an
// empty optional equals no string.
GraphTypeSummary summarize(const GraphTypeCatalog& catalog, const std::string& name, const Schema& schema) {
  GraphTypeSummary s;
  s.name = name;
  s.active = catalog.active() == name;
  s.nodes = schema.nodes().size();
  s.edges = schema.edges().size();
  s.formatted = typing::format_schema(schema);
  s.validation = catalog.validation_for(name);
  return s;
}

}  // namespace

// The result views either the constant or the caller's own characters, so it must not outlive
// name.
std::string_view canonical_graph_type_name(std::string_view name) {
  return is_reserved_default_name(name) ? GraphTypeCatalog::kDefaultName : name;
}

DdlResult<std::string> create_graph_type(LazyGraphStore& store, const syntax::Statement::CreateGraphType& stmt) {
  typing::TypeList nodes, edges;
  for (const auto& element : stmt.elements) {
    (element.kind == syntax::TypeElement::Kind::Node ? nodes : edges).push_back(element.type);
  }
  Schema schema = Schema::from_parts(std::move(nodes), std::move(edges));
  // Built before the schema is moved into the catalog below, since the counts are read from it.
  std::string message = "GRAPH TYPE '" + stmt.name + "' created " + counts_text(schema) + ".";
  // The handle is a temporary that ends with this initializer, so none is held when
  // persist_catalog runs.
  if (auto r = store.catalog_mut()->register_(stmt.name, std::move(schema)); !r) {
    return std::unexpected(refused(std::move(r.error())));
  }
  if (auto r = persist_catalog(store); !r) return std::unexpected(std::move(r.error()));
  return message;
}

DdlResult<std::string> use_graph_type(LazyGraphStore& store, const syntax::Statement::UseGraphType& stmt) {
  std::string message;
  if (stmt.is_default) {
    // The inference reads the whole graph; no catalog borrow is held meanwhile.
    Schema schema = typing::infer_simple_schema(store);
    message = "GRAPH TYPE 'DEFAULT' refreshed " + counts_text(schema) + " and activated.";
    store.catalog_mut()->install_default(std::move(schema));
  } else {
    if (auto r = store.catalog_mut()->set_active(stmt.name); !r) return std::unexpected(refused(std::move(r.error())));
    message = "Active GRAPH TYPE: " + stmt.name + ".";
  }
  if (auto r = persist_catalog(store); !r) return std::unexpected(std::move(r.error()));
  return message;
}

DdlResult<std::string> drop_graph_type(LazyGraphStore& store, std::string_view name) {
  if (auto r = store.catalog_mut()->drop(name); !r) return std::unexpected(refused(std::move(r.error())));
  if (auto r = persist_catalog(store); !r) return std::unexpected(std::move(r.error()));
  return "GRAPH TYPE '" + std::string(name) + "' dropped.";
}

DdlResult<GraphTypeSummary> show_graph_type(const LazyGraphStore& store, std::string_view name) {
  // Looked up by the canonical name but refused under the typed one: for Default the search is for
  // DEFAULT, while the error is built from Default.
  const std::string_view canonical = canonical_graph_type_name(name);
  const auto catalog = store.catalog();
  const auto it = catalog->types().find(canonical);
  if (it == catalog->types().end()) return std::unexpected(refused(graph_type_not_found(name)));
  return summarize(*catalog, it->first, it->second);
}

CurrentGraphType current_graph_type(const LazyGraphStore& store) {
  const auto catalog = store.catalog();
  CurrentGraphType current;
  current.active = catalog->active();
  if (!current.active) return current;
  const auto it = catalog->types().find(*current.active);
  if (it != catalog->types().end()) current.stored = summarize(*catalog, it->first, it->second);
  return current;
}

DdlResult<ValidationOutcome> validate_graph_type(LazyGraphStore& store, std::string_view name) {
  ValidationOutcome out;
  out.name = canonical_graph_type_name(name);
  Schema schema;
  {
    const auto catalog = store.catalog();
    const Schema* stored = catalog->find(out.name);
    if (stored == nullptr) return std::unexpected(refused(graph_type_not_found(name)));
    schema = *stored;  // shares the type lists; the catalog is released before the data is read
  }
  out.report = typing::validate_against_data(store, schema);
  // Done whatever the report says: a report with violations is recorded and returned like any
  // other, not turned into an error.
  store.catalog_mut()->record_validation(out.name, ValidationStatus::from_report(out.report, unix_seconds_now()));
  if (auto r = persist_catalog(store); !r) return std::unexpected(std::move(r.error()));
  return out;
}

DdlResult<store::IndexSpec> create_index(LazyGraphStore& store, const syntax::Statement::CreateIndex& stmt) {
  // A name given in the statement is used as written. The default is derived from label, property
  // and kind, so two unnamed statements with the same three ask for the same name.
  std::string name = stmt.name ? *stmt.name : store::default_index_name(stmt.label, stmt.prop, stmt.kind);
  auto built = store.build_declared(std::move(name), stmt.label, stmt.prop, stmt.kind);
  if (!built) return std::unexpected(refused(std::move(built.error())));
  return std::move(*built);
}

bool drop_index(LazyGraphStore& store, std::string_view name) { return store.secondary_indexes_mut()->drop_named(name); }

std::vector<store::IndexSpec> list_indexes(const LazyGraphStore& store) { return store.secondary_indexes()->specs(); }

}  // namespace torvel::runtime
