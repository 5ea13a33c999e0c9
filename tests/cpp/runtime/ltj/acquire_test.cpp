/*
 * Follows acquire_triple_index over a graph of one edge and checks which index it returns, what it
 * writes to stderr and what it leaves on disk. The index is either built from the graph or loaded
 * from a sidecar, a file named after the database with ".ltj" added. Environment variables steer
 * the choice; Switches::from_env reads them, so each ScopedEnv has to be in place before that
 * call. The later tests cover a graph with an edge not yet stored and a build that is interrupted.
 */
#include "runtime/ltj/acquire.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>
#include <regex>
#include <string>

#include "runtime/ltj/ltj_test_util.h"
#include "support/scoped_env.h"
#include "support/stop_at.h"
#include "support/temp_dir.h"
#include "support/test_graph.h"

namespace torvel::testing {
namespace {

// The edge runs from node 0 to node 1, which gives the tuple {0, 0, 1, 0} the tests expect:
// source, label, target, edge id.
constexpr const char* kGraph = R"({"nodes":[{"id":"a","labels":[]},{"id":"b","labels":[]}],
  "edges":[{"id":"e","labels":["R"],"endpoints":["a","b"],"directionality":"->"}]})";

// The graph of kGraph as the stored graph of a database at `path`.
TestGraph stored_at(const std::string& path) {
  auto base = model::MemoryGraphStore::from_json_str(kGraph);
  // Throws because gtest's ASSERT macros work only in functions that return void.
  if (!base) throw util::FatalError("test graph");
  return TestGraph(std::move(*base), path);
}

