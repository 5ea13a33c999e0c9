// Opening a database file: the input is the file's bytes. A file that opens is read whole
// (every element, the graph types), saved back over itself and reopened: the saved file holds what
// the open store held. An open or a save that fails (running out of memory included) leaves
// the file byte for byte as it was, and a failed save leaves the open store as it was.
#include <optional>

#include "support/graph_check.h"

using namespace torvel;

using fuzz::open_and_read;

TORVEL_FUZZ_TARGET(input) {
  const std::string db = fuzz::scratch_path("db.gdb");
  fuzz::write_file(db, input);
  // Opening an older file upgrades it in place, but only an open that succeeds: one that
  // fails, by an error or by running out of memory, leaves the file byte for byte as it was.
  auto opened = fuzz::guarded([&] { return store::LazyGraphStore::open(db); });
  if (!opened || !*opened) {
    fuzz::require(fuzz::read_file(db) == input, "a failed open changed the file");
    return;
  }
  store::LazyGraphStore& s = **opened;
  auto before = fuzz::guarded([&] { return fuzz::store_contents(s); });
  if (!before) return;
  auto saved = fuzz::guarded([&] { return s.save(db); });
  fuzz::NoAllocationFaults quiet;
  const bool ok = saved && *saved;
  const std::string left = fuzz::stray_files({"db.gdb"});
  fuzz::require(left.empty(), "a save left files: " + left);
  if (!ok) {
    std::string now;
    try {
      now = fuzz::store_contents(s);
    } catch (const store::ReadError& e) {
      fuzz::fail(std::string("after a failed save the store does not read: ") + e.what());
    }
    fuzz::require(now == *before, "a failed save changed the open store");
  }
  fuzz::require(open_and_read(db) == *before,
                ok ? "a saved file holds another graph" : "a failed save changed the file");
}
