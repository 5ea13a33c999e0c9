// The JSON graph document import, through to the database file it writes.
#include "support/graph_check.h"

using namespace torvel;

TORVEL_FUZZ_TARGET(input) {
  auto graph = fuzz::guarded([&] { return model::MemoryGraphStore::from_json_str(input); });
  if (!graph || !*graph) return;
  fuzz::check_import(std::move(**graph));
}
