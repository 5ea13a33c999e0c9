// The rules of the recursive-descent grammar, one member function per rule.
//
// `Grammar` is the token cursor (parser/cursor.h) plus the depth counters that keep hostile
// input from exhausting the stack. The entry points in parser/grammar.h build one Grammar per
// statement; tests and later stages that need a single rule (an expression, a pattern) may build
// one too. Every rule starts at the current token, consumes what it recognises and returns its
// tree or an error text; the first error ends the parse and is returned unchanged.
//
// Depth. Each construct that makes the parser recurse (parentheses, brackets, braces, calls,
// CASE, prefix operators, subqueries, parenthesised patterns and label expressions) enters one
// nesting level; more than kMaxNesting levels fail with "nesting too deep at position {}" (the
// position of the token that opens the level). Each further operand of a left-nested chain
// (a + b + c, a AND b, pattern concatenation, unions, a.b.c, MATCH statements) deepens the tree
// without deepening the parser; the tree height is held to kMaxTreeHeight with the same
// message, because every later stage walks the tree recursively. A level is also refused when
// the thread's stack is nearly used up, for threads whose stack is too small for the full
// depth. A depth failure is never dropped by the grammar's retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/value.h"
#include "parser/cursor.h"
#include "syntax/dm.h"
#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"
#include "syntax/statement.h"
#include "typing/descriptor_type.h"
#include "typing/label_type.h"
#include "typing/property_type.h"
#include "typing/simple_type.h"
#include "typing/variable_type.h"

namespace torvel::parser {

template <class T>
using Parsed = std::expected<T, std::string>;

// Moves the error of `step`, if it failed, into `acc`.
template <class T>
void absorb(Parsed<T>& acc, Parsed<void> step) {
  if (!step) acc = std::unexpected(std::move(step).error());
}

// Returns the error of a failed Parsed<...> expression from the enclosing rule.
#define TORVEL_TRY(expr)                                             \
  do {                                                               \
    if (auto torvel_try_r_ = (expr); !torvel_try_r_)                 \
      return std::unexpected(std::move(torvel_try_r_).error());      \
  } while (0)

#define TORVEL_CONCAT_INNER_(a, b) a##b
#define TORVEL_CONCAT_(a, b) TORVEL_CONCAT_INNER_(a, b)
#define TORVEL_ASSIGN_IMPL_(tmp, lhs, expr)                          \
  auto tmp = (expr);                                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error());          \
  lhs = std::move(*tmp)
// `lhs = value of expr`, or return its error: TORVEL_ASSIGN(Expr left, term());
#define TORVEL_ASSIGN(lhs, expr) \
  TORVEL_ASSIGN_IMPL_(TORVEL_CONCAT_(torvel_assign_r_, __LINE__), lhs, expr)

inline constexpr int kMaxNesting = 256;
inline constexpr int kMaxTreeHeight = 1024;

class Grammar : public Parser {
 public:
  // `number_lists`: a list literal of numbers is read straight to its value (off under
  // TORVEL_DISABLE_NUMBER_LIST: element by element, with the same values and errors).
  explicit Grammar(std::vector<Token> tokens, bool number_lists = true)
      : Parser(std::move(tokens)), number_lists_(number_lists) {}

  // --- Statements and queries ---------------------------------------------------------------

  // The statement from the first token, without the tail (see expect_statement_end).
  Parsed<syntax::Statement> statement();
  // An optional single Semicolon, then Eof; else "unexpected token {} at position {}".
  Parsed<void> expect_statement_end();

