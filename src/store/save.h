// The atomic whole-file write behind saving an open store: a new database file with the
// catalog and the declared index specifications, built complete under a temporary name and
// renamed over the database.
//
// Order of durability: every page of the new file is written and synced, then its header,
// synced again; then the rename, then an fsync of the directory. A crash at any point leaves
// the path naming either the old file or the complete new one. The new file is created
// without a name (O_TMPFILE) and given one only once it is complete, just before the rename,
// so a killed save leaves nothing behind. Where the file system cannot create unnamed files
// it gets a name of its own from the start, chosen at random and created exclusively, so a
// file a killed process left behind neither blocks a later write nor is touched by it. A
// failure removes the file this write created.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "model/graph.h"
#include "typing/catalog.h"
#include "store/io.h"
#include "store/secondary_index.h"
#include "util/error.h"
#include "util/switches.h"

namespace torvel::store {

// A name beside `path` for a temporary file: `path` followed by ".tmp-" and ten random
// letters and digits, with the file name part of `path` cut short where the whole would exceed
// the directory's limit on the length of a name (`name_max`, the system's when 0).
std::string temporary_name(const std::string& path, std::size_t name_max = 0);

// Runs `write` on a name beside `path` that nothing else uses (temporary_name). `write` must
// create its file exclusively; when that creation finds the name taken (AlreadyExists),
// another name is tried. Returns the name written.
std::expected<std::string, util::IoError> write_temporary(
    const std::string& path, const std::function<std::expected<void, util::IoError>(const std::string&)>& write);

// The new file that is to replace the file at `path`, created in the same directory, empty
// and open for reading and writing. It is unnamed while it is written, so that a process killed
// meanwhile leaves nothing; where the file system refuses unnamed files (or the switch
// TORVEL_DISABLE_TMPFILE is set) it is created under a temporary_name from the start. Dropped
// before rename_over succeeded, it removes the name it was given (while that name still
// denotes this very file) and closes the file.
class ReplacementFile {
 public:
  static std::expected<ReplacementFile, util::IoError> create(const std::string& path, const util::Switches& switches);
  // As create, with the unnamed file refused as the file system would refuse it: the road taken
  // where O_TMPFILE is not supported.
  static std::expected<ReplacementFile, util::IoError> create_named(const std::string& path);

  ReplacementFile(ReplacementFile&& o) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  int fd() const { return fd_; }
  bool unnamed() const { return name_.empty(); }
  // The file's temporary name; empty while unnamed.
  const std::string& name() const { return name_; }

  // Gives an unnamed file a temporary_name beside `path` (a name taken is tried again with
  // another); nothing for a named one. Call once the file is complete: from here until
  // rename_over, a killed process leaves the file behind under that name.
  std::expected<void, util::IoError> name_beside(const std::string& path);
  // Renames the named file over `path`; the directory is not synced (sync_parent_directory).
  // Allocates nothing. On failure the file keeps its temporary name, which the destructor
  // removes.
  std::expected<void, util::IoError> rename_over(const std::string& path);
  // As rename_over, but only while nothing exists at `path`: AlreadyExists (and the file keeps
  // its temporary name) when something does, a file or a symbolic link.
  std::expected<void, util::IoError> rename_to_vacant(const std::string& path);
  // name_beside, rename_over, then the directory's sync; an unnamed file with nothing at `path`
  // yet is linked in there directly instead.
  std::expected<void, util::IoError> install(const std::string& path);
  // Gives the complete file the name `path`, where nothing may be: a file or symbolic link
  // there is refused (AlreadyExists) and left alone, whatever appeared since the write began.
  // An unnamed file is linked in directly, so a killed process leaves either nothing or the
  // complete file at `path`; a named one is linked to `path`, then its temporary name is
  // removed. Then the directory's sync; when it fails, `path` is removed again (while it still
  // names this file), so that a failure leaves nothing there.
  std::expected<void, util::IoError> install_new(const std::string& path);

 private:
  ReplacementFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int fd_ = -1;
  std::string name_;
  bool installed_ = false;
};

// Writes `graph` as a new file at `path` (which must not exist) with the catalog as a new
// chain and the declared specs of `specs` (none written, root 0, when no spec is declared).
// The header keeps the graph id the graph's save stamped and no active graph type name.
std::expected<void, util::IoError> write_database_file(const model::MemoryGraphStore& graph,
                                                       const typing::GraphTypeCatalog& catalog,
                                                       std::span<const IndexSpec> specs, const std::string& path);

// write_database_file for the elements of `source`.
std::expected<void, util::IoError> write_database_file(SaveSource& source, const typing::GraphTypeCatalog& catalog,
                                                       std::span<const IndexSpec> specs, const std::string& path);

// write_database_file for the elements of `source` into the empty file open as `fd` (which
// stays the caller's).
std::expected<void, util::IoError> write_database_file(SaveSource& source, const typing::GraphTypeCatalog& catalog,
                                                       std::span<const IndexSpec> specs, int fd);

// Renames `from` over `to` and syncs the directory. When the rename fails, `from` is removed
// and the error returned; `to` is untouched. A failed directory sync is returned after the
// rename took place.
std::expected<void, util::IoError> replace_file(const std::string& from, const std::string& to);

// write_database_file into a ReplacementFile, then installed at `path`.
std::expected<void, util::IoError> save_graph_with_catalog_and_indexes_atomic(const model::MemoryGraphStore& graph,
                                                                              const typing::GraphTypeCatalog& catalog,
                                                                              std::span<const IndexSpec> specs,
                                                                              const std::string& path);

// The name of the triple-index sidecar of the database at `path`: `path` + ".ltj".
std::string index_sidecar_path(const std::string& path);

// Removes the triple-index sidecar of the database at `path`, which describes a file that a
// save has replaced. A sidecar that is not there counts as removed.
std::expected<void, util::IoError> remove_index_sidecar(const std::string& path);

}  // namespace torvel::store
