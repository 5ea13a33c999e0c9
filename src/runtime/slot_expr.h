// SlotExpr: an expression resolved once against the statement's variables and the store's
// property columns, evaluated over a row's slots without a name lookup or an allocation.
//
// It takes what most conditions and computed items are made of: constants that are numbers,
// booleans or NULL, properties of the row's nodes and edges, + - * / % and unary minus,
// comparisons, AND, OR and NOT, IS [NOT] NULL, CASE and COALESCE. Values are numbers, booleans
// and NULL only. Wherever the evaluator could give anything else for a row (an error, a text,
// a date, a variable bound by a comprehension or an outer row, a property stored as a text)
// the compiled form declines that row and the caller asks Runtime::run_expr, so that results,
// errors and their messages stay the evaluator's own. An expression with anything else in it
// does not compile at all.
//
// Properties come from the store's columns once a few hundred rows have read them and the
// graph stays fixed for the statement (the columns' entries for elements with pending changes
// are read through the store as the evaluator reads them); before that, and for a statement
// that changes the graph, from the store's per-element read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/value.h"
#include "runtime/assignment.h"
#include "store/lazy.h"
#include "syntax/expr.h"

namespace torvel::runtime {

class Runtime;
using ExprResult = std::expected<model::Value, std::string>;

// A value of the compiled form: NULL, an integer, a float or a boolean.
struct SlotValue {
  enum class Kind : std::uint8_t { Null, Int, Float, Bool };
  Kind kind = Kind::Null;
  std::int64_t i = 0;  // Int; Bool as 0 or 1
  double f = 0.0;      // Float

  static SlotValue null() { return {}; }
  static SlotValue of_int(std::int64_t v) { return {Kind::Int, v, 0.0}; }
  static SlotValue of_float(double v) { return {Kind::Float, 0, v}; }
  static SlotValue of_bool(bool v) { return {Kind::Bool, v ? 1 : 0, 0.0}; }
  model::Value to_value() const;
};

// l op r for op one of + - * / and MOD, and -v, as the evaluator computes them: NULLs propagate,
// integers stay exact; false where the evaluator must answer (an overflow, an integer division
// by zero, a boolean operand, MOD of a float), which raises its own error.
bool slot_arith(syntax::BinOp op, const SlotValue& l, const SlotValue& r, SlotValue& out);
bool slot_neg(SlotValue& v);
// ABS(v), as the evaluator gives it: false for an integer out of range or a boolean.
bool slot_abs(SlotValue& v);

class SlotExpr {
 public:
  // None where `e` holds anything the compiled form does not take. Resolves the variables
  // through rt.vars(), which must be the running statement's.
  static std::optional<SlotExpr> compile(const Runtime& rt, const syntax::Expr& e);

  // The value of the expression for `row` in `out`; false where run_expr must answer.
  bool eval(Runtime& rt, const Assignment& row, SlotValue& out);

 private:
  enum class Code : std::uint8_t {
    Const, Prop, Add, Sub, Mul, Div, Mod, Neg, Lt, Gt, Le, Ge, Eq, Ne, And, Or, Not, IsNull, IsNotNull, Case, Coalesce
  };
  // One node of the tree; operands by index into nodes_.
  struct Node {
    Code code = Code::Const;
    std::uint32_t a = 0, b = 0;  // operands; Prop: its index in props_; Case, Coalesce: first
                                 // index in list_ and the count of entries there
    std::int32_t otherwise = -1;  // Case: the ELSE node, -1 without one
    SlotValue constant;           // Const
  };
  // A property of one variable, read by id from the columns once they are made.
  struct Prop {
    Slot slot;
    std::string name;
    std::uint32_t reads = 0;  // rows read before the columns are asked for
    bool asked = false;       // the columns may be made now
    // Each made on the first element of its kind once asked: a property of nodes alone never
    // makes a column over every edge.
    bool nodes_made = false, edges_made = false;
    std::optional<store::LazyGraphStore::PropScan> nodes, edges;
  };

  std::optional<std::uint32_t> add(const Runtime& rt, const syntax::Expr& e);
  bool at(std::uint32_t i, Runtime& rt, const Assignment& row, SlotValue& out);
  bool read(Prop& p, Runtime& rt, const Assignment& row, SlotValue& out);

  std::vector<Node> nodes_;        // the root last
  std::vector<std::uint32_t> list_;  // CASE: condition, result per branch; COALESCE: arguments
  std::vector<Prop> props_;
};

// The compiled forms of the expressions one loop evaluates, made on each one's first use and
// kept for the object's life (the expressions must outlive it: they are found by address).
// Off (TORVEL_DISABLE_COMPILED_EXPR), every expression goes to run_expr.
class SlotExprs {
 public:
  explicit SlotExprs(Runtime& rt);
  // What Runtime::passes gives: whether `cond` is true for the row.
  bool passes(const syntax::Expr& cond, const Assignment& row);
  // What Runtime::run_expr gives for the row.
  ExprResult eval(const Assignment& row, const syntax::Expr& e);
  // The compiled form of `e`, null where it does not compile or the switch is off.
  SlotExpr* of(const syntax::Expr& e);

 private:
  Runtime& rt_;
  bool on_;
  std::vector<std::pair<const syntax::Expr*, std::unique_ptr<SlotExpr>>> made_;  // null: does not compile
};

}  // namespace torvel::runtime