  Parsed<syntax::Query> full_query();
  // The MATCH statements of a query: [OPTIONAL] [MATCH] first statement, then the chain.
  Parsed<std::vector<syntax::MatchStatement>> match_chain();
  // One MATCH statement after its keywords, appended to `out`.
  Parsed<void> match_statement(bool optional, std::vector<syntax::MatchStatement>& out);
  Parsed<void> continue_match_chain(std::vector<syntax::MatchStatement>& list);
  Parsed<syntax::Query> finish_query_after_matches(std::vector<syntax::MatchStatement> matches);
  Parsed<std::vector<syntax::ReturnItem>> return_list();
  Parsed<syntax::ReturnItem> return_item();
  Parsed<std::optional<std::vector<syntax::Expr>>> parse_group_by_clause();
  // `returns` is null when the query has no RETURN clause.
  Parsed<std::optional<std::vector<syntax::SortSpec>>> parse_optional_order_by(
      const std::vector<syntax::ReturnItem>* returns);
  Parsed<syntax::SortSpec> sort_spec(const std::vector<syntax::ReturnItem>* returns);
  Parsed<std::optional<std::uint32_t>> parse_optional_limit();
  // After the word NEAREST.
  Parsed<syntax::NearestClause> nearest_clause();

  // --- Data modification --------------------------------------------------------------------

  Parsed<syntax::DmStatement> parse_dm_after_matches(std::vector<syntax::MatchStatement> matches);
  // INSERT, SET, REMOVE or [DETACH | NODETACH] DELETE with its items.
  Parsed<syntax::DmOp> dm_operation();
  Parsed<syntax::SetItem> parse_set_item();
  Parsed<syntax::RemoveItem> parse_remove_item();

  // --- Expressions --------------------------------------------------------------------------

  Parsed<syntax::Expr> logical_op();
  // A comparison that stops in front of AS and IN at its top level.
  Parsed<syntax::Expr> return_comparison();
  Parsed<syntax::Expr> comparison(bool allow_as_in = true);
  Parsed<syntax::Expr> term();
  Parsed<syntax::Expr> factor();
  Parsed<syntax::Expr> unary();
  Parsed<syntax::Expr> primary_expr();
  // The value of a constant expression: a Const, or a negated numeric constant.
  static std::optional<model::Value> const_of(const syntax::Expr& e);

  // --- Built-in calls and subqueries --------------------------------------------------------

  // At Count, Sum, Avg, Min, Max or CollectList.
  Parsed<syntax::Aggregator> aggregate_function();
  Parsed<syntax::Expr> mod_expr();
  Parsed<syntax::Expr> case_expr();
  // Whether `name` is a built-in function (path, temporal, math, VECTOR), in any letter case.
  static bool is_builtin_function(std::string_view name);
  // After the consumed function name `name`, with LParen current: the call or an error.
  // REQUIRES: is_builtin_function(name).
  Parsed<syntax::Expr> builtin_call(std::string_view name);
  Parsed<syntax::Expr> coalesce_expr();
  Parsed<syntax::Expr> cast_expr();
  Parsed<syntax::Expr> floor_expr();
  Parsed<syntax::Expr> duration_expr();
  Parsed<syntax::Expr> value_subquery();
  // After EXISTS (or NOT EXISTS): { match statements }, the MATCH statements of the body.
  Parsed<std::vector<syntax::MatchStatement>> parse_exists_body();

  // --- Path patterns ------------------------------------------------------------------------

  Parsed<syntax::PathPattern> path_pattern_operand();
  Parsed<std::optional<syntax::PathPrefix>> parse_path_prefix();
  Parsed<syntax::PathPattern> path_pattern();
  Parsed<syntax::PathPattern> path_term();
  Parsed<syntax::PathPattern> path_factor();

  struct Filler {
    syntax::Descriptor desc;
    std::optional<syntax::Expr> cond;
  };
  Parsed<Filler> edge_filler();

  struct ElementType {
    typing::DescriptorType dtype;
    std::vector<syntax::ValueFilter> preds;
  };
  Parsed<ElementType> type_schema();
  struct PropertyMap {
    typing::PropertyType props;
    std::vector<syntax::ValueFilter> preds;
  };
  Parsed<PropertyMap> record_type();
  Parsed<void> record_element(typing::PropertyType::Fields& types,
                              std::vector<syntax::ValueFilter>& preds);
  std::optional<syntax::PathMode> eat_path_mode();
  Parsed<std::optional<std::uint64_t>> eat_path_count();
  void eat_path_or_paths();

  // --- Type expressions and graph-type bodies -----------------------------------------------

