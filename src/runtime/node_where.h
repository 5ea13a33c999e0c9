// The WHERE conditions over one scanned node variable, asked of a block of the scan's nodes at
// once: from the property columns where they decide a node, through the expression's compiled
// form (or the evaluator) where they leave it open. Each node is tested by the conditions in
// the order given, the first that fails ending it, as the row stream tests a row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/assignment.h"
#include "runtime/column_condition.h"
#include "runtime/engine.h"
#include "runtime/slot_expr.h"

namespace torvel::runtime {

class NodeWhere {
 public:
  NodeWhere(Runtime& rt, std::vector<const syntax::Expr*> conds, Slot slot, std::string_view var)
      : compiled_(rt), conds_(std::move(conds)), slot_(slot) {
    for (const syntax::Expr* cond : conds_) columns_.push_back(ColumnCondition::of(rt.graph(), *cond, var));
  }
  // Whether the columns read every condition (a node they leave open is still answered).
  bool columns_read_all() const {
    for (const std::optional<ColumnCondition>& c : columns_) {
      if (!c) return false;
    }
    return true;
  }
  // The nodes of `block` that pass, in its order; valid until the next call.
  std::span<const NodeId> passing(std::span<const NodeId> block) {
    if (conds_.empty()) return block;
    const std::size_t n = block.size();
    truths_.resize(n * conds_.size());
    for (std::size_t k = 0; k < conds_.size(); ++k) {
      const std::span<Truth> out = std::span<Truth>(truths_).subspan(k * n, n);
      if (columns_[k]) {
        columns_[k]->truths_scanned(block, out);
      } else {
        std::fill(out.begin(), out.end(), Truth::Undecided);
      }
    }
    kept_.resize(n);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bool holds = true;
      for (std::size_t k = 0; holds && k < conds_.size(); ++k) {
        const Truth t = truths_[k * n + i];
        holds = t == Truth::Undecided ? passes(k, block[i]) : t == Truth::True;
      }
      // Written whether it passes or not: a branch on the answers would be guessed wrong as
      // often as they differ.
      kept_[m] = block[i];
      m += holds;
    }
    return std::span<const NodeId>(kept_.data(), m);
  }
  // The number of the nodes of `block` that pass.
  std::uint64_t count(std::span<const NodeId> block) {
    if (conds_.size() == 1 && columns_.front()) {
      return columns_.front()->count_scanned(block, [&](NodeId id) { return passes(0, id); });
    }
    return passing(block).size();
  }

 private:
  using Truth = ColumnCondition::Truth;
  bool passes(std::size_t k, NodeId id) {
    row_.set(slot_, Binding::node(id));
    return compiled_.passes(*conds_[k], row_);
  }

  SlotExprs compiled_;
  std::vector<const syntax::Expr*> conds_;
  std::vector<std::optional<ColumnCondition>> columns_;
  Slot slot_;
  Assignment row_;
  std::vector<Truth> truths_;
  std::vector<NodeId> kept_;
};

}  // namespace torvel::runtime
