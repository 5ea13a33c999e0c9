// Claiming a database file for a write that must not overwrite another connection's: a whole
// save, and a graph-type change written into the open file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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
  SaveClaim(SaveClaim&& o) noexcept : fd_(std::exchange(o.fd_, -1)), graph_id_(o.graph_id_) {}
  SaveClaim& operator=(SaveClaim&&) = delete;
  ~SaveClaim();
  int fd() const { return fd_; }
  // The graph id the claimed file carries.
  std::uint64_t graph_id() const { return graph_id_; }
  void set_graph_id(std::uint64_t id) { graph_id_ = id; }

 private:
  int fd_;
  std::uint64_t graph_id_ = 0;
};

// "{path}: the file was changed since it was opened ...": the refusal of a claim.
util::IoError changed_since_opened(const std::string& path);

// "{path}: the file was removed since it was opened ...": the refusal of a write into the open
// file when no file is at its path any more.
util::IoError removed_since_opened(const std::string& path);

// Claims the file at `path` for a save by the store reading the file open as `own_fd` with
// graph id `graph_id`: refused when `path` no longer names that file, or names it with another
// graph id (rewritten in place), as after a save by another connection. Saving then would
// silently drop what that connection saved. The lock makes the check and the replacement
// one step for every torvel save of the file; a file system without locks still gets the check.
// `also`, when given, is a graph id the file may carry instead: one this store's own failed
// write may or may not have left in the header.
// No claim (nullopt) when nothing exists at `path`: there is no file to lock or to check, and
// nobody's work to overwrite; a save then puts its file there only if the path is still vacant.
std::expected<std::optional<SaveClaim>, util::IoError> claim_for_save(const std::string& path, int own_fd,
                                                                      std::uint64_t graph_id,
                                                                      std::optional<std::uint64_t> also = std::nullopt);

}  // namespace torvel::store
