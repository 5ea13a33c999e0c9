// Reads one node property for the edge walks: in place from the store's column where it
// holds the values, else through each node's value.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/edge_fold.h"
#include "store/lazy.h"
#include "store/stored_columns.h"

namespace torvel::runtime::edge_fold {

// Reads one property of nodes as Taken values: from the store's column where it holds the
// value (no value built, a text not copied), else through the node's value.
class TakenReader {
 public:
  TakenReader(const store::LazyGraphStore& g, std::string_view prop, bool scanned) : g_(g), prop_(prop) {
    if (scanned) scan_ = g.node_prop_scan(prop);
    if (scan_) {
      states_ = scan_->states();
      words_ = scan_->words();
    }
  }
  // Asks the cache for the words of node m's far ends ahead of their folds: they lie scattered
  // over the column, and their misses then overlap. Given the walk's table (fetch_ahead_in),
  // the words of the far ends some way past m's are asked for instead, across nodes, so that a
  // node of few edges does not wait on its own misses; the walk may pass over some of them (an
  // edge of another label), which costs a fetch and nothing else.
  void prefetch(NodeId m, std::span<const NodeId> far) {
    if (!rank_column_.empty()) return;  // two bytes a node: the cache holds them
    if (words_.empty()) return;
    if (!grid_.empty()) {
      prefetch_grid(m, far);
      return;
    }
    if (std::size_t{m} + 1 < ahead_offsets_.size()) {
      const std::size_t hi = ahead_offsets_[std::size_t{m} + 1];
      const std::size_t to = std::min(ahead_far_.size(), hi + kFetchAhead);
      if (fetched_to_ < ahead_offsets_[m]) fetched_to_ = ahead_offsets_[m];
      // The state byte too: the fold reads it first, and a column of a million of them misses.
      const std::uint64_t* const words = words_.data();
      const std::uint8_t* const states = states_.data();
      const std::size_t n = std::min(words_.size(), states_.size());
      for (std::size_t p = fetched_to_; p < to; ++p) {
        const NodeId w = ahead_far_[p];
        if (w < n) {
          __builtin_prefetch(words + w);
          __builtin_prefetch(states + w);
        }
      }
      fetched_to_ = std::max(fetched_to_, to);
      return;
    }
    for (NodeId w : far) {
      if (w < words_.size()) __builtin_prefetch(words_.data() + w);
    }
  }
  // The stored table of the walk's direction, whose nodes the walk takes in ascending order
  // (see prefetch).
  void fetch_ahead_in(const store::LazyGraphStore::AdjacencyTable& t) {
    // A column of a few MB stays in the cache once read: its scattered reads cost little, and
    // fetching ahead would cost more than it hides (measured at 100k nodes, 800 KB of words).
    if (words_.size() < kFetchAheadFrom) return;
    ahead_offsets_ = t.offsets;
    ahead_far_ = t.far;
    fetched_to_ = 0;
  }
  // How a MIN or MAX may fold this property's values in any order, the order of the rows never
  // showing, judged over every stored node: Floats where no two distinguishable floats compare
  // equal (no NaN, zeros of one sign only), Ranks where every value is a text ranked in two
  // bytes (equal texts one rank). None where the column holds anything else, does not cover
  // `nodes`, or is not in place. Absent values pass either way.
  enum class FreeOrder : std::uint8_t { None, Floats, Ranks };
  FreeOrder free_order(std::uint32_t nodes) {
    using store::StoredColumns;
    if (states_.empty() || states_.size() < nodes) return FreeOrder::None;
    bool floats = true;
    bool texts = true;
    bool nan = false;
    bool plus_zero = false;
    bool minus_zero = false;
    for (std::size_t n = 0; n < states_.size(); ++n) {
      // A column read lazily (after a save) fills its entry on this read, or stays unread and
      // answers None below.
      const std::uint8_t st = filled_state(n);
      if (st == StoredColumns::kAbsent) continue;
      if (st == StoredColumns::kFloat) {
        texts = false;
        const double v = std::bit_cast<double>(words_[n]);
        nan = nan || v != v;
        plus_zero = plus_zero || (v == 0.0 && !std::signbit(v));
        minus_zero = minus_zero || (v == 0.0 && std::signbit(v));
      } else if (st == StoredColumns::kString) {
        floats = false;
      } else {
        return FreeOrder::None;
      }
    }
    if (floats && !nan && !(plus_zero && minus_zero)) return FreeOrder::Floats;
    if (!texts) return FreeOrder::None;
    if (!ranked_) make_ranks();
    return rank_column_.size() >= nodes ? FreeOrder::Ranks : FreeOrder::None;
  }
  // Whether MIN, MAX and COUNT of this property give the same whatever the order of their
  // rows: where free_order says so, or where every stored node's value is an integer or absent
  // (equal integers cannot be told apart). Judged as free_order judges.
  bool any_order(std::uint32_t nodes) {
    using store::StoredColumns;
    if (states_.empty() || states_.size() < nodes) return false;
    bool ints = true;
    for (std::size_t n = 0; n < states_.size() && ints; ++n) {
      const std::uint8_t st = filled_state(n);
      ints = st == StoredColumns::kAbsent || st == StoredColumns::kInt || st >= StoredColumns::kSmallInt;
    }
    return ints || free_order(nodes) != FreeOrder::None;
  }
  // Node n's value under free_order: absent or not, the float, the text's rank (kAbsentRank
  // where absent). REQUIRES: n below the `nodes` free_order was given.
  bool absent_at(NodeId n) const { return states_[n] == store::StoredColumns::kAbsent; }
  double float_at(NodeId n) const { return std::bit_cast<double>(words_[n]); }
  std::uint16_t rank_at(NodeId n) const { return rank_column_[n]; }
  // Sets `o`, which holds nothing, to the MIN or MAX whose value is a float, or a text by rank.
  static void hold_float(Ordered& o, double f) {
    o.count = 1;
    o.held = Taken::Kind::Float;
    o.f = f;
  }
  bool hold_rank(Ordered& o, std::uint16_t rank) {
    const std::uint32_t id = rank_ids_[rank];
    const std::optional<std::string_view> text = text_of(id);
    if (!text) return false;
    hold_text(o, *text, id);
    return true;
  }
  // Sets `o` to the MIN or MAX whose value is the stored text `text` of string id `id`.
  static void hold_text(Ordered& o, std::string_view text, std::uint64_t id) {
    o.count = 1;
    o.held = Taken::Kind::Text;
    o.text_owned = false;
    o.text = text;
    o.text_id = id;
  }
  static constexpr std::uint16_t kAbsentRank = UINT16_MAX;
  // Folds the rows of one node's far ends in whatever order `far` gives them, where the order of
  // their values cannot show: a COUNT; integers summed while the total is an integer; MIN and
  // MAX over values of the kind held so far that no two distinguishable ones compare equal or
  // unordered (small integers, floats neither zero nor NaN, stored texts). False, with `o` as it
  // was, where the order could show: the rows must then come in their order.
  bool fold_unordered(Ordered& o, AggKind kind, std::span<const NodeId> far) {
    using store::StoredColumns;
    switch (kind) {
      case AggKind::CountStar: return true;
      case AggKind::Count:
        for (NodeId w : far) fold(o, kind, w);
        return true;
      case AggKind::Sum:
      case AggKind::Avg: {
        if (!grid_.empty()) return sum_on_grid(o, far);
        if (o.saw_float) return false;
        std::int64_t sum = 0;
        std::int64_t count = 0;
        for (NodeId w : far) {
          const std::uint8_t st = state(w);
          if (st >= StoredColumns::kSmallInt) {
            sum += st - StoredColumns::kSmallInt;
            ++count;
          } else if (st != StoredColumns::kAbsent) {
            return false;
          }
        }
        o.int_sum += sum;
        o.count += count;
        return true;
      }
      case AggKind::Min:
      case AggKind::Max: break;
    }
    const bool min = kind == AggKind::Min;
    if (fold_one_kind(o, min, far)) return true;
    Taken::Kind k = Taken::Kind::Null;
    std::int64_t i = 0;
    double f = 0.0;
    std::uint64_t id = 0;
    std::string_view text;
    // The best text's rank, where it has one; its bytes once read (a ranked best is read at the
    // end, or when it meets an unranked text). The column is read as nodes are needed: texts of
    // nodes read after the ranks were made have none, and compare by their bytes.
    std::optional<std::uint32_t> best_rank;
    bool have_text = false;
    for (NodeId w : far) {
      const std::uint8_t st = state(w);
      if (st == StoredColumns::kAbsent) continue;
      if (st >= StoredColumns::kSmallInt) {
        const std::int64_t v = st - StoredColumns::kSmallInt;
        if (k == Taken::Kind::Null || (k == Taken::Kind::Int && (min ? v < i : v > i))) i = v;
        if (k != Taken::Kind::Null && k != Taken::Kind::Int) return false;
        k = Taken::Kind::Int;
      } else if (st == StoredColumns::kFloat) {
        const double v = std::bit_cast<double>(words_[w]);
        if (v == 0.0 || std::isnan(v) || (k != Taken::Kind::Null && k != Taken::Kind::Float)) return false;
        if (k == Taken::Kind::Null || (min ? v < f : v > f)) f = v;
        k = Taken::Kind::Float;
      } else if (st == StoredColumns::kString) {
        if (k != Taken::Kind::Null && k != Taken::Kind::Text) return false;
        const std::uint64_t wid = words_[w];
        const std::optional<std::uint32_t> r = rank_of(wid);
        if (k == Taken::Kind::Null) {
          best_rank = r;
          id = wid;
          have_text = false;
          k = Taken::Kind::Text;
        } else if (r && best_rank) {
          // Ranks order texts as their bytes do.
          if (min ? *r < *best_rank : *r > *best_rank) {
            best_rank = r;
            id = wid;
            have_text = false;
          }
        } else {
          const std::optional<std::string_view> v = text_of(wid);
          if (!v) return false;
          if (!have_text) {
            const std::optional<std::string_view> held = text_of(id);
            if (!held) return false;
            text = *held;
            have_text = true;
          }
          if (min ? *v < text : *v > text) {
            best_rank = r;
            id = wid;
            text = *v;
          }
        }
      } else {
        return false;
      }
    }
    if (k == Taken::Kind::Null) return true;
    if (k == Taken::Kind::Text && !have_text) {
      const std::optional<std::string_view> held = text_of(id);
      if (!held) return false;
      text = *held;
    }
    if (o.count == 0) {
      o.count = 1;
      o.held = k;
      o.text_owned = false;
      o.i = i;
      o.f = f;
      o.text = text;
      o.text_id = id;
      return true;
    }
    if (o.held != k) return false;
    switch (k) {
      case Taken::Kind::Int:
        if (min ? i < o.i : i > o.i) o.i = i;
        break;
      case Taken::Kind::Float:
        // A held zero or NaN: this node's values are neither, so none equals it unless as a float
        // of the same bits; a NaN held stays, as the stream keeps it.
        if (min ? f < o.f : f > o.f) o.f = f;
        break;
      case Taken::Kind::Text:
        if (min ? text < o.held_text() : text > o.held_text()) {
          o.text = text;
          o.text_id = id;
          o.text_owned = false;
        }
        break;
      default: break;
    }
    return true;
  }
  // fold_unordered's MIN or MAX where every far end holds a float neither zero nor NaN, or every
  // one a ranked text, or nothing, and `o` holds nothing or the same kind: the common column of
  // one kind, in a loop with no branch on the values but the one that replaces the best. False,
  // with `o` as it was, on anything else.
  bool fold_one_kind(Ordered& o, bool min, std::span<const NodeId> far) {
    using store::StoredColumns;
    std::size_t first = 0;
    while (first < far.size() && state(far[first]) == StoredColumns::kAbsent) ++first;
    if (first == far.size()) return false;
    const std::uint8_t kind = state(far[first]);
    if (kind == StoredColumns::kFloat && (o.count == 0 || o.held == Taken::Kind::Float)) {
      double best = std::bit_cast<double>(words_[far[first]]);
      bool plain = true;  // no zero, no NaN: no two distinguishable values compare equal
      for (NodeId w : far.subspan(first)) {
        const std::uint8_t st = state(w);
        if (st != StoredColumns::kFloat) {
          if (st == StoredColumns::kAbsent) continue;
          return false;
        }
        const double v = std::bit_cast<double>(words_[w]);
        plain = plain && v != 0.0 && v == v;
        best = (min ? v < best : v > best) ? v : best;
      }
      if (!plain) return false;
      if (o.count == 0) {
        o.count = 1;
        o.held = Taken::Kind::Float;
        o.f = best;
      } else if (min ? best < o.f : best > o.f) {
        o.f = best;  // a held NaN stays, as the stream keeps it
      }
      return true;
    }
    if (kind != StoredColumns::kString || (o.count != 0 && o.held != Taken::Kind::Text)) return false;
    if (!rank_of(words_[far[first]])) return false;
    std::uint64_t best_id = words_[far[first]];
    std::uint32_t best = ranks_[best_id];
    if (!rank_column_.empty()) {
      // Each node's rank read from one small array: no id, no lookup of it.
      for (NodeId w : far.subspan(first)) {
        const std::uint16_t r = w < rank_column_.size() ? rank_column_[w] : kOtherRank;
        if (r >= kOtherRank) {
          if (r == kAbsentRank) continue;
          return false;
        }
        best = min ? std::min<std::uint32_t>(best, r) : std::max<std::uint32_t>(best, r);
      }
      best_id = rank_ids_[best];
    } else {
      for (NodeId w : far.subspan(first)) {
        const std::uint8_t st = state(w);
        if (st != StoredColumns::kString) {
          if (st == StoredColumns::kAbsent) continue;
          return false;
        }
        const std::uint64_t id = words_[w];
        if (id >= ranks_.size() || ranks_[id] == kNoRank) return false;
        const std::uint32_t r = ranks_[id];
        if (min ? r < best : r > best) {
          best = r;
          best_id = id;
        }
      }
    }
    const std::optional<std::string_view> text = text_of(best_id);
    if (!text) return false;
    if (o.count != 0) {
      const std::optional<std::uint32_t> held = o.text_owned ? std::nullopt : rank_of(o.text_id);
      const bool better = held ? (min ? best < *held : best > *held) : (min ? *text < o.held_text() : *text > o.held_text());
      if (!better) return true;
    }
    hold_text(o, *text, best_id);
    return true;
  }
  // Readies sums and averages of this property to fold in any order, where that gives the
  // rows' order's result to the bit: every value the column holds is a small integer, or a
  // finite float that is a multiple of 2^-shift of at most 2^20 such steps (scores in
  // sixteenths, say). Every partial sum of such values, from a start on the same grid, is then
  // exact, whatever the order of its terms, as long as it stays below 2^53 steps (sum_on_grid
  // checks that). False, with nothing made, for any other column, or one not in place or not
  // covering `nodes`. Only a reader whose aggregates are all sums or averages asks: the
  // grid then takes the place of the words in the cache.
  bool sum_on_grid(std::uint32_t nodes) {
    using store::StoredColumns;
    if (states_.empty() || states_.size() < nodes) return false;
    int shift = 0;
    for (std::size_t n = 0; n < states_.size(); ++n) {
      const std::uint8_t st = filled_state(n);
      if (st == StoredColumns::kAbsent || st >= StoredColumns::kSmallInt) continue;
      if (st != StoredColumns::kFloat) return false;
      const double v = std::bit_cast<double>(words_[n]);
      if (!std::isfinite(v)) return false;
      if (v == 0.0) continue;
      // A normal v is its 53-bit mantissa times 2^(exponent - 1075): its last step is that
      // power times 2^(zeros ending the mantissa). A subnormal's is far below the grid.
      const std::uint64_t bits = words_[n];
      const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
      if (exponent == 0) return false;
      const std::uint64_t mant = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
      const int step = exponent - 1075 + std::countr_zero(mant);
      if (step < -kGridShift) return false;
      shift = std::max(shift, -step);
    }
    const double scale = std::ldexp(1.0, shift);
    std::vector<std::int32_t> grid(states_.size(), 0);
    for (std::size_t n = 0; n < states_.size(); ++n) {
      const std::uint8_t st = states_[n];
      if (st == StoredColumns::kAbsent) continue;
      const bool is_float = st == StoredColumns::kFloat;
      const double v = is_float ? std::bit_cast<double>(words_[n]) : static_cast<double>(st - StoredColumns::kSmallInt);
      const double steps = v * scale;
      if (!(std::fabs(steps) <= kGridSteps)) return false;
      grid[n] = static_cast<std::int32_t>(steps) * 4 + 2 + (is_float ? 1 : 0);
    }
    grid_ = std::move(grid);
    grid_shift_ = shift;
    grid_scale_ = scale;
    grid_step_ = std::ldexp(1.0, -shift);
    return true;
  }
  bool on_grid() const { return !grid_.empty(); }
  // Folds the rows of far ends given in the order of the rows, as fold one by one; a sum or
  // average that has met a float adds floats and small integers in one plain loop.
  void fold_in_order(Ordered& o, AggKind kind, std::span<const NodeId> far) {
    using store::StoredColumns;
    std::size_t i = 0;
    if (kind == AggKind::Sum || kind == AggKind::Avg) {
      for (; i < far.size() && !o.saw_float; ++i) fold(o, kind, far[i]);
      double sum = o.float_sum;
      std::int64_t count = o.count;
      for (; i < far.size(); ++i) {
        const NodeId w = far[i];
        const std::uint8_t st = state(w);
        if (st == StoredColumns::kFloat) {
          sum += std::bit_cast<double>(words_[w]);
          ++count;
        } else if (st >= StoredColumns::kSmallInt) {
          sum += static_cast<double>(st - StoredColumns::kSmallInt);
          ++count;
        } else if (st != StoredColumns::kAbsent) {
          o.float_sum = sum;
          o.count = count;
          fold(o, kind, w);
          sum = o.float_sum;
          count = o.count;
        }
      }
      o.float_sum = sum;
      o.count = count;
      return;
    }
    for (; i < far.size(); ++i) fold(o, kind, far[i]);
  }
  // Folds one row whose argument is node n's value into `o`: a float, a small integer, a stored
  // text or an absent value read in place from the store's column, where one is held of the
  // same kind (the common case: a column of one kind); anything else through read().
  void fold(Ordered& o, AggKind kind, NodeId n) {
    using store::StoredColumns;
    const std::uint8_t st = state(n);
    switch (kind) {
      case AggKind::Sum:
      case AggKind::Avg:
        if (st == StoredColumns::kFloat) {
          if (!o.saw_float) {
            o.saw_float = true;
            o.float_sum = static_cast<double>(o.int_sum);
          }
          o.float_sum += std::bit_cast<double>(words_[n]);
          ++o.count;
          return;
        }
        if (st >= StoredColumns::kSmallInt) {
          const std::int64_t i = st - StoredColumns::kSmallInt;
          if (o.saw_float) {
            o.float_sum += static_cast<double>(i);
          } else {
            o.int_sum += i;
          }
          ++o.count;
          return;
        }
        break;
      case AggKind::Min:
      case AggKind::Max:
        if (st == StoredColumns::kFloat && o.held == Taken::Kind::Float) {
          // As value_cmp orders two floats: a NaN on either side replaces nothing.
          const double f = std::bit_cast<double>(words_[n]);
          if (kind == AggKind::Min ? f < o.f : f > o.f) o.f = f;
          return;
        }
        if (st == StoredColumns::kString && o.held == Taken::Kind::Text) {
          const std::uint64_t id = words_[n];
          if (id == o.text_id) return;
          const std::optional<std::uint32_t> r = rank_of(id);
          const std::optional<std::uint32_t> held = o.text_owned ? std::nullopt : rank_of(o.text_id);
          if (r && held) {
            if (kind == AggKind::Min ? *r < *held : *r > *held) {
              o.text = *text_of(id);
              o.text_id = id;
            }
            return;
          }
          if (const std::optional<std::string_view> s = text_of(id)) {
            const int c = s->compare(o.held_text());
            if (kind == AggKind::Min ? c < 0 : c > 0) {
              o.text = *s;
              o.text_id = id;
              o.text_owned = false;
            }
            return;
          }
          break;
        }
        if (st >= StoredColumns::kSmallInt && o.held == Taken::Kind::Int) {
          const std::int64_t i = st - StoredColumns::kSmallInt;
          if (kind == AggKind::Min ? i < o.i : i > o.i) o.i = i;
          return;
        }
        break;
      case AggKind::Count:
        if (st >= StoredColumns::kInt && st != StoredColumns::kOther) {
          ++o.count;
          return;
        }
        break;
      case AggKind::CountStar: return;
    }
    if (st == StoredColumns::kAbsent) return;
    take_ordered(o, kind, read(n), 1);
  }
  // Valid until the next read.
  Taken read(NodeId n) {
    Taken t;
    if (scan_) {
      std::uint64_t word = 0;
      switch (scan_->raw(n, word)) {
        case store::StoredColumns::kAbsent: return t;
        case store::StoredColumns::kInt:
          t.kind = Taken::Kind::Int;
          t.i = static_cast<std::int64_t>(word);
          return t;
        case store::StoredColumns::kFloat:
          t.kind = Taken::Kind::Float;
          t.f = std::bit_cast<double>(word);
          return t;
        case store::StoredColumns::kString:
          if (const std::optional<std::string_view> s = text_of(word)) {
            t.kind = Taken::Kind::Text;
            t.text = *s;
            t.text_id = word;
            return t;
          }
          break;  // a damaged id: the read below fails as the row's would
        default: break;
      }
    }
    std::optional<Value> v = g_.node_prop(n, prop_);
    value_ = v ? std::move(*v) : Value();
    switch (value_.kind()) {
      case ValueKind::Null: break;
      case ValueKind::Int:
        t.kind = Taken::Kind::Int;
        t.i = value_.as_int();
        break;
      case ValueKind::Float:
        t.kind = Taken::Kind::Float;
        t.f = value_.as_float();
        break;
      case ValueKind::Str:
        t.kind = Taken::Kind::Text;
        t.text = value_.as_str();
        t.other = &value_;
        break;
      default:
        t.kind = Taken::Kind::Other;
        t.other = &value_;
        break;
    }
    return t;
  }

