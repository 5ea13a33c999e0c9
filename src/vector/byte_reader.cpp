/*
 * Reads little-endian scalars, byte runs and arrays in sequence from either a memory span or a
 * file descriptor, with a negative fd_ selecting memory. The typed reads first compare the request
 * with remaining(), report a shortfall through truncated(), and then go through take(), which
 * advances pos_ only on success. For files, buffer_ holds the bytes starting at file offset
 * buffer_start_, and a view returned by bytes() lives in that same buffer, so a later read may
 * overwrite it.
 */
#include "vector/byte_reader.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

namespace torvel::vector {

using util::IoError;

namespace {

// Small reads go through a buffer of this size; larger ones go straight to their destination.
constexpr std::uint64_t kBufferBytes = 64 * 1024;

// std::to_string has no overload for 128-bit integers. Digits come out lowest first and are
// reversed at the end; zero needs its own case because the loop would produce no digits.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

template <class T>
T from_le(T v) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
  return v;
}

// pread of exactly `n` bytes at `offset`; a file that ends first is "failed to fill whole buffer".
std::expected<void, IoError> pread_exact(int fd, std::uint8_t* dest, std::uint64_t n, std::uint64_t offset) {
  while (n > 0) {
    // A single pread may return less than asked, so the loop carries on from wherever it stopped;
    // requests are capped at 1 GiB each.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << 30));
    const ssize_t got = ::pread(fd, dest, chunk, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return std::unexpected(IoError::unexpected_eof());
    dest += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

ByteReader::ByteReader(std::span<const std::uint8_t> bytes) : memory_(bytes), size_(bytes.size()) {}

ByteReader ByteReader::over_file(int fd, std::uint64_t size) {
  ByteReader r;
  r.fd_ = fd;
  r.size_ = size;
  return r;
}

// Builds the error only. It leaves io_failed_ alone, so that flag marks failed file reads, not
// requests larger than what is left.
IoError ByteReader::truncated(unsigned __int128 wanted) const {
  return {util::IoErrorKind::UnexpectedEof, "truncated sidecar: wanted " + u128_text(wanted) + " bytes at offset " +
                                                std::to_string(pos_) + ", " + std::to_string(remaining()) + " left"};
}

// Callers must have checked that n bytes remain: the memory copy and the size_ - at below rely on
// it.
std::expected<void, IoError> ByteReader::take(std::uint64_t n, std::uint8_t* dest) {
  // An empty list has no storage: nothing may be copied to (or from) a null pointer.
  if (n == 0) return {};
  if (fd_ < 0) {
    std::memcpy(dest, memory_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  std::uint64_t done = 0;
  // What the buffer already holds.
  if (pos_ >= buffer_start_ && pos_ < buffer_start_ + buffer_.size()) {
    const std::uint64_t from = pos_ - buffer_start_;
    done = std::min<std::uint64_t>(n, buffer_.size() - from);
    std::memcpy(dest, buffer_.data() + from, done);
  }
  const std::uint64_t rest = n - done;
  const std::uint64_t at = pos_ + done;
  if (rest >= kBufferBytes) {
    if (auto ok = pread_exact(fd_, dest + done, rest, at); !ok) {
      io_failed_ = true;
      return ok;
    }
  } else if (rest > 0) {
    // Stops at size_ so that reading ahead near the end does not fail as a short file. It still
    // covers rest, which is below kBufferBytes and within the remaining input.
    const std::uint64_t fill = std::min<std::uint64_t>(kBufferBytes, size_ - at);
    buffer_.resize(fill);
    buffer_start_ = at;
    if (auto ok = pread_exact(fd_, buffer_.data(), fill, at); !ok) {
      // buffer_start_ has already moved, so partly filled contents would otherwise be served as
      // file data by the next read.
      buffer_.clear();
      io_failed_ = true;
      return ok;
    }
    std::memcpy(dest + done, buffer_.data(), rest);
  }
  pos_ += n;
  return {};
}

// Copies the whole input from offset 0, whatever pos_ is, and leaves pos_ unchanged. dest must
// have room for size_ bytes.
std::expected<void, IoError> ByteReader::read_all(std::uint8_t* dest) {
  if (size_ == 0) return {};
  if (fd_ < 0) {
    std::memcpy(dest, memory_.data(), size_);
    return {};
  }
  if (auto ok = pread_exact(fd_, dest, size_, 0); !ok) {
    io_failed_ = true;
    return ok;
  }
  return {};
}

template <class T>
std::expected<T, IoError> ByteReader::scalar() {
  if (remaining() < sizeof(T)) return std::unexpected(truncated(sizeof(T)));
  T v;
  std::uint8_t raw[sizeof(T)];
  if (auto ok = take(sizeof(T), raw); !ok) return std::unexpected(std::move(ok.error()));
  std::memcpy(&v, raw, sizeof(T));
  return from_le(v);
}

std::expected<std::uint8_t, IoError> ByteReader::u8() { return scalar<std::uint8_t>(); }
std::expected<std::uint16_t, IoError> ByteReader::u16() { return scalar<std::uint16_t>(); }
std::expected<std::uint32_t, IoError> ByteReader::u32() { return scalar<std::uint32_t>(); }
std::expected<std::uint64_t, IoError> ByteReader::u64() { return scalar<std::uint64_t>(); }

std::expected<std::span<const std::uint8_t>, IoError> ByteReader::bytes(std::uint64_t n) {
  if (remaining() < n) return std::unexpected(truncated(n));
  if (fd_ < 0) {
    // In memory mode the view points straight into the caller's bytes, without a copy.
    auto view = memory_.subspan(pos_, n);
    pos_ += n;
    return view;
  }
  // The view must stay valid until the next read: a copy of its own, not the read buffer.
  std::vector<std::uint8_t> copy(n);
  if (auto ok = take(n, copy.data()); !ok) return std::unexpected(std::move(ok.error()));
  // The buffer now ends exactly at pos_, so the next non-empty read goes back to the file.
  buffer_.swap(copy);
  buffer_start_ = pos_ - n;
  return std::span<const std::uint8_t>(buffer_);
}

template <class T>
std::expected<void, IoError> ByteReader::append_array(std::uint64_t n, std::vector<T>& out) {
  // The product needs 128 bits: n = 2^62 four-byte elements would wrap to 0 in 64 bits and pass
  // the check. Checking before the resize also keeps a corrupt count from causing a huge
  // allocation.
  const unsigned __int128 wanted = static_cast<unsigned __int128>(n) * sizeof(T);
  if (wanted > remaining()) return std::unexpected(truncated(wanted));
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(n));
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data() + old);
  if (auto ok = take(static_cast<std::uint64_t>(wanted), dest); !ok) {
    // Drops the new elements, so on a failed read the caller's vector keeps just what it held
    // before.
    out.resize(old);
    return ok;
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = old; i < out.size(); ++i) {
      // Swapping through uint32_t handles floats too, and bit_cast requires T to be four bytes
      // wide.
      out[i] = std::bit_cast<T>(std::byteswap(std::bit_cast<std::uint32_t>(out[i])));
    }
  }
  return {};
}

std::expected<std::vector<float>, IoError> ByteReader::f32_vec(std::uint64_t n) {
  std::vector<float> out;
  if (auto ok = append_array(n, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<std::vector<std::uint32_t>, IoError> ByteReader::u32_vec(std::uint64_t n) {
  std::vector<std::uint32_t> out;
  if (auto ok = append_array(n, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, IoError> ByteReader::append_u32(std::uint64_t n, std::vector<std::uint32_t>& out) {
  return append_array(n, out);
}

}  // namespace torvel::vector
