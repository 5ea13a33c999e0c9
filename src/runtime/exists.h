// EXISTS { ... } and NOT EXISTS { ... }: whether a subquery's MATCH part has a row.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model/value.h"
#include "runtime/assignment.h"
#include "runtime/engine.h"
#include "syntax/query.h"

namespace torvel::runtime {

class Runtime;

// Bool(the MATCH part of `q` has a row for the outer `row`, negated when `negated`).
//
// Uncorrelated and parameter-only bodies run once per distinct parameter binding and stop at
// their first row. A body with shared variables is answered per key: a body of one directed
// edge by walking the adjacency of a pinned end (TORVEL_DISABLE_EDGE_PROBE turns that off),
// else by a pinned triejoin run when the triejoin can take it; otherwise by one batch run (per
// parameter binding) collecting the keys that have rows: a hash semi-join. A shared variable that the outer row binds only as a
// scalar matches nothing. Never fails: errors inside the body drop rows there.
model::Value eval_exists(Runtime& rt, const Assignment& row, const syntax::Query& q, bool negated);

// WHERE conditions over two node variables x and y, answered for many pairs (x, y) of node ids:
// the conjuncts of the forms
//   x <> y, x = y, NOT x = y (either way round), and
//   EXISTS / NOT EXISTS { MATCH (x)-[:L]->(y) }: a body of one MATCH of one edge pattern
//   without a variable between the node patterns of x and y, of any direction, either way round
// are tested on the ids alone: bind_x marks the far ends of x's edges once, and each y is then
// a look-up. Every other conjunct is left to the general evaluation (rest()), over a row that
// binds x and y; the pair passes when both parts hold. TORVEL_DISABLE_EXISTS_EDGE_TEST leaves
// every conjunct to the general evaluation.
//
// Borrows the runtime and the conditions for its life. REQUIRES: the graph stays as it is
// between bind_x and the holds() calls that follow it.
class NodePairTest {
 public:
  // `width`: one past the highest node id that bind_x or holds may see.
  NodePairTest(Runtime& rt, std::span<const syntax::Expr* const> conds, std::string_view x, std::string_view y,
               std::size_t width);
  // Fixes x for the holds() calls until the next bind_x.
  void bind_x(NodeId x);
  // Whether the conjuncts tested on ids hold for the bound x and this y.
  bool holds(NodeId y) const;
  // The conjuncts left to the general evaluation.
  std::span<const syntax::Expr* const> rest() const { return rest_; }

 private:
  struct EdgeAtom {
    bool negated = false;                        // NOT EXISTS
    syntax::PatternKind kind{};                  // the body's edge pattern as written
    bool x_left = true;                          // x's node pattern is the body's left one
    const syntax::Descriptor* edge = nullptr;    // its descriptor (null: none)
    const syntax::PathPattern* edge_pattern = nullptr;
    const syntax::Descriptor* x_node = nullptr;  // the body's node pattern of x
    const syntax::Descriptor* y_node = nullptr;  // ... and of y
  };
  // Whether `e` is one of the forms tested on ids; adds it when it is.
  bool compile(const syntax::Expr& e, std::string_view x, std::string_view y);

  Runtime& rt_;
  std::vector<const syntax::Expr*> rest_;
  std::vector<EdgeAtom> atoms_;          // at most 8: one bit each in marks_
  // By atom: its edge test as the label's list or the edges it marks, made at the first bind_x,
  // so that no edge's label is looked up by name.
  std::vector<EdgeMembers> members_;
  bool must_differ_ = false;             // x <> y
  bool must_equal_ = false;              // x = y
  NodeId x_ = 0;
  std::vector<std::uint8_t> marks_;      // by node: bit i set when atom i's edge reaches it from x
  std::vector<NodeId> marked_;           // nodes with a bit set
};

}  // namespace torvel::runtime