 private:
  // fold_unordered's sum or average once sum_on_grid has made the grid: the far ends' steps
  // added as integers, then to `o` at once, which is what adding them one by one gives while
  // `o`'s own sum lies on the grid and the total stays exact. False, with `o` as it was, where
  // that cannot be shown (a far end outside the column, `o` holding a sum off the grid).
  bool sum_on_grid(Ordered& o, std::span<const NodeId> far) {
    const std::int32_t* const grid = grid_.data();
    const std::size_t size = grid_.size();
    std::int64_t tagged = 0;
    std::int64_t floats = 0;
    std::int64_t present = 0;
    bool outside = false;
    for (const NodeId w : far) {
      const bool in = w < size;
      outside = outside || !in;
      const std::int32_t e = grid[in ? w : 0];
      tagged += e;
      floats += e & 1;
      present += (e >> 1) & 1;
    }
    if (outside) return false;
    if (present == 0) return true;
    const std::int64_t steps = (tagged - 2 * present - floats) / 4;
    if (floats == 0 && !o.saw_float) {
      o.int_sum += steps >> grid_shift_;
      o.count += present;
      return true;
    }
    // The sum one by one starts from the integers met so far, as a float.
    const double base = o.saw_float ? o.float_sum : static_cast<double>(o.int_sum);
    const double base_steps = base * grid_scale_;
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (!(std::fabs(base_steps) + kGridSteps * static_cast<double>(far.size()) < kExact) ||
        base_steps != std::trunc(base_steps)) {
      return false;
    }
    o.saw_float = true;
    o.float_sum = (base_steps + static_cast<double>(steps)) * grid_step_;
    o.count += present;
    return true;
  }
  void prefetch_grid(NodeId m, std::span<const NodeId> far) {
    const std::int32_t* const grid = grid_.data();
    const std::size_t n = grid_.size();
    if (std::size_t{m} + 1 < ahead_offsets_.size()) {
      const std::size_t hi = ahead_offsets_[std::size_t{m} + 1];
      const std::size_t to = std::min(ahead_far_.size(), hi + kFetchAhead);
      if (fetched_to_ < ahead_offsets_[m]) fetched_to_ = ahead_offsets_[m];
      for (std::size_t p = fetched_to_; p < to; ++p) {
        const NodeId w = ahead_far_[p];
        if (w < n) __builtin_prefetch(grid + w);
      }
      fetched_to_ = std::max(fetched_to_, to);
      return;
    }
    for (NodeId w : far) {
      if (w < n) __builtin_prefetch(grid + w);
    }
  }
  // Node n's entry in the store's column, kOther where it has none.
  std::uint8_t state(NodeId n) const {
    return n < states_.size() ? states_[n] : std::uint8_t{store::StoredColumns::kOther};
  }
  // The state of stored node n's entry, read from its record first where still unread.
  // REQUIRES: n below states_.size().
  std::uint8_t filled_state(std::size_t n) {
    if (states_[n] == store::StoredColumns::kUnread) {
      std::uint64_t word = 0;
      scan_->raw(static_cast<NodeId>(n), word);
    }
    return states_[n];
  }
  std::optional<std::string_view> text_of(std::uint64_t id) const {
    return id <= UINT32_MAX ? g_.strings().find(static_cast<std::uint32_t>(id)) : std::nullopt;
  }
  // The rank of a text the column holds by its id, among the column's texts in the bytewise
  // order MIN and MAX compare by (equal texts one rank); none where the column's texts are not
  // ranked: ids too sparse for a table, or one the store cannot read. Made on first need, from
  // a pass over the column and a sort of its distinct texts (a few hundred cities, say), so
  // that a comparison per row is of two integers, not of two texts.
  std::optional<std::uint32_t> rank_of(std::uint64_t id) {
    if (!ranked_) make_ranks();
    return id < ranks_.size() && ranks_[id] != kNoRank ? std::optional(ranks_[id]) : std::nullopt;
  }
  void make_ranks() {
    ranked_ = true;
    const std::uint64_t bound = 4 * std::uint64_t{states_.size()} + 1024;
    std::vector<std::uint8_t> seen;
    std::vector<std::uint32_t> ids;  // distinct, as met
    for (std::size_t n = 0; n < states_.size(); ++n) {
      if (states_[n] != store::StoredColumns::kString) continue;
      const std::uint64_t id = words_[n];
      if (id >= bound) return;
      if (id >= seen.size()) seen.resize(std::max<std::size_t>(static_cast<std::size_t>(id) + 1, 2 * seen.size()), 0);
      if (seen[id] != 0) continue;
      seen[id] = 1;
      ids.push_back(static_cast<std::uint32_t>(id));
    }
    if (ids.empty()) return;
    std::vector<std::pair<std::string_view, std::uint32_t>> texts;
    texts.reserve(ids.size());
    for (const std::uint32_t id : ids) {
      const std::optional<std::string_view> t = text_of(id);
      if (!t) return;
      texts.emplace_back(*t, id);
    }
    std::sort(texts.begin(), texts.end());
    ranks_.assign(seen.size(), kNoRank);
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0 && texts[i].first != texts[i - 1].first) ++rank;
      ranks_[texts[i].second] = rank;
    }
    if (rank >= kOtherRank) return;
    // Few enough texts: every node's rank in two bytes, so that a MIN or MAX over scattered far
    // ends reads a quarter of the words' memory.
    rank_ids_.resize(std::size_t{rank} + 1);
    for (const auto& [text, id] : texts) rank_ids_[ranks_[id]] = id;
    rank_column_.resize(states_.size());
    for (std::size_t n = 0; n < states_.size(); ++n) {
      const std::uint8_t st = states_[n];
      rank_column_[n] = st == store::StoredColumns::kString ? static_cast<std::uint16_t>(ranks_[words_[n]])
                        : st == store::StoredColumns::kAbsent ? kAbsentRank
                                                              : kOtherRank;
    }
  }

  const store::LazyGraphStore& g_;
  std::string_view prop_;
  std::optional<store::LazyGraphStore::PropScan> scan_;
  std::span<const std::uint8_t> states_;  // the store's column in place: empty under pending changes
  std::span<const std::uint64_t> words_;
  Value value_;
  static constexpr std::uint32_t kNoRank = UINT32_MAX;
  bool ranked_ = false;
  std::vector<std::uint32_t> ranks_;  // by string id (rank_of)
  // Where the ranks fit below kOtherRank: per node its text's rank, kAbsentRank where it has no
  // value, kOtherRank where it holds something other than a text; and per rank one id of it.
  static constexpr std::uint16_t kOtherRank = UINT16_MAX - 1;
  std::vector<std::uint16_t> rank_column_;
  std::vector<std::uint32_t> rank_ids_;
  static constexpr std::size_t kFetchAhead = 48;  // far ends: enough misses in flight to hide them
  static constexpr std::size_t kFetchAheadFrom = std::size_t{1} << 19;  // nodes: 4 MB of words
  // sum_on_grid: per node its value in steps of 2^-grid_shift_, times 4, plus 2 where it has
  // a value and 1 more where that is a float; 0 where absent. The tags let one pass of adds
  // count the values and the floats beside their sum.
  static constexpr int kGridShift = 30;
  static constexpr double kGridSteps = 1048576.0;  // 2^20
  std::vector<std::int32_t> grid_;
  int grid_shift_ = 0;
  double grid_scale_ = 1.0;  // 2^grid_shift_
  double grid_step_ = 1.0;   // 2^-grid_shift_
  std::span<const std::uint32_t> ahead_offsets_;
  std::span<const NodeId> ahead_far_;
  std::size_t fetched_to_ = 0;  // ahead_far_'s far ends below it asked for
};

}  // namespace torvel::runtime::edge_fold
