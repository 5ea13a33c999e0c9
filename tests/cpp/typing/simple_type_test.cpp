/*
 * Checks the simple types: how they fit, meet, unite, compare, print and travel through JSON. The
 * subtype, meet and union tables list their rows by rule, since an earlier rule can settle a pair
 * before a later one sees it. Equality is structural and respects union order, so each expected
 * value also fixes which operand comes first. Failure messages rely on to_string, which has its
 * own table further down, and the JSON tests check writing and reading against each other.
 */
#include "typing/simple_type.h"

#include <gtest/gtest.h>

#include "typing/type_builders.h"
#include "util/error.h"
#include "util/json.h"

namespace torvel::typing {
namespace {

using namespace testing;  // NOLINT

// `a` is the type that should fit and `b` the one it should fit into; swapping them changes the
// answer for pairs such as int and Zero.
struct BinCase {
  SimpleType a, b;
  bool expected;
};

// The Star rule has to come before the Zero rule: Star fits Zero, while int does not. With a union
// on the left, one fitting member is enough, so the relation means "may fit" and not "is contained
// in": int | str fits int.
TEST(SimpleTypeSubtype, RulesInOrder) {
  // The same rules apply again inside containers, so group<int | str> fits group<str>. Records
  // allow no extra field on either side: {a int} and {a int, b str} fail both ways, where an open
  // property type would ignore the difference.
  const BinCase cases[] = {
      // Star fits and is fitted by everything, Zero included.
      {Star(), Z(), true},
      {Z(), Star(), true},
      {Star(), Zero(), true},
      {Zero(), Star(), true},
      {L(Z()), Star(), true},
      // Zero fits everything; nothing else fits Zero.
      {Z(), Zero(), false},
      {Zero(), Z(), true},
      {Zero(), L(S()), true},
      {Null(), Z(), false},
      {Null(), U(Z(), Null()), true},
      // A union on the left fits when one member fits.
      {U(Z(), S()), Z(), true},
      {U(S(), Z()), Z(), true},
      {U(S(), F()), Z(), false},
      {U(Zero(), S()), Z(), true},
      {Z(), U(S(), U(F(), Z())), true},
      {Z(), U(S(), F()), false},
      // Group and List are pointwise and never mixed.
      {L(Z()), L(Star()), true},
      {L(Z()), G(Z()), false},
      {G(Z()), L(Z()), false},
      {G(U(Z(), S())), G(S()), true},
      {L(L(Z())), L(L(F())), false},
      {L(Z()), Z(), false},
      // Records: same field names, pointwise fit.
      {Rec({{"a", Z()}}), Rec({{"a", Z()}, {"b", S()}}), false},
      {Rec({{"a", Z()}, {"b", S()}}), Rec({{"a", Z()}}), false},
      {Rec({{"a", Z()}}), Rec({{"a", Star()}}), true},
      {Rec({{"a", Z()}}), Rec({{"b", Z()}}), false},
      {Rec({{"a", Z()}}), Rec({{"a", S()}}), false},
      {Rec({}), Rec({}), true},
      {Rec({}), Z(), false},
      // Leaves: equality.
      {Z(), Z(), true},
      {Z(), F(), false},
      {Null(), Null(), true},
      {SimpleType::node(), SimpleType::edge(), false},
      {SimpleType::date(), SimpleType::date(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimpleType::is_subtype(c.a, c.b), c.expected)
        << to_string(c.a) << " <: " << to_string(c.b);
  }
}

// Shared by the meet and union tables, whose operations both take two types and return one.
struct MeetCase {
  SimpleType a, b, expected;
};

// Unions are split and the partial results joined again. For int | str met with str | int, int
// against the right side gives int and str gives str, so the result is int | str in the left
// operand's order. For * | int met with int, both parts give int and the equal sides collapse to
// one.
TEST(SimpleTypeMeet, RulesInOrder) {
  // A clash inside matching containers stays inside: [int] with [float] gives [⊥]. Only a mismatch
  // of the outer shape, such as group against list or different record names, gives plain Zero.
  const MeetCase cases[] = {
      {Star(), Z(), Z()},
      {Z(), Star(), Z()},
      {Star(), Star(), Star()},
      {Star(), Zero(), Zero()},
      {Zero(), Star(), Zero()},
      {Zero(), Z(), Zero()},
      {Z(), Zero(), Zero()},
      {Z(), F(), Zero()},
      {Null(), Null(), Null()},
      // Unions distribute, the left operand first; union drops Zero and equal sides.
      {U(Z(), Null()), Z(), Z()},
      {Z(), U(Z(), Null()), Z()},
      {U(Z(), S()), U(S(), Z()), U(Z(), S())},
      {U(Z(), Z()), Z(), Z()},
      {U(Star(), Z()), Z(), Z()},
      {G(Z()), G(Star()), G(Z())},
      {L(U(Z(), S())), L(S()), L(S())},
      {G(Z()), L(Z()), Zero()},
      {L(Z()), L(F()), L(Zero())},
      // Records: same names pointwise, an empty field stays.
      {Rec({{"a", Z()}}), Rec({{"a", S()}}), Rec({{"a", Zero()}})},
      {Rec({{"a", Z()}}), Rec({{"b", Z()}}), Zero()},
      {Rec({{"a", Z()}}), Rec({{"a", Z()}, {"b", S()}}), Zero()},
      {Rec({{"a", Star()}, {"b", S()}}), Rec({{"a", Z()}, {"b", Star()}}), Rec({{"a", Z()}, {"b", S()}})},
      {Rec({}), Rec({}), Rec({})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimpleType::meet(c.a, c.b), c.expected)
        << "meet(" << to_string(c.a) << ", " << to_string(c.b) << ") = "
        << to_string(SimpleType::meet(c.a, c.b));
  }
  // The meet is {a ⊥}, which does not equal Zero(), so callers that want to know whether a meet is
  // impossible have to ask is_empty.
  EXPECT_TRUE(SimpleType::is_empty(SimpleType::meet(Rec({{"a", Z()}}), Rec({{"a", S()}}))));
}

// union_ simplifies, whereas U in the expected column builds the node exactly as given. Only the
// two top-level sides are compared: int with int | str keeps the repeated int, Star does not
// absorb int, and int | str with str | int stays a union of two unions because their orders
// differ.
TEST(SimpleTypeUnion, OnlyZeroAndEqualSidesCollapse) {
  const MeetCase cases[] = {
      {Z(), Z(), Z()},
      {Zero(), Zero(), Zero()},
      {Zero(), S(), S()},
      {S(), Zero(), S()},
      {Z(), S(), U(Z(), S())},
      {S(), Z(), U(S(), Z())},
      {U(Z(), S()), U(S(), Z()), U(U(Z(), S()), U(S(), Z()))},
      {Z(), U(Z(), S()), U(Z(), U(Z(), S()))},
      {Star(), Z(), U(Star(), Z())},
      {L(Zero()), Zero(), L(Zero())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimpleType::union_(c.a, c.b), c.expected)
        << "union(" << to_string(c.a) << ", " << to_string(c.b) << ")";
  }
}

// has_null searches every level, so [int | null] answers true although the list itself is not
// null, and Star answers true because it may be null. is_empty needs one empty field in a record
// but two empty members in a union.
TEST(SimpleTypePredicates, HasNullAndIsEmpty) {
  struct Case {
    SimpleType t;
    bool has_null, is_empty;
  };
  // Rec({}) has no field that could be empty, so it is a possible value and not Zero.
  const Case cases[] = {
      {Star(), true, false},
      {Null(), true, false},
      {Zero(), false, true},
      {Z(), false, false},
      {Rec({}), false, false},
      {Rec({{"a", Z()}, {"b", U(S(), Null())}}), true, false},
      {Rec({{"a", Zero()}, {"b", S()}}), false, true},
      {L(U(Z(), Null())), true, false},
      {G(Star()), true, false},
      {L(Zero()), false, true},
      {G(Zero()), false, true},
      {U(Zero(), Z()), false, false},
      {U(Zero(), L(Zero())), false, true},
      {U(Z(), Null()), true, false},
      {SimpleType::path(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimpleType::has_null(c.t), c.has_null) << to_string(c.t);
    EXPECT_EQ(SimpleType::is_empty(c.t), c.is_empty) << to_string(c.t);
  }
}

TEST(SimpleTypeEquality, StructuralAndOrderSensitive) {
  EXPECT_NE(U(Z(), S()), U(S(), Z()));
  EXPECT_EQ(U(Z(), U(S(), Null())), U(Z(), U(S(), Null())));
  // Both sides print as int | str | null, so equal text does not prove equal types.
  EXPECT_NE(U(Z(), U(S(), Null())), U(U(Z(), S()), Null()));
  EXPECT_NE(G(Z()), L(Z()));
  EXPECT_NE(Rec({{"a", Z()}}), Rec({{"a", Z()}, {"b", Z()}}));
  // A copy is deep: the original is unchanged when the copy goes away.
  SimpleType original = L(Rec({{"a", U(Z(), S())}}));
  { SimpleType copy = original; EXPECT_EQ(copy, original); }
  // Printing walks through the list, the record and the union, so every level has to be intact
  // after the copy's destruction.
  EXPECT_EQ(to_string(original), "[{a int | str}]");
}

// Each accessor belongs to certain variants and throws on the others, so callers must check the
// kind first.
TEST(SimpleTypeAccess, WrongVariantIsFatal) {
  EXPECT_THROW(Z().left(), util::FatalError);
  EXPECT_THROW(U(Z(), S()).inner(), util::FatalError);
  EXPECT_THROW(L(Z()).fields(), util::FatalError);
  // A union needs two members and this constructor receives none, so it refuses the kind.
  EXPECT_THROW(SimpleType(SimpleType::Kind::Union), util::FatalError);
}

// Nested unions print flat whichever way they nest, and record fields print in name order. Field
// names appear without quotes, even when they contain a space.
TEST(SimpleTypeText, LowerCaseForms) {
  struct Case {
    SimpleType t;
    const char* text;
  };
  const Case cases[] = {
      {Z(), "int"},
      {F(), "float"},
      {B(), "bool"},
      {S(), "str"},
      {Star(), "*"},
      {Null(), "null"},
      {Zero(), "⊥"},
      {U(Z(), S()), "int | str"},
      {U(Z(), U(S(), Null())), "int | str | null"},
      {U(U(Z(), S()), Null()), "int | str | null"},
      {G(L(Z())), "group<[int]>"},
      {L(U(Z(), Null())), "[int | null]"},
      {Rec({{"b", S()}, {"a", Z()}}), "{a int, b str}"},
      {Rec({}), "{}"},
      {Rec({{"x y", Rec({{"z", Star()}})}}), "{x y {z *}}"},
      {SimpleType::node(), "node"},
      {SimpleType::edge(), "edge"},
      {SimpleType::path(), "path"},
      {SimpleType::date(), "date"},
      {SimpleType::local_datetime(), "local datetime"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.t), c.text);
}

// Variants without payload are written as a bare string and the others as an object with one tag.
// Unlike the text form, JSON keeps the nesting of unions, so reading it back gives an equal type.
TEST(SimpleTypeJson, WrittenForms) {
  struct Case {
    SimpleType t;
    const char* json;
  };
  // The expected values are raw strings, so the backslashes in the q\"\n row are JSON escapes in
  // the output, while the builder beside it holds a real quote and newline.
  const Case cases[] = {
      {Z(), R"("Z")"},
      {F(), R"("F")"},
      {B(), R"("B")"},
      {S(), R"("S")"},
      {Star(), R"("Star")"},
      {Null(), R"("Null")"},
      {Zero(), R"("Zero")"},
      {U(Z(), Null()), R"({"Union":["Z","Null"]})"},
      {G(Z()), R"({"Group":"Z"})"},
      {L(Star()), R"({"List":"Star"})"},
      {Rec({{"b", S()}, {"a", Z()}}), R"({"Record":{"a":"Z","b":"S"}})"},
      {Rec({}), R"({"Record":{}})"},
      {Rec({{"q\"\n", Z()}}), R"({"Record":{"q\"\n":"Z"}})"},
      {SimpleType::node(), R"("Node")"},
      {SimpleType::edge(), R"("Edge")"},
      {SimpleType::path(), R"("Path")"},
      {SimpleType::date(), R"("Date")"},
      {SimpleType::local_datetime(), R"("LocalDatetime")"},
      {L(U(G(Rec({{"a", U(Zero(), Star())}})), Null())),
       R"({"List":{"Union":[{"Group":{"Record":{"a":{"Union":["Zero","Star"]}}}},"Null"]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.t), c.json);
    auto back = read_json_text<SimpleType>(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.t) << c.json;
  }
}

// These spellings are read but not written: spaces between tokens, null as the payload of a plain
// variant, repeated names and unsorted fields.
TEST(SimpleTypeJson, AcceptedVariants) {
  struct Case {
    const char* json;
    SimpleType expected;
  };
  const Case cases[] = {
      {R"({"Zero":null})", Zero()},
      {R"({"Z":null})", Z()},
      {R"( { "Union" : [ "Z" , { "Star" : null } ] } )", U(Z(), Star())},
      {R"({"Record":{"a":"Z","a":"S"}})", Rec({{"a", S()}})},  // the last value wins
      {R"({"Record":{"b":"Z","a":"S"}})", Rec({{"a", S()}, {"b", Z()}})},
  };
  for (const auto& c : cases) {
    auto t = read_json_text<SimpleType>(c.json);
    ASSERT_TRUE(t.has_value()) << c.json << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.json;
  }
}

// A tag object must have exactly one member, and its payload must have the shape its variant
// needs. Nothing is repaired or read in part: a bad name deep inside a list refuses the whole
// text.
TEST(SimpleTypeJson, Refusals) {
  const char* cases[] = {
      R"("Union")",                        // payload variant as a bare string
      R"("List")",
      R"({"Union":["Z"]})",                // one-element union
      R"({"Union":["Z","S","F"]})",
      R"({"Union":"Z"})",
      R"({"Union":null})",
      R"({"Z":null,"S":null})",            // two-member tag object
      R"({})",
      R"("Int")",                          // unknown name
      R"("z")",                            // names are case-sensitive
      R"({"Z":1})",                        // unit variant with a payload
      R"({"Record":["Z"]})",
      R"({"Record":{"a":"Nope"}})",
      R"({"List":{"Group":"X"}})",         // an error anywhere fails the whole read
      R"(7)",
      R"(null)",
      R"(["Z"])",
  };
  for (const char* c : cases) {
    auto t = read_json_text<SimpleType>(c);
    EXPECT_FALSE(t.has_value()) << c;
  }
  // The table only asks for a failure; these two messages are compared word for word, so rewording
  // them breaks the test.
  EXPECT_EQ(read_json_text<SimpleType>(R"("Union")").error(),
            "invalid type: unit variant, expected variant SimpleType::Union with a payload");
  EXPECT_EQ(read_json_text<SimpleType>(R"({"Union":["Z"]})").error(),
            "invalid length 1, expected an array of two simple types");
}

TEST(SimpleTypeJson, NestingLimitBoundsStoredTypes) {
  // Each List level adds one JSON level: 127 lists around "Z" stay within 128 levels.
  auto lists = [](int n) {
    // For n = 2 this builds {"List":{"List":"Z"}}: n opening objects, one leaf and n closing
    // braces.
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"List":)";
    s += R"("Z")";
    for (int i = 0; i < n; ++i) s += "}";
    return s;
  };
  // The leaf is a string and opens no level, so 128 wrappers use exactly the 128 levels allowed
  // and the next one is refused.
  auto ok = read_json_text<SimpleType>(lists(128));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto too_deep = read_json_text<SimpleType>(lists(129));
  ASSERT_FALSE(too_deep.has_value());
  // Only a fragment is matched, which leaves the rest of the parser's message free to change.
  EXPECT_NE(too_deep.error().find("nesting deeper than 128 levels"), std::string::npos);
  // Unions add two levels each.
  std::string unions;
  // Each turn opens an object and an array, so 100 turns reach 200 levels of JSON for a type only
  // 100 unions deep. The limit therefore counts brackets in the text and not type nodes.
  for (int i = 0; i < 100; ++i) unions += R"({"Union":["Z",)";
  unions += R"("S")";
  for (int i = 0; i < 100; ++i) unions += "]}";
  EXPECT_FALSE(read_json_text<SimpleType>(unions).has_value());
}

}  // namespace
}  // namespace torvel::typing
