#include "util/switches.h"

#include <cstdlib>

#include "util/utf8.h"

namespace torvel::util {

namespace {

// Whether `value` makes a variable of `kind` act; Text variables act through their value.
bool acts(SwitchKind kind, std::string_view value) {
  switch (kind) {
    case SwitchKind::Presence: return true;
    case SwitchKind::One: return value == "1";
    case SwitchKind::Text: return false;
  }
  return false;
}

}  // namespace

Switches Switches::from_env() {
  Switches out;
  for (const SwitchInfo& info : kSwitchTable) {
    // Names are literals: their data ends in a NUL.
    const char* v = std::getenv(info.name.data());
    if (v == nullptr || !validate_utf8(v).has_value()) continue;
    out = out.with(info.id, std::string_view(v));
  }
  return out;
}

Switches Switches::with(Switch s, std::optional<std::string_view> value) const {
  Switches out = *this;
  const std::size_t i = static_cast<std::size_t>(s);
  const SwitchKind kind = kSwitchTable[i].kind;
  if (!value || (kind == SwitchKind::One && *value != "1")) {
    out.on_[i] = false;
    out.set_[i] = false;
    out.texts_[i].clear();
    return out;
  }
  out.on_[i] = acts(kind, *value);
  out.set_[i] = true;
  out.texts_[i] = std::string(*value);
  return out;
}

}  // namespace torvel::util
