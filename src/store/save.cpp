#include "store/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <utility>

#include "pager/pager.h"
#include "store/blob_chain.h"
#include "store/catalog_io.h"
#include "store/io.h"
#include "store/secondary_index_io.h"

namespace torvel::store {

using util::IoError;

namespace {

// Names that are all taken after this many random draws mean something other than chance is
// at work; the last refusal is returned.
constexpr int kNameAttempts = 64;

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(10, ' ');
  for (char& c : out) c = kAlphabet[pick(rd)];
  return out;
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kSuffixBytes = 10;

// The directory holding `path`, as open() takes it.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Refusals of O_TMPFILE that mean the file system (or the kernel) has no unnamed files, as
// opposed to a directory that cannot take any new file.
bool unnamed_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace

std::string temporary_name(const std::string& path, std::size_t name_max) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  if (name_max == 0) {
    const long limit = ::pathconf(directory_of(path).c_str(), _PC_NAME_MAX);
    name_max = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  }
  const std::size_t tail = kTemporaryMark.size() + kSuffixBytes;
  const std::size_t base = path.size() - base_at;
  const std::size_t keep = base + tail <= name_max ? base : (name_max > tail ? name_max - tail : 0);
  std::string name = path.substr(0, base_at + keep);
  name += kTemporaryMark;
  name += random_suffix();
  return name;
}

std::expected<std::string, IoError> write_temporary(
    const std::string& path, const std::function<std::expected<void, IoError>(const std::string&)>& write) {
  IoError last = IoError::from_errno(EEXIST);
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = temporary_name(path);
    auto r = write(name);
    if (r) return name;
    if (r.error().kind != util::IoErrorKind::AlreadyExists) return std::unexpected(std::move(r.error()));
    last = std::move(r.error());
  }
  return std::unexpected(std::move(last));
}

std::expected<ReplacementFile, IoError> ReplacementFile::create(const std::string& path,
                                                                const util::Switches& switches) {
  // Linking an unnamed file in goes through its /proc/self/fd entry: without /proc it could not
  // be named when complete.
  if (!switches.on(util::Switch::DisableTmpfile) && ::access("/proc/self/fd", X_OK) == 0) {
    const int fd = ::open(directory_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return ReplacementFile(fd, std::string());
    if (!unnamed_unsupported(errno)) return std::unexpected(IoError::from_errno(errno));
  }
  return create_named(path);
}

std::expected<ReplacementFile, IoError> ReplacementFile::create_named(const std::string& path) {
  int err = EEXIST;
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = temporary_name(path);
    // O_EXCL: a name already taken, by a file or a symbolic link, is never opened.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return ReplacementFile(fd, std::move(name));
    err = errno;
    if (err != EEXIST) break;
  }
  return std::unexpected(IoError::from_errno(err));
}

ReplacementFile::ReplacementFile(ReplacementFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)), installed_(o.installed_) {
  o.name_.clear();
}

