// Runs queries against a small database file built for the test, and renders rows as text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "compile.h"
#include "model/graph.h"
#include "runtime/engine.h"
#include "store/io.h"
#include "store/lazy.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace torvel::testing {

// Saves the graph to a temporary file and opens it again, so queries meet the stored form and not
// the graph in memory. Changes made through store() are seen by later queries, because they all
// run on the same store_.
class EngineFixture {
 public:
  explicit EngineFixture(std::string_view json_doc) {
    auto g = model::MemoryGraphStore::from_json_str(json_doc);
    if (!g) throw util::FatalError("fixture graph: " + g.error().text());
    open(std::move(*g));
  }
  explicit EngineFixture(model::MemoryGraphStore g) { open(std::move(g)); }

  store::LazyGraphStore& store() { return *store_; }

  syntax::Query compile(std::string_view text) {
    auto q = compile_query_with_diagnostics_with(text, typing::Schema::star());
    if (!q) throw util::FatalError("fixture query: " + q.error().message());
    return std::move(q->query);
  }

  runtime::QueryOutput run(std::string_view text, std::uint64_t limit = 0) {
    // A new Runtime for each query keeps bindings from carrying over; only the store outlives the
    // call. A limit of 0 returns all rows.
    runtime::Runtime rt(*store_);
    return rt.run_query(compile(text), limit);
  }

  // Each row as "name=binding ..." over its element bindings in slot order (n3, e2, null), or
  // the projected values joined by ", "; sorted when `sorted`.
  std::vector<std::string> rows(std::string_view text, bool sorted = true) {
    const runtime::QueryOutput out = run(text);
    std::vector<std::string> lines;
    if (out.kind == runtime::QueryOutput::Kind::Projected) {
      for (const auto& row : out.projected) {
        std::string line;
        for (const auto& v : row) {
          if (!line.empty()) line += ", ";
          // Strings keep their quotes and a null reads NULL, so a row of "a" and null becomes "a",
          // NULL.
          line += model::to_string(v);
        }
        lines.push_back(line);
      }
    } else {
      for (const auto& row : out.rows) lines.push_back(render(row, out.vars));
    }
    // The order is that of the text, so "10" comes before "2". Pass false to check the order in
    // which the engine returns rows.
    if (sorted) std::sort(lines.begin(), lines.end());
    return lines;
  }

  static std::string render(const runtime::ResultRow& row, const runtime::VarTable& vars) {
    std::string line;
    const auto& a = row.assignment();
    for (runtime::Slot s = 0; s < a.width(); ++s) {
      // Slots without a binding are left out, so lines of one result can differ in length.
      if (!a.has(s)) continue;
      if (!line.empty()) line += " ";
      line += vars.name(s) + "=" + model::to_string(runtime::path_value_to_value(*a.get(s)));
    }
    return line;
  }

 private:
  void open(model::MemoryGraphStore g) {
    const std::string path = dir_.file("t.gdb");
    auto saved = store::save_graph(g, path);
    if (!saved) throw util::FatalError("fixture save: " + saved.error().message);
    auto s = store::LazyGraphStore::open(path);
    if (!s) throw util::FatalError("fixture open: " + s.error().message);
    store_.emplace(std::move(*s));
  }

  // Declared before store_ so that it is destroyed after it: the store is closed before its
  // directory goes away.
  TempDir dir_;
  // Empty until open has saved and reopened the graph, which happens in the constructor body.
  std::optional<store::LazyGraphStore> store_;
};

}  // namespace torvel::testing
