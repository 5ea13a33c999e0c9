// One parsed statement: a query, a data-modification statement, or a graph-type or index
// command. The order of the kinds is the dispatch index of the Python module's dispatcher.
// Owned values; copy and == are structural.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "syntax/dm.h"
#include "syntax/query.h"
#include "typing/variable_type.h"

namespace torvel::syntax {

// The kind of a secondary property index. Declared here because the statement carries one and
// the store, which builds the indexes, sits above the syntax.
enum class IndexKind : std::uint8_t { Hash = 0, BTree = 1 };

// One element of a CREATE GRAPH TYPE body: a node type, or an edge type with its endpoints.
struct TypeElement {
  enum class Kind : std::uint8_t { Node, Edge };
  Kind kind;
  typing::VariableType type;

  static TypeElement node(typing::VariableType t) { return {Kind::Node, std::move(t)}; }
  static TypeElement edge(typing::VariableType t) { return {Kind::Edge, std::move(t)}; }
  bool operator==(const TypeElement&) const = default;
};

enum class StatementKind : std::uint8_t {
  Query, Dm, CreateGraphType, UseGraphType, DropGraphType, ShowGraphTypes, ShowGraphType,
  ShowCurrentGraphType, ValidateGraphType, CreateIndex, DropIndex, ShowIndexes,
};

struct Statement {
  struct CreateGraphType {
    std::string name;
    std::vector<TypeElement> elements;
    bool operator==(const CreateGraphType&) const = default;
  };
  // `name` is "DEFAULT" when the keyword stood in its place; is_default tells the two apart.
  struct UseGraphType {
    std::string name;
    bool is_default = false;
    bool operator==(const UseGraphType&) const = default;
  };
  struct DropGraphType {
    std::string name;
    bool operator==(const DropGraphType&) const = default;
  };
  struct ShowGraphTypes {
    bool operator==(const ShowGraphTypes&) const = default;
  };
  struct ShowGraphType {
    std::string name;
    bool operator==(const ShowGraphType&) const = default;
  };
  struct ShowCurrentGraphType {
    bool operator==(const ShowCurrentGraphType&) const = default;
  };
  struct ValidateGraphType {
    std::string name;
    bool operator==(const ValidateGraphType&) const = default;
  };
  // `name` absent when the statement names no index; the caller forms a default name.
  struct CreateIndex {
    std::optional<std::string> name;
    std::string label;
    std::string prop;
    IndexKind kind = IndexKind::Hash;
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropIndex {
    std::string name;
    bool operator==(const DropIndex&) const = default;
  };
  struct ShowIndexes {
    bool operator==(const ShowIndexes&) const = default;
  };

  // Alternative order is StatementKind.
  using Variant = std::variant<syntax::Query, DmStatement, CreateGraphType, UseGraphType,
                               DropGraphType, ShowGraphTypes, ShowGraphType, ShowCurrentGraphType,
                               ValidateGraphType, CreateIndex, DropIndex, ShowIndexes>;
  Variant node;

  Statement(syntax::Query n) : node(std::move(n)) {}
  Statement(DmStatement n) : node(std::move(n)) {}
  Statement(CreateGraphType n) : node(std::move(n)) {}
  Statement(UseGraphType n) : node(std::move(n)) {}
  Statement(DropGraphType n) : node(std::move(n)) {}
  Statement(ShowGraphTypes n) : node(std::move(n)) {}
  Statement(ShowGraphType n) : node(std::move(n)) {}
  Statement(ShowCurrentGraphType n) : node(std::move(n)) {}
  Statement(ValidateGraphType n) : node(std::move(n)) {}
  Statement(CreateIndex n) : node(std::move(n)) {}
  Statement(DropIndex n) : node(std::move(n)) {}
  Statement(ShowIndexes n) : node(std::move(n)) {}

  StatementKind kind() const { return static_cast<StatementKind>(node.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  bool operator==(const Statement&) const = default;
};

}  // namespace torvel::syntax
