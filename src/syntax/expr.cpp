/*
 * Builds expression trees, gives operators their spelling and typing rules, checks values against
 * types, and walks or prints a tree. Factories fill a variant struct, which a constructor moves
 * into the node. The walks recurse through one child visitor that stops at aggregates and subquery
 * bodies, so the element-wise test has to start a fresh walk from an aggregate's argument; its
 * answer feeds the row-aggregate check through walk_aggs. Printing recurses over a single string
 * passed in by the caller, and the aggregate and expression printers call each other.
 */
#include "syntax/expr.h"

#include "syntax/query.h"
#include "syntax/walk.h"
#include "util/error.h"

namespace torvel::syntax {

using typing::SimpleType;
using SK = SimpleType::Kind;

// ---- Special members: here, where Query is complete. ----

Expr::Expr(const Expr&) = default;
// noexcept lets std::vector<Expr> move its elements when it grows; without it, a reallocation
// would copy whole trees.
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr&) = default;
Expr& Expr::operator=(Expr&&) noexcept = default;
Expr::~Expr() = default;
Expr::Expr(Const n) : node(std::move(n)) {}
Expr::Expr(Var n) : node(std::move(n)) {}
Expr::Expr(AttrLookup n) : node(std::move(n)) {}
Expr::Expr(FieldAccess n) : node(std::move(n)) {}
Expr::Expr(Binop n) : node(std::move(n)) {}
Expr::Expr(Unop n) : node(std::move(n)) {}
Expr::Expr(IsNull n) : node(std::move(n)) {}
Expr::Expr(Coalesce n) : node(std::move(n)) {}
Expr::Expr(Call n) : node(std::move(n)) {}
Expr::Expr(Record n) : node(std::move(n)) {}
Expr::Expr(ValueSubquery n) : node(std::move(n)) {}
Expr::Expr(Case n) : node(std::move(n)) {}
Expr::Expr(ListComprehension n) : node(std::move(n)) {}
Expr::Expr(Type n) : node(std::move(n)) {}
Expr::Expr(Exists n) : node(std::move(n)) {}
Expr::Expr(NotExists n) : node(std::move(n)) {}
Expr::Expr(Agg n) : node(std::move(n)) {}
bool operator==(const Expr& a, const Expr& b) { return a.node == b.node; }

// ---- Factories ----

Expr Expr::constant(model::Value v) { return Const{std::move(v)}; }
Expr Expr::var(std::string name) { return Var{std::move(name)}; }
Expr Expr::attr(std::string var, std::string attr) {
  return AttrLookup{std::move(var), std::move(attr)};
}
Expr Expr::field(Expr base, std::string field) {
  return FieldAccess{std::move(base), std::move(field)};
}
Expr Expr::binop(BinOp op, Expr left, Expr right) {
  return Binop{op, std::move(left), std::move(right)};
}
Expr Expr::unop(UnOp op, Expr operand) { return Unop{op, std::move(operand)}; }
Expr Expr::is_null(Expr operand, bool negated) { return IsNull{std::move(operand), negated}; }
Expr Expr::coalesce(std::vector<Expr> args) { return Coalesce{std::move(args)}; }
Expr Expr::call(std::string name, std::vector<Expr> args) {
  return Call{std::move(name), std::move(args)};
}
Expr Expr::record(std::vector<RecordField> fields) { return Record{std::move(fields)}; }
Expr Expr::value_subquery(Query body) { return ValueSubquery{std::move(body)}; }
Expr Expr::case_(std::vector<CaseBranch> branches, std::optional<Expr> else_expr) {
  // The struct stores a boxed else while the parameter is a bare optional expression, so a box is
  // made only when there is one; an absent else stays nullopt and prints no ELSE.
  Case c{std::move(branches), std::nullopt};
  if (else_expr) c.else_expr.emplace(std::move(*else_expr));
  return c;
}
Expr Expr::list_comprehension(std::string var, Expr source, std::optional<Expr> filter,
                              Expr body) {
  ListComprehension lc{std::move(var), std::move(source), std::nullopt, std::move(body)};
  if (filter) lc.filter.emplace(std::move(*filter));
  return lc;
}
Expr Expr::type(SimpleType t) { return Type{std::move(t)}; }
Expr Expr::exists(Query body) { return Exists{std::move(body)}; }
Expr Expr::not_exists(Query body) { return NotExists{std::move(body)}; }
Expr Expr::agg(Aggregator a) { return Agg{std::move(a)}; }

