// Least-significant-digit radix sorts for building the triple index: tuples by chosen fields,
// and packed 64-bit keys. Digits are at most 11 bits wide (a 2048-entry histogram stays in the
// first-level cache), only the significant bits of each field are visited, and a digit that
// every element shares costs no pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/ltj/tuple.h"

namespace torvel::runtime::ltj {

// Number of significant bits of `v` (0 for 0).
int bit_width_of(std::uint64_t v);

// Sorts `v` stably by the fields `fields` (most significant first), each a field index 0..3
// whose values need at most `widths[field]` bits. Tuples that agree on every listed field keep
// their relative order. `scratch` is working space.
void radix_sort_tuples(std::vector<Tuple>& v, std::vector<Tuple>& scratch, std::span<const int> fields,
                       const std::array<int, 4>& widths);

// Sorts `v` ascending; every key needs at most `bits` bits.
void radix_sort_keys(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& scratch, int bits);

// The bit width of each of the four fields over `tuples`.
std::array<int, 4> field_widths(std::span<const Tuple> tuples);

}  // namespace torvel::runtime::ltj