ReplacementFile::~ReplacementFile() {
  if (fd_ < 0) return;
  if (!installed_ && !name_.empty()) {
    // Only while the name still denotes this file: never one that replaced it meanwhile.
    struct stat mine {}, named {};
    if (::fstat(fd_, &mine) == 0 && ::lstat(name_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      ::unlink(name_.c_str());
    }
  }
  ::close(fd_);
}

std::expected<void, IoError> ReplacementFile::name_beside(const std::string& path) {
  if (!name_.empty()) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
  int err = EEXIST;
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = temporary_name(path);
    if (::linkat(AT_FDCWD, link, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      return {};
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return std::unexpected(IoError::from_errno(err));
}

std::expected<void, IoError> ReplacementFile::rename_over(const std::string& path) {
  if (name_.empty()) util::unreachable("rename_over of a file without a name");
  if (::rename(name_.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  installed_ = true;
  return {};
}

std::expected<void, IoError> ReplacementFile::rename_to_vacant(const std::string& path) {
  if (name_.empty()) util::unreachable("rename_to_vacant of a file without a name");
  if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
    // A file system without the exclusive rename: a hard link fails as well where the name is
    // taken; the temporary name goes once the file has its own.
    if (::link(name_.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    ::unlink(name_.c_str());
  }
  installed_ = true;
  return {};
}

std::expected<void, IoError> ReplacementFile::install(const std::string& path) {
  // Where nothing is at `path` yet, an unnamed file is linked in there at once: no moment in
  // which a process killed between naming and renaming leaves it under a temporary name.
  if (name_.empty()) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      installed_ = true;
      return sync_parent_directory(path);
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  if (auto r = name_beside(path); !r) return r;
  if (auto r = rename_over(path); !r) return r;
  return sync_parent_directory(path);
}

std::expected<void, IoError> ReplacementFile::install_new(const std::string& path) {
  if (name_.empty()) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
  } else {
    // link() never replaces what is at `path`, as rename() would.
    if (::link(name_.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    ::unlink(name_.c_str());
  }
  installed_ = true;
  auto synced = sync_parent_directory(path);
  if (!synced) {
    // The name may not last: it goes again, so that a failure leaves nothing at `path`, and
    // only while it still names this file.
    struct stat mine {}, named {};
    if (::fstat(fd_, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      ::unlink(path.c_str());
    }
  }
  return synced;
}

std::expected<void, IoError> write_database_file(const model::MemoryGraphStore& graph,
                                                 const typing::GraphTypeCatalog& catalog,
                                                 std::span<const IndexSpec> specs, const std::string& path) {
  MemorySource source(graph);
  return write_database_file(source, catalog, specs, path);
}

namespace {

// The catalog chain and the index specifications of a new database file, written as the last
// step of its save.
SaveFinish catalog_and_specs(const std::string& text, std::span<const IndexSpec> specs) {
  return [&text, specs](pager::Pager& pager) -> std::expected<void, IoError> {
    auto catalog_root = write_blob_chain(pager, text, pager::PageType::Catalog);
    if (!catalog_root) return std::unexpected(std::move(catalog_root.error()));
    auto spec_root = secondary_index_io::write_specs(pager, specs, 0);
    if (!spec_root) return std::unexpected(std::move(spec_root.error()));
    pager.header().catalog_root = *catalog_root;
    pager.header().index_spec_root = *spec_root;
    return {};
  };
}

}  // namespace

std::expected<void, IoError> write_database_file(SaveSource& source, const typing::GraphTypeCatalog& catalog,
                                                 std::span<const IndexSpec> specs, const std::string& path) {
  // Encoded before the file exists: a catalog that cannot be stored fails the save without
  // creating anything.
  auto text = encode_catalog(catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  return save_source_with(source, path, catalog_and_specs(*text, specs));
}

std::expected<void, IoError> write_database_file(SaveSource& source, const typing::GraphTypeCatalog& catalog,
                                                 std::span<const IndexSpec> specs, int fd) {
  auto text = encode_catalog(catalog);
  if (!text) return std::unexpected(std::move(text.error()));
  return save_source_to(source, fd, catalog_and_specs(*text, specs));
}

std::expected<void, IoError> replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(from.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return sync_parent_directory(to);
}

std::expected<void, IoError> save_graph_with_catalog_and_indexes_atomic(const model::MemoryGraphStore& graph,
                                                                        const typing::GraphTypeCatalog& catalog,
                                                                        std::span<const IndexSpec> specs,
                                                                        const std::string& path) {
  auto file = ReplacementFile::create(path, util::Switches::from_env());
  if (!file) return std::unexpected(std::move(file.error()));
  MemorySource source(graph);
  if (auto r = write_database_file(source, catalog, specs, file->fd()); !r) return r;
  return file->install(path);
}

std::string index_sidecar_path(const std::string& path) { return path + ".ltj"; }

std::expected<void, IoError> remove_index_sidecar(const std::string& path) {
  const std::string sidecar = index_sidecar_path(path);
  if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace torvel::store
