// Interned texts addressed by u32 id: the string table (label names, property keys, string
// values; pages of type StringTable) and the name table (element names; type NameTable).
//
// An id is the position of a text in first-intern order. Table pages hold entries back to
// back from byte 10 (u16 entry count at byte 8); a text of up to 4084 bytes is a short entry
// (u16 length, bytes), a longer one a long entry (0xFFFF, u32 length, u32 first overflow
// page, inline prefix to the end of the page) continued on Overflow pages of 4084 bytes each.
//
// Texts live in one arena; get() hands out views into it, valid until the next intern. The
// reverse map (text -> id) is a set of ids hashed by their text, built on the first intern,
// not at load. Only the whole-graph save interns; an open store only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pager/page.h"
#include "util/error.h"

namespace torvel::pager {
class Pager;
}

namespace torvel::store {

inline constexpr std::size_t kTableHeader = 10;           // page header + u16 entry count
inline constexpr std::size_t kMaxShortText = 4084;        // longest text in a short entry
inline constexpr std::size_t kLongEntryHead = 10;         // 0xFFFF, u32 length, u32 overflow
inline constexpr std::size_t kInlineEnd = 4086;           // no long-entry head starts past here
inline constexpr std::size_t kOverflowHeader = 12;        // page header + u32 next
inline constexpr std::size_t kOverflowPayload = 4084;     // text bytes per overflow page

class StringTable {
 public:
  StringTable(StringTable&&) noexcept;
  StringTable& operator=(StringTable&&) noexcept;
  ~StringTable();

  // A new empty table whose first page is allocated and written at once.
  // REQUIRES: type is StringTable or NameTable.
  static std::expected<StringTable, util::IoError> create(pager::Pager& pager, pager::PageType type);

  // Reads every page of `pages` in order. Damage gives InvalidData: a page that is not a
  // table page, an entry running past its page, a long entry longer than the file can hold,
  // an overflow chain that loops, leaves the file, reaches a page of another type or ends
  // before the text does, and a text that is not UTF-8 (the decoder's description).
  static std::expected<StringTable, util::IoError> load(std::span<const std::uint32_t> pages, pager::Pager& pager);

  // The id of `text`, appending it (and writing its pages) when new. Fails with the page
  // errors, or (Other) when the table already holds 2^32 texts or the text is 4 GiB or more.
  // Not atomic: after a failure the table must not be used again.
  std::expected<std::uint32_t, util::IoError> intern(std::string_view text, pager::Pager& pager);

  // Appends `text`, which the caller knows the table does not hold, without looking it up:
  // the reverse map is dropped (and built again by the next intern or lookup). The errors of
  // intern. REQUIRES: `text` is not in the table.
  std::expected<std::uint32_t, util::IoError> append_new(std::string_view text, pager::Pager& pager);

  // append_new that keeps no copy of the text in memory: a writer that has the texts elsewhere
  // (and looks none up) saves the arena. Until keep_texts() hands the texts in, only further
  // append_unkept calls, size(), pages(), flush() and hold_current_page() may be used.
  // REQUIRES: every text before this one was appended unkept too.
  std::expected<std::uint32_t, util::IoError> append_unkept(std::string_view text, pager::Pager& pager);
  // Takes the texts of the entries appended unkept, `text(id)` for each of their ids in order;
  // the table is whole again afterwards.
  void keep_texts(const std::function<std::string_view(std::uint32_t)>& text);

  // From now on the table page receiving entries is kept in memory and written when the next
  // page starts and by flush(), rather than updated in the pager once per entry. For a writer
  // that flushes before its file is made complete.
  std::expected<void, util::IoError> hold_current_page(pager::Pager& pager);
  // Writes the held page (nothing when no page is held).
  std::expected<void, util::IoError> flush(pager::Pager& pager);

  // Builds the reverse map when absent; a text stored twice maps to its later id.
  void ensure_str_to_id_built();

  // Room for `texts` more texts of `bytes` bytes in all, so that a writer that knows its
  // input (the element names of a save) interns without rehashing or regrowing.
  void reserve(std::size_t texts, std::size_t bytes);

  std::size_t size() const { return unkept_ + texts_->offsets.size() - 1; }
  // Bytes of all texts together.
  std::size_t text_bytes() const { return texts_->arena.size(); }
  // REQUIRES: id < size(). Valid until the next intern.
  std::string_view get(std::uint32_t id) const { return texts_->get(id); }
  // The text, or none when `id` is not below size().
  std::optional<std::string_view> find(std::uint32_t id) const {
    if (id >= size()) return std::nullopt;
    return get(id);
  }
  // The id of `text` if interned. Builds the reverse map first.
  std::optional<std::uint32_t> lookup(std::string_view text);

  const std::vector<std::uint32_t>& pages() const { return pages_; }
  pager::PageType page_type() const { return page_type_; }
  std::size_t current_page() const { return current_page_; }
  std::size_t current_offset() const { return current_offset_; }

 private:
  // Every text in one buffer: less memory than a string object per text for the millions of
  // short names a large graph has.
  struct Texts {
    std::string arena;
    std::vector<std::uint64_t> offsets{0};  // text i is arena[offsets[i] .. offsets[i+1])
    std::string_view get(std::uint32_t id) const {
      return std::string_view(arena.data() + offsets[id], offsets[id + 1] - offsets[id]);
    }
  };
  struct Index;
  explicit StringTable(pager::PageType type);
  std::expected<void, util::IoError> start_page(pager::Pager& pager);
  // Writes the entry of a new text to the table pages (and overflow pages).
  std::expected<void, util::IoError> write_entry(std::string_view text, pager::Pager& pager);
  // Applies `edit` to the current table page, held or in the pager.
  template <class F>
  std::expected<void, util::IoError> edit_current(pager::Pager& pager, F&& edit);
  // The limits intern enforces on one more text.
  std::expected<void, util::IoError> check_append(std::string_view text) const;
  // Room in the arena and the offsets for one more text, taken before its entry is written.
  void make_room(std::string_view text);

  // Behind a pointer so that the index's hasher, which reads texts through it, survives moves
  // of the table.
  std::unique_ptr<Texts> texts_;
  std::unique_ptr<Index> index_;           // text -> id; absent until first needed
  std::unique_ptr<pager::Page> held_;      // the current page's bytes, when held in memory
  std::uint32_t unkept_ = 0;               // leading entries written without their texts
  std::vector<std::uint32_t> pages_;       // the table's pages in order
  std::size_t current_page_ = 0;           // index in pages_ receiving the next entry
  std::size_t current_offset_ = kTableHeader;
  pager::PageType page_type_;
};

}  // namespace torvel::store
