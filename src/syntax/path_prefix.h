// The path-search prefix of a path pattern: a path mode and a search (ANY k, SHORTEST k, ...).
// Plain values; copy and == as for any struct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace torvel::syntax {

enum class PathMode : std::uint8_t { Walk, Trail, Simple, Acyclic };

// "WALK", "TRAIL", "SIMPLE", "ACYCLIC".
std::string_view text_of(PathMode m);

enum class PathSearchKind : std::uint8_t { All, Any, ShortestPaths, ShortestGroups };

// ALL; ANY count; SHORTEST count [PATHS]; SHORTEST count GROUPS. The grammar builds counts of
// at least 1.
struct PathSearch {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Any {
    std::uint64_t count;
    bool operator==(const Any&) const = default;
  };
  struct ShortestPaths {
    std::uint64_t count;
    bool operator==(const ShortestPaths&) const = default;
  };
  struct ShortestGroups {
    std::uint64_t count;
    bool operator==(const ShortestGroups&) const = default;
  };
  std::variant<All, Any, ShortestPaths, ShortestGroups> node;

  static PathSearch all() { return {All{}}; }
  static PathSearch any(std::uint64_t k) { return {Any{k}}; }
  static PathSearch shortest_paths(std::uint64_t k) { return {ShortestPaths{k}}; }
  static PathSearch shortest_groups(std::uint64_t k) { return {ShortestGroups{k}}; }

  PathSearchKind kind() const { return static_cast<PathSearchKind>(node.index()); }
  // The count of Any and the Shortest forms; absent for All.
  std::optional<std::uint64_t> count() const;
  bool operator==(const PathSearch&) const = default;
};

struct PathPrefix {
  PathMode mode = PathMode::Walk;
  PathSearch search = PathSearch::all();
  bool operator==(const PathPrefix&) const = default;
};

// "TRAIL", "ANY 2 TRAIL", "SHORTEST 1 PATHS", "SHORTEST 1 ACYCLIC GROUPS", ...
void append_text(std::string& out, const PathPrefix& p);
std::string to_string(const PathPrefix& p);

}  // namespace torvel::syntax
