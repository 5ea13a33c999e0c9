#include "runtime/ltj/radix_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "util/huge_pages.h"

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

template <class T>
void size_for(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) {
    v.clear();
    util::reserve_huge(v, n);
  }
  v.resize(n);
}

// One stable counting pass per digit from `src` into `dst`, ping-ponging through `scratch` so
// that the last pass lands in `dst`; digits on which every element agrees cost no pass. The
// histograms of all digits come from one read of `src`. `put` turns an element into what is
// written on the last pass.
template <class T, class Get, class Put>
void lsd_sort(std::span<const T> src, std::vector<T>& dst, std::vector<T>& scratch, std::span<const Digit> digits,
              Get get, Put put) {
  const std::size_t n = src.size();
  std::vector<std::size_t> hist(digits.size() * kBuckets, 0);
  for (const T& x : src) {
    for (std::size_t d = 0; d < digits.size(); ++d) {
      const Digit& dg = digits[d];
      ++hist[d * kBuckets + ((get(x, dg.field) >> dg.shift) & ((std::uint64_t{1} << dg.bits) - 1))];
    }
  }
  std::vector<std::size_t> live;
  for (std::size_t d = 0; d < digits.size(); ++d) {
    const std::size_t* h = hist.data() + d * kBuckets;
    if (std::none_of(h, h + (std::size_t{1} << digits[d].bits), [n](std::size_t c) { return c == n; })) {
      live.push_back(d);
    }
  }
  size_for(dst, n);
  if (live.empty()) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = put(src[i]);
    return;
  }
  if (live.size() > 1) size_for(scratch, n);
  const T* from = src.data();
  for (std::size_t i = 0; i < live.size(); ++i) {
    const Digit& dg = digits[live[i]];
    std::size_t* h = hist.data() + live[i] * kBuckets;
    std::size_t sum = 0;
    for (std::size_t b = 0; b < (std::size_t{1} << dg.bits); ++b) sum += std::exchange(h[b], sum);
    const std::uint64_t mask = (std::uint64_t{1} << dg.bits) - 1;
    const bool last = i + 1 == live.size();
    T* to = (live.size() - 1 - i) % 2 == 0 ? dst.data() : scratch.data();
    if (last) {
      for (std::size_t k = 0; k < n; ++k) to[h[(get(from[k], dg.field) >> dg.shift) & mask]++] = put(from[k]);
    } else {
      for (std::size_t k = 0; k < n; ++k) to[h[(get(from[k], dg.field) >> dg.shift) & mask]++] = from[k];
    }
    from = to;
  }
}

Tuple rearranged(const Tuple& t, const ColumnPerm& perm) {
  return Tuple{{t.c[static_cast<std::size_t>(perm[0])], t.c[static_cast<std::size_t>(perm[1])],
                t.c[static_cast<std::size_t>(perm[2])], t.c[3]}};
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

bool sorted_by_edge(std::span<const Tuple> tuples) {
  return std::is_sorted(tuples.begin(), tuples.end(), [](const Tuple& a, const Tuple& b) { return a.c[3] < b.c[3]; });
}

void radix_sort_tuples(std::span<const Tuple> src, std::vector<Tuple>& dst, std::vector<Tuple>& scratch,
                       std::span<const int> fields, const std::array<int, 4>& widths, const ColumnPerm& perm) {
  auto get = [](const Tuple& t, int f) -> std::uint64_t { return t.c[static_cast<std::size_t>(f)]; };
  auto put = [&perm](const Tuple& t) { return rearranged(t, perm); };
  if (src.size() < kSmall) {
    dst.assign(src.begin(), src.end());
    std::stable_sort(dst.begin(), dst.end(), [fields](const Tuple& a, const Tuple& b) {
      for (int f : fields) {
        const auto c = static_cast<std::size_t>(f);
        if (a.c[c] != b.c[c]) return a.c[c] < b.c[c];
      }
      return false;
    });
    for (Tuple& t : dst) t = put(t);
    return;
  }
  const std::vector<Digit> digits = plan_digits(fields, widths);
  lsd_sort(src, dst, scratch, digits, get, put);
}

void radix_sort_keys(std::vector<std::uint64_t>& v, int bits) {
  if (v.size() < kSmall) {
    std::sort(v.begin(), v.end());
    return;
  }
  const int field = 0;
  const std::array<int, 4> widths{bits, 0, 0, 0};
  const std::vector<Digit> digits = plan_digits(std::span<const int>(&field, 1), widths);
  std::vector<std::uint64_t> out, scratch;
  lsd_sort(std::span<const std::uint64_t>(v), out, scratch, digits, [](std::uint64_t k, int) { return k; },
           [](std::uint64_t k) { return k; });
  v.swap(out);
}

}  // namespace torvel::runtime::ltj
