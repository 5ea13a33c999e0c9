// Reading TORVEL_* switches from the environment.
#pragma once

#include <cstdlib>

#include "util/utf8.h"

namespace torvel::util {

// A switch that acts on presence: set to any value that is valid UTF-8, the empty one included.
// Read on every call.
inline bool env_present(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && validate_utf8(v).has_value();
}

}  // namespace torvel::util
