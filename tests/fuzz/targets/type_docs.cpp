// The JSON documents a database file keeps of its graph types: the catalog, and the type
// forms it is made of. The first byte chooses the document kind, the rest is its text. What
// reads must write back to a text that reads as an equal value, and copy to an equal value.
#include <string>

#include "typing/catalog.h"
#include "support/harness.h"
#include "typing/descriptor_type.h"
#include "typing/label_type.h"
#include "typing/property_type.h"
#include "typing/simple_type.h"
#include "typing/variable_type.h"
#include "util/json.h"

namespace {

using namespace torvel;
using fuzz::guarded;
using fuzz::require;

template <class T>
void round_trip(std::string_view text, std::string_view kind) {
  auto doc = guarded([&] { return util::parse_json(text); });
  if (!doc || !*doc) return;
  auto value = guarded([&] { return T::from_json(**doc); });
  if (!value || !*value) return;
  const T& t = **value;
  auto written = guarded([&] { return typing::to_json(t); });
  if (!written) return;
  if constexpr (requires { typing::to_string(t); }) guarded([&] { return typing::to_string(t); });
  auto copy = guarded([&] { return T(t); });
  fuzz::NoAllocationFaults quiet;
  if (copy) require(*copy == t, std::string(kind) + ": a copy differs from the original");
  auto reread = util::parse_json(*written);
  require(reread.has_value(), std::string(kind) + ": the written form is not JSON: " + *written);
  auto back = T::from_json(*reread);
  require(back.has_value(), std::string(kind) + ": the written form does not read back: " + *written);
  require(*back == t, std::string(kind) + ": the written form reads as another value: " + *written);
}

void catalog_round_trip(std::string_view text) {
  auto catalog = guarded([&] { return typing::GraphTypeCatalog::from_json(text); });
  if (!catalog || !*catalog) return;
  auto written = guarded([&] { return (*catalog)->to_json(); });
  if (!written) return;
  fuzz::NoAllocationFaults quiet;
  auto back = typing::GraphTypeCatalog::from_json(*written);
  require(back.has_value(), "catalog: the written form does not read back: " + *written);
  require(back->to_json() == *written, "catalog: the written form reads as another catalog: " + *written);
}

}  // namespace

TORVEL_FUZZ_TARGET(input) {
  if (input.empty()) return;
  const std::string_view text = input.substr(1);
  switch (static_cast<unsigned char>(input[0]) % 7) {
    case 0: return catalog_round_trip(text);
    case 1: return round_trip<typing::SimpleType>(text, "simple type");
    case 2: return round_trip<typing::LabelType>(text, "label type");
    case 3: return round_trip<typing::PropertyType>(text, "property type");
    case 4: return round_trip<typing::DescriptorType>(text, "descriptor type");
    case 5: return round_trip<typing::VariableType>(text, "variable type");
    default: return round_trip<typing::Schema>(text, "schema");
  }
}
