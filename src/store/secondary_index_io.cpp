/*
 * Turns the registry's declared index specs into one JSON text held in a chain of pages, and back
 * into specs that can be replayed. Saving passes through encode_specs to the blob chain writer;
 * loading reads the chain and hands its text to decode_specs. Nothing is remembered between calls:
 * the root page number alone links a save to a later load, so the caller must keep what
 * write_specs returns.
 */
#include "store/secondary_index_io.h"

#include <array>

#include "pager/pager.h"
#include "store/blob_chain.h"
#include "util/json.h"

namespace torvel::store::secondary_index_io {

using util::IoError;

std::string encode_specs(std::span<const IndexSpec> specs) {
  util::JsonWriter w;
  bool any = false;
  w.begin_array();
  for (const IndexSpec& s : specs) {
    if (s.is_auto) continue;
    any = true;
    w.begin_object();
    w.key("name");
    w.string(s.name);
    w.key("label");
    w.string(s.label);
    w.key("prop");
    w.string(s.prop);
    w.key("kind");
    w.integer(s.kind == IndexKind::Hash ? 0 : 1);
    w.end_object();
  }
  w.end_array();
  // Without a declared spec the array would be "[]"; empty text replaces it so that write_specs
  // can return root 0.
  return any ? w.take() : std::string();
}

std::expected<std::vector<DeclaredSpec>, std::string> decode_specs(std::string_view text) {
  auto doc = util::parse_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto items = util::read_array(*doc, "a sequence");
  if (!items) return std::unexpected(std::move(items.error()));
  // The order matters: require(0) to require(2) fetch the three texts and require(3) the kind.
  static constexpr std::array<std::string_view, 4> kFields = {"name", "label", "prop", "kind"};
  std::vector<DeclaredSpec> out;
  out.reserve((*items)->size());
  // One bad item fails the whole document, so no partial list is returned.
  for (const util::Json& item : **items) {
    auto st = util::JsonStruct::read(item, "PersistedSpec", kFields);
    if (!st) return std::unexpected(std::move(st.error()));
    std::array<std::string_view, 3> texts;
    for (std::size_t i = 0; i < 3; ++i) {
      auto field = st->require(i);
      if (!field) return std::unexpected(std::move(field.error()));
      auto s = util::read_string(**field);
      if (!s) return std::unexpected(std::move(s.error()));
      texts[i] = *s;
    }
    auto kind_field = st->require(3);
    if (!kind_field) return std::unexpected(std::move(kind_field.error()));
    auto kind = util::read_u8(**kind_field);
    if (!kind) return std::unexpected(std::move(kind.error()));
    out.push_back(DeclaredSpec{std::string(texts[0]), std::string(texts[1]), std::string(texts[2]),
                               *kind == 0 ? IndexKind::Hash : IndexKind::BTree});
  }
  return out;
}

std::expected<std::uint32_t, IoError> write_specs(pager::Pager& pager, std::span<const IndexSpec> specs,
                                                  std::uint32_t old_root) {
  // Once this succeeds old_root is no longer valid, even if the write below fails.
  if (auto freed = free_blob_chain(pager, old_root); !freed) return std::unexpected(std::move(freed.error()));
  const std::string text = encode_specs(specs);
  if (text.empty()) return 0;
  return write_blob_chain(pager, text, pager::PageType::SecondaryIndex);
}

std::expected<std::vector<DeclaredSpec>, IoError> read_specs(pager::Pager& pager, std::uint32_t root) {
  auto text = read_blob_chain(pager, root, pager::PageType::SecondaryIndex, "secondary-index");
  if (!text) return std::unexpected(std::move(text.error()));
  // Empty text is not valid JSON, so it must be caught before decoding.
  if (text->empty()) return std::vector<DeclaredSpec>{};
  auto specs = decode_specs(*text);
  if (!specs) return std::unexpected(IoError::invalid_data("ddl-index: " + specs.error()));
  return std::move(*specs);
}

}  // namespace torvel::store::secondary_index_io