  Parsed<typing::LabelType> label_pattern();
  Parsed<typing::LabelType> label_term();
  Parsed<typing::LabelType> label_factor();
  Parsed<typing::LabelType> label_primary();
  Parsed<typing::SimpleType> simple_type();
  Parsed<typing::SimpleType> schema_simple_type();
  Parsed<typing::SimpleType> schema_simple_type_atom();
  Parsed<std::vector<syntax::TypeElement>> type_body();
  Parsed<syntax::TypeElement> type_element();
  Parsed<typing::DescriptorType> type_node();
  Parsed<typing::DescriptorType> type_edge_filler();
  Parsed<typing::PropertyType> type_record_closed();

  // --- Graph-type and index statements ------------------------------------------------------

  // At Create, Use, Drop, Show or Validate.
  Parsed<syntax::Statement> catalog_statement();
  Parsed<std::pair<std::string, bool>> graph_type_name_or_default();

 private:
  // One entered nesting level; leaves it when destroyed.
  class [[nodiscard]] Level {
   public:
    explicit Level(Grammar& g) : g_(&g) {}
    Level(Level&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Level& operator=(Level&& o) noexcept {
      if (this != &o) {
        leave();
        g_ = std::exchange(o.g_, nullptr);
      }
      return *this;
    }
    ~Level() { leave(); }

   private:
    void leave() {
      if (g_ != nullptr) {
        --g_->nesting_;
        --g_->height_;
        g_ = nullptr;
      }
    }
    Grammar* g_;
  };
  // The tree height added by the folds of one left-nested chain; given back when destroyed.
  class [[nodiscard]] Chain {
   public:
    explicit Chain(Grammar& g) : g_(g) {}
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() { g_.height_ -= grown_; }
    // One more operand folded into the chain; fails at the tree-height limit.
    Parsed<void> grow();

   private:
    Grammar& g_;
    int grown_ = 0;  // folds added to g_.height_ by this chain
  };

  // Enters one nesting level at the current token, or fails at the limit.
  Parsed<Level> nest();
  std::string too_deep();
  // After a failed attempt whose error the grammar would drop: true when the error is a depth
  // failure, which must reach the caller instead.
  bool depth_failed() const { return too_deep_; }

