/*
 * Checks how a graph type catalog moves between memory, JSON text and a chain of pager pages.
 * write_catalog stores a catalog and returns the root page that read_catalog later starts from;
 * the tests also call the encoder, the decoder and write_blob_chain on their own, to feed in text
 * and page types of their choosing. Damage is made by patching bytes of stored pages, so these
 * tests depend on the chain's layout: type byte at 0, next page at 8, document length at 12, text
 * from 16 on the first page. Tests that need a pager create their own file.
 */
#include "store/catalog_io.h"

#include <gtest/gtest.h>

#include <string>

#include "pager/pager.h"
#include "pager/temp_dir.h"
#include "store/blob_chain.h"

using torvel::pager::Page;
using torvel::pager::PageType;
using torvel::pager::Pager;
using torvel::typing::GraphTypeCatalog;
using torvel::testing::TempDir;
using torvel::typing::Schema;
using torvel::util::IoErrorKind;
namespace store = torvel::store;

namespace {

Pager fresh_pager(const TempDir& dir) { return Pager::create_with_cache(dir.file("db.gdb"), 64).value(); }

// A catalog document padded with blanks to exactly `length` bytes.
std::string padded_document(std::size_t length) {
  // The JSON itself is 54 bytes long; a smaller `length` would make resize cut into it.
  std::string text = R"({"version":3,"types":{},"active":"G","validations":{}})";
  text.resize(length, ' ');
  // Starting at 60 keeps every line feed beyond the closing brace at byte 53, so only padding
  // changes.
  for (std::size_t i = 60; i < length; i += 97) text[i] = '\n';  // line feeds count as blanks too
  return text;
}

}  // namespace

// The chain of a document takes 1 page up to 4080 bytes, then one more per 4084.
TEST(CatalogChain, PageCountsAndTrailingBlanks) {
  struct Case { std::size_t length, pages; };
  // Each length sits on one side of a page boundary. A 4096-byte page gives up 16 bytes to the
  // first page's header and 12 to a later one's: 4080 + 4084 = 8164 bytes fill two pages, and byte
  // 8165 needs a third page for itself.
  for (Case c : {Case{4080, 1}, Case{4081, 2}, Case{8164, 2}, Case{8165, 3}}) {
    TempDir dir;
    Pager pager = fresh_pager(dir);
    const std::string text = padded_document(c.length);
    // Taken after the file is created, so the difference below counts the chain's pages alone.
    const std::uint32_t before = pager.page_count();
    auto root = store::write_blob_chain(pager, text, PageType::Catalog);
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(pager.page_count() - before, c.pages) << c.length;
    auto catalog = store::read_catalog(pager, *root);
    ASSERT_TRUE(catalog) << c.length << ": " << catalog.error().message;
    EXPECT_EQ(catalog->version(), 3u);
    EXPECT_EQ(catalog->active(), "G");
  }
}

TEST(CatalogDocument, Decoding) {
  // The defaults describe the plainest document that reads: version 1 when none is given, and no
  // active type.
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads; "": any "catalog: " error
    std::uint32_t version = 1;
    bool active = false;
  };
  // A document may be an object or an array of the fields in the order version, types, active,
  // validations. In an object only `types` is required; an array may stop after the third element,
  // so [2,{},"X"] reads while [1,{}] is refused for its length. Unknown fields are skipped, and a
  // null `active` counts as absent.
  const Case cases[] = {
      {R"({"types":{}})", nullptr, 1, false},
      {R"({"version":7,"types":{}})", nullptr, 7, false},
      {R"({"types":{},"active":null,"other":[1,{"a":2}]})", nullptr, 1, false},
      {" \t\r\n{\"types\":{},\"active\":\"X\"} \n\r\t", nullptr, 1, true},
      {R"([2,{},"X"])", nullptr, 2, true},
      {R"([2,{},null,{}])", nullptr, 2, false},
      {R"({"types":{}}x)", ""},
      {R"({"version":1})", "catalog: missing field `types`"},
      {R"({"types":{},"types":{}})", "catalog: duplicate field `types`"},
      {R"([1,{}])", "catalog: invalid length 2, expected struct GraphTypeCatalog with 4 elements"},
      {R"("types")", ""},
      {R"({"types":{},"version":-1})", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = store::decode_catalog(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(got->version(), c.version) << c.text;
      EXPECT_EQ(got->active().has_value(), c.active) << c.text;
      // Holds for all accepted cases, since none of them names a type or a validation. The last
      // check shows that filling in defaults while reading does not mark the catalog dirty.
      EXPECT_TRUE(got->types().empty());
      EXPECT_TRUE(got->validations().empty());
      EXPECT_FALSE(got->default_dirty());
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData) << c.text;
    if (*c.error != '\0') {
      EXPECT_EQ(got.error().message, c.error) << c.text;
    } else {
      // rfind with position 0 can match only at the start, so this tests the prefix without
      // scanning the rest.
      EXPECT_EQ(got.error().message.rfind("catalog: ", 0), 0u) << got.error().message;
    }
  }
}

