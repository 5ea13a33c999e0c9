#include "store/string_table.h"

#include <algorithm>
#include <cstring>

#include "util/hash_table.h"
#include "absl/hash/hash.h"
#include "pager/pager.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace torvel::store {

using pager::Page;
using pager::PageType;
using util::IoError;

// The reverse map: an open-addressed table of (id, 32 bits of the text's hash). The stored hash
// places a slot again when the table grows and skips nearly every text comparison, so a text is
// hashed once per look-up or intern and an id is never hashed through its text.
struct StringTable::Index {
  struct Slot {
    std::uint32_t id_plus_one;  // 0: empty
    std::uint32_t tag;          // high half of the text's hash; also its home slot
  };
  const Texts* texts;
  std::vector<Slot> slots;  // a power of two in size, at most 3/4 full
  std::size_t count = 0;

  Index(const Texts* t, std::size_t n) : texts(t) { reserve(n); }

  static std::uint32_t tag_of(std::string_view s) {
    return static_cast<std::uint32_t>(absl::Hash<std::string_view>{}(s) >> 32);
  }
  std::size_t mask() const { return slots.size() - 1; }

  // Room for n ids in all: the only allocation, made before any slot moves.
  void reserve(std::size_t n) {
    if (4 * n <= 3 * slots.size()) return;
    std::size_t cap = 16;
    while (4 * n > 3 * cap) cap *= 2;
    std::vector<Slot> grown;
    grown.reserve(cap);
    // Cleared in pieces: the memory of a table for millions of texts is fresh, and the system
    // takes long enough to hand it out that Ctrl-C is looked at in between.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    while (grown.size() < cap) {
      util::interrupt_check();
      grown.resize(std::min(cap, grown.size() + kPiece), Slot{0, 0});
    }
    for (const Slot& s : slots) {
      if (s.id_plus_one == 0) continue;
      std::size_t at = s.tag & (cap - 1);
      while (grown[at].id_plus_one != 0) at = (at + 1) & (cap - 1);
      grown[at] = s;
    }
    slots.swap(grown);
  }

  // The slot holding `text`, or the empty slot where it would go. REQUIRES: slots not empty.
  Slot& probe(std::string_view text, std::uint32_t tag) {
    std::size_t at = tag & mask();
    for (;;) {
      Slot& s = slots[at];
      if (s.id_plus_one == 0) return s;
      if (s.tag == tag && texts->get(s.id_plus_one - 1) == text) return s;
      at = (at + 1) & mask();
    }
  }
  std::optional<std::uint32_t> find(std::string_view text, std::uint32_t tag) {
    if (slots.empty()) return std::nullopt;
    const Slot& s = probe(text, tag);
    if (s.id_plus_one == 0) return std::nullopt;
    return s.id_plus_one - 1;
  }
  // Sets the id of the text of `id` (a text stored twice ends with its later id).
  // REQUIRES: room reserved.
  void put(std::uint32_t id, std::uint32_t tag) {
    Slot& s = probe(texts->get(id), tag);
    if (s.id_plus_one == 0) ++count;
    s = Slot{id + 1, tag};
  }
};

StringTable::StringTable(PageType type) : texts_(std::make_unique<Texts>()), page_type_(type) {}
StringTable::StringTable(StringTable&&) noexcept = default;
StringTable& StringTable::operator=(StringTable&&) noexcept = default;
StringTable::~StringTable() = default;

namespace {

Page empty_table_page(PageType type) {
  Page p{};
  p[0] = static_cast<std::uint8_t>(type);
  pager::put_u16(p, 4, static_cast<std::uint16_t>(pager::kPageSize));
  return p;
}

std::unexpected<IoError> damaged(std::uint32_t page, const std::string& what) {
  return std::unexpected(IoError::invalid_data("string table page " + std::to_string(page) + ": " + what));
}

}  // namespace

std::expected<void, IoError> StringTable::start_page(pager::Pager& pager) {
  if (auto r = flush(pager); !r) return r;
  auto page = pager.allocate_page();
  if (!page) return std::unexpected(std::move(page.error()));
  if (held_) {
    *held_ = empty_table_page(page_type_);
  } else if (auto r = pager.write_page(*page, empty_table_page(page_type_)); !r) {
    return r;
  }
  pages_.push_back(*page);
  current_page_ = pages_.size() - 1;
  current_offset_ = kTableHeader;
  return {};
}

