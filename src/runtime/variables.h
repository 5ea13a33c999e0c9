// VarTable: the variables of one statement, each given a small integer slot.
//
// Rows carry their bindings in flat arrays indexed by slot (assignment.h), so a variable name
// is resolved once, not hashed on every row. The table of a query is built before it runs from
// everything that can name a variable: pattern variables and named paths of every MATCH
// statement, list-comprehension variables, the NEAREST distance variable, and the same again
// inside subquery bodies, so that a correlated subquery reads the outer row's slot directly.
// Slots are given in order of first appearance (MATCH statements in order, patterns left to
// right, then expressions), so two runs of one query number alike.
//
// A name met later that the walk did not see (a stage binding a variable of its own) gets the
// next slot through intern(); rows treat slots beyond their length as unbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash_table.h"
#include "model/graph_access.h"

namespace torvel::syntax {
struct Query;
struct Expr;
struct PathPattern;
}  // namespace torvel::syntax

namespace torvel::runtime {

using Slot = std::uint32_t;

class VarTable {
 public:
  VarTable() = default;

  // The table of a whole query, subquery bodies included.
  static VarTable for_query(const syntax::Query& q);
  // The table of one pattern (its variables, named paths and the variables of its conditions).
  static VarTable for_pattern(const syntax::PathPattern& p);

  // Adds every name the query, pattern or expression can bind, in first-appearance order.
  void add_query(const syntax::Query& q);
  void add_pattern(const syntax::PathPattern& p);
  void add_expr(const syntax::Expr& e);

  // The slot of `name`, given now when the name is new.
  Slot intern(std::string_view name);
  // The slot of `name`; none when the table has never seen it.
  std::optional<Slot> find(std::string_view name) const {
    if (names_.size() <= kLinearLimit) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return static_cast<Slot>(i);
      }
      return std::nullopt;
    }
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  // REQUIRES: s < size().
  const std::string& name(Slot s) const { return names_[s]; }
  std::size_t size() const { return names_.size(); }

 private:
  // Up to this many names a scan of short strings beats hashing the name.
  static constexpr std::size_t kLinearLimit = 16;

  std::vector<std::string> names_;       // by slot
  model::TextMap<Slot> index_;           // name -> slot, kept in step with names_
};

}  // namespace torvel::runtime