TEST(CatalogDocument, VersionIsWrittenBackAsRead) {
  // Version 7 differs from the default of 1, so an encoder that wrote its own number would be
  // caught. The input has no `validations`; the output names it anyway, as an empty object.
  auto catalog = store::decode_catalog(R"({"version":7,"types":{"G":[[],[]]},"active":"G"})");
  ASSERT_TRUE(catalog) << catalog.error().message;
  auto text = store::encode_catalog(*catalog);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind(R"({"version":7,"types":{"G":)", 0), 0u) << *text;
  EXPECT_NE(text->find(R"(,"active":"G","validations":{}})"), std::string::npos) << *text;
}

TEST(CatalogChain, ReadErrors) {
  TempDir dir;
  Pager pager = fresh_pager(dir);
  // Root 0 stands for "no catalog stored yet" and gives a default catalog, not an error.
  EXPECT_EQ(store::read_catalog(pager, 0).value(), GraphTypeCatalog());

  // A page just allocated is of type Free; a type byte above 10 is named Free too.
  const std::uint32_t fresh = pager.allocate_page().value();
  auto wrong = store::read_catalog(pager, fresh);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(wrong.error().message, "catalog root page " + std::to_string(fresh) + " has type Free, expected Catalog");
  // Byte 0 of a page is its type. 200 has no name of its own, so the message must stay the same as
  // for the fresh page.
  ASSERT_TRUE(pager.update_page(fresh, [](Page& p) { p[0] = 200; }));
  EXPECT_EQ(store::read_catalog(pager, fresh).error().message,
            "catalog root page " + std::to_string(fresh) + " has type Free, expected Catalog");
  // The chain is well formed and differs only in its type, which must be refused by name before
  // its text matters.
  auto specs = store::write_blob_chain(pager, "[]", PageType::SecondaryIndex).value();
  EXPECT_EQ(store::read_catalog(pager, specs).error().message,
            "catalog root page " + std::to_string(specs) + " has type SecondaryIndex, expected Catalog");

  // A length of 0 is no document.
  auto root = store::write_blob_chain(pager, R"({"types":{}})", PageType::Catalog).value();
  ASSERT_TRUE(pager.update_page(root, [](Page& p) { torvel::pager::put_u32(p, 12, 0); }));
  // The JSON bytes are still on the page; the length alone decides, and the result equals that of
  // root 0.
  EXPECT_EQ(store::read_catalog(pager, root).value(), GraphTypeCatalog());

  // A chain that ends early gives a truncated document.
  const std::string long_doc = padded_document(5000);
  // 5000 bytes take two pages, 4080 on the first and 920 on the second.
  auto two = store::write_blob_chain(pager, long_doc, PageType::Catalog).value();
  // Clearing the next-page field drops the last 920 bytes. Those are only padding, so the JSON in
  // the first 54 bytes would still be complete; that is why the next step damages the text as
  // well.
  ASSERT_TRUE(pager.update_page(two, [](Page& p) { torvel::pager::put_u32(p, 8, 0); }));
  // Document byte 20 is the colon after "types", well inside the part that remains.
  ASSERT_TRUE(pager.update_page(two, [](Page& p) { p[16 + 20] = '#'; }));  // inside the document
  auto cut = store::read_catalog(pager, two);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message.rfind("catalog: ", 0), 0u);

  // A length that no chain in this file could hold is damage, refused before decoding.
  ASSERT_TRUE(pager.update_page(root, [](Page& p) { torvel::pager::put_u32(p, 12, 0xFFFFFFF0u); }));
  // The length field claims almost 4 GiB in a file of a few pages. The error must carry the
  // catalog prefix like a decoding error, so callers see one kind of message for a damaged
  // catalog.
  auto huge = store::read_catalog(pager, root);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(huge.error().message.rfind("catalog: ", 0), 0u) << huge.error().message;
}