std::expected<void, IoError> StringTable::hold_current_page(pager::Pager& pager) {
  if (held_ || pages_.empty()) {
    if (!held_) held_ = std::make_unique<Page>(empty_table_page(page_type_));
    return {};
  }
  auto page = pager.read_page(pages_[current_page_]);
  if (!page) return std::unexpected(std::move(page.error()));
  held_ = std::make_unique<Page>(*page);
  return {};
}

std::expected<void, IoError> StringTable::flush(pager::Pager& pager) {
  if (!held_ || pages_.empty()) return {};
  return pager.write_page(pages_[current_page_], *held_);
}

template <class F>
std::expected<void, IoError> StringTable::edit_current(pager::Pager& pager, F&& edit) {
  if (held_) {
    edit(*held_);
    return {};
  }
  return pager.update_page(pages_[current_page_], std::forward<F>(edit));
}

std::expected<StringTable, IoError> StringTable::create(pager::Pager& pager, PageType type) {
  StringTable t(type);
  t.index_ = std::make_unique<Index>(t.texts_.get(), 0);
  if (auto r = t.start_page(pager); !r) return std::unexpected(std::move(r.error()));
  return t;
}

void StringTable::ensure_str_to_id_built() {
  if (index_) return;
  if (unkept_ != 0) throw util::FatalError("string table: a look-up before the unkept texts were given back");
  // Built aside and installed whole: a half-built index would let a text be interned twice.
  auto index = std::make_unique<Index>(texts_.get(), size());
  for (std::uint32_t id = 0; id < size(); ++id) index->put(id, Index::tag_of(get(id)));
  index_ = std::move(index);
}

std::optional<std::uint32_t> StringTable::lookup(std::string_view text) {
  ensure_str_to_id_built();
  return index_->find(text, Index::tag_of(text));
}

std::expected<void, IoError> StringTable::check_append(std::string_view text) const {
  // The last id is kept free: the reverse map marks an empty slot by id + 1 == 0.
  if (size() >= UINT32_MAX) {
    return std::unexpected(IoError::other("too many distinct texts for one table: ids are 32-bit"));
  }
  if (text.size() > UINT32_MAX) {
    return std::unexpected(IoError::other("a text of " + std::to_string(text.size()) +
                                          " bytes cannot be stored (at most 4294967295)"));
  }
  return {};
}

void StringTable::make_room(std::string_view text) {
  // Whatever can run out of memory comes before the entry is written: once it is in the pages,
  // the text must reach the arena and the index too, or ids would drift from the stored order.
  Texts& t = *texts_;
  if (t.arena.capacity() - t.arena.size() < text.size()) {
    t.arena.reserve(std::max(t.arena.size() + text.size(), 2 * t.arena.capacity()));
  }
  if (t.offsets.size() == t.offsets.capacity()) t.offsets.reserve(2 * t.offsets.size());
}

std::expected<std::uint32_t, IoError> StringTable::intern(std::string_view text, pager::Pager& pager) {
  ensure_str_to_id_built();
  if (auto r = check_append(text); !r) return std::unexpected(std::move(r.error()));
  const std::uint32_t tag = Index::tag_of(text);
  if (auto id = index_->find(text, tag)) return *id;
  make_room(text);
  index_->reserve(index_->count + 1);
  const auto id = static_cast<std::uint32_t>(size());
  if (auto r = write_entry(text, pager); !r) return std::unexpected(std::move(r.error()));
  Texts& t = *texts_;
  t.arena.append(text);
  t.offsets.push_back(t.arena.size());
  // The index hashes an id through its text: the id goes in once the text is there.
  index_->put(id, tag);
  return id;
}

std::expected<std::uint32_t, IoError> StringTable::append_new(std::string_view text, pager::Pager& pager) {
  if (auto r = check_append(text); !r) return std::unexpected(std::move(r.error()));
  make_room(text);
  // Dropped first: an index that missed this text would let it be interned a second time.
  index_.reset();
  const auto id = static_cast<std::uint32_t>(size());
  if (auto r = write_entry(text, pager); !r) return std::unexpected(std::move(r.error()));
  Texts& t = *texts_;
  t.arena.append(text);
  t.offsets.push_back(t.arena.size());
  return id;
}

