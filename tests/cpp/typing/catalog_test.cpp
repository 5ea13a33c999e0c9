/*
 * Exercises the catalog of named graph types, which holds the schemas, the active name, the last
 * validation per name and a dirty flag for DEFAULT. The first tests drive these through
 * registering, activating and dropping, with special rules for the reserved DEFAULT name. The
 * later ones cover the JSON document: its exact text, the round trip, the variations a reader
 * accepts and the documents it must refuse. Failures come back as a result carrying a message, so
 * the tests check has_value before they read the error.
 */
#include "typing/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "typing/validate.h"

namespace torvel::typing {
namespace {

using typing::Schema;
using typing::VariableType;
using Listing = std::vector<std::pair<std::string, bool>>;

// The refusals name DEFAULT in capitals however the caller spelled it, so one text serves for each
// spelling.
const char kCreateRefusal[] =
    "DEFAULT is a reserved graph type name and cannot be created with CREATE GRAPH TYPE";
const char kDropRefusal[] = "DEFAULT is a reserved graph type and cannot be dropped";

// Differs from an empty Schema() by one closed node type, which lets a test see whether a stored
// schema was really replaced.
Schema one_node_schema() {
  return Schema::from_parts({VariableType::node(typing::DescriptorType{
                                typing::LabelType::label("A"), typing::PropertyType::closed()})},
                            {});
}

// The match ignores case but nothing else: a blank before or after the word makes it an ordinary
// name. In the last row the letter A is replaced by a two-byte UTF-8 character, so the name has
// eight bytes. The empty string is an ordinary name too and can be registered.
TEST(GraphTypeCatalog, ReservedNameIsAnyCaseOfExactlySevenLetters) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {
      {"DEFAULT", true}, {"default", true},   {"Default", true},   {"dEfAuLt", true},
      {"DEFAULTS", false}, {"DEFAULT ", false}, {" DEFAULT", false}, {"DEFAUL", false},
      {"", false},        {"DEF\xC3\x84ULT", false},
  };
  for (const Case& c : cases) {
    // A fresh catalog per row, so that the emptiness check after a refusal sees only what this row
    // did.
    GraphTypeCatalog cat;
    EXPECT_EQ(is_reserved_default_name(c.name), c.reserved) << c.name;
    auto r = cat.register_(c.name, Schema());
    EXPECT_EQ(r.has_value(), !c.reserved) << c.name;
    if (c.reserved) {
      EXPECT_EQ(r.error(), kCreateRefusal);
      EXPECT_TRUE(cat.types().empty());
      // Nothing is stored at this point, yet the answer is the reserved-name refusal and not "not
      // found": the name is judged before the lookup.
      auto d = cat.drop(c.name);
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), kDropRefusal);
    } else {
      // The drop succeeds only if the registration above really stored the name.
      EXPECT_TRUE(cat.drop(c.name).has_value()) << c.name;
    }
  }
}

TEST(GraphTypeCatalog, ReservedDropRefusedEvenWhenDefaultIsStored) {
  GraphTypeCatalog cat;
  // Storing under the reserved name goes through install_default, because register_ refuses it. In
  // an empty catalog this also makes DEFAULT active.
  cat.install_default(Schema());
  auto d = cat.drop("dEfAuLt");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), kDropRefusal);
  EXPECT_NE(cat.find("DEFAULT"), nullptr);
  EXPECT_EQ(cat.active(), "DEFAULT");
}

// A validation describes the schema it was run against, so replacing that schema must discard it.
// The active name stays, since it refers to the type by name and the name still exists.
TEST(GraphTypeCatalog, RegisterReplacesAndForgetsTheValidation) {
  GraphTypeCatalog cat;
  ASSERT_TRUE(cat.register_("G", Schema()).has_value());
  ASSERT_TRUE(cat.set_active("G").has_value());
  cat.record_validation("G", ValidationStatus{1, 2, 3, 4});
  ASSERT_TRUE(cat.register_("G", one_node_schema()).has_value());
  EXPECT_EQ(*cat.find("G"), one_node_schema());
  EXPECT_FALSE(cat.validation_for("G").has_value());
  EXPECT_EQ(cat.active(), "G");
}

