// Hash tables that stay consistent when memory runs out.
//
// abseil's flat tables (the 2022 release this engine builds against) are not exception safe:
// a rehash records the new capacity before it allocates the new array, and an insertion marks
// its slot as full before it constructs the element there. A std::bad_alloc thrown at either
// point leaves a table whose destructor frees or destroys memory it does not own.
//
// FlatHashMap and FlatHashSet are those tables with every operation that could allocate or
// construct inside the table done differently:
//  - elements (keys and mapped values) are built outside the table first, then moved in; the
//    moves must not throw (checked at compile time);
//  - before an insertion could make the table grow, the table grows by an explicit reserve,
//    and the array that reserve asks for is allocated beforehand, outside the table, and handed
//    to it through TableAllocator. Whatever fails, fails before the table is touched.
// Whether an insertion can grow the table follows abseil's own rule (growth happens when no
// slot is left that was never used); erasures leave tombstones that use up room too, so the
// wrapper counts them as an upper bound and clears them with a rehash when they matter.
//
// Lookups, iteration and erasure are abseil's, unchanged. Only the single-threaded use the
// engine makes is supported: the prepared array is handed over through a thread-local.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace torvel::util {

namespace table_detail {

// The array a table's next allocation receives, prepared outside the table.
struct Spare {
  void* block = nullptr;
  std::size_t bytes = 0;
};

inline Spare& spare() {
  thread_local Spare s;
  return s;
}

}  // namespace table_detail

// The allocator of FlatHashMap and FlatHashSet: the prepared array when there is one of the
// size asked for, ::operator new otherwise (a table outside a prepared growth only allocates
// for node handles, which it does not use).
template <class T>
class TableAllocator {
 public:
  using value_type = T;

  TableAllocator() noexcept = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    table_detail::Spare& s = table_detail::spare();
    if (s.block != nullptr && s.bytes >= bytes) return static_cast<T*>(std::exchange(s.block, nullptr));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

  // abseil moves an element into a grown or rehashed array by constructing it from the old
  // one. Where the element pair is not standard-layout (a map of Values), it does that through
  // the pair with its const key, which copies the key: running out of memory halfway through
  // left a table of half-moved slots. The old element is destroyed right after, so the key is
  // moved out of it instead, as abseil itself does for the pairs whose layout allows it.
  template <class K, class V>
  void construct(std::pair<const K, V>* p, std::pair<const K, V>&& old) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_constructible_v<V>);
    ::new (static_cast<void*>(p)) std::pair<const K, V>(
        std::piecewise_construct, std::forward_as_tuple(std::move(const_cast<K&>(old.first))),
        std::forward_as_tuple(std::move(old.second)));
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    std::construct_at(p, std::forward<A>(a)...);
  }

  friend bool operator==(const TableAllocator&, const TableAllocator&) noexcept { return true; }
};

namespace table_detail {

// The part shared by maps and sets: growth, erasure bookkeeping, copies.
template <class Base>
class SafeTable : public Base {
 public:
  using typename Base::const_iterator;
  using typename Base::hasher;
  using typename Base::iterator;
  using typename Base::key_equal;
  using typename Base::key_type;
  using typename Base::size_type;
  using typename Base::value_type;

