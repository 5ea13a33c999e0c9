/*
 * Checks how property values become index keys, how those keys sort, and how node ids gather under
 * them. Values pass through from_value, and the results are compared across integers, floats, NaN
 * bit patterns, texts and booleans. One order has to agree with key equality and hashing, because
 * the same keys serve a B-tree map and a hash map. The posting tests run one body over both maps,
 * and the last test follows a key's text through copies, moves and assignments.
 */
#include "store/index_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "absl/hash/hash_testing.h"

using torvel::model::Value;
using torvel::store::BTreePostingMap;
using torvel::store::float_from_image;
using torvel::store::float_image;
using torvel::store::HashPostingMap;
using torvel::store::IndexKey;
using torvel::store::IndexKeyKind;
using torvel::store::insert_posting;
using torvel::store::file_posting;
using torvel::store::NodeId;
using torvel::store::Posting;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^63 is exact as a double and one more than the largest int64, so it is the smallest positive
// float with an integral value that cannot become an integer key, while -2^63 still can.
constexpr double kTwo63 = 9223372036854775808.0;

// Assembles a NaN from its bits: an exponent of all ones plus the low 52 bits of the payload. The
// payload must be non-zero in those bits, since zero would give an infinity.
double nan_with(bool negative, std::uint64_t payload) {
  std::uint64_t bits = 0x7FF0'0000'0000'0000ULL | (payload & 0x000F'FFFF'FFFF'FFFFULL);
  if (negative) bits |= 0x8000'0000'0000'0000ULL;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Dereferences the result unchecked, so it may be given only values that have a key; lists,
// records and the like go straight to from_value.
IndexKey key(const Value& v) { return *IndexKey::from_value(v); }

std::vector<NodeId> ids(const Posting& p) { return {p.ids().begin(), p.ids().end()}; }

}  // namespace

TEST(IndexKeyFromValue, Normalisation) {
  struct Case { Value in; IndexKeyKind kind; std::int64_t as_int; };
  const Case cases[] = {
      {Value(3.0), IndexKeyKind::Int, 3},
      {Value(-0.0), IndexKeyKind::Int, 0},
      {Value(0.0), IndexKeyKind::Int, 0},
      {Value(-kTwo63), IndexKeyKind::Int, std::numeric_limits<std::int64_t>::min()},
      {Value(std::int64_t{7}), IndexKeyKind::Int, 7},
      {Value(1e15), IndexKeyKind::Int, 1'000'000'000'000'000},
      {Value(kTwo63), IndexKeyKind::Float, 0},
      {Value(3.5), IndexKeyKind::Float, 0},
      {Value(kInf), IndexKeyKind::Float, 0},
      {Value(-kInf), IndexKeyKind::Float, 0},
      {Value(std::nan("")), IndexKeyKind::Float, 0},
  };
  for (const Case& c : cases) {
    IndexKey k = key(c.in);
    EXPECT_EQ(k.kind(), c.kind) << torvel::model::to_string(c.in);
    if (c.kind == IndexKeyKind::Int) {
      EXPECT_EQ(k.as_int(), c.as_int);
    }
  }
  EXPECT_EQ(key(Value(3.0)), key(Value(std::int64_t{3})));
  EXPECT_EQ(key(Value(-0.0)), key(Value(0.0)));
  EXPECT_EQ(key(Value("x")), IndexKey::of_str("x"));
  EXPECT_EQ(key(Value(true)), IndexKey::of_bool(true));
}

TEST(IndexKeyFromValue, KindsWithoutKey) {
  const Value none[] = {Value(), Value(torvel::model::ValueList{Value(1)}),
                        Value(torvel::model::ValueRecord{{"a", Value(1)}}),
                        Value(torvel::model::Date{3}), Value::node(4), Value::edge(1),
                        Value(torvel::model::LocalDatetime{5}), Value::path({})};
  for (const Value& v : none) EXPECT_FALSE(IndexKey::from_value(v)) << torvel::model::to_string(v);
}

// NaN is unequal to itself under ordinary float comparison, which no ordered or hashed index could
// use. Sign and payload are therefore dropped: each pattern below must give the same key and the
// same hash.
TEST(IndexKeyOrder, NaNIsOneKeyAboveInfinity) {
  const IndexKey nan = key(Value(std::nan("")));
  for (double other : {nan_with(true, 1), nan_with(false, 12345), nan_with(true, 0x8000000000000ULL),
                       -std::nan("")}) {
    ASSERT_TRUE(std::isnan(other));
    EXPECT_EQ(key(Value(other)), nan);
    EXPECT_EQ(absl::HashOf(key(Value(other))), absl::HashOf(nan));
  }
  EXPECT_LT(key(Value(kInf)), nan);
  EXPECT_LT(key(Value(std::numeric_limits<std::int64_t>::max())), nan);
  EXPECT_GT(key(Value(kInf)), key(Value(std::numeric_limits<std::int64_t>::max())));
  EXPECT_GT(key(Value(kInf)), key(Value(1e308)));
  EXPECT_LT(key(Value(-kInf)), key(Value(std::numeric_limits<std::int64_t>::min())));
  EXPECT_LT(key(Value(-kInf)), key(Value(-1e308)));
}

// Numbers sort below texts, and texts below booleans. Texts compare as unsigned bytes: Z (0x5A)
// comes before a (0x61), and 0xC3 after z (0x7A). The float 9007199254740994.5 + 2.0 is rounded to
// 9007199254740996, as doubles are 2 apart there, and still lies above 9007199254740993.
TEST(IndexKeyOrder, NumbersTextsBooleans) {
  // Each row strictly below the next.
  const std::vector<Value> ascending = {
      Value(-kInf), Value(-1e300), Value(-kTwo63 * 2), Value(std::numeric_limits<std::int64_t>::min()),
      Value(-2.5), Value(-2), Value(-0.5), Value(0), Value(0.5), Value(3), Value(3.5), Value(4),
      Value(std::int64_t{9007199254740993}), Value(9007199254740994.5 + 2.0),
      Value(std::numeric_limits<std::int64_t>::max()), Value(kTwo63), Value(1e300), Value(kInf),
      Value(std::nan("")), Value(""), Value("Z"), Value("a"), Value("ab"), Value("abc"),
      Value("abd"), Value("z"), Value("\xc3\xa9"), Value(false), Value(true)};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(key(ascending[i]), key(ascending[i + 1]))
        << torvel::model::to_string(ascending[i]) << " vs " << torvel::model::to_string(ascending[i + 1]);
  }
}

