// Box<T>: one owned, heap-allocated T with value semantics.
//
// Recursive trees (expressions, patterns, types) need their children behind a pointer, yet
// should copy and compare like plain values. A Box copies its pointee deeply on copy and
// compares pointees with ==. T may be incomplete where a Box<T> member is declared; it must be
// complete wherever a Box<T> is built, copied, compared or destroyed.
//
// A Box is never empty except after it has been moved from; a moved-from Box may only be
// assigned to, copied (giving another empty Box) or destroyed.
#pragma once

#include <memory>
#include <utility>

namespace torvel::util {

template <class T>
class Box {
 public:
  // Implicit on purpose: tree builders pass children by value (`Box<Expr> b = expr;`).
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}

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

  // Moves the pointee out, leaving this Box empty.
  T take() && { return std::move(*p_); }

  // Equal when both pointees are equal (two moved-from boxes are equal too).
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;  // null only after a move
};

}  // namespace torvel::util