std::expected<void, IoError> StringTable::write_entry(std::string_view text, pager::Pager& pager) {
  const std::size_t len = text.size();
  if (pages_.empty()) {
    if (auto r = start_page(pager); !r) return r;
  }
  if (len <= kMaxShortText) {
    if (current_offset_ + len + 2 > pager::kPageSize) {
      if (auto r = start_page(pager); !r) return std::unexpected(std::move(r.error()));
    }
    const std::size_t at = current_offset_;
    auto r = edit_current(pager, [&](Page& p) {
      pager::put_u16(p, at, static_cast<std::uint16_t>(len));
      if (len != 0) std::memcpy(p.data() + at + 2, text.data(), len);
      pager::put_u16(p, 8, static_cast<std::uint16_t>(pager::get_u16(p, 8) + 1));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    current_offset_ += len + 2;
  } else {
    if (current_offset_ > kInlineEnd) {
      if (auto r = start_page(pager); !r) return std::unexpected(std::move(r.error()));
    }
    const std::size_t at = current_offset_;
    const std::size_t prefix = std::min(len, kInlineEnd - at);
    const std::size_t rest = len - prefix;
    const std::size_t pieces = (rest + kOverflowPayload - 1) / kOverflowPayload;
    std::vector<std::uint32_t> overflow;
    overflow.reserve(pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
      auto page = pager.allocate_page();
      if (!page) return std::unexpected(std::move(page.error()));
      overflow.push_back(*page);
    }
    for (std::size_t i = 0; i < pieces; ++i) {
      Page p{};
      p[0] = static_cast<std::uint8_t>(PageType::Overflow);
      pager::put_u16(p, 4, static_cast<std::uint16_t>(pager::kPageSize));
      pager::put_u32(p, 8, i + 1 < pieces ? overflow[i + 1] : 0);
      const std::size_t from = prefix + i * kOverflowPayload;
      const std::size_t n = std::min(kOverflowPayload, len - from);
      std::memcpy(p.data() + kOverflowHeader, text.data() + from, n);
      if (auto r = pager.write_page(overflow[i], p); !r) return std::unexpected(std::move(r.error()));
    }
    auto r = edit_current(pager, [&](Page& p) {
      pager::put_u16(p, at, 0xFFFF);
      pager::put_u32(p, at + 2, static_cast<std::uint32_t>(len));
      pager::put_u32(p, at + 6, pieces == 0 ? 0 : overflow[0]);
      if (prefix != 0) std::memcpy(p.data() + at + kLongEntryHead, text.data(), prefix);
      pager::put_u16(p, 8, static_cast<std::uint16_t>(pager::get_u16(p, 8) + 1));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    current_offset_ += kLongEntryHead + prefix;
  }
  return {};
}

std::expected<std::uint32_t, IoError> StringTable::append_unkept(std::string_view text, pager::Pager& pager) {
  if (texts_->offsets.size() != 1) throw util::FatalError("string table: an unkept text after kept ones");
  if (auto r = check_append(text); !r) return std::unexpected(std::move(r.error()));
  index_.reset();
  const auto id = static_cast<std::uint32_t>(size());
  if (auto r = write_entry(text, pager); !r) return std::unexpected(std::move(r.error()));
  ++unkept_;
  return id;
}

void StringTable::keep_texts(const std::function<std::string_view(std::uint32_t)>& text) {
  if (unkept_ == 0) return;
  // Built aside and installed whole, so that running out of memory leaves the table as it was.
  auto texts = std::make_unique<Texts>();
  std::size_t bytes = 0;
  for (std::uint32_t id = 0; id < unkept_; ++id) bytes += text(id).size();
  texts->arena.reserve(std::max(bytes, texts_->arena.capacity()));
  texts->offsets.reserve(std::max<std::size_t>(unkept_ + 1, texts_->offsets.capacity()));
  for (std::uint32_t id = 0; id < unkept_; ++id) {
    texts->arena.append(text(id));
    texts->offsets.push_back(texts->arena.size());
  }
  index_.reset();
  std::swap(*texts_, *texts);  // in place: an index hashes through this very object
  unkept_ = 0;
}

void StringTable::reserve(std::size_t texts, std::size_t bytes) {
  ensure_str_to_id_built();
  index_->reserve(index_->count + texts);
  texts_->offsets.reserve(texts + 1);
  texts_->arena.reserve(bytes);
}

std::expected<StringTable, IoError> StringTable::load(std::span<const std::uint32_t> pages, pager::Pager& pager) {
  StringTable t(PageType::StringTable);
  t.pages_.assign(pages.begin(), pages.end());
  Texts& texts = *t.texts_;
  std::string long_text;
  std::size_t offset = kTableHeader;
  // Every overflow page belongs to one text: a page met twice is a loop or a chain shared by
  // several entries, which could otherwise make a small file expand into huge texts.
  util::FlatHashSet<std::uint32_t> seen;
  util::InterruptPoll poll(256);
  for (const std::uint32_t page_no : pages) {
    poll();
    auto page = pager.read_page(page_no);
    if (!page) return std::unexpected(std::move(page.error()));
    const Page& p = *page;
    const auto type = pager::page_type_from_byte(p[0]);
    if (type != PageType::StringTable && type != PageType::NameTable) {
      return damaged(page_no, "not a table page (type " + std::string(pager::page_type_name(type)) + ")");
    }
    const std::size_t count = pager::get_u16(p, 8);
    offset = kTableHeader;
    for (std::size_t k = 0; k < count; ++k) {
      if (!pager::fits(pager::kPageSize, offset, 2)) return damaged(page_no, "entry head past the end of the page");
      const std::size_t len = pager::get_u16(p, offset);
      std::string_view text;
      if (len != 0xFFFF) {
        if (!pager::fits(pager::kPageSize, offset + 2, len)) {
          return damaged(page_no, "entry " + std::to_string(k) + " runs past the end of the page");
        }
        text = std::string_view(reinterpret_cast<const char*>(p.data() + offset + 2), len);
        offset += 2 + len;
      } else {
        if (offset > kInlineEnd) return damaged(page_no, "long entry head past the end of the page");
        const std::uint64_t total = pager::get_u32(p, offset + 2);
        std::uint32_t next = pager::get_u32(p, offset + 6);
        const std::size_t inline_len = std::min<std::uint64_t>(total, kInlineEnd - offset);
        // Checked before anything is allocated: the overflow part must fit in the file.
        if (total - inline_len > std::uint64_t{pager.page_bound()} * kOverflowPayload) {
          return damaged(page_no, "long entry of " + std::to_string(total) + " bytes is longer than the file");
        }
        long_text.assign(reinterpret_cast<const char*>(p.data() + offset + kLongEntryHead), inline_len);
        long_text.reserve(total);
        while (long_text.size() < total) {
          if (next == 0) return damaged(page_no, "overflow chain of a long entry ends early");
          if (!seen.insert(next).second) {
            return damaged(page_no, "overflow chain of a long entry loops or reuses page " + std::to_string(next));
          }
          auto over = pager.view_page(next);
          if (!over) return std::unexpected(std::move(over.error()));
          const Page& o = **over;
          if (pager::page_type_from_byte(o[0]) != PageType::Overflow) {
            return damaged(page_no, "overflow chain reaches page " + std::to_string(next) + " of type " +
                                        std::string(pager::page_type_name(pager::page_type_from_byte(o[0]))));
          }
          const std::size_t n = std::min<std::uint64_t>(total - long_text.size(), kOverflowPayload);
          long_text.append(reinterpret_cast<const char*>(o.data() + kOverflowHeader), n);
          next = pager::get_u32(o, 8);
        }
        text = long_text;
        offset += kLongEntryHead + inline_len;
      }
      if (auto ok = util::validate_utf8(text); !ok) return std::unexpected(IoError::invalid_data(ok.error()));
      texts.arena.append(text);
      texts.offsets.push_back(texts.arena.size());
    }
  }
  t.current_page_ = pages.empty() ? 0 : pages.size() - 1;
  t.current_offset_ = offset;
  return t;
}

}  // namespace torvel::store