// ---- Operator texts ----

std::string_view text_of(BinOp op) {
  // There is no default label, so a compiler that checks enum switches can point out an operator
  // without a text. The results view string literals and stay valid for the whole program.
  switch (op) {
    case BinOp::Add: return "+";
    case BinOp::Sub: return "-";
    case BinOp::Mul: return "*";
    case BinOp::Div: return "/";
    case BinOp::Mod: return "MOD";
    case BinOp::Lt: return "<";
    case BinOp::Gt: return ">";
    case BinOp::Le: return "<=";
    case BinOp::Ge: return ">=";
    case BinOp::Eq: return "=";
    case BinOp::Ne: return "!=";
    case BinOp::And: return "and";
    case BinOp::Or: return "or";
    case BinOp::Is: return "TYPED";
    case BinOp::As: return "as";
    case BinOp::In: return "in";
  }
  util::unreachable("binary operator out of range");
}

std::string_view text_of(UnOp op) {
  switch (op) {
    case UnOp::Neg: return "-";
    case UnOp::Not: return "not";
  }
  util::unreachable("unary operator out of range");
}

std::string_view text_of(GeneralSetKind k) {
  switch (k) {
    case GeneralSetKind::Count: return "COUNT";
    case GeneralSetKind::Sum: return "SUM";
    case GeneralSetKind::Avg: return "AVG";
    case GeneralSetKind::Min: return "MIN";
    case GeneralSetKind::Max: return "MAX";
    case GeneralSetKind::CollectList: return "COLLECT_LIST";
  }
  util::unreachable("aggregate kind out of range");
}

// ---- Operator typing ----

namespace {

SimpleType numeric() { return SimpleType::union_(SimpleType::z(), SimpleType::f()); }
SimpleType or_null(const SimpleType& t) { return SimpleType::union_(t, SimpleType::null()); }
// The flag comes from the operands: Z + F gives Z|F, while Z + (F|Null) gives Z|F|Null.
SimpleType maybe_null(SimpleType t, bool nullable) {
  return nullable ? or_null(t) : t;
}

}  // namespace

bool orderable(const SimpleType& t) {
  switch (t.kind()) {
    // Both members must qualify: Z|Null is orderable because Null counts as orderable, while
    // Z|List is not.
    case SK::Union: return orderable(t.left()) && orderable(t.right());
    case SK::Z:
    case SK::F:
    case SK::B:
    case SK::S:
    case SK::Star:
    case SK::Null:
    case SK::Date:
    case SK::LocalDatetime: return true;
    case SK::Zero:
    case SK::Group:
    case SK::List:
    case SK::Record:
    case SK::Node:
    case SK::Edge:
    case SK::Path: return false;
  }
  util::unreachable("simple type kind out of range");
}

