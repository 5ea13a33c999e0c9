#include "runtime/ltj/acquire.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runtime/ltj/ltj_test_util.h"
#include "support/scoped_env.h"
#include "support/test_graph.h"

namespace torvel::testing {
namespace {

constexpr const char* kGraph = R"({"nodes":[{"id":"a","labels":[]},{"id":"b","labels":[]}],
  "edges":[{"id":"e","labels":["R"],"endpoints":["a","b"],"directionality":"->"}]})";

TEST(AcquireTripleIndex, TracesSuccessorTableTimeOnlyWhenAsked) {
  const TestGraph g = TestGraph::from_json(kGraph);
  struct Case {
    const char* trace;  // TORVEL_TRACE_OPEN; nullptr: unset
    const char* repr;   // TORVEL_LTJ_REPR
    bool traced;
    bool compact;
  };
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
    const auto index = runtime::ltj::acquire_triple_index(g);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(index->is_compact(), c.compact);
    EXPECT_FALSE(index->any_direction());
    EXPECT_EQ(tuples_of(*index), (std::vector<Tuple>{Tuple{{0, 0, 1, 0}}}));
    if (c.traced) {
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
  const Case cases[] = {
      {0, "  LTJ succ0 tables: 0 ms\n"},
      {400'000, "  LTJ succ0 tables: 0 ms\n"},
      {1'600'000, "  LTJ succ0 tables: 2 ms\n"},
      {2'500'000, "  LTJ succ0 tables: 2 ms\n"},  // a tie goes to the even neighbour
      {12'345'678'901, "  LTJ succ0 tables: 12346 ms\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    runtime::ltj::trace_succ_tables(c.nanos);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace torvel::testing
