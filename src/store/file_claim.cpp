/*
 * Locks the database file at a path for a save and checks that it is still the file the store has
 * open. claim_for_save opens the path, takes an exclusive flock, compares file identities and only
 * then reads the graph id from page 0, since anything learned before the lock could be stale. The
 * SaveClaim it returns owns the descriptor and gives up the lock when destroyed; an empty optional
 * means that no file is at the path.
 */
#include "store/file_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pager/header.h"
#include "pager/page.h"

namespace torvel::store {

using util::IoError;

SaveClaim::~SaveClaim() {
  if (fd_ < 0) return;
  // Unlocked explicitly: the descriptor may share its open file with the store's own.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

IoError changed_since_opened(const std::string& path) {
  return IoError::other(path +
                        ": the file was changed since it was opened (another connection or process saved or "
                        "replaced it); nothing was written and the pending changes are kept");
}

IoError removed_since_opened(const std::string& path) {
  return IoError::other(path +
                        ": the file was removed since it was opened, so a change written into it would be lost; "
                        "nothing was written (save() writes the whole database at that path again)");
}

std::expected<std::optional<SaveClaim>, IoError> claim_for_save(const std::string& path, int own_fd,
                                                                std::uint64_t graph_id,
                                                                std::optional<std::uint64_t> also) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    // A file whose permissions changed since it was opened: the store's own descriptor still
    // reads it, when it is that file.
    const int refused = errno;
    struct stat at_path {}, own {};
    if (::stat(path.c_str(), &at_path) != 0 || ::fstat(own_fd, &own) != 0) {
      return std::unexpected(IoError::from_errno(refused));
    }
    if (at_path.st_dev != own.st_dev || at_path.st_ino != own.st_ino) {
      return std::unexpected(changed_since_opened(path));
    }
    // The duplicate shares own_fd's open file, including its lock and offset, but the claim can
    // close it without closing own_fd.
    fd = ::fcntl(own_fd, F_DUPFD_CLOEXEC, 0);
  }
  SaveClaim claim(fd);
  if (claim.fd() < 0) return std::unexpected(IoError::from_errno(errno));
  while (::flock(claim.fd(), LOCK_EX) != 0 && errno == EINTR) {
  }
  // After the lock: a save that held it meanwhile has put another file at the path, or the
  // file was removed.
  struct stat claimed {}, at_path {}, own {};
  if (::fstat(claim.fd(), &claimed) != 0 || ::fstat(own_fd, &own) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::stat(path.c_str(), &at_path) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(changed_since_opened(path));
  }
  // Path, locked descriptor and own_fd must all name one inode. If a save renamed inode 11 over
  // inode 10 during the wait, claimed is still 10 while at_path is 11, and the claim is refused.
  if (at_path.st_dev != claimed.st_dev || at_path.st_ino != claimed.st_ino || own.st_dev != claimed.st_dev ||
      own.st_ino != claimed.st_ino) {
    return std::unexpected(changed_since_opened(path));
  }
  pager::Page page0{};
  std::size_t done = 0;
  // pread may return less than asked: after 1000 of 4096 bytes, the next call asks for 3096 at
  // offset 1000. End of file before a full page counts as a changed file.
  while (done < page0.size()) {
    const ssize_t n = ::pread(claim.fd(), page0.data() + done, page0.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(changed_since_opened(path));
    done += static_cast<std::size_t>(n);
  }
  auto header = pager::from_page(page0);
  // An empty `also` equals no id, so then only graph_id is accepted.
  if (!header || (header->graph_id != graph_id && header->graph_id != also)) {
    return std::unexpected(changed_since_opened(path));
  }
  claim.set_graph_id(header->graph_id);
  return std::optional<SaveClaim>(std::move(claim));
}

}  // namespace torvel::store
