#include "runtime/ltj/persist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// The any-direction variant's section follows the body, which stays byte for byte what it is
// without it (so a reader that does not know the section reads the same index); it is kept for
// later only by a reader whose bytes stay in place.
TEST(Sidecar, AnyDirectionSectionAfterAnUnchangedBody) {
  for (const std::vector<Tuple>& tuples : {std::vector<Tuple>{}, some_tuples()}) {
    SCOPED_TRACE(tuples.size());
    const std::vector<std::string> labels = {"R", "S"};
    const TripleIndex main = build(tuples, true, labels);
    const std::optional<TripleIndex> variant = TripleIndex::with_reversals(main);
    ASSERT_TRUE(variant.has_value());
    const std::vector<std::uint8_t> without = persist::encode(main, kKey);
    const auto with = std::make_shared<const std::vector<std::uint8_t>>(persist::encode(main, kKey, &*variant));
    ASSERT_GT(with->size(), without.size());
    EXPECT_EQ(std::vector<std::uint8_t>(with->begin(), with->begin() + static_cast<std::ptrdiff_t>(without.size())),
              without);
    EXPECT_EQ(with->size() % 8, 0u);

    auto copied = persist::decode(*with, kKey, true);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied->repr(), *main.repr());
    EXPECT_EQ(copied->stored_variant(), nullptr);

    auto in_place = persist::decode_in_place(*with, with, kKey, true);
    ASSERT_TRUE(in_place.has_value());
    EXPECT_EQ(*in_place->repr(), *main.repr());
    ASSERT_NE(in_place->stored_variant(), nullptr);
    auto read = persist::decode_variant(*in_place);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(read->any_direction());
    EXPECT_EQ(*read->repr(), *variant->repr());
    EXPECT_EQ(read->labels(), labels);
    EXPECT_EQ(tuples_of(*read), tuples_of(*variant));

    const auto plain = std::make_shared<const std::vector<std::uint8_t>>(without);
    auto old_layout = persist::decode_in_place(*plain, plain, kKey, true);
    ASSERT_TRUE(old_layout.has_value());
    EXPECT_EQ(old_layout->stored_variant(), nullptr);
    EXPECT_EQ(persist::decode_variant(*old_layout).error().kind, Kind::NoSidecar);
  }
  // The array form has no section.
  const TripleIndex arrays = build(some_tuples(), false);
  const std::optional<TripleIndex> variant = TripleIndex::with_reversals(arrays);
  ASSERT_TRUE(variant.has_value());
  EXPECT_EQ(persist::encode(arrays, kKey, &*variant), persist::encode(arrays, kKey));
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
  ASSERT_TRUE(persist::write_for(index, key, util::Switches{}).has_value());
  // A second write replaces the first; no temporary file stays.
  ASSERT_TRUE(persist::write_for(index, key, util::Switches{}).has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"g.gdb.ltj"});
  auto back = persist::read_for(key, true);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(tuples_of(*back), sorted(some_tuples()));
  EXPECT_TRUE(persist::remove_for(db).has_value());
  EXPECT_FALSE(std::filesystem::exists(db + ".ltj"));
}

// The same verdict from two roads: the same refusal, or indexes equal in every stored field.
void expect_same(const std::expected<TripleIndex, persist::Reject>& a,
                 const std::expected<TripleIndex, persist::Reject>& b, const std::string& where) {
  ASSERT_EQ(a.has_value(), b.has_value()) << where << ": " << (a ? b.error().text() : a.error().text());
  if (!a) {
    EXPECT_EQ(a.error(), b.error()) << where << ": " << a.error().text() << " / " << b.error().text();
    return;
  }
  EXPECT_EQ(a->labels(), b->labels()) << where;
  EXPECT_EQ(*a->repr(), *b->repr()) << where;
}

// Every loading road (bytes copied out, read in place from a buffer, the file mapped, the file
// read into a buffer) gives the verdict of the copy on every truncation and on every byte of the
// file damaged, so that reading in place accepts nothing the checks would refuse.
TEST(Sidecar, InPlaceRoadsAgreeWithTheCopyOnDamagedFiles) {
  const TempDir dir;
  const std::string db = dir.file("g.gdb");
  const model::SidecarKey key{db, 10, 20, 77};
  for (bool compact : {true, false}) {
    const std::vector<std::uint8_t> good = persist::encode(build(some_tuples(), compact, {"R", "S"}), key);
    // Only a sample of the variants goes through a file: every truncation at a field boundary
    // and the damage of every eighth byte.
    struct Variant {
      std::string what;
      std::vector<std::uint8_t> bytes;
      bool through_file;
    };
    std::vector<Variant> variants;
    for (std::size_t n = 0; n <= good.size(); ++n) {
      variants.push_back({"truncated to " + std::to_string(n),
                          std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)),
                          n % 8 == 0});
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
        std::vector<std::uint8_t> b = good;
        b[at] ^= flip;
        variants.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(flip), std::move(b), at % 8 == 0});
      }
    }
    std::size_t accepted = 0;
    for (const auto& [what, bytes, through_file] : variants) {
      const std::string where = std::string(compact ? "compact, " : "array, ") + what;
      const auto copied = persist::decode(bytes, key, compact);
      auto keeper = std::make_shared<const std::vector<std::uint8_t>>(bytes);
      const auto in_place = persist::decode_in_place(*keeper, keeper, key, compact);
      expect_same(copied, in_place, where + ", in place");
      if (copied && in_place) {
        ++accepted;
        if (compact) {
          EXPECT_TRUE(in_place->compact().trie(0).values().data().borrowed()) << where;
          EXPECT_TRUE(in_place->compact().leaf_eids().borrowed()) << where;
        }
      }
      if (!through_file) continue;
      {
        std::FILE* f = std::fopen((db + ".ltj").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) {
          ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        std::fclose(f);
      }
      expect_same(copied, persist::read_for(key, compact), where + ", mapped");
      expect_same(copied, persist::read_for(key, compact, persist::ReadRoads{.mapped = false}),
                  where + ", read into a buffer");
    }
    EXPECT_GT(accepted, 0u);
  }
}

