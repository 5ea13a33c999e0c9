// The three imports under failure: every write, sync and rename of an import made to fail in
// turn, the catalog step included. A failed import leaves no file behind, so the same call
// succeeds when tried again.
#include "store/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lazy_fixture.h"
#include "model/csv_loader.h"
#include "typing/catalog.h"
#include "store/import_source.h"
#include "store/io.h"
#include "store/lazy.h"
#include "support/fault_injection.h"
#include "support/scoped_env.h"
#include "support/stop_at.h"
#include "util/interrupt.h"
#include "typing/inference.h"

namespace torvel::store {
namespace {

namespace faults = testing::faults;
using testing::TempDir;

// Two nodes and one edge, the same counts that the CSV files written in SetUp describe, so
// expect_imported can hold all three imports to one set of numbers. A change here needs the same
// change there.
constexpr std::string_view kGraph = R"({"nodes": [
  {"id": "a", "labels": ["Person"], "props": {"name": "Ann"}},
  {"id": "b", "labels": ["Person"], "props": {"name": "Bob"}}],
 "edges": [{"id": "e", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->"}]})";

using Import = std::function<std::expected<void, std::string>(const std::string& db_path)>;

// One import with its source already bound, leaving only the destination open, so that each test
// can loop over the three alike. The name serves only to label a failing case in the trace.
struct ImportCase {
  const char* name;
  Import run;
};

class ImportFailures : public ::testing::Test {
 protected:
  // Sources and destination live in separate directories: whatever target_files lists was put
  // there by an import or by the test itself, never by the source files. db_ is only a path at
  // this point; creating the file here would make the imports refuse it.
  void SetUp() override {
    json_path_ = source_.write("g.json", kGraph);
    // The config tells the two kinds of file apart by their columns: Person.csv has a vid for each
    // node, the other has src_id and dst_id. Its row "a,b" joins the nodes whose vid is a and b,
    // giving the single edge expected.
    source_.write("spanner_import_config.json",
                  R"({"files": [{"path": "Person.csv", "columns": {"vid": "STRING", "name": "STRING"}},
                                {"path": "Person_KNOWS_Person.csv", "columns": {"src_id": "STRING", "dst_id": "STRING"}}]})");
    source_.write("Person.csv", "vid,name\na,Ann\nb,Bob\n");
    source_.write("Person_KNOWS_Person.csv", "src_id,dst_id\na,b\n");
    db_ = target_.file("g.gdb");
  }

  // The file and directory imports capture the fixture and read its paths when run, so the cases
  // must not outlive the test object. The text import needs no capture, as kGraph is a constant at
  // namespace scope.
  std::vector<ImportCase> cases() const {
    return {
        {"import_json_file", [this](const std::string& db) { return import_json_file(db, json_path_); }},
        {"import_json_text", [](const std::string& db) { return import_json_text(db, kGraph); }},
        {"import_csv_dir", [this](const std::string& db) { return import_csv_dir(db, source_.str()); }},
    };
  }

  // What the destination directory holds.
  std::set<std::string> target_files() const {
    // A set makes comparisons independent of the order in which the directory is iterated, and its
    // copy of the names stays valid while a caller unlinks the files it lists.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(target_.path())) out.insert(e.path().filename());
    return out;
  }

  // The imported database: its graph, and DEFAULT stored and active.
  void expect_imported() const {
    // The database is opened again from its path, so these checks see what reached the file and
    // not what the import held in memory. They are non-fatal, which lets the callers go on to
    // unlink the file for their next round.
    LazyGraphStore s = testing::open_store(db_);
    EXPECT_EQ(s.node_count(), 2u);
    EXPECT_EQ(s.edge_count(), 1u);
    auto catalog = s.catalog();
    EXPECT_NE(catalog->find(typing::GraphTypeCatalog::kDefaultName), nullptr);
    EXPECT_EQ(catalog->active(), std::optional<std::string>("DEFAULT"));
    EXPECT_FALSE(catalog->default_dirty());
  }

  TempDir source_, target_;
  std::string json_path_, db_;
};

// A first run with recording on gives the number of operations; then each index in turn is made to
// fail, the directory is checked, and the same call is repeated without a fault.
TEST_F(ImportFailures, EveryFailureLeavesNoFileAndTheImportCanBeRetried) {
  for (const ImportCase& c : cases()) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    {
      // The guard's block ends before expect_imported, so the operations counted are those of the
      // import alone, and opening the result is not part of the total.
      faults::Guard guard;
      faults::record();
      auto r = c.run(db_);
      total = faults::count();
      faults::disarm();
      ASSERT_TRUE(r) << r.error();
    }
    expect_imported();
    // Imports refuse an existing file, so each successful run must be undone before the next one.
    // Left in place, this file would make the later runs fail for the wrong reason.
    ASSERT_EQ(::unlink(db_.c_str()), 0);

    // The set also protects against an empty loop: with a total of 0 nothing would be inserted,
    // and the comparison with "save" after the loop would fail.
    std::set<std::string> steps;  // the prefixes of the failures seen
    for (std::size_t i = 0; i < total; ++i) {
      SCOPED_TRACE("operation " + std::to_string(i) + " of " + std::to_string(total) + " fails");
      std::expected<void, std::string> r;
      {
        // Only the first attempt runs inside this block. The retry below has to meet a working
        // file system, or it would say nothing about what the failed attempt left behind.
        faults::Guard guard;
        faults::fail_at(i, EIO);
        r = c.run(db_);
      }
      // Stricter than a save over an existing database, which may report success if the failing
      // operation was not essential: here an error at any index has to reach the caller.
      ASSERT_FALSE(r) << "every operation of an import is needed";
      // An error reads "step: detail", so "save: I/O error: ..." yields "save". Without a
      // separator find returns npos and substr keeps the whole message, which then shows up in the
      // final comparison instead of being lost.
      steps.insert(r.error().substr(0, r.error().find(": ")));
      // This must come before the retry, which creates g.gdb itself and would hide a leftover of
      // the failed attempt.
      EXPECT_EQ(target_files(), std::set<std::string>{}) << r.error();
      auto again = c.run(db_);
      ASSERT_TRUE(again) << again.error();
      expect_imported();
      ASSERT_EQ(::unlink(db_.c_str()), 0);
    }
    // The catalog is written with the graph, in the one write of the new file.
    EXPECT_EQ(steps, (std::set<std::string>{"save"}));
  }
}

