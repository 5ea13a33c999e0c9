#pragma once

#include <climits>
#include <cstddef>
#include <vector>

namespace torvel::util {

// Asks for the word holding bits[i] ahead of reading it. A walk of the adjacency knows the ids
// it tests next; a bitmap over a large graph's edges or nodes leaves the cache, and each test
// read at random would wait for memory.
inline void prefetch_bit(const std::vector<bool>& bits, std::size_t i) {
  // libstdc++ keeps the bits in whole words from begin()'s word pointer on.
  constexpr std::size_t kWordBits = CHAR_BIT * sizeof(*bits.begin()._M_p);
  if (i < bits.size()) __builtin_prefetch(bits.begin()._M_p + i / kWordBits);
}

}  // namespace torvel::util
