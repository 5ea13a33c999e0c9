// Expressions of the statement language: the tree `Expr`, its operators `BinOp` and `UnOp`,
// aggregates (`Aggregator`), the typing rule of every operator and the structural walks that
// later stages ask of an expression.
//
// An Expr owns its whole tree, subquery bodies included: copying copies deeply, == compares
// structurally (variant, then payload field by field, constants as model::Value compares).
// Nothing is shared and no operation here changes a tree.
//
// Building: every variant has a nested struct and a factory, e.g.
//   Expr::binop(BinOp::Add, Expr::var("a"), Expr::constant(model::Value(1)))
// or directly from the variant struct: Expr e = Expr::Var{"x"};
// Reading: e.kind() for a switch, e.get_if<Expr::Binop>() or e.node for std::visit.
//
// Subqueries hold a Query (syntax/query.h); include that header wherever a ValueSubquery,
// Exists or NotExists node is built or read.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>

#include "model/value.h"
#include "typing/simple_type.h"
#include "util/box.h"

namespace torvel::syntax {

template <class T>
using Box = util::Box<T>;

struct Query;
struct Aggregator;

// Variable names in bytewise order (std::string compares its bytes as unsigned char).
using VarSet = std::set<std::string, std::less<>>;

// The position of an operator is part of the contract: the execution engine passes it as the
// comparison code of its value comparison.
enum class BinOp : std::uint8_t {
  Add, Sub, Mul, Div, Mod, Lt, Gt, Le, Ge, Eq, Ne, And, Or,
  Is,  // type test: x IS type
  As,  // type assertion: x AS type
  In,  // list membership
};
enum class UnOp : std::uint8_t { Neg, Not };

// "+", "-", "*", "/", "MOD", "<", ">", "<=", ">=", "=", "!=", "and", "or", "TYPED", "as", "in".
std::string_view text_of(BinOp op);
// "-", "not".
std::string_view text_of(UnOp op);

// The typing rule of a binary operator: expected operand types and the result type.
struct BinOpDelta {
  typing::SimpleType left;
  typing::SimpleType right;
  typing::SimpleType result;
  bool operator==(const BinOpDelta&) const = default;
};
struct UnOpDelta {
  typing::SimpleType operand;
  typing::SimpleType result;
  bool operator==(const UnOpDelta&) const = default;
};

// BinOp::delta: what operands `op` expects given operand types l and r, and what it yields.
// A result of Zero means the operator cannot apply to these types.
BinOpDelta delta(BinOp op, const typing::SimpleType& l, const typing::SimpleType& r);
// UnOp::delta: Not takes and gives bool, Neg numeric; neither adds null.
UnOpDelta delta(UnOp op);
// BinOp::orderable: whether values of t can be ordered (a union when both members can).
bool orderable(const typing::SimpleType& t);

enum class ExprKind : std::uint8_t {
  Const, Var, AttrLookup, FieldAccess, Binop, Unop, IsNull, Coalesce, Call, Record,
  ValueSubquery, Case, ListComprehension, Type, Exists, NotExists, Agg,
};

struct Expr {
  struct Const {
    model::Value value;
    bool operator==(const Const&) const = default;
  };
  struct Var {
    std::string name;
    bool operator==(const Var&) const = default;
  };
  // Property `attr` of the element bound to `var`.
  struct AttrLookup {
    std::string var;
    std::string attr;
    bool operator==(const AttrLookup&) const = default;
  };
  // Field of a record-valued expression.
  struct FieldAccess {
    Box<Expr> base;
    std::string field;
    bool operator==(const FieldAccess&) const = default;
  };
  struct Binop {
    BinOp op;
    Box<Expr> left;
    Box<Expr> right;
    bool operator==(const Binop&) const = default;
  };
  struct Unop {
    UnOp op;
    Box<Expr> operand;
    bool operator==(const Unop&) const = default;
  };
  struct IsNull {
    Box<Expr> operand;
    bool negated = false;  // IS NOT NULL
    bool operator==(const IsNull&) const = default;
  };
  struct Coalesce {
    std::vector<Expr> args;  // at least two when built by the grammar
    bool operator==(const Coalesce&) const = default;
  };
  struct Call {
    std::string name;  // canonical upper-case function name
    std::vector<Expr> args;
    bool operator==(const Call&) const = default;
  };
  struct RecordField;
  // RECORD { name: value, ... } in source order, duplicate names kept.
  struct Record {
    std::vector<RecordField> fields;
    bool operator==(const Record&) const = default;
  };
  struct ValueSubquery {
    Box<Query> body;
    bool operator==(const ValueSubquery&) const = default;
  };
  struct CaseBranch;
  struct Case {
    std::vector<CaseBranch> branches;
    std::optional<Box<Expr>> else_expr;
    bool operator==(const Case&) const = default;
  };
  // [var IN source WHERE filter | body]
  struct ListComprehension {
    std::string var;
    Box<Expr> source;
    std::optional<Box<Expr>> filter;
    Box<Expr> body;
    bool operator==(const ListComprehension&) const = default;
  };
  // A type expression: right operand of IS / AS, CAST target.
  struct Type {
    typing::SimpleType type;
    bool operator==(const Type&) const = default;
  };
  struct Exists {
    Box<Query> body;
    bool operator==(const Exists&) const = default;
  };
  struct NotExists {
    Box<Query> body;
    bool operator==(const NotExists&) const = default;
  };
  struct Agg {
    Box<Aggregator> agg;
    bool operator==(const Agg&) const = default;
  };

  // Alternative order is the tag order (ExprKind).
  using Variant = std::variant<Const, Var, AttrLookup, FieldAccess, Binop, Unop, IsNull, Coalesce,
                               Call, Record, ValueSubquery, Case, ListComprehension, Type, Exists,
                               NotExists, Agg>;
  Variant node;

