// Box<T>: an owned, heap-held T with value semantics (copying copies the pointee).
//
// The recursive value types (type trees, syntax trees) hold their children in boxes so that
// a copy of a tree is a deep copy and equality is structural. A Box is never empty except
// after it has been moved from; a moved-from Box may only be assigned to or destroyed.
#pragma once

#include <memory>
#include <utility>

namespace torvel::util {

template <class T>
class Box {
 public:
  Box(const T& v) : p_(std::make_unique<T>(v)) {}  // NOLINT: implicit by design
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  // Compares the pointees; two moved-from boxes are equal.
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace torvel::util
