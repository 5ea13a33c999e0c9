// A data-modification statement that runs out of memory part way leaves the graph exactly as
// it was before the statement, whichever allocation fails: the statement's savepoint is rolled
// back on the way out, and the changes of earlier statements stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/label_set.h"
#include "model/value.h"
#include "pager/temp_dir.h"
#include "parser/grammar.h"
#include "runtime/dm.h"
#include "store/import.h"
#include "store/lazy.h"
#include "support/alloc_fault.h"

namespace {

using torvel::store::LazyGraphStore;
using torvel::testing::TempDir;

// Holds a directed edge, a directed self-loop and an undirected edge with a property, so the
// statements below meet each kind.
constexpr const char* kGraph =
    R"({"nodes":[{"id":"a","labels":["P"],"props":{"name":"a"}},)"
    R"({"id":"b","labels":["P"],"props":{"name":"b"}},)"
    R"({"id":"c","labels":["Q"],"props":{"name":"c"}}],)"
    R"("edges":[{"id":"ab","labels":["R"],"endpoints":["a","b"],"directionality":"->","props":{}},)"
    R"({"id":"bb","labels":["R"],"endpoints":["b","b"],"directionality":"->","props":{}},)"
    R"({"id":"bc","labels":["U"],"endpoints":["b","c"],"directionality":"~~","props":{"w":1}}]})";

// Entries are sorted so that the text depends on the contents alone, not on the map's iteration
// order.
std::string props_text(const torvel::model::PropertyMap& props) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : props) entries.push_back(k + "=" + torvel::model::to_string(v));
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + ";";
  return out;
}

// Keeps the set's own order, so a changed label order would show up as a difference.
std::string labels_text(const torvel::model::LabelSet& labels) {
  std::string out;
  for (std::string_view name : labels) (out += ':') += name;
  return out;
}

// Every live element with its labels, properties and endpoints.
std::vector<std::string> snapshot(const LazyGraphStore& s) {
  // Element ids are part of the text and the store's order is kept, so a rollback that restored
  // the contents under other ids would not compare equal.
  std::vector<std::string> out;
  for (auto n : s.nodes()) {
    out.push_back("n" + std::to_string(n) + " " + labels_text(s.node_labels(n)) + " " +
                  props_text(s.node_props(n)));
  }
  for (const auto& edges : {s.edges_directed(), s.edges_undirected()}) {
    for (auto e : edges) {
      out.push_back("e" + std::to_string(e) + " " + std::to_string(s.src(e)) + (s.is_directed(e) ? "->" : "~") +
                    std::to_string(s.tgt(e)) + " " + labels_text(s.edge_labels(e)) + " " +
                    props_text(s.edge_props(e)));
    }
  }
  return out;
}

// Throws rather than asserts, because gtest's ASSERT macros need a function returning void; gtest
// reports the exception as a test failure.
torvel::CompiledDm dm(const char* text) {
  auto st = torvel::parser::parse_statement(text);
  if (!st) throw std::runtime_error(st.error());
  auto compiled = torvel::compile_dm_statement(*st->get_if<torvel::syntax::DmStatement>(), torvel::util::Switches());
  if (!compiled) throw std::runtime_error(compiled.error());
  return std::move(*compiled);
}

TEST(DmOnOutOfMemory, EveryFailureLeavesTheGraphAsBefore) {
  TempDir dir;
  const std::string db = dir.file("g.gdb");
  ASSERT_TRUE(torvel::store::import_json_text(db, kGraph).has_value());
  auto store = LazyGraphStore::open(db);
  ASSERT_TRUE(store.has_value());
  // A change made by an earlier statement, which no later failure may take away.
  ASSERT_TRUE(torvel::runtime::run_dm_with_index(*store, dm("INSERT (:Earlier {v: 1})"), std::nullopt, {}));

  const char* statements[] = {
      "MATCH (n:P) INSERT (n)-[:S {k: n.name}]->(:M {v: 1}), (:M)~[:T]~(n)",
      "MATCH (n:P) SET n.x = 1, n:Seen, n = {y: 2}",
      "MATCH ()-[e]->() REMOVE e:R, e.w",
      "MATCH (n) DETACH DELETE n",
  };
  for (const char* text : statements) {
    SCOPED_TRACE(text);
    // Compiled, like the snapshot below, before any fault is armed, so only allocations made while
    // running the statement are hit.
    const torvel::CompiledDm statement = dm(text);
    const std::vector<std::string> before = snapshot(*store);
    // Has no upper bound: k rises until a run succeeds with no allocation failing. If a statement
    // made 40 allocations, k = 0 to 39 would each hit one and k = 40 would end the loop.
    for (std::uint64_t k = 0;; ++k) {
      // Each attempt that succeeds is undone here, so that every one starts from `before`.
      const torvel::store::Savepoint attempt = store->savepoint();
      torvel::fuzz::fail_allocation(k);
      bool ok = false;
      // Running out of memory may surface as an exception or as an error result; ok stays false
      // either way.
      try {
        ok = torvel::runtime::run_dm_with_index(*store, statement, std::nullopt, {}).has_value();
      } catch (const std::bad_alloc&) {
      }
      const bool failed = torvel::fuzz::allocation_failed();
      // Faults must be off before the checks, since snapshot() allocates too.
      torvel::fuzz::stop_allocation_faults();
      if (ok) {
        // Shows that the statement really changes the graph; otherwise the comparison after a
        // failure would prove nothing.
        EXPECT_NE(snapshot(*store), before) << "allocation " << k;
        store->rollback_to_savepoint(attempt);
        // A run can succeed although an allocation failed, when the failure was absorbed on the
        // way. That is accepted, and the loop moves on to the next k.
        if (!failed) {
          EXPECT_GT(k, 10u) << "the statement allocates more than that";
          break;
        }
        continue;
      }
      // Released, not rolled back: a rollback here would undo leftovers of the failed statement
      // and hide what the comparison below looks for.
      store->release_savepoint(attempt);
      // A statement failing for another reason would leave the graph unchanged too, and the loop
      // would never end.
      ASSERT_TRUE(failed) << "the statement failed with no allocation failing";
      // Fatal, because later attempts would start from a graph that no longer matches the
      // snapshot.
      ASSERT_EQ(snapshot(*store), before) << "allocation " << k;
    }
  }
}

}  // namespace
