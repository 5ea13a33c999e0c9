// The filler of a node or edge pattern: element variable, element type and property values.
// Owns everything it holds; copy and == are structural.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/value.h"
#include "syntax/expr.h"
#include "typing/descriptor_type.h"

namespace torvel::syntax {

// A property compared with a constant: prop op value.
struct ValuePred {
  std::string prop;
  BinOp op;
  model::Value value;
  bool operator==(const ValuePred&) const = default;
};

// A property-map entry written key: expression.
struct ValueFilter {
  std::string prop;
  Expr expr;
  bool operator==(const ValueFilter&) const = default;
};

struct Descriptor {
  std::optional<std::string> var;          // the element variable
  typing::DescriptorType dtype;            // labels and property types the element must satisfy
  std::vector<ValueFilter> value_filters;  // property-map entries as written, in order
  std::vector<ValuePred> value_preds;      // constant comparisons; empty when built by the grammar
  bool operator==(const Descriptor&) const = default;
};

// "var: <dtype text>", or the dtype text alone; filters and values are not shown.
void append_text(std::string& out, const Descriptor& d);
std::string to_string(const Descriptor& d);

}  // namespace torvel::syntax