  static_assert(alignof(value_type) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(std::is_nothrow_move_constructible_v<key_type>);

  SafeTable() = default;
  explicit SafeTable(size_type n, const hasher& h = hasher(), const key_equal& e = key_equal())
      : Base(0, h, e) {
    reserve(n);
  }
  SafeTable(const SafeTable& o) : Base(0, o.hash_function(), o.key_eq()) { reserve(o.size()); }
  SafeTable(SafeTable&& o) noexcept
      : Base(std::move(static_cast<Base&>(o))), tombs_(std::exchange(o.tombs_, 0)) {}
  SafeTable& operator=(SafeTable&& o) noexcept {
    Base::operator=(std::move(static_cast<Base&>(o)));
    tombs_ = std::exchange(o.tombs_, 0);
    return *this;
  }
  ~SafeTable() = default;

  // Room for n elements in all without growing again.
  void reserve(size_type n) {
    if (n == 0) return;
    // abseil aborts the process on a size beyond its limit: a size that no memory could hold is
    // reported as what it is.
    if (n > this->max_size() / 2) throw std::bad_alloc();
    clear_tombstones_if_needed(n > this->size() ? n - this->size() : 0);
    if (fits(n)) return;
    grow_with_spare(absl::container_internal::NormalizeCapacity(
                        absl::container_internal::GrowthToLowerboundCapacity(n)),
                    [&] { Base::reserve(n); });
  }
  // rehash(0) rebuilds the array at the capacity the elements need (clearing tombstones);
  // any other n is reserve(max(n, size())).
  void rehash(size_type n) {
    if (n == 0) {
      clear_tombstones();
      return;
    }
    reserve(std::max<size_type>(n, this->size()));
  }

  size_type erase(const key_type& k) { return count_erased(Base::erase(k)); }
  template <class K>
    requires(!std::is_convertible_v<const K&, const_iterator> && !std::is_same_v<K, key_type>)
  size_type erase(const K& k) {
    return count_erased(Base::erase(k));
  }
  void erase(iterator it) {
    Base::erase(it);
    ++tombs_;
  }
  iterator erase(const_iterator it) {
    ++tombs_;
    return Base::erase(it);
  }
  iterator erase(const_iterator first, const_iterator last) {
    tombs_ += static_cast<size_type>(std::distance(first, last));
    return Base::erase(first, last);
  }
  void clear() noexcept {
    Base::clear();
    tombs_ = 0;
  }
  void swap(SafeTable& o) noexcept {
    Base::swap(o);
    std::swap(tombs_, o.tombs_);
  }

  // Not offered: they construct inside the table, or move elements between tables by node
  // handles.
  template <class... A>
  void lazy_emplace(A&&...) = delete;
  template <class... A>
  void merge(A&&...) = delete;
  template <class... A>
  void extract(A&&...) = delete;

 protected:
  // Makes sure that `extra` more insertions allocate nothing inside the table.
  void make_room(size_type extra) {
    if (tombs_ == 0 && fits(this->size() + extra)) return;
    reserve(this->size() + extra);
  }

  size_type count_erased(size_type n) {
    tombs_ += n;
    return n;
  }

 private:
  // n elements (and `tombs_` tombstones, when asked) fit without growth.
  bool fits(size_type n, bool with_tombs = false) const {
    const size_type cap = this->capacity();
    return cap != 0 && n + (with_tombs ? tombs_ : 0) <= absl::container_internal::CapacityToGrowth(cap);
  }

  void clear_tombstones_if_needed(size_type extra) {
    if (tombs_ != 0 && !fits(this->size() + extra, true)) clear_tombstones();
  }

  void clear_tombstones() {
    if (this->size() == 0) {
      Base::clear();
    } else {
      grow_with_spare(absl::container_internal::NormalizeCapacity(
                          absl::container_internal::GrowthToLowerboundCapacity(this->size())),
                      [&] { Base::rehash(0); });
    }
    tombs_ = 0;
  }

  // Runs `f`, an abseil call whose only allocation is the array of `capacity` slots, with that
  // array allocated here first: if memory runs out, it runs out before the table changes.
  template <class F>
  void grow_with_spare(size_type capacity, F&& f) {
    constexpr std::size_t align = alignof(value_type);
    std::size_t bytes = absl::container_internal::AllocSize(capacity, sizeof(value_type), align);
    bytes = (bytes + align - 1) / align * align;
    Spare& s = spare();
    s.block = ::operator new(bytes);
    s.bytes = bytes;
    f();
    // A table that did not need the array leaves it.
    if (s.block != nullptr) ::operator delete(std::exchange(s.block, nullptr));
  }

  size_type tombs_ = 0;  // erasures since tombstones were last cleared: an upper bound on them
};

}  // namespace table_detail

// absl::flat_hash_map that survives running out of memory (see the top of this file).
template <class K, class V, class Hash = typename absl::flat_hash_map<K, V>::hasher,
          class Eq = typename absl::flat_hash_map<K, V, Hash>::key_equal>
class FlatHashMap
    : public table_detail::SafeTable<absl::flat_hash_map<K, V, Hash, Eq, TableAllocator<std::pair<const K, V>>>> {
  using Table = table_detail::SafeTable<absl::flat_hash_map<K, V, Hash, Eq, TableAllocator<std::pair<const K, V>>>>;

 public:
  using typename Table::const_iterator;
  using typename Table::iterator;
  using typename Table::size_type;
  using typename Table::value_type;
  using mapped_type = V;

  static_assert(std::is_nothrow_move_constructible_v<V>);

  using Table::Table;
  FlatHashMap() = default;
  FlatHashMap(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }
  template <class It>
  FlatHashMap(It first, It last) {
    insert(first, last);
  }
  FlatHashMap(const FlatHashMap& o) : Table(o) {
    for (const value_type& v : o) Table::try_emplace(K(v.first), V(v.second));
  }
  FlatHashMap(FlatHashMap&&) noexcept = default;
  FlatHashMap& operator=(const FlatHashMap& o) {
    if (this != &o) {
      FlatHashMap copy(o);
      this->swap(copy);
    }
    return *this;
  }
  FlatHashMap& operator=(FlatHashMap&&) noexcept = default;

  template <class Kx, class... A>
  std::pair<iterator, bool> try_emplace(Kx&& k, A&&... a) {
    if (auto it = this->find(k); it != this->end()) return {it, false};
    return add(K(std::forward<Kx>(k)), V(std::forward<A>(a)...));
  }
  template <class Kx, class... A>
  iterator try_emplace(const_iterator, Kx&& k, A&&... a) {
    return try_emplace(std::forward<Kx>(k), std::forward<A>(a)...).first;
  }
  template <class Kx, class M>
  std::pair<iterator, bool> insert_or_assign(Kx&& k, M&& v) {
    if (auto it = this->find(k); it != this->end()) {
      it->second = std::forward<M>(v);
      return {it, false};
    }
    return add(K(std::forward<Kx>(k)), V(std::forward<M>(v)));
  }
  template <class Kx>
  V& operator[](Kx&& k) {
    return try_emplace(std::forward<Kx>(k)).first->second;
  }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    std::pair<K, V> p(std::forward<A>(a)...);
    if (auto it = this->find(p.first); it != this->end()) return {it, false};
    return add(std::move(p.first), std::move(p.second));
  }
  template <class... A>
  iterator emplace_hint(const_iterator, A&&... a) {
    return emplace(std::forward<A>(a)...).first;
  }
  std::pair<iterator, bool> insert(const value_type& v) { return emplace(v); }
  std::pair<iterator, bool> insert(value_type&& v) { return emplace(std::move(v)); }
  template <class P>
    requires std::is_constructible_v<std::pair<K, V>, P&&>
  std::pair<iterator, bool> insert(P&& p) {
    return emplace(std::forward<P>(p));
  }
  iterator insert(const_iterator, const value_type& v) { return emplace(v).first; }
  iterator insert(const_iterator, value_type&& v) { return emplace(std::move(v)).first; }
  template <class It>
  void insert(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      this->reserve(this->size() + static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

 private:
  // Both parts are built; only moves and the prepared growth happen inside the table.
  std::pair<iterator, bool> add(K&& k, V&& v) {
    this->make_room(1);
    return Table::try_emplace(std::move(k), std::move(v));
  }
};

// absl::flat_hash_set that survives running out of memory (see the top of this file).
template <class K, class Hash = typename absl::flat_hash_set<K>::hasher,
          class Eq = typename absl::flat_hash_set<K, Hash>::key_equal>
class FlatHashSet : public table_detail::SafeTable<absl::flat_hash_set<K, Hash, Eq, TableAllocator<K>>> {
  using Table = table_detail::SafeTable<absl::flat_hash_set<K, Hash, Eq, TableAllocator<K>>>;

 public:
  using typename Table::const_iterator;
  using typename Table::iterator;
  using typename Table::size_type;
  using typename Table::value_type;

  using Table::Table;
  FlatHashSet() = default;
  FlatHashSet(std::initializer_list<K> init) { insert(init.begin(), init.end()); }
  template <class It>
  FlatHashSet(It first, It last) {
    insert(first, last);
  }
  FlatHashSet(const FlatHashSet& o) : Table(o) {
    for (const K& k : o) Table::insert(K(k));
  }
  FlatHashSet(FlatHashSet&&) noexcept = default;
  FlatHashSet& operator=(const FlatHashSet& o) {
    if (this != &o) {
      FlatHashSet copy(o);
      this->swap(copy);
    }
    return *this;
  }
  FlatHashSet& operator=(FlatHashSet&&) noexcept = default;

  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    return add(K(std::forward<A>(a)...));
  }
  template <class... A>
  iterator emplace_hint(const_iterator, A&&... a) {
    return emplace(std::forward<A>(a)...).first;
  }
  std::pair<iterator, bool> insert(const K& k) {
    if (auto it = this->find(k); it != this->end()) return {it, false};
    return add(K(k));
  }
  std::pair<iterator, bool> insert(K&& k) { return add(std::move(k)); }
  template <class Kx>
    requires(std::is_constructible_v<K, Kx &&> && !std::is_same_v<std::remove_cvref_t<Kx>, K>)
  std::pair<iterator, bool> insert(Kx&& k) {
    if (auto it = this->find(k); it != this->end()) return {it, false};
    return add(K(std::forward<Kx>(k)));
  }
  iterator insert(const_iterator, const K& k) { return insert(k).first; }
  iterator insert(const_iterator, K&& k) { return insert(std::move(k)).first; }
  template <class It>
  void insert(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      this->reserve(this->size() + static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) insert(*first);
  }
  void insert(std::initializer_list<K> init) { insert(init.begin(), init.end()); }

 private:
  std::pair<iterator, bool> add(K&& k) {
    if (auto it = this->find(k); it != this->end()) return {it, false};
    this->make_room(1);
    return Table::insert(std::move(k));
  }
};

}  // namespace torvel::util
