// Elaboration: the rewrite between parsing and type checking.
//
// Property maps written in node and edge patterns, (n:Person {age: 30}), become filter
// conditions on the element (n.age = 30); an anonymous element that carries a map gets a fresh
// variable "_brisen_elab_{n}" so that the condition can name it; the types of literal map
// values are added to the element's descriptor type. GROUP BY keys that name RETURN aliases are
// resolved, subquery bodies are elaborated as queries of their own, and the result is handed to
// filter hoisting (elaborate/hoist.h). Elaboration cannot fail.
//
// Fresh names are unique across a query and all of its subquery bodies, and never equal a name
// bound by any pattern of the tree: subqueries see enclosing variables by name, so a repeated
// generated name would correlate two unrelated elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/hash_table.h"

#include "syntax/descriptor.h"
#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"
#include "typing/simple_type.h"

namespace torvel::elaborate {

using NameSet = util::FlatHashSet<std::string>;

// The source of fresh variable names for one query tree. Names are "_brisen_elab_{n}" with a
// counter that starts at 0; a name in the used set is skipped. Generators made by nested() share
// the counter and the used set, so no two generators of one tree hand out the same name.
class FreshVars {
 public:
  // A generator whose used set is `used` (never extended) and whose counter is 0.
  explicit FreshVars(NameSet used);

  // The next name: a reserved one first (see reserve), otherwise a newly drawn one.
  std::string next();
  // Draws n names now and keeps them, in order, for the next n calls of next(). A query body
  // reserves the names of its own elements before elaborating anything, so that names drawn by
  // the subqueries it contains never shift the numbering of its own elements.
  void reserve(std::size_t n);
  // A generator for a subquery body: the same counter and used set, no reservations.
  FreshVars nested() const;

 private:
  struct Shared {
    NameSet used;
    std::uint64_t counter = 0;
  };
  explicit FreshVars(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::string draw();

  std::shared_ptr<Shared> shared_;      // counter and used names of the whole query tree
  std::vector<std::string> reserved_;   // names drawn by reserve
  std::size_t handed_out_ = 0;          // how many of reserved_ next() has returned
};

// Elaborates and hoists a query. Fresh names skip every name bound by a pattern anywhere in the
// query, subquery bodies included.
syntax::Query elaborate_query(syntax::Query q);

// Elaborates one pattern, drawing fresh names from `fresh` left to right. Subquery bodies met in
// the pattern's expressions draw from fresh.nested().
syntax::PathPattern elaborate_pattern(syntax::PathPattern p, FreshVars& fresh);

// Rebuilds an expression with every subquery body elaborated (as by elaborate_query over the
// bodies it holds).
syntax::Expr elaborate_expr(syntax::Expr e);

// ((var.k1 = e1) AND (var.k2 = e2)) AND ..., left-deep, in list order.
// Throws FatalError("at least one filter") for an empty list.
syntax::Expr filters_to_expr(const std::string& var, std::vector<syntax::ValueFilter> filters);

// var.key = e.
syntax::Expr eq(const std::string& var, const std::string& key, syntax::Expr e);

// The type a literal map value adds to a descriptor: int | float for numbers, str, bool; none
// for null, lists, records, other constants and every non-constant expression.
std::optional<typing::SimpleType> literal_property_type(const syntax::Expr& e);

// Adds the names a pattern binds (element variables and path names) to `used`. Names inside
// conditions, and so inside subqueries, are not looked at.
void visit(const syntax::PathPattern& p, NameSet& used);

}  // namespace torvel::elaborate