TEST(GraphTypeCatalog, Drop) {
  GraphTypeCatalog cat;
  ASSERT_TRUE(cat.register_("G", Schema()).has_value());
  ASSERT_TRUE(cat.register_("H", Schema()).has_value());
  ASSERT_TRUE(cat.set_active("G").has_value());
  cat.record_validation("G", ValidationStatus{1, 2, 3, 4});

  // A snapshot of the whole catalog, so that the failed drop is shown to leave the types, the
  // active name and the validations alone.
  const GraphTypeCatalog before = cat;
  auto missing = cat.drop("X");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "graph type 'X' not found");
  EXPECT_EQ(cat, before);
  // Unlike the reserved-name check, the lookup respects case, so "g" does not reach the stored
  // "G".
  EXPECT_EQ(cat.drop("g").error(), "graph type 'g' not found");

  // Dropping an inactive type leaves the active name alone. Dropping the active one clears it
  // along with its validation, so no name is left pointing at a missing type.
  ASSERT_TRUE(cat.drop("H").has_value());
  EXPECT_EQ(cat.active(), "G");
  ASSERT_TRUE(cat.drop("G").has_value());
  EXPECT_EQ(cat.active(), std::nullopt);
  EXPECT_FALSE(cat.validation_for("G").has_value());
  EXPECT_TRUE(cat.types().empty());
  // No active name: queries run against the permissive schema.
  EXPECT_EQ(cat.active_schema(), Schema::star());
}

// Activation requires a stored type under exactly this spelling. "default" fails even while
// DEFAULT is stored, because the case-blind rule serves only to reserve the name. A failed call
// leaves the active name unset.
TEST(GraphTypeCatalog, SetActiveNeedsTheExactName) {
  GraphTypeCatalog cat;
  EXPECT_EQ(cat.set_active("DEFAULT").error(), "graph type 'DEFAULT' not found");
  // Stores the schema without activating it, which is what separates this call from
  // install_default in an empty catalog.
  cat.replace_default(one_node_schema());
  EXPECT_EQ(cat.active(), std::nullopt);
  EXPECT_EQ(cat.set_active("default").error(), "graph type 'default' not found");
  EXPECT_EQ(cat.active(), std::nullopt);
  ASSERT_TRUE(cat.set_active("DEFAULT").has_value());
  EXPECT_EQ(cat.active(), "DEFAULT");
  EXPECT_EQ(cat.active_schema(), one_node_schema());
}

TEST(GraphTypeCatalog, DefaultLifecycle) {
  GraphTypeCatalog cat;
  // With nothing stored, this sets the active name and marks the default dirty, which is how the
  // need for an inferred schema is remembered. It is the one way shown here for a name to be
  // active without a stored type; set_active would refuse.
  cat.activate_default_lazily();
  EXPECT_EQ(cat.active(), "DEFAULT");
  EXPECT_TRUE(cat.default_dirty());
  // Active but not stored: the permissive schema until it is inferred.
  EXPECT_EQ(cat.active_schema(), Schema::star());

  cat.record_validation("DEFAULT", ValidationStatus{1, 1, 0, 9});
  // Installing the inferred schema clears the dirty flag and drops the validation recorded a line
  // earlier, which belonged to the state before it.
  cat.install_default(one_node_schema());
  EXPECT_FALSE(cat.default_dirty());
  EXPECT_FALSE(cat.validation_for("DEFAULT").has_value());
  EXPECT_EQ(cat.active(), "DEFAULT");

  // When DEFAULT is already stored, lazy activation only sets the name; there is nothing to infer,
  // so the flag stays clear.
  GraphTypeCatalog stored;
  stored.replace_default(Schema());
  stored.activate_default_lazily();
  EXPECT_FALSE(stored.default_dirty());
  EXPECT_EQ(stored.active(), "DEFAULT");

  // The refresh leaves a user type active.
  ASSERT_TRUE(stored.register_("U", Schema()).has_value());
  ASSERT_TRUE(stored.set_active("U").has_value());
  // Set by hand so that the next call has a flag to clear.
  stored.set_default_dirty(true);
  stored.replace_default(one_node_schema());
  EXPECT_EQ(stored.active(), "U");
  EXPECT_FALSE(stored.default_dirty());
}

// Names sort by byte value and not alphabetically without case, so A and B come before a, whatever
// the order of registration. The boolean marks the active entry, and "a" is not marked although it
// differs from "A" in case alone.
TEST(GraphTypeCatalog, ListInNameOrder) {
  GraphTypeCatalog cat;
  ASSERT_TRUE(cat.register_("B", Schema()).has_value());
  ASSERT_TRUE(cat.register_("A", Schema()).has_value());
  ASSERT_TRUE(cat.register_("a", Schema()).has_value());
  ASSERT_TRUE(cat.set_active("A").has_value());
  EXPECT_EQ(cat.list(), (Listing{{"A", true}, {"B", false}, {"a", false}}));
  EXPECT_TRUE(GraphTypeCatalog().list().empty());
}

