// VECTOR(x, name): a node's vector in a vector attribute, as the query language sees it.
#pragma once

#include <expected>
#include <string>

#include "model/value.h"

namespace torvel::store {
class LazyGraphStore;
}

namespace torvel::runtime {

// The vector of node `x` (a Node, or an Int from 0 to 2^32 - 1 taken as a node id) in the
// attribute `name` (a Str) of `graph`: a List of Floats (each 32-bit component widened), or
// NULL when the node has no vector. Errors, checked in this order: "VECTOR expects a string
// attribute name, got {}", "VECTOR expects a node or a node id, got {}" (values in their debug
// form; NULL is refused too), "no vector attribute `{}` is loaded for this database" (no such
// attribute, vectors disabled, nodes added or deleted since open, or no graph).
std::expected<model::Value, std::string> vector_value(const store::LazyGraphStore* graph, const model::Value& x,
                                                      const model::Value& name);

}  // namespace torvel::runtime
