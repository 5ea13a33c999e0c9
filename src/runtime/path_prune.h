// Pruning under a path prefix: the rows of a prefixed pattern's evaluation that cannot grow into
// a row the prefix keeps, left out as they are made instead of after every walk was listed.
//
// Two reasons drop a row early. A restrictive path mode (TRAIL, SIMPLE, ACYCLIC): a path that
// breaks it breaks it whatever is appended, and so does every path holding it. A selection
// (ANY k, SHORTEST k, SHORTEST k GROUPS) over walks: a row is dominated when, among the rows
// made earlier at the same place in the evaluation, k start at its start, end at its end and
// bind alike every name that what follows can test, and are no longer (for GROUPS: k distinct
// lengths, all shorter). Whatever follows the dominated row follows each of those rows too,
// earlier and no longer, within the same partition: the selection never keeps it. The
// evaluation's order holds that promise wherever rows are grown one after the other, which is
// everywhere inside a prefixed pattern except in named paths and comma joins: a prefix over
// either does no selection pruning.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/value.h"
#include "runtime/assignment.h"
#include "runtime/result.h"
#include "syntax/path_pattern.h"
#include "syntax/path_prefix.h"
#include "util/hash_table.h"

namespace torvel::runtime {

// What the nearest enclosing path prefix lets its pattern's evaluation leave out. The default
// leaves out nothing: no prefix, or one of WALK and ALL.
struct PathPruning {
  syntax::PathMode mode = syntax::PathMode::Walk;                 // rows breaking it are dropped
  syntax::PathSearchKind search = syntax::PathSearchKind::All;   // All: no dominance
  std::uint64_t count = 0;                                        // the search's k (at least 1)
  std::vector<Slot> observed;  // the names the pattern tests besides where they are bound
  std::uint64_t longest = UINT64_MAX;  // the most edges a path keeping the mode can have

  // The pruning of a prefixed pattern over a graph of at most `nodes` nodes and `edges` edges.
  // Names are interned in `vars`. `disabled` (TORVEL_DISABLE_PATH_PRUNING) leaves out nothing:
  // every row is made and the prefix filters and selects them.
  static PathPruning of(const syntax::PathPrefix& prefix, const syntax::PathPattern& pattern, VarTable& vars,
                        std::uint64_t nodes, std::uint64_t edges, bool disabled);
  bool active() const { return mode != syntax::PathMode::Walk || search != syntax::PathSearchKind::All; }
  // Whether no row of `p` keeps the mode: each has more edges than such a path can.
  bool too_long(const syntax::PathPattern& p) const;
};

// The rows met at one place of an evaluation (the output of one concatenation, the levels of one
// repetition), under one PathPruning.
class RowPruner {
 public:
  explicit RowPruner(const PathPruning& p) : p_(p) {}

  // Whether `row` can still grow into a row the prefix keeps; a row kept counts against later
  // ones. `tag` separates rows whose continuations differ (a repetition's laps so far, capped
  // at its lower bound): only rows of one tag are compared.
  bool keep(const ResultRow& row, std::uint64_t tag);

 private:
  struct Key {
    NodeId start;
    NodeId end;
    std::uint64_t tag;
    std::vector<std::pair<bool, model::PathValue>> observed;  // PathPruning::observed's: bound, value
    bool operator==(const Key&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.start, k.end, k.tag, k.observed);
    }
  };

  // Whether a row of `length` is dominated by the rows kept under its key, whose lengths
  // `lengths` holds (ascending: the k least, for GROUPS the k least distinct, for ANY one per
  // row); records it when not.
  bool dominated(std::vector<std::uint64_t>& lengths, std::uint64_t length) const;

  PathPruning p_;
  util::FlatHashMap<Key, std::vector<std::uint64_t>> seen_;
};

}  // namespace torvel::runtime