TEST(GraphTypeCatalog, RecordsValidations) {
  GraphTypeCatalog cat;
  // Recording does not require the type to exist, and a second record for the same name replaces
  // the first.
  cat.record_validation("nowhere", ValidationStatus{1, 2, 3, 4});
  cat.record_validation("nowhere", ValidationStatus{5, 6, 7, 8});
  EXPECT_EQ(cat.validation_for("nowhere"), (ValidationStatus{5, 6, 7, 8}));
  EXPECT_FALSE(cat.validation_for("Nowhere").has_value());

  typing::ValidationReport report;
  report.nodes_checked = 10;
  report.edges_checked = 20;
  report.node_violations = 3;
  report.edge_violations = 4;
  // Node and edge violations are folded into one number, 3 + 4 = 7, and the second argument
  // becomes the time stamp.
  EXPECT_EQ(ValidationStatus::from_report(report, 77), (ValidationStatus{10, 20, 7, 77}));
  // The sum has to stop at the limit. Plain 32-bit addition would wrap to 4294967294, which looks
  // plausible but is wrong.
  report.node_violations = report.edge_violations = UINT32_MAX;
  EXPECT_EQ(ValidationStatus::from_report(report, 0).violations, UINT32_MAX);
  // The reading differs on each run, so only a lower bound can be tested; an unset clock or a
  // count from program start would fail it.
  EXPECT_GT(unix_seconds_now(), 1'600'000'000u);
}

// All four members are written even when there is nothing in them, and an absent active name
// becomes null.
TEST(CatalogDocument, EmptyCatalogText) {
  EXPECT_EQ(GraphTypeCatalog().to_json(),
            R"({"version":1,"types":{},"active":null,"validations":{}})");
}

// The text is compared byte for byte, so the order of members and the absence of blanks are part
// of the contract. Types appear in name order, DEFAULT before b"q, although they were added the
// other way round.
TEST(CatalogDocument, WrittenInMemberOrderAndReadBack) {
  GraphTypeCatalog cat;
  // The quote in the name forces escaping on the way out and unescaping on the way in.
  ASSERT_TRUE(cat.register_("b\"q", Schema()).has_value());
  cat.install_default(one_node_schema());
  // The largest 64-bit value must keep all its digits. Passing it through a double would round it
  // up to 18446744073709551616, which the reader refuses.
  cat.record_validation("DEFAULT", ValidationStatus{1, 2, 3, UINT64_MAX});
  cat.set_default_dirty(true);
  const std::string text = cat.to_json();
  EXPECT_EQ(text,
            R"({"version":1,"types":{"DEFAULT":{"nodes":[{"Node":{"label":{"Label":"A"},)"
            R"("props":{"Closed":{}}}}],"edges":[]},"b\"q":{"nodes":[],"edges":[]}},)"
            R"("active":"DEFAULT","validations":{"DEFAULT":{"against_node_count":1,)"
            R"("against_edge_count":2,"violations":3,"validated_at_unix":18446744073709551615}}})");
  auto back = GraphTypeCatalog::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The dirty flag is not part of the document, so a catalog that was read starts clean. The
  // original's flag is cleared before the two are compared as a whole.
  EXPECT_FALSE(back->default_dirty());
  cat.set_default_dirty(false);
  EXPECT_EQ(*back, cat);
}

