/*
 * Packs the names into one string and reads them back by walking it. push alone encodes a name and
 * decode alone reads one, so the two must agree on the length prefix. There is no index: lookup,
 * removal and listing all start at the first name and step through.
 */
#include "model/label_set.h"

#include <utility>

namespace torvel::model {

void LabelSet::Iterator::decode() {
  head_ = 0;
  len_ = 0;
  // At the end there is no length byte to read; zeros are left in place.
  if (at_ == end_) return;
  unsigned shift = 0;
  for (;;) {
    const auto byte = static_cast<unsigned char>(at_[head_++]);
    // For a 300-byte name the bytes are 0xAC, 0x02: 44 | 2 << 7 = 300.
    len_ |= std::size_t{byte & 0x7fu} << shift;
    if ((byte & 0x80u) == 0) return;
    shift += 7;
  }
}

LabelSet::LabelSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) push(n);
}

LabelSet LabelSet::of(std::span<const std::string> names) {
  LabelSet s;
  for (const std::string& n : names) s.push(n);
  return s;
}

LabelSet LabelSet::of(std::span<const std::string_view> names) {
  LabelSet s;
  for (std::string_view n : names) s.push(n);
  return s;
}

void LabelSet::push(std::string_view name) {
  std::size_t len = name.size();
  // Runs at least once, so an empty name still gets its one zero byte.
  do {
    const auto low = static_cast<unsigned char>(len & 0x7fu);
    len >>= 7;
    text_.push_back(static_cast<char>(len != 0 ? low | 0x80u : low));
  } while (len != 0);
  text_.append(name);
  ++count_;
}

bool LabelSet::contains(std::string_view name) const {
  for (std::string_view n : *this) {
    if (n == name) return true;
  }
  return false;
}

void LabelSet::add(std::string_view name) {
  if (!contains(name)) push(name);
}

void LabelSet::remove(std::string_view name) {
  if (!contains(name)) return;
  // Rebuilt apart, since the views being walked point into this set's own text.
  LabelSet kept;
  for (std::string_view n : *this) {
    if (n != name) kept.push(n);
  }
  *this = std::move(kept);
}

void LabelSet::append_to(std::vector<std::string_view>& out) const {
  for (std::string_view n : *this) out.push_back(n);
}

std::vector<std::string> LabelSet::names() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::string_view n : *this) out.emplace_back(n);
  return out;
}

}  // namespace torvel::model
