// Claiming a database file for a write that must not overwrite another connection's: a whole
// save, and a graph-type change written into the open file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "util/error.h"

namespace torvel::store {

// The file at a database's path, open and locked against the saves of other connections (in
// this process or another) until it is dropped, after the save that holds it has replaced
// the file.
class SaveClaim {
 public:
  explicit SaveClaim(int fd) : fd_(fd) {}
  SaveClaim(SaveClaim&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SaveClaim& operator=(SaveClaim&&) = delete;
  ~SaveClaim();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// "{path}: the file was changed since it was opened ...": the refusal of a claim.
util::IoError changed_since_opened(const std::string& path);

// Claims the file at `path` for a save by the store reading the file open as `own_fd` with
// graph id `graph_id`: refused when `path` no longer names that file, or names it with another
// graph id (rewritten in place), as after a save by another connection. Saving then would
// silently drop what that connection saved. The lock makes the check and the replacement
// one step for every torvel save of the file; a file system without locks still gets the check.
std::expected<SaveClaim, util::IoError> claim_for_save(const std::string& path, int own_fd, std::uint64_t graph_id);

}  // namespace torvel::store
