// CreatedFile: a file an operation created, removed again unless the operation succeeds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

namespace torvel::store {

// Removes the file at `path` when dropped before keep() is called. The path is unlinked only
// while it still names the very file that was created (same device and inode), never one that
// replaced it meanwhile.
class CreatedFile {
 public:
  // The file open as `fd`, created at `path`.
  CreatedFile(std::string path, int fd) : path_(std::move(path)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) id_ = std::pair{st.st_dev, st.st_ino};
  }
  // The file that `path` names now; nothing is removed later when nothing is there.
  explicit CreatedFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) id_ = std::pair{st.st_dev, st.st_ino};
  }
  ~CreatedFile() {
    if (kept_ || !id_) return;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || std::pair{st.st_dev, st.st_ino} != *id_) return;
    ::unlink(path_.c_str());
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;

  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> id_;  // of the created file
  bool kept_ = false;
};

}  // namespace torvel::store