// The integers 2^63 - 512 .. 2^63 - 1 round to the float 2^63. Compared exactly, each of them
// is below the Float key of 2^63, so the order stays consistent with key equality.
TEST(IndexKeyOrder, IntegersNearTwo63AgainstFloatTwo63) {
  const IndexKey two63 = key(Value(kTwo63));
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Starting 600 below also covers integers that round down to 2^63 - 1024 instead. The loop stops
  // before max, because incrementing past it would overflow; max gets its own check.
  for (std::int64_t i = max - 600; i < max; ++i) {
    EXPECT_LT(IndexKey::of_int(i), two63) << i;
  }
  EXPECT_LT(IndexKey::of_int(max), two63);
  EXPECT_LT(IndexKey::of_int(max - 1), IndexKey::of_int(max));
  // The float just below -2^63 is below every integer.
  EXPECT_LT(key(Value(std::nextafter(-kTwo63, -kInf))), IndexKey::of_int(std::numeric_limits<std::int64_t>::min()));
}

// Irreflexive, asymmetric, transitive, and equivalent exactly when equal: what std::sort,
// std::map and B-trees need. Checked over every triple of a set of awkward keys.
TEST(IndexKeyOrder, StrictWeakOrderingConsistentWithEquality) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::vector<IndexKey> keys;
  for (std::int64_t i : {min, min + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                         std::int64_t{1} << 53, (std::int64_t{1} << 53) + 1, max - 512, max - 511,
                         max - 1, max}) {
    keys.push_back(IndexKey::of_int(i));
  }
  // 2^53 + 0.5 rounds to 2^53, so that value enters the set as a float as well as an integer and
  // exercises equality between the two routes.
  for (double x : {kTwo63, -kTwo63 * 2, std::nextafter(-kTwo63, -kInf), std::nextafter(kTwo63, kInf),
                   0.5, -0.5, 1e-300, -1e-300, 9007199254740992.0 + 0.5, kInf, -kInf, std::nan(""),
                   1e300}) {
    keys.push_back(IndexKey::of_float(x));
  }
  for (const char* s : {"", "a", "ab", "\xff"}) keys.push_back(IndexKey::of_str(s));
  keys.push_back(IndexKey::of_bool(false));
  keys.push_back(IndexKey::of_bool(true));

  for (const IndexKey& a : keys) {
    EXPECT_EQ(a <=> a, std::strong_ordering::equal);
    for (const IndexKey& b : keys) {
      const auto ab = a <=> b;
      EXPECT_EQ(ab == 0, a == b);
      // Comparing 0 with an ordering reverses it, so a against b must be the exact mirror of b
      // against a.
      EXPECT_EQ(ab, 0 <=> (b <=> a));
      for (const IndexKey& c : keys) {
        if (ab < 0 && (b <=> c) < 0) {
          EXPECT_LT(a, c);
        }
      }
    }
  }
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(keys));
}

