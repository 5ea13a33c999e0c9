// Reading TORVEL_* switches from the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

#include "util/utf8.h"

namespace torvel::util {

// A switch that acts on presence: set to any value that is valid UTF-8, the empty one included.
// Read on every call.
inline bool env_present(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && validate_utf8(v).has_value();
}

// The value of a variable read on every call; absent when unset or not valid UTF-8.
inline std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !validate_utf8(v).has_value()) return std::nullopt;
  return std::string_view(v);
}

}  // namespace torvel::util