// A failed import never removes a file it did not create.
TEST_F(ImportFailures, AnExistingFileIsRefusedAndKept) {
  for (const ImportCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // The file sits at the very path the import is given. Its eight bytes are not a database, so
    // the later comparison shows both that the file was not removed and that nothing was written
    // into it.
    const std::string kept = target_.write("g.gdb", "precious");
    auto r = c.run(db_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "save: I/O error: File exists (os error 17)");
    EXPECT_EQ(testing::read_file(kept), (std::vector<unsigned char>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    ASSERT_EQ(::unlink(kept.c_str()), 0);
  }
}

// Killed before each file operation in turn, on both roads: the database's name holds nothing
// or the whole import, never a part of it. Unnamed files leave nothing else; where they are
// refused, a temporary under a name of its own may stay.
TEST_F(ImportFailures, AKilledImportLeavesNothingOrTheWholeDatabase) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    // Set before the counting run and inherited by the forked children, so the recorded total and
    // the kills refer to the same road. The count is taken anew for each road and import, since
    // their operations may differ.
    testing::ScopedEnv road("TORVEL_DISABLE_TMPFILE", named ? "" : nullptr);
    for (const ImportCase& c : cases()) {
      SCOPED_TRACE(c.name);
      std::size_t total = 0;
      {
        faults::Guard guard;
        faults::record();
        ASSERT_TRUE(c.run(db_));
        total = faults::count();
      }
      ASSERT_EQ(::unlink(db_.c_str()), 0);
      bool saw_nothing = false, saw_whole = false;
      // The bound is inclusive on purpose. With a total of 6, runs 0 to 5 end before that
      // operation, and run 6 has no operation to stop at and completes, which shows that the count
      // was right.
      for (std::size_t i = 0; i <= total; ++i) {
        SCOPED_TRACE("killed before operation " + std::to_string(i) + " of " + std::to_string(total));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The exit point is armed after the fork, so it exists only in the child and the parent
        // needs no guard. The child leaves through _exit, which skips destructors and exit
        // handlers: the fixture's directories and any buffered test output stay the parent's
        // business.
        if (pid == 0) {
          faults::exit_at(i);
          const bool ok = c.run(db_).has_value();
          ::_exit(ok ? 3 : 4);  // finished without reaching operation i
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child ended by a signal, such as a crash, is told apart here from one stopped at the
        // chosen operation. Of the exit codes, 0 is the injected stop, 3 a completed import and 4
        // an import that returned an error.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), i < total ? 0 : 3);
        // On the unnamed road any name but g.gdb fails the check, because named is false. On the
        // named road a temporary is accepted but removed at once, so that the next round sees only
        // its own leftovers.
        for (const std::string& name : target_files()) {
          if (name == "g.gdb") continue;
          EXPECT_TRUE(named && name.starts_with("g.gdb.tmp-")) << name;
          ASSERT_EQ(::unlink(target_.file(name).c_str()), 0);
        }
        // Existence alone decides which outcome this was; once the name exists, the file has to
        // open and hold everything. It is then removed, or the next child would be refused instead
        // of being killed at its operation.
        if (::access(db_.c_str(), F_OK) == 0) {
          saw_whole = true;
          expect_imported();
          ASSERT_EQ(::unlink(db_.c_str()), 0);
        } else {
          saw_nothing = true;
        }
      }
      // Run 0 stops before anything is done and run total finishes, so both outcomes have to
      // occur. Missing one would mean that the kills did not span the moment when the database
      // gets its name.
      EXPECT_TRUE(saw_nothing);
      EXPECT_TRUE(saw_whole);
    }
  }
}

// Ctrl-C at each point where an import looks for it in turn: the import stops with
// Interrupted and leaves nothing; past the last point it completes.
TEST_F(ImportFailures, AnInterruptAtEveryPointLeavesNoFile) {
  for (const ImportCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // The number of points is not known beforehand, so the loop has no bound: n grows until a run
    // ends without being interrupted. Questions are counted from 1.
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE("stopped at question " + std::to_string(n));
      bool interrupted = false;
      {
        // The stop is confined to this block, so the checks on the directory and on the finished
        // database are made after it has gone.
        testing::StopAt stop(n);
        try {
          auto r = c.run(db_);
          ASSERT_TRUE(r) << r.error();
        } catch (const util::Interrupted&) {
          // An interrupt arrives as an exception and not as an error value; an import that
          // returned an error instead would fail the assertion above.
          interrupted = true;
        }
      }
      if (!interrupted) {
        // Completing at n = 3 or later proves that the runs with n = 1 and n = 2 were both
        // interrupted. An import that never asked would complete at n = 1 and fail here.
        ASSERT_GT(n, 2u) << "the import looks for Ctrl-C";
        break;
      }
      EXPECT_EQ(target_files(), std::set<std::string>{});
    }
    // The last run of the loop was the one that completed, so its database is still in place to be
    // checked and removed.
    expect_imported();
    ASSERT_EQ(::unlink(db_.c_str()), 0);
  }
}