TEST(AcquireTripleIndex, TracesSuccessorTableTimeOnlyWhenAsked) {
  const TempDir dir;
  const TestGraph g = stored_at(dir.file("g.gdb"));
  // Without a sidecar each case has to build its index, and no line about a written file mixes
  // with the trace.
  ScopedEnv persist("TORVEL_LTJ_PERSIST", "0");
  struct Case {
    const char* trace;  // TORVEL_TRACE_OPEN; nullptr: unset
    const char* repr;   // TORVEL_LTJ_REPR
    bool traced;
    bool compact;
  };
  // An empty TORVEL_TRACE_OPEN still counts as set and turns the trace on. With no TORVEL_LTJ_REPR
  // the index is compact.
  const Case cases[] = {
      {nullptr, nullptr, false, true},
      {"", nullptr, true, true},
      {"1", "array", true, false},
      {"\xff", nullptr, false, true},  // not valid UTF-8: unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace ? c.trace : "(unset)");
    ScopedEnv trace("TORVEL_TRACE_OPEN", c.trace);
    ScopedEnv repr("TORVEL_LTJ_REPR", c.repr);
    ::testing::internal::CaptureStderr();
    const auto index = runtime::ltj::acquire_triple_index(g, util::Switches::from_env());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(index->is_compact(), c.compact);
    EXPECT_FALSE(index->any_direction());
    EXPECT_EQ(tuples_of(*index), (std::vector<Tuple>{Tuple{{0, 0, 1, 0}}}));
    if (c.traced) {
      // regex_match has to cover the whole text, so a further line would fail too; the time itself
      // varies and is left open.
      EXPECT_TRUE(std::regex_match(err, std::regex("  LTJ succ0 tables: [0-9]+ ms\n"))) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(AcquireTripleIndex, MillisecondsAreRoundedToWholeNumbers) {
  struct Case {
    std::uint64_t nanos;
    const char* line;
  };
  // The last case is 12345.678901 ms, which rounds up to 12346.
  const Case cases[] = {
      {0, "  LTJ succ0 tables: 0 ms\n"},
      {400'000, "  LTJ succ0 tables: 0 ms\n"},
      {1'600'000, "  LTJ succ0 tables: 2 ms\n"},
      {2'500'000, "  LTJ succ0 tables: 2 ms\n"},  // a tie goes to the even neighbour
      {12'345'678'901, "  LTJ succ0 tables: 12346 ms\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // Called directly with a given duration, so the output does not depend on a clock.
    runtime::ltj::trace_succ_tables(c.nanos);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(AcquireTripleIndex, SourcesAndTheirTrace) {
  const TempDir dir;
  const std::string db = dir.file("g.gdb");
  const std::string sidecar = db + ".ltj";
  const std::string written = "  LTJ sidecar written: " + sidecar + "\n";
  struct Case {
    const char* what;
    const char* source;   // TORVEL_LTJ_SOURCE
    const char* persist;  // TORVEL_LTJ_PERSIST
    const char* repr;     // TORVEL_LTJ_REPR
    std::string lines;    // the trace before the successor-table line
    bool file_after;
  };
  // The cases share one database and run in order, each meeting the file the one before it left.
  // The second writes a compact sidecar, which the third and fourth load and the fifth replaces.
  // The sixth wants an array, turns the compact file down and writes its own, which the last case
  // loads.
  const Case cases[] = {
      {"no file yet, not persisted", nullptr, "0", nullptr, "", false},
      {"no file yet: built and written", nullptr, nullptr, nullptr, written, true},
      {"loaded", nullptr, nullptr, nullptr, "", true},
      {"source not exactly build: loaded", "Build", nullptr, nullptr, "", true},
      {"forced build, written again", "build", nullptr, nullptr, written, true},
      {"other representation: rebuilt and rewritten", nullptr, nullptr, "array",
       "  LTJ sidecar not used: sidecar holds the compact index, this session wants array\n" + written, true},
      {"array loaded", nullptr, nullptr, "array", "", true},
  };
  const TestGraph g = stored_at(db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv trace("TORVEL_TRACE_OPEN", "1");
    ScopedEnv source("TORVEL_LTJ_SOURCE", c.source);
    ScopedEnv persist("TORVEL_LTJ_PERSIST", c.persist);
    ScopedEnv repr("TORVEL_LTJ_REPR", c.repr);
    ::testing::internal::CaptureStderr();
    const auto index = runtime::ltj::acquire_triple_index(g, util::Switches::from_env());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tuples_of(*index), (std::vector<Tuple>{Tuple{{0, 0, 1, 0}}}));
    // The count has to be 1 for a loaded index as well as for a built one.
    EXPECT_EQ(index->built_edge_count(), 1u);
    // Guards the substr calls below, which throw when the start lies past the end of the text.
    ASSERT_GE(err.size(), c.lines.size());
    EXPECT_EQ(err.substr(0, c.lines.size()), c.lines);
    // The successor-table line comes last in each case, after a load as well as after a build.
    EXPECT_TRUE(std::regex_match(err.substr(c.lines.size()), std::regex("  LTJ succ0 tables: [0-9]+ ms\n"))) << err;
    EXPECT_EQ(std::filesystem::exists(sidecar), c.file_after);
  }
}

TEST(AcquireTripleIndex, PendingTopologyNeitherReadsNorWrites) {
  const TempDir dir;
  const std::string db = dir.file("g.gdb");
  TestGraph g = stored_at(db);
  // These 54 bytes serve as a marker: reading them would leave a trace line about the sidecar, and
  // writing would most likely change the size checked at the end.
  dir.write("g.gdb.ltj", "not a sidecar at all, and long enough to have a header");
  // Adds an edge from node 1 back to node 0 on top of the stored graph. The index must contain it
  // as {1, 0, 0, 1}, while the sidecar belongs to the stored graph alone.
  g.insert_edge(1, 0, true, LabelSet{"R"}, {});
  ScopedEnv trace("TORVEL_TRACE_OPEN", "1");
  ::testing::internal::CaptureStderr();
  const auto index = runtime::ltj::acquire_triple_index(g, util::Switches::from_env());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tuples_of(*index), (std::vector<Tuple>{Tuple{{0, 0, 1, 0}}, Tuple{{1, 0, 0, 1}}}));
  EXPECT_EQ(err.find("LTJ sidecar"), std::string::npos) << err;
  EXPECT_EQ(std::filesystem::file_size(db + ".ltj"), 54u);
}

// Ctrl-C at each point where the build and the sidecar's write look for it in turn, on both
// roads of the write: the build stops with Interrupted and leaves no sidecar and no temporary;
// past the last point the index is built and its sidecar written.
TEST(AcquireTripleIndex, AnInterruptAtEveryPointLeavesNoSidecar) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    // An empty value still sets the variable and selects the named road; nullptr leaves it unset.
    ScopedEnv road("TORVEL_DISABLE_TMPFILE", named ? "" : nullptr);
    const TempDir dir;
    const TestGraph g = stored_at(dir.file("g.gdb"));
    auto listing = [&] {
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
      return out;
    };
    // Has no upper bound: n grows until the build asks fewer than n times, finishes and breaks out
    // of the loop.
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE("stopped at question " + std::to_string(n));
      std::shared_ptr<const runtime::ltj::TripleIndex> index;
      {
        // Lives only in this inner block, so the checks after it run without a pending stop.
        StopAt stop(n);
        try {
          index = runtime::ltj::acquire_triple_index(g, util::Switches::from_env());
        } catch (const util::Interrupted&) {
        }
      }
      if (index != nullptr) {
        // Finishing at n means that n - 1 earlier runs were stopped, so this asks for at least two
        // points of interruption.
        ASSERT_GT(n, 2u) << "the build looks for Ctrl-C";
        EXPECT_EQ(tuples_of(*index), (std::vector<Tuple>{Tuple{{0, 0, 1, 0}}}));
        break;
      }
      // The database path has no file of its own here, so anything listed would be a leftover of
      // the stopped run.
      EXPECT_EQ(listing(), std::vector<std::string>{});
    }
    // After the finished run the sidecar stands alone, with no temporary beside it.
    EXPECT_EQ(listing(), std::vector<std::string>{"g.gdb.ltj"});
  }
}

}  // namespace
}  // namespace torvel::testing
