// Data-modification statements: INSERT, SET, REMOVE and [DETACH|NODETACH] DELETE, with the
// MATCH statements before them. Owned values; copy and == are structural.
#pragma once

#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/expr.h"
#include "syntax/path_pattern.h"
#include "syntax/query.h"

namespace torvel::syntax {

enum class SetItemKind : std::uint8_t { Property, AllProperties, Label };

struct SetItem {
  // var.key = value
  struct Property {
    std::string var;
    std::string key;
    Expr value;
    bool operator==(const Property&) const = default;
  };
  struct Entry {
    std::string key;
    Expr value;
    bool operator==(const Entry&) const = default;
  };
  // var = { key: value, ... }, entries in text order, possibly none
  struct AllProperties {
    std::string var;
    std::vector<Entry> entries;
    bool operator==(const AllProperties&) const = default;
  };
  // var:Label or var IS Label
  struct Label {
    std::string var;
    std::string label;
    bool operator==(const Label&) const = default;
  };
  std::variant<Property, AllProperties, Label> node;

  SetItemKind kind() const { return static_cast<SetItemKind>(node.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  bool operator==(const SetItem&) const = default;
};

enum class RemoveItemKind : std::uint8_t { Property, Label };

struct RemoveItem {
  // var.key
  struct Property {
    std::string var;
    std::string key;
    bool operator==(const Property&) const = default;
  };
  // var:Label or var IS Label
  struct Label {
    std::string var;
    std::string label;
    bool operator==(const Label&) const = default;
  };
  std::variant<Property, Label> node;

  RemoveItemKind kind() const { return static_cast<RemoveItemKind>(node.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  bool operator==(const RemoveItem&) const = default;
};

enum class DmOpKind : std::uint8_t { Insert, Delete, Set, Remove };

struct DmOp {
  // The comma-separated INSERT patterns.
  struct Insert {
    std::vector<PathPattern> patterns;
    bool operator==(const Insert&) const = default;
  };
  struct Delete {
    std::vector<Expr> targets;
    bool detach = false;  // DETACH DELETE; false for DELETE and NODETACH DELETE
    bool operator==(const Delete&) const = default;
  };
  struct Set {
    std::vector<SetItem> items;
    bool operator==(const Set&) const = default;
  };
  struct Remove {
    std::vector<RemoveItem> items;
    bool operator==(const Remove&) const = default;
  };
  std::variant<Insert, Delete, Set, Remove> node;

  DmOpKind kind() const { return static_cast<DmOpKind>(node.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  bool operator==(const DmOp&) const = default;
};

// Calls f on every expression of the operation that is evaluated per row, in statement order:
// INSERT property values, DELETE targets, SET values. `Op` is DmOp or const DmOp.
template <class Op, class F>
void for_each_op_expr(Op& op, F&& f) {
  // Parsed trees are at most a bounded height, so the walk may recurse.
  auto pattern_values = [&](auto& self, auto& p) -> void {
    std::visit(
        [&](auto& n) {
          if constexpr (requires { n.desc; }) {
            if (n.desc) {
              for (auto& v : n.desc->value_filters) f(v.expr);
            }
          } else if constexpr (requires { n.left; }) {
            self(self, *n.left);
            self(self, *n.right);
          } else if constexpr (requires { n.pattern; }) {
            self(self, *n.pattern);
          }
        },
        p.node);
  };
  std::visit(
      [&](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, DmOp::Insert>) {
          for (auto& p : n.patterns) pattern_values(pattern_values, p);
        } else if constexpr (std::is_same_v<N, DmOp::Delete>) {
          for (auto& t : n.targets) f(t);
        } else if constexpr (std::is_same_v<N, DmOp::Set>) {
          for (auto& item : n.items) {
            if (auto* p = item.template get_if<SetItem::Property>()) f(p->value);
            if (auto* a = item.template get_if<SetItem::AllProperties>()) {
              for (auto& e : a->entries) f(e.value);
            }
          }
        }
      },
      op.node);
}

struct DmStatement {
  std::vector<MatchStatement> matches;  // empty when the statement begins with the operation
  DmOp op;
  std::optional<std::vector<ReturnItem>> returns;
  std::optional<std::uint32_t> limit;
  bool operator==(const DmStatement&) const = default;
};

}  // namespace torvel::syntax