// States what the operator expects without testing l and r against it: Add with a string operand
// still returns a numeric result, so a caller must compare the operand types with left and right
// itself. Here l and r decide only nullability and, for comparisons, whether the result is Zero.
BinOpDelta delta(BinOp op, const SimpleType& l, const SimpleType& r) {
  const bool nullable = SimpleType::has_null(l) || SimpleType::has_null(r);
  // "Exactly the null type": the Null variant itself, not a union holding it.
  const bool exact_null = l.is(SK::Null) || r.is(SK::Null);
  switch (op) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
      return {or_null(numeric()), or_null(numeric()), maybe_null(numeric(), nullable)};
    case BinOp::Mod:
      return {or_null(SimpleType::z()), or_null(SimpleType::z()),
              maybe_null(SimpleType::z(), nullable)};
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::Le:
    case BinOp::Ge: {
      // An operand of exactly Null skips the meet, so a comparison with a null literal is typed as
      // bool even if the two types have nothing in common. Otherwise the common part must be both
      // non-empty and orderable, so comparing two lists with < gives Zero.
      bool comparable = exact_null;
      if (!comparable) {
        const SimpleType m = SimpleType::meet(l, r);
        comparable = !SimpleType::is_empty(m) && orderable(m);
      }
      return {SimpleType::star(), SimpleType::star(),
              comparable ? maybe_null(SimpleType::b(), nullable) : SimpleType::zero()};
    }
    case BinOp::Eq:
    case BinOp::Ne: {
      // Equality needs a common part but no ordering, so two Node types with a non-empty meet may
      // be tested with = although < gives Zero.
      const bool disjoint = !exact_null && SimpleType::is_empty(SimpleType::meet(l, r));
      return {SimpleType::star(), SimpleType::star(),
              disjoint ? SimpleType::zero() : maybe_null(SimpleType::b(), nullable)};
    }
    case BinOp::And:
    case BinOp::Or:
      return {or_null(SimpleType::b()), or_null(SimpleType::b()),
              maybe_null(SimpleType::b(), nullable)};
    case BinOp::Is:
    case BinOp::As:
      // The result is plain bool even when an operand may be null, unlike the operators above.
      return {SimpleType::star(), SimpleType::star(), SimpleType::b()};
    case BinOp::In:
      return {SimpleType::star(), SimpleType::list(SimpleType::star()),
              maybe_null(SimpleType::b(), nullable)};
  }
  util::unreachable("binary operator out of range");
}

UnOpDelta delta(UnOp op) {
  switch (op) {
    case UnOp::Not: return {SimpleType::b(), SimpleType::b()};
    case UnOp::Neg: return {numeric(), numeric()};
  }
  util::unreachable("unary operator out of range");
}

// ---- Value conformance ----

bool Expr::value_is_type(const model::Value& v, const SimpleType& t) {
  // Unions are split first because the cases below compare with one concrete kind. The split
  // happens at this level only: [1, "a"] conforms to List(Z|S) but not to List(Z)|List(S), since
  // neither member accepts both elements.
  if (t.is(SK::Union)) return value_is_type(v, t.left()) || value_is_type(v, t.right());
  if (t.is(SK::Star)) return true;
  using VK = model::ValueKind;
  switch (v.kind()) {
    case VK::Null: return t.is(SK::Null);
    // There is no widening: the integer 1 does not conform to F, though it does to Z|F.
    case VK::Int: return t.is(SK::Z);
    case VK::Float: return t.is(SK::F);
    case VK::Str: return t.is(SK::S);
    case VK::Bool: return t.is(SK::B);
    case VK::List: {
      // The kind is checked before inner() is read. An empty list conforms to every List type, as
      // no element can fail.
      if (!t.is(SK::List)) return false;
      for (const auto& x : v.as_list()) {
        if (!value_is_type(x, t.inner())) return false;
      }
      return true;
    }
    case VK::Record: {
      if (!t.is(SK::Record)) return false;
      const auto& fields = t.fields();
      const auto& rec = v.as_record();
      // Equal sizes plus a lookup of each name make the match exact: {a: 1, b: 2} fails against
      // {a: Z} on size, and {a: 1, c: 2} fails against {a: Z, b: Z} at c. Field order does not
      // matter.
      if (rec.size() != fields.size()) return false;
      for (const auto& [name, x] : rec) {
        const auto it = fields.find(name);
        if (it == fields.end() || !value_is_type(x, it->second)) return false;
      }
      return true;
    }
    // For graph elements only the kind is compared; whatever else the type says is not consulted.
    case VK::Node: return t.is(SK::Node);
    case VK::Edge: return t.is(SK::Edge);
    case VK::Path: return t.is(SK::Path);
    // Nothing the grammar or the operator typing builds names these types; a date still
    // conforms to its own type, which is what a reader of the type would expect.
    case VK::Date: return t.is(SK::Date);
    case VK::LocalDatetime: return t.is(SK::LocalDatetime);
  }
  util::unreachable("value kind out of range");
}

// ---- Walks ----

