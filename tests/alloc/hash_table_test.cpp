// Hash tables that run out of memory stay whole: whichever allocation of a run of insertions,
// growths, copies and erasures fails, every element the table then holds is whole and can be
// found, its size is its element count, it goes on working, and it is destroyed cleanly. (abseil's own tables record a growth before allocating it and mark a slot full
// before constructing its element; a failure at either point used to corrupt them. A map whose
// element pair is not standard-layout, as one holding the engine's values, moved its elements
// into a grown array by copying their keys, which could fail halfway through.)
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "support/alloc_fault.h"
#include "util/hash_table.h"

namespace {

using torvel::util::FlatHashMap;
using torvel::util::FlatHashSet;

// A mapped type whose pair with a key is not standard-layout (its members differ in access),
// like the engine's Value: abseil moves such elements through the pair with its const key.
class Tagged {
 public:
  Tagged() = default;
  Tagged(std::string s) : text(std::move(s)) {}
  std::string text;
  int tag() const { return tag_; }
  bool operator==(const Tagged& o) const { return text == o.text; }

 private:
  int tag_ = 0;
};

const std::string& text_of(const std::string& v) { return v; }
const std::string& text_of(const Tagged& v) { return v.text; }

// Long enough that every key and value lives on the heap.
std::string key(int i) { return "key number " + std::to_string(i) + " of the table under test"; }
std::string value(int i) { return "value number " + std::to_string(i) + " of the table under test"; }

// One run of operations.
template <class Map>
void operations(Map& m, FlatHashSet<std::string>& s) {
  for (int i = 0; i < 150; ++i) {
    if (i % 3 == 0) {
      m.try_emplace(key(i), value(i));
    } else if (i % 3 == 1) {
      m.insert_or_assign(key(i), value(i));
    } else {
      m[key(i)] = value(i);
    }
    s.insert(key(i));
    if (i % 7 == 6) {
      m.erase(key(i - 3));
      s.erase(key(i - 3));
    }
  }
  Map copy = m;
  m = copy;
  m.rehash(0);
  m.reserve(1000);
  m.emplace(key(1000), value(1000));
}

// Keys are key(i) with the value value(i).
template <class Map>
void expect_whole(const Map& m, const FlatHashSet<std::string>& s) {
  std::size_t seen = 0;
  for (const auto& [k, v] : m) {
    ++seen;
    auto it = m.find(k);
    ASSERT_NE(it, m.end()) << k;
    EXPECT_EQ(it->second, v);
    EXPECT_EQ(k.substr(4), text_of(v).substr(6)) << k;
  }
  EXPECT_EQ(seen, m.size());
  seen = 0;
  for (const auto& k : s) {
    ++seen;
    EXPECT_TRUE(s.contains(k)) << k;
  }
  EXPECT_EQ(seen, s.size());
}

template <class Map>
void every_allocation_failing() {
  torvel::fuzz::count_allocations();
  {
    Map m;
    FlatHashSet<std::string> s;
    operations(m, s);
  }
  const std::uint64_t total = torvel::fuzz::allocations_seen();
  torvel::fuzz::stop_allocation_faults();
  ASSERT_GT(total, 300u);

  for (std::uint64_t k = 0; k < total; ++k) {
    Map m;
    FlatHashSet<std::string> s;
    torvel::fuzz::fail_allocation(k);
    bool failed = false;
    try {
      operations(m, s);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    torvel::fuzz::stop_allocation_faults();
    SCOPED_TRACE("allocation " + std::to_string(k));
    ASSERT_TRUE(failed);
    expect_whole(m, s);
    // The tables go on working after the failure.
    for (int i = 0; i < 100; ++i) {
      m.try_emplace(key(2000 + i), value(2000 + i));
      s.insert(key(2000 + i));
    }
    EXPECT_EQ(text_of(m.at(key(2050))), value(2050));
    expect_whole(m, s);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(HashTableOutOfMemory, EveryAllocationFailing) { every_allocation_failing<FlatHashMap<std::string, std::string>>(); }

TEST(HashTableOutOfMemory, EveryAllocationFailingWithANonStandardLayoutElement) {
  static_assert(!std::is_standard_layout_v<std::pair<std::string, Tagged>>);
  every_allocation_failing<FlatHashMap<std::string, Tagged>>();
}

}  // namespace