// A file that appears at the database's path while the import writes (here at the last point
// where it looks for Ctrl-C, the file complete) is refused at the end as at the start, and kept.
TEST_F(ImportFailures, AFileThatAppearsMeanwhileIsKept) {
  // The hook below is a lambda without captures and can reach its state only through variables of
  // static storage. They outlive the test, hence path is pointed at this fixture's db_ before any
  // hook is set.
  static std::size_t asked = 0, last = 0;
  static const std::string* path = nullptr;
  path = &db_;
  for (const ImportCase& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      // A stop at 0 matches no question, so this run completes and only counts how often the
      // import asks. The next run repeats the same import and reaches the same last question.
      testing::StopAt count(0);
      ASSERT_TRUE(c.run(db_));
      last = testing::StopAt::asked();
    }
    ASSERT_EQ(::unlink(db_.c_str()), 0);
    asked = 0;
    // Comparing with == writes the file exactly once, at the last question. Returning false lets
    // the import carry on, so it meets the file at its final step, long after any check made at
    // the start.
    util::set_interrupt_hook([] {
      if (++asked == last) testing::write_file(*path, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
      return false;
    });
    auto r = c.run(db_);
    // Removed before the results are examined, so that nothing called later can reach the hook
    // and, through it, path.
    util::set_interrupt_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "save: I/O error: File exists (os error 17)");
    EXPECT_EQ(testing::read_file(db_), (std::vector<unsigned char>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    // The intruding file is the only one left: the import's own new file is gone although it was
    // already complete.
    EXPECT_EQ(target_files(), std::set<std::string>{"g.gdb"});
    ASSERT_EQ(::unlink(db_.c_str()), 0);
  }
}

// The DEFAULT graph type an import installs is inferred before the file is written: it must be
// the one inferred from the written file, which leaves Null-valued properties out and keeps
// nested Nulls, repeated labels, empty label lists and both kinds of edges.
TEST(ImportedDefault, IsWhatTheWrittenFileInfersTo) {
  // The second document gives x as null at a and 2.5 at b, and leaves it out at d, with the labels
  // P and Q in changing order and number. In the third, x under P goes 1, "t", 1, "t", 2, coming
  // back to types already seen, and the U edges vary in endpoints, direction and the type of w.
  const std::string_view docs[] = {
      kGraph,
      R"({"nodes": [
        {"id": "a", "labels": ["P", "Q"], "props": {"x": null, "y": 1, "r": {"n": null, "l": [1, "s", null]}}},
        {"id": "b", "labels": ["Q", "P", "P"], "props": {"x": 2.5, "y": null}},
        {"id": "c", "labels": [], "props": {"x": "t"}},
        {"id": "d", "labels": ["P", "Q"], "props": {}}],
       "edges": [
        {"id": "u", "labels": ["U"], "endpoints": ["a", "b"], "directionality": "~~", "props": {"w": null}},
        {"id": "v", "labels": ["V"], "endpoints": ["b", "c"], "directionality": "->", "props": {"w": [[]]}},
        {"id": "w", "labels": [], "endpoints": ["c", "a"], "directionality": "->"},
        {"id": "x", "labels": ["U"], "endpoints": ["d", "d"], "directionality": "~~", "props": {"w": 1}}]})",
      // Elements repeating a shape: where a property changes type, every repetition widens
      // the type again; where none does, repetitions add nothing.
      R"({"nodes": [
        {"id": "a", "labels": ["P"], "props": {"x": 1, "y": "s"}},
        {"id": "b", "labels": ["P"], "props": {"x": "t", "y": "s"}},
        {"id": "c", "labels": ["P"], "props": {"x": 1, "y": "s"}},
        {"id": "d", "labels": ["P"], "props": {"x": "t"}},
        {"id": "e", "labels": ["P"], "props": {"x": 2, "y": null}},
        {"id": "f", "labels": ["Q"], "props": {"z": true}},
        {"id": "g", "labels": ["Q"], "props": {"z": false}},
        {"id": "h", "labels": ["Q"], "props": {}},
        {"id": "i", "labels": ["Q"], "props": {"z": false}},
        {"id": "j", "labels": ["R"], "props": {"l": [1]}},
        {"id": "k", "labels": ["R"], "props": {"l": [1]}},
        {"id": "l", "labels": ["R"], "props": {"l": ["s"]}},
        {"id": "m", "labels": ["R"], "props": {"l": [1]}}],
       "edges": [
        {"id": "u1", "labels": ["U"], "endpoints": ["f", "g"], "directionality": "->", "props": {"w": 1}},
        {"id": "u2", "labels": ["U"], "endpoints": ["g", "f"], "directionality": "->", "props": {"w": 2}},
        {"id": "u3", "labels": ["U"], "endpoints": ["g", "f"], "directionality": "~~", "props": {"w": 2.5}},
        {"id": "u4", "labels": ["U"], "endpoints": ["a", "f"], "directionality": "->", "props": {"w": 1}},
        {"id": "u5", "labels": ["U"], "endpoints": ["f", "h"], "directionality": "->", "props": {"w": 1.5}},
        {"id": "u6", "labels": ["U"], "endpoints": ["g", "i"], "directionality": "->", "props": {"w": 1}},
        {"id": "u7", "labels": ["U"], "endpoints": ["h", "g"], "directionality": "->"},
        {"id": "u8", "labels": ["U"], "endpoints": ["i", "f"], "directionality": "->", "props": {"w": 1.5}}]})",
  };
  for (std::string_view doc : docs) {
    SCOPED_TRACE(std::string(doc));
    TempDir dir;
    const std::string db = dir.file("g.gdb");
    ASSERT_TRUE(import_json_text(db, doc));
    LazyGraphStore s = testing::open_store(db);
    ASSERT_EQ(s.catalog()->active(), std::optional<std::string>("DEFAULT"));
    const typing::Schema* installed = s.catalog()->find("DEFAULT");
    ASSERT_NE(installed, nullptr);
    // The expected type is inferred from the reopened store, while the installed one comes from
    // the catalog in the same file, so the two were derived from different forms of the graph.
    EXPECT_EQ(*installed, typing::infer_simple_schema(s));
  }
}

