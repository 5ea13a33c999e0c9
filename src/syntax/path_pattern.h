// The path-pattern tree of a MATCH or INSERT, and the structural analyses later stages ask of
// it (free variables, group variables, minimum length, ...).
//
// A PathPattern owns its whole tree: copying copies deeply, == compares structurally. The
// binary forms (Concat, Union, Join) nest to the left: a chain's leftmost pair is deepest.
// When built by the grammar, Named and Selected stand only at the top of a MATCH operand,
// Named outside Selected.
//
// Building: PathPattern::node(desc), PathPattern::edge_right(std::nullopt),
// PathPattern::concat(l, r), PathPattern::repeat(p, 1, std::nullopt), ... or directly from a
// variant struct: PathPattern p = PathPattern::Questioned{inner};
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "syntax/descriptor.h"
#include "syntax/expr.h"
#include "syntax/path_prefix.h"

namespace torvel::syntax {

enum class PatternKind : std::uint8_t {
  Node, EdgeRight, EdgeLeft, EdgeUndirected, EdgeAnyDirection, Concat, Union, Filter, Repeat,
  Questioned, Join, Selected, Named,
};

struct PathPattern {
  // Element patterns: absent descriptor for "()", "->", "-[]->", ...
  struct Node {
    std::optional<Descriptor> desc;
    bool operator==(const Node&) const = default;
  };
  struct EdgeRight {
    std::optional<Descriptor> desc;
    bool operator==(const EdgeRight&) const = default;
  };
  struct EdgeLeft {
    std::optional<Descriptor> desc;
    bool operator==(const EdgeLeft&) const = default;
  };
  struct EdgeUndirected {
    std::optional<Descriptor> desc;
    bool operator==(const EdgeUndirected&) const = default;
  };
  struct EdgeAnyDirection {
    std::optional<Descriptor> desc;
    bool operator==(const EdgeAnyDirection&) const = default;
  };
  struct Concat {
    Box<PathPattern> left;
    Box<PathPattern> right;
    bool operator==(const Concat&) const = default;
  };
  struct Union {
    Box<PathPattern> left;
    Box<PathPattern> right;
    bool operator==(const Union&) const = default;
  };
  // A WHERE inside a node, an edge or parentheses.
  struct Filter {
    Box<PathPattern> pattern;
    Expr cond;
    bool operator==(const Filter&) const = default;
  };
  // {lb,ub}, "*", "+"; ub absent when unbounded.
  struct Repeat {
    Box<PathPattern> pattern;
    std::uint64_t lb;
    std::optional<std::uint64_t> ub;
    bool operator==(const Repeat&) const = default;
  };
  struct Questioned {
    Box<PathPattern> pattern;
    bool operator==(const Questioned&) const = default;
  };
  // Comma-separated MATCH patterns.
  struct Join {
    Box<PathPattern> left;
    Box<PathPattern> right;
    bool operator==(const Join&) const = default;
  };
  struct Selected {
    PathPrefix prefix;
    Box<PathPattern> pattern;
    bool operator==(const Selected&) const = default;
  };
  // p = ...
  struct Named {
    std::string var;
    Box<PathPattern> pattern;
    bool operator==(const Named&) const = default;
  };

  // Alternative order is the tag order (PatternKind).
  using Variant = std::variant<Node, EdgeRight, EdgeLeft, EdgeUndirected, EdgeAnyDirection, Concat,
                               Union, Filter, Repeat, Questioned, Join, Selected, Named>;
  Variant node;

  PathPattern(Node n) : node(std::move(n)) {}
  PathPattern(EdgeRight n) : node(std::move(n)) {}
  PathPattern(EdgeLeft n) : node(std::move(n)) {}
  PathPattern(EdgeUndirected n) : node(std::move(n)) {}
  PathPattern(EdgeAnyDirection n) : node(std::move(n)) {}
  PathPattern(Concat n) : node(std::move(n)) {}
  PathPattern(Union n) : node(std::move(n)) {}
  PathPattern(Filter n) : node(std::move(n)) {}
  PathPattern(Repeat n) : node(std::move(n)) {}
  PathPattern(Questioned n) : node(std::move(n)) {}
  PathPattern(Join n) : node(std::move(n)) {}
  PathPattern(Selected n) : node(std::move(n)) {}
  PathPattern(Named n) : node(std::move(n)) {}

  static PathPattern node_pattern(std::optional<Descriptor> d) { return Node{std::move(d)}; }
  static PathPattern edge_right(std::optional<Descriptor> d) { return EdgeRight{std::move(d)}; }
  static PathPattern edge_left(std::optional<Descriptor> d) { return EdgeLeft{std::move(d)}; }
  static PathPattern edge_undirected(std::optional<Descriptor> d) {
    return EdgeUndirected{std::move(d)};
  }
  static PathPattern edge_any_direction(std::optional<Descriptor> d) {
    return EdgeAnyDirection{std::move(d)};
  }
  static PathPattern concat(PathPattern l, PathPattern r) {
    return Concat{std::move(l), std::move(r)};
  }
  static PathPattern union_of(PathPattern l, PathPattern r) {
    return Union{std::move(l), std::move(r)};
  }
  static PathPattern filter(PathPattern p, Expr cond) { return Filter{std::move(p), std::move(cond)}; }
  static PathPattern repeat(PathPattern p, std::uint64_t lb, std::optional<std::uint64_t> ub) {
    return Repeat{std::move(p), lb, ub};
  }
  static PathPattern questioned(PathPattern p) { return Questioned{std::move(p)}; }
  static PathPattern join(PathPattern l, PathPattern r) { return Join{std::move(l), std::move(r)}; }
  static PathPattern selected(PathPrefix prefix, PathPattern p) {
    return Selected{prefix, std::move(p)};
  }
  static PathPattern named(std::string var, PathPattern p) {
    return Named{std::move(var), std::move(p)};
  }

  PatternKind kind() const { return static_cast<PatternKind>(node.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  // The descriptor of an element pattern (tags 0 to 4); null for every other variant and for
  // an element pattern written without one.
  const Descriptor* element_descriptor() const;

  // Variables of node and edge descriptors; neither path variables nor variables used in
  // conditions.
  VarSet freevars() const;
  // Element variables bound at any depth below a Repeat.
  VarSet group_vars() const;
  bool has_selected() const;
  bool has_residual_filter() const;
  // EdgeUndirected only; EdgeAnyDirection does not count.
  bool has_undirected_edge() const;
  // The fewest edges a match traverses. Saturates at UINT64_MAX: a bound like {2^40} over a
  // pattern of length 2^30 has no representable minimum, and the largest one is the safe
  // answer for a lower bound used to refuse patterns.
  std::uint64_t min_len() const;

  bool operator==(const PathPattern&) const = default;
};

// The text form: "(a: *)-[e: KNOWS {*}]->(b: *)", "(P){0,}", "((a | b) | c)", ...
void append_text(std::string& out, const PathPattern& p);
std::string to_string(const PathPattern& p);

}  // namespace torvel::syntax
