#include "runtime/ltj/radix_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "util/huge_pages.h"
#include "util/interrupt.h"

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

// The histograms of all digits from one read of `src`, and the digits that need a pass: a
// digit on which every element agrees costs none.
template <class T, class Get>
std::vector<std::size_t> count_digits(std::span<const T> src, std::span<const Digit> digits, Get get,
                                      std::vector<std::size_t>& live) {
  std::vector<std::size_t> hist(digits.size() * kBuckets, 0);
  for (const T& x : src) {
    for (std::size_t d = 0; d < digits.size(); ++d) {
      const Digit& dg = digits[d];
      ++hist[d * kBuckets + ((get(x, dg.field) >> dg.shift) & ((std::uint64_t{1} << dg.bits) - 1))];
    }
  }
  live.clear();
  for (std::size_t d = 0; d < digits.size(); ++d) {
    const std::size_t* h = hist.data() + d * kBuckets;
    const std::size_t n = src.size();
    if (std::none_of(h, h + (std::size_t{1} << digits[d].bits), [n](std::size_t c) { return c == n; })) {
      live.push_back(d);
    }
  }
  return hist;
}

// One stable counting pass per live digit: pass i reads what pass i - 1 wrote (`src` first)
// and writes to out(i). `put` turns an element into what the last pass writes.
template <class T, class Get, class Put, class Out>
void run_passes(const T* src, std::size_t n, std::span<const Digit> digits, std::span<const std::size_t> live,
                std::vector<std::size_t>& hist, Get get, Put put, Out out) {
  const T* from = src;
  for (std::size_t i = 0; i < live.size(); ++i) {
    // A pass over the millions of tuples of an index build is tens of milliseconds.
    util::interrupt_check();
    const Digit& dg = digits[live[i]];
    std::size_t* h = hist.data() + live[i] * kBuckets;
    std::size_t sum = 0;
    for (std::size_t b = 0; b < (std::size_t{1} << dg.bits); ++b) sum += std::exchange(h[b], sum);
    const std::uint64_t mask = (std::uint64_t{1} << dg.bits) - 1;
    T* to = out(i);
    if (i + 1 == live.size()) {
      for (std::size_t k = 0; k < n; ++k) to[h[(get(from[k], dg.field) >> dg.shift) & mask]++] = put(from[k]);
    } else {
      for (std::size_t k = 0; k < n; ++k) to[h[(get(from[k], dg.field) >> dg.shift) & mask]++] = from[k];
    }
    from = to;
  }
}

// Sorts `v` in place, ping-ponging through `scratch`; an odd number of passes ends with the two
// buffers swapped rather than copied back.
template <class T, class Get>
void lsd_in_place(std::vector<T>& v, std::vector<T>& scratch, std::span<const Digit> digits, Get get) {
  std::vector<std::size_t> live;
  std::vector<std::size_t> hist = count_digits(std::span<const T>(v), digits, get, live);
  if (live.empty()) return;
  size_for(scratch, v.size());
  T* targets[2] = {scratch.data(), v.data()};
  run_passes(v.data(), v.size(), digits, live, hist, get, [](const T& x) { return x; },
             [&targets](std::size_t i) { return targets[i % 2]; });
  if (live.size() % 2 == 1) v.swap(scratch);
}

std::uint64_t tuple_field(const Tuple& t, int f) { return t.c[static_cast<std::size_t>(f)]; }

// Stable, by the listed fields: for inputs too small to pay for the histograms.
void small_sort(std::vector<Tuple>& v, std::span<const int> fields) {
  std::stable_sort(v.begin(), v.end(), [fields](const Tuple& a, const Tuple& b) {
    for (int f : fields) {
      const auto c = static_cast<std::size_t>(f);
      if (a.c[c] != b.c[c]) return a.c[c] < b.c[c];
    }
    return false;
  });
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
  auto put = [&perm](const Tuple& t) { return rearranged(t, perm); };
  if (src.size() < kSmall) {
    dst.assign(src.begin(), src.end());
    small_sort(dst, fields);
    for (Tuple& t : dst) t = put(t);
    return;
  }
  const std::vector<Digit> digits = plan_digits(fields, widths);
  std::vector<std::size_t> live;
  std::vector<std::size_t> hist = count_digits(src, std::span<const Digit>(digits), tuple_field, live);
  size_for(dst, src.size());
  if (live.empty()) {
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = put(src[i]);
    return;
  }
  if (live.size() > 1) size_for(scratch, src.size());
  // The last pass must land in dst.
  Tuple* const targets[2] = {dst.data(), scratch.data()};
  run_passes(src.data(), src.size(), std::span<const Digit>(digits), live, hist, tuple_field, put,
             [&](std::size_t i) { return targets[(live.size() - 1 - i) % 2]; });
}

void radix_sort_tuples_in_place(std::vector<Tuple>& v, std::vector<Tuple>& scratch, std::span<const int> fields,
                                const std::array<int, 4>& widths) {
  if (v.size() < kSmall) {
    small_sort(v, fields);
    return;
  }
  const std::vector<Digit> digits = plan_digits(fields, widths);
  lsd_in_place(v, scratch, std::span<const Digit>(digits), tuple_field);
}

void radix_sort_keys(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& scratch, int bits) {
  if (v.size() < kSmall) {
    std::sort(v.begin(), v.end());
    return;
  }
  const int field = 0;
  const std::array<int, 4> widths{bits, 0, 0, 0};
  const std::vector<Digit> digits = plan_digits(std::span<const int>(&field, 1), widths);
  lsd_in_place(v, scratch, std::span<const Digit>(digits), [](std::uint64_t k, int) { return k; });
}

}  // namespace torvel::runtime::ltj
