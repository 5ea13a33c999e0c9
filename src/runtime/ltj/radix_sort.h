// Least-significant-digit radix sorts for building the triple index: tuples by chosen fields,
// and packed 64-bit keys. Digits are at most 11 bits wide (a 2048-entry histogram stays in the
// first-level cache), only the significant bits of each field are visited, and a digit that
// every element shares costs no pass.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/ltj/tuple.h"

namespace torvel::runtime::ltj {

// Rearranges the first three columns of a tuple: out.c[j] = in.c[perm[j]]; the edge id stays.
using ColumnPerm = std::array<int, 3>;
inline constexpr ColumnPerm kSameColumns = {0, 1, 2};

// Number of significant bits of `v` (0 for 0).
int bit_width_of(std::uint64_t v);

// The bit width of each of the four columns over `tuples`.
std::array<int, 4> field_widths(std::span<const Tuple> tuples);

// True when the edge ids (column 3) never decrease: stable sorts from there need no passes over
// the edge id.
bool sorted_by_edge(std::span<const Tuple> tuples);

// Writes `src` into `dst` sorted stably by the columns `fields` (most significant first), each
// tuple rearranged by `perm` on the way. `widths[c]` bounds the bits of column c of `src`.
// Tuples that agree on every listed column keep their relative order. `scratch` is working
// space; `dst` and `scratch` must not overlap `src`.
void radix_sort_tuples(std::span<const Tuple> src, std::vector<Tuple>& dst, std::vector<Tuple>& scratch,
                       std::span<const int> fields, const std::array<int, 4>& widths,
                       const ColumnPerm& perm = kSameColumns);

// The same in place: the result is in `v` (which may have traded buffers with `scratch`).
void radix_sort_tuples_in_place(std::vector<Tuple>& v, std::vector<Tuple>& scratch, std::span<const int> fields,
                                const std::array<int, 4>& widths);

// Sorts `v` ascending; every key needs at most `bits` bits. `scratch` is working space (callers
// that sort several times keep it, so that its memory serves every sort).
void radix_sort_keys(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& scratch, int bits);

}  // namespace torvel::runtime::ltj
