// Whole statements against a small fixed graph: each input line is one statement, run as the
// module's Connection.execute runs it (parse, then a query is compiled and run, a data change
// applied, a graph-type or index statement carried out), with every element of a result read
// back from the store. The fixture is a database file with a vector attribute beside it.
//
// Checks beyond "no crash": a data change that fails (an error, or running out of memory)
// leaves the graph as it was; a graph-type or index statement that fails leaves a file that
// still opens; at the end the store is saved over its file and the saved file reopens to the
// graph the store held (property values written by the statements round-trip through the
// file), and a save that fails leaves the store and the file as they were.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "compile.h"
#include "parser/grammar.h"
#include "runtime/ddl.h"
#include "runtime/dm.h"
#include "runtime/engine.h"
#include "store/import.h"
#include "support/graph_check.h"
#include "vector/sidecar.h"

using namespace torvel;

namespace {

constexpr std::size_t kMaxStatements = 6;
constexpr std::uint64_t kRowLimit = 200;  // the caller's limit for queries, as `limit=` gives it

// Small, but with every kind of element: labelled and unlabelled nodes, directed, undirected
// and self-loop edges, and properties of each JSON type.
constexpr std::string_view kGraph = R"({
  "nodes": [
    {"id": "ada", "labels": ["Person"], "props": {"name": "Ada", "age": 36, "score": 1.5, "tags": ["x", "y"]}},
    {"id": "alan", "labels": ["Person", "Admin"], "props": {"name": "Alan", "age": 41, "ok": true}},
    {"id": "grace", "labels": ["Person"], "props": {"name": "Grace", "r": {"k": 1, "l": [1, 2.5]}}},
    {"id": "acme", "labels": ["Company"], "props": {"name": "Acme", "founded": 1947}},
    {"id": "lone", "labels": [], "props": {}}
  ],
  "edges": [
    {"id": "k1", "labels": ["KNOWS"], "endpoints": ["ada", "alan"], "directionality": "->", "props": {"since": 1843}},
    {"id": "k2", "labels": ["KNOWS"], "endpoints": ["alan", "grace"], "directionality": "->"},
    {"id": "w1", "labels": ["WORKS_AT"], "endpoints": ["grace", "acme"], "directionality": "->", "props": {"role": "eng"}},
    {"id": "f1", "labels": ["FRIENDS"], "endpoints": ["ada", "grace"], "directionality": "~~"},
    {"id": "s1", "labels": ["KNOWS"], "endpoints": ["acme", "acme"], "directionality": "->"}
  ]
})";

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A sidecar of attribute "emb" (dimension 2, cosine) over nodes 0, 1, 2 and 3, with an HNSW
// block of one layer linking every row to the others.
std::string emb_sidecar(std::uint64_t fingerprint) {
  std::string out("VSCAR1\0\0", 8);
  put_u32(out, 1);  // version
  put_u32(out, 2);  // dimension
  put_u32(out, 4);  // rows
  out += '\1';      // cosine
  out += '\1';      // an HNSW block follows
  out += std::string(2, '\0');
  for (int i = 0; i < 8; ++i) out += static_cast<char>((fingerprint >> (8 * i)) & 0xFF);
  put_u32(out, 3);
  out += "emb";
  for (std::uint32_t id = 0; id < 4; ++id) put_u32(out, id);
  for (const float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.6f, 0.8f, -1.0f, 0.5f}) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
  }
  for (std::uint32_t w : {0u, 0u, 0u, 0u, 4u}) put_u32(out, w);  // header words, entry point, rows
  for (std::uint32_t row = 0; row < 4; ++row) {
    put_u32(out, 1);  // one layer
    put_u32(out, 3);
    for (std::uint32_t other = 0; other < 4; ++other) {
      if (other != row) put_u32(out, other);
    }
  }
  return out;
}

struct Fixture {
  std::string db;
  std::string sidecar;
};

// Imported once per process, with all memory; each input starts from copies of the bytes.
const Fixture& fixture() {
  static const Fixture f = [] {
    fuzz::NoAllocationFaults quiet;
    const std::string path = fuzz::scratch_path("fixture.gdb");
    auto done = store::import_json_text(path, kGraph);
    if (!done) fuzz::fail("the fixture does not import: " + done.error());
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(path);
    return Fixture{std::move(bytes), emb_sidecar(vector::graph_fingerprint(5, 5))};
  }();
  return f;
}

// Reads an element as the module converts it: labels and properties.
void read_element(const store::LazyGraphStore& s, bool edge, std::uint32_t id, std::string& out) {
  std::vector<std::string_view> labels;
  if (edge) {
    s.edge_label_names(id, labels);
  } else {
    s.node_label_names(id, labels);
  }
  const model::PropertyMap props = edge ? s.edge_props(id) : s.node_props(id);
  out += edge ? "e" : "n";
  out += std::to_string(id);
  for (std::string_view l : labels) out.append(":").append(l);
  out += fuzz::element_line("", model::LabelSet(), props);
}