// A graph big enough that every trie has several select samples, keys of a dozen bits and
// more, and level ranges that start and end inside groups of eight keys; with `parallel`, some
// (s, p, o) hold several edge ids. Node ids are below `nodes`.
std::vector<Tuple> many_tuples(bool parallel, std::uint64_t nodes) {
  std::vector<Tuple> out;
  std::uint32_t eid = 0;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 400; ++i) {
    const auto s = static_cast<std::uint32_t>(next() % nodes);
    const auto p = static_cast<std::uint32_t>(next() % 3);
    const auto o = static_cast<std::uint32_t>(next() % nodes);
    out.push_back(Tuple{{s, p, o, eid++}});
    if (parallel && i % 5 == 0) out.push_back(Tuple{{s, p, o, eid++}});
  }
  return out;
}

// The verdict of a load, both roads of the checks: TORVEL_DISABLE_LTJ_FAST_CHECKS unset, then set.
std::pair<std::expected<TripleIndex, persist::Reject>, std::expected<TripleIndex, persist::Reject>> both_checks(
    const std::function<std::expected<TripleIndex, persist::Reject>(persist::ReadRoads)>& load) {
  auto fast = load(persist::ReadRoads{});
  auto plain = load(persist::ReadRoads{.fast_checks = false});
  return {std::move(fast), std::move(plain)};
}

// The word-at-a-time checks refuse what the plain ones refuse, with the same words, on every
// truncation at and beside a word boundary and on damage spread over the body and the
// any-direction section, and accept the rest as the same index.
TEST(Sidecar, FastChecksGiveThePlainVerdicts) {
  // Keys of 12 bits, and of 28 (wider than a vectorised group takes).
  for (const auto& [parallel, nodes] : {std::pair{false, 3000u}, std::pair{true, 3000u}, std::pair{false, 1u << 28}}) {
    const model::SidecarKey key{"g.gdb", nodes, 900, 5};
    const TripleIndex main = build(many_tuples(parallel, nodes), true, {"R", "S", "T"});
    const std::optional<TripleIndex> variant = TripleIndex::with_reversals(main);
    ASSERT_TRUE(variant.has_value());
    const std::vector<std::uint8_t> good = persist::encode(main, key, &*variant);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> variants;
    for (std::size_t n = 0; n <= good.size(); n += (n % 8 == 0 ? 3 : 5)) {
      variants.emplace_back("truncated to " + std::to_string(n),
                            std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    const std::uint8_t flips[] = {0x01, 0x10, 0x80, 0xff, 0x04};
    // Every fifth byte: the stride walks through the eight bytes of each word.
    for (std::size_t at = persist::kHeaderSize; at < good.size(); at += 5) {
      std::vector<std::uint8_t> b = good;
      b[at] ^= flips[at % std::size(flips)];
      variants.emplace_back("byte " + std::to_string(at), std::move(b));
    }
    std::size_t accepted = 0;
    std::size_t refused = 0;
    for (const auto& [what, bytes] : variants) {
      const std::string where = std::to_string(nodes) + (parallel ? " nodes, parallel, " : " nodes, ") + what;
      auto keeper = std::make_shared<const std::vector<std::uint8_t>>(bytes);
      const auto [fast, plain] = both_checks([&](persist::ReadRoads roads) { return persist::decode_in_place(*keeper, keeper, key, true, roads); });
      expect_same(fast, plain, where);
      if (!fast || !plain) {
        ++refused;
        continue;
      }
      ++accepted;
      const auto [fast_any, plain_any] = both_checks([&](persist::ReadRoads roads) { return persist::decode_variant(*fast, roads); });
      expect_same(fast_any, plain_any, where + ", any direction");
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
  }
}

// A mapped index outlives the file it was read from: the mapping keeps the bytes it reads.
TEST(Sidecar, MappedIndexOutlivesItsFile) {
  const TempDir dir;
  const std::string db = dir.file("g.gdb");
  const model::SidecarKey key{db, 10, 20, 5};
  ASSERT_TRUE(persist::write_for(build(some_tuples(), true, {"R", "S"}), key, util::Switches{}).has_value());
  auto back = persist::read_for(key, true);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(back->compact().trie(0).bits().words().borrowed());
  ASSERT_TRUE(persist::remove_for(db).has_value());
  ASSERT_TRUE(persist::write_for(build({Tuple{{1, 0, 1, 0}}}, true, {"R"}), key, util::Switches{}).has_value());
  const TripleIndex copy = *back;
  back = std::unexpected(persist::Reject{Kind::NoSidecar});
  EXPECT_EQ(tuples_of(copy), sorted(some_tuples()));
}

}  // namespace
}  // namespace torvel::testing
