// LabelSet: the labels one node or edge carries, as the graph holds them.
//
// The names keep the element's own order: the order its source gave them (an import document,
// the files of a CSV import, an INSERT), with a label added later at the end. Results list an
// element's labels in that order and files store them in it. Every maker in this code base
// names a label once; a record of a file written otherwise may name one twice, and reads so.
// Empty for an element without labels.
//
// A value type held in one string, each name as its length (7 bits a byte, low bits first) and
// its bytes: an element's one or two short labels fit the string's own buffer, so copying them
// allocates nothing. Equality is by names in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::model {

class LabelSet {
 public:
  // Walks the names in order; a name stays valid while the set is unchanged.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return {at_ + head_, len_}; }
    Iterator& operator++() {
      at_ += head_ + len_;
      decode();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    friend class LabelSet;
    Iterator(const char* at, const char* end) : at_(at), end_(end) { decode(); }
    void decode();

    const char* at_ = nullptr;   // the length bytes of the current name
    const char* end_ = nullptr;  // past the last name
    std::size_t head_ = 0;       // length bytes of the current name
    std::size_t len_ = 0;        // its size
  };

  // No labels.
  LabelSet() = default;
  // The names in order, each kept as given.
  LabelSet(std::initializer_list<std::string_view> names);
  static LabelSet of(std::span<const std::string> names);
  static LabelSet of(std::span<const std::string_view> names);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  Iterator begin() const { return Iterator(text_.data(), text_.data() + text_.size()); }
  Iterator end() const { return Iterator(text_.data() + text_.size(), text_.data() + text_.size()); }

  bool contains(std::string_view name) const;
  // Appends the name unless the set holds it already.
  void add(std::string_view name);
  // Drops the name wherever it stands; the others keep their order.
  void remove(std::string_view name);

  // Appends views of the names, in order, to `out`; they stay valid while the set is unchanged.
  void append_to(std::vector<std::string_view>& out) const;
  // The names in order.
  std::vector<std::string> names() const;

  friend bool operator==(const LabelSet& a, const LabelSet& b) = default;

 private:
  void push(std::string_view name);

  std::string text_;         // every name: its length bytes, then its bytes
  std::uint32_t count_ = 0;  // names in text_
};

}  // namespace torvel::model
