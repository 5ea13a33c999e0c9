// Graph-type and index statements against an open store: what reaches the file and when, and
// what a failed catalog write leaves in memory and on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parser/grammar.h"
#include "runtime/ddl.h"
#include "store/lazy.h"
#include "store/lazy_fixture.h"
#include "support/fault_injection.h"

namespace torvel::runtime {
namespace {

namespace faults = testing::faults;
using store::LazyGraphStore;
using syntax::Statement;

constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["Person"], "props": {"name": "Ann"}},
  {"id": "b", "labels": ["Person"], "props": {"name": 7}}],
 "edges": [
  {"id": "e", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->"}]})";

Statement parse(const std::string& text) {
  auto s = parser::parse_statement(text);
  // A statement that does not parse is an error in the test itself, so it throws instead of
  // becoming a result that a test could compare.
  if (!s) throw util::FatalError("fixture statement: " + s.error());
  return std::move(*s);
}

// Runs a graph-type statement; the message, or the error's text prefixed by its kind.
std::string run(LazyGraphStore& s, const std::string& text) {
  const Statement st = parse(text);
  // A generic lambda, because the statement functions return different result types. Its "ok" is
  // seen only for VALIDATE, whose success is a report and not a message; the other branches return
  // their own message first.
  auto text_of = [](const auto& r) -> std::string {
    if (r) return "ok";
    return (r.error().kind == DdlError::Kind::Refused ? "refused: " : "persist: ") + r.error().message;
  };
  if (const auto* c = st.get_if<Statement::CreateGraphType>()) {
    auto r = create_graph_type(s, *c);
    return r ? *r : text_of(r);
  }
  if (const auto* u = st.get_if<Statement::UseGraphType>()) {
    auto r = use_graph_type(s, *u);
    return r ? *r : text_of(r);
  }
  if (const auto* d = st.get_if<Statement::DropGraphType>()) {
    auto r = drop_graph_type(s, d->name);
    return r ? *r : text_of(r);
  }
  if (const auto* v = st.get_if<Statement::ValidateGraphType>()) return text_of(validate_graph_type(s, v->name));
  // Statements of another kind, index statements among them, end here and must be run by calling
  // their functions directly.
  throw util::FatalError("not a graph-type change: " + text);
}

// Gives each test its own database file. Every call of open() builds a new store from that file,
// so a test can hold one store with changes in memory and open a second one to see what has
// reached the disk.
class Ddl : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("g.gdb");
    reset();
  }
  // The graph with one graph type g, not active, never validated.
  void reset() {
    // Removing a file that does not exist is no error, which matters for the first call from
    // SetUp.
    std::filesystem::remove(path_);
    testing::save_json_graph(kGraph, path_);
    // This store lives only until the end of reset, so later stores know of g through the saved
    // catalog alone.
    LazyGraphStore s = open();
    ASSERT_EQ(run(s, "CREATE GRAPH TYPE g AS { (:Person {name STRING}) }"),
              "GRAPH TYPE 'g' created (1 node types, 0 edge types).");
  }
  LazyGraphStore open() { return testing::open_store(path_); }

  testing::TempDir dir_;
  std::string path_;
};

// The state of a catalog that the statements below can tell apart.
struct CatalogState {
  std::vector<std::pair<std::string, bool>> types;
  std::optional<std::string> active;
  bool g_validated = false;
  // Lets a whole state be compared with one EXPECT_EQ, on disk against in memory.
  bool operator==(const CatalogState&) const = default;
};

CatalogState state_of(const LazyGraphStore& s) {
  auto c = s.catalog();
  return {c->list(), c->active(), c->validation_for("g").has_value()};
}

