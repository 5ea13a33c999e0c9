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
#include <iterator>
#include <span>
#include <type_traits>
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

// LooseSlab<T>: a read-only array of T whose elements may lie at any address, such as an array
// at an odd offset of a mapped file.
//
// An element is read by value, as a copy of its bytes, never through a T* (which would have to
// be aligned for T); on the machines we build for that copy is one unaligned load. The bytes are
// kept alive by a shared keeper: a mapped file, a buffer read once, or a vector handed over.
// Copies share the keeper.
template <class T>
class LooseSlab {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;

    iterator() = default;
    iterator(const std::uint8_t* at) : at_(at) {}
    T operator*() const { return LooseSlab::load(at_); }
    iterator& operator++() {
      at_ += sizeof(T);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      at_ += sizeof(T);
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const std::uint8_t* at_ = nullptr;
  };
  using const_iterator = iterator;

  LooseSlab() = default;
  // Takes the elements over.
  LooseSlab(std::vector<T> owned) {
    auto held = std::make_shared<const std::vector<T>>(std::move(owned));
    bytes_ = reinterpret_cast<const std::uint8_t*>(held->data());
    size_ = held->size();
    keeper_ = std::move(held);
  }
  LooseSlab(std::initializer_list<T> values) : LooseSlab(std::vector<T>(values)) {}
  // Reads the whole elements in `bytes` where they lie, at any alignment; `keeper` owns the bytes.
  LooseSlab(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> keeper)
      : keeper_(std::move(keeper)), bytes_(bytes.data()), size_(bytes.size() / sizeof(T)) {}

  // The first element's bytes (any alignment); null when empty and never read.
  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t size() const { return size_; }
  std::size_t size_bytes() const { return size_ * sizeof(T); }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size().
  T operator[](std::size_t i) const { return load(bytes_ + i * sizeof(T)); }
  // Elements [first, first + out.size()) into `out`. REQUIRES: first + out.size() <= size().
  void copy_out(std::size_t first, std::span<T> out) const {
    if (!out.empty()) std::memcpy(out.data(), bytes_ + first * sizeof(T), out.size_bytes());
  }
  iterator begin() const { return iterator(bytes_); }
  iterator end() const { return iterator(bytes_ + size_ * sizeof(T)); }

  friend bool operator==(const LooseSlab& a, const LooseSlab& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const LooseSlab& a, const std::vector<T>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static T load(const std::uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof(T));
    return v;
  }

  std::shared_ptr<const void> keeper_;    // owner of the bytes, or null when empty
  const std::uint8_t* bytes_ = nullptr;   // the first element
  std::size_t size_ = 0;                  // in elements
};

}  // namespace torvel::util
