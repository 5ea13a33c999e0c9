// SlotExpr: an expression resolved once against the statement's variables and the store's
// property columns, evaluated over a row's slots without a name lookup or an allocation.
//
// It takes what most conditions and computed items are made of: constants that are numbers,
// booleans or NULL, properties of the row's nodes and edges, + - * / % and unary minus,
// comparisons, AND, OR and NOT, IS [NOT] NULL, CASE, COALESCE, and IN a list of integers. Values are numbers, booleans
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

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/value.h"
#include "runtime/assignment.h"
#include "store/lazy.h"
#include "store/stored_columns.h"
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
  // `v` as a value of the compiled form into `out`; false for a value of another kind.
  static bool of(const model::Value& v, SlotValue& out);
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

  // Evaluation by element, for a scan that reads one node variable's properties by node id
  // instead of binding a row per node. Gives what eval gives for a row binding that variable
  // to the node, and declines where eval would.
  //
  // The one variable whose properties the expression reads; none where it reads two. An
  // expression that reads no property gives `nothing_read`.
  std::optional<Slot> only_var(Slot nothing_read) const;
  // Makes the node columns of the properties read (once; where a column cannot be made, the
  // store's per-node read answers). REQUIRES: before eval_node.
  void use_node_columns(const store::LazyGraphStore& g);
  // The value for node `n`; false where run_expr must answer.
  bool eval_node(const store::LazyGraphStore& g, NodeId n, SlotValue& out);
  // The column every property read is of, where there is exactly one property name; null
  // otherwise (or before use_node_columns). The value then depends on the node's entry alone.
  const store::LazyGraphStore::PropScan* one_column() const;
  // The value for a node whose one_column() entry is `state` (raw() form) with `word`; false
  // where run_expr must answer or the entry is not one a column settles (kOther).
  bool eval_entry(std::uint8_t state, std::uint64_t word, SlotValue& out);
  // The values for a run of nodes whose entries of the one property read (one_column()) are
  // the floats `xs`: out[j] what eval_entry gives for the float xs[j], each a float. False,
  // with `out` untouched, where the expression is not arithmetic (+ - * / and unary minus) of
  // that property and numeric constants, the one form in which a float entry always gives a
  // float: a scan then settles a block of nodes in a few flat loops instead of a tree walk per
  // node. REQUIRES: out.size() >= xs.size().
  bool eval_floats(std::span<const double> xs, std::span<double> out);
  // Whether eval_floats takes this expression.
  bool has_float_form();

  // The batch form, for a condition over the properties of node variables evaluated for a batch
  // of rows a step at a time in flat loops, instead of a tree walk per row: + - * and unary
  // minus of numeric properties and constants, compared (< > <= >=), and AND, OR and NOT of such
  // comparisons; over integers also = <> and IN a list, over floats also /. It comes in two
  // kinds, one over integer properties and one over float ones; each batch is evaluated by the
  // one its rows' values take (the integer one first). Whether the expression has either.
  bool has_batch_form();
  // For a batch of rows that bind the node variable vars[v] to ids[v][j] in row j (each span of
  // one length): out[j] 1 where the condition is true for row j, 0 where false, and 2 where eval
  // must answer: a property not of the kind's type in its column (absent, another type, a
  // pending change), or integer arithmetic that overflows, whose error is the evaluator's.
  // False, with `out` untouched, where the expression has no batch form or reads another
  // variable.
  // A variable among `edges` is an edge variable, ids[v] edge ids and its properties read from
  // the edge columns.
  // REQUIRES: use_node_columns(g) before (use_edge_columns for those of edges); out.size() >= the
  // batch's rows.
  bool batch_truths(std::span<const Slot> vars, std::span<const std::span<const NodeId>> ids,
                    std::span<std::uint8_t> out, std::span<const Slot> edges = {});
  // Makes the edge columns of the properties read of edge variable `edge` (once; where a column
  // cannot be made, batch_truths declines).
  void use_edge_columns(const store::LazyGraphStore& g, Slot edge);

 private:
  enum class Code : std::uint8_t {
    Const, Prop, Add, Sub, Mul, Div, Mod, Neg, Lt, Gt, Le, Ge, Eq, Ne, And, Or, Not, IsNull, IsNotNull, Case, Coalesce,
    In  // `x IN [integers]`: b the list's index in in_lists_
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
  // at() with each property read by `read(Prop&, SlotValue&)`, which gives false to decline.
  template <typename Read>
  bool at_with(std::uint32_t i, Read& read, SlotValue& out);
  bool read(Prop& p, Runtime& rt, const Assignment& row, SlotValue& out);

  // One step of eval_floats' form: a register per step, an operand a step's register (by
  // index) or a constant.
  struct FloatStep {
    Code code = Code::Prop;           // Prop, Add, Sub, Mul, Div or Neg
    std::int32_t a = -1, b = -1;      // operand steps; -1: the constant beside
    double ca = 0.0, cb = 0.0;        // constant operands
  };
  enum class FloatForm : std::uint8_t { Unknown, None, Made };
  void make_float_form();

  // One step of a batch form: a register per step, an operand a step's register (by index) or a
  // constant; a comparison's or a boolean's register holds 0 or 1.
  enum class Num : std::uint8_t { Int, Real };
  struct BatchStep {
    Code code = Code::Prop;       // Prop, Add, Sub, Mul, Div, Neg, a comparison, In, And, Or or Not
    std::int32_t a = -1, b = -1;  // operand steps; -1: the constant beside
    std::int64_t ca = 0, cb = 0;  // constant operands of the integer kind
    double fa = 0.0, fb = 0.0;    // ... and of the float kind
    std::uint32_t prop = 0;       // Prop: its index in props_; In: its list in in_lists_
  };
  struct BatchForm {
    FloatForm state = FloatForm::Unknown;
    std::vector<BatchStep> steps;  // the root's step last
  };
  void make_batch_form(Num num);
  // The batch's rows by form `num`: out as batch_truths gives it; the number of rows left to eval.
  template <class T>
  std::size_t run_batch(Num num, std::span<const std::size_t> var_of,
                        std::span<const store::LazyGraphStore::PropScan* const> scans,
                        std::span<const std::span<const NodeId>> ids, std::vector<T>& regs, std::span<std::uint8_t> out);

  std::vector<Node> nodes_;        // the root last
  std::vector<std::uint32_t> list_;  // CASE: condition, result per branch; COALESCE: arguments
  std::vector<std::vector<std::int64_t>> in_lists_;  // IN: the integers listed
  std::vector<Prop> props_;
  FloatForm float_form_ = FloatForm::Unknown;
  std::vector<FloatStep> float_steps_;  // the root's step last
  std::vector<double> float_regs_;      // a register per step, float_cap_ values each
  std::size_t float_cap_ = 0;
  std::array<BatchForm, 2> batch_;         // by Num
  Num batch_num_ = Num::Int;               // the kind the last batch's rows took
  bool batch_settled_ = false;             // the other kind was tried and took no more rows
  std::vector<std::int64_t> int_regs_;     // a register per step, batch_cap_ values each
  std::vector<double> real_regs_;
  std::vector<std::uint8_t> batch_bad_;    // per row: eval must answer
  std::vector<std::uint8_t> batch_other_;  // the other kind's answers, while it is tried
  // Per property, made once per batch_truths call without an allocation: the variable it reads
  // (by place in the call's vars) and the column it is read from.
  std::vector<std::size_t> batch_var_of_;
  std::vector<const store::LazyGraphStore::PropScan*> batch_scans_;
  std::size_t batch_cap_ = 0;
};