namespace {

// The direct children in the shared visiting order. Subquery bodies and aggregate arguments
// are not children here.
template <class F>
void for_each_child(const Expr& e, F&& f) {
  for_each_operand(e, f, AggArgs::Skip);
}

// Depth-first search for the first node satisfying `hit`.
template <class P>
bool any_node(const Expr& e, const P& hit) {
  if (hit(e)) return true;
  bool found = false;
  for_each_child(e, [&](const Expr& c) {
    // The callback cannot tell the visitor to stop, so after a hit the flag turns the remaining
    // calls into no-ops.
    if (!found) found = any_node(c, hit);
  });
  return found;
}

}  // namespace

bool Expr::contains_agg() const {
  // True for a + SUM(b), but false when the aggregate sits inside an EXISTS body.
  return any_node(*this, [](const Expr& e) { return e.kind() == ExprKind::Agg; });
}

bool Expr::contains_subquery() const {
  // A subquery inside an aggregate argument, as in SUM(VALUE { ... }), is not found, because an
  // Agg node is a leaf for this walk.
  return any_node(*this, [](const Expr& e) {
    const ExprKind k = e.kind();
    return k == ExprKind::ValueSubquery || k == ExprKind::Exists || k == ExprKind::NotExists;
  });
}

// Names are added to what out already holds, so one set can gather several expressions. An Agg
// node contributes nothing: SUM(n.x) leaves out unchanged.
void Expr::referenced_vars(VarSet& out) const {
  if (const auto* v = get_if<Var>()) {
    out.insert(v->name);
    return;
  }
  if (const auto* a = get_if<AttrLookup>()) {
    out.insert(a->var);
    return;
  }
  if (const auto* lc = get_if<ListComprehension>()) {
    lc->source->referenced_vars(out);
    // The comprehension's variable shadows any outer one inside its filter and body.
    VarSet inner;
    if (lc->filter) (*lc->filter)->referenced_vars(inner);
    lc->body->referenced_vars(inner);
    // Erasing from a separate set keeps outer reads of the same name. For [x IN x WHERE y | x] the
    // source puts x in out, inner goes from {x, y} to {y}, and out ends as {x, y}; erasing from
    // out would lose the outer x.
    inner.erase(lc->var);
    out.merge(inner);
    return;
  }
  for_each_child(*this, [&](const Expr& c) { c.referenced_vars(out); });
}

void Expr::walk_aggs(absl::FunctionRef<void(const Aggregator&)> f) const {
  if (const auto* a = get_if<Agg>()) {
    f(*a->agg);
    return;
  }
  for_each_child(*this, [&](const Expr& c) { c.walk_aggs(f); });
}

bool Expr::has_row_aggregate(absl::FunctionRef<bool(std::string_view)> is_group_var) const {
  bool row = false;
  walk_aggs([&](const Aggregator& a) {
    // Once a row aggregate is found, the rest are not tested. With g as the group variable,
    // SUM(g.x) + COUNT(*) gives true through COUNT(*), while SUM(g.x) alone, or an expression
    // without aggregates, gives false.
    if (!row && !a.is_elementwise(is_group_var)) row = true;
  });
  return row;
}

bool Aggregator::is_elementwise(absl::FunctionRef<bool(std::string_view)> is_group_var) const {
  const GeneralSet* g = general();
  if (!g) return false;
  VarSet read;
  // Names read only inside a subquery of the argument are not collected, so they cannot make the
  // aggregate element-wise.
  g->expr.referenced_vars(read);
  for (const auto& name : read) {
    if (is_group_var(name)) return true;
  }
  return false;
}

// ---- Text forms ----

namespace {

void append_list(std::string& out, const std::vector<Expr>& xs) {
  bool first = true;
  for (const auto& x : xs) {
    // The separator goes before every element but the first, so an empty list appends nothing.
    if (!first) out += ", ";
    first = false;
    append_text(out, x);
  }
}

}  // namespace

void append_text(std::string& out, const Aggregator& a) {
  const auto* g = a.general();
  if (!g) {
    out += "COUNT(*)";
    return;
  }
  out += text_of(g->kind);
  out += '(';
  // The All quantifier leaves no word in the text: SUM(n.x) against SUM(DISTINCT n.x).
  if (g->quantifier == SetQuantifier::Distinct) out += "DISTINCT ";
  append_text(out, g->expr);
  out += ')';
}

