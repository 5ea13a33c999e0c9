// The kind of a secondary property index, as CREATE INDEX names it and the storage engine
// keeps it. The numbers are stored in the index-specification document.
#pragma once

#include <cstdint>

namespace torvel::syntax {

enum class IndexKind : std::uint8_t { Hash = 0, BTree = 1 };

}  // namespace torvel::syntax
