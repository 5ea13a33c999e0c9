// Small JSON documents read straight into a Value tree: the CSV import configuration and the
// JSON cells of CSV files.
//
// Numbers: an integer that fits signed 64 bits is Int, any other number Float. Arrays are Lists,
// objects Records (a repeated member name: the last one wins, after on_duplicate has seen it).
// Documents nested deeper than 128 arrays and objects, invalid UTF-8 and numbers too large for a
// double are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "model/value.h"

namespace torvel::model {

struct JsonReadError {
  enum class Kind : std::uint8_t {
    Syntax,     // not one valid JSON document; message carries the position
    Null,       // a null was found and the options refuse nulls
    Duplicate,  // on_duplicate refused a repeated member
  };
  Kind kind;
  std::string message;
};

// Sees a member name repeated in one object. `path` names the object: the member names leading to
// it, with "[]" for an array element. Returning false refuses the document with
// "duplicate field `{name}`".
using JsonDuplicateCheck =
    std::function<bool(std::span<const std::string> path, std::string_view name)>;

struct JsonReadOptions {
  bool refuse_null = false;
  JsonDuplicateCheck on_duplicate;  // empty: every repeat is accepted
};

// Parses exactly one JSON document (white space around it allowed) into a Value.
std::expected<Value, JsonReadError> read_json_value(std::string_view text,
                                                    const JsonReadOptions& options = {});

}  // namespace torvel::model