  // From any variant struct: Expr e = Expr::Var{"x"};
  // All special members are out of line: destroying a subquery needs the complete Query.
  Expr(Const n);
  Expr(Var n);
  Expr(AttrLookup n);
  Expr(FieldAccess n);
  Expr(Binop n);
  Expr(Unop n);
  Expr(IsNull n);
  Expr(Coalesce n);
  Expr(Call n);
  Expr(Record n);
  Expr(ValueSubquery n);
  Expr(Case n);
  Expr(ListComprehension n);
  Expr(Type n);
  Expr(Exists n);
  Expr(NotExists n);
  Expr(Agg n);
  Expr(const Expr&);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr&);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();
  friend bool operator==(const Expr& a, const Expr& b);

  static Expr constant(model::Value v);
  static Expr var(std::string name);
  static Expr attr(std::string var, std::string attr);
  static Expr field(Expr base, std::string field);
  static Expr binop(BinOp op, Expr left, Expr right);
  static Expr unop(UnOp op, Expr operand);
  static Expr is_null(Expr operand, bool negated);
  static Expr coalesce(std::vector<Expr> args);
  static Expr call(std::string name, std::vector<Expr> args);
  static Expr record(std::vector<RecordField> fields);
  static Expr value_subquery(Query body);
  static Expr case_(std::vector<CaseBranch> branches, std::optional<Expr> else_expr);
  static Expr list_comprehension(std::string var, Expr source, std::optional<Expr> filter,
                                 Expr body);
  static Expr type(typing::SimpleType t);
  static Expr exists(Query body);
  static Expr not_exists(Query body);
  static Expr agg(Aggregator a);

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }

  // Whether the value conforms to the type; null conforms to Star, Null and unions holding
  // either, and no value conforms to Zero or a Group type.
  static bool value_is_type(const model::Value& v, const typing::SimpleType& t);

  // The four walks below visit the same children in the same order and enter neither
  // subquery bodies nor aggregate arguments.
  bool contains_agg() const;
  bool contains_subquery() const;
  // Adds the variables the expression reads (Var names, AttrLookup vars) to `out`; a list
  // comprehension's own variable is not counted inside its filter and body.
  void referenced_vars(VarSet& out) const;
  // Calls `f` once per aggregate, in visiting order.
  void walk_aggs(absl::FunctionRef<void(const Aggregator&)> f) const;
  // Whether some aggregate met by walk_aggs is a row aggregate, i.e. not element-wise over a
  // group variable (Aggregator::is_elementwise with the same membership test).
  bool has_row_aggregate(absl::FunctionRef<bool(std::string_view)> is_group_var) const;
};

struct Expr::RecordField {
  std::string name;
  Expr value;
  bool operator==(const RecordField&) const = default;
};

struct Expr::CaseBranch {
  Expr cond;
  Expr result;
  bool operator==(const CaseBranch&) const = default;
};

enum class GeneralSetKind : std::uint8_t { Count, Sum, Avg, Min, Max, CollectList };
enum class SetQuantifier : std::uint8_t { All = 0, Distinct = 1 };

// "COUNT", "SUM", "AVG", "MIN", "MAX", "COLLECT_LIST".
std::string_view text_of(GeneralSetKind k);

// COUNT(*) or kind([DISTINCT] expr); owned by an Expr::Agg.
struct Aggregator {
  struct CountStar {
    bool operator==(const CountStar&) const = default;
  };
  struct GeneralSet {
    GeneralSetKind kind;
    SetQuantifier quantifier;
    Expr expr;
    bool operator==(const GeneralSet&) const = default;
  };
  std::variant<CountStar, GeneralSet> node;

  static Aggregator count_star() { return {CountStar{}}; }
  static Aggregator general_set(GeneralSetKind kind, SetQuantifier q, Expr e) {
    return {GeneralSet{kind, q, std::move(e)}};
  }
  bool is_count_star() const { return node.index() == 0; }
  // Whether the aggregate applies element-wise to a group variable: a GeneralSet aggregate
  // whose argument reads at least one name for which is_group_var holds. COUNT(*) never is;
  // with no group variables nothing is.
  bool is_elementwise(absl::FunctionRef<bool(std::string_view)> is_group_var) const;
  const GeneralSet* general() const { return std::get_if<GeneralSet>(&node); }
  bool operator==(const Aggregator&) const = default;
};

// Text forms, used in messages and in the text of subquery expressions.
void append_text(std::string& out, const Expr& e);
void append_text(std::string& out, const Aggregator& a);
std::string to_string(const Expr& e);
std::string to_string(const Aggregator& a);

// Calls f on each direct child of `e` (an Expr, const or not) in the visiting order of the
// walks above. Subquery bodies and aggregate arguments are not children here.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_child(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          f(*n.base);
        } else if constexpr (std::is_same_v<N, Expr::Binop>) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<N, Expr::Unop> || std::is_same_v<N, Expr::IsNull>) {
          f(*n.operand);
        } else if constexpr (std::is_same_v<N, Expr::Coalesce> || std::is_same_v<N, Expr::Call>) {
          for (auto& a : n.args) f(a);
        } else if constexpr (std::is_same_v<N, Expr::Record>) {
          for (auto& fld : n.fields) f(fld.value);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          for (auto& b : n.branches) {
            f(b.cond);
            f(b.result);
          }
          if (n.else_expr) f(**n.else_expr);
        } else if constexpr (std::is_same_v<N, Expr::ListComprehension>) {
          f(*n.source);
          if (n.filter) f(**n.filter);
          f(*n.body);
        }
      },
      e.node);
}

}  // namespace torvel::syntax
