#pragma once
// FileMapping: a read-only private mapping of a whole file, unmapped with its last user.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvel::util {

// Owns the mapping `data`..`data + size` (from mmap); readers keep it alive through a
// shared_ptr for as long as they read the bytes in place.
class FileMapping {
 public:
  FileMapping(void* data, std::size_t size) : data_(data), size_(size) {}
  ~FileMapping() { ::munmap(data_, size_); }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  void* data_;        // start of the mapping
  std::size_t size_;  // its length in bytes
};

}  // namespace torvel::util
