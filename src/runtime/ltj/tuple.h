// The vocabulary of the triple index: tuple, triple position, the six orderings.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

namespace torvel::runtime::ltj {

// A triple position: source, label, target. Its text form is the letter.
enum class SpoPos : std::uint8_t { S = 0, P = 1, O = 2 };

char pos_letter(SpoPos p);

// Four unsigned 32-bit fields. In canonical (SPO) form: source, label id, target, edge id;
// stored in an ordering, the first three are permuted into that ordering's columns. The edge
// id is always the last field. Compared lexicographically over all four.
struct Tuple {
  std::array<std::uint32_t, 4> c{};

  friend bool operator==(const Tuple&, const Tuple&) = default;
  friend auto operator<=>(const Tuple&, const Tuple&) = default;
};
static_assert(sizeof(Tuple) == 16);

// Which position each of the first three columns of an ordering holds.
struct Ordering {
  const char* name;
  std::array<SpoPos, 3> columns;
};

// The orderings, numbered 0..5 everywhere: SPO SOP POS PSO OSP OPS. The two orderings of a
// pair (2k, 2k+1) share their first column.
inline constexpr std::array<Ordering, 6> kOrders = {{
    {"SPO", {SpoPos::S, SpoPos::P, SpoPos::O}},
    {"SOP", {SpoPos::S, SpoPos::O, SpoPos::P}},
    {"POS", {SpoPos::P, SpoPos::O, SpoPos::S}},
    {"PSO", {SpoPos::P, SpoPos::S, SpoPos::O}},
    {"OSP", {SpoPos::O, SpoPos::S, SpoPos::P}},
    {"OPS", {SpoPos::O, SpoPos::P, SpoPos::S}},
}};

// The column (0..2) of position `p` in ordering `order`.
constexpr int column_of(int order, SpoPos p) {
  const auto& cols = kOrders[static_cast<std::size_t>(order)].columns;
  return cols[0] == p ? 0 : cols[1] == p ? 1 : 2;
}

// `t` (canonical) with its first three fields permuted into the columns of `order`.
constexpr Tuple permute(const Tuple& t, int order) {
  const auto& cols = kOrders[static_cast<std::size_t>(order)].columns;
  return Tuple{{t.c[static_cast<int>(cols[0])], t.c[static_cast<int>(cols[1])], t.c[static_cast<int>(cols[2])], t.c[3]}};
}

// The ordering whose leading columns are the `fixed` positions (in the order given; only the
// first two count) and whose next column is `querying` (ignored with two or more fixed).
// Throws FatalError when `querying` is the single fixed position or the first two fixed are
// the same position.
int choose_order(std::span<const SpoPos> fixed, SpoPos querying);

// A size that gives no estimate; above every real size.
inline constexpr std::uint64_t kNoEstimate = std::numeric_limits<std::uint64_t>::max();

}  // namespace torvel::runtime::ltj