// An expression of one node variable's properties evaluated by node id, for a scan over the
// nodes of a pattern that makes no row per node. Where it reads one property, its value for an
// entry that carries the whole value (absent, a small integer) is evaluated once per distinct
// entry and kept.
class NodeExpr {
 public:
  // REQUIRES: compiled.only_var() is the scanned node's variable.
  NodeExpr(const syntax::Expr& e, SlotExpr compiled) : expr_(&e), compiled_(std::move(compiled)) {}
  // An expression whose value per node the caller has at hand (a VALUE answered for every node
  // at once, by a grouping on the node): at() reads it once given by use_values, and declines
  // before.
  explicit NodeExpr(const syntax::Expr& e) : expr_(&e) {}
  // The values by node id: values[n] where set[n], else `none`. They must outlive the reads.
  void use_values(const std::vector<model::Value>& values, const std::vector<bool>& set, const model::Value& none) {
    values_ = &values;
    set_ = &set;
    none_ = &none;
  }
  // Makes the columns read. REQUIRES: before at().
  void start(const store::LazyGraphStore& g) {
    if (!compiled_) return;
    compiled_->use_node_columns(g);
    column_ = compiled_->one_column();
  }
  const syntax::Expr& expr() const { return *expr_; }
  // The value for node n, as SlotExpr::eval gives it for a row binding the variable to n;
  // false where the evaluator must answer.
  bool at(const store::LazyGraphStore& g, NodeId n, SlotValue& out) {
    if (column_ != nullptr) {
      const std::uint8_t st = column_->state_of(n);
      if (by_state(st)) return at_state(st, out);
    }
    if (!compiled_) {
      if (values_ == nullptr) return false;
      return SlotValue::of(n < values_->size() && (*set_)[n] ? (*values_)[n] : *none_, out);
    }
    return compiled_->eval_node(g, n, out);
  }
  // compiled.eval_floats: the values for a run of nodes whose one column() entries are the
  // floats `xs`; false where the expression has no such form.
  bool floats(std::span<const double> xs, std::span<double> out) { return compiled_ && compiled_->eval_floats(xs, out); }
  bool has_float_form() { return compiled_ && compiled_->has_float_form(); }
  // The one column read (the expression reads one property), or null.
  const store::LazyGraphStore::PropScan* column() const { return column_; }
  // Whether a state_of() byte of column() carries the whole value: absent, a small integer.
  static bool by_state(std::uint8_t st) {
    return st == store::StoredColumns::kAbsent || st >= store::StoredColumns::kSmallInt;
  }
  // at() for a node whose column() state byte is `st`. REQUIRES: by_state(st).
  bool at_state(std::uint8_t st, SlotValue& out) {
    using store::StoredColumns;
    Memo& m = memo_[st];
    if (m.known == 0) {
      const bool taken = st == StoredColumns::kAbsent
                             ? compiled_->eval_entry(StoredColumns::kAbsent, 0, m.value)
                             : compiled_->eval_entry(StoredColumns::kInt, st - StoredColumns::kSmallInt, m.value);
      m.known = taken ? 1 : 2;
    }
    out = m.value;
    return m.known == 1;
  }

