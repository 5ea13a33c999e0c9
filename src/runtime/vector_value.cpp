/*
 * Checks the two arguments and the attribute's vector set one after another, then copies the
 * node's stored floats into a list value.
 */
#include "runtime/vector_value.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "store/lazy.h"
#include "vector/store.h"

namespace torvel::runtime {

using model::Value;

std::expected<Value, std::string> vector_value(const store::LazyGraphStore* graph, const Value& x,
                                               const Value& name) {
  const std::string* attr = name.get_if<std::string>();
  if (attr == nullptr) return std::unexpected("VECTOR expects a string attribute name, got " + model::debug_text(name));
  std::optional<std::uint32_t> node;
  if (const model::NodeRef* n = x.get_if<model::NodeRef>()) {
    // A NodeRef gives its id directly. An integer must fit 32 bits: 4294967295 is taken as an id,
    // while -1 and 4294967296 leave `node` empty and end in the error below.
    node = n->id;
  } else if (const std::int64_t* i = x.get_if<std::int64_t>(); i != nullptr && *i >= 0 && *i <= UINT32_MAX) {
    node = static_cast<std::uint32_t>(*i);
  }
  if (!node) return std::unexpected("VECTOR expects a node or a node id, got " + model::debug_text(x));
  // A null graph is folded into a null set, so both cases share one error.
  const vector::VectorSet* set = graph != nullptr ? graph->vectors(*attr) : nullptr;
  if (set == nullptr) return std::unexpected("no vector attribute `" + *attr + "` is loaded for this database");
  const std::optional<std::vector<float>> row = set->row(*node);
  if (!row) return Value();
  model::ValueList list;
  list.reserve(row->size());
  for (float f : *row) list.emplace_back(static_cast<double>(f));
  return Value(std::move(list));
}

}  // namespace torvel::runtime