// Converting the integer to double first would give wrong answers: 2^53 + 1 would become 2^53 and
// compare equal, and the largest int64 would become 2^63. The rows below hold only if the
// comparison is exact.
TEST(IndexKeyOrder, IntAgainstFloatExact) {
  using torvel::store::compare_int_float;
  struct Case { std::int64_t i; double x; std::strong_ordering want; };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {3, 3.5, std::strong_ordering::less},       {4, 3.5, std::strong_ordering::greater},
      {-3, -3.5, std::strong_ordering::greater},  {-4, -3.5, std::strong_ordering::less},
      {max, kTwo63, std::strong_ordering::less},  {min, -kTwo63, std::strong_ordering::equal},
      {min, std::nextafter(-kTwo63, -kInf), std::strong_ordering::greater},
      {0, std::nan(""), std::strong_ordering::less}, {max, kInf, std::strong_ordering::less},
      {min, -kInf, std::strong_ordering::greater}, {(std::int64_t{1} << 53) + 1, 9007199254740992.0,
                                                     std::strong_ordering::greater},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_int_float(c.i, c.x), c.want) << c.i << " vs " << c.x;
}

TEST(FloatImage, RoundTripsAndOrders) {
  // Bits are compared, not doubles, so that a changed pattern cannot pass as an equal number. NaN
  // is left out of this list because its patterns share one image and the original cannot be
  // recovered.
  for (double x : {-kInf, -1.5, -1e-300, 1e-300, 2.5, kInf}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(float_from_image(float_image(x))), std::bit_cast<std::uint64_t>(x));
  }
  EXPECT_LT(float_image(-kInf).bits, float_image(-1.0).bits);
  EXPECT_LT(float_image(-1.0).bits, float_image(1.0).bits);
  EXPECT_LT(float_image(kInf).bits, float_image(std::nan("")).bits);
  EXPECT_EQ(float_image(nan_with(true, 7)).bits, float_image(std::nan("")).bits);
}

TEST(PostingTest, PushGrowsFromOne) {
  Posting p = Posting::one(5);
  EXPECT_TRUE(p.is_one());
  EXPECT_EQ(ids(p), (std::vector<NodeId>{5}));
  // Ids keep the order of the pushes and duplicates stay, so 7 appears twice.
  for (NodeId id : {7u, 3u, 7u}) p.push(id);
  EXPECT_FALSE(p.is_one());
  EXPECT_EQ(ids(p), (std::vector<NodeId>{5, 7, 3, 7}));
  EXPECT_EQ(p.size(), 4u);
}

template <class Map>
void check_posting_map() {
  Map map;
  // file_posting creates a posting or appends to it. Int 1 and float 1.0 share a key while the
  // text 1 has its own, hence two entries for three calls.
  file_posting(map, IndexKey::of_int(1), 10);
  file_posting(map, IndexKey::of_float(1.0), 11);
  file_posting(map, IndexKey::of_str("1"), 12);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(ids(map.at(IndexKey::of_int(1))), (std::vector<NodeId>{10, 11}));
  // insert_posting replaces the whole posting: 10 and 11 are gone afterwards.
  insert_posting(map, IndexKey::of_int(1), Posting::one(99));
  EXPECT_EQ(ids(map.at(IndexKey::of_int(1))), (std::vector<NodeId>{99}));
  EXPECT_EQ(torvel::store::get_posting_mut(map, IndexKey::of_bool(true)), nullptr);
  ASSERT_NE(torvel::store::get_posting_mut(map, IndexKey::of_str("1")), nullptr);
}

TEST(PostingMapTest, FileAndReplaceInBothMaps) {
  check_posting_map<HashPostingMap>();
  check_posting_map<BTreePostingMap>();
}

// Keys own their text: copies, moves and assignments between kinds never share or leak it.
TEST(IndexKeyOwnership, CopyMoveAssign) {
  const std::string long_text(100, 'x');
  IndexKey a = IndexKey::of_str(long_text);
  IndexKey b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.as_str().data(), b.as_str().data());
  IndexKey c = std::move(b);
  EXPECT_EQ(c.as_str(), long_text);
  b = IndexKey::of_int(4);  // assigning into a moved-from key
  EXPECT_EQ(b, IndexKey::of_int(4));
  c = a;                    // Str over Str
  c = c;                    // self-assignment
  EXPECT_EQ(c, a);
  c = IndexKey::of_bool(true);  // Int-like over Str frees the text
  EXPECT_EQ(c.kind(), IndexKeyKind::Bool);
  a = std::move(a);
  IndexKey empty = IndexKey::of_str("");
  EXPECT_EQ(empty.as_str(), "");
  // Lengths are passed explicitly because a plain literal would end at the first zero byte. Zero
  // bytes count as text, so a single one sorts above the empty text.
  EXPECT_LT(empty, IndexKey::of_str(std::string_view("\0", 1)));
  EXPECT_EQ(IndexKey::of_str(std::string_view("a\0b", 3)).as_str().size(), 3u);
  EXPECT_EQ(sizeof(IndexKey), 16u);
  EXPECT_EQ(torvel::store::key_to_value(IndexKey::of_str("t")), Value("t"));
  EXPECT_EQ(torvel::store::key_to_value(IndexKey::of_float(2.5)), Value(2.5));
}
