// Slab<T>: a read-only array that either owns its elements or reads them where they lie, in
// bytes kept alive by a shared keeper (a mapped sidecar file, a buffer read once).
//
// Structures loaded from a file hold their large arrays as slabs, so that loading checks the
// bytes and points at them instead of copying them out; structures built in memory hand their
// vectors over. Either way the elements are read through one pointer, as fast as a vector's.
// Copies of a borrowed slab share the keeper; copies of an owned one copy the elements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace torvel::util {

template <class T>
class Slab {
 public:
  using value_type = T;
  using iterator = const T*;
  using const_iterator = const T*;

  Slab() = default;
  // Takes the elements over.
  Slab(std::vector<T> owned) : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}
  Slab(std::initializer_list<T> values) : Slab(std::vector<T>(values)) {}
  // Reads `view` in place; `keeper` owns the bytes under it. REQUIRES: view's data aligned for T.
  Slab(std::span<const T> view, std::shared_ptr<const void> keeper)
      : keeper_(std::move(keeper)), data_(view.data()), size_(view.size()) {}

  // The elements held by `bytes` (a whole number of them, little-endian): read in place, kept
  // alive by `keeper`, when they are aligned for T; otherwise copied at once into a buffer of
  // their own (not zeroed first).
  static Slab in_place_or_copy(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>& keeper) {
    const std::size_t n = bytes.size() / sizeof(T);
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
      return Slab(std::span<const T>(reinterpret_cast<const T*>(bytes.data()), n), keeper);
    }
    std::shared_ptr<T[]> copy = std::make_shared_for_overwrite<T[]>(n);
    const std::span<const T> view(copy.get(), n);
    if (n != 0) std::memcpy(copy.get(), bytes.data(), n * sizeof(T));
    return Slab(view, std::move(copy));
  }

  Slab(const Slab& o) : owned_(o.owned_), keeper_(o.keeper_), data_(o.data_), size_(o.size_) { repoint(); }
  Slab(Slab&& o) noexcept
      : owned_(std::move(o.owned_)), keeper_(std::move(o.keeper_)), data_(o.data_), size_(o.size_) {
    repoint();
    o.reset();
  }
  Slab& operator=(const Slab& o) {
    if (this != &o) *this = Slab(o);
    return *this;
  }
  Slab& operator=(Slab&& o) noexcept {
    if (this != &o) {
      owned_ = std::move(o.owned_);
      keeper_ = std::move(o.keeper_);
      data_ = o.data_;
      size_ = o.size_;
      repoint();
      o.reset();
    }
    return *this;
  }

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size().
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::span<const T> span() const { return {data_, size_}; }
  operator std::span<const T>() const { return span(); }
  // Whether the elements live in a keeper's bytes rather than in the slab itself.
  bool borrowed() const { return keeper_ != nullptr; }

  friend bool operator==(const Slab& a, const Slab& b) { return std::ranges::equal(a.span(), b.span()); }
  friend bool operator==(const Slab& a, const std::vector<T>& b) { return std::ranges::equal(a.span(), b); }

 private:
  // An owned slab points into its own vector, wherever that now lives.
  void repoint() {
    if (!keeper_) {
      data_ = owned_.data();
      size_ = owned_.size();
    }
  }
  void reset() {
    owned_.clear();
    keeper_.reset();
    data_ = nullptr;
    size_ = 0;
  }

  std::vector<T> owned_;                 // the elements, when not borrowed
  std::shared_ptr<const void> keeper_;   // owner of the borrowed bytes, or null
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace torvel::util