// The header's graph id (8 bytes at 108) is new in every file.
std::vector<unsigned char> with_graph_id_cleared(std::vector<unsigned char> bytes) {
  // Clears bytes 108 to 115. A shorter file is returned unchanged, which avoids writing past its
  // end and still lets the comparison report the difference.
  if (bytes.size() >= 116) std::fill(bytes.begin() + 108, bytes.begin() + 116, 0);
  return bytes;
}

// An import writes an in-memory graph through its own source, which takes the label ids of a
// run of equal label sets once: the file must be the one the writer's own source writes.
TEST(StoreSource, WritesTheFileTheGraphAsValuesWrites) {
  // Nodes c and d repeat one label list and so form a run, while a and b list the same two labels
  // in opposite orders; edges l, m and n do likewise. Strings such as "P", "K" and "e" recur as
  // labels, names, keys and values, so a mistake in sharing their ids would change the bytes.
  const std::string_view docs[] = {
      kGraph,
      R"({"nodes": [
        {"id": "a", "labels": ["P", "Q"], "props": {"x": null}},
        {"id": "b", "labels": ["Q", "P"], "props": {}},
        {"id": "c", "labels": ["Q", "P", "P"], "props": {"y": null, "z": null}},
        {"id": "d", "labels": ["Q", "P", "P"], "props": {"s": "P"}},
        {"id": "e", "labels": [], "props": {}},
        {"id": "f", "labels": ["P"], "props": {"r": {"b": "Q", "a": [null, "e"]}}},
        {"id": "g", "labels": ["P"]},
        {"id": "h", "labels": ["R", "P"]}],
       "edges": [
        {"id": "a", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"},
        {"id": "k", "labels": ["K"], "endpoints": ["b", "c"], "directionality": "~~", "props": {"w": null}},
        {"id": "l", "labels": ["K", "L"], "endpoints": ["c", "a"], "directionality": "->"},
        {"id": "m", "labels": ["L", "K"], "endpoints": ["c", "c"], "directionality": "->"},
        {"id": "n", "labels": ["L", "K"], "endpoints": ["d", "e"], "directionality": "->", "props": {"K": "L"}},
        {"id": "o", "labels": [], "endpoints": ["e", "f"], "directionality": "->"},
        {"id": "p", "labels": ["M"], "endpoints": ["f", "g"], "directionality": "~~"}]})",
  };
  for (std::string_view doc : docs) {
    SCOPED_TRACE(std::string(doc));
    TempDir dir;
    const std::string path = dir.file("g.gdb"), expected = dir.file("expected.gdb");
    auto g = model::MemoryGraphStore::from_json_str(doc);
    ASSERT_TRUE(g) << g.error().text();
    // The reference file comes from the writer's own source and the other from StoreSource, both
    // over the same graph, so a difference can only stem from the source used or the save call.
    ASSERT_TRUE(save_graph(*g, expected));
    StoreSource source(*g);
    ASSERT_TRUE(save_source_with(source, path, {}));
    EXPECT_TRUE(with_graph_id_cleared(testing::read_file(path)) == with_graph_id_cleared(testing::read_file(expected)))
        << "the files differ";
  }
}