void read_value(const store::LazyGraphStore& s, const model::Value& v, std::string& out) {
  if (const auto* n = v.get_if<model::NodeRef>()) return read_element(s, false, n->id, out);
  if (const auto* e = v.get_if<model::EdgeRef>()) return read_element(s, true, e->id, out);
  if (const auto* p = v.get_if<model::PathVals>()) {
    for (const auto& item : p->items) read_value(s, item, out);
    return;
  }
  out += model::to_string(v);
}

void read_path_value(const store::LazyGraphStore& s, const model::PathValue& p, std::string& out) {
  using model::PathValueKind;
  switch (p.kind) {
    case PathValueKind::Node: return read_element(s, false, p.id, out);
    case PathValueKind::DirectedEdge:
    case PathValueKind::UndirectedEdge: return read_element(s, true, p.id, out);
    case PathValueKind::Null: out += "null"; return;
    case PathValueKind::List:
    case PathValueKind::Path:
      for (const auto& item : p.items) read_path_value(s, item, out);
      return;
  }
}

void read_binding(const store::LazyGraphStore& s, runtime::Binding b, std::string& out) {
  if (b.is_node()) return read_element(s, false, b.id, out);
  if (b.is_edge()) return read_element(s, true, b.id, out);
  out += "-";
}

// Everything the module would convert from a query's output.
// (Returned so that the reads are not optimised away.)
std::string read_output(const store::LazyGraphStore& s, const runtime::QueryOutput& q) {
  std::string out;
  if (q.kind == runtime::QueryOutput::Kind::Projected) {
    for (const auto& row : q.projected) {
      for (const auto& v : row) read_value(s, v, out);
      out += '\n';
    }
    return out;
  }
  for (const auto& row : q.rows) {
    for (std::size_t p = 0; p < row.path_count(); ++p) {
      for (const runtime::Binding b : row.path(p)) read_binding(s, b, out);
    }
    const auto& a = row.assignment();
    for (runtime::Slot slot = 0; slot < a.width() && slot < q.vars.size(); ++slot) {
      const runtime::BindingKind k = a.kind(slot);
      if (k == runtime::BindingKind::Unbound) continue;
      if (k == runtime::BindingKind::List || k == runtime::BindingKind::Path) {
        read_path_value(s, a.heavy(slot), out);
      } else {
        read_binding(s, a.binding(slot), out);
      }
    }
    out += '\n';
  }
  return out;
}

// A query as the module runs it; false when it was refused.
bool run_query(store::LazyGraphStore& s, std::string_view text) {
  const typing::Schema schema = s.active_schema();
  auto compiled = compile_query_with_diagnostics_with(text, schema);
  if (!compiled) return false;
  if (compiled->statically_empty) return true;
  runtime::Runtime rt(s);
  runtime::QueryOutput out;
  try {
    out = rt.run_query(compiled->query, kRowLimit);
  } catch (const runtime::UnsupportedFeature&) {
    return false;
  }
  read_output(s, out);
  return true;
}

template <class T>
bool ddl_ok(const runtime::DdlResult<T>& r) {
  return r.has_value();
}

// The graph-type and index statements; false when one was refused or failed.
bool run_ddl(store::LazyGraphStore& s, const syntax::Statement& statement) {
  using syntax::Statement;
  if (const auto* c = statement.get_if<Statement::CreateGraphType>()) return ddl_ok(runtime::create_graph_type(s, *c));
  if (const auto* c = statement.get_if<Statement::UseGraphType>()) return ddl_ok(runtime::use_graph_type(s, *c));
  if (const auto* c = statement.get_if<Statement::DropGraphType>()) return ddl_ok(runtime::drop_graph_type(s, c->name));
  if (statement.get_if<Statement::ShowGraphTypes>()) {
    const auto catalog = s.catalog();
    std::size_t types = 0;
    for (const auto& [name, active] : catalog->list()) {
      if (const auto* schema = catalog->find(name)) types += schema->nodes().size() + schema->edges().size();
    }
    (void)types;  // read as the listing reads them
    return true;
  }
  if (const auto* c = statement.get_if<Statement::ShowGraphType>()) return ddl_ok(runtime::show_graph_type(s, c->name));
  if (statement.get_if<Statement::ShowCurrentGraphType>()) {
    runtime::current_graph_type(s);
    return true;
  }
  if (const auto* c = statement.get_if<Statement::ValidateGraphType>()) {
    return ddl_ok(runtime::validate_graph_type(s, c->name));
  }
  if (const auto* c = statement.get_if<Statement::CreateIndex>()) return ddl_ok(runtime::create_index(s, *c));
  if (const auto* c = statement.get_if<Statement::DropIndex>()) return runtime::drop_index(s, c->name);
  if (statement.get_if<Statement::ShowIndexes>()) {
    runtime::list_indexes(s);
    return true;
  }
  return false;
}

