#include "runtime/ltj/radix_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <utility>

namespace torvel::runtime::ltj {

namespace {

constexpr int kMaxDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kMaxDigitBits;
// Below this a comparison sort beats clearing the histograms.
constexpr std::size_t kSmall = 256;

struct Digit {
  int field;
  int shift;
  int bits;
};

// The digits of the listed fields, least significant first, each at most kMaxDigitBits wide and
// of balanced widths within a field.
std::vector<Digit> plan_digits(std::span<const int> fields, const std::array<int, 4>& widths) {
  std::vector<Digit> out;
  for (std::size_t i = fields.size(); i-- > 0;) {
    const int f = fields[i];
    const int w = widths[static_cast<std::size_t>(f)];
    if (w <= 0) continue;
    const int passes = (w + kMaxDigitBits - 1) / kMaxDigitBits;
    const int bits = (w + passes - 1) / passes;
    for (int shift = 0; shift < w; shift += bits) out.push_back({f, shift, std::min(bits, w - shift)});
  }
  return out;
}

// One stable counting pass per digit; digits on which every element agrees are skipped. The
// histograms of all digits come from one read of the input.
template <class T, class Get>
void lsd_sort(std::vector<T>& v, std::vector<T>& scratch, std::span<const Digit> digits, Get get) {
  const std::size_t n = v.size();
  if (digits.empty()) return;
  std::vector<std::size_t> hist(digits.size() * kBuckets, 0);
  for (const T& x : v) {
    for (std::size_t d = 0; d < digits.size(); ++d) {
      const Digit& dg = digits[d];
      const std::uint64_t key = (get(x, dg.field) >> dg.shift) & ((std::uint64_t{1} << dg.bits) - 1);
      ++hist[d * kBuckets + key];
    }
  }
  scratch.resize(n);
  T* src = v.data();
  T* dst = scratch.data();
  bool in_scratch = false;
  for (std::size_t d = 0; d < digits.size(); ++d) {
    const Digit& dg = digits[d];
    std::size_t* h = hist.data() + d * kBuckets;
    const std::size_t buckets = std::size_t{1} << dg.bits;
    if (std::any_of(h, h + buckets, [n](std::size_t c) { return c == n; })) continue;
    std::size_t sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) sum += std::exchange(h[b], sum);
    const std::uint64_t mask = (std::uint64_t{1} << dg.bits) - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const T& x = src[i];
      dst[h[(get(x, dg.field) >> dg.shift) & mask]++] = x;
    }
    std::swap(src, dst);
    in_scratch = !in_scratch;
  }
  if (in_scratch) v.swap(scratch);
}

}  // namespace

int bit_width_of(std::uint64_t v) { return static_cast<int>(std::bit_width(v)); }

std::array<int, 4> field_widths(std::span<const Tuple> tuples) {
  std::array<std::uint32_t, 4> ors{};
  for (const Tuple& t : tuples) {
    ors[0] |= t.c[0];
    ors[1] |= t.c[1];
    ors[2] |= t.c[2];
    ors[3] |= t.c[3];
  }
  return {bit_width_of(ors[0]), bit_width_of(ors[1]), bit_width_of(ors[2]), bit_width_of(ors[3])};
}

void radix_sort_tuples(std::vector<Tuple>& v, std::vector<Tuple>& scratch, std::span<const int> fields,
                       const std::array<int, 4>& widths) {
  if (v.size() < 2) return;
  if (v.size() < kSmall) {
    std::stable_sort(v.begin(), v.end(), [fields](const Tuple& a, const Tuple& b) {
      for (int f : fields) {
        if (a.c[static_cast<std::size_t>(f)] != b.c[static_cast<std::size_t>(f)]) {
          return a.c[static_cast<std::size_t>(f)] < b.c[static_cast<std::size_t>(f)];
        }
      }
      return false;
    });
    return;
  }
  const std::vector<Digit> digits = plan_digits(fields, widths);
  lsd_sort(v, scratch, digits, [](const Tuple& t, int f) -> std::uint64_t { return t.c[static_cast<std::size_t>(f)]; });
}

void radix_sort_keys(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& scratch, int bits) {
  if (v.size() < kSmall) {
    std::sort(v.begin(), v.end());
    return;
  }
  const int field = 0;
  const std::array<int, 4> widths{bits, 0, 0, 0};
  const std::vector<Digit> digits = plan_digits(std::span<const int>(&field, 1), widths);
  lsd_sort(v, scratch, digits, [](std::uint64_t k, int) { return k; });
}

}  // namespace torvel::runtime::ltj
