// Variable elimination order: which variable each level of the join binds.
//
// The static order sorts the variables once by an estimate of how many values each takes; the
// adaptive order picks, level by level, the unbound variable whose iterators have the fewest
// keys below the bindings made so far. The order decides the order of the rows, so both are
// deterministic: ties go to the variable met first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/ltj/decompose.h"
#include "util/switches.h"

namespace torvel::runtime::ltj {

// One unpinned variable as the order sees it.
struct VeoEntry {
  VarId var;
  std::uint64_t weight;
  bool lonely;  // exactly one triple mentions the variable
};

// One triple as the cost-aware order sees it, under its constants (label, pinned nodes).
struct TripleShape {
  std::array<std::int16_t, 3> vars;   // the variable at S, P, O; -1 for a constant
  std::array<std::uint64_t, 3> keys;  // the distinct keys each position takes
  std::uint64_t pairs;                // the tuples, edge-id multiplicity aside
};

// The smallest subtree size of a variable over its iterators in their current state.
class SizeSource {
 public:
  virtual std::uint64_t min_size(VarId var) const = 0;

 protected:
  ~SizeSource() = default;
};

// One weight per variable id from the filters that test it; `n` is the number of index tuples
// (raised to 1 when 0).
std::vector<std::uint64_t> estimate_var_weights(std::size_t var_count, std::span<const FilterKind> filters,
                                                std::uint64_t n);

// False only when TORVEL_VEO holds "simple" in any letter case.
bool adaptive_requested(const util::Switches& switches);

class Veo {
 public:
  // The static order: deferred variables (lonely, weight not 1) last, each group by weight
  // ascending, ties in variable-id order.
  static Veo simple(std::span<const VeoEntry> entries);
  // The adaptive order. `neighbours[v]`: the variables sharing a triple with v, repeats kept.
  // With `ranked_after` = (ranked, anchor), the ranked variable is not chosen while the anchor
  // is still unbound (unless nothing else is left). With `shapes` (every triple of the join)
  // and few enough joined variables, a candidate's size is weighed by what the cheapest way
  // to finish is estimated to cost once it is bound (see kMaxCostedVars); without, the
  // smallest size wins.
  static Veo adaptive(std::span<const VeoEntry> entries, const std::vector<std::vector<VarId>>& neighbours,
                      const SizeSource& sizes, std::optional<std::pair<VarId, VarId>> ranked_after = std::nullopt,
                      std::span<const TripleShape> shapes = {});
  // The most joined variables whose completions the adaptive order costs: the table holds one
  // estimate per subset of them.
  static constexpr std::size_t kMaxCostedVars = 10;
  // A fixed order: `base`'s levels with `var` moved to `level` (the end when beyond it). None
  // when `base` is empty or lacks `var`. REQUIRES: `base` is static.
  static std::optional<Veo> pin_at(const Veo& base, VarId var, std::size_t level);
  // The same with `anchor` kept before `var`: when the anchor already sits above `level`, var
  // goes to `level`; otherwise the anchor moves to `level` and var directly after it. None when
  // either is missing.
  static std::optional<Veo> pin_at_after(const Veo& base, VarId var, std::size_t level, VarId anchor);
  // The number of entries that are not lonely: the deepest level a variable can be pinned at
  // with joined variables above it.
  static std::size_t max_level(std::span<const VeoEntry> entries);
  // The level of `var` in a static order; none when absent.
  std::optional<std::size_t> level_of(VarId var) const;
  // Whether the entries call for the adaptive order (before the environment is consulted).
  static bool wants_adaptive(std::span<const VeoEntry> entries);

  bool is_adaptive() const { return adaptive_; }
  std::size_t size() const { return adaptive_ ? infos_.size() + deferred_.size() : order_.size(); }
  // The variable bound at `level`. REQUIRES: level < size() for the static order.
  VarId var_at(std::size_t level) const;
  // Chooses the variable of the next level (the static order just reads it).
  VarId next(std::size_t level);
  // The variable the level after the newest will bind, when no binding can change it: the
  // static order's, the adaptive order's last candidate or its next deferred variable.
  std::optional<VarId> settled_next(std::size_t level) const;
  // The two variables the adaptive order has left to choose between, when exactly two are
  // left and nothing is deferred; none otherwise (and for the static order).
  std::optional<std::pair<VarId, VarId>> last_pair() const;
  // After a value of the newest level is bound: lowers its unchosen neighbours' estimates.
  void down(const SizeSource& sizes);
  // After that value's subtree: restores the estimates `down` lowered.
  void up();
  // When the newest level has no more values.
  void done();
  // Makes `var` the next level (a replayed binding): the static order is unchanged.
  void force(VarId var);

 private:
  struct VarInfo {
    std::vector<VarId> neighbours;
    std::uint64_t size;
    std::uint64_t weight;
    bool chosen;
    bool needs_anchor;  // the ranked variable, which waits for its anchor
    VarId anchor;
    VarId var;
  };

  // Per binding of the chosen set `mask`: the estimated work to list the candidates of
  // info `i` (the smallest fan-out of its triples) and the number that pass all of them.
  struct Estimate {
    double work, out;
  };
  Estimate estimate(std::size_t i, std::uint32_t mask) const;
  // Each candidate's weight under each chosen set (gain_).
  void cost_completions();

  bool adaptive_ = false;
  std::vector<VarId> order_;                       // static: by level; adaptive: chosen so far
  std::vector<VarInfo> infos_;
  std::vector<VarId> deferred_;                    // in their final order
  std::vector<std::int32_t> info_of_;              // var id -> index into infos_, -1 for none
  std::vector<std::uint32_t> candidates_;          // unchosen infos, in their current order
  std::vector<std::uint32_t> chosen_;              // infos in the order chosen
  std::vector<std::pair<std::uint32_t, std::uint64_t>> undo_;  // (info, old size), all versions
  std::vector<std::uint32_t> undo_marks_;          // start of each version in undo_
  std::size_t depth_ = 0;
  // The cost-aware choice (empty when not costed).
  std::vector<TripleShape> shapes_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>> uses_;  // per info: (shape, position)
  std::vector<double> gain_;                       // by set of chosen infos (bit i: info i) and candidate
                                                   // (mask * infos + i)
  std::uint32_t mask_ = 0;                         // the infos chosen so far
};

}  // namespace torvel::runtime::ltj