// Graph contents with all memory; a damaged record is a finding here (the fixture is sound).
std::string contents_now(const store::LazyGraphStore& s, std::string_view when) {
  fuzz::NoAllocationFaults quiet;
  try {
    return fuzz::store_contents(s);
  } catch (const store::ReadError& e) {
    fuzz::fail(std::string(when) + ": the store does not read: " + e.what());
  }
}

// TORVEL_FUZZ_VERBOSE set: each statement's outcome on stderr (to read what a reproducer does).
void trace(std::string_view text, std::string_view outcome) {
  static const bool on = std::getenv("TORVEL_FUZZ_VERBOSE") != nullptr;
  if (!on) return;
  const char* oom = fuzz::last_failure() == fuzz::Failure::OutOfMemory ? " (out of memory)" : "";
  std::fprintf(stderr, "%.*s\n  -> %.*s%s\n", static_cast<int>(text.size()), text.data(),
               static_cast<int>(outcome.size()), outcome.data(), oom);
}

void run_statement(store::LazyGraphStore& s, const std::string& db, std::string_view text) {
  auto parsed = fuzz::guarded([&] { return parser::parse_statement(text); });
  if (!parsed) return trace(text, "not parsed");
  if (!*parsed) return trace(text, "not parsed: " + (*parsed).error());
  const syntax::Statement& statement = **parsed;
  switch (statement.kind()) {
    case syntax::StatementKind::Query: {
      auto done = fuzz::guarded([&] { return run_query(s, text); });
      return trace(text, done && *done ? "query ran" : "query refused");
    }
    case syntax::StatementKind::Dm: {
      const std::string before = contents_now(s, "before a data change");
      auto done = fuzz::guarded([&] {
        auto compiled = compile_dm_statement(*statement.get_if<syntax::DmStatement>(), s.switches());
        return compiled && runtime::execute_dm(s, *compiled, {}).has_value();
      });
      trace(text, done && *done ? "data changed" : "data change refused");
      if (done && *done) return;
      fuzz::require(contents_now(s, "after a failed data change") == before, "a failed data change changed the graph");
      return;
    }
    default: {
      auto done = fuzz::guarded([&] { return run_ddl(s, statement); });
      trace(text, done && *done ? "carried out" : "refused");
      if (done && *done) return;
      const std::string now = fuzz::open_and_read(db);
      fuzz::require(!now.starts_with("open error") && !now.starts_with("read error"),
                    "a failed graph-type or index statement left a file that does not read: " + now.substr(0, 300));
      return;
    }
  }
}

}  // namespace

TORVEL_FUZZ_TARGET(input) {
  const Fixture& f = fixture();
  const std::string db = fuzz::scratch_path("db.gdb");
  fuzz::write_file(db, f.db);
  fuzz::write_file(fuzz::scratch_path("db.gdb.vec.emb"), f.sidecar);
  auto opened = fuzz::guarded([&] { return store::LazyGraphStore::open(db); });
  if (!opened) return;
  if (!*opened) fuzz::fail("the fixture does not open: " + (*opened).error().message);
  store::LazyGraphStore& s = **opened;
  // The store holds the vectors now; the reopenings below need not warn that the changed
  // graph no longer matches them.
  std::filesystem::remove(fuzz::scratch_path("db.gdb.vec.emb"));

  std::size_t statements = 0;
  for (std::size_t at = 0; at <= input.size() && statements < kMaxStatements; ++statements) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    if (end > at) run_statement(s, db, input.substr(at, end - at));
    at = end + 1;
  }

  const std::string before = contents_now(s, "before the save");
  const std::string file_before = fuzz::open_and_read(db);
  auto saved = fuzz::guarded([&] { return s.save(db).has_value(); });
  const bool ok = saved && *saved;
  fuzz::NoAllocationFaults quiet;
  if (!ok) {
    fuzz::require(contents_now(s, "after a failed save") == before, "a failed save changed the open store");
    const std::string file_now = fuzz::open_and_read(db);
    fuzz::require(file_now == file_before, "a failed save changed the file:\n" + file_before.substr(0, 600) +
                                               "\nbecame\n" + file_now.substr(0, 600));
    return;
  }
  const std::string reopened = fuzz::open_and_read(db);
  fuzz::require(reopened == before, "a saved file holds another graph:\n" + before.substr(0, 600) + "\nreopened as\n" +
                                        reopened.substr(0, 600));
}
