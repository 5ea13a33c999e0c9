// The secondary indexes are built by the first read that needs them. Running out of memory
// during that build fails only that read: the store stays usable, and the next read builds the
// same registry and gets the same answers, whichever allocation failed.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "model/value.h"
#include "pager/temp_dir.h"
#include "store/import.h"
#include "store/lazy.h"
#include "support/alloc_fault.h"

namespace {

using torvel::model::Value;
using torvel::store::LazyGraphStore;
using torvel::store::NodeId;
using torvel::testing::TempDir;

// The `age` value 30 is shared by both Person nodes, while each `name` is unique and only the City
// has a `zip`, so the lookups in `answers` each meet a different kind of key.
constexpr const char* kGraph =
    R"({"nodes":[{"id":"a","labels":["Person"],"props":{"name":"Ann","age":30}},)"
    R"({"id":"b","labels":["Person","Admin"],"props":{"name":"Bo","age":30}},)"
    R"({"id":"c","labels":["City"],"props":{"name":"Oslo","zip":7}}],)"
    R"("edges":[{"id":"e1","labels":["KNOWS"],"endpoints":["a","b"],"directionality":"->","props":{}}]})";

struct Answers {
  std::vector<std::string> specs;
  std::optional<std::vector<NodeId>> by_name;
  std::optional<std::vector<NodeId>> ordered;
  std::optional<std::vector<NodeId>> by_zip;
  bool operator==(const Answers&) const = default;
};

Answers answers(const LazyGraphStore& s) {
  Answers a;
  a.by_name = s.lookup_node_eq("Person", "name", Value("Bo"));
  a.ordered = s.lookup_node_ordered("Person", "name", false);
  a.by_zip = s.lookup_node_eq("City", "zip", Value(7));
  // Joining the name with the entry count makes a half-filled index compare unequal even when its
  // name is right.
  for (const auto& spec : s.secondary_indexes()->specs()) a.specs.push_back(spec.name + "/" + std::to_string(spec.entries));
  return a;
}

TEST(IndexBuildOnOutOfMemory, TheNextReadBuildsTheSameRegistry) {
  TempDir dir;
  const std::string db = dir.file("g.gdb");
  ASSERT_TRUE(torvel::store::import_json_text(db, kGraph).has_value());
  Answers want;
  {
    auto store = LazyGraphStore::open(db);
    ASSERT_TRUE(store.has_value());
    want = answers(*store);
  }
  ASSERT_EQ(want.by_name, (std::vector<NodeId>{1}));
  ASSERT_EQ(want.specs.size(), 10u);

  // `k` picks which allocation fails, counting from 0. Each round opens the store again, because a
  // store that has already built its indexes would not repeat the build. The loop ends at the
  // first `k` that the read finishes without reaching.
  for (std::uint64_t k = 0;; ++k) {
    auto store = LazyGraphStore::open(db);
    ASSERT_TRUE(store.has_value());
    torvel::fuzz::fail_allocation(k);
    std::optional<Answers> got;
    try {
      got = answers(*store);
    } catch (const std::bad_alloc&) {
    }
    const bool failed = torvel::fuzz::allocation_failed();
    // Faults must be off before the checks below, since the assertions and the second read
    // allocate too.
    torvel::fuzz::stop_allocation_faults();
    if (!failed) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      EXPECT_GT(k, 20u) << "the build allocates more than that";
      break;
    }
    EXPECT_FALSE(got) << "allocation " << k;
    // This reads through the same store object that has just failed, not a reopened one.
    EXPECT_EQ(answers(*store), want) << "allocation " << k;
  }
}

}  // namespace
