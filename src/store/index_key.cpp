#include "store/index_key.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace torvel::store {

namespace {

constexpr std::uint64_t kSignBit = 0x8000'0000'0000'0000ULL;
// Sign 0, exponent all ones, only the highest fraction bit set.
constexpr std::uint64_t kCanonicalNan = 0x7FF8'0000'0000'0000ULL;
// 2^63 as a double: the first whole number above the int64 range.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

int kind_rank(IndexKeyKind k) {
  switch (k) {
    case IndexKeyKind::Int:
    case IndexKeyKind::Float: return 0;
    case IndexKeyKind::Str: return 1;
    case IndexKeyKind::Bool: return 2;
  }
  return 3;
}

FloatImage float_image(double x) {
  std::uint64_t b = std::isnan(x) ? kCanonicalNan : std::bit_cast<std::uint64_t>(x);
  return FloatImage{(b & kSignBit) ? ~b : (b | kSignBit)};
}

double float_from_image(FloatImage image) {
  std::uint64_t b = (image.bits & kSignBit) ? (image.bits & ~kSignBit) : ~image.bits;
  return std::bit_cast<double>(b);
}

IndexKey IndexKey::of_float(double x) {
  // Whole numbers inside [-2^63, 2^63) are exactly representable as int64: the cast is defined.
  if (std::isfinite(x) && x == std::trunc(x) && x >= -kTwo63 && x < kTwo63) {
    return of_int(static_cast<std::int64_t>(x));
  }
  return IndexKey(float_image(x).bits, IndexKeyKind::Float);
}

IndexKey IndexKey::of_str(std::string_view s) {
  // new[] of char is aligned for any fundamental type, so the low two bits are zero.
  char* bytes = new char[s.size() == 0 ? 1 : s.size()];
  std::memcpy(bytes, s.data(), s.size());
  IndexKey k(s.size(), IndexKeyKind::Str);
  k.tagged_ |= reinterpret_cast<std::uintptr_t>(bytes);
  return k;
}

IndexKey::IndexKey(const IndexKey& o) : word_(o.word_), tagged_(o.tagged_) {
  if (o.kind() == IndexKeyKind::Str) {
    IndexKey copy = of_str(o.as_str());
    tagged_ = copy.tagged_;
    copy.tagged_ = static_cast<std::uintptr_t>(IndexKeyKind::Int);
  }
}

IndexKey& IndexKey::operator=(const IndexKey& o) {
  if (this != &o) *this = IndexKey(o);
  return *this;
}

IndexKey& IndexKey::operator=(IndexKey&& o) noexcept {
  if (this != &o) {
    release();
    word_ = o.word_;
    tagged_ = o.tagged_;
    o.tagged_ = static_cast<std::uintptr_t>(IndexKeyKind::Int);
  }
  return *this;
}

std::optional<IndexKey> IndexKey::from_value(const model::Value& v) {
  switch (v.kind()) {
    case model::ValueKind::Int: return of_int(v.as_int());
    case model::ValueKind::Float: return of_float(v.as_float());
    case model::ValueKind::Str: return of_str(v.as_str());
    case model::ValueKind::Bool: return of_bool(v.as_bool());
    default: return std::nullopt;
  }
}

std::strong_ordering compare_int_float(std::int64_t i, double x) {
  if (std::isnan(x) || x >= kTwo63) return std::strong_ordering::less;
  if (x < -kTwo63) return std::strong_ordering::greater;
  // x lies in [-2^63, 2^63), so floor(x) does too and converts exactly.
  const double fl = std::floor(x);
  const auto whole = static_cast<std::int64_t>(fl);
  if (i != whole) return i <=> whole;
  // i == floor(x): equal when x is whole, otherwise x lies above i.
  return fl == x ? std::strong_ordering::equal : std::strong_ordering::less;
}

std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) {
  const IndexKeyKind ka = a.kind();
  const IndexKeyKind kb = b.kind();
  if (ka != kb) {
    const int ra = kind_rank(ka);
    const int rb = kind_rank(kb);
    if (ra != rb) return ra <=> rb;
    // An Int meets a Float. A Float key never holds a value equal to an int64, so this never
    // answers equal for two keys of different kinds.
    if (ka == IndexKeyKind::Int) return compare_int_float(a.as_int(), float_from_image(b.as_image()));
    return 0 <=> compare_int_float(b.as_int(), float_from_image(a.as_image()));
  }
  switch (ka) {
    case IndexKeyKind::Int: return a.as_int() <=> b.as_int();
    case IndexKeyKind::Float: return a.as_image().bits <=> b.as_image().bits;
    case IndexKeyKind::Str: {
      // Unsigned bytewise, shorter prefix first: std::string_view's char_traits compare.
      const int c = a.as_str().compare(b.as_str());
      return c <=> 0;
    }
    case IndexKeyKind::Bool: return a.as_bool() <=> b.as_bool();
  }
  return std::strong_ordering::equal;
}

model::Value key_to_value(const IndexKey& k) {
  switch (k.kind()) {
    case IndexKeyKind::Int: return model::Value(k.as_int());
    case IndexKeyKind::Float: return model::Value(float_from_image(k.as_image()));
    case IndexKeyKind::Str: return model::Value(std::string(k.as_str()));
    case IndexKeyKind::Bool: return model::Value(k.as_bool());
  }
  return {};
}

void Posting::push(NodeId id) {
  if (is_one()) {
    many_ = std::make_unique<std::vector<NodeId>>();
    many_->reserve(2);
    many_->push_back(one_);
  }
  many_->push_back(id);
}

}  // namespace torvel::store
