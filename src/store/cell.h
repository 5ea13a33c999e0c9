// Cell<T>: a value with run-time borrow checks, for the state a LazyGraphStore changes while it
// is read through const methods (the pager's cache, the name table, the overlay).
//
// Any number of shared borrows or one exclusive borrow at a time; a conflicting borrow is a
// usage error of the engine itself and throws util::FatalError. Single-threaded: the counter
// is a plain integer. A borrow is a scope guard and is released on every exit path.
#pragma once

#include <cstdint>
#include <utility>

#include "util/error.h"

namespace torvel::store {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;
  // Moving a borrowed cell would leave the guard pointing at the old one: refused.
  Cell(Cell&& o) : value_((o.check_unborrowed(), std::move(o.value_))) {}
  Cell& operator=(Cell&& o) {
    check_unborrowed();
    o.check_unborrowed();
    value_ = std::move(o.value_);
    return *this;
  }

  class Ref {
   public:
    explicit Ref(const Cell& c) : c_(&c) {
      if (c.state_ < 0) throw util::FatalError("already mutably borrowed");
      ++c.state_;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { --c_->state_; }
    const T& operator*() const { return c_->value_; }
    const T* operator->() const { return &c_->value_; }

   private:
    const Cell* c_;
  };

  class RefMut {
   public:
    explicit RefMut(const Cell& c) : c_(&c) {
      if (c.state_ > 0) throw util::FatalError("already borrowed");
      if (c.state_ < 0) throw util::FatalError("already mutably borrowed");
      c.state_ = -1;
    }
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    ~RefMut() { c_->state_ = 0; }
    T& operator*() const { return c_->value_; }
    T* operator->() const { return &c_->value_; }

   private:
    const Cell* c_;
  };

  // Shared borrow. Throws FatalError while an exclusive borrow is held.
  Ref borrow() const { return Ref(*this); }
  // Exclusive borrow. Throws FatalError while any borrow is held.
  RefMut borrow_mut() const { return RefMut(*this); }
  // For reads that need no access: throws as borrow() would.
  void check_readable() const {
    if (state_ < 0) throw util::FatalError("already mutably borrowed");
  }

 private:
  void check_unborrowed() const {
    if (state_ != 0) throw util::FatalError("already borrowed");
  }

  mutable T value_{};
  mutable std::int32_t state_ = 0;  // > 0: shared borrows, -1: exclusive
};

}  // namespace torvel::store
