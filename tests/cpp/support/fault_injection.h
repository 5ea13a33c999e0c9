// Fault injection for the file operations that make a database durable.
//
// The test binary defines pwrite, pwritev, fsync, ftruncate, rename and linkat itself (and their 64-bit
// names); every call from the engine goes through them and then to the C library. Disarmed they
// only pass through. Armed, they count the operations from the moment of arming and, at the
// chosen one, either fail it with an errno (nothing done) or end the process at once with
// _exit before doing it, as a kill would (no destructors, no cleanup; what was written before
// stays in the file system). They can also record what they saw, for tests of the order of
// writes, syncs and renames.
//
// Not thread-safe; the engine starts no threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvel::testing::faults {

enum class Op { Write, Sync, Truncate, Rename, Link };

struct Event {
  Op op;
  std::string path;           // the file written or synced (a directory for a directory sync);
                              // for Rename and Link the source
  std::string target;         // Rename, Link: the destination
  off_t offset = 0;           // Write: where it starts
  std::size_t bytes = 0;      // Write: how many bytes
  std::uint32_t word60 = 0;   // Write at offset 0 of at least 64 bytes: the u32 at byte 60
                              // (a database header's catalog root)
};

// Counts and records every operation from now on; nothing fails.
void record();
// Fails the operation numbered `index` (0 = the first from now on) with `err`, doing nothing.
void fail_at(std::size_t index, int err);
// Ends the process with _exit(0) just before the operation numbered `index`.
void exit_at(std::size_t index);
// Stops counting, failing and recording.
void disarm();

// Operations counted since the last arming.
std::size_t count();
// The operations recorded since the last arming.
const std::vector<Event>& events();

// Disarms when it goes out of scope, so a failed assertion leaves the next test clean.
struct Guard {
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { disarm(); }
};

}  // namespace torvel::testing::faults