 private:
  struct Memo {
    std::uint8_t known = 0;  // 0 not evaluated, 1 the value, 2 the evaluator answers
    SlotValue value;
  };
  const syntax::Expr* expr_;
  std::optional<SlotExpr> compiled_;  // none: the values given by use_values
  const std::vector<model::Value>* values_ = nullptr;
  const std::vector<bool>* set_ = nullptr;
  const model::Value* none_ = nullptr;
  const store::LazyGraphStore::PropScan* column_ = nullptr;  // the one column read, if one
  std::array<Memo, 256> memo_{};                             // by the column's state byte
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

// The conjuncts of a WHERE that a loop over rows of node ids leaves to their expressions and
// that have a batch form: each asked of a batch of rows at once (SlotExpr::batch_truths), its
// answer for a row read back as the loop tests that conjunct on the row. The expressions must
// outlive it.
class BatchedConjuncts {
 public:
  // Takes `cond` where its compiled form in `forms` has a batch form, and makes the columns it
  // reads: the edge columns for the variables among `edges`, the node columns for the others.
  // REQUIRES: the statement leaves the graph as it is while the answers are read.
  void add(SlotExprs& forms, const syntax::Expr& cond, const store::LazyGraphStore& g,
           std::span<const Slot> edges = {}) {
    SlotExpr* form = forms.of(cond);
    if (form == nullptr || !form->has_batch_form()) return;
    for (const Slot e : edges) form->use_edge_columns(g, e);
    form->use_node_columns(g);
    entries_.push_back({&cond, form, {}});
  }
  bool empty() const { return entries_.empty(); }
  // Asks each conjunct of the rows that bind vars[v] to ids[v][j] (each span of one length), the
  // variables among `edges` to edge ids.
  void ask(std::span<const Slot> vars, std::span<const std::span<const NodeId>> ids, std::span<const Slot> edges = {}) {
    for (Entry& e : entries_) {
      e.truths.resize(ids.empty() ? 0 : ids.front().size());
      if (!e.form->batch_truths(vars, ids, e.truths, edges)) e.truths.clear();
    }
  }
  // Row j's answer for `cond` in the last batch asked: none where its expression must answer.
  std::optional<bool> answer(const syntax::Expr& cond, std::size_t j) const {
    for (const Entry& e : entries_) {
      if (e.cond == &cond && j < e.truths.size() && e.truths[j] < 2) return e.truths[j] == 1;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    const syntax::Expr* cond;
    SlotExpr* form;
    std::vector<std::uint8_t> truths;
  };
  std::vector<Entry> entries_;
};

}  // namespace torvel::runtime
