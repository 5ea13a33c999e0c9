#include "runtime/ltj/persist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/ltj/ltj_test_util.h"
#include "support/temp_dir.h"

namespace torvel::testing {
namespace {

namespace persist = runtime::ltj::persist;
using Kind = persist::Reject::Kind;

const model::SidecarKey kKey{"g.gdb", 10, 20, 77};

std::vector<Tuple> some_tuples() {
  return {Tuple{{0, 0, 1, 0}}, Tuple{{1, 0, 2, 1}}, Tuple{{2, 1, 0, 2}}, Tuple{{0, 0, 1, 3}}, Tuple{{9, 1, 9, 19}}};
}

TEST(Sidecar, RoundTripKeepsEveryTupleAndLabel) {
  for (bool compact : {true, false}) {
    for (const std::vector<Tuple>& tuples : {std::vector<Tuple>{}, some_tuples()}) {
      SCOPED_TRACE(::testing::Message() << "compact=" << compact << " tuples=" << tuples.size());
      std::vector<std::string> labels;
      if (!tuples.empty()) labels = {"R", "a longer label name"};
      const TripleIndex index = build(tuples, compact, labels);
      const std::vector<std::uint8_t> bytes = persist::encode(index, kKey);
      EXPECT_EQ(bytes.size() % 8, 0u);
      auto back = persist::decode(bytes, kKey, compact);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(back->is_compact(), compact);
      EXPECT_EQ(back->labels(), labels);
      EXPECT_EQ(tuples_of(*back), sorted(tuples));
      EXPECT_EQ(*back->repr(), *index.repr());
      EXPECT_TRUE(back->delta().empty());
      EXPECT_EQ(back->built_edge_count(), 0u);
      EXPECT_FALSE(back->any_direction());
    }
  }
}

TEST(Sidecar, HeaderChecksComeInOrder) {
  const std::vector<std::uint8_t> good = persist::encode(build(some_tuples(), true, {"R", "S"}), kKey);
  auto with = [&](std::size_t at, const void* value, std::size_t n) {
    std::vector<std::uint8_t> b = good;
    std::memcpy(b.data() + at, value, n);
    return b;
  };
  const std::uint32_t v3 = 3, w32 = 32;
  const std::uint64_t swapped = 0x0807060504030201ULL;
  struct Case {
    std::vector<std::uint8_t> bytes;
    model::SidecarKey key;
    bool compact;
    std::string text;
  };
  const model::SidecarKey other{"g.gdb", 10, 21, 77};
  const Case cases[] = {
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 39), kKey, true, "sidecar is shorter than its header"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 40), kKey, true, "sidecar ends inside label count"},
      {with(0, "LTJSIDE0", 8), kKey, true, "not an LTJ sidecar"},
      // A bad version with a bad word size: the version is reported.
      {with(8, &v3, 4), kKey, true, "sidecar version 3 is not 2"},
      {with(12, &w32, 4), kKey, true, "sidecar was written on a 32-bit build"},
      {with(16, &swapped, 8), kKey, true, "sidecar was written with the other endianness"},
      {good, kKey, false, "sidecar holds the compact index, this session wants array"},
  };
  for (const Case& c : cases) {
    auto r = persist::decode(c.bytes, c.key, c.compact);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto r = persist::decode(good, other, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Fingerprint);
  EXPECT_EQ(r.error().a, persist::fingerprint(other));
  EXPECT_EQ(r.error().b, persist::fingerprint(kKey));
  char expect[128];
  std::snprintf(expect, sizeof expect, "graph changed (fingerprint %#llx, expected %#llx)",
                static_cast<unsigned long long>(persist::fingerprint(kKey)),
                static_cast<unsigned long long>(persist::fingerprint(other)));
  EXPECT_EQ(r.error().text(), expect);
}

TEST(Sidecar, FingerprintCoversIdAndCountsNotThePath) {
  const model::SidecarKey base{"a.gdb", 1, 2, 3};
  EXPECT_EQ(persist::fingerprint(base), persist::fingerprint(model::SidecarKey{"elsewhere/b.gdb", 1, 2, 3}));
  for (const model::SidecarKey& k : {model::SidecarKey{"a.gdb", 2, 2, 3}, model::SidecarKey{"a.gdb", 1, 3, 3},
                                     model::SidecarKey{"a.gdb", 1, 2, 4}, model::SidecarKey{"a.gdb", 2, 1, 3}}) {
    EXPECT_NE(persist::fingerprint(base), persist::fingerprint(k));
  }
}

TEST(Sidecar, IdsBeyondTheGraphAreRefused) {
  // The key's counts bound node and edge ids; the label list bounds label ids.
  for (bool compact : {true, false}) {
    struct Case {
      Tuple tuple;
      std::uint64_t nodes, edges;
      std::size_t labels;
    };
    const Case cases[] = {
        {Tuple{{10, 0, 1, 0}}, 10, 20, 1},
        {Tuple{{1, 0, 10, 0}}, 10, 20, 1},
        {Tuple{{1, 1, 2, 0}}, 10, 20, 1},
        {Tuple{{1, 0, 2, 20}}, 10, 20, 1},
    };
    for (const Case& c : cases) {
      const std::vector<std::string> labels(c.labels, "R");
      const model::SidecarKey key{"g.gdb", c.nodes, c.edges, 1};
      const TripleIndex index = build({c.tuple}, compact, labels);
      auto r = persist::decode(persist::encode(index, key), key, compact);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, Kind::Damaged) << r.error().text();
    }
  }
}

TEST(Sidecar, InvalidLabelBytesAreReplacedNotRefused) {
  const TripleIndex index = build({Tuple{{0, 0, 1, 0}}}, true, {std::string("a\xff", 2)});
  auto r = persist::decode(persist::encode(index, kKey), kKey, true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->labels(), std::vector<std::string>{"a\xEF\xBF\xBD"});
  EXPECT_EQ(r->label_id("a\xEF\xBF\xBD"), 0u);
}

TEST(Sidecar, HugeLabelCountReservesNothingItCannotHold) {
  std::vector<std::uint8_t> bytes = persist::encode(build({}, true), kKey);
  const std::uint64_t huge = ~std::uint64_t{0} >> 4;
  std::memcpy(bytes.data() + 40, &huge, 8);
  auto r = persist::decode(bytes, kKey, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sidecar ends inside label length");
}

TEST(Sidecar, WriteReplacesAndReadsBack) {
  const TempDir dir;
  const std::string db = dir.file("g.gdb");
  const model::SidecarKey key{db, 10, 20, 5};
  EXPECT_EQ(persist::read_for(key, true).error().kind, Kind::NoSidecar);
  EXPECT_TRUE(persist::remove_for(db).has_value());  // nothing there: success
  const TripleIndex index = build(some_tuples(), true, {"R", "S"});
  ASSERT_TRUE(persist::write_for(index, key).has_value());
  // A second write replaces the first; no temporary file stays.
  ASSERT_TRUE(persist::write_for(index, key).has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"g.gdb.ltj"});
  auto back = persist::read_for(key, true);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(tuples_of(*back), sorted(some_tuples()));
  EXPECT_TRUE(persist::remove_for(db).has_value());
  EXPECT_FALSE(std::filesystem::exists(db + ".ltj"));
}

}  // namespace
}  // namespace torvel::testing