TEST_F(Ddl, FailedCatalogWriteKeepsTheChangeInMemoryAndTheOldCatalogOnDisk) {
  struct Case {
    std::string statement;
    std::function<void(const CatalogState&)> check_memory;
  };
  // Each check looks for the one trace its statement must leave in memory. After CREATE the list
  // holds g and h, and after DROP it is empty, because DEFAULT is not listed until USE GRAPH TYPE
  // DEFAULT has inferred it.
  const std::vector<Case> cases = {
      {"CREATE GRAPH TYPE h AS {}", [](const CatalogState& m) { EXPECT_EQ(m.types.size(), 2u); }},
      {"USE GRAPH TYPE g", [](const CatalogState& m) { EXPECT_EQ(m.active, "g"); }},
      {"USE GRAPH TYPE DEFAULT",
       [](const CatalogState& m) {
         EXPECT_EQ(m.active, "DEFAULT");
         EXPECT_EQ(m.types.front().first, "DEFAULT");
       }},
      {"DROP GRAPH TYPE g", [](const CatalogState& m) { EXPECT_TRUE(m.types.empty()); }},
      {"VALIDATE GRAPH TYPE g", [](const CatalogState& m) { EXPECT_TRUE(m.g_validated); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const CatalogState on_disk = state_of(open());
    // DEFAULT is active by name although the list holds only g. The check also proves that reset
    // undid the previous case.
    EXPECT_EQ(on_disk, (CatalogState{{{"g", false}}, "DEFAULT", false}));
    LazyGraphStore s = open();
    std::string result;
    {
      // The inner scope confines the fault to the statement: the store is opened before it, and
      // the reads and the save after it must succeed.
      faults::Guard guard;
      faults::fail_at(0, EIO);
      result = run(s, c.statement);
    }
    // The tail is the system's text for EIO, which is error number 5.
    EXPECT_EQ(result, "persist: save catalog: Input/output error (os error 5)");
    c.check_memory(state_of(s));
    // A new store reads the file, so this shows that the failed write left the previous catalog
    // readable and unchanged.
    EXPECT_EQ(state_of(open()), on_disk);
    // The next write carries the change kept in memory.
    const CatalogState memory = state_of(s);
    ASSERT_TRUE(s.save_catalog());
    EXPECT_EQ(state_of(open()), memory);
    // The successful save has put the change into the file, so the next case needs the original
    // graph again.
    reset();
  }
}

TEST_F(Ddl, RefusalsWriteNothing) {
  LazyGraphStore s = open();
  faults::Guard guard;
  // Recording starts after the store is open, so that the count covers the statements alone.
  faults::record();
  EXPECT_EQ(run(s, "USE GRAPH TYPE nope"), "refused: graph type 'nope' not found");
  // Another spelling of DEFAULT is reserved too, and the message names it in its canonical form.
  EXPECT_EQ(run(s, "DROP GRAPH TYPE Default"), "refused: DEFAULT is a reserved graph type and cannot be dropped");
  EXPECT_EQ(run(s, "VALIDATE GRAPH TYPE nope"), "refused: graph type 'nope' not found");
  EXPECT_EQ(show_graph_type(s, "nope").error().message, "graph type 'nope' not found");
  // The catalog refuses the reserved name even when the parser is not in front of it.
  auto r = create_graph_type(s, Statement::CreateGraphType{"deFAULT", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "DEFAULT is a reserved graph type name and cannot be created with CREATE GRAPH TYPE");
  EXPECT_EQ(faults::count(), 0u);
}

TEST_F(Ddl, IndexStatementsStayInMemory) {
  LazyGraphStore s = open();
  // The store may already hold automatic indexes after opening, so the test measures the change in
  // size and assumes no fixed number.
  const std::size_t before = list_indexes(s).size();
  faults::Guard guard;
  faults::record();
  // No name is given, so one is put together from label, property and kind: Person, nick and BTree
  // give Person_nick_btree. No node has the property nick, which does not hinder the index.
  auto spec = create_index(s, Statement::CreateIndex{std::nullopt, "Person", "nick", syntax::IndexKind::BTree});
  ASSERT_TRUE(spec) << spec.error().message;
  EXPECT_EQ(spec->name, "Person_nick_btree");
  EXPECT_FALSE(spec->is_auto);
  EXPECT_EQ(list_indexes(s).size(), before + 1);
  EXPECT_EQ(list_indexes(s).back(), *spec);
  EXPECT_TRUE(drop_index(s, "Person_nick_btree"));
  // The second drop finds nothing and must say so, instead of reporting success again.
  EXPECT_FALSE(drop_index(s, "Person_nick_btree"));
  EXPECT_EQ(list_indexes(s).size(), before);
  EXPECT_EQ(faults::count(), 0u);
}

TEST_F(Ddl, ShowAndValidateUseTheCanonicalName) {
  LazyGraphStore s = open();
  EXPECT_FALSE(show_graph_type(s, "DEFAULT"));  // still waiting for its inference
  // The active name and the stored type are separate: DEFAULT can be active while there is no
  // stored type behind it.
  EXPECT_EQ(current_graph_type(s).active, "DEFAULT");
  EXPECT_FALSE(current_graph_type(s).stored);
  // This must come before the loop below, since it infers the type from the graph and stores it;
  // until then showing DEFAULT fails.
  EXPECT_EQ(run(s, "USE GRAPH TYPE DEFAULT"), "GRAPH TYPE 'DEFAULT' refreshed (1 node types, 1 edge types) and activated.");
  for (std::string_view name : {"default", "DeFault", "DEFAULT"}) {
    auto shown = show_graph_type(s, name);
    ASSERT_TRUE(shown) << name;
    EXPECT_EQ(shown->name, "DEFAULT");
    EXPECT_TRUE(shown->active);
  }
  // The name is matched as a whole, so a longer one that starts with DEFAULT is not found.
  EXPECT_FALSE(show_graph_type(s, "defaults"));
  auto v = validate_graph_type(s, "g");
  ASSERT_TRUE(v);
  // The second node's name is an integer where g wants a string; g has no edge type at all.
  EXPECT_EQ(v->report.node_violations, 1u);
  EXPECT_EQ(v->report.edge_violations, 1u);
  ASSERT_EQ(v->report.samples.size(), 2u);
  // Ids count from 0 in document order, so 1 is node b. The node sample comes before the edge
  // sample.
  EXPECT_EQ(v->report.samples[0].id, 1u);
  EXPECT_FALSE(v->report.samples[0].is_edge);
  EXPECT_TRUE(v->report.samples[1].is_edge);
  // The stored summary adds both kinds together: 1 node and 1 edge violation make 2.
  EXPECT_EQ(show_graph_type(s, "g")->validation->violations, 2u);
  // Reading through a new store shows that the validation was saved, along with the 2 nodes it was
  // made against.
  EXPECT_EQ(open().catalog()->validation_for("g")->against_node_count, 2u);
}

}  // namespace
}  // namespace torvel::runtime
