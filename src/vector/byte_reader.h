// ByteReader: a forward cursor over the bytes of a vector sidecar, little-endian.
//
// It reads either bytes already in memory or an open file. Over a file it reads through a
// small buffer and copies large arrays straight into their destination, so that a sidecar is
// never held twice in memory and bytes after the last field are never read at all.
//
// Every read first checks that its bytes are there; a shortfall fails with the truncation
// error (kind UnexpectedEof) and leaves the position where it was. Sizes are checked before
// anything is allocated for them, so a count in a hostile file can ask for no more memory
// than the file holds.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "util/error.h"

namespace torvel::vector {

class ByteReader {
 public:
  // Reads `bytes`, which must outlive the reader.
  explicit ByteReader(std::span<const std::uint8_t> bytes);
  // Reads the file open on `fd` (borrowed, not closed), taken to hold `size` bytes from offset
  // 0. A file that turns out shorter fails a read with the storage error "failed to fill whole
  // buffer"; see io_failed.
  static ByteReader over_file(int fd, std::uint64_t size);

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return size_ - pos_; }
  // True once a read failed because of the file rather than because the content ran short:
  // an error of the system, or a file that changed size while it was read.
  bool io_failed() const { return io_failed_; }

  std::expected<std::uint8_t, util::IoError> u8();
  std::expected<std::uint16_t, util::IoError> u16();
  std::expected<std::uint32_t, util::IoError> u32();
  std::expected<std::uint64_t, util::IoError> u64();
  // Every byte from the start to the end into `dest` (which holds them), leaving the position
  // where it was; over a file, one read straight into `dest`.
  std::expected<void, util::IoError> read_all(std::uint8_t* dest);
  // A view of the next `n` bytes, valid until the next read.
  std::expected<std::span<const std::uint8_t>, util::IoError> bytes(std::uint64_t n);
  std::expected<std::vector<float>, util::IoError> f32_vec(std::uint64_t n);
  std::expected<std::vector<std::uint32_t>, util::IoError> u32_vec(std::uint64_t n);
  // u32_vec appended to `out`.
  std::expected<void, util::IoError> append_u32(std::uint64_t n, std::vector<std::uint32_t>& out);

  // "truncated sidecar: wanted {wanted} bytes at offset {position}, {remaining} left". The
  // wanted count is 128-bit: 4 x c x d of two 32-bit counts does not fit 64 bits.
  util::IoError truncated(unsigned __int128 wanted) const;

 private:
  ByteReader() = default;
  // Copies the next `n` bytes to `dest` and advances. REQUIRES: n <= remaining().
  std::expected<void, util::IoError> take(std::uint64_t n, std::uint8_t* dest);
  template <class T>
  std::expected<T, util::IoError> scalar();
  template <class T>
  std::expected<void, util::IoError> append_array(std::uint64_t n, std::vector<T>& out);

  std::span<const std::uint8_t> memory_;  // the bytes, when not reading a file
  int fd_ = -1;                           // the file, or -1
  std::vector<std::uint8_t> buffer_;      // file bytes [buffer_start_, buffer_start_ + size)
  std::uint64_t buffer_start_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  bool io_failed_ = false;
};

}  // namespace torvel::vector
