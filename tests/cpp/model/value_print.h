// Lets GoogleTest print values by their text form in failure messages.
#pragma once

#include <ostream>

#include "model/value.h"

namespace torvel::model {

inline void PrintTo(const Value& v, std::ostream* os) { *os << to_string(v); }

inline void PrintTo(const PathValue& p, std::ostream* os) {
  // Indexed by the numeric value of kind, so the names must stand in the order of the
  // PathValueKind enumerators.
  static constexpr const char* kNames[] = {"Node", "DirectedEdge", "UndirectedEdge", "Null", "List", "Path"};
  *os << kNames[static_cast<int>(p.kind)];
  switch (p.kind) {
    case PathValueKind::Node:
    case PathValueKind::DirectedEdge:
    case PathValueKind::UndirectedEdge:
      *os << "(" << p.id << ")";
      break;
    case PathValueKind::Null:
      break;
    case PathValueKind::List:
    case PathValueKind::Path:
      *os << "[";
      for (std::size_t i = 0; i < p.items.size(); ++i) {
        if (i) *os << ", ";
        // Nested items print by the same rules: a list of node 1 and directed edge 2 gives
        // List[Node(1), DirectedEdge(2)].
        PrintTo(p.items[i], os);
      }
      *os << "]";
      break;
  }
}

}  // namespace torvel::model
