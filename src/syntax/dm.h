// Data-modification statements: INSERT, SET, REMOVE and [DETACH|NODETACH] DELETE, with the
// MATCH statements before them. Owned values; copy and == are structural.
#pragma once

#include <cstdint>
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

struct DmStatement {
  std::vector<MatchStatement> matches;  // empty when the statement begins with the operation
  DmOp op;
  std::optional<std::vector<ReturnItem>> returns;
  std::optional<std::uint32_t> limit;
  bool operator==(const DmStatement&) const = default;
};

}  // namespace torvel::syntax