  // Helpers of the rules above. The recursive rules keep their own frames small, since every
  // nesting level stacks them: folding a chain, wrapping a result and building a tree after
  // the recursive call happen in these out-of-line helpers, whose temporaries then never sit
  // in a frame that a deeper level stacks on.
#define TORVEL_OUT_OF_LINE [[gnu::noinline]]
  TORVEL_OUT_OF_LINE Parsed<void> fold_logical(syntax::Expr& left);
  TORVEL_OUT_OF_LINE Parsed<void> fold_return_item(syntax::Expr& left);
  TORVEL_OUT_OF_LINE Parsed<void> fold_comparison(syntax::Expr& left, bool allow_as_in);
  // IS NULL or IS NOT NULL at the current token: wraps `left` in an IsNull node and gives true,
  // or gives false and consumes nothing.
  Parsed<bool> try_is_null(syntax::Expr& left, Chain& chain);
  TORVEL_OUT_OF_LINE Parsed<void> fold_term(syntax::Expr& left);
  TORVEL_OUT_OF_LINE Parsed<void> fold_factor(syntax::Expr& left);
  // Prefix minus, NOT, EXISTS and NOT EXISTS.
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> prefixed();
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> exists_expr(bool negated);
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> literal();
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> paren_expr();
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> agg_expr();
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> name_expr();
  // After the consumed name: attribute and field path, or the variable.
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> name_rest(const std::string& name);
  // One more logical_op appended to `out`.
  TORVEL_OUT_OF_LINE Parsed<void> push_expr(std::vector<syntax::Expr>& out);
  TORVEL_OUT_OF_LINE Parsed<void> case_branch(std::vector<syntax::Expr::CaseBranch>& out);
  TORVEL_OUT_OF_LINE Parsed<void> record_field(std::vector<syntax::Expr::RecordField>& out);
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> list_expr();
  // The list type [T] after "[", or nothing (the caller rewinds).
  TORVEL_OUT_OF_LINE std::optional<syntax::Expr> try_list_type(Parsed<void>& depth_error);
  // The rest of a list literal whose first element ends at the current position and has no
  // constant value: the remaining elements and "]", then the non-constant error.
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> finish_nonconstant_list();
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> list_literal();
  // A list literal of number literals, each with at most one sign, read to its value without
  // an expression per element; none (nothing consumed) for any other list.
  std::optional<syntax::Expr> number_list();
  // After "[" with `Name In` current: the comprehension, nothing, or an error.
  TORVEL_OUT_OF_LINE Parsed<std::optional<syntax::Expr>> try_list_comprehension();
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> record_expr();
  // The fields of a record type after its "{": simple types or (schema) schema types.
  TORVEL_OUT_OF_LINE Parsed<typing::SimpleType> record_type_fields(bool schema);
  TORVEL_OUT_OF_LINE Parsed<syntax::Expr> finish_value_subquery(
      std::vector<syntax::MatchStatement> matches, std::vector<syntax::ReturnItem> returns);
  TORVEL_OUT_OF_LINE Parsed<syntax::ReturnItem> finish_return_item(syntax::Expr e);
  TORVEL_OUT_OF_LINE Parsed<void> finish_match_statement(syntax::PathPattern& pattern);
  struct OperandHead {
    std::optional<std::string> path_var;
    std::optional<syntax::PathPrefix> prefix;
  };
  TORVEL_OUT_OF_LINE Parsed<OperandHead> operand_head();
  TORVEL_OUT_OF_LINE void wrap_operand(syntax::PathPattern& pattern, OperandHead&& head);
  TORVEL_OUT_OF_LINE Parsed<void> fold_union(syntax::PathPattern& left);
  TORVEL_OUT_OF_LINE Parsed<void> fold_concat(syntax::PathPattern& left);
  TORVEL_OUT_OF_LINE Parsed<syntax::PathPattern> paren_factor();
  TORVEL_OUT_OF_LINE Parsed<syntax::PathPattern> edge_factor();
  // After "-[", "<-[" or "~[" (`opener`), with a filler before the closer.
  TORVEL_OUT_OF_LINE Parsed<syntax::PathPattern> filled_edge(TokenKind opener);
  TORVEL_OUT_OF_LINE Parsed<void> quantify(syntax::PathPattern& factor);
  // Node pattern or parenthesised sub-pattern, after the "(" has been consumed.
  TORVEL_OUT_OF_LINE Parsed<syntax::PathPattern> node_or_subpattern();
  // The node reading of a "(" ... ")"; any error means it does not apply.
  TORVEL_OUT_OF_LINE Parsed<util::Box<syntax::PathPattern>> node_reading();
  TORVEL_OUT_OF_LINE Parsed<void> finish_subpattern(syntax::PathPattern& inner);
  // The type and WHERE condition of a node or edge filler, into `f`.
  TORVEL_OUT_OF_LINE Parsed<void> filler_rest(Filler& f);
  TORVEL_OUT_OF_LINE Parsed<void> fold_label_or(typing::LabelType& left);
  TORVEL_OUT_OF_LINE Parsed<typing::LabelType> label_group();
  // [T], LIST<T> (schema only) or a record type, at its opening token.
  TORVEL_OUT_OF_LINE Parsed<typing::SimpleType> nested_type(bool schema);
  TORVEL_OUT_OF_LINE Parsed<void> fold_label_and(typing::LabelType& left);
  TORVEL_OUT_OF_LINE Parsed<void> fold_schema_union(typing::SimpleType& left);
  TORVEL_OUT_OF_LINE Parsed<syntax::Statement> create_graph_type();
  TORVEL_OUT_OF_LINE Parsed<syntax::Statement> create_index();
  TORVEL_OUT_OF_LINE Parsed<syntax::Statement> drop_statement();
  TORVEL_OUT_OF_LINE Parsed<syntax::Statement> show_statement();
#undef TORVEL_OUT_OF_LINE

  int nesting_ = 0;        // nesting levels entered now
  int height_ = 0;         // nesting levels plus chain folds open now
  bool too_deep_ = false;  // a depth failure is on its way out
  bool number_lists_;      // list literals of numbers read straight to their value
};

}  // namespace torvel::parser