void append_text(std::string& out, const Expr& e) {
  // The chain of branches has no catch-all, so a new variant struct would compile and print
  // nothing until it gets a branch here.
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Const>) {
          model::append_text(out, n.value);
        } else if constexpr (std::is_same_v<N, Expr::Var>) {
          out += n.name;
        } else if constexpr (std::is_same_v<N, Expr::AttrLookup>) {
          out += n.var;
          out += '.';
          out += n.attr;
        } else if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          append_text(out, *n.base);
          out += '.';
          out += n.field;
        } else if constexpr (std::is_same_v<N, Expr::Binop>) {
          if (n.op == BinOp::Mod) {
            out += "MOD(";
            append_text(out, *n.left);
            out += ", ";
            append_text(out, *n.right);
            out += ')';
          } else {
            // Parentheses around each infix operation show the tree's shape without precedence
            // rules: multiplying a + b by c prints as ((a + b) * c).
            out += '(';
            append_text(out, *n.left);
            out += ' ';
            out += text_of(n.op);
            out += ' ';
            append_text(out, *n.right);
            out += ')';
          }
        } else if constexpr (std::is_same_v<N, Expr::Unop>) {
          out += text_of(n.op);
          out += ' ';
          append_text(out, *n.operand);
        } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
          out += '(';
          append_text(out, *n.operand);
          out += n.negated ? " IS NOT NULL)" : " IS NULL)";
        } else if constexpr (std::is_same_v<N, Expr::Coalesce>) {
          out += "COALESCE(";
          append_list(out, n.args);
          out += ')';
        } else if constexpr (std::is_same_v<N, Expr::Call>) {
          // The AS form needs exactly two arguments; with any other count CAST prints like an
          // ordinary call.
          if (n.name == "CAST" && n.args.size() == 2) {
            out += "CAST(";
            append_text(out, n.args[0]);
            out += " AS ";
            append_text(out, n.args[1]);
            out += ')';
          } else {
            out += n.name;
            out += '(';
            append_list(out, n.args);
            out += ')';
          }
        } else if constexpr (std::is_same_v<N, Expr::Record>) {
          out += "RECORD { ";
          bool first = true;
          for (const auto& f : n.fields) {
            if (!first) out += ", ";
            first = false;
            out += f.name;
            out += ": ";
            append_text(out, f.value);
          }
          out += " }";
        } else if constexpr (std::is_same_v<N, Expr::ValueSubquery>) {
          out += "VALUE { ";
          // Only the body's matches are passed on, so subqueries that differ elsewhere in the
          // Query can print alike; compare trees with ==, not by their text.
          append_display_subquery(out, n.body->matches);
          out += " }";
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          out += "CASE";
          for (const auto& b : n.branches) {
            out += " WHEN ";
            append_text(out, b.cond);
            out += " THEN ";
            append_text(out, b.result);
          }
          if (n.else_expr) {
            out += " ELSE ";
            append_text(out, **n.else_expr);
          }
          out += " END";
        } else if constexpr (std::is_same_v<N, Expr::ListComprehension>) {
          out += '[';
          out += n.var;
          out += " IN ";
          append_text(out, *n.source);
          // Without a filter the WHERE part is dropped, as in [x IN xs | x.a].
          if (n.filter) {
            out += " WHERE ";
            append_text(out, **n.filter);
          }
          out += " | ";
          append_text(out, *n.body);
          out += ']';
        } else if constexpr (std::is_same_v<N, Expr::Type>) {
          typing::append_text(out, n.type);
        } else if constexpr (std::is_same_v<N, Expr::Exists>) {
          out += "EXISTS { ";
          append_display_subquery(out, n.body->matches);
          out += " }";
        } else if constexpr (std::is_same_v<N, Expr::NotExists>) {
          out += "NOT EXISTS { ";
          append_display_subquery(out, n.body->matches);
          out += " }";
        } else if constexpr (std::is_same_v<N, Expr::Agg>) {
          append_text(out, *n.agg);
        }
      },
      e.node);
}

std::string to_string(const Expr& e) {
  std::string out;
  append_text(out, e);
  return out;
}

std::string to_string(const Aggregator& a) {
  std::string out;
  append_text(out, a);
  return out;
}

}  // namespace torvel::syntax