// Each rewrite frees the chain it replaces, after the new one is written: the file stops
// growing once two chains' worth of pages exist, and the old chain is never reused by the write
// that replaces it.
TEST(CatalogChain, RewritesReusePagesWithoutTouchingTheLiveChain) {
  TempDir dir;
  Pager pager = fresh_pager(dir);
  GraphTypeCatalog catalog;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(catalog.register_("Type" + std::to_string(i), Schema()));
  std::uint32_t root = 0;
  std::uint32_t pages_after_two = 0;
  // Round 0 has no chain to replace. Round 1 writes a second chain while the first still holds its
  // pages, then frees the first. From round 2 on, each write can take the pages freed the round
  // before, so the count stays at its value after round 1.
  for (int round = 0; round < 6; ++round) {
    auto next = store::write_catalog(pager, catalog, root);
    ASSERT_TRUE(next) << next.error().message;
    // Equal roots would mean the new chain was written over the old one, and a failure midway
    // would leave neither readable. In round 0 this says that a stored catalog never gets root 0.
    EXPECT_NE(*next, root);
    root = *next;
    if (round == 1) pages_after_two = pager.page_count();
    if (round > 1) {
      EXPECT_EQ(pager.page_count(), pages_after_two);
    }
    EXPECT_EQ(store::read_catalog(pager, root).value(), catalog);
  }
}

TEST(CatalogDocument, TooDeepToReadBackIsNotWritten) {
  // A property type nested deeper than the reader takes: stored, the file would not open.
  using torvel::typing::SimpleType;
  SimpleType t = SimpleType::s();
  // Each turn wraps the type so far in one more list, giving 200 levels around a string.
  for (int i = 0; i < 200; ++i) t = SimpleType::list(std::move(t));
  torvel::typing::PropertyType::Fields fields;
  fields.emplace("p", std::move(t));
  GraphTypeCatalog catalog;
  ASSERT_TRUE(catalog.register_("Deep", Schema::from_parts({torvel::typing::VariableType::node(
                                                               torvel::typing::DescriptorType{
                                                                   torvel::typing::LabelType::label("A"),
                                                                   torvel::typing::PropertyType::closed(fields)})},
                                                           {})));
  auto text = store::encode_catalog(catalog);
  ASSERT_FALSE(text);
  // Refusing to write is of kind Other; InvalidData is kept for damage found while reading.
  EXPECT_EQ(text.error().kind, IoErrorKind::Other);
  EXPECT_EQ(text.error().message.rfind("catalog encode: ", 0), 0u) << text.error().message;

  TempDir dir;
  Pager pager = fresh_pager(dir);
  // The count must not move: the encoder has to refuse before any page is allocated, or a failed
  // write would leave the file larger.
  const std::uint32_t pages = pager.page_count();
  EXPECT_FALSE(store::write_catalog(pager, catalog, 0));
  EXPECT_EQ(pager.page_count(), pages);

  // The full text fixes field order and the null for a missing active type, both of which stored
  // files depend on.
  EXPECT_EQ(store::encode_catalog(GraphTypeCatalog()).value(),
            R"({"version":1,"types":{},"active":null,"validations":{}})");
}