// Only the types are required in the object form: a missing version reads as 1, and missing active
// and validations as nothing. The array form goes by position (version, types, active,
// validations), and its last entry may be left out.
TEST(CatalogDocument, Reading) {
  struct Case {
    const char* what;
    const char* doc;
    std::uint32_t version;
    std::optional<std::string> active;
    std::size_t types;
    std::size_t validations;
  };
  // The members are deliberately not in the order the writer uses, so a reader that assigned them
  // by position would mix up the counts.
  const char* status = R"({"violations":3,"validated_at_unix":4,"against_edge_count":2,"against_node_count":1})";
  // Validations and the active name come before the types here, so the reader cannot count on
  // having seen a type before it is mentioned.
  const std::string with_status = std::string(R"({"validations":{"X":)") + status +
                                  R"(},"active":"X","types":{"X":{"edges":[],"nodes":[]}}})";
  // Loading does not check names against each other: one row ends up with "A" active and no types,
  // and another has a validation for a type that is not there.
  const Case cases[] = {
      {"only types", R"({"types":{}})", 1, std::nullopt, 0, 0},
      {"other members skipped, version kept",
       R"({"version":7,"types":{},"active":null,"validations":{},"extra":1})", 7, std::nullopt, 0, 0},
      {"any member order, white space", " {\"active\" : \"A\",\n\t\"types\":{ } ,\"version\":2}\r\n", 2,
       "A", 0, 0},
      {"members in any order at both levels", with_status.c_str(), 1, "X", 1, 1},
      {"array form of three", R"([3,{"A":[[],[]]},"A"])", 3, "A", 1, 0},
      {"array form of four", R"([3,{},null,{"A":[1,2,3,4]}])", 3, std::nullopt, 0, 1},
      {"version 2^32-1", R"({"version":4294967295,"types":{}})", UINT32_MAX, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    auto cat = GraphTypeCatalog::from_json(std::string_view(c.doc));
    ASSERT_TRUE(cat.has_value()) << c.what << ": " << cat.error();
    EXPECT_EQ(cat->version(), c.version) << c.what;
    EXPECT_EQ(cat->active(), c.active) << c.what;
    EXPECT_EQ(cat->types().size(), c.types) << c.what;
    EXPECT_EQ(cat->validations().size(), c.validations) << c.what;
    EXPECT_FALSE(cat->default_dirty()) << c.what;
  }
  auto seven = GraphTypeCatalog::from_json(std::string_view(cases[1].doc));
  // The version that was read is written back unchanged, while the unknown member is gone.
  EXPECT_EQ(seven->to_json(), R"({"version":7,"types":{},"active":null,"validations":{}})");
  auto x = GraphTypeCatalog::from_json(with_status);
  EXPECT_EQ(x->validation_for("X"), (ValidationStatus{1, 2, 3, 4}));
}

// Each document must be refused as a whole and with a message.
TEST(CatalogDocument, Refusals) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A type nested past the reader's depth limit: each Union adds two levels.
  std::string nested = "\"Zero\"";
  // 70 rounds of two levels make 140 levels, one object and one array per round.
  for (int i = 0; i < 70; ++i) nested = R"({"Union":[)" + nested + R"(,"Zero"]})";
  // Puts the nested type where a property type belongs, so the limit has to hold while a schema is
  // being read and not just for bare arrays.
  const std::string deep_type =
      R"({"types":{"T":{"nodes":[{"Node":{"label":"Star","props":{"Closed":{"p":)" + nested +
      R"(}}}}],"edges":[]}}})";
  // The number rows sit just past the limits: 4294967296 is 2^32 and 18446744073709551616 is 2^64,
  // each one above the largest value that fits. A version of 1.0 is refused despite being whole.
  // Null is allowed for active only; version and validations may be absent but not null. The two
  // text rows hold a lone surrogate and a byte that cannot occur in UTF-8.
  const char* refused[] = {
      "",
      "null",
      "{}",                                                    // no "types"
      R"({"version":1,"active":null})",
      R"({"types":{},"types":{}})",                            // member given twice
      R"({"types":{},"active":"A","active":"B"})",
      R"({"types":{"A":{"nodes":[],"edges":[]},"A":{"nodes":[],"edges":[]}}})",
      R"({"types":{},"validations":{"A":[1,2,3,4],"A":[1,2,3,4]}})",
      R"({"types":{}} x)",                                     // trailing garbage
      R"({"types":{}}{})",
      R"({"types":{})",                                        // truncated
      R"([1,{}])",                                             // array too short
      R"([1,{},null,{},5])",                                   // array too long
      R"({"types":[]})",                                       // wrong JSON types
      R"({"types":{},"version":-1})",
      R"({"types":{},"version":4294967296})",
      R"({"types":{},"version":1.0})",
      R"({"types":{},"version":null})",
      R"({"types":{},"active":5})",
      R"({"types":{},"validations":null})",
      R"({"types":{},"validations":[]})",
      R"({"types":{"A":{"nodes":[]}}})",                       // schema without edges
      R"({"types":{"A":{"nodes":["Bogus"],"edges":[]}}})",
      R"({"types":{},"validations":{"A":{"against_node_count":1,"against_edge_count":2,"validated_at_unix":4}}})",
      R"({"types":{},"validations":{"A":[1,2,3]}})",
      R"({"types":{},"validations":{"A":[1,2,3,4,5]}})",
      R"({"types":{},"validations":{"A":[4294967296,2,3,4]}})",
      R"({"types":{},"validations":{"A":[1,2,3,-4]}})",
      R"({"types":{},"validations":{"A":[1,2,3,18446744073709551616]}})",
      R"({"types":{},"active":"\ud800"})",
      "{\"types\":{},\"active\":\"\xFF\"}",
      deep.c_str(),
      deep_type.c_str(),
  };
  for (const char* doc : refused) {
    auto cat = GraphTypeCatalog::from_json(std::string_view(doc));
    EXPECT_FALSE(cat.has_value()) << doc;
    // EXPECT does not leave the loop body, so the error is read only once it is known to be there.
    if (!cat.has_value()) {
      EXPECT_FALSE(cat.error().empty()) << doc;
    }
  }
}

}  // namespace
}  // namespace torvel::typing