// A CSV directory is imported from its compact form, without building the graph as values:
// the file must be the one the graph as values writes, byte for byte (graph id aside), DEFAULT
// included. Edge names generated as "e0", "e1", ... share their name ids with equal node names.
TEST(CompactCsvImport, WritesTheFileTheGraphAsValuesWrites) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // config first
  };
  // Enough rows to go beyond the small cases. They are built here because the table below copies
  // the finished strings.
  std::string many_people = "vid,age,note\n", many_knows = "src_id,dst_id,w\n";
  for (int i = 0; i < 3000; ++i) {
    // Every third note is empty: i = 0 gives "p0,0," and i = 1 gives "p1,1,n1".
    many_people += "p" + std::to_string(i) + "," + std::to_string(i % 90) + (i % 3 ? ",n" + std::to_string(i % 7) : ",") + "\n";
    // Targets are taken modulo 3100 although the people end at p2999, so some edges name a missing
    // node: i = 429 gives p3003. The weight is present in every fifth row only.
    many_knows += "p" + std::to_string(i) + ",p" + std::to_string((i * 7) % 3100) + (i % 5 ? "," : ",1.5") + "\n";
  }
  // Among the awkward inputs are a node e9 beside an edge file of just two rows, e01 with its
  // leading zero, the text x in an INT64 column, 1e400, which exceeds a double, and people listed
  // again as employees. Lone.csv lacks the src_id and dst_id columns its config entry declares.
  const Case cases[] = {
      {"generated edge names meet node names, typed and nested cells",
       {{"spanner_import_config.json",
         R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING","age":"INT64","tags":"STRING","ok":"BOOL","f":"FLOAT"}},
                     {"path":"Person_KNOWS_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING","since":"INT64","meta":"STRING"}}]})"},
        {"Person.csv",
         "vid,age,tags,ok,f\ne1,30,\"[1,\"\"x\"\",[true]]\",true,2.5\ne0,x,plain,0,-0.0\nann,,\"{\"\"b\"\":1,\"\"a\"\":[\"\"e1\"\"]}\",,1e400\n"
         "e3,7,\"[1,null]\",1,nan\n"},
        {"Person_KNOWS_Person.csv",
         "src_id,dst_id,since,meta\ne1,e0,1999,ann\ne0,nobody,1,x\nann,e1,,\"{\"\"k\"\":{\"\"z\"\":2,\"\"y\"\":[]}}\"\ne3,e3,5,e0\n"}}},
      {"named edges, runs of both kinds, relabelled nodes, a skipped file",
       {{"spanner_import_config.json",
         R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING","name":"STRING"}},
                     {"path":"Employee.csv","columns":{"vid":"STRING","name":"STRING"}},
                     {"path":"City.csv","columns":{"vid":"STRING"}},
                     {"path":"Person_LIVES_City.csv","columns":{"vid":"STRING","src_id":"STRING","dst_id":"STRING"}},
                     {"path":"Lone.csv","label":"LONE","columns":{"src_id":"STRING","dst_id":"STRING"}},
                     {"path":"Person_KNOWS_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING"}},
                     {"path":"Person_LIKES_City.csv","columns":{"vid":"STRING","src_id":"STRING","dst_id":"STRING","w":"INT64"}}]})"},
        {"Person.csv", "vid,name\nann,Ann\nbob,\nPerson,P\n"},
        {"Employee.csv", "vid,name\nbob,Robert\ncid,Cid\nann,again\nann,thrice\n"},
        {"City.csv", "vid\nrome\ne2\n"},
        {"Person_LIVES_City.csv", "vid,src_id,dst_id\nl1,ann,rome\n,bob,e2\nann,cid,rome\n"},
        {"Lone.csv", "only\nann\n"},
        {"Person_KNOWS_Person.csv", "src_id,dst_id\nann,bob\nbob,cid\ncid,ann\n"},
        {"Person_LIKES_City.csv", "vid,src_id,dst_id,w\ne4,ann,e2,3\nx,bob,rome,\n"}}},
      {"quotes, line breaks, white space and blank lines",
       {{"spanner_import_config.json",
         R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","bio":"STRING"}},
                     {"path":"P_R_P.csv","columns":{"src_id":"STRING","dst_id":"STRING","t":"STRING"}}]})"},
        {"P.csv", "vid,bio\r\n \"a,1\" , \"multi\r\nline \"\"q\"\"\" \r\n\r\n   \nb,\xc2\xa0trimmed\xe3\x80\x80\nc,\"open\nto the end\""},
        {"P_R_P.csv", "src_id,dst_id,t\na,1,x\n\"a,1\",b,\"y\nz\"\nb,c,\n"}}},
      {"thousands of rows: the lists are presized",
       {{"spanner_import_config.json",
         R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING","age":"INT64","note":"STRING"}},
                     {"path":"Person_KNOWS_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING","w":"DOUBLE"}}]})"},
        {"Person.csv", many_people},
        {"Person_KNOWS_Person.csv", many_knows}}},
      {"one label from two files whose columns differ in type",
       {{"spanner_import_config.json",
         R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING","age":"INT64","x":"BOOL"}},
                     {"path":"more/Person.csv","columns":{"vid":"STRING","age":"STRING","x":"BOOL"}},
                     {"path":"a.csv","label":"R","columns":{"src_id":"STRING","dst_id":"STRING","w":"INT64"}},
                     {"path":"b.csv","label":"R","columns":{"src_id":"STRING","dst_id":"STRING","w":"FLOAT"}}]})"},
        {"Person.csv", "vid,age,x\na,1,true\nb,2,\nc,3,1\nd,4,0\n"},
        {"more/Person.csv", "vid,age,x\ne,old,true\nf,young,\ng,5,1\nh,,0\n"},
        {"a.csv", "src_id,dst_id,w\na,b,1\nb,c,2\nc,d,\nd,a,4\ne,f,5\n"},
        {"b.csv", "src_id,dst_id,w\na,b,1\nb,c,2.5\nc,d,\ne,f,6\nf,g,7\n"}}},
      {"names that only resemble generated edge names, nested cells",
       {{"spanner_import_config.json",
         R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING","tags":"STRING"}},
                     {"path":"Person_KNOWS_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING","meta":"STRING"}}]})"},
        {"Person.csv", "vid,tags\ne,\"[1,\"\"e\"\"]\"\ne1x,plain\nE1,\"{\"\"a\"\":[true]}\"\nann,e1x\n"},
        {"Person_KNOWS_Person.csv",
         "src_id,dst_id,meta\ne,e1x,\"[\"\"ann\"\",2]\"\ne1x,E1,e\nann,e,\nE1,ann,\"{\"\"k\"\":null}\"\n"}}},
      {"a node named like a generated edge the file does not reach",
       {{"spanner_import_config.json",
         R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING"}},
                     {"path":"Person_KNOWS_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING"}}]})"},
        {"Person.csv", "vid\ne9\ne01\nb\n"},
        {"Person_KNOWS_Person.csv", "src_id,dst_id\ne9,b\nb,e01\n"}}},
      {"no files",
       {{"spanner_import_config.json", R"({"files":[]})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir source, target;
    for (const auto& [name, text] : c.files) {
      // One case keeps a file in a subdirectory, "more/Person.csv", whose parent has to exist
      // before the write. For the other files the directory is already there, which
      // create_directories accepts.
      std::filesystem::create_directories(std::filesystem::path(source.file(name)).parent_path());
      source.write(name, text);
    }
    const std::string db = target.file("g.gdb"), expected = target.file("expected.gdb");
    // The reference takes the long way: the directory is loaded as a graph of values and then
    // saved with DEFAULT. The graph is moved into that save and must not be used afterwards.
    auto graph = model::load_from_csv_dir(source.str());
    ASSERT_TRUE(graph) << graph.error().message;
    ASSERT_TRUE(save_with_default(std::move(*graph), expected));
    auto imported = import_csv_dir(db, source.str());
    ASSERT_TRUE(imported) << imported.error();
    // Compared whole: a listing of two files' bytes helps no one.
    EXPECT_TRUE(with_graph_id_cleared(testing::read_file(db)) == with_graph_id_cleared(testing::read_file(expected)))
        << "the files differ";
  }
}

}  // namespace
}  // namespace torvel::store
