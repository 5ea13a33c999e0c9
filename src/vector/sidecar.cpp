#include "vector/sidecar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "util/file_mapping.h"
#include "util/huge_pages.h"
#include "util/utf8.h"

namespace torvel::vector {

using util::IoError;

namespace {

constexpr char kMagic[8] = {'V', 'S', 'C', 'A', 'R', '1', '\0', '\0'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 36;  // up to the attribute name

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A FIFO or a device named like a sidecar is refused before it is opened (opening or reading
// one can block or act on the device); a directory gives the error reading it would give.
std::expected<void, IoError> check_regular(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::invalid_input("not a regular file"));
  return {};
}

// The final component of a path as text; none when the path has none.
std::optional<std::string> file_name(const std::string& path) {
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (name.empty()) return std::nullopt;
  return util::to_utf8_lossy(name.native());
}

}  // namespace

std::uint64_t graph_fingerprint(std::uint64_t node_count, std::uint64_t edge_count) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint64_t v : {node_count, edge_count}) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

std::optional<std::string> Sidecar::attr_from_path(const std::string& db_path, const std::string& candidate) {
  const std::optional<std::string> db_name = file_name(db_path);
  const std::optional<std::string> name = file_name(candidate);
  if (!db_name || !name) return std::nullopt;
  const std::string prefix = *db_name + ".vec.";
  if (name->size() <= prefix.size() || name->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return name->substr(prefix.size());
}

std::vector<std::pair<std::string, std::string>> Sidecar::discover(const std::string& db_path) {
  std::filesystem::path dir = std::filesystem::path(db_path).parent_path();
  if (dir.empty()) dir = ".";
  std::vector<std::pair<std::string, std::string>> found;
  // readdir rather than std::filesystem's error-code iterator: that one is noexcept, so running
  // out of memory inside it would end the process instead of failing the open.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return found;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string entry = (dir / e->d_name).string();
    if (std::optional<std::string> attr = attr_from_path(db_path, entry)) found.emplace_back(std::move(*attr), entry);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

std::expected<Sidecar, IoError> Sidecar::read_from_path(const std::string& path, bool map_unaligned) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (auto ok = check_regular(st); !ok) return std::unexpected(std::move(ok.error()));
  // Non-blocking: should the name have been replaced by a FIFO since the stat, opening it does
  // not wait for a writer, and the check below refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (auto ok = check_regular(st); !ok) return std::unexpected(std::move(ok.error()));

  const auto size = static_cast<std::size_t>(st.st_size);
  const auto located = [&](std::expected<Sidecar, IoError> sidecar) -> std::expected<Sidecar, IoError> {
    if (!sidecar) {
      return std::unexpected(IoError{sidecar.error().kind, util::to_utf8_lossy(path) + ": " + sidecar.error().message});
    }
    return sidecar;
  };
  // The arrays begin after the 36-byte header and the name and stay 4-byte aligned from there.
  // A file that is no sidecar of this version goes field by field, which refuses it at once.
  std::uint8_t header[kHeaderSize];
  std::uint32_t version = 0;
  if (size >= kHeaderSize && ::pread(fd.get(), header, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize) &&
      std::memcmp(header, kMagic, sizeof kMagic) == 0 && (std::memcpy(&version, header + 8, 4), version == kVersion) &&
      std::endian::native == std::endian::little) {
    std::uint32_t name_len;
    std::memcpy(&name_len, header + 32, 4);
    const std::uint64_t arrays_at = kHeaderSize + std::uint64_t{name_len};
    if (arrays_at % 4 == 0 || map_unaligned) {
      // Mapped and read where it lies, and paged in only as far as searches reach (the checks
      // read the ids and the graph, not the vectors). The vectors are read at any alignment;
      // ids and neighbour lists that are not aligned in the file are copied out (a small part
      // of the file).
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (p != MAP_FAILED) {
        auto mapping = std::make_shared<const util::FileMapping>(p, size);
        // A file that shrank since the fstat is read field by field below: the mapping's pages
        // past the new end are not there.
        struct stat now;
        if (::fstat(fd.get(), &now) == 0 && now.st_size == st.st_size) {
          return located(decode_in_place(mapping->bytes(), mapping));
        }
      }
    } else {
      // Read at once into a buffer placed so that the arrays are aligned.
      const std::size_t shift = static_cast<std::size_t>((64 - arrays_at % 64) % 64);
      std::shared_ptr<std::uint8_t[]> buffer = std::make_shared_for_overwrite<std::uint8_t[]>(size + 64);
      const std::size_t skew = reinterpret_cast<std::uintptr_t>(buffer.get()) % 64;
      std::uint8_t* base = buffer.get() + (shift + 64 - skew) % 64;
      ByteReader reader = ByteReader::over_file(fd.get(), size);
      if (auto ok = reader.read_all(base); !ok) return std::unexpected(std::move(ok.error()));
      return located(decode_in_place(std::span<const std::uint8_t>(base, size), buffer));
    }
  }
  ByteReader reader = ByteReader::over_file(fd.get(), static_cast<std::uint64_t>(st.st_size));
  auto sidecar = decode_from(reader);
  if (!sidecar && !reader.io_failed()) {
    return std::unexpected(IoError{sidecar.error().kind, util::to_utf8_lossy(path) + ": " + sidecar.error().message});
  }
  return sidecar;
}

std::expected<Sidecar, IoError> Sidecar::decode(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  return decode_from(reader);
}

std::expected<Sidecar, IoError> Sidecar::decode_in_place(std::span<const std::uint8_t> bytes,
                                                         std::shared_ptr<const void> keeper) {
  ByteReader reader(bytes);
  return decode_from(reader, bytes, std::move(keeper));
}

std::expected<Sidecar, IoError> Sidecar::decode_from(ByteReader& r, std::span<const std::uint8_t> bytes,
                                                     std::shared_ptr<const void> keeper) {
  // In place only over bytes in memory of this machine's order, which is the file's.
  const bool in_place = keeper != nullptr && std::endian::native == std::endian::little;
  // The bytes of `n` u32-sized elements from here, when read in place.
  auto body = [&](std::uint64_t n) -> std::expected<std::span<const std::uint8_t>, IoError> {
    const unsigned __int128 wanted = static_cast<unsigned __int128>(n) * 4;
    if (wanted > r.remaining()) return std::unexpected(r.truncated(wanted));
    const std::uint64_t at = r.position();
    if (auto read = r.bytes(static_cast<std::uint64_t>(wanted)); !read) return std::unexpected(std::move(read.error()));
    return bytes.subspan(at, static_cast<std::size_t>(wanted));
  };
  auto id_array = [&](std::uint64_t n) -> std::expected<util::Slab<std::uint32_t>, IoError> {
    if (!in_place) {
      auto out = r.u32_vec(n);
      if (!out) return std::unexpected(std::move(out.error()));
      return util::Slab<std::uint32_t>(std::move(*out));
    }
    auto in = body(n);
    if (!in) return std::unexpected(std::move(in.error()));
    return util::Slab<std::uint32_t>::in_place_or_copy(*in, keeper);
  };
  // Vectors are read in place at any alignment.
  auto vector_array = [&](std::uint64_t n) -> std::expected<util::LooseSlab<float>, IoError> {
    if (!in_place) {
      auto out = r.f32_vec(n);
      if (!out) return std::unexpected(std::move(out.error()));
      return util::LooseSlab<float>(std::move(*out));
    }
    auto in = body(n);
    if (!in) return std::unexpected(std::move(in.error()));
    return util::LooseSlab<float>(*in, keeper);
  };
#define TRY_READ(var, expr)                                          \
  auto var = (expr);                                                 \
  if (!var) return std::unexpected(std::move(var.error()))

  TRY_READ(magic, r.bytes(8));
  if (std::memcmp(magic->data(), kMagic, 8) != 0) {
    return std::unexpected(IoError::invalid_data("not a torvel vector sidecar (bad magic)"));
  }
  TRY_READ(version, r.u32());
  if (*version != kVersion) {
    return std::unexpected(IoError::invalid_data("sidecar version " + std::to_string(*version) +
                                                 " is not supported (expected " + std::to_string(kVersion) + ")"));
  }
  TRY_READ(dim, r.u32());
  TRY_READ(count, r.u32());
  TRY_READ(metric, r.u8());
  if (*metric > 2) return std::unexpected(IoError::invalid_data("unknown metric tag " + std::to_string(*metric)));
  TRY_READ(flags, r.u8());
  TRY_READ(reserved, r.u16());
  TRY_READ(fingerprint, r.u64());
  TRY_READ(name_len, r.u32());
  TRY_READ(name, r.bytes(*name_len));
  Sidecar s;
  s.attr.assign(reinterpret_cast<const char*>(name->data()), name->size());
  if (auto ok = util::validate_utf8(s.attr); !ok) return std::unexpected(IoError::invalid_data(ok.error()));
  if (*dim == 0 && *count != 0) {
    return std::unexpected(IoError::invalid_data("sidecar declares dim 0 with a non-empty row set"));
  }
  TRY_READ(ids, id_array(*count));
  for (std::size_t i = 1; i < ids->size(); ++i) {
    if ((*ids)[i] <= (*ids)[i - 1]) return std::unexpected(IoError::invalid_data("sidecar ids must be strictly ascending"));
  }
  TRY_READ(vectors, vector_array(std::uint64_t{*count} * *dim));
  // With rows the vectors above bound the dimension; without any, it is still the size of
  // every row a search or a norm works on, so it too must be one the file could hold.
  const std::uint64_t row_bytes = std::uint64_t{*dim} * 4;
  const std::uint64_t file_bytes = r.position() + r.remaining();
  if (row_bytes > file_bytes) {
    return std::unexpected(IoError::invalid_data("sidecar declares dimension " + std::to_string(*dim) + ": a row of " +
                                                 std::to_string(row_bytes) + " bytes is more than the file's " +
                                                 std::to_string(file_bytes) + " bytes"));
  }
  if ((*flags & 1) != 0) {
    TRY_READ(hnsw, in_place ? Hnsw::decode_in_place(r, bytes, keeper) : Hnsw::decode(r));
    if (auto ok = hnsw->validate(*count); !ok) return std::unexpected(std::move(ok.error()));
    s.hnsw = std::move(*hnsw);
  }
#undef TRY_READ
  (void)reserved;
  s.dim = *dim;
  s.metric = *metric;
  s.fingerprint = *fingerprint;
  s.ids = std::move(*ids);
  s.vectors = std::move(*vectors);
  return s;
}

}  // namespace torvel::vector
